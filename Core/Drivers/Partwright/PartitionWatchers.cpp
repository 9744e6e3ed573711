// Partition and table watchers. Walks go by slot number and read the registry afresh at each step, so a
// watcher may register or remove watchers (itself included) while it is called.
#include "PartitionWatchers.h"

#include <Library/BaseLib.h>
#include <Library/DebugLib.h>
#include <Library/MemoryAllocationLib.h>

#include "GptStorage.h"
#include "Partwright.h"

// Each array owns its pool records: registering fills the lowest free slot, unregistering frees
// the record and sets NULL.
static PartitionWatcher *mPartitionWatchers[MAX_PARTITION_WATCHERS];
static PTableWatcher *mPTableWatchers[MAX_PTABLE_WATCHERS];
// Set for the length of a walk, so that a callback causing another announcement does not start a
// nested walk.
static BOOLEAN mCallingPartitionWatchers;
static BOOLEAN mCallingPTableWatchers;
// Incremented before use, so the first registration gets 1 and 0 stays free to mean that nobody
// heard.
static UINT32 mLastSerial;

INT32 WatchPartition(INT32 Lun, CHAR8 *Name, PartitionWatcherFn Callback, VOID *Context) {
  if (Callback == NULL) {
    return -1;
  }
  PartitionWatcher *Watcher = (PartitionWatcher *)AllocateZeroPool(sizeof(PartitionWatcher));
  if (Watcher == NULL) {
    DEBUG((DEBUG_ERROR, "%a: Out of memory!\n", "WatchPartition"));
    return -1;
  }
  Watcher->Lun = Lun;
  // The record is zeroed, so a NULL Name leaves the filter empty, which matches any partition. A
  // name that is too long is cut to fit.
  if (Name != NULL) {
    AsciiStrnCpyS(Watcher->Name, sizeof(Watcher->Name), Name, sizeof(Watcher->Name) - 1);
  }
  Watcher->Callback = Callback;
  Watcher->Context = Context;
  for (INT32 Slot = 0; Slot < MAX_PARTITION_WATCHERS; Slot++) {
    if (mPartitionWatchers[Slot] == NULL) {
      Watcher->Slot = Slot;
      Watcher->Serial = ++mLastSerial;
      mPartitionWatchers[Slot] = Watcher;
      return Slot;
    }
  }
  DEBUG((DEBUG_ERROR, "%a: Too many partition watchers!\n", "WatchPartition"));
  FreePool(Watcher);
  return -1;
}

EFI_STATUS UnWatchPartition(INT32 Descriptor) {
  // The cast turns a negative descriptor into a huge number, so one comparison refuses both ends:
  // -1 becomes 0xFFFFFFFF.
  if ((UINT32)Descriptor >= MAX_PARTITION_WATCHERS) {
    DEBUG((DEBUG_ERROR, "%a: Bad watcher descriptor!\n", "UnWatchPartition"));
    return EFI_INVALID_PARAMETER;
  }
  if (mPartitionWatchers[Descriptor] == NULL) {
    DEBUG((DEBUG_ERROR, "%a: Watcher not found!\n", "UnWatchPartition"));
    return EFI_NOT_FOUND;
  }
  FreePool(mPartitionWatchers[Descriptor]);
  mPartitionWatchers[Descriptor] = NULL;
  return EFI_SUCCESS;
}

INT32 WatchPTable(PTableWatcherFn Callback, VOID *Context) {
  if (Callback == NULL) {
    return -1;
  }
  PTableWatcher *Watcher = (PTableWatcher *)AllocateZeroPool(sizeof(PTableWatcher));
  if (Watcher == NULL) {
    DEBUG((DEBUG_ERROR, "%a: Out of memory!\n", "WatchPTable"));
    return -1;
  }
  Watcher->Callback = Callback;
  Watcher->Context = Context;
  for (INT32 Slot = 0; Slot < MAX_PTABLE_WATCHERS; Slot++) {
    if (mPTableWatchers[Slot] == NULL) {
      Watcher->Slot = Slot;
      mPTableWatchers[Slot] = Watcher;
      // UnWatchPTable demands this bit and strips it to get the slot back.
      return PTABLE_WATCHER_DESCRIPTOR_BIT | Slot;
    }
  }
  DEBUG((DEBUG_ERROR, "%a: Too many partition table watchers!\n", "WatchPTable"));
  FreePool(Watcher);
  return -1;
}

EFI_STATUS UnWatchPTable(INT32 Descriptor) {
  if ((Descriptor & PTABLE_WATCHER_DESCRIPTOR_BIT) == 0) {
    DEBUG((DEBUG_ERROR, "%a: Not a partition table watcher descriptor!\n", "UnWatchPTable"));
    return EFI_INVALID_PARAMETER;
  }
  UINT32 Slot = (UINT32)Descriptor & ~(UINT32)PTABLE_WATCHER_DESCRIPTOR_BIT;
  // The -1 of a failed registration has all bits set and so passes the bit test above; this range
  // check refuses it.
  if (Slot >= MAX_PTABLE_WATCHERS) {
    DEBUG((DEBUG_ERROR, "%a: Bad partition table watcher descriptor!\n", "UnWatchPTable"));
    return EFI_INVALID_PARAMETER;
  }
  if (mPTableWatchers[Slot] == NULL) {
    DEBUG((DEBUG_ERROR, "%a: Partition table watcher not found!\n", "UnWatchPTable"));
    return EFI_NOT_FOUND;
  }
  FreePool(mPTableWatchers[Slot]);
  mPTableWatchers[Slot] = NULL;
  return EFI_SUCCESS;
}

