// Walks the HOB list that the earlier boot stages hand to DXE as a configuration table.
//
// The list comes from another stage, so a HOB too short to hold its own header ends the walk (with an error
// message) instead of looping on it or running past it.
#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>
#include <Library/HobLib.h>

static VOID *mHobList = NULL;

EFI_STATUS HobLibConstructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  (VOID)ImageHandle;
  ASSERT(SystemTable != NULL);
  for (UINTN Index = 0; Index < SystemTable->NumberOfTableEntries; Index++) {
    EFI_CONFIGURATION_TABLE *Entry = &SystemTable->ConfigurationTable[Index];
    if (CompareGuid(&Entry->VendorGuid, &gEfiHobListGuid)) {
      mHobList = Entry->VendorTable;
      break;
    }
  }
  ASSERT(mHobList != NULL);
  return EFI_SUCCESS;
}

VOID *GetHobList(VOID) {
  ASSERT(mHobList != NULL);
  return mHobList;
}

VOID *GetNextHob(UINT16 Type, CONST VOID *HobStart) {
  ASSERT(HobStart != NULL);
  EFI_PEI_HOB_POINTERS Hob;
  Hob.Raw = (UINT8 *)HobStart;
  while (!END_OF_HOB_LIST(Hob)) {
    if (Hob.Header->HobLength < sizeof(EFI_HOB_GENERIC_HEADER)) {
      DEBUG((DEBUG_ERROR, "HOB list damaged: HOB of type 0x%04x at %p is %u bytes long\n", Hob.Header->HobType,
             Hob.Raw, Hob.Header->HobLength));
      return NULL;
    }
    if (Hob.Header->HobType == Type) {
      return Hob.Raw;
    }
    Hob.Raw = (UINT8 *)GET_NEXT_HOB(Hob);
  }
  return NULL;
}

VOID *GetFirstHob(UINT16 Type) { return GetNextHob(Type, GetHobList()); }

VOID *GetNextGuidHob(CONST EFI_GUID *Guid, CONST VOID *HobStart) {
  ASSERT(Guid != NULL);
  EFI_PEI_HOB_POINTERS Hob;
  Hob.Raw = (UINT8 *)HobStart;
  while ((Hob.Raw = (UINT8 *)GetNextHob(EFI_HOB_TYPE_GUID_EXTENSION, Hob.Raw)) != NULL) {
    if (Hob.Header->HobLength >= sizeof(EFI_HOB_GUID_TYPE) && CompareGuid(Guid, &Hob.Guid->Name)) {
      return Hob.Raw;
    }
    Hob.Raw = (UINT8 *)GET_NEXT_HOB(Hob);
  }
  return NULL;
}

VOID *GetFirstGuidHob(CONST EFI_GUID *Guid) { return GetNextGuidHob(Guid, GetHobList()); }
