// Build-time settings shared by every image.
#pragma once
#include <Uefi/UefiBaseType.h>

// A message is formatted when its level shares a bit with this mask ...
constexpr UINT32 PcdFixedDebugPrintErrorLevel = 0x800FEE0F;
// ... and written to the serial port only when it also shares a bit with this one.
constexpr UINT32 PcdDebugPrintErrorLevel = 0x80000442;
// Writing 0 here switches the phone off.
constexpr UINT64 PcdPowerHoldRegisterAddress = 0x0C264000;
// Error and debug status codes are reported; progress codes are not.
constexpr UINT8 PcdReportStatusCodePropertyMask = 0x06;
// Size of the buffer a debug message is formatted into.
constexpr UINTN PcdDebugMessageBufferSize = 512;
