// Slotpair: the A/B slot service. At its entry it decides which slot the phone boots from the A/B attributes of
// "boot_a" and "boot_b" (marking "boot_a" when no slot is usable), publishes the boot storage unit and clears the
// slot items of the next stage in the SMEM named-item store, and installs AbSlotProtocol.
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PartitionLib.h>
#include <Library/StorageLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/Uptime.h>
#include <Library/VexaLib.h>
#include <Guid/StorageRootDevice.h>
#include <Protocol/AbSlot.h>
#include <Protocol/MemCardInfo.h>

#include "KorvSmem.h"

// Names are built in buffers of this size (the base name, a slot suffix, a ":<unit>" and the terminator); a name
// that does not fit cannot be one of the partitions looked for.
#define SLOT_NAME_SIZE 36
#define SLOT_BOOT_LUN_UNKNOWN 0xFFFFFFFFu
#define SLOT_MAX_BLOCK_HANDLES 128

// What "no active slot" marks on "boot_a": priority 3, active, retry count 7.
#define SLOT_DEFAULT_MARK (GPT_ATTR_AB_PRIORITY | GPT_ATTR_AB_ACTIVE | GPT_ATTR_AB_RETRY_COUNT)

static CONST CHAR16 *CONST kSlotSuffixes[2] = {u"_a", u"_b"};
static CONST CHAR8 *CONST kBootSlotNames[2] = {"boot_a", "boot_b"};

static CHAR16 mActiveSuffix[AB_SLOT_SUFFIX_SIZE];
static CHAR16 mSuffixCopy[AB_SLOT_SUFFIX_SIZE];
static BOOLEAN mMultiSlot;


static VOID SetSuffix(CONST CHAR16 *Suffix) {
  ZeroMem(mActiveSuffix, sizeof(mActiveSuffix));
  for (UINTN Index = 0; Index + 1 < AB_SLOT_SUFFIX_SIZE && Suffix[Index] != 0; Index++) {
    mActiveSuffix[Index] = Suffix[Index];
  }
}

// Appends the ASCII form of the active suffix; FALSE when it does not fit.
static BOOLEAN AppendSuffix(CHAR8 *Name, UINTN *Length) {
  for (UINTN Index = 0; Index + 1 < AB_SLOT_SUFFIX_SIZE && mActiveSuffix[Index] != 0; Index++) {
    if (*Length + 1 >= SLOT_NAME_SIZE) {
      return FALSE;
    }
    Name[(*Length)++] = (CHAR8)mActiveSuffix[Index];
  }
  Name[*Length] = '\0';
  return TRUE;
}

static VOID PrintError(CONST CHAR8 *Format, CONST CHAR8 *Name) {
  PrintUptimePrefix(DEBUG_ERROR);
  DEBUG((DEBUG_ERROR, Format, Name));
}

static BOOLEAN EFIAPI IsMultiSlot(CHAR16 *Name) {
  if (Name == NULL) {
    return FALSE;
  }
  CHAR8 Plain[SLOT_NAME_SIZE];
  UINTN Length = 0;
  for (; Name[Length] != 0; Length++) {
    if (Length + 1 >= SLOT_NAME_SIZE) {
      return FALSE;  // longer than any name the buffers hold
    }
    Plain[Length] = (CHAR8)Name[Length];
  }
  Plain[Length] = '\0';
  if (PartitionFind((UINT32)-1, Plain) >= 0) {
    DEBUG((DEBUG_ERROR, "MultiSlot NOT supported!\n"));
    return FALSE;
  }
  for (UINTN Slot = 0; Slot < 2; Slot++) {
    CHAR8 Slotted[SLOT_NAME_SIZE];
    if (Length + StrLen(kSlotSuffixes[Slot]) >= SLOT_NAME_SIZE) {
      return FALSE;
    }
    CopyMem(Slotted, Plain, Length);
    UINTN End = Length;
    for (CONST CHAR16 *Char = kSlotSuffixes[Slot]; *Char != 0; Char++) {
      Slotted[End++] = (CHAR8)*Char;
    }
    Slotted[End] = '\0';
    if (PartitionFind((UINT32)-1, Slotted) < 0) {
      return FALSE;
    }
  }
  return TRUE;
}

