/*
 * Simulates a kernel with threads, events, mutexes, locks and interrupts behind a table of
 * function pointers. Kernel threads other than the boot thread get host threads of their own, but
 * State::running is a baton that lets one of them run at a time; Switch passes it on when a thread
 * blocks, yields or ends. Calls through the table reach the State of the current phone, which
 * works under its mutex m and gives it up while a handler or a thread's entry runs or a thread
 * waits for its turn. Install builds the kernel and publishes the table's address as the profile
 * asks.
 */
#include "Kernel.h"

#include <sys/mman.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "Phone.h"

namespace korsim {

namespace {

std::string Quoted(const std::string &text) { return "\"" + text + "\""; }

// Reads from the lowest byte upwards and stops at the first zero byte or after eight characters:
// 0x6261 gives "ab", and 0 gives an empty name.
std::string UnpackName(uint64_t packed) {
  std::string name;
  for (int i = 0; i < 8; i++) {
    char c = static_cast<char>((packed >> (8 * i)) & 0xFF);
    if (c == '\0') {
      break;
    }
    name += c;
  }
  return name;
}

// Character i lands in bits 8i to 8i+7, so "ab" becomes 0x6261. A null or empty name packs to 0,
// which stands for unnamed, and two names that agree in their first eight characters count as the
// same.
uint64_t PackName(const CHAR8 *name) {
  uint64_t packed = 0;
  for (int i = 0; name != nullptr && i < 8 && name[i] != '\0'; i++) {
    // The cast to uint8_t comes first so that a character above 0x7F is not sign-extended over the
    // bytes of its neighbours.
    packed |= static_cast<uint64_t>(static_cast<uint8_t>(name[i])) << (8 * i);
  }
  return packed;
}

// The table's words end where a page ends and an inaccessible page begins, so a read past its last word
// faults in every build.
class GuardedWords {
 public:
  // count words of eight bytes must fit in the one accessible page. With a page of 4096 bytes and
  // 5 words, the words start at offset 4096 - 40 = 4056 and the last one ends at the guard page.
  // Anonymous pages start zeroed, so a word not written later reads as null.
  explicit GuardedWords(size_t count) {
    size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    mapping_ = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping_ == MAP_FAILED || mprotect(static_cast<uint8_t *>(mapping_) + page, page, PROT_NONE) != 0) {
      std::fprintf(stderr, "korsim: cannot map the kernel-interface table\n");
      std::abort();
    }
    size_ = 2 * page;
    words_ = reinterpret_cast<uint64_t *>(static_cast<uint8_t *>(mapping_) + page) - count;
  }
  ~GuardedWords() { munmap(mapping_, size_); }
  // The destructor unmaps the pages, so a copy would unmap them a second time.
  GuardedWords(const GuardedWords &) = delete;
  GuardedWords &operator=(const GuardedWords &) = delete;
  uint64_t *words() const { return words_; }

 private:
  void *mapping_ = nullptr;
  size_t size_ = 0;
  uint64_t *words_ = nullptr;
};

// IsOwned answers in bit 0 only; the other bits carry this pattern, as undefined bits may.
constexpr UINT32 kIsOwnedOtherBits = 0x5A5A5A5A & ~1u;

}  // namespace

// Everything the kernel knows, shared with its host threads: a thread blocked when its phone goes away keeps
// the state alive and stays parked on it for the rest of the process.
struct Kernel::State : std::enable_shared_from_this<Kernel::State> {
  struct Mutex;
  struct Event;

  // The address of this object is the handle that callers hold, so it lives behind a unique_ptr
  // and stays in the list as long as the state does. The id is its index there; 0 is the boot
  // thread.
  struct Thread {
    int id = 0;
    std::string name;
    KernelThreadEntry entry = nullptr;
    void *arg = nullptr;
    UINT32 priority = 0;
    UINT32 stackSize = 0;
    // -1 means not pinned.
    int cpu = -1;
    bool detached = false;
    ThreadState state = ThreadState::Created;
    INT32 exitStatus = 0;
    // At most one of these two is set, and just while the thread is blocked. MakeReady clears
    // both; Deadlock reads them to say what each thread waits for.
    Mutex *waitsForMutex = nullptr;
    Event *waitsForEvent = nullptr;
    // Set at the thread's first turn, when Switch creates the host thread, and not at
    // Thread.Start.
    bool hostStarted = false;
    std::thread host;
  };
  // The queue is served first come, first served. A mutex with waiters has an owner, because
  // UnlockMutex hands it straight to the next in line.
  struct Mutex {
    int serial = 0;
    uint64_t packed = 0;
    // A destroyed object stays in its list: its address is not given to a new object, and a stale
    // handle can still be recognised and named in the halt message.
    bool destroyed = false;
    Thread *owner = nullptr;
    std::deque<Thread *> waiters;
    uint64_t locks = 0;
    uint64_t unlocks = 0;
  };
  // A signalled event has no waiters: a wait on it returns at once, and a signal that finds
  // waiters either is spent on one of them or releases them all.
  struct Event {
    int serial = 0;
    bool autoReset = false;
    bool signalled = false;
    bool destroyed = false;
    std::deque<Thread *> waiters;
    uint64_t signals = 0;
  };
  struct Irq {
    InterruptInfo info;
    bool active = false;  // its handler runs now
  };
  // A lock adds recursion to a Mutex, which holds the owner and the queue. depth counts the nested
  // acquires made through this lock.
  struct KernelLock {
    int serial = 0;
    Mutex *mutex = nullptr;
    bool recursive = false;
    bool destroyed = false;
    uint64_t depth = 0;
  };

  // The boot thread runs from the start and has no entry function; the host thread that drives the
  // phone plays it.
  explicit State(Phone &phone) : phone(&phone) {
    auto boot = std::make_unique<Thread>();
    boot->name = "boot";
    boot->state = ThreadState::Running;
    running = boot.get();
    threads.push_back(std::move(boot));
  }

