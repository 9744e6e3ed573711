// Events as drivers meet them: the order of notifies by TPL and signal, event groups, waits on
// EVT_NOTIFY_WAIT events whose notify signals them, timers, and protocol notifies with LocateHandle
// ByRegisterNotify.
#include "CoreProbe.h"

#include <Library/BaseLib.h>
#include <Library/PrintLib.h>
#include <Library/UefiBootServicesTableLib.h>

namespace {

// Creates events, signals, checks or waits for them, and prints which notifies ran, in what order
// or how often. Notifies do not print: they append a name to mOrder through Record or count their
// calls, and the case prints the result afterwards, for names through SayOrder, which also empties
// the text. Raising the TPL holds notifies back, so that several signals can be pending before any
// of them runs. The cases expect to start at TPL_APPLICATION, where a signalled notify runs before
// the signalling call returns.
CHAR8 mOrder[160];

VOID Record(CONST CHAR8 *Name) {
  UINTN Length = AsciiStrLen(mOrder);
  AsciiSPrint(mOrder + Length, sizeof(mOrder) - Length, "%a%a", Length == 0 ? "" : " ", Name);
}

// Empties the record after printing, so a line shows just what ran since the line before.
VOID SayOrder(CONST CHAR8 *Label) {
  Say("%a: %a", Label, mOrder[0] == '\0' ? "nothing ran" : mOrder);
  mOrder[0] = '\0';
}

VOID EFIAPI RecordNotify(EFI_EVENT Event, VOID *Context) {
  (VOID)Event;
  Record((CONST CHAR8 *)Context);
}

// Records the TPL its notify runs at.
VOID EFIAPI TplNotify(EFI_EVENT Event, VOID *Context) {
  (VOID)Event;
  // There is no service that reads the TPL, but RaiseTPL returns the old one. Going to the highest
  // level is a legal raise from wherever the notify runs, and it is undone at once. At
  // TPL_CALLBACK, which is 8, the entry reads "cb@8".
  EFI_TPL Running = gBS->RaiseTPL(TPL_HIGH_LEVEL);
  gBS->RestoreTPL(Running);
  CHAR8 Text[24];
  AsciiSPrint(Text, sizeof(Text), "%a@%u", (CONST CHAR8 *)Context, (UINT32)Running);
  Record(Text);
}

// Must be set before an event with ChainNotify is signalled; TplCases points it at cb3.
EFI_EVENT mChained = NULL;

// Signals another event from inside a notify.
VOID EFIAPI ChainNotify(EFI_EVENT Event, VOID *Context) {
  (VOID)Event;
  Record((CONST CHAR8 *)Context);
  gBS->SignalEvent(mChained);
}

// Name doubles as the notify's context, so it has to live as long as the event. A failure is
// printed and gives NULL.
EFI_EVENT Make(UINT32 Type, EFI_TPL Tpl, EFI_EVENT_NOTIFY Notify, CONST CHAR8 *Name) {
  EFI_EVENT Event = NULL;
  EFI_STATUS Status = gBS->CreateEvent(Type, Tpl, Notify, (VOID *)Name, &Event);
  if (EFI_ERROR(Status)) {
    Say("create %a: %a", Name, StatusName(Status));
  }
  return Event;
}

// Like Make, but the event joins the probe's group, where a signal to one member signals them all.
EFI_EVENT MakeInGroup(UINT32 Type, EFI_TPL Tpl, EFI_EVENT_NOTIFY Notify, CONST CHAR8 *Name) {
  EFI_EVENT Event = NULL;
  EFI_STATUS Status = gBS->CreateEventEx(Type, Tpl, Notify, Name, &gProbeEventGroupGuid, &Event);
  if (EFI_ERROR(Status)) {
    Say("create %a: %a", Name, StatusName(Status));
  }
  return Event;
}

// Signals the same few events at different TPLs. What ran at once and what waited shows up in the
// recorded order.
VOID TplCases(VOID) {
  mProbeCase = "tpl-order";
  mOrder[0] = '\0';
  EFI_EVENT Cb1 = Make(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, RecordNotify, "cb1");
  EFI_EVENT Cb2 = Make(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, RecordNotify, "cb2");
  EFI_EVENT Cb3 = Make(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, RecordNotify, "cb3");
  EFI_EVENT Nt1 = Make(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, RecordNotify, "nt1");
  EFI_EVENT Nt2 = Make(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, ChainNotify, "nt2");
  mChained = Cb3;
  gBS->SignalEvent(Cb1);
  SayOrder("signal cb1 at APPLICATION");
  // At this level no notify can run, so the six signals below pile up until the restore. An event
  // that is already pending is not queued twice; with the higher TPL first and signal order within
  // a TPL, the result is nt1 nt2 cb1 cb2 cb3, where cb3 comes last because nt2 signals it during
  // the restore.
  EFI_TPL Old = gBS->RaiseTPL(TPL_HIGH_LEVEL);
  gBS->SignalEvent(Cb1);
  gBS->SignalEvent(Nt1);
  gBS->SignalEvent(Cb2);
  gBS->SignalEvent(Nt1);
  gBS->SignalEvent(Nt2);
  gBS->SignalEvent(Cb1);
  CHAR8 Held[sizeof(mOrder)];
  // The record is copied and cleared before RestoreTPL, which runs the pending notifies and would
  // mix them in. Printing waits until the TPL is low again.
  AsciiStrCpyS(Held, sizeof(Held), mOrder[0] == '\0' ? "nothing ran" : mOrder);
  mOrder[0] = '\0';
  gBS->RestoreTPL(Old);
  Say("at HIGH_LEVEL: %a", Held);
  SayOrder("signal cb1 nt1 cb2 nt1 nt2(signals cb3) cb1 at HIGH_LEVEL, then restore");
  Old = gBS->RaiseTPL(TPL_CALLBACK);
  gBS->SignalEvent(Cb2);
  gBS->SignalEvent(Nt1);
  // Splits the record into what ran while the TPL was raised and what ran after. nt1 at 16
  // interrupts 8, while cb2 at 8 has to wait, which gives "nt1 | cb2".
  Record("|");
  gBS->RestoreTPL(Old);
  SayOrder("signal cb2 nt1 at CALLBACK, then restore");
  Say("old TPL is APPLICATION: %a", Old == TPL_APPLICATION ? "yes" : "no");
  Old = gBS->RaiseTPL(TPL_NOTIFY);
  Say("raise to NOTIFY returns %u", (UINT32)Old);
  gBS->RestoreTPL(Old);
  // An event of the notify-signal type cannot be polled, so this shows the refusal.
  Say("check cb1: %a", StatusName(gBS->CheckEvent(Cb1)));
  EFI_EVENT AtCallback = Make(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, TplNotify, "cb");
  EFI_EVENT AtNotify = Make(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, TplNotify, "nt");
  gBS->SignalEvent(AtCallback);
  gBS->SignalEvent(AtNotify);
  SayOrder("the TPL each notify runs at");
  gBS->CloseEvent(AtCallback);
  gBS->CloseEvent(AtNotify);
  EFI_EVENT Events[] = {Cb1, Cb2, Cb3, Nt1, Nt2};
  for (UINTN Index = 0; Index < ARRAY_SIZE(Events); Index++) {
    gBS->CloseEvent(Events[Index]);
  }
  // Three creations that each break one rule: no function, a TPL too high, a TPL too low. The
  // events in the array are closed by now, so its first entry can take the output.
  Say("notify-signal without function: %a",
      StatusName(gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, NULL, NULL, &Events[0])));
  Say("notify at HIGH_LEVEL: %a",
      StatusName(gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_HIGH_LEVEL, RecordNotify, NULL, &Events[0])));
  Say("notify at APPLICATION: %a",
      StatusName(gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_APPLICATION, RecordNotify, NULL, &Events[0])));
}

