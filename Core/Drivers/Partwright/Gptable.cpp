// Gptable: the GUID partition table of one storage unit as an in-memory object (see Gptable.h).
//
// Reading. The protective MBR must match the template exactly. The primary header and entry array are then
// checked; when either is damaged (or cannot be read) the table is read from the backup instead: the header
// at the unit's last LBA and the entry array where that header places it (after the last usable block and
// before the header; this system writes it in the 16 KiB just before the header, other tools may keep a
// shorter array elsewhere), under the same rules and both CRCs. A
// table read from the backup is rebuilt as a primary (MyLBA 1, AlternateLBA the last LBA, entries from LBA
// 2), so the next save restores the primary copy. A partition-table image is parsed as given, without a
// fallback.
//
// Saving. The primary copy is written as one write from byte 0 that stops before the first usable LBA (so no
// byte of a partition is written back), then the backup entry array and the backup header. Writes reach the
// medium in whole blocks and in order, so a power cut leaves a prefix of one write. While the backup holds
// the same table as a good primary, the primary goes first: a cut inside it leaves the backup to read from.
// When the primary is good and the backup is damaged or holds another table, the backup goes first, so that
// the primary stays readable until the backup is complete.
#include "Gptable.h"

#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>

#include "GptStorage.h"

#define GPT_HEADER_MIN_SIZE 92
#define GPT_LBA_SIZE_MAX 4096
#define GPT_MBR_MIN_SIZE 512
// Name of a firmware-added ramdump entry; the attribute text that allows one to be added.
#define GPT_RAMDUMP_NAME "ramdump"
#define GPT_RAMDUMP_ATTRIBUTE "type=vexalind_ramdump"
#define GPT_RAMDUMP_SIZE 0x1080000000ull  // 66 GiB
#define GPT_NAME_UNITS 36                  // UTF-16 units of PartitionName

static_assert(sizeof(EFI_PARTITION_ENTRY) == GPT_ENTRY_SIZE, "GPT entry size");

STATIC CONST EFI_GUID mRamdumpTypeGuid = {
    0x66C9B323, 0xF7FC, 0x48B6, {0xBF, 0x96, 0x6F, 0x32, 0xE3, 0x35, 0xA4, 0x28}};
STATIC CONST EFI_GUID mRamdumpUniqueGuid = {
    0xCA3CFDDE, 0x412C, 0x4F3A, {0x8E, 0x0A, 0xA2, 0xE0, 0x6E, 0x1E, 0xFD, 0xAD}};

STATIC GptTable *mTables[GPT_MAX_TABLES];

// How a read of one copy of the table ended: usable, damaged (the other copy may serve), or failed for a
// reason that no other copy can mend (memory, a unit too small for any table).
typedef enum { GptReadGood, GptReadDamaged, GptReadFailed } GptReadResult;

// ---- Small helpers ----

STATIC GptTable *LookupTable(INT32 Handle) {
  if (Handle < 0 || Handle >= GPT_MAX_TABLES) {
    return NULL;
  }
  return mTables[Handle];
}

STATIC UINT64 UnitBlockCount(INT32 Lun) {
  GptStorageState *State = GetStorageState();
  if (State == NULL || Lun < 0 || Lun >= GPT_STORAGE_MAX_UNITS) {
    return 0;
  }
  return State->Public.LuBlocks[Lun];
}

// Block sizes the 32 KiB buffer can hold (MBR block, header block and at least the whole entry array, with
// power-of-two arithmetic for the fixed places of the table).
STATIC BOOLEAN IsUsableLbaSize(UINT32 LbaSize) {
  return LbaSize != 0 && LbaSize <= GPT_LBA_SIZE_MAX && (LbaSize & (LbaSize - 1)) == 0;
}

STATIC UINT64 ArrayBlocks(UINT32 LbaSize) { return GPT_ENTRY_ARRAY_SIZE / LbaSize; }

STATIC UINT64 MinFirstUsableLba(UINT32 LbaSize) {
  return 2 + (GPT_ENTRY_ARRAY_SIZE + LbaSize - 1) / LbaSize;
}

// The part of the buffer that mirrors the unit: from byte 0 to the last 4 KiB boundary at or below
// 2 x LbaSize + 0x601F (24 KiB with 512-byte blocks, 32 KiB with 4096-byte blocks).
STATIC UINT32 WindowSize(UINT32 LbaSize) { return (2 * LbaSize + 0x601F) & ~(UINT32)4095; }

STATIC EFI_PARTITION_ENTRY *EntryAt(GptTable *Table, UINT32 Index) {
  return (EFI_PARTITION_ENTRY *)(Table->Entries + (UINTN)Index * GPT_ENTRY_SIZE);
}

STATIC VOID FreeTable(GptTable *Table) {
  if (Table == NULL) {
    return;
  }
  if (Table->Records != NULL) {
    FreePool(Table->Records);
  }
  if (Table->Buffer != NULL) {
    FreePool(Table->Buffer);
  }
  FreePool(Table);
}

// The first free handle for Table, -1 when all are taken.
STATIC INT32 RegisterTable(GptTable *Table) {
  for (INT32 Handle = 0; Handle < GPT_MAX_TABLES; Handle++) {
    if (mTables[Handle] == NULL) {
      mTables[Handle] = Table;
      return Handle;
    }
  }
  return -1;
}

