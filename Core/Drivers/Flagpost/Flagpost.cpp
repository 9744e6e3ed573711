// Flagpost: the boot-flags service. Keeps BOOT_FLAG_COUNT numbered flags, each evaluated anew on every
// query from the sponsors registered for it, and tells the registered watchers when an evaluation
// changes a flag's value or extras.
#include <Uefi.h>

#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Protocol/KorBootFlags.h>

#include "csv_helper.h"

// The callback of an entry: a sponsor list holds only Sponsor, a watcher list only Watcher. Both NULL
// stands for "any callback" in a removal.
typedef struct {
  BootFlagSponsorFn Sponsor;
  BootFlagWatcherFn Watcher;
} BootFlagCallback;

static BootFlagCallback SponsorCallback(BootFlagSponsorFn Fn) { return {Fn, NULL}; }
static BootFlagCallback WatcherCallback(BootFlagWatcherFn Fn) { return {NULL, Fn}; }
static BOOLEAN IsAnyCallback(BootFlagCallback C) { return C.Sponsor == NULL && C.Watcher == NULL; }
static BOOLEAN SameCallback(BootFlagCallback A, BootFlagCallback B) {
  return A.Sponsor == B.Sponsor && A.Watcher == B.Watcher;
}

typedef struct {
  LIST_ENTRY Link;
  CHAR8 *Name;  // the caller's pointer, not copied; may be NULL
  BootFlagCallback Callback;
  VOID *Context;
  BOOLEAN Dead;  // removed while a walk of its list was running; freed when the outermost walk ends
} BootFlagCallbackEntry;

// A list of callbacks. New entries go in at the head; walks run from the tail to the head, so the
// oldest entry is called first. A callback may register or remove entries of the list being walked:
// removed entries are only marked while a walk runs, and entries added during a walk lie beyond the
// point where that walk stops.
typedef struct {
  LIST_ENTRY Head;
  UINT32 Walks;      // walks of this list now running (nested through callbacks)
  BOOLEAN HasDead;   // some entry is marked dead and waits for the outermost walk to end
} BootFlagCallbackList;

typedef struct {
  BOOLEAN Value;
  CHAR8 Extras[BOOT_FLAG_EXTRAS_SIZE];
  BOOLEAN PrevValue;
  CHAR8 PrevExtras[BOOT_FLAG_EXTRAS_SIZE];
  BootFlagCallbackList Sponsors;
  BootFlagCallbackList Watchers;
  BOOLEAN Evaluating;  // its sponsors are being called
} BootFlagRecord;

static BootFlagRecord mBootFlags[BOOT_FLAG_COUNT];

static BOOLEAN IsValidIndex(UINT32 Index) { return Index < BOOT_FLAG_COUNT; }

static BootFlagCallbackEntry *EntryOf(LIST_ENTRY *Node) { return BASE_CR(Node, BootFlagCallbackEntry, Link); }

static VOID InitCallbackList(BootFlagCallbackList *List) {
  InitializeListHead(&List->Head);
  List->Walks = 0;
  List->HasDead = FALSE;
}

// The first live entry with this callback (any entry for the "any callback" value).
static BootFlagCallbackEntry *FindLiveEntry(BootFlagCallbackList *List, BootFlagCallback Callback) {
  for (LIST_ENTRY *Node = List->Head.ForwardLink; Node != &List->Head; Node = Node->ForwardLink) {
    BootFlagCallbackEntry *Entry = EntryOf(Node);
    if (!Entry->Dead && (IsAnyCallback(Callback) || SameCallback(Entry->Callback, Callback))) {
      return Entry;
    }
  }
  return NULL;
}

static EFI_STATUS InsertEntry(BootFlagCallbackList *List, BootFlagCallback Callback, VOID *Context, CHAR8 *Name) {
  BootFlagCallbackEntry *Entry = static_cast<BootFlagCallbackEntry *>(AllocateZeroPool(sizeof(*Entry)));
  if (Entry == NULL) {
    DEBUG((DEBUG_ERROR, "Out of memory!\n"));
    return EFI_OUT_OF_RESOURCES;
  }
  Entry->Name = Name;
  Entry->Callback = Callback;
  Entry->Context = Context;
  InsertHeadList(&List->Head, &Entry->Link);
  return EFI_SUCCESS;
}

