// GPT transactions: every table change is made on a pending copy of the unit's table. The outermost commit
// shows the partition watchers the sorted difference of all partitions before and after; when none vetoes,
// the pending tables are written, become current and move the unit's generation on, the platform hears of it
// through an event group and the table watchers are called. A vetoed, cancelled or failed change is undone
// for exactly the watchers that heard and accepted it: each hears the reverse of each announcement it
// accepted, and nobody hears the reverse of an announcement it was not told.
#include <Guid/PartitionTableChanged.h>
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/SortLib.h>
#include <Library/UefiBootServicesTableLib.h>

#include "GptStorage.h"
#include "PartitionWatchers.h"


static BOOLEAN IsSelected(INT32 Lun, INT32 Unit) { return Lun == -1 || Lun == Unit; }

static INT32 TableCount(INT32 Table) { return Table == -1 ? 0 : (INT32)GptGetEntryCount(Table); }

VOID FreeDiff(DiffRecord *Diff) {
  GptStorageState *State = GetStorageState();
  for (INT32 i = 0; State != NULL && i < GetUnitCount(); i++) {
    if (State->Lu[i].Diff == Diff) {
      State->Lu[i].Diff = NULL;
    }
  }
  FreePool(Diff->Old);
  FreePool(Diff->New);
  FreePool(Diff->Told);
  FreePool(Diff);
}

// Order of the difference lists: any descriptor before -1, then by name, equal names by unit.
static INTN CompareEntries(PartitionDescriptor A, PartitionDescriptor B) {
  if (A == -1 || B == -1) {
    return (A == -1) - (B == -1);
  }
  GptEntryRecord *EntryA = GptGetEntryByPd(A);
  GptEntryRecord *EntryB = GptGetEntryByPd(B);
  INTN Order = AsciiStrCmp(EntryA->Name, EntryB->Name);
  if (Order != 0) {
    return Order;
  }
  return (INTN)EntryA->Lun - (INTN)EntryB->Lun;
}

static INTN EFIAPI CompareDescriptors(CONST VOID *A, CONST VOID *B) {
  return CompareEntries(*(CONST PartitionDescriptor *)A, *(CONST PartitionDescriptor *)B);
}

// The difference of the units in Mask (bit per unit): their pending tables against their current ones; every
// other unit shows the same partitions on both sides.
static DiffRecord *NewDiff(UINT32 Mask) {
  GptStorageState *State = GetStorageState();
  INT32 OldCount = 0;
  INT32 NewCount = 0;
  for (INT32 i = 0; i < GetUnitCount(); i++) {
    LuEntry *Lu = &State->Lu[i];
    OldCount += TableCount(Lu->CurrentGpt);
    NewCount += ((Mask >> i) & 1) != 0 && Lu->CandidateGpt != -1 ? TableCount(Lu->CandidateGpt)
                                                                  : TableCount(Lu->CurrentGpt);
  }
  DiffRecord *Diff = (DiffRecord *)AllocateZeroPool(sizeof(DiffRecord));
  if (Diff != NULL) {
    Diff->Old = (INT32 *)AllocatePool(((UINTN)OldCount + 1) * sizeof(INT32));
    Diff->New = (INT32 *)AllocatePool(((UINTN)NewCount + 1) * sizeof(INT32));
    Diff->Told = (DiffAnnouncement *)AllocateZeroPool(((UINTN)OldCount + NewCount + 1) * sizeof(DiffAnnouncement));
  }
  if (Diff == NULL || Diff->Old == NULL || Diff->New == NULL || Diff->Told == NULL) {
    DEBUG((DEBUG_ERROR, "%a: Out of memory!\n", "NewDiff"));
    if (Diff != NULL) {
      if (Diff->Old != NULL) FreePool(Diff->Old);
      if (Diff->New != NULL) FreePool(Diff->New);
      if (Diff->Told != NULL) FreePool(Diff->Told);
      FreePool(Diff);
    }
    return NULL;
  }
  SetMem(Diff->Old, ((UINTN)OldCount + 1) * sizeof(INT32), 0xFF);
  SetMem(Diff->New, ((UINTN)NewCount + 1) * sizeof(INT32), 0xFF);
  Diff->OldCount = OldCount;
  Diff->NewCount = NewCount;
  INT32 O = 0;
  INT32 N = 0;
  for (INT32 i = 0; i < GetUnitCount(); i++) {
    LuEntry *Lu = &State->Lu[i];
    for (INT32 j = 0; j < TableCount(Lu->CurrentGpt); j++) {
      Diff->Old[O++] = MakePd((UINT32)j, (UINT32)i, Lu->Generation);
    }
    if (((Mask >> i) & 1) != 0 && Lu->CandidateGpt != -1) {
      for (INT32 j = 0; j < TableCount(Lu->CandidateGpt); j++) {
        Diff->New[N++] = MakePd((UINT32)j, (UINT32)i, Lu->CandidateGeneration);
      }
    } else {
      for (INT32 j = 0; j < TableCount(Lu->CurrentGpt); j++) {
        Diff->New[N++] = MakePd((UINT32)j, (UINT32)i, Lu->Generation);
      }
    }
  }
  PerformQuickSort(Diff->Old, (UINTN)OldCount, sizeof(INT32), CompareDescriptors);
  PerformQuickSort(Diff->New, (UINTN)NewCount, sizeof(INT32), CompareDescriptors);
  return Diff;
}

