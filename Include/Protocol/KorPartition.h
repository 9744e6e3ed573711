// KorPartitionProtocol: the one interface through which images find, read, write, erase, create, delete,
// resize, move, digest and watch partitions. Partwright installs it; no operation takes the interface pointer.
#pragma once
#include <Uefi.h>

#define KOR_PARTITION_PROTOCOL_GUID \
  {0x8E646E20, 0xF3EC, 0x42A5, {0x89, 0x58, 0x97, 0x51, 0x14, 0x06, 0xCA, 0xFD}}
#define KOR_PARTITION_PROTOCOL_REVISION 0x10001

// A handle of one partition, valid for one table generation: bits 0-7 entry index, bits 8-15 storage unit
// (0-7 the GPT units; bit 3 set names a logical partition inside "super", whose GPT unit is in bits 0-2),
// bits 16-23 the low 8 bits of the table generation, bits 24-31 zero. -1 means none.
typedef INT32 PartitionDescriptor;
#define PARTITION_DESCRIPTOR_NONE ((PartitionDescriptor)-1)

#define PARTITION_NAME_SIZE 40
#define PARTITION_RAW_ENTRY_SIZE 128

// The record GetPartitionInfo answers; each back end keeps one static instance that every call overwrites.
typedef struct {
  UINT32 Lun;                       // the partition's storage unit
  CHAR8 Name[PARTITION_NAME_SIZE];  // NUL-padded
  UINT64 Offset;                    // start on the unit, in bytes
  UINT64 Size;                      // length in bytes
  VOID *RawEntry;                   // copy of the 128-byte GPT entry; NULL for a logical partition
  UINT32 Index;                     // entry index in its table
  UINT64 Attributes;                // GPT attributes; 0x48 for a logical partition
  EFI_GUID TypeGuid;                // partition type; zero for a logical partition
} PartitionInfo;

static_assert(offsetof(PartitionInfo, Lun) == 0, "PartitionInfo.Lun");
static_assert(offsetof(PartitionInfo, Name) == 4, "PartitionInfo.Name");
static_assert(offsetof(PartitionInfo, Offset) == 48, "PartitionInfo.Offset");
static_assert(offsetof(PartitionInfo, Size) == 56, "PartitionInfo.Size");
static_assert(offsetof(PartitionInfo, RawEntry) == 64, "PartitionInfo.RawEntry");
static_assert(offsetof(PartitionInfo, Index) == 72, "PartitionInfo.Index");
static_assert(offsetof(PartitionInfo, Attributes) == 80, "PartitionInfo.Attributes");
static_assert(offsetof(PartitionInfo, TypeGuid) == 88, "PartitionInfo.TypeGuid");
static_assert(sizeof(PartitionInfo) == 104, "PartitionInfo size");

// Called for each partition of a walk; a non-zero answer stops the walk.
typedef INT32 (*PartitionVisitFn)(PartitionDescriptor Pd, VOID *Context);
// From -1 and To set: a partition is added; From set and To -1: removed; both set: the partition of that
// name changed (From the old entry, To the new one). A non-zero answer vetoes the change being committed.
typedef INT32 (*PartitionWatcherFn)(PartitionDescriptor From, PartitionDescriptor To, VOID *Context);
// Told that a table change has been completed.
typedef VOID (*PTableWatcherFn)(VOID *Context);
// Judges one unit's normalised table (protective MBR block, header block, entry array); TRUE accepts it.
typedef BOOLEAN (*PTableValidatorFn)(VOID *Buffer, UINT32 Size);

// A table watcher's descriptor carries this bit; a partition watcher's descriptor is its slot, 0 to 31.
#define PTABLE_WATCHER_DESCRIPTOR_BIT 0x1000000