// Leaves *Slot on the watcher found, so the caller must step past it before the next call. With
// slots 2 and 5 used, a walk from 0 stops at 2, goes on from 3 to 5, then from 6 runs to 32 and
// gets NULL.
PartitionWatcher *NextPartitionWatcher(INT32 *Slot) {
  for (; *Slot >= 0 && *Slot < MAX_PARTITION_WATCHERS; (*Slot)++) {
    if (mPartitionWatchers[*Slot] != NULL) {
      return mPartitionWatchers[*Slot];
    }
  }
  return NULL;
}

PTableWatcher *NextPTableWatcher(INT32 *Slot) {
  for (; *Slot >= 0 && *Slot < MAX_PTABLE_WATCHERS; (*Slot)++) {
    if (mPTableWatchers[*Slot] != NULL) {
      return mPTableWatchers[*Slot];
    }
  }
  return NULL;
}

static BOOLEAN NameMatches(CONST CHAR8 *Filter, CONST GptEntryRecord *Entry) {
  return Entry != NULL && AsciiStrCmp(Filter, Entry->Name) == 0;
}

INT32 CallPartitionWatchers(PartitionDescriptor From, PartitionDescriptor To) {
  UINT32 Heard;
  return AnnounceToWatchers(From, To, NULL, 0, &Heard);
}

// Calls the matching watchers in slot order under the storage lock and stops at the first nonzero
// answer. If slots 0, 3 and 5 match and 3 vetoes, the result is -1, *Heard is 1 and slot 5 is not
// called.
INT32 AnnounceToWatchers(PartitionDescriptor From, PartitionDescriptor To, WatcherAudience *Audience, UINT32 Index,
                         UINT32 *Heard) {
  *Heard = 0;
  GptEntryRecord *FromEntry = GptGetEntryByPd(From);
  GptEntryRecord *ToEntry = GptGetEntryByPd(To);
  if (FromEntry != NULL && ToEntry != NULL) {
    ASSERT_AT("GptStorage", 1877, !AsciiStrCmp(FromEntry->Name, ToEntry->Name));
  }
  // An announcement made from inside a callback counts as accepted with *Heard 0, so there is
  // nothing to revoke for it later.
  if (mCallingPartitionWatchers) {
    return 0;
  }
  mCallingPartitionWatchers = TRUE;
  LockStorage();
  INT32 Result = 0;
  for (INT32 Slot = 0; NextPartitionWatcher(&Slot) != NULL; Slot++) {
    PartitionWatcher *Watcher = mPartitionWatchers[Slot];
    // Either side may satisfy a filter, so a change with an entry on one side only still reaches
    // its watchers. The unit and the name may even match on different sides.
    BOOLEAN UnitPasses = Watcher->Lun == -1 || (FromEntry != NULL && Watcher->Lun == (INT32)FromEntry->Lun) ||
                         (ToEntry != NULL && Watcher->Lun == (INT32)ToEntry->Lun);
    BOOLEAN NamePasses = Watcher->Name[0] == '\0' || NameMatches(Watcher->Name, FromEntry) ||
                         NameMatches(Watcher->Name, ToEntry);
    if (!UnitPasses || !NamePasses) {
      continue;
    }
    // A registration new to the slot (a watcher removed and another registered meanwhile) hears only the
    // reverse of what it heard itself.
    UINT32 Serial = Watcher->Serial;
    // If a watcher registers in slot 4 after announcements 0 and 1 and first hears number 2,
    // Since[4] becomes 2, and undoing 0 and 1 passes it by.
    if (Audience != NULL && Audience->Serial[Slot] != Serial) {
      Audience->Serial[Slot] = Serial;
      Audience->Since[Slot] = Index;
    }
    // The callback may unregister its own watcher, which frees the record, so Watcher must not be
    // read after this call; only Slot is used below.
    if (Watcher->Callback(From, To, Watcher->Context) != 0) {
      Result = -1;
      break;
    }
    *Heard |= 1u << Slot;
  }
  UnlockStorage();
  mCallingPartitionWatchers = FALSE;
  return Result;
}

// The filters are not tested again, because a bit in Heard means the watcher passed them. Audience
// is read only for slots with such a bit.
VOID RevokeFromWatchers(PartitionDescriptor From, PartitionDescriptor To, CONST WatcherAudience *Audience,
                        UINT32 Index, UINT32 Heard) {
  if (mCallingPartitionWatchers || Heard == 0) {
    return;
  }
  mCallingPartitionWatchers = TRUE;
  LockStorage();
  for (INT32 Slot = 0; NextPartitionWatcher(&Slot) != NULL; Slot++) {
    PartitionWatcher *Watcher = mPartitionWatchers[Slot];
    // The bit alone is not enough, since the slot may have changed hands: the serial proves the
    // same registration, and Since shows that it was there for this announcement.
    if (((Heard >> Slot) & 1) != 0 && Watcher->Serial == Audience->Serial[Slot] && Index >= Audience->Since[Slot]) {
      Watcher->Callback(From, To, Watcher->Context);
    }
  }
  UnlockStorage();
  mCallingPartitionWatchers = FALSE;
}

// Table watchers cannot veto, so the walk goes through all slots. No storage lock is taken here,
// and a call from inside a callback returns at once.
VOID CallTableWatchers(VOID) {
  if (mCallingPTableWatchers) {
    return;
  }
  mCallingPTableWatchers = TRUE;
  for (INT32 Slot = 0; NextPTableWatcher(&Slot) != NULL; Slot++) {
    PTableWatcher *Watcher = mPTableWatchers[Slot];
    Watcher->Callback(Watcher->Context);
  }
  mCallingPTableWatchers = FALSE;
}
