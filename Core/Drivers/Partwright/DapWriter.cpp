// The dynamic-partition metadata writer: partition entries, the extent allocator (best fit, else split over the
// free gaps, always inside the first block device), and the save of the geometry and every slot's copies.
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>
#include <Library/MemoryAllocationLib.h>

#include "DapMetadata.h"
#include "HashLib.h"

// Edits an open table in memory, then writes it to "super" as one rebuilt image. Partitions sit in
// an array addressed by index, while extents form one list sorted by start sector, where each node
// names its partition by index (owner) and its place within that partition (seq). The edits keep
// the header's counts in step with both, because the save sizes its buffer from those counts and
// refuses a table whose extent list disagrees. A partition gets its extents after it is added and
// must give them up before it is deleted. Edits reach storage only through the save, which derives
// the table offsets, extent ranges and digests afresh.
static DapMetadataHeader *HeaderOf(DapPartitionTable *T) { return reinterpret_cast<DapMetadataHeader *>(T->metadata); }

// Returns the new partition's index, which is the old count, or -1 on failure. The array is
// replaced by one that is an entry longer, so pointers into the old partition_list are stale after
// a successful call. Group is stored as given, and the partition starts without extents.
INT32 PTableAddPartition(INT32 Table, CONST CHAR8 *Name, UINT32 Group) {
  static CONST CHAR8 Op[] = "PTableAddPartition";
  DapPartitionTable *T = DapTableAt(Table, Op);
  if (T == NULL || Name == NULL) return -1;
  UINT32 n = HeaderOf(T)->partitions.num_entries;
  DapPartitionEntry *List = static_cast<DapPartitionEntry *>(AllocateZeroPool((n + 1) * sizeof(DapPartitionEntry)));
  if (List == NULL) {
    DEBUG((DEBUG_ERROR, "%a: Failed in allocating partition list!", Op));
    return -1;
  }
  if (n != 0) CopyMem(List, T->partition_list, n * sizeof(DapPartitionEntry));
  // The length stops at DAP_NAME_SIZE, so a name that fills the field is stored without a
  // terminating NUL; a shorter one is padded by the zeroed allocation.
  UINTN Length = AsciiStrnLenS(Name, DAP_NAME_SIZE);
  CopyMem(List[n].name, Name, Length);
  List[n].attributes = 1;
  List[n].group_index = Group;
  if (T->partition_list != NULL) FreePool(T->partition_list);
  T->partition_list = List;
  HeaderOf(T)->partitions.num_entries = n + 1;
  return static_cast<INT32>(n);
}

// Takes out an entry and closes the gap, so every later partition moves down by one index and
// indexes held by callers must be adjusted too. The partition must have size 0, which means
// calling PTableFreePartitionExtent first.
BOOLEAN PTableDeletePartition(INT32 Table, UINT32 Index) {
  static CONST CHAR8 Op[] = "PTableDeletePartition";
  DapPartitionTable *T = DapTableAt(Table, Op);
  if (T == NULL) return FALSE;
  UINT32 Count = HeaderOf(T)->partitions.num_entries;
  if (Index >= Count) return FALSE;
  if (PTableGetPartitionSize(Table, Index) != 0) {
    DEBUG((DEBUG_ERROR, "%a: Partition size is not freed before delete!", Op));
    return FALSE;
  }
  if (Count == 1) {
    FreePool(T->partition_list);
    T->partition_list = NULL;
  } else {
    // The shorter array is allocated before anything is changed, so running out of memory leaves
    // the table as it was.
    DapPartitionEntry *List = static_cast<DapPartitionEntry *>(AllocatePool((Count - 1) * sizeof(DapPartitionEntry)));
    if (List == NULL) {
      DEBUG((DEBUG_ERROR, "%a: Failed in allocating partition list!", Op));
      return FALSE;
    }
    CopyMem(List, T->partition_list, Index * sizeof(DapPartitionEntry));
    CopyMem(List + Index, T->partition_list + Index + 1, (Count - 1 - Index) * sizeof(DapPartitionEntry));
    FreePool(T->partition_list);
    T->partition_list = List;
  }
  HeaderOf(T)->partitions.num_entries = Count - 1;
  // Owners are indexes into the array that was just shortened. After deleting partition 1 of four,
  // the extents of 2 and 3 must name 1 and 2, or they would belong to the wrong partition.
  for (DapExtentNode *n = T->extent_list; n != NULL; n = n->next) {
    if (n->owner > Index) n->owner--;
  }
  return TRUE;
}

