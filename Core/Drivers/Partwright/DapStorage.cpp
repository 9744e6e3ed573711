// DapStorage: the dynamic-partition back end (0x10020). It serves the logical partitions inside "super" once
// the A/B service is there: a storage context over "super" built at the first operation, reads, writes and
// erases mapped onto "super" through the GPT back end, create, delete, resize and replace of the metadata, the
// table dump, and DapProtocol.
#include <stdarg.h>

#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PrintLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Protocol/Dap.h>

#include "DapMetadata.h"
#include "DapStorage.h"
#include "GptStorage.h"
#include "Partwright.h"
#include "PartitionWatchers.h"

// The state behind every logical partition operation, built by DapInitStorage and freed by
// DropStorage. The functions here reach it through DapInitStorage, so a drop only costs a rebuild
// at the next operation, but a pointer to it must not be used once a drop may have happened.
typedef struct {
  INT32 SuperPd;
  // A copy, because GetPartitionInfo hands out a pointer that this back end does not own. It gives
  // the size for DapSuperIo and the unit for the logical descriptors.
  PartitionInfo SuperInfo;
  // Goes into bits 16 to 23 of each descriptor, and IsGoodDapPd accepts only descriptors that
  // carry the same value.
  INT32 Generation;
  // Index of the open table that all queries and changes use, or -1 when "super" holds no readable
  // metadata. The storage exists in both cases, so code that needs a table must check for it.
  INT32 Current;
  // A second table index that DropStorage closes as well; -1 means there is none.
  INT32 Pending;
} DapStorage;

// Stays NULL until DapInitStorage has finished, so IsGoodDapPd refuses every descriptor while the
// storage is being built.
static DapStorage *mStorage;
// TRUE while DapInitStorage runs. It makes a nested DapInitStorage return NULL and keeps the two
// drop callbacks from acting on notifications that the initialisation itself sets off.
static BOOLEAN mInitialising;
// Outlives the storage: the callbacks are registered once, not again each time a dropped storage
// is rebuilt.
static BOOLEAN mWatching;
// The single result buffer of DapGetPartitionInfo. The next successful call overwrites it, so a
// caller that needs two results must copy the first.
static PartitionInfo mInfo;

// Adapts the GPT back end to DapSuperIo. Offsets count from the start of "super", and the back end
// takes the buffer before the offset, the reverse of this signature.
static EFI_STATUS SuperRead(VOID *Context, UINT64 Offset, VOID *Buffer, UINT64 Length) {
  return gGptBackEnd.ReadPartition(static_cast<DapStorage *>(Context)->SuperPd, Buffer, Offset, Length);
}

// The cast only satisfies WritePartition, whose buffer parameter is not const.
static EFI_STATUS SuperWrite(VOID *Context, UINT64 Offset, CONST VOID *Buffer, UINT64 Length) {
  return gGptBackEnd.WritePartition(static_cast<DapStorage *>(Context)->SuperPd, const_cast<VOID *>(Buffer), Offset,
                                    Length);
}

// The result borrows S as its context, so it must not be used after the storage is dropped.
// Callers make a fresh one for each open or save.
static DapSuperIo SuperIo(DapStorage *S) {
  DapSuperIo Io = {S, S->SuperInfo.Size, SuperRead, SuperWrite};
  return Io;
}

// Bit 3 marks a unit as logical, which keeps these descriptors apart from those of the physical
// unit that holds "super": unit 4 becomes 0x0C.
static UINT32 LogicalLun(DapStorage *S) { return S->SuperInfo.Lun | 0x08; }

// Packs generation, logical unit and table index into one byte each. With generation 0, "super" on
// unit 4 and index 5 this gives 0x000C05. The top byte stays 0, so the result is never negative
// and -1 is free to mean failure.
static PartitionDescriptor MakeDapPd(DapStorage *S, UINT32 Index) {
  return static_cast<PartitionDescriptor>(static_cast<UINT32>(S->Generation & 0xFF) << 16 | LogicalLun(S) << 8 |
                                          (Index & 0xFF));
}

// Closes the tables before freeing the storage, as their indices are kept only there. Only
// DAP_MAX_TABLES can be open at once, so a table left open here would block a later open.
static VOID DropStorage(VOID) {
  if (mStorage == NULL) return;
  if (mStorage->Current >= 0) PartitionTableClose(mStorage->Current);
  if (mStorage->Pending >= 0) PartitionTableClose(mStorage->Pending);
  FreePool(mStorage);
  mStorage = NULL;
}

static VOID DropOnTableChange(VOID *Context) {
  (VOID)Context;
  if (!mInitialising) DropStorage();
}

// Returns 0 because a nonzero result from a partition watcher ends the round of watchers, as the
// loop in NotifyDapPartitionWatchers shows.
static INT32 DropOnSuperChange(PartitionDescriptor From, PartitionDescriptor To, VOID *Context) {
  (VOID)From;
  (VOID)To;
  (VOID)Context;
  if (!mInitialising) DropStorage();
  return 0;
}

// Appends one formatted line at *Used (the length of the buffer's text), which it moves past the line.
static VOID AppendLine(CHAR8 *Buffer, UINT32 Size, UINTN *Used, CONST CHAR8 *Format, va_list Args) {
  // Also catches a buffer without a terminator, for which DumpLogToBuf passes a length equal to
  // Size.
  if (*Used + 1 >= Size) {
    DEBUG((DEBUG_ERROR, "%a: Buffer is already full!\n", "DumpLogToBuf"));
    return;
  }
  // A line is cut to 255 characters plus its terminator before its length is measured.
  CHAR8 Line[256];
  AsciiVSPrint(Line, sizeof(Line), Format, Args);
  UINTN Length = AsciiStrLen(Line);
  // A line goes in whole or not at all, so the text stays terminated at *Used. With Size 10 and 5
  // characters present, a line of 3 fits (5 + 3 + 1 = 9), while a line of 4 reaches 10 and is
  // dropped.
  if (*Used + Length + 1 >= Size) {
    DEBUG((DEBUG_ERROR, "%a: Buffer is already full!\n", "DumpLogToBuf"));
    return;
  }
  CopyMem(Buffer + *Used, Line, Length + 1);
  *Used += Length;
}

