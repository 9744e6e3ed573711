// The partition operations of the GPT back end: finds, information, iteration, reads, writes, erases,
// digests and moves inside partitions, and the table edits, each run as a transaction of its unit so that it
// is checked, announced, written as primary and backup table, or refused as a whole.
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>
#include <Library/MemoryAllocationLib.h>

#include "GptStorage.h"
#include "PartitionWatchers.h"
#include "Partwright.h"

// Serves partition requests addressed by a descriptor, which packs an entry index, a unit and a
// table generation. The finds hand descriptors out and the other operations resolve them again on
// each call, so a descriptor works just as long as its generation matches the unit's current or
// pending table. Data operations turn a partition-relative range into a unit-relative one and pass
// it to the raw storage calls. Entry edits share one path: begin a transaction, make sure a
// pending copy of the table exists, change that copy, then commit or cancel. Callers reach all
// this through the protocol structure at the end.
#define SIZE_1MB 0x100000
#define EFI_PAGE_SIZE_BYTES 4096

static PartitionInfo mInfo;
static EFI_PARTITION_ENTRY mRawEntry;

// The unit argument of the finds: -1 or an existing unit. Values with any of bits 3 to 6 set belong to other
// back ends and are refused silently.
static BOOLEAN IsUnitArgumentGood(INT32 Unit, CONST CHAR8 *Name) {
  // -1 has every bit set, so it must be accepted before the mask below is applied. With six units,
  // unit 7 is reported because 7 & 0x78 is 0, while unit 8 fails without a message.
  if (Unit == -1 || (Unit >= 0 && Unit < GetUnitCount())) {
    return TRUE;
  }
  if ((Unit & 0x78) == 0) {
    DEBUG((DEBUG_ERROR, "%a: Invalid Lun 0x%x!\n", Name, Unit));
  }
  return FALSE;
}

// The table a find searches on a unit: the pending one while a transaction is open.
static INT32 SearchTable(LuEntry *Lu, INT32 *Generation) {
  // Lets a caller that created a partition inside a transaction find it before the commit. Table
  // and generation are handed out as a pair, since a descriptor made from one table with the
  // other's generation would resolve in the wrong table.
  if (Lu->CandidateGpt != -1) {
    *Generation = Lu->CandidateGeneration;
    return Lu->CandidateGpt;
  }
  *Generation = Lu->Generation;
  return Lu->CurrentGpt;
}

// Index of the first entry of Table that Matches, -1 when none.
typedef INT32 (*EntryMatchFn)(INT32 Table, CONST VOID *Key);

// The descriptor of the match on the highest-numbered unit that Unit allows (-1: any) and that is present.
static PartitionDescriptor FindOnUnits(INT32 Unit, EntryMatchFn Match, CONST VOID *Key) {
  PartitionDescriptor Found = -1;
  // The loop has no early exit: if units 0 and 4 both hold a match, the result of unit 4 replaces
  // that of unit 0. A caller that needs a particular unit must pass it.
  for (INT32 i = 0; i < GetUnitCount(); i++) {
    LuEntry *Lu = GetLuEntry(i);
    if ((Unit != -1 && Unit != i) || !Lu->Present) {
      continue;
    }
    INT32 Generation;
    INT32 Table = SearchTable(Lu, &Generation);
    // A present unit can be without a valid table, and then Match must not run, since -1 is no
    // table handle.
    INT32 Index = Table == -1 ? -1 : Match(Table, Key);
    if (Index >= 0) {
      Found = MakePd((UINT32)Index, (UINT32)i, Generation);  // a later unit wins
    }
  }
  return Found;
}

static INT32 MatchName(INT32 Table, CONST VOID *Key) {
  GptEntryRecord *Entry = GptFindEntry(Table, (CONST CHAR8 *)Key);
  return Entry == NULL ? -1 : (INT32)Entry->Index;
}

static INT32 MatchTypeGuid(INT32 Table, CONST VOID *Key) {
  UINT32 Count = GptGetEntryCount(Table);
  for (UINT32 j = 0; j < Count; j++) {
    // Compares the bytes of the raw entry, so Key must have the binary layout of an EFI_GUID. If
    // several partitions share the type, the lowest index is returned.
    if (CompareMem(&GptGetRawEntryAt(Table, (INT32)j)->PartitionTypeGUID, Key, sizeof(EFI_GUID)) == 0) {
      return (INT32)j;
    }
  }
  return -1;
}

