// Binds the platform's KernelIfaceTable once per image: from its protocol, else from its GUID HOB.
#pragma once
#include <Uefi.h>

#include <Protocol/KernelIface.h>

// The bound table, NULL until bound; nothing unbinds it.
extern KernelIfaceTable *gVxIfaceTable;

// Library constructor, always EFI_SUCCESS: binds the protocol's interface when no table is bound, and the
// HOB's table when the protocol is missing or carries NULL.
EFI_STATUS VxIfaceTableConstructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

// When no table is bound, binds the table whose address is the first 64-bit word of the HOB's data (none
// without the HOB). TRUE when a table is bound.
BOOLEAN GetKernelIfaceFromHob(VOID);