// Appends to the text already in Buffer, so the buffer must start out terminated, for example with
// a zero first byte. Each call measures the text again, which DumpText avoids for long dumps.
VOID DumpLogToBuf(CHAR8 *Buffer, UINT32 Size, CONST CHAR8 *Format, ...) {
  if (Buffer == NULL || Size == 0) {
    DEBUG((DEBUG_ERROR, "%a: invalid parameter!\n", "DumpLogToBuf"));
    return;
  }
  UINTN Used = AsciiStrnLenS(Buffer, Size);
  va_list Args;
  va_start(Args, Format);
  AppendLine(Buffer, Size, &Used, Format, Args);
  va_end(Args);
}

// The dump's own lines: it knows where its text ends, so a dump of thousands of lines does not measure the
// buffer's text again for each of them.
struct DumpText {
  CHAR8 *Buffer;
  UINT32 Size;
  UINTN Used;
};

// Without a buffer the line goes to the debug log instead, so DapDumpTable needs only one body for
// both uses.
static VOID DumpLine(DumpText *Text, CONST CHAR8 *Format, ...) {
  va_list Args;
  va_start(Args, Format);
  if (Text->Buffer != NULL) {
    AppendLine(Text->Buffer, Text->Size, &Text->Used, Format, Args);
  } else {
    CHAR8 Line[256];
    AsciiVSPrint(Line, sizeof(Line), Format, Args);
    DEBUG((DEBUG_WARN, "%a", Line));
  }
  va_end(Args);
}

