// The boot-device reader: configuration key -> shared-IMEM cookie -> checks -> code -> override.
#include <Library/BootCfg.h>
#include <Library/CpuLib.h>
#include <Library/DebugLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiCfgLib.h>
#include <Protocol/EmmcBootIndicator.h>

EFI_STATUS MapBootDeviceType(CONST UINT32 *Code, UINT32 *Type) {
  if (Code == NULL || Type == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  UINT32 Value = *Code;  // read first: the caller may pass one word for both
  *Type = BOOT_DEVICE_INVALID;
  if (Value > BOOT_DEVICE_MAX_CODE) {
    return EFI_UNSUPPORTED;
  }
  *Type = Value;
  return EFI_SUCCESS;
}

EFI_STATUS GetSharedImemBootDevice(UINT32 *Type) {
  if (Type == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  UINT32 Base = 0;
  if (EFI_ERROR(GetConfigValue((CHAR8 *)"SharedIMEMBaseAddr", &Base)) || Base == 0) {
    return EFI_NOT_FOUND;
  }
  CONST volatile BootSharedImemCookie *Cookie =
      (CONST volatile BootSharedImemCookie *)PhysicalAddressToPointer((EFI_PHYSICAL_ADDRESS)Base);
  if (Cookie->Magic != BOOT_SHARED_IMEM_COOKIE_MAGIC || Cookie->Version < BOOT_SHARED_IMEM_COOKIE_MIN_VERSION) {
    return EFI_PROTOCOL_ERROR;
  }
  UINT32 Code = Cookie->BootDevice;
  EFI_STATUS Status = MapBootDeviceType(&Code, Type);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // The override is consulted only for a cookie that passed its checks, and only with a valid code.
  UINT32 Override = 0;
  if (!EFI_ERROR(GetConfigValue((CHAR8 *)"OverRideSharedImemBootCfg", &Override)) &&
      Override <= BOOT_DEVICE_MAX_CODE) {
    *Type = Override;
  }
  return EFI_SUCCESS;
}

// The boot device, or BOOT_DEVICE_INVALID when it cannot be read (reported when the caller asks).
static UINT32 ReadBootDevice(BOOLEAN ReportFailure) {
  UINT32 Type = BOOT_DEVICE_INVALID;
  if (EFI_ERROR(GetSharedImemBootDevice(&Type)) && ReportFailure) {
    DEBUG((DEBUG_ERROR, "ERROR: Failed to Get Shared Imem Boot Device type \n"));
  }
  return Type;
}

BOOLEAN IsBootDeviceUfs(VOID) { return ReadBootDevice(TRUE) == BOOT_DEVICE_UFS; }

BOOLEAN IsBootDeviceSdc(VOID) { return ReadBootDevice(TRUE) == BOOT_DEVICE_SDC; }

BOOLEAN IsBootDeviceNvme(VOID) {
  UINT32 Type = ReadBootDevice(TRUE);
  return Type == BOOT_DEVICE_NVME || Type == BOOT_DEVICE_SPI;
}

BOOLEAN IsBootDeviceSpi(VOID) {
  UINT32 Type = ReadBootDevice(TRUE);
  return Type == BOOT_DEVICE_SPI || Type == BOOT_DEVICE_NVME;
}

BOOLEAN IsBootDeviceFlashless(VOID) {
  UINT32 Type = ReadBootDevice(FALSE);
  return Type == BOOT_DEVICE_FLASHLESS || Type == BOOT_DEVICE_FLASHLESS_ALT;
}

BOOLEAN IsBootDeviceNand(VOID) { return ReadBootDevice(FALSE) == BOOT_DEVICE_NAND; }

BOOLEAN IsBootDeviceEmmc(VOID) {
  VOID *Indicator = NULL;
  if (!EFI_ERROR(gBS->LocateProtocol(&gEmmcBootIndicatorProtocolGuid, NULL, &Indicator))) {
    return TRUE;
  }
  return ReadBootDevice(TRUE) == BOOT_DEVICE_EMMC;
}
