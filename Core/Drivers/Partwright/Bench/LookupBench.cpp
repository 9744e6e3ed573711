// Block reads that the partition look-ups of a boot cost on the built-in default phone, with the Partwright image
// started on the simulated phone. The first FindPartition runs the discovery, which reads every unit's table
// once; the look-ups after it (FindPartition and GetPartitionInfo of the phone's partitions) are answered from
// memory. Counters:
//   BM_Discovery: reads_at_discovery, units (present storage units), reads_per_unit
//   BM_LookUps/N: reads_per_lookup over N look-ups an iteration (0 expected)
// A look-up that fails or reads storage is reported as an error and the program exits with status 1.
//   LookupBench [Google Benchmark flags]
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include <Protocol/KorPartition.h>

#include "Phone.h"
#include "Storage.h"
#include "TestProfiles.h"

namespace {

using korsim::Phone;
using korsim::StorageOp;

// The partitions of the built-in phone, in the order a boot looks them up.
const char *const kNames[] = {"boot_a", "misc",  "persist", "utags",    "hw",       "logfs", "boot_b", "utagsBackup",
                              "logo",   "super", "xbl_a",   "xbl_b",    "modemst1", "modemst2", "fsg"};
constexpr size_t kNameCount = sizeof kNames / sizeof kNames[0];

bool gFailed = false;

// The built-in phone (nothing dispatched) with the partition driver started on it; the discovery has not run.
struct DriverOnPhone {
  std::unique_ptr<Phone> phone;
  KorPartitionProtocol *partitions = nullptr;

  bool Start(std::string *why) {
    phone = std::make_unique<Phone>(korsim::testing::BarePhone());
    EFI_STATUS entry = EFI_NOT_STARTED;
    EFI_STATUS status = phone->RunImage("Partwright", &entry);
    if (status != EFI_SUCCESS || entry != EFI_SUCCESS) {
      *why = "Partwright did not start (image dir " + Phone::ImageDir().string() + ")";
      return false;
    }
    partitions = static_cast<KorPartitionProtocol *>(phone->Locate(gKorPartitionProtocolGuid));
    if (partitions == nullptr) {
      *why = "no KorPartitionProtocol";
      return false;
    }
    return true;
  }
  uint64_t Reads() { return korsim::PhoneStorage(*phone).Count(StorageOp::Read); }
  uint64_t PresentUnits() {
    uint64_t count = 0;
    for (korsim::StorageUnit *unit : korsim::PhoneStorage(*phone).Units()) {
      count += unit != nullptr && unit->Present();
    }
    return count;
  }
  // One look-up as a caller makes it: the descriptor and its record; false when either is missing or wrong.
  bool LookUp(const char *name) {
    PartitionDescriptor pd = partitions->FindPartition(-1, const_cast<CHAR8 *>(name));
    PartitionInfo *info = pd < 0 ? nullptr : partitions->GetPartitionInfo(pd);
    return info != nullptr && std::strcmp(info->Name, name) == 0;
  }
};

void Fail(benchmark::State &state, const std::string &why) {
  gFailed = true;
  state.SkipWithError(why.c_str());
}

// Each iteration boots a fresh phone (not timed) and times the first look-up, which runs the discovery.
void BM_Discovery(benchmark::State &state) {
  uint64_t reads = 0, units = 0;
  for (auto _ : state) {
    state.PauseTiming();
    DriverOnPhone driver;
    std::string why;
    if (!driver.Start(&why)) {
      state.ResumeTiming();
      Fail(state, why);
      break;
    }
    uint64_t before = driver.Reads();
    state.ResumeTiming();
    bool found = driver.LookUp(kNames[0]);
    state.PauseTiming();
    reads = driver.Reads() - before;
    units = driver.PresentUnits();
    driver.phone.reset();
    state.ResumeTiming();
    if (!found) {
      Fail(state, std::string("the first look-up of ") + kNames[0] + " failed");
      break;
    }
  }
  state.counters["reads_at_discovery"] = static_cast<double>(reads);
  state.counters["units"] = static_cast<double>(units);
  state.counters["reads_per_unit"] = units == 0 ? 0.0 : static_cast<double>(reads) / static_cast<double>(units);
}
// A phone is built for every iteration, which costs far more than what is timed: a fixed count keeps the run
// short.
BENCHMARK(BM_Discovery)->Iterations(20)->Unit(benchmark::kMicrosecond);

// N look-ups an iteration, after the discovery, cycling through the phone's partitions.
void BM_LookUps(benchmark::State &state) {
  const int64_t n = state.range(0);
  DriverOnPhone driver;
  std::string why;
  if (!driver.Start(&why) || !driver.LookUp(kNames[0])) {
    Fail(state, why.empty() ? "the discovery failed" : why);
    return;
  }
  const uint64_t before = driver.Reads();
  uint64_t lookUps = 0;
  bool allFound = true;
  for (auto _ : state) {
    for (int64_t i = 0; i < n; i++) {
      allFound &= driver.LookUp(kNames[static_cast<size_t>(i) % kNameCount]);
    }
    lookUps += static_cast<uint64_t>(n);
  }
  const uint64_t reads = driver.Reads() - before;
  state.counters["reads_per_lookup"] =
      lookUps == 0 ? 0.0 : static_cast<double>(reads) / static_cast<double>(lookUps);
  state.SetItemsProcessed(static_cast<int64_t>(lookUps));
  if (!allFound) {
    Fail(state, "a look-up failed");
  } else if (reads != 0) {
    Fail(state, std::to_string(reads) + " block reads in " + std::to_string(lookUps) + " look-ups after the discovery");
  }
}
BENCHMARK(BM_LookUps)->Arg(static_cast<int64_t>(kNameCount))->Arg(10 * static_cast<int64_t>(kNameCount));

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (gFailed) {
    std::fprintf(stderr, "LookupBench: a look-up failed or read storage after the discovery\n");
    return 1;
  }
  return 0;
}
