// Partwright: the partition service. KorPartitionProtocol forwards every call to the registered storage back
// ends by fixed rules; the storage lock keeps partition watchers from changing partitions while a change is
// announced.
#pragma once
#include <Uefi.h>
#include <Protocol/KorPartition.h>

#define MAX_STORAGE_BACK_ENDS 4

// A back end's operation table has the layout of the protocol: an identifier word, then the 25 slots.
typedef KorPartitionProtocol StorageBackEnd;

VOID RegisterStorageProtocol(StorageBackEnd *Table);
VOID LockStorage(VOID);
VOID UnlockStorage(VOID);
BOOLEAN IsStorageLocked(VOID);

// The protocol's static table, as installed.
extern KorPartitionProtocol gKorPartitionProtocol;

EFI_STATUS StorageInit(VOID);
EFI_STATUS EFIAPI KorStorageEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
