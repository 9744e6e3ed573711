// The simulated phone's performance counter. Time is virtual: it moves only when code waits (Stall, timer
// waits, WaitForEvent), polls (each counter read, MMIO access and model protocol call costs a little, see
// Scheduler.h) or a test advances it, so every timing the images print is exact and repeatable.
#pragma once

#include <cstdint>
#include <string>

#include "Scheduler.h"

namespace korsim {

class Clock {
 public:
  explicit Clock(uint64_t frequencyHz = 19200000);

  uint64_t Frequency() const { return frequency_; }
  // The time in ticks: Base() when the clock is made, then monotonic (it does not wrap at EndValue, so
  // deadlines stay ordered). Equal to Counter() unless the counter has wrapped or counts down.
  uint64_t Now() const { return now_; }
  // The value the hardware counter shows: it starts at StartValue, runs to EndValue (up, or down when EndValue
  // lies below StartValue) and then starts over.
  uint64_t Counter() const;
  // Where Now() starts: StartValue for a counter that counts up, 0 for one that counts down.
  uint64_t Base() const;
  uint64_t StartValue() const { return start_; }
  uint64_t EndValue() const { return end_; }
  // Changes the counter's description; Now() moves with the start value. Meant for set-up, before anything
  // armed a deadline or converted a time with the old description. A zero frequency is refused with
  // std::invalid_argument.
  void SetProperties(uint64_t frequencyHz, uint64_t start, uint64_t end);

  // Moves time forward, stopping at each scheduler deadline inside the span to run its timers. A timer's
  // callback may advance the clock again (a notify that stalls); time never goes back.
  void Advance(uint64_t ticks);
  void AdvanceMicroseconds(uint64_t us) { Advance(MicrosecondsToTicks(us)); }
  // Advances to an absolute Now() value (time never goes back when it lies in the past).
  void AdvanceTo(uint64_t when);

  // Conversions round a duration up to whole ticks (a wait is never shorter than asked) and ticks down to
  // whole units; results that do not fit saturate at UINT64_MAX.
  uint64_t MicrosecondsToTicks(uint64_t us) const;
  uint64_t NanosecondsToTicks(uint64_t ns) const;
  uint64_t TicksToMicroseconds(uint64_t ticks) const;
  uint64_t TicksToNanoseconds(uint64_t ticks) const;

  // The one queue of deadlines on this clock (Scheduler.h); deadlines are values of Now().
  Scheduler &scheduler() { return scheduler_; }
  // Charges one poll by an image (a counter read, an MMIO read, a reading call into a model's protocol): applies
  // the halt rule, then moves time by the poll's cost. Costs shorter than a tick add up until they make one.
  void Charge(Scheduler::Poll kind, const char *what, uint64_t address = UINT64_MAX);

 private:
  uint64_t UnitsToTicks(uint64_t value, uint64_t unitsPerSecond) const;
  uint64_t TicksToUnits(uint64_t ticks, uint64_t unitsPerSecond) const;

  uint64_t frequency_;
  uint64_t start_ = 0;
  uint64_t end_ = UINT64_MAX;
  uint64_t now_ = 0;
  Scheduler scheduler_;
  uint64_t chargeRemainder_ = 0;  // charged time not yet a whole tick, in units of 1/(10^9 x frequency) s
};

}  // namespace korsim
