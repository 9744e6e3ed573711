// Partwright: KorPartitionProtocol, the storage back-end registry that its operations dispatch to, and the
// storage lock held while partition changes are announced.
#include "Partwright.h"

#include <Library/DebugLib.h>
#include <Library/UefiBootServicesTableLib.h>

#include "DapStorage.h"
#include "GptStorage.h"
#include "PartitionWatchers.h"

// Filled from index 0 upward and never emptied here, so array order is registration order and with
// it the priority of every lookup. StorageInit puts gGptBackEnd at 0 and gDapBackEnd at 1; entries
// still NULL are skipped by the walk.
static StorageBackEnd *mBackEnds[MAX_STORAGE_BACK_ENDS];
// Nesting depth rather than a flag: after two LockStorage calls and one UnlockStorage it is 1, and
// storage is still locked.
static INT32 mLockCount;

// Keeps the pointer, not a copy, so the table must stay valid as long as calls can be dispatched.
// A slot left NULL means the back end does not offer that operation. The same table registered
// twice takes two entries and is then called twice by the operations that visit every back end.
// gKorPartitionProtocol itself must not be registered, since its slots walk this registry and
// would call themselves without end. With all four entries taken, a fifth table is logged and
// dropped.
VOID RegisterStorageProtocol(StorageBackEnd *Table) {
  if (Table == NULL) {
    DEBUG((DEBUG_ERROR, "%a: Invalid parameter!\n", "RegisterStorageProtocol"));
    return;
  }
  for (UINTN i = 0; i < MAX_STORAGE_BACK_ENDS; i++) {
    if (mBackEnds[i] == NULL) {
      mBackEnds[i] = Table;
      return;
    }
  }
  DEBUG((DEBUG_ERROR, "%a: Exceed max supported number!\n", "RegisterStorageProtocol"));
}

VOID LockStorage(VOID) { mLockCount++; }

// Each call must pair with one LockStorage. An extra call is logged and leaves the count at zero,
// so the next LockStorage still locks instead of merely making up for the surplus unlock.
VOID UnlockStorage(VOID) {
  if (mLockCount > 0) {
    mLockCount--;
    return;
  }
  DEBUG((DEBUG_ERROR, "%a: Invalid LockCount while unlocking!\n", "UnlockStorage"));
  mLockCount = 0;
}

BOOLEAN IsStorageLocked(VOID) { return mLockCount > 0; }

