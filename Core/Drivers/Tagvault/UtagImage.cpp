// The record image of a utag space: parsing and serialising it in memory, loading a space from its
// partitions (with the fall-back to the copy and the repair of the primary) and committing it.
#include "UtagImage.h"

#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PartitionLib.h>
#include <Library/StorageLib.h>
#include <Library/Uptime.h>

// Set by the exit-boot-services notify: from then on a commit neither allocates nor frees memory.
static BOOLEAN mExitingBootServices = FALSE;

static UINT32 ReadBe32(CONST UINT8 *Bytes) {
  return (UINT32)Bytes[0] << 24 | (UINT32)Bytes[1] << 16 | (UINT32)Bytes[2] << 8 | (UINT32)Bytes[3];
}

static VOID WriteBe32(UINT8 *Bytes, UINT32 Value) {
  Bytes[0] = (UINT8)(Value >> 24);
  Bytes[1] = (UINT8)(Value >> 16);
  Bytes[2] = (UINT8)(Value >> 8);
  Bytes[3] = (UINT8)Value;
}

UINT64 UtagRecordLength(UINT64 Size) { return UTAG_RECORD_HEADER_SIZE + ((Size + 3) & ~(UINT64)3); }

UINT64 UtagImageLength(UINT64 RecordBytes, UINT32 BlockSize) {
  if (BlockSize == 0) {
    return RecordBytes;
  }
  return (RecordBytes + BlockSize - 1) / BlockSize * BlockSize;
}

static VOID FreeList(UtagNode *Head) {
  while (Head != NULL) {
    UtagNode *Next = Head->Next;
    FreeUtagNode(Head);
    Head = Next;
  }
}

// A record's name field holds at most 32 characters and need not be terminated; the node keeps 31.
static VOID CopyRecordName(CHAR8 *Destination, CONST CHAR8 *Field) {
  ZeroMem(Destination, UTAG_NAME_SIZE);
  for (UINTN i = 0; i < UTAG_NAME_MAX && Field[i] != '\0'; i++) {
    Destination[i] = Field[i];
  }
}

INT32 ParseUtagImage(CONST UINT8 *Image, UINTN Length, UtagNode **Head) {
  *Head = NULL;
  if (Length < UTAG_IMAGE_MIN_SIZE) {
    return UTAG_IMAGE_TOO_SHORT;
  }
  UtagNode *First = NULL;
  UtagNode *Last = NULL;
  UINT64 Offset = 0;
  INT32 Result;
  for (;;) {
    // Every header read lies inside the image: the first because of the minimum length, each later one
    // because its offset was checked before stepping to it.
    CONST UtagRecordHeader *Record = (CONST UtagRecordHeader *)(Image + Offset);
    UtagNode *Node = AllocateUtagNode();
    if (Node == NULL) {
      Result = UTAG_IMAGE_CONVERT;
      break;
    }
    if (First == NULL) {
      First = Node;
    } else {
      Last->Next = Node;
    }
    Last = Node;
    CopyRecordName(Node->Name, Record->Name);
    Node->Size = ReadBe32(Record->Size);
    Node->Flags = ReadBe32(Record->Flags);
    if (Offset == 0) {
      if (AsciiStrCmp(Node->Name, UTAG_HEAD_NAME) != 0 || Node->Size != 0) {
        Result = UTAG_IMAGE_NO_HEAD;
        break;
      }
    } else if (AsciiStrCmp(Node->Name, UTAG_TAIL_NAME) == 0) {
      Result = Node->Size == 0 ? 0 : UTAG_IMAGE_BAD_TAIL;
      break;
    }
    UINT64 Next = Offset + UtagRecordLength(Node->Size);
    if (Next + UTAG_RECORD_HEADER_SIZE > Length) {
      Result = UTAG_IMAGE_OVERFLOW;
      break;
    }
    if (Node->Size != 0) {
      Node->Payload = AllocateCopyPool(Node->Size, Image + Offset + UTAG_RECORD_HEADER_SIZE);
      if (Node->Payload == NULL) {
        Result = UTAG_IMAGE_CONVERT;
        break;
      }
    }
    Offset = Next;
  }
  if (Result != 0) {
    FreeList(First);
    return Result;
  }
  *Head = First;
  return 0;
}

static BOOLEAN NamedExactly(CONST UtagNode *Node, CONST CHAR8 *Name) {
  return AsciiStrnCmp(Node->Name, Name, UTAG_NAME_SIZE) == 0;
}

