// The dynamic-partition metadata reader: validation of geometry and metadata copies, opening a slot's table
// (primary copy, else backup), and the queries on open tables.
#include "DapMetadata.h"

#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Protocol/AbSlot.h>

#include "HashLib.h"

// Reads dynamic-partition metadata from a super block device or from an image in memory, validates
// it, and keeps accepted tables in a fixed array whose index is the handle callers use. Opening
// checks the geometry first, then the metadata header, then the tables behind it;
// FolkPartitionTableElements then copies the tables into pool lists and links the extents in
// physical order. The queries resolve the handle and take their entry counts from the raw header
// kept with the table. A stored table belongs to the array until it is closed or replaced, which
// also invalidates the pointers queries have handed out.
static DapPartitionTable *mTables[DAP_MAX_TABLES];
static AbSlotProtocol *mAbSlot;

// Turns a handle into its table, or logs under the caller's name and returns NULL. A stored table
// without metadata is refused too, because HeaderOf and the queries dereference that buffer.
DapPartitionTable *DapTableAt(INT32 Table, CONST CHAR8 *Caller) {
  if (Table < 0 || Table >= DAP_MAX_TABLES || mTables[Table] == NULL || mTables[Table]->metadata == NULL) {
    DEBUG((DEBUG_ERROR, "%a: Invalid partition table!\n", Caller));
    return NULL;
  }
  return mTables[Table];
}

static DapMetadataHeader *HeaderOf(DapPartitionTable *T) { return reinterpret_cast<DapMetadataHeader *>(T->metadata); }

// Takes the lowest free slot, and with it ownership of Table. On -1 the array is full and the
// caller still owns Table, so both open routines free it then.
INT32 DapStoreTable(DapPartitionTable *Table) {
  for (INT32 i = 0; i < DAP_MAX_TABLES; i++) {
    if (mTables[i] == NULL) {
      mTables[i] = Table;
      return i;
    }
  }
  return -1;
}

// Also accepts a half-built table: tables start from AllocateZeroPool, so lists not reached yet
// are NULL and are skipped. It does not touch mTables, so whoever frees a stored table must clear
// or overwrite its slot.
VOID DapFreeTable(DapPartitionTable *T) {
  if (T == NULL) return;
  for (DapExtentNode *n = T->extent_list; n != NULL;) {
    // The link lives inside the node, so it is read before the node is freed.
    DapExtentNode *next = n->next;
    FreePool(n);
    n = next;
  }
  if (T->metadata != NULL) FreePool(T->metadata);
  if (T->partition_list != NULL) FreePool(T->partition_list);
  if (T->group_list != NULL) FreePool(T->group_list);
  if (T->blkdev_list != NULL) FreePool(T->blkdev_list);
  FreePool(T);
}

// A new pool copy of Size bytes at From (NULL for none); FALSE without memory.
static BOOLEAN CopyOf(CONST VOID *From, UINTN Size, VOID **To) {
  *To = NULL;
  // An absent or empty source succeeds with *To left NULL, so that a table without groups, for
  // instance, is not taken for an allocation failure.
  if (From == NULL || Size == 0) return TRUE;
  *To = AllocateCopyPool(Size, From);
  return *To != NULL;
}

// Makes a deep copy that shares no memory with the open table. The copy is not in mTables: the
// caller owns it until it is passed to DapRestoreTable or DapFreeTable.
DapPartitionTable *DapCloneTable(INT32 Table) {
  DapPartitionTable *T = DapTableAt(Table, "DapCloneTable");
  if (T == NULL) return NULL;
  CONST DapMetadataHeader *H = HeaderOf(T);
  DapPartitionTable *C = static_cast<DapPartitionTable *>(AllocateZeroPool(sizeof(DapPartitionTable)));
  if (C == NULL) return NULL;
  CopyMem(&C->geometry, &T->geometry, sizeof(DapGeometry));
  // The sizes come from the header inside the metadata, the same counts the lists were allocated
  // with. The chain stops at the first failed copy; later pointers stay NULL from the zeroed
  // allocation, so DapFreeTable can clean up.
  BOOLEAN Ok = CopyOf(T->metadata, static_cast<UINTN>(H->header_size) + H->tables_size,
                      reinterpret_cast<VOID **>(&C->metadata)) &&
               CopyOf(T->partition_list, H->partitions.num_entries * sizeof(DapPartitionEntry),
                      reinterpret_cast<VOID **>(&C->partition_list)) &&
               CopyOf(T->group_list, H->groups.num_entries * sizeof(DapGroupEntry),
                      reinterpret_cast<VOID **>(&C->group_list)) &&
               CopyOf(T->blkdev_list, H->block_devices.num_entries * sizeof(DapBlockDeviceEntry),
                      reinterpret_cast<VOID **>(&C->blkdev_list));
  // Tail points at the link to fill next, first the list head and then the last node's next, so
  // the clone keeps the order of the original list.
  DapExtentNode **Tail = &C->extent_list;
  for (DapExtentNode *n = T->extent_list; Ok && n != NULL; n = n->next) {
    Ok = CopyOf(n, sizeof(DapExtentNode), reinterpret_cast<VOID **>(Tail));
    // The copied node still carries the original's next pointer. It is cut at once, because
    // otherwise a failure on the following node would make DapFreeTable walk into the original
    // list and free its nodes.
    if (Ok) {
      (*Tail)->next = NULL;
      Tail = &(*Tail)->next;
    }
  }
  if (!Ok) {
    DEBUG((DEBUG_ERROR, "%a: Out of memory for a copy of the table!\n", "DapCloneTable"));
    DapFreeTable(C);
    return NULL;
  }
  return C;
}

// Swaps the stored table for Clone under the same handle. Ownership of Clone passes to the array
// only if the arguments are accepted; on the early return the caller still has it. The old table
// is freed first, so Clone must be a separate table, and pointers obtained from the old one are
// dead afterwards.
VOID DapRestoreTable(INT32 Table, DapPartitionTable *Clone) {
  if (Table < 0 || Table >= DAP_MAX_TABLES || mTables[Table] == NULL || Clone == NULL) return;
  DapFreeTable(mTables[Table]);
  mTables[Table] = Clone;
}

