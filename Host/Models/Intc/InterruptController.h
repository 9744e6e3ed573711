// The simulated phone's interrupt controller and the CPU's interrupt mask.
//
// Lines: device models raise and lower numbered lines, at once or at a virtual time (a timer on the one
// scheduler). Each line is level- or edge-triggered (level until the kernel's Configure says otherwise, or a
// model sets it):
//   - level: the line is pending while it is raised (its cause is there); after its handler ran, and again
//     whenever it is unmasked, a line still raised is delivered again;
//   - edge: raising a lowered line latches one event, taken by the next delivery; raising it again while it
//     is raised adds nothing.
// Pulse() latches one event on a line of either kind (a cause that its handler's run clears).
//
// Delivery: a pending line that is unmasked and has a handler in the kernel's interrupt table runs its handler
// (Kernel::RunHandler) on the running thread, while the CPU takes interrupts: its mask is clear
// (EnableInterrupts; the DXE core sets it at TPL_HIGH_LEVEL and clears it below) and no handler runs. Lines
// are taken lowest number first, at the points where a CPU would take them: when a line is raised (time
// advancing), when the TPL drops below TPL_HIGH_LEVEL, at EnableInterrupts, at CpuSleep, when the kernel
// unmasks a line (Done), and after each handler returns. Then the kernel lets a woken thread of higher
// priority run before the interrupted code goes on (Kernel::InterruptReturn).
//
// A level line whose handler keeps returning with the line raised and unmasked would take the CPU for ever:
// after kStormLimit such deliveries in a row the boot ends as halted ("interrupt N storms: ...").
//
// CpuSleep (wfi): takes a pending line as above and returns; else it lets time run to the next deadline of the
// scheduler (its timers run, and may raise lines) and returns, as a wfi may return for any reason; with
// nothing armed and no outside peer it ends the boot as halted ("<image> waits for an interrupt and nothing
// can raise one").
#pragma once

#include <Uefi.h>

#include <cstdint>
#include <map>
#include <string>

#include "Model.h"
#include "Scheduler.h"

namespace korsim {

class Phone;

class InterruptController : public Model {
 public:
  enum class Trigger { Level, Edge };
  struct LineInfo {
    Trigger trigger = Trigger::Level;
    bool raised = false;   // the line's level
    bool latched = false;  // an edge (or pulse) event not yet taken
    bool masked = true;
    uint64_t raises = 0;  // Raise and Pulse calls that reached the line
    uint64_t delivered = 0;
  };
  static constexpr uint64_t kStormLimit = 10000;

  explicit InterruptController(Phone &phone);
  ~InterruptController() override;
  // The phone's controller (installed on every phone).
  static InterruptController &Of(Phone &phone);

  // ---- Lines (device models) ----
  void SetTrigger(UINT32 line, Trigger trigger);
  void Raise(UINT32 line);
  void Lower(UINT32 line);
  void Pulse(UINT32 line);
  // The same at a virtual time (a value of Clock::Now(); a time already past acts at once).
  void RaiseAt(UINT32 line, uint64_t when);
  void LowerAt(UINT32 line, uint64_t when);
  void PulseAt(UINT32 line, uint64_t when);
  // Line events scheduled and not yet happened.
  size_t ScheduledCount() const;

  // ---- The kernel's masks ----
  void Mask(UINT32 line);
  // Unmasks the line; a pending one is delivered at once.
  void Unmask(UINT32 line);

  // ---- The CPU ----
  // EnableInterrupts / DisableInterrupts; enabling lets a pending line in at once.
  void SetCpuInterrupts(bool enabled);
  bool CpuInterrupts() const { return cpuEnabled_; }
  void WaitForInterrupt();

  bool Pending(UINT32 line) const;
  LineInfo Line(UINT32 line) const;
  // Takes every deliverable line (a delivery point).
  void Deliver();

 private:
  struct Scheduled {
    enum class Action { Raise, Lower, Pulse } action;
    UINT32 line;
    Scheduler::TimerId timer;
  };
  struct State {
    LineInfo info;
    uint64_t storm = 0;  // deliveries in a row with the level line raised and unmasked after its handler
  };
  bool IsPending(const State &s) const { return s.info.latched || (s.info.trigger == Trigger::Level && s.info.raised); }
  void ScheduleAt(Scheduled::Action action, UINT32 line, uint64_t when);
  void Act(Scheduled::Action action, UINT32 line);

  Phone &phone_;
  std::map<UINT32, State> lines_;
  std::map<Scheduler::TimerId, Scheduled> scheduled_;
  bool cpuEnabled_ = true;
  int inHandler_ = 0;
};

}  // namespace korsim
