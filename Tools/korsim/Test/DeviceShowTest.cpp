// korsim device show: a device directory before and after a boot, a directory with damaged copies, the
// command's errors, and the readers' refusals of damaged tables and utag images.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "DeviceShow.h"
#include "DxeCore.h"
#include "EntryProbe.h"
#include "GptImage.h"
#include "GuidText.h"
#include "KorsimRun.h"
#include "Outcome.h"
#include "Profile.h"
#include "UtagImages.h"
#include "Storage.h"

namespace korsim {
namespace {

using testing::Korsim;
using testing::TempDir;

// The command's exit status and what it printed on standard error alone.
testing::ToolRun StandardError(const std::string &args) {
  // Redirections apply from left to right: standard error first takes over the original standard
  // output, and only then is standard output discarded. In the opposite order both streams would
  // end in /dev/null and the result would be empty.
  return testing::RunCommand("{ " + std::string(KORSIM_BINARY) + " " + args + " 2>&1 >/dev/null; }");
}

// The lines of `output` from the one that starts with `heading` up to the next blank line.
std::vector<std::string> Section(const std::string &output, const std::string &heading) {
  std::vector<std::string> lines;
  // The leading newline ties the heading to the start of a line, so a heading quoted inside a
  // message does not match. It also means the very first line of the output cannot be a section.
  size_t at = output.find("\n" + heading);
  if (at == std::string::npos) return lines;
  std::istringstream rest(output.substr(at + 1));
  for (std::string line; std::getline(rest, line) && !line.empty();) lines.push_back(line);
  return lines;
}

// The cells of a line: columns are separated by two or more blanks.
std::vector<std::string> Cells(const std::string &line) {
  std::vector<std::string> cells;
  // A single blank stays inside its cell, so "  primary GPT  good" gives {"primary GPT", "good"}.
  // Blanks at the front of the line are skipped, and the loop ends once nothing but blanks
  // remains.
  for (size_t at = line.find_first_not_of(' '); at != std::string::npos;) {
    size_t gap = line.find("  ", at);
    // In the last cell `gap` is npos; `gap - at` is then still larger than what is left, and
    // substr cuts it to the end of the line.
    cells.push_back(line.substr(at, gap - at));
    at = gap == std::string::npos ? gap : line.find_first_not_of(' ', gap);
  }
  return cells;
}

// The cells of the first row of `section` whose cell `column` is `key`; empty when there is none.
std::vector<std::string> Row(const std::vector<std::string> &section, size_t column, const std::string &key) {
  for (const std::string &line : section) {
    std::vector<std::string> cells = Cells(line);
    // The size check lets headings and other short lines pass by without an out-of-range index.
    // Callers that use .at() on the result turn a missing row into an exception, which fails the
    // test instead of reading past the end.
    if (cells.size() > column && cells[column] == key) return cells;
  }
  return {};
}

std::string Joined(const std::vector<std::string> &lines) {
  std::string text;
  for (const std::string &line : lines) text += line + "\n";
  return text;
}

// Returns the unit by value, so a test can edit its layout freely and nothing points into the
// profile expression after the return. The index has to name a unit of the built-in profile,
// because the result of FindUnit is dereferenced unchecked.
StorageSettings::Unit DefaultUnit(uint32_t index) { return *StorageOf(Profile::BuiltinDefault()).FindUnit(index); }

const GptPartition &DefaultPartition(const std::string &name) {
  // Static because the function returns a reference into this profile; a local one would be gone
  // when the caller used it. Only unit 0 is searched, so a partition of another unit ends in the
  // exception below.
  static const Profile profile = Profile::BuiltinDefault();
  for (const GptPartition &p : StorageOf(profile).FindUnit(0)->layout.partitions) {
    if (p.name == name) return p;
  }
  throw std::runtime_error("no partition " + name);
}

// Changes bytes of a file in place.
void Patch(const std::filesystem::path &file, uint64_t offset, const std::vector<uint8_t> &bytes) {
  // Opening for both input and output keeps the existing contents, where output alone would
  // truncate the image to nothing. The file has to exist already.
  std::fstream io(file, std::ios::binary | std::ios::in | std::ios::out);
  io.seekp(static_cast<std::streamoff>(offset));
  io.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // A fatal assertion leaves only this helper: the test is marked as failed, but the calling test
  // body goes on with its next statement.
  ASSERT_TRUE(io.good()) << file;
}

// Gives each test its own newly made default device inside a temporary folder, so one test's
// damage cannot reach another. The device directory disappears together with dir_.
class DeviceShow : public ::testing::Test {
 protected:
  void SetUp() override {
    device_ = dir_.path() / "phone";
    // Goes through the command itself, so the directory under test is one that `device new`
    // produced. If this fails, the assertion in SetUp keeps the test body from running.
    testing::ToolRun made = Korsim("device new " + device_.string());
    ASSERT_EQ(made.status, 0) << made.output;
  }
  testing::ToolRun Show() { return Korsim("device show " + device_.string()); }