static BOOLEAN NamesMatch(CONST CHAR8 *Wanted, CONST CHAR8 *Held) {
  return Wanted == NULL || Held == NULL || AsciiStrCmp(Wanted, Held) == 0;
}

// Removes every live entry that matches Callback ("any callback" matches all) and Name; TRUE when one did.
static BOOLEAN RemoveMatching(BootFlagCallbackList *List, BootFlagCallback Callback, CONST CHAR8 *Name) {
  BOOLEAN Removed = FALSE;
  LIST_ENTRY *Node = List->Head.ForwardLink;
  while (Node != &List->Head) {
    BootFlagCallbackEntry *Entry = EntryOf(Node);
    Node = Node->ForwardLink;
    if (Entry->Dead || (!IsAnyCallback(Callback) && !SameCallback(Entry->Callback, Callback)) ||
        !NamesMatch(Name, Entry->Name)) {
      continue;
    }
    Removed = TRUE;
    if (List->Walks > 0) {
      Entry->Dead = TRUE;
      List->HasDead = TRUE;
    } else {
      RemoveEntryList(&Entry->Link);
      FreePool(Entry);
    }
  }
  return Removed;
}

// A walk visits the entries that were registered when it began, oldest first, skipping dead ones.
typedef struct {
  BootFlagCallbackList *List;
  LIST_ENTRY *Next;  // next node to visit
  LIST_ENTRY *Last;  // newest entry when the walk began; NULL once it has been visited
} BootFlagWalk;

static VOID BeginWalk(BootFlagWalk *Walk, BootFlagCallbackList *List) {
  Walk->List = List;
  List->Walks++;
  if (IsListEmpty(&List->Head)) {
    Walk->Next = NULL;
    Walk->Last = NULL;
  } else {
    Walk->Next = List->Head.BackLink;
    Walk->Last = List->Head.ForwardLink;
  }
}

static BootFlagCallbackEntry *NextLiveEntry(BootFlagWalk *Walk) {
  while (Walk->Last != NULL) {
    LIST_ENTRY *Node = Walk->Next;
    if (Node == Walk->Last) {
      Walk->Last = NULL;
    } else {
      Walk->Next = Node->BackLink;
    }
    BootFlagCallbackEntry *Entry = EntryOf(Node);
    if (!Entry->Dead) {
      return Entry;
    }
  }
  return NULL;
}

static VOID EndWalk(BootFlagWalk *Walk) {
  BootFlagCallbackList *List = Walk->List;
  List->Walks--;
  if (List->Walks > 0 || !List->HasDead) {
    return;
  }
  LIST_ENTRY *Node = List->Head.ForwardLink;
  while (Node != &List->Head) {
    BootFlagCallbackEntry *Entry = EntryOf(Node);
    Node = Node->ForwardLink;
    if (Entry->Dead) {
      RemoveEntryList(&Entry->Link);
      FreePool(Entry);
    }
  }
  List->HasDead = FALSE;
}

