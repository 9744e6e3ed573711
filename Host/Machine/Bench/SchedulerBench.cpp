// The scheduler's cost per event as the number of timers grows: N periodic timers (10, 100, 1000) with
// deadlines spread over their period run through virtual time; the time per timer run should stay flat.
#include <benchmark/benchmark.h>

#include <vector>

#include "Clock.h"

namespace {

void BM_SchedulerEvents(benchmark::State &state) {
  const auto timers = static_cast<uint64_t>(state.range(0));
  korsim::Clock clock(19200000);
  korsim::Scheduler &scheduler = clock.scheduler();
  const uint64_t period = 1000;  // ticks; each timer runs once a period
  std::vector<korsim::Scheduler::TimerId> ids(timers);
  uint64_t runs = 0;
  for (uint64_t i = 0; i < timers; i++) {
    ids[i] = scheduler.Add("bench", [&scheduler, &ids, &runs, i, period](uint64_t now) {
      runs++;
      scheduler.Arm(ids[i], now + period);
    });
    scheduler.Arm(ids[i], 1 + i * period / timers);
  }
  for (auto _ : state) clock.Advance(period);
  state.SetItemsProcessed(static_cast<int64_t>(runs));
  state.counters["ns_per_event"] =
      benchmark::Counter(static_cast<double>(runs), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_SchedulerEvents)->Arg(10)->Arg(100)->Arg(1000);

}  // namespace

BENCHMARK_MAIN();