// Appends the dump to Buffer, or sends it to the debug log when Buffer is NULL. It only reads the
// table, and it still completes without memory for its totals, by asking the slower queries.
VOID DapDumpTable(INT32 Table, CHAR8 *Buffer, UINT32 Size) {
  DapMetadataHeader *H = PTableGetHeader(Table);
  if (H == NULL) {
    if (Buffer != NULL) {
      DumpLogToBuf(Buffer, Size, "%a: Invalid partition table!\n", "PTableDumpWithBuffer");
    } else {
      DEBUG((DEBUG_ERROR, "%a: Invalid partition table!\n", "PTableDumpWithBuffer"));
    }
    return;
  }
  // With a buffer of size 0, Used stays 0 and AppendLine refuses each line.
  DumpText Text = {Buffer, Size, Buffer == NULL || Size == 0 ? 0 : AsciiStrnLenS(Buffer, Size)};
  DapPartitionTable *T = PTableGetGeometry(Table);
  // Puts major and minor into one number so that versions compare in order: 10.1 is 0xA0001 and
  // 10.2 is 0xA0002, the first version that has the flags field.
  UINT32 V = static_cast<UINT32>(H->major_version) << 16 | H->minor_version;
  if (V > 0xA0001) {
    DumpLine(&Text, "DAP version: %d,%d (flags: 0x%x)\n", H->major_version, H->minor_version, H->flags);
  } else {
    DumpLine(&Text, "DAP version: %d,%d\n", H->major_version, H->minor_version);
  }
  DumpLine(&Text, "DAP sector size: 0x%x\n", DAP_SECTOR_SIZE);
  DumpLine(&Text, "Blkdev:\n");
  // F is a first logical sector and D a size in bytes, both from the last block device listed. The
  // extent part below measures the leading gap from F and the remaining space from D.
  UINT64 F = 0, D = 0;
  for (UINT32 i = 0; i < H->block_devices.num_entries; i++) {
    DapBlockDeviceEntry *B = &T->blkdev_list[i];
    // A name that fills all 36 bytes has no terminator in the table, so each name is copied into a
    // buffer with one byte more.
    CHAR8 Name[DAP_NAME_SIZE + 1];
    CopyMem(Name, B->partition_name, DAP_NAME_SIZE);
    Name[DAP_NAME_SIZE] = 0;
    DumpLine(&Text, " [%d] %a, sz 0x%llx, start sec 0x%llx\n", i, Name, B->size, B->first_logical_sector);
    F = B->first_logical_sector;
    D = B->size;
  }
  if (H->block_devices.num_entries >= 2) {
    DumpLine(&Text, " !!! WARNING: found multiple blk devices (%d)!!!\n", H->block_devices.num_entries);
  }
  // One walk of the extents gives every group's used size (the dump stays linear in the table's size).
  UINT32 Groups = H->groups.num_entries;
  // Stays NULL with no groups or no memory. The loops below test for that and fall back to the
  // queries, so a failed allocation does not end the dump.
  UINT64 *Used = Groups == 0 ? NULL : static_cast<UINT64 *>(AllocateZeroPool(Groups * sizeof(UINT64)));
  UINT64 *PartSize =
      H->partitions.num_entries == 0 ? NULL
                                     : static_cast<UINT64 *>(AllocateZeroPool(H->partitions.num_entries * sizeof(UINT64)));
  for (DapExtentNode *n = T->extent_list; n != NULL; n = n->next) {
    // The owner comes from the extent node and indexes both PartSize and partition_list, so it is
    // checked against the count first. The group index read from the entry is checked in the same
    // way before it indexes Used.
    if (n->owner < H->partitions.num_entries) {
      if (PartSize != NULL) PartSize[n->owner] += n->extent.num_sectors * DAP_SECTOR_SIZE;
      UINT32 g = T->partition_list[n->owner].group_index;
      if (Used != NULL && g < Groups) Used[g] += n->extent.num_sectors * DAP_SECTOR_SIZE;
    }
  }
  // With Virtual A/B on, the groups share one pool of free space, so the same figure is printed
  // for each limited group instead of its own maximum less its use.
  BOOLEAN Vab = PTableIsVirtualABEnabled(Table);
  UINT64 VabFree = Vab ? PTableGetVABFreeSize(Table) : 0;
  DumpLine(&Text, "Groups:\n");
  for (UINT32 g = 0; g < Groups; g++) {
    CHAR8 Name[DAP_NAME_SIZE + 1];
    CopyMem(Name, T->group_list[g].name, DAP_NAME_SIZE);
    Name[DAP_NAME_SIZE] = 0;
    UINT64 Max = T->group_list[g].maximum_size;
    DumpLine(&Text, " [%d] %a, sz 0x%llx\n", g, Name, Max);
    // A maximum of 0 means no limit, so there is no free size to print.
    if (Max != 0) {
      // A group that holds more than its maximum shows 0, as the unsigned subtraction would wrap:
      // a maximum of 0x1000 with 0x1400 used gives 0.
      UINT64 Free = Vab ? VabFree : (Used == NULL ? PTableGetGroupFreeSize(Table, g) : (Used[g] > Max ? 0 : Max - Used[g]));
      DumpLine(&Text, "  free sz: 0x%llx\n", Free);
    }
  }
  DumpLine(&Text, "Partitions:\n");
  for (UINT32 i = 0; i < H->partitions.num_entries; i++) {
    DapPartitionEntry *P = &T->partition_list[i];
    CHAR8 Name[DAP_NAME_SIZE + 1];
    CopyMem(Name, P->name, DAP_NAME_SIZE);
    Name[DAP_NAME_SIZE] = 0;
    UINT64 Bytes = PartSize != NULL ? PartSize[i] : PTableGetPartitionSize(Table, i);
    DumpLine(&Text, " [%d] %a, a=0x%x, i=%d, n=%d, g=%d, sz 0x%llx\n", i, Name, P->attributes,
              P->first_extent_index, P->num_extents, P->group_index, Bytes);
  }
  if (Used != NULL) FreePool(Used);
  if (PartSize != NULL) FreePool(PartSize);
  DumpLine(&Text, "Extents:\n");
  // The list is in physical order, so comparing each extent with the next one finds the gaps and
  // overlaps between neighbours. An extent from sector 2048 with 8 sectors ends at 2056; if the
  // next starts at 2064, the gap is 8 sectors or 0x1000 bytes.
  for (DapExtentNode *n = T->extent_list; n != NULL; n = n->next) {
    UINT64 Start = n->extent.target_data;
    UINT64 End = Start + n->extent.num_sectors;
    if (n == T->extent_list && Start > F) {
      DumpLine(&Text, "  gap: 0x%llx (num of secs: 0x%llx)\n", (Start - F) * DAP_SECTOR_SIZE, Start - F);
    }
    DumpLine(&Text, " start 0x%llx, num 0x%llx, partition %d\n", Start, n->extent.num_sectors, n->owner);
    if (n->next != NULL) {
      UINT64 Next = n->next->extent.target_data;
      if (Next < End) {
        DumpLine(&Text, "  !!!OVERLAP!!!\n");
      } else if (Next > End) {
        DumpLine(&Text, "  gap: 0x%llx (num of secs: 0x%llx)\n", (Next - End) * DAP_SECTOR_SIZE, Next - End);
      }
    } else if (D < End * DAP_SECTOR_SIZE) {
      DumpLine(&Text, "  !!!OUT OF BOUNDARY!!!\n");
    } else {
      DumpLine(&Text, "  usable space: 0x%lx (num of secs: 0x%lx)\n", D - End * DAP_SECTOR_SIZE,
                D / DAP_SECTOR_SIZE - End);
    }
  }
}

// Announces each logical partition to the watchers whose unit and name fit; a unit of -1 or an
// empty name fits all. DapInitStorage calls it before mStorage is set, so a callback cannot yet
// use this back end on the descriptor it receives.
static VOID NotifyDapPartitionWatchers(DapStorage *S) {
  // DapFindPartition refuses to work while this lock is held, so every path out of the loops has
  // to reach UnlockStorage.
  LockStorage();
  UINT32 Count = PTableGetPartitionCount(S->Current);
  for (UINT32 i = 0; i < Count; i++) {
    DapPartitionEntry *E = PTableGetPartitionAt(S->Current, static_cast<INT32>(i));
    if (E == NULL) break;
    CHAR8 Name[PARTITION_NAME_SIZE];
    ZeroMem(Name, sizeof(Name));
    CopyMem(Name, E->name, DAP_NAME_SIZE);
    PartitionDescriptor Pd = MakeDapPd(S, i);
    INT32 Slot = 0;
    // Slot is advanced after each watcher, also on continue, so that the next search starts behind
    // the one just handled.
    for (PartitionWatcher *W = NextPartitionWatcher(&Slot); W != NULL; Slot++, W = NextPartitionWatcher(&Slot)) {
      if (W->Lun != -1 && static_cast<UINT32>(W->Lun) != LogicalLun(S)) continue;
      if (W->Name[0] != 0 && AsciiStrCmp(W->Name, Name) != 0) continue;
      // The -1 stands for no earlier descriptor: the partition is new to the watcher. A nonzero
      // answer skips the remaining watchers for this partition only; the next partition starts
      // again from the first watcher.
      if (W->Callback(-1, Pd, W->Context) != 0) break;
    }
  }
  UnlockStorage();
}