static EFI_STATUS RefreshFlag(UINT32 Index) {
  if (!IsValidIndex(Index)) {
    return EFI_INVALID_PARAMETER;
  }
  BootFlagRecord *Flag = &mBootFlags[Index];
  if (Flag->Evaluating) {
    // A sponsor reached its own flag, directly or through other flags: running the sponsors again
    // would never end, so the caller gets the state gathered so far.
    DEBUG((DEBUG_ERROR, "%a: flag %u queried during its own evaluation\n", __func__, Index));
    return EFI_SUCCESS;
  }

  Flag->PrevValue = Flag->Value;
  CopyMem(Flag->PrevExtras, Flag->Extras, sizeof(Flag->Extras));
  Flag->Value = FALSE;
  ZeroMem(Flag->Extras, sizeof(Flag->Extras));

  Flag->Evaluating = TRUE;
  BootFlagWalk Walk;
  BeginWalk(&Walk, &Flag->Sponsors);
  for (BootFlagCallbackEntry *Entry = NextLiveEntry(&Walk); Entry != NULL; Entry = NextLiveEntry(&Walk)) {
    BOOLEAN Answer = Entry->Callback.Sponsor(Index, Entry->Context);
    if ((Answer & 1) != 0) {
      Flag->Value = TRUE;
    }
  }
  EndWalk(&Walk);
  Flag->Evaluating = FALSE;

  if (Flag->Value == Flag->PrevValue && AsciiStrCmp(Flag->Extras, Flag->PrevExtras) == 0) {
    return EFI_SUCCESS;
  }
  BeginWalk(&Walk, &Flag->Watchers);
  for (BootFlagCallbackEntry *Entry = NextLiveEntry(&Walk); Entry != NULL; Entry = NextLiveEntry(&Walk)) {
    Entry->Callback.Watcher(Index, Entry->Context);
  }
  EndWalk(&Walk);
  return EFI_SUCCESS;
}

// The evaluation that follows a change of the sponsors. While the flag's own sponsors are running
// (a sponsor registered or removed one) it is left out: that evaluation is already under way, and
// the change takes effect at the next one.
static VOID ReevaluateAfterChange(UINT32 Index) {
  if (!mBootFlags[Index].Evaluating) {
    RefreshFlag(Index);
  }
}

static BOOLEAN GetFlag(UINT32 Index, CHAR8 *Filter, BOOLEAN Default) {
  BOOLEAN Fallback = (BOOLEAN)(Default & 1);
  if (EFI_ERROR(RefreshFlag(Index))) {
    return Fallback;
  }
  BootFlagRecord *Flag = &mBootFlags[Index];
  // Every token of the filter is among the extras exactly when adding the filter adds nothing.
  CHAR8 *Union = csv_union(Flag->Extras, Filter);
  BOOLEAN Matches = csv_equal(Union, Flag->Extras);
  if (Union != NULL) {
    FreePool(Union);
  }
  return Matches ? Flag->Value : Fallback;
}

static EFI_STATUS SetFlagSponsor(UINT32 Index, BootFlagSponsorFn Callback, VOID *Context, UINT32 Mode, CHAR8 *Name) {
  if (!IsValidIndex(Index)) {
    return EFI_INVALID_PARAMETER;
  }
  BootFlagRecord *Flag = &mBootFlags[Index];
  BootFlagCallback Any = SponsorCallback(Callback);
  switch (Mode) {
    case BOOT_FLAG_SPONSOR_EXCLUSIVE:
      if (FindLiveEntry(&Flag->Sponsors, SponsorCallback(NULL)) != NULL) {
        DEBUG((DEBUG_ERROR, "The flag already has a sponsor!\n"));
        return EFI_ACCESS_DENIED;
      }
      [[fallthrough]];
    case BOOT_FLAG_SPONSOR_ADD: {
      if (Callback == NULL) {
        return EFI_INVALID_PARAMETER;
      }
      if (FindLiveEntry(&Flag->Sponsors, Any) != NULL) {
        DEBUG((DEBUG_ERROR, "Sponsor with same callback already exists!\n"));
        return EFI_ACCESS_DENIED;
      }
      EFI_STATUS Status = InsertEntry(&Flag->Sponsors, Any, Context, Name);
      if (EFI_ERROR(Status)) {
        return Status;
      }
      ReevaluateAfterChange(Index);
      return EFI_SUCCESS;
    }
    case BOOT_FLAG_SPONSOR_REMOVE:
      if (!RemoveMatching(&Flag->Sponsors, Any, Name)) {
        return EFI_NOT_FOUND;
      }
      ReevaluateAfterChange(Index);
      return EFI_SUCCESS;
    default:
      return EFI_UNSUPPORTED;
  }
}

