// The interrupt controller and the kernel's threads on one scheduler of virtual time: a table of cases on a
// phone (lines raised by models at virtual times, the points where the CPU takes them, priorities, forced
// switch points, a lock a model holds), then the ends of a boot that interrupts can cause.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <Library/HostCpuHooks.h>

#include <functional>
#include <string>
#include <vector>

#include "InterruptController.h"
#include "Kernel.h"
#include "Phone.h"
#include "TestProfiles.h"

namespace korsim {
namespace {

// lockOps is set because some cases go through table.Lock, and the kernel fills that word of its
// table only when the setting is on.
Profile KernelPhone() {
  Profile profile = testing::BarePhone();
  KernelOf(profile).delivery = "protocol";
  KernelOf(profile).version = 0x10005;
  KernelOf(profile).lockOps = true;
  return profile;
}

// One phone a case; what happened is logged with its virtual time in microseconds from the start.
struct Rig {
  // The order of the members matters: Kernel::Current() finds the kernel through the current
  // phone, and the table, the controller, the start time and the two handles are then taken from
  // what was built before them.
  Phone phone{KernelPhone()};
  Kernel &kernel = *Kernel::Current();
  KernelIfaceTable &table = *kernel.Table();
  InterruptController &intc = InterruptController::Of(phone);
  uint64_t start = phone.clock().Now();
  std::vector<std::string> log;
  // With auto-reset, a signal that finds no waiter is kept for the next wait, so a handler may run
  // before the thread waits; a signal that finds waiters wakes one of them.
  void *event = table.Event->Create(0, FALSE, KERNEL_EVENT_AUTO_RESET);
  void *mutex = table.Mutex->Create(0);
  bool maskInHandler = true;

