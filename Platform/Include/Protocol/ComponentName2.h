// Component name 2 protocol: human-readable names of a driver and of the controllers it manages.
#pragma once
#include <Uefi/UefiBaseType.h>

#define EFI_COMPONENT_NAME2_PROTOCOL_GUID \
  {0x6A7A5CFF, 0xE8D9, 0x4F70, {0xBA, 0xDA, 0x75, 0xAB, 0x30, 0x25, 0xCE, 0x14}}

struct EFI_COMPONENT_NAME2_PROTOCOL;

// Language is an RFC 4646 language code, one of SupportedLanguages.
typedef EFI_STATUS(EFIAPI *EFI_COMPONENT_NAME2_GET_DRIVER_NAME)(struct EFI_COMPONENT_NAME2_PROTOCOL *This,
                                                                CHAR8 *Language, CHAR16 **DriverName);
typedef EFI_STATUS(EFIAPI *EFI_COMPONENT_NAME2_GET_CONTROLLER_NAME)(struct EFI_COMPONENT_NAME2_PROTOCOL *This,
                                                                    EFI_HANDLE ControllerHandle,
                                                                    EFI_HANDLE ChildHandle, CHAR8 *Language,
                                                                    CHAR16 **ControllerName);

typedef struct EFI_COMPONENT_NAME2_PROTOCOL {
  EFI_COMPONENT_NAME2_GET_DRIVER_NAME GetDriverName;
  EFI_COMPONENT_NAME2_GET_CONTROLLER_NAME GetControllerName;
  // Semicolon-separated list of RFC 4646 language codes, such as "en;fr".
  CHAR8 *SupportedLanguages;
} EFI_COMPONENT_NAME2_PROTOCOL;

static_assert(offsetof(EFI_COMPONENT_NAME2_PROTOCOL, SupportedLanguages) == 16, "component name 2 table layout");
static_assert(sizeof(EFI_COMPONENT_NAME2_PROTOCOL) == 24, "component name 2 table layout");

inline constinit EFI_GUID gEfiComponentName2ProtocolGuid = EFI_COMPONENT_NAME2_PROTOCOL_GUID;