// Checks the fields in turn and the digest last. The later arithmetic depends on the ranges set
// here: a nonzero metadata size in whole sectors and one to three slots.
BOOLEAN validate_geometry(CONST DapGeometry *Geometry) {
  static CONST CHAR8 Name[] = "validate_geometry";
  if (Geometry == NULL) {
    DEBUG((DEBUG_ERROR, "%a: null!\n", Name));
    return FALSE;
  }
  if (Geometry->magic != DAP_GEOMETRY_MAGIC) {
    DEBUG((DEBUG_ERROR, "%a: magic 0x%x!\n", Name, Geometry->magic));
    return FALSE;
  }
  if (Geometry->geo_struct_size != DAP_GEOMETRY_SIZE) {
    DEBUG((DEBUG_ERROR, "%a: geo_struct_size 0x%x!\n", Name, Geometry->geo_struct_size));
    return FALSE;
  }
  if (Geometry->geo_meta_size == 0 || Geometry->geo_meta_size % DAP_SECTOR_SIZE != 0) {
    DEBUG((DEBUG_ERROR, "%a: geo_meta_size 0x%x!\n", Name, Geometry->geo_meta_size));
    return FALSE;
  }
  if (Geometry->geo_meta_slot_count < 1 || Geometry->geo_meta_slot_count > 3) {
    DEBUG((DEBUG_ERROR, "%a: geo_meta_slot_count %d!\n", Name, Geometry->geo_meta_slot_count));
    return FALSE;
  }
  if (Geometry->geo_block_size == 0 || Geometry->geo_block_size % DAP_SECTOR_SIZE != 0) {
    DEBUG((DEBUG_ERROR, "%a: geo_block_size 0x%x!\n", Name, Geometry->geo_block_size));
    return FALSE;
  }
  // The digest covers the structure with its own digest field zeroed. That is done on a copy, as
  // Geometry is const and its stored digest is still needed for the comparison.
  DapGeometry Copy;
  CopyMem(&Copy, Geometry, sizeof(Copy));
  ZeroMem(Copy.digest, sizeof(Copy.digest));
  UINT8 Digest[SHA256_DIGEST_SIZE];
  // A hash that could not be computed counts as a mismatch.
  if (!Sha256Digest(&Copy, sizeof(Copy), Digest) || CompareMem(Digest, Geometry->digest, sizeof(Digest)) != 0) {
    DEBUG((DEBUG_ERROR, "%a: SHA256 digest does not match!\n", Name));
    return FALSE;
  }
  return TRUE;
}

// A table of Count entries of EntrySize at Offset lies inside the T bytes of the tables area.
static BOOLEAN TableInside(CONST DapTableDescriptor *D, UINT64 EntrySize, UINT64 T) {
  // Computed in 64 bits, so a large offset or count cannot wrap to a small end. With 3 entries of
  // 24 bytes at offset 104, End is 176, which fits a tables area of 176 bytes but not one of 175.
  UINT64 End = static_cast<UINT64>(D->offset) + static_cast<UINT64>(D->num_entries) * EntrySize;
  return D->offset <= T && End <= T;
}

// Returns 1 for good metadata, 0 for bad, and DAP_METADATA_UNCHECKED when a hash could not be
// computed. *Length is the number of bytes at HeaderBytes. If it is just a header's size, only the
// header is checked and *Length becomes the real header size; the caller must then verify the
// tables digest itself. With whole metadata both digests are checked and *Length stays as it was,
// unless there are no tables.
UINT32 validate_metadata(CONST DapGeometry *Geometry, CONST UINT8 *HeaderBytes, UINT32 *Length) {
  static CONST CHAR8 Name[] = "validate_metadata";
  if (Geometry == NULL || HeaderBytes == NULL || Length == NULL) return 0;
  UINT64 M = Geometry->geo_meta_size;
  if (*Length > M || *Length < DAP_HEADER_V10_SIZE) return 0;
  DapMetadataHeader Header;
  // The caller may supply only the shorter 10.0 header, so fields beyond the supplied bytes read
  // as zero rather than as stack contents.
  ZeroMem(&Header, sizeof(Header));
  CopyMem(&Header, HeaderBytes, *Length < sizeof(Header) ? *Length : sizeof(Header));
  if (Header.magic != DAP_HEADER_MAGIC) return 0;
  // Packs major and minor into one comparable number: 10.2 becomes 10 * 65536 + 2, or 0xA0002.
  UINT32 V = static_cast<UINT32>(Header.major_version) << 16 | Header.minor_version;
  if (V < 0xA0000 || V > 0xA0002) {
    DEBUG((DEBUG_ERROR, "Supported version: min (%d, %d), max (%d, %d)\n", 10, 0, 10, 2));
    DEBUG((DEBUG_ERROR, "Incoming version: (%d, %d)\n", Header.major_version, Header.minor_version));
    return 0;
  }
  // The header size follows from the version and must match exactly, since the digest below covers
  // H bytes and the tables are located right after them.
  UINT32 H = V > 0xA0001 ? DAP_HEADER_V12_SIZE : DAP_HEADER_V10_SIZE;
  if (*Length < H || Header.header_size != H || H > M) return 0;
  UINT64 T = Header.tables_size;
  if (T > M || T + H > M) return 0;
  if (Header.partitions.entry_size != sizeof(DapPartitionEntry) || Header.extents.entry_size != sizeof(DapExtentEntry) ||
      Header.groups.entry_size != sizeof(DapGroupEntry) ||
      Header.block_devices.entry_size != sizeof(DapBlockDeviceEntry)) {
    return 0;
  }
  // Bounds the counts by the metadata size before they are multiplied into byte sizes, here and in
  // the later allocations. With M of 65536, at most 1260 partitions pass.
  if (Header.partitions.num_entries > M / 52 || Header.extents.num_entries > M / 24 ||
      Header.groups.num_entries > M / 48 || Header.block_devices.num_entries > M / 64) {
    return 0;
  }
  // Every table, not only the partitions, lies inside the tables area.
  CONST DapTableDescriptor *D[4] = {&Header.partitions, &Header.extents, &Header.groups, &Header.block_devices};
  for (UINT32 i = 0; i < 4; i++) {
    if (!TableInside(D[i], D[i]->entry_size, T)) return 0;
  }
  // Six compare-and-swap steps sort the four descriptor pointers by offset. Offsets 300, 0, 104,
  // 200 become 0, 300, 104, 200 after the first pair, 0, 104, 300, 200 after (1, 2), and 0, 104,
  // 200, 300 after (2, 3).
  static CONST UINT8 Pairs[6][2] = {{0, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 3}};
  for (UINT32 p = 0; p < 6; p++) {
    if (D[Pairs[p][1]]->offset < D[Pairs[p][0]]->offset) {
      CONST DapTableDescriptor *Swap = D[Pairs[p][0]];
      D[Pairs[p][0]] = D[Pairs[p][1]];
      D[Pairs[p][1]] = Swap;
    }
  }
  // In offset order it is enough to compare neighbours: a table may end exactly where the next
  // begins, but may not reach into it.
  for (UINT32 i = 0; i < 3; i++) {
    UINT64 End = static_cast<UINT64>(D[i]->offset) + static_cast<UINT64>(D[i]->num_entries) * D[i]->entry_size;
    if (End > D[i + 1]->offset) return 0;
  }
  UINT8 Copy[DAP_HEADER_V12_SIZE];
  CopyMem(Copy, HeaderBytes, H);
  // The header digest sits at byte 12 and is hashed as zeros, so it is cleared in the copy. Only H
  // bytes are hashed, which leaves table bytes after a shorter header out of it.
  ZeroMem(Copy + 12, 32);
  UINT8 Digest[SHA256_DIGEST_SIZE];
  // A hash failure says nothing about the metadata, so it is reported apart from 0, which means
  // the metadata is known to be bad.
  if (!Sha256Digest(Copy, H, Digest)) return DAP_METADATA_UNCHECKED;
  if (CompareMem(Digest, Header.header_digest, sizeof(Digest)) != 0) {
    DEBUG((DEBUG_ERROR, "%a: SHA256 digest does not match!\n", Name));
    return 0;
  }
  // Without tables there is nothing more to hash, and the tables digest is not compared.
  if (T == 0) {
    *Length = H;
    return 1;
  }
  // Header-only mode. A loader reads the longer header size before it knows the version, so that
  // length counts as header-only for 10.0 and 10.1 as well. Their own shorter length does too.
  if (*Length == DAP_HEADER_V12_SIZE || (*Length == DAP_HEADER_V10_SIZE && V <= 0xA0001)) {
    *Length = H;
    return 1;
  }
  // More bytes than needed are fine, since only T bytes after the header are hashed; fewer would
  // make the hash read past the buffer.
  if (*Length < T + H) {
    DEBUG((DEBUG_ERROR, "%a: length 0x%x, expected 0x%x!\n", Name, *Length, static_cast<UINT32>(T + H)));
    return 0;
  }
  if (!Sha256Digest(HeaderBytes + H, static_cast<UINT32>(T), Digest)) return DAP_METADATA_UNCHECKED;
  if (CompareMem(Digest, Header.tables_digest, sizeof(Digest)) != 0) {
    DEBUG((DEBUG_ERROR, "%a: table SHA256 digest does not match!\n", Name));
    return 0;
  }
  return 1;
}

