// The simulated kernel, driven through its table as images call it: publication, single-core scheduling of
// host threads, mutexes, events, interrupts, locks, and the ends of a boot it detects.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Kernel.h"
#include "Phone.h"
#include "TestProfiles.h"

namespace korsim {
namespace {

using State = Kernel::ThreadState;

// Starts from the bare phone and sets just the three kernel settings the tests vary. The defaults
// put the table behind a protocol and give the full 12 words with lock operations, so a test names
// only what it changes.
Profile KernelProfile(const std::string &delivery = "protocol", uint64_t version = 0x10005, bool lockOps = true) {
  Profile profile = testing::BarePhone();
  KernelOf(profile).delivery = delivery;
  KernelOf(profile).version = version;
  KernelOf(profile).lockOps = lockOps;
  return profile;
}

// The first 64-bit word of the data of the kernel-interface HOB, 0 without one.
uint64_t HobTableWord(HobList &hobs) {
  // The loop has no bound of its own: it ends at the matching HOB or at the end-of-list HOB, so
  // the list must be terminated and every HobLength must be non-zero.
  for (auto *at = static_cast<uint8_t *>(hobs.Start());;) {
    auto *header = reinterpret_cast<EFI_HOB_GENERIC_HEADER *>(at);
    if (header->HobType == EFI_HOB_TYPE_END_OF_HOB_LIST) {
      return 0;
    }
    auto *guid = reinterpret_cast<EFI_HOB_GUID_TYPE *>(at);
    if (header->HobType == EFI_HOB_TYPE_GUID_EXTENSION &&
        std::memcmp(&guid->Name, &gKernelIfaceHobGuid, sizeof(EFI_GUID)) == 0) {
      uint64_t word;
      // guid + 1 steps over the whole GUID HOB header to the data behind it. Copying the bytes
      // avoids reading them through a pointer of another type.
      std::memcpy(&word, guid + 1, sizeof(word));
      return word;
    }
    at += header->HobLength;
  }
}

// A phone whose kernel the test calls through the table, as an image would.
struct KernelTest : ::testing::Test {
  // Members are initialised in declaration order, so phone must stay declared above kernel:
  // Kernel::Current() is non-null only while a phone exists, and it is dereferenced right here.
  explicit KernelTest(const Profile &profile = KernelProfile()) : phone(profile), kernel(*Kernel::Current()) {}
  KernelIfaceTable &table() { return *kernel.Table(); }
  void *Thread(const char *name, KernelThreadEntry entry, void *arg) {
    return table().Thread->Create(const_cast<CHAR8 *>(name), entry, arg, 16, 8192);
  }
  // Start only makes the thread ready. Its body runs once the boot thread gives way, so whatever
  // arg points at must live until the thread is done with it.
  void *StartThread(const char *name, KernelThreadEntry entry, void *arg) {
    void *thread = Thread(name, entry, arg);
    EXPECT_EQ(table().Thread->Start(thread), 0);
    return thread;
  }
  Phone phone;
  Kernel &kernel;
};

// What a thread body saw, in order, across threads.
std::vector<std::string> gLog;

// Threads hold a plain pointer to their job, so it must outlive the thread's last use of it. A job
// whose thread is still parked when its block ends has to be static.
struct Job {
  KernelIfaceTable *table = nullptr;
  void *object = nullptr;  // the mutex, event or lock the job works on
  INT32 answer = 0;
  const char *name = "";
};

// The entry is written while the mutex is held, so the order in gLog is the order in which the
// threads were given the mutex.
INT32 LockAndLog(void *arg) {
  Job *job = static_cast<Job *>(arg);
  job->table->Mutex->Lock(job->object);
  gLog.push_back(std::string(job->name) + " locked");
  job->table->Mutex->Unlock(job->object);
  return 0;
}

// The entry follows the return of Wait, so a thread with no entry in gLog is either still blocked
// or woken but not yet run.
INT32 WaitAndLog(void *arg) {
  Job *job = static_cast<Job *>(arg);
  job->table->Event->Wait(job->object);
  gLog.push_back(std::string(job->name) + " woke");
  return 0;
}

// Version and lockOps act separately. Version 0x10000 gives 11 words, while 0x10004 and the later
// ones in the rows give 12. lockOps decides only whether the Lock word is filled. Delivery changes
// where the table can be found, and with "none" the kernel still has one but neither lookup finds
// it.
TEST(KernelPublication, TheProfileDecidesWhereTheTableGoesAndWhatItCarries) {
  struct Row {
    const char *delivery;
    uint64_t version;
    bool lockOps;
    size_t words;
  } rows[] = {
      {"protocol", 0x10005, true, 12}, {"hob", 0x20003, false, 12}, {"none", 0x10005, true, 12},
      {"protocol", 0x10004, true, 12}, {"hob", 0x10000, false, 11},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(std::string(row.delivery) + " " + std::to_string(row.version) + (row.lockOps ? " lockOps" : ""));
    Phone phone(KernelProfile(row.delivery, row.version, row.lockOps));
    Kernel &kernel = *Kernel::Current();
    KernelIfaceTable *table = kernel.Table();
    // Both places are checked in every row, so a table published in the wrong place fails as well
    // as one that is absent from the right place.
    EXPECT_EQ(phone.Locate(gKernelIfaceProtocolGuid), std::string(row.delivery) == "protocol" ? table : nullptr);
    EXPECT_EQ(HobTableWord(phone.hobs()), std::string(row.delivery) == "hob" ? reinterpret_cast<uintptr_t>(table) : 0);
    ASSERT_EQ(kernel.TableWords(), row.words);
    EXPECT_EQ(table->Version, row.version);
    EXPECT_NE(table->Interrupt, nullptr);
    EXPECT_NE(table->Thread, nullptr);
    EXPECT_NE(table->Event, nullptr);
    EXPECT_NE(table->Mutex, nullptr);
    // Lock is looked at only when the table has its twelfth word. The 0x20003 row keeps that word
    // but expects it null, since its lockOps is off.
    if (row.words == 12) {
      EXPECT_EQ(table->Lock != nullptr, row.lockOps);
    }
  }
}

TEST(KernelPublication, ANewPhoneGetsANewKernelEvenWithAThreadParkedInTheOld) {
  // Static because the sleeper still points at it when the inner block ends and the first phone
  // goes with the thread parked.
  static Job job;
  {
    Phone phone(KernelProfile());
    Kernel &kernel = *Kernel::Current();
    job = {kernel.Table(), kernel.Table()->Event->Create(0, FALSE, KERNEL_EVENT_AUTO_RESET), 0, "sleeper"};
    void *thread = kernel.Table()->Thread->Create(const_cast<CHAR8 *>("sleeper"), WaitAndLog, &job, 16, 8192);
    kernel.Table()->Thread->Start(thread);
    // Lets the sleeper run as far as its Wait. Without this it would be merely ready, and the test
    // would not cover tearing down a blocked thread.
    kernel.RunUntilIdle();
    EXPECT_EQ(kernel.Thread(thread).state, State::Blocked);
  }
  EXPECT_EQ(Kernel::Current(), nullptr);
  Phone phone(KernelProfile());
  ASSERT_NE(Kernel::Current(), nullptr);
  // The one thread is the boot thread. The sleeper and the call counts of the first kernel must
  // not carry over.
  EXPECT_EQ(Kernel::Current()->Threads().size(), 1u);
  EXPECT_EQ(Kernel::Current()->Calls("Event.Create"), 0u);
}

// ---- Threads ----

TEST_F(KernelTest, AThreadRunsOnlyOnceStartedAndWhenTheRunningThreadGivesWay) {
  // Static so that the thread body can reach it without a capture, since only a captureless lambda
  // converts to the plain entry pointer. It is set to 0 separately because the initialiser runs
  // once per process, not once per run of the test.
  static int runs = 0;
  runs = 0;
  // The comma operator counts the run and then returns 42, which must come back as exitStatus.
  void *thread = Thread("worker", [](void *) { return ++runs, 42; }, nullptr);
  ASSERT_NE(thread, nullptr);
  // Idling before Start shows that a created thread is not yet a candidate to run.
  kernel.RunUntilIdle();
  EXPECT_EQ(runs, 0);
  EXPECT_EQ(kernel.Thread(thread).state, State::Created);
  table().Thread->PinToCpu(thread, 0);
  EXPECT_EQ(table().Thread->Detach(thread), 0);
  // Detach and Start each work once. The second call reports a state error and changes nothing
  // that the checks below look at.
  EXPECT_EQ(table().Thread->Detach(thread), Kernel::kErrState);
  EXPECT_EQ(table().Thread->Start(thread), 0);
  EXPECT_EQ(table().Thread->Start(thread), Kernel::kErrState);
  EXPECT_EQ(runs, 0) << "started, but the boot thread has not given way";
  kernel.RunUntilIdle();
  Kernel::ThreadInfo info = kernel.Thread(thread);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(info.state, State::Finished);
  EXPECT_EQ(info.exitStatus, 42);
  EXPECT_EQ(info.cpu, 0);
  EXPECT_TRUE(info.detached);
  // The boot thread has id 0, so the first created thread gets 1.
  EXPECT_EQ(info.id, 1);
}

// A thread without an entry is refused even with no failure requested. The requested failure lasts
// until it is switched off, and the next Create then succeeds.
TEST_F(KernelTest, ThreadCreationCanFail) {
  EXPECT_EQ(table().Thread->Create(const_cast<CHAR8 *>("no entry"), nullptr, nullptr, 1, 4096), nullptr);
  kernel.SetThreadCreateFailure(true);
  EXPECT_EQ(Thread("refused", [](void *) { return 0; }, nullptr), nullptr);
  kernel.SetThreadCreateFailure(false);
  EXPECT_NE(Thread("made", [](void *) { return 0; }, nullptr), nullptr);
  // Refused calls count too: the null entry, the requested failure and the success make 3.
  EXPECT_EQ(kernel.Calls("Thread.Create"), 3u);
}

// ---- Mutexes ----

TEST_F(KernelTest, AMutexIsHandedToItsWaitersInTurn) {
  gLog.clear();
  // A name of 0 means unnamed, so this mutex is shared with no other Create.
  void *mutex = table().Mutex->Create(0);
  ASSERT_EQ(table().Mutex->Lock(mutex), 0);
  EXPECT_EQ(table().Mutex->IsOwned(mutex) & 1, 1u);
  Job first{&table(), mutex, 0, "first"};
  Job second{&table(), mutex, 0, "second"};
  StartThread("first", LockAndLog, &first);
  StartThread("second", LockAndLog, &second);
  // Both workers run until they block on the mutex held by the boot thread. They queue in the
  // order they were started, which the hand-over below depends on.
  kernel.RunUntilIdle();
  EXPECT_TRUE(gLog.empty());
  EXPECT_EQ(table().Mutex->Unlock(mutex), 0);
  EXPECT_EQ(table().Mutex->IsOwned(mutex) & 1, 0u);
  // Unlock has already made thread 1 the owner although it has not run since. The mutex is never
  // free in between, so the boot thread could not take it back ahead of the waiters.
  EXPECT_EQ(kernel.Mutex(mutex).owner, 1) << "handed straight to the first waiter";
  kernel.RunUntilIdle();
  EXPECT_EQ(gLog, (std::vector<std::string>{"first locked", "second locked"}));
  Kernel::MutexInfo info = kernel.Mutex(mutex);
  // One lock each for the boot thread, first and second. A lock that had to wait still counts
  // once, and an owner of -1 means nobody holds the mutex.
  EXPECT_EQ(info.locks, 3u);
  EXPECT_EQ(info.unlocks, 3u);
  EXPECT_EQ(info.owner, -1);
}

// The intruder reports through two channels: job.answer carries the result of its Unlock, and its
// exit status carries bit 0 of IsOwned. That bit is 0 although the mutex is held, because it tells
// whether the calling thread is the owner.
TEST_F(KernelTest, OnlyTheOwnerUnlocks) {
  static Job job;
  job = {&table(), table().Mutex->Create(0x41), 0, "intruder"};
  table().Mutex->Lock(job.object);
  void *thread = StartThread("intruder", [](void *arg) {
    Job *j = static_cast<Job *>(arg);
    j->answer = j->table->Mutex->Unlock(j->object);
    return static_cast<INT32>(j->table->Mutex->IsOwned(j->object) & 1);
  }, &job);
  kernel.RunUntilIdle();
  EXPECT_EQ(job.answer, Kernel::kErrNotOwner);
  EXPECT_EQ(kernel.Thread(thread).exitStatus, 0);
  // The refused Unlock must leave thread 0 as owner, so that its own Unlock still succeeds.
  EXPECT_EQ(kernel.Mutex(job.object).owner, 0);
  EXPECT_EQ(table().Mutex->Unlock(job.object), 0);
}

// The name is the bytes of the value, lowest first: 0x69 'i', 0x70 'p', 0x63 'c', 0x63 'c'.
// Creating a live name again returns the same pointer, whereas 0 gives a new mutex each time.
TEST_F(KernelTest, MutexesOfOneNameAreOneMutexWhileItLives) {
  void *a = table().Mutex->Create(0x63637069);  // "ipcc"
  void *b = table().Mutex->Create(0x63637069);
  void *unnamed1 = table().Mutex->Create(0);
  void *unnamed2 = table().Mutex->Create(0);
  EXPECT_EQ(a, b);
  EXPECT_NE(unnamed1, unnamed2);
  EXPECT_EQ(kernel.Mutex(a).name, "ipcc");
  table().Mutex->Destroy(a);
  void *c = table().Mutex->Create(0x63637069);
  // Destroying frees the name but not the record: a can still be queried, and the new mutex must
  // not reuse its address, or the two could not be told apart.
  EXPECT_NE(c, a);
  EXPECT_TRUE(kernel.Mutex(a).destroyed);
  EXPECT_FALSE(kernel.Mutex(c).destroyed);
}

// ---- Events ----

TEST_F(KernelTest, EventsWakeByTheirResetKindAndRescheduleOnRequest) {
  struct Row {
    const char *name;
    UINT32 flags;
    BOOLEAN reschedule;
    std::vector<std::string> beforeIdle;  // woken threads that ran before the signal returned
    std::vector<std::string> afterIdle;
    bool signalledAfter;
  } rows[] = {
      {"auto reset", KERNEL_EVENT_AUTO_RESET, FALSE, {}, {"a woke"}, false},
      {"auto reset, reschedule", KERNEL_EVENT_AUTO_RESET, TRUE, {"a woke"}, {"a woke"}, false},
      {"manual reset", 0, FALSE, {}, {"a woke", "b woke"}, true},
      {"manual reset, reschedule", 0, TRUE, {"a woke", "b woke"}, {"a woke", "b woke"}, true},
  };
  // Thread a starts first and so heads the queue. In the first row the signal returns with gLog
  // empty, idling then adds "a woke", and b stays blocked. A manual-reset event wakes both threads
  // and stays signalled.
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    gLog.clear();
    void *event = table().Event->Create(0, FALSE, row.flags);
    Job a{&table(), event, 0, "a"};
    Job b{&table(), event, 0, "b"};
    StartThread("a", WaitAndLog, &a);
    StartThread("b", WaitAndLog, &b);
    kernel.RunUntilIdle();
    EXPECT_EQ(kernel.Event(event).waiters, 2u);
    EXPECT_EQ(table().Event->Signal(event, row.reschedule), 0);
    // Checked before idling: only a signal that asks for a reschedule lets woken threads run
    // before it returns.
    EXPECT_EQ(gLog, row.beforeIdle);
    kernel.RunUntilIdle();
    EXPECT_EQ(gLog, row.afterIdle);
    EXPECT_EQ(kernel.Event(event).signalled, row.signalledAfter);
    // An auto-reset event left a waiter: the next signal is for it.
    if (kernel.Event(event).waiters > 0) {
      // This also lets b finish before its Job, a local of this pass, goes out of scope.
      table().Event->Signal(event, FALSE);
      kernel.RunUntilIdle();
      EXPECT_EQ(kernel.Event(event).waiters, 0u);
    }
  }
}

// These waits run on the boot thread with no other thread to signal, so one that blocked would
// halt the kernel as a deadlock instead of failing an expectation.
TEST_F(KernelTest, ASignalBeforeTheWaitIsKeptOnceByAnAutoResetEvent) {
  // Created already signalled, so the first Wait returns at once and uses the signal up.
  void *once = table().Event->Create(0, TRUE, KERNEL_EVENT_AUTO_RESET);
  EXPECT_EQ(table().Event->Wait(once), 0);
  EXPECT_FALSE(kernel.Event(once).signalled);
  void *open = table().Event->Create(0, FALSE, 0);
  table().Event->Signal(open, FALSE);
  EXPECT_EQ(table().Event->Wait(open), 0);
  // A second Wait passes too, because a manual-reset event stays signalled after a waiter has gone
  // through.
  EXPECT_EQ(table().Event->Wait(open), 0);
  table().Event->Destroy(open);
  EXPECT_TRUE(kernel.Event(open).destroyed);
}

// ---- Interrupts ----

struct TopHalf {
  KernelIfaceTable *table;
  void *event;
  UINT32 irq;
  // Returned by the handler. Non-zero asks that a thread it woke run before the interrupt returns.
  INT32 answer;
  int runs;
};

// Masks its own interrupt before signalling, so another raise stays pending until Done is called
// for it.
INT32 MaskAndSignal(void *context) {
  TopHalf *top = static_cast<TopHalf *>(context);
  top->runs++;
  top->table->Interrupt->Mask(top->irq);
  top->table->Event->Signal(top->event, FALSE);
  return top->answer;
}

TEST_F(KernelTest, AnInterruptRunsAtOnceWhenUnmaskedAndOtherwiseWhenDone) {
  TopHalf top{&table(), table().Event->Create(0, FALSE, KERNEL_EVENT_AUTO_RESET), 261, 0, 0};
  table().Interrupt->Register(261, MaskAndSignal, &top);
  kernel.RaiseInterrupt(261);
  EXPECT_EQ(top.runs, 0) << "a registered interrupt starts masked";
  EXPECT_TRUE(kernel.Interrupt(261).pending);
  EXPECT_EQ(table().Interrupt->Configure(261, 0, 0), 0);
  // Done unmasks the interrupt, and as one is pending the handler runs inside this call. That
  // takes runs to 1 and leaves the interrupt masked again.
  EXPECT_EQ(table().Interrupt->Done(261), 0);
  EXPECT_EQ(top.runs, 1);
  EXPECT_TRUE(kernel.Interrupt(261).masked) << "the handler masked it";
  // Masked by the handler's first run, so this raise only becomes pending and the next Done
  // delivers it.
  kernel.RaiseInterrupt(261);
  EXPECT_EQ(top.runs, 1);
  table().Interrupt->Done(261);
  EXPECT_EQ(top.runs, 2);
  Kernel::InterruptInfo info = kernel.Interrupt(261);
  EXPECT_EQ(info.raised, 2u);
  EXPECT_EQ(info.delivered, 2u);
  EXPECT_FALSE(info.pending);
  EXPECT_TRUE(info.configured);
  EXPECT_EQ(kernel.Event(top.event).signals, 2u);
}

TEST_F(KernelTest, AHandlerThatAsksForItLetsTheWokenThreadRunBeforeTheInterruptReturns) {
  for (INT32 answer : {0, 1}) {
    SCOPED_TRACE(answer);
    gLog.clear();
    TopHalf top{&table(), table().Event->Create(0, FALSE, KERNEL_EVENT_AUTO_RESET), 262, answer, 0};
    Job bottom{&table(), top.event, 0, "bottom half"};
    StartThread("IsrThr_262", WaitAndLog, &bottom);
    // Parks the bottom half in its Wait first. Otherwise the signal would find no waiter, and the
    // check on gLog would not measure the handler's answer.
    kernel.RunUntilIdle();
    // Registered anew in each pass because top is a local of the pass, and the context must not
    // point at the previous one.
    table().Interrupt->Register(262, MaskAndSignal, &top);
    // Nothing is pending here, so Done merely unmasks and the raise below is delivered at once.
    table().Interrupt->Done(262);
    kernel.RaiseInterrupt(262);
    // With answer 0 the woken thread is only ready and the log is empty. With 1 it has already run
    // inside RaiseInterrupt.
    EXPECT_EQ(gLog.size(), answer != 0 ? 1u : 0u);
    kernel.RunUntilIdle();
    EXPECT_EQ(gLog, std::vector<std::string>{"bottom half woke"});
  }
}

// ---- Locks ----

TEST_F(KernelTest, KernelLocksOfOneNameAreOneLockAndCountTheirDepth) {
  // The two inits with one name return the same pointer, and a null name gives a separate lock.
  LOCK *first = nullptr;
  LOCK *second = nullptr;
  LOCK *other = nullptr;
  ASSERT_EQ(table().Lock->RecursiveInit(const_cast<CHAR8 *>("ParsrLck"), &first), EFI_SUCCESS);
  ASSERT_EQ(table().Lock->RecursiveInit(const_cast<CHAR8 *>("ParsrLck"), &second), EFI_SUCCESS);
  ASSERT_EQ(table().Lock->Init(nullptr, &other), EFI_SUCCESS);
  EXPECT_EQ(first, second);
  EXPECT_NE(other, first);
  // The nested Acquire raises the depth without locking the mutex again: two acquires give depth 2
  // and one mutex lock. The first Release leaves thread 0 as owner, and the second unlocks the
  // mutex.
  table().Lock->Acquire(first);
  table().Lock->Acquire(second);
  EXPECT_EQ(kernel.Lock(first).depth, 2u);
  table().Lock->Release(first);
  void *mutex = kernel.Lock(first).mutex;
  EXPECT_EQ(kernel.Mutex(mutex).owner, 0);
  table().Lock->Release(first);
  EXPECT_EQ(kernel.Mutex(mutex).owner, -1);
  EXPECT_EQ(kernel.Mutex(mutex).locks, 1u);
  // Taken once more so that Destroy meets a held lock. Its mutex then shows 2 unlocks, one from
  // the last Release and one from Destroy.
  table().Lock->Acquire(first);
  table().Lock->Destroy(first);
  EXPECT_TRUE(kernel.Lock(first).destroyed);
  EXPECT_TRUE(kernel.Mutex(mutex).destroyed);
  EXPECT_EQ(kernel.Mutex(mutex).unlocks, 2u) << "destroyed while held: released first";
}

TEST_F(KernelTest, LockInitFailsOnDemand) {
  LOCK *lock = nullptr;
  // The missing output pointer is refused while no failure is requested, so this status comes from
  // the argument alone.
  EXPECT_EQ(table().Lock->Init(const_cast<CHAR8 *>("x"), nullptr), EFI_INVALID_PARAMETER);
  kernel.SetLockInitFailure(EFI_DEVICE_ERROR);
  EXPECT_EQ(table().Lock->Init(const_cast<CHAR8 *>("x"), &lock), EFI_DEVICE_ERROR);
  EXPECT_EQ(table().Lock->RecursiveInit(const_cast<CHAR8 *>("x"), &lock), EFI_DEVICE_ERROR);
  // A failed init leaves the caller's pointer untouched, here still null.
  EXPECT_EQ(lock, nullptr);
  // EFI_SUCCESS as the requested status turns the failure off.
  kernel.SetLockInitFailure(EFI_SUCCESS);
  EXPECT_EQ(table().Lock->Init(const_cast<CHAR8 *>("x"), &lock), EFI_SUCCESS);
  EXPECT_NE(lock, nullptr);
}

// ---- Ends of the boot ----

// Each runs in a child; the outcome line names what the kernel saw.
TEST(KernelDeathTest, BlocksThatCanNeverEndHaltTheBoot) {
  struct Row {
    const char *name;
    // A plain function pointer, so the bodies cannot capture. What a nested handler or thread
    // needs goes through its argument or a static.
    void (*body)(Kernel &kernel, KernelIfaceTable &table);
    const char *outcome;
  } rows[] = {
      {"a mutex locked twice by its owner",
       [](Kernel &, KernelIfaceTable &t) {
         void *m = t.Mutex->Create(0x666C6553);  // "Self"
         t.Mutex->Lock(m);
         t.Mutex->Lock(m);
       },
       "korsim: halted: kernel deadlock: thread 0 \"boot\" locks mutex \"Self\" that it already holds"},
      {"a wait for an event nobody signals",
       [](Kernel &, KernelIfaceTable &t) { t.Event->Wait(t.Event->Create(0, FALSE, KERNEL_EVENT_AUTO_RESET)); },
       "korsim: halted: kernel deadlock: no thread can run: thread 0 \"boot\" waits for event #0"},
      {"two threads that wait for each other",
       [](Kernel &kernel, KernelIfaceTable &t) {
         static Job job;
         void *a = t.Mutex->Create(0x41);
         job = {&t, t.Mutex->Create(0x42), 0, "worker"};
         t.Mutex->Lock(a);
         void *thread = t.Thread->Create(const_cast<CHAR8 *>("worker"), [](void *arg) {
           Job *j = static_cast<Job *>(arg);
           j->table->Mutex->Lock(j->object);
           // Name 0x41 is still alive, so this Create returns the boot thread's mutex "A", and the
           // worker blocks on it while holding "B".
           j->table->Mutex->Lock(j->table->Mutex->Create(0x41));
           return 0;
         }, &job, 16, 8192);
         t.Thread->Start(thread);
         // The worker must take "B" and block on "A" before the boot thread asks for "B". Without
         // this step the boot thread would get "B" unopposed and no cycle would form.
         kernel.RunUntilIdle();
         t.Mutex->Lock(job.object);
       },
       "korsim: halted: kernel deadlock: no thread can run: thread 0 \"boot\" waits for mutex \"B\" held by "
       "thread 1 \"worker\"; thread 1 \"worker\" waits for mutex \"A\" held by thread 0 \"boot\""},
      {"a handler that blocks",
       [](Kernel &kernel, KernelIfaceTable &t) {
         static KernelIfaceTable *table = &t;
         static void *event = t.Event->Create(0, FALSE, 0);
         t.Interrupt->Register(7, [](void *) { return table->Event->Wait(event); }, nullptr);
         // Unmasks the interrupt. Without it the raise would only be pending, and the handler
         // would never reach its Wait.
         t.Interrupt->Done(7);
         kernel.RaiseInterrupt(7);
       },
       "korsim: halted: kernel: thread 0 \"boot\" waits for event #0 in an interrupt handler"},
      {"a kernel lock released by a thread that does not hold it",
       [](Kernel &, KernelIfaceTable &t) {
         LOCK *lock = nullptr;
         t.Lock->Init(const_cast<CHAR8 *>("DispInit"), &lock);
         t.Lock->Release(lock);
       },
       "korsim: halted: kernel: thread 0 \"boot\" releases lock \"DispInit\" that it does not hold"},
      {"a destroyed mutex locked",
       [](Kernel &, KernelIfaceTable &t) {
         void *m = t.Mutex->Create(0);
         t.Mutex->Destroy(m);
         t.Mutex->Lock(m);
       },
       "korsim: halted: kernel: lock of destroyed mutex #0"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    // The phone is built inside the statement, so it exists only in the child and the halt ends
    // that process alone. A body that returns without halting fails the row, because the child
    // must exit with kExitHalted and print the outcome.
    EXPECT_EXIT(
        {
          Phone phone(KernelProfile());
          row.body(*Kernel::Current(), *Kernel::Current()->Table());
        },
        ::testing::ExitedWithCode(kExitHalted), ::testing::HasSubstr(row.outcome));
  }
}

}  // namespace
}  // namespace korsim
