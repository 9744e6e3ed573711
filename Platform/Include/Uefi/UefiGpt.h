// GUID partition table records (UEFI layout, little endian): the header at LBA 1 and the 128-byte entries.
#pragma once
#include <Uefi/UefiBaseType.h>

// Describes the on-disk records of a GUID partition table, byte for byte. A reader checks the
// header's signature and checksum, then follows it to the entry array, which has a checksum of its
// own.
#define EFI_PTAB_HEADER_ID 0x5452415020494645ULL  // "EFI PART"
#define EFI_GPT_HEADER_REVISION 0x00010000
#define PMBR_GPT_PARTITION 0xEE

#pragma pack(push, 1)
typedef struct {
  UINT64 Signature;
  UINT32 Revision;
  UINT32 HeaderSize;
  // Computed over HeaderSize bytes with this field taken as zero.
  UINT32 HeaderCRC32;
  UINT32 Reserved;
  EFI_LBA MyLBA;
  EFI_LBA AlternateLBA;
  EFI_LBA FirstUsableLBA;
  EFI_LBA LastUsableLBA;
  EFI_GUID DiskGUID;
  EFI_LBA PartitionEntryLBA;
  UINT32 NumberOfPartitionEntries;
  // Step through the array by this, not by sizeof.
  UINT32 SizeOfPartitionEntry;
  UINT32 PartitionEntryArrayCRC32;
} EFI_PARTITION_TABLE_HEADER;

typedef struct {
  EFI_GUID PartitionTypeGUID;
  EFI_GUID UniquePartitionGUID;
  EFI_LBA StartingLBA;
  // A partition from 2048 to 4095 has 4095 - 2048 + 1 = 2048 blocks.
  EFI_LBA EndingLBA;  // inclusive
  UINT64 Attributes;
  // A 36-character name has no terminator.
  CHAR16 PartitionName[36];
} EFI_PARTITION_ENTRY;
#pragma pack(pop)

static_assert(offsetof(EFI_PARTITION_TABLE_HEADER, MyLBA) == 24, "GPT header layout");
static_assert(offsetof(EFI_PARTITION_TABLE_HEADER, DiskGUID) == 56, "GPT header layout");
static_assert(offsetof(EFI_PARTITION_TABLE_HEADER, PartitionEntryArrayCRC32) == 88, "GPT header layout");
// Without packing, 8-byte alignment would round this to 96.
static_assert(sizeof(EFI_PARTITION_TABLE_HEADER) == 92, "GPT header layout");
static_assert(offsetof(EFI_PARTITION_ENTRY, StartingLBA) == 32, "GPT entry layout");
static_assert(offsetof(EFI_PARTITION_ENTRY, Attributes) == 48, "GPT entry layout");
static_assert(offsetof(EFI_PARTITION_ENTRY, PartitionName) == 56, "GPT entry layout");
static_assert(sizeof(EFI_PARTITION_ENTRY) == 128, "GPT entry layout");