static PartitionDescriptor FindByName(INT32 Unit, CONST CHAR8 *Name) { return FindOnUnits(Unit, MatchName, Name); }

static PartitionDescriptor GptFindPartition(INT32 Unit, CHAR8 *Name) {
  // Discovery comes first because it settles the unit count, against which both Unit and a suffix
  // in the name are checked.
  if (InitStorage() == NULL) {
    DEBUG((DEBUG_ERROR, "Storage failed to initialize!\n"));
    return -1;
  }
  if (Name == NULL || Name[0] == '\0') {
    DEBUG((DEBUG_ERROR, "Empty partition Name!\n"));
    return -1;
  }
  if (!IsUnitArgumentGood(Unit, "GptFindPartition")) {
    return -1;
  }
  UINTN Length = AsciiStrLen(Name);
  // A suffix is a colon and one character, with at least one character of name before it. "boot:1"
  // means boot on unit 1; "boot:10" has '1' in the colon's place, so the whole text is searched as
  // a name, and so is ":1".
  if (Length <= 2 || Name[Length - 2] != ':') {
    return FindByName(Unit, Name);
  }
  // "name:N" searches unit N only, "name:/" every unit.
  CHAR8 Last = Name[Length - 1];
  INT32 SuffixUnit = -1;
  if (Last != '/') {
    if (Last < '0' || Last - '0' >= GetUnitCount()) {
      DEBUG((DEBUG_ERROR, "Bad Lun in partition name: %a!\n", Name));
      return -1;
    }
    SuffixUnit = Last - '0';
  }
  // Unit and suffix must agree: Unit 2 with "boot:2" is accepted, but Unit 2 with "boot:1" or
  // "boot:/" is refused, the latter because '/' leaves SuffixUnit at -1.
  if (Unit != -1 && Unit != SuffixUnit) {
    DEBUG((DEBUG_ERROR, "Ambiguous Lun selection!\n"));
    return -1;
  }
  // Cutting a copy leaves the caller's string unchanged. For "boot:1" Length is 6, so the five
  // bytes "boot:" are copied and the colon at index 4 becomes the terminator.
  CHAR8 *Plain = (CHAR8 *)AllocateCopyPool(Length - 1, Name);
  if (Plain == NULL) {
    DEBUG((DEBUG_ERROR, "Out of memory!\n"));
    return -1;
  }
  Plain[Length - 2] = '\0';
  PartitionDescriptor Pd = FindByName(SuffixUnit, Plain);
  FreePool(Plain);
  return Pd;
}

static PartitionDescriptor GptFindPartitionByGuid(INT32 Unit, EFI_GUID TypeGuid) {
  if (InitStorage() == NULL) {
    DEBUG((DEBUG_ERROR, "Storage failed to initialize!\n"));
    return -1;
  }
  if (!IsUnitArgumentGood(Unit, "GptFindPartitionByGuid")) {
    return -1;
  }
  return FindOnUnits(Unit, MatchTypeGuid, &TypeGuid);
}

// The answer lives in two static buffers and is overwritten by the next successful call, so a
// caller that compares two partitions must copy the first result. RawEntry points to a copy too;
// changing it does not alter the table.
static PartitionInfo *GptGetPartitionInfo(PartitionDescriptor Pd) {
  InitStorage();
  GptEntryRecord *Entry = GptGetEntryByPd(Pd);
  if (Entry == NULL) {
    return NULL;
  }
  ZeroMem(&mInfo, sizeof mInfo);
  CopyMem(&mRawEntry, Entry->Raw, sizeof mRawEntry);
  mInfo.Lun = Entry->Lun;
  CopyMem(mInfo.Name, Entry->Name, sizeof mInfo.Name);
  mInfo.Offset = Entry->Offset;
  mInfo.Size = Entry->Size;
  mInfo.RawEntry = &mRawEntry;
  mInfo.Index = Entry->Index;
  mInfo.Attributes = mRawEntry.Attributes;
  mInfo.TypeGuid = mRawEntry.PartitionTypeGUID;
  return &mInfo;
}