// An empty table of the unit: object and zeroed buffer with its fixed places; NULL when out of memory.
STATIC GptTable *NewTable(INT32 Lun, UINT32 LbaSize) {
  GptTable *Table = (GptTable *)AllocateZeroPool(sizeof(GptTable));
  if (Table == NULL) {
    return NULL;
  }
  Table->Buffer = (UINT8 *)AllocateZeroPool(GPT_BUFFER_SIZE);
  if (Table->Buffer == NULL) {
    FreePool(Table);
    return NULL;
  }
  Table->Lun = Lun;
  Table->LbaSize = LbaSize;
  Table->Mbr = Table->Buffer;
  Table->Header = (EFI_PARTITION_TABLE_HEADER *)(Table->Buffer + LbaSize);
  Table->Entries = Table->Buffer + 2 * (UINTN)LbaSize;  // PartitionEntryLBA is always 2 in memory
  return Table;
}

UINT32 GptCrc32(CONST VOID *Data, UINT32 Size) {
  UINT32 Crc = 0;
  EFI_STATUS Status = gBS->CalculateCrc32((VOID *)Data, Size, &Crc);
  if (EFI_ERROR(Status)) {
    DEBUG((DEBUG_ERROR, "Error calculating CRC32!\n"));
    return 0;
  }
  return Crc;
}

// The header's CRC over HeaderSize bytes (at most the header block) with the CRC field zero.
STATIC UINT32 HeaderCrc(EFI_PARTITION_TABLE_HEADER *Hdr) {
  UINT32 Stored = Hdr->HeaderCRC32;
  Hdr->HeaderCRC32 = 0;
  UINT32 Crc = GptCrc32(Hdr, Hdr->HeaderSize);
  Hdr->HeaderCRC32 = Stored;
  return Crc;
}

VOID GptBuildProtectiveMbr(UINT8 *Block, UINTN Length) {
  ASSERT_AT("Gptable", 753, Length >= 512);
  static CONST UINT8 Record[16] = {0x00, 0x00, 0x01, 0x00, PMBR_GPT_PARTITION, 0xFF, 0xFF, 0xFF,
                                   0x01, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF};
  ZeroMem(Block, Length);
  CopyMem(Block + 446, Record, sizeof(Record));
  Block[510] = 0x55;
  Block[511] = 0xAA;
}

// ---- Reading ----

// The header rules. MyLba is where this copy must say it lies; the primary's array lies at LBA 2, and a
// backup header must name LBA 1 as the other copy (where its array may lie is checked by the caller). Report
// prints the reasons (the primary's); the backup is checked quietly.
STATIC BOOLEAN CheckHeader(EFI_PARTITION_TABLE_HEADER *Hdr, INT32 Lun, UINT32 LbaSize, UINT64 BlockCount,
                           UINT64 MyLba, BOOLEAN Backup, BOOLEAN Report) {
  BOOLEAN Good = LbaSize >= GPT_HEADER_MIN_SIZE && Hdr->Signature == EFI_PTAB_HEADER_ID && Hdr->MyLBA == MyLba &&
                 Hdr->HeaderSize >= GPT_HEADER_MIN_SIZE && Hdr->HeaderSize <= LbaSize;
  if (Good && Hdr->LastUsableLBA != 0) {
    Good = Hdr->FirstUsableLBA <= Hdr->LastUsableLBA && Hdr->FirstUsableLBA < BlockCount &&
           Hdr->LastUsableLBA < BlockCount;
  }
  Good = Good && Hdr->NumberOfPartitionEntries != 0 && Hdr->SizeOfPartitionEntry == GPT_ENTRY_SIZE &&
         (Backup || Hdr->PartitionEntryLBA == 2) && Hdr->FirstUsableLBA >= MinFirstUsableLba(LbaSize);
  if (Good && Backup) {
    Good = Hdr->AlternateLBA == 1;
  }
  if (Good && HeaderCrc(Hdr) != Hdr->HeaderCRC32) {
    if (Report) {
      DEBUG((DEBUG_ERROR, "Invalid GPT Header CRC32!\n"));
    }
    Good = FALSE;
  }
  if (!Good && Report) {
    DEBUG((DEBUG_ERROR, "%a: Bad GPT Header (Lun = %d)!\n", "GptOpen", Lun));
  }
  return Good;
}

// The rules that need the unit's size, after the header rules: a unit too small for any table fails for
// good; otherwise LastUsableLBA is set from the unit's size, the usable range must not be empty, and the
// array must fit its 16 KiB before anything is read into it.
STATIC GptReadResult CheckLayout(EFI_PARTITION_TABLE_HEADER *Hdr, INT32 Lun, UINT32 LbaSize, UINT64 BlockCount,
                                 BOOLEAN Report) {
  if (BlockCount < ArrayBlocks(LbaSize) + 2) {
    if (Report) {
      DEBUG((DEBUG_ERROR, "%a: Aliens attacked!\n", "GptOpen"));
    }
    return GptReadFailed;
  }
  Hdr->LastUsableLBA = BlockCount - 2 - ArrayBlocks(LbaSize);
  if (Hdr->FirstUsableLBA > Hdr->LastUsableLBA) {
    if (Report) {
      DEBUG((DEBUG_ERROR, "%a: Bad GPT Header (Lun = %d)!\n", "GptOpen", Lun));
    }
    return GptReadDamaged;
  }
  if ((UINT64)Hdr->NumberOfPartitionEntries * Hdr->SizeOfPartitionEntry > GPT_ENTRY_ARRAY_SIZE) {
    if (Report) {
      DEBUG((DEBUG_ERROR, "Invalid GPT partition array on LU#%d\n", Lun));
    }
    return GptReadDamaged;
  }
  return GptReadGood;
}

