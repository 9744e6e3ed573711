// The virtual performance counter: conversions, wrapping, and how Advance walks listener deadlines.
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <stdexcept>
#include <vector>

#include "Clock.h"

namespace korsim {
namespace {

struct ConversionCase {
  uint64_t frequency;
  uint64_t us;
  uint64_t ticks;   // us converted (rounded up)
  uint64_t backUs;  // ticks converted back (rounded down)
};

void PrintTo(const ConversionCase &c, std::ostream *os) { *os << c.us << " us at " << c.frequency << " Hz"; }

class ClockConversion : public ::testing::TestWithParam<ConversionCase> {};

TEST_P(ClockConversion, RoundsWaitsUpAndTimesDown) {
  const ConversionCase &c = GetParam();
  Clock clock(c.frequency);
  EXPECT_EQ(clock.MicrosecondsToTicks(c.us), c.ticks);
  EXPECT_EQ(clock.TicksToMicroseconds(c.ticks), c.backUs);
}

INSTANTIATE_TEST_SUITE_P(Frequencies, ClockConversion,
                         ::testing::Values(ConversionCase{19200000, 0, 0, 0},
                                           ConversionCase{19200000, 1, 20, 1},  // 19.2 ticks
                                           ConversionCase{19200000, 5, 96, 5},  // exact
                                           ConversionCase{19200000, 1000, 19200, 1000},
                                           ConversionCase{19200000, 1000001, 19200020, 1000001},
                                           ConversionCase{32768, 1, 1, 30},  // a slow counter
                                           ConversionCase{32768, 1000000, 32768, 1000000}));

TEST(ClockTest, ConversionsUseWideArithmeticAndSaturate) {
  Clock clock(19200000);
  // (2^64 - 1) ticks at 19.2 MHz: the intermediate product needs more than 64 bits.
  EXPECT_EQ(clock.TicksToMicroseconds(UINT64_MAX), 960767920505705813ull);
  EXPECT_EQ(clock.MicrosecondsToTicks(UINT64_MAX), UINT64_MAX);
  EXPECT_EQ(clock.NanosecondsToTicks(100), 2u);  // 1.92 ticks, rounded up
  EXPECT_EQ(clock.TicksToNanoseconds(192), 10000u);
}

TEST(ClockTest, AdvancesOnlyWhenTold) {
  Clock clock;
  EXPECT_EQ(clock.Frequency(), 19200000u);
  EXPECT_EQ(clock.Now(), 0u);
  clock.Advance(7);
  clock.AdvanceMicroseconds(10);
  EXPECT_EQ(clock.Now(), 7u + 192u);
  clock.AdvanceTo(5);  // in the past: time does not go back
  EXPECT_EQ(clock.Now(), 199u);
  clock.Advance(UINT64_MAX);
  EXPECT_EQ(clock.Now(), UINT64_MAX);
}

TEST(ClockTest, CounterRunsFromStartToEndAndStartsOver) {
  Clock clock;
  EXPECT_EQ(clock.StartValue(), 0u);
  EXPECT_EQ(clock.EndValue(), UINT64_MAX);
  clock.SetProperties(1000, 100, 199);
  EXPECT_EQ(clock.Frequency(), 1000u);
  EXPECT_EQ(clock.Counter(), 100u);
  clock.Advance(99);
  EXPECT_EQ(clock.Counter(), 199u);
  clock.Advance(1);
  EXPECT_EQ(clock.Counter(), 100u);
  clock.Advance(150);
  EXPECT_EQ(clock.Counter(), 150u);
  EXPECT_EQ(clock.Now(), 350u);  // time itself does not wrap

  // Without an end value the counter is simply the time, from its start value on.
  Clock late;
  late.SetProperties(1000, 5000, UINT64_MAX);
  EXPECT_EQ(late.Now(), 5000u);
  late.Advance(10);
  EXPECT_EQ(late.Counter(), 5010u);
  EXPECT_EQ(late.Now(), 5010u);
}

TEST(ClockTest, RefusesAZeroFrequency) {
  EXPECT_THROW(Clock(0), std::invalid_argument);
  Clock clock;
  EXPECT_THROW(clock.SetProperties(0, 0, 10), std::invalid_argument);
  EXPECT_EQ(clock.Frequency(), 19200000u);
}

TEST(ClockTest, CounterThatCountsDownWrapsBackToItsStart) {
  Clock clock;
  clock.SetProperties(1000, 199, 100);
  EXPECT_EQ(clock.Now(), 0u);
  EXPECT_EQ(clock.Counter(), 199u);
  clock.Advance(99);
  EXPECT_EQ(clock.Counter(), 100u);
  clock.Advance(1);
  EXPECT_EQ(clock.Counter(), 199u);
  EXPECT_EQ(clock.Now(), 100u) << "time itself still only goes up";
}

// Keeps a sorted list of deadlines on one scheduler timer and records when each one expired.
class DeadlineList {
 public:
  DeadlineList(Clock &clock, std::vector<uint64_t> deadlines) : clock_(clock), deadlines_(std::move(deadlines)) {
    timer_ = clock_.scheduler().Add("list", [this](uint64_t now) { Expire(now); });
    Rearm();
  }
  std::vector<uint64_t> expiries;
  std::function<void(uint64_t)> onExpire;

 private:
  void Expire(uint64_t now) {
    expiries.push_back(now);
    while (!deadlines_.empty() && deadlines_.front() <= now) deadlines_.erase(deadlines_.begin());
    Rearm();
    if (onExpire) onExpire(now);
  }
  void Rearm() {
    if (!deadlines_.empty()) clock_.scheduler().Arm(timer_, deadlines_.front());
  }
  Clock &clock_;
  std::vector<uint64_t> deadlines_;
  Scheduler::TimerId timer_;
};

TEST(ClockTest, AdvanceStopsAtEachDeadlineInsideTheSpan) {
  Clock clock;
  DeadlineList listener(clock, {10, 10, 25, 40, 100});
  clock.Advance(40);
  EXPECT_EQ(listener.expiries, (std::vector<uint64_t>{10, 25, 40}));
  EXPECT_EQ(clock.Now(), 40u);
  clock.Advance(59);
  EXPECT_EQ(listener.expiries.size(), 3u);
  EXPECT_EQ(clock.Now(), 99u);
  clock.Advance(1);
  EXPECT_EQ(listener.expiries.back(), 100u);
}

TEST(ClockTest, NestedAdvanceFromExpireNeverTurnsTimeBack) {
  Clock clock;
  DeadlineList listener(clock, {10, 20});
  // The first expiry waits 50 ticks itself (a notify that stalls): the second deadline expires inside it.
  listener.onExpire = [&](uint64_t now) {
    if (now == 10) clock.Advance(50);
  };
  clock.Advance(30);
  EXPECT_EQ(listener.expiries, (std::vector<uint64_t>{10, 20}));
  EXPECT_EQ(clock.Now(), 60u);
}

TEST(ClockTest, TimerThatNeverMovesOnCannotHangAdvance) {
  Clock clock;
  unsigned calls = 0;
  Scheduler::TimerId stuck = 0;
  stuck = clock.scheduler().Add("stuck", [&](uint64_t) {
    ++calls;
    clock.scheduler().Arm(stuck, 5);
  });
  clock.scheduler().Arm(stuck, 5);
  clock.Advance(10);
  EXPECT_EQ(clock.Now(), 10u);
  EXPECT_GT(calls, 0u);
  EXPECT_LT(calls, 10000u);
}

}  // namespace
}  // namespace korsim
