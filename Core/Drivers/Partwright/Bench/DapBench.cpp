// Dynamic-partition metadata: logical reads mapped across extents against raw reads of the same bytes of "super"
// (their ratio is the cost of the mapping), and the open, save and dump of a table of thousands of partitions.
// Run by hand: build/Core/Drivers/Partwright/DapBench.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <memory>
#include <vector>

#include "DapMetadata.h"
#include "DapStorage.h"
#include "DynPartImage.h"
#include "ImageLibraries.h"
#include "Phone.h"
#include "TestProfiles.h"

namespace {

constexpr uint64_t kMiB = 1024 * 1024;

korsim::Phone &BenchPhone() {
  static std::unique_ptr<korsim::Phone> phone = korsim::testing::StartBoundPhone(korsim::testing::BarePhone());
  return *phone;
}

struct Super {
  std::vector<uint8_t> bytes;
  DapSuperIo io{};
  explicit Super(const korsim::DynLayout &l, uint64_t size) : bytes(size, 0) {
    korsim::WriteDynSuper(bytes, l, false, nullptr);
    io = {this, size,
          [](VOID *c, UINT64 off, VOID *buf, UINT64 n) -> EFI_STATUS {
            std::memcpy(buf, static_cast<Super *>(c)->bytes.data() + off, n);
            return EFI_SUCCESS;
          },
          [](VOID *c, UINT64 off, CONST VOID *buf, UINT64 n) -> EFI_STATUS {
            std::memcpy(static_cast<Super *>(c)->bytes.data() + off, buf, n);
            return EFI_SUCCESS;
          }};
  }
};

// A partition of 64 extents of 64 KiB, interleaved with another's on disk.
korsim::DynLayout Interleaved() {
  korsim::DynLayout l;
  l.groups = {{"default", 0}};
  l.devices = {{"super", 2048, 0, 0, 64 * kMiB, 0}};
  korsim::DynPartition a{"a", 1, 0, {}}, b{"b", 1, 0, {}};
  for (uint64_t i = 0; i < 64; i++) {
    a.extents.push_back({128, 2048 + 256 * i});
    b.extents.push_back({128, 2048 + 256 * i + 128});
  }
  l.partitions = {a, b};
  return l;
}

void LogicalReads(benchmark::State &state) {
  BenchPhone();
  Super s(Interleaved(), 64 * kMiB);
  INT32 t = PartitionTableOpen(&s.io, 0);
  std::vector<uint8_t> out(4 * kMiB);
  for (auto _ : state) {
    UINT64 at = 0;
    while (at < out.size()) {
      UINT64 off = 0, run = 0;
      PTableGetPartitionOffsetAt(t, 0, at, &off, &run);
      s.io.Read(s.io.Context, off, out.data() + at, run);
      at += run;
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
  PartitionTableClose(t);
}
BENCHMARK(LogicalReads);

void RawReadsOfTheSameBytes(benchmark::State &state) {
  Super s(Interleaved(), 64 * kMiB);
  std::vector<uint8_t> out(4 * kMiB);
  for (auto _ : state) {
    for (uint64_t i = 0; i < 64; i++) s.io.Read(s.io.Context, (2048 + 256 * i) * 512, out.data() + i * 65536, 65536);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
}
BENCHMARK(RawReadsOfTheSameBytes);

// A table of N partitions of one extent each, spread over N / 50 groups (the metadata size grows to hold
// them), laid out in "super".
struct LargeTable {
  std::unique_ptr<Super> super;
  explicit LargeTable(uint64_t n) {
    korsim::DynLayout l;
    l.slots = 1;
    l.metadataSize = 1024 * 1024;
    l.groups = {{"default", 0}};
    uint32_t groups = static_cast<uint32_t>(std::max<uint64_t>(1, n / 50));
    for (uint32_t g = 1; g < groups; g++) l.groups.push_back({"g" + std::to_string(g), 0});
    l.devices = {{"super", 2048, 0, 0, (2048 + 8 * n) * 512 + kMiB, 0}};
    for (uint64_t i = 0; i < n; i++) {
      l.partitions.push_back({"p" + std::to_string(i), 1, static_cast<uint32_t>(i % groups), {{8, 2048 + 8 * i}}});
    }
    super = std::make_unique<Super>(l, 4 * kMiB + 8 * n * 512);
  }
  // One open, a query and the close.
  void Open() const {
    INT32 t = PartitionTableOpen(&super->io, 0);
    benchmark::DoNotOptimize(PTableGetGroupSize(t, 0));
    PartitionTableClose(t);
  }
  // One open, a save of the whole table and the close.
  void OpenAndSave() const {
    INT32 t = PartitionTableOpen(&super->io, 0);
    benchmark::DoNotOptimize(PartitionTableSave(t, &super->io));
    PartitionTableClose(t);
  }
  // One open, the text dump of the table (its per-group sums included) and the close.
  void OpenAndDump() const {
    static std::vector<CHAR8> text(16 * kMiB);
    text[0] = '\0';
    INT32 t = PartitionTableOpen(&super->io, 0);
    DapDumpTable(t, text.data(), static_cast<UINT32>(text.size()));
    benchmark::DoNotOptimize(text[0]);
    PartitionTableClose(t);
  }
};

// The time of `run` on a table of 4000 entries against 1000 in the same run, as the counter
// "ratio_4000_to_1000": about 4 while the work stays linear in the table's size, 16 if it went quadratic.
void Ratio4000To1000(benchmark::State &state, void (LargeTable::*run)() const) {
  BenchPhone();
  LargeTable small(1000), large(4000);
  std::chrono::duration<double> smallTime{0}, largeTime{0};
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    (small.*run)();
    auto t1 = std::chrono::steady_clock::now();
    (large.*run)();
    auto t2 = std::chrono::steady_clock::now();
    smallTime += t1 - t0;
    largeTime += t2 - t1;
  }
  state.counters["ratio_4000_to_1000"] = largeTime.count() / smallTime.count();
}
BENCHMARK_CAPTURE(Ratio4000To1000, Open, &LargeTable::Open);
BENCHMARK_CAPTURE(Ratio4000To1000, OpenAndSave, &LargeTable::OpenAndSave);
BENCHMARK_CAPTURE(Ratio4000To1000, OpenAndDump, &LargeTable::OpenAndDump);

void OpenLargeTable(benchmark::State &state) {
  BenchPhone();
  LargeTable table(static_cast<uint64_t>(state.range(0)));
  for (auto _ : state) table.Open();
  state.SetComplexityN(state.range(0));
}
BENCHMARK(OpenLargeTable)->Arg(500)->Arg(1000)->Arg(2000)->Arg(4000)->Complexity();

}  // namespace

BENCHMARK_MAIN();
