// Configuration keys and memory regions of the platform's "UEFI Config Lib".
#pragma once
#include <Uefi.h>

// Owned by the configuration library's format; the system reads only MemBase and MemSize.
typedef struct {
  CHAR8 Name[32];
  UINT64 MemBase;
  UINT64 MemSize;
  UINT32 BuildHobOption;
  UINT32 ResourceType;
  UINT32 ResourceAttribute;
  UINT32 MemoryType;
  UINT32 CacheAttributes;
  UINT32 Reserved;
} MemRegionInfo;
static_assert(offsetof(MemRegionInfo, MemBase) == 32 && offsetof(MemRegionInfo, MemSize) == 40,
              "memory-region record layout");

typedef struct {
  UINT64 Slot0;
  EFI_STATUS (*GetMemRegionInfoByName)(CHAR8 *Name, MemRegionInfo *Region);
  EFI_STATUS (*GetConfigString)(CHAR8 *Key, CHAR8 *Value, UINTN *Size);
  EFI_STATUS (*GetConfigValue)(CHAR8 *Key, UINT32 *Value);
  EFI_STATUS (*GetConfigValue64)(CHAR8 *Key, UINT64 *Value);
} UEFI_CFG_LIB_INTERFACE;
static_assert(offsetof(UEFI_CFG_LIB_INTERFACE, GetConfigValue64) == 32, "configuration slots 1-4");

#define UEFI_CFG_LIB_NAME "UEFI Config Lib"

EFI_STATUS LoadUefiCfgLib(VOID);
EFI_STATUS GetMemRegionInfoByName(CHAR8 *Name, MemRegionInfo *Region);
EFI_STATUS GetConfigString(CHAR8 *Key, CHAR8 *Value, UINTN *Size);
EFI_STATUS GetConfigValue(CHAR8 *Key, UINT32 *Value);
EFI_STATUS GetConfigValue64(CHAR8 *Key, UINT64 *Value);