// A last entry that ends at most one block after it starts grows to the last usable block when the table is
// read (tables of the earlier boot stage say "to the end of the unit" so). A last entry of 0, 1 or 2 blocks
// therefore cannot be stored: the edits refuse to make one.
STATIC BOOLEAN GrowsWhenLast(UINT64 StartingLba, UINT64 EndingLba) {
  return EndingLba <= StartingLba || EndingLba - StartingLba <= 1;
}

// The entry array in the table's buffer against the header: its CRC, every entry inside the usable range
// (only the last may end before it starts), and a short last entry grown to the last usable LBA.
STATIC BOOLEAN CheckEntries(GptTable *Table, BOOLEAN Report) {
  EFI_PARTITION_TABLE_HEADER *Hdr = Table->Header;
  UINT32 Count = Hdr->NumberOfPartitionEntries;
  if (GptCrc32(Table->Entries, Count * GPT_ENTRY_SIZE) != Hdr->PartitionEntryArrayCRC32) {
    if (Report) {
      DEBUG((DEBUG_ERROR, "Invalid GPT array CRC32!\n"));
      DEBUG((DEBUG_ERROR, "Invalid GPT partition array on LU#%d\n", Table->Lun));
    }
    return FALSE;
  }
  for (UINT32 Index = 0; Index < Count; Index++) {
    EFI_PARTITION_ENTRY *Entry = EntryAt(Table, Index);
    BOOLEAN Last = Index + 1 == Count;
    if ((!Last && Entry->EndingLBA < Entry->StartingLBA) || Entry->EndingLBA > Hdr->LastUsableLBA ||
        Entry->StartingLBA < Hdr->FirstUsableLBA) {
      if (Report) {
        DEBUG((DEBUG_ERROR, "%a: Bad entry range!\n", "ValidateArray"));
        DEBUG((DEBUG_ERROR, "Invalid GPT partition array on LU#%d\n", Table->Lun));
      }
      return FALSE;
    }
  }
  EFI_PARTITION_ENTRY *Last = EntryAt(Table, Count - 1);
  if (GrowsWhenLast(Last->StartingLBA, Last->EndingLBA)) {
    Last->EndingLBA = Hdr->LastUsableLBA;
  }
  if (Last->EndingLBA < Last->StartingLBA) {
    if (Report) {
      DEBUG((DEBUG_ERROR, "%a: Last entry out of range!\n", "GptOpen"));
    }
    return FALSE;
  }
  return TRUE;
}

// The primary copy: from the image (its header block is in the buffer already) or from LBA 1 and 2 of the
// unit. Report prints the reasons.
STATIC GptReadResult ReadPrimary(GptTable *Table, UINT64 BlockCount, CONST UINT8 *Image, UINTN ImageSize,
                                 BOOLEAN Report) {
  UINT32 LbaSize = Table->LbaSize;
  EFI_PARTITION_TABLE_HEADER *Hdr = Table->Header;
  if (Image == NULL && EFI_ERROR(ReadStorage(Table->Lun, Hdr, LbaSize, LbaSize))) {
    return GptReadDamaged;
  }
  if (!CheckHeader(Hdr, Table->Lun, LbaSize, BlockCount, 1, FALSE, Report)) {
    return GptReadDamaged;
  }
  GptReadResult Layout = CheckLayout(Hdr, Table->Lun, LbaSize, BlockCount, Report);
  if (Layout != GptReadGood) {
    return Layout;
  }
  UINT32 Len = WindowSize(LbaSize) - 2 * LbaSize;
  if (Image != NULL) {
    UINTN Rest = ImageSize - 2 * (UINTN)LbaSize;
    if (Rest > Len) {
      return GptReadDamaged;
    }
    CopyMem(Table->Entries, Image + 2 * (UINTN)LbaSize, Rest);
  } else if (EFI_ERROR(ReadStorage(Table->Lun, Table->Entries, 2 * (UINT64)LbaSize, Len))) {
    return GptReadDamaged;
  }
  return CheckEntries(Table, Report) ? GptReadGood : GptReadDamaged;
}

