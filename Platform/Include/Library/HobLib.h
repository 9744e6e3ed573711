// HobLib: walks the HOB list that the earlier boot stages left.
#pragma once
#include <Uefi.h>
#include <Pi/PiHob.h>

EFI_STATUS HobLibConstructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
VOID *GetHobList(VOID);
VOID *GetNextHob(UINT16 Type, CONST VOID *HobStart);
VOID *GetFirstHob(UINT16 Type);
VOID *GetNextGuidHob(CONST EFI_GUID *Guid, CONST VOID *HobStart);
VOID *GetFirstGuidHob(CONST EFI_GUID *Guid);
