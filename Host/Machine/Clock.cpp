#include "Clock.h"

#include <stdexcept>

namespace korsim {

namespace {

using u128 = unsigned __int128;

uint64_t Saturate(u128 value) { return value > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(value); }

// A timer that keeps re-arming itself at the same instant would stop time forever.
constexpr unsigned kMaxExpiriesAtOneInstant = 1000;

}  // namespace

Clock::Clock(uint64_t frequencyHz) : frequency_(frequencyHz) {
  if (frequencyHz == 0) throw std::invalid_argument("Clock: the counter frequency must not be zero");
}

// Time runs from the start value for a counter that counts up, and from 0 for one that counts down.
uint64_t Clock::Base() const { return start_ <= end_ ? start_ : 0; }

uint64_t Clock::Counter() const {
  uint64_t elapsed = now_ - Base();
  if (start_ > end_) {
    u128 span = static_cast<u128>(start_ - end_) + 1;
    return start_ - static_cast<uint64_t>(elapsed % span);
  }
  if (end_ == UINT64_MAX) return now_;
  u128 span = static_cast<u128>(end_ - start_) + 1;
  return start_ + static_cast<uint64_t>(elapsed % span);
}

void Clock::SetProperties(uint64_t frequencyHz, uint64_t start, uint64_t end) {
  if (frequencyHz == 0) throw std::invalid_argument("Clock: the counter frequency must not be zero");
  // An end below the start describes a counter that counts down.
  uint64_t elapsed = now_ - Base();
  frequency_ = frequencyHz;
  start_ = start;
  end_ = end;
  now_ = Base() + elapsed;
}

void Clock::Advance(uint64_t ticks) {
  uint64_t target = Saturate(static_cast<u128>(now_) + ticks);
  AdvanceTo(target);
}

void Clock::AdvanceTo(uint64_t target) {
  unsigned atSameInstant = 0;
  uint64_t lastInstant = now_;
  for (;;) {
    uint64_t deadline = scheduler_.NextDeadline();
    if (deadline > target) break;
    if (deadline > now_) now_ = deadline;
    if (now_ == lastInstant) {
      if (++atSameInstant > kMaxExpiriesAtOneInstant) break;
    } else {
      lastInstant = now_;
      atSameInstant = 0;
    }
    scheduler_.CheckCeiling(now_);
    scheduler_.RunNext(now_);
  }
  // A nested advance (a notify that stalled) may already have gone past the target.
  if (target > now_) now_ = target;
  scheduler_.CheckCeiling(now_);
}

void Clock::Charge(Scheduler::Poll kind, const char *what, uint64_t address) {
  scheduler_.NotePoll(kind, now_, what, address);
  // Costs below a tick add up exactly (in nanosecond-ticks) until they make whole ticks.
  u128 total = static_cast<u128>(chargeRemainder_) + static_cast<u128>(scheduler_.CostNs(kind)) * frequency_;
  chargeRemainder_ = static_cast<uint64_t>(total % 1000000000u);
  Advance(Saturate(total / 1000000000u));
}

uint64_t Clock::UnitsToTicks(uint64_t value, uint64_t unitsPerSecond) const {
  u128 product = static_cast<u128>(value) * frequency_;
  return Saturate((product + unitsPerSecond - 1) / unitsPerSecond);
}

uint64_t Clock::TicksToUnits(uint64_t ticks, uint64_t unitsPerSecond) const {
  return Saturate(static_cast<u128>(ticks) * unitsPerSecond / frequency_);
}

uint64_t Clock::MicrosecondsToTicks(uint64_t us) const { return UnitsToTicks(us, 1000000); }
uint64_t Clock::NanosecondsToTicks(uint64_t ns) const { return UnitsToTicks(ns, 1000000000); }
uint64_t Clock::TicksToMicroseconds(uint64_t ticks) const { return TicksToUnits(ticks, 1000000); }
uint64_t Clock::TicksToNanoseconds(uint64_t ticks) const { return TicksToUnits(ticks, 1000000000); }

}  // namespace korsim