static VOID DropOnTableChange(VOID *Context);
static INT32 DropOnSuperChange(PartitionDescriptor From, PartitionDescriptor To, VOID *Context);

// Returns the existing storage or builds one. NULL means there is no current slot, no memory, no
// "super", or a call from inside the initialisation; nothing is kept then, so the next call tries
// again. A storage without a valid table is still returned, with Current at -1.
static DapStorage *DapInitStorage(VOID) {
  if (mStorage != NULL) return mStorage;
  DapStorage *S = static_cast<DapStorage *>(AllocateZeroPool(sizeof(DapStorage)));
  if (S == NULL) {
    DEBUG((DEBUG_ERROR, "Out of memory!\n"));
    return NULL;
  }
  INT32 Slot = SlotSuffixToIndex();
  // The test of mInitialising stops recursion: a watcher called further down may enter this back
  // end, which finds mStorage still NULL and would otherwise build a second storage.
  if (Slot < 0 || mInitialising) {
    FreePool(S);
    return NULL;
  }
  mInitialising = TRUE;
  // The zeroed allocation would leave both at 0, which is a valid table index, so they are set to
  // -1 before anything can fail.
  S->Current = -1;
  S->Pending = -1;
  CHAR8 Super[] = "super";
  S->SuperPd = gGptBackEnd.FindPartition(-1, Super);
  PartitionInfo *Info = S->SuperPd < 0 ? NULL : gGptBackEnd.GetPartitionInfo(S->SuperPd);
  if (S->SuperPd < 0 || Info == NULL) {
    if (S->SuperPd >= 0) DEBUG((DEBUG_ERROR, "Cannot find partition %a info\n", "super"));
    FreePool(S);
    mInitialising = FALSE;
    return NULL;
  }
  CopyMem(&S->SuperInfo, Info, sizeof(PartitionInfo));
  if (!mWatching) {
    // Registered with the first storage: before it there is nothing to drop, and the watcher slots stay free
    // for the images that come before the A/B service.
    WatchPTable(DropOnTableChange, NULL);
    CHAR8 SuperName[] = "super";
    WatchPartition(-1, SuperName, DropOnSuperChange, NULL);
    mWatching = TRUE;
  }
  DapSuperIo Io = SuperIo(S);
  S->Current = PartitionTableOpen(&Io, Slot);
  if (S->Current < 0) {
    DEBUG((DEBUG_WARN, "%a: DAP partition table not found or invalid\n", "DapInitStorage"));
    S->Current = -1;
    mInitialising = FALSE;
    // The storage is kept although no table was opened: later calls do not read "super" again, and
    // DapWritePartitionTable can still write a first table through it. The watchers are not
    // called, as there are no partitions to announce.
    mStorage = S;
    return S;
  }
  NotifyDapPartitionWatchers(S);
  DapDumpTable(S->Current, NULL, 0);
  CallTableWatchers();
  mInitialising = FALSE;
  mStorage = S;
  return S;
}

// A descriptor of this back end's form (a unit byte with bit 3); others belong to another back end, and the
// dispatcher is told so with EFI_NOT_FOUND.
static BOOLEAN IsLogicalPd(PartitionDescriptor Pd) { return (static_cast<UINT32>(Pd) & 0xFF000800) == 0x800; }

// Checks against the live storage and never builds one, so callers run DapInitStorage first. Form,
// unit, generation and index must all fit, and a table must be open; after that the low byte can
// be used as a table index.
static BOOLEAN IsGoodDapPd(PartitionDescriptor Pd) {
  if ((static_cast<UINT32>(Pd) & 0xFF000800) != 0x800 || mStorage == NULL) return FALSE;
  // The XOR takes off the logical bit, so unit byte 0x0C is compared as 4 with the unit of
  // "super".
  if ((((static_cast<UINT32>(Pd) >> 8) & 0xFF) ^ 0x08) != mStorage->SuperInfo.Lun) return FALSE;
  INT32 G = (Pd >> 16) & 0xFF;
  if (G < mStorage->Generation || G > mStorage->Generation + 1) {
    DEBUG((DEBUG_ERROR, "%a: Invalid partition descriptor! Did you cache it?\n", "IsGoodDapPd"));
    return FALSE;
  }
  // The range check above decides only whether the message is logged: a descriptor one generation
  // ahead is refused here without it.
  if (G != mStorage->Generation) return FALSE;
  return mStorage->Current >= 0 && PTableGetHeader(mStorage->Current) != NULL &&
         static_cast<UINT32>(Pd & 0xFF) < PTableGetPartitionCount(mStorage->Current);
}

// Looks a name up in the current table and returns its descriptor, or -1 for an empty or unknown
// name, another unit, no table or a locked storage. A Unit of -1 accepts any unit.
static PartitionDescriptor DapFindPartition(INT32 Unit, CHAR8 *Name) {
  DapStorage *S = DapInitStorage();
  if (S == NULL) return -1;
  if (IsStorageLocked()) {
    DEBUG((DEBUG_ERROR, "%a: not allowed!\n", "DapFindPartition"));
    return -1;
  }
  if (Name == NULL || Name[0] == 0) {
    DEBUG((DEBUG_ERROR, "Empty partition Name!\n"));
    return -1;
  }
  if (Unit != -1 && static_cast<UINT32>(Unit) != LogicalLun(S)) return -1;
  if (S->Current < 0) return -1;
  UINTN Length = AsciiStrLen(Name);
  UINT32 Count = PTableGetPartitionCount(S->Current);
  for (UINT32 i = 0; i < Count; i++) {
    DapPartitionEntry *E = PTableGetPartitionAt(S->Current, static_cast<INT32>(i));
    // An exact match for a table name that may lack a terminator. "vendor_a" does not match
    // "vendor_a-cow", since byte 8 of the entry is not 0; a name of 36 characters has no byte
    // after it to test, and a longer one cannot match.
    if (Length <= DAP_NAME_SIZE && CompareMem(E->name, Name, Length) == 0 &&
        (Length == DAP_NAME_SIZE || E->name[Length] == 0)) {
      return MakeDapPd(S, i);
    }
  }
  return -1;
}

