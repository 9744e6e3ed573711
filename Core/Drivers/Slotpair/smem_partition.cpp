// The partitioned layout: a table of contents in the region's last page and one private heap per pair of
// processors. In each heap, uncached items grow upward from the partition header, cached items downward from the
// partition's end; the two never share a page.
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/CpuLib.h>
#include <Library/DebugLib.h>

#include "smem_internal.h"

#define SMEM_SOURCE "smem_partition"

#define SMEM_PARTITION_HEADER_SIZE ((UINT32)sizeof(SmemPartitionHeader))
#define SMEM_ITEM_HEADER_SIZE ((UINT32)sizeof(SmemItemHeader))
#define SMEM_TOC_VERSION 1u

// The header area of a cached item: the item header rounded up to whole cache lines.
static UINT32 HeaderArea(UINT32 CacheLine) { return CacheLine * ((CacheLine + 15) / CacheLine); }

static UINT64 RoundUp(UINT64 Value, UINT64 Unit) { return (Value + Unit - 1) / Unit * Unit; }

// Item headers are read and written without assuming their alignment: a damaged heap may place them anywhere.
static VOID ReadItem(CONST UINT8 *At, SmemItemHeader *Item) { CopyMem(Item, At, sizeof(*Item)); }
static VOID WriteItem(UINT8 *At, CONST SmemItemHeader *Item) { CopyMem(At, Item, sizeof(*Item)); }

// Where the partition of a record lies in the region, for messages.
static UINT64 RegionOffset(CONST SmemPartitionRecord *Record, UINT64 Offset) {
  return (UINT64)((UINT8 *)Record->Header - gSmemState.Base) + Offset;
}

static INT32 SelectRecord(UINT32 Host, SmemPartitionRecord **Record) {
  if (Host != SMEM_HOST_ANY && Host >= SMEM_PARTITION_RECORDS) {
    return SMEM_STATUS_INVALID_PARAM;
  }
  *Record = &gSmemState.Partitions[Host == SMEM_HOST_ANY ? 0 : Host];
  return SMEM_STATUS_SUCCESS;
}

// Checks the item whose header lies at Offset of the partition. Room is what its part of the heap leaves it from
// there (uncached: up to the free uncached offset; cached: down to the free cached offset, counted from the end
// of its header area). On success the item's total size is returned and *Remaining shrinks by it; a damaged item
// is reported and answers 0.
static UINT64 CheckItem(CONST SmemPartitionRecord *Record, UINT64 Offset, BOOLEAN Cached, UINT64 Room,
                        UINT64 *Remaining, SmemItemHeader *Item) {
  UINT32 Area = HeaderArea(Record->CacheLine);
  UINT64 Span = Cached ? Area : SMEM_ITEM_HEADER_SIZE;
  if (Room < Span) {
    DEBUG((DEBUG_ERROR, "Invalid SMEM item size. Total size: %d, remaining: %d\n", (UINT32)Span, (UINT32)Room));
    return 0;
  }
  ReadItem((CONST UINT8 *)Record->Header + Offset, Item);
  if (Item->Canary != SMEM_ITEM_CANARY) {
    DEBUG((DEBUG_ERROR, "Invalid SMEM canary 0x%X at location 0x%X\n", Item->Canary,
           (UINT32)RegionOffset(Record, Offset)));
    return 0;
  }
  // Item sizes are whole multiples of 8, so the size a lookup answers never reaches past the item's data.
  if (Item->Size > Record->Size || (Item->Size % 8) != 0) {
    DEBUG((DEBUG_ERROR, "Invalid SMEM item size:%d, Partition size:%d smem_type:0x%04X.\n", Item->Size,
           Record->Size, Item->Type));
    return 0;
  }
  UINT32 HeaderPadding = Cached ? Area - SMEM_ITEM_HEADER_SIZE : 0;
  UINT64 Total = (UINT64)Item->Size + HeaderPadding + SMEM_ITEM_HEADER_SIZE;
  if (Total > *Remaining || Total > Room) {
    DEBUG((DEBUG_ERROR, "Invalid SMEM item size. Total size: %d, remaining: %d\n", (UINT32)Total,
           (UINT32)(Total > *Remaining ? *Remaining : Room)));
    return 0;
  }
  if (Item->DataPadding > Item->Size) {
    DEBUG((DEBUG_ERROR, "Invalid padding data size:%d, size_item:%d smem_type:0x%04X.\n", Item->DataPadding,
           Item->Size, Item->Type));
    return 0;
  }
  if (Item->HeaderPadding != HeaderPadding) {
    DEBUG((DEBUG_ERROR, "Invalid SMEM header padding:%d, expected:%d smem_type:0x%04X.\n", Item->HeaderPadding,
           HeaderPadding, Item->Type));
    return 0;
  }
  *Remaining -= Total;
  return Total;
}