// Maps the active slot suffix to 0 for "_a" and 1 for "_b", and gives -1 if the protocol is
// absent, the suffix is empty or it is something else. The protocol pointer is cached once found;
// after a failed lookup the next call tries again.
INT32 SlotSuffixToIndex(VOID) {
  if (mAbSlot == NULL) {
    if (EFI_ERROR(gBS->LocateProtocol(&gAbSlotProtocolGuid, NULL, reinterpret_cast<VOID **>(&mAbSlot)))) {
      mAbSlot = NULL;
    }
  }
  CHAR8 Text[AB_SLOT_SUFFIX_SIZE] = {0, 0, 0};
  if (mAbSlot != NULL) {
    // The suffix arrives as 16-bit characters packed into one integer, lowest first. 0x0061005F
    // gives 0x5F, '_', from the low byte and 0x61, 'a', from bits 16 to 23, hence slot 0.
    UINT64 Suffix = mAbSlot->GetActiveSlotSuffix();
    Text[0] = static_cast<CHAR8>(Suffix & 0xFF);
    Text[1] = Text[0] == 0 ? 0 : static_cast<CHAR8>((Suffix >> 16) & 0xFF);
  }
  if (Text[0] == 0) return -1;
  if (Text[0] == '_' && Text[1] == 'a') return 0;
  if (Text[0] == '_' && Text[1] == 'b') return 1;
  DEBUG((DEBUG_ERROR, "%a: Invalid slot suffix :%a\n", "SlotSuffixToIndex", Text));
  return -1;
}

// The owner of each of the Count extents: the partition whose table-order range holds it, MAX_UINT32 for none.
// A partition whose range reaches past the extent table or into an earlier partition's is refused (some of its
// bytes would have no place), so each extent is looked at once: the search is linear in the table's size.
static UINT32 *ExtentOwners(DapPartitionTable *T, UINT32 Parts, UINT32 Count) {
  static CONST CHAR8 Name[] = "NewLinkedExtentListFromBuf";
  UINT32 *Owner = static_cast<UINT32 *>(AllocatePool(Count * sizeof(UINT32)));
  if (Owner == NULL) {
    DEBUG((DEBUG_ERROR, "%a: Out of memory for extent_list!\n", Name));
    return NULL;
  }
  // Filling with 0xFF bytes sets each entry to MAX_UINT32, the mark for an extent without an
  // owner.
  SetMem(Owner, Count * sizeof(UINT32), 0xFF);
  for (UINT32 p = 0; p < Parts; p++) {
    CONST DapPartitionEntry *E = &T->partition_list[p];
    // Summed in 64 bits so that first index plus count cannot wrap and slip under Count. With 5
    // extents, partitions naming 2 from 0 and 3 from 2 give the owners 0, 0, 1, 1, 1.
    UINT64 End = static_cast<UINT64>(E->first_extent_index) + E->num_extents;
    BOOLEAN Own = End <= Count;
    for (UINT64 i = E->first_extent_index; Own && i < End; i++) {
      // An entry already claimed ends the loop and refuses the table, so overlapping ranges cannot
      // make the work grow with the number of partitions times extents.
      Own = Owner[i] == MAX_UINT32;
      if (Own) Owner[i] = p;
    }
    if (!Own) {
      DEBUG((DEBUG_ERROR, "%a: Partition %d names %d extents from %d, past the table or an earlier partition's!\n",
             Name, p, E->num_extents, E->first_extent_index));
      FreePool(Owner);
      return NULL;
    }
  }
  return Owner;
}