static EFI_STATUS AddFlagWatcher(UINT32 Index, BootFlagWatcherFn Callback, VOID *Context, CHAR8 *Name) {
  if (!IsValidIndex(Index) || Callback == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  BootFlagCallbackList *Watchers = &mBootFlags[Index].Watchers;
  BootFlagCallback Any = WatcherCallback(Callback);
  if (FindLiveEntry(Watchers, Any) != NULL) {
    DEBUG((DEBUG_ERROR, "Watcher with same callback already exists!\n"));
    return EFI_ACCESS_DENIED;
  }
  return InsertEntry(Watchers, Any, Context, Name);
}

static EFI_STATUS RemoveFlagWatcher(UINT32 Index, BootFlagWatcherFn Callback, CHAR8 *Name) {
  if (!IsValidIndex(Index)) {
    return EFI_INVALID_PARAMETER;
  }
  BootFlagCallback Any = WatcherCallback(Callback);
  return RemoveMatching(&mBootFlags[Index].Watchers, Any, Name) ? EFI_SUCCESS : EFI_NOT_FOUND;
}

static EFI_STATUS ForEachFlag(BootFlagVisitFn Callback, VOID *Context) {
  if (Callback == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  for (UINT32 Index = 0; Index < BOOT_FLAG_COUNT; Index++) {
    if (Callback(Index, Context) != 0) {
      return EFI_ABORTED;
    }
  }
  return EFI_SUCCESS;
}

static CHAR8 *GetFlagExtras(UINT32 Index, CHAR8 *Key, CHAR8 *Buffer, UINTN Size) {
  if (EFI_ERROR(RefreshFlag(Index)) || !mBootFlags[Index].Value) {
    return NULL;
  }
  if (Buffer == NULL || Size == 0) {
    DEBUG((DEBUG_ERROR, "%a(): Invalid parameters!\n", __func__));
    return NULL;
  }
  CHAR8 *Extras = mBootFlags[Index].Extras;
  if (Key != NULL && Key[0] != '\0') {
    return csv_get_value(Extras, Key, Buffer, Size);
  }
  UINTN Length = MIN(AsciiStrLen(Extras), Size - 1);
  CopyMem(Buffer, Extras, Length);
  Buffer[Length] = '\0';
  return Buffer;
}

static CHAR8 *AddFlagExtras(UINT32 Index, CHAR8 *Csv) {
  if (!IsValidIndex(Index)) {
    return NULL;
  }
  CHAR8 *Extras = mBootFlags[Index].Extras;
  CHAR8 *Union = csv_union(Extras, Csv);
  if (Union == NULL) {
    return NULL;
  }
  UINTN Length = MIN(AsciiStrLen(Union), (UINTN)BOOT_FLAG_EXTRAS_SIZE - 1);
  CopyMem(Extras, Union, Length);
  Extras[Length] = '\0';
  FreePool(Union);
  return Extras;
}

static KOR_BOOT_FLAGS_PROTOCOL mBootFlagsProtocol = {
    KOR_BOOT_FLAGS_PROTOCOL_REVISION,
    GetFlag,
    SetFlagSponsor,
    AddFlagWatcher,
    RemoveFlagWatcher,
    ForEachFlag,
    GetFlagExtras,
    AddFlagExtras,
    RefreshFlag,
};

EFI_STATUS FlagpostEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  (VOID)ImageHandle;
  (VOID)SystemTable;
  for (UINT32 Index = 0; Index < BOOT_FLAG_COUNT; Index++) {
    BootFlagRecord *Flag = &mBootFlags[Index];
    ZeroMem(Flag, sizeof(*Flag));
    InitCallbackList(&Flag->Sponsors);
    InitCallbackList(&Flag->Watchers);
  }
  EFI_HANDLE Handle = NULL;
  return gBS->InstallMultipleProtocolInterfaces(&Handle, &gKorBootFlagsProtocolGuid, &mBootFlagsProtocol, NULL);
}
