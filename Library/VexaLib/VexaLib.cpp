// Block-device lookup and partition labels: the filtered handle search, the label comparisons, the timed
// key wait and the bounded copy.
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/BootCfg.h>
#include <Library/DebugLib.h>
#include <Library/DevicePathLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/VexaLib.h>

// The flags whose tests read the handle's device path, when the caller gives them.
static constexpr UINT32 kDevicePathFlags = BLOCK_FILTER_GPT | BLOCK_FILTER_MBR | BLOCK_FILTER_PART_TYPE |
                                           BLOCK_FILTER_ROOT_ONLY | BLOCK_FILTER_ROOT_GUID;

// The partition-format byte of a hard-drive node.
static constexpr UINT8 kMbrTypeMbr = 1;
static constexpr UINT8 kMbrTypeGpt = 2;

// Characters of an ASCII volume label that take part in the comparison.
static constexpr UINTN kVolumeLabelChars = 15;

static CHAR16 FoldUpper(CHAR16 Char) { return (Char >= L'a' && Char <= L'z') ? (CHAR16)(Char - (L'a' - L'A')) : Char; }

INTN StriCmp(CONST CHAR16 *A, CONST CHAR16 *B) {
  if (A == NULL || B == NULL) {
    return -1;
  }
  for (UINTN Index = 0;; Index++) {
    CHAR16 First = FoldUpper(A[Index]);
    CHAR16 Second = FoldUpper(B[Index]);
    if (First != Second || First == 0) {
      return (INTN)First - (INTN)Second;
    }
  }
}

UINTN BoundedCopy(VOID *Dst, UINTN DstSize, VOID *Src, UINTN SrcSize) {
  UINTN Size = DstSize < SrcSize ? DstSize : SrcSize;
  CopyMem(Dst, Src, Size);
  return Size;
}

INTN CompareVolumeLabel(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *Fs, CHAR8 *Label) {
  if (Fs == NULL || Label == NULL) {
    return -1;
  }
  EFI_FILE_PROTOCOL *Root = NULL;
  if (EFI_ERROR(Fs->OpenVolume(Fs, &Root)) || Root == NULL) {
    return -1;
  }
  INTN Result = -1;
  UINTN Size = 0;
  EFI_FILE_SYSTEM_INFO *Info = NULL;
  if (Root->GetInfo(Root, &gEfiFileSystemInfoGuid, &Size, NULL) == EFI_BUFFER_TOO_SMALL &&
      Size >= SIZE_OF_EFI_FILE_SYSTEM_INFO) {
    Info = (EFI_FILE_SYSTEM_INFO *)AllocatePool(Size);
  }
  UINTN ReadSize = Size;
  if (Info != NULL && !EFI_ERROR(Root->GetInfo(Root, &gEfiFileSystemInfoGuid, &ReadSize, Info)) &&
      ReadSize <= Size) {
    CHAR16 Wanted[kVolumeLabelChars + 1];
    UINTN Index = 0;
    for (; Index < kVolumeLabelChars && Label[Index] != '\0'; Index++) {
      Wanted[Index] = FoldUpper((CHAR16)(UINT8)Label[Index]);
    }
    Wanted[Index] = 0;
    // The volume's label, folded like the wanted one over its first 15 characters; it is read only as far as
    // the record reaches, so a label that is not terminated inside the record ends at the record's end.
    CHAR16 Volume[kVolumeLabelChars + 2];
    UINTN Available = (ReadSize - SIZE_OF_EFI_FILE_SYSTEM_INFO) / sizeof(CHAR16);
    CONST UINT8 *Source = (CONST UINT8 *)Info + SIZE_OF_EFI_FILE_SYSTEM_INFO;
    for (Index = 0; Index < kVolumeLabelChars + 1 && Index < Available; Index++) {
      CHAR16 Char;
      CopyMem(&Char, Source + Index * sizeof(CHAR16), sizeof(CHAR16));
      if (Char == 0) {
        break;
      }
      Volume[Index] = Index < kVolumeLabelChars ? FoldUpper(Char) : Char;
    }
    Volume[Index] = 0;
    Result = StrnCmp(Wanted, Volume, kVolumeLabelChars + 1);
  }
  if (Info != NULL) {
    FreePool(Info);
  }
  Root->Close(Root);
  return Result;
}