// Unlinks all of the partition's extents and lowers the header's count by the number removed. A
// partition without extents is fine and also returns TRUE, so the allocator can call this to clean
// up after a failure at any point.
BOOLEAN PTableFreePartitionExtent(INT32 Table, UINT32 Index) {
  DapPartitionTable *T = DapTableAt(Table, "PTableFreePartitionExtent");
  if (T == NULL || Index >= HeaderOf(T)->partitions.num_entries) return FALSE;
  UINT32 Removed = 0;
  // At points to the link that leads to the current node, so removing the first node needs no
  // special case. After a removal At stays put, since its link already leads to the next node.
  for (DapExtentNode **At = &T->extent_list; *At != NULL;) {
    if ((*At)->owner == Index) {
      DapExtentNode *Gone = *At;
      *At = Gone->next;
      FreePool(Gone);
      Removed++;
    } else {
      At = &(*At)->next;
    }
  }
  T->partition_list[Index].first_extent_index = 0;
  T->partition_list[Index].num_extents = 0;
  HeaderOf(T)->extents.num_entries -= Removed;
  return TRUE;
}

// Links a new extent of Sectors at Start after *After (NULL: as the first node); counted in the header at once,
// so that a cleanup by PTableFreePartitionExtent leaves the count as it was.
static DapExtentNode *AddExtent(DapPartitionTable *T, DapExtentNode *After, UINT64 Start, UINT64 Sectors, UINT32 Owner,
                                UINT32 *Seq) {
  DapExtentNode *Node = static_cast<DapExtentNode *>(AllocateZeroPool(sizeof(DapExtentNode)));
  if (Node == NULL) return NULL;
  Node->extent.num_sectors = Sectors;
  Node->extent.target_data = Start;
  Node->owner = Owner;
  // seq records the order of the extents within their partition. The save uses it to place them,
  // as the list itself is ordered by sector.
  Node->seq = (*Seq)++;
  // The caller must pick After so that the list stays sorted by start sector; the overlap check
  // and the gap arithmetic both depend on that order.
  DapExtentNode **At = After == NULL ? &T->extent_list : &After->next;
  Node->next = *At;
  *At = Node;
  HeaderOf(T)->extents.num_entries++;
  return Node;
}

