// The kernel-interface binding, the wrappers' answers and named locks over the simulated phone's kernel.
#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <Library/LockLib.h>
#include <Library/VxIfaceTable.h>

#include "ImageLibraries.h"
#include "Kernel.h"
#include "Phone.h"
#include "TestProfiles.h"

namespace korsim {
namespace {

constexpr const char *kOlderMessage = "Running on older version, using local lib for Locks\r\n";

// A bare phone whose kernel hands over its table by the given route ("protocol", "hob" or "none"),
// with the given version and with or without lock operations.
Profile KernelProfile(const std::string &delivery, uint64_t version, bool lockOps) {
  Profile profile = testing::BarePhone();
  KernelOf(profile).delivery = delivery;
  KernelOf(profile).version = version;
  KernelOf(profile).lockOps = lockOps;
  return profile;
}

// A phone and the libraries of a freshly loaded image on it: its globals start unbound, as in a new image.
struct Image {
  // The table pointer is a process-wide global that would keep the previous test's value, so it is
  // cleared before the constructor runs. With construct false the test can arrange the phone first
  // and bind later. The constructor must succeed even when the phone delivers no table.
  explicit Image(const Profile &profile, bool construct = true) : phone(profile) {
    gVxIfaceTable = NULL;
    testing::BindImageLibraries(phone);
    if (construct) {
      EXPECT_EQ(VxIfaceTableConstructor(phone.PhoneHandle(), phone.SystemTable()), EFI_SUCCESS);
    }
  }
  Kernel &kernel() { return *Kernel::Current(); }
  size_t Count(const std::string &text) const {
    size_t count = 0;
    // Each search resumes one character after the last hit, so overlapping matches count too: "aa"
    // is found twice in "aaa".
    for (size_t at = phone.Serial().find(text); at != std::string::npos; at = phone.Serial().find(text, at + 1)) {
      count++;
    }
    return count;
  }
  Phone phone;
};

// ---- Binding ----

TEST(VxIfaceTable, BindsFromTheProtocolElseFromTheHob) {
  struct Row {
    const char *delivery;
    bool bound;
  } rows[] = {{"protocol", true}, {"hob", true}, {"none", false}};
  for (const Row &row : rows) {
    SCOPED_TRACE(row.delivery);
    Image image(KernelProfile(row.delivery, 0x10005, true));
    // With delivery "none" the kernel still exists and has a table, but the image must not find
    // it.
    EXPECT_EQ(gVxIfaceTable, row.bound ? image.kernel().Table() : nullptr);
    // Asked after the constructor has run, so in the first two rows a table is already bound, and
    // the answer must be TRUE whichever way it came.
    EXPECT_EQ(GetKernelIfaceFromHob(), row.bound);
  }
}

TEST(VxIfaceTable, AProtocolWithoutAnInterfaceFallsBackToTheHob) {
  // Construction is held back so that the empty protocol is in place before binding starts.
  Image image(KernelProfile("hob", 0x10005, true), false);
  EFI_HANDLE handle = nullptr;
  ASSERT_EQ(image.phone.SystemTable()->BootServices->InstallProtocolInterface(&handle, &gKernelIfaceProtocolGuid,
                                                                             EFI_NATIVE_INTERFACE, nullptr),
            EFI_SUCCESS);
  // Locating the protocol is not enough: its interface is NULL here, so the table has to come from
  // the HOB.
  EXPECT_EQ(VxIfaceTableConstructor(image.phone.PhoneHandle(), image.phone.SystemTable()), EFI_SUCCESS);
  EXPECT_EQ(gVxIfaceTable, image.kernel().Table());
}

TEST(VxIfaceTable, BoundOnceForTheImage) {
  Image image(KernelProfile("protocol", 0x10005, true));
  ASSERT_EQ(gVxIfaceTable, image.kernel().Table());
  // Another table turns up later in both places: the bound one stays.
  static KernelIfaceTable other = {0x20000};
  // The HOB carries the table's address as a 64-bit value, so the data passed below is this
  // variable and not the table.
  uint64_t address = reinterpret_cast<uintptr_t>(&other);
  image.phone.hobs().AddGuidHob(gKernelIfaceHobGuid, &address, sizeof(address));
  EFI_HANDLE handle = nullptr;
  image.phone.SystemTable()->BootServices->InstallProtocolInterface(&handle, &gKernelIfaceProtocolGuid,
                                                                   EFI_NATIVE_INTERFACE, &other);
  // Both routes are tried again with the other table on offer. They report success and leave the
  // first binding alone.
  EXPECT_TRUE(GetKernelIfaceFromHob());
  EXPECT_EQ(VxIfaceTableConstructor(image.phone.PhoneHandle(), image.phone.SystemTable()), EFI_SUCCESS);
  EXPECT_EQ(gVxIfaceTable, image.kernel().Table());
}

// ---- Wrappers ----

TEST(LockLibWrappers, WithoutATableTheCreatorsAnswerNullAndTheOthersTheirNeutralAnswer) {
  // The kernel runs but does not publish its table, so its call counters can show that nothing
  // slipped through.
  Image image(KernelProfile("none", 0x10005, true));
  ASSERT_EQ(gVxIfaceTable, nullptr);
  // Only lends a non-null address for a handle; without a table the wrappers do not pass it on.
  int dummy = 0;
  // Statuses, BOOLEANs and pointers are all widened to int64_t so that one table can hold them: -3
  // is the wrappers' LOCK_LIB_NO_KERNEL, and a NULL pointer reads as 0.
  struct Row {
    const char *name;
    std::function<int64_t()> call;
    int64_t answer;
  } rows[] = {
      {"KernelMutexLock", [&] { return KernelMutexLock(&dummy); }, -3},
      {"KernelMutexUnlock", [&] { return KernelMutexUnlock(&dummy); }, -3},
      {"KernelThreadStart", [&] { return KernelThreadStart(&dummy); }, -3},
      {"KernelInterruptMask", [] { return KernelInterruptMask(261); }, -3},
      {"KernelInterruptDone", [] { return KernelInterruptDone(261); }, -3},
      {"KernelInterruptConfigure", [] { return KernelInterruptConfigure(261, 0, 0); }, -3},
      {"KernelEventWait", [&] { return KernelEventWait(&dummy); }, -3},
      {"KernelEventSignal", [&] { return KernelEventSignal(&dummy, FALSE); }, -3},
      {"KernelThreadOp11", [&] { return KernelThreadOp11(&dummy); }, -3},
      {"KernelMutexIsOwned", [&] { return KernelMutexIsOwned(&dummy); }, FALSE},
      {"KernelMutexCreate", [] { return (int64_t)(uintptr_t)KernelMutexCreate(0x41); }, 0},
      {"KernelThreadCreate",
       [] { return (int64_t)(uintptr_t)KernelThreadCreate((CHAR8 *)"t", [](VOID *) { return 0; }, nullptr, 1, 4096); },
       0},
      {"KernelEventCreate", [] { return (int64_t)(uintptr_t)KernelEventCreate(0, FALSE, 1); }, 0},
      {"LocalLockCreate", [] { return (int64_t)(uintptr_t)LocalLockCreate((CHAR8 *)"x"); }, 0},
  };
  for (const Row &row : rows) {
    EXPECT_EQ(row.call(), row.answer) << row.name;
  }
  // The operations without an answer do nothing, and the kernel (present but unpublished) saw nothing.
  KernelInterruptRegister(261, [](VOID *) { return 0; }, nullptr);
  KernelThreadOp7(&dummy, 0);
  KernelEventOp1(&dummy);
  KernelMutexDestroy(&dummy);
  for (const char *operation : {"Interrupt.Register", "Thread.PinToCpu", "Event.Destroy", "Mutex.Destroy",
                                "Mutex.Create", "Thread.Create", "Event.Create"}) {
    EXPECT_EQ(image.kernel().Calls(operation), 0u) << operation;
  }
}

TEST(LockLibWrappers, InterruptConfigureNeedsAVersionAbove0x10000) {
  // The limit is exclusive: 0x10000 is still refused with -7 and 0x10001 is the first version to
  // reach the kernel. The calls column shows that a refusal comes from the wrapper, before the
  // kernel is asked.
  struct Row {
    uint64_t version;
    INT32 answer;
    uint64_t calls;
  } rows[] = {{0x10000, -7, 0}, {0x0FFFF, -7, 0}, {0x10001, 0, 1}};
  for (const Row &row : rows) {
    SCOPED_TRACE(row.version);
    Image image(KernelProfile("protocol", row.version, true));
    EXPECT_EQ(KernelInterruptConfigure(261, 1, 0), row.answer);
    EXPECT_EQ(image.kernel().Calls("Interrupt.Configure"), row.calls);
    EXPECT_EQ(image.kernel().Interrupt(261).configured, row.calls == 1);
  }
}

// Follows a thread, an event, an interrupt and a mutex through the wrappers and compares the
// kernel's own record with the arguments given. This also shows what the numbered wrappers do.
TEST(LockLibWrappers, CallsReachTheKernelWithTheirArguments) {
  Image image(KernelProfile("hob", 0x10005, true));
  Kernel &kernel = image.kernel();
  static int worked;
  // Set again on each run because a static keeps its value when the test is repeated in one
  // process.
  worked = 0;
  VOID *thread =
      KernelThreadCreate((CHAR8 *)"IsrThr_261", [](VOID *arg) { return *(int *)arg = 5; }, &worked, 27, 4096);
  ASSERT_NE(thread, nullptr);
  // Shows up below as info.cpu being 0.
  KernelThreadOp7(thread, 0);
  // Shows up below as info.detached.
  EXPECT_EQ(KernelThreadOp11(thread), 0);
  EXPECT_EQ(KernelThreadStart(thread), 0);
  // The thread body gets its turn here, so its exit state and the 5 it writes are checked only
  // afterwards.
  kernel.RunUntilIdle();
  Kernel::ThreadInfo info = kernel.Thread(thread);
  EXPECT_EQ(info.name, "IsrThr_261");
  EXPECT_EQ(info.priority, 27u);
  EXPECT_EQ(info.stackSize, 4096u);
  EXPECT_EQ(info.cpu, 0);
  EXPECT_TRUE(info.detached);
  EXPECT_EQ(info.state, Kernel::ThreadState::Finished);
  EXPECT_EQ(worked, 5);

  VOID *event = KernelEventCreate(0, FALSE, KERNEL_EVENT_AUTO_RESET);
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(KernelEventSignal(event, FALSE), 0);
  EXPECT_TRUE(kernel.Event(event).signalled);
  // The event is already signalled, so the wait returns, and being auto-reset the event is left
  // unsignalled.
  EXPECT_EQ(KernelEventWait(event), 0);
  EXPECT_FALSE(kernel.Event(event).signalled);
  KernelEventOp1(event);
  EXPECT_TRUE(kernel.Event(event).destroyed);

  static int interrupts;
  interrupts = 0;
  // The comma expression bumps the counter through the context pointer and then returns 0.
  KernelInterruptRegister(261, [](VOID *context) { return ++*(int *)context, 0; }, &interrupts);
  EXPECT_EQ(KernelInterruptDone(261), 0);
  kernel.RaiseInterrupt(261);
  EXPECT_EQ(KernelInterruptMask(261), 0);
  // Raised while masked: the handler does not run, so the count stays at 1 and the interrupt is
  // left pending.
  kernel.RaiseInterrupt(261);
  EXPECT_EQ(interrupts, 1);
  EXPECT_TRUE(kernel.Interrupt(261).pending);

  VOID *mutex = KernelMutexCreate(0);
  EXPECT_FALSE(KernelMutexIsOwned(mutex)) << "only bit 0 of the kernel's answer counts";
  EXPECT_EQ(KernelMutexLock(mutex), 0);
  EXPECT_TRUE(KernelMutexIsOwned(mutex));
  EXPECT_EQ(KernelMutexUnlock(mutex), 0);
  KernelMutexDestroy(mutex);
  // The kernel keeps its record of a destroyed mutex, so the handle can still be looked up.
  EXPECT_TRUE(kernel.Mutex(mutex).destroyed);
}

// ---- Which lock ----

enum class Impl { Kernel, Local, None };

TEST(NamedLocks, TheTableDecidesBetweenKernelLocksAndLocalLocks) {
  // Each row gives one kind of table and the outcome of both init calls on it. The words column is
  // the table's length: the lock operations are word 11 counted from 0, so a table that has that
  // word is 12 long and one that ends before it is 11. A 12-word table may still hold no
  // operations there, and then only the plain lock falls back to a local one.
  struct Row {
    const char *name;
    const char *delivery;
    uint64_t version;
    bool lockOps;
    EFI_STATUS lockInit;
    Impl lock;
    EFI_STATUS recursiveInit;
    Impl recursive;
    size_t words;
  } rows[] = {
      {"older version with lock operations", "protocol", 0x10004, true, EFI_SUCCESS, Impl::Local, EFI_SUCCESS,
       Impl::Local, 12},
      // An older table ends before the lock-operations word: it is not read (the sanitizer build would see it).
      {"older version without the lock word", "protocol", 0x10004, false, EFI_SUCCESS, Impl::Local, EFI_SUCCESS,
       Impl::Local, 11},
      {"lock version without lock operations", "hob", 0x10005, false, EFI_SUCCESS, Impl::Local, EFI_UNSUPPORTED,
       Impl::None, 12},
      {"lock version", "protocol", 0x10005, true, EFI_SUCCESS, Impl::Kernel, EFI_SUCCESS, Impl::Kernel, 12},
      {"newer version", "hob", 0x20000, true, EFI_SUCCESS, Impl::Kernel, EFI_SUCCESS, Impl::Kernel, 12},
      {"no table", "none", 0x10005, true, EFI_UNSUPPORTED, Impl::None, EFI_UNSUPPORTED, Impl::None, 12},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    Image image(KernelProfile(row.delivery, row.version, row.lockOps));
    Kernel &kernel = image.kernel();
    ASSERT_EQ(kernel.TableWords(), row.words);
    // Starts as a non-null marker, so a NULL afterwards proves that the init call wrote the
    // pointer.
    LOCK *locks[2] = {reinterpret_cast<LOCK *>(1), reinterpret_cast<LOCK *>(1)};
    EXPECT_EQ(LockInit((CHAR8 *)"Plain", &locks[0]), row.lockInit);
    EXPECT_EQ(RecursiveLockInit((CHAR8 *)"Nested", &locks[1]), row.recursiveInit);
    Impl expected[2] = {row.lock, row.recursive};
    // A recursive init must go to the kernel's separate recursive operation, hence two counters.
    EXPECT_EQ(kernel.Calls("Lock.Init"), row.lock == Impl::Kernel ? 1u : 0u);
    EXPECT_EQ(kernel.Calls("Lock.RecursiveInit"), row.recursive == Impl::Kernel ? 1u : 0u);
    size_t local = 0;
    for (int i = 0; i < 2; i++) {
      SCOPED_TRACE(i == 0 ? "LockInit" : "RecursiveLockInit");
      if (expected[i] == Impl::None) {
        EXPECT_EQ(locks[i], nullptr);
        continue;
      }
      ASSERT_NE(locks[i], nullptr);
      void *mutex = nullptr;
      if (expected[i] == Impl::Local) {
        local++;
        LocalLock *lock = reinterpret_cast<LocalLock *>(locks[i]);
        EXPECT_EQ(lock->Signature, LOCAL_LOCK_SIGNATURE);
        // Both names are non-empty, so each local lock carries the named flag; only the second is
        // recursive as well.
        EXPECT_EQ(lock->Flags, LOCAL_LOCK_NAMED | (i == 1 ? LOCAL_LOCK_RECURSIVE : 0));
        mutex = lock->Mutex;
      } else {
        mutex = kernel.Lock(locks[i]).mutex;
        EXPECT_EQ(kernel.Lock(locks[i]).recursive, i == 1);
      }
      // The lock is used through the implementation that made it.
      uint64_t kernelAcquires = kernel.Calls("Lock.Acquire");
      LockAcquire(locks[i]);
      // Owner 0 is the thread running the test, and -1 means that nobody holds the mutex.
      EXPECT_EQ(kernel.Mutex(mutex).owner, 0);
      LockRelease(locks[i]);
      EXPECT_EQ(kernel.Mutex(mutex).owner, -1);
      EXPECT_EQ(kernel.Mutex(mutex).locks, 1u);
      // Taken as a difference, since the second lock's turn starts with the first one's acquire
      // already counted.
      EXPECT_EQ(kernel.Calls("Lock.Acquire") - kernelAcquires, expected[i] == Impl::Kernel ? 1u : 0u);
    }
    // The notice is printed once for each local lock: twice on an older table, once where only the
    // plain lock is local.
    EXPECT_EQ(image.Count(kOlderMessage), local);
  }
}

TEST(NamedLocks, ANullLockPointerIsRefusedBeforeAnythingElse) {
  // With "none" the order of checks shows: were the table looked at first, the answer would be
  // EFI_UNSUPPORTED.
  for (const char *delivery : {"protocol", "none"}) {
    Image image(KernelProfile(delivery, 0x10005, true));
    EXPECT_EQ(LockInit((CHAR8 *)"x", nullptr), EFI_INVALID_PARAMETER);
    EXPECT_EQ(RecursiveLockInit((CHAR8 *)"x", nullptr), EFI_INVALID_PARAMETER);
    EXPECT_EQ(image.kernel().Calls("Lock.Init") + image.kernel().Calls("Lock.RecursiveInit"), 0u);
  }
}

TEST(NamedLocks, AFailedKernelLockInitIsReportedAndReturnedWithoutFallback) {
  for (bool recursive : {false, true}) {
    SCOPED_TRACE(recursive ? "RecursiveLockInit" : "LockInit");
    Image image(KernelProfile("protocol", 0x10005, true));
    // The table is new enough and carries lock operations, so the failure comes from the kernel's
    // own init.
    image.kernel().SetLockInitFailure(EFI_OUT_OF_RESOURCES);
    LOCK *lock = reinterpret_cast<LOCK *>(1);
    EFI_STATUS status =
        recursive ? RecursiveLockInit((CHAR8 *)"DispInit", &lock) : LockInit((CHAR8 *)"DispInit", &lock);
    EXPECT_EQ(status, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(lock, nullptr);
    // Compares the whole serial output, which also rules out the notice about local locks.
    EXPECT_EQ(image.phone.Serial(), "Lockinit failed Out of Resources\r\n");
    EXPECT_TRUE(image.kernel().Mutexes().empty()) << "no local lock is tried";
  }
}

// ---- The same behaviour through kernel locks and local locks ----

struct Worker {
  LOCK *lock = nullptr;
  std::vector<std::string> *log = nullptr;
};

// Writes to the log only while holding the lock, so an empty log means the worker has not got in.
// The 7 is looked up later as the thread's exit status.
INT32 TakeTheLockOnce(VOID *arg) {
  Worker *worker = static_cast<Worker *>(arg);
  LockAcquire(worker->lock);
  worker->log->push_back("worker has the lock");
  LockRelease(worker->lock);
  return 7;
}

// Runs each test twice, once with kernel locks and once with local ones, to hold both to the same
// observable behaviour.
class SameBehaviour : public ::testing::TestWithParam<Impl> {
 protected:
  Profile ImplProfile() const {
    // The local lock on a table that carries lock operations it is too old to use.
    return GetParam() == Impl::Kernel ? KernelProfile("protocol", 0x10005, true)
                                      : KernelProfile("protocol", 0x10004, true);
  }
  void ExpectUsedImplementation(Kernel &kernel) {
    // Local locks never pass through the kernel's Lock.Acquire, so its counter tells which
    // implementation did the work. This guards against both runs using the same one.
    EXPECT_EQ(kernel.Calls("Lock.Acquire") > 0, GetParam() == Impl::Kernel);
  }
};

TEST_P(SameBehaviour, ALockOfTheSameNameContendsAndOthersDoNot) {
  // The test holds the first lock while a worker takes the second. Locks of one name share a mutex
  // and contend; unnamed ones each get their own. "ParserLockA" and "ParserLockB" are both cut to
  // "ParserLo" and so contend as well.
  struct Row {
    const char *first;
    const char *second;
    bool recursive;
    bool contends;
  } rows[] = {
      {"Shared", "Shared", false, true},
      {"Shared", "Shared", true, true},
      {"First", "Second", false, false},
      {nullptr, nullptr, false, false},
      {nullptr, nullptr, true, false},
      // Only 8 characters name the lock.
      {"ParserLockA", "ParserLockB", false, true},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(std::string(row.first ? row.first : "(unnamed)") + " / " + (row.second ? row.second : "(unnamed)") +
                 (row.recursive ? " recursive" : ""));
    Image image(ImplProfile());
    // Both functions have the same signature, so one pointer serves every row.
    auto init = row.recursive ? RecursiveLockInit : LockInit;
    LOCK *mine = nullptr;
    LOCK *theirs = nullptr;
    ASSERT_EQ(init((CHAR8 *)row.first, &mine), EFI_SUCCESS);
    ASSERT_EQ(init((CHAR8 *)row.second, &theirs), EFI_SUCCESS);
    std::vector<std::string> log;
    Worker worker{theirs, &log};
    // Taken before the worker starts, so a shared mutex is already held when the worker asks for
    // it.
    LockAcquire(mine);
    VOID *thread = KernelThreadCreate((CHAR8 *)"worker", TakeTheLockOnce, &worker, 16, 8192);
    ASSERT_EQ(KernelThreadStart(thread), 0);
    image.kernel().RunUntilIdle();
    // Idle means that no thread can go on: the worker has either finished or is stuck on the mutex
    // held here.
    EXPECT_EQ(image.kernel().Thread(thread).state,
              row.contends ? Kernel::ThreadState::Blocked : Kernel::ThreadState::Finished);
    EXPECT_EQ(log.size(), row.contends ? 0u : 1u);
    // Frees a blocked worker; where there was no contention it has already finished and nothing
    // more happens to it.
    LockRelease(mine);
    image.kernel().RunUntilIdle();
    EXPECT_EQ(image.kernel().Thread(thread).state, Kernel::ThreadState::Finished);
    EXPECT_EQ(image.kernel().Thread(thread).exitStatus, 7);
    // In both cases the worker entered exactly once by the end.
    EXPECT_EQ(log, std::vector<std::string>{"worker has the lock"});
    ExpectUsedImplementation(image.kernel());
  }
}

TEST_P(SameBehaviour, ARecursiveLockIsLeftOnlyAtItsLastRelease) {
  Image image(ImplProfile());
  LOCK *lock = nullptr;
  ASSERT_EQ(RecursiveLockInit((CHAR8 *)"Depth", &lock), EFI_SUCCESS);
  std::vector<std::string> log;
  Worker worker{lock, &log};
  LockAcquire(lock);
  // Second level by the same thread; a lock that did not count nesting would be stuck here.
  LockAcquire(lock);
  VOID *thread = KernelThreadCreate((CHAR8 *)"worker", TakeTheLockOnce, &worker, 16, 8192);
  ASSERT_EQ(KernelThreadStart(thread), 0);
  std::vector<Kernel::ThreadState> seen;
  // The worker's state is sampled before each release and once after the loop: blocked at depth 2,
  // blocked at depth 1, finished at depth 0.
  for (int release = 0; release < 2; release++) {
    image.kernel().RunUntilIdle();
    seen.push_back(image.kernel().Thread(thread).state);
    LockRelease(lock);
  }
  image.kernel().RunUntilIdle();
  seen.push_back(image.kernel().Thread(thread).state);
  EXPECT_EQ(seen, (std::vector<Kernel::ThreadState>{Kernel::ThreadState::Blocked, Kernel::ThreadState::Blocked,
                                                     Kernel::ThreadState::Finished}));
  std::vector<Kernel::MutexInfo> mutexes = image.kernel().Mutexes();
  ASSERT_EQ(mutexes.size(), 1u);
  EXPECT_EQ(mutexes[0].name, "Depth");
  // Three acquires reach the lock but only two reach the mutex, since the nested one is merely
  // counted.
  EXPECT_EQ(mutexes[0].locks, 2u) << "once by the boot thread, once by the worker";
  EXPECT_EQ(mutexes[0].unlocks, 2u);
  ExpectUsedImplementation(image.kernel());
}

INSTANTIATE_TEST_SUITE_P(Locks, SameBehaviour, ::testing::Values(Impl::Kernel, Impl::Local),
                         [](const ::testing::TestParamInfo<Impl> &info) {
                           // Gives the two runs readable names in place of an index.
                           return info.param == Impl::Kernel ? "KernelLocks" : "LocalLocks";
                         });

// ---- The local lock ----

TEST(LocalLock, RecursionTouchesTheMutexOnlyAtTheOutermostLevel) {
  // This table offers kernel locks, but the LocalLock functions do not look at it, so the local
  // lock can be tested here directly.
  Image image(KernelProfile("protocol", 0x10005, true));
  LocalLock *lock = LocalRecursiveLockCreate((CHAR8 *)"Depth");
  ASSERT_NE(lock, nullptr);
  EXPECT_EQ(lock->Flags, LOCAL_LOCK_RECURSIVE | LOCAL_LOCK_NAMED);
  LocalLockAcquire(lock);
  LocalLockAcquire(lock);
  EXPECT_EQ(lock->Depth, 2u);
  LocalLockRelease(lock);
  // The first of two releases only lowers Depth from 2 to 1.
  EXPECT_EQ(image.kernel().Mutex(lock->Mutex).owner, 0) << "still held at depth 1";
  LocalLockRelease(lock);
  Kernel::MutexInfo mutex = image.kernel().Mutex(lock->Mutex);
  EXPECT_EQ(mutex.locks, 1u);
  EXPECT_EQ(mutex.unlocks, 1u);
  EXPECT_EQ(mutex.owner, -1);
  EXPECT_EQ(lock->Depth, 0u);
  // MaxDepth and NestCount are records and stay after the release, while Depth goes back to 0.
  EXPECT_EQ(lock->MaxDepth, 2u);
  EXPECT_EQ(lock->NestCount, 1u);
  LocalLockDestroy(lock);
}

TEST(LocalLock, NamesArePackedIntoTheMutexName) {
  // The first character sits in the lowest byte, so "DispInit" reads backwards in the number: 0x44
  // is 'D' at the bottom and 0x74 is 't' at the top. Characters after the eighth are dropped, and
  // both the empty name and NULL pack to 0.
  struct Row {
    const char *name;
    uint64_t packed;
    const char *kept;
  } rows[] = {
      {"DispInit", 0x74696E4970736944, "DispInit"},
      {"ABCDEFGHIJKL", 0x4847464544434241, "ABCDEFGH"},
      {"ipcc", 0x63637069, "ipcc"},
      {"", 0, ""},
      {nullptr, 0, ""},
  };
  Image image(KernelProfile("protocol", 0x10005, true));
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name ? row.name : "(null)");
    LocalLock *lock = LocalLockCreate((CHAR8 *)row.name);
    ASSERT_NE(lock, nullptr);
    Kernel::MutexInfo mutex = image.kernel().Mutex(lock->Mutex);
    EXPECT_EQ(mutex.packedName, row.packed);
    EXPECT_EQ(mutex.name, row.kept);
    // A packed value of 0 leaves the named flag off, so the empty name makes an unnamed lock.
    EXPECT_EQ(lock->Flags, row.packed != 0 ? LOCAL_LOCK_NAMED : 0u);
    EXPECT_EQ(lock->Signature, 0x6B636F4Cu);
  }
}

TEST(LocalLock, DestroyReleasesAndDestroysOnlyAnUnnamedMutex) {
  // An unnamed mutex goes away with its lock, after an unlock if the caller held it. A named one
  // is left exactly as it was: in the "Kept" row that is held, it is still owned by thread 0 with
  // no unlock counted.
  struct Row {
    const char *name;
    bool recursive;
    bool held;
    bool destroyed;
    uint64_t unlocks;
    int owner;
  } rows[] = {
      {nullptr, false, true, true, 1, -1},
      {nullptr, true, true, true, 1, -1},
      {nullptr, false, false, true, 0, -1},
      {"Kept", false, true, false, 0, 0},
      {"Kept", false, false, false, 0, -1},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(std::string(row.name ? row.name : "(unnamed)") + (row.held ? " held" : "") +
                 (row.recursive ? " recursive" : ""));
    Image image(KernelProfile("protocol", 0x10005, true));
    LocalLock *lock = row.recursive ? LocalRecursiveLockCreate((CHAR8 *)row.name) : LocalLockCreate((CHAR8 *)row.name);
    ASSERT_NE(lock, nullptr);
    // Copied out first, because LocalLockDestroy frees the record that holds it.
    VOID *handle = lock->Mutex;
    if (row.held) {
      LocalLockAcquire(lock);
    }
    LocalLockDestroy(lock);
    Kernel::MutexInfo mutex = image.kernel().Mutex(handle);
    EXPECT_EQ(mutex.destroyed, row.destroyed);
    EXPECT_EQ(mutex.unlocks, row.unlocks);
    EXPECT_EQ(mutex.owner, row.owner);
  }
}

// A bad recursive release is an assertion that switches the phone off. The alarm ends a child that would
// hang instead.
TEST(LocalLockDeathTest, ABadRecursiveReleaseAsserts) {
  // Each row reaches a different assertion. Without an acquire, the ownership check fails. With
  // the mutex locked behind the lock's back, ownership holds but Depth is still 0, so the second
  // check fails.
  struct Row {
    const char *name;
    bool lockTheMutexDirectly;
    const char *expression;
  } rows[] = {
      {"not held", false, "HeldByCaller"},
      {"held at depth 0", true, "Lock->Depth > 0"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    // The body runs in a child process, so the power-off ends only that child. Version 0x10004
    // makes RecursiveLockInit give a local lock.
    EXPECT_EXIT(
        {
          alarm(10);
          Image image(KernelProfile("protocol", 0x10004, true));
          LOCK *lock = nullptr;
          RecursiveLockInit((CHAR8 *)"Nested", &lock);
          if (row.lockTheMutexDirectly) {
            // Goes around LocalLockAcquire, which would have set Depth to 1.
            KernelMutexLock(reinterpret_cast<LocalLock *>(lock)->Mutex);
          }
          LockRelease(lock);
        },
        ::testing::ExitedWithCode(kExitPoweredOff),
        std::string("korsim: powered off: ASSERT Library/LockLib/LockLib\\.cpp \\+[0-9]+: ") + row.expression);
  }
}

// The lock is static because a lambda used as a plain thread entry cannot capture locals. Depth is
// 1 when the intruder releases, so the depth check would pass and only the ownership check stops
// it.
TEST(LocalLockDeathTest, ReleaseByAThreadThatDoesNotHoldTheLockAsserts) {
  EXPECT_EXIT(
      {
        alarm(10);
        Image image(KernelProfile("protocol", 0x10004, true));
        static LOCK *lock = nullptr;
        RecursiveLockInit((CHAR8 *)"Nested", &lock);
        LockAcquire(lock);
        VOID *thread = KernelThreadCreate((CHAR8 *)"intruder", [](VOID *) { LockRelease(lock); return 0; }, nullptr,
                                          16, 8192);
        KernelThreadStart(thread);
        image.kernel().RunUntilIdle();
      },
      ::testing::ExitedWithCode(kExitPoweredOff),
      "korsim: powered off: ASSERT Library/LockLib/LockLib\\.cpp \\+[0-9]+: HeldByCaller");
}

}  // namespace
}  // namespace korsim
