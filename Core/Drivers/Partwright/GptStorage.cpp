// GptStorage: the storage units of the GPT back end. The units are found at the first operation that needs
// them; the storage context, the units' interfaces and their tables stay for the life of the driver. Raw
// unit-relative read, write and erase, the storage firmware operation, the descriptor checks, the unit digest
// and GptStorageProtocol.
#include "GptStorage.h"

#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/VexaLib.h>
#include <Guid/StorageRootDevice.h>

#include "Md5.h"
#include "PartitionWatchers.h"

// The platform's write-protect interfaces of an eMMC and of a UFS unit.
static CONST EFI_GUID mEmmcWriteProtectGuid = {0xD35DC019, 0x3EAB, 0x4655, {0xBA, 0x9A, 0x73, 0x4A, 0x8D, 0x8B, 0x98, 0x47}};
static CONST EFI_GUID mUfsWriteProtectGuid = {0xAE1CDD2B, 0xB59A, 0x413A, {0x8D, 0xFF, 0x56, 0xD2, 0xFC, 0x63, 0xB7, 0xE0}};

// The buffer sizes are whole multiples of the page size, because AllocatePages gets the quotient:
// 16 KB is 4 pages and 512 KB is 128. SIZE_1MB is the length from which EraseStorage uses the
// erase protocol.
#define SIZE_16KB 0x4000
#define SIZE_512KB 0x80000
#define SIZE_1MB 0x100000
#define EFI_PAGE_SIZE_BYTES 4096

// Starts at the maximum and drops to 1 when FindUnitRoot finds an eMMC user area. The count is
// therefore settled by discovery, and a unit number should be checked against it after
// InitStorage.
static INT32 mUnitCount = GPT_STORAGE_MAX_UNITS;
static GptStorageState *mState;  // being built or built; NULL before discovery and after a failed one

GptStorageState *GetStorageState(VOID) { return mState; }

INT32 GetUnitCount(VOID) { return mUnitCount; }

// The end is exclusive, so an empty range right at the end passes. The sums are tested for
// wrapping first: Offset 0xFFFFFFFFFFFFFF00 with Length 0x200 wraps to 0x100 and would otherwise
// look like a small end.
BOOLEAN IsRangeInside(UINT64 Offset, UINT64 Length, UINT64 Start, UINT64 Size) {
  if (Start + Size < Start || Offset + Length < Offset) {
    return FALSE;
  }
  return Offset >= Start && Offset + Length <= Start + Size;
}

// Index 5 on unit 2 in generation 3 gives 0x030205. The top byte stays 0, which keeps each
// descriptor distinct from the failure value -1 and is the first thing IsGoodPd tests. Each part
// is cut to 8 bits, so an index above 255 cannot be expressed.
PartitionDescriptor MakePd(UINT32 Index, UINT32 Lun, INT32 Generation) {
  return (PartitionDescriptor)((Index & 0xFF) | ((Lun & 0xFF) << 8) | (((UINT32)Generation & 0xFF) << 16));
}

// Copies a card-information text field, always NUL-terminated.
static VOID CopyText(CHAR8 *Destination, CONST CHAR8 *Source, UINTN Size) {
  UINTN Length = 0;
  // Stops one short of Size to leave room for the terminator: an 8-byte field takes at most 7
  // characters, even if Source has no NUL. The remainder is zeroed, so no old bytes are left
  // behind.
  while (Length + 1 < Size && Source[Length] != '\0') {
    Length++;
  }
  CopyMem(Destination, Source, Length);
  ZeroMem(Destination + Length, Size - Length);
}