// Gives an empty partition Size bytes, as one extent when some gap can hold them all and otherwise
// as several pieces. Size must be a nonzero multiple of the geometry's block size and fit in the
// group's free size. The entry's first_extent_index and num_extents are not set here; the save
// fills them in.
BOOLEAN PTableAllocPartitionExtent(INT32 Table, UINT32 Index, UINT32 Group, UINT64 Size) {
  static CONST CHAR8 Op[] = "PTableAllocPartitionExtent";
  DapPartitionTable *T = DapTableAt(Table, Op);
  if (T == NULL) return FALSE;
  DapMetadataHeader *H = HeaderOf(T);
  UINT32 Block = T->geometry.geo_block_size;
  if (Index >= H->partitions.num_entries || Size == 0 || Group >= H->groups.num_entries || Block == 0 ||
      Size % Block != 0 || PTableGetGroupFreeSize(Table, Group) < Size) {
    return FALSE;
  }
  UINT32 Owned = 0;
  // A partition that already has extents is refused, so numbering can start at seq 0 and a cleanup
  // by owner removes nothing but this call's own pieces.
  for (DapExtentNode *n = T->extent_list; n != NULL; n = n->next) Owned += n->owner == Index;
  if (Owned != 0) {
    DEBUG((DEBUG_ERROR, "%a: partition is not empty, has %d extents!\n", Op, Owned));
    return FALSE;
  }
  if (H->block_devices.num_entries == 0) {
    DEBUG((DEBUG_ERROR, "%a: Index %d Out of range %d!\n", "PTableGetBlkdevAt", 0, 0));
    DEBUG((DEBUG_ERROR, "%a: Invalid blkdev!\n", Op));
    return FALSE;
  }
  if (T->blkdev_list == NULL) {
    DEBUG((DEBUG_ERROR, "%a: Invalid blkdev!\n", Op));
    return FALSE;
  }
  UINT64 F = T->blkdev_list[0].first_logical_sector;
  // End is exclusive and, like F and S, counted in sectors rather than bytes.
  UINT64 End = T->blkdev_list[0].size / DAP_SECTOR_SIZE;
  UINT64 S = Size / DAP_SECTOR_SIZE;
  UINT32 Seq = 0;
  // Check the list and count the free sectors inside the device.
  UINT64 Free = 0;
  UINT64 At = F;
  for (DapExtentNode *n = T->extent_list; n != NULL; n = n->next) {
    if (n->extent.target_data < F) {
      DEBUG((DEBUG_ERROR, "%a: Extent start sector less than first usable sector!\n", Op));
      return FALSE;
    }
    if (n->extent.num_sectors > MAX_UINT64 - n->extent.target_data) {
      DEBUG((DEBUG_ERROR, "%a: Exceed partition size!\n", Op));
      return FALSE;
    }
    UINT64 NodeEnd = n->extent.target_data + n->extent.num_sectors;
    // Each node must end at or before the next one's start, so checking the last node against End
    // bounds the whole list.
    if (n->next != NULL && n->next->extent.target_data < NodeEnd) {
      DEBUG((DEBUG_ERROR, "%a: Extent overlaps!\n", Op));
      return FALSE;
    }
    if (n->next == NULL && NodeEnd > End) {
      DEBUG((DEBUG_ERROR, "%a: Exceed partition size!\n", Op));
      return FALSE;
    }
    // This cannot wrap: the checks have shown that the first node starts at or after F and each
    // later one at or after the previous end.
    Free += n->extent.target_data - At;
    At = NodeEnd;
  }
  // With an empty list At is still F, which could lie beyond End; the tail then counts as zero
  // instead of wrapping.
  Free += End > At ? End - At : 0;
  if (Free < S) {
    DEBUG((DEBUG_ERROR, "%a: Not enough space for 0x%llx sectors (0x%llx free)!\n", Op, S, Free));
    return FALSE;
  }
  if (T->extent_list == NULL) {
    if (AddExtent(T, NULL, F, S, Index, &Seq) == NULL) {
      DEBUG((DEBUG_ERROR, "%a: Failed in allocating first extent!\n", Op));
      return FALSE;
    }
    return TRUE;
  }
  // Best fit: the head gap first, then a strictly shorter interior gap, then the tail only when strictly shorter.
  DapExtentNode *Last = NULL;
  BOOLEAN Chosen = FALSE;
  DapExtentNode *ChosenAfter = NULL;  // NULL with Chosen: the head gap
  UINT64 ChosenLength = 0;
  // Example with F = 2048, extents 2148-2200 and 2260-2300 (ends exclusive), End = 2400 and S =
  // 50: the head gap of 100 is chosen first, the interior gap of 60 replaces it, and the tail of
  // 100 is not shorter. The new extent starts at 2200.
  if (T->extent_list->extent.target_data > F && T->extent_list->extent.target_data - F >= S) {
    Chosen = TRUE;
    ChosenLength = T->extent_list->extent.target_data - F;
  }
  for (DapExtentNode *n = T->extent_list; n != NULL; n = n->next) {
    UINT64 NodeEnd = n->extent.target_data + n->extent.num_sectors;
    if (n->next == NULL) {
      Last = n;
      break;
    }
    UINT64 Gap = n->next->extent.target_data - NodeEnd;
    // The strict comparison makes the earliest of equally long gaps win.
    if (Gap >= S && (!Chosen || Gap < ChosenLength)) {
      Chosen = TRUE;
      ChosenAfter = n;
      ChosenLength = Gap;
    }
  }
  UINT64 LastEnd = Last->extent.target_data + Last->extent.num_sectors;
  UINT64 Tail = End - LastEnd;
  if (Tail >= S && (!Chosen || Tail < ChosenLength)) {
    Chosen = TRUE;
    ChosenAfter = Last;
  }
  if (Chosen) {
    UINT64 Start = ChosenAfter == NULL ? F : ChosenAfter->extent.target_data + ChosenAfter->extent.num_sectors;
    if (AddExtent(T, ChosenAfter, Start, S, Index, &Seq) == NULL) {
      DEBUG((DEBUG_ERROR, "%a: Failed in allocating extent in most fit case!\n", Op));
      if (!PTableFreePartitionExtent(Table, Index)) {
        DEBUG((DEBUG_ERROR, "%a: Failed in cleaning up partition %d extents!\n", Op, Index));
      }
      return FALSE;
    }
    return TRUE;
  }
  // Split over the gaps, front to back; the rest goes after the last extent.
  UINT64 R = S;
  BOOLEAN Ok = TRUE;
  // Example with F = 100, extents 130-200 and 220-300, End = 400 and S = 120: no gap fits, but 150
  // sectors are free. The head takes 30, the gap at 200 takes 20, and the remaining 70 go to
  // 300-370. Pieces are added in ascending sector order, so seq rises with the address.
  if (T->extent_list->extent.target_data > F) {
    UINT64 Piece = T->extent_list->extent.target_data - F;
    if (Piece > R) Piece = R;
    if (AddExtent(T, NULL, F, Piece, Index, &Seq) == NULL) {
      DEBUG((DEBUG_ERROR, "%a: Failed in allocating new head extent!\n", Op));
      Ok = FALSE;
    } else {
      R -= Piece;
    }
  }
  for (DapExtentNode *n = T->extent_list; Ok && R > 0 && n != NULL; n = n->next) {
    UINT64 NodeEnd = n->extent.target_data + n->extent.num_sectors;
    if (n->next == NULL) {
      // The tail needs no length check here: every gap before it has been filled and Free was at
      // least S, so the rest fits before End.
      if (AddExtent(T, n, NodeEnd, R, Index, &Seq) == NULL) {
        DEBUG((DEBUG_ERROR, "%a: Failed in allocating last extent!\n", Op));
        Ok = FALSE;
      } else {
        R = 0;
      }
      break;
    }
    if (n->next->extent.target_data > NodeEnd) {
      UINT64 Piece = n->next->extent.target_data - NodeEnd;
      // A later gap may be longer than what is left. With 15 sectors to go, a gap of 20 gives up
      // 15, R becomes 0 and the loop ends.
      if (Piece > R) Piece = R;
      DapExtentNode *New = AddExtent(T, n, NodeEnd, Piece, Index, &Seq);
      if (New == NULL) {
        DEBUG((DEBUG_ERROR, "%a: Failed in allocating extent!\n", Op));
        Ok = FALSE;
      } else {
        R -= Piece;
        n = New;
      }
    }
  }
  if (!Ok) {
    // Pieces linked before the failure are removed again and uncounted, so the partition is left
    // empty rather than partly allocated.
    if (!PTableFreePartitionExtent(Table, Index)) {
      DEBUG((DEBUG_ERROR, "%a: Failed in cleaning up partition %d extents!\n", Op, Index));
    }
    return FALSE;
  }
  return TRUE;
}

