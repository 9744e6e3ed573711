// The platform's shared-library registry, which hands out named interfaces by name and version.
#pragma once
#include <Uefi.h>

#define LIB_REGISTRY_HOB_GUID {0xBEDAEABC, 0x5E70, 0x4D66, {0x97, 0x33, 0x21, 0x3D, 0x07, 0x2B, 0x9D, 0x04}}
inline EFI_GUID gLibRegistryHobGuid = LIB_REGISTRY_HOB_GUID;

typedef EFI_STATUS (*LibRegLoadLibraryFn)(CONST CHAR8 *Name, UINT32 Version, VOID **Interface);

// A table of 64-bit words; only slot 2 is used by the system.
typedef struct {
  UINT64 Slot0;
  UINT64 Slot1;
  LibRegLoadLibraryFn LoadLibrary;
} LIB_REGISTRY_INTERFACE;
static_assert(offsetof(LIB_REGISTRY_INTERFACE, LoadLibrary) == 16, "LoadLibrary is slot 2");

// The registry interface named by the first registry HOB, or NULL when there is none.
LIB_REGISTRY_INTERFACE *GetLibRegistry(VOID);

// Binds Name/Version into *Global through the registry. Returns the registry's status; NoRegistryStatus when
// there is no registry. On return *Global is non-NULL exactly when the interface is bound.
EFI_STATUS LibRegBind(CONST CHAR8 *Name, UINT32 Version, VOID **Global, EFI_STATUS NoRegistryStatus);