static VOID CopyCardInfo(CARD_INFO_RECORD *To, CONST CARD_INFO_RECORD *From) {
  // The type is taken as three characters without looking for a NUL, and the fourth byte ends it.
  // InitStorage reads an empty first character as card information not yet obtained.
  CopyMem(To->StorageType, From->StorageType, 3);
  To->StorageType[3] = '\0';
  To->ManufacturerId = From->ManufacturerId;
  CopyText(To->SerialNumber, From->SerialNumber, sizeof To->SerialNumber);
  To->OemId = From->OemId;
  CopyText(To->ProductName, From->ProductName, sizeof To->ProductName);
  CopyText(To->ProductRevision, From->ProductRevision, sizeof To->ProductRevision);
  CopyText(To->VendorName, From->VendorName, sizeof To->VendorName);
  CopyText(To->ModelName, From->ModelName, sizeof To->ModelName);
  CopyText(To->ManufactureDate, From->ManufactureDate, sizeof To->ManufactureDate);
  To->DeviceVersion = From->DeviceVersion;
  To->FirmwareVersion = From->FirmwareVersion;
  To->RpmbSizeInBlocks = From->RpmbSizeInBlocks;
}

static VOID *LookUp(EFI_HANDLE Handle, CONST EFI_GUID *Guid) {
  VOID *Interface = NULL;
  // HandleProtocol takes a pointer to a non-const GUID, hence the local copy. A failed lookup
  // becomes NULL, which the users of the optional interfaces test for.
  EFI_GUID Copy = *Guid;
  if (EFI_ERROR(gBS->HandleProtocol(Handle, &Copy, &Interface))) {
    return NULL;
  }
  return Interface;
}

// Finds the root device of unit Index: the eMMC user area (which makes the phone a one-unit phone) or UFS
// logical unit Index. FALSE when the unit has none.
static BOOLEAN FindUnitRoot(INT32 Index, BlockIoHandleInfo *Record, BOOLEAN *IsEmmc) {
  EFI_GUID Guid = gEmmcUserRootDeviceGuid;
  BlockIoFilter Filter = {&Guid, NULL, NULL, NULL};
  // Count goes in as the room in Record and comes back as the number found, so it is set to 1
  // again before the second search.
  UINT32 Count = 1;
  if (!EFI_ERROR(FindBlockIoHandles(BLOCK_FILTER_ROOT_ONLY, &Filter, Record, &Count)) && Count == 1) {
    // InitStorage reads mUnitCount on each pass of its loop, so lowering it here ends discovery
    // after unit 0.
    mUnitCount = 1;
    *IsEmmc = TRUE;
    return TRUE;
  }
  // Filter holds the address of Guid, so assigning a new value to Guid is enough to point the same
  // filter at the UFS unit.
  Guid = gUfsLuRootDeviceGuids[Index];
  Count = 1;
  *IsEmmc = FALSE;
  return !EFI_ERROR(FindBlockIoHandles(BLOCK_FILTER_ROOT_ONLY, &Filter, Record, &Count)) && Count == 1;
}

// Closes the tables before the state that holds their handles is freed. Resetting mState to NULL
// makes the next InitStorage start a new discovery instead of returning a half-built state.
static VOID DiscoveryFailed(VOID) {
  DEBUG((DEBUG_ERROR, "Failed to initialize GPT storage!\n"));
  for (INT32 i = 0; i < mUnitCount; i++) {
    LuEntry *Lu = &mState->Lu[i];
    if (Lu->CurrentGpt != -1) {
      GptClose(Lu->CurrentGpt);
    }
    if (Lu->CandidateGpt != -1) {
      GptClose(Lu->CandidateGpt);
    }
    if (Lu->Diff != NULL) {
      FreeDiff(Lu->Diff);
    }
  }
  FreePool(mState);
  mState = NULL;
}

