// DapMetadata: the dynamic-partition metadata at the start of "super" (geometry, per-slot headers and tables,
// each copy with its SHA-256 digests), the open tables the partition driver keeps of it, the queries on them,
// and the writer and extent allocator that change and save them.
//
// Every offset into "super" is computed in 64 bits. A partition's bytes follow its extents in table order (the
// order the OS reads them in); the extent list itself is kept in physical order for placement and the dump.
#pragma once
#include <Uefi.h>

#define DAP_GEOMETRY_MAGIC 0x616C4467u
#define DAP_HEADER_MAGIC 0x414C5030u
#define DAP_GEOMETRY_SIZE 52u
#define DAP_RESERVED_SIZE 4096u
#define DAP_PRIMARY_GEOMETRY_OFFSET 4096u
#define DAP_BACKUP_GEOMETRY_OFFSET 8192u
#define DAP_METADATA_OFFSET 0x3000u
#define DAP_SECTOR_SIZE 512u
#define DAP_HEADER_V10_SIZE 128u
#define DAP_HEADER_V12_SIZE 256u
#define DAP_MAX_TABLES 2
#define DAP_NAME_SIZE 36

#pragma pack(push, 1)
typedef struct {
  UINT32 magic;
  UINT32 geo_struct_size;
  UINT8 digest[32];
  UINT32 geo_meta_size;
  UINT32 geo_meta_slot_count;
  UINT32 geo_block_size;
} DapGeometry;

typedef struct {
  UINT32 offset;
  UINT32 num_entries;
  UINT32 entry_size;
} DapTableDescriptor;

typedef struct {
  UINT32 magic;
  UINT16 major_version;
  UINT16 minor_version;
  UINT32 header_size;
  UINT8 header_digest[32];
  UINT32 tables_size;
  UINT8 tables_digest[32];
  DapTableDescriptor partitions;
  DapTableDescriptor extents;
  DapTableDescriptor groups;
  DapTableDescriptor block_devices;
  UINT32 flags;  // 10.2 only
  UINT8 reserved[124];
} DapMetadataHeader;

typedef struct {
  CHAR8 name[DAP_NAME_SIZE];
  UINT32 attributes;
  UINT32 first_extent_index;
  UINT32 num_extents;
  UINT32 group_index;
} DapPartitionEntry;

typedef struct {
  UINT64 num_sectors;
  UINT32 target_type;
  UINT64 target_data;
  UINT32 target_source;
} DapExtentEntry;

typedef struct {
  CHAR8 name[DAP_NAME_SIZE];
  UINT32 flags;
  UINT64 maximum_size;
} DapGroupEntry;

typedef struct {
  UINT64 first_logical_sector;
  UINT32 alignment;
  UINT32 alignment_offset;
  UINT64 size;
  CHAR8 partition_name[DAP_NAME_SIZE];
  UINT32 flags;
} DapBlockDeviceEntry;
#pragma pack(pop)

static_assert(sizeof(DapGeometry) == 52, "DapGeometry");
static_assert(__builtin_offsetof(DapGeometry, geo_meta_size) == 40, "DapGeometry.geo_meta_size");
static_assert(sizeof(DapMetadataHeader) == 256, "DapMetadataHeader");
static_assert(__builtin_offsetof(DapMetadataHeader, tables_size) == 44, "DapMetadataHeader.tables_size");
static_assert(__builtin_offsetof(DapMetadataHeader, partitions) == 80, "DapMetadataHeader.partitions");
static_assert(__builtin_offsetof(DapMetadataHeader, flags) == 128, "DapMetadataHeader.flags");
static_assert(sizeof(DapPartitionEntry) == 52, "DapPartitionEntry");
static_assert(sizeof(DapExtentEntry) == 24, "DapExtentEntry");
static_assert(sizeof(DapGroupEntry) == 48, "DapGroupEntry");
static_assert(sizeof(DapBlockDeviceEntry) == 64, "DapBlockDeviceEntry");

// One extent of the open table: the on-storage fields, the partition that owns it, its place among that
// partition's extents (table order), and the next extent in physical order.
typedef struct DapExtentNode {
  DapExtentEntry extent;
  UINT32 owner;
  UINT32 seq;
  struct DapExtentNode *next;
} DapExtentNode;

typedef struct {
  DapGeometry geometry;
  UINT8 *metadata;  // header, then the tables area; owned
  DapPartitionEntry *partition_list;
  DapExtentNode *extent_list;
  DapGroupEntry *group_list;
  DapBlockDeviceEntry *blkdev_list;
} DapPartitionTable;

