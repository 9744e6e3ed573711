// Registry lookup through its GUID HOB.
#include <Library/HobLib.h>
#include <Library/LibReg.h>

LIB_REGISTRY_INTERFACE *GetLibRegistry(VOID) {
  VOID *Hob = GetFirstGuidHob(&gLibRegistryHobGuid);
  if (Hob == NULL) {
    return NULL;
  }
  // The HOB's data is the 64-bit address of the interface, not the interface itself.
  return (LIB_REGISTRY_INTERFACE *)(UINTN)(*(UINT64 *)GET_GUID_HOB_DATA(Hob));
}

// Without a registry or its loader, the caller's NoRegistryStatus comes back and Global is not
// written.
EFI_STATUS LibRegBind(CONST CHAR8 *Name, UINT32 Version, VOID **Global, EFI_STATUS NoRegistryStatus) {
  LIB_REGISTRY_INTERFACE *Registry = GetLibRegistry();
  if (Registry == NULL || Registry->LoadLibrary == NULL) {
    return NoRegistryStatus;
  }
  return Registry->LoadLibrary(Name, Version, Global);
}
