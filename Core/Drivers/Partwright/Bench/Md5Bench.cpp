// Throughput of the partition driver's MD5 against OpenSSL's, digesting the same buffer in the same run.
// Prints each benchmark's throughput and, last, the ratio ours/OpenSSL.
//   Md5Bench [--md5_bench_mib=N] [Google Benchmark flags]     (N MiB of data, 64 by default)
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "Md5.h"

namespace {

// Both sides take the data in the chunks the storage digest reads: 512 KiB.
constexpr size_t kChunk = 512 * 1024;

// One buffer shared by main and both benchmarks; main must fill it before the benchmarks run,
// since they take the amount of work from its size.
std::vector<unsigned char> &Data() {
  static std::vector<unsigned char> data;
  return data;
}

void BM_Md5Ours(benchmark::State &state) {
  const std::vector<unsigned char> &data = Data();
  UINT8 digest[MD5_DIGEST_SIZE];
  for (auto _ : state) {
    Md5Context context;
    Md5Init(&context);
    for (size_t offset = 0; offset < data.size(); offset += kChunk) {
      size_t length = std::min(kChunk, data.size() - offset);
      // The last chunk may be shorter than the rest. A chunk is at most 524288 bytes, so the cast
      // to INT32 loses nothing.
      Md5Update(&context, data.data() + offset, static_cast<INT32>(length));
    }
    Md5Final(&context, digest);
    // Together with ClobberMemory, this stops the compiler from discarding a digest that nothing
    // else reads.
    benchmark::DoNotOptimize(digest);
    benchmark::ClobberMemory();
  }
  // The library derives the "bytes_per_second" counter from this total, and RatioReporter collects
  // that counter.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(data.size()));
}

void BM_Md5OpenSsl(benchmark::State &state) {
  const std::vector<unsigned char> &data = Data();
  unsigned char digest[EVP_MAX_MD_SIZE];
  // Allocated once outside the timed loop; EVP_DigestInit_ex restarts it for each digest.
  EVP_MD_CTX *context = EVP_MD_CTX_new();
  for (auto _ : state) {
    EVP_DigestInit_ex(context, EVP_md5(), nullptr);
    for (size_t offset = 0; offset < data.size(); offset += kChunk) {
      EVP_DigestUpdate(context, data.data() + offset, std::min(kChunk, data.size() - offset));
    }
    unsigned int length = 0;
    EVP_DigestFinal_ex(context, digest, &length);
    benchmark::DoNotOptimize(digest);
    benchmark::ClobberMemory();
  }
  EVP_MD_CTX_free(context);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(data.size()));
}

BENCHMARK(BM_Md5Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Md5OpenSsl)->Unit(benchmark::kMillisecond);

// The console output as usual, keeping each run's throughput for the closing ratio.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run> &runs) override {
    for (const Run &run : runs) {
      auto it = run.counters.find("bytes_per_second");
      // With repetitions the library also reports aggregates such as the mean and median; taking
      // iteration runs only keeps them from being averaged in again.
      if (run.run_type == Run::RT_Iteration && it != run.counters.end()) {
        // function_name is the bare benchmark name without suffixes for options, which is what
        // main passes to Rate.
        rates_[run.run_name.function_name].push_back(it->second.value);
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // The mean throughput of a benchmark over its repetitions, 0 when it did not run.
  double Rate(const std::string &name) const {
    // A benchmark filter can leave a name without an entry, and find does not create one.
    auto it = rates_.find(name);
    if (it == rates_.end() || it->second.empty()) {
      return 0;
    }
    double sum = 0;
    for (double r : it->second) {
      sum += r;
    }
    return sum / static_cast<double>(it->second.size());
  }

 private:
  std::map<std::string, std::vector<double>> rates_;
};

}  // namespace

int main(int argc, char **argv) {
  size_t mib = 64;
  std::vector<char *> args;
  // Starting at 0 keeps the program name in args, where Initialize expects it. The program's own
  // flag is left out, or it would be reported as unrecognized.
  for (int i = 0; i < argc; i++) {
    const char *flag = "--md5_bench_mib=";
    if (std::strncmp(argv[i], flag, std::strlen(flag)) == 0) {
      mib = std::strtoul(argv[i] + std::strlen(flag), nullptr, 10);
      // strtoul gives 0 for text without digits, so that case ends here as well as an explicit 0.
      if (mib == 0) {
        std::fprintf(stderr, "Md5Bench: --md5_bench_mib needs a positive number\n");
        return 1;
      }
      continue;
    }
    args.push_back(argv[i]);
  }
  int count = static_cast<int>(args.size());
  // Initialize removes the flags it knows and lowers count, so whatever remains after the program
  // name is an error.
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) {
    return 1;
  }

  std::vector<unsigned char> &data = Data();
  data.resize(mib * 1024 * 1024);
  // The fixed seed gives the same bytes on every run.
  std::mt19937_64 random(1321);
  // The size is a whole number of MiB, so steps of 8 fill the buffer to its last byte.
  for (size_t i = 0; i + 8 <= data.size(); i += 8) {
    uint64_t word = random();
    std::memcpy(&data[i], &word, 8);
  }

  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  double ours = reporter.Rate("BM_Md5Ours");
  double openssl = reporter.Rate("BM_Md5OpenSsl");
  // A rate of 0 means that benchmark did not run; the ratio is then skipped, which also avoids
  // dividing by zero.
  if (ours > 0 && openssl > 0) {
    std::printf("Md5Bench: %zu MiB, ours %.1f MiB/s, OpenSSL %.1f MiB/s, ratio ours/OpenSSL %.3f\n", mib,
                ours / 1048576.0, openssl / 1048576.0, ours / openssl);
  }
  return 0;
}