// Looks the request's item up in the record's partition: SUCCESS with its address, size and flags, NOT_FOUND,
// OUT_OF_RESOURCES for invalid heap pointers, CORRUPT for a damaged item.
static INT32 LookUp(SmemPartitionRecord *Record, SmemExtRequest *Request) {
  UINT32 FreeUncached = Record->Header->FreeUncached;
  UINT32 FreeCached = Record->Header->FreeCached;
  if (FreeUncached > FreeCached || FreeUncached > Record->Size || FreeCached > Record->Size ||
      FreeUncached < SMEM_PARTITION_HEADER_SIZE) {
    DEBUG((DEBUG_ERROR, "Invalid SMEM heap pointers. Uncached: 0x%X, cached: 0x%X\n", FreeUncached, FreeCached));
    return SMEM_STATUS_OUT_OF_RESOURCES;
  }
  Record->FreeUncached = FreeUncached;
  Record->FreeCached = FreeCached;
  UINT64 Remaining = Record->Size - SMEM_PARTITION_HEADER_SIZE;
  SmemItemHeader Item;

  Record->UncachedLimit = (UINT32)RoundUp(FreeUncached, SMEM_PAGE_SIZE);
  for (UINT64 Offset = SMEM_PARTITION_HEADER_SIZE; Offset < FreeUncached;) {
    UINT64 Total = CheckItem(Record, Offset, FALSE, FreeUncached - Offset, &Remaining, &Item);
    if (Total == 0) {
      return SMEM_STATUS_CORRUPT;
    }
    if (Item.Type == Request->Type) {
      Request->Address = (UINT8 *)Record->Header + Offset + SMEM_ITEM_HEADER_SIZE;
      Request->Size = (UINT32)RoundUp(Item.Size - Item.DataPadding, 8);
      Request->Flags &= ~SMEM_FLAG_CACHED;
      return SMEM_STATUS_SUCCESS;
    }
    Offset += Total;
  }

  Record->CachedLimit = FreeCached / SMEM_PAGE_SIZE * SMEM_PAGE_SIZE;
  UINT32 Area = HeaderArea(Record->CacheLine);
  for (INT64 Offset = (INT64)Record->Size - Area; Offset >= (INT64)FreeCached;) {
    UINT64 Total = CheckItem(Record, (UINT64)Offset, TRUE, (UINT64)Offset + Area - FreeCached, &Remaining, &Item);
    if (Total == 0) {
      return SMEM_STATUS_CORRUPT;
    }
    if (Item.Type == Request->Type) {
      Request->Address = (UINT8 *)Record->Header + Offset - Item.Size;
      Request->Size = (UINT32)RoundUp(Item.Size - Item.DataPadding, 8);
      Request->Flags |= SMEM_FLAG_CACHED;
      return SMEM_STATUS_SUCCESS;
    }
    Offset -= (INT64)Total;
  }
  return SMEM_STATUS_NOT_FOUND;
}

INT32 SmemPartitionExtGetAddr(SmemExtRequest *Request) {
  SmemPartitionRecord *Record = NULL;
  INT32 Status = SelectRecord(Request->Host, &Record);
  if (Status != SMEM_STATUS_SUCCESS) {
    return Status;
  }
  if (Record->Header == NULL) {
    Request->Address = NULL;
    return SMEM_STATUS_NOT_FOUND;
  }
  return LookUp(Record, Request);
}