// The backup copy of the unit, read into Table as if it were the primary. Quiet: the caller reports.
// GptReadFailed only when out of memory.
STATIC GptReadResult ReadBackup(GptTable *Table, UINT64 BlockCount) {
  UINT32 LbaSize = Table->LbaSize;
  if (BlockCount < ArrayBlocks(LbaSize) + 2) {
    return GptReadDamaged;
  }
  UINT64 LastLba = BlockCount - 1;
  UINT8 *Block = (UINT8 *)AllocateZeroPool(LbaSize);
  if (Block == NULL) {
    return GptReadFailed;
  }
  EFI_PARTITION_TABLE_HEADER *Hdr = (EFI_PARTITION_TABLE_HEADER *)Block;
  GptReadResult Result = GptReadDamaged;
  BOOLEAN Good = !EFI_ERROR(ReadStorage(Table->Lun, Block, LastLba * LbaSize, LbaSize)) &&
                 CheckHeader(Hdr, Table->Lun, LbaSize, BlockCount, LastLba, TRUE, FALSE);
  UINT64 StoredLastUsable = Hdr->LastUsableLBA;  // CheckLayout puts this system's in its place
  if (Good && CheckLayout(Hdr, Table->Lun, LbaSize, BlockCount, FALSE) == GptReadGood) {
    // The array: the blocks that hold its entries, after both the stored and this system's last usable block
    // (no partition may overlap it) and wholly before the header. Counts are checked against differences, so
    // that no sum can overflow.
    UINT64 ArrayLba = Hdr->PartitionEntryLBA;
    UINT32 ArrayLen = ((UINT32)Hdr->NumberOfPartitionEntries * GPT_ENTRY_SIZE + LbaSize - 1) & ~(LbaSize - 1);
    BOOLEAN Placed = ArrayLba > StoredLastUsable && ArrayLba > Hdr->LastUsableLBA && ArrayLba < LastLba &&
                     ArrayLen / LbaSize <= LastLba - ArrayLba;
    UINT32 Len = WindowSize(LbaSize) - 2 * LbaSize;
    ZeroMem(Table->Entries, Len);
    if (Placed && !EFI_ERROR(ReadStorage(Table->Lun, Table->Entries, ArrayLba * LbaSize, ArrayLen))) {
      // Beyond the array the buffer mirrors the unit as a primary read does (the start of the first
      // partition on small-block units); those bytes are no part of the table, so a failed read leaves zeros.
      UINT8 *Tail = Table->Entries + GPT_ENTRY_ARRAY_SIZE;
      UINT32 TailLen = Len - GPT_ENTRY_ARRAY_SIZE;
      if (TailLen != 0 &&
          EFI_ERROR(ReadStorage(Table->Lun, Tail, 2 * (UINT64)LbaSize + GPT_ENTRY_ARRAY_SIZE, TailLen))) {
        ZeroMem(Tail, TailLen);
      }
      CopyMem(Table->Header, Block, LbaSize);
      Table->Header->MyLBA = 1;
      Table->Header->AlternateLBA = LastLba;
      Table->Header->PartitionEntryLBA = 2;
      if (CheckEntries(Table, FALSE)) {
        Table->Header->HeaderCRC32 = HeaderCrc(Table->Header);
        Result = GptReadGood;
      }
    }
  }
  FreePool(Block);
  return Result;
}

// Parses every entry of a checked table into its record.
STATIC BOOLEAN ParseRecords(GptTable *Table) {
  UINT32 Count = Table->Header->NumberOfPartitionEntries;
  Table->Records = (GptEntryRecord *)AllocateZeroPool(Count * sizeof(GptEntryRecord));
  if (Table->Records == NULL) {
    DEBUG((DEBUG_ERROR, "%a: Out of memory!\n", "GptOpen"));
    return FALSE;
  }
  Table->RecordCapacity = Count;
  for (UINT32 Index = 0; Index < Count; Index++) {
    EFI_PARTITION_ENTRY *Entry = EntryAt(Table, Index);
    GptEntryRecord *Record = &Table->Records[Index];
    Record->Raw = Entry;
    Record->Lun = (UINT32)Table->Lun;
    Record->Index = Index;
    for (UINT32 Unit = 0; Unit < GPT_NAME_UNITS; Unit++) {
      Record->Name[Unit] = (CHAR8)(Entry->PartitionName[Unit] & 0xFF);
    }
    Record->Offset = Entry->StartingLBA * Table->LbaSize;
    Record->Size = (Entry->EndingLBA - Entry->StartingLBA + 1) * Table->LbaSize;
  }
  return TRUE;
}

// Reads the protective MBR and the table of the unit, or takes them from the image; the table is checked
// and parsed, but not registered.
STATIC GptTable *ReadTable(INT32 Lun, UINT32 LbaSize, CONST UINT8 *Image, UINTN ImageSize) {
  GptTable *Table = NewTable(Lun, LbaSize);
  if (Table == NULL) {
    DEBUG((DEBUG_ERROR, "%a: Out of memory!\n", "GptOpen"));
    return NULL;
  }
  UINT8 *Template = (UINT8 *)AllocateZeroPool(LbaSize);
  if (Template == NULL) {
    DEBUG((DEBUG_ERROR, "%a: Out of memory!\n", "GptOpen"));
    FreeTable(Table);
    return NULL;
  }
  GptBuildProtectiveMbr(Template, LbaSize);
  UINT64 BlockCount = UnitBlockCount(Lun);
  GptReadResult Result = GptReadFailed;

  if (Image != NULL) {
    // The whole MBR block, header block and entry array; the buffer keeps the checked MBR.
    if (ImageSize >= 2 * (UINTN)LbaSize + GPT_ENTRY_ARRAY_SIZE && ImageSize <= GPT_BUFFER_SIZE &&
        CompareMem(Image, Template, LbaSize) == 0) {
      CopyMem(Table->Mbr, Image, LbaSize);
      CopyMem(Table->Header, Image + LbaSize, LbaSize);
      Result = ReadPrimary(Table, BlockCount, Image, ImageSize, TRUE);
    }
  } else if (!EFI_ERROR(ReadStorage(Lun, Table->Mbr, 0, LbaSize))) {
    if (CompareMem(Table->Mbr, Template, LbaSize) != 0) {
      DEBUG((DEBUG_ERROR, "%a: Bad MBR (Lun = %d)!\n", "GptOpen", Lun));
    } else {
      Result = ReadPrimary(Table, BlockCount, NULL, 0, TRUE);
      if (Result == GptReadDamaged) {
        Result = ReadBackup(Table, BlockCount);
        if (Result == GptReadGood) {
          DEBUG((DEBUG_ERROR, "%a: primary GPT of LU%d is damaged, using the backup\n", "GptOpen", Lun));
        } else if (Result == GptReadDamaged) {
          DEBUG((DEBUG_ERROR, "%a: backup GPT of LU%d is damaged too\n", "GptOpen", Lun));
        } else {
          DEBUG((DEBUG_ERROR, "%a: Out of memory!\n", "GptOpen"));
        }
      }
    }
  }
  FreePool(Template);
  if (Result != GptReadGood || !ParseRecords(Table)) {
    FreeTable(Table);
    return NULL;
  }
  return Table;
}

