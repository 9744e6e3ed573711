/*
 * Gives each test run its own temp folders, passes images and shell commands to outside tools, and
 * turns partition data into forms that tests can compare. An environment variable that child
 * processes inherit marks the run. Folders made under that mark go into a list, and the process
 * whose id is the mark deletes them after its tests. The loop-device wrapper, the verifier and the
 * tool lookup all go through the one function that runs a command.
 */
#include "OutsideTools.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

namespace korsim::testing {

// The test run's mark: the id of the first process of the run. Death-test children (which may run the test
// again from its start) inherit it, so they see the same folders as their parent.
static std::string RunMark() {
  // The last argument 0 leaves an existing value alone, so only the first process of a run stores
  // its id.
  setenv("KORSIM_TEST_RUN", std::to_string(getpid()).c_str(), 0);
  return getenv("KORSIM_TEST_RUN");
}

static std::vector<std::filesystem::path> &RunFolders() {
  static std::vector<std::filesystem::path> folders;
  return folders;
}

std::filesystem::path RunTempDir(const std::string &folder) {
  std::filesystem::path dir = std::filesystem::path(::testing::TempDir()) / (folder + "-" + RunMark());
  // create_directories returns true only when it made the folder, so repeated calls and children
  // that find it there do not list it again.
  if (std::filesystem::create_directories(dir)) RunFolders().push_back(dir);
  return dir;
}

std::filesystem::path TempFile(const std::string &folder, const std::string &name) {
  return RunTempDir(folder) / name;
}

namespace {

// Removes the run's folders when the process that made them ends its tests (a death-test child never gets
// there, and leaves them to its parent).
class RunFoldersCleanUp : public ::testing::Environment {
 public:
  void TearDown() override {
    if (RunMark() != std::to_string(getpid())) return;
    for (const std::filesystem::path &dir : RunFolders()) {
      std::error_code ignored;
      // The error_code overload keeps a failed removal from throwing out of the tear-down.
      std::filesystem::remove_all(dir, ignored);
    }
  }
};
::testing::Environment *const kRunFoldersCleanUp = ::testing::AddGlobalTestEnvironment(new RunFoldersCleanUp);

}  // namespace

void WriteImage(const std::filesystem::path &path, std::span<const uint8_t> bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<uint8_t> ReadImage(const std::filesystem::path &path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

int RunTool(const std::string &command, std::string *output) {
  FILE *pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return -1;
  char buffer[4096];
  output->clear();
  while (size_t n = fread(buffer, 1, sizeof buffer, pipe)) output->append(buffer, n);
  int status = pclose(pipe);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool HaveTool(const char *tool) {
  std::string out;
  return RunTool(std::string("command -v ") + tool, &out) == 0;
}

ToolDevice::ToolDevice(const std::filesystem::path &image, uint32_t blockSize) : path_(image.string()) {
  if (blockSize == 512) return;
  path_.clear();
  std::string out;
  // Tests running side by side may race for the same free loop device: try again.
  for (int attempt = 0; attempt < 5 && path_.empty(); attempt++) {
    if (RunTool("losetup --find --show --sector-size " + std::to_string(blockSize) + " " + image.string(), &out) == 0) {
      // losetup prints the device path with a line end, which would break the commands built from
      // it.
      out.erase(out.find_last_not_of('\n') + 1);
      path_ = loop_ = out;
    } else {
      error_ = out;
    }
  }
}

ToolDevice::~ToolDevice() {
  std::string ignored;
  // loop_ is set only after losetup succeeded, so a 512-byte image, which is used directly, has
  // nothing to detach.
  if (!loop_.empty()) RunTool("losetup -d " + loop_, &ignored);
}

void ExpectSgdiskVerifies(const ToolDevice &device) {
  std::string out;
  EXPECT_EQ(RunTool("sgdisk -v " + device.Path(), &out), 0) << out;
  EXPECT_NE(out.find("No problems found."), std::string::npos) << out;
}

std::vector<DumpedPartition> ParseDump(const std::string &dump) {
  std::vector<DumpedPartition> parts;
  std::istringstream in(dump);
  std::string line;
  while (std::getline(in, line)) {
    size_t colon = line.find(" : start=");
    if (colon == std::string::npos) continue;
    DumpedPartition p;
    // Skips the blank, colon and blank so that rest begins with the first key. For "start= 2048,
    // size= 8", eq is 5 and the comma is at 11; the value " 2048" loses its blank, and the next
    // round starts behind the comma.
    std::string rest = line.substr(colon + 3);
    while (!rest.empty()) {
      size_t eq = rest.find('=');
      if (eq == std::string::npos || eq + 1 >= rest.size()) break;
      std::string key = rest.substr(0, eq);
      key.erase(0, key.find_first_not_of(" ,"));
      std::string value;
      size_t next;
      // A quoted value runs to its closing quote, so a comma inside a name such as "a,b" does not
      // split it.
      if (rest[eq + 1] == '"') {
        size_t close = rest.find('"', eq + 2);
        value = rest.substr(eq + 2, close - eq - 2);
        next = close == std::string::npos ? close : close + 1;
      } else {
        next = rest.find(',', eq);
        value = rest.substr(eq + 1, next == std::string::npos ? std::string::npos : next - eq - 1);
        value.erase(0, value.find_first_not_of(' '));
      }
      if (key == "start") p.start = std::stoull(value);
      if (key == "size") p.size = std::stoull(value);
      if (key == "type") p.type = value;
      if (key == "uuid") p.uuid = value;
      if (key == "name") p.name = value;
      if (key == "attrs") p.attrs = value;
      if (next == std::string::npos || next >= rest.size()) break;
      rest = rest.substr(next + 1);
    }
    parts.push_back(p);
  }
  return parts;
}

std::string SfdiskAttributes(uint64_t attributes) {
  static const char *const kNames[] = {"RequiredPartition", "NoBlockIOProtocol", "LegacyBIOSBootable"};
  std::string text;
  for (int bit = 0; bit < 3; bit++) {
    if (attributes >> bit & 1) text += (text.empty() ? "" : " ") + std::string(kNames[bit]);
  }
  std::string guid;
  for (int bit = 48; bit < 64; bit++) {
    if (attributes >> bit & 1) guid += (guid.empty() ? "GUID:" : ",") + std::to_string(bit);
  }
  // For 0x9000000000000004, which has bits 2, 60 and 63, this gives "LegacyBIOSBootable
  // GUID:60,63"; the joining blank appears only when both halves have text.
  return text + (!text.empty() && !guid.empty() ? " " : "") + guid;
}

}  // namespace korsim::testing