  // Us and At convert in opposite directions relative to start: a line raised at r.At(100) is
  // logged by its handler as "@100", whatever the clock read when the rig was built.
  uint64_t Us() { return phone.clock().TicksToMicroseconds(phone.clock().Now() - start); }
  uint64_t At(uint64_t us) { return start + phone.clock().MicrosecondsToTicks(us); }
  void Log(const std::string &what) { log.push_back(what + "@" + std::to_string(Us())); }
  void Stall(uint64_t us) { phone.core().BootServices()->Stall(us); }
  // The line's handler: logs, masks the line (as a top half does) unless told not to, and wakes `event`.
  void Handle(UINT32 irq) {
    // Register comes before Done because Done unmasks the line: an interrupt already pending is
    // then delivered to a handler that is in place. The line number travels in the context
    // pointer.
    table.Interrupt->Register(irq, Handler, reinterpret_cast<void *>(static_cast<uintptr_t>(irq)));
    table.Interrupt->Done(irq);
  }
  void *Thread(const char *name, UINT32 priority, KernelThreadEntry entry) {
    void *thread = table.Thread->Create(const_cast<CHAR8 *>(name), entry, this, priority, 4096);
    table.Thread->Start(thread);
    return thread;
  }
  // The handler's context holds just the line number, so the handler reaches the rig through this
  // pointer. It has to be set before a line is raised.
  static Rig *current;
  static INT32 Handler(void *context) {
    auto irq = static_cast<UINT32>(reinterpret_cast<uintptr_t>(context));
    current->Log("irq" + std::to_string(irq));
    if (current->maskInHandler) current->table.Interrupt->Mask(irq);
    current->table.Event->Signal(current->event, FALSE);
    return 0;
  }
};
Rig *Rig::current = nullptr;

// A thread that logs each time `event` wakes it.
INT32 Waiter(void *arg) {
  Rig *r = static_cast<Rig *>(arg);
  for (;;) {
    r->table.Event->Wait(r->event);
    // The thread id serves as the index into Threads(), as ids are given out in the order of that
    // list.
    r->Log(r->kernel.Threads()[static_cast<size_t>(r->kernel.CurrentThread())].name + " woke");
  }
}

// Two of these race on `gShared`: read, a kernel call, write back.
int gShared;
// The value is read before the kernel call and written back after it, so a switch inside the call
// makes the thread store a stale sum. The answer of IsOwned is of no interest; the call is there
// as a switch point.
INT32 Incrementer(void *arg) {
  Rig *r = static_cast<Rig *>(arg);
  for (int i = 0; i < 2; i++) {
    int seen = gShared;
    r->table.Mutex->IsOwned(r->mutex);
    gShared = seen + 1;
  }
  return 0;
}

struct Case {
  const char *name;
  std::function<void(Rig &)> run;
  const char *expected;  // the log joined by blanks
};

const Case kCases[] = {
    {"a level interrupt is delivered again after it is unmasked, until its cause is gone",
     [](Rig &r) {
       // The handler masks the line at 100, so the rest of the first stall is quiet although the
       // line stays raised. Done at 200 brings the second delivery, and the last Done, at 400,
       // comes after the lowering at 300.
       r.Handle(40);
       r.intc.RaiseAt(40, r.At(100));
       r.Stall(200);
       r.table.Interrupt->Done(40);  // still raised: delivered again
       r.intc.LowerAt(40, r.At(300));
       r.Stall(200);
       r.table.Interrupt->Done(40);  // lowered: nothing
       r.Log("end");
     },
     "irq40@100 irq40@200 end@400"},
    {"an edge interrupt is delivered once a rising edge, even when unmasked later",
     [](Rig &r) {
       // The trigger is set before the first raise: a level line raised at 10 would come back at
       // the Done at 30, which the expected log rules out.
       r.table.Interrupt->Configure(41, 1, 0);
       r.Handle(41);
       r.intc.RaiseAt(41, r.At(10));
       r.intc.RaiseAt(41, r.At(20));  // already raised: no edge
       r.Stall(30);
       r.table.Interrupt->Done(41);  // still raised, but no new edge: nothing
       r.intc.LowerAt(41, r.At(40));
       r.intc.RaiseAt(41, r.At(50));  // a new edge, unmasked: at once
       r.intc.LowerAt(41, r.At(55));
       r.intc.RaiseAt(41, r.At(58));  // masked by the handler: latched until Done
       r.Stall(30);
       r.table.Interrupt->Done(41);
       r.Log("end");
     },
     "irq41@10 irq41@50 irq41@60 end@60"},
    {"a line raised at TPL_HIGH_LEVEL is taken when the TPL drops below it",
     [](Rig &r) {
       r.Handle(42);
       // The raised TPL closes the CPU mask, so the pulse at 10 is only latched while the stall
       // runs on to 50. "restore" is logged before the handler, which shows that the drop of the
       // TPL lets the line in.
       EFI_TPL old = r.phone.core().BootServices()->RaiseTPL(TPL_HIGH_LEVEL);
       r.intc.PulseAt(42, r.At(10));
       r.Stall(50);
       r.Log("restore");
       r.phone.core().BootServices()->RestoreTPL(old);
     },
     "restore@50 irq42@50"},
    {"DisableInterrupts holds a line until EnableInterrupts; TPL_NOTIFY does not",
     [](Rig &r) {
       r.Handle(43);
       HostCpuSetInterrupts(FALSE);
       r.intc.Pulse(43);
       r.Log("enable");
       HostCpuSetInterrupts(TRUE);
       EFI_TPL old = r.phone.core().BootServices()->RaiseTPL(TPL_NOTIFY);
       // The first delivery left the line masked, so Done has to open it before the second pulse
       // can be taken.
       r.table.Interrupt->Done(43);
       r.intc.Pulse(43);
       r.phone.core().BootServices()->RestoreTPL(old);
     },
     "enable@0 irq43@0 irq43@0"},
    {"CpuSleep waits for a line raised later, with time running to it",
     [](Rig &r) {
       r.Handle(44);
       r.intc.PulseAt(44, r.At(5000));
       int wakes = 0;
       // A wfi may return for other reasons than this line, so the loop watches the delivered
       // count. The expected single wake shows that time went straight to 5000.
       while (r.intc.Line(44).delivered == 0) {
         HostCpuWaitForInterrupt();
         wakes++;
       }
       r.Log("woke after " + std::to_string(wakes) + " wfi");
     },
     "irq44@5000 woke after 1 wfi@5000"},
    {"CpuSleep with interrupts disabled wakes on the pending line without taking it",
     [](Rig &r) {
       r.Handle(45);
       HostCpuSetInterrupts(FALSE);
       r.intc.PulseAt(45, r.At(70));
       while (!r.intc.Pending(45)) HostCpuWaitForInterrupt();
       r.Log("pending");
       HostCpuWaitForInterrupt();  // returns at once: the line is pending
       HostCpuSetInterrupts(TRUE);
     },
     "pending@70 irq45@70"},
    {"a higher-priority thread woken from an interrupt runs before the interrupted thread goes on",
     [](Rig &r) {
       // The expected log puts the thread between the handler at 100 and the boot thread, whose
       // stall lasts until 300.
       r.Thread("IsrThr_046", 27, Waiter);
       r.Handle(46);
       r.intc.PulseAt(46, r.At(100));
       r.Stall(300);
       r.Log("boot goes on");
     },
     "irq46@100 IsrThr_046 woke@100 boot goes on@300"},
    {"a woken thread of lower priority waits for the interrupted thread",
     [](Rig &r) {
       r.Thread("low", 10, Waiter);
       r.Handle(47);
       r.intc.PulseAt(47, r.At(100));
       r.Stall(300);
       r.Log("boot goes on");
       // The boot thread hands over here, which is why the low thread logs at 300 and not at 100.
       r.kernel.RunUntilIdle();
     },
     "irq47@100 boot goes on@300 low woke@300"},
    {"a thread of higher priority runs at the kernel call that starts it",
     [](Rig &r) {
       void *thread = r.table.Thread->Create(const_cast<CHAR8 *>("FvLaunch"), [](void *arg) {
         static_cast<Rig *>(arg)->Log("FvLaunch runs");
         return 0;
       }, &r, 21, 4096);
       // The entries on both sides of Start prove that the new thread ran inside that call.
       r.Log("start");
       r.table.Thread->Start(thread);
       r.Log("started");
     },
     "start@0 FvLaunch runs@0 started@0"},
    {"a thread waiting for an event is woken by a handler at the line's virtual time",
     [](Rig &r) {
       r.Handle(48);
       r.intc.PulseAt(48, r.At(2000));
       r.table.Event->Wait(r.event);
       r.Log("boot woke");
     },
     "irq48@2000 boot woke@2000"},
    {"a model holds a named lock until a virtual time; an acquire waits for it",
     [](Rig &r) {
       // The lock is matched by name. PackName keeps at most eight characters, and "DispInit" has
       // exactly eight, so nothing is cut off.
       r.kernel.HoldLock("DispInit", "display", r.At(3000));
       LOCK *lock = nullptr;
       r.table.Lock->Init(const_cast<CHAR8 *>("DispInit"), &lock);
       r.table.Lock->Acquire(lock);
       r.Log("acquired");
       r.table.Lock->Release(lock);
     },
     "acquired@3000"},
    {"without forced switches two threads of equal priority do not interleave",
     [](Rig &r) {
       // gShared outlives a rig, so it is reset for each case. One thread takes it from 0 to 2 and
       // the other from 2 to 4.
       gShared = 0;
       r.Thread("a", 16, Incrementer);
       r.Thread("b", 16, Incrementer);
       r.kernel.RunUntilIdle();
       r.Log("shared " + std::to_string(gShared));
     },
     "shared 4@0"},
    {"a switch forced at a kernel call lets the other thread in: one update is lost each round",
     [](Rig &r) {
       gShared = 0;
       // Thread 0, the boot thread, is left out, so the switches fall between a and b. In each
       // round both read the same value and both store it plus one: 0 becomes 1, then 1 becomes 2.
       r.kernel.SetSwitchPoints([](const std::string &operation, int thread) {
         return operation == "Mutex.IsOwned" && thread != 0;
       });
       r.Thread("a", 16, Incrementer);
       r.Thread("b", 16, Incrementer);
       r.kernel.RunUntilIdle();
       r.Log("shared " + std::to_string(gShared));
     },
     "shared 2@0"},
};

TEST(InterruptControllerTest, LinesDeliveryPointsPrioritiesAndLocksOnVirtualTime) {
  for (const Case &c : kCases) {
    Rig rig;
    Rig::current = &rig;
    c.run(rig);
    std::string log;
    for (const std::string &entry : rig.log) log += (log.empty() ? "" : " ") + entry;
    EXPECT_EQ(log, c.expected) << c.name;
    // Cleared while the rig still exists, so the pointer is not left on a destroyed object.
    Rig::current = nullptr;
  }
}

TEST(InterruptControllerDeathTest, InterruptsThatCanNeverEndHaltTheBoot) {
  struct Row {
    const char *name;
    void (*body)(Rig &r);
    const char *outcome;
  } rows[] = {
      {"a wfi with nothing that could raise a line", [](Rig &) { HostCpuWaitForInterrupt(); },
       "korsim: halted: the boot waits for an interrupt and nothing can raise one"},
      {"a level line whose handler leaves it raised and unmasked",
       [](Rig &r) {
         // Without the mask the line is still raised and open when the handler returns, so Deliver
         // repeats it up to kStormLimit.
         r.maskInHandler = false;
         r.Handle(49);
         r.intc.Raise(49);
       },
       "korsim: halted: interrupt 49 storms: its handler returns with the level line raised and unmasked"},
      {"a wait that only a periodic timer outlives is a deadlock once the halt bound passed",
       [](Rig &r) {
         // The periodic timer gives the clock a next deadline again and again but does not signal
         // the event waited for, so a missing deadline cannot be what reveals this deadlock.
         EFI_BOOT_SERVICES *bs = r.phone.core().BootServices();
         EFI_EVENT tick = nullptr;
         bs->CreateEvent(EVT_TIMER, TPL_CALLBACK, nullptr, nullptr, &tick);
         bs->SetTimer(tick, TimerPeriodic, 100000);  // every 10 ms
         r.table.Event->Wait(r.event);
       },
       "korsim: halted: kernel deadlock: no thread can run: thread 0 \"boot\" waits for event #0"},
      {"a lock a model holds for ever is a deadlock, named",
       [](Rig &r) {
         r.kernel.HoldLock("ipcc", "modem", UINT64_MAX);
         // The low byte is the first character: 0x69, 0x70, 0x63, 0x63 spell the name given to
         // HoldLock, so Create answers with the mutex already held under it.
         void *m = r.table.Mutex->Create(0x63637069);  // "ipcc"
         r.table.Mutex->Lock(m);
       },
       "kernel deadlock: no thread can run: thread 0 \"boot\" waits for mutex \"ipcc\" held by thread 1 \"modem\""},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    // A halt ends the process, so each row runs in the child that EXPECT_EXIT makes, and the rig
    // is built inside it. The outcome goes to stderr because that is the stream the matcher reads.
    EXPECT_EXIT(
        {
          Rig rig;
          Rig::current = &rig;
          rig.phone.SetOutcomeStream(stderr);
          row.body(rig);
        },
        ::testing::ExitedWithCode(kExitHalted), ::testing::HasSubstr(row.outcome));
  }
}

}  // namespace
}  // namespace korsim
