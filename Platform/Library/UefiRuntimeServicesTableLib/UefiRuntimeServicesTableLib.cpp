// The running image's runtime services.
#include <Library/DebugLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>

// Keeps the system table's runtime services pointer for the image; it is NULL until the
// constructor has run.
EFI_RUNTIME_SERVICES *gRT = NULL;

EFI_STATUS UefiRuntimeServicesTableLibConstructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  (VOID)ImageHandle;
  ASSERT(SystemTable != NULL);
  gRT = SystemTable->RuntimeServices;
  ASSERT(gRT != NULL);
  return EFI_SUCCESS;
}