// Links Node into the physical-order list: before the first node that starts at or after its end.
static VOID InsertByStart(DapPartitionTable *T, DapExtentNode *Node, DapExtentNode **Tail, UINT64 *MaxStart) {
  UINT64 End = Node->extent.target_data + Node->extent.num_sectors;
  // No node starts at or after the new end: it goes last (the usual case of a table in physical order).
  if (*Tail != NULL && *MaxStart < End) {
    Node->next = NULL;
    (*Tail)->next = Node;
    *Tail = Node;
    // MaxStart is the largest start in the list, not the start of the tail. With overlapping
    // extents the two differ: after a node starting at 100, one covering 50 to 110 is appended,
    // and MaxStart must remain 100.
    if (Node->extent.target_data > *MaxStart) *MaxStart = Node->extent.target_data;
    return;
  }
  if (*Tail == NULL || Node->extent.target_data > *MaxStart) *MaxStart = Node->extent.target_data;
  // Walks to the first node that starts at or after End. With nodes starting at 0 and 100, a new
  // extent covering 50 to 60 passes the first and is linked before the second.
  DapExtentNode **At = &T->extent_list;
  while (*At != NULL && (*At)->extent.target_data < End) At = &(*At)->next;
  Node->next = *At;
  *At = Node;
  // This happens only for the first node: with a tail present, coming here means some node starts
  // at or after End, so the walk stops before the end of the list.
  if (Node->next == NULL) *Tail = Node;
}

// Builds the extent list from the raw table and needs partition_list filled in, since ownership
// comes from it. On failure, nodes already linked stay in T->extent_list for the caller to free.
static BOOLEAN NewLinkedExtentListFromBuf(DapPartitionTable *T, CONST UINT8 *Extents, UINT32 Count, UINT32 Parts) {
  static CONST CHAR8 Name[] = "NewLinkedExtentListFromBuf";
  if (T->partition_list == NULL || Parts == 0) return FALSE;
  UINT32 *Owners = ExtentOwners(T, Parts, Count);
  if (Owners == NULL) return FALSE;
  DapExtentNode *Tail = NULL;
  UINT64 MaxStart = 0;
  // Every extent's end and the sectors of all extents together stay countable in bytes, so that no size or
  // offset computed from them wraps.
  CONST UINT64 MaxSectors = MAX_UINT64 / DAP_SECTOR_SIZE;
  UINT64 Total = 0;
  BOOLEAN Good = TRUE;
  for (UINT32 i = 0; Good && i < Count; i++) {
    // Assumes failure until the node is linked, so each break below leaves the loop with Good
    // false and still reaches the release of Owners.
    Good = FALSE;
    if (Owners[i] == MAX_UINT32) {
      DEBUG((DEBUG_ERROR, "%a: Extent id %d does not belong to any partition!\n", "GetExtentPartitionId", i));
      break;
    }
    DapExtentNode *Node = static_cast<DapExtentNode *>(AllocateZeroPool(sizeof(DapExtentNode)));
    if (Node == NULL) {
      DEBUG((DEBUG_ERROR, "%a: Out of memory for extent_list!\n", Name));
      break;
    }
    CopyMem(&Node->extent, Extents + static_cast<UINTN>(i) * sizeof(DapExtentEntry), sizeof(DapExtentEntry));
    CONST UINT64 Sectors = Node->extent.num_sectors;
    // Both limits are tested by subtraction, which cannot wrap: Total never exceeds MaxSectors,
    // and the second test runs only once Sectors is known to be no larger than MaxSectors.
    if (Sectors > MaxSectors - Total || Node->extent.target_data > MaxSectors - Sectors) {
      DEBUG((DEBUG_ERROR, "%a: Extent %d of 0x%llx sectors at 0x%llx is out of range!\n", Name, i, Sectors,
             Node->extent.target_data));
      FreePool(Node);
      break;
    }
    Total += Sectors;
    // Only linear extents on the first block device are served: the bytes of any other would be read from the
    // wrong place.
    if (Node->extent.target_type != 0 || Node->extent.target_source != 0) {
      DEBUG((DEBUG_ERROR, "%a: Extent %d of target type %d on block device %d is not served!\n", Name, i,
             Node->extent.target_type, Node->extent.target_source));
      FreePool(Node);
      break;
    }
    // Each partition owns all the extents it names, so its extents are seq 0 to num_extents - 1.
    Node->owner = Owners[i];
    // For a partition whose first extent is 2, table entry 4 gets seq 2. The number keeps the
    // logical order, which the physically ordered list loses.
    Node->seq = i - T->partition_list[Owners[i]].first_extent_index;
    InsertByStart(T, Node, &Tail, &MaxStart);
    Good = TRUE;
  }
  FreePool(Owners);
  return Good;
}

// Expects metadata that has passed validate_metadata, because offsets and counts are used here
// without another bounds check. Partitions must be copied before extents, whose owners are worked
// out from them. On FALSE, T may be partly filled and the caller releases it with DapFreeTable.
BOOLEAN FolkPartitionTableElements(CONST UINT8 *Metadata, DapPartitionTable *T) {
  static CONST CHAR8 Name[] = "FolkPartitionTableElements";
  if (Metadata == NULL || T == NULL) return FALSE;
  CONST DapMetadataHeader *H = reinterpret_cast<CONST DapMetadataHeader *>(Metadata);
  CONST UINT8 *Tables = Metadata + H->header_size;
  UINT32 Parts = H->partitions.num_entries;
  if (Parts > 0) {
    T->partition_list = static_cast<DapPartitionEntry *>(AllocatePool(Parts * sizeof(DapPartitionEntry)));
    if (T->partition_list == NULL) {
      DEBUG((DEBUG_ERROR, "%a: Out of memory for partition_list!\n", Name));
      return FALSE;
    }
    CopyMem(T->partition_list, Tables + H->partitions.offset, Parts * sizeof(DapPartitionEntry));
    for (UINT32 p = 0; p < Parts; p++) {
      // Checked once here, so a group index handed out by PTableGetGroupIdxByPartitionId refers to
      // an existing group. A table with partitions but no groups is refused as well.
      if (T->partition_list[p].group_index >= H->groups.num_entries) {
        DEBUG((DEBUG_ERROR, "%a: Partition %d is in group %d of %d!\n", Name, p, T->partition_list[p].group_index,
               H->groups.num_entries));
        return FALSE;
      }
    }
  }
  if (H->extents.num_entries > 0 &&
      !NewLinkedExtentListFromBuf(T, Tables + H->extents.offset, H->extents.num_entries, Parts)) {
    for (DapExtentNode *n = T->extent_list; n != NULL;) {
      DapExtentNode *next = n->next;
      FreePool(n);
      n = next;
    }
    // Cleared because the caller will still run DapFreeTable on T, which would otherwise free the
    // same nodes twice.
    T->extent_list = NULL;
    DEBUG((DEBUG_ERROR, "%a: Failed in creating extent_list!\n", Name));
    return FALSE;
  }
  if (H->groups.num_entries > 0) {
    T->group_list = static_cast<DapGroupEntry *>(AllocatePool(H->groups.num_entries * sizeof(DapGroupEntry)));
    if (T->group_list == NULL) {
      DEBUG((DEBUG_ERROR, "%a: Out of memory for group_list!\n", Name));
      return FALSE;
    }
    CopyMem(T->group_list, Tables + H->groups.offset, H->groups.num_entries * sizeof(DapGroupEntry));
  }
  if (H->block_devices.num_entries > 0) {
    T->blkdev_list =
        static_cast<DapBlockDeviceEntry *>(AllocatePool(H->block_devices.num_entries * sizeof(DapBlockDeviceEntry)));
    if (T->blkdev_list == NULL) {
      DEBUG((DEBUG_ERROR, "%a: Out of memory for blkdev_list!\n", Name));
      return FALSE;
    }
    CopyMem(T->blkdev_list, Tables + H->block_devices.offset,
            H->block_devices.num_entries * sizeof(DapBlockDeviceEntry));
  }
  return TRUE;
}