// The lone event uses the same notify outside the group, so its name in a line would mean that a
// signal leaked out.
VOID GroupCases(VOID) {
  mProbeCase = "event-group";
  mOrder[0] = '\0';
  EFI_EVENT G1 = MakeInGroup(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, RecordNotify, "g1");
  EFI_EVENT G2 = MakeInGroup(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, RecordNotify, "g2");
  EFI_EVENT G3 = MakeInGroup(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, RecordNotify, "g3");
  // A member without a notify leaves no record, but its signalled state can be read with
  // CheckEvent. The first check clears that state, which is why it is checked twice.
  EFI_EVENT Plain = MakeInGroup(0, TPL_CALLBACK, NULL, "plain");
  EFI_EVENT Lone = Make(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, RecordNotify, "lone");
  gBS->SignalEvent(G3);
  SayOrder("signal g3");
  Say("check plain member: %a", StatusName(gBS->CheckEvent(Plain)));
  Say("check plain member again: %a", StatusName(gBS->CheckEvent(Plain)));
  Say("check g1: %a", StatusName(gBS->CheckEvent(G1)));
  gBS->CloseEvent(G2);
  // Signals the group through the member that has no notify, after g2 has left it.
  gBS->SignalEvent(Plain);
  SayOrder("g2 closed, signal plain");
  EFI_TPL Old = gBS->RaiseTPL(TPL_HIGH_LEVEL);
  // Two signals to one group while nothing can run show whether members that are already pending
  // run once or twice.
  gBS->SignalEvent(G1);
  gBS->SignalEvent(G3);
  gBS->RestoreTPL(Old);
  SayOrder("signal g1 and g3 at HIGH_LEVEL, then restore");
  EFI_EVENT NoGroup = NULL;
  Say("create-ex without group: %a",
      StatusName(gBS->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, RecordNotify, "nogroup", NULL, &NoGroup)));
  gBS->SignalEvent(NoGroup);
  SayOrder("signal it");
  EFI_EVENT Bad = NULL;
  Say("create-ex exit-boot-services type in a group: %a",
      StatusName(gBS->CreateEventEx(EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_CALLBACK, RecordNotify, "bad",
                                    &gProbeEventGroupGuid, &Bad)));
  gBS->CloseEvent(NoGroup);
  gBS->CloseEvent(G1);
  gBS->CloseEvent(G3);
  gBS->CloseEvent(Plain);
  gBS->CloseEvent(Lone);
}

