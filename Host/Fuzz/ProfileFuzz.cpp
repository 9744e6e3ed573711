// Fuzz target: the device profile text (profile.ini) from arbitrary bytes, read from a device directory of this
// run. A profile that reads must save and read back as the same profile.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "FuzzSupport.h"
#include "Profile.h"

namespace {

using korsim::fuzz::Require;

std::filesystem::path gDir;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  const char *tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr ? tmp : "/tmp") + "/kor-profile-fuzz-XXXXXX";
  Require(mkdtemp(pattern.data()) != nullptr, "cannot make a device directory");
  gDir = pattern;
  std::filesystem::create_directory(gDir / "in");
  std::filesystem::create_directory(gDir / "out");
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(gDir, ec);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  {
    std::ofstream out(gDir / "in" / korsim::Profile::kFileName, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(data), static_cast<std::streamsize>(size));
  }
  std::string error;
  std::optional<korsim::Profile> profile = korsim::Profile::Load(gDir / "in", &error);
  Require(profile.has_value() || !error.empty(), "a refused profile has no message");
  if (profile) {
    Require(profile->Save(gDir / "out", &error), "a profile that reads does not save: " + error);
    std::optional<korsim::Profile> again = korsim::Profile::Load(gDir / "out", &error);
    Require(again.has_value(), "a saved profile does not read back: " + error);
    Require(*again == *profile, "a saved profile reads back as another profile");
  }
  return 0;
}
