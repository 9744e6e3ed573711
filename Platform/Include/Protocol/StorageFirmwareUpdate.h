// The platform's storage firmware-update protocol on a storage unit's root handle: hands a firmware image to
// the storage device.
#pragma once
#include <Uefi/UefiBaseType.h>

#define STORAGE_FIRMWARE_UPDATE_PROTOCOL_GUID \
  {0x94BB6917, 0x3823, 0x4944, {0xB4, 0x11, 0x60, 0x49, 0x61, 0x13, 0x59, 0x14}}
#define STORAGE_FIRMWARE_UPDATE_PROTOCOL_REVISION 0x00010000

// One update request: the image and its size in bytes.
typedef struct {
  UINT32 Size;
  VOID *Image;
} STORAGE_FIRMWARE_UPDATE_REQUEST;

static_assert(offsetof(STORAGE_FIRMWARE_UPDATE_REQUEST, Image) == 8, "firmware update request layout");

struct StorageFirmwareUpdateProtocol;

typedef EFI_STATUS(EFIAPI *STORAGE_FIRMWARE_UPDATE)(struct StorageFirmwareUpdateProtocol *This,
                                                    STORAGE_FIRMWARE_UPDATE_REQUEST *Request);

typedef struct StorageFirmwareUpdateProtocol {
  UINT64 Revision;
  STORAGE_FIRMWARE_UPDATE Update;
} StorageFirmwareUpdateProtocol;

static_assert(offsetof(StorageFirmwareUpdateProtocol, Update) == 8, "firmware update table layout");

inline constinit EFI_GUID gStorageFirmwareUpdateProtocolGuid = STORAGE_FIRMWARE_UPDATE_PROTOCOL_GUID;