  TempDir dir_;
  std::filesystem::path device_;
};

// Shows the same device before and after one boot. What changes between the two outputs is the
// boot's work; the seeded variable has to come through it unchanged.
TEST_F(DeviceShow, ABootedDeviceShowsTheTablesUtagsAndVariablesItLeft) {
  // No slot is active, so Slotpair marks "boot_a"; the probe image counts its boots in a variable, beside a
  // text variable whose name needs escaping.
  std::string error;
  auto profile = Profile::Load(device_, &error);
  ASSERT_TRUE(profile) << error;
  profile->dispatch.push_back("EntryProbe");
  ASSERT_TRUE(profile->Save(device_, &error)) << error;
  // The default table already carries slot attributes for "boot_a". Clearing entries 0 and 1, the
  // two boot slots, makes the 0x003F000000000000 expected after the boot a value the boot must
  // have written.
  GptLayout layout = DefaultUnit(0).layout;
  layout.partitions[0].attributes = 0;
  layout.partitions[1].attributes = 0;
  std::vector<uint8_t> lu0 = testing::ReadImage(device_ / "lu0.img");
  ASSERT_TRUE(WriteGpt(lu0, 4096, layout, &error)) << error;
  testing::WriteImage(device_ / "lu0.img", lu0);
  const std::string probeGuid = GuidText(gEntryProbeProtocolGuid);
  // The four fields are the escaped name, the GUID, the attributes and the data in hex. The blank
  // in the name is written as %0020, since blanks separate fields. The data is "hello" with its
  // terminator, six bytes, which is why the listing below gives size 6 with the text "hello".
  std::ofstream(device_ / "variables.txt") << "Show%0020Note " << probeGuid << " 00000007 68656c6c6f00\n";

  testing::ToolRun before = Show();
  ASSERT_EQ(before.status, 0) << before.output;
  // Zero attributes print as "-" in the A/B column, not as a slot with priority 0.
  EXPECT_EQ(Row(Section(before.output, "unit 0:"), 1, "boot_a"),
            (std::vector<std::string>{"0", "boot_a", "6", "2048", "4B4F5250-0000-4000-8000-000000000001",
                                      "0x0000000000000000", "-"}))
      << before.output;

  testing::ToolRun boot = Korsim("boot --device " + device_.string());
  // Halting is the expected end here, not a failure; the test needs the boot to get that far so
  // that its changes are written to the directory.
  ASSERT_EQ(boot.status, kExitHalted) << boot.output;
  testing::ToolRun after = Show();
  ASSERT_EQ(after.status, 0) << after.output;
  EXPECT_EQ(after.output.substr(0, after.output.find('\n')),
            "device " + device_.string() + ": phone \"default\", ufs storage");

  std::vector<std::string> unit0 = Section(after.output, "unit 0:");
  ASSERT_FALSE(unit0.empty()) << after.output;
  // The text of the heading is compared whole: 16384 blocks of 4096 bytes are a 64 MiB unit.
  EXPECT_EQ(unit0[0], "unit 0: lu0.img, 16384 blocks of 4096 bytes");
  EXPECT_EQ(Row(unit0, 0, "protective MBR"), (std::vector<std::string>{"protective MBR", "good"}));
  EXPECT_EQ(Row(unit0, 0, "primary GPT"), (std::vector<std::string>{"primary GPT", "good"}));
  EXPECT_EQ(Row(unit0, 0, "backup GPT"), (std::vector<std::string>{"backup GPT", "good"})) << Joined(unit0);
  EXPECT_NE(after.output.find("  partitions (from the primary GPT):\n"), std::string::npos);
  EXPECT_EQ(Row(unit0, 0, "index"), (std::vector<std::string>{"index", "name", "first-lba", "blocks", "type",
                                                              "attributes", "A/B"}));
  // The A/B column decodes the attribute bits from 48 upwards: 0x3F is binary 111111, so priority
  // (two bits) is 3, active (one bit) is 1 and retry (three bits) is 7. The first LBA is 6 because
  // the MBR, the header and four blocks of entry array come before it.
  EXPECT_EQ(Row(unit0, 1, "boot_a"),
            (std::vector<std::string>{"0", "boot_a", "6", "2048", "4B4F5250-0000-4000-8000-000000000001",
                                      "0x003F000000000000", "priority=3 active=1 retry=7 unbootable=0"}))
      << Joined(unit0);
  EXPECT_EQ(Row(unit0, 1, "boot_b").at(6), "-");
  EXPECT_EQ(Row(unit0, 1, "utags"),
            (std::vector<std::string>{"4", "utags", "5382", "128", "4B4F5250-0000-4000-8000-000000000003",
                                      "0x0000000000000000", "-"}));
  // "super" is stored one block long and grows to the last usable block.
  const GptPartition &super = DefaultPartition("super");
  // Both ends of the range belong to the partition, hence the + 1. The displayed size is the grown
  // one, not the one block stored in the table.
  EXPECT_EQ(Row(unit0, 1, "super").at(3), std::to_string(GptLastUsableLba(4096, 16384) - super.firstLba + 1));
  EXPECT_EQ(Row(Section(after.output, "unit 4:"), 1, "fsg").at(2), "262");

  std::vector<std::string> config = Section(after.output, "utags \"config\"");
  ASSERT_FALSE(config.empty()) << after.output;
  EXPECT_EQ(config[0], "utags \"config\" (read: primary)");
  EXPECT_EQ(Row(config, 0, "backup"), (std::vector<std::string>{"backup", "utagsBackup", "good"}));
  EXPECT_NE(Joined(config).find("  space flags 0x00000000, 14 utags\n"), std::string::npos);
  // A ulong prints as a decimal number followed by its stored bytes: 41 is 0x29, and the eight
  // bytes are little-endian, so 29 comes first. The rows below cover the other two forms, text in
  // quotes and raw bytes as plain hex.
  EXPECT_EQ(Row(config, 0, "BootCycleCount"),
            (std::vector<std::string>{"BootCycleCount", "ulong", "0x00000000", "41 (2900000000000000)"}));
  EXPECT_EQ(Row(config, 0, "serialno"), (std::vector<std::string>{"serialno", "str", "0x00000000", "\"ZY32LNRW4K\""}));
  EXPECT_EQ(Row(config, 0, "fti"), (std::vector<std::string>{"fti", "raw", "0x00000000", "46544901202503144b530007"}));
  std::vector<std::string> hw = Section(after.output, "utags \"hw\"");
  ASSERT_FALSE(hw.empty()) << after.output;
  EXPECT_EQ(hw[0], "utags \"hw\" (read: primary)");
  EXPECT_EQ(Row(hw, 0, "product"), (std::vector<std::string>{"product", "str", "0x00000000", "\"kestrel\""}));

  std::vector<std::string> variables = Section(after.output, "variables");
  ASSERT_FALSE(variables.empty()) << after.output;
  // Two variables: the one seeded above and the probe's counter.
  EXPECT_EQ(variables[0], "variables (variables.txt): 2 stored");
  EXPECT_EQ(Row(variables, 0, "Show%0020Note"),
            (std::vector<std::string>{"Show%0020Note", probeGuid, "0x00000007", "6", "\"hello\""}));
  // The counter is a little-endian UINT32, so 01000000 is 1: the device was booted once, and
  // showing it twice did not add to the count.
  EXPECT_EQ(Row(variables, 0, "EntryProbeBoots"),
            (std::vector<std::string>{"EntryProbeBoots", probeGuid, "0x00000003", "4", "01000000"}));
}

// Each image gets a different kind of damage in one device, so a single run shows that a fault
// stays confined to its own unit or space and that the rest is still listed.
TEST_F(DeviceShow, DamagedCopiesAreShownWhereTheyAreAndTheOtherCopyIsRead) {
  // Used to turn LBAs into file offsets. Offset block + 60 falls into the disk GUID of the primary
  // header, a field whose value breaks no other rule, so only the header CRC can reveal the
  // change.
  const uint64_t block = 4096;
  // LU0: a changed byte in the primary header; the "utags" copy has lost its head record.
  Patch(device_ / "lu0.img", block + 60, {0x5A});
  // The first byte of the partition belongs to the head record; spoiling it is enough to make this
  // copy unrecognisable, while "utagsBackup" stays whole for now.
  Patch(device_ / "lu0.img", DefaultPartition("utags").firstLba * block, {'X'});
  // LU1: a changed byte in the primary entry array. LU2: boot code in the protective MBR. LU4: no backup header.
  Patch(device_ / "lu1.img", 2 * block + 1, {0x5A});
  // Touches only block 0. Both tables of this unit stay good, which separates the MBR check from
  // the table checks further down.
  Patch(device_ / "lu2.img", 0, {0xEB});
  // The backup header lives in the unit's last block. Zeroing the whole block removes the
  // signature, so that is the fault reported, not a CRC failure.
  Patch(device_ / "lu4.img", (DefaultUnit(4).blocks - 1) * block, std::vector<uint8_t>(block, 0));
  // "hw": the first utag's size runs past the partition's 1 MiB.
  Patch(device_ / "lu0.img", DefaultPartition("hw").firstLba * block + 44 + 32, {0x7F, 0xFF, 0xFF, 0xFF});
  std::ofstream(device_ / "variables.txt") << "not a variable\n";

  testing::ToolRun run = Show();
  // Damage is part of what the command reports, so the exit status stays 0 even with every kind of
  // fault present.
  ASSERT_EQ(run.status, 0) << run.output;
  std::vector<std::string> unit0 = Section(run.output, "unit 0:");
  EXPECT_EQ(Row(unit0, 0, "primary GPT"), (std::vector<std::string>{"primary GPT", "header CRC fails"}))
      << run.output;
  EXPECT_EQ(Row(unit0, 0, "backup GPT"), (std::vector<std::string>{"backup GPT", "good"}));
  // With the primary header refused, the partitions come from the backup, and the heading has to
  // say so. The attributes checked next show that the backup carries the same slot state.
  EXPECT_NE(Joined(unit0).find("  partitions (from the backup GPT):\n"), std::string::npos) << Joined(unit0);
  EXPECT_EQ(Row(unit0, 1, "boot_a").at(5), "0x003F000000000000");

  std::vector<std::string> unit1 = Section(run.output, "unit 1:");
  // Byte 1 of LBA 2 lies in the first entry, outside the header. The header's own CRC still holds,
  // and the mismatch appears only when the array is checked against the CRC stored in the header.
  EXPECT_EQ(Row(unit1, 0, "primary GPT"), (std::vector<std::string>{"primary GPT", "entry array CRC fails"}));
  EXPECT_NE(Joined(unit1).find("  partitions (from the backup GPT):\n"), std::string::npos) << Joined(unit1);
  EXPECT_FALSE(Row(unit1, 1, "xbl_a").empty());

  std::vector<std::string> unit2 = Section(run.output, "unit 2:");
  EXPECT_EQ(Row(unit2, 0, "protective MBR"),
            (std::vector<std::string>{"protective MBR", "damaged: not the protective MBR this firmware writes"}));
  // The primary table is good and yet no partitions are listed: the firmware stops at the damaged
  // MBR, and the command shows what the firmware would see.
  EXPECT_EQ(Row(unit2, 0, "primary GPT").at(1), "good");
  EXPECT_NE(Joined(unit2).find("  partitions: none (the firmware reads no table: the protective MBR is damaged)\n"),
            std::string::npos)
      << Joined(unit2);

  std::vector<std::string> unit4 = Section(run.output, "unit 4:");
  EXPECT_EQ(Row(unit4, 0, "backup GPT"),
            (std::vector<std::string>{"backup GPT", "damaged: no \"EFI PART\" signature"}));
  EXPECT_NE(Joined(unit4).find("  partitions (from the primary GPT):\n"), std::string::npos) << Joined(unit4);

  std::vector<std::string> config = Section(run.output, "utags \"config\"");
  ASSERT_FALSE(config.empty()) << run.output;
  // The heading names the copy that was used; the "imei" row below proves that its contents were
  // really read.
  EXPECT_EQ(config[0], "utags \"config\" (read: backup)");
  EXPECT_EQ(Row(config, 0, "primary"), (std::vector<std::string>{"primary", "utags", "damaged: no head record"}));
  EXPECT_EQ(Row(config, 0, "imei").at(3), "\"358240051111110\"");

  std::vector<std::string> hw = Section(run.output, "utags \"hw\"");
  ASSERT_FALSE(hw.empty()) << run.output;
  // "hw" has a valid head, so this is a damaged space and not an empty one. The patched size
  // field, 0x7FFFFFFF, sends the first record past the 1048576 bytes that are read.
  EXPECT_EQ(hw[0], "utags \"hw\" (read: none: hw: record \"product:str\" at byte 44 runs past byte 1048576)");
  EXPECT_EQ(hw.size(), 3u) << "no utags under an unread space:\n" << Joined(hw);

  EXPECT_NE(run.output.find("\nvariables (variables.txt): damaged: variables.txt:1: expected four fields: name GUID "
                            "attributes data\n"),
            std::string::npos)
      << run.output;

  // Both copies without a head: the store starts the space empty.
  Patch(device_ / "lu0.img", DefaultPartition("utagsBackup").firstLba * block, {'X'});
  // The second run sees both copies without a head. This is reported as a space that starts empty,
  // unlike the overrun in "hw", which carries no such note.
  testing::ToolRun erased = Show();
  EXPECT_NE(erased.output.find(
                "\nutags \"config\" (read: none: utagsBackup: no head record (the space starts empty))\n"),
            std::string::npos)
      << erased.output;
}

// Covers a missing path, a plain file, a directory without a profile, and a profile that does not
// parse. Each message is compared whole, so any additional line on standard error fails the test.
TEST_F(DeviceShow, NoDirectoryOrABadProfileEndsWithOneLineOnStandardError) {
  std::ofstream(dir_.path() / "file") << "x";
  std::filesystem::create_directory(dir_.path() / "empty");
  // The temporary stream closes at the end of the statement, so the text read back on the next
  // line already holds the added section.
  std::ofstream(device_ / "profile.ini", std::ios::app) << "[bogus]\n";
  const std::string text = testing::ReadText(device_ / "profile.ini");
  // The bad section is the last line and ends with a newline, so the number of newlines in the
  // file is also its line number.
  const std::string bogusLine = std::to_string(std::count(text.begin(), text.end(), '\n'));
  const std::string base = dir_.path().string();
  const struct {
    std::string dir, message;
  } kCases[] = {
      {base + "/none", "korsim: " + base + "/none: no such directory\n"},
      {base + "/file", "korsim: " + base + "/file: no such directory\n"},
      {base + "/empty", "korsim: " + base + "/empty/profile.ini: cannot open\n"},
  };
  for (const auto &c : kCases) {
    testing::ToolRun run = StandardError("device show " + c.dir);
    EXPECT_EQ(run.status, kExitUsage) << c.dir;
    EXPECT_EQ(run.output, c.message);
  }
  testing::ToolRun bad = StandardError("device show " + device_.string());
  EXPECT_EQ(bad.status, kExitUsage);
  EXPECT_EQ(bad.output, "korsim: " + device_.string() + "/profile.ini:" + bogusLine + ": unknown section [bogus]\n");
}

// ---- The readers ----

// A unit of 256 blocks of 512 bytes with two partitions, the last one stored one block long.
constexpr uint32_t kBlock = 512;
// With 512-byte blocks the 16 KiB entry array takes 32 blocks. The MBR is block 0, the primary
// header 1 and its array 2 to 33; the backup array starts at 223 and its header is block 255. The
// expected messages below, such as "is not 255" or "is below 34", follow from these numbers.
constexpr uint64_t kBlocks = 256;

std::vector<uint8_t> SmallUnit() {
  GptLayout layout;
  // Makes the last partition grow when the table is read: "rest" starts at 60 and has to come back
  // ending at the last usable block, 222.
  layout.lastGrows = true;
  layout.partitions = {{"boot_a", DefaultPartition("boot_a").type, {}, 40, 20, 0x003F000000000000},
                       {"rest", DefaultPartition("super").type, {}, 60, 0, 0}};
  return BuildGptImage(kBlock, kBlocks, layout);
}

// One copy of the table, taken out of the unit to be edited and put back where `arrayLba` says.
struct Copy {
  EFI_PARTITION_TABLE_HEADER header;
  std::vector<uint8_t> array;
  // Where the copy physically lies in the unit. arrayLba is kept apart from the header's
  // PartitionEntryLBA so that a case can make the header point somewhere other than where the
  // array is.
  uint64_t headerLba, arrayLba;
  bool headerReads = true;
};

Copy CopyOf(const std::vector<uint8_t> &unit, bool backup) {
  Copy c;
  c.headerLba = backup ? kBlocks - 1 : 1;
  c.arrayLba = backup ? kBlocks - 1 - 32 : 2;
  std::memcpy(&c.header, unit.data() + c.headerLba * kBlock, sizeof c.header);
  c.array.assign(unit.begin() + static_cast<long>(c.arrayLba * kBlock),
                 unit.begin() + static_cast<long>(c.arrayLba * kBlock + kShowGptArrayBytes));
  return c;
}

// The unit with the copy put back, read block by block as the show command reads its files.
GptCopyRead ReadBack(std::vector<uint8_t> unit, const Copy &c, uint64_t blockCount, bool backup) {
  // `unit` is passed by value, so the edits of one case do not leak into the next.
  std::memcpy(unit.data() + c.headerLba * kBlock, &c.header, sizeof c.header);
  // A backup's array ends at its header at the latest.
  uint64_t arrayEnd = c.arrayLba * kBlock + c.array.size();
  // Applies to a backup only, since a primary's array lies after its header. It keeps a misplaced
  // array from overwriting the header written just above: one starting at LBA 240 would be cut
  // after 15 blocks, at 255.
  if (c.arrayLba < c.headerLba) arrayEnd = std::min<uint64_t>(arrayEnd, c.headerLba * kBlock);
  std::copy(c.array.begin(), c.array.begin() + static_cast<long>(arrayEnd - c.arrayLba * kBlock),
            unit.begin() + static_cast<long>(c.arrayLba * kBlock));
  BlockReader read = [&](uint64_t lba, uint64_t bytes) -> std::vector<uint8_t> {
    // An empty vector stands for a failed read. The LBA is tested before the length, so kBlocks -
    // lba cannot wrap around, and a request reaching past the unit fails as a whole instead of
    // returning a short block.
    if ((lba == c.headerLba && !c.headerReads) || lba >= kBlocks || bytes > (kBlocks - lba) * kBlock) return {};
    return {unit.begin() + static_cast<long>(lba * kBlock), unit.begin() + static_cast<long>(lba * kBlock + bytes)};
  };
  return ReadGptCopy(read, kBlock, blockCount, backup);
}

// Each case breaks one rule in one copy and expects the message for exactly that rule. Two
// unedited cases show that both copies pass as built.
TEST(DeviceShowReaders, AGptCopyIsReadUnderTheFirmwaresRulesAndEachDamageNamed) {
  std::vector<uint8_t> unit = SmallUnit();
  ASSERT_FALSE(unit.empty());
  using Edit = std::function<void(Copy &)>;
  // Resealing recomputes the CRCs after an edit, so that the rule the edit breaks is the one that fails.
  const struct {
    const char *what;
    bool backup;
    Edit edit;
    bool reseal;
    std::string state;
  } kCases[] = {
      {"primary", false, [](Copy &) {}, false, "good"},
      {"backup", true, [](Copy &) {}, false, "good"},
      {"signature", false, [](Copy &c) { c.header.Signature ^= 1; }, true, "damaged: no \"EFI PART\" signature"},
      {"MyLBA", false, [](Copy &c) { c.header.MyLBA = 2; }, true, "damaged: MyLBA is 2, not 1"},
      {"backup MyLBA", true, [](Copy &c) { c.header.MyLBA = 1; }, true, "damaged: MyLBA is 1, not 255"},
      {"header past its block", false, [](Copy &c) { c.header.HeaderSize = kBlock + 1; }, true,
       "damaged: header size 513 is not 92 to 512"},
      {"short header", false, [](Copy &c) { c.header.HeaderSize = 91; }, true,
       "damaged: header size 91 is not 92 to 512"},
      {"usable range", false, [](Copy &c) { c.header.LastUsableLBA = kBlocks; }, true,
       "damaged: usable blocks 34 to 256 do not fit the unit"},
      {"no entries", false, [](Copy &c) { c.header.NumberOfPartitionEntries = 0; }, true, "damaged: no entries"},
      {"entry size", false, [](Copy &c) { c.header.SizeOfPartitionEntry = 256; }, true,
       "damaged: entry size 256, not 128"},
      {"array LBA", false, [](Copy &c) { c.header.PartitionEntryLBA = 3; }, true,
       "damaged: entry array at LBA 3, not 2"},
      {"backup array where another tool keeps it", true,
       [](Copy &c) { c.header.PartitionEntryLBA = c.arrayLba = GptLastUsableLba(kBlock, kBlocks) + 1; }, true,
       "good"},
      {"backup array inside the usable blocks", true, [](Copy &c) { c.header.PartitionEntryLBA = c.arrayLba = 100; },
       true, "damaged: entry array at LBA 100 does not lie between the usable blocks and the header"},
      {"backup array on the header", true, [](Copy &c) { c.header.PartitionEntryLBA = kBlocks - 1; }, true,
       "damaged: entry array at LBA 255 does not lie between the usable blocks and the header"},
      {"first usable", false, [](Copy &c) { c.header.FirstUsableLBA = 33; }, true,
       "damaged: first usable LBA 33 is below 34"},
      {"first usable above last", false,
       [](Copy &c) {
         // The first usable block is set above 222. The stored last usable LBA is zero, so the 222
         // in the message has to come from the size of the unit.
         c.header.FirstUsableLBA = 230;
         c.header.LastUsableLBA = 0;  // a table in its size-neutral form
       },
       true,
       "damaged: first usable LBA 230 lies above the last usable LBA 222"},
      {"backup's other copy", true, [](Copy &c) { c.header.AlternateLBA = 2; }, true,
       "damaged: AlternateLBA is 2, not 1"},
      {"too many entries", false, [](Copy &c) { c.header.NumberOfPartitionEntries = 129; }, true,
       "damaged: 129 entries do not fit the 16 KiB array"},
      {"header byte", false, [](Copy &c) { c.header.DiskGUID.Data1 ^= 1; }, false, "header CRC fails"},
      {"array byte", true, [](Copy &c) { c.array[200] ^= 1; }, false, "entry array CRC fails"},
      {"entry past the usable blocks", false,
       [](Copy &c) { reinterpret_cast<EFI_PARTITION_ENTRY *>(c.array.data())->EndingLBA = 223; }, true,
       "damaged: entry 0 (\"boot_a\") lies outside the usable blocks"},
      {"entry before the usable blocks", false,
       [](Copy &c) { reinterpret_cast<EFI_PARTITION_ENTRY *>(c.array.data())->StartingLBA = 33; }, true,
       "damaged: entry 0 (\"boot_a\") lies outside the usable blocks"},
      {"last entry beyond the end", false,
       [](Copy &c) { reinterpret_cast<EFI_PARTITION_ENTRY *>(c.array.data())[1].StartingLBA = 223; }, true,
       "damaged: the last entry starts after the last usable LBA"},
      {"header block does not read", false, [](Copy &c) { c.headerReads = false; }, false,
       "damaged: the header block does not read"},
  };
  for (const auto &c : kCases) {
    Copy copy = CopyOf(unit, c.backup);
    c.edit(copy);
    if (c.reseal) {
      // The array held here has room for 128 entries of 128 bytes. Without the limit, the case
      // with 129 entries would compute its CRC past the end of the vector.
      uint32_t count = std::min<uint32_t>(copy.header.NumberOfPartitionEntries, 128);
      copy.header.PartitionEntryArrayCRC32 = DxeCore::Crc32(copy.array.data(), count * 128ull);
      // The array CRC is itself a header field, so it is set first. The header CRC is computed
      // with its own field zero, as the GPT format requires. It covers the whole struct and not
      // HeaderSize bytes, so a case may store a wrong size without causing an overread here.
      copy.header.HeaderCRC32 = 0;
      copy.header.HeaderCRC32 = DxeCore::Crc32(&copy.header, sizeof copy.header);
    }
    GptCopyRead read = ReadBack(unit, copy, kBlocks, c.backup);
    EXPECT_EQ(read.state, c.state) << c.what;
    if (read.Good()) {
      // Only the two used entries come back, not the unused remainder of the 128.
      ASSERT_EQ(read.entries.size(), 2u) << c.what;
      EXPECT_EQ(read.entries[1].EndingLBA, GptLastUsableLba(kBlock, kBlocks)) << "the last entry grows: " << c.what;
      EXPECT_EQ(read.entries[0].Attributes, 0x003F000000000000u) << c.what;
    } else {
      // A refused copy must hand out no entries, so a caller cannot list partitions from a table
      // that failed a check.
      EXPECT_TRUE(read.entries.empty()) << c.what;
    }
  }
  // The MBR, the primary header and its 32 array blocks alone need 34 blocks, so 33 cannot hold a
  // table. Only the stated block count changes; the bytes are those of a good unit.
  EXPECT_EQ(ReadBack(unit, CopyOf(unit, false), 33, false).state, "damaged: the unit is too small for a table");
}

// Edits one built image in different ways and checks the error text together with the flag that
// tells a space without a head from one that is damaged further in.
TEST(DeviceShowReaders, AUtagImageIsReadAsTheStoreLoadsIt) {
  UtagSpaceImage space;
  space.headFlags = 1;
  // One utag of each form. Their payloads are 5 bytes ("text" with its terminator), 8 and 3, the
  // sizes used further down to find the tail record.
  space.utags = {StringUtag("a:str", "text"), UlongUtag("n:ulong", 7), UtagRecord{"raw", {1, 2, 3}, 0x10}};
  std::vector<uint8_t> image = BuildUtagImage(space, 512);
  // The head record has no payload and takes 44 bytes. A head and a tail alone therefore make 88,
  // the minimum named in the "too short" case.
  const uint64_t first = 44;  // the first utag's record
  using Edit = std::function<void(std::vector<uint8_t> &)>;
  auto be32 = [](std::vector<uint8_t> &bytes, uint64_t at, uint32_t value) {
    // Stores the most significant byte first: 0xDEAD becomes 00 00 DE AD.
    for (int i = 0; i < 4; i++) bytes[at + i] = static_cast<uint8_t>(value >> (24 - 8 * i));
  };
  const struct {
    const char *what;
    Edit edit;
    std::string error;  // empty: the image reads as `space`
    bool noHead;
  } kCases[] = {
      {"as built", [](std::vector<uint8_t> &) {}, "", false},
      {"bytes after the tail and a reserved word are never looked at",
       [&](std::vector<uint8_t> &b) {
         // The records end well before the last 100 of the 512 bytes, so this touches only the
         // padding after the tail.
         std::fill(b.end() - 100, b.end(), 0xFF);
         be32(b, first + 40, 0xDEAD);
       },
       "", false},
      {"too short", [](std::vector<uint8_t> &b) { b.resize(87); }, "only 87 bytes, an image has at least 88", false},
      {"no head", [](std::vector<uint8_t> &b) { b[0] = 'X'; }, "no head record", true},
      {"head with a payload", [&](std::vector<uint8_t> &b) { be32(b, 32, 4); }, "no head record", true},
      {"tail with a payload",
       [&](std::vector<uint8_t> &b) {
         // Skips the head and the three utags to reach the tail, then changes the size field at
         // offset 32 of that record. A tail has to have size 0.
         be32(b, first + UtagRecordBytes(5) + UtagRecordBytes(8) + UtagRecordBytes(3) + 32, 4);
       },
       "the tail record has size 4", false},
      {"a record past the end", [&](std::vector<uint8_t> &b) { be32(b, first + 32, 0xFFFFFFFF); },
       "record \"a:str\" at byte 44 runs past byte 512", false},
      {"erased", [](std::vector<uint8_t> &b) { std::fill(b.begin(), b.end(), 0xFF); }, "no head record", true},
  };
  for (const auto &c : kCases) {
    std::vector<uint8_t> bytes = image;
    c.edit(bytes);
    std::string error;
    bool noHead = false;
    std::optional<UtagSpaceImage> read = ReadUtagWindow(bytes, &error, &noHead);
    // An empty expected error means success, and the result must then equal the original space in
    // flags, order and payloads. The noHead flag is compared only for refused images.
    if (c.error.empty()) {
      ASSERT_TRUE(read) << c.what << ": " << error;
      EXPECT_EQ(*read, space) << c.what;
    } else {
      EXPECT_FALSE(read) << c.what;
      EXPECT_EQ(error, c.error) << c.what;
      EXPECT_EQ(noHead, c.noHead) << c.what;
    }
  }

  // A name field without a terminator keeps 31 characters; a tail beyond the first 1 MiB is not reached.
  UtagSpaceImage longName;
  longName.utags = {UtagRecord{std::string(31, 'n'), {0}, 0}};
  std::vector<uint8_t> bytes = BuildUtagImage(longName, 0);
  // The name field is 32 bytes, and byte 31 held its terminator. Overwriting it leaves a field
  // without an end mark; the reader must drop that byte and not run on into the size field.
  bytes[first + 31] = 'm';
  std::optional<UtagSpaceImage> read = ReadUtagWindow(bytes, nullptr);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->utags.at(0).name, std::string(31, 'n'));
  UtagSpaceImage big;
  // The payload alone is as long as the window, so with the head and its own record header it
  // cannot fit. The error names the window's end and not the end of the larger image.
  big.utags = {UtagRecord{"big", std::vector<uint8_t>(kShowUtagWindow, 0), 0}};
  std::string error;
  EXPECT_FALSE(ReadUtagWindow(BuildUtagImage(big, 4096), &error));
  EXPECT_EQ(error, "record \"big\" at byte 44 runs past byte 1048576");
}

}  // namespace
}  // namespace korsim
