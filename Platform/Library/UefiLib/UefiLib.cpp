// Configuration-table lookup and event-group helpers.
#include <Guid/EventGroup.h>
#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiLib.h>

// Finds configuration tables by GUID and creates or signals events that belong to a group. The
// code works through gST and gBS, which must be set before the first call. A lookup scans the live
// table from the start and returns the first match, with the output cleared beforehand so that a
// miss leaves NULL.
EFI_STATUS EfiGetSystemConfigurationTable(CONST EFI_GUID *TableGuid, VOID **Table) {
  ASSERT(TableGuid != NULL);
  ASSERT(Table != NULL);
  *Table = NULL;
  for (UINTN Index = 0; Index < gST->NumberOfTableEntries; Index++) {
    if (CompareGuid(TableGuid, &gST->ConfigurationTable[Index].VendorGuid)) {
      *Table = gST->ConfigurationTable[Index].VendorTable;
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS EfiCreateEventReadyToBootEx(EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction, VOID *NotifyContext,
                                       EFI_EVENT *ReadyToBootEvent) {
  ASSERT(ReadyToBootEvent != NULL);
  // UEFI refuses a notify-signal event without a notify function, so NULL is replaced by one that
  // does nothing.
  return gBS->CreateEventEx(EVT_NOTIFY_SIGNAL, NotifyTpl,
                            NotifyFunction != NULL ? NotifyFunction : EfiEventEmptyFunction, NotifyContext,
                            &gEfiEventReadyToBootGuid, ReadyToBootEvent);
}

// Signalling one member of a group signals the whole group; the member made for it is closed again.
EFI_STATUS EfiEventGroupSignal(CONST EFI_GUID *EventGroup) {
  ASSERT(EventGroup != NULL);
  EFI_EVENT Event = NULL;
  EFI_STATUS Status =
      gBS->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, EfiEventEmptyFunction, NULL, EventGroup, &Event);
  // No event was made in this case, so there is nothing to close.
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Status = gBS->SignalEvent(Event);
  // The close result is dropped; the caller gets the status of the signal.
  gBS->CloseEvent(Event);
  return Status;
}

VOID EFIAPI EfiEventEmptyFunction(EFI_EVENT Event, VOID *Context) {
  (VOID)Event;
  (VOID)Context;
}