// Calls is raised before it is compared, so SignalAt counts from 1 and a value of 0 is not
// reached.
typedef struct {
  UINTN Calls;
  UINTN SignalAt;
} WAIT_CONTEXT;

// The firmware calls this when the event is checked or waited for and is not yet signalled. It
// signals its own event on the chosen call, which is what ends a wait.
VOID EFIAPI WaitNotify(EFI_EVENT Event, VOID *Context) {
  WAIT_CONTEXT *Wait = (WAIT_CONTEXT *)Context;
  Wait->Calls++;
  if (Wait->Calls == Wait->SignalAt) {
    gBS->SignalEvent(Event);
  }
}

// Counts its calls in the UINTN its context points to.
VOID EFIAPI CountNotify(EFI_EVENT Event, VOID *Context) {
  (VOID)Event;
  (*(UINTN *)Context)++;
}

UINTN mTicks = 0;

VOID WaitCases(VOID) {
  mProbeCase = "notify-wait";
  // Signals on the third call: the check below uses up the first, which leaves two for the wait.
  WAIT_CONTEXT Wait = {0, 3};
  EFI_EVENT Self = NULL;
  gBS->CreateEvent(EVT_NOTIFY_WAIT, TPL_CALLBACK, WaitNotify, &Wait, &Self);
  // Each call comes before the line that shows what it left: the order of a call's arguments is the compiler's.
  EFI_STATUS Status = gBS->CheckEvent(Self);
  Say("check: %a, %u notify call(s)", StatusName(Status), (UINT32)Wait.Calls);
  // 99 is no valid index here, so seeing it in the output means the call did not write one.
  UINTN Index = 99;
  Status = gBS->WaitForEvent(1, &Self, &Index);
  Say("wait for the event its notify signals on its third call: %a, index %u, %u notify call(s)",
      StatusName(Status), (UINT32)Index, (UINT32)Wait.Calls);
  Status = gBS->CheckEvent(Self);
  Say("check after the wait: %a, %u notify call(s)", StatusName(Status), (UINT32)Wait.Calls);
  gBS->SignalEvent(Self);
  // Counting from here shows whether checking an event that is already signalled calls its notify
  // at all.
  UINTN Before = Wait.Calls;
  Status = gBS->CheckEvent(Self);
  Say("check signalled: %a, %u notify call(s)", StatusName(Status), (UINT32)(Wait.Calls - Before));
  Say("check again: %a", StatusName(gBS->CheckEvent(Self)));

  WAIT_CONTEXT Never = {0, 0};
  EFI_EVENT Silent = NULL;
  gBS->CreateEvent(EVT_NOTIFY_WAIT, TPL_CALLBACK, WaitNotify, &Never, &Silent);
  EFI_EVENT Plain = NULL;
  gBS->CreateEvent(0, TPL_CALLBACK, NULL, NULL, &Plain);
  gBS->SignalEvent(Plain);
  // The silent event comes first and does not get signalled, so the wait has to pass over it and
  // end at index 1.
  EFI_EVENT Pair[] = {Silent, Plain};
  Index = 99;
  Status = gBS->WaitForEvent(2, Pair, &Index);
  Say("wait for a silent one and a signalled plain one: %a, index %u, %u notify call(s)", StatusName(Status),
      (UINT32)Index, (UINT32)Never.Calls);
  EFI_EVENT Signal = Make(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, RecordNotify, "sig");
  EFI_EVENT WithSignal[] = {Plain, Signal};
  // The wait before consumed the signal, so the plain event is signalled anew.
  gBS->SignalEvent(Plain);
  Index = 99;
  Status = gBS->WaitForEvent(2, WithSignal, &Index);
  Say("wait for a signalled one and a notify-signal one: %a, index %u", StatusName(Status), (UINT32)Index);
  Index = 99;
  Status = gBS->WaitForEvent(1, &Signal, &Index);
  Say("wait for a notify-signal one: %a, index %u", StatusName(Status), (UINT32)Index);
  mOrder[0] = '\0';
  Status = gBS->WaitForEvent(0, &Plain, &Index);
  Say("wait for none: %a", StatusName(Status));
  EFI_TPL Old = gBS->RaiseTPL(TPL_CALLBACK);
  // Waiting is allowed at TPL_APPLICATION only. With the event already signalled, the call would
  // come back even if the firmware did wait.
  gBS->SignalEvent(Plain);
  Status = gBS->WaitForEvent(1, &Plain, &Index);
  gBS->RestoreTPL(Old);
  Say("wait at CALLBACK: %a", StatusName(Status));
  gBS->CloseEvent(Signal);
  gBS->CloseEvent(Silent);
  gBS->CloseEvent(Self);

  mProbeCase = "timer";
  EFI_EVENT Timer = NULL;
  gBS->CreateEvent(EVT_TIMER, 0, NULL, NULL, &Timer);
  Say("check unarmed: %a", StatusName(gBS->CheckEvent(Timer)));
  // Timer units are 100 ns, so 100000 of them make 10 ms.
  Say("set relative 10 ms: %a", StatusName(gBS->SetTimer(Timer, TimerRelative, 100000)));
  Index = 99;
  Status = gBS->WaitForEvent(1, &Timer, &Index);
  Say("wait: %a, index %u", StatusName(Status), (UINT32)Index);
  Say("check after the wait: %a", StatusName(gBS->CheckEvent(Timer)));
  Say("set relative 0: %a", StatusName(gBS->SetTimer(Timer, TimerRelative, 0)));
  Status = gBS->WaitForEvent(1, &Timer, &Index);
  Say("wait: %a, index %u", StatusName(Status), (UINT32)Index);
  Say("set periodic 10 ms: %a", StatusName(gBS->SetTimer(Timer, TimerPeriodic, 100000)));
  Status = gBS->WaitForEvent(1, &Timer, &Index);
  Say("wait: %a", StatusName(Status));
  Status = gBS->WaitForEvent(1, &Timer, &Index);
  Say("wait again: %a", StatusName(Status));
  Say("cancel: %a", StatusName(gBS->SetTimer(Timer, TimerCancel, 0)));
  Say("check cancelled: %a", StatusName(gBS->CheckEvent(Timer)));
  Say("set timer on a plain event: %a", StatusName(gBS->SetTimer(Plain, TimerRelative, 100)));
  EFI_EVENT Ticker = NULL;
  // This timer counts through its notify, because an event of the notify-signal type cannot be
  // waited for.
  gBS->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountNotify, &mTicks, &Ticker);
  mTicks = 0;
  gBS->SetTimer(Ticker, TimerPeriodic, 100000);
  gBS->Stall(45000);
  UINTN During = mTicks;
  gBS->SetTimer(Ticker, TimerCancel, 0);
  gBS->Stall(30000);
  // About four periods of 10 ms fit into 45 ms. The line gives a range and not the count, which
  // depends on how coarse the firmware's timer tick is. The 30 ms stall after the cancel would
  // hold about three more periods if the timer still ran.
  Say("periodic 10 ms over a 45 ms stall fired %a, none after cancel: %a",
      During >= 2 && During <= 6 ? "2 to 6 times" : "another number of times", mTicks == During ? "yes" : "no");
  Say("check a notify-signal timer: %a", StatusName(gBS->CheckEvent(Ticker)));
  gBS->CloseEvent(Ticker);
  gBS->CloseEvent(Timer);
  gBS->CloseEvent(Plain);
}