GptStorageState *InitStorage(VOID) {
  // mState is set before discovery has finished, so a watcher that calls back into the storage
  // during discovery gets the state under construction rather than starting a second discovery.
  if (mState != NULL) {
    return mState;
  }
  mState = (GptStorageState *)AllocateZeroPool(sizeof(GptStorageState));
  if (mState == NULL) {
    DEBUG((DEBUG_ERROR, "Out of memory!\n"));
    return NULL;
  }
  // The zeroed pool would leave 0 in the table fields, which the checks against -1 would take for
  // a table. The pending generation starts at 1 and the current one at 0, so that IsGoodPd can
  // tell their descriptors apart.
  for (INT32 i = 0; i < GPT_STORAGE_MAX_UNITS; i++) {
    mState->Lu[i].CurrentGpt = -1;
    mState->Lu[i].CandidateGpt = -1;
    mState->Lu[i].CandidateGeneration = 1;
  }
  StorageContext *Context = &mState->Public;
  for (INT32 i = 0; i < mUnitCount; i++) {
    LuEntry *Lu = &mState->Lu[i];
    BlockIoHandleInfo Record = {};
    BOOLEAN IsEmmc = FALSE;
    if (FindUnitRoot(i, &Record, &IsEmmc)) {
      Lu->Handle = Record.Handle;
      Lu->BlockIo = Record.BlockIo;
      Lu->CardInfo = (CardInfoProtocol *)LookUp(Record.Handle, &gCardInfoProtocolGuid);
      Lu->FirmwareOp = (StorageFirmwareUpdateProtocol *)LookUp(Record.Handle, &gStorageFirmwareUpdateProtocolGuid);
      Lu->EraseBlock = (EFI_ERASE_BLOCK_PROTOCOL *)LookUp(Record.Handle, &gEfiEraseBlockProtocolGuid);
      Lu->WriteProtect = LookUp(Record.Handle, IsEmmc ? &mEmmcWriteProtectGuid : &mUfsWriteProtectGuid);
    }
    // A unit whose block device reports no medium is there but absent, like one without a block device.
    if (Lu->BlockIo == NULL || !Lu->BlockIo->Media->MediaPresent) {
      Lu->Present = FALSE;
      continue;
    }
    Lu->Present = TRUE;
    UINT32 BlockSize = Lu->BlockIo->Media->BlockSize;
    // The first present unit sets the block size for the whole storage. Later units must have the
    // same one, since EraseStorage uses this single value for each unit; a unit that differs, or
    // reports 0, fails the whole discovery.
    if (Context->BlockSize == 0) {
      Context->BlockSize = BlockSize;
    }
    if (BlockSize == 0 || BlockSize != Context->BlockSize) {
      DEBUG((DEBUG_ERROR, "Invalid block Size!!\n"));
      DiscoveryFailed();
      return NULL;
    }
    // LastBlock is the number of the last block, not a count: a unit whose last block is 999 has
    // 1000 blocks.
    UINT64 Blocks = Lu->BlockIo->Media->LastBlock + 1;
    Lu->SizeBytes = Blocks * BlockSize;
    Context->LuBlocks[i] = Blocks;
    // Tried on each present unit until one supplies a nonempty storage type. A failed query is not
    // an error; the next unit is asked.
    if (Context->CardInfo.StorageType[0] == '\0' && Lu->CardInfo != NULL) {
      CARD_INFO_RECORD Card;
      ZeroMem(&Card, sizeof Card);
      if (Lu->CardInfo->GetCardInfo(Lu->CardInfo, &Card) == EFI_SUCCESS) {
        CopyCardInfo(&Context->CardInfo, &Card);
      }
    }
    Lu->CurrentGpt = GptOpen(i, NULL, 0);
    // A missing table does not fail discovery. The unit stays present, so raw access to it works,
    // while finds skip it.
    if (Lu->CurrentGpt == -1) {
      DEBUG((DEBUG_WARN, "%a: GPT not found or invalid for LU%d\n", "InitStorage", i));
      continue;
    }
    UINT32 Count = GptGetEntryCount(Lu->CurrentGpt);
    // The watchers run while later units are still undiscovered, so a watcher called for unit 0
    // cannot yet find partitions on unit 1.
    for (UINT32 j = 0; j < Count; j++) {
      CallPartitionWatchers(-1, MakePd(j, (UINT32)i, Lu->Generation));
    }
  }
  // Still 0 after the loop means that no unit was present, which counts as a failed discovery.
  if (Context->BlockSize == 0) {
    DEBUG((DEBUG_ERROR, "Failed to enumerate storage LUs!\n"));
    DiscoveryFailed();
    return NULL;
  }
  CallTableWatchers();
  return mState;
}

LuEntry *GetLuEntry(INT32 Lun) {
  // Also covers the time before a successful discovery: with no state each unit number gives NULL,
  // and the raw operations turn that into EFI_NOT_FOUND.
  if (mState == NULL || Lun < 0 || Lun >= mUnitCount) {
    return NULL;
  }
  return &mState->Lu[Lun];
}