// Returns the shared mInfo, or NULL for a bad descriptor. DapInitStorage has to come first because
// IsGoodDapPd only looks at an existing storage.
static PartitionInfo *DapGetPartitionInfo(PartitionDescriptor Pd) {
  DapStorage *S = DapInitStorage();
  if (S == NULL || !IsGoodDapPd(Pd)) return NULL;
  DapPartitionEntry *E = PTableGetPartitionAt(S->Current, Pd & 0xFF);
  if (E == NULL) return NULL;
  ZeroMem(&mInfo, sizeof(mInfo));
  mInfo.Lun = (static_cast<UINT32>(Pd) >> 8) & 0xFF;
  CopyMem(mInfo.Name, E->name, DAP_NAME_SIZE);
  // The offset is that of "super" itself. A logical partition may be spread over several extents,
  // so it has no single start; PTableGetPartitionOffsetAt maps positions inside it.
  mInfo.Offset = S->SuperInfo.Offset;
  mInfo.Size = PTableGetPartitionSize(S->Current, Pd & 0xFF);
  mInfo.RawEntry = NULL;
  mInfo.Index = S->SuperInfo.Index;
  mInfo.Attributes = 0x48;
  return &mInfo;
}

// Visits the partitions in table order, whatever the unit. A nonzero answer from the callback
// stops the walk with EFI_ABORTED; without a table there is nothing to visit and the result is
// EFI_SUCCESS.
static EFI_STATUS DapIteratePartitions(INT32 Unit, PartitionVisitFn Callback, VOID *Context) {
  (VOID)Unit;
  DapStorage *S = DapInitStorage();
  if (S == NULL) return EFI_NOT_READY;
  if (Callback == NULL) return EFI_INVALID_PARAMETER;
  for (UINT32 i = 0; S->Current >= 0 && i < PTableGetPartitionCount(S->Current); i++) {
    if (Callback(MakeDapPd(S, i), Context) != 0) return EFI_ABORTED;
  }
  return EFI_SUCCESS;
}

typedef enum { DapRead, DapWrite, DapErase } DapAccess;

// The common path of read, write and erase: checks the descriptor and range against the partition,
// then splits the request where its extents end and passes each piece to the GPT back end on
// "super".
static EFI_STATUS DapAccessPartition(DapAccess Kind, PartitionDescriptor Pd, VOID *Buffer, UINT64 Offset, UINT64 Size) {
  static CONST CHAR8 *CONST Names[] = {"DapReadPartition", "DapWritePartition", "DapErasePartition"};
  if (!IsLogicalPd(Pd)) return EFI_NOT_FOUND;
  if (Kind != DapErase && Buffer == NULL) return EFI_INVALID_PARAMETER;
  DapStorage *S = DapInitStorage();
  if (S == NULL) return EFI_NOT_FOUND;
  if (!IsGoodDapPd(Pd)) {
    DEBUG((DEBUG_ERROR, "%a: Bad Pd!\n", Names[Kind]));
    return EFI_INVALID_PARAMETER;
  }
  UINT32 Index = Pd & 0xFF;
  UINT64 P = PTableGetPartitionSize(S->Current, Index);
  // Comes before the range check, so erasing a partition without extents succeeds whatever range
  // was asked for.
  if (Kind == DapErase && P == 0) return EFI_SUCCESS;
  if (!IsRangeInside(Offset, Size, 0, P)) {
    DEBUG((DEBUG_ERROR, "Bad range!\n"));
    return EFI_ACCESS_DENIED;
  }
  UINT8 *At = static_cast<UINT8 *>(Buffer);
  while (Size > 0) {
    UINT64 SuperOffset = 0, Run = 0;
    if (!PTableGetPartitionOffsetAt(S->Current, Index, Offset, &SuperOffset, &Run)) {
      DEBUG((DEBUG_ERROR, "DAP failed in getting offset at 0x%llx\n", Offset));
      return EFI_ABORTED;
    }
    // Run is what is left of the current extent. With extents of 0x100000 and 0x200000 bytes, a
    // request for 0x100000 bytes at 0x80000 becomes two pieces of 0x80000, the second at the start
    // of the second extent.
    UINT64 Chunk = Size < Run ? Size : Run;
    EFI_STATUS Status;
    if (Kind == DapRead) {
      DEBUG((DEBUG_INFO, "DAP reading offset 0x%llx, size 0x%llx\n", SuperOffset, Chunk));
      Status = gGptBackEnd.ReadPartition(S->SuperPd, At, SuperOffset, Chunk);
      if (EFI_ERROR(Status)) {
        DEBUG((DEBUG_ERROR, "DAP failed in reading offset 0x%llx, size 0x%llx, %r\n", SuperOffset, Chunk, Status));
      }
    } else if (Kind == DapWrite) {
      DEBUG((DEBUG_INFO, "DAP writing offset 0x%llx, size 0x%llx\n", SuperOffset, Chunk));
      Status = gGptBackEnd.WritePartition(S->SuperPd, At, SuperOffset, Chunk);
      if (EFI_ERROR(Status)) {
        DEBUG((DEBUG_ERROR, "DAP failed in writing offset 0x%llx, size 0x%llx, %r\n", SuperOffset, Chunk, Status));
      }
    } else {
      DEBUG((DEBUG_INFO, "DAP erasing offset 0x%llx, size 0x%llx\n", SuperOffset, Chunk));
      Status = gGptBackEnd.ErasePartition(S->SuperPd, SuperOffset, Chunk);
      if (EFI_ERROR(Status)) {
        DEBUG((DEBUG_ERROR, "DAP failed in erasing offset 0x%llx, size 0x%llx, %r\n", SuperOffset, Chunk, Status));
      }
    }
    // The caller gets EFI_ABORTED while the real status is only logged. Pieces finished before the
    // failure stay done, so a failed write or erase may have changed part of the range.
    if (EFI_ERROR(Status)) return EFI_ABORTED;
    Offset += Chunk;
    Size -= Chunk;
    // An erase has no buffer, so At is NULL and must not move.
    if (At != NULL) At += Chunk;
  }
  return EFI_SUCCESS;
}