// Length bytes at Offset in a new buffer; NULL on a read error or, with *OutOfMemory set, without memory.
static UINT8 *LoadMetadata(CONST DapSuperIo *Super, UINT64 Offset, UINT32 Length, BOOLEAN *OutOfMemory) {
  *OutOfMemory = FALSE;
  if (Length < DAP_HEADER_V10_SIZE) return NULL;
  UINT8 *Buffer = static_cast<UINT8 *>(AllocatePool(Length));
  if (Buffer == NULL) {
    DEBUG((DEBUG_ERROR, "%a: Out of memory for metadata!\n", "LoadMetadata"));
    *OutOfMemory = TRUE;
    return NULL;
  }
  if (EFI_ERROR(Super->Read(Super->Context, Offset, Buffer, Length))) {
    FreePool(Buffer);
    return NULL;
  }
  return Buffer;
}

// Reads and checks one metadata copy in two passes: the header alone, to learn the full size, then
// header and tables together. The caller owns the returned buffer. *Verdict is 1 for a good copy,
// DAP_METADATA_UNCHECKED if memory or hashing failed, and 0 if the copy is bad or unreadable, so a
// caller can tell damage from a lack of resources.
UINT8 *DapLoadCheckedCopy(CONST DapSuperIo *Super, CONST DapGeometry *G, UINT64 Offset, UINT32 *Verdict) {
  UINT32 Unused;
  if (Verdict == NULL) Verdict = &Unused;
  *Verdict = 0;
  UINT8 Header[DAP_HEADER_V12_SIZE];
  // This length puts validate_metadata in header-only mode whatever the version, so the tables
  // digest is left for the second pass.
  UINT32 Length = sizeof(Header);
  if (EFI_ERROR(Super->Read(Super->Context, Offset, Header, sizeof(Header)))) return NULL;
  UINT32 Result = validate_metadata(G, Header, &Length);
  if (Result != 1) {
    *Verdict = Result == DAP_METADATA_UNCHECKED ? DAP_METADATA_UNCHECKED : 0;
    return NULL;
  }
  CONST DapMetadataHeader *H = reinterpret_cast<CONST DapMetadataHeader *>(Header);
  // Cannot overflow, since the header check has already limited header plus tables to the
  // geometry's metadata size.
  UINT32 Whole = H->header_size + H->tables_size;
  BOOLEAN OutOfMemory;
  UINT8 *Metadata = LoadMetadata(Super, Offset, Whole, &OutOfMemory);
  if (Metadata == NULL) {
    if (OutOfMemory) *Verdict = DAP_METADATA_UNCHECKED;
    return NULL;
  }
  // The tables digest is checked too, so that a damaged primary falls back to the backup.
  UINT32 Check = Whole;
  // If the whole copy is exactly as long as the longer header, validate_metadata would take it for
  // a header alone and skip the tables, so that length goes to the other branch.
  if (H->tables_size != 0 && Whole != DAP_HEADER_V12_SIZE) {
    Result = validate_metadata(G, Metadata, &Check);
  } else if (H->tables_size != 0) {
    // A 10.0/10.1 header with 128 bytes of tables reads like a whole 10.2 header; check its tables directly.
    UINT8 Digest[SHA256_DIGEST_SIZE];
    if (!Sha256Digest(Metadata + H->header_size, H->tables_size, Digest)) {
      Result = DAP_METADATA_UNCHECKED;
    } else if (CompareMem(Digest, H->tables_digest, sizeof(Digest)) != 0) {
      DEBUG((DEBUG_ERROR, "%a: table SHA256 digest does not match!\n", "validate_metadata"));
      Result = 0;
    }
  }
  if (Result != 1) {
    *Verdict = Result == DAP_METADATA_UNCHECKED ? DAP_METADATA_UNCHECKED : 0;
    FreePool(Metadata);
    return NULL;
  }
  *Verdict = 1;
  return Metadata;
}

