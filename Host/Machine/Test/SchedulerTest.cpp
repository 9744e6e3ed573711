// The scheduler of virtual time: the order of due timers, the polling costs and the halt rules, on a table of
// cases; then the same rules ending a phone's boot, and an outside peer over a socketpair.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <Library/HostCpuHooks.h>

#include "Clock.h"
#include "Phone.h"
#include "TestProfiles.h"

namespace korsim {
namespace {

// A halt rule fired: the handler unwinds the case's loop.
struct Halted {
  Scheduler::HaltKind kind;
  std::string what;
  uint64_t at;
};

struct Rig {
  Clock clock{1000000};  // 1 MHz: one tick a microsecond
  std::vector<std::string> log;
  Rig() {
    Scheduler &s = clock.scheduler();
    s.SetCosts({1000, 2000, 5000});  // counter read 1 us, MMIO read 2 us, protocol call 5 us
    s.SetHaltBound(1000000);         // 1 s
    s.SetCeiling(0, 60000000);       // 60 s
    s.SetHaltHandler([this](Scheduler::HaltKind kind, const std::string &what) {
      throw Halted{kind, what, clock.Now()};
    });
  }
  Scheduler &scheduler() { return clock.scheduler(); }
  Scheduler::TimerId Logging(const std::string &name) {
    return scheduler().Add(name, [this, name](uint64_t now) { log.push_back(name + "@" + std::to_string(now)); });
  }
};

struct Case {
  const char *name;
  std::function<void(Rig &)> run;
  // What happened: the log joined by blanks, then "halted <kind> <what> @<us>" when a rule ended the run.
  std::string expected;
};

std::string RunCase(const Case &c) {
  Rig rig;
  std::string out;
  try {
    c.run(rig);
  } catch (const Halted &h) {
    out = std::string("halted ") + (h.kind == Scheduler::HaltKind::Ceiling ? "ceiling" : "nothing-can-change") +
          (h.what.empty() ? "" : " " + h.what) + " @" + std::to_string(h.at);
  }
  std::string log;
  for (const std::string &entry : rig.log) log += (log.empty() ? "" : " ") + entry;
  return log + (log.empty() || out.empty() ? "" : " | ") + out;
}

const Case kCases[] = {
    {"two models and a timer with equal deadlines run in registration order",
     [](Rig &r) {
       auto a = r.Logging("modelA"), b = r.Logging("modelB"), t = r.Logging("timer");
       r.scheduler().Arm(t, 100);
       r.scheduler().Arm(b, 100);
       r.scheduler().Arm(a, 100);
       r.scheduler().Arm(r.Logging("early"), 99);
       r.clock.Advance(200);
     },
     "early@99 modelA@100 modelB@100 timer@100"},
    {"a re-armed timer keeps its registration place",
     [](Rig &r) {
       auto a = r.Logging("a"), b = r.Logging("b");
       r.scheduler().Arm(a, 50);
       r.scheduler().Arm(b, 10);
       r.scheduler().Arm(a, 10);  // moved to b's deadline: a was registered first
       r.scheduler().Disarm(b);
       r.scheduler().Arm(b, 10);
       r.clock.Advance(10);
     },
     "a@10 b@10"},
    {"a bounded poll (500 polls of 10 us on a bit that never sets) times out and goes on",
     [](Rig &r) {
       int polls = 0;
       for (; polls < 500; polls++) {
         r.clock.Charge(Scheduler::Poll::Mmio, "MMIO", 0x1000);
         r.clock.AdvanceMicroseconds(10);
       }
       r.log.push_back("gave up after " + std::to_string(polls) + " polls @" + std::to_string(r.clock.Now()));
     },
     "gave up after 500 polls @6000"},
    {"a poll bounded by the counter ends by its own deadline, even past the halt bound",
     [](Rig &r) {
       uint64_t deadline = r.clock.Now() + 5000000;  // 5 s
       while (true) {
         r.clock.Charge(Scheduler::Poll::Mmio, "MMIO", 0x1000);
         r.clock.Charge(Scheduler::Poll::Counter, "the counter");
         if (r.clock.Counter() >= deadline) break;
       }
       r.log.push_back("timed out @" + std::to_string(r.clock.Now()));
     },
     "timed out @5000001"},
    {"an unbounded poll of something nothing can change halts after the bound",
     [](Rig &r) {
       for (;;) r.clock.Charge(Scheduler::Poll::Mmio, "MMIO", 0x1000);
     },
     "halted nothing-can-change MMIO 0x1000 @1000002"},
    {"an unbounded poll with a stall in it halts too (time passing is not progress)",
     [](Rig &r) {
       for (;;) {
         r.clock.Charge(Scheduler::Poll::ProtocolCall, "TLMM GPIO In");
         r.clock.AdvanceMicroseconds(95);
       }
     },
     "halted nothing-can-change TLMM GPIO In @1000100"},
    {"an unbounded poll is left alone while a timer that may change it is armed",
     [](Rig &r) {
       bool ready = false;
       auto t = r.scheduler().Add("device", [&](uint64_t now) {
         ready = true;
         r.log.push_back("ready@" + std::to_string(now));
       });
       r.scheduler().Arm(t, 3000000);
       while (!ready) r.clock.Charge(Scheduler::Poll::Mmio, "MMIO", 0x1000);
     },
     "ready@3000000"},
    {"a periodic timer runs into the ceiling",
     [](Rig &r) {
       uint64_t fired = 0;
       Scheduler::TimerId t = 0;
       t = r.scheduler().Add("tick", [&](uint64_t now) {
         fired++;
         r.scheduler().Arm(t, now + 10000);  // every 10 ms
       });
       r.scheduler().Arm(t, 10000);
       for (;;) r.clock.AdvanceMicroseconds(1000000);
     },
     "halted ceiling @60010000"},
};

TEST(SchedulerTest, OrderPollsAndHaltRules) {
  for (const Case &c : kCases) {
    EXPECT_EQ(RunCase(c), c.expected) << c.name;
  }
}

TEST(SchedulerTest, RemovedTimersNeverRunAndIdsAreNotReused) {
  Rig rig;
  auto a = rig.Logging("a");
  rig.scheduler().Arm(a, 5);
  rig.scheduler().Remove(a);
  auto b = rig.Logging("b");
  EXPECT_NE(a, b);
  rig.scheduler().Arm(b, 5);
  rig.clock.Advance(10);
  EXPECT_EQ(rig.log, std::vector<std::string>{"b@5"});
  EXPECT_THROW(rig.scheduler().Arm(a, 20), std::logic_error);
}

// An outside peer: while its socket is open nothing halts, and Wait serves it in real time.
TEST(SchedulerTest, AnOutsidePeerCanChangeStateAndIsWaitedForInRealTime) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  Rig rig;
  std::string heard;
  int peer = rig.scheduler().AddPeer(fds[0], [&] {
    char buf[16];
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n > 0) heard.append(buf, static_cast<size_t>(n));
  });
  // Polling past the bound does not halt while the peer may still answer.
  for (int i = 0; i < 600000; i++) rig.clock.Charge(Scheduler::Poll::Mmio, "MMIO", 0x1000);
  EXPECT_FALSE(rig.scheduler().Wait(rig.clock.Now(), 10)) << "nothing was sent yet: the wait times out";
  ASSERT_EQ(write(fds[1], "ready", 5), 5);
  EXPECT_TRUE(rig.scheduler().Wait(rig.clock.Now(), 1000));
  EXPECT_EQ(heard, "ready");
  EXPECT_EQ(rig.scheduler().LastProgress(), rig.clock.Now()) << "data from the peer is progress";
  // Once the peer is gone, the same poll halts after the bound.
  rig.scheduler().RemovePeer(peer);
  close(fds[0]);
  close(fds[1]);
  EXPECT_THROW(
      {
        for (;;) rig.clock.Charge(Scheduler::Poll::Mmio, "MMIO", 0x1000);
      },
      Halted);
}