static EFI_STATUS DapReadPartition(PartitionDescriptor Pd, VOID *Buffer, UINT64 Offset, UINT64 Size) {
  return DapAccessPartition(DapRead, Pd, Buffer, Offset, Size);
}
static EFI_STATUS DapWritePartition(PartitionDescriptor Pd, VOID *Buffer, UINT64 Offset, UINT64 Size) {
  return DapAccessPartition(DapWrite, Pd, Buffer, Offset, Size);
}
static EFI_STATUS DapErasePartition(PartitionDescriptor Pd, UINT64 Offset, UINT64 Size) {
  return DapAccessPartition(DapErase, Pd, NULL, Offset, Size);
}

// Replaces the metadata with the table in Image. The image is parsed and saved before the current
// table is closed, so a bad image or failed save leaves the old table in use in memory. It also
// works when no table was valid before.
static EFI_STATUS DapWritePartitionTable(INT32 Unit, VOID *Image, UINTN ImageSize) {
  static CONST CHAR8 Name[] = "DapWritePartitionTable";
  // Only a logical unit is accepted here. A Unit of -1 passes this test, as its bit 3 is set, but
  // fails the comparison with the unit of "super" below.
  if ((Unit & 0x08) == 0 || Image == NULL || ImageSize == 0) return EFI_INVALID_PARAMETER;
  DapStorage *S = DapInitStorage();
  if (S == NULL) {
    DEBUG((DEBUG_ERROR, "%a: Failed to get DAP storage!\n", Name));
    return EFI_ABORTED;
  }
  if (static_cast<UINT32>(Unit ^ 0x08) != S->SuperInfo.Lun) return EFI_INVALID_PARAMETER;
  INT32 New = EmptyPartitionTableOpen(static_cast<CONST UINT8 *>(Image), ImageSize);
  if (New < 0) {
    DEBUG((DEBUG_ERROR, "%a: Failed to parse partition table!\n", Name));
    return EFI_NOT_FOUND;
  }
  DapSuperIo Io = SuperIo(S);
  if (PartitionTableSave(New, &Io) != 0) {
    DEBUG((DEBUG_ERROR, "%a: Failed to save partition table to disk!\n", Name));
    // The new table is not kept: the previous one stays current and a later replace finds a free slot.
    PartitionTableClose(New);
    return EFI_ABORTED;
  }
  // The old and new tables together take both places that DAP_MAX_TABLES allows, so the old one
  // has to be closed or the next replace would find none free.
  if (S->Current >= 0) PartitionTableClose(S->Current);
  S->Current = New;
  S->Pending = -1;
  // Must stay last: the watchers include DropOnTableChange, which frees S here because
  // mInitialising is FALSE. The next operation then builds the storage again from "super".
  CallTableWatchers();
  return EFI_SUCCESS;
}

// Free + Extra without wrapping (a group without limit has MAX_UINT64 free).
static UINT64 AddSat(UINT64 A, UINT64 B) { return A > MAX_UINT64 - B ? MAX_UINT64 : A + B; }

