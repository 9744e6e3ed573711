// Whole boots through the korsim command on a device directory: the utags of one boot are read back by the
// next, through the dictionary, the client library and the commit at exit of boot services.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <fstream>

#include "OutsideTools.h"
#include "Phone.h"
#include "Profile.h"
#include "UtagImages.h"
#include "Storage.h"

namespace korsim {
namespace {

using KorsimRun = testing::ToolRun;

// Each call is a separate run of the command, so only what lies in the device directory carries
// over from one boot to the next.
KorsimRun Korsim(const std::string &args) { return testing::RunCommand(std::string(KORSIM_BINARY) + " " + args); }

// A file that cannot be opened yields an empty vector, not an error.
std::vector<uint8_t> ReadFile(const std::filesystem::path &path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class TagvaultBootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X's in place with a unique suffix.
    char name[] = "/tmp/tagvault-boot-XXXXXX";
    dir_ = mkdtemp(name);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // The built-in phone with the utag drivers and the probe as its last image, written out as a device.
  void MakeDevice() {
    Profile profile = Profile::BuiltinDefault();
    // The probe must come last: it ends boot services, and the drivers it uses have to be running
    // by then.
    profile.dispatch = {"Partwright", "Tagvault", "Taglexicon", "Flagpost", "UtagProbe"};
    std::string error;
    ASSERT_TRUE(profile.Save(dir_, &error)) << error;
  }
  // Finds the partition through the built-in profile, whose storage layout MakeDevice leaves
  // unchanged, so the offsets fit the written device.
  UtagSpaceImage OnFlash(const char *partition) {
    Profile profile = Profile::BuiltinDefault();
    std::vector<uint8_t> lu0 = ReadFile(dir_ / "lu0.img");
    for (const GptPartition &p : StorageOf(profile).units[0].layout.partitions) {
      if (p.name != partition) continue;
      std::string why;
      // Only the partition's first 4096-byte block is parsed; a partition at LBA 6, for example,
      // would start at byte 24576 of the unit's file.
      std::optional<UtagSpaceImage> image =
          ReadUtagImage(std::span<const uint8_t>(lu0).subspan(p.firstLba * 4096, 4096), &why);
      EXPECT_TRUE(image.has_value()) << partition << ": " << why;
      return image.value_or(UtagSpaceImage{});
    }
    ADD_FAILURE() << partition;
    return {};
  }
  std::filesystem::path dir_;
};

TEST_F(TagvaultBootTest, EachBootReadsTheUtagsTheBootBeforeItLeft) {
  MakeDevice();
  EXPECT_EQ(OnFlash("utags").utags, DefaultConfigUtags().utags) << "a new device carries the factory utags";
  for (int boot = 0; boot < 3; boot++) {
    SCOPED_TRACE("boot " + std::to_string(boot));
    KorsimRun run = Korsim("boot --device " + dir_.string());
    EXPECT_EQ(run.status, kExitHalted) << run.output;
    char line[160];
    // The probe prints the counter before raising it, so the three boots show 41, 42 and 43, each
    // the value the previous boot stored.
    std::snprintf(line, sizeof(line),
                  "UtagProbe: boot cycle %d (8 bytes), serialno ZY32LNRW4K, imei 358240051111110\n", 41 + boot);
    EXPECT_NE(run.output.find(line), std::string::npos) << run.output;
    // Eight bytes for the 64-bit counter, then three for each text: two digits such as "42" and
    // the terminating zero.
    EXPECT_NE(run.output.find("UtagProbe: stored 8 3 3, hw committed 0\n"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("UtagProbe: exit boot services: Success\n"), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("ERROR"), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("failed"), std::string::npos) << run.output;
  }
  // What the last boot left on flash: both copies of "config" alike, and "hw" with the probe's record.
  UtagSpaceImage config = OnFlash("utags");
  EXPECT_EQ(OnFlash("utagsBackup"), config);
  std::vector<UtagRecord> expected = DefaultConfigUtags().utags;
  // Three boots from 41 leave 44 in both the number and the text. Replacing the records in place
  // also checks that updates keep the order of the utags.
  for (UtagRecord &r : expected) {
    if (r.name == "BootCycleCount:ulong") r = UlongUtag(r.name, 44);
    if (r.name == "BootCycleSuccess:str") r = StringUtag(r.name, "44");
  }
  EXPECT_EQ(config.utags, expected);
  std::vector<UtagRecord> hw = DefaultHwUtags().utags;
  // The factory "hw" space lacks this record; it is expected once, at the front, although every
  // boot sets it.
  hw.insert(hw.begin(), StringUtag("probe_boots", "44"));
  EXPECT_EQ(OnFlash("hw").utags, hw);
}

TEST_F(TagvaultBootTest, TheDefaultPhoneStartsTheUtagDrivers) {
  KorsimRun run = Korsim("boot");
  EXPECT_EQ(run.status, kExitHalted) << run.output;
  for (const char *image : {"Partwright", "Tagvault", "Taglexicon"}) {
    EXPECT_NE(run.output.find(std::string("korsim: ") + image + " started\n"), std::string::npos) << run.output;
  }
  // Start order is read from offsets in the output: an image started earlier has its line at a
  // smaller offset.
  size_t partwright = run.output.find("starting Partwright\n");
  size_t tagvault = run.output.find("starting Tagvault\n");
  size_t taglexicon = run.output.find("starting Taglexicon\n");
  EXPECT_TRUE(partwright < tagvault && tagvault < taglexicon) << run.output;
}

}  // namespace
}  // namespace korsim
