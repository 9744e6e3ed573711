// Boots through the korsim command, as a person runs it.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include <Protocol/KorBootFlags.h>

#include "KorsimRun.h"
#include "Phone.h"
#include "Storage.h"

namespace korsim {
namespace {

using KorsimRun = testing::ToolRun;
using testing::Korsim;
using testing::ReadText;
using testing::TempDir;

// The last line of the text without its newline, whatever number of newlines follow it: "a\nb\n\n"
// gives "b". When the text has no newline or is empty, npos + 1 wraps to 0, so the whole text is
// returned.
std::string LastLine(const std::string &text) {
  std::string trimmed = text.substr(0, text.find_last_not_of('\n') + 1);
  return trimmed.substr(trimmed.rfind('\n') + 1);
}

// Checks the order of a plain boot: drivers start, the storage report follows, and the outcome
// line is last.
TEST(Korsim, DefaultBootLoadsItsDriversAndEndsWithItsOutcome) {
  KorsimRun run = Korsim("boot");
  EXPECT_EQ(run.status, kExitHalted) << run.output;
  EXPECT_NE(run.output.find("korsim: Partwright started\n"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("korsim: starting Flagpost\n"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("korsim: Flagpost started\n"), std::string::npos) << run.output;
  EXPECT_EQ(LastLine(run.output), "korsim: halted: dispatch finished and no boot manager installed "
                                  "EFI_BDS_ARCH_PROTOCOL");
  // The models' reports come just before the outcome line: the storage's blocks of unit 0 (its table read).
  size_t report = run.output.find("\nkorsim: storage: unit 0: ");
  // The position is the starting point of the next two searches: the block counts must come after
  // it, and no driver may start after it. An npos here would make both meaningless, hence the
  // fatal assertion.
  ASSERT_NE(report, std::string::npos) << run.output;
  EXPECT_NE(run.output.find(" blocks read, 0 written, 0 erased\n", report), std::string::npos) << run.output;
  EXPECT_EQ(run.output.find("korsim: starting", report), std::string::npos) << run.output;
}

// Boots a Phone inside the test program and not through the command, because the protocol can only
// be looked up in the process that runs the firmware. Boot ends that process, so EXPECT_EXIT runs
// the block in a child and checks its exit code and standard error.
TEST(KorsimDeathTest, DefaultBootLeavesTheBootFlagsProtocolInstalled) {
  EXPECT_EXIT(
      {
        Phone phone;
        phone.OnEnd([&phone](const Outcome &) {
          // The callback runs when the boot has ended but before the outcome is printed, which the
          // expected text confirms: the protocol line comes directly before "korsim: halted". A
          // null result prints "missing", so the match fails without a crash.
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
  // The loaded profile remembers the directory it came from, which the built-in one cannot know.
  // Copying it over leaves every other setting to be compared.
  expected.dir = profile->dir;
  EXPECT_EQ(*profile, expected) << "the written profile is the built-in default phone";

  // Boot a probe image that counts its boots in a non-volatile variable.
  profile->dispatch = {"EntryProbe"};
  // The dispatch list is replaced, not extended, so the probe is the only image that boots here.
  ASSERT_TRUE(profile->Save(device, &error)) << error;
  for (int boot = 1; boot <= 2; boot++) {
    KorsimRun run = Korsim("boot --device " + device.string());
    EXPECT_EQ(run.status, kExitHalted) << run.output;
    std::string variables = ReadText(device / "variables.txt");
    // EntryProbeBoots holds a little-endian UINT32.
    char count[16];
    // The hex form of the counter as variables.txt stores it: "01000000" after the first boot and
    // "02000000" after the second. The second value appears only if the first boot's variable was
    // saved and read again.
    std::snprintf(count, sizeof(count), "%02x000000", boot);
    EXPECT_NE(variables.find("EntryProbeBoots"), std::string::npos) << variables;
    EXPECT_NE(variables.find(count), std::string::npos) << "boot " << boot << ":\n" << variables;
  }
}

// A phone whose active slot is "_b" in the attributes of "boot_a" and "boot_b": the OS's logical partitions the
// boot finds in "super" are those of slot b, with their sizes.
TEST(Korsim, APhoneBootingSlotBFindsTheLogicalPartitionsOfSlotB) {
  TempDir dir;
  std::filesystem::path device = dir.path() / "phone";
  Profile profile = Profile::BuiltinDefault();
  // A reference into `profile`, so the attribute changes below are part of what Save writes. The
  // two name checks guard the fixed indexes against a reordered default layout.
  std::vector<GptPartition> &lu0 = StorageOf(profile).units.at(0).layout.partitions;
  ASSERT_EQ(lu0.at(0).name, "boot_a");
  ASSERT_EQ(lu0.at(1).name, "boot_b");
  auto ab = [](uint64_t priority, bool active, uint64_t retries) {
    // Priority goes to bits 48 and 49, active to bit 50 and retries to bits 51 to 53. ab(3, true,
    // 7) gives 0x003F000000000000 and ab(1, false, 7) gives 0x0039000000000000, so slot b wins on
    // both priority and the active flag.
    return priority << 48 | uint64_t{active} << 50 | retries << 51;
  };
  lu0[0].attributes = ab(1, false, 7);
  lu0[1].attributes = ab(3, true, 7);
  std::string error;
  // There is no `device new` before this: Save creates the directory itself, from the edited
  // layout.
  ASSERT_TRUE(profile.Save(device, &error)) << error;
  KorsimRun run = Korsim("boot --device " + device.string());
  EXPECT_EQ(run.status, kExitHalted) << run.output;
  EXPECT_NE(run.output.find("korsim: system is system_b, descriptor 0x803, size 0x800000\n"
                            "korsim: vendor is vendor_b, descriptor 0x804, size 0x400000\n"
                            "korsim: product is product_b, descriptor 0x805, size 0x200000\n"),
            std::string::npos)
      << run.output;
  // The expected lines alone would not exclude further partitions of the other slot, so their
  // absence is checked separately.
  EXPECT_EQ(run.output.find("_a, descriptor"), std::string::npos) << run.output;
}

TEST(Korsim, ActorsRunAfterDispatchAndAResetShowsItsData) {
  KorsimRun run = Korsim("boot --actor bootflags --actor reboot-bootloader");
  EXPECT_EQ(run.status, kExitReset) << run.output;
  // The two lines must be adjacent: the first actor speaks right after the last driver of the
  // dispatch list has started, with nothing in between.
  EXPECT_NE(run.output.find("korsim: Flagpost started\nkorsim: bootflags: none set\n"), std::string::npos)
      << run.output;
  // The second actor ends the run with a reset, so the outcome line shows the reset type and its
  // data, and the exit status is not that of a halt.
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
       "unknown timeline verb 'presss' (known: press, release, insert, remove, signal, run)"},
      {"[timeline]\nat 2 s press power for three s\n", 2, "bad time 'three' (press KEY [for TIME])"},
      {"[timeline]\nat 1 s remove 4\nat 2 s insert lu4\n", 3, "expected one unit number 0-7 (insert UNIT)"},
      {"[rtc2]\n", 1, "unknown section [rtc2]"},
      {"[console]\n", 1, "unknown section [console]"},
  };
  for (const Case &c : cases) {
    // Truncates and rewrites the file for each case, so errors do not pile up. The temporary
    // stream is closed before the command starts.
    std::ofstream(device / "profile.ini", std::ios::trunc) << good << c.extra;
    KorsimRun run = Korsim("boot --device " + device.string());
    EXPECT_EQ(run.status, kExitUsage) << run.output;
    // Compares the whole output of both streams. A single driver message or a second error would
    // fail it, so the error has to stop the command before anything boots.
    EXPECT_EQ(run.output, "korsim: profile.ini:" + std::to_string(lines + c.line) + ": " + c.error + "\n");
  }
}

// What a device directory holds: each file's contents and modification time.
std::map<std::string, std::pair<std::string, std::filesystem::file_time_type>> Snapshot(const std::filesystem::path &dir) {
  std::map<std::string, std::pair<std::string, std::filesystem::file_time_type>> files;
  for (const auto &entry : std::filesystem::directory_iterator(dir)) {
    // The modification time is kept beside the contents because a file rewritten with identical
    // bytes shows up only there.
    files[entry.path().filename().string()] = {ReadText(entry.path()), entry.last_write_time()};
  }
  return files;
}

// A directory korsim wrote reads back with outside tools, and a boot that changes nothing touches no file.
TEST(Korsim, DeviceDirectoryReadsBackWithOutsideToolsAndAnUnchangedBootTouchesNothing) {
  REQUIRE_TOOL("sfdisk");
  REQUIRE_TOOL("python3");
  TempDir dir;
  std::filesystem::path device = dir.path() / "phone";
  ASSERT_EQ(Korsim("device new " + device.string()).status, 0);
  // The first boot may still change the new directory; the snapshot for the comparison is taken
  // only after it.
  KorsimRun first = Korsim("boot --device " + device.string());
  ASSERT_EQ(first.status, kExitHalted) << first.output;

  // The profile is an INI file: Python's configparser reads every section and key.
  std::filesystem::path script = dir.path() / "read.py";
  // The parser needs these settings: allow_no_value because dispatch entries are bare names, no
  // interpolation so that percent signs stay literal, "=" as the only delimiter so that a colon
  // does not split a line, and optionxform = str because keys are otherwise lowercased.
  std::ofstream(script) << "import configparser, sys\n"
                           "c = configparser.ConfigParser(allow_no_value=True, interpolation=None, delimiters=('=',))\n"
                           "c.optionxform = str\n"
                           "c.read_file(open(sys.argv[1]))\n"
                           "print(' '.join(c.sections()))\n"
                           "print(c['phone']['name'], c['storage']['blockSize'], c['unit 0']['file'], c['gpio']['84'])\n"
                           "print(' '.join(c['dispatch']))\n";
  KorsimRun ini = testing::RunCommand("python3 " + script.string() + " " + (device / "profile.ini").string());
  ASSERT_EQ(ini.status, 0) << ini.output;
  EXPECT_EQ(ini.output,
            "phone dispatch variables config platform reset rtc bootcookie emmcindicator storage unit 0 unit 1 unit 2 "
            "unit 4 super kernel hash2 smem gpio\n"
            "default 4096 lu0.img rc-supply 10k 330n\n"
            "Partwright Slotpair Tagvault Taglexicon Boardmark Flagpost\n");

  // Every unit's table reads back with sfdisk.
  std::string error;
  std::optional<Profile> profile = Profile::Load(device, &error);
  ASSERT_TRUE(profile) << error;
  const Profile builtin = Profile::BuiltinDefault();
  for (const StorageSettings::Unit &unit : StorageOf(*profile).units) {
    // The tool is told the unit's block size because the GPT header sits at LBA 1, whose byte
    // offset depends on it: 4096 here and not 512.
    testing::ToolDevice tool(device / unit.file, StorageOf(*profile).blockSize);
    REQUIRE_DEVICE(tool);
    KorsimRun dump = testing::RunCommand("sfdisk --dump " + tool.Path());
    ASSERT_EQ(dump.status, 0) << dump.output;
    std::vector<testing::DumpedPartition> parts = testing::ParseDump(dump.output);
    // The expectation comes from the built-in layout and not from the loaded profile, so a mistake
    // in writing the profile cannot hide one in the image. The count is asserted first because the
    // loop below indexes both lists.
    const std::vector<GptPartition> &laid = StorageOf(builtin).FindUnit(unit.index)->layout.partitions;
    ASSERT_EQ(parts.size(), laid.size()) << unit.file << ":\n" << dump.output;
    for (size_t i = 0; i < parts.size(); i++) EXPECT_EQ(parts[i].name, laid[i].name) << unit.file;
  }

  // A second boot finds everything as the first left it and writes nothing (no image reads the monotonic
  // counter, so its stored high part stays as it was).
  auto before = Snapshot(device);
  KorsimRun second = Korsim("boot --device " + device.string());
  ASSERT_EQ(second.status, kExitHalted) << second.output;
  auto after = Snapshot(device);
  ASSERT_EQ(after.size(), before.size());
  for (const auto &[name, file] : before) {
    // Compares to a bool so that a failure prints the file's name and not the contents of a whole
    // storage image. A file that has vanished is inserted empty by after[name] and fails as well.
    EXPECT_EQ(after[name].first == file.first, true) << name << " changed";
    EXPECT_EQ(after[name].second, file.second) << name << " was written again";
  }
}

// Nothing boots, and nothing is written back, when the images or the profile are wrong.
TEST(Korsim, AMissingImageOrABadProfileIsAUsageErrorAndWritesNothing) {
  TempDir dir;
  std::filesystem::path device = dir.path() / "phone";
  ASSERT_EQ(Korsim("device new " + device.string()).status, 0);
  struct Case {
    const char *what;
    std::string args;
    // The replacement may hold several lines, as in the third case, which keeps "Slotpair" and
    // slips a section with an unknown key in behind it.
    std::string profileLine;  // replaces "Slotpair" in the profile when not empty
    std::string message;
  };
  const Case cases[] = {
      {"a mistyped image name", "", "Slotpiar",
       "korsim: image Slotpiar of the dispatch list is not in the image folder "},
      {"an image folder without images", " --image-dir " + dir.path().string(), "",
       "korsim: the image folder " + dir.path().string() + " holds no images (<Name>.so)"},
      {"an unknown key", "", "Slotpair\n[gpio]\ncolour = red",
       "korsim: profile.ini:"},
  };
  std::string original = ReadText(device / "profile.ini");
  for (const Case &c : cases) {
    std::string text = original;
    // Matches the entry as a whole line; the 10 characters are "Slotpair" and the newlines on both
    // sides. Starting from `original` each time keeps the cases independent.
    if (!c.profileLine.empty()) text.replace(text.find("\nSlotpair\n"), 10, "\n" + c.profileLine + "\n");
    std::ofstream(device / "profile.ini", std::ios::trunc) << text;
    // Taken after the test has written its own profile, so any difference found later was made by
    // the command.
    auto before = Snapshot(device);
    KorsimRun run = Korsim("boot --device " + device.string() + c.args);
    EXPECT_EQ(run.status, kExitUsage) << c.what << ":\n" << run.output;
    // rfind with position 0 tests whether the output starts with the message. The rest of the line
    // is left open because it can name the image folder or a line number.
    EXPECT_EQ(run.output.rfind(c.message, 0), 0u) << c.what << ":\n" << run.output;
    EXPECT_EQ(std::count(run.output.begin(), run.output.end(), '\n'), 1) << c.what << ": one line\n" << run.output;
    auto after = Snapshot(device);
    EXPECT_EQ(after.size(), before.size()) << c.what;
    // Equal modification times show that no file was rewritten, and the equal size above shows
    // that none was added.
    for (const auto &[name, file] : before) EXPECT_EQ(after[name].second, file.second) << c.what << ": " << name;
  }
}

TEST(Korsim, HelpAndUsageErrors) {
  KorsimRun help = Korsim("--help");
  EXPECT_EQ(help.status, 0);
  for (const char *word : {"boot", "--device", "device new", "device show", "exit status"}) {
    EXPECT_NE(help.output.find(word), std::string::npos) << word;
  }
  EXPECT_NE(help.output.find("  --press KEY@TIME[+HELD]  (keys)\n      presses KEY"), std::string::npos)
      << help.output;
  KorsimRun badPress = Korsim("boot --press nokey@1s");
  EXPECT_EQ(badPress.status, kExitUsage);
  EXPECT_NE(badPress.output.find("korsim: --press nokey@1s: unknown key 'nokey' (press KEY [for TIME])\n"),
            std::string::npos)
      << badPress.output;
  // The option is the last word, so there is nothing for it to take. The remaining cases are no
  // command, an unknown command, and a device directory that does not exist.
  EXPECT_EQ(Korsim("boot --press").status, kExitUsage) << "an option without its argument";
  EXPECT_EQ(Korsim("").status, kExitUsage);
  EXPECT_EQ(Korsim("reboot").status, kExitUsage);
  EXPECT_EQ(Korsim("boot --device /nonexistent/korsim").status, kExitUsage);
  TempDir dir;
  // A single file is enough to make the folder count as in use; the command must refuse it so that
  // it does not mix a device into existing contents.
  std::ofstream(dir.path() / "keep") << "x";
  EXPECT_EQ(Korsim("device new " + dir.path().string()).status, kExitUsage) << "refuses a non-empty folder";
}

}  // namespace
}  // namespace korsim
