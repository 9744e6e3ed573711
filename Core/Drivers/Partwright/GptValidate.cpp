// GptValidate: hands every unit's partition table to a caller's validator in a form that depends neither on
// the size of the storage, nor on the active A/B slot, nor on a firmware-added ramdump. The tables are cloned
// as the pending tables of the units; on the clones the A/B type GUIDs are put in canonical order, the
// ramdump and its padding entries are removed and their space given back to "userdata", the A/B attribute
// byte is cleared and the size-dependent header fields are reset. Only the clones are closed at the end: the
// current tables, and with them every partition and descriptor, stay as they were.
//
// A unit inside a transaction is refused before anything is cloned, so that the caller's pending tables stay
// untouched. A table that cannot be normalised (an A/B partner that is missing, entries that cannot be read)
// fails the validation instead of passing it unchecked. Units without a table have nothing to offer and are
// passed over.
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>
#include <Library/PrintLib.h>

#include "GptStorage.h"
#include "HashLib.h"

#define GPT_AB_ATTRIBUTE_BYTE (0xFFull << 48)
// The entry of a descriptor the GPT back end finds by name in the clones; NULL when there is none.
static GptEntryRecord *FindClonedEntry(CONST CHAR8 *Name) {
  PartitionDescriptor Pd = gGptBackEnd.FindPartition(-1, (CHAR8 *)Name);
  return Pd < 0 ? NULL : GptGetEntryByPd(Pd);
}

// Puts the type GUIDs of one A/B pair in canonical order ("_b" carries the inactive-slot GUID), or reports
// them as suspicious.
static VOID SwapGptGuid(GptEntryRecord *A, GptEntryRecord *B, BOOLEAN Ufs) {
  EFI_GUID *TypeA = &A->Raw->PartitionTypeGUID;
  EFI_GUID *TypeB = &B->Raw->PartitionTypeGUID;
  BOOLEAN Accepted;
  BOOLEAN Swap = FALSE;
  if (CompareGuid(TypeA, TypeB)) {
    Accepted = !IsInactiveSlotGuid(TypeA) && Ufs;
  } else {
    Accepted = IsInactiveSlotGuid(TypeB);
    Swap = !Accepted && IsInactiveSlotGuid(TypeA);
  }
  if (Swap) {
    DEBUG((DEBUG_ERROR, "%a: Swapping GUIDs for %a/%a\n", "SwapGptGuid", A->Name, B->Name));
    EFI_GUID Saved = *TypeA;
    *TypeA = *TypeB;
    *TypeB = Saved;
  } else if (!Accepted) {
    CHAR8 Text[37];  // the registry text of a GUID: 36 upper-case characters and the NUL
    DEBUG((DEBUG_ERROR, "%a: Suspicious GUIDs are detected for %a/%a\n", "NeedToSwapGuid", A->Name, B->Name));
    DEBUG((DEBUG_ERROR, "%a: %a\n", A->Name, GuidToText(TypeA, Text, sizeof(Text))));
    DEBUG((DEBUG_ERROR, "%a: %a\n", B->Name, GuidToText(TypeB, Text, sizeof(Text))));
  }
}

// The A/B type GUIDs of every clone, unit by unit.
static EFI_STATUS NormaliseSlotGuids(GptStorageState *State) {
  BOOLEAN Ufs = AsciiStrCmp(State->Public.CardInfo.StorageType, "UFS") == 0;
  for (INT32 i = 0; i < GetUnitCount(); i++) {
    LuEntry *Lu = &State->Lu[i];
    if (!Lu->Present || Lu->CandidateGpt == -1) {
      continue;
    }
    UINT32 Count = GptGetEntryCount(Lu->CandidateGpt);
    for (UINT32 j = 0; j < Count; j++) {
      GptEntryRecord *A = GptGetEntryByPd(MakePd(j, (UINT32)i, Lu->CandidateGeneration));
      if (A == NULL) {
        DEBUG((DEBUG_ERROR, "Get lun %d partition %d info error\n", i, j));
        return EFI_ABORTED;
      }
      UINTN Length = AsciiStrLen(A->Name);
      if (Length <= 2 || A->Name[Length - 2] != '_' || A->Name[Length - 1] != 'a') {
        continue;
      }
      // A name holds at most 36 characters, so its partner fits the record's name field.
      CHAR8 Partner[PARTITION_NAME_SIZE];
      CopyMem(Partner, A->Name, Length - 1);
      Partner[Length - 1] = 'b';
      Partner[Length] = '\0';
      GptEntryRecord *B = FindClonedEntry(Partner);
      if (B == NULL) {
        DEBUG((DEBUG_ERROR, "Cannot find partition %a\n", Partner));
        return EFI_ABORTED;
      }
      SwapGptGuid(A, B, Ufs);
    }
  }
  return EFI_SUCCESS;
}

static BOOLEAN IsPadding(CONST CHAR8 *Name) {
  static CONST CHAR8 Prefix[] = "ramdump_padding_";
  return AsciiStrnCmp(Name, Prefix, sizeof Prefix - 1) == 0;
}

