// Client of GptStorageProtocol: what other images ask about the physical storage, its block size and type.
// Binds to the partition service's storage protocol at the first use (assertion when it is missing).
#pragma once
#include <Uefi.h>
#include <Protocol/GptStorage.h>

#define STORAGE_TYPE_OTHER 0  // also: no storage context
#define STORAGE_TYPE_EMMC 1   // "MMC"
#define STORAGE_TYPE_UFS 2    // "UFS"

// The bound interface; located at the first call and kept.
GptStorageProtocol *StorageGetProtocol(VOID);
// STORAGE_TYPE_EMMC, STORAGE_TYPE_UFS, or STORAGE_TYPE_OTHER when there is no context or another type text.
UINT32 GetStorageType(VOID);
// The block size shared by the units, 0 without a storage context.
UINT32 GetStorageBlockSize(VOID);
