// The DXE services table, found among the configuration tables.
#pragma once
#include <Pi/PiDxeCis.h>

extern EFI_DXE_SERVICES *gDS;

EFI_STATUS DxeServicesTableLibConstructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
