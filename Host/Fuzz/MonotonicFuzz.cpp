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
  gDir = korsim::fuzz::RunFolder("kor-monotonic-fuzz");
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
