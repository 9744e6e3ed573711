/*
 * Runs timers in deadline order and calls the halt handler when a poll can no longer see a change
 * or the time limit has passed. Arm, Disarm and RunNext keep each timer's armed flag and deadline
 * in step with its entry in queue_. Progress, called here for timer runs and peer data, restarts
 * the window that NotePoll measures. The class holds no clock: callers pass in the current tick.
 */
#include "Scheduler.h"

#include <poll.h>

#include <cstdio>
#include <stdexcept>

namespace korsim {

Scheduler::TimerId Scheduler::Add(std::string owner, Callback callback) {
  if (timers_.size() >= kNoTimer) throw std::length_error("Scheduler: too many timers");
  Timer timer;
  timer.owner = std::move(owner);
  timer.callback = std::move(callback);
  timer.live = true;
  timers_.push_back(std::move(timer));
  return static_cast<TimerId>(timers_.size() - 1);
}

void Scheduler::Arm(TimerId id, uint64_t deadline) {
  Timer &t = timers_.at(id);
  if (!t.live) throw std::logic_error("Scheduler: arming a removed timer");
  // The queue key contains the old deadline, so the entry must go before t.deadline changes;
  // otherwise it could not be found and the timer would also run at the old time.
  if (t.armed) queue_.erase({t.deadline, id});
  t.deadline = deadline;
  t.armed = true;
  queue_.insert({deadline, id});
}

void Scheduler::Disarm(TimerId id) {
  Timer &t = timers_.at(id);
  if (!t.armed) return;
  queue_.erase({t.deadline, id});
  t.armed = false;
  t.deadline = UINT64_MAX;
}

void Scheduler::Remove(TimerId id) {
  if (id >= timers_.size()) return;
  Disarm(id);
  timers_[id].live = false;
  timers_[id].callback = nullptr;
}

bool Scheduler::Armed(TimerId id) const { return id < timers_.size() && timers_[id].armed; }

uint64_t Scheduler::Deadline(TimerId id) const { return Armed(id) ? timers_[id].deadline : UINT64_MAX; }

uint64_t Scheduler::NextDeadline() const { return queue_.empty() ? UINT64_MAX : queue_.begin()->first; }

bool Scheduler::RunNext(uint64_t now) {
  if (queue_.empty() || queue_.begin()->first > now) return false;
  TimerId id = queue_.begin()->second;
  // Taken off the queue and marked disarmed before the callback runs, so a re-arm inside it lasts.
  queue_.erase(queue_.begin());
  Timer &t = timers_[id];
  t.armed = false;
  t.deadline = UINT64_MAX;
  Progress(now);
  // The callback may re-arm this timer or add others (which may move timers_): call a copy.
  Callback callback = t.callback;
  if (callback) callback(now);
  return true;
}

void Scheduler::Progress(uint64_t now) {
  lastProgress_ = now;
  counterWatched_ = false;
}

uint64_t Scheduler::CostNs(Poll kind) const {
  switch (kind) {
    case Poll::Counter:
      return costs_.counterReadNs;
    case Poll::Mmio:
      return costs_.mmioReadNs;
    case Poll::ProtocolCall:
      return costs_.protocolCallNs;
  }
  return 0;
}

void Scheduler::NotePoll(Poll kind, uint64_t now, const char *what, uint64_t address) {
  if (kind == Poll::Counter) {
    counterWatched_ = true;
    return;
  }
  // The bound itself is still allowed: with a bound of 1000 and progress at 5000, a poll at 6000
  // returns and one at 6001 goes on to the checks below.
  if (haltBound_ == 0 || halting_ || counterWatched_ || now - lastProgress_ <= haltBound_) return;
  // Something armed or an outside peer may still change what is polled.
  if (!queue_.empty() || PeerCount() != 0) return;
  if (halt_) {
    // Keeps polls made inside the handler from calling it again.
    halting_ = true;
    std::string text = what;
    if (address != UINT64_MAX) {
      char hex[24];
      std::snprintf(hex, sizeof hex, " 0x%llX", static_cast<unsigned long long>(address));
      text += hex;
    }
    halt_(HaltKind::NothingCanChange, text);
    halting_ = false;
  }
}

void Scheduler::CheckCeiling(uint64_t now) {
  if (ceiling_ == 0 || halting_ || now - start_ <= ceiling_ || !halt_) return;
  halting_ = true;
  halt_(HaltKind::Ceiling, "");
  halting_ = false;
}

int Scheduler::AddPeer(int fd, std::function<void()> onReadable) {
  peers_.push_back({fd, std::move(onReadable)});
  return static_cast<int>(peers_.size() - 1);
}

void Scheduler::RemovePeer(int peer) {
  // Emptied, not erased, so other peer numbers stay valid; the descriptor is not closed here.
  if (peer >= 0 && static_cast<size_t>(peer) < peers_.size()) peers_[static_cast<size_t>(peer)] = Peer{};
}

size_t Scheduler::PeerCount() const {
  size_t count = 0;
  for (const Peer &p : peers_) count += p.fd >= 0;
  return count;
}

bool Scheduler::Wait(uint64_t now, int realTimeoutMs) {
  std::vector<pollfd> fds;
  std::vector<size_t> which;
  for (size_t i = 0; i < peers_.size(); i++) {
    if (peers_[i].fd < 0) continue;
    fds.push_back({peers_[i].fd, POLLIN, 0});
    which.push_back(i);
  }
  if (fds.empty()) return false;
  int ready = ::poll(fds.data(), fds.size(), realTimeoutMs);
  if (ready <= 0) return false;
  for (size_t i = 0; i < fds.size(); i++) {
    if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
    Progress(now);
    // One peer is served per call; others with data show up again in the next poll. The callback
    // is copied because it may add peers, which can move peers_.
    std::function<void()> callback = peers_[which[i]].onReadable;
    if (callback) callback();
    return true;
  }
  return false;
}

}  // namespace korsim