INT32 GptOpen(INT32 Lun, VOID *Image, UINTN ImageSize) {
  GptStorageState *State = GetStorageState();
  if (State == NULL || !IsUsableLbaSize(State->Public.BlockSize)) {
    DEBUG((DEBUG_ERROR, "%a: Invalid LBA Size!\n", __func__));
    return -1;
  }
  GptTable *Table = ReadTable(Lun, State->Public.BlockSize, (CONST UINT8 *)Image, ImageSize);
  if (Table == NULL) {
    return -1;
  }
  INT32 Handle = RegisterTable(Table);
  if (Handle < 0) {
    FreeTable(Table);
  }
  return Handle;
}

// ---- Handles and lookups ----

INT32 GptClone(INT32 Handle) {
  GptTable *Table = LookupTable(Handle);
  if (Table == NULL) {
    return -1;
  }
  GptTable *Copy = (GptTable *)AllocateCopyPool(sizeof(GptTable), Table);
  UINT8 *Buffer = (UINT8 *)AllocateCopyPool(GPT_BUFFER_SIZE, Table->Buffer);
  GptEntryRecord *Records =
      (GptEntryRecord *)AllocateCopyPool(Table->RecordCapacity * sizeof(GptEntryRecord), Table->Records);
  if (Copy == NULL || Buffer == NULL || Records == NULL) {
    DEBUG((DEBUG_ERROR, "%a: Out of memory!\n", __func__));
    if (Copy != NULL) {
      FreePool(Copy);
    }
    if (Buffer != NULL) {
      FreePool(Buffer);
    }
    if (Records != NULL) {
      FreePool(Records);
    }
    return -1;
  }
  Copy->Buffer = Buffer;
  Copy->Mbr = Buffer;
  Copy->Header = (EFI_PARTITION_TABLE_HEADER *)(Buffer + ((UINT8 *)Table->Header - Table->Buffer));
  Copy->Entries = Buffer + (Table->Entries - Table->Buffer);
  Copy->Records = Records;
  for (UINT32 Index = 0; Index < Table->RecordCapacity; Index++) {
    Records[Index].Raw = (EFI_PARTITION_ENTRY *)(Buffer + ((UINT8 *)Table->Records[Index].Raw - Table->Buffer));
  }
  INT32 NewHandle = RegisterTable(Copy);
  if (NewHandle < 0) {
    FreeTable(Copy);
  }
  return NewHandle;
}

INT32 GptClose(INT32 Handle) {
  GptTable *Table = LookupTable(Handle);
  if (Table == NULL) {
    DEBUG((DEBUG_ERROR, "%a: GPT not found!\n", __func__));
    return -1;
  }
  mTables[Handle] = NULL;
  FreeTable(Table);
  return 0;
}

UINT32 GptGetEntryCount(INT32 Handle) {
  GptTable *Table = LookupTable(Handle);
  return Table == NULL ? 0 : Table->Header->NumberOfPartitionEntries;
}

// The record at Index, with the messages of the entry lookups printed under Caller's name.
STATIC GptEntryRecord *RecordAt(INT32 Handle, INT32 Index, CONST CHAR8 *Caller) {
  GptTable *Table = LookupTable(Handle);
  if (Table == NULL) {
    DEBUG((DEBUG_ERROR, "%a: Invalid GPT!\n", Caller));
    return NULL;
  }
  if (Index < 0 || (UINT32)Index >= Table->Header->NumberOfPartitionEntries) {
    DEBUG((DEBUG_ERROR, "%a: Index Out of range!\n", Caller));
    return NULL;
  }
  return &Table->Records[Index];
}

GptEntryRecord *GptGetEntryAt(INT32 Handle, INT32 Index) { return RecordAt(Handle, Index, __func__); }

EFI_PARTITION_ENTRY *GptGetRawEntryAt(INT32 Handle, INT32 Index) {
  GptEntryRecord *Record = RecordAt(Handle, Index, __func__);
  return Record == NULL ? NULL : Record->Raw;
}

// The first record named Name in a registered table; NULL for none.
STATIC GptEntryRecord *FindRecord(GptTable *Table, CONST CHAR8 *Name) {
  if (Name == NULL || Name[0] == '\0') {
    return NULL;
  }
  for (UINT32 Index = 0; Index < Table->Header->NumberOfPartitionEntries; Index++) {
    if (AsciiStrCmp(Table->Records[Index].Name, Name) == 0) {
      return &Table->Records[Index];
    }
  }
  return NULL;
}

GptEntryRecord *GptFindEntry(INT32 Handle, CONST CHAR8 *Name) {
  GptTable *Table = LookupTable(Handle);
  if (Table == NULL) {
    DEBUG((DEBUG_ERROR, "%a: Invalid GPT!\n", __func__));
    return NULL;
  }
  return FindRecord(Table, Name);
}

// ---- Edits ----

