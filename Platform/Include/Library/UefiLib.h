// UefiLib: configuration tables, event helpers and GUID lookups used by drivers.
#pragma once
#include <Uefi.h>

EFI_STATUS EfiGetSystemConfigurationTable(CONST EFI_GUID *TableGuid, VOID **Table);
EFI_STATUS EfiCreateEventReadyToBootEx(EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction, VOID *NotifyContext,
                                       EFI_EVENT *ReadyToBootEvent);
EFI_STATUS EfiEventGroupSignal(CONST EFI_GUID *EventGroup);  // signals the group through a short-lived event
VOID EFIAPI EfiEventEmptyFunction(EFI_EVENT Event, VOID *Context);
