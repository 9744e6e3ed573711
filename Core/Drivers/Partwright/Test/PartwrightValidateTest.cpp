// Partition-table validation through KorPartitionProtocol: what the validator is offered (canonical A/B type
// GUIDs, no ramdump, no A/B attribute byte, size-neutral header with right CRCs), the decisions on A/B pairs,
// refusals, and that the phone's tables, partitions, descriptors and open transactions are left as they were.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "PartwrightFixture.h"

namespace korsim::partwright {
namespace {

constexpr EFI_GUID kInactive = {0x77036CD4, 0x03D5, 0x42BB, {0x8E, 0xD1, 0x37, 0xE5, 0xA8, 0x8B, 0xAA, 0x34}};
constexpr EFI_GUID kBootType = {0x20117F86, 0xE985, 0x4357, {0xB9, 0xEE, 0x37, 0x4B, 0xC1, 0xD8, 0x48, 0x7D}};
constexpr uint64_t kAbByte = 0xFFull << 48;

// What the validator was offered, and the call it refuses (0-based; -1: none).
struct Offers {
  std::vector<std::vector<uint8_t>> buffers;
  int refuseAt = -1;
};
Offers gOffers;

BOOLEAN Validator(VOID *buffer, UINT32 size) {
  auto *bytes = static_cast<uint8_t *>(buffer);
  gOffers.buffers.emplace_back(bytes, bytes + size);
  return static_cast<int>(gOffers.buffers.size()) - 1 != gOffers.refuseAt;
}

GptPartition Typed(const std::string &name, const EFI_GUID &type, uint64_t atMib, uint64_t mib, uint32_t bs,
                   uint8_t unique, uint64_t attributes = 0) {
  GptPartition p = Part(name, atMib, mib, bs, unique, attributes);
  p.type = type;
  return p;
}

// An offered table buffer, read as the validator reads it.
struct Offered {
  EFI_PARTITION_TABLE_HEADER header{};
  std::vector<EFI_PARTITION_ENTRY> entries;  // the header's count
  std::vector<uint8_t> bytes;
  uint32_t bs = 0;

