// The host back end of the images' CPU-level operations: each hook lands in the running simulated phone.
// Linked as objects into every program that runs image code, so the hooks are always there to resolve.
#include <cstdio>
#include <cstdlib>

#include <Library/HostCpuHooks.h>

#include "Phone.h"

// The host back end of the image's CPU-level operations.
using korsim::Phone;

static Phone &HookPhone(const char *hook) {
  Phone *phone = Phone::Current();
  if (phone == nullptr) {
    std::fprintf(stderr, "korsim: %s called with no simulated phone running\n", hook);
    std::abort();
  }
  return *phone;
}

extern "C" {

UINT64 HostCpuMmioRead(UINT64 Address, UINT32 Width) {
  Phone &phone = HookPhone("MMIO read");
  phone.clock().Charge(korsim::Scheduler::Poll::Mmio, "MMIO", Address);
  return phone.MmioRead(Address, Width);
}

VOID HostCpuMmioWrite(UINT64 Address, UINT32 Width, UINT64 Value) {
  // A write is not a poll: it costs nothing and is progress (it may change what the next read sees).
  Phone &phone = HookPhone("MMIO write");
  phone.clock().scheduler().Progress(phone.clock().Now());
  phone.MmioWrite(Address, Width, Value);
}

UINT64 HostCpuReadCounter(VOID) {
  korsim::Clock &clock = HookPhone("counter read").clock();
  clock.Charge(korsim::Scheduler::Poll::Counter, "the counter");
  return clock.Counter();
}

UINT64 HostCpuCounterProperties(UINT64 *StartValue, UINT64 *EndValue) {
  korsim::Clock &clock = HookPhone("counter properties").clock();
  *StartValue = clock.StartValue();
  *EndValue = clock.EndValue();
  return clock.Frequency();
}

VOID HostCpuWaitTicks(UINT64 Ticks) { HookPhone("delay").clock().Advance(Ticks); }

VOID HostCpuDeadLoop(VOID) {
  Phone &phone = HookPhone("dead loop");
  std::string image = phone.RunningImage();
  phone.End({korsim::Outcome::Kind::Halted, image.empty() ? "CPU dead loop" : "CPU dead loop in " + image});
}

VOID HostCpuSmc(UINTN Args[8]) { HookPhone("SMC").SecureMonitorCall(Args); }

VOID *HostCpuPhysToPtr(UINT64 Address) { return HookPhone("physical address").PhysToPtr(Address); }
}
