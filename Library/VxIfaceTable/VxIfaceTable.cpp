// The kernel-interface table of this image.
#include <Library/HobLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/VxIfaceTable.h>

// Caches the address of the kernel-interface table for this image. The constructor tries the
// protocol first and falls back to the HOB; once the pointer is set, neither routine searches
// again.
KernelIfaceTable *gVxIfaceTable = NULL;

BOOLEAN GetKernelIfaceFromHob(VOID) {
  if (gVxIfaceTable == NULL) {
    VOID *Hob = GetFirstGuidHob(&gKernelIfaceHobGuid);
    if (Hob != NULL) {
      // The HOB data holds a 64-bit address of the table, not the table itself.
      gVxIfaceTable = (KernelIfaceTable *)(UINTN)(*(UINT64 *)GET_GUID_HOB_DATA(Hob));
    }
  }
  return gVxIfaceTable != NULL;
}

EFI_STATUS VxIfaceTableConstructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  (VOID)ImageHandle;
  (VOID)SystemTable;
  if (gVxIfaceTable != NULL) {
    return EFI_SUCCESS;
  }
  VOID *Interface = NULL;
  if (!EFI_ERROR(gBS->LocateProtocol(&gKernelIfaceProtocolGuid, NULL, &Interface)) && Interface != NULL) {
    gVxIfaceTable = (KernelIfaceTable *)Interface;
  } else {
    GetKernelIfaceFromHob();
  }
  // Success is returned even when neither source had the table, so a user has to test the pointer
  // for NULL.
  return EFI_SUCCESS;
}