// Removes "ramdump" and the padding entries after it from the clone of its unit and grows "userdata" by
// their sizes.
static EFI_STATUS RemoveRamdump(GptStorageState *State) {
  PartitionDescriptor Pd = gGptBackEnd.FindPartition(-1, (CHAR8 *)"ramdump");
  if (Pd < 0) {
    return EFI_SUCCESS;
  }
  GptEntryRecord *Ramdump = GptGetEntryByPd(Pd);
  INT32 Table = State->Lu[Ramdump->Lun].CandidateGpt;
  UINT32 After = GptGetEntryCount(Table) - 1 - Ramdump->Index;
  UINT64 Freed = 0;
  for (UINT32 k = 0; k < After; k++) {
    GptEntryRecord *Last = GptGetEntryAt(Table, (INT32)GptGetEntryCount(Table) - 1);
    if (!IsPadding(Last->Name)) {
      DEBUG((DEBUG_ERROR, "entry %a  not ramdump_padding !\n", Last->Name));
      DEBUG((DEBUG_ERROR, "Failed to delete ramdump_padding entry!\n"));
      return EFI_ABORTED;
    }
    CHAR8 Name[PARTITION_NAME_SIZE];
    CopyMem(Name, Last->Name, sizeof Name);
    UINT64 Size = Last->Size;
    if (GptDeleteEntry(Table, Name) != 0) {
      DEBUG((DEBUG_ERROR, "Failed to delete %a GPT entry!\n", Name));
      DEBUG((DEBUG_ERROR, "Failed to delete ramdump_padding entry!\n"));
      return EFI_ABORTED;
    }
    Freed += Size;
  }
  UINT64 Size = Ramdump->Size;
  if (GptDeleteEntry(Table, "ramdump") != 0) {
    DEBUG((DEBUG_ERROR, "Failed to delete %a GPT entry!\n", "ramdump"));
    return EFI_ABORTED;
  }
  Freed += Size;
  GptEntryRecord *Userdata = FindClonedEntry("userdata");
  if (Userdata == NULL) {
    DEBUG((DEBUG_ERROR, "Failed to find userdata partition!\n"));
    return EFI_ABORTED;
  }
  if (GptResizeEntry(State->Lu[Userdata->Lun].CandidateGpt, "userdata", Userdata->Size + Freed) != 0) {
    DEBUG((DEBUG_ERROR, "Failed to resize userdata GPT entry!\n"));
    return EFI_ABORTED;
  }
  return EFI_SUCCESS;
}

// Clones, normalises and validates; the clones stay in the units' pending slots for the caller to close.
static EFI_STATUS ValidateClones(GptStorageState *State, PTableValidatorFn Validator) {
  INT32 Count = GetUnitCount();
  for (INT32 i = 0; i < Count; i++) {
    LuEntry *Lu = &State->Lu[i];
    if (Lu->Present && (Lu->TxDepth > 0 || Lu->CandidateGpt != -1)) {
      DEBUG((DEBUG_ERROR, "%a: LUN %d is inside a transaction!\n", "GptValidatePTable", i));
      return EFI_DEVICE_ERROR;
    }
  }
  for (INT32 i = 0; i < Count; i++) {
    LuEntry *Lu = &State->Lu[i];
    if (!Lu->Present || Lu->CurrentGpt == -1) {
      continue;
    }
    Lu->CandidateGpt = GptClone(Lu->CurrentGpt);
    if (Lu->CandidateGpt == -1) {
      DEBUG((DEBUG_ERROR, "Failed to clone LUN %d GPT!\n", i));
      return EFI_OUT_OF_RESOURCES;
    }
  }
  EFI_STATUS Status = NormaliseSlotGuids(State);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Status = RemoveRamdump(State);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  for (INT32 i = 0; i < Count; i++) {
    INT32 Table = State->Lu[i].CandidateGpt;
    if (!State->Lu[i].Present || Table == -1) {
      continue;
    }
    UINT32 Entries = GptGetEntryCount(Table);
    for (UINT32 j = 0; j < Entries; j++) {
      GptGetRawEntryAt(Table, (INT32)j)->Attributes &= ~GPT_AB_ATTRIBUTE_BYTE;
    }
    if (GptReset(Table) != 0) {
      DEBUG((DEBUG_ERROR, "Failed to reset LUN %d GPT!\n", i));
      return EFI_ABORTED;
    }
  }
  for (INT32 i = 0; i < Count; i++) {
    INT32 Table = State->Lu[i].CandidateGpt;
    if (State->Lu[i].Present && Table != -1 && GptValidate(Validator, Table) != 0) {
      return EFI_SECURITY_VIOLATION;
    }
  }
  return EFI_SUCCESS;
}

EFI_STATUS GptValidatePTable(PTableValidatorFn Validator) {
  if (Validator == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  GptStorageState *State = InitStorage();
  if (State == NULL) {
    return EFI_NOT_READY;
  }
  // Which pending slots hold clones of this call: every one that was empty before.
  BOOLEAN Cloned[GPT_STORAGE_MAX_UNITS];
  for (INT32 i = 0; i < GPT_STORAGE_MAX_UNITS; i++) {
    Cloned[i] = State->Lu[i].CandidateGpt == -1;
  }
  EFI_STATUS Status = ValidateClones(State, Validator);
  for (INT32 i = 0; i < GetUnitCount(); i++) {
    LuEntry *Lu = &State->Lu[i];
    if (!Cloned[i] || Lu->CandidateGpt == -1) {
      continue;
    }
    DropCandidate(Lu);
  }
  return Status;
}
