// The simulated phone's performance counter. Time is virtual: it moves only when code waits (Stall, timer
// waits, WaitForEvent) or a test advances it, so every timing the images print is exact and repeatable.
#pragma once

#include <cstdint>

namespace korsim {

// Whoever keeps deadlines on the clock (the DXE core's timers). Deadlines are values of Clock::Now().
class ClockListener {
 public:
  virtual ~ClockListener() = default;
  // The earliest deadline still to come, UINT64_MAX when there is none.
  virtual uint64_t NextDeadline() = 0;
  // Time has reached `now`: act on every deadline at or before it.
  virtual void Expire(uint64_t now) = 0;
};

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

  // Moves time forward, stopping at each listener deadline inside the span to let it expire. Listeners may
  // advance the clock again from Expire (a notify that stalls); time never goes back.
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

  void SetListener(ClockListener *listener) { listener_ = listener; }
  ClockListener *Listener() const { return listener_; }

 private:
  uint64_t UnitsToTicks(uint64_t value, uint64_t unitsPerSecond) const;
  uint64_t TicksToUnits(uint64_t ticks, uint64_t unitsPerSecond) const;

  uint64_t frequency_;
  uint64_t start_ = 0;
  uint64_t end_ = UINT64_MAX;
  uint64_t now_ = 0;
  ClockListener *listener_ = nullptr;
};

}  // namespace korsim