INT32 SmemPartitionExtAlloc(SmemExtRequest *Request) {
  SmemPartitionRecord *Record = NULL;
  INT32 Status = SelectRecord(Request->Host, &Record);
  if (Status != SMEM_STATUS_SUCCESS) {
    return Status;
  }
  if (Request->Type >= gSmemState.MaxItems || Request->Size == 0 || Request->Size > gSmemState.Size) {
    return SMEM_STATUS_INVALID_PARAM;
  }
  if (Record->Header == NULL) {
    Request->Address = NULL;
    return SMEM_STATUS_OUT_OF_RESOURCES;
  }
  BOOLEAN Cached = (Request->Flags & SMEM_FLAG_CACHED) != 0;
  UINT32 Size = Request->Size;
  UINT64 Rounded = RoundUp(Size, 8);
  UINT32 Area = HeaderArea(Record->CacheLine);
  UINT64 Data = Cached ? RoundUp(Size, Record->CacheLine) : Rounded;
  UINT64 Total = Cached ? Data + Area : Rounded + SMEM_ITEM_HEADER_SIZE;

  Status = LookUp(Record, Request);
  if (Status == SMEM_STATUS_SUCCESS) {
    return Request->Size == Rounded ? SMEM_STATUS_SUCCESS : SMEM_STATUS_SIZE_MISMATCH;
  }
  if (Status != SMEM_STATUS_NOT_FOUND) {
    return Status;
  }

  SmemItemHeader Item;
  ZeroMem(&Item, sizeof(Item));
  Item.Canary = SMEM_ITEM_CANARY;
  Item.Type = (UINT16)Request->Type;
  Item.Size = (UINT32)Data;
  Item.DataPadding = (UINT16)(Data - Size);
  UINT8 *Partition = (UINT8 *)Record->Header;
  if (!Cached) {
    // The room up to the cached limit; none when the free offset has already passed it.
    if (Record->FreeUncached > Record->CachedLimit || Total > Record->CachedLimit - Record->FreeUncached) {
      return SMEM_STATUS_OUT_OF_RESOURCES;
    }
    WriteItem(Partition + Record->FreeUncached, &Item);
    Request->Address = Partition + Record->FreeUncached + SMEM_ITEM_HEADER_SIZE;
    Request->Size = (UINT32)Rounded;
    Record->FreeUncached += (UINT32)Total;
    Record->Header->FreeUncached = Record->FreeUncached;
    Record->UncachedLimit = (UINT32)RoundUp(Record->FreeUncached, SMEM_PAGE_SIZE);
    Record->UncachedCount++;
  } else {
    // The room down to the uncached limit; none when the free offset has already passed it.
    if (Record->UncachedLimit > Record->FreeCached || Total > Record->FreeCached - Record->UncachedLimit) {
      return SMEM_STATUS_OUT_OF_RESOURCES;
    }
    Item.HeaderPadding = (UINT16)(Area - SMEM_ITEM_HEADER_SIZE);
    UINT32 Start = Record->FreeCached - (UINT32)Total;
    WriteItem(Partition + Record->FreeCached - Area, &Item);
    Request->Address = Partition + Start;
    Request->Size = (UINT32)Rounded;
    Record->FreeCached = Start;
    Record->Header->FreeCached = Record->FreeCached;
    Record->CachedLimit = Record->FreeCached / SMEM_PAGE_SIZE * SMEM_PAGE_SIZE;
    Record->CachedCount++;
  }
  MemoryFence();
  return SMEM_STATUS_SUCCESS;
}

static VOID *PartitionAlloc(UINT32 Type, UINT32 Size) {
  if (Type <= SMEM_FIXED_TAG_LAST) {
    DEBUG((DEBUG_ERROR, "Fixed buffer allocation not supported in new SMEM version\n"));
    return NULL;
  }
  SmemExtRequest Request = {SMEM_HOST_ANY, Type, Size, NULL, 0};
  return SmemPartitionExtAlloc(&Request) == SMEM_STATUS_SUCCESS ? Request.Address : NULL;
}

static VOID *PartitionGetAddr(UINT32 Type, UINT32 *Size) {
  SmemExtRequest Request = {SMEM_HOST_ANY, Type, 0, NULL, 0};
  INT32 Status = SmemPartitionExtGetAddr(&Request);
  *Size = Status == SMEM_STATUS_SUCCESS ? Request.Size : 0;
  return Status == SMEM_STATUS_SUCCESS ? Request.Address : NULL;
}

CONST SmemLayoutOps gSmemPartitionOps = {PartitionAlloc, PartitionGetAddr, SmemPartitionExtAlloc,
                                         SmemPartitionExtGetAddr};

// The record a table entry belongs to on this processor, or -1 when it is another pair's.
static INT32 RecordOf(CONST SmemTocEntry *Entry) {
  UINT32 Index;
  if (Entry->Host0 == SMEM_COMMON_HOST && Entry->Host1 == SMEM_COMMON_HOST) {
    Index = 0;
  } else if (Entry->Host0 == 0) {
    Index = Entry->Host1;
  } else if (Entry->Host1 == 0) {
    Index = Entry->Host0;
  } else {
    return -1;
  }
  return Index < SMEM_PARTITION_RECORDS ? (INT32)Index : -1;
}