// Walks the back ends that offer the slot, in registration order.
#define FOR_EACH_BACK_END(Slot, Var)                   \
  for (UINTN Var##Index = 0; Var##Index < MAX_STORAGE_BACK_ENDS; Var##Index++) \
    if (StorageBackEnd *Var = mBackEnds[Var##Index]; Var != NULL && Var->Slot != NULL)

// A name known to several back ends resolves to the one registered first. Being locked and finding
// nothing both give -1, so only the log tells a caller which one happened.
static PartitionDescriptor FindPartition(INT32 Unit, CHAR8 *Name) {
  if (IsStorageLocked()) {
    DEBUG((DEBUG_ERROR, "%a: not allowed!\n", "FindPartition"));
    return -1;
  }
  FOR_EACH_BACK_END(FindPartition, Be) {
    PartitionDescriptor Pd = Be->FindPartition(Unit, Name);
    // Zero is a valid descriptor; only negative values mean that the back end has no match.
    if (Pd >= 0) {
      return Pd;
    }
  }
  return -1;
}

// Has no lock check, so a descriptor obtained before the lock was taken can still be queried while
// it is held. A NULL from one back end just moves the question to the next.
static PartitionInfo *GetPartitionInfo(PartitionDescriptor Pd) {
  FOR_EACH_BACK_END(GetPartitionInfo, Be) {
    PartitionInfo *Info = Be->GetPartitionInfo(Pd);
    if (Info != NULL) {
      return Info;
    }
  }
  return NULL;
}

// Visits every back end instead of stopping at the first that answers. Errors other than
// EFI_ABORTED are logged and passed over, so EFI_SUCCESS means at least one back end was asked,
// not that each one succeeded.
static EFI_STATUS IteratePartitions(INT32 Unit, PartitionVisitFn Callback, VOID *Context) {
  BOOLEAN Called = FALSE;
  FOR_EACH_BACK_END(IteratePartitions, Be) {
    Called = TRUE;
    EFI_STATUS Status = Be->IteratePartitions(Unit, Callback, Context);
    // Must come before the EFI_ERROR test: EFI_ABORTED is an error code too, and would otherwise
    // be logged and ignored while the walk went on to the next back end.
    if (Status == EFI_ABORTED) {
      return EFI_ABORTED;
    }
    if (EFI_ERROR(Status)) {
      DEBUG((DEBUG_ERROR, "%a: protocol (0x%llx) returned %r, ignored!\n", "IteratePartitions", Be->Revision,
             Status));
    }
  }
  if (!Called) {
    DEBUG((DEBUG_ERROR, "%a: nothing really done!\n", "IteratePartitions"));
    return EFI_NOT_STARTED;
  }
  return EFI_SUCCESS;
}

// Slots answered by the first back end that owns the descriptor: the first status other than EFI_NOT_FOUND.
#define DISPATCH_BY_PD(Slot, Name, ...)                                                  \
  FOR_EACH_BACK_END(Slot, Be) {                                                          \
    EFI_STATUS Status = Be->Slot(__VA_ARGS__);                                           \
    if (Status != EFI_NOT_FOUND) {                                                       \
      return Status;                                                                     \
    }                                                                                    \
  }                                                                                      \
  DEBUG((DEBUG_ERROR, "%a: partition not found in all protocols!\n", Name));             \
  return EFI_NOT_FOUND

// Slots answered by the first back end that serves the arguments: the first status other than
// EFI_INVALID_PARAMETER.
#define DISPATCH_BY_SERVICE(Slot, Name, ...)                                             \
  FOR_EACH_BACK_END(Slot, Be) {                                                          \
    EFI_STATUS Status = Be->Slot(__VA_ARGS__);                                           \
    if (Status != EFI_INVALID_PARAMETER) {                                               \
      return Status;                                                                     \
    }                                                                                    \
  }                                                                                      \
  DEBUG((DEBUG_ERROR, "%a: failed in all protocols!\n", Name));                          \
  return EFI_INVALID_PARAMETER

// Relies on a back end returning EFI_NOT_FOUND for descriptors that are not its own. Any other
// status is final: if the first back end answers EFI_DEVICE_ERROR, that is returned and the second
// is not tried.
static EFI_STATUS ReadPartition(PartitionDescriptor Pd, VOID *Buffer, UINT64 Offset, UINT64 Size) {
  DISPATCH_BY_PD(ReadPartition, "ReadPartition", Pd, Buffer, Offset, Size);
}

static EFI_STATUS WritePartition(PartitionDescriptor Pd, VOID *Buffer, UINT64 Offset, UINT64 Size) {
  DISPATCH_BY_PD(WritePartition, "WritePartition", Pd, Buffer, Offset, Size);
}

static EFI_STATUS ErasePartition(PartitionDescriptor Pd, UINT64 Offset, UINT64 Size) {
  DISPATCH_BY_PD(ErasePartition, "ErasePartition", Pd, Offset, Size);
}

// There is no descriptor to tell the owner by, so EFI_INVALID_PARAMETER is what passes the image
// on to the next back end. The caller gets that same status when no back end takes it.
static EFI_STATUS WritePartitionTable(INT32 Unit, VOID *Image, UINTN ImageSize) {
  DISPATCH_BY_SERVICE(WritePartitionTable, "WritePartitionTable", Unit, Image, ImageSize);
}

// Any negative result hands the request to the next back end. If all refuse, the caller sees the
// last one's value: -5 from the first and -2 from the second gives -2. It is -1 when no back end
// offers the slot.
static PartitionDescriptor CreatePartition(INT32 Unit, CHAR8 *Name, UINT64 Offset, UINT64 Size,
                                           CHAR8 *Attributes) {
  if (IsStorageLocked()) {
    DEBUG((DEBUG_ERROR, "%a: Storage locked!!\n", "CreatePartition"));
    return -1;
  }
  PartitionDescriptor Last = -1;
  FOR_EACH_BACK_END(CreatePartition, Be) {
    Last = Be->CreatePartition(Unit, Name, Offset, Size, Attributes);
    if (Last >= 0) {
      return Last;
    }
  }
  return Last;
}

// The lock is tested before any back end is asked, and its EFI_ACCESS_DENIED lets a caller tell a
// refusal from the EFI_NOT_FOUND of an unknown descriptor.
static EFI_STATUS DeletePartition(PartitionDescriptor Pd) {
  if (IsStorageLocked()) {
    DEBUG((DEBUG_ERROR, "%a: Storage locked!\n", "DeletePartition"));
    return EFI_ACCESS_DENIED;
  }
  DISPATCH_BY_PD(DeletePartition, "DeletePartition", Pd);
}

static EFI_STATUS ResizePartition(PartitionDescriptor Pd, UINT64 NewSize) {
  DISPATCH_BY_PD(ResizePartition, "ResizePartition", Pd, NewSize);
}

// NULL is the only failure signal, so a back end that owns the partition but fails looks like one
// that does not know it, and the next is asked.
static CHAR8 *Md5Partition(PartitionDescriptor Pd, UINT64 Offset, UINT64 Size) {
  FOR_EACH_BACK_END(Md5Partition, Be) {
    CHAR8 *Text = Be->Md5Partition(Pd, Offset, Size);
    if (Text != NULL) {
      return Text;
    }
  }
  DEBUG((DEBUG_ERROR, "%a: failed in all protocols!\n", "Md5Partition"));
  return NULL;
}

static EFI_STATUS MovePartition(PartitionDescriptor From, PartitionDescriptor To) {
  DISPATCH_BY_SERVICE(MovePartition, "MovePartition", From, To);
}

// Transaction slots: every back end in order, the first error at once.
#define DISPATCH_TO_ALL(Slot, Name, NoneStatus, ...)                                     \
  BOOLEAN Called = FALSE;                                                                \
  FOR_EACH_BACK_END(Slot, Be) {                                                          \
    Called = TRUE;                                                                       \
    EFI_STATUS Status = Be->Slot(__VA_ARGS__);                                           \
    if (EFI_ERROR(Status)) {                                                             \
      return Status;                                                                     \
    }                                                                                    \
  }                                                                                      \
  if (!Called) {                                                                         \
    DEBUG((DEBUG_ERROR, "%a: nothing really done!\n", Name));                            \
    return NoneStatus;                                                                   \
  }                                                                                      \
  return EFI_SUCCESS

// The call goes to each back end that offers the slot, not to one owner. EFI_NOT_READY says that
// none offers it, so no transaction was started.
static EFI_STATUS BeginStorageTransaction(VOID) {
  DISPATCH_TO_ALL(BeginStorageTransaction, "BeginStorageTransaction", EFI_NOT_READY);
}

static EFI_STATUS CommitStorageTransaction(VOID) {
  DISPATCH_TO_ALL(CommitStorageTransaction, "CommitStorageTransaction", EFI_NOT_READY);
}

static EFI_STATUS CancelStorageTransaction(VOID) {
  DISPATCH_TO_ALL(CancelStorageTransaction, "CancelStorageTransaction", EFI_NOT_READY);
}

// One back end inside a transaction is enough for TRUE; the rest are then not asked.
static BOOLEAN IsInStorageTransaction(VOID) {
  FOR_EACH_BACK_END(IsInStorageTransaction, Be) {
    // Only the low byte of the answer counts, so a value such as 0x100 would read as FALSE.
    if ((Be->IsInStorageTransaction() & 0xFF) != 0) {
      return TRUE;
    }
  }
  return FALSE;
}

static EFI_STATUS SetPartitionFlags(PartitionDescriptor Pd, UINT64 Attributes) {
  DISPATCH_BY_PD(SetPartitionFlags, "SetPartitionFlags", Pd, Attributes);
}

static EFI_STATUS SetPartitionGuid(PartitionDescriptor Pd, EFI_GUID TypeGuid) {
  DISPATCH_BY_PD(SetPartitionGuid, "SetPartitionGuid", Pd, TypeGuid);
}

// Unlike FindPartition, a negative answer does not lead on to the next back end; the loop only
// serves to find the first table with this slot filled.
static PartitionDescriptor FindPartitionByGuid(INT32 Unit, EFI_GUID TypeGuid) {
  if (IsStorageLocked()) {
    DEBUG((DEBUG_ERROR, "%a: not allowed!\n", "FindPartitionByGuid"));
    return -1;
  }
  // The first back end that offers the slot answers alone.
  FOR_EACH_BACK_END(FindPartitionByGuid, Be) { return Be->FindPartitionByGuid(Unit, TypeGuid); }
  return -1;
}

// Hands the same Validator to each back end in turn, and the first error ends the round.
// EFI_NOT_STARTED means that no table was validated because no back end offers the slot.
static EFI_STATUS ValidatePTable(PTableValidatorFn Validator) {
  DISPATCH_TO_ALL(ValidatePTable, "ValidatePTable", EFI_NOT_STARTED, Validator);
}

// Runs in registration order, and an error leaves the later back ends uninitialised. Having no
// back end with this slot counts as success, unlike in the transaction calls.
static EFI_STATUS InitBackEnds(VOID) {
  FOR_EACH_BACK_END(InitBackEnds, Be) {
    EFI_STATUS Status = Be->InitBackEnds();
    if (EFI_ERROR(Status)) {
      return Status;
    }
  }
  return EFI_SUCCESS;
}

// Filled by position, so the order must match the protocol's declaration. Begin, Commit, Cancel
// and InitBackEnds share one signature, and swapping two of them would still compile. The four
// watch entries point straight at their functions and do not go through the registry.
KorPartitionProtocol gKorPartitionProtocol = {
    KOR_PARTITION_PROTOCOL_REVISION,
    FindPartition,
    GetPartitionInfo,
    IteratePartitions,
    ReadPartition,
    WritePartition,
    ErasePartition,
    WritePartitionTable,
    CreatePartition,
    DeletePartition,
    ResizePartition,
    Md5Partition,
    MovePartition,
    WatchPartition,
    UnWatchPartition,
    WatchPTable,
    UnWatchPTable,
    BeginStorageTransaction,
    CommitStorageTransaction,
    CancelStorageTransaction,
    IsInStorageTransaction,
    SetPartitionFlags,
    SetPartitionGuid,
    FindPartitionByGuid,
    ValidatePTable,
    InitBackEnds,
};

// The back ends are registered before the protocol is installed, so a client that finds it never
// meets an empty registry. Swapping the two registrations would change which back end wins when
// both know a name.
EFI_STATUS StorageInit(VOID) {
  RegisterStorageProtocol(&gGptBackEnd);
  RegisterStorageProtocol(&gDapBackEnd);
  // A NULL handle makes the boot services create a new one to carry the protocol.
  EFI_HANDLE Handle = NULL;
  EFI_GUID Guid = gKorPartitionProtocolGuid;
  // The installed interface is the address of the static table, so clients call through that very
  // object. The closing NULL ends the list of GUID and interface pairs.
  EFI_STATUS Status = gBS->InstallMultipleProtocolInterfaces(&Handle, &Guid, &gKorPartitionProtocol, NULL);
  if (EFI_ERROR(Status)) {
    DEBUG((DEBUG_ERROR, "%a: Failed in installing KorPartitionProtocol!\n", "StorageInit"));
    return Status;
  }
  // Comes after the installation, so the protocol can already be located while the back ends
  // initialise.
  InitBackEnds();
  return EFI_SUCCESS;
}

// The status is passed back to the firmware, which unloads a driver whose entry point returns an
// error.
EFI_STATUS EFIAPI KorStorageEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  (VOID)ImageHandle;
  (VOID)SystemTable;
  EFI_STATUS Status = StorageInit();
  if (EFI_ERROR(Status)) {
    DEBUG((DEBUG_ERROR, "%a: Failed in initializing storage!\n", "KorStorageEntry"));
  }
  return Status;
}