// Where the reader and the writer find "super": its size and its reads and writes (offsets from its start).
typedef struct {
  VOID *Context;
  UINT64 Size;
  EFI_STATUS (*Read)(VOID *Context, UINT64 Offset, VOID *Buffer, UINT64 Length);
  EFI_STATUS (*Write)(VOID *Context, UINT64 Offset, CONST VOID *Buffer, UINT64 Length);
} DapSuperIo;

// ---- Reader ----
BOOLEAN validate_geometry(CONST DapGeometry *Geometry);
// 1 when valid, DAP_METADATA_UNCHECKED when a digest could not be computed, 0 when refused. *Length in: the
// bytes at Header; exactly a header's size checks the header alone (and answers its size), any other length
// also checks the tables and their digest.
#define DAP_METADATA_UNCHECKED 2u
UINT32 validate_metadata(CONST DapGeometry *Geometry, CONST UINT8 *Header, UINT32 *Length);
// The current slot from the A/B service: 0 for "_a", 1 for "_b", -1 otherwise.
INT32 SlotSuffixToIndex(VOID);
// Opens slot Slot's metadata of "super" (primary, else backup); the table index, or -1.
INT32 PartitionTableOpen(CONST DapSuperIo *Super, INT32 Slot);
// Opens a table from an image laid out as "super" from offset 4096 (geometry block, then the metadata).
INT32 EmptyPartitionTableOpen(CONST UINT8 *Image, UINTN ImageSize);
BOOLEAN FolkPartitionTableElements(CONST UINT8 *Metadata, DapPartitionTable *Table);
VOID PartitionTableClose(INT32 Table);

DapPartitionTable *PTableGetGeometry(INT32 Table);
DapMetadataHeader *PTableGetHeader(INT32 Table);
UINT32 PTableGetPartitionCount(INT32 Table);
DapPartitionEntry *PTableGetPartitionAt(INT32 Table, INT32 Index);
UINT64 PTableGetPartitionSize(INT32 Table, UINT32 Index);
BOOLEAN PTableGetPartitionOffsetAt(INT32 Table, UINT32 Index, UINT64 Offset, UINT64 *SuperOffset, UINT64 *RunLength);
UINT32 PTableGetGroupIdxByPartitionId(INT32 Table, UINT32 Index);
UINT32 PTableGetGroupIdxByName(INT32 Table, CONST CHAR8 *Name);
DapBlockDeviceEntry *PTableGetBlkdevAt(INT32 Table, UINT32 Index);
UINT64 PTableGetGroupSize(INT32 Table, UINT32 Group);
UINT64 PTableGetGroupMaxSize(INT32 Table, UINT32 Group);
// MAX_UINT64 for a group whose maximum size is 0: the format's "no limit".
UINT64 PTableGetGroupFreeSize(INT32 Table, UINT32 Group);
BOOLEAN PTableIsVirtualABEnabled(INT32 Table);
UINT64 PTableGetVABMaxSize(INT32 Table);
UINT64 PTableGetVABSize(INT32 Table);
UINT64 PTableGetVABFreeSize(INT32 Table);

// ---- Writer and allocator ----
INT32 PTableAddPartition(INT32 Table, CONST CHAR8 *Name, UINT32 Group);
BOOLEAN PTableDeletePartition(INT32 Table, UINT32 Index);
BOOLEAN PTableAllocPartitionExtent(INT32 Table, UINT32 Index, UINT32 Group, UINT64 Size);
BOOLEAN PTableFreePartitionExtent(INT32 Table, UINT32 Index);
INT32 PartitionTableSave(INT32 Table, CONST DapSuperIo *Super);

// ---- Internal to the reader and the writer ----
DapPartitionTable *DapTableAt(INT32 Table, CONST CHAR8 *Caller);
INT32 DapStoreTable(DapPartitionTable *Table);
VOID DapFreeTable(DapPartitionTable *Table);
// A copy of an open table (metadata image, lists and extents), to put back with DapRestoreTable when a change
// made to the table is not saved; NULL without memory.
DapPartitionTable *DapCloneTable(INT32 Table);
// Table Table becomes Clone again (what changed is freed); Clone is taken over.
VOID DapRestoreTable(INT32 Table, DapPartitionTable *Clone);
// Reads and checks the metadata copy at Offset of "super" (header, then header and tables with both digests):
// the copy (header and tables, owned by the caller) when a boot would read it, else NULL. *Verdict (when given)
// 1 for a good copy, 0 for a refused one, DAP_METADATA_UNCHECKED when it could not be checked (no memory, no
// SHA-256).
UINT8 *DapLoadCheckedCopy(CONST DapSuperIo *Super, CONST DapGeometry *Geometry, UINT64 Offset, UINT32 *Verdict);
