// What the four source files of the SMEM library share: the region's records, the library state and the fatal
// report. All SMEM fields are little-endian.
#pragma once
#include <Uefi.h>

#include "smem.h"

#define SMEM_STATE_INITIALISED 3

#define SMEM_PAGE_SIZE 4096u
#define SMEM_TOC_SIZE 4096u
#define SMEM_DEFAULT_MAX_ITEMS 498u
#define SMEM_VERSION_MASK 0xFFFF0000u
#define SMEM_LEGACY_MAJOR 0x000B0000u
#define SMEM_PARTITION_VERSION 0x000C0000u
#define SMEM_VERSION_ENTRIES 32u
#define SMEM_THIS_PROCESSOR 7u

// Fixed buffers of the region header (legacy tags 0 to 8) and where the legacy heap begins (tag 498).
#define SMEM_TAG_VERSION_INFO 3u
#define SMEM_TAG_HEAP_INFO 1u
#define SMEM_TAG_ALLOCATION_TABLE 2u
#define SMEM_FIXED_TAG_LAST 8u
#define SMEM_TAG_HEAP_START 498u
#define SMEM_VERSION_INFO_OFFSET 64u
#define SMEM_HEAP_INFO_OFFSET 192u
#define SMEM_ALLOCATION_TABLE_OFFSET 208u
#define SMEM_ALLOCATION_TABLE_ENTRIES 512u
#define SMEM_FIXED_BUFFERS_END 8648u

#pragma pack(push, 1)
typedef struct {
  UINT32 Identifier;  // SMEM_TARGET_INFO_ID
  UINT32 Size;        // of the region
  UINT64 Base;        // physical address of the region
  UINT16 MaxItems;    // 0: SMEM_DEFAULT_MAX_ITEMS
} SmemTargetInfo;

typedef struct {
  UINT32 Initialized;  // 1
  UINT32 FreeOffset;   // of the legacy heap, from the region's base
  UINT32 FreeBytes;
  UINT32 Reserved;
} SmemHeapInfo;

typedef struct {
  UINT32 Allocated;  // 1
  UINT32 Offset;     // from the region's base
  UINT32 Size;       // rounded up to 8
  UINT32 Region;     // below 4
} SmemAllocEntry;

typedef struct {
  UINT32 Identifier;  // "$TOC"
  UINT32 Version;     // 1
  UINT32 NumEntries;  // at most SMEM_MAX_PARTITIONS
  UINT8 Reserved[20];
} SmemToc;

typedef struct {
  UINT32 Offset;  // of the partition header, from the region's base
  UINT32 Size;
  UINT32 Flags;
  UINT16 Host0;
  UINT16 Host1;
  UINT32 CacheLine;
  UINT8 Reserved[28];
} SmemTocEntry;

typedef struct {
  UINT32 Identifier;  // "$PRT"
  UINT16 Host0;
  UINT16 Host1;
  UINT32 Size;
  UINT32 FreeUncached;  // from the partition header
  UINT32 FreeCached;
  UINT8 Reserved[12];
} SmemPartitionHeader;

typedef struct {
  UINT16 Canary;  // SMEM_ITEM_CANARY
  UINT16 Type;
  UINT32 Size;           // data bytes, data padding included
  UINT16 DataPadding;
  UINT16 HeaderPadding;  // 0 for an uncached item, the header area less 16 for a cached one
  UINT32 Reserved;
} SmemItemHeader;
#pragma pack(pop)

static_assert(sizeof(SmemTargetInfo) == 18 && offsetof(SmemTargetInfo, Base) == 8 &&
                  offsetof(SmemTargetInfo, MaxItems) == 16,
              "target information layout");