BOOLEAN IsGoodPd(PartitionDescriptor Pd) {
  // Refuses -1 without a message, so the result of a failed find can be passed straight to another
  // operation.
  if (((UINT32)Pd >> 24) != 0) {
    return FALSE;
  }
  INT32 Lun = (Pd >> 8) & 0xFF;
  LuEntry *Lu = GetLuEntry(Lun);
  if (Lu == NULL || !Lu->Present) {
    return FALSE;
  }
  // Only the low 8 bits travel in a descriptor. The pending table of a transaction carries its own
  // generation, which a cancel moves on, so descriptors of a cancelled transaction are never taken for
  // those of a later one.
  UINT32 G = ((UINT32)Pd >> 16) & 0xFF;
  UINT32 Index = (UINT32)Pd & 0xFF;
  // The generation picks the table against which Index is checked. A descriptor that matches
  // neither generation was made from a table no longer in use and is refused, since its index
  // might now name another partition.
  if (G == ((UINT32)Lu->Generation & 0xFF)) {
    return Lu->CurrentGpt != -1 && Index < GptGetEntryCount(Lu->CurrentGpt);
  }
  if (G == ((UINT32)Lu->CandidateGeneration & 0xFF)) {
    return Lu->CandidateGpt != -1 && Index < GptGetEntryCount(Lu->CandidateGpt);
  }
  DEBUG((DEBUG_ERROR, "%a: Invalid partition descriptor! Did you cache it?\n", "IsGoodPd"));
  return FALSE;
}

LuEntry *GetLuEntryByPd(PartitionDescriptor Pd) {
  return IsGoodPd(Pd) ? &mState->Lu[(Pd >> 8) & 0xFF] : NULL;
}

GptEntryRecord *GptGetEntryByPd(PartitionDescriptor Pd) {
  LuEntry *Lu = GetLuEntryByPd(Pd);
  if (Lu == NULL) {
    return NULL;
  }
  UINT32 G = ((UINT32)Pd >> 16) & 0xFF;
  // IsGoodPd has already accepted the descriptor, so a generation other than the current one must
  // be that of the pending table. Both functions have to test the current generation first, or the
  // index would be checked in one table and used in another.
  INT32 Table = G == ((UINT32)Lu->Generation & 0xFF) ? Lu->CurrentGpt : Lu->CandidateGpt;
  return GptGetEntryAt(Table, Pd & 0xFF);
}

// Looks the disk I/O interface up again, connecting the unit's drivers when it is not there yet.
static INT32 ConnectDiskIo(LuEntry *Lu) {
  // Runs before each raw read and write instead of relying on the pointer from the last access.
  // ConnectController is called only when the lookup finds nothing, and the lookup is then
  // repeated.
  Lu->DiskIo = (EFI_DISK_IO_PROTOCOL *)LookUp(Lu->Handle, &gEfiDiskIoProtocolGuid);
  if (Lu->DiskIo != NULL) {
    return 0;
  }
  if (EFI_ERROR(gBS->ConnectController(Lu->Handle, NULL, NULL, FALSE))) {
    DEBUG((DEBUG_ERROR, "Failed to connect to DiskIo driver\n"));
    Lu->DiskIo = NULL;
    return -1;
  }
  Lu->DiskIo = (EFI_DISK_IO_PROTOCOL *)LookUp(Lu->Handle, &gEfiDiskIoProtocolGuid);
  return Lu->DiskIo != NULL ? 0 : -1;
}