// The partition name of a GPT entry against the wanted label. The name fills at most 36 units and carries no
// terminator when it fills them all, so it is copied out and terminated first; a label longer than 36 units
// then differs at its 37th.
static BOOLEAN PartitionNameMatches(CONST VOID *Entry, CONST CHAR16 *Label, BOOLEAN IgnoreCase) {
  CHAR16 Name[VEXA_GPT_ENTRY_NAME_LENGTH + 1];
  CopyMem(Name, (CONST UINT8 *)Entry + VEXA_GPT_ENTRY_NAME_OFFSET, VEXA_GPT_ENTRY_NAME_LENGTH * sizeof(CHAR16));
  Name[VEXA_GPT_ENTRY_NAME_LENGTH] = 0;
  return (IgnoreCase ? StriCmp(Name, Label) : StrCmp(Name, Label)) == 0;
}

// Whether the handle carries a partition of the given type: as a protocol of that GUID, or else in its
// partition record.
static BOOLEAN PartitionTypeMatches(EFI_HANDLE Handle, EFI_GUID *Type) {
  VOID *Interface = NULL;
  if (!EFI_ERROR(gBS->HandleProtocol(Handle, Type, &Interface))) {
    return TRUE;
  }
  Interface = NULL;
  if (EFI_ERROR(gBS->HandleProtocol(Handle, &gPartitionRecordProtocolGuid, &Interface)) || Interface == NULL) {
    return FALSE;
  }
  return CompareGuid((CONST EFI_GUID *)Interface, Type);
}

// The outcome of one candidate's tests.
enum class Verdict { Keep, Skip, MissingMember };

// The two versions of the lookup: the general one, and the A/B service's, which fails on every enumeration and
// block-I/O error, needs the root device's GUID, exempts no NVMe boot from the root-only depth rule, uses the
// file-system flags only to choose the enumeration and compares partition names exactly.
enum class Rules { General, AbService };

// The device-path tests of one candidate; *PartitionNode receives the hard-drive node that ends its path.
static Verdict CheckDevicePath(EFI_HANDLE Handle, UINT32 Flags, CONST BlockIoFilter *Filter, Rules Version,
                               HARDDRIVE_DEVICE_PATH **PartitionNode) {
  EFI_DEVICE_PATH_PROTOCOL *Path = DevicePathFromHandle(Handle);
  if (Path == NULL) {
    return Verdict::Skip;
  }
  if ((Flags & (BLOCK_FILTER_ROOT_ONLY | BLOCK_FILTER_ROOT_GUID)) != 0) {
    if (Filter == NULL || (Version == Rules::AbService && Filter->RootDeviceType == NULL)) {
      return Verdict::MissingMember;
    }
    if (DevicePathType(Path) != HARDWARE_DEVICE_PATH || DevicePathSubType(Path) != HW_VENDOR_DP ||
        DevicePathNodeLength(Path) != VEXA_ROOT_DEVICE_NODE_LENGTH) {
      return Verdict::Skip;
    }
    if (Filter->RootDeviceType != NULL && !CompareGuid(&((CONST VENDOR_DEVICE_PATH *)Path)->Guid,
                                                       Filter->RootDeviceType)) {
      return Verdict::Skip;
    }
  }
  EFI_DEVICE_PATH_PROTOCOL *Last = NULL;
  UINTN Nodes = 0;
  for (EFI_DEVICE_PATH_PROTOCOL *Node = Path; !IsDevicePathEndType(Node); Node = NextDevicePathNode(Node)) {
    if (DevicePathNodeLength(Node) < sizeof(EFI_DEVICE_PATH_PROTOCOL)) {
      return Verdict::Skip;  // a damaged node would never lead to the end
    }
    Last = Node;
    Nodes++;
  }
  if ((Flags & BLOCK_FILTER_ROOT_ONLY) != 0 && Nodes >= 2 && (Version == Rules::AbService || !IsBootDeviceNvme())) {
    return Verdict::Skip;
  }
  if (Last != NULL && DevicePathType(Last) == MEDIA_DEVICE_PATH && DevicePathSubType(Last) == MEDIA_HARDDRIVE_DP &&
      DevicePathNodeLength(Last) == sizeof(HARDDRIVE_DEVICE_PATH)) {
    HARDDRIVE_DEVICE_PATH *HardDrive = (HARDDRIVE_DEVICE_PATH *)Last;
    if ((HardDrive->MBRType == kMbrTypeGpt && (Flags & BLOCK_FILTER_GPT) == 0) ||
        (HardDrive->MBRType == kMbrTypeMbr && (Flags & BLOCK_FILTER_MBR) == 0)) {
      return Verdict::Skip;
    }
    if ((Flags & BLOCK_FILTER_PART_TYPE) != 0) {
      if (Filter == NULL || Filter->PartitionType == NULL) {
        return Verdict::MissingMember;
      }
      if (!PartitionTypeMatches(Handle, Filter->PartitionType)) {
        return Verdict::Skip;
      }
    }
    *PartitionNode = HardDrive;
    return Verdict::Keep;
  }
  if ((Flags & BLOCK_FILTER_PART_TYPE) != 0) {
    return Verdict::Skip;
  }
  *PartitionNode = NULL;
  return Verdict::Keep;
}

