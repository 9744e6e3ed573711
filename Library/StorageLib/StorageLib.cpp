// StorageLib: binds to GptStorageProtocol lazily, once per image, and answers the storage type and block size
// from the storage context. Prints nothing.
#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>
#include <Library/StorageLib.h>
#include <Library/UefiBootServicesTableLib.h>

static GptStorageProtocol *mProtocol = NULL;

GptStorageProtocol *StorageGetProtocol(VOID) {
  if (mProtocol == NULL) {
    EFI_GUID Guid = gGptStorageProtocolGuid;
    EFI_STATUS Status = gBS->LocateProtocol(&Guid, NULL, (VOID **)&mProtocol);
    ASSERT_AT("StorageLib", 24, Status == 0 && mProtocol != ((void *) 0));
  }
  return mProtocol;
}

UINT32 GetStorageType(VOID) {
  StorageContext *Context = StorageGetProtocol()->GetStorageInfo();
  if (Context == NULL) {
    return STORAGE_TYPE_OTHER;
  }
  // Only the three letters count; whatever follows them is not looked at.
  if (CompareMem(Context->CardInfo.StorageType, "MMC", 3) == 0) {
    return STORAGE_TYPE_EMMC;
  }
  if (CompareMem(Context->CardInfo.StorageType, "UFS", 3) == 0) {
    return STORAGE_TYPE_UFS;
  }
  return STORAGE_TYPE_OTHER;
}

UINT32 GetStorageBlockSize(VOID) {
  StorageContext *Context = StorageGetProtocol()->GetStorageInfo();
  return Context == NULL ? 0 : Context->BlockSize;
}