// The checks that a raw read or write makes before it reaches the disk.
static EFI_STATUS PrepareAccess(INT32 Lun, UINT64 Offset, UINT64 Size, CONST CHAR8 *Name, UINTN BlockIoLine,
                                UINTN DiskIoLine, LuEntry **Out) {
  LuEntry *Lu = GetLuEntry(Lun);
  if (Lu == NULL) {
    return EFI_NOT_FOUND;
  }
  // Presence is tested before the assert because an absent unit may have no block interface. The
  // line numbers come from the caller, so that an assert shows whether a read or a write was under
  // way.
  if (!Lu->Present) {
    return EFI_ACCESS_DENIED;
  }
  ASSERT_AT("GptStorage", BlockIoLine, Lu->BlockIo != ((void *) 0));
  if (ConnectDiskIo(Lu) != 0) {
    DEBUG((DEBUG_ERROR, "Failed to refresh protocols for Lu %d\n", Lun));
    return EFI_NOT_READY;
  }
  if (Lu->DiskIo == NULL) {
    DebugAssert("GptStorage", DiskIoLine, "DiskIo");
  }
  // Each raw read and write passes this check, including those that EraseStorage and Md5Storage
  // make chunk by chunk.
  if (!IsRangeInside(Offset, Size, 0, Lu->SizeBytes)) {
    DEBUG((DEBUG_ERROR, "%a: Out of range!\n", Name));
    return EFI_ACCESS_DENIED;
  }
  *Out = Lu;
  return EFI_SUCCESS;
}

EFI_STATUS ReadStorage(INT32 Lun, VOID *Buffer, UINT64 Offset, UINT64 Size) {
  LuEntry *Lu = NULL;
  EFI_STATUS Status = PrepareAccess(Lun, Offset, Size, "ReadStorage", 1122, 1132, &Lu);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // The disk I/O protocol takes byte offsets and lengths, so neither has to be a multiple of the
  // block size.
  return Lu->DiskIo->ReadDisk(Lu->DiskIo, Lu->BlockIo->Media->MediaId, Offset, Size, Buffer);
}

EFI_STATUS WriteStorage(INT32 Lun, VOID *Buffer, UINT64 Offset, UINT64 Size) {
  LuEntry *Lu = NULL;
  EFI_STATUS Status = PrepareAccess(Lun, Offset, Size, "WriteStorage", 1163, 1173, &Lu);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  return Lu->DiskIo->WriteDisk(Lu->DiskIo, Lu->BlockIo->Media->MediaId, Offset, Size, Buffer);
}

// Zeroes Length bytes from Offset inside the one block at BlockStart by read-modify-write.
static EFI_STATUS ZeroInsideBlock(INT32 Lun, UINT64 BlockStart, UINT32 BlockSize, UINT64 Offset, UINT64 Length) {
  // One page must hold the whole block, which is why the callers assert a block size of at most
  // 4096 first.
  UINT8 *Block = (UINT8 *)AllocatePages(1);
  if (Block == NULL) {
    DEBUG((DEBUG_ERROR, "Out of memory!\n"));
    return EFI_OUT_OF_RESOURCES;
  }
  EFI_STATUS Status = ReadStorage(Lun, Block, BlockStart, BlockSize);
  if (EFI_ERROR(Status)) {
    DEBUG((DEBUG_ERROR, "Error reading block!\n"));
  } else {
    // Only the given part is cleared and the rest of the block is written back as read. With
    // BlockStart 0x1000, Offset 0x1200 and Length 0xE00, the first 0x200 bytes survive.
    ZeroMem(Block + (Offset - BlockStart), Length);
    Status = WriteStorage(Lun, Block, BlockStart, BlockSize);
    if (EFI_ERROR(Status)) {
      DEBUG((DEBUG_ERROR, "Error writing block!\n"));
    }
  }
  FreePages(Block, 1);
  return Status;
}