// Appends the entry to the array and its record to the records; NULL when the table is full or out of
// memory (nothing changed then).
STATIC GptEntryRecord *AppendEntry(GptTable *Table, CONST CHAR8 *Name, UINT64 Offset, UINT64 Size) {
  EFI_PARTITION_TABLE_HEADER *Hdr = Table->Header;
  UINT32 Count = Hdr->NumberOfPartitionEntries;
  if (Count >= GPT_MAX_ENTRIES) {
    DEBUG((DEBUG_ERROR, "%a: Gpt is full!\n", __func__));
    return NULL;
  }
  GptEntryRecord *Records = (GptEntryRecord *)AllocateZeroPool((Count + 1) * sizeof(GptEntryRecord));
  if (Records == NULL) {
    DEBUG((DEBUG_ERROR, "%a: Out of memory!\n", __func__));
    return NULL;
  }
  CopyMem(Records, Table->Records, Count * sizeof(GptEntryRecord));
  FreePool(Table->Records);
  Table->Records = Records;
  Table->RecordCapacity = Count + 1;

  EFI_PARTITION_ENTRY *Entry = EntryAt(Table, Count);
  CopyMem(&Entry->PartitionTypeGUID, &mRamdumpTypeGuid, sizeof(EFI_GUID));
  CopyMem(&Entry->UniquePartitionGUID, &mRamdumpUniqueGuid, sizeof(EFI_GUID));
  Entry->StartingLBA = Offset / Table->LbaSize;
  Entry->EndingLBA = (Offset + Size) / Table->LbaSize - 1;
  Entry->Attributes |= GPT_ATTR_FIRMWARE_ADDED;
  for (UINT32 Unit = 0; Unit < GPT_NAME_UNITS; Unit++) {
    Entry->PartitionName[Unit] = (CHAR16)((Entry->PartitionName[Unit] & 0xFF00) | (UINT8)Name[Unit]);
    if (Name[Unit] == '\0') {
      break;
    }
  }

  GptEntryRecord *Record = &Records[Count];
  Record->Raw = Entry;
  Record->Index = Count;
  Record->Lun = (UINT32)Table->Lun;
  AsciiStrCpyS(Record->Name, PARTITION_NAME_SIZE, Name);
  Record->Offset = Offset;
  Record->Size = Size;
  Hdr->NumberOfPartitionEntries = Count + 1;
  return Record;
}

GptEntryRecord *GptAddEntry(INT32 Handle, CONST CHAR8 *Name, UINT64 Offset, UINT64 Size,
                            CONST CHAR8 *Attributes) {
  GptTable *Table = LookupTable(Handle);
  if (Table == NULL) {
    DEBUG((DEBUG_ERROR, "%a: Invalid GPT!\n", __func__));
    return NULL;
  }
  if (Attributes == NULL || AsciiStrStr(Attributes, GPT_RAMDUMP_ATTRIBUTE) == NULL) {
    DEBUG((DEBUG_ERROR, "%a: Permission denied!\n", __func__));
    return NULL;
  }
  CONST CHAR8 *EntryName = (Name != NULL && Name[0] != '\0') ? Name : GPT_RAMDUMP_NAME;
  // The stored name holds 36 characters; a longer one would be a different name after the next read.
  if (AsciiStrnLenS(EntryName, GPT_NAME_UNITS + 1) > GPT_NAME_UNITS) {
    DEBUG((DEBUG_ERROR, "%a: partition name %a is too long!\n", __func__, EntryName));
    return NULL;
  }
  // The template's offset is 0, which never lies in the free tail: callers pass the offset.
  if (Size == 0) {
    Size = GPT_RAMDUMP_SIZE;
  }
  if (FindRecord(Table, EntryName) != NULL) {
    DEBUG((DEBUG_ERROR, "%a: partition %a already exists!\n", __func__, EntryName));
    return NULL;
  }
  // The entry stores whole blocks; a record at other bytes would name other bytes after the next read.
  if (Offset % Table->LbaSize != 0 || Size % Table->LbaSize != 0) {
    DEBUG((DEBUG_ERROR, "%a: offset and size must be whole blocks!\n", __func__));
    return NULL;
  }
  GptEntryRecord *Last = &Table->Records[Table->Header->NumberOfPartitionEntries - 1];
  UINT64 FreeStart = Last->Offset + Last->Size;
  UINT64 FreeEnd = (Table->Header->LastUsableLBA + 1) * Table->LbaSize;
  if (FreeEnd < FreeStart || !IsRangeInside(Offset, Size, FreeStart, FreeEnd - FreeStart)) {
    DEBUG((DEBUG_ERROR, "%a: not enough space!\n", __func__));
    return NULL;
  }
  // The new entry is the last one; one of 1 or 2 blocks would read back grown to the end of the unit.
  if (GrowsWhenLast(Offset / Table->LbaSize, (Offset + Size) / Table->LbaSize - 1)) {
    DEBUG((DEBUG_ERROR, "%a: the last partition must be at least 3 blocks!\n", __func__));
    return NULL;
  }
  return AppendEntry(Table, EntryName, Offset, Size);
}

