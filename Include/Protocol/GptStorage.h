// GptStorageProtocol: the physical storage behind the partition service. Other images read the storage context
// (block size, unit sizes, storage type) and read, write and erase storage units directly. Offsets and sizes
// are bytes from the start of a unit. No operation takes the interface pointer.
#pragma once
#include <Uefi.h>
#include <Protocol/CardInfo.h>

#define GPT_STORAGE_PROTOCOL_GUID \
  {0x3FC8989B, 0xBD04, 0x4917, {0xB0, 0xB7, 0x64, 0x5A, 0x76, 0x26, 0x48, 0xB9}}
#define GPT_STORAGE_PROTOCOL_REVISION 0x10000

#define GPT_STORAGE_MAX_UNITS 8

// What GetStorageInfo answers; it lives in the partition service's memory for the life of boot services.
typedef struct {
  UINT32 BlockSize;                       // shared by every present unit
  UINT64 LuBlocks[GPT_STORAGE_MAX_UNITS];  // block count of each unit (0 for a unit that is not there)
  CARD_INFO_RECORD CardInfo;              // of the first present unit that offers it; StorageType "UFS" or "MMC"
} StorageContext;

static_assert(offsetof(StorageContext, BlockSize) == 0, "StorageContext layout");
static_assert(offsetof(StorageContext, LuBlocks) == 8, "StorageContext layout");
static_assert(offsetof(StorageContext, CardInfo) == 72, "StorageContext layout");
static_assert(sizeof(StorageContext) == 72 + 368, "StorageContext layout");

typedef struct {
  UINT64 Revision;
  StorageContext *(*GetStorageInfo)(VOID);                                           // 1
  EFI_STATUS (*ReadStorage)(INT32 Lun, VOID *Buffer, UINT64 Offset, UINT64 Size);    // 2
  EFI_STATUS (*WriteStorage)(INT32 Lun, VOID *Buffer, UINT64 Offset, UINT64 Size);   // 3
  EFI_STATUS (*EraseStorage)(INT32 Lun, UINT64 Offset, UINT64 Size);                 // 4
  EFI_STATUS (*StorageFirmwareUpdate)(VOID *Image, UINT32 Size);                     // 5
} GptStorageProtocol;

static_assert(offsetof(GptStorageProtocol, GetStorageInfo) == 8, "slot 1");
static_assert(offsetof(GptStorageProtocol, StorageFirmwareUpdate) == 40, "slot 5");

inline EFI_GUID gGptStorageProtocolGuid = GPT_STORAGE_PROTOCOL_GUID;
