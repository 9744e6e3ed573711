/*
 * Finds the info block through a GUID HOB that carries its 64-bit physical address.
 */
#include <Library/CpuLib.h>
#include <Library/HobLib.h>
#include <Library/InfoBlk.h>

UefiInfoBlock *GetUefiInfoBlock(VOID) {
  VOID *Hob = GetFirstGuidHob(&gUefiInfoBlockHobGuid);
  if (Hob == NULL) {
    return NULL;
  }
  return (UefiInfoBlock *)PhysicalAddressToPointer(*(UINT64 *)GET_GUID_HOB_DATA(Hob));
}
