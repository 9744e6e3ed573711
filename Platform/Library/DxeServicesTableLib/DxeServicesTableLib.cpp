// The DXE services table, published by the DXE core among the configuration tables.
#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>
#include <Library/DxeServicesTableLib.h>

EFI_DXE_SERVICES *gDS = NULL;

// Reads the system table it is given rather than gST, so it does not depend on constructor order.
EFI_STATUS DxeServicesTableLibConstructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  (VOID)ImageHandle;
  ASSERT(SystemTable != NULL);
  for (UINTN Index = 0; Index < SystemTable->NumberOfTableEntries; Index++) {
    EFI_CONFIGURATION_TABLE *Entry = &SystemTable->ConfigurationTable[Index];
    if (CompareGuid(&Entry->VendorGuid, &gEfiDxeServicesTableGuid)) {
      gDS = (EFI_DXE_SERVICES *)Entry->VendorTable;
      break;
    }
  }
  ASSERT(gDS != NULL);
  return EFI_SUCCESS;
}