// Below 1 MB the range is overwritten with zeros through WriteStorage, which needs no alignment
// and no erase protocol. Larger ranges have their partial first and last blocks zeroed by hand,
// and the whole blocks between go to the erase protocol.
EFI_STATUS EraseStorage(INT32 Lun, UINT64 Offset, UINT64 Size) {
  LuEntry *Lu = GetLuEntry(Lun);
  if (Lu == NULL) {
    return EFI_NOT_FOUND;
  }
  if (Size == 0) {
    return EFI_SUCCESS;
  }
  if (Size < SIZE_1MB) {
    UINT8 *Zeros = (UINT8 *)AllocatePages(SIZE_16KB / EFI_PAGE_SIZE_BYTES);
    if (Zeros == NULL) {
      DEBUG((DEBUG_ERROR, "Out of memory!\n"));
      return EFI_OUT_OF_RESOURCES;
    }
    ZeroMem(Zeros, SIZE_16KB);
    EFI_STATUS Status = EFI_SUCCESS;
    for (UINT64 Done = 0; Done < Size && !EFI_ERROR(Status);) {
      UINT64 Chunk = Size - Done < SIZE_16KB ? Size - Done : SIZE_16KB;
      Status = WriteStorage(Lun, Zeros, Offset + Done, Chunk);
      Done += Chunk;
    }
    FreePages(Zeros, SIZE_16KB / EFI_PAGE_SIZE_BYTES);
    return Status;
  }
  // A unit that is there but absent has nothing to erase (its block device may be missing).
  if (!Lu->Present) {
    return EFI_ACCESS_DENIED;
  }
  ASSERT_AT("GptStorage", 1644, Lu->BlockIo != ((void *) 0));
  if (Lu->EraseBlock == NULL) {
    DEBUG((DEBUG_ERROR, "LU %d missing erase block protocol!\n", Lun));
    return EFI_NOT_READY;
  }
  if (!IsRangeInside(Offset, Size, 0, Lu->SizeBytes)) {
    DEBUG((DEBUG_ERROR, "%a: Out of range!\n", "EraseStorage"));
    return EFI_ACCESS_DENIED;
  }
  UINT32 BlockSize = mState->Public.BlockSize;
  // The masks need a block size that is a power of two. With blocks of 4096, Offset 0x1200 and
  // Size 0x200000, BlockStart is 0x1000 and Head is 0xE00, which leaves Offset 0x2000 and Size
  // 0x1FF200.
  if ((Offset & (BlockSize - 1)) != 0) {
    ASSERT_AT("GptStorage", 1662, BlockSize <= 4096);
    UINT64 BlockStart = Offset & ~(UINT64)(BlockSize - 1);
    UINT64 Head = BlockStart + BlockSize - Offset;
    EFI_STATUS Status = ZeroInsideBlock(Lun, BlockStart, BlockSize, Offset, Head);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    Offset += Head;
    Size -= Head;
  }
  // Offset is aligned by now, so the remainder of Size lies in the last block. In the same example
  // Tail is 0x200, its block starts at 0x201000, and 0x1FF000 bytes remain for the erase.
  UINT64 Tail = Size & (BlockSize - 1);
  if (Tail != 0) {
    ASSERT_AT("GptStorage", 1699, BlockSize <= 4096);
    UINT64 BlockStart = Offset + (Size - Tail);
    EFI_STATUS Status = ZeroInsideBlock(Lun, BlockStart, BlockSize, BlockStart, Tail);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    Size -= Tail;
  }
  if (Size == 0) {
    return EFI_SUCCESS;
  }
  // The start is passed as a block number but the length in bytes, so Offset is divided and Size
  // is not: the example erases 0x1FF000 bytes from block 2.
  EFI_STATUS Status =
      Lu->EraseBlock->EraseBlocks(Lu->BlockIo, Lu->BlockIo->Media->MediaId, Offset / BlockSize, NULL, Size);
  if (EFI_ERROR(Status)) {
    DEBUG((DEBUG_ERROR, "EraseBlocks() failed!\n"));
  }
  return Status;
}

EFI_STATUS StorageFirmwareUpdate(VOID *Image, UINT32 Size) {
  // The firmware operation belongs to the device, not to a partition, and is requested through the
  // handle of unit 0, so that unit must be present.
  LuEntry *Lu = GetLuEntry(0);
  if (Lu == NULL) {
    return EFI_NOT_FOUND;
  }
  if (!Lu->Present) {
    return EFI_ACCESS_DENIED;
  }
  if (Lu->FirmwareOp == NULL) {
    return EFI_UNSUPPORTED;
  }
  STORAGE_FIRMWARE_UPDATE_REQUEST Request = {Size, Image};
  return Lu->FirmwareOp->Update(Lu->FirmwareOp, &Request);
}