INT32 GptDeleteEntryAt(INT32 Handle, INT32 Index) {
  GptTable *Table = LookupTable(Handle);
  if (Table == NULL) {
    DEBUG((DEBUG_ERROR, "%a: Invalid GPT!\n", __func__));
    return -1;
  }
  UINT32 Count = Table->Header->NumberOfPartitionEntries;
  if (Index < 0 || (UINT32)Index >= Count) {
    DEBUG((DEBUG_ERROR, "%a: No found!\n", __func__));
    return -1;
  }
  EFI_PARTITION_ENTRY *Entry = EntryAt(Table, (UINT32)Index);
  if (Index == 0 || (UINT32)Index != Count - 1 || (Entry->Attributes & GPT_ATTR_FIRMWARE_ADDED) == 0) {
    DEBUG((DEBUG_ERROR, "%a: Permission denied!\n", __func__));
    return -1;
  }
  // The entry before becomes the last one; one of 0, 1 or 2 blocks would read back grown to the end of the unit.
  EFI_PARTITION_ENTRY *Before = EntryAt(Table, (UINT32)Index - 1);
  if (GrowsWhenLast(Before->StartingLBA, Before->EndingLBA)) {
    DEBUG((DEBUG_ERROR, "%a: partition %a would be the last and is below 3 blocks!\n", __func__,
           Table->Records[Index - 1].Name));
    return -1;
  }
  ZeroMem(Entry, GPT_ENTRY_SIZE);
  Table->Header->NumberOfPartitionEntries = Count - 1;
  return 0;
}

INT32 GptDeleteEntry(INT32 Handle, CONST CHAR8 *Name) {
  GptTable *Table = LookupTable(Handle);
  if (Table == NULL) {
    DEBUG((DEBUG_ERROR, "%a: Invalid GPT!\n", __func__));
    return -1;
  }
  GptEntryRecord *Record = FindRecord(Table, Name);
  if (Record == NULL) {
    DEBUG((DEBUG_ERROR, "%a: partition %a not found!\n", __func__, Name));
    return -1;
  }
  return GptDeleteEntryAt(Handle, (INT32)Record->Index);
}

INT32 GptResizeEntryAt(INT32 Handle, INT32 Index, UINT64 NewSize) {
  GptTable *Table = LookupTable(Handle);
  if (Table == NULL) {
    DEBUG((DEBUG_ERROR, "%a: Invalid GPT!\n", __func__));
    return -1;
  }
  UINT32 Count = Table->Header->NumberOfPartitionEntries;
  if (Index < 0 || (UINT32)Index >= Count) {
    DEBUG((DEBUG_ERROR, "%a: No found!\n", __func__));
    return -1;
  }
  if ((UINT32)Index != Count - 1) {
    DEBUG((DEBUG_ERROR, "%a: not allowed!\n", __func__));
    return -1;
  }
  if (NewSize % Table->LbaSize != 0) {
    DEBUG((DEBUG_ERROR, "%a: size must be whole blocks!\n", __func__));
    return -1;
  }
  GptEntryRecord *Record = &Table->Records[Index];
  if (!IsRangeInside(Record->Offset, NewSize, 0, (Table->Header->LastUsableLBA + 1) * Table->LbaSize)) {
    DEBUG((DEBUG_ERROR, "%a: Out of range!\n", __func__));
    return -1;
  }
  UINT64 EndingLba = Record->Raw->StartingLBA + NewSize / Table->LbaSize - 1;
  if (GrowsWhenLast(Record->Raw->StartingLBA, EndingLba)) {
    DEBUG((DEBUG_ERROR, "%a: the last partition must be at least 3 blocks!\n", __func__));
    return -1;
  }
  Record->Size = NewSize;
  Record->Raw->EndingLBA = EndingLba;
  return 0;
}

INT32 GptResizeEntry(INT32 Handle, CONST CHAR8 *Name, UINT64 NewSize) {
  GptTable *Table = LookupTable(Handle);
  if (Table == NULL) {
    DEBUG((DEBUG_ERROR, "%a: Invalid GPT!\n", __func__));
    return -1;
  }
  GptEntryRecord *Record = FindRecord(Table, Name);
  if (Record == NULL) {
    DEBUG((DEBUG_ERROR, "%a: partition %a not found!\n", __func__, Name));
    return -1;
  }
  return GptResizeEntryAt(Handle, (INT32)Record->Index, NewSize);
}

INT32 GptReset(INT32 Handle) {
  GptTable *Table = LookupTable(Handle);
  if (Table == NULL) {
    DEBUG((DEBUG_ERROR, "%a: GPT not found!\n", __func__));
    return -1;
  }
  EFI_PARTITION_TABLE_HEADER *Hdr = Table->Header;
  EFI_PARTITION_ENTRY *Last = EntryAt(Table, Hdr->NumberOfPartitionEntries - 1);
  Last->EndingLBA = Last->StartingLBA - 1;
  Hdr->PartitionEntryArrayCRC32 = GptCrc32(Table->Entries, Hdr->NumberOfPartitionEntries * GPT_ENTRY_SIZE);
  Hdr->AlternateLBA = 0;
  Hdr->LastUsableLBA = 0;
  Hdr->HeaderCRC32 = HeaderCrc(Hdr);
  return 0;
}

INT32 GptValidate(PTableValidatorFn Validator, INT32 Handle) {
  GptTable *Table = LookupTable(Handle);
  if (Table == NULL) {
    DEBUG((DEBUG_ERROR, "%a: GPT not found!\n", __func__));
    return -1;
  }
  if (Table->LbaSize == 0) {
    DEBUG((DEBUG_ERROR, "%a: Invalid LBA Size!\n", __func__));
    return -1;
  }
  if (Validator == NULL) {
    return -1;
  }
  return (Validator(Table->Buffer, WindowSize(Table->LbaSize)) & 1) ? 0 : -1;
}

