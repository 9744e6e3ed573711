// Boardmark: the hardware-ID service. At its entry it decodes the two hardware-ID straps, registers the preloaded
// HWID table and the override and group utag descriptors, loads the programmable table and installs HwIdProtocol.
#include <Uefi.h>

#include <Library/UefiBootServicesTableLib.h>
#include <Protocol/HwId.h>

#include "hwid.h"
#include "hwid_log.h"
#include "hwid_target.h"
#include "korvalin_id.h"

// The GPIOs of the hardware-ID straps: product in the low 16 bits, hardware in the high 16; 0 when the board has
// none. A build for another board may set it.
#ifndef KOR_HWID_GPIOS
#define KOR_HWID_GPIOS 0x00550054
#endif
static constexpr UINT32 PcdKorHwIDGpios = KOR_HWID_GPIOS;

static HwIdProtocol mHwIdProtocol = {
    HW_ID_PROTOCOL_REVISION,
    GetProductId,
    GetHardwareId,
    target_product_name,
    GetHwRevName,
    GetHwRevNumber,
    GetRadioOverride,
    target_radio,
    IsValidRadioId,
    IsValidHwRevName,
    IsValidProductName,
    FormatHwIdRecord,
    hwid_read,
    hwid_write,
    hwid_delete,
    hwid_clear_all,
    NormalizeHwRevName,
};

EFI_STATUS BoardmarkEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  (VOID)ImageHandle;
  (VOID)SystemTable;
  if (PcdKorHwIDGpios != 0) {
    UINT32 ProductGpio = PcdKorHwIDGpios & 0xFFFF;
    UINT32 HardwareGpio = PcdKorHwIDGpios >> 16;
    HWID_ERROR("HWID GPIO %d:%d \n", ProductGpio, HardwareGpio);
    korvalin_id_init(ProductGpio, HardwareGpio);
  } else {
    DEBUG((DEBUG_ERROR, "WARNING: PcdKorHwIDGpios is not defined, using default IDs (A, A)"));
  }

  HwIdRecord *Table = get_platform_hwid_table();
  if (Table == NULL) {
    HWID_ERROR("Failed to get platform HWID table!\n");
  } else if (hwid_register(Table) != 0) {
    HWID_ERROR("Failed to register preloaded HWID(s)\n");
  }
  hwid_register_descriptors();
  hwid_load_programmable();

  EFI_HANDLE Handle = NULL;
  EFI_STATUS Status = gBS->InstallProtocolInterface(&Handle, &gHwIdProtocolGuid, EFI_NATIVE_INTERFACE, &mHwIdProtocol);
  if (EFI_ERROR(Status)) {
    // The utags store holds this image's validators now: the image stays loaded, so the entry succeeds.
    HWID_ERROR("%a: HwIdProtocol not installed (%r); the utag descriptors stay registered\n", "BoardmarkEntry",
               Status);
  }
  return EFI_SUCCESS;
}
