// The scheduler of virtual time: one queue of deadlines for everything that acts when time passes (the DXE
// core's timers and watchdog, device models, the kernel's sleeping threads and timeouts).
//
// Rules:
//   - A timer is registered once (Add) and then armed, re-armed and disarmed at will. Due timers run in the
//     order of their deadline, then of their registration (the timer added first runs first), so a boot
//     repeats exactly. A callback may arm timers (its own included) and advance time again.
//   - Time moves only through Clock::Advance/AdvanceTo, which stop at each deadline inside the span.
//   - Polling costs time: every counter read, MMIO read and reading call into a model's protocol that an image
//     makes is charged its cost (Costs) through Clock::Charge(), so a loop that polls moves time and meets its
//     deadlines. Writes (MMIO writes, calls that set a model up or drive it) are not polls: they cost nothing
//     and are progress.
//   - Progress is anything that can change what a poll sees: a timer running, an MMIO write, a model saying
//     that its state changed (Progress()), data from an outside peer. A poll of something that is not the
//     counter, after more than HaltBound() of virtual time without progress and with nothing armed and no
//     peer that could still change it, ends the boot as "halted: <image> polls <what> and nothing can change
//     it" (the machine's halt handler decides the words). A loop that also reads the counter watches time and
//     is left to run (it ends by its own deadline, or at the ceiling).
//   - The ceiling: once Now() passes Ceiling() ticks after the start the halt handler is called with
//     HaltKind::Ceiling ("virtual time limit reached in <image>").
//   - Outside peers: a model may give a file descriptor of a socket to a real program (AddPeer). While a peer
//     is open, something outside can change state, so no poll halts; Wait() blocks in real time (up to a
//     real-time limit) until a peer has data, and runs the peer's callback.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace korsim {

class Scheduler {
 public:
  using TimerId = uint32_t;
  static constexpr TimerId kNoTimer = UINT32_MAX;
  using Callback = std::function<void(uint64_t now)>;

  enum class Poll { Counter, Mmio, ProtocolCall };
  // The virtual-time cost of one poll of each kind, in nanoseconds (costs below a tick add up, Clock::Charge).
  struct Costs {
    uint64_t counterReadNs = 50;
    uint64_t mmioReadNs = 100;
    uint64_t protocolCallNs = 10;
  };
  enum class HaltKind { NothingCanChange, Ceiling };
  // Called when a rule ends the boot; `what` is the polled thing (NothingCanChange) or empty (Ceiling).
  using HaltHandler = std::function<void(HaltKind kind, const std::string &what)>;

  // ---- Timers ----
  // Registers a timer (disarmed). `owner` names it in diagnostics ("core", "gpio", "kernel").
  TimerId Add(std::string owner, Callback callback);
  void Arm(TimerId id, uint64_t deadline);
  void Disarm(TimerId id);
  void Remove(TimerId id);
  bool Armed(TimerId id) const;
  uint64_t Deadline(TimerId id) const;  // UINT64_MAX when disarmed
  // The earliest armed deadline, UINT64_MAX when none.
  uint64_t NextDeadline() const;
  // Runs the first due timer (deadline <= now); false when none is due. Used by Clock::AdvanceTo.
  bool RunNext(uint64_t now);
  size_t ArmedCount() const { return queue_.size(); }

  // ---- Polling and progress ----
  void SetCosts(const Costs &costs) { costs_ = costs; }
  const Costs &costs() const { return costs_; }
  // Something changed state at `now` (a timer run counts by itself).
  void Progress(uint64_t now);
  uint64_t LastProgress() const { return lastProgress_; }
  // Applies the halt rule to a poll at `now` (Clock::Charge calls it, then moves time by the poll's cost).
  // `what` names the polled thing ("MMIO", "TLMM GPIO In"); `address`, when not UINT64_MAX, is added in hex.
  void NotePoll(Poll kind, uint64_t now, const char *what, uint64_t address = UINT64_MAX);
  // The cost of one poll of that kind, in nanoseconds.
  uint64_t CostNs(Poll kind) const;
  // Halt rule parameters, in ticks (0: off).
  void SetHaltBound(uint64_t ticks) { haltBound_ = ticks; }
  uint64_t HaltBound() const { return haltBound_; }
  void SetCeiling(uint64_t start, uint64_t ticks) {
    start_ = start;
    ceiling_ = ticks;
  }
  uint64_t Ceiling() const { return ceiling_; }
  // Checks the ceiling at `now` (called by the clock whenever time moves).
  void CheckCeiling(uint64_t now);
  void SetHaltHandler(HaltHandler handler) { halt_ = std::move(handler); }

  // ---- Outside peers (real time) ----
  // A socket to a program outside; `onReadable` runs (on the boot thread) when it has data or closed.
  // Returns a peer number for RemovePeer.
  int AddPeer(int fd, std::function<void()> onReadable);
  void RemovePeer(int peer);
  size_t PeerCount() const;
  // Waits in real time, at most `realTimeoutMs`, for a peer to become readable and runs its callback (counted
  // as progress at `now`). Returns true when a peer was served, false on timeout or without peers.
  bool Wait(uint64_t now, int realTimeoutMs);

 private:
  struct Timer {
    std::string owner;
    Callback callback;
    uint64_t deadline = UINT64_MAX;
    bool armed = false;
    bool live = false;
  };
  struct Peer {
    int fd = -1;
    std::function<void()> onReadable;
  };

  std::vector<Timer> timers_;                     // by id; ids are never reused, so they follow registration
  std::set<std::pair<uint64_t, TimerId>> queue_;  // armed timers: (deadline, id)
  Costs costs_;
  uint64_t lastProgress_ = 0;
  bool counterWatched_ = false;  // the counter was read since the last progress
  uint64_t haltBound_ = 0;
  uint64_t start_ = 0;
  uint64_t ceiling_ = 0;
  bool halting_ = false;
  HaltHandler halt_;
  std::vector<Peer> peers_;
};

}  // namespace korsim