INT32 MeasureUtagList(CONST UtagNode *Head, UINT64 *RecordBytes) {
  if (Head == NULL || !NamedExactly(Head, UTAG_HEAD_NAME)) {
    return UTAG_IMAGE_NO_HEAD;
  }
  UINT64 Total = 0;
  for (CONST UtagNode *Node = Head; Node != NULL; Node = Node->Next) {
    Total += UtagRecordLength(Node->Size);
    if (NamedExactly(Node, UTAG_TAIL_NAME)) {
      if (Node->Next != NULL) {
        return UTAG_IMAGE_BAD_TAIL;
      }
      *RecordBytes = Total;
      return 0;
    }
  }
  return UTAG_IMAGE_BAD_TAIL;
}

static VOID PutRecordHeader(UINT8 *At, CONST CHAR8 *Name, UINT32 Size, UINT32 Flags) {
  UtagRecordHeader *Record = (UtagRecordHeader *)At;
  CopyMem(Record->Name, Name, UTAG_NAME_SIZE);
  WriteBe32(Record->Size, Size);
  WriteBe32(Record->Flags, Flags);
}

VOID SerializeUtagList(CONST UtagNode *Head, UINT8 *Image, UINTN ImageLength) {
  ZeroMem(Image, ImageLength);
  UINTN Offset = 0;
  for (CONST UtagNode *Node = Head; Node != NULL; Node = Node->Next) {
    PutRecordHeader(Image + Offset, Node->Name, Node->Size, Node->Flags);
    if (Node->Size != 0) {
      CopyMem(Image + Offset + UTAG_RECORD_HEADER_SIZE, Node->Payload, Node->Size);
    }
    Offset += (UINTN)UtagRecordLength(Node->Size);
    if (NamedExactly(Node, UTAG_TAIL_NAME)) {
      break;
    }
  }
}

// ---------------------------------------------------------------------------------------------------------
// Partitions.

static PartitionDescriptor FindNamed(CONST CHAR8 *Name) { return PartitionFind((UINT32)-1, (CHAR8 *)Name); }

// The largest image a space can be committed as: its primary partition, at most the reader's window.
static UINT64 CommitLimit(PartitionDescriptor Pd) { return MIN(GetPartitionSize(Pd), (UINT64)UTAG_IMAGE_WINDOW); }

BOOLEAN UtagImageFits(CONST UtagSpace *Space, UINT64 RecordBytes) {
  PartitionDescriptor Pd = FindNamed(Space->Primary);
  return Pd < 0 || UtagImageLength(RecordBytes, GetStorageBlockSize()) <= CommitLimit(Pd);
}

INT32 thaw_utags(UtagSpace *Space, CONST CHAR8 *PartitionName) {
  PartitionDescriptor Pd = FindNamed(PartitionName);
  if (Pd < 0) {
    return UTAG_IMAGE_IO_ERROR;
  }
  UINT64 PartitionSize = GetPartitionSize(Pd);
  if (PartitionSize == 0) {
    return UTAG_IMAGE_IO_ERROR;
  }
  UINTN Window = (UINTN)MIN(PartitionSize, (UINT64)UTAG_IMAGE_WINDOW);
  UINT8 *Buffer = (UINT8 *)AllocatePool(Window);
  if (Buffer == NULL) {
    return UTAG_IMAGE_NO_MEMORY;
  }
  if (PartitionRead(Pd, Buffer, 0, Window) != Window) {
    UTAG_LOG(DEBUG_ERROR, "ERROR: Cannot read device info\n");
    FreePool(Buffer);
    return UTAG_IMAGE_IO_ERROR;
  }
  UtagNode *Head = NULL;
  INT32 Result = ParseUtagImage(Buffer, Window, &Head);
  if (Result == 0) {
    Space->Head = Head;
  } else {
    UTAG_LOG(DEBUG_INFO, "failed to thaw utags from partition \"%a\", error: %d\n", PartitionName, Result);
  }
  FreePool(Buffer);
  return Result;
}

// The space committed at exit of boot services keeps its commit buffers from its first load on: then no
// memory needs to be allocated where none may be.
static VOID ReserveCommitBuffers(UtagSpace *Space) {
  if (UtagSpaceIdOf(Space) != UTAG_SPACE_CONFIG) {
    return;
  }
  PartitionDescriptor Pd = FindNamed(Space->Primary);
  if (Pd < 0) {
    return;
  }
  UINTN Capacity = (UINTN)CommitLimit(Pd);
  if (Capacity <= Space->CommitCapacity) {
    return;
  }
  UINT8 *Image = (UINT8 *)AllocatePool(Capacity);
  UINT8 *Check = (UINT8 *)AllocatePool(Capacity);
  if (Image == NULL || Check == NULL) {
    if (Image != NULL) {
      FreePool(Image);
    }
    if (Check != NULL) {
      FreePool(Check);
    }
    return;
  }
  if (Space->CommitImage != NULL) {
    FreePool(Space->CommitImage);
    FreePool(Space->CommitCheck);
  }
  Space->CommitImage = Image;
  Space->CommitCheck = Check;
  Space->CommitCapacity = Capacity;
}