// ---- Saving ----

// The header fields the save relies on, under the names its assertion prints.
typedef struct {
  UINT64 BackupLba;
  UINT64 LastUsableLba;
} GptSaveLimits;

// Which copy of the unit a save writes first. A power cut leaves the copy being written torn, so the other
// copy must hold the table that the reader gives now until the first write is complete. The reader gives
// the primary when it is good: then the backup goes first, unless it already holds the same table (then the
// primary goes first, as usual; a cut inside it leaves that same table in the backup). A damaged primary
// goes first: the reader gives the backup meanwhile. -1 when out of memory (the copies cannot be looked at).
STATIC INT32 ChooseSaveOrder(INT32 Lun, UINT32 LbaSize, UINT64 BlockCount, BOOLEAN *PrimaryFirst) {
  GptTable *Primary = NewTable(Lun, LbaSize);
  GptTable *Backup = Primary == NULL ? NULL : NewTable(Lun, LbaSize);
  INT32 Result = -1;
  if (Backup != NULL) {
    BOOLEAN PrimaryGood = ReadPrimary(Primary, BlockCount, NULL, 0, FALSE) == GptReadGood;
    GptReadResult BackupRead = ReadBackup(Backup, BlockCount);
    if (BackupRead != GptReadFailed) {
      EFI_PARTITION_TABLE_HEADER *P = Primary->Header;
      EFI_PARTITION_TABLE_HEADER *B = Backup->Header;
      BOOLEAN Same = PrimaryGood && BackupRead == GptReadGood &&
                     P->NumberOfPartitionEntries == B->NumberOfPartitionEntries &&
                     P->FirstUsableLBA == B->FirstUsableLBA &&
                     CompareMem(&P->DiskGUID, &B->DiskGUID, sizeof(EFI_GUID)) == 0 &&
                     CompareMem(Primary->Entries, Backup->Entries, P->NumberOfPartitionEntries * GPT_ENTRY_SIZE) == 0;
      *PrimaryFirst = !PrimaryGood || Same;
      Result = 0;
    }
  }
  FreeTable(Primary);
  FreeTable(Backup);
  return Result;
}

INT32 GptSaveToDisk(INT32 Handle) {
  GptTable *Table = LookupTable(Handle);
  if (Table == NULL) {
    DEBUG((DEBUG_ERROR, "%a: Invalid GPT!\n", __func__));
    return -1;
  }
  UINT32 LbaSize = Table->LbaSize;
  EFI_PARTITION_TABLE_HEADER *Header = Table->Header;
  UINT64 BlockCount = UnitBlockCount(Table->Lun);
  GptSaveLimits Limits = {BlockCount > 0 ? BlockCount - 1 : 0, Header->LastUsableLBA};
  GptSaveLimits *Hdr = &Limits;
  Header->AlternateLBA = Hdr->BackupLba;
  ASSERT_AT("Gptable", 676, Hdr->BackupLba > Hdr->LastUsableLba);

  Header->PartitionEntryArrayCRC32 = GptCrc32(Table->Entries, Header->NumberOfPartitionEntries * GPT_ENTRY_SIZE);
  Header->HeaderCRC32 = 0;
  Header->HeaderCRC32 = GptCrc32(Header, Header->HeaderSize);

  EFI_PARTITION_TABLE_HEADER *Backup = (EFI_PARTITION_TABLE_HEADER *)AllocateCopyPool(LbaSize, Header);
  if (Backup == NULL) {
    DEBUG((DEBUG_ERROR, "%a: Out of memory!\n", __func__));
    return -1;
  }
  Backup->MyLBA = Header->AlternateLBA;
  Backup->AlternateLBA = Header->MyLBA;
  Backup->PartitionEntryLBA = Hdr->BackupLba - ArrayBlocks(LbaSize);
  Backup->HeaderCRC32 = 0;
  Backup->HeaderCRC32 = GptCrc32(Backup, Backup->HeaderSize);

  BOOLEAN PrimaryFirst = TRUE;
  if (ChooseSaveOrder(Table->Lun, LbaSize, BlockCount, &PrimaryFirst) != 0) {
    DEBUG((DEBUG_ERROR, "%a: Out of memory!\n", __func__));
    FreePool(Backup);
    return -1;
  }
  // The primary copy ends before the first usable LBA: the bytes after it belong to partitions.
  UINT64 PrimaryLen = WindowSize(LbaSize);
  if (Header->FirstUsableLBA < PrimaryLen / LbaSize) {
    PrimaryLen = Header->FirstUsableLBA * LbaSize;
  }

  INT32 Result = 0;
  for (UINT32 Step = 0; Step < 2 && Result == 0; Step++) {
    if ((Step == 0) == PrimaryFirst) {
      if (EFI_ERROR(WriteStorage(Table->Lun, Table->Buffer, 0, PrimaryLen))) {
        DEBUG((DEBUG_ERROR, "Error writing primary GPT!\n"));
        Result = -1;
      }
    } else if (EFI_ERROR(WriteStorage(Table->Lun, Table->Entries, Backup->PartitionEntryLBA * LbaSize,
                                      GPT_ENTRY_ARRAY_SIZE)) ||
               EFI_ERROR(WriteStorage(Table->Lun, Backup, Hdr->BackupLba * LbaSize, LbaSize))) {
      DEBUG((DEBUG_ERROR, "Error writing backup GPT!\n"));
      Result = -1;
    }
  }
  FreePool(Backup);
  return Result;
}
