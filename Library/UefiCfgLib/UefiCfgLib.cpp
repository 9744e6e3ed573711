// Configuration reads, bound lazily to the "UEFI Config Lib" interface; a failed bind is tried again next call.
#include <Library/LibReg.h>
#include <Library/UefiCfgLib.h>

// Forwards four configuration reads to an interface that is bound on first use. Each wrapper asks
// BoundCfgLib for the shared pointer and passes its arguments straight on, so the caller gets the
// interface's own status, or EFI_NOT_READY while there is no interface.
static UEFI_CFG_LIB_INTERFACE *mCfgLib = NULL;

EFI_STATUS LoadUefiCfgLib(VOID) {
  return LibRegBind(UEFI_CFG_LIB_NAME, 0, (VOID **)&mCfgLib, EFI_NOT_READY);
}

static UEFI_CFG_LIB_INTERFACE *BoundCfgLib(VOID) {
  // The bind's status is dropped here: the pointer alone tells the wrappers whether the bind
  // worked.
  if (mCfgLib == NULL) {
    LoadUefiCfgLib();
  }
  return mCfgLib;
}

EFI_STATUS GetMemRegionInfoByName(CHAR8 *Name, MemRegionInfo *Region) {
  UEFI_CFG_LIB_INTERFACE *Lib = BoundCfgLib();
  return Lib == NULL ? EFI_NOT_READY : Lib->GetMemRegionInfoByName(Name, Region);
}

EFI_STATUS GetConfigString(CHAR8 *Key, CHAR8 *Value, UINTN *Size) {
  UEFI_CFG_LIB_INTERFACE *Lib = BoundCfgLib();
  return Lib == NULL ? EFI_NOT_READY : Lib->GetConfigString(Key, Value, Size);
}

EFI_STATUS GetConfigValue(CHAR8 *Key, UINT32 *Value) {
  UEFI_CFG_LIB_INTERFACE *Lib = BoundCfgLib();
  return Lib == NULL ? EFI_NOT_READY : Lib->GetConfigValue(Key, Value);
}

EFI_STATUS GetConfigValue64(CHAR8 *Key, UINT64 *Value) {
  UEFI_CFG_LIB_INTERFACE *Lib = BoundCfgLib();
  return Lib == NULL ? EFI_NOT_READY : Lib->GetConfigValue64(Key, Value);
}
