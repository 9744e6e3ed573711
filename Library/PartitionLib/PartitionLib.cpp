// PartitionLib: binds to KorPartitionProtocol lazily, once per image, and folds its EFI_STATUS answers into
// descriptors, byte counts, 0 or -1 and pointers. Prints nothing.
#include <Library/DebugLib.h>
#include <Library/PartitionLib.h>
#include <Library/UefiBootServicesTableLib.h>

// Stays NULL until a lookup succeeds, and is then used for the rest of the image's life.
static KorPartitionProtocol *mProtocol = NULL;

KorPartitionProtocol *PartitionGetProtocol(VOID) {
  if (mProtocol != NULL) {
    return mProtocol;
  }
  EFI_GUID Guid = gKorPartitionProtocolGuid;
  EFI_STATUS Status = gBS->LocateProtocol(&Guid, NULL, (VOID **)&mProtocol);
  // Stricter than EFI_ERROR: a warning status is refused too, and so is success with a NULL
  // interface.
  if (!(Status == 0 && mProtocol != NULL)) {
    DebugAssert("PartitionLib", __LINE__, "Status == 0 && mProtocol != ((void *) 0)");
  }
  return mProtocol;
}

// EFI_ERROR looks only at the error bit, so a warning counts as success and gives 0.
static INT32 StatusToResult(EFI_STATUS Status) { return EFI_ERROR(Status) ? -1 : 0; }

// NULL when the protocol has no information for Pd; the getters below turn that into their own
// neutral answer.
static PartitionInfo *InfoOf(INT32 Pd) { return PartitionGetProtocol()->GetPartitionInfo(Pd); }

PartitionDescriptor PartitionFind(UINT32 Unit, CHAR8 *Name) {
  return PartitionGetProtocol()->FindPartition((INT32)Unit, Name);
}

CHAR8 *GetPartitionName(INT32 Pd) {
  PartitionInfo *Info = InfoOf(Pd);
  return Info != NULL ? Info->Name : NULL;
}

// Has its own "none" value, since 0 can be a real LUN.
UINT32 GetPartitionLun(INT32 Pd) {
  PartitionInfo *Info = InfoOf(Pd);
  return Info != NULL ? Info->Lun : PARTITION_LUN_NONE;
}

// 0 stands for an unknown descriptor but can also be a real offset; the NULL from GetPartitionName
// tells the two apart.
UINT64 GetPartitionOffset(INT32 Pd) {
  PartitionInfo *Info = InfoOf(Pd);
  return Info != NULL ? Info->Offset : 0;
}

UINT64 GetPartitionSize(INT32 Pd) {
  PartitionInfo *Info = InfoOf(Pd);
  return Info != NULL ? Info->Size : 0;
}

INT32 GetPartitionAttributes(INT32 Pd, UINT64 *Attributes) {
  // Fetched before the argument check, so even a call with NULL Attributes binds the protocol.
  KorPartitionProtocol *Protocol = PartitionGetProtocol();
  if (Attributes == NULL) {
    return -1;
  }
  PartitionInfo *Info = Protocol->GetPartitionInfo(Pd);
  if (Info == NULL) {
    return -1;
  }
  *Attributes = Info->Attributes;
  return 0;
}

// All or nothing: the full Size or 0, never a partial count. A request of Size 0 gives 0 either
// way. PartitionWrite answers the same way.
UINT64 PartitionRead(INT32 Pd, VOID *Buffer, UINT64 Offset, UINT64 Size) {
  EFI_STATUS Status = PartitionGetProtocol()->ReadPartition(Pd, Buffer, Offset, Size);
  return EFI_ERROR(Status) ? 0 : Size;
}

UINT64 PartitionWrite(INT32 Pd, VOID *Buffer, UINT64 Offset, UINT64 Size) {
  EFI_STATUS Status = PartitionGetProtocol()->WritePartition(Pd, Buffer, Offset, Size);
  return EFI_ERROR(Status) ? 0 : Size;
}

INT32 PartitionAddWatcher(INT32 Unit, CHAR8 *Name, PartitionWatcherFn Callback, VOID *Context) {
  // The protocol's answer is passed on unchanged, not folded to 0 or -1; PartitionRemoveWatcher
  // takes such a handle.
  return PartitionGetProtocol()->WatchPartition(Unit, Name, Callback, Context);
}

INT32 PartitionRemoveWatcher(INT32 Handle) {
  return StatusToResult(PartitionGetProtocol()->UnWatchPartition(Handle));
}

INT32 PartitionAddTableWatcher(PTableWatcherFn Callback, VOID *Context) {
  return PartitionGetProtocol()->WatchPTable(Callback, Context);
}

INT32 PartitionRemoveTableWatcher(INT32 Handle) {
  return StatusToResult(PartitionGetProtocol()->UnWatchPTable(Handle));
}

BOOLEAN PartitionIsInTransaction(VOID) {
  // Folds any non-zero answer to TRUE.
  return PartitionGetProtocol()->IsInStorageTransaction() != 0 ? TRUE : FALSE;
}

INT32 PartitionSetAttributes(INT32 Pd, UINT64 Attributes) {
  return StatusToResult(PartitionGetProtocol()->SetPartitionFlags(Pd, Attributes));
}