UINTN mNotified = 0;

// Only the addresses matter; they serve as four distinct interfaces.
UINT32 mNotifyInterfaces[4];

// Asks for one handle and uses it up: the registration remembers its position, so the next call
// goes on to the next new handle and reports an error when none is left. Size comes back in bytes
// and is turned into a handle count.
VOID SayNextRegistered(VOID *Registration) {
  EFI_HANDLE Handle = NULL;
  UINTN Size = sizeof(Handle);
  EFI_STATUS Status = gBS->LocateHandle(ByRegisterNotify, NULL, Registration, &Size, &Handle);
  if (EFI_ERROR(Status)) {
    Say("locate by register notify: %a", StatusName(Status));
  } else {
    Say("locate by register notify: %a, %u handle(s), %a", StatusName(Status), (UINT32)(Size / sizeof(Handle)),
        HandleName(Handle));
  }
}

// Follows one registration through installs, a reinstall and an uninstall, printing the running
// count of notify calls and the handles still to be fetched.
VOID ProtocolNotifyCases(VOID) {
  mProbeCase = "protocol-notify";
  EFI_EVENT Event = NULL;
  gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountNotify, &mNotified, &Event);
  VOID *Registration = NULL;
  mNotified = 0;
  // Each call comes before the line that shows what it left: the order of a call's arguments is the compiler's.
  EFI_STATUS Status = gBS->RegisterProtocolNotify(&gProbeNotifyProtocolGuid, Event, &Registration);
  Say("register: %a, %u notify call(s)", StatusName(Status), (UINT32)mNotified);
  SayNextRegistered(Registration);
  EFI_HANDLE Handles[4] = {};
  static CONST CHAR8 *CONST Names[] = {"n1", "n2", "n3", "n4"};
  for (UINTN Index = 0; Index < 2; Index++) {
    gBS->InstallProtocolInterface(&Handles[Index], &gProbeNotifyProtocolGuid, EFI_NATIVE_INTERFACE,
                                  &mNotifyInterfaces[Index]);
    NameHandle(Handles[Index], Names[Index]);
    Say("installed on %a: %u notify call(s)", Names[Index], (UINT32)mNotified);
  }
  // Two handles are new and three lookups follow, so the last one shows the empty case.
  SayNextRegistered(Registration);
  SayNextRegistered(Registration);
  SayNextRegistered(Registration);
  // Replacing the interface counts as a new install for the registration, so n1 can turn up again.
  Status = gBS->ReinstallProtocolInterface(Handles[0], &gProbeNotifyProtocolGuid, &mNotifyInterfaces[0],
                                           &mNotifyInterfaces[2]);
  Say("reinstall on n1: %a, %u notify call(s)", StatusName(Status), (UINT32)mNotified);
  SayNextRegistered(Registration);
  gBS->InstallProtocolInterface(&Handles[2], &gProbeNotifyProtocolGuid, EFI_NATIVE_INTERFACE, &mNotifyInterfaces[3]);
  NameHandle(Handles[2], Names[2]);
  VOID *Interface = NULL;
  // LocateProtocol with a registration moves the same position forward as LocateHandle does, so
  // the repeat right after it finds nothing new.
  Status = gBS->LocateProtocol(&gProbeNotifyProtocolGuid, Registration, &Interface);
  Say("installed on n3, locate protocol by registration: %a, %a", StatusName(Status),
      Interface == &mNotifyInterfaces[3] ? "n3's interface" : "another interface");
  Status = gBS->LocateProtocol(&gProbeNotifyProtocolGuid, Registration, &Interface);
  Say("locate protocol by registration again: %a", StatusName(Status));
  SayNextRegistered(Registration);
  Status = gBS->UninstallProtocolInterface(Handles[1], &gProbeNotifyProtocolGuid, &mNotifyInterfaces[1]);
  Say("uninstall from n2: %a, %u notify call(s)", StatusName(Status), (UINT32)mNotified);
  ForgetHandle(Handles[1]);
  VOID *Second = NULL;
  // Two registrations share one event but keep separate positions, so after n4 is installed each
  // is asked for its own next handle.
  Say("second registration on the same event: %a",
      StatusName(gBS->RegisterProtocolNotify(&gProbeNotifyProtocolGuid, Event, &Second)));
  gBS->InstallProtocolInterface(&Handles[3], &gProbeNotifyProtocolGuid, EFI_NATIVE_INTERFACE, &mNotifyInterfaces[1]);
  NameHandle(Handles[3], Names[3]);
  Say("installed on n4: %u notify call(s)", (UINT32)mNotified);
  SayNextRegistered(Registration);
  SayNextRegistered(Second);
  gBS->CloseEvent(Event);
  // Each uninstall must name the interface its handle has now: the third for n1 since the
  // reinstall, the fourth for n3, and for n4 the second, which n2 gave up.
  gBS->UninstallProtocolInterface(Handles[0], &gProbeNotifyProtocolGuid, &mNotifyInterfaces[2]);
  gBS->UninstallProtocolInterface(Handles[2], &gProbeNotifyProtocolGuid, &mNotifyInterfaces[3]);
  gBS->UninstallProtocolInterface(Handles[3], &gProbeNotifyProtocolGuid, &mNotifyInterfaces[1]);
  for (UINTN Index = 0; Index < ARRAY_SIZE(Handles); Index++) {
    ForgetHandle(Handles[Index]);
  }
}

}  // namespace

// Call this at TPL_APPLICATION: TplCases prints whether that is the level it started from, and
// WaitForEvent refuses to work above it.
VOID EventCases(VOID) {
  TplCases();
  GroupCases();
  WaitCases();
  ProtocolNotifyCases();
}