// The A/B attributes of one slot's boot partition; FALSE (reported) when the partition or its attributes
// cannot be read.
static BOOLEAN ReadBootAttributes(UINTN Slot, PartitionDescriptor *Pd, UINT64 *Attributes) {
  *Pd = PartitionFind((UINT32)-1, (CHAR8 *)kBootSlotNames[Slot]);
  if (*Pd < 0) {
    PrintError("Failed to find partition %a\n", kBootSlotNames[Slot]);
    return FALSE;
  }
  if (GetPartitionAttributes(*Pd, Attributes) != 0) {
    PrintError("Failed to get partition attributes %a\n", kBootSlotNames[Slot]);
    return FALSE;
  }
  return TRUE;
}

static VOID EFIAPI DetermineActiveSlot(VOID) {
  if (!IsMultiSlot((CHAR16 *)u"boot")) {
    DEBUG((DEBUG_INFO, "Boot partition doesn't have multi slot!\n"));
    return;
  }
  // Every decision starts afresh: a suffix left by an earlier one must not survive attributes that no longer
  // make it active.
  SetSuffix(u"");
  UINTN Unbootable = 0;
  UINTN UnbootableSlot = 0;
  for (UINTN Slot = 0; Slot < 2; Slot++) {
    PartitionDescriptor Pd;
    UINT64 Attributes = 0;
    if (!ReadBootAttributes(Slot, &Pd, &Attributes)) {
      return;
    }
    if ((Attributes & GPT_ATTR_AB_ACTIVE) != 0 && (Attributes & GPT_ATTR_AB_UNBOOTABLE) == 0 &&
        (Attributes & GPT_ATTR_AB_PRIORITY) != 0) {
      SetSuffix(kSlotSuffixes[Slot]);
    }
    if ((Attributes & GPT_ATTR_AB_UNBOOTABLE) != 0) {
      UnbootableSlot = Slot;
      Unbootable++;
      SetSuffix(u"");
    }
  }
  if (Unbootable == 1) {
    SetSuffix(kSlotSuffixes[1 - UnbootableSlot]);
  } else if (Unbootable == 0 && mActiveSuffix[0] == 0) {
    SetSuffix(kSlotSuffixes[0]);
    PartitionDescriptor Pd;
    UINT64 Attributes = 0;
    if (!ReadBootAttributes(0, &Pd, &Attributes)) {
      return;
    }
    if (PartitionSetAttributes(Pd, Attributes | SLOT_DEFAULT_MARK) != 0) {
      PrintError("Failed to set partition attributes %a\n", kBootSlotNames[0]);
    }
  }
  if (mActiveSuffix[0] == 0) {
    DEBUG((DEBUG_ERROR, "ERROR: NO ACTIVE SLOT FOUND\n"));
  }
}

static PartitionDescriptor EFIAPI FindSlotPartition(UINT32 Unit, CHAR8 *Name) {
  PartitionDescriptor Found = PartitionFind(Unit, Name);
  if (Found >= 0 || !mMultiSlot || Name == NULL) {
    return Found;
  }
  UINTN Length = AsciiStrnLenS(Name, SLOT_NAME_SIZE);
  if (Length >= SLOT_NAME_SIZE) {
    return -1;  // too long for any slot name
  }
  CHAR8 Slotted[SLOT_NAME_SIZE];
  CopyMem(Slotted, Name, Length + 1);
  CHAR8 UnitPart[3] = {0, 0, 0};
  BOOLEAN Suffixed = TRUE;
  if (Length >= 2 && Slotted[Length - 2] == ':') {
    if (Length == 2) {
      return -1;  // only the unit part
    }
    UnitPart[0] = Slotted[Length - 2];
    UnitPart[1] = Slotted[Length - 1];
    Length -= 2;
    Slotted[Length] = '\0';
    Suffixed = Length != 1;  // a name of one character gets no suffix
  }
  if (Suffixed && Length >= 2 && Slotted[Length - 2] != '_') {
    if (!AppendSuffix(Slotted, &Length)) {
      return -1;
    }
  }
  for (UINTN Index = 0; UnitPart[Index] != 0; Index++) {
    if (Length + 1 >= SLOT_NAME_SIZE) {
      return -1;
    }
    Slotted[Length++] = UnitPart[Index];
  }
  Slotted[Length] = '\0';
  return PartitionFind(Unit, Slotted);
}

static UINT64 EFIAPI GetActiveSlotSuffix(VOID) {
  CopyMem(mSuffixCopy, mActiveSuffix, sizeof(mSuffixCopy));
  return (UINT64)mSuffixCopy[0] | ((UINT64)mSuffixCopy[1] << 16) | ((UINT64)mSuffixCopy[2] << 32);
}