static BOOLEAN SameEntry(PartitionDescriptor A, PartitionDescriptor B) {
  GptEntryRecord *EntryA = GptGetEntryByPd(A);
  GptEntryRecord *EntryB = GptGetEntryByPd(B);
  return EntryA->Lun == EntryB->Lun && EntryA->Offset == EntryB->Offset && EntryA->Size == EntryB->Size &&
         EntryA->Raw->Attributes == EntryB->Raw->Attributes &&
         CompareGuid(&EntryA->Raw->PartitionTypeGUID, &EntryB->Raw->PartitionTypeGUID);
}

// Announces the difference and records every announcement with the watchers that accepted it. A veto ends
// the walk with -1; the announcement it fell on is recorded too, for the watchers before the vetoer.
static INT32 AnnounceDiff(DiffRecord *Diff) {
  INT32 *A = Diff->Old;
  INT32 *B = Diff->New;
  while (*A != -1 || *B != -1) {
    PartitionDescriptor From = -1;
    PartitionDescriptor To = -1;
    INTN Order = CompareEntries(*A, *B);
    if (Order > 0) {
      To = *B;  // only in the new list: added
    } else if (Order < 0) {
      From = *A;  // only in the old list: removed
    } else if (!SameEntry(*A, *B)) {
      From = *A;
      To = *B;
    }
    if (From != -1 || To != -1) {
      DiffAnnouncement *Told = &Diff->Told[Diff->ToldCount];
      Told->From = From;
      Told->To = To;
      INT32 Answer = AnnounceToWatchers(From, To, &Diff->Audience, (UINT32)Diff->ToldCount, &Told->Heard);
      Diff->ToldCount++;
      if (Answer != 0) {
        return -1;
      }
    }
    if (Order <= 0) A++;
    if (Order >= 0) B++;
  }
  return 0;
}

// The unit of a descriptor.
static UINT32 PdUnit(PartitionDescriptor Pd) { return ((UINT32)Pd >> 8) & 0xFF; }

// Tells the watchers the reverse of every recorded announcement on the units in Mask (bit per unit), in the
// order they were told. Both sides of an announced change are on one unit (the walk pairs by name and unit).
static VOID UndoDiff(DiffRecord *Diff, UINT32 Mask) {
  for (INT32 k = 0; k < Diff->ToldCount; k++) {
    DiffAnnouncement *Told = &Diff->Told[k];
    UINT32 Unit = PdUnit(Told->From != -1 ? Told->From : Told->To);
    if (Unit < 32 && ((Mask >> Unit) & 1) != 0) {
      RevokeFromWatchers(Told->To, Told->From, &Diff->Audience, (UINT32)k, Told->Heard);
    }
  }
}

