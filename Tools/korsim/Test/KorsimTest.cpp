// Boots through the korsim command, as a person runs it.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <Protocol/KorBootFlags.h>

#include "KorsimRun.h"
#include "Phone.h"

namespace korsim {
namespace {

using KorsimRun = testing::ToolRun;
using testing::Korsim;
using testing::ReadText;
using testing::TempDir;

std::string LastLine(const std::string &text) {
  std::string trimmed = text.substr(0, text.find_last_not_of('\n') + 1);
  return trimmed.substr(trimmed.rfind('\n') + 1);
}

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

TEST(Korsim, HelpAndUsageErrors) {
  KorsimRun help = Korsim("--help");
  EXPECT_EQ(help.status, 0);
  for (const char *word : {"boot", "--device", "device new", "device show", "exit status"}) {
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
