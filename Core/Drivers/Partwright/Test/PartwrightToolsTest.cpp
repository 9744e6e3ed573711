// Outside checks of the partition driver: after every committed table change the unit's bytes pass the
// verification of sgdisk and sfdisk, and both tools list the partitions that GetPartitionInfo reports; a table
// that sfdisk makes is read back the same, from the unit or as a partition-table image; Md5Partition equals
// md5sum of the same bytes.
#include <sys/wait.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <random>
#include <sstream>

#include "OutsideTools.h"
#include "PartwrightFixture.h"

namespace korsim::partwright {
namespace {

using testing::DumpedPartition;
using testing::HaveTool;
using testing::ParseDump;
using testing::RunTool;
using testing::SfdiskAttributes;
using testing::ToolDevice;

#define REQUIRE_TOOLS()                                                                          \
  for (const char *tool : {"sgdisk", "sfdisk"}) {                                                \
    if (!HaveTool(tool)) GTEST_SKIP() << tool << " is not installed (Tools/dev setup installs it)"; \
  }

// Whether the tools can be run on images of this block size here (4096 needs a loop device).
bool ToolsCanRead(uint32_t blockSize, std::string *why) {
  std::filesystem::path probe = TestDir() / "probe.img";
  WriteFile(probe, std::vector<uint8_t>(1u << 20, 0));
  ToolDevice device(probe, blockSize);
  *why = device.Error();
  return !device.Path().empty();
}

#define REQUIRE_TOOLS_FOR(blockSize)                                                               \
  REQUIRE_TOOLS();                                                                                 \
  if (std::string why; !ToolsCanRead(blockSize, &why))                                             \
  GTEST_SKIP() << "no loop device for " << (blockSize) << "-byte blocks: " << why

// The value after "<key>: " on a line of `sgdisk -i`, up to the end of the line.
std::string SgdiskField(const std::string &info, const std::string &key) {
  size_t at = info.find("\n" + key + ": ");
  if (at == std::string::npos) at = info.rfind(key + ": ", 0) == 0 ? 0 : std::string::npos;
  if (at == std::string::npos) return "";
  at = info.find(": ", at) + 2;
  return info.substr(at, info.find('\n', at) - at);
}

std::string Upper(std::string text) {
  for (char &c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

EFI_GUID UniqueOf(const PartitionRecord &record) {
  EFI_PARTITION_ENTRY entry;
  std::memcpy(&entry, record.raw.data(), sizeof entry);
  return entry.UniquePartitionGUID;
}

// Writes the unit's bytes to a file and checks it with both tools: each verifies the table, and each lists the
// partitions that the driver reports, with their blocks, names, type and unique GUIDs and attribute bits.
void ExpectToolsAgree(StorageUnit &unit, const std::vector<PartitionRecord> &records, const std::string &what) {
  const uint32_t bs = unit.BlockSize();
  std::filesystem::path image = TestDir() / UnitFileName(unit.Index());
  WriteFile(image, unit.Bytes());
  ToolDevice device(image, bs);
  ASSERT_FALSE(device.Path().empty()) << what << ": " << device.Error();
  const std::string dev = device.Path();
  std::string out;
  EXPECT_EQ(RunTool("sgdisk -v " + dev, &out), 0) << what << "\n" << out;
  EXPECT_NE(out.find("No problems found."), std::string::npos) << what << "\n" << out;
  EXPECT_EQ(RunTool("sfdisk --verify " + dev, &out), 0) << what << "\n" << out;
  EXPECT_NE(out.find("No errors detected."), std::string::npos) << what << "\n" << out;

  std::string dump;
  ASSERT_EQ(RunTool("sfdisk --dump " + dev, &dump), 0) << what << "\n" << dump;
  EXPECT_NE(dump.find("table-length: " + std::to_string(records.size()) + "\n"), std::string::npos)
      << what << "\n" << dump;
  std::vector<DumpedPartition> listed = ParseDump(dump);
  ASSERT_EQ(listed.size(), records.size()) << what << "\n" << dump;
  for (size_t i = 0; i < records.size(); i++) {
    const PartitionRecord &r = records[i];
    const std::string where = what + ", sfdisk, " + r.name;
    EXPECT_EQ(listed[i].start * bs, r.offset) << where;
    EXPECT_EQ(listed[i].size * bs, r.size) << where;
    EXPECT_EQ(listed[i].name, r.name) << where;
    EXPECT_EQ(listed[i].type, r.type) << where;
    EXPECT_EQ(listed[i].uuid, GuidText(UniqueOf(r))) << where;
    EXPECT_EQ(listed[i].attrs, SfdiskAttributes(r.attributes)) << where;

    // sgdisk numbers the entries from 1 and shows every attribute bit.
    std::string info;
    ASSERT_EQ(RunTool("sgdisk -i " + std::to_string(r.index + 1) + " " + dev, &info), 0) << where << "\n" << info;
    const std::string at = what + ", sgdisk, " + r.name;
    EXPECT_EQ(SgdiskField(info, "First sector").substr(0, SgdiskField(info, "First sector").find(' ')),
              std::to_string(r.offset / bs))
        << at << "\n" << info;
    EXPECT_EQ(SgdiskField(info, "Last sector").substr(0, SgdiskField(info, "Last sector").find(' ')),
              std::to_string((r.offset + r.size) / bs - 1))
        << at << "\n" << info;
    EXPECT_EQ(SgdiskField(info, "Partition GUID code").substr(0, 36), r.type) << at << "\n" << info;
    EXPECT_EQ(SgdiskField(info, "Partition unique GUID"), GuidText(UniqueOf(r))) << at << "\n" << info;
    char flags[17];
    std::snprintf(flags, sizeof flags, "%016llX", static_cast<unsigned long long>(r.attributes));
    EXPECT_EQ(Upper(SgdiskField(info, "Attribute flags")), flags) << at << "\n" << info;
    EXPECT_EQ(SgdiskField(info, "Partition name"), "'" + r.name + "'") << at << "\n" << info;
  }
}

// ---- After every committed table change ----

class ToolsAfterEdit : public ::testing::TestWithParam<std::tuple<TableEdit, uint32_t>> {};

TEST_P(ToolsAfterEdit, BothToolsVerifyTheUnitsAndListWhatTheDriverReports) {
  const TableEdit &edit = std::get<0>(GetParam());
  const uint32_t bs = std::get<1>(GetParam());
  REQUIRE_TOOLS_FOR(bs);
  DriverPhone phone(EditPhone(bs, edit.startsWithRamdump));
  std::vector<PartitionRecord> before = ListPartitions(phone.P(), 0);
  ASSERT_TRUE(edit.run(phone)) << phone.TakeSerial();
  ASSERT_NE(ListPartitions(phone.P(), 0), before);
  for (uint32_t unit : {0u, 1u}) {
    ExpectToolsAgree(phone.unit(unit), ListPartitions(phone.P(), (INT32)unit),
                     std::string(edit.name) + ", LU" + std::to_string(unit));
  }
}

INSTANTIATE_TEST_SUITE_P(Edits, ToolsAfterEdit,
                         ::testing::Combine(::testing::ValuesIn(kTableEdits), ::testing::Values(512u, 4096u)),
                         EditTestName);

// ---- Tables made by sfdisk ----

class ToolTables : public ::testing::TestWithParam<uint32_t> {
 protected:
  static constexpr uint64_t kUnitMiB = 8;

  // An 8 MiB unit partitioned by sfdisk in this system's form (an entry array of exactly the used entries, the
  // first usable block right after the 16 KiB array), with LBA 0 made this system's protective MBR.
  std::vector<uint8_t> SfdiskUnit(std::string *output) {
    const uint32_t bs = GetParam();
    const uint64_t mib = kMiB / bs;
    std::filesystem::path image = TestDir() / "sfdisk.img";
    WriteFile(image, std::vector<uint8_t>(kUnitMiB * kMiB, 0));
    std::ostringstream script;
    script << "label: gpt\n"
           << "label-id: " << GuidText(Unique(0xC0)) << "\n"
           << "first-lba: " << GptFirstUsableLba(bs) << "\n"
           << "table-length: 3\n"
           << "start=" << mib << ", size=" << mib << ", type=" << GuidText(kDataType) << ", uuid="
           << GuidText(Unique(0x21)) << ", name=\"xbl_a\", attrs=\"RequiredPartition GUID:48,50\"\n"
           << "start=" << 2 * mib << ", size=" << 2 * mib << ", type=" << GuidText(kOtherType) << ", uuid="
           << GuidText(Unique(0x22)) << ", name=\"modemst1\"\n"
           << "start=" << 5 * mib << ", size=" << mib << ", type=" << GuidText(kDataType) << ", uuid="
           << GuidText(Unique(0x23)) << ", name=\"fsg\", attrs=\"GUID:55,61\"\n";
    std::filesystem::path scriptFile = TestDir() / "script.txt";
    std::ofstream(scriptFile) << script.str();
    {
      ToolDevice device(image, bs);
      EXPECT_FALSE(device.Path().empty()) << device.Error();
      if (device.Path().empty()) return {};
      EXPECT_EQ(RunTool("sfdisk --no-reread --no-tell-kernel " + device.Path() + " < " + scriptFile.string(), output), 0)
          << *output;
    }
    std::vector<uint8_t> unit = ReadFile(image);
    std::vector<uint8_t> mbr = GptProtectiveMbr(bs);
    std::copy(mbr.begin(), mbr.end(), unit.begin());
    return unit;
  }

  // What the driver must report for the table of SfdiskUnit on unit `lun`.
  static void ExpectSfdiskPartitions(const std::vector<PartitionRecord> &records, uint32_t lun) {
    ASSERT_EQ(records.size(), 3u);
    const char *names[] = {"xbl_a", "modemst1", "fsg"};
    const uint64_t at[] = {1, 2, 5}, sizes[] = {1, 2, 1};
    const EFI_GUID types[] = {kDataType, kOtherType, kDataType};
    const uint64_t attributes[] = {1ull | 1ull << 48 | 1ull << 50, 0, 1ull << 55 | 1ull << 61};
    for (uint32_t i = 0; i < 3; i++) {
      EXPECT_EQ(records[i].lun, lun);
      EXPECT_EQ(records[i].index, i);
      EXPECT_EQ(records[i].name, names[i]);
      EXPECT_EQ(records[i].offset, at[i] * kMiB) << names[i];
      EXPECT_EQ(records[i].size, sizes[i] * kMiB) << names[i];
      EXPECT_EQ(records[i].type, GuidText(types[i])) << names[i];
      EXPECT_EQ(GuidText(UniqueOf(records[i])), GuidText(Unique(static_cast<uint8_t>(0x21 + i)))) << names[i];
      EXPECT_EQ(records[i].attributes, attributes[i]) << names[i];
    }
  }
};

TEST_P(ToolTables, ASfdiskTableOnTheUnitIsReadTheSame) {
  const uint32_t bs = GetParam();
  REQUIRE_TOOLS_FOR(bs);
  std::string out;
  std::vector<uint8_t> unit = SfdiskUnit(&out);
  ASSERT_EQ(unit.size(), kUnitMiB * kMiB) << out;
  DriverPhone phone(OnFiles(StoragePhone("ufs", bs, {{0, kUnitMiB, {}}}), TestDir("unit"), {{0, unit}}));
  std::vector<PartitionRecord> records = ListPartitions(phone.P(), 0);
  ExpectSfdiskPartitions(records, 0);
  ExpectToolsAgree(phone.unit(0), records, "sfdisk's table on LU0");
}

TEST_P(ToolTables, ASfdiskTableGivenToWritePartitionTableIsWrittenAndReadTheSame) {
  const uint32_t bs = GetParam();
  REQUIRE_TOOLS_FOR(bs);
  std::string out;
  std::vector<uint8_t> unit = SfdiskUnit(&out);
  ASSERT_EQ(unit.size(), kUnitMiB * kMiB) << out;
  std::vector<uint8_t> table = TableImage(unit, bs);
  std::map<uint32_t, std::vector<uint8_t>> written;
  {
    DriverPhone phone(EditPhone(bs, false));
    ASSERT_EQ(phone.P()->WritePartitionTable(1, table.data(), table.size()), EFI_SUCCESS) << phone.TakeSerial();
    ExpectSfdiskPartitions(ListPartitions(phone.P(), 1), 1);
    ExpectToolsAgree(phone.unit(1), ListPartitions(phone.P(), 1), "sfdisk's table written to LU1");
    written[1].assign(phone.unit(1).Bytes().begin(), phone.unit(1).Bytes().end());
  }
  // The next boot reads the same from the unit.
  DriverPhone next(OnFiles(EditPhone(bs, false), TestDir("next"), written));
  ExpectSfdiskPartitions(ListPartitions(next.P(), 1), 1);
}

// sfdisk keeps the backup array of a short table just before the backup header: with the primary header or
// the primary array damaged the unit is read from that backup, and the next commit writes a pair of copies
// that both tools accept.
TEST_P(ToolTables, ADamagedPrimaryIsReadFromSfdisksBackupAndTheNextCommitWritesAGoodPair) {
  const uint32_t bs = GetParam();
  REQUIRE_TOOLS_FOR(bs);
  std::string out;
  const std::vector<uint8_t> made = SfdiskUnit(&out);
  ASSERT_EQ(made.size(), kUnitMiB * kMiB) << out;
  for (uint64_t harmed : {uint64_t{bs} + 90, 2 * uint64_t{bs} + 56}) {  // a CRC in the header, a name in the array
    SCOPED_TRACE(harmed);
    std::vector<uint8_t> unit = made;
    unit[harmed] ^= 0x40;
    DriverPhone phone(OnFiles(StoragePhone("ufs", bs, {{0, kUnitMiB, {}}}), TestDir("unit"), {{0, unit}}));
    ExpectSfdiskPartitions(ListPartitions(phone.P(), 0), 0);
    std::string serial = phone.TakeSerial();
    EXPECT_NE(serial.find("GptOpen: primary GPT of LU0 is damaged, using the backup\n"), std::string::npos) << serial;
    ASSERT_GE(phone.P()->CreatePartition(0, T("ramdump"), 6 * kMiB, kMiB, T("type=vexalind_ramdump")), 0);
    ExpectToolsAgree(phone.unit(0), ListPartitions(phone.P(), 0), "sfdisk's table recovered on LU0");
  }
}

// sgdisk always keeps an entry array of whole blocks (128 entries unless told otherwise) with the unused
// entries zero; this system's tables hold exactly the used entries, so such a table is refused as a whole (an
// unused entry would otherwise read as a partition at LBA 0), from the unit and as a partition-table image.
TEST_P(ToolTables, ASgdiskTableWithUnusedEntriesIsRefusedAndNothingIsWritten) {
  const uint32_t bs = GetParam();
  REQUIRE_TOOLS_FOR(bs);
  std::filesystem::path image = TestDir() / "sgdisk.img";
  WriteFile(image, std::vector<uint8_t>(kUnitMiB * kMiB, 0));
  const uint64_t mib = kMiB / bs;
  std::string out;
  {
    ToolDevice device(image, bs);
    ASSERT_FALSE(device.Path().empty()) << device.Error();
    ASSERT_EQ(RunTool("sgdisk -n 1:" + std::to_string(mib) + ":+1M -c 1:misc -t 1:" + GuidText(kDataType) +
                          " -n 2:" + std::to_string(2 * mib) + ":+2M -c 2:persist " + device.Path(),
                      &out),
              0)
        << out;
  }
  std::vector<uint8_t> unit = ReadFile(image);
  std::vector<uint8_t> mbr = GptProtectiveMbr(bs);
  std::copy(mbr.begin(), mbr.end(), unit.begin());
  EFI_PARTITION_TABLE_HEADER header;
  std::memcpy(&header, unit.data() + bs, sizeof header);
  ASSERT_EQ(header.NumberOfPartitionEntries, 128u);

  {
    DriverPhone phone(OnFiles(StoragePhone("ufs", bs, {{0, kUnitMiB, {}}}), TestDir("unit"), {{0, unit}}));
    EXPECT_TRUE(ListPartitions(phone.P(), 0).empty());
    std::string serial = phone.TakeSerial();
    EXPECT_NE(serial.find("InitStorage: GPT not found or invalid for LU0\n"), std::string::npos) << serial;
    std::vector<uint8_t> read(bs);
    ASSERT_EQ(phone.S()->ReadStorage(0, read.data(), bs, bs), EFI_SUCCESS);
    EXPECT_TRUE(std::equal(read.begin(), read.end(), unit.begin() + bs));
  }

  DriverPhone phone(EditPhone(bs, false));
  std::vector<PartitionRecord> before = ListPartitions(phone.P(), 1);
  std::vector<uint8_t> table = TableImage(unit, bs);
  EXPECT_EQ(phone.P()->WritePartitionTable(1, table.data(), table.size()), EFI_NOT_FOUND);
  EXPECT_EQ(phone.unit(1).Count(StorageOp::Write), 0u);
  EXPECT_EQ(ListPartitions(phone.P(), 1), before);
}

INSTANTIATE_TEST_SUITE_P(BlockSizes, ToolTables, ::testing::Values(512u, 4096u));

// ---- Digests ----

class ToolDigests : public ::testing::TestWithParam<uint32_t> {};

TEST_P(ToolDigests, Md5PartitionEqualsMd5sumOfTheSameBytes) {
  if (!HaveTool("md5sum") || !HaveTool("dd")) GTEST_SKIP() << "md5sum or dd is not installed";
  const uint32_t bs = GetParam();
  const uint64_t chunk = 512 * 1024;
  DriverPhone phone(StoragePhone("ufs", bs, {{0, 8, {Part("misc", 1, 1, bs, 1), Part("persist", 2, 3, bs, 2)}}}));
  PartitionDescriptor persist = Find(phone, 0, "persist");
  PartitionInfo *info = phone.P()->GetPartitionInfo(persist);
  ASSERT_NE(info, nullptr);
  const uint64_t start = info->Offset, size = info->Size;
  std::vector<uint8_t> data(size);
  std::mt19937_64 random(bs);
  for (uint8_t &b : data) b = static_cast<uint8_t>(random());
  ASSERT_EQ(phone.P()->WritePartition(persist, data.data(), 0, data.size()), EFI_SUCCESS);
  std::filesystem::path image = TestDir() / "digest.img";
  WriteFile(image, phone.unit(0).Bytes());

  struct Range {
    uint64_t offset, length;
  };
  const Range ranges[] = {
      {0, chunk},                        // one whole read
      {0, chunk + 1},                    // one byte into a second read
      {0, size},                         // the whole partition
      {size - chunk - 1, chunk + 1},     // ending at the partition's end
      {777, 2 * chunk + 123},            // unaligned both ends, three reads
      {size - 1, 1},                     // the last byte
  };
  for (const Range &r : ranges) {
    CHAR8 *text = phone.P()->Md5Partition(persist, r.offset, r.length);
    ASSERT_NE(text, nullptr) << r.offset << "+" << r.length << "\n" << phone.TakeSerial();
    std::string ours(text);
    std::string out;
    ASSERT_EQ(RunTool("dd if=" + image.string() + " iflag=skip_bytes,count_bytes skip=" +
                          std::to_string(start + r.offset) + " count=" + std::to_string(r.length) +
                          " status=none | md5sum",
                      &out),
              0)
        << out;
    EXPECT_EQ(ours, Upper(out.substr(0, 32))) << r.offset << "+" << r.length;
  }
}

INSTANTIATE_TEST_SUITE_P(BlockSizes, ToolDigests, ::testing::Values(512u, 4096u));

}  // namespace
}  // namespace korsim::partwright
