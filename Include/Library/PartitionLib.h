// Client of KorPartitionProtocol: binds to the partition service at the first use (assertion when it is
// missing) and turns its answers into the small results callers test.
#pragma once
#include <Uefi.h>
#include <Protocol/KorPartition.h>

// GetPartitionLun's answer when there is no partition record.
#define PARTITION_LUN_NONE 128

// The bound interface; located at the first call and kept.
KorPartitionProtocol *PartitionGetProtocol(VOID);
// The partition's descriptor, -1 when not found; Unit -1 means any storage unit.
PartitionDescriptor PartitionFind(UINT32 Unit, CHAR8 *Name);
// Fields of the partition's information record. The name points into the service's record, which the next
// information query overwrites: copy or print it at once. No record: NULL, 128, 0, 0.
CHAR8 *GetPartitionName(INT32 Pd);
UINT32 GetPartitionLun(INT32 Pd);
UINT64 GetPartitionOffset(INT32 Pd);
UINT64 GetPartitionSize(INT32 Pd);
// 0 with the GPT attributes in *Attributes; -1 when Attributes is NULL or there is no record.
INT32 GetPartitionAttributes(INT32 Pd, UINT64 *Attributes);
// Size on success, 0 on any error (never a partial count).
UINT64 PartitionRead(INT32 Pd, VOID *Buffer, UINT64 Offset, UINT64 Size);
UINT64 PartitionWrite(INT32 Pd, VOID *Buffer, UINT64 Offset, UINT64 Size);
// Watcher handles as the service answers them (-1 on failure); removals answer 0, or -1 on error.
INT32 PartitionAddWatcher(INT32 Unit, CHAR8 *Name, PartitionWatcherFn Callback, VOID *Context);
INT32 PartitionRemoveWatcher(INT32 Handle);
INT32 PartitionAddTableWatcher(PTableWatcherFn Callback, VOID *Context);
INT32 PartitionRemoveTableWatcher(INT32 Handle);
BOOLEAN PartitionIsInTransaction(VOID);
// Replaces all 64 attribute bits of the partition; 0, or -1 on error.
INT32 PartitionSetAttributes(INT32 Pd, UINT64 Attributes);
