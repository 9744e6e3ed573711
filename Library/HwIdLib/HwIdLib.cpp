// HwIdLib: binds HwIdProtocol once, at the image's start, and forwards to it.
#include <Library/DebugLib.h>
#include <Library/HwIdLib.h>
#include <Library/UefiBootServicesTableLib.h>

HwIdProtocol *gHwIdProt = NULL;

EFI_STATUS HwIdLibConstructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  (VOID)ImageHandle;
  (VOID)SystemTable;
  EFI_STATUS Status = gBS->LocateProtocol(&gHwIdProtocolGuid, NULL, (VOID **)&gHwIdProt);
  if (EFI_ERROR(Status)) {
    DEBUG((DEBUG_ERROR, "Failed to locate Korvalin hwid protocol!\n"));
    return EFI_NOT_FOUND;
  }
  ASSERT_AT("HwIdLib", __LINE__, gHwIdProt);
  return EFI_SUCCESS;
}

// The provider's buffers are handed on as they are; callers only read them.
CHAR8 *HwIdGetProductName(VOID) { return (CHAR8 *)gHwIdProt->target_product_name(); }

UINT32 HwIdGetHwRevNumber(VOID) { return gHwIdProt->GetHwRevNumber(); }

CHAR8 *HwIdGetRadioOverride(VOID) { return (CHAR8 *)gHwIdProt->GetRadioOverride(); }
