// The DXE core's TPL, events, event groups, timers and watchdog.
#include "DxeCoreInternal.h"

#include <cstdio>
#include <string>
#include <vector>

namespace korsim {

namespace {

// WaitForEvent gives up after this many clock jumps without any of its events signalled.
constexpr uint64_t kMaxWaitSteps = 4000000;
// ... and after this many rounds of asking its wait events' notifies when no timer is armed.
constexpr uint64_t kMaxWaitNotifyRounds = 100000;

std::string Ptr(const void *p) { return HexText(reinterpret_cast<uintptr_t>(p)); }

uint64_t SaturatingAdd(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

}  // namespace

// ---------------------------------------------------------------------------------------------------------
// TPL and events.

EFI_TPL DxeCore::RaiseTpl(EFI_TPL newTpl) {
  EFI_TPL old = tpl_;
  if (newTpl > TPL_HIGH_LEVEL) {
    Error("RaiseTPL(" + std::to_string(newTpl) + "): above TPL_HIGH_LEVEL");
    return old;
  }
  if (newTpl < old) {
    Error("RaiseTPL(" + std::to_string(newTpl) + ") at TPL " + std::to_string(old) + ": lowers the TPL");
    return old;
  }
  SetTpl(newTpl);
  return old;
}

void DxeCore::SetTpl(EFI_TPL tpl) {
  bool wasHigh = tpl_ >= TPL_HIGH_LEVEL;
  tpl_ = tpl;
  bool high = tpl >= TPL_HIGH_LEVEL;
  if (wasHigh != high && OnHighLevel) OnHighLevel(high);
}

void DxeCore::RestoreTpl(EFI_TPL oldTpl) {
  if (oldTpl > tpl_) {
    Error("RestoreTPL(" + std::to_string(oldTpl) + ") at TPL " + std::to_string(tpl_) + ": raises the TPL");
    return;
  }
  RunPending(oldTpl);
}

// Runs every queued notify whose TPL lies above `floor`, highest TPL first and in queue order within a TPL,
// each at its own TPL; ends at `floor`.
void DxeCore::RunPending(EFI_TPL floor) {
  for (;;) {
    EFI_TPL level = floor;
    for (EFI_TPL t = TPL_HIGH_LEVEL; t > floor; --t) {
      if (!pending_[t].empty()) {
        level = t;
        break;
      }
    }
    if (level == floor) break;
    SetTpl(level);
    while (!pending_[level].empty()) {
      Event *event = pending_[level].front();
      pending_[level].pop_front();
      event->queued = false;
      if (event->type & EVT_NOTIFY_SIGNAL) event->signaled = false;
      event->notify(event, event->context);
      if (tpl_ != level) {
        Error("notify of event " + Ptr(event) + " returned at TPL " + std::to_string(tpl_) + " (ran at " +
              std::to_string(level) + ")");
        SetTpl(level);
      }
    }
  }
  SetTpl(floor);
}

void DxeCore::Queue(Event *event) {
  if (event->queued || event->closed) return;
  event->queued = true;
  pending_[event->tpl].push_back(event);
}

void DxeCore::SignalOne(Event *event) {
  if (event->closed || event->signaled) return;
  event->signaled = true;
  if (event->type & EVT_NOTIFY_SIGNAL) Queue(event);
}

// As the firmware does, a group's signal reaches only its EVT_NOTIFY_SIGNAL members, the newest first (so
// their notifies of one TPL run in that order), and only their signal spreads to the group: a member of
// another type is signalled alone.
void DxeCore::SignalGroupMembers(const EFI_GUID *group) {
  std::vector<Event *> members;
  size_t listeners = 0;
  for (auto it = events_.rbegin(); it != events_.rend(); ++it) {
    Event *e = *it;
    if (e->group != group || (e->type & EVT_NOTIFY_SIGNAL) == 0) continue;
    members.push_back(e);
    if (e->notify != nullptr) listeners++;
  }
  groupSignals_.push_back({*group, listeners, clock_.Now()});
  for (Event *e : members) SignalOne(e);
}

void DxeCore::Signal(Event *event) {
  if (event->group != nullptr && (event->type & EVT_NOTIFY_SIGNAL) != 0) {
    SignalGroupMembers(event->group);
  } else {
    SignalOne(event);
  }
}

void DxeCore::SignalGroup(const EFI_GUID &group) {
  const EFI_GUID *g = Lookup(group);
  if (g != nullptr) {
    SignalGroupMembers(g);
  } else {
    groupSignals_.push_back({group, 0, clock_.Now()});
  }
  RunPending(tpl_);
}

DxeCore::Event *DxeCore::FindEvent(EFI_EVENT event) const {
  if (event == nullptr || liveEvents_.count(event) == 0) return nullptr;
  return static_cast<Event *>(event);
}

bool DxeCore::IsEvent(EFI_EVENT event) const { return FindEvent(event) != nullptr; }

EFI_STATUS DxeCore::CreateEvent(UINT32 type, EFI_TPL tpl, EFI_EVENT_NOTIFY notify, const void *context,
                                const EFI_GUID *group, EFI_EVENT *event) {
  if (event == nullptr) return EFI_INVALID_PARAMETER;
  constexpr UINT32 kPlainBits = EVT_TIMER | EVT_RUNTIME | EVT_NOTIFY_WAIT | EVT_NOTIFY_SIGNAL;
  const EFI_GUID *eventGroup = group != nullptr ? Intern(*group) : nullptr;
  if (type == EVT_SIGNAL_EXIT_BOOT_SERVICES || type == EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE) {
    // These types name their group themselves.
    if (group != nullptr) return EFI_INVALID_PARAMETER;
    eventGroup = type == EVT_SIGNAL_EXIT_BOOT_SERVICES ? exitBootServicesGroup_ : virtualAddressChangeGroup_;
  } else if ((type & ~kPlainBits) != 0) {
    return EFI_INVALID_PARAMETER;
  }
  bool wait = (type & EVT_NOTIFY_WAIT) != 0;
  bool signal = (type & EVT_NOTIFY_SIGNAL) != 0;
  if (wait && signal) return EFI_INVALID_PARAMETER;
  if (wait || signal) {
    // No notify runs at TPL_HIGH_LEVEL (the firmware refuses it too).
    if (notify == nullptr || tpl <= TPL_APPLICATION || tpl >= TPL_HIGH_LEVEL) return EFI_INVALID_PARAMETER;
  } else {
    notify = nullptr;
    tpl = TPL_APPLICATION;
  }
  auto record = std::make_unique<Event>();
  *record =
      Event{++serial_, false, type, tpl, notify, const_cast<void *>(context), eventGroup, false, false, false, 0, 0};
  Event *e = record.get();
  eventStore_.push_back(std::move(record));
  events_.push_back(e);
  liveEvents_.insert(e);
  *event = e;
  return EFI_SUCCESS;
}

EFI_STATUS DxeCore::CloseEvent(EFI_EVENT handle) {
  Event *event = FindEvent(handle);
  if (event == nullptr) return EFI_INVALID_PARAMETER;
  event->closed = true;
  event->armed = false;
  if (event->queued) {
    auto &queue = pending_[event->tpl];
    queue.erase(std::remove(queue.begin(), queue.end(), event), queue.end());
    event->queued = false;
  }
  events_.erase(std::remove(events_.begin(), events_.end(), event), events_.end());
  liveEvents_.erase(event);
  for (auto &r : registrationStore_) {
    if (r->alive && r->event == event) {
      r->alive = false;
      liveRegistrations_.erase(r.get());
    }
  }
  return EFI_SUCCESS;
}

EFI_STATUS DxeCore::SignalEvent(EFI_EVENT handle) {
  Event *event = FindEvent(handle);
  if (event == nullptr) return EFI_INVALID_PARAMETER;
  Signal(event);
  RunPending(tpl_);
  return EFI_SUCCESS;
}

EFI_STATUS DxeCore::CheckEvent(EFI_EVENT handle) {
  Event *event = FindEvent(handle);
  if (event == nullptr || (event->type & EVT_NOTIFY_SIGNAL)) return EFI_INVALID_PARAMETER;
  if (!event->signaled && (event->type & EVT_NOTIFY_WAIT)) {
    // A wait event's notify is how it finds out whether it is ready.
    Queue(event);
    RunPending(tpl_);
    if (event->closed) return EFI_INVALID_PARAMETER;
  }
  if (!event->signaled) return EFI_NOT_READY;
  event->signaled = false;
  return EFI_SUCCESS;
}

EFI_STATUS DxeCore::WaitForEvent(UINTN count, EFI_EVENT *events, UINTN *index) {
  if (tpl_ != TPL_APPLICATION) return EFI_UNSUPPORTED;
  if (count == 0 || events == nullptr || index == nullptr) return EFI_INVALID_PARAMETER;
  const uint64_t start = clock_.Now();
  const uint64_t limit = SaturatingAdd(start, clock_.MicrosecondsToTicks(waitLimitUs_));
  bool waitNotifies = false;
  for (UINTN i = 0; i < count; ++i) {
    const Event *e = FindEvent(events[i]);
    waitNotifies = waitNotifies || (e != nullptr && (e->type & EVT_NOTIFY_WAIT) != 0);
  }
  for (uint64_t steps = 0;; ++steps) {
    for (UINTN i = 0; i < count; ++i) {
      EFI_STATUS status = CheckEvent(events[i]);
      if (status != EFI_NOT_READY) {
        *index = i;
        return status;
      }
    }
    // Any deadline on the scheduler may signal one of the events (a device model's, the core's own timers).
    uint64_t deadline = clock_.scheduler().NextDeadline();
    if (deadline == UINT64_MAX && waitNotifies) {
      // Without a timer only the wait events' notifies can signal one: they are asked again, each round a
      // poll (so a wait on something that nothing changes still ends, by the limit or as halted).
      if (steps >= kMaxWaitNotifyRounds || clock_.Now() > limit) {
        Error("WaitForEvent: none of its " + std::to_string(count) + " events was signalled after " +
              std::to_string(steps) + " rounds of its wait notifies");
        return EFI_NOT_READY;
      }
      clock_.Charge(Scheduler::Poll::ProtocolCall, "its wait events in WaitForEvent");
      continue;
    }
    if (deadline == UINT64_MAX) {
      Error("WaitForEvent: none of its " + std::to_string(count) +
            " events is signalled and no timer is armed: it would wait forever");
      return EFI_NOT_READY;
    }
    if (deadline > limit || steps >= kMaxWaitSteps) {
      Error("WaitForEvent: none of its " + std::to_string(count) + " events was signalled within " +
            std::to_string(clock_.TicksToMicroseconds(clock_.Now() - start)) + " us");
      return EFI_NOT_READY;
    }
    clock_.AdvanceTo(deadline > clock_.Now() ? deadline : clock_.Now());
  }
}

EFI_STATUS DxeCore::SetTimer(EFI_EVENT handle, EFI_TIMER_DELAY type, UINT64 triggerTime) {
  Event *event = FindEvent(handle);
  if (event == nullptr || (event->type & EVT_TIMER) == 0) return EFI_INVALID_PARAMETER;
  if (static_cast<unsigned>(type) > TimerRelative) return EFI_INVALID_PARAMETER;
  event->armed = false;
  if (type == TimerCancel) return EFI_SUCCESS;
  uint64_t ns = triggerTime > UINT64_MAX / 100 ? UINT64_MAX : triggerTime * 100;
  uint64_t ticks = clock_.NanosecondsToTicks(ns);
  // Zero means the next tick of the counter.
  if (ticks == 0) ticks = 1;
  event->period = type == TimerPeriodic ? ticks : 0;
  event->deadline = SaturatingAdd(clock_.Now(), ticks);
  event->armed = true;
  Rearm();
  return EFI_SUCCESS;
}

uint64_t DxeCore::NextDeadline() {
  uint64_t next = watchdogArmed_ ? watchdogDeadline_ : UINT64_MAX;
  if (exited_) return next;
  for (const Event *e : events_) {
    if (e->armed && e->deadline < next) next = e->deadline;
  }
  return next;
}

void DxeCore::Expire(uint64_t now) {
  if (!exited_) {
    std::vector<Event *> due;
    for (Event *e : events_) {
      if (e->armed && e->deadline <= now) due.push_back(e);
    }
    std::stable_sort(due.begin(), due.end(), [](const Event *a, const Event *b) { return a->deadline < b->deadline; });
    for (Event *e : due) {
      if (e->period != 0) {
        uint64_t missed = (now - e->deadline) / e->period + 1;
        e->deadline = SaturatingAdd(e->deadline, missed * e->period);
      } else {
        e->armed = false;
      }
      Signal(e);
    }
    RunPending(tpl_);
  }
  if (watchdogArmed_ && watchdogDeadline_ <= now) {
    watchdogArmed_ = false;
    watchdogExpired_ = true;
    Error("watchdog timer expired after " + std::to_string(watchdogSeconds_) + " s (code " + HexText(watchdogCode_) + ")");
    if (OnWatchdogExpired) OnWatchdogExpired();
  }
  Rearm();
}

EFI_STATUS DxeCore::SetWatchdogTimer(UINTN timeout, UINT64 code) {
  watchdogSeconds_ = timeout;
  watchdogCode_ = code;
  watchdogArmed_ = timeout != 0;
  if (watchdogArmed_) {
    uint64_t us = timeout > UINT64_MAX / 1000000 ? UINT64_MAX : timeout * 1000000;
    watchdogDeadline_ = SaturatingAdd(clock_.Now(), clock_.MicrosecondsToTicks(us));
  }
  Rearm();
  return EFI_SUCCESS;
}

}  // namespace korsim