INT32 BeginTransaction(INT32 Lun) {
  GptStorageState *State = GetStorageState();
  if (State == NULL) {
    return -1;
  }
  for (INT32 i = 0; i < GetUnitCount(); i++) {
    if (IsSelected(Lun, i)) {
      State->Lu[i].TxDepth++;
    }
  }
  return 0;
}

// Tells the platform and the table watchers that tables changed. The tables are written at this point, so a
// failure of the event group is reported but does not undo or deny the change.
static VOID AnnounceTablesChanged(VOID) {
  EFI_EVENT Event = NULL;
  EFI_STATUS Status = gBS->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, [](EFI_EVENT, VOID *) {}, NULL,
                                         &gPartitionTableChangedEventGroupGuid, &Event);
  if (EFI_ERROR(Status) || Event == NULL) {
    DEBUG((DEBUG_ERROR, "Failed to create event!\n"));
    if (EFI_ERROR(Status)) {
      DEBUG((DEBUG_ERROR, "%a: Failed to refresh block IO handles!\n", "CommitTransaction"));
    }
  } else {
    if (EFI_ERROR(gBS->SignalEvent(Event))) {
      DEBUG((DEBUG_ERROR, "Failed to signal event!\n"));
      DEBUG((DEBUG_ERROR, "%a: Failed to refresh block IO handles!\n", "CommitTransaction"));
    }
    gBS->CloseEvent(Event);
  }
  CallTableWatchers();
}

INT32 CommitTransaction(INT32 Lun) {
  GptStorageState *State = GetStorageState();
  if (State == NULL) {
    return -1;
  }
  INT32 Count = GetUnitCount();
  // Phase 1, at the outermost level only: the watchers see the difference and may veto it.
  BOOLEAN Nested = FALSE;
  UINT32 Mask = 0;
  for (INT32 i = 0; i < Count; i++) {
    if (!IsSelected(Lun, i)) {
      continue;
    }
    if (State->Lu[i].TxDepth > 1) {
      Nested = TRUE;
      break;
    }
    ASSERT_AT("GptStorage", 2231, State->Lu[i].TxDepth == 1);
    Mask |= 1u << i;
  }
  DiffRecord *Diff = NULL;
  if (!Nested) {
    Diff = NewDiff(Mask);
    if (Diff == NULL) {
      DEBUG((DEBUG_ERROR, "%a: Transaction aborted by watchers!\n", "CommitTransaction"));
      return -1;
    }
    for (INT32 i = 0; i < Count; i++) {
      if (IsSelected(Lun, i)) {
        ASSERT_AT("GptStorage", 2268, State->Lu[i].Diff == ((void *) 0));
        State->Lu[i].Diff = Diff;
      }
    }
    if (AnnounceDiff(Diff) != 0) {
      DEBUG((DEBUG_ERROR, "%a: Transaction aborted by watchers!\n", "CommitTransaction"));
      return -1;  // the record stays for the caller's cancel
    }
  }
  // Accepted: the record stays until the writes are done, for the undo of the units that fail to save.
  // Phase 2: depths, and the writes of the outermost level.
  BOOLEAN Changed = FALSE;
  INT32 Result = 0;
  for (INT32 i = 0; i < Count; i++) {
    if (!IsSelected(Lun, i)) {
      continue;
    }
    LuEntry *Lu = &State->Lu[i];
    ASSERT_AT("GptStorage", 1968, Lu->TxDepth > 0);
    Lu->TxDepth--;
    if (Lu->TxDepth != 0 || Lu->CandidateGpt == -1) {
      continue;
    }
    if (GptSaveToDisk(Lu->CandidateGpt) != 0) {
      DEBUG((DEBUG_ERROR, "%a: Failed to save GPT to disk!\n", "CommitTransaction"));
      Lu->TxDepth = 1;
      // The watchers heard of changes that this unit and the later ones will not make: tell them the
      // reverse; the caller's cancel then drops those pending tables.
      if (Diff != NULL) {
        UINT32 Unwritten = 0;
        for (INT32 j = i; j < Count; j++) {
          if (IsSelected(Lun, j)) {
            Unwritten |= 1u << j;
          }
        }
        UndoDiff(Diff, Unwritten);
      }
      Result = -1;
      break;
    }
    if (Lu->CurrentGpt != -1) {
      GptClose(Lu->CurrentGpt);
    }
    Lu->CurrentGpt = Lu->CandidateGpt;
    Lu->CandidateGpt = -1;
    Lu->Generation = Lu->CandidateGeneration;
    Lu->CandidateGeneration = Lu->Generation + 1;
    Changed = TRUE;
  }
  if (Diff != NULL) {
    FreeDiff(Diff);
  }
  // Phase 3: the tables written so far are announced, also when a later unit failed.
  if (Changed) {
    AnnounceTablesChanged();
  }
  return Result;
}