// Opens the metadata of one slot from the super device and returns its handle, or -1. The checks
// run from the outside in: reserved area, both geometry copies, room for the metadata, the slot
// number, and then the slot's primary copy with its backup as fallback.
INT32 PartitionTableOpen(CONST DapSuperIo *Super, INT32 Slot) {
  static CONST CHAR8 Name[] = "PartitionTableOpen";
  DapPartitionTable *T = static_cast<DapPartitionTable *>(AllocateZeroPool(sizeof(DapPartitionTable)));
  if (T == NULL) {
    DEBUG((DEBUG_ERROR, "%a: Out of memory for DapPartitionTable!\n", Name));
    return -1;
  }
  UINT8 *Block = static_cast<UINT8 *>(AllocatePool(DAP_RESERVED_SIZE));
  INT32 Result = -1;
  if (Block == NULL) {
    DEBUG((DEBUG_ERROR, "%a: Out of memory for reserved space!\n", Name));
    DapFreeTable(T);
    return -1;
  }
  // Runs once; each break leads to the common cleanup below, where Result is still -1 unless the
  // table was stored.
  do {
    if (Super->Size < DAP_METADATA_OFFSET) {
      DEBUG((DEBUG_ERROR, "%a: super too small (0x%llx)!\n", Name, Super->Size));
      break;
    }
    if (EFI_ERROR(Super->Read(Super->Context, 0, Block, DAP_RESERVED_SIZE))) break;
    BOOLEAN Empty = TRUE;
    for (UINT32 i = 0; i < DAP_RESERVED_SIZE; i++) Empty = Empty && Block[i] == 0;
    if (!Empty) {
      DEBUG((DEBUG_ERROR, "%a: reserved area not empty!\n", Name));
      break;
    }
    DapGeometry Backup;
    if (EFI_ERROR(Super->Read(Super->Context, DAP_PRIMARY_GEOMETRY_OFFSET, Block, DAP_RESERVED_SIZE))) break;
    CopyMem(&T->geometry, Block, sizeof(DapGeometry));
    // Clears the primary bytes so they cannot stand in for the backup: a read that reported
    // success without filling the buffer would otherwise compare the primary with itself.
    ZeroMem(Block, DAP_RESERVED_SIZE);
    if (EFI_ERROR(Super->Read(Super->Context, DAP_BACKUP_GEOMETRY_OFFSET, Block, DAP_RESERVED_SIZE))) break;
    CopyMem(&Backup, Block, sizeof(DapGeometry));
    if (CompareMem(&Backup, &T->geometry, sizeof(DapGeometry)) != 0) {
      DEBUG((DEBUG_ERROR, "%a: primary geometry mismatch with backup geometry!\n", Name));
      break;
    }
    if (!validate_geometry(&T->geometry)) {
      DEBUG((DEBUG_ERROR, "%a: Failed in validating geometry!\n", Name));
      break;
    }
    UINT64 M = T->geometry.geo_meta_size;
    UINT64 N = T->geometry.geo_meta_slot_count;
    // The area holds N primary copies followed by N backups, each of M bytes. With N of 2 and M of
    // 65536 that is 262144 bytes; slot 1 has its primary at 65536 and its backup at 196608 from
    // the start of the area.
    if (DAP_METADATA_OFFSET + 2 * N * M > Super->Size) {
      DEBUG((DEBUG_ERROR, "%a: geometry needs 0x%llx bytes, super has 0x%llx!\n", Name, DAP_METADATA_OFFSET + 2 * N * M,
             Super->Size));
      break;
    }
    // Also stops the -1 that SlotSuffixToIndex gives for an unknown slot, before Slot enters the
    // unsigned offset arithmetic.
    if (Slot < 0 || static_cast<UINT64>(Slot) >= N) {
      DEBUG((DEBUG_ERROR, "%a: Cannot determine current slot (%d)!\n", "ValidateMetadataAndLoad", Slot));
      break;
    }
    UINT8 *Metadata = DapLoadCheckedCopy(Super, &T->geometry, DAP_METADATA_OFFSET + Slot * M, NULL);
    if (Metadata == NULL) {
      DEBUG((DEBUG_ERROR, "%a: Failed in validating slot %d metadata!\n", "ValidateMetadataAndLoad", Slot));
      Metadata = DapLoadCheckedCopy(Super, &T->geometry, DAP_METADATA_OFFSET + (N + Slot) * M, NULL);
      if (Metadata == NULL) {
        DEBUG((DEBUG_ERROR, "%a: Failed in validating slot %d backup metadata!\n", "ValidateMetadataAndLoad", Slot));
        break;
      }
    }
    // From here T owns the buffer, so a failure in either step below releases it through
    // DapFreeTable.
    T->metadata = Metadata;
    if (!FolkPartitionTableElements(Metadata, T)) break;
    Result = DapStoreTable(T);
  } while (FALSE);
  FreePool(Block);
  // Covers the failed checks and also a full table array, where DapStoreTable has not taken
  // ownership.
  if (Result < 0) DapFreeTable(T);
  return Result;
}

// Opens a table from an image in memory: the geometry at the start, one metadata copy after
// DAP_RESERVED_SIZE bytes. There is no backup to fall back on, so a hash that cannot be computed
// fails the open just like a mismatch.
INT32 EmptyPartitionTableOpen(CONST UINT8 *Image, UINTN ImageSize) {
  static CONST CHAR8 Name[] = "EmptyPartitionTableOpen";
  if (Image == NULL || ImageSize <= DAP_RESERVED_SIZE) return -1;
  if (!validate_geometry(reinterpret_cast<CONST DapGeometry *>(Image))) {
    DEBUG((DEBUG_ERROR, "%a: Failed in validating geometry!\n", Name));
    return -1;
  }
  CONST DapGeometry *G = reinterpret_cast<CONST DapGeometry *>(Image);
  UINTN Rest = ImageSize - DAP_RESERVED_SIZE;
  // An image may be padded beyond the metadata, while validate_metadata refuses a length above the
  // geometry's metadata size.
  if (Rest > G->geo_meta_size) Rest = G->geo_meta_size;
  UINT32 Length = static_cast<UINT32>(Rest);
  // Only whole metadata (header and tables, both digests) is taken: a length that is just a header's would let
  // the tables be read past the image.
  CONST DapMetadataHeader *H = reinterpret_cast<CONST DapMetadataHeader *>(Image + DAP_RESERVED_SIZE);
  if (validate_metadata(G, Image + DAP_RESERVED_SIZE, &Length) != 1 ||
      static_cast<UINT64>(H->header_size) + H->tables_size > Rest) {
    DEBUG((DEBUG_ERROR, "%a: Failed in validating metadata!\n", Name));
    return -1;
  }
  // In header-only mode Length comes back as the header size. For a 10.0 header with 256 bytes
  // left, of which 128 are the header, it returns as 128 and the tables are hashed here. After a
  // full check Length still equals Rest.
  if (H->tables_size != 0 && Length != static_cast<UINT32>(Rest)) {
    // Header-only mode answered: check the tables digest over the bytes the image holds.
    UINT8 Digest[SHA256_DIGEST_SIZE];
    if (!Sha256Digest(Image + DAP_RESERVED_SIZE + H->header_size, H->tables_size, Digest) ||
        CompareMem(Digest, H->tables_digest, sizeof(Digest)) != 0) {
      DEBUG((DEBUG_ERROR, "%a: Failed in validating metadata!\n", Name));
      return -1;
    }
  }
  DapPartitionTable *T = static_cast<DapPartitionTable *>(AllocateZeroPool(sizeof(DapPartitionTable)));
  if (T == NULL) {
    DEBUG((DEBUG_ERROR, "%a: Out of memory for DapPartitionTable!\n", Name));
    return -1;
  }
  CopyMem(&T->geometry, Image, sizeof(DapGeometry));
  UINT32 Whole = H->header_size + H->tables_size;
  T->metadata = static_cast<UINT8 *>(AllocatePool(Whole));
  if (T->metadata == NULL) {
    DEBUG((DEBUG_ERROR, "%a: Out of memory for metadata!\n", Name));
    DapFreeTable(T);
    return -1;
  }
  // The table keeps its own copy, so the caller may release Image after the open.
  CopyMem(T->metadata, H, Whole);
  INT32 Index = -1;
  if (!FolkPartitionTableElements(T->metadata, T) || (Index = DapStoreTable(T)) < 0) {
    DapFreeTable(T);
    return -1;
  }
  return Index;
}