  // ---- Scheduling (m held) ----

  Thread *Self() const;

  std::string Describe(const Thread *t) const { return "thread " + std::to_string(t->id) + " " + Quoted(t->name); }
  static std::string Describe(const Mutex *m) {
    return m->packed != 0 ? "mutex " + Quoted(UnpackName(m->packed)) : "mutex #" + std::to_string(m->serial);
  }
  static std::string Describe(const Event *e) { return "event #" + std::to_string(e->serial); }
  static std::string Describe(const KernelLock *l) {
    uint64_t packed = l->mutex->packed;
    return packed != 0 ? "lock " + Quoted(UnpackName(packed)) : "lock #" + std::to_string(l->serial);
  }

  // The mutex is released before End because Retire takes it as well: a phone torn down from
  // within End would otherwise wait for itself. After Retire there is no phone to end, so the
  // message goes to stderr and the process exits.
  [[noreturn]] void Halt(std::unique_lock<std::mutex> &lk, const std::string &reason) {
    Phone *target = phone;
    lk.unlock();
    if (target == nullptr) {
      std::fprintf(stderr, "korsim: halted: %s\n", reason.c_str());
      std::_Exit(kExitHalted);
    }
    target->End({Outcome::Kind::Halted, reason});
  }

  // Reached when no thread is ready and none sits in RunUntilIdle. The reason lists the blocked
  // threads, for example: thread 0 "boot" waits for mutex #2 held by thread 1 "a".
  [[noreturn]] void Deadlock(std::unique_lock<std::mutex> &lk) {
    std::string reason = "kernel deadlock: no thread can run:";
    const char *separator = " ";
    for (const auto &t : threads) {
      if (t->state != ThreadState::Blocked) {
        continue;
      }
      reason += separator + Describe(t.get()) + " waits for ";
      if (t->waitsForMutex != nullptr) {
        reason += Describe(t->waitsForMutex);
        if (t->waitsForMutex->owner != nullptr) {
          reason += " held by " + Describe(t->waitsForMutex->owner);
        }
      } else if (t->waitsForEvent != nullptr) {
        reason += Describe(t->waitsForEvent);
      }
      separator = "; ";
    }
    Halt(lk, reason);
  }

  // The running thread stops running: it has blocked, finished, or (Ready) yielded. The next runnable
  // thread gets the baton; the caller waits until it gets it back, unless it has finished.
  void Switch(std::unique_lock<std::mutex> &lk, Thread *self) {
    // The caller has already set the state of self and put it in the queue it belongs to. The idle
    // waiter is picked last, when nothing is ready, and its slot is emptied because it waits for
    // one such moment.
    Thread *next = nullptr;
    if (!ready.empty()) {
      next = ready.front();
      ready.pop_front();
    } else if (idleWaiter != nullptr) {
      next = idleWaiter;
      idleWaiter = nullptr;
    } else {
      Deadlock(lk);
    }
    next->state = ThreadState::Running;
    running = next;
    if (next == self) {
      return;
    }
    if (next->id != 0 && !next->hostStarted) {
      next->hostStarted = true;
      // The captured shared_ptr keeps the state alive for as long as this host thread exists, even
      // after the Kernel is gone. The new thread first needs m, which is held here until the wait
      // below or the return.
      next->host = std::thread([state = shared_from_this(), next] { state->ThreadMain(next); });
    }
    // All parked threads share one condition variable, so every one is woken and checks for itself
    // whether it has the baton; waking a single one could pick the wrong thread.
    wake.notify_all();
    // A finished thread gets no further turn, so waiting here would park it for good. It returns
    // to ThreadMain and its host thread ends.
    if (self->state == ThreadState::Finished) {
      return;
    }
    wake.wait(lk, [&] { return running == self; });
  }

  // The thread joins the back of the queue, and what it waited for is forgotten, so a later
  // deadlock report does not name it.
  void MakeReady(Thread *t) {
    t->state = ThreadState::Ready;
    t->waitsForMutex = nullptr;
    t->waitsForEvent = nullptr;
    ready.push_back(t);
  }

  // With no other thread ready the caller just goes on. With a running and b, c ready, the queue
  // becomes b, c, a and b runs next.
  void Yield(std::unique_lock<std::mutex> &lk, Thread *self) {
    if (ready.empty()) {
      return;
    }
    MakeReady(self);
    Switch(lk, self);
  }

  // A handler borrows the interrupted thread, so blocking in it would block a thread that asked
  // for nothing. The check is made where a call would really block: taking a free mutex or a
  // signalled event in a handler is allowed.
  void RefuseInInterrupt(std::unique_lock<std::mutex> &lk, Thread *self, const std::string &what) {
    if (inInterrupt > 0) {
      Halt(lk, "kernel: " + Describe(self) + " " + what + " in an interrupt handler");
    }
  }

  void ThreadMain(Thread *self);
  void Retire();
  static State &Active();

  // ---- The operations of the table ----
  void InterruptRegister(UINT32 irq, KernelIrqHandler handler, void *context);
  INT32 InterruptMask(UINT32 irq);
  INT32 InterruptDone(UINT32 irq);
  INT32 InterruptConfigure(UINT32 irq, UINT32 trigger, UINT32 polarity);
  void *ThreadCreate(CHAR8 *name, KernelThreadEntry entry, void *arg, UINT32 priority, UINT32 stackSize);
  INT32 ThreadStart(void *thread);
  void ThreadPinToCpu(void *thread, UINT32 cpu);
  INT32 ThreadDetach(void *thread);
  void *EventCreate(UINT32 reserved, BOOLEAN signalled, UINT32 flags);
  void EventDestroy(void *event);
  INT32 EventWait(void *event);
  INT32 EventSignal(void *event, BOOLEAN reschedule);
  void *MutexCreate(UINT64 packedName);
  void MutexDestroy(void *mutex);
  INT32 MutexLock(void *mutex);
  INT32 MutexUnlock(void *mutex);
  UINT32 MutexIsOwned(void *mutex);
  EFI_STATUS LockInit(CHAR8 *name, LOCK **lock, bool recursive);
  void LockDestroy(LOCK *lock);
  void LockAcquire(LOCK *lock);
  void LockRelease(LOCK *lock);

