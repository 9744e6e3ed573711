// The platform's kernel interface on the simulated phone: a single-core kernel with threads, events,
// interrupts, mutexes and locks, published as the KernelIfaceTable the profile describes.
//
// Threads are host threads, but exactly one of them runs at a time: it holds the baton. The boot thread
// (thread 0, "boot") is the thread that made the phone; host code (tests, device models) runs on it. A
// created thread runs only once it is started, and a runnable thread gets the baton only when the running
// thread blocks (a mutex held by another thread, an event wait), finishes, yields (an event signalled with
// Reschedule, an interrupt handler that asks for it), or when host code calls RunUntilIdle. Runnable threads
// run in the order they became runnable; priorities and stack sizes are recorded, not used (host threads have
// the host's stacks).
//
// A thread that locks a mutex it already holds, or a block that leaves no thread able to run, ends the boot
// as halted with a reason that starts "kernel deadlock: ". Bad handles, blocking inside an interrupt handler,
// releasing a kernel lock one does not hold and destroying a mutex or event that a thread waits for end it as
// halted with a reason that starts "kernel: ". So no simulated thread can wait for ever.
//
// What the kernel does with the operations whose roles the platform leaves open:
//   thread slot 7   pins the thread to a processor (recorded; there is one, processor 0)
//   thread slot 11  detaches the thread: its exit status is kept for the host only; a second detach fails
//   event slot 1    destroys the event
//   event create    (Reserved, Signalled, Flags): Flags bit 0 KERNEL_EVENT_AUTO_RESET
//   event signal    (Event, Reschedule): Reschedule TRUE lets the woken threads run before the caller goes on
//   configure       (Irq, Trigger, Polarity): recorded
// Mutexes of the same non-zero packed name are one mutex while it lives, so are kernel locks of the same name
// (kernel locks are keyed by their packed name, as their mutexes).
//
// The table: versions from 0x10005, and older versions that carry lock operations, have 12 words (word 11 the
// lock operations when the profile gives them, else 0); an older version without lock operations has exactly
// the 11 words 0-10. The last word of a table is followed by an inaccessible page: reading word 11 of an
// 11-word table faults.
#pragma once

#include <Protocol/KernelIface.h>
#include <Uefi.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Profile.h"

namespace korsim {

class Phone;

// The profile's [kernel] section: how the table is handed over ("protocol", "hob" or "none"), its version,
// and whether it carries lock operations. The installed model makes the phone's kernel and publishes its
// table accordingly: as a protocol on a new handle, as a GUID HOB, or not at all.
struct KernelSettings {
  std::string delivery = "protocol";
  uint64_t version = 0x10005;
  bool lockOps = true;
  bool operator==(const KernelSettings &) const = default;
};
inline KernelSettings &KernelOf(Profile &profile) { return profile.Settings<KernelSettings>("kernel"); }
inline const KernelSettings &KernelOf(const Profile &profile) { return profile.Settings<KernelSettings>("kernel"); }

class Kernel {
 public:
  // Errors of the kernel's INT32 operations.
  static constexpr INT32 kErrNotOwner = -1;  // unlock of a mutex the caller does not own
  static constexpr INT32 kErrState = -2;     // start of a started thread, second detach

  enum class ThreadState { Created, Ready, Running, Blocked, Finished };
  struct ThreadInfo {
    int id = 0;
    std::string name;
    UINT32 priority = 0;
    UINT32 stackSize = 0;
    int cpu = -1;  // slot 7, -1 until pinned
    bool detached = false;
    ThreadState state = ThreadState::Created;
    INT32 exitStatus = 0;
  };
  struct MutexInfo {
    uint64_t packedName = 0;
    std::string name;  // the packed characters, "" when unnamed
    bool destroyed = false;
    int owner = -1;  // thread id
    uint64_t locks = 0;  // acquisitions
    uint64_t unlocks = 0;
  };
  struct EventInfo {
    bool autoReset = false;
    bool signalled = false;
    bool destroyed = false;
    size_t waiters = 0;
    uint64_t signals = 0;
  };
  struct InterruptInfo {
    bool registered = false;
    KernelIrqHandler handler = nullptr;
    void *context = nullptr;
    bool masked = true;
    bool pending = false;
    uint64_t raised = 0;
    uint64_t delivered = 0;
    bool configured = false;
    UINT32 trigger = 0;
    UINT32 polarity = 0;
  };
  struct LockInfo {
    std::string name;
    bool recursive = false;
    bool destroyed = false;
    void *mutex = nullptr;
    uint64_t depth = 0;
  };

  explicit Kernel(Phone &phone);
  ~Kernel();
  Kernel(const Kernel &) = delete;
  Kernel &operator=(const Kernel &) = delete;

  // The current phone's kernel (its kernel model's), nullptr when there is no phone or no kernel.
  static Kernel *Current();

  KernelIfaceTable *Table() const;
  size_t TableWords() const;

  // Host code on the boot thread: every runnable thread runs until all others are blocked or finished.
  void RunUntilIdle();
  // Host code: the interrupt fires. Unmasked with a handler, the handler runs at once on the running thread;
  // otherwise it stays pending until unmasked.
  void RaiseInterrupt(UINT32 irq);

  // Failure injection: every lock init answers this status until it is EFI_SUCCESS again; thread creation
  // answers NULL while failing.
  void SetLockInitFailure(EFI_STATUS status);
  void SetThreadCreateFailure(bool fail);

  // What the images called, by table and slot name: "Interrupt.Register", "Interrupt.Mask", "Interrupt.Done",
  // "Interrupt.Configure", "Thread.Create", "Thread.Start", "Thread.PinToCpu", "Thread.Detach", "Event.Create",
  // "Event.Destroy", "Event.Wait", "Event.Signal", "Mutex.Create", "Mutex.Destroy", "Mutex.Lock",
  // "Mutex.Unlock", "Mutex.IsOwned", "Lock.Init", "Lock.RecursiveInit", "Lock.Destroy", "Lock.Acquire",
  // "Lock.Release".
  uint64_t Calls(const std::string &operation) const;
  int CurrentThread() const;

  // Host views by handle (std::out_of_range for a handle the kernel did not make).
  ThreadInfo Thread(const void *thread) const;
  std::vector<ThreadInfo> Threads() const;  // thread 0 first, in creation order
  MutexInfo Mutex(const void *mutex) const;
  std::vector<MutexInfo> Mutexes() const;  // in creation order
  EventInfo Event(const void *event) const;
  InterruptInfo Interrupt(UINT32 irq) const;
  LockInfo Lock(const void *lock) const;

  // The kernel's inner state, shared with its host threads (Kernel.cpp).
  struct State;

 private:
  Phone &phone_;
  std::shared_ptr<State> state_;
};

}  // namespace korsim
