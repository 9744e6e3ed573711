/*
 * Keeps the state of the numbered interrupt lines and decides when a handler interrupts the
 * running code. Device models change a line directly or through one-shot timers on the phone's
 * scheduler; both ways end in Raise, Lower or Pulse, and a raise or pulse goes on to Deliver.
 * Deliver alone runs handlers, so it tests the CPU mask, the handler count and the line masks for
 * its callers. The core's high-level callback drives the CPU mask.
 */
#include "InterruptController.h"

#include <memory>
#include <stdexcept>

#include "Kernel.h"
#include "Phone.h"

namespace korsim {

InterruptController::InterruptController(Phone &phone) : phone_(phone) {
  // The flag is inverted: reaching the high level closes the CPU mask, and leaving it opens the
  // mask and delivers what became pending meanwhile.
  phone_.core().OnHighLevel = [this](bool high) { SetCpuInterrupts(!high); };
}

InterruptController::~InterruptController() {
  // The callback and the timers of ScheduleAt capture this, so both must go before the object
  // does.
  phone_.core().OnHighLevel = nullptr;
  for (const auto &[timer, event] : scheduled_) phone_.clock().scheduler().Remove(timer);
}

InterruptController &InterruptController::Of(Phone &phone) {
  auto *controller = phone.FindModel<InterruptController>("intc");
  if (controller == nullptr) throw std::logic_error("korsim: the phone has no interrupt controller");
  return *controller;
}

// ---- Lines ----

void InterruptController::SetTrigger(UINT32 line, Trigger trigger) {
  // operator[] creates an unknown line with the defaults of LineInfo: level-triggered, lowered and
  // masked.
  State &s = lines_[line];
  s.info.trigger = trigger;
  Deliver();
}

void InterruptController::Raise(UINT32 line) {
  State &s = lines_[line];
  s.info.raises++;
  // Tested before raised is set, because an edge is a raise that finds the line low. Two raises
  // without a Lower between them count twice in raises but latch one event.
  if (s.info.trigger == Trigger::Edge && !s.info.raised) s.info.latched = true;
  s.info.raised = true;
  phone_.clock().scheduler().Progress(phone_.clock().Now());
  Deliver();
}

void InterruptController::Lower(UINT32 line) {
  State &s = lines_[line];
  s.info.raised = false;
  s.storm = 0;
  phone_.clock().scheduler().Progress(phone_.clock().Now());
}

void InterruptController::Pulse(UINT32 line) {
  State &s = lines_[line];
  s.info.raises++;
  s.info.latched = true;
  phone_.clock().scheduler().Progress(phone_.clock().Now());
  Deliver();
}

void InterruptController::Act(Scheduled::Action action, UINT32 line) {
  switch (action) {
    case Scheduled::Action::Raise:
      return Raise(line);
    case Scheduled::Action::Lower:
      return Lower(line);
    case Scheduled::Action::Pulse:
      return Pulse(line);
  }
}

void InterruptController::ScheduleAt(Scheduled::Action action, UINT32 line, uint64_t when) {
  if (when <= phone_.clock().Now()) return Act(action, line);
  Scheduler &scheduler = phone_.clock().scheduler();
  // The callback needs the id of its own timer, which exists only once Add has returned, so both
  // share a cell filled in afterwards.
  auto id = std::make_shared<Scheduler::TimerId>(Scheduler::kNoTimer);
  *id = scheduler.Add("intc", [this, action, line, id](uint64_t) {
    scheduled_.erase(*id);
    phone_.clock().scheduler().Remove(*id);
    Act(action, line);
  });
  scheduled_[*id] = {action, line, *id};
  scheduler.Arm(*id, when);
}

void InterruptController::RaiseAt(UINT32 line, uint64_t when) { ScheduleAt(Scheduled::Action::Raise, line, when); }
void InterruptController::LowerAt(UINT32 line, uint64_t when) { ScheduleAt(Scheduled::Action::Lower, line, when); }
void InterruptController::PulseAt(UINT32 line, uint64_t when) { ScheduleAt(Scheduled::Action::Pulse, line, when); }

size_t InterruptController::ScheduledCount() const { return scheduled_.size(); }

// ---- Masks ----

void InterruptController::Mask(UINT32 line) {
  State &s = lines_[line];
  s.info.masked = true;
  s.storm = 0;
}

void InterruptController::Unmask(UINT32 line) {
  lines_[line].info.masked = false;
  Deliver();
}

// ---- The CPU ----

void InterruptController::SetCpuInterrupts(bool enabled) {
  bool was = cpuEnabled_;
  cpuEnabled_ = enabled;
  if (enabled && !was) Deliver();
}

void InterruptController::WaitForInterrupt() {
  for (const auto &[number, s] : lines_) {
    // This test ignores the CPU mask: with interrupts disabled the wait still returns at once, and
    // Deliver leaves the line pending.
    if (IsPending(s) && !s.info.masked) return Deliver();
  }
  Clock &clock = phone_.clock();
  Scheduler &scheduler = clock.scheduler();
  uint64_t next = scheduler.NextDeadline();
  if (next == UINT64_MAX) {
    if (scheduler.PeerCount() != 0) {
      scheduler.Wait(clock.Now(), 1000);
      return Deliver();
    }
    std::string image = phone_.RunningImage();
    phone_.End({Outcome::Kind::Halted,
                (image.empty() ? std::string("the boot") : image) + " waits for an interrupt and nothing can raise one"});
  }
  clock.AdvanceTo(next);
  Deliver();
}

bool InterruptController::Pending(UINT32 line) const {
  auto it = lines_.find(line);
  return it != lines_.end() && IsPending(it->second);
}

InterruptController::LineInfo InterruptController::Line(UINT32 line) const {
  auto it = lines_.find(line);
  return it == lines_.end() ? LineInfo{} : it->second.info;
}

void InterruptController::Deliver() {
  if (!cpuEnabled_ || inHandler_ > 0) return;
  Kernel *kernel = Kernel::Current();
  if (kernel == nullptr) return;
  bool took = false;
  bool reschedule = false;
  for (;;) {
    State *next = nullptr;
    UINT32 line = 0;
    // The scan starts over after each handler, since a handler may change the lines. With 40 and
    // 42 pending, 42 waits until 40 is masked or no longer pending.
    for (auto &[number, s] : lines_) {
      if (IsPending(s) && !s.info.masked && kernel->HasHandler(number)) {
        next = &s;
        line = number;
        break;
      }
    }
    if (next == nullptr) break;
    // Consumed before the handler runs, so an edge that arrives during the handler latches again
    // and gets a delivery of its own.
    next->info.latched = false;
    next->info.delivered++;
    inHandler_++;
    INT32 answer = kernel->RunHandler(line);
    inHandler_--;
    took = true;
    reschedule = reschedule || answer != 0;
    State &after = lines_[line];
    if (after.info.trigger == Trigger::Level && after.info.raised && !after.info.masked) {
      // With a limit of 10000, the 10000th such delivery in a row ends the boot; a single handler
      // run that lowers or masks the line starts the count again.
      if (++after.storm >= kStormLimit) {
        phone_.End({Outcome::Kind::Halted, "interrupt " + std::to_string(line) +
                                               " storms: its handler returns with the level line raised and unmasked"});
      }
    } else {
      after.storm = 0;
    }
    if (!cpuEnabled_) break;
  }
  // Called once for the whole batch, with true if at least one handler answered non-zero.
  if (took) kernel->InterruptReturn(reschedule);
}

namespace {

const ModelType kInterruptControllerModel = {
    .name = "intc",
    .order = 50,
    .install = [](Phone &phone, const ModelSettings &) -> std::unique_ptr<Model> {
      return std::make_unique<InterruptController>(phone);
    },
};
KORSIM_REGISTER_MODEL(kInterruptControllerModel);

}  // namespace

}  // namespace korsim