// Writes Length bytes at Offset unless "super" already holds them there.
static EFI_STATUS WriteIfChanged(CONST DapSuperIo *Super, UINT64 Offset, CONST UINT8 *Bytes, UINT32 Length) {
  // The comparison just spares a needless write: without memory for it, or when the read fails,
  // the bytes are written anyway.
  UINT8 *Old = static_cast<UINT8 *>(AllocatePool(Length));
  if (Old != NULL) {
    BOOLEAN Same = !EFI_ERROR(Super->Read(Super->Context, Offset, Old, Length)) && CompareMem(Old, Bytes, Length) == 0;
    FreePool(Old);
    if (Same) return EFI_SUCCESS;
  }
  return Super->Write(Super->Context, Offset, Bytes, Length);
}

// Returns 0 on success and -1 on failure. Everything up to the check of the existing copies leaves
// both "super" and the open table unchanged. From then on the open table holds the rebuilt header
// and entries, even if a write fails.
INT32 PartitionTableSave(INT32 Table, CONST DapSuperIo *Super) {
  static CONST CHAR8 Op[] = "PartitionTableSave";
  if (Table < 0 || Table >= DAP_MAX_TABLES || PTableGetHeader(Table) == NULL) {
    DEBUG((DEBUG_ERROR, "%a: Partition table not found!\n", Op));
    return -1;
  }
  DapPartitionTable *T = PTableGetGeometry(Table);
  DapMetadataHeader *H = HeaderOf(T);
  UINT64 M = T->geometry.geo_meta_size;
  UINT64 N = T->geometry.geo_meta_slot_count;
  // All N primary copies come first, then all N backups, each in a slot of M bytes. With N = 3,
  // slot 1 has its primary at DAP_METADATA_OFFSET + M and its backup at DAP_METADATA_OFFSET + 4 *
  // M.
  UINT64 Needed = DAP_METADATA_OFFSET + 2 * N * M;
  if (Super->Size < Needed) {
    DEBUG((DEBUG_ERROR, "Partition %a (size: 0x%llx) not big enough.\n", "super", Super->Size));
    return -1;
  }
  UINT32 Parts = H->partitions.num_entries;
  UINT32 Extents = H->extents.num_entries;
  UINT32 Groups = H->groups.num_entries;
  UINT32 Devices = H->block_devices.num_entries;
  if (Extents != 0 && Parts == 0) {
    DEBUG((DEBUG_ERROR, "%a: Having %d extents without partition!\n", Op, Extents));
    return -1;
  }
  UINT64 HeaderSize = H->header_size;
  // The products are taken in 64 bits so that large counts cannot wrap and slip past the
  // comparison with the slot size.
  UINT64 Tables = static_cast<UINT64>(Parts) * 52 + static_cast<UINT64>(Extents) * 24 +
                  static_cast<UINT64>(Groups) * 48 + static_cast<UINT64>(Devices) * 64;
  if (HeaderSize + Tables > M) {
    DEBUG((DEBUG_ERROR, "%a: Metadata of 0x%llx bytes exceeds the slot size 0x%llx!\n", Op, HeaderSize + Tables, M));
    return -1;
  }
  UINT32 Whole = static_cast<UINT32>(HeaderSize + Tables);
  UINT8 *Buffer = static_cast<UINT8 *>(AllocateZeroPool(Whole));
  if (Buffer == NULL) {
    DEBUG((DEBUG_ERROR, "%a: Out of memory for Metadata!\n", Op));
    return -1;
  }
  // Build and hash everything before anything is written.
  CopyMem(Buffer, H, HeaderSize);
  DapMetadataHeader *NewH = reinterpret_cast<DapMetadataHeader *>(Buffer);
  // The tables lie end to end, with offsets counted from the end of the header. Two partitions,
  // three extents, one group and one device give offsets 0, 104, 176 and 224, and a tables_size of
  // 288.
  NewH->partitions = {0, Parts, 52};
  NewH->extents = {Parts * 52, Extents, 24};
  NewH->groups = {NewH->extents.offset + Extents * 24, Groups, 48};
  NewH->block_devices = {NewH->groups.offset + Groups * 48, Devices, 64};
  NewH->tables_size = static_cast<UINT32>(Tables);
  UINT8 *Area = Buffer + HeaderSize;
  DapPartitionEntry *NewParts = reinterpret_cast<DapPartitionEntry *>(Area);
  if (Parts != 0) CopyMem(NewParts, T->partition_list, Parts * sizeof(DapPartitionEntry));
  // Each partition's extents in table order (seq 0, 1, ...), the partitions in index order: one walk of the
  // extents counts them per partition, a second puts each in its place.
  UINT32 Copied = 0;
  UINT32 *First = static_cast<UINT32 *>(AllocateZeroPool((static_cast<UINTN>(Parts) + 1) * sizeof(UINT32)));
  // One flag per extent position, to catch two nodes claiming the same one; the extra element
  // keeps the allocation nonempty when there are no extents.
  BOOLEAN *Placed = static_cast<BOOLEAN *>(AllocateZeroPool(Extents + 1));
  if (First == NULL || Placed == NULL) {
    DEBUG((DEBUG_ERROR, "%a: Out of memory for Metadata!\n", Op));
    if (First != NULL) FreePool(First);
    if (Placed != NULL) FreePool(Placed);
    FreePool(Buffer);
    return -1;
  }
  UINT32 Nodes = 0;
  for (DapExtentNode *n = T->extent_list; n != NULL; n = n->next) {
    Nodes++;
    if (n->owner < Parts) First[n->owner + 1]++;
  }
  // Turns the counts into start positions in place. Counts of 2, 0 and 1 arrive as First = {0, 2,
  // 0, 1}, give first indexes 0, 2 and 2, and leave {0, 2, 2, 3}. num_extents has to be read
  // before the running sum overwrites the count.
  for (UINT32 p = 0; p < Parts; p++) {
    NewParts[p].first_extent_index = First[p];
    NewParts[p].num_extents = First[p + 1];
    First[p + 1] += First[p];
  }
  for (DapExtentNode *n = T->extent_list; n != NULL; n = n->next) {
    // Nodes with an unknown owner, a seq beyond their partition's count or an already taken
    // position are skipped, which leaves Copied short and makes the check after the walk refuse
    // the save.
    if (n->owner >= Parts || n->seq >= NewParts[n->owner].num_extents) continue;
    UINT32 At = First[n->owner] + n->seq;
    if (At >= Extents || Placed[At]) continue;
    CopyMem(Area + NewH->extents.offset + At * 24, &n->extent, sizeof(DapExtentEntry));
    Placed[At] = TRUE;
    Copied++;
  }
  FreePool(First);
  FreePool(Placed);
  if (Copied != Extents || Nodes != Extents) {
    DEBUG((DEBUG_ERROR, "%a: Copied %d extents, total %d extents!\n", Op, Copied, Extents));
    FreePool(Buffer);
    return -1;
  }
  if (Groups != 0) CopyMem(Area + NewH->groups.offset, T->group_list, Groups * sizeof(DapGroupEntry));
  if (Devices != 0) CopyMem(Area + NewH->block_devices.offset, T->blkdev_list, Devices * sizeof(DapBlockDeviceEntry));
  // The header digest is computed with its own field zeroed. The tables digest must come first,
  // because it is stored in the header and covered by the header's digest.
  ZeroMem(NewH->header_digest, sizeof(NewH->header_digest));
  if (!Sha256Digest(Area, static_cast<UINT32>(Tables), NewH->tables_digest) ||
      !Sha256Digest(Buffer, static_cast<UINT32>(HeaderSize), NewH->header_digest)) {
    DEBUG((DEBUG_ERROR, "%a: Failed in hashing the metadata!\n", Op));
    FreePool(Buffer);
    return -1;
  }
  // Each slot's copy that its boot reads now (its primary when good, else its backup) is written only after
  // every slot's other copy holds the whole new table: until then each boot reads its old table, afterwards a
  // torn or failed write leaves it the new one in the other copy. The read copies' bytes are kept, so that a
  // write that fails puts the old table back into the slots already done.
  UINT8 *Kept[3] = {NULL, NULL, NULL};
  BOOLEAN PrimaryRead[3] = {FALSE, FALSE, FALSE};
  // Kept and PrimaryRead have room for three slots, so a geometry with more is refused before
  // either is indexed.
  BOOLEAN Checked = N <= 3;
  for (UINT64 i = 0; Checked && i < N; i++) {
    UINT32 Verdict = 0;
    Kept[i] = DapLoadCheckedCopy(Super, &T->geometry, DAP_METADATA_OFFSET + i * M, &Verdict);
    PrimaryRead[i] = Verdict == 1;
    // The backup is tried when the primary's verdict is 0. PrimaryRead then stays FALSE, so this
    // slot's primary is the copy written first.
    if (Verdict == 0) Kept[i] = DapLoadCheckedCopy(Super, &T->geometry, DAP_METADATA_OFFSET + (N + i) * M, &Verdict);
    // If a copy could not be checked, it is unknown which one the slot reads, and the safe write
    // order cannot be chosen; nothing is written.
    if (Verdict == DAP_METADATA_UNCHECKED) {
      DEBUG((DEBUG_ERROR, "%a: Failed in checking slot %d metadata!\n", Op, static_cast<UINT32>(i)));
      Checked = FALSE;
    }
  }
  if (!Checked) {
    for (UINT32 i = 0; i < 3; i++) {
      if (Kept[i] != NULL) FreePool(Kept[i]);
    }
    FreePool(Buffer);
    return -1;
  }
  // The open table now carries what is written.
  if (Parts != 0) CopyMem(T->partition_list, NewParts, Parts * sizeof(DapPartitionEntry));
  // H pointed into this memory and must not be used from here on. Buffer now belongs to the table,
  // so the exits below do not free it.
  FreePool(T->metadata);
  T->metadata = Buffer;

  UINT8 *Block = static_cast<UINT8 *>(AllocateZeroPool(DAP_RESERVED_SIZE));
  INT32 Result = Block == NULL ? -1 : 0;
  if (Block == NULL) DEBUG((DEBUG_ERROR, "%a: Out of memory for Metadata!\n", Op));
  if (Result == 0 && EFI_ERROR(WriteIfChanged(Super, 0, Block, DAP_RESERVED_SIZE))) {
    DEBUG((DEBUG_ERROR, "Failed to erase partition %a\n", "super"));
    Result = -1;
  }
  // Block is still all zeros from the reserved area, so the geometry is followed by zero padding
  // up to DAP_RESERVED_SIZE.
  if (Block != NULL) CopyMem(Block, &T->geometry, sizeof(DapGeometry));
  // The two geometry copies are written one after the other, and a failure on the primary stops
  // the save before the backup is touched.
  if (Result == 0 && EFI_ERROR(WriteIfChanged(Super, DAP_PRIMARY_GEOMETRY_OFFSET, Block, DAP_RESERVED_SIZE))) {
    DEBUG((DEBUG_ERROR, "Failed in writing partition %a primary geometry\n", "super"));
    Result = -1;
  }
  if (Result == 0 && EFI_ERROR(WriteIfChanged(Super, DAP_BACKUP_GEOMETRY_OFFSET, Block, DAP_RESERVED_SIZE))) {
    DEBUG((DEBUG_ERROR, "Failed in writing partition %a backup geometry\n", "super"));
    Result = -1;
  }
  if (Block != NULL) FreePool(Block);
  // First every slot's other copy, then every slot's read copy.
  for (UINT32 Phase = 0; Result == 0 && Phase < 2; Phase++) {
    for (UINT64 i = 0; Result == 0 && i < N; i++) {
      // For a slot that reads its primary, phase 0 picks the backup and phase 1 the primary; for a
      // slot that reads its backup it is the other way round.
      BOOLEAN Backup = PrimaryRead[i] == (Phase == 0);
      if (!EFI_ERROR(Super->Write(Super->Context, DAP_METADATA_OFFSET + (i + (Backup ? N : 0)) * M, Buffer, Whole))) {
        continue;
      }
      DEBUG((DEBUG_ERROR, Backup ? "Failed in writing partition %a backup meta\n"
                                 : "Failed in writing partition %a primary meta\n",
             "super"));
      // Ends both loops. A failure in phase 0 needs no restoring, since no read copy has been
      // written yet.
      Result = -1;
      // The slots whose read copy holds the new table already, and this one, get their old table back.
      for (UINT64 j = 0; Phase == 1 && j <= i; j++) {
        CONST DapMetadataHeader *Old = reinterpret_cast<CONST DapMetadataHeader *>(Kept[j]);
        // This is the copy the slot read before the save, the one phase 1 overwrites. Slot i is
        // included because its failed write may have changed part of it.
        UINT64 At = DAP_METADATA_OFFSET + (j + (PrimaryRead[j] ? 0 : N)) * M;
        // Nothing is put back for a slot with no kept copy. The length comes from the old header,
        // as the old table may be longer or shorter than the new one.
        if (Old != NULL &&
            EFI_ERROR(Super->Write(Super->Context, At, Kept[j], Old->header_size + Old->tables_size))) {
          DEBUG((DEBUG_ERROR, "%a: Failed in restoring slot %d metadata!\n", Op, static_cast<UINT32>(j)));
        }
      }
    }
  }
  for (UINT32 i = 0; i < 3; i++) {
    if (Kept[i] != NULL) FreePool(Kept[i]);
  }
  return Result;
}
