// GptStorageWp: StorageWriteProtectProtocol. Each operation finds the write-protect interface that the
// discovery cached for the unit and calls one of its operations, turning a partition into the block range it
// covers. The two platform interfaces share their first slots with different arguments (slot 1: eMMC
// capabilities, UFS range types; slot 2: eMMC range, UFS whole unit), so every operation checks the kind of
// the unit's interface first: an operation of the other kind answers EFI_UNSUPPORTED without calling it. A
// unit without the interface answers EFI_DEVICE_ERROR. The operations keep no state.
#include <Library/BaseLib.h>
#include <Library/DebugLib.h>
#include <Protocol/EmmcWriteProtect.h>
#include <Protocol/UfsWriteProtect.h>

#include "GptStorage.h"

// The unit's interface when it is there and of Kind; EFI_DEVICE_ERROR without one, EFI_UNSUPPORTED for the
// other kind.
static EFI_STATUS UnitInterface(LuEntry *Lu, INT32 Lun, UINT8 Kind, CONST CHAR8 *Name, VOID **Interface) {
  if (Lu->WriteProtect == NULL) {
    DEBUG((DEBUG_ERROR, "%a: lun %d WriteProtect is NULL!\n", Name, Lun));
    return EFI_DEVICE_ERROR;
  }
  *Interface = Lu->WriteProtect;
  return Lu->WriteProtectKind == Kind ? EFI_SUCCESS : EFI_UNSUPPORTED;
}

// The partition of a good descriptor, its unit and the unit's interface of Kind; EFI_NOT_FOUND for a bad
// descriptor or no storage.
static EFI_STATUS PartitionInterface(PartitionDescriptor Pd, UINT8 Kind, CONST CHAR8 *Name, GptEntryRecord **Entry,
                                     VOID **Interface) {
  InitStorage();
  *Entry = GptGetEntryByPd(Pd);
  if (*Entry == NULL) {
    return EFI_NOT_FOUND;
  }
  return UnitInterface(GetLuEntry((INT32)(*Entry)->Lun), (INT32)(*Entry)->Lun, Kind, Name, Interface);
}

// A present unit by number and its interface of Kind; EFI_NOT_FOUND for a unit that is not there.
static EFI_STATUS LunInterface(INT32 Lun, UINT8 Kind, CONST CHAR8 *Name, VOID **Interface) {
  InitStorage();
  LuEntry *Lu = GetLuEntry(Lun);
  if (Lu == NULL || !Lu->Present) {
    return EFI_NOT_FOUND;
  }
  return UnitInterface(Lu, Lun, Kind, Name, Interface);
}

// The failure message of an operation whose platform call (or kind check) failed.
static EFI_STATUS Report(EFI_STATUS Status, CONST CHAR8 *Name, CONST CHAR8 *Call) {
  if (EFI_ERROR(Status)) {
    DEBUG((DEBUG_ERROR, "%a: %a failed %r!\n", Name, Call, Status));
  }
  return Status;
}

static UINT32 BlockSize(VOID) { return GetStorageState()->Public.BlockSize; }

// One platform call on the unit's interface, for the partition Entry (NULL for the unit operations).
typedef EFI_STATUS (*WpCallFn)(VOID *Interface, GptEntryRecord *Entry, VOID *Argument);

// Makes the call when the interface was found and is of the operation's kind, and reports its failure.
static EFI_STATUS Finish(EFI_STATUS Found, VOID *Interface, GptEntryRecord *Entry, WpCallFn Call, VOID *Argument,
                         CONST CHAR8 *Name, CONST CHAR8 *CallName) {
  if (Found == EFI_NOT_FOUND || Found == EFI_DEVICE_ERROR) {
    return Found;
  }
  EFI_STATUS Status = EFI_ERROR(Found) ? Found : Call(Interface, Entry, Argument);
  return Report(Status, Name, CallName);
}

static EFI_STATUS OnPartition(PartitionDescriptor Pd, UINT8 Kind, CONST CHAR8 *Name, CONST CHAR8 *CallName,
                              WpCallFn Call, VOID *Argument) {
  GptEntryRecord *Entry = NULL;
  VOID *Interface = NULL;
  EFI_STATUS Found = PartitionInterface(Pd, Kind, Name, &Entry, &Interface);
  return Finish(Found, Interface, Entry, Call, Argument, Name, CallName);
}

static EFI_STATUS OnUfsLun(INT32 Lun, CONST CHAR8 *Name, CONST CHAR8 *CallName, WpCallFn Call, VOID *Argument) {
  VOID *Interface = NULL;
  EFI_STATUS Found = LunInterface(Lun, WRITE_PROTECT_UFS, Name, &Interface);
  return Finish(Found, Interface, NULL, Call, Argument, Name, CallName);
}

static EFI_STATUS GetDeviceCapabilities(PartitionDescriptor Pd, VOID *Capabilities) {
  return OnPartition(Pd, WRITE_PROTECT_EMMC, "GetDeviceCapabilities", "GetDeviceCapabilities",
                     [](VOID *Interface, GptEntryRecord *, VOID *Argument) {
                       EmmcWriteProtectProtocol *Emmc = (EmmcWriteProtectProtocol *)Interface;
                       return Emmc->GetDeviceCapabilities(Emmc, (EMMC_WP_CAPABILITIES *)Argument);
                     },
                     Capabilities);
}