static VOID EFIAPI SetActiveSlotSuffix(CHAR16 *Suffix) {
  if (Suffix == NULL) {
    return;
  }
  if (StrnLenS(Suffix, AB_SLOT_SUFFIX_SIZE) >= AB_SLOT_SUFFIX_SIZE) {
    DEBUG((DEBUG_ERROR, "ERROR: the buffer is too small\n"));
    return;
  }
  SetSuffix(Suffix);
}

// Reads (Get) or sets the boot logical unit through the memory-card information protocol of UFS logical unit 0;
// the device's own answer is the result.
static EFI_STATUS BootLunAccess(UINT32 *Lun, BOOLEAN Get) {
  BlockIoFilter Filter = {};
  Filter.RootDeviceType = &gUfsLuRootDeviceGuids[0];
  BlockIoHandleInfo *Handles = (BlockIoHandleInfo *)AllocateZeroPool(SLOT_MAX_BLOCK_HANDLES * sizeof(*Handles));
  if (Handles == NULL) {
    return EFI_NOT_FOUND;
  }
  UINT32 Count = SLOT_MAX_BLOCK_HANDLES;
  EFI_STATUS Status = FindBlockIoHandlesAb(BLOCK_FILTER_ROOT_GUID, &Filter, Handles, &Count);
  EFI_HANDLE Handle = Handles[0].Handle;
  FreePool(Handles);
  if (EFI_ERROR(Status) || Count == 0) {
    return EFI_NOT_FOUND;
  }
  MemCardInfoProtocol *CardInfo = NULL;
  Status = gBS->HandleProtocol(Handle, &gMemCardInfoProtocolGuid, (VOID **)&CardInfo);
  if (EFI_ERROR(Status) || CardInfo == NULL) {
    DEBUG((DEBUG_ERROR, "Error locating MemCardInfoProtocol:%x\n", (UINT32)Status));
    return EFI_ERROR(Status) ? Status : EFI_NOT_FOUND;
  }
  if (CardInfo->Revision < MEM_CARD_INFO_BOOT_LU_REVISION) {
    DEBUG((DEBUG_ERROR, "This API not supported in Revision =%u\n", (UINT32)CardInfo->Revision));
    return EFI_NOT_FOUND;
  }
  return Get ? CardInfo->GetBootLu(Lun) : CardInfo->SetBootLu(*Lun);
}

static AbSlotProtocol mAbSlotProtocol = {AB_SLOT_PROTOCOL_REVISION, FindSlotPartition, IsMultiSlot,
                                         DetermineActiveSlot,       GetActiveSlotSuffix, SetActiveSlotSuffix};

// Overwrites an item of the next stage with zeros over its whole stored size; an absent item stays absent.
static VOID ClearSlotItem(CONST CHAR8 *Name) {
  UINT32 Size = KorvSmemGetItemSize(Name);
  if (Size == 0) {
    return;
  }
  VOID *Zeros = AllocateZeroPool(Size);
  if (Zeros == NULL) {
    DEBUG((DEBUG_ERROR, "Failed to clear %a in SMEM\n", Name));
    return;
  }
  KorvSmemSetItem(Name, Zeros, Size);
  FreePool(Zeros);
}

EFI_STATUS EFIAPI AbSlotEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  (VOID)ImageHandle;
  (VOID)SystemTable;
  mMultiSlot = IsMultiSlot((CHAR16 *)u"boot");
  if (mMultiSlot) {
    DEBUG((DEBUG_ERROR, "Multi Slot boot is supported\n"));
    DetermineActiveSlot();
  }
  UINT32 BootLun = 0;
  if (GetStorageType() == STORAGE_TYPE_UFS && EFI_ERROR(BootLunAccess(&BootLun, TRUE))) {
    BootLun = SLOT_BOOT_LUN_UNKNOWN;
  }
  if (KorvSmemSetItem("boot_lun", &BootLun, sizeof(BootLun)) == 0) {
    DEBUG((DEBUG_ERROR, "Failed to store BOOT LUN into SMEM\n"));
  }
  ClearSlotItem("bl_slot");
  ClearSlotItem("xbl_slot");
  EFI_HANDLE Handle = NULL;
  return gBS->InstallMultipleProtocolInterfaces(&Handle, &gAbSlotProtocolGuid, &mAbSlotProtocol, NULL);
}
