// The platform's write protection of the eMMC user area, on the user area's root handle. Protection lasts
// until the next power-on: protected blocks refuse writes and erases (EFI_WRITE_PROTECTED) until then.
#pragma once
#include <Uefi/UefiBaseType.h>

#define EMMC_WRITE_PROTECT_PROTOCOL_GUID \
  {0xD35DC019, 0x3EAB, 0x4655, {0xBA, 0x9A, 0x73, 0x4A, 0x8D, 0x8B, 0x98, 0x47}}
#define EMMC_WRITE_PROTECT_PROTOCOL_REVISION 0x00010000

// Protection kinds of SupportedTypes.
#define EMMC_WP_TYPE_POWER_ON 0x1  // a block range protected until the next power-on

typedef struct {
  UINT32 SupportedTypes;  // EMMC_WP_TYPE_* bits
  UINT32 BlockSize;       // bytes per block of the ranges
  UINT64 BlockCount;      // blocks of the user area
} EMMC_WP_CAPABILITIES;

static_assert(sizeof(EMMC_WP_CAPABILITIES) == 16, "eMMC write-protect capabilities layout");

struct EmmcWriteProtectProtocol;

typedef EFI_STATUS(EFIAPI *EMMC_GET_DEVICE_CAPABILITIES)(struct EmmcWriteProtectProtocol *This,
                                                         EMMC_WP_CAPABILITIES *Capabilities);
// Protects BlockCount blocks from FirstLba (at least one, inside the user area).
typedef EFI_STATUS(EFIAPI *EMMC_SET_WRITE_PROTECT)(struct EmmcWriteProtectProtocol *This, UINT64 FirstLba,
                                                   UINT64 BlockCount);

typedef struct EmmcWriteProtectProtocol {
  UINT64 Revision;
  EMMC_GET_DEVICE_CAPABILITIES GetDeviceCapabilities;  // 1
  EMMC_SET_WRITE_PROTECT SetWriteProtect;              // 2
} EmmcWriteProtectProtocol;

static_assert(offsetof(EmmcWriteProtectProtocol, GetDeviceCapabilities) == 8, "slot 1");
static_assert(offsetof(EmmcWriteProtectProtocol, SetWriteProtect) == 16, "slot 2");

inline constinit EFI_GUID gEmmcWriteProtectProtocolGuid = EMMC_WRITE_PROTECT_PROTOCOL_GUID;