// Every test of one candidate after its block-I/O interface was found.
// ReadPath: the caller's own flags asked a device-path question (the completed GPT and MBR flags do not).
static Verdict CheckCandidate(EFI_HANDLE Handle, EFI_BLOCK_IO_PROTOCOL *BlockIo, UINT32 Flags, BOOLEAN ReadPath,
                              CONST BlockIoFilter *Filter, Rules Version, HARDDRIVE_DEVICE_PATH **PartitionNode) {
  if (BlockIo == NULL || BlockIo->Media == NULL) {
    return Verdict::Skip;
  }
  UINT32 Needed = BlockIo->Media->RemovableMedia ? BLOCK_FILTER_REMOVABLE : BLOCK_FILTER_FIXED;
  if ((Flags & Needed) == 0) {
    return Verdict::Skip;
  }
  *PartitionNode = NULL;
  if (ReadPath) {
    Verdict PathVerdict = CheckDevicePath(Handle, Flags, Filter, Version, PartitionNode);
    if (PathVerdict != Verdict::Keep) {
      return PathVerdict;
    }
  }
  if ((Flags & (BLOCK_FILTER_FILESYSTEM | BLOCK_FILTER_VOLUME_LABEL)) != 0 && Version == Rules::General) {
    EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *Fs = NULL;
    if (EFI_ERROR(gBS->HandleProtocol(Handle, &gEfiSimpleFileSystemProtocolGuid, (VOID **)&Fs)) || Fs == NULL) {
      return Verdict::Skip;
    }
    if ((Flags & BLOCK_FILTER_VOLUME_LABEL) != 0) {
      if (Filter == NULL || Filter->VolumeName == NULL) {
        return Verdict::MissingMember;
      }
      if (CompareVolumeLabel(Fs, Filter->VolumeName) != 0) {
        return Verdict::Skip;
      }
    }
  }
  if ((Flags & BLOCK_FILTER_PART_LABEL) != 0) {
    VOID *Entry = NULL;
    if (EFI_ERROR(gBS->HandleProtocol(Handle, &gPartitionEntryProtocolGuid, &Entry)) || Entry == NULL) {
      return Verdict::Skip;
    }
    if (Filter == NULL || Filter->PartitionLabel == NULL) {
      return Verdict::MissingMember;
    }
    BOOLEAN IgnoreCase = Version == Rules::General && (Flags & BLOCK_FILTER_IGNORE_CASE) != 0;
    if (!PartitionNameMatches(Entry, Filter->PartitionLabel, IgnoreCase)) {
      return Verdict::Skip;
    }
  }
  return Verdict::Keep;
}

