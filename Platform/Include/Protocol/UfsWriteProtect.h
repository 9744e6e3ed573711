// The platform's write protection of one UFS logical unit, on the unit's root handle: the whole unit, or
// block ranges of it, until the next power-on or a clear. Protected blocks refuse writes and erases
// (EFI_WRITE_PROTECTED).
#pragma once
#include <Uefi/UefiBaseType.h>

#define UFS_WRITE_PROTECT_PROTOCOL_GUID \
  {0xAE1CDD2B, 0xB59A, 0x413A, {0x8D, 0xFF, 0x56, 0xD2, 0xFC, 0x63, 0xB7, 0xE0}}
#define UFS_WRITE_PROTECT_PROTOCOL_REVISION 0x00010000

// Block-range protection kinds (the Types bits of GetSupportedLbaWriteProtectTypes, the Type of an area).
#define UFS_LBA_WP_TYPE_POWER_ON 0x10  // until the next power-on or a clear

// One protected range.
typedef struct {
  UINT32 Type;        // UFS_LBA_WP_TYPE_*
  UINT64 FirstLba;
  UINT32 BlockCount;  // at least one
} UFS_LBA_WP_AREA;

typedef struct {
  UINT8 Count;  // areas in Areas, at least one
  UFS_LBA_WP_AREA *Areas;
} UFS_LBA_WP_REQUEST;

static_assert(offsetof(UFS_LBA_WP_AREA, FirstLba) == 8, "UFS write-protect area layout");
static_assert(offsetof(UFS_LBA_WP_AREA, BlockCount) == 16, "UFS write-protect area layout");
static_assert(sizeof(UFS_LBA_WP_AREA) == 24, "UFS write-protect area layout");
static_assert(offsetof(UFS_LBA_WP_REQUEST, Areas) == 8, "UFS write-protect request layout");
static_assert(sizeof(UFS_LBA_WP_REQUEST) == 16, "UFS write-protect request layout");

// What GetLUWriteProtectInfo reports of the unit.
typedef struct {
  UINT32 LuProtected;      // 1 when the whole unit is protected
  UINT32 AreaCount;        // ranges protected
  UINT64 ProtectedBlocks;  // blocks that refuse writes
} UFS_LU_WP_INFO;

static_assert(sizeof(UFS_LU_WP_INFO) == 16, "UFS write-protect information layout");

struct UfsWriteProtectProtocol;

typedef EFI_STATUS(EFIAPI *UFS_GET_SUPPORTED_LBA_WP_TYPES)(struct UfsWriteProtectProtocol *This, UINT32 *Types);
typedef EFI_STATUS(EFIAPI *UFS_SET_LU_WRITE_PROTECT)(struct UfsWriteProtectProtocol *This);
typedef EFI_STATUS(EFIAPI *UFS_SET_LBA_WRITE_PROTECT)(struct UfsWriteProtectProtocol *This,
                                                      UFS_LBA_WP_REQUEST *Request);
typedef EFI_STATUS(EFIAPI *UFS_CLEAR_WRITE_PROTECT)(struct UfsWriteProtectProtocol *This);
typedef EFI_STATUS(EFIAPI *UFS_GET_LU_WP_INFO)(struct UfsWriteProtectProtocol *This, UFS_LU_WP_INFO *Info);

typedef struct UfsWriteProtectProtocol {
  UINT64 Revision;
  UFS_GET_SUPPORTED_LBA_WP_TYPES GetSupportedLbaWriteProtectTypes;  // 1
  UFS_SET_LU_WRITE_PROTECT SetLUWriteProtect;                       // 2
  UFS_SET_LBA_WRITE_PROTECT SetLbaWriteProtect;                     // 3
  UFS_CLEAR_WRITE_PROTECT ClearWriteProtect;                        // 4
  UFS_GET_LU_WP_INFO GetLUWriteProtectInfo;                         // 5
} UfsWriteProtectProtocol;

static_assert(offsetof(UfsWriteProtectProtocol, GetSupportedLbaWriteProtectTypes) == 8, "slot 1");
static_assert(offsetof(UfsWriteProtectProtocol, GetLUWriteProtectInfo) == 40, "slot 5");

inline constinit EFI_GUID gUfsWriteProtectProtocolGuid = UFS_WRITE_PROTECT_PROTOCOL_GUID;