  // ---- Handles (m held) ----

  template <typename T>
  T *Find(const std::vector<std::unique_ptr<T>> &all, const void *handle) const {
    // The handle is compared with the known objects and not dereferenced, so a wild pointer ends
    // in a clear message and not in a crash.
    for (const auto &item : all) {
      if (item.get() == handle) {
        return item.get();
      }
    }
    return nullptr;
  }
  Thread *CheckThread(std::unique_lock<std::mutex> &lk, void *handle, const char *operation) {
    Thread *t = Find(threads, handle);
    // The boot thread is refused too, since Thread.Create did not make it and it cannot be
    // started, pinned or detached.
    if (t == nullptr || t->id == 0) {
      Halt(lk, "kernel: " + std::string(operation) + " of a bad thread handle");
    }
    return t;
  }
  Mutex *CheckMutex(std::unique_lock<std::mutex> &lk, void *handle, const char *operation) {
    Mutex *m = Find(mutexes, handle);
    if (m == nullptr) {
      Halt(lk, "kernel: " + std::string(operation) + " of a bad mutex handle");
    }
    if (m->destroyed) {
      Halt(lk, "kernel: " + std::string(operation) + " of destroyed " + Describe(m));
    }
    return m;
  }
  Event *CheckEvent(std::unique_lock<std::mutex> &lk, void *handle, const char *operation) {
    Event *e = Find(events, handle);
    if (e == nullptr) {
      Halt(lk, "kernel: " + std::string(operation) + " of a bad event handle");
    }
    if (e->destroyed) {
      Halt(lk, "kernel: " + std::string(operation) + " of destroyed " + Describe(e));
    }
    return e;
  }
  KernelLock *CheckLock(std::unique_lock<std::mutex> &lk, void *handle, const char *operation) {
    KernelLock *l = Find(locks, handle);
    if (l == nullptr) {
      Halt(lk, "kernel: " + std::string(operation) + " of a bad lock");
    }
    if (l->destroyed) {
      Halt(lk, "kernel: " + std::string(operation) + " of a destroyed lock");
    }
    return l;
  }

  // ---- Mutexes (m held) ----

  Mutex *CreateMutex(uint64_t packed) {
    // A name is shared: creating it again returns the live mutex, so both callers contend for one
    // owner. Unnamed mutexes are new each time, and the name of a destroyed one is free for a new
    // mutex.
    if (packed != 0) {
      for (const auto &m : mutexes) {
        if (!m->destroyed && m->packed == packed) {
          return m.get();
        }
      }
    }
    auto m = std::make_unique<Mutex>();
    m->serial = static_cast<int>(mutexes.size());
    m->packed = packed;
    mutexes.push_back(std::move(m));
    return mutexes.back().get();
  }

  void LockMutex(std::unique_lock<std::mutex> &lk, Thread *self, Mutex *m) {
    if (m->owner == nullptr) {
      m->owner = self;
      m->locks++;
      return;
    }
    // A second lock by the owner could never be granted. It is reported here at once, as the
    // general deadlock check fires only when no other thread can run.
    if (m->owner == self) {
      Halt(lk, "kernel deadlock: " + Describe(self) + " locks " + Describe(m) + " that it already holds");
    }
    RefuseInInterrupt(lk, self, "blocks on " + Describe(m));
    m->waiters.push_back(self);
    self->state = ThreadState::Blocked;
    self->waitsForMutex = m;
    Switch(lk, self);  // the unlocking thread made this one the owner
  }

  // The caller has checked who owns the mutex. The first waiter becomes the owner before it has
  // run, so no other thread can slip in between, and its lock is counted here because its own
  // LockMutex call returns from Switch without counting.
  void UnlockMutex(Mutex *m) {
    m->unlocks++;
    if (m->waiters.empty()) {
      m->owner = nullptr;
      return;
    }
    Thread *next = m->waiters.front();
    m->waiters.pop_front();
    m->owner = next;
    m->locks++;
    MakeReady(next);
  }

  void DestroyMutex(std::unique_lock<std::mutex> &lk, Mutex *m) {
    // A thread still in the queue would have nobody left to wake it.
    if (!m->waiters.empty()) {
      Halt(lk, "kernel: " + Describe(m) + " destroyed while " + Describe(m->waiters.front()) + " waits for it");
    }
    m->destroyed = true;
    m->owner = nullptr;
  }

  // ---- Interrupts (m held) ----

  void Deliver(std::unique_lock<std::mutex> &lk, UINT32 irq) {
    // The reference stays good while m is released below, as adding lines to a std::map does not
    // move the existing ones.
    Irq &line = irqs[irq];
    bool reschedule = false;
    // active keeps a line from interrupting its own handler. If the handler raises the line again,
    // the inner call just leaves pending set, and this loop runs the handler once more.
    while (line.info.pending && !line.info.masked && line.info.handler != nullptr && !line.active) {
      line.info.pending = false;
      line.info.delivered++;
      line.active = true;
      // Handler and context are copied while m is held, because a Register call may replace them
      // once it is released. The release is needed: the handler calls kernel operations, and each
      // of them takes m.
      KernelIrqHandler handler = line.info.handler;
      void *context = line.info.context;
      inInterrupt++;
      lk.unlock();
      INT32 answer = handler(context);
      lk.lock();
      inInterrupt--;
      line.active = false;
      reschedule = reschedule || answer != 0;
    }
    // A switch waits for the outermost delivery; a nested one has to return to the handler it
    // interrupted.
    if (reschedule && inInterrupt == 0) {
      Yield(lk, Self());
    }
  }