  Offered(const std::vector<uint8_t> &buffer, uint32_t blockSize) : bytes(buffer), bs(blockSize) {
    std::memcpy(&header, buffer.data() + bs, sizeof header);
    entries.resize(header.NumberOfPartitionEntries);
    std::memcpy(entries.data(), buffer.data() + 2 * bs, entries.size() * sizeof(EFI_PARTITION_ENTRY));
  }
  std::string Name(size_t i) const {
    std::string name;
    for (CHAR16 c : entries[i].PartitionName) {
      if (c == 0) break;
      name += static_cast<char>(c & 0xFF);
    }
    return name;
  }
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (size_t i = 0; i < entries.size(); i++) names.push_back(Name(i));
    return names;
  }
  const EFI_PARTITION_ENTRY &Entry(const std::string &name) const {
    for (size_t i = 0; i < entries.size(); i++) {
      if (Name(i) == name) return entries[i];
    }
    ADD_FAILURE() << name << " not offered";
    return entries.at(0);
  }
};

// CRC-32 of bytes [from, from + length) of a buffer, as Python's zlib computes it.
uint32_t PythonCrc32(const std::vector<uint8_t> &buffer, size_t from, size_t length) {
  std::filesystem::path file = TestDir() / "buffer.bin";
  WriteFile(file, buffer);
  testing::ToolRun run = testing::RunCommand("python3 -c 'import sys, zlib; d = open(sys.argv[1], \"rb\").read(); "
                                             "print(zlib.crc32(d[" + std::to_string(from) + ":" +
                                             std::to_string(from + length) + "]))' " + file.string());
  EXPECT_EQ(run.status, 0) << run.output;
  return static_cast<uint32_t>(std::stoul(run.output));
}

std::vector<std::vector<uint8_t>> UnitBytes(DriverPhone &d) {
  std::vector<std::vector<uint8_t>> all;
  for (StorageUnit *u : d.storage().Units()) all.emplace_back(u->Bytes().begin(), u->Bytes().end());
  return all;
}

const std::string kLongA = std::string(34, 'v') + "_a";  // the longest name a GPT entry holds
const std::string kLongB = std::string(34, 'v') + "_b";

// LU0: an A/B pair stored the wrong way round, misc with a protected bit and an A/B attribute, userdata and a
// firmware-added ramdump with two padding entries; LU1: a canonical pair and a pair of 36-character names
// stored the wrong way round; LU2 present without a table.
Profile ValidationPhone(uint32_t bs) {
  uint64_t ab = (3ull << 48) | (1ull << 50) | (2ull << 51);
  return StoragePhone(
      "ufs", bs,
      {{0, 16,
        {Typed("boot_a", kInactive, 1, 1, bs, 1, ab), Typed("boot_b", kBootType, 2, 1, bs, 2),
         Part("misc", 3, 1, bs, 3, 0x20 | (1ull << 50)), Part("userdata", 4, 4, bs, 4),
         Part("ramdump", 8, 2, bs, 5, kFirmwareAdded), Part("ramdump_padding_0", 10, 1, bs, 6, kFirmwareAdded),
         Part("ramdump_padding_1", 11, 1, bs, 7, kFirmwareAdded)}},
       {1, 8,
        {Typed("system_a", kDataType, 1, 2, bs, 8, ab), Typed("system_b", kInactive, 3, 2, bs, 9),
         Typed(kLongA, kInactive, 5, 1, bs, 10), Typed(kLongB, kOtherType, 6, 1, bs, 11)}},
       {2, 4, {}}});
}

class PartwrightValidate : public ::testing::TestWithParam<uint32_t> {
 protected:
  void SetUp() override { gOffers = {}; }
};

TEST_P(PartwrightValidate, TheValidatorSeesNormalisedClonesAndThePhoneKeepsItsTables) {
  uint32_t bs = GetParam();
  DriverPhone d(ValidationPhone(bs));
  PartitionDescriptor misc = Find(d, -1, "misc");
  std::vector<PartitionRecord> before = ListPartitions(d.P(), -1);
  std::vector<std::vector<uint8_t>> stored = UnitBytes(d);
  d.TakeSerial();

  ASSERT_EQ(d.P()->ValidatePTable(Validator), EFI_SUCCESS);
  EXPECT_EQ(d.TakeSerial(), "SwapGptGuid: Swapping GUIDs for boot_a/boot_b\n"
                            "SwapGptGuid: Swapping GUIDs for " + kLongA + "/" + kLongB + "\n");
  // LU0 and LU1; LU2 has no table to offer.
  ASSERT_EQ(gOffers.buffers.size(), 2u);
  for (const std::vector<uint8_t> &buffer : gOffers.buffers) {
    EXPECT_EQ(buffer.size(), bs == 4096 ? 32768u : 24576u);
    Offered t(buffer, bs);
    EXPECT_EQ(t.header.AlternateLBA, 0u);
    EXPECT_EQ(t.header.LastUsableLBA, 0u);
    EXPECT_EQ(t.header.PartitionEntryArrayCRC32, PythonCrc32(buffer, 2 * bs, t.entries.size() * 128));
    std::vector<uint8_t> zeroed = buffer;
    std::memset(zeroed.data() + bs + 16, 0, 4);
    EXPECT_EQ(t.header.HeaderCRC32, PythonCrc32(zeroed, bs, t.header.HeaderSize));
    for (const EFI_PARTITION_ENTRY &e : t.entries) EXPECT_EQ(e.Attributes & kAbByte, 0u);
    // The last entry is emptied.
    EXPECT_EQ(t.entries.back().EndingLBA, t.entries.back().StartingLBA - 1);
  }
  Offered lu0(gOffers.buffers[0], bs);
  EXPECT_EQ(lu0.Names(), (std::vector<std::string>{"boot_a", "boot_b", "misc", "userdata"}));
  EXPECT_EQ(GuidText(lu0.Entry("boot_a").PartitionTypeGUID), GuidText(kBootType));
  EXPECT_EQ(GuidText(lu0.Entry("boot_b").PartitionTypeGUID), GuidText(kInactive));
  EXPECT_EQ(lu0.Entry("misc").Attributes, 0x20u);
  EXPECT_EQ(lu0.Entry("userdata").StartingLBA, 4 * kMiB / bs);
  // The removed entries are zero in the offered array.
  EXPECT_EQ(std::vector<uint8_t>(lu0.bytes.begin() + 2 * bs + 4 * 128, lu0.bytes.begin() + 2 * bs + 7 * 128),
            std::vector<uint8_t>(3 * 128, 0));
  Offered lu1(gOffers.buffers[1], bs);
  EXPECT_EQ(GuidText(lu1.Entry("system_a").PartitionTypeGUID), GuidText(kDataType));
  EXPECT_EQ(GuidText(lu1.Entry("system_b").PartitionTypeGUID), GuidText(kInactive));
  EXPECT_EQ(GuidText(lu1.Entry(kLongA).PartitionTypeGUID), GuidText(kOtherType));
  EXPECT_EQ(GuidText(lu1.Entry(kLongB).PartitionTypeGUID), GuidText(kInactive));

  // Nothing reached the units, and the partitions and their descriptors are what they were.
  EXPECT_EQ(UnitBytes(d), stored);
  EXPECT_EQ(ListPartitions(d.P(), -1), before);
  ASSERT_NE(d.P()->GetPartitionInfo(misc), nullptr);
  EXPECT_STREQ(d.P()->GetPartitionInfo(misc)->Name, "misc");
  EXPECT_EQ(d.P()->ResizePartition(Find(d, 0, "ramdump_padding_1"), 2 * kMiB), EFI_SUCCESS);
  // Only the walks of the logical partitions, which wait for the A/B service this phone does not start, speak.
  std::string serial = d.TakeSerial();
  const std::string walk = "IteratePartitions: protocol (0x10020) returned Not Ready, ignored!\n";
  for (size_t at; (at = serial.find(walk)) != std::string::npos;) serial.erase(at, walk.size());
  EXPECT_EQ(serial, "");
}

TEST_P(PartwrightValidate, ARefusalStopsAtThatUnitAndAnOpenTransactionIsRefusedAndKept) {
  uint32_t bs = GetParam();
  DriverPhone d(ValidationPhone(bs));
  EXPECT_EQ(d.P()->ValidatePTable(nullptr), EFI_INVALID_PARAMETER);

  // The first offer (LU0) is refused: LU1 is not offered.
  gOffers.refuseAt = 0;
  EXPECT_EQ(d.P()->ValidatePTable(Validator), EFI_SECURITY_VIOLATION);
  EXPECT_EQ(gOffers.buffers.size(), 1u);

  // Inside a transaction the pending change is neither offered nor lost: the commit writes it.
  gOffers = {};
  ASSERT_EQ(d.P()->BeginStorageTransaction(), EFI_SUCCESS);
  ASSERT_EQ(d.P()->SetPartitionFlags(Find(d, 0, "misc"), 0x21), EFI_SUCCESS);
  d.TakeSerial();
  EXPECT_EQ(d.P()->ValidatePTable(Validator), EFI_DEVICE_ERROR);
  EXPECT_EQ(d.TakeSerial(), "GptValidatePTable: LUN 0 is inside a transaction!\n");
  EXPECT_TRUE(gOffers.buffers.empty());
  ASSERT_EQ(d.P()->CommitStorageTransaction(), EFI_SUCCESS);
  std::optional<GptRead> table = ReadGpt(d.unit(0).Bytes(), bs);
  ASSERT_TRUE(table);
  EXPECT_EQ(table->entries[2].Attributes, 0x21u);
  EXPECT_EQ(d.P()->GetPartitionInfo(Find(d, 0, "misc"))->Attributes, 0x21u);
}

// What the outside tools print for every unit that has a table: `sgdisk -v` and `sfdisk --dump`, the device's
// path replaced by "DEV". Empty when the units cannot be shown to the tools here (no loop device).
std::vector<std::string> ToolViews(DriverPhone &d) {
  std::vector<std::string> views;
  for (StorageUnit *unit : d.storage().Units()) {
    const uint32_t bs = unit->BlockSize();
    if (!ReadGpt(unit->Bytes(), bs)) continue;
    std::filesystem::path image = TestDir() / UnitFileName(unit->Index());
    WriteFile(image, unit->Bytes());
    testing::ToolDevice device(image, bs);
    if (device.Path().empty()) return {};
    for (const std::string command : {"sgdisk -v ", "sfdisk --dump "}) {
      testing::ToolRun run = testing::RunCommand(command + device.Path());
      EXPECT_EQ(run.status, 0) << command << "\n" << run.output;
      for (size_t at; (at = run.output.find(device.Path())) != std::string::npos;) {
        run.output.replace(at, device.Path().size(), "DEV");
      }
      views.push_back(command + "\n" + run.output);
    }
  }
  return views;
}

// The outside tools find the same tables after a validation as before it.
TEST_P(PartwrightValidate, TheOutsideToolsFindTheSameTablesAfterIt) {
  REQUIRE_TOOL("sgdisk");
  REQUIRE_TOOL("sfdisk");
  DriverPhone d(ValidationPhone(GetParam()));
  const std::vector<std::string> before = ToolViews(d);
  if (before.empty()) GTEST_SKIP() << "no loop device for " << GetParam() << "-byte blocks";
  ASSERT_EQ(before.size(), 4u);  // LU0 and LU1
  EXPECT_NE(before[0].find("No problems found."), std::string::npos) << before[0];
  ASSERT_EQ(d.P()->ValidatePTable(Validator), EFI_SUCCESS);
  EXPECT_EQ(ToolViews(d), before);
}

INSTANTIATE_TEST_SUITE_P(BlockSizes, PartwrightValidate, ::testing::Values(512u, 4096u));

// The decision on one A/B pair's type GUIDs, on a UFS or an eMMC phone.
struct PairCase {
  const char *name;
  const char *type;  // storage
  EFI_GUID a, b;     // stored
  EFI_GUID offeredA, offeredB;
  std::string serial;
};

void PrintTo(const PairCase &c, std::ostream *out) { *out << c.name; }

const std::string kDataText = GuidText(kDataType);
const std::string kBootText = GuidText(kBootType);
const std::string kInactiveText = GuidText(kInactive);
std::string Suspicious(const std::string &a, const std::string &b) {
  return "NeedToSwapGuid: Suspicious GUIDs are detected for boot_a/boot_b\nboot_a: " + a + "\nboot_b: " + b + "\n";
}

class PartwrightValidatePairs : public ::testing::TestWithParam<PairCase> {};

TEST_P(PartwrightValidatePairs, EachPairIsAcceptedSwappedOrReportedAndTheValidationGoesOn) {
  const PairCase &c = GetParam();
  gOffers = {};
  DriverPhone d(StoragePhone(c.type, 4096,
                             {{0, 8,
                               {Typed("boot_a", c.a, 1, 1, 4096, 1), Typed("boot_b", c.b, 2, 1, 4096, 2),
                                Part("userdata", 3, 2, 4096, 3)}}}));
  d.TakeSerial();
  EXPECT_EQ(d.P()->ValidatePTable(Validator), EFI_SUCCESS);
  EXPECT_EQ(d.TakeSerial(), c.serial);
  ASSERT_EQ(gOffers.buffers.size(), 1u);
  Offered t(gOffers.buffers[0], 4096);
  EXPECT_EQ(GuidText(t.Entry("boot_a").PartitionTypeGUID), GuidText(c.offeredA));
  EXPECT_EQ(GuidText(t.Entry("boot_b").PartitionTypeGUID), GuidText(c.offeredB));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PartwrightValidatePairs,
    ::testing::Values(
        PairCase{"CanonicalUfs", "ufs", kBootType, kInactive, kBootType, kInactive, ""},
        PairCase{"CanonicalEmmc", "emmc", kBootType, kInactive, kBootType, kInactive, ""},
        PairCase{"SwappedEmmc", "emmc", kInactive, kBootType, kBootType, kInactive,
                 "SwapGptGuid: Swapping GUIDs for boot_a/boot_b\n"},
        PairCase{"EqualUfs", "ufs", kBootType, kBootType, kBootType, kBootType, ""},
        PairCase{"EqualEmmc", "emmc", kBootType, kBootType, kBootType, kBootType, Suspicious(kBootText, kBootText)},
        PairCase{"BothInactiveUfs", "ufs", kInactive, kInactive, kInactive, kInactive,
                 Suspicious(kInactiveText, kInactiveText)},
        PairCase{"TwoOtherTypesUfs", "ufs", kBootType, kDataType, kBootType, kDataType,
                 Suspicious(kBootText, kDataText)}),
    [](const ::testing::TestParamInfo<PairCase> &info) { return std::string(info.param.name); });

// Tables that cannot be normalised: the validation fails without offering anything and changes nothing.
struct BrokenCase {
  const char *name;
  std::vector<GptPartition> lu0;
  std::string serial;
};

void PrintTo(const BrokenCase &c, std::ostream *out) { *out << c.name; }

class PartwrightValidateBroken : public ::testing::TestWithParam<BrokenCase> {};

TEST_P(PartwrightValidateBroken, TheValidationFailsAndThePhoneKeepsItsTables) {
  const BrokenCase &c = GetParam();
  gOffers = {};
  DriverPhone d(StoragePhone("ufs", 4096, {{0, 16, c.lu0}, {1, 4, {Part("modem", 1, 1, 4096, 9)}}}));
  std::vector<PartitionRecord> before = ListPartitions(d.P(), -1);
  std::vector<std::vector<uint8_t>> stored = UnitBytes(d);
  d.TakeSerial();
  EXPECT_EQ(d.P()->ValidatePTable(Validator), EFI_ABORTED);
  EXPECT_EQ(d.TakeSerial(), c.serial);
  EXPECT_TRUE(gOffers.buffers.empty());
  EXPECT_EQ(ListPartitions(d.P(), -1), before);
  EXPECT_EQ(UnitBytes(d), stored);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PartwrightValidateBroken,
    ::testing::Values(
        BrokenCase{"MissingPartner",
                   {Part("boot_a", 1, 1, 4096, 1), Part("userdata", 2, 2, 4096, 2)},
                   "Cannot find partition boot_b\n"},
        BrokenCase{"RamdumpFollowedByAnotherEntry",
                   {Part("userdata", 1, 2, 4096, 1), Part("ramdump", 3, 1, 4096, 2, kFirmwareAdded),
                    Part("misc", 4, 1, 4096, 3, kFirmwareAdded)},
                   "entry misc  not ramdump_padding !\nFailed to delete ramdump_padding entry!\n"},
        BrokenCase{"RamdumpWithoutUserdata",
                   {Part("misc", 1, 2, 4096, 1), Part("ramdump", 3, 1, 4096, 2, kFirmwareAdded)},
                   "Failed to find userdata partition!\n"}),
    [](const ::testing::TestParamInfo<BrokenCase> &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace korsim::partwright
