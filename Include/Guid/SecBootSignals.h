// Event groups through which the boot manager tells listeners outside the system about secure boot and
// measured boot.
#pragma once
#include <Uefi/UefiBaseType.h>

// The secure-boot variables have been registered.
#define SEC_BOOT_REG_SIGNAL_GROUP_GUID \
  {0x1D2D1996, 0xC860, 0x4640, {0xB7, 0xA0, 0xE2, 0xE3, 0x30, 0x9E, 0x70, 0x87}}
// Measured boot has been registered.
#define MEASURE_BOOT_REG_SIGNAL_GROUP_GUID \
  {0x317B2DC1, 0x0898, 0x4897, {0xB1, 0x4F, 0x4E, 0xAE, 0xC2, 0x82, 0xF7, 0x7F}}
// Measured boot has started.
#define MEASURE_BOOT_START_SIGNAL_GROUP_GUID \
  {0x73164D70, 0xD19B, 0x48CC, {0xA8, 0x71, 0x5E, 0x48, 0x5D, 0xA8, 0x99, 0x8A}}

inline EFI_GUID gSecBootRegSignalGroupGuid = SEC_BOOT_REG_SIGNAL_GROUP_GUID;
inline EFI_GUID gMeasureBootRegSignalGroupGuid = MEASURE_BOOT_REG_SIGNAL_GROUP_GUID;
inline EFI_GUID gMeasureBootStartSignalGroupGuid = MEASURE_BOOT_START_SIGNAL_GROUP_GUID;