VOID DropCandidate(LuEntry *Lu) {
  if (GptClose(Lu->CandidateGpt) != 0) {
    DEBUG((DEBUG_ERROR, "Failed to close CandidateGpt %x!\n", Lu->CandidateGpt));
  }
  Lu->CandidateGpt = -1;
  // Descriptors of the dropped table must not name entries of the next one.
  Lu->CandidateGeneration++;
  if ((Lu->CandidateGeneration & 0xFF) == (Lu->Generation & 0xFF)) {
    Lu->CandidateGeneration++;
  }
}

VOID CancelTransaction(INT32 Lun) {
  GptStorageState *State = GetStorageState();
  if (State == NULL) {
    return;
  }
  INT32 Count = GetUnitCount();
  // Undo the announcements of a vetoed commit. Units at depth 0 have nothing open (a failed commit may
  // already have written some of them) and are passed over.
  for (INT32 i = 0; i < Count; i++) {
    if (!IsSelected(Lun, i) || State->Lu[i].TxDepth < 1) {
      continue;
    }
    if (State->Lu[i].TxDepth > 1) {
      break;
    }
    if (State->Lu[i].Diff != NULL) {
      DiffRecord *Diff = State->Lu[i].Diff;
      UndoDiff(Diff, ~0u);
      FreeDiff(Diff);
      break;
    }
  }
  for (INT32 i = 0; i < Count; i++) {
    LuEntry *Lu = &State->Lu[i];
    if (!IsSelected(Lun, i) || Lu->TxDepth < 1) {
      continue;
    }
    Lu->TxDepth--;
    if (Lu->TxDepth == 0 && Lu->CandidateGpt != -1) {
      DropCandidate(Lu);
    }
  }
}

EFI_STATUS GptBeginStorageTransaction(VOID) {
  InitStorage();
  return BeginTransaction(-1) == -1 ? EFI_NOT_READY : EFI_SUCCESS;
}

EFI_STATUS GptCommitStorageTransaction(VOID) {
  InitStorage();
  return CommitTransaction(-1) == -1 ? EFI_NOT_READY : EFI_SUCCESS;
}

EFI_STATUS GptCancelStorageTransaction(VOID) {
  InitStorage();
  CancelTransaction(-1);
  return EFI_SUCCESS;
}

BOOLEAN GptIsInStorageTransaction(VOID) {
  GptStorageState *State = InitStorage();
  if (State == NULL) {
    return FALSE;
  }
  for (INT32 i = 0; i < GetUnitCount(); i++) {
    if (State->Lu[i].TxDepth <= 0) {
      return FALSE;
    }
  }
  return TRUE;
}
