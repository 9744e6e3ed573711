// A test image that asks what the boot drivers ask about the hardware: it links the HWID client, whose
// constructor binds HwIdProtocol, and prints the product name, the revision and the radio.
#include <Uefi.h>

#include <Library/DebugLib.h>
#include <Library/HwIdLib.h>

EFI_STATUS HwIdProbeEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  (VOID)ImageHandle;
  (VOID)SystemTable;
  CONST CHAR8 *Override = HwIdGetRadioOverride();
  DEBUG((DEBUG_ERROR, "HwIdProbe: product %a, revision 0x%x (%a), radio %u, radio override %a\n",
         HwIdGetProductName(), HwIdGetHwRevNumber(), gHwIdProt->GetHwRevName(), (UINT32)gHwIdProt->target_radio(),
         Override != NULL ? Override : "-"));
  return EFI_SUCCESS;
}