// On a phone the rules end the boot as halted, exit status 4, naming what was polled.
TEST(SchedulerDeathTest, APhoneThatPollsARegisterNothingChangesHalts) {
  EXPECT_EXIT(
      {
        Phone phone(testing::BarePhone());
        phone.SetOutcomeStream(stderr);
        for (;;) HostCpuMmioRead(0x0C264000, 4);
      },
      ::testing::ExitedWithCode(kExitHalted), "korsim: halted: the boot polls MMIO 0xC264000 and nothing can change it");
}

TEST(SchedulerDeathTest, APhoneThatRunsPastItsTimeLimitHalts) {
  EXPECT_EXIT(
      {
        Profile profile = testing::BarePhone();
        profile.timeLimitMs = 2000;
        Phone phone(profile);
        phone.SetOutcomeStream(stderr);
        for (;;) phone.core().BootServices()->Stall(1000);
      },
      ::testing::ExitedWithCode(kExitHalted), "korsim: halted: virtual time limit reached\n");
}

// Reads cost their time (costs below a tick add up exactly); writes cost nothing.
TEST(SchedulerTest, APhoneChargesTheReadsOfImagesAndNotTheirWrites) {
  Phone phone(testing::BarePhone());
  Clock &clock = phone.clock();
  uint64_t before = clock.Now();
  for (int i = 0; i < 1000; i++) (void)HostCpuReadCounter();
  EXPECT_EQ(clock.Now() - before, clock.MicrosecondsToTicks(1000 * clock.scheduler().costs().counterReadNs / 1000));
  before = clock.Now();
  for (int i = 0; i < 1000; i++) (void)HostCpuMmioRead(0x0C264000, 4);
  EXPECT_EQ(clock.Now() - before, clock.MicrosecondsToTicks(1000 * clock.scheduler().costs().mmioReadNs / 1000));
  before = clock.Now();
  HostCpuMmioWrite(0x0C264000, 4, 1);
  EXPECT_EQ(clock.Now(), before);
  EXPECT_EQ(clock.scheduler().LastProgress(), before);
}

}  // namespace
}  // namespace korsim