// Frees the table and clears its slot, so the handle may be given out again by a later open.
// Unlike DapTableAt, it does not demand metadata.
VOID PartitionTableClose(INT32 Table) {
  if (Table < 0 || Table >= DAP_MAX_TABLES || mTables[Table] == NULL) {
    DEBUG((DEBUG_ERROR, "%a: Partition table (0x%x) not found!\n", "PartitionTableClose", Table));
    return;
  }
  DapFreeTable(mTables[Table]);
  mTables[Table] = NULL;
}

// Hands out the whole table, not just the geometry inside it. The array still owns it, so the
// caller must not free it.
DapPartitionTable *PTableGetGeometry(INT32 Table) { return DapTableAt(Table, "PTableGetGeometry"); }

DapMetadataHeader *PTableGetHeader(INT32 Table) {
  DapPartitionTable *T = DapTableAt(Table, "PTableGetHeader");
  return T == NULL ? NULL : HeaderOf(T);
}

UINT32 PTableGetPartitionCount(INT32 Table) {
  DapPartitionTable *T = DapTableAt(Table, "PTableGetPartitionCount");
  return T == NULL ? 0 : HeaderOf(T)->partitions.num_entries;
}

// The index is signed, so negatives are rejected before the cast. The result points into the live
// table: writes through it change the table, and it is valid only until close or restore.
DapPartitionEntry *PTableGetPartitionAt(INT32 Table, INT32 Index) {
  DapPartitionTable *T = DapTableAt(Table, "PTableGetPartitionAt");
  if (T == NULL) return NULL;
  UINT32 Count = HeaderOf(T)->partitions.num_entries;
  if (Index < 0 || static_cast<UINT32>(Index) >= Count) {
    DEBUG((DEBUG_ERROR, "%a: Index %d Out of range %d!\n", "PTableGetPartitionAt", Index, Count));
    return NULL;
  }
  return &T->partition_list[Index];
}

// Adds up the extents the partition owns; one without extents gives 0. The limit on total sectors
// applied at load keeps the products and the sum from wrapping.
static UINT64 PartitionBytes(DapPartitionTable *T, UINT32 Index) {
  UINT64 Sum = 0;
  for (DapExtentNode *n = T->extent_list; n != NULL; n = n->next) {
    if (n->owner == Index) Sum += n->extent.num_sectors * DAP_SECTOR_SIZE;
  }
  return Sum;
}

UINT64 PTableGetPartitionSize(INT32 Table, UINT32 Index) {
  DapPartitionTable *T = DapTableAt(Table, "PTableGetPartitionSize");
  if (T == NULL) return 0;
  UINT32 Count = HeaderOf(T)->partitions.num_entries;
  if (Index >= Count) {
    DEBUG((DEBUG_ERROR, "%a: Index %d Out of range %d!\n", "PTableGetPartitionSize", Index, Count));
    return 0;
  }
  return PartitionBytes(T, Index);
}

// Translates a byte offset in a partition to one in super, and tells how many bytes follow
// contiguously from there. To cover a longer range, callers repeat the call after each run.
BOOLEAN PTableGetPartitionOffsetAt(INT32 Table, UINT32 Index, UINT64 Offset, UINT64 *SuperOffset, UINT64 *RunLength) {
  static CONST CHAR8 Name[] = "PTableGetPartitionOffsetAt";
  DapPartitionTable *T = DapTableAt(Table, Name);
  if (T == NULL) return FALSE;
  if (SuperOffset == NULL || RunLength == NULL) {
    DEBUG((DEBUG_ERROR, "%a: Invalid parameter!\n", Name));
    return FALSE;
  }
  UINT32 Count = HeaderOf(T)->partitions.num_entries;
  if (Index >= Count) {
    DEBUG((DEBUG_ERROR, "%a: Index %d Out of range %d!\n", Name, Index, Count));
    return FALSE;
  }
  // The partition's extents in table order: seq 0, 1, ...
  UINT64 L = 0;
  // The list is in physical order, so each seq is searched from its head. Numbering has no gaps,
  // and the first missing seq therefore marks the partition's end.
  for (UINT32 Seq = 0;; Seq++) {
    DapExtentNode *Node = NULL;
    for (DapExtentNode *n = T->extent_list; n != NULL && Node == NULL; n = n->next) {
      if (n->owner == Index && n->seq == Seq) Node = n;
    }
    if (Node == NULL) break;
    UINT64 Bytes = Node->extent.num_sectors * DAP_SECTOR_SIZE;
    // With extents of 4096 and 8192 bytes, offset 5000 passes the first and lands 904 bytes into
    // the second, leaving a run of 7288. An extent of zero sectors cannot match.
    if (Offset >= L && Offset - L < Bytes) {
      *SuperOffset = Offset - L + Node->extent.target_data * DAP_SECTOR_SIZE;
      *RunLength = Bytes - (Offset - L);
      return TRUE;
    }
    L += Bytes;
  }
  DEBUG((DEBUG_ERROR, "%a: Offset out of partition range!\n", Name));
  return FALSE;
}

UINT32 PTableGetGroupIdxByPartitionId(INT32 Table, UINT32 Index) {
  DapPartitionTable *T = DapTableAt(Table, "PTableGetGroupIdxByPartitionId");
  if (T == NULL || Index >= HeaderOf(T)->partitions.num_entries) return MAX_UINT32;
  return T->partition_list[Index].group_index;
}

