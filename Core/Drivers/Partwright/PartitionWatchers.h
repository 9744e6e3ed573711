// Partition and table watchers, kept once for every back end of the partition service.
#pragma once
#include <Uefi.h>
#include <Protocol/KorPartition.h>

#define MAX_PARTITION_WATCHERS 32
#define MAX_PTABLE_WATCHERS 32

typedef struct {
  INT32 Slot;
  UINT32 Serial;  // which registration this is, never 0 and never reused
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

// Who heard the announcements of one commit, so that exactly they hear the reverse when it is undone: for
// every slot the registration that heard an announcement there and the first announcement it heard.
typedef struct {
  UINT32 Serial[MAX_PARTITION_WATCHERS];  // 0: nobody heard one in this slot
  UINT32 Since[MAX_PARTITION_WATCHERS];
} WatcherAudience;

// Announcement number Index of a commit: as CallPartitionWatchers, and *Heard gets a bit for every slot whose
// watcher was called and accepted (a vetoer is left out: the change it refused never took place for it).
INT32 AnnounceToWatchers(PartitionDescriptor From, PartitionDescriptor To, WatcherAudience *Audience, UINT32 Index,
                         UINT32 *Heard);
// The reverse of announcement Index (From and To already exchanged) to the watchers of Heard that are still
// registered as they were when they heard it; their answers are ignored, an undo cannot be refused.
VOID RevokeFromWatchers(PartitionDescriptor From, PartitionDescriptor To, CONST WatcherAudience *Audience,
                        UINT32 Index, UINT32 Heard);
VOID CallTableWatchers(VOID);

// The registered watcher in the first used slot at or after Slot; NULL when none. Walks go by slot number, so
// a watcher may remove itself or others while it is called.
PartitionWatcher *NextPartitionWatcher(INT32 *Slot);
PTableWatcher *NextPTableWatcher(INT32 *Slot);
