// Running the outside tools that check what the system writes (sgdisk, sfdisk, md5sum, ...) from tests: temp
// files, a shell command with its output, loop devices for images of 4096-byte blocks, and the parse of
// `sfdisk --dump`.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace korsim::testing {

// A path for `name` in the temp folder `folder` of this test process (created), so that tests running side
// by side never share a file.
std::filesystem::path TempFile(const std::string &folder, const std::string &name);
// The folder itself: <test temp folder>/<folder>-<run>, shared by a test process and its death-test children
// and removed when the test process ends.
std::filesystem::path RunTempDir(const std::string &folder);
void WriteImage(const std::filesystem::path &path, std::span<const uint8_t> bytes);
std::vector<uint8_t> ReadImage(const std::filesystem::path &path);

// Runs a shell command; its exit status (-1 when it did not exit) and what it printed on both streams.
int RunTool(const std::string &command, std::string *output);
bool HaveTool(const char *tool);

// A command's exit status and output, for tests that look at both.
struct ToolRun {
  int status = -1;
  std::string output;
};
inline ToolRun RunCommand(const std::string &command) {
  ToolRun run;
  run.status = RunTool(command, &run.output);
  return run;
}

#define REQUIRE_TOOL(tool) \
  if (!::korsim::testing::HaveTool(tool)) GTEST_SKIP() << tool " is not installed (Tools/dev setup installs it)"

// The tools read an image file as 512-byte blocks: an image of 4096-byte blocks is attached to a loop device of
// that block size for them while this lives.
class ToolDevice {
 public:
  ToolDevice(const std::filesystem::path &image, uint32_t blockSize);
  ~ToolDevice();
  ToolDevice(const ToolDevice &) = delete;
  ToolDevice &operator=(const ToolDevice &) = delete;
  // The path to give the tools; empty when no loop device could be made.
  const std::string &Path() const { return path_; }
  const std::string &Error() const { return error_; }

 private:
  std::string path_, loop_, error_;
};

#define REQUIRE_DEVICE(device) \
  if ((device).Path().empty()) GTEST_SKIP() << "no loop device for 4096-byte blocks: " << (device).Error()

// `sgdisk -v` accepts the device without a problem.
void ExpectSgdiskVerifies(const ToolDevice &device);

struct DumpedPartition {
  uint64_t start = 0, size = 0;  // in the device's blocks
  std::string type, uuid, name, attrs;
};

// The partition lines of `sfdisk --dump`: "<dev> : start=..., size=..., type=..., uuid=..., name="...", attrs="..."".
std::vector<DumpedPartition> ParseDump(const std::string &dump);

// sfdisk's form of the attribute bits: names for bits 0-2, "GUID:<n>,<m>" for bits 48-63; it lists no other bit.
std::string SfdiskAttributes(uint64_t attributes);

}  // namespace korsim::testing