static INT32 MakeEmptyList(UtagSpace *Space) {
  UtagNode *Head = AllocateUtagNode();
  UtagNode *Tail = AllocateUtagNode();
  if (Head == NULL || Tail == NULL) {
    UTAG_LOG(DEBUG_ERROR, "ERROR: out of memory\n");
    FreeUtagNode(Head);
    FreeUtagNode(Tail);
    return UTAG_IMAGE_NO_MEMORY;
  }
  CopyUtagName(Head->Name, UTAG_HEAD_NAME);
  CopyUtagName(Tail->Name, UTAG_TAIL_NAME);
  Head->Next = Tail;
  Space->Head = Head;
  return 0;
}

// An attempt that could not read a copy at all says nothing about what the copy holds.
static BOOLEAN Unreadable(INT32 Result) { return Result == UTAG_IMAGE_IO_ERROR || Result == UTAG_IMAGE_NO_MEMORY; }

static INT32 FlashSpace(UtagSpace *Space);

// The load from the copies: the primary, else the copy (which then repairs the primary), else an empty
// space when no head was found where one was looked for.
static INT32 ThawSpace(UtagSpace *Space) {
  INT32 Result = thaw_utags(Space, Space->Primary);
  if (Result == 0) {
    Space->Source = UtagSourcePrimary;
    ReserveCommitBuffers(Space);
    return 0;
  }
  INT32 NotRead = Unreadable(Result) ? Result : 0;
  if (Space->Backup != NULL) {
    Result = thaw_utags(Space, Space->Backup);
    if (Result == 0) {
      Space->Source = UtagSourceBackup;
      ReserveCommitBuffers(Space);
      FlashSpace(Space);
      return 0;
    }
    if (NotRead == 0 && Unreadable(Result)) {
      NotRead = Result;
    }
  }
  if (Result != UTAG_IMAGE_NO_HEAD) {
    return Result;
  }
  // No head where one was looked for: an erased space starts empty. When a copy could not even be read, it
  // may hold the utags, and an empty list would wipe them at the next commit: the space stays unloaded.
  if (NotRead != 0) {
    return NotRead;
  }
  UTAG_LOG(DEBUG_INFO, "failed to load utag space [%d] (error = %d)\n", UtagSpaceIdOf(Space), Result);
  UTAG_LOG(DEBUG_INFO, "generating empty utags in memory\n");
  Result = MakeEmptyList(Space);
  if (Result == 0) {
    Space->Source = UtagSourceEmpty;
    ReserveCommitBuffers(Space);
  }
  return Result;
}

// A space that cannot be loaded says so at each attempt: every operation on it fails, and no commit writes it.
static INT32 LoadSpace(UtagSpace *Space) {
  if (Space->Head != NULL) {
    return 0;
  }
  INT32 Result = ThawSpace(Space);
  if (Result != 0) {
    UTAG_LOG(DEBUG_ERROR, "ERROR: cannot load utag space [%d] (error = %d)\n", UtagSpaceIdOf(Space), Result);
  }
  return Result;
}

INT32 load_utag_space(INT32 SpaceId) {
  UtagSpace *Space = get_utags(SpaceId);
  return Space == NULL ? UTAG_IMAGE_IO_ERROR : LoadSpace(Space);
}

// The first block of a copy while the rest of its image is being written: a head, then a record that runs
// past the read window. Every reader refuses it as damaged (overflow), where an erased block would read as an
// empty space and a block of the new image would lead into the old records behind it.
static VOID MakeTornBlock(UINT8 *Block, UINT32 BlockSize) {
  static CONST CHAR8 HeadName[UTAG_NAME_SIZE] = UTAG_HEAD_NAME;
  static CONST CHAR8 TornName[UTAG_NAME_SIZE] = "__UTAG_TORN__";
  ZeroMem(Block, BlockSize);
  PutRecordHeader(Block, HeadName, 0, 0);
  PutRecordHeader(Block + UTAG_RECORD_HEADER_SIZE, TornName, UTAG_TORN_RECORD_SIZE, 0);
}

// Writes one copy of the image. Blocks reach the medium in order, so a cut leaves a prefix of one write. An
// image of one block is written at once: the copy holds the old image or the new one. An image of several
// blocks gets the torn block first and its own first block last, so until the copy is complete it reads as
// damaged: the load then takes the other copy, and a space without one stays unloaded (never empty, which
// its next commit would write over the utags).
static BOOLEAN WriteCopy(PartitionDescriptor Pd, UINT8 *Image, UINTN Length, UINT32 BlockSize, UINT8 *Scratch) {
  if (BlockSize < UTAG_IMAGE_MIN_SIZE || Length <= BlockSize) {
    return PartitionWrite(Pd, Image, 0, Length) == Length;
  }
  MakeTornBlock(Scratch, BlockSize);
  return PartitionWrite(Pd, Scratch, 0, BlockSize) == BlockSize &&
         PartitionWrite(Pd, Image + BlockSize, BlockSize, Length - BlockSize) == Length - BlockSize &&
         PartitionWrite(Pd, Image, 0, BlockSize) == BlockSize;
}