// Walks the current tables, not the pending ones, so uncommitted edits are not visited. Unit -1
// takes in each present unit that has a table; a Unit that matches none gives EFI_SUCCESS without
// a callback. A nonzero callback result stops the walk and is returned as EFI_ABORTED.
static EFI_STATUS GptIteratePartitions(INT32 Unit, PartitionVisitFn Callback, VOID *Context) {
  if (InitStorage() == NULL) {
    return EFI_NOT_READY;
  }
  if (Callback == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  for (INT32 i = 0; i < GetUnitCount(); i++) {
    LuEntry *Lu = GetLuEntry(i);
    if ((Unit != -1 && Unit != i) || !Lu->Present || Lu->CurrentGpt == -1) {
      continue;
    }
    UINT32 Count = GptGetEntryCount(Lu->CurrentGpt);
    for (UINT32 j = 0; j < Count; j++) {
      if (Callback(MakePd(j, (UINT32)i, Lu->Generation), Context) != 0) {
        return EFI_ABORTED;
      }
    }
  }
  return EFI_SUCCESS;
}

// The partition of a good descriptor and a range inside it.
static EFI_STATUS PartitionRange(PartitionDescriptor Pd, UINT64 Offset, UINT64 Size, CONST CHAR8 *BadRange,
                                 GptEntryRecord **Out) {
  // The result needs no check here: without a storage state no descriptor resolves, and the call
  // ends in EFI_NOT_FOUND.
  InitStorage();
  GptEntryRecord *Entry = GptGetEntryByPd(Pd);
  if (Entry == NULL) {
    return EFI_NOT_FOUND;
  }
  // Offset counts from the start of the partition. In a partition of 0x1000 bytes, Offset 0xF00
  // with Size 0x200 would end at 0x1100, in whatever follows it, and is refused; Offset 0x1000
  // with Size 0 passes.
  if (!IsRangeInside(Offset, Size, 0, Entry->Size)) {
    DEBUG((DEBUG_ERROR, "%a", BadRange));
    return EFI_ACCESS_DENIED;
  }
  *Out = Entry;
  return EFI_SUCCESS;
}

static EFI_STATUS GptReadPartition(PartitionDescriptor Pd, VOID *Buffer, UINT64 Offset, UINT64 Size) {
  GptEntryRecord *Entry;
  EFI_STATUS Status = PartitionRange(Pd, Offset, Size, "Bad range!!\n", &Entry);
  // Adding Entry->Offset makes the range unit-relative, and ReadStorage then checks it against the
  // size of the unit.
  return EFI_ERROR(Status) ? Status : ReadStorage((INT32)Entry->Lun, Buffer, Entry->Offset + Offset, Size);
}

static EFI_STATUS GptWritePartition(PartitionDescriptor Pd, VOID *Buffer, UINT64 Offset, UINT64 Size) {
  GptEntryRecord *Entry;
  EFI_STATUS Status = PartitionRange(Pd, Offset, Size, "Bad range!!\n", &Entry);
  return EFI_ERROR(Status) ? Status : WriteStorage((INT32)Entry->Lun, Buffer, Entry->Offset + Offset, Size);
}

static EFI_STATUS GptErasePartition(PartitionDescriptor Pd, UINT64 Offset, UINT64 Size) {
  GptEntryRecord *Entry;
  EFI_STATUS Status = PartitionRange(Pd, Offset, Size, "Bad range!\n", &Entry);
  // EraseStorage picks the method by Size: below 1 MB it writes zeros, from 1 MB on it uses the
  // unit's erase protocol.
  return EFI_ERROR(Status) ? Status : EraseStorage((INT32)Entry->Lun, Entry->Offset + Offset, Size);
}

static CHAR8 *GptMd5Partition(PartitionDescriptor Pd, UINT64 Offset, UINT64 Size) {
  InitStorage();
  GptEntryRecord *Entry = GptGetEntryByPd(Pd);
  // An empty range is refused here, whereas Md5Storage would return the digest of no data for it.
  if (Entry == NULL || Size == 0) {
    return NULL;
  }
  if (!IsRangeInside(Offset, Size, 0, Entry->Size)) {
    DEBUG((DEBUG_ERROR, "%a: Bad range!!\n", "GptMd5Partition"));
    return NULL;
  }
  return Md5Storage((INT32)Entry->Lun, Entry->Offset + Offset, Size);
}

// Each chunk is read whole before it is written, so a chunk may overlap its own target. An error
// ends the loop, and the chunks written until then stay in the target partition.
static EFI_STATUS DoCopy(GptEntryRecord *From, GptEntryRecord *To, UINT64 Size, BOOLEAN Backwards) {
  UINT8 *Buffer = (UINT8 *)AllocatePages(SIZE_1MB / EFI_PAGE_SIZE_BYTES);
  if (Buffer == NULL) {
    DEBUG((DEBUG_ERROR, "%a: out of memory!\n", "DoCopy"));
    return EFI_OUT_OF_RESOURCES;
  }
  EFI_STATUS Status = EFI_SUCCESS;
  for (UINT64 Done = 0; Done < Size && !EFI_ERROR(Status);) {
    UINT64 Chunk = Size - Done < SIZE_1MB ? Size - Done : SIZE_1MB;
    // Backwards takes the chunks from the end. For a Size of 2.5 MB the positions are 1.5 MB, 0.5
    // MB and 0, and the last chunk is the remaining 0.5 MB.
    UINT64 Position = Backwards ? Size - Done - Chunk : Done;
    Status = ReadStorage((INT32)From->Lun, Buffer, From->Offset + Position, Chunk);
    if (!EFI_ERROR(Status)) {
      Status = WriteStorage((INT32)To->Lun, Buffer, To->Offset + Position, Chunk);
    }
    Done += Chunk;
  }
  FreePages(Buffer, SIZE_1MB / EFI_PAGE_SIZE_BYTES);
  return Status;
}

static EFI_STATUS GptMovePartition(PartitionDescriptor FromPd, PartitionDescriptor ToPd) {
  InitStorage();
  GptEntryRecord *From = GptGetEntryByPd(FromPd);
  GptEntryRecord *To = GptGetEntryByPd(ToPd);
  if (From == NULL || To == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  // The places are compared rather than the descriptors, because two different descriptors can
  // name the same place, one from the current and one from the pending table.
  if (From->Lun == To->Lun && From->Offset == To->Offset && From->Size == To->Size) {
    return EFI_SUCCESS;
  }
  UINT64 Size = From->Size;
  if (Size > To->Size) {
    DEBUG((DEBUG_WARN, "%a: copying will be clipped!\n", "GptMovePartition"));
    Size = To->Size;
  }
  // True when the target starts inside the source range. Moving 3 MB from offset 4 MB to 5 MB
  // forwards would overwrite the second megabyte of the source before it was read. A lower target,
  // or one on another unit, can be copied forwards.
  BOOLEAN Backwards = From->Lun == To->Lun && From->Offset < To->Offset && To->Offset < From->Offset + Size;
  return DoCopy(From, To, Size, Backwards);
}

// One table edit on the pending table of unit Lun, in a transaction of that unit. 0 or -1.
typedef INT32 (*TableEditFn)(INT32 Table, VOID *Context);

// After a successful begin, each way out goes through a commit or a cancel. EditFailed is a format
// string whose single %a receives Name.
static INT32 EditTable(INT32 Lun, CONST CHAR8 *Name, TableEditFn Edit, VOID *Context, CONST CHAR8 *EditFailed) {
  if (BeginTransaction(Lun) != 0) {
    DEBUG((DEBUG_ERROR, "%a: Failed to start transaction!\n", Name));
    return -1;
  }
  LuEntry *Lu = GetLuEntry(Lun);
  // A pending table that an outer transaction has already made is reused, which keeps its earlier
  // edits. Otherwise the current table is cloned, so that a failed edit leaves it unchanged; a
  // unit without a table has nothing to clone and fails here.
  if (Lu->CandidateGpt == -1) {
    Lu->CandidateGpt = Lu->CurrentGpt == -1 ? -1 : GptClone(Lu->CurrentGpt);
    if (Lu->CandidateGpt == -1) {
      DEBUG((DEBUG_ERROR, "%a: Failed to clone current GPT!\n", Name));
      CancelTransaction(Lun);
      return -1;
    }
  }
  if (Edit(Lu->CandidateGpt, Context) != 0) {
    DEBUG((DEBUG_ERROR, EditFailed, Name));
    CancelTransaction(Lun);
    return -1;
  }
  if (CommitTransaction(Lun) != 0) {
    DEBUG((DEBUG_ERROR, "%a: Failed to commit transaction!\n", Name));
    CancelTransaction(Lun);
    return -1;
  }
  return 0;
}

// Takes the arguments through the single Context pointer of a TableEditFn. The strings are
// borrowed, which suffices because EditTable runs the edit before it returns.
typedef struct {
  CHAR8 *Name;
  UINT64 Offset;
  UINT64 Size;
  CHAR8 *Attributes;
} CreateArgs;

static INT32 AddEntry(INT32 Table, VOID *Context) {
  CreateArgs *Args = (CreateArgs *)Context;
  return GptAddEntry(Table, Args->Name, Args->Offset, Args->Size, Args->Attributes) != NULL ? 0 : -1;
}

static PartitionDescriptor GptCreatePartition(INT32 Unit, CHAR8 *Name, UINT64 Offset, UINT64 Size,
                                              CHAR8 *Attributes) {
  if (InitStorage() == NULL || Unit < 0 || Unit >= GetUnitCount()) {
    return -1;
  }
  CreateArgs Args = {Name, Offset, Size, Attributes};
  if (EditTable(Unit, "GptCreatePartition", AddEntry, &Args, "%a: Failed to add GPT entry!\n") != 0) {
    return -1;
  }
  // Without a name the entry was created as "ramdump"; the answer names it too.
  CHAR8 Ramdump[] = "ramdump";
  // A new find after the commit gives the descriptor the generation of the table that is searched
  // at that point.
  return gKorPartitionProtocol.FindPartition(Unit, Name != NULL && Name[0] != '\0' ? Name : Ramdump);
}

// The partition of a good descriptor, for the edits: its unit and its name. The edits find the partition by
// name in the pending table, which inside a caller's transaction may differ from the table the descriptor
// came from.
static GptEntryRecord *EditTarget(PartitionDescriptor Pd) {
  if (InitStorage() == NULL) {
    return NULL;
  }
  return GptGetEntryByPd(Pd);
}

static INT32 DeleteEntry(INT32 Table, VOID *Context) { return GptDeleteEntry(Table, (CHAR8 *)Context); }

static EFI_STATUS GptDeletePartition(PartitionDescriptor Pd) {
  GptEntryRecord *Entry = EditTarget(Pd);
  if (Entry == NULL) {
    return EFI_NOT_FOUND;
  }
  // Entry may lie in the pending table that DeleteEntry changes, so the search key must not point
  // into the record being deleted.
  CHAR8 Name[PARTITION_NAME_SIZE];
  CopyMem(Name, Entry->Name, sizeof Name);
  INT32 Result = EditTable((INT32)Entry->Lun, "GptDeletePartition", DeleteEntry, Name,
                           "%a: Failed to delete GPT entry!\n");
  return Result == 0 ? EFI_SUCCESS : EFI_ABORTED;
}

// Shared by the three edits below. Value is the new size for ResizeEntry and the attributes for
// SetEntryFlags, while SetEntryGuid reads Guid instead. The callers leave Name empty and
// EditPartition fills it in.
typedef struct {
  CHAR8 Name[PARTITION_NAME_SIZE];
  UINT64 Value;
  EFI_GUID Guid;
} EntryEdit;

static INT32 ResizeEntry(INT32 Table, VOID *Context) {
  EntryEdit *Edit = (EntryEdit *)Context;
  return GptResizeEntry(Table, Edit->Name, Edit->Value);
}

static INT32 SetEntryFlags(INT32 Table, VOID *Context) {
  EntryEdit *Edit = (EntryEdit *)Context;
  GptEntryRecord *Entry = GptFindEntry(Table, Edit->Name);
  if (Entry == NULL) {
    return -1;
  }
  // Replaces the whole attribute word, so a caller that wants to change one bit must pass the
  // other bits along, for instance from GptGetPartitionInfo.
  Entry->Raw->Attributes = Edit->Value;
  return 0;
}

static INT32 SetEntryGuid(INT32 Table, VOID *Context) {
  EntryEdit *Edit = (EntryEdit *)Context;
  GptEntryRecord *Entry = GptFindEntry(Table, Edit->Name);
  if (Entry == NULL) {
    return -1;
  }
  Entry->Raw->PartitionTypeGUID = Edit->Guid;
  return 0;
}

// The edits of one partition named by a descriptor; the edit's own failure message is EditFailed.
static EFI_STATUS EditPartition(PartitionDescriptor Pd, CONST CHAR8 *Name, TableEditFn Fn, EntryEdit *Edit,
                                CONST CHAR8 *EditFailed) {
  GptEntryRecord *Entry = EditTarget(Pd);
  if (Entry == NULL) {
    return EFI_NOT_FOUND;
  }
  CopyMem(Edit->Name, Entry->Name, sizeof Edit->Name);
  // A failure at begin, clone, edit or commit comes back as the same EFI_ABORTED; just the log
  // tells them apart.
  return EditTable((INT32)Entry->Lun, Name, Fn, Edit, EditFailed) == 0 ? EFI_SUCCESS : EFI_ABORTED;
}

static EFI_STATUS GptResizePartition(PartitionDescriptor Pd, UINT64 NewSize) {
  EntryEdit Edit = {{0}, NewSize, {}};
  return EditPartition(Pd, "GptResizePartition", ResizeEntry, &Edit, "%a: Failed to resize GPT entry!\n");
}

static EFI_STATUS GptSetPartitionFlags(PartitionDescriptor Pd, UINT64 Attributes) {
  EntryEdit Edit = {{0}, Attributes, {}};
  return EditPartition(Pd, "GptSetPartitionFlags", SetEntryFlags, &Edit, "%a: partition not found in the pending table!\n");
}

static EFI_STATUS GptSetPartitionGuid(PartitionDescriptor Pd, EFI_GUID TypeGuid) {
  EntryEdit Edit = {{0}, 0, TypeGuid};
  return EditPartition(Pd, "GptSetPartitionGuid", SetEntryGuid, &Edit, "%a: partition not found in the pending table!\n");
}

static EFI_STATUS GptWritePartitionTable(INT32 Unit, VOID *Image, UINTN ImageSize) {
  if (InitStorage() == NULL || Unit < 0 || Unit >= GetUnitCount()) {
    return EFI_INVALID_PARAMETER;
  }
  if (BeginTransaction(Unit) != 0) {
    DEBUG((DEBUG_ERROR, "%a: Failed to start transaction!\n", "GptWritePartitionTable"));
    return EFI_ABORTED;
  }
  LuEntry *Lu = GetLuEntry(Unit);
  if (Lu->CandidateGpt != -1) {
    // Edits of an outer transaction on this unit are dropped, and with them their descriptors.
    DropCandidate(Lu);
  }
  // The pending table is built from Image and not from a clone, so unlike EditTable this step
  // needs no current table on the unit.
  Lu->CandidateGpt = GptOpen(Unit, Image, ImageSize);
  if (Lu->CandidateGpt == -1) {
    DEBUG((DEBUG_ERROR, "%a: Failed to parse GPT!\n", "GptWritePartitionTable"));
    CancelTransaction(Unit);
    return EFI_NOT_FOUND;
  }
  if (CommitTransaction(Unit) != 0) {
    DEBUG((DEBUG_ERROR, "%a: Failed to commit transaction!\n", "GptWritePartitionTable"));
    CancelTransaction(Unit);
    return EFI_ABORTED;
  }
  return EFI_SUCCESS;
}

static EFI_STATUS GptInitBackEnd(VOID) { return GptProtocolInit(); }

// The initializers are positional, so their order must follow the fields of KorPartitionProtocol;
// a function added or moved here has to match the structure.
KorPartitionProtocol gGptBackEnd = {
    GPT_BACK_END_ID,
    GptFindPartition,
    GptGetPartitionInfo,
    GptIteratePartitions,
    GptReadPartition,
    GptWritePartition,
    GptErasePartition,
    GptWritePartitionTable,
    GptCreatePartition,
    GptDeletePartition,
    GptResizePartition,
    GptMd5Partition,
    GptMovePartition,
    WatchPartition,
    UnWatchPartition,
    WatchPTable,
    UnWatchPTable,
    GptBeginStorageTransaction,
    GptCommitStorageTransaction,
    GptCancelStorageTransaction,
    GptIsInStorageTransaction,
    GptSetPartitionFlags,
    GptSetPartitionGuid,
    GptFindPartitionByGuid,
    GptValidatePTable,
    GptInitBackEnd,
};