static EFI_STATUS FindHandles(UINT32 Flags, BlockIoFilter *Filter, BlockIoHandleInfo *Info, UINT32 *Count,
                              Rules Version) {
  if (Info == NULL || Count == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  BOOLEAN ReadPath = (Flags & kDevicePathFlags) != 0;
  if ((Flags & (BLOCK_FILTER_REMOVABLE | BLOCK_FILTER_FIXED)) == 0) {
    Flags |= BLOCK_FILTER_REMOVABLE | BLOCK_FILTER_FIXED;
  }
  if ((Flags & (BLOCK_FILTER_GPT | BLOCK_FILTER_MBR)) == 0) {
    Flags |= BLOCK_FILTER_GPT | BLOCK_FILTER_MBR;
  }
  EFI_GUID *Enumerated = (Flags & (BLOCK_FILTER_FILESYSTEM | BLOCK_FILTER_VOLUME_LABEL)) != 0
                             ? &gEfiSimpleFileSystemProtocolGuid
                             : &gEfiBlockIoProtocolGuid;
  UINTN HandleCount = 0;
  EFI_HANDLE *Handles = NULL;
  EFI_STATUS Status = gBS->LocateHandleBuffer(ByProtocol, Enumerated, NULL, &HandleCount, &Handles);
  if (EFI_ERROR(Status) && Version == Rules::AbService) {
    DEBUG((DEBUG_ERROR, "Unable to get Filesystem Handle buffer %r\n", Status));
    return Status;
  }
  if (EFI_ERROR(Status) || Handles == NULL) {
    *Count = 0;
    return EFI_SUCCESS;
  }
  UINT32 Capacity = *Count;
  UINT32 Found = 0;
  for (UINTN Index = 0; Index < HandleCount && Found < Capacity; Index++) {
    EFI_BLOCK_IO_PROTOCOL *BlockIo = NULL;
    Status = gBS->HandleProtocol(Handles[Index], &gEfiBlockIoProtocolGuid, (VOID **)&BlockIo);
    if (EFI_ERROR(Status) && Version == Rules::AbService) {
      DEBUG((DEBUG_ERROR, "Unable to get Filesystem Handle %r\n", Status));
      FreePool(Handles);
      return Status;
    }
    if (Status == EFI_UNSUPPORTED) {
      continue;
    }
    ASSERT_EFI_ERROR(Status);
    HARDDRIVE_DEVICE_PATH *PartitionNode = NULL;
    Verdict Outcome = CheckCandidate(Handles[Index], BlockIo, Flags, ReadPath, Filter, Version, &PartitionNode);
    if (Outcome == Verdict::MissingMember) {
      FreePool(Handles);
      return EFI_INVALID_PARAMETER;
    }
    if (Outcome == Verdict::Skip) {
      continue;
    }
    Info[Found].Handle = Handles[Index];
    Info[Found].BlockIo = BlockIo;
    Info[Found].PartitionNode = PartitionNode;
    Found++;
  }
  *Count = Found;
  FreePool(Handles);
  return EFI_SUCCESS;
}

EFI_STATUS FindBlockIoHandles(UINT32 Flags, BlockIoFilter *Filter, BlockIoHandleInfo *Info, UINT32 *Count) {
  return FindHandles(Flags, Filter, Info, Count, Rules::General);
}

EFI_STATUS FindBlockIoHandlesAb(UINT32 Flags, BlockIoFilter *Filter, BlockIoHandleInfo *Info, UINT32 *Count) {
  return FindHandles(Flags, Filter, Info, Count, Rules::AbService);
}

EFI_STATUS WaitForTimeoutOrKey(UINT32 TimeoutMs, BOOLEAN WaitForKey, EFI_INPUT_KEY *Key) {
  if (TimeoutMs == 0) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_EVENT Timer = NULL;
  EFI_STATUS Status = gBS->CreateEvent(EVT_TIMER, TPL_CALLBACK, NULL, NULL, &Timer);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  gBS->SetTimer(Timer, TimerRelative, (UINT64)TimeoutMs * 10000);
  EFI_EVENT Events[2] = {Timer, NULL};
  UINTN EventCount = 1;
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL *ConIn = gST != NULL ? gST->ConIn : NULL;
  if (WaitForKey && ConIn != NULL && ConIn->WaitForKey != NULL) {
    Events[1] = ConIn->WaitForKey;
    EventCount = 2;
  }
  UINTN Fired = 0;
  Status = gBS->WaitForEvent(EventCount, Events, &Fired);
  EFI_INPUT_KEY Read = {SCAN_NULL, CHAR_NULL};
  if (!EFI_ERROR(Status) && EventCount == 2 && Fired == 1) {
    if (EFI_ERROR(ConIn->ReadKeyStroke(ConIn, &Read))) {
      Read.ScanCode = SCAN_NULL;
      Read.UnicodeChar = CHAR_NULL;
    }
    DEBUG((DEBUG_WARN, "key:%x,%x\n", Read.UnicodeChar, Read.ScanCode));
  }
  if (Key != NULL) {
    Key->ScanCode = Read.ScanCode;
    Key->UnicodeChar = Read.UnicodeChar;
  }
  gBS->CloseEvent(Timer);
  return Status;
}