// Adds a partition to a named group and saves the metadata; returns its descriptor, or -1. The
// Offset is ignored, as the allocator chooses the place. All checks come before the first change,
// and later failures put the cloned table back.
static PartitionDescriptor DapCreatePartition(INT32 Unit, CHAR8 *Name, UINT64 Offset, UINT64 Size, CHAR8 *GroupName) {
  static CONST CHAR8 Op[] = "DapCreatePartition";
  (VOID)Offset;
  DapStorage *S = DapInitStorage();
  if (S == NULL) {
    DEBUG((DEBUG_ERROR, "%a: DAP Storage is not initialized!\n", Op));
    return -1;
  }
  if (Unit != -1 && static_cast<UINT32>(Unit) != LogicalLun(S)) {
    DEBUG((DEBUG_ERROR, "%a: Bad Lun!\n", Op));
    return -1;
  }
  if (Name == NULL || Name[0] == 0 || GroupName == NULL || GroupName[0] == 0) return -1;
  if (DapFindPartition(Unit, Name) >= 0) {
    DEBUG((DEBUG_ERROR, "%a: partition %a exists already!\n", Op, Name));
    return -1;
  }
  DapPartitionTable *T = PTableGetGeometry(S->Current);
  if (T == NULL) {
    DEBUG((DEBUG_ERROR, "%a: Failed in getting geometry!\n", Op));
    return -1;
  }
  UINT32 Block = T->geometry.geo_block_size;
  if (Block == 0) {
    DEBUG((DEBUG_ERROR, "%a: Block size is 0!\n", Op));
    return -1;
  }
  // Sizes must be whole blocks of the geometry: with a block size of 4096, 8192 is accepted and
  // 6000 is not. A size of 0 passes and gives a partition without extents.
  if (Size % Block != 0) {
    DEBUG((DEBUG_ERROR, "%a: Size is not aligned to 0x%x!\n", Op, Block));
    return -1;
  }
  UINT32 Group = PTableGetGroupIdxByName(S->Current, GroupName);
  if (Group == MAX_UINT32) {
    DEBUG((DEBUG_ERROR, "%a: Failed to get index for group %a!\n", Op, GroupName));
    return -1;
  }
  // With Virtual A/B on, the size must fit both the shared space and the group's own limit below.
  if (PTableIsVirtualABEnabled(S->Current) && PTableGetVABFreeSize(S->Current) < Size) {
    DEBUG((DEBUG_ERROR, "%a: Too big to fit in VAB!\n", Op));
    return -1;
  }
  if (PTableGetGroupFreeSize(S->Current, Group) < Size) {
    DEBUG((DEBUG_ERROR, "%a: Too big to fit in group!\n", Op));
    return -1;
  }
  // What the table was: a change that is not saved is undone as a whole.
  DapPartitionTable *Before = DapCloneTable(S->Current);
  if (Before == NULL) return -1;
  INT32 Index = PTableAddPartition(S->Current, Name, Group);
  if (Index < 0) {
    DEBUG((DEBUG_ERROR, "%a: Failed to add new partition for group %a!\n", Op, GroupName));
    // Adding the entry is the first change, so when it fails the table is taken as unchanged and
    // the clone is only freed, not restored.
    DapFreeTable(Before);
    return -1;
  }
  BOOLEAN Ok = TRUE;
  if (Size != 0 && !PTableAllocPartitionExtent(S->Current, static_cast<UINT32>(Index), Group, Size)) {
    DEBUG((DEBUG_ERROR, "%a: Error happened in alloc partition extents!\n", Op));
    Ok = FALSE;
  }
  DapSuperIo Io = SuperIo(S);
  if (Ok && PartitionTableSave(S->Current, &Io) < 0) {
    DEBUG((DEBUG_ERROR, "%a: Failed to save partition table to disk!\n", Op));
    Ok = FALSE;
  }
  if (!Ok) {
    DapRestoreTable(S->Current, Before);
    return -1;
  }
  DapFreeTable(Before);
  DapDumpTable(S->Current, NULL, 0);
  return MakeDapPd(S, static_cast<UINT32>(Index));
}

// The storage of a descriptor that must be a good logical one; NULL with *Status set otherwise (another back
// end's descriptor: EFI_NOT_FOUND; a bad one of this back end: "Bad Pd!" and EFI_INVALID_PARAMETER).
static DapStorage *StorageOfPd(PartitionDescriptor Pd, CONST CHAR8 *Op, EFI_STATUS *Status) {
  *Status = EFI_NOT_FOUND;
  if (!IsLogicalPd(Pd)) return NULL;
  DapStorage *S = DapInitStorage();
  if (S == NULL || !IsGoodDapPd(Pd)) {
    DEBUG((DEBUG_ERROR, "%a: Bad Pd!\n", Op));
    *Status = EFI_INVALID_PARAMETER;
    return NULL;
  }
  return S;
}

// Saves the current table and dumps it; EFI_ABORTED when the save fails, and the table is Before again. Before
// is taken over.
static EFI_STATUS SaveAndDump(DapStorage *S, CONST CHAR8 *Op, DapPartitionTable *Before) {
  DapSuperIo Io = SuperIo(S);
  if (PartitionTableSave(S->Current, &Io) != 0) {
    DEBUG((DEBUG_ERROR, "%a: Failed to save partition table to disk!\n", Op));
    DapRestoreTable(S->Current, Before);
    return EFI_ABORTED;
  }
  DapFreeTable(Before);
  DapDumpTable(S->Current, NULL, 0);
  return EFI_SUCCESS;
}

// Removes a partition and its extents, then saves. Before is handed on or restored on each way
// out, so it must not be freed here as well.
static EFI_STATUS DapDeletePartition(PartitionDescriptor Pd) {
  static CONST CHAR8 Op[] = "DapDeletePartition";
  EFI_STATUS Status;
  DapStorage *S = StorageOfPd(Pd, Op, &Status);
  if (S == NULL) return Status;
  UINT32 Index = Pd & 0xFF;
  DapPartitionTable *Before = DapCloneTable(S->Current);
  if (Before == NULL) return EFI_ABORTED;
  // Extents name their owner by table index, so they are given back while that index still stands
  // for this partition.
  if (!PTableFreePartitionExtent(S->Current, Index)) {
    DEBUG((DEBUG_ERROR, "%a: Error happened in free partition extents!\n", Op));
    DapRestoreTable(S->Current, Before);
    return EFI_ABORTED;
  }
  if (!PTableDeletePartition(S->Current, Index)) {
    DEBUG((DEBUG_ERROR, "%a: Error happened in deleting partition!\n", Op));
    DapRestoreTable(S->Current, Before);
    return EFI_ABORTED;
  }
  return SaveAndDump(S, Op, Before);
}