VOID SmemPartitionInit(VOID) {
  ZeroMem(gSmemState.Partitions, sizeof(gSmemState.Partitions));
  UINT32 TocOffset = gSmemState.Size - SMEM_TOC_SIZE;
  CONST SmemToc *Toc = (CONST SmemToc *)(gSmemState.Base + TocOffset);
  if (Toc->Identifier != SMEM_TOC_ID) {
    return;
  }
  if (Toc->Version != SMEM_TOC_VERSION) {
    SMEM_FATAL("Assertion SMEM_READ_SMEM_4(&toc->version) == 1 failed\n");
  }
  UINT32 Count = Toc->NumEntries;
  if (Count > SMEM_MAX_PARTITIONS) {
    SMEM_FATAL("Assertion SMEM_READ_SMEM_4(&toc->num_entries) <= SMEM_MAX_PARTITIONS failed\n");
  }
  CONST SmemTocEntry *Entries = (CONST SmemTocEntry *)(Toc + 1);
  for (UINT32 Index = 0; Index < Count; Index++) {
    SmemTocEntry Entry;
    CopyMem(&Entry, &Entries[Index], sizeof(Entry));
    INT32 RecordIndex = RecordOf(&Entry);
    if (RecordIndex < 0 || Entry.Size == 0) {
      continue;
    }
    // The partition must lie between the region header and the table of contents before anything of it is
    // read.
    if ((((UINTN)gSmemState.Base + Entry.Offset) & (SMEM_PAGE_SIZE - 1)) != 0) {
      SMEM_FATAL("Assertion ((unsigned int)hdr & SMEM_PAGE_ALIGN_MASK) == 0 failed\n");
    }
    if (Entry.Offset == 0) {
      SMEM_FATAL("Assertion partition_offset > 0 failed\n");
    }
    if (Entry.Offset >= TocOffset) {
      SMEM_FATAL("Assertion partition_offset < smem_size - SMEM_TOC_SIZE failed\n");
    }
    if (Entry.Size < SMEM_PARTITION_HEADER_SIZE || Entry.Size > TocOffset - Entry.Offset) {
      SMEM_FATAL("Assertion partition_offset + partition_size <= smem_size - SMEM_TOC_SIZE failed\n");
    }
    // Cache lines are whole multiples of 8 bytes and at most a page, so cached items stay 8-byte multiples.
    if (Entry.CacheLine == 0 || (Entry.CacheLine % 8) != 0 || Entry.CacheLine > SMEM_PAGE_SIZE) {
      SMEM_FATAL("Assertion size_cacheline > 0 && size_cacheline %% 8 == 0 && size_cacheline <= SMEM_PAGE_SIZE "
                 "failed\n");
    }
    SmemPartitionHeader *Header = (SmemPartitionHeader *)(gSmemState.Base + Entry.Offset);
    if (Header->Identifier != SMEM_PARTITION_ID) {
      SMEM_FATAL("Assertion hdr->identifier == SMEM_PARTITION_HEADER_ID failed\n");
    }
    if (Header->Size != Entry.Size) {
      DEBUG((DEBUG_ERROR, "Invalid partition size(%d). Actual partition size:%d,host0:0x%04X, host1:0x%04X.\n",
             Header->Size, Entry.Size, Entry.Host0, Entry.Host1));
      continue;
    }
    SmemPartitionRecord *Record = &gSmemState.Partitions[RecordIndex];
    Record->Header = Header;
    Record->Size = Entry.Size;
    Record->CacheLine = Entry.CacheLine;
    Record->FreeUncached = SMEM_PARTITION_HEADER_SIZE;
    Record->FreeCached = Entry.Size;
    Record->UncachedLimit = SMEM_PAGE_SIZE;
    Record->CachedLimit = Entry.Size;
    Record->UncachedCount = 0;
    Record->CachedCount = 0;
    SmemExtRequest Probe = {(UINT32)RecordIndex, 0, 0, NULL, 0};
    INT32 Status = LookUp(Record, &Probe);
    if (Status != SMEM_STATUS_SUCCESS && Status != SMEM_STATUS_NOT_FOUND) {
      SMEM_FATAL("SMEM Partition %d init failed with status 0x%x\n", RecordIndex, Status);
    }
  }
}