CHAR8 *Md5Storage(INT32 Lun, UINT64 Offset, UINT64 Size) {
  LuEntry *Lu = GetLuEntry(Lun);
  if (Lu == NULL) {
    return NULL;
  }
  // Also stops a nonempty range on an absent unit, whose SizeBytes is still 0.
  if (!IsRangeInside(Offset, Size, 0, Lu->SizeBytes)) {
    DEBUG((DEBUG_ERROR, "%a: Out of range!\n", "Md5Storage"));
    return NULL;
  }
  UINT8 *Buffer = (UINT8 *)AllocatePages(SIZE_512KB / EFI_PAGE_SIZE_BYTES);
  if (Buffer == NULL) {
    DEBUG((DEBUG_ERROR, "%a: Out of memory!\n", "Md5Storage"));
    return NULL;
  }
  Md5Context Context;
  Md5Init(&Context);
  while (Size != 0) {
    UINT64 Chunk = Size < SIZE_512KB ? Size : SIZE_512KB;
    if (EFI_ERROR(ReadStorage(Lun, Buffer, Offset, Chunk))) {
      DEBUG((DEBUG_ERROR, "%a: Error reading storage\n", "Md5Storage"));
      FreePages(Buffer, SIZE_512KB / EFI_PAGE_SIZE_BYTES);
      return NULL;
    }
    // The cast cannot lose bits, as a chunk is at most 512 KB.
    Md5Update(&Context, Buffer, (INT32)Chunk);
    Offset += Chunk;
    Size -= Chunk;
  }
  // Md5Final has to fill the digest buffer before Md5DigestText is asked for the text. A read
  // error returns earlier, so a partial digest is not handed out.
  Md5Final(&Context, Md5DigestBuffer());
  FreePages(Buffer, SIZE_512KB / EFI_PAGE_SIZE_BYTES);
  return Md5DigestText();
}

// Slot 1 of GptStorageProtocol: the context, after a discovery when none has succeeded yet.
StorageContext *GetStorageInfo(VOID) {
  GptStorageState *State = InitStorage();
  return State != NULL ? &State->Public : NULL;
}

// The protocol's raw-access slots run the discovery first, as every operation of the back end does.
static EFI_STATUS ProtocolReadStorage(INT32 Lun, VOID *Buffer, UINT64 Offset, UINT64 Size) {
  // A failed discovery shows up in the next call: no state means no unit entry, and the caller
  // gets EFI_NOT_FOUND.
  InitStorage();
  return ReadStorage(Lun, Buffer, Offset, Size);
}
static EFI_STATUS ProtocolWriteStorage(INT32 Lun, VOID *Buffer, UINT64 Offset, UINT64 Size) {
  InitStorage();
  return WriteStorage(Lun, Buffer, Offset, Size);
}
static EFI_STATUS ProtocolEraseStorage(INT32 Lun, UINT64 Offset, UINT64 Size) {
  InitStorage();
  return EraseStorage(Lun, Offset, Size);
}
static EFI_STATUS ProtocolStorageFirmwareUpdate(VOID *Image, UINT32 Size) {
  InitStorage();
  return StorageFirmwareUpdate(Image, Size);
}

// Has static storage because the installed protocol refers to this structure itself, which must
// outlive GptProtocolInit.
static GptStorageProtocol mGptStorageProtocol = {
    GPT_STORAGE_PROTOCOL_REVISION, GetStorageInfo,       ProtocolReadStorage,
    ProtocolWriteStorage,          ProtocolEraseStorage, ProtocolStorageFirmwareUpdate,
};

EFI_STATUS GptProtocolInit(VOID) {
  // A NULL handle makes the boot services create a new one for the protocol. Installing does not
  // touch the storage; discovery waits for the first call of a slot.
  EFI_HANDLE Handle = NULL;
  EFI_GUID Guid = gGptStorageProtocolGuid;
  EFI_STATUS Status = gBS->InstallMultipleProtocolInterfaces(&Handle, &Guid, &mGptStorageProtocol, NULL);
  if (EFI_ERROR(Status)) {
    DEBUG((DEBUG_ERROR, "%a: Failed in installing GPT storage protocol!\n", "GptProtocolInit"));
  }
  return Status;
}