  // Counted by operation name, such as "Mutex.Lock", before the arguments are checked, so refused
  // calls count too.
  std::map<std::string, uint64_t> calls;
  std::mutex m;
  std::condition_variable wake;
  Phone *phone;
  std::vector<std::unique_ptr<Thread>> threads;
  std::vector<std::unique_ptr<Mutex>> mutexes;
  std::vector<std::unique_ptr<Event>> events;
  std::vector<std::unique_ptr<KernelLock>> locks;
  std::map<UINT32, Irq> irqs;
  // Threads that may run, oldest first. The idle waiter is marked Ready as well but is kept out of
  // this queue.
  std::deque<Thread *> ready;
  Thread *running = nullptr;
  Thread *idleWaiter = nullptr;  // the boot thread in RunUntilIdle
  // A depth and not a flag, since a handler can cause the delivery of another line.
  int inInterrupt = 0;
  // This status and the flag after it are set by the host to make Lock.Init and Thread.Create
  // fail.
  EFI_STATUS lockInitFailure = EFI_SUCCESS;
  bool failThreadCreate = false;
  std::unique_ptr<GuardedWords> table;
  size_t tableWords = 0;
};

namespace {

// The kernel thread this host thread plays, if any.
thread_local Kernel::State *tState = nullptr;
thread_local Kernel::State::Thread *tThread = nullptr;

}  // namespace

Kernel::State &Kernel::State::Active() {
  Kernel *kernel = Kernel::Current();
  if (kernel == nullptr) {
    std::fprintf(stderr, "korsim: kernel operation without a phone\n");
    std::abort();
  }
  return *kernel->state_;
}

// A host thread that this state did not start counts as its boot thread. Comparing tState keeps a
// thread that belongs to another kernel's state from being taken for one of this state's threads.
Kernel::State::Thread *Kernel::State::Self() const {
  return tState == this && tThread != nullptr ? tThread : threads.front().get();
}

void Kernel::State::ThreadMain(Thread *self) {
  tState = this;
  tThread = self;
  std::unique_lock<std::mutex> lk(m);
  // The baton was passed before this host thread existed; the wait tests its condition first, so
  // that earlier notification is not missed.
  wake.wait(lk, [&] { return running == self; });
  lk.unlock();
  INT32 status = self->entry(self->arg);
  lk.lock();
  self->exitStatus = status;
  // Finished has to be set before Switch, which returns for a finished thread and waits for its
  // turn with others.
  self->state = ThreadState::Finished;
  Switch(lk, self);
}

}  // namespace korsim

