// Partition and table watchers, kept once for every back end of the partition service.
#pragma once
#include <Uefi.h>
#include <Protocol/KorPartition.h>

#define MAX_PARTITION_WATCHERS 32
#define MAX_PTABLE_WATCHERS 32

typedef struct {
  INT32 Slot;
  INT32 Lun;  // -1: any unit
  CHAR8 Name[PARTITION_NAME_SIZE];  // empty: any partition
  PartitionWatcherFn Callback;
  VOID *Context;
} PartitionWatcher;

typedef struct {
  INT32 Slot;
  PTableWatcherFn Callback;
  VOID *Context;
} PTableWatcher;

INT32 WatchPartition(INT32 Lun, CHAR8 *Name, PartitionWatcherFn Callback, VOID *Context);
EFI_STATUS UnWatchPartition(INT32 Descriptor);
INT32 WatchPTable(PTableWatcherFn Callback, VOID *Context);
EFI_STATUS UnWatchPTable(INT32 Descriptor);

// Announces one change of GPT partitions to the partition watchers: 0 accepted, -1 vetoed.
INT32 CallPartitionWatchers(PartitionDescriptor From, PartitionDescriptor To);
VOID CallTableWatchers(VOID);

// The registered watcher in the first used slot at or after Slot; NULL when none. Walks go by slot number, so
// a watcher may remove itself or others while it is called.
PartitionWatcher *NextPartitionWatcher(INT32 *Slot);
PTableWatcher *NextPTableWatcher(INT32 *Slot);
