// Fuzz target: monotonic.txt of a device directory from arbitrary bytes. A file that reads gives a value that
// writes and reads back the same; one that does not says why.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "FuzzSupport.h"
#include "Monotonic.h"

namespace {

using korsim::fuzz::Require;

std::filesystem::path gDir;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  const char *tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr ? tmp : "/tmp") + "/kor-monotonic-fuzz-XXXXXX";
  Require(mkdtemp(pattern.data()) != nullptr, "cannot make a device directory");
  gDir = pattern;
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(gDir, ec);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  {
    std::ofstream out(gDir / korsim::MonotonicCounter::kFileName, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(data), static_cast<std::streamsize>(size));
  }
  std::string error;
  std::optional<uint32_t> high = korsim::MonotonicCounter::Load(gDir, &error);
  Require(high.has_value() || !error.empty(), "a refused counter file has no message");
  if (high) {
    {
      std::ofstream out(gDir / korsim::MonotonicCounter::kFileName, std::ios::trunc);
      out << "high = " << *high << "\n";
    }
    std::optional<uint32_t> again = korsim::MonotonicCounter::Load(gDir, &error);
    Require(again == high, "a counter value does not read back as itself");
  }
  return 0;
}