// Gives the partition NewSize bytes by freeing all its extents and allocating anew, not by growing
// it in place. Only metadata changes: no contents are copied, and the new extents may lie
// elsewhere. An unchanged size returns early without a save.
static EFI_STATUS DapResizePartition(PartitionDescriptor Pd, UINT64 NewSize) {
  static CONST CHAR8 Op[] = "DapResizePartition";
  EFI_STATUS Status;
  DapStorage *S = StorageOfPd(Pd, Op, &Status);
  if (S == NULL) return Status;
  UINT32 Index = Pd & 0xFF;
  UINT32 Block = PTableGetGeometry(S->Current)->geometry.geo_block_size;
  if (Block == 0) {
    DEBUG((DEBUG_ERROR, "%a: Block size is 0!\n", Op));
    return EFI_ABORTED;
  }
  if (NewSize % Block != 0) {
    DEBUG((DEBUG_ERROR, "%a: Size is not aligned to 0x%x!\n", Op, Block));
    return EFI_INVALID_PARAMETER;
  }
  UINT64 Old = PTableGetPartitionSize(S->Current, Index);
  if (NewSize == Old) return EFI_SUCCESS;
  // The old extents are freed before the new ones are taken, so their space counts as free. With
  // 0x1000 free and an old size of 0x3000, a new size of 0x4000 fits and 0x5000 is refused. The
  // group check below works the same way.
  if (PTableIsVirtualABEnabled(S->Current) && AddSat(PTableGetVABFreeSize(S->Current), Old) < NewSize) {
    DEBUG((DEBUG_ERROR, "%a: Too big to fit in VAB!\n", Op));
    return EFI_ABORTED;
  }
  UINT32 Group = PTableGetGroupIdxByPartitionId(S->Current, Index);
  if (AddSat(PTableGetGroupFreeSize(S->Current, Group), Old) < NewSize) {
    DEBUG((DEBUG_ERROR, "%a: Too big to fit in group!\n", Op));
    return EFI_ABORTED;
  }
  // A resize that fails keeps the partition's old extents, in memory as on storage.
  DapPartitionTable *Before = DapCloneTable(S->Current);
  if (Before == NULL) return EFI_ABORTED;
  if (!PTableFreePartitionExtent(S->Current, Index)) {
    DEBUG((DEBUG_ERROR, "%a: Error happened in free partition extents!\n", Op));
    DapRestoreTable(S->Current, Before);
    return EFI_ABORTED;
  }
  // A new size of 0 skips the allocation, which leaves the entry in the table without extents.
  if (NewSize != 0 && !PTableAllocPartitionExtent(S->Current, Index, Group, NewSize)) {
    DEBUG((DEBUG_ERROR, "%a: Error happened in alloc partition extents!\n", Op));
    DapRestoreTable(S->Current, Before);
    return EFI_ABORTED;
  }
  return SaveAndDump(S, Op, Before);
}

// Stores nothing: Attributes is ignored, and the result only tells whether the descriptor is good.
static EFI_STATUS DapSetPartitionFlags(PartitionDescriptor Pd, UINT64 Attributes) {
  (VOID)Attributes;
  DapStorage *S = DapInitStorage();
  if (S == NULL || !IsGoodDapPd(Pd)) return EFI_NOT_FOUND;
  return EFI_SUCCESS;
}

// Finds the first group whose name ends in Suffix. The result points into the open table, so it is
// valid only until that table is closed or changed.
static VOID *PTableGetGroupList(CHAR8 *Suffix) {
  if (Suffix == NULL || Suffix[0] == 0) return NULL;
  DapStorage *S = DapInitStorage();
  if (S == NULL) return NULL;
  DapPartitionTable *T = PTableGetGeometry(S->Current);
  if (T == NULL) return NULL;
  UINTN Length = AsciiStrLen(Suffix);
  for (UINT32 g = 0; g < PTableGetHeader(S->Current)->groups.num_entries; g++) {
    CONST CHAR8 *Name = T->group_list[g].name;
    UINTN NameLength = AsciiStrnLenS(Name, DAP_NAME_SIZE);
    // The name must be longer than the suffix, which also keeps the subtraction from wrapping. For
    // "main_a" and "_a" the lengths are 6 and 2, so the comparison starts at byte 4.
    if (NameLength > Length && CompareMem(Name + NameLength - Length, Suffix, Length) == 0) {
      return &T->group_list[g];
    }
  }
  return NULL;
}

// The buffer must already hold terminated text, as the dump is appended to it. When no table is
// open, it gets the "Invalid partition table!" line instead.
static VOID PTableDumpWithBuffer(CHAR8 *Buffer, UINT32 Size) {
  if (Size == 0 || Buffer == NULL) return;
  DapStorage *S = DapInitStorage();
  if (S == NULL) return;
  DapDumpTable(S->Current, Buffer, Size);
}

// Static because the firmware keeps the pointer passed at installation, so the structure has to
// outlive DapProtocolInit.
static DapProtocol mDapProtocol = {DAP_PROTOCOL_REVISION, IsGoodDapPd, PTableGetGroupList, PTableDumpWithBuffer};

static EFI_STATUS DapProtocolInit(VOID) {
  // A NULL handle makes the boot service create a new one for the protocol.
  EFI_HANDLE Handle = NULL;
  EFI_GUID Guid = gDapProtocolGuid;
  EFI_STATUS Status = gBS->InstallMultipleProtocolInterfaces(&Handle, &Guid, &mDapProtocol, NULL);
  if (EFI_ERROR(Status)) {
    DEBUG((DEBUG_ERROR, "%a: Failed in installing DAP protocol!\n", "DapProtocolInit"));
    return Status;
  }
  return EFI_SUCCESS;
}

// The entries are matched by position, so their order, NULL ones included, must follow
// KorPartitionProtocol exactly. A NULL stands for an operation that this back end does not
// provide.
KorPartitionProtocol gDapBackEnd = {
    DAP_BACK_END_ID,
    DapFindPartition,
    DapGetPartitionInfo,
    DapIteratePartitions,
    DapReadPartition,
    DapWritePartition,
    DapErasePartition,
    DapWritePartitionTable,
    DapCreatePartition,
    DapDeletePartition,
    DapResizePartition,
    NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL,
    DapSetPartitionFlags,
    NULL, NULL, NULL,
    DapProtocolInit,
};