static EFI_STATUS SetWriteProtect(PartitionDescriptor Pd) {
  return OnPartition(Pd, WRITE_PROTECT_EMMC, "SetWriteProtect", "SetWriteProtect",
                     [](VOID *Interface, GptEntryRecord *Entry, VOID *) {
                       EmmcWriteProtectProtocol *Emmc = (EmmcWriteProtectProtocol *)Interface;
                       return Emmc->SetWriteProtect(Emmc, Entry->Offset / BlockSize(), Entry->Size / BlockSize());
                     },
                     NULL);
}

static EFI_STATUS WriteProtectPartition(PartitionDescriptor Pd) {
  return OnPartition(Pd, WRITE_PROTECT_UFS, "WriteProtectPartition", "SetLbaWriteProtect",
                     [](VOID *Interface, GptEntryRecord *Entry, VOID *) {
                       UINT64 Blocks = Entry->Size / BlockSize();
                       // One area counts at most 2^32 - 1 blocks; a larger partition would be protected in part.
                       if (Blocks > MAX_UINT32) {
                         DEBUG((DEBUG_ERROR, "%a: partition %a is too large for one area!\n",
                                "WriteProtectPartition", Entry->Name));
                         return EFI_UNSUPPORTED;
                       }
                       UFS_LBA_WP_AREA Area = {UFS_LBA_WP_TYPE_POWER_ON, Entry->Offset / BlockSize(), (UINT32)Blocks};
                       UFS_LBA_WP_REQUEST Request = {1, &Area};
                       UfsWriteProtectProtocol *Ufs = (UfsWriteProtectProtocol *)Interface;
                       return Ufs->SetLbaWriteProtect(Ufs, &Request);
                     },
                     NULL);
}

static EFI_STATUS GetLbaWriteProtectTypes(UINT32 *Types) {
  if (Types == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  InitStorage();
  EFI_STATUS Status = EFI_SUCCESS;
  for (INT32 Lun = 0; Lun < GPT_STORAGE_MAX_UNITS; Lun++) {
    LuEntry *Lu = GetLuEntry(Lun);
    if (Lu == NULL) {
      return EFI_NOT_FOUND;
    }
    VOID *Interface = NULL;
    EFI_STATUS Found = Lu->Present ? UnitInterface(Lu, Lun, WRITE_PROTECT_UFS, "GetLbaWriteProtectTypes", &Interface)
                                   : EFI_NOT_FOUND;
    if (Found == EFI_NOT_FOUND || Found == EFI_DEVICE_ERROR) {
      continue;  // not present, or without the interface
    }
    UfsWriteProtectProtocol *Ufs = (UfsWriteProtectProtocol *)Interface;
    Status = EFI_ERROR(Found) ? Found : Ufs->GetSupportedLbaWriteProtectTypes(Ufs, &Types[Lun]);
    if (EFI_ERROR(Status)) {
      return Report(Status, "GetLbaWriteProtectTypes", "GetSupportedLbaWriteProtectTypes");
    }
  }
  return Status;
}

static EFI_STATUS GetLUWriteProtectInfo(INT32 Lun, VOID *Info) {
  if (Info == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  return OnUfsLun(Lun, "GetLUWriteProtectInfo", "GetLUWriteProtectInfo",
                  [](VOID *Interface, GptEntryRecord *, VOID *Argument) {
                    UfsWriteProtectProtocol *Ufs = (UfsWriteProtectProtocol *)Interface;
                    return Ufs->GetLUWriteProtectInfo(Ufs, (UFS_LU_WP_INFO *)Argument);
                  },
                  Info);
}

static EFI_STATUS WriteProtectLun(INT32 Lun) {
  return OnUfsLun(Lun, "WriteProtectLun", "SetLUWriteProtect",
                  [](VOID *Interface, GptEntryRecord *, VOID *) {
                    UfsWriteProtectProtocol *Ufs = (UfsWriteProtectProtocol *)Interface;
                    return Ufs->SetLUWriteProtect(Ufs);
                  },
                  NULL);
}

static EFI_STATUS ClearWriteProtect(INT32 Lun) {
  return OnUfsLun(Lun, "ClearWriteProtect", "ClearWriteProtect",
                  [](VOID *Interface, GptEntryRecord *, VOID *) {
                    UfsWriteProtectProtocol *Ufs = (UfsWriteProtectProtocol *)Interface;
                    return Ufs->ClearWriteProtect(Ufs);
                  },
                  NULL);
}

StorageWriteProtectProtocol gStorageWriteProtect = {
    STORAGE_WRITE_PROTECT_PROTOCOL_REVISION,
    GetDeviceCapabilities,
    SetWriteProtect,
    WriteProtectPartition,
    GetLbaWriteProtectTypes,
    GetLUWriteProtectInfo,
    WriteProtectLun,
    ClearWriteProtect,
};
