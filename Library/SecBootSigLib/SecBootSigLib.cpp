// Secure-boot signals: one event in the operation's group, created, signalled and closed at once.
#include <Guid/SecBootSignals.h>
#include <Library/DebugLib.h>
#include <Library/SecBootSigLib.h>
#include <Library/UefiBootServicesTableLib.h>

// Shared by the three operations; each closes it before it returns.
static EFI_EVENT mSecBootSignalEvent = NULL;

// The listeners of the groups do the work; our own member has nothing to do.
static VOID EFIAPI SecBootSignalNotify(EFI_EVENT Event, VOID *Context) {
  (VOID)Event;
  (VOID)Context;
}

// Source file, operation, line of the failing step and its status (the low word, as %x prints it).
#define REPORT_FAILED_STEP(Operation, Status)                                                           \
  DEBUG((DEBUG_ERROR, "%a..%a:%d Failed! input = 0x%x  \n", __FILE__, (Operation), (INT32)__LINE__, \
         (UINT32)(Status)))

static EFI_STATUS SignalGroupOnce(EFI_GUID *Group, CONST CHAR8 *Operation) {
  EFI_STATUS Status =
      gBS->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, SecBootSignalNotify, NULL, Group, &mSecBootSignalEvent);
  if (EFI_ERROR(Status)) {
    REPORT_FAILED_STEP(Operation, Status);
    return Status;
  }
  Status = gBS->SignalEvent(mSecBootSignalEvent);
  if (EFI_ERROR(Status)) {
    REPORT_FAILED_STEP(Operation, Status);
    // The event was created: do not leave it open behind a failed signal. The signal's status stands.
    gBS->CloseEvent(mSecBootSignalEvent);
    return Status;
  }
  Status = gBS->CloseEvent(mSecBootSignalEvent);
  if (EFI_ERROR(Status)) {
    REPORT_FAILED_STEP(Operation, Status);
    return Status;
  }
  return EFI_SUCCESS;
}

EFI_STATUS SetSecBootRegSignal(VOID) { return SignalGroupOnce(&gSecBootRegSignalGroupGuid, __func__); }

EFI_STATUS SetMeasureBootRegSignal(VOID) { return SignalGroupOnce(&gMeasureBootRegSignalGroupGuid, __func__); }

EFI_STATUS SetMeasureBootStartSignal(VOID) {
  return SignalGroupOnce(&gMeasureBootStartSignalGroupGuid, __func__);
}