UINT32 PTableGetGroupIdxByName(INT32 Table, CONST CHAR8 *Name) {
  static CONST CHAR8 Op[] = "PTableGetGroupIdxByName";
  DapPartitionTable *T = DapTableAt(Table, Op);
  if (T == NULL || Name == NULL) return MAX_UINT32;
  UINTN Length = AsciiStrLen(Name);
  for (UINT32 g = 0; g < HeaderOf(T)->groups.num_entries; g++) {
    CONST CHAR8 *G = T->group_list[g].name;
    // A name that fills the field has no terminator, so the byte after it is tested only for
    // shorter ones. That test keeps "main" from matching "main_a", and the length test comes first
    // to keep the comparison inside the field.
    if (Length <= DAP_NAME_SIZE && CompareMem(G, Name, Length) == 0 && (Length == DAP_NAME_SIZE || G[Length] == 0)) {
      return g;
    }
  }
  DEBUG((DEBUG_ERROR, "%a: Group name %a not found!\n", Op, Name));
  return MAX_UINT32;
}

DapBlockDeviceEntry *PTableGetBlkdevAt(INT32 Table, UINT32 Index) {
  DapPartitionTable *T = DapTableAt(Table, "PTableGetBlkdevAt");
  if (T == NULL) return NULL;
  UINT32 Count = HeaderOf(T)->block_devices.num_entries;
  if (Index >= Count) {
    DEBUG((DEBUG_ERROR, "%a: Index %d Out of range %d!\n", "PTableGetBlkdevAt", Index, Count));
    return NULL;
  }
  return T->blkdev_list == NULL ? NULL : &T->blkdev_list[Index];
}

UINT64 PTableGetGroupSize(INT32 Table, UINT32 Group) {
  DapPartitionTable *T = DapTableAt(Table, "PTableGetGroupSize");
  if (T == NULL || Group >= HeaderOf(T)->groups.num_entries) return 0;
  // One walk of the extents: each extent counts for its owner's group.
  UINT32 Parts = HeaderOf(T)->partitions.num_entries;
  UINT64 Sum = 0;
  for (DapExtentNode *n = T->extent_list; n != NULL; n = n->next) {
    if (n->owner < Parts && T->partition_list[n->owner].group_index == Group) {
      Sum += n->extent.num_sectors * DAP_SECTOR_SIZE;
    }
  }
  return Sum;
}

// Returns the stored limit as it is, so 0 can mean either a group without a limit or a bad handle
// or index.
UINT64 PTableGetGroupMaxSize(INT32 Table, UINT32 Group) {
  DapPartitionTable *T = DapTableAt(Table, "PTableGetGroupMaxSize");
  if (T == NULL || Group >= HeaderOf(T)->groups.num_entries) return 0;
  return T->group_list[Group].maximum_size;
}

// Gives the room left under the group's limit: a limit of 1000 with 300 in use leaves 700. A limit
// of 0 means unlimited and yields MAX_UINT64, while a bad handle or index, or an overfull group,
// yields 0.
UINT64 PTableGetGroupFreeSize(INT32 Table, UINT32 Group) {
  DapPartitionTable *T = DapTableAt(Table, "PTableGetGroupFreeSize");
  if (T == NULL || Group >= HeaderOf(T)->groups.num_entries) return 0;
  UINT64 Max = T->group_list[Group].maximum_size;
  if (Max == 0) return MAX_UINT64;
  UINT64 Used = PTableGetGroupSize(Table, Group);
  if (Used > Max) {
    DEBUG((DEBUG_ERROR, "%a: Group size 0x%llx > group max size 0x%llx!\n", "PTableGetGroupFreeSize", Used, Max));
    return 0;
  }
  return Max - Used;
}

BOOLEAN PTableIsVirtualABEnabled(INT32 Table) {
  DapPartitionTable *T = DapTableAt(Table, "PTableIsVirtualABEnabled");
  if (T == NULL) return FALSE;
  DapMetadataHeader *H = HeaderOf(T);
  UINT32 V = static_cast<UINT32>(H->major_version) << 16 | H->minor_version;
  // The flag bit counts only from version 10.2 on; for 10.0 and 10.1 the answer is FALSE whatever
  // the flags field holds.
  return V > 0xA0001 && (H->flags & 1) != 0;
}

// Uses the first nonzero group limit in table order as the limit for the whole device; later
// groups are not compared or added.
UINT64 PTableGetVABMaxSize(INT32 Table) {
  if (!PTableIsVirtualABEnabled(Table)) {
    DEBUG((DEBUG_ERROR, "%a: Virtual AB not enabled!\n", "PTableGetVABMaxSize"));
    return 0;
  }
  // Direct access is fine here, because PTableIsVirtualABEnabled returns TRUE only after
  // DapTableAt has accepted the handle.
  DapPartitionTable *T = mTables[Table];
  for (UINT32 g = 0; g < HeaderOf(T)->groups.num_entries; g++) {
    if (T->group_list[g].maximum_size != 0) return T->group_list[g].maximum_size;
  }
  DEBUG((DEBUG_ERROR, "%a: All group are 0 size!\n", "PTableGetVABMaxSize"));
  return 0;
}

// Sums the extents of the whole table, whichever partition or group owns them, to match the single
// limit from PTableGetVABMaxSize.
UINT64 PTableGetVABSize(INT32 Table) {
  if (!PTableIsVirtualABEnabled(Table)) {
    DEBUG((DEBUG_ERROR, "%a: Virtual AB not enabled!\n", "PTableGetVABSize"));
    return 0;
  }
  UINT64 Sum = 0;
  for (DapExtentNode *n = mTables[Table]->extent_list; n != NULL; n = n->next) {
    Sum += n->extent.num_sectors * DAP_SECTOR_SIZE;
  }
  return Sum;
}

// If Virtual AB is off or the handle is bad, both values are 0 and so is the result. If no group
// has a limit the result is 0 too, not MAX_UINT64 as in PTableGetGroupFreeSize.
UINT64 PTableGetVABFreeSize(INT32 Table) {
  UINT64 Max = PTableGetVABMaxSize(Table);
  UINT64 Used = PTableGetVABSize(Table);
  if (Used > Max) {
    DEBUG((DEBUG_ERROR, "%a: Size 0x%llx > MaxSize 0x%llx!\n", "PTableGetVABFreeSize", Used, Max));
    return 0;
  }
  return Max - Used;
}