static_assert(sizeof(SmemHeapInfo) == 16, "heap information layout");
static_assert(sizeof(SmemAllocEntry) == 16, "allocation table entry layout");
static_assert(sizeof(SmemToc) == 32, "table of contents layout");
static_assert(sizeof(SmemTocEntry) == 48 && offsetof(SmemTocEntry, Host0) == 12 &&
                  offsetof(SmemTocEntry, CacheLine) == 16,
              "table of contents entry layout");
static_assert(sizeof(SmemPartitionHeader) == 32 && offsetof(SmemPartitionHeader, Size) == 8 &&
                  offsetof(SmemPartitionHeader, FreeCached) == 16,
              "partition header layout");
static_assert(sizeof(SmemItemHeader) == 16 && offsetof(SmemItemHeader, DataPadding) == 8 &&
                  offsetof(SmemItemHeader, HeaderPadding) == 10,
              "item header layout");
static_assert(SMEM_ALLOCATION_TABLE_OFFSET + SMEM_ALLOCATION_TABLE_ENTRIES * sizeof(SmemAllocEntry) == 8400,
              "the allocation table ends where fixed buffer 4 begins");

#define SMEM_TARGET_INFO_ID 0x49494953u
#define SMEM_TOC_ID 0x434F5424u        // "$TOC"
#define SMEM_PARTITION_ID 0x54525024u  // "$PRT"
#define SMEM_ITEM_CANARY 0xA5A5u
#define SMEM_MAX_PARTITIONS 20u
#define SMEM_COMMON_HOST 0xFFFEu

// One partitioned heap as this library tracks it (offsets from the partition header).
typedef struct {
  SmemPartitionHeader *Header;  // NULL: no partition for this record
  UINT32 Size;
  UINT32 CacheLine;
  UINT32 FreeUncached;
  UINT32 FreeCached;
  UINT32 UncachedLimit;  // the free uncached offset rounded up to a page
  UINT32 CachedLimit;    // the free cached offset rounded down to a page
  UINT32 UncachedCount;
  UINT32 CachedCount;
} SmemPartitionRecord;

// The operations of one heap layout.
typedef struct {
  VOID *(*Alloc)(UINT32 Type, UINT32 Size);
  VOID *(*GetAddr)(UINT32 Type, UINT32 *Size);
  INT32 (*ExtAlloc)(SmemExtRequest *Request);
  INT32 (*ExtGetAddr)(SmemExtRequest *Request);
} SmemLayoutOps;

typedef struct {
  UINT32 State;
  UINT8 *Base;  // the region, as image code reaches it
  UINT32 Size;
  UINT32 MaxItems;
  UINT32 Version;  // of the library: the legacy version found, or SMEM_PARTITION_VERSION
  CONST SmemLayoutOps *Ops;
  SmemHeapInfo *HeapInfo;      // legacy layout
  SmemAllocEntry *AllocTable;  // legacy layout
  SmemPartitionRecord Partitions[SMEM_PARTITION_RECORDS];
} SmemState;

extern SmemState gSmemState;
extern CONST SmemLayoutOps gSmemLegacyOps;
extern CONST SmemLayoutOps gSmemPartitionOps;

// Prints the message at the error level, then reports it as an assertion of Source; never returns.
[[noreturn]] VOID SmemFatal(CONST CHAR8 *Source, UINTN Line, CONST CHAR8 *Format, ...);
// Each source file defines SMEM_SOURCE as its own name before using this.
#define SMEM_FATAL(...) SmemFatal(SMEM_SOURCE, __LINE__, __VA_ARGS__)

// Set-up steps of smem_init, one per source file.
VOID SmemTargetInit(VOID);     // region base, size and maximum item count from the target information
VOID SmemLegacyInit(VOID);     // the legacy heap's information and allocation table
VOID SmemPartitionInit(VOID);  // the partition records from the table of contents

// The partitioned extended operations; the legacy layout uses them for the partition hosts.
INT32 SmemPartitionExtAlloc(SmemExtRequest *Request);
INT32 SmemPartitionExtGetAddr(SmemExtRequest *Request);
