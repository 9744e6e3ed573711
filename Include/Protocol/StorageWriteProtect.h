// StorageWriteProtectProtocol: write protection of partitions and whole storage units through the platform's
// write-protect interface of each unit (eMMC or UFS). Operations 1 to 3 take a partition descriptor and act on
// its partition's unit; operations 5 to 7 take a unit number. No operation takes the interface pointer.
// Operations 1 and 2 are offered by eMMC units, operations 3 to 7 by UFS units; the other kind answers
// EFI_UNSUPPORTED.
#pragma once
#include <Uefi.h>
#include <Protocol/KorPartition.h>

#define STORAGE_WRITE_PROTECT_PROTOCOL_GUID \
  {0xA6E496E2, 0x0B76, 0x4316, {0x83, 0x02, 0x11, 0xDB, 0x6A, 0xD8, 0x22, 0x31}}
#define STORAGE_WRITE_PROTECT_PROTOCOL_REVISION 0x10000

typedef struct {
  UINT64 Revision;
  EFI_STATUS (*GetDeviceCapabilities)(PartitionDescriptor Pd, VOID *Capabilities);  // 1
  EFI_STATUS (*SetWriteProtect)(PartitionDescriptor Pd);                            // 2
  EFI_STATUS (*WriteProtectPartition)(PartitionDescriptor Pd);                      // 3
  EFI_STATUS (*GetLbaWriteProtectTypes)(UINT32 *Types);                             // 4: 8 elements, one a unit
  EFI_STATUS (*GetLUWriteProtectInfo)(INT32 Lun, VOID *Info);                       // 5
  EFI_STATUS (*WriteProtectLun)(INT32 Lun);                                         // 6
  EFI_STATUS (*ClearWriteProtect)(INT32 Lun);                                       // 7
} StorageWriteProtectProtocol;

static_assert(offsetof(StorageWriteProtectProtocol, GetDeviceCapabilities) == 8, "slot 1");
static_assert(offsetof(StorageWriteProtectProtocol, ClearWriteProtect) == 56, "slot 7");

inline EFI_GUID gStorageWriteProtectProtocolGuid = STORAGE_WRITE_PROTECT_PROTOCOL_GUID;
