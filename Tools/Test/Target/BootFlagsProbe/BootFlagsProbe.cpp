// A test application that uses the boot-flags service as its clients do and prints what it saw, one line
// per answer. The same lines are expected on the phone's firmware and on the simulated phone.
#include <Uefi.h>

#include <Library/PrintLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Protocol/KorBootFlags.h>

#include "ProbeLib.h"

// Locates the boot-flags protocol and takes one flag through registration, queries, extras,
// enumeration and removal, printing each answer. The sponsor callback raises the flag and attaches
// its own call count, so the output also shows how often the service asked it. The order of the
// calls matters, because later answers and the closing counts depend on what ran before. Only a
// failed locate ends the run early; other failures are just printed.
typedef struct {
  KOR_BOOT_FLAGS_PROTOCOL *Flags;
  UINT32 Calls;
} ProbeSponsor;

// Raises the flag with extras that tell how often it was asked.
static BOOLEAN ProbeSponsorFn(UINT32 Index, VOID *Context) {
  ProbeSponsor *Sponsor = (ProbeSponsor *)Context;
  // Counted before the text is built, so the first call reports call=1.
  Sponsor->Calls++;
  // The longest text is 18 characters plus a ten-digit count and the terminator, 29 bytes in all.
  CHAR8 Csv[48];
  AsciiSPrint(Csv, sizeof(Csv), "reason=probe,call=%u", Sponsor->Calls);
  Sponsor->Flags->AddFlagExtras(Index, Csv);
  return TRUE;
}

// A global, because the watcher is registered with a NULL context.
static UINT32 mWatcherCalls = 0;
static VOID ProbeWatcherFn(UINT32 Index, VOID *Context) {
  (VOID)Index;
  (VOID)Context;
  mWatcherCalls++;
}

// Context points to the caller's UINT32, which must start at zero; it grows by one per visit.
static INT32 CountRaised(UINT32 Index, VOID *Context) {
  (VOID)Index;
  (*(UINT32 *)Context)++;
  return 0;
}

EFI_STATUS BootFlagsProbeEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  (VOID)ImageHandle;
  (VOID)SystemTable;
  KOR_BOOT_FLAGS_PROTOCOL *Flags = NULL;
  EFI_STATUS Status = gBS->LocateProtocol(&gKorBootFlagsProtocolGuid, NULL, (VOID **)&Flags);
  ProbePrint("locate %r", Status);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  ProbePrint("revision 0x%lx", Flags->Revision);

  static ProbeSponsor Sponsor;
  // Must be set before registration, since the callback goes through this pointer whenever the
  // service calls it.
  Sponsor.Flags = Flags;
  Sponsor.Calls = 0;
  Status = Flags->SetFlagSponsor(BOOT_FLAG_ALARM_REQUEST, ProbeSponsorFn, &Sponsor, BOOT_FLAG_SPONSOR_ADD,
                                 (CHAR8 *)"probe");
  // The count shows whether registration alone already called the sponsor.
  ProbePrint("sponsor %r after %u call(s)", Status, Sponsor.Calls);
  Status = Flags->AddFlagWatcher(BOOT_FLAG_ALARM_REQUEST, ProbeWatcherFn, NULL, (CHAR8 *)"probe");
  ProbePrint("watcher %r", Status);
  // The same function and context a second time, to show how a duplicate is answered.
  Status = Flags->SetFlagSponsor(BOOT_FLAG_ALARM_REQUEST, ProbeSponsorFn, &Sponsor, BOOT_FLAG_SPONSOR_ADD,
                                 (CHAR8 *)"probe");
  ProbePrint("same sponsor again %r", Status);
  // Uses the count itself as an index to show how the service answers at that limit.
  Status = Flags->SetFlagSponsor(BOOT_FLAG_COUNT, ProbeSponsorFn, &Sponsor, BOOT_FLAG_SPONSOR_ADD, NULL);
  ProbePrint("sponsor of flag %u %r", BOOT_FLAG_COUNT, Status);

  ProbePrint("flag %u is %u", BOOT_FLAG_ALARM_REQUEST, Flags->GetFlag(BOOT_FLAG_ALARM_REQUEST, NULL, FALSE));
  // The sponsor's extras hold reason=probe, so this query and the next differ only in whether the
  // filter matches them.
  ProbePrint("flag %u with reason=probe is %u", BOOT_FLAG_ALARM_REQUEST,
             Flags->GetFlag(BOOT_FLAG_ALARM_REQUEST, (CHAR8 *)"reason=probe", FALSE));
  ProbePrint("flag %u with reason=other is %u", BOOT_FLAG_ALARM_REQUEST,
             Flags->GetFlag(BOOT_FLAG_ALARM_REQUEST, (CHAR8 *)"reason=other", FALSE));
  ProbePrint("flag %u without sponsor is %u", BOOT_FLAG_POWER_KEY, Flags->GetFlag(BOOT_FLAG_POWER_KEY, NULL, TRUE));

  CHAR8 Buffer[BOOT_FLAG_EXTRAS_SIZE];
  // Buffer is reused by the calls below, so each result is printed before the next call can
  // overwrite it.
  CHAR8 *Extras = Flags->GetFlagExtras(BOOT_FLAG_ALARM_REQUEST, NULL, Buffer, sizeof(Buffer));
  ProbePrint("extras \"%a\"", Extras != NULL ? Extras : "(none)");
  CHAR8 *Reason = Flags->GetFlagExtras(BOOT_FLAG_ALARM_REQUEST, (CHAR8 *)"reason", Buffer, sizeof(Buffer));
  ProbePrint("extra reason \"%a\"", Reason != NULL ? Reason : "(none)");
  CHAR8 *Missing = Flags->GetFlagExtras(BOOT_FLAG_POWER_KEY, NULL, Buffer, sizeof(Buffer));
  ProbePrint("extras of flag %u %a", BOOT_FLAG_POWER_KEY, Missing != NULL ? "present" : "absent");

  UINT32 Visited = 0;
  Status = Flags->ForEachFlag(CountRaised, &Visited);
  ProbePrint("visited %u flag(s) %r", Visited, Status);
  ProbePrint("sponsor called %u time(s), watcher %u time(s)", Sponsor.Calls, mWatcherCalls);

  Status = Flags->SetFlagSponsor(BOOT_FLAG_ALARM_REQUEST, ProbeSponsorFn, &Sponsor, BOOT_FLAG_SPONSOR_REMOVE, NULL);
  // Asked again after the removal, to show whether the flag still reads as raised without its
  // sponsor.
  ProbePrint("removed %r, flag %u is now %u", Status, BOOT_FLAG_ALARM_REQUEST,
             Flags->GetFlag(BOOT_FLAG_ALARM_REQUEST, NULL, FALSE));
  ProbePrint("done");
  return EFI_SUCCESS;
}
