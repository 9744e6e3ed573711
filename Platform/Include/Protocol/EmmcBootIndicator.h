// The platform's eMMC boot indicator: installed when the phone booted from eMMC. Only its presence carries
// meaning; the interface holds nothing beyond its revision.
#pragma once
#include <Uefi/UefiBaseType.h>

#define EMMC_BOOT_INDICATOR_PROTOCOL_GUID \
  {0xB8CD6C00, 0x40A6, 0x7855, {0x1C, 0xAD, 0x0D, 0xA1, 0x2E, 0xDC, 0x5B, 0x57}}
#define EMMC_BOOT_INDICATOR_PROTOCOL_REVISION 0x00010000

typedef struct {
  UINT64 Revision;
} EMMC_BOOT_INDICATOR_PROTOCOL;
static_assert(sizeof(EMMC_BOOT_INDICATOR_PROTOCOL) == 8, "eMMC boot indicator layout");

inline EFI_GUID gEmmcBootIndicatorProtocolGuid = EMMC_BOOT_INDICATOR_PROTOCOL_GUID;