static INT32 FlashSpace(UtagSpace *Space) {
  PartitionDescriptor Pd = FindNamed(Space->Primary);
  if (Pd < 0) {
    return UTAG_IMAGE_IO_ERROR;
  }
  UINT32 BlockSize = GetStorageBlockSize();
  UINT64 RecordBytes = 0;
  UINT64 Length = 0;
  INT32 Code = MeasureUtagList(Space->Head, &RecordBytes);
  if (Code == 0) {
    Length = UtagImageLength(RecordBytes, BlockSize);
    // Longer than the partition, or than the window the reader looks at: it could never be loaded again.
    if (!UtagImageFits(Space, RecordBytes)) {
      Code = UTAG_IMAGE_OVERFLOW;
    }
  }
  UINT8 *Image = NULL;
  UINT8 *Check = NULL;
  BOOLEAN Reserved = Code == 0 && Length <= Space->CommitCapacity;
  if (Code == 0) {
    if (Reserved) {
      Image = Space->CommitImage;
    } else if (!mExitingBootServices) {
      Image = (UINT8 *)AllocatePool((UINTN)Length);
    }
    if (Image == NULL) {
      Code = UTAG_IMAGE_CONVERT;
    }
  }
  if (Code != 0) {
    UTAG_LOG(DEBUG_ERROR, "%a: failed to freeze utags: %d\n", "flash_utags", Code);
    return UTAG_IMAGE_IO_ERROR;
  }
  // The read-back buffer is there before anything is written: a commit that cannot check what it wrote
  // does not write.
  Check = Reserved ? Space->CommitCheck : (UINT8 *)AllocatePool((UINTN)Length);
  if (Check == NULL) {
    UTAG_LOG(DEBUG_ERROR, "ERROR: out of memory\n");
    FreePool(Image);
    return UTAG_IMAGE_NO_MEMORY;
  }
  SerializeUtagList(Space->Head, Image, (UINTN)Length);

  PartitionDescriptor BackupPd = Space->Backup == NULL ? -1 : FindNamed(Space->Backup);
  if (BackupPd >= 0 && GetPartitionSize(BackupPd) < Length) {
    BackupPd = -1;  // too small for the image: skipped
  }
  // While one copy is being written the other must hold a whole image. When the list came from the primary,
  // that is the primary, so the copy goes first; when it came from the copy (the primary was damaged), the
  // primary goes first.
  BOOLEAN BackupFirst = BackupPd >= 0 && Space->Source == UtagSourcePrimary;
  if (BackupFirst && !WriteCopy(BackupPd, Image, (UINTN)Length, BlockSize, Check)) {
    UTAG_LOG(DEBUG_ERROR, "ERROR: Device write fail\n");
  }
  INT32 Result = 0;
  if (!WriteCopy(Pd, Image, (UINTN)Length, BlockSize, Check)) {
    UTAG_LOG(DEBUG_ERROR, "ERROR: Cannot write device info\n");
    Result = UTAG_IMAGE_IO_ERROR;
  } else if (PartitionRead(Pd, Check, 0, Length) != Length) {
    UTAG_LOG(DEBUG_ERROR, "ERROR: Cannot read device info\n");
    Result = UTAG_IMAGE_IO_ERROR;
  } else if (CompareMem(Image, Check, (UINTN)Length) != 0) {
    UTAG_LOG(DEBUG_ERROR, "ERROR: Device info corrupted\n");
    Result = UTAG_IMAGE_IO_ERROR;
  } else {
    if (BackupPd >= 0 && !BackupFirst && !WriteCopy(BackupPd, Image, (UINTN)Length, BlockSize, Check)) {
      UTAG_LOG(DEBUG_ERROR, "ERROR: Device write fail\n");
    }
    Space->Source = UtagSourcePrimary;
  }
  if (!Reserved) {
    FreePool(Image);
    FreePool(Check);
  }
  return Result;
}

INT32 flash_utags(INT32 SpaceId) {
  UtagSpace *Space = get_utags(SpaceId);
  return Space == NULL ? UTAG_IMAGE_IO_ERROR : FlashSpace(Space);
}

VOID UtagsEnterExitBootServices(VOID) { mExitingBootServices = TRUE; }