namespace korsim {

void Kernel::State::Retire() {
  std::vector<std::thread> finished;
  {
    std::lock_guard<std::mutex> lk(m);
    // No parked thread finds itself in running again, so none of them goes on into the code of a
    // phone that is gone.
    running = nullptr;
    phone = nullptr;
    for (const auto &t : threads) {
      if (!t->host.joinable()) {
        continue;
      }
      // Just the finished threads can be joined; a parked one does not return, and joining it
      // would hang.
      if (t->state == ThreadState::Finished) {
        finished.push_back(std::move(t->host));
      } else {
        // Blocked or waiting for its turn: it stays parked on this state, which it keeps alive.
        t->host.detach();
      }
    }
    // Unmapped here and not with the state, because parked threads may keep the state alive until
    // the process ends.
    table.reset();
  }
  for (std::thread &t : finished) {
    t.join();
  }
}

// ---- Interrupts ----

void Kernel::State::InterruptRegister(UINT32 irq, KernelIrqHandler handler, void *context) {
  std::unique_lock<std::mutex> lk(m);
  calls["Interrupt.Register"]++;
  // Registering again replaces handler and context. The mask and a pending interrupt are left as
  // they are, and nothing is delivered until Interrupt.Done or the next raise.
  InterruptInfo &info = irqs[irq].info;
  info.registered = true;
  info.handler = handler;
  info.context = context;
}

INT32 Kernel::State::InterruptMask(UINT32 irq) {
  std::unique_lock<std::mutex> lk(m);
  calls["Interrupt.Mask"]++;
  irqs[irq].info.masked = true;
  return 0;
}

INT32 Kernel::State::InterruptDone(UINT32 irq) {
  std::unique_lock<std::mutex> lk(m);
  calls["Interrupt.Done"]++;
  irqs[irq].info.masked = false;
  // Delivers what was raised while the line was masked. pending is a flag, so three raises in that
  // time give one run of the handler.
  Deliver(lk, irq);
  return 0;
}

INT32 Kernel::State::InterruptConfigure(UINT32 irq, UINT32 trigger, UINT32 polarity) {
  std::unique_lock<std::mutex> lk(m);
  calls["Interrupt.Configure"]++;
  InterruptInfo &info = irqs[irq].info;
  info.configured = true;
  info.trigger = trigger;
  info.polarity = polarity;
  return 0;
}

// ---- Threads ----

void *Kernel::State::ThreadCreate(CHAR8 *name, KernelThreadEntry entry, void *arg, UINT32 priority,
                                  UINT32 stackSize) {
  std::unique_lock<std::mutex> lk(m);
  calls["Thread.Create"]++;
  if (failThreadCreate || entry == nullptr) {
    return nullptr;
  }
  auto t = std::make_unique<Thread>();
  // The index the new thread is about to get. Entries are not erased, so an id is not used twice.
  t->id = static_cast<int>(threads.size());
  t->name = name != nullptr ? name : "";
  t->entry = entry;
  t->arg = arg;
  t->priority = priority;
  t->stackSize = stackSize;
  threads.push_back(std::move(t));
  return threads.back().get();
}

INT32 Kernel::State::ThreadStart(void *thread) {
  std::unique_lock<std::mutex> lk(m);
  calls["Thread.Start"]++;
  Thread *t = CheckThread(lk, thread, "start");
  // Starting a thread again would put it in the ready queue twice, so anything but a freshly
  // created thread is refused.
  if (t->state != ThreadState::Created) {
    return kErrState;
  }
  MakeReady(t);
  return 0;
}

void Kernel::State::ThreadPinToCpu(void *thread, UINT32 cpu) {
  std::unique_lock<std::mutex> lk(m);
  calls["Thread.PinToCpu"]++;
  CheckThread(lk, thread, "pin")->cpu = static_cast<int>(cpu);
}

INT32 Kernel::State::ThreadDetach(void *thread) {
  std::unique_lock<std::mutex> lk(m);
  calls["Thread.Detach"]++;
  Thread *t = CheckThread(lk, thread, "detach");
  if (t->detached) {
    return kErrState;
  }
  t->detached = true;
  return 0;
}

// ---- Events ----

void *Kernel::State::EventCreate(UINT32, BOOLEAN signalled, UINT32 flags) {
  std::unique_lock<std::mutex> lk(m);
  calls["Event.Create"]++;
  auto e = std::make_unique<Event>();
  e->serial = static_cast<int>(events.size());
  e->autoReset = (flags & KERNEL_EVENT_AUTO_RESET) != 0;
  e->signalled = signalled != FALSE;
  events.push_back(std::move(e));
  return events.back().get();
}

void Kernel::State::EventDestroy(void *event) {
  std::unique_lock<std::mutex> lk(m);
  calls["Event.Destroy"]++;
  Event *e = CheckEvent(lk, event, "destroy");
  if (!e->waiters.empty()) {
    Halt(lk, "kernel: " + Describe(e) + " destroyed while " + Describe(e->waiters.front()) + " waits for it");
  }
  e->destroyed = true;
}

INT32 Kernel::State::EventWait(void *event) {
  std::unique_lock<std::mutex> lk(m);
  calls["Event.Wait"]++;
  Event *e = CheckEvent(lk, event, "wait");
  Thread *self = Self();
  if (e->signalled) {
    // An auto-reset signal is used up by the wait that finds it, while a manual-reset event stays
    // signalled and lets later waits through as well.
    if (e->autoReset) {
      e->signalled = false;
    }
    return 0;
  }
  RefuseInInterrupt(lk, self, "waits for " + Describe(e));
  e->waiters.push_back(self);
  self->state = ThreadState::Blocked;
  self->waitsForEvent = e;
  // By the time Switch returns, EventSignal has taken this thread out of waiters. An auto-reset
  // signal was spent on waking it, so the flag needs no change here.
  Switch(lk, self);
  return 0;
}

INT32 Kernel::State::EventSignal(void *event, BOOLEAN reschedule) {
  std::unique_lock<std::mutex> lk(m);
  calls["Event.Signal"]++;
  Event *e = CheckEvent(lk, event, "signal");
  e->signals++;
  // Read before the branches below empty the queue, as it later decides about the switch.
  bool woke = !e->waiters.empty();
  // With waiters the oldest one is woken and the flag stays clear; without any, the flag is set
  // and further signals add nothing. Two signals before a wait let one wait through.
  if (e->autoReset) {
    if (woke) {
      MakeReady(e->waiters.front());
      e->waiters.pop_front();
    } else {
      e->signalled = true;
    }
  } else {
    e->signalled = true;
    for (Thread *t : e->waiters) {
      MakeReady(t);
    }
    e->waiters.clear();
  }
  // In a handler the request is passed over, and the handler's own answer decides whether to
  // switch once it has returned.
  if (reschedule && woke && inInterrupt == 0) {
    Yield(lk, Self());
  }
  return 0;
}

// ---- Mutexes ----

void *Kernel::State::MutexCreate(UINT64 packedName) {
  std::unique_lock<std::mutex> lk(m);
  calls["Mutex.Create"]++;
  return CreateMutex(packedName);
}

void Kernel::State::MutexDestroy(void *mutex) {
  std::unique_lock<std::mutex> lk(m);
  calls["Mutex.Destroy"]++;
  DestroyMutex(lk, CheckMutex(lk, mutex, "destroy"));
}

INT32 Kernel::State::MutexLock(void *mutex) {
  std::unique_lock<std::mutex> lk(m);
  calls["Mutex.Lock"]++;
  LockMutex(lk, Self(), CheckMutex(lk, mutex, "lock"));
  return 0;
}

INT32 Kernel::State::MutexUnlock(void *mutex) {
  std::unique_lock<std::mutex> lk(m);
  calls["Mutex.Unlock"]++;
  Mutex *mx = CheckMutex(lk, mutex, "unlock");
  // A caller that does not own the mutex gets an error back, where LockRelease ends the boot for
  // the same mistake.
  if (mx->owner != Self()) {
    return kErrNotOwner;
  }
  UnlockMutex(mx);
  return 0;
}

UINT32 Kernel::State::MutexIsOwned(void *mutex) {
  std::unique_lock<std::mutex> lk(m);
  calls["Mutex.IsOwned"]++;
  Mutex *mx = CheckMutex(lk, mutex, "ownership query");
  // Callers have to test bit 0 alone: the answer is 0x5A5A5A5B for the owner and 0x5A5A5A5A for
  // other threads, so a test for non-zero is true in both cases.
  return kIsOwnedOtherBits | (mx->owner == Self() ? 1u : 0u);
}

// ---- Locks ----

EFI_STATUS Kernel::State::LockInit(CHAR8 *name, LOCK **lock, bool recursive) {
  std::unique_lock<std::mutex> lk(m);
  calls[recursive ? "Lock.RecursiveInit" : "Lock.Init"]++;
  if (lock == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (EFI_ERROR(lockInitFailure)) {
    return lockInitFailure;
  }
  uint64_t packed = PackName(name);
  if (packed != 0) {
    // A live lock of the same name is handed out again. It keeps the kind it was first made with,
    // whatever this call asks for.
    for (const auto &l : locks) {
      if (!l->destroyed && l->mutex->packed == packed) {
        *lock = reinterpret_cast<LOCK *>(l.get());
        return EFI_SUCCESS;
      }
    }
  }
  auto l = std::make_unique<KernelLock>();
  l->serial = static_cast<int>(locks.size());
  // May return a mutex already made under this name through Mutex.Create; lock and mutex then
  // share one owner and one queue.
  l->mutex = CreateMutex(packed);
  l->recursive = recursive;
  locks.push_back(std::move(l));
  *lock = reinterpret_cast<LOCK *>(locks.back().get());
  return EFI_SUCCESS;
}

void Kernel::State::LockDestroy(LOCK *lock) {
  std::unique_lock<std::mutex> lk(m);
  calls["Lock.Destroy"]++;
  KernelLock *l = CheckLock(lk, lock, "destroy");
  // A named mutex can also be reached, and destroyed, through its own handle; then just the lock
  // is left to mark.
  if (!l->mutex->destroyed) {
    // A lock the caller still holds is released first, so the mutex's unlock count stays in step
    // with its locks.
    if (l->mutex->owner == Self()) {
      UnlockMutex(l->mutex);
    }
    DestroyMutex(lk, l->mutex);
  }
  l->depth = 0;
  l->destroyed = true;
}

void Kernel::State::LockAcquire(LOCK *lock) {
  std::unique_lock<std::mutex> lk(m);
  calls["Lock.Acquire"]++;
  KernelLock *l = CheckLock(lk, lock, "acquire");
  Thread *self = Self();
  if (l->mutex->destroyed) {
    Halt(lk, "kernel: acquire of " + Describe(l) + " whose mutex was destroyed");
  }
  // Must come before LockMutex, which halts when the owner locks again.
  if (l->recursive && l->mutex->owner == self) {
    l->depth++;
    return;
  }
  LockMutex(lk, self, l->mutex);
  // Set after LockMutex has returned, when this thread owns the mutex; set earlier, it would
  // overwrite the count of the holder being waited for.
  l->depth = 1;
}

void Kernel::State::LockRelease(LOCK *lock) {
  std::unique_lock<std::mutex> lk(m);
  calls["Lock.Release"]++;
  KernelLock *l = CheckLock(lk, lock, "release");
  Thread *self = Self();
  if (l->mutex->destroyed || l->mutex->owner != self) {
    Halt(lk, "kernel: " + Describe(self) + " releases " + Describe(l) + " that it does not hold");
  }
  // A plain lock is freed by its first release, without touching the count. After two acquires of
  // a recursive lock depth goes from 2 to 1 to 0, and the second release unlocks.
  if (!l->recursive || --l->depth == 0) {
    l->depth = 0;
    UnlockMutex(l->mutex);
  }
}

// ---- The table ----

namespace {

// The table holds plain function pointers with no room for an object, so each of these wrappers
// looks up the active state at the time of the call.
void OpInterruptRegister(UINT32 irq, KernelIrqHandler handler, VOID *context) {
  Kernel::State::Active().InterruptRegister(irq, handler, context);
}
INT32 OpInterruptMask(UINT32 irq) { return Kernel::State::Active().InterruptMask(irq); }
INT32 OpInterruptDone(UINT32 irq) { return Kernel::State::Active().InterruptDone(irq); }
INT32 OpInterruptConfigure(UINT32 irq, UINT32 trigger, UINT32 polarity) {
  return Kernel::State::Active().InterruptConfigure(irq, trigger, polarity);
}
VOID *OpThreadCreate(CHAR8 *name, KernelThreadEntry entry, VOID *arg, UINT32 priority, UINT32 stackSize) {
  return Kernel::State::Active().ThreadCreate(name, entry, arg, priority, stackSize);
}
INT32 OpThreadStart(VOID *thread) { return Kernel::State::Active().ThreadStart(thread); }
VOID OpThreadPinToCpu(VOID *thread, UINT32 cpu) { Kernel::State::Active().ThreadPinToCpu(thread, cpu); }
INT32 OpThreadDetach(VOID *thread) { return Kernel::State::Active().ThreadDetach(thread); }
VOID *OpEventCreate(UINT32 reserved, BOOLEAN signalled, UINT32 flags) {
  return Kernel::State::Active().EventCreate(reserved, signalled, flags);
}
VOID OpEventDestroy(VOID *event) { Kernel::State::Active().EventDestroy(event); }
INT32 OpEventWait(VOID *event) { return Kernel::State::Active().EventWait(event); }
INT32 OpEventSignal(VOID *event, BOOLEAN reschedule) { return Kernel::State::Active().EventSignal(event, reschedule); }
VOID *OpMutexCreate(UINT64 packedName) { return Kernel::State::Active().MutexCreate(packedName); }
VOID OpMutexDestroy(VOID *mutex) { Kernel::State::Active().MutexDestroy(mutex); }
INT32 OpMutexLock(VOID *mutex) { return Kernel::State::Active().MutexLock(mutex); }
INT32 OpMutexUnlock(VOID *mutex) { return Kernel::State::Active().MutexUnlock(mutex); }
UINT32 OpMutexIsOwned(VOID *mutex) { return Kernel::State::Active().MutexIsOwned(mutex); }
EFI_STATUS OpLockInit(CHAR8 *name, LOCK **lock) { return Kernel::State::Active().LockInit(name, lock, false); }
EFI_STATUS OpRecursiveLockInit(CHAR8 *name, LOCK **lock) {
  return Kernel::State::Active().LockInit(name, lock, true);
}
VOID OpLockDestroy(LOCK *lock) { Kernel::State::Active().LockDestroy(lock); }
VOID OpLockAcquire(LOCK *lock) { Kernel::State::Active().LockAcquire(lock); }
VOID OpLockRelease(LOCK *lock) { Kernel::State::Active().LockRelease(lock); }

KERNEL_INTERRUPT_OPS gInterruptOps = {OpInterruptRegister, OpInterruptMask, OpInterruptDone, OpInterruptConfigure};
// Empty and null slots keep the entries after them at their positions. A call through a null one
// crashes, as there is nothing behind it.
KERNEL_THREAD_OPS gThreadOps = {OpThreadCreate, OpThreadStart, {}, OpThreadPinToCpu, {}, OpThreadDetach};
KERNEL_EVENT_OPS gEventOps = {OpEventCreate, OpEventDestroy, nullptr, OpEventWait, nullptr, OpEventSignal};
KERNEL_MUTEX_OPS gMutexOps = {OpMutexCreate, OpMutexDestroy, OpMutexLock, nullptr, OpMutexUnlock, OpMutexIsOwned};
KERNEL_LOCK_OPS gLockOps = {OpLockInit, OpRecursiveLockInit, OpLockDestroy, OpLockAcquire, OpLockRelease};

uint64_t Word(const void *pointer) { return reinterpret_cast<uintptr_t>(pointer); }

template <typename T>
T &At(const std::vector<std::unique_ptr<T>> &all, const void *handle, const char *what) {
  // Host code that passes an unknown handle gets an exception, and the boot is not ended.
  // Destroyed objects are still found, so their last state can be read.
  for (const auto &item : all) {
    if (item.get() == handle) {
      return *item;
    }
  }
  throw std::out_of_range(std::string("korsim kernel: no such ") + what);
}

}  // namespace

// ---- Host side ----

Kernel::Kernel(Phone &phone) : phone_(phone), state_(std::make_shared<State>(phone)) {
  const KernelSettings &profile = KernelOf(phone.profile());
  // version and lockOps act separately: a new enough version makes the table one word longer, and
  // lockOps fills that word. A new version without lockOps leaves it null, an old one without
  // lockOps ends the table before it, so that reading it faults, and lockOps with an old version
  // adds it all the same.
  bool carriesLockWord = profile.version >= KERNEL_IFACE_LOCK_OPS_VERSION || profile.lockOps;
  state_->tableWords = carriesLockWord ? KERNEL_IFACE_WORDS_BEFORE_LOCK_OPS + 1 : KERNEL_IFACE_WORDS_BEFORE_LOCK_OPS;
  state_->table = std::make_unique<GuardedWords>(state_->tableWords);
  uint64_t *words = state_->table->words();
  words[0] = profile.version;
  words[1] = Word(&gInterruptOps);
  // Word 2 is skipped and stays zero.
  words[3] = Word(&gThreadOps);
  words[4] = Word(&gEventOps);
  words[5] = Word(&gMutexOps);
  if (carriesLockWord && profile.lockOps) {
    words[KERNEL_IFACE_WORDS_BEFORE_LOCK_OPS] = Word(&gLockOps);
  }
}

// Letting go of state_ is not enough, since parked host threads hold references to it too; Retire
// cuts them off from the phone first.
Kernel::~Kernel() { state_->Retire(); }

namespace {

// The kernel model: owns the phone's kernel.
class KernelModel : public Model {
 public:
  explicit KernelModel(Phone &phone) : kernel(phone) {}
  Kernel kernel;
};

}  // namespace

// Null when no phone is current or the phone has no kernel model installed, so callers have to
// check.
Kernel *Kernel::Current() {
  Phone *phone = Phone::Current();
  KernelModel *model = phone != nullptr ? phone->FindModel<KernelModel>("kernel") : nullptr;
  return model != nullptr ? &model->kernel : nullptr;
}

KernelIfaceTable *Kernel::Table() const {
  return state_->table != nullptr ? reinterpret_cast<KernelIfaceTable *>(state_->table->words()) : nullptr;
}

size_t Kernel::TableWords() const { return state_->tableWords; }

void Kernel::RunUntilIdle() {
  std::unique_lock<std::mutex> lk(state_->m);
  if (state_->ready.empty()) {
    return;
  }
  State::Thread *self = state_->Self();
  // The caller steps aside through idleWaiter and not through the ready queue, so it gets the
  // baton back once the other threads are all blocked, finished or not started. There is one slot,
  // so one thread at a time may wait this way.
  self->state = ThreadState::Ready;
  state_->idleWaiter = self;
  state_->Switch(lk, self);
}

void Kernel::RaiseInterrupt(UINT32 irq) {
  std::unique_lock<std::mutex> lk(state_->m);
  InterruptInfo &info = state_->irqs[irq].info;
  // On a masked line, or one without a handler, the interrupt stays pending for a later delivery.
  // Otherwise the handler runs inside this call, on the caller's host thread.
  info.pending = true;
  info.raised++;
  state_->Deliver(lk, irq);
}

void Kernel::SetLockInitFailure(EFI_STATUS status) {
  std::lock_guard<std::mutex> lk(state_->m);
  // Stays in force for later calls until EFI_SUCCESS is set again.
  state_->lockInitFailure = status;
}

void Kernel::SetThreadCreateFailure(bool fail) {
  std::lock_guard<std::mutex> lk(state_->m);
  state_->failThreadCreate = fail;
}

uint64_t Kernel::Calls(const std::string &operation) const {
  std::lock_guard<std::mutex> lk(state_->m);
  // find is used so that asking about an operation not yet called gives 0 without adding an entry.
  auto it = state_->calls.find(operation);
  return it == state_->calls.end() ? 0 : it->second;
}

int Kernel::CurrentThread() const {
  std::lock_guard<std::mutex> lk(state_->m);
  return state_->Self()->id;
}

namespace {

// Returns a copy, which the caller can go on using after m is released and the thread has changed.
Kernel::ThreadInfo ThreadView(const Kernel::State::Thread &t) {
  Kernel::ThreadInfo info;
  info.id = t.id;
  info.name = t.name;
  info.priority = t.priority;
  info.stackSize = t.stackSize;
  info.cpu = t.cpu;
  info.detached = t.detached;
  info.state = t.state;
  info.exitStatus = t.exitStatus;
  return info;
}

Kernel::MutexInfo MutexView(const Kernel::State::Mutex &m) {
  Kernel::MutexInfo info;
  info.packedName = m.packed;
  info.name = UnpackName(m.packed);
  info.destroyed = m.destroyed;
  // -1 stands for no owner, because 0 is the id of the boot thread.
  info.owner = m.owner != nullptr ? m.owner->id : -1;
  info.locks = m.locks;
  info.unlocks = m.unlocks;
  return info;
}

}  // namespace

Kernel::ThreadInfo Kernel::Thread(const void *thread) const {
  std::lock_guard<std::mutex> lk(state_->m);
  return ThreadView(At(state_->threads, thread, "thread"));
}

std::vector<Kernel::ThreadInfo> Kernel::Threads() const {
  std::lock_guard<std::mutex> lk(state_->m);
  std::vector<ThreadInfo> all;
  for (const auto &t : state_->threads) {
    all.push_back(ThreadView(*t));
  }
  return all;
}

Kernel::MutexInfo Kernel::Mutex(const void *mutex) const {
  std::lock_guard<std::mutex> lk(state_->m);
  return MutexView(At(state_->mutexes, mutex, "mutex"));
}

std::vector<Kernel::MutexInfo> Kernel::Mutexes() const {
  std::lock_guard<std::mutex> lk(state_->m);
  std::vector<MutexInfo> all;
  for (const auto &m : state_->mutexes) {
    all.push_back(MutexView(*m));
  }
  return all;
}

Kernel::EventInfo Kernel::Event(const void *event) const {
  std::lock_guard<std::mutex> lk(state_->m);
  const State::Event &e = At(state_->events, event, "event");
  EventInfo info;
  info.autoReset = e.autoReset;
  info.signalled = e.signalled;
  info.destroyed = e.destroyed;
  info.waiters = e.waiters.size();
  info.signals = e.signals;
  return info;
}

Kernel::InterruptInfo Kernel::Interrupt(UINT32 irq) const {
  std::lock_guard<std::mutex> lk(state_->m);
  auto it = state_->irqs.find(irq);
  // A line not used so far reads as the default values and is not created by the question.
  return it == state_->irqs.end() ? InterruptInfo{} : it->second.info;
}

Kernel::LockInfo Kernel::Lock(const void *lock) const {
  std::lock_guard<std::mutex> lk(state_->m);
  const State::KernelLock &l = At(state_->locks, lock, "lock");
  LockInfo info;
  info.name = UnpackName(l.mutex->packed);
  info.recursive = l.recursive;
  info.destroyed = l.destroyed;
  // This pointer is a handle that Kernel::Mutex accepts, which leads from a lock to its owner and
  // counts.
  info.mutex = l.mutex;
  info.depth = l.depth;
  return info;
}

namespace {

using Settings = KernelSettings;

bool SetDelivery(Settings &s, const IniEntry &e, ParseContext &ctx) {
  // The value is checked before it is stored because Install compares the same words and would
  // silently hand over nothing for a misspelt one.
  if (e.value != "protocol" && e.value != "hob" && e.value != "none") {
    return ctx.Fail(e.line, "delivery must be protocol, hob or none, not '" + e.value + "'");
  }
  s.delivery = e.value;
  return true;
}

bool SetVersion(Settings &s, const IniEntry &e, ParseContext &ctx) {
  if (!ini::ParseNumber(e.value, &s.version)) return ctx.Fail(e.line, "bad number '" + e.value + "' for version");
  return true;
}

bool SetLockOps(Settings &s, const IniEntry &e, ParseContext &ctx) {
  if (!ini::ParseBool(e.value, &s.lockOps)) return ctx.Fail(e.line, "expected true or false for lockOps");
  return true;
}

// A new setting needs an entry here for reading and a line in Write for saving.
constexpr ini::Key<Settings> kKeys[] = {{"delivery", SetDelivery}, {"version", SetVersion}, {"lockOps", SetLockOps}};

bool Parse(const IniSection &s, ModelSettings &any, ParseContext &ctx) {
  // The cast relies on the model's settings factory having made this object for KernelSettings.
  return ini::ApplyKeys(s, static_cast<TypedSettings<Settings> &>(any).value, kKeys, ctx);
}

bool Write(const ModelSettings &any, IniWriter &out, std::string *) {
  const Settings &k = static_cast<const TypedSettings<Settings> &>(any).value;
  out.Section("kernel", "The platform's kernel interface: delivery protocol, hob or none.");
  out.Key("delivery", k.delivery);
  out.Key("version", ini::Hex(k.version));
  out.Bool("lockOps", k.lockOps);
  return true;
}

std::unique_ptr<Model> Install(Phone &phone, const ModelSettings &any) {
  const Settings &settings = static_cast<const TypedSettings<Settings> &>(any).value;
  auto model = std::make_unique<KernelModel>(phone);
  void *table = model->kernel.Table();
  // With "none" neither branch is taken: the kernel exists and the host can reach its table, but
  // the table is not announced to images.
  if (settings.delivery == "protocol") {
    // A null handle asks the boot services to create a new one for the protocol.
    EFI_HANDLE handle = nullptr;
    phone.core().BootServices()->InstallProtocolInterface(&handle, &gKernelIfaceProtocolGuid, EFI_NATIVE_INTERFACE,
                                                          table);
  } else if (settings.delivery == "hob") {
    // The HOB carries the table's address and not a copy of it, so the words stay in front of
    // their guard page.
    uint64_t address = Word(table);
    phone.hobs().AddGuidHob(gKernelIfaceHobGuid, &address, sizeof(address));
  }
  return model;
}

// The name has to be the one that Kernel::Current looks up, or no kernel would be found.
const ModelType kKernelModel = {
    .name = "kernel",
    .order = 300,
    .sections = {{"kernel", SectionKind::Keys}},
    .settings = SettingsFactory<KernelSettings>(),
    .parse = Parse,
    .write = Write,
    .install = Install,
};
KORSIM_REGISTER_MODEL(kKernelModel);

}  // namespace

}  // namespace korsim