typedef struct {
  UINT64 Revision;
  PartitionDescriptor (*FindPartition)(INT32 Unit, CHAR8 *Name);                                    // 1
  PartitionInfo *(*GetPartitionInfo)(PartitionDescriptor Pd);                                       // 2
  EFI_STATUS (*IteratePartitions)(INT32 Unit, PartitionVisitFn Callback, VOID *Context);            // 3
  EFI_STATUS (*ReadPartition)(PartitionDescriptor Pd, VOID *Buffer, UINT64 Offset, UINT64 Size);    // 4
  EFI_STATUS (*WritePartition)(PartitionDescriptor Pd, VOID *Buffer, UINT64 Offset, UINT64 Size);   // 5
  EFI_STATUS (*ErasePartition)(PartitionDescriptor Pd, UINT64 Offset, UINT64 Size);                 // 6
  EFI_STATUS (*WritePartitionTable)(INT32 Unit, VOID *Image, UINTN ImageSize);                      // 7
  PartitionDescriptor (*CreatePartition)(INT32 Unit, CHAR8 *Name, UINT64 Offset, UINT64 Size,
                                         CHAR8 *Attributes);                                        // 8
  EFI_STATUS (*DeletePartition)(PartitionDescriptor Pd);                                            // 9
  EFI_STATUS (*ResizePartition)(PartitionDescriptor Pd, UINT64 NewSize);                            // 10
  CHAR8 *(*Md5Partition)(PartitionDescriptor Pd, UINT64 Offset, UINT64 Size);                       // 11
  EFI_STATUS (*MovePartition)(PartitionDescriptor From, PartitionDescriptor To);                    // 12
  INT32 (*WatchPartition)(INT32 Lun, CHAR8 *Name, PartitionWatcherFn Callback, VOID *Context);      // 13
  EFI_STATUS (*UnWatchPartition)(INT32 Descriptor);                                                 // 14
  INT32 (*WatchPTable)(PTableWatcherFn Callback, VOID *Context);                                    // 15
  EFI_STATUS (*UnWatchPTable)(INT32 Descriptor);                                                    // 16
  EFI_STATUS (*BeginStorageTransaction)(VOID);                                                      // 17
  EFI_STATUS (*CommitStorageTransaction)(VOID);                                                     // 18
  EFI_STATUS (*CancelStorageTransaction)(VOID);                                                     // 19
  BOOLEAN (*IsInStorageTransaction)(VOID);                                                          // 20
  EFI_STATUS (*SetPartitionFlags)(PartitionDescriptor Pd, UINT64 Attributes);                       // 21
  EFI_STATUS (*SetPartitionGuid)(PartitionDescriptor Pd, EFI_GUID TypeGuid);                        // 22
  PartitionDescriptor (*FindPartitionByGuid)(INT32 Unit, EFI_GUID TypeGuid);                        // 23
  EFI_STATUS (*ValidatePTable)(PTableValidatorFn Validator);                                        // 24
  EFI_STATUS (*InitBackEnds)(VOID);                                                                 // 25
} KorPartitionProtocol;

static_assert(offsetof(KorPartitionProtocol, FindPartition) == 8 * 1, "slot 1");
static_assert(offsetof(KorPartitionProtocol, GetPartitionInfo) == 8 * 2, "slot 2");
static_assert(offsetof(KorPartitionProtocol, ReadPartition) == 8 * 4, "slot 4");
static_assert(offsetof(KorPartitionProtocol, WritePartition) == 8 * 5, "slot 5");
static_assert(offsetof(KorPartitionProtocol, WatchPartition) == 8 * 13, "slot 13");
static_assert(offsetof(KorPartitionProtocol, UnWatchPartition) == 8 * 14, "slot 14");
static_assert(offsetof(KorPartitionProtocol, WatchPTable) == 8 * 15, "slot 15");
static_assert(offsetof(KorPartitionProtocol, UnWatchPTable) == 8 * 16, "slot 16");
static_assert(offsetof(KorPartitionProtocol, IsInStorageTransaction) == 8 * 20, "slot 20");
static_assert(offsetof(KorPartitionProtocol, SetPartitionFlags) == 8 * 21, "slot 21");
static_assert(offsetof(KorPartitionProtocol, InitBackEnds) == 8 * 25, "slot 25");
static_assert(sizeof(KorPartitionProtocol) == 8 * 26, "revision word and 25 operations");

inline EFI_GUID gKorPartitionProtocolGuid = KOR_PARTITION_PROTOCOL_GUID;
