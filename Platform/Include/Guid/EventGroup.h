// Standard UEFI and PI event groups.
#pragma once
#include <Uefi/UefiBaseType.h>

// Gives each event-group GUID in two forms: a macro that initialises a GUID and a variable whose
// address can be passed to calls such as CreateEventEx. Groups are matched by GUID value, not by
// address, so each image can hold its own copy.
#define EFI_EVENT_GROUP_EXIT_BOOT_SERVICES \
  {0x27ABF055, 0xB1B8, 0x4C26, {0x80, 0x48, 0x74, 0x8F, 0x37, 0xBA, 0xA2, 0xDF}}
// Signalled during SetVirtualAddressMap; a runtime driver converts its stored pointers in the
// handler.
#define EFI_EVENT_GROUP_VIRTUAL_ADDRESS_CHANGE \
  {0x13FA7698, 0xC831, 0x49C7, {0x87, 0xEA, 0x8F, 0x43, 0xFC, 0xC2, 0x51, 0x96}}
#define EFI_EVENT_GROUP_MEMORY_MAP_CHANGE \
  {0x78BEE926, 0x692F, 0x48FD, {0x9E, 0xDB, 0x01, 0x42, 0x2E, 0xF0, 0xD7, 0xAB}}
#define EFI_EVENT_GROUP_READY_TO_BOOT \
  {0x7CE88FB3, 0x4BD7, 0x4679, {0x87, 0xA8, 0xA8, 0xD8, 0xDE, 0xE5, 0x0D, 0x2B}}
// This one comes from the PI specification, not from UEFI itself.
#define EFI_END_OF_DXE_EVENT_GROUP_GUID \
  {0x02CE967A, 0xDD7E, 0x4FFC, {0x9E, 0xE7, 0x81, 0x0C, 0xF0, 0x47, 0x08, 0x80}}

// Constant-initialised, so no image runs a constructor for them; each image has its own copy.
inline constinit EFI_GUID gEfiEventExitBootServicesGuid = EFI_EVENT_GROUP_EXIT_BOOT_SERVICES;
inline constinit EFI_GUID gEfiEventVirtualAddressChangeGuid = EFI_EVENT_GROUP_VIRTUAL_ADDRESS_CHANGE;
inline constinit EFI_GUID gEfiEventMemoryMapChangeGuid = EFI_EVENT_GROUP_MEMORY_MAP_CHANGE;
inline constinit EFI_GUID gEfiEventReadyToBootGuid = EFI_EVENT_GROUP_READY_TO_BOOT;
inline constinit EFI_GUID gEfiEndOfDxeEventGroupGuid = EFI_END_OF_DXE_EVENT_GROUP_GUID;
