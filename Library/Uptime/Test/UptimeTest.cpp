// Milliseconds from the performance counter, and the counters that cannot be used.
#include <gtest/gtest.h>

#include <Library/Uptime.h>

#include "ImageLibraries.h"
#include "Phone.h"
#include "TestProfiles.h"

namespace korsim {
namespace {

// Checks the conversion of counter ticks to time on a simulated phone whose counter frequency and
// range are chosen by the case. Start builds that phone, binds the image libraries to it and
// zeroes the divisors, which are globals shared by the cases, so it has to run before an uptime
// call. The cases then move the virtual clock and compare answers and divisors.
struct Counter {
  uint64_t hz;
  uint64_t start;
  uint64_t end;
};

class UptimeTest : public ::testing::Test {
 protected:
  // Divisors start at 0 in every image; start each case that way.
  void Start(Counter counter) {
    Profile profile = testing::BarePhone();
    profile.counterHz = counter.hz;
    profile.counterStart = counter.start;
    profile.counterEnd = counter.end;
    phone_ = std::make_unique<Phone>(profile);
    testing::BindImageLibraries(*phone_);
    mUptimeFrequency = mUptimeTicksPerUs = mUptimeTicksPerMs = 0;
  }
  void TearDown() override { phone_.reset(); }
  std::unique_ptr<Phone> phone_;
};

TEST_F(UptimeTest, NineteenPointTwoMegahertz) {
  Start({19200000, 0, UINT64_MAX});
  EXPECT_EQ(TicksToUnits(19200000, &mUptimeTicksPerMs), 1000u);
  EXPECT_EQ(mUptimeFrequency, 19200000u);
  EXPECT_EQ(mUptimeTicksPerMs, 19200u);
  // The division truncates: 19.2 ticks per microsecond are kept as 19, so the 190 ticks below make
  // exactly 10.
  EXPECT_EQ(mUptimeTicksPerUs, 19u);
  EXPECT_EQ(TicksToUnits(190, &mUptimeTicksPerUs), 10u);
}

TEST_F(UptimeTest, BootTimeFollowsTheVirtualClock) {
  Start({19200000, 0, UINT64_MAX});
  EXPECT_EQ(BootTimeMs(), 0u);
  phone_->clock().AdvanceMicroseconds(2500000);
  EXPECT_EQ(BootTimeMs(), 2500u);
}

TEST_F(UptimeTest, UnusableCountersAnswerZeroAndAreTriedAgain) {
  const Counter unusable[] = {
      {1000000, 0, UINT64_MAX},        // not above 1 MHz
      {0x100000000ULL, 0, UINT64_MAX},  // frequency does not fit 32 bits
      {19200000, UINT64_MAX, 0},        // counts down
      {19200000, 5, 5},                 // does not count at all
  };
  for (const Counter &counter : unusable) {
    Start(counter);
    // Moves the clock off its start, so that a zero below comes from the refused counter.
    phone_->clock().Advance(counter.hz);
    EXPECT_EQ(BootTimeMs(), 0u) << counter.hz;
    EXPECT_EQ(TicksToUnits(counter.hz, &mUptimeTicksPerMs), 0u);
    EXPECT_EQ(mUptimeTicksPerMs, 0u) << "a failed first use must leave the divisors for the next call";
    // Start constructs the next phone before its assignment destroys the old one; this reset keeps
    // two from existing at once.
    phone_.reset();
  }
}

TEST_F(UptimeTest, PrefixIsItsOwnMessage) {
  Start({19200000, 0, UINT64_MAX});
  phone_->clock().AdvanceMicroseconds(1234000);
  PrintUptimePrefix(0x80000000);
  // The number is right-aligned in eight columns, so 1234 gets four spaces.
  EXPECT_EQ(phone_->Serial(), "[    1234] ");
  EXPECT_EQ(phone_->platform().SerialEvents().size(), 1u);
}

}  // namespace
}  // namespace korsim
