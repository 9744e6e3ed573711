// Which storage the phone booted from: the boot-configuration cookie that an earlier stage leaves in shared
// IMEM (found through the configuration key "SharedIMEMBaseAddr"), checked, mapped and optionally replaced by
// the key "OverRideSharedImemBootCfg". Nothing is cached: every call reads the key and the cookie again.
#pragma once
#include <Uefi.h>

#define BOOT_SHARED_IMEM_COOKIE_MAGIC 0xC1F8DB40
#define BOOT_SHARED_IMEM_COOKIE_MIN_VERSION 3

// The boot-configuration cookie in shared IMEM, little endian. Only the fields this system reads or writes are
// named; the bytes between them belong to the earlier stages.
#pragma pack(push, 1)
typedef struct {
  UINT32 Magic;    // BOOT_SHARED_IMEM_COOKIE_MAGIC
  UINT32 Version;  // BOOT_SHARED_IMEM_COOKIE_MIN_VERSION or higher
  UINT8 Reserved0[72];
  UINT32 BootDevice;  // boot-device code, see BootDeviceType
  UINT32 Reserved1;
  UINT64 LogSavedPosition;  // ring address up to which the previous boot's log saver stored the log
  UINT64 LogWritePosition;  // ring address where the serial writer writes next
} BootSharedImemCookie;
#pragma pack(pop)
static_assert(offsetof(BootSharedImemCookie, Magic) == 0, "cookie layout");
static_assert(offsetof(BootSharedImemCookie, Version) == 4, "cookie layout");
static_assert(offsetof(BootSharedImemCookie, BootDevice) == 80, "cookie layout");
static_assert(offsetof(BootSharedImemCookie, LogSavedPosition) == 88, "cookie layout");
static_assert(offsetof(BootSharedImemCookie, LogWritePosition) == 96, "cookie layout");
static_assert(sizeof(BootSharedImemCookie) == 104, "cookie layout");

// The boot-device code. Codes 1 and 6 are the SPI and the NVMe boot devices; both predicates of those two
// answer TRUE for either code, so nothing depends on which is which.
typedef UINT32 BootDeviceType;
enum : UINT32 {
  BOOT_DEVICE_NONE = 0,
  BOOT_DEVICE_SPI = 1,
  BOOT_DEVICE_NAND = 2,
  BOOT_DEVICE_RESERVED_3 = 3,
  BOOT_DEVICE_SDC = 4,
  BOOT_DEVICE_EMMC = 5,
  BOOT_DEVICE_NVME = 6,
  BOOT_DEVICE_FLASHLESS = 7,  // image preloaded in RAM
  BOOT_DEVICE_UFS = 8,
  BOOT_DEVICE_RESERVED_9 = 9,
  BOOT_DEVICE_RESERVED_10 = 10,
  BOOT_DEVICE_FLASHLESS_ALT = 11,
  BOOT_DEVICE_MAX_CODE = 11,
  BOOT_DEVICE_INVALID = 0x7FFFFFFF,  // no device: where every reader starts
};

// *Type = BOOT_DEVICE_INVALID, then codes 0-11 are copied (EFI_SUCCESS); any other code leaves it
// (EFI_UNSUPPORTED). Either pointer NULL: EFI_INVALID_PARAMETER.
EFI_STATUS MapBootDeviceType(CONST UINT32 *Code, UINT32 *Type);
// The cookie's mapped code, replaced by "OverRideSharedImemBootCfg" when that reads as 11 or less.
// EFI_INVALID_PARAMETER (NULL), EFI_NOT_FOUND (key missing, unreadable or 0), EFI_PROTOCOL_ERROR (wrong magic or
// version below 3), EFI_UNSUPPORTED (invalid code; *Type is then BOOT_DEVICE_INVALID).
EFI_STATUS GetSharedImemBootDevice(UINT32 *Type);

// One question per device class; FALSE when the boot device cannot be read.
BOOLEAN IsBootDeviceUfs(VOID);
BOOLEAN IsBootDeviceSdc(VOID);
BOOLEAN IsBootDeviceNvme(VOID);
BOOLEAN IsBootDeviceSpi(VOID);
BOOLEAN IsBootDeviceFlashless(VOID);
BOOLEAN IsBootDeviceNand(VOID);
// TRUE whenever the platform's eMMC boot indicator is installed, else when the boot device is eMMC.
BOOLEAN IsBootDeviceEmmc(VOID);
