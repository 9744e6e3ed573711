// Boots through the korsim command, as a person runs it.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <Protocol/KorBootFlags.h>

#include "OutsideTools.h"
#include "Phone.h"

namespace korsim {
namespace {

using KorsimRun = testing::ToolRun;

KorsimRun Korsim(const std::string &args) { return testing::RunCommand(std::string(KORSIM_BINARY) + " " + args); }

std::string LastLine(const std::string &text) {
  std::string trimmed = text.substr(0, text.find_last_not_of('\n') + 1);
  return trimmed.substr(trimmed.rfind('\n') + 1);
}

std::string ReadText(const std::filesystem::path &path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class TempDir {
 public:
  TempDir() {
    char name[] = "/tmp/korsim-test-XXXXXX";
    path_ = mkdtemp(name);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::filesystem::path &path() const { return path_; }

 private:
  std::filesystem::path path_;
};

TEST(Korsim, DefaultBootLoadsItsDriversAndEndsWithItsOutcome) {
  KorsimRun run = Korsim("boot");
  EXPECT_EQ(run.status, kExitHalted) << run.output;
  EXPECT_NE(run.output.find("korsim: Partwright started\n"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("korsim: starting Flagpost\n"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("korsim: Flagpost started\n"), std::string::npos) << run.output;
  EXPECT_EQ(LastLine(run.output), "korsim: halted: dispatch finished and no boot manager installed "
                                  "EFI_BDS_ARCH_PROTOCOL");
}

TEST(KorsimDeathTest, DefaultBootLeavesTheBootFlagsProtocolInstalled) {
  EXPECT_EXIT(
      {
        Phone phone;
        phone.OnEnd([&phone](const Outcome &) {
          auto *flags = static_cast<KOR_BOOT_FLAGS_PROTOCOL *>(phone.Locate(gKorBootFlagsProtocolGuid));
          std::fprintf(stderr, "boot flags protocol %s, revision 0x%llx\n", flags ? "installed" : "missing",
                       flags ? static_cast<unsigned long long>(flags->Revision) : 0ULL);
        });
        phone.Boot();
      },
      ::testing::ExitedWithCode(kExitHalted), "boot flags protocol installed, revision 0x10000\nkorsim: halted");
}

TEST(Korsim, DeviceDirectoryRoundTripsAndKeepsVariablesAcrossBoots) {
  TempDir dir;
  std::filesystem::path device = dir.path() / "phone";
  KorsimRun made = Korsim("device new " + device.string());
  ASSERT_EQ(made.status, 0) << made.output;
  ASSERT_TRUE(std::filesystem::exists(device / "profile.ini"));
  std::string error;
  auto profile = Profile::Load(device, &error);
  ASSERT_TRUE(profile) << error;
  Profile expected = Profile::BuiltinDefault();
  expected.dir = profile->dir;
  EXPECT_EQ(*profile, expected) << "the written profile is the built-in default phone";

  // Boot a probe image that counts its boots in a non-volatile variable.
  profile->dispatch = {"EntryProbe"};
  ASSERT_TRUE(profile->Save(device, &error)) << error;
  for (int boot = 1; boot <= 2; boot++) {
    KorsimRun run = Korsim("boot --device " + device.string());
    EXPECT_EQ(run.status, kExitHalted) << run.output;
    std::string variables = ReadText(device / "variables.txt");
    // EntryProbeBoots holds a little-endian UINT32.
    char count[16];
    std::snprintf(count, sizeof(count), "%02x000000", boot);
    EXPECT_NE(variables.find("EntryProbeBoots"), std::string::npos) << variables;
    EXPECT_NE(variables.find(count), std::string::npos) << "boot " << boot << ":\n" << variables;
  }
}

TEST(Korsim, ActorsRunAfterDispatchAndAResetShowsItsData) {
  KorsimRun run = Korsim("boot --actor bootflags --actor reboot-bootloader");
  EXPECT_EQ(run.status, kExitReset) << run.output;
  EXPECT_NE(run.output.find("korsim: Flagpost started\nkorsim: bootflags: none set\n"), std::string::npos)
      << run.output;
  EXPECT_EQ(LastLine(run.output), "korsim: reset: warm, data \"bootloader\"");
  KorsimRun unknown = Korsim("boot --actor nobody");
  EXPECT_EQ(unknown.status, kExitUsage);
  EXPECT_NE(unknown.output.find("korsim: no actor named nobody\n"), std::string::npos) << unknown.output;
}

// A profile with any section, key or timeline line wrong: one line naming the file's line, exit status 1.
TEST(Korsim, AProfileWithAnErrorGivesOneLineAndStatusOne) {
  TempDir dir;
  std::filesystem::path device = dir.path() / "phone";
  ASSERT_EQ(Korsim("device new " + device.string()).status, 0);
  std::string good = ReadText(device / "profile.ini");
  size_t lines = static_cast<size_t>(std::count(good.begin(), good.end(), '\n'));
  struct Case {
    const char *extra;  // appended to the good profile
    size_t line;        // the line of the error inside `extra`
    const char *error;
  };
  const Case cases[] = {
      {"[timeline]\nat 2 s press power for 3 s\nat 3 s presss volup\n", 3,
       "unknown timeline verb 'presss' (known: press, release, signal, run)"},
      {"[timeline]\nat 2 s press power for three s\n", 2, "bad time 'three' (press KEY [for TIME])"},
      {"[rtc2]\n", 1, "unknown section [rtc2]"},
      {"[console]\n", 1, "unknown section [console]"},
  };
  for (const Case &c : cases) {
    std::ofstream(device / "profile.ini", std::ios::trunc) << good << c.extra;
    KorsimRun run = Korsim("boot --device " + device.string());
    EXPECT_EQ(run.status, kExitUsage) << run.output;
    EXPECT_EQ(run.output, "korsim: profile.ini:" + std::to_string(lines + c.line) + ": " + c.error + "\n");
  }
}

TEST(Korsim, HelpAndUsageErrors) {
  KorsimRun help = Korsim("--help");
  EXPECT_EQ(help.status, 0);
  for (const char *word : {"boot", "--device", "device new", "exit status"}) {
    EXPECT_NE(help.output.find(word), std::string::npos) << word;
  }
  EXPECT_EQ(Korsim("").status, kExitUsage);
  EXPECT_EQ(Korsim("reboot").status, kExitUsage);
  EXPECT_EQ(Korsim("boot --device /nonexistent/korsim").status, kExitUsage);
  TempDir dir;
  std::ofstream(dir.path() / "keep") << "x";
  EXPECT_EQ(Korsim("device new " + dir.path().string()).status, kExitUsage) << "refuses a non-empty folder";
}

}  // namespace
}  // namespace korsim
