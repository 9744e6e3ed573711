// Gptable: the GUID partition table of one storage unit as an in-memory object.
//
// A table is read from a unit (or parsed from a partition-table image) into one 32 KiB buffer holding the
// protective MBR block, the header block and the entry array, checked against this system's rules (the exact
// protective MBR, entry count = used entries, 128-byte entries from LBA 2, both CRCs) and parsed into entry
// records. The last usable LBA is always recomputed from the unit's size and a short last entry grows to it.
// Only a few edits exist: append a firmware-added ramdump entry, delete the last firmware-added entry, resize
// the last entry, reset to a size-neutral form. Saving writes the primary table and then the backup (entry
// array just before the last LBA, header at the last LBA).
//
// Tables are addressed by handles 0 to 31; -1 means none.
#pragma once
#include <Uefi.h>
#include <Uefi/UefiGpt.h>
#include <Protocol/AbSlot.h>
#include <Protocol/KorPartition.h>

#define GPT_MAX_TABLES 32
#define GPT_MAX_ENTRIES 128
#define GPT_ENTRY_SIZE 128
#define GPT_ENTRY_ARRAY_SIZE (GPT_MAX_ENTRIES * GPT_ENTRY_SIZE)  // 16384
#define GPT_BUFFER_SIZE 32768

// GPT attribute bits this system uses (the A/B attribute byte, bits 48-55, comes with the A/B slot protocol).
#define GPT_ATTR_PROTECTED (1ull << 5)
#define GPT_ATTR_FIRMWARE_ADDED (1ull << 61)

// The parsed form of one entry.
typedef struct {
  EFI_PARTITION_ENTRY *Raw;        // the 128-byte entry inside the table's buffer
  UINT32 Lun;
  UINT32 Index;                    // position in the array
  CHAR8 Name[PARTITION_NAME_SIZE];  // low byte of each of the 36 UTF-16 units, NUL-padded
  UINT64 Offset;                   // StartingLBA x block size
  UINT64 Size;                     // (EndingLBA - StartingLBA + 1) x block size
} GptEntryRecord;

typedef struct {
  INT32 Lun;
  UINT32 LbaSize;
  UINT8 *Buffer;                     // GPT_BUFFER_SIZE bytes: MBR block, header block, entry array
  UINT8 *Mbr;                        // = Buffer
  EFI_PARTITION_TABLE_HEADER *Header;  // = Buffer + LbaSize
  UINT8 *Entries;                    // = Buffer + PartitionEntryLBA x LbaSize
  GptEntryRecord *Records;           // NumberOfPartitionEntries records
  UINT32 RecordCapacity;             // records allocated (at least the entry count)
} GptTable;

// Reads the unit's table (Image NULL) or parses a partition-table image; a new handle or -1.
INT32 GptOpen(INT32 Lun, VOID *Image, UINTN ImageSize);
INT32 GptClone(INT32 Handle);
INT32 GptClose(INT32 Handle);
UINT32 GptGetEntryCount(INT32 Handle);
GptEntryRecord *GptGetEntryAt(INT32 Handle, INT32 Index);
EFI_PARTITION_ENTRY *GptGetRawEntryAt(INT32 Handle, INT32 Index);
// The first record whose name equals Name exactly; NULL for none.
GptEntryRecord *GptFindEntry(INT32 Handle, CONST CHAR8 *Name);
GptEntryRecord *GptAddEntry(INT32 Handle, CONST CHAR8 *Name, UINT64 Offset, UINT64 Size, CONST CHAR8 *Attributes);
INT32 GptDeleteEntryAt(INT32 Handle, INT32 Index);
INT32 GptDeleteEntry(INT32 Handle, CONST CHAR8 *Name);
INT32 GptResizeEntryAt(INT32 Handle, INT32 Index, UINT64 NewSize);
INT32 GptResizeEntry(INT32 Handle, CONST CHAR8 *Name, UINT64 NewSize);
INT32 GptReset(INT32 Handle);
INT32 GptValidate(PTableValidatorFn Validator, INT32 Handle);
INT32 GptSaveToDisk(INT32 Handle);
UINT32 GptCrc32(CONST VOID *Data, UINT32 Size);
// The protective MBR template in Block (Length bytes, at least 512).
VOID GptBuildProtectiveMbr(UINT8 *Block, UINTN Length);
