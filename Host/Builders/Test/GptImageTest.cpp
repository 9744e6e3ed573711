// The GPT builder and the partition driver's reader: the exact on-storage form, damaged tables, and outside
// checks of the images with sgdisk and sfdisk.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "DxeCore.h"
#include "GptImage.h"
#include "OutsideTools.h"
#include "Profile.h"
#include "Storage.h"

namespace korsim {
namespace {

constexpr EFI_GUID kLinuxData = {0x0FC63DAF, 0x8483, 0x4772, {0x8E, 0x79, 0x3D, 0x69, 0xD8, 0x47, 0x7D, 0xE4}};
constexpr EFI_GUID kOther = {0x4B4F5250, 0x0000, 0x4000, {0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x09}};

// Only the last byte varies, so each n gives a GUID of its own.
EFI_GUID Unique(uint8_t n) {
  return {0x11223344, 0x5566, 0x4788, {0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0x00, n}};
}

// A layout on 8 MiB, at either block size: partitions at 1 MiB boundaries, A/B bits on the first two.
GptLayout Layout(uint32_t blockSize, bool grows) {
  // 2048 blocks at 512 bytes and 256 at 4096, so the partitions lie at the same byte offsets for
  // both block sizes.
  uint64_t mib = (1u << 20) / blockSize;
  GptLayout layout;
  layout.diskGuid = Unique(0xD0);
  layout.lastGrows = grows;
  layout.partitions = {
      {"boot_a", kOther, Unique(1), mib, mib, (3ull << 48) | (1ull << 50) | (7ull << 51)},
      {"boot_b", kOther, Unique(2), 2 * mib, mib, 7ull << 51},
      {"persist", kLinuxData, Unique(3), 3 * mib, 2 * mib, 0},
      {"super", kOther, Unique(4), 5 * mib, 2 * mib, 1ull << 0 | 1ull << 55},
  };
  return layout;
}

uint64_t Blocks8MiB(uint32_t blockSize) { return (8u << 20) / blockSize; }

// Copies the value out, because the vector's bytes need not be aligned for T. The caller keeps
// offset plus size inside the vector.
template <typename T>
T At(const std::vector<uint8_t> &bytes, uint64_t offset) {
  T value;
  std::memcpy(&value, bytes.data() + offset, sizeof value);
  return value;
}

class GptBuilder : public ::testing::TestWithParam<uint32_t> {};

// Checks the image against offsets and literals written out here rather than through ReadGpt, so
// that a mistake shared by the writer and the reader would show.
TEST_P(GptBuilder, WritesTheProtectiveMbrHeadersAndBothArrays) {
  const uint32_t bs = GetParam();
  const uint64_t count = Blocks8MiB(bs);
  std::string error;
  std::vector<uint8_t> unit = BuildGptImage(bs, count, Layout(bs, false), &error);
  ASSERT_EQ(unit.size(), count * bs) << error;

  // The protective MBR template, over the whole block.
  std::vector<uint8_t> mbr(bs, 0);
  // The record is spelled out again instead of calling GptProtectiveMbr, which would compare the
  // function with itself.
  const uint8_t record[16] = {0, 0, 1, 0, 0xEE, 0xFF, 0xFF, 0xFF, 1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF};
  std::memcpy(&mbr[446], record, 16);
  mbr[510] = 0x55;
  mbr[511] = 0xAA;
  EXPECT_TRUE(std::equal(mbr.begin(), mbr.end(), unit.begin()));

  auto h = At<EFI_PARTITION_TABLE_HEADER>(unit, bs);
  EXPECT_EQ(std::memcmp(&h.Signature, "EFI PART", 8), 0);
  EXPECT_EQ(h.HeaderSize, 92u);
  EXPECT_EQ(h.MyLBA, 1u);
  EXPECT_EQ(h.AlternateLBA, count - 1);
  EXPECT_EQ(h.FirstUsableLBA, bs == 512 ? 34u : 6u);
  EXPECT_EQ(h.LastUsableLBA, count - 2 - 16384 / bs);
  EXPECT_EQ(h.PartitionEntryLBA, 2u);
  EXPECT_EQ(h.NumberOfPartitionEntries, 4u);
  EXPECT_EQ(h.SizeOfPartitionEntry, 128u);
  EXPECT_EQ(h.PartitionEntryArrayCRC32, DxeCore::Crc32(unit.data() + 2 * bs, 4 * 128));
  // The checksum was computed with its own field zero, so a copy with that field cleared must give
  // it again.
  EFI_PARTITION_TABLE_HEADER zeroed = h;
  zeroed.HeaderCRC32 = 0;
  EXPECT_EQ(h.HeaderCRC32, DxeCore::Crc32(&zeroed, 92));
  // Unused entry slots are zero.
  EXPECT_TRUE(std::all_of(unit.begin() + 2 * bs + 4 * 128, unit.begin() + 2 * bs + 16384, [](uint8_t b) { return b == 0; }));

  // The second entry, 128 bytes into the array. At 512-byte blocks it runs from 4096 to 6143, the
  // end being inclusive.
  auto e = At<EFI_PARTITION_ENTRY>(unit, 2 * bs + 128);
  EXPECT_EQ(GptEntryName(e), "boot_b");
  EXPECT_EQ(e.StartingLBA, 2 * (1u << 20) / bs);
  EXPECT_EQ(e.EndingLBA, 3 * (1u << 20) / bs - 1);
  EXPECT_EQ(e.Attributes, 7ull << 51);

  // The backup: the 16384-byte array just before the last LBA, the header at the last LBA.
  uint64_t backupArray = (count - 1) * bs - 16384;
  EXPECT_TRUE(std::equal(unit.begin() + 2 * bs, unit.begin() + 2 * bs + 16384, unit.begin() + backupArray));
  auto b = At<EFI_PARTITION_TABLE_HEADER>(unit, (count - 1) * bs);
  EXPECT_EQ(b.MyLBA, count - 1);
  EXPECT_EQ(b.AlternateLBA, 1u);
  EXPECT_EQ(b.PartitionEntryLBA, backupArray / bs);
  // The arrays are the same bytes, so this checksum is shared; the header's own has to be computed
  // anew because its LBA fields were exchanged.
  EXPECT_EQ(b.PartitionEntryArrayCRC32, h.PartitionEntryArrayCRC32);
  zeroed = b;
  zeroed.HeaderCRC32 = 0;
  EXPECT_EQ(b.HeaderCRC32, DxeCore::Crc32(&zeroed, 92));
}

TEST_P(GptBuilder, AGrowingLastEntryIsStoredAsOneBlockAndTheReaderGivesEveryEntry) {
  const uint32_t bs = GetParam();
  std::vector<uint8_t> unit = BuildGptImage(bs, Blocks8MiB(bs), Layout(bs, true));
  ASSERT_FALSE(unit.empty());
  std::string error;
  std::optional<GptRead> read = ReadGpt(unit, bs, &error);
  ASSERT_TRUE(read) << error;
  ASSERT_EQ(read->entries.size(), 4u);
  GptLayout layout = Layout(bs, true);
  for (size_t i = 0; i < 4; i++) {
    const EFI_PARTITION_ENTRY &e = read->entries[i];
    EXPECT_EQ(GptEntryName(e), layout.partitions[i].name);
    EXPECT_EQ(std::memcmp(&e.UniquePartitionGUID, &layout.partitions[i].unique, 16), 0);
    EXPECT_EQ(e.StartingLBA, layout.partitions[i].firstLba);
    // No slot is unused here, so array index and position agree.
    EXPECT_EQ(read->indexes[i], i);
  }
  // The layout gives this partition 2 MiB, but a growing entry ignores blocks, and ReadGpt returns
  // the stored single block without growing it.
  EXPECT_EQ(read->entries[3].EndingLBA, read->entries[3].StartingLBA);
}

INSTANTIATE_TEST_SUITE_P(BlockSizes, GptBuilder, ::testing::Values(512u, 4096u));

TEST(GptBuilder, RefusesLayoutsThatDoNotFit) {
  struct Case {
    const char *what;
    uint32_t blockSize;
    void (*change)(GptLayout &);
  };
  const Case cases[] = {
      {"block size 1024", 1024, [](GptLayout &) {}},
      {"no partition", 512, [](GptLayout &l) { l.partitions.clear(); }},
      {"129 partitions", 512, [](GptLayout &l) { l.partitions.resize(129, l.partitions[0]); }},
      {"name of 37 characters", 512, [](GptLayout &l) { l.partitions[0].name = std::string(37, 'n'); }},
      {"start before the first usable block", 512, [](GptLayout &l) { l.partitions[0].firstLba = 33; }},
      {"end after the last usable block", 512, [](GptLayout &l) { l.partitions[3].blocks = 8000; }},
      {"no block", 512, [](GptLayout &l) { l.partitions[1].blocks = 0; }},
  };
  for (const Case &c : cases) {
    // A fresh layout that would fit, so the one change is what gets refused. With 34 as first and
    // 16350 as last usable block, a start of 33 is too early, and super from 10240 with 8000
    // blocks would end at 18239.
    GptLayout layout = Layout(512, false);
    c.change(layout);
    std::string error;
    // 8 MiB divide evenly by 1024 too, so the first case fails on the block size itself.
    std::vector<uint8_t> unit(Blocks8MiB(512) * 512, 0);
    EXPECT_FALSE(WriteGpt(unit, c.blockSize, layout, &error)) << c.what;
    EXPECT_FALSE(error.empty()) << c.what;
  }
}

TEST(GptReader, RefusesDamagedTables) {
  struct Case {
    const char *what;
    void (*damage)(std::vector<uint8_t> &);
  };
  // Offsets for 512-byte blocks: 450 is the type byte of the first MBR record (446 + 4), 512
  // starts the header, 512 + 16 is its stored checksum, and 1024 + 60 falls in the name of entry
  // 0.
  const Case cases[] = {
      {"no 55 AA", [](std::vector<uint8_t> &u) { u[511] = 0; }},
      {"no 0xEE record", [](std::vector<uint8_t> &u) { u[450] = 0x07; }},
      {"header signature", [](std::vector<uint8_t> &u) { u[512] = 'X'; }},
      {"header CRC", [](std::vector<uint8_t> &u) { u[512 + 16] ^= 1; }},
      {"entry array CRC", [](std::vector<uint8_t> &u) { u[1024 + 60] ^= 1; }},
  };
  for (const Case &c : cases) {
    // Built anew for each case, so damages do not add up.
    std::vector<uint8_t> unit = BuildGptImage(512, Blocks8MiB(512), Layout(512, false));
    c.damage(unit);
    std::string error;
    EXPECT_FALSE(ReadGpt(unit, 512, &error)) << c.what;
    EXPECT_FALSE(error.empty()) << c.what;
  }
  // An entry beyond the last usable block, with both CRCs right.
  std::vector<uint8_t> unit = BuildGptImage(512, Blocks8MiB(512), Layout(512, false));
  auto h = At<EFI_PARTITION_TABLE_HEADER>(unit, 512);
  auto e = At<EFI_PARTITION_ENTRY>(unit, 1024 + 3 * 128);
  // One past the limit is block 16351, where the backup array begins.
  e.EndingLBA = h.LastUsableLBA + 1;
  std::memcpy(unit.data() + 1024 + 3 * 128, &e, sizeof e);
  // The array checksum lies inside the header, so it is renewed before the header's. With both
  // right, only the range check is left to refuse the table.
  h.PartitionEntryArrayCRC32 = DxeCore::Crc32(unit.data() + 1024, 4 * 128);
  h.HeaderCRC32 = 0;
  h.HeaderCRC32 = DxeCore::Crc32(&h, 92);
  std::memcpy(unit.data() + 512, &h, sizeof h);
  EXPECT_FALSE(ReadGpt(unit, 512));
}

TEST(GptText, GuidsPrintAndParseInTheRegistryForm) {
  EXPECT_EQ(GuidText(kLinuxData), "0FC63DAF-8483-4772-8E79-3D69D8477DE4");
  std::optional<EFI_GUID> parsed = ParseGuid("0fc63daf-8483-4772-8e79-3d69d8477de4");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(std::memcmp(&*parsed, &kLinuxData, 16), 0);
  // Among these are a text one digit short, a plus sign where index 8 must be a hyphen, and a G as
  // the last digit.
  for (const char *bad : {"", "0FC63DAF-8483-4772-8E79-3D69D8477DE", "0FC63DAF+8483-4772-8E79-3D69D8477DE4",
                          "0FC63DAF-8483-4772-8E79-3D69D8477DEG"}) {
    EXPECT_FALSE(ParseGuid(bad)) << bad;
  }
}

// ---- Outside checks ----

using testing::DumpedPartition;
using testing::ExpectSgdiskVerifies;
using testing::ParseDump;
using testing::ReadImage;
using testing::RunTool;
using testing::SfdiskAttributes;
using testing::ToolDevice;
using testing::WriteImage;

// Puts the images under this suite's own name; the parameterised tests add the block size to the
// file name so that their two runs do not share a file.
std::filesystem::path TempFile(const std::string &name) { return testing::TempFile("GptImageTest", name); }

class GptOutsideTools : public ::testing::TestWithParam<uint32_t> {};

TEST_P(GptOutsideTools, SgdiskVerifiesAndSfdiskListsTheSamePartitions) {
  REQUIRE_TOOL("sgdisk");
  REQUIRE_TOOL("sfdisk");
  const uint32_t bs = GetParam();
  GptLayout layout = Layout(bs, false);
  std::filesystem::path image = TempFile("built" + std::to_string(bs) + ".img");
  WriteImage(image, BuildGptImage(bs, Blocks8MiB(bs), layout));
  // The block size goes along because a GPT does not record it, and a wrong one would make the
  // tool look for the header at the wrong byte.
  ToolDevice device(image, bs);
  REQUIRE_DEVICE(device);

  std::string dump;
  ASSERT_EQ(RunTool("sfdisk --dump " + device.Path(), &dump), 0) << dump;
  EXPECT_NE(dump.find("label: gpt"), std::string::npos) << dump;
  EXPECT_NE(dump.find("label-id: " + GuidText(layout.diskGuid)), std::string::npos) << dump;
  EXPECT_NE(dump.find("first-lba: " + std::to_string(bs == 512 ? 34 : 6)), std::string::npos) << dump;
  std::vector<DumpedPartition> parts = ParseDump(dump);
  ASSERT_EQ(parts.size(), layout.partitions.size()) << dump;
  for (size_t i = 0; i < parts.size(); i++) {
    const GptPartition &p = layout.partitions[i];
    EXPECT_EQ(parts[i].start, p.firstLba) << i;
    EXPECT_EQ(parts[i].size, p.blocks) << i;
    EXPECT_EQ(parts[i].type, GuidText(p.type)) << i;
    EXPECT_EQ(parts[i].uuid, GuidText(p.unique)) << i;
    EXPECT_EQ(parts[i].name, p.name) << i;
    EXPECT_EQ(parts[i].attrs, SfdiskAttributes(p.attributes)) << i;
  }
  ExpectSgdiskVerifies(device);
}

// The opposite direction: an outside tool writes the table, and ReadGpt has to accept it and find
// the same values.
TEST_P(GptOutsideTools, ATableMadeBySfdiskReadsBackTheSame) {
  REQUIRE_TOOL("sfdisk");
  const uint32_t bs = GetParam();
  std::filesystem::path image = TempFile("sfdisk" + std::to_string(bs) + ".img");
  WriteImage(image, std::vector<uint8_t>(Blocks8MiB(bs) * bs, 0));
  uint64_t mib = (1u << 20) / bs;
  std::ostringstream script;
  // start and size are in blocks, and attrs names bits 48 and 50 of the attribute word.
  script << "label: gpt\n"
         << "start=" << mib << ", size=" << mib << ", type=" << GuidText(kLinuxData) << ", uuid="
         << GuidText(Unique(7)) << ", name=\"logfs\", attrs=\"GUID:48,50\"\n"
         << "start=" << 3 * mib << ", size=" << 2 * mib << ", type=" << GuidText(kOther) << ", uuid="
         << GuidText(Unique(8)) << ", name=\"hw\"\n";
  std::filesystem::path scriptFile = TempFile("script" + std::to_string(bs) + ".txt");
  std::ofstream(scriptFile) << script.str();
  std::string out;
  {
    // The device lives only in this inner scope, so it is gone before the image file is read
    // again.
    ToolDevice device(image, bs);
    REQUIRE_DEVICE(device);
    // The options keep sfdisk from checking whether the device is in use and from asking the
    // kernel to read the new table.
    ASSERT_EQ(RunTool("sfdisk --no-reread --no-tell-kernel " + device.Path() + " < " + scriptFile.string(), &out), 0)
        << out;
  }

  std::string error;
  std::optional<GptRead> read = ReadGpt(ReadImage(image), bs, &error);
  ASSERT_TRUE(read) << error;
  // sfdisk's table has 128 slots by default, the most ReadGpt accepts; the reader drops the ones
  // with a zero type and keeps two.
  ASSERT_EQ(read->entries.size(), 2u);
  EXPECT_EQ(GptEntryName(read->entries[0]), "logfs");
  EXPECT_EQ(read->entries[0].StartingLBA, mib);
  EXPECT_EQ(read->entries[0].EndingLBA, 2 * mib - 1);
  EXPECT_EQ(read->entries[0].Attributes, (1ull << 48) | (1ull << 50));
  EXPECT_EQ(GuidText(read->entries[0].PartitionTypeGUID), GuidText(kLinuxData));
  EXPECT_EQ(GuidText(read->entries[0].UniquePartitionGUID), GuidText(Unique(7)));
  EXPECT_EQ(GptEntryName(read->entries[1]), "hw");
  EXPECT_EQ(read->entries[1].StartingLBA, 3 * mib);
  EXPECT_EQ(read->entries[1].EndingLBA, 5 * mib - 1);
  EXPECT_EQ(read->indexes[1], 1u);
}

INSTANTIATE_TEST_SUITE_P(BlockSizes, GptOutsideTools, ::testing::Values(512u, 4096u));

// Writes the built-in profile's own layout for unit 0 into a zeroed buffer, so a default that no
// longer fits or that sgdisk rejects fails here without building a Phone.
TEST(GptOutsideTools, TheDefaultPhonesLu0Verifies) {
  REQUIRE_TOOL("sgdisk");
  const Profile profile = Profile::BuiltinDefault();
  const StorageSettings::Unit *lu0 = StorageOf(profile).FindUnit(0);
  ASSERT_NE(lu0, nullptr);
  std::vector<uint8_t> unit(lu0->blocks * StorageOf(profile).blockSize, 0);
  std::string error;
  ASSERT_TRUE(WriteGpt(unit, StorageOf(profile).blockSize, lu0->layout, &error)) << error;
  std::filesystem::path image = TempFile("default-lu0.img");
  WriteImage(image, unit);
  ToolDevice device(image, StorageOf(profile).blockSize);
  REQUIRE_DEVICE(device);
  ExpectSgdiskVerifies(device);
}

}  // namespace
}  // namespace korsim
