// The host's builder and reader of dynamic-partition metadata: every stored digest equals sha256sum of its byte
// range cut with dd (its own digest field zeroed), the reader finds what the builder wrote in every version and
// slot count and refuses damaged copies, and the built-in phone's "super" carries the factory layout.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "DynPartImage.h"
#include "OutsideTools.h"
#include "Phone.h"
#include "Storage.h"

namespace korsim {
namespace {

constexpr uint64_t kMiB = 1024 * 1024;

// Lower-case digits, the form sha256sum prints, so the two compare as strings.
std::string Hex(const uint8_t *b, size_t n) {
  std::string s;
  char two[3];
  for (size_t i = 0; i < n; i++) {
    std::snprintf(two, 3, "%02x", b[i]);
    s += two;
  }
  return s;
}

// sha256sum of `count` bytes at `skip` of the file, with `zeroLength` bytes at `zeroAt` (relative) zeroed:
// cut with dd, the digest field overwritten from /dev/zero with dd.
std::string CutAndHash(const std::filesystem::path &file, uint64_t skip, uint64_t count, uint64_t zeroAt,
                       uint64_t zeroLength) {
  std::filesystem::path piece = file.string() + ".piece";
  std::string out;
  EXPECT_EQ(testing::RunTool("dd if=" + file.string() + " of=" + piece.string() + " bs=1 skip=" +
                                 std::to_string(skip) + " count=" + std::to_string(count) + " status=none",
                             &out),
            0)
      << out;
  // conv=notrunc keeps the bytes outside the zeroed field; without it dd would cut the piece off
  // at the seek position. A zeroLength of 0 copies nothing, which leaves a range without a digest
  // field of its own as it is.
  EXPECT_EQ(testing::RunTool("dd if=/dev/zero of=" + piece.string() + " bs=1 seek=" + std::to_string(zeroAt) +
                                 " count=" + std::to_string(zeroLength) + " conv=notrunc status=none",
                             &out),
            0)
      << out;
  EXPECT_EQ(testing::RunTool("sha256sum " + piece.string(), &out), 0);
  return out.substr(0, 64);
}

uint32_t Word(const std::vector<uint8_t> &b, size_t at) {
  uint32_t v;
  std::memcpy(&v, &b[at], 4);
  return v;
}

// Recomputes the digests with outside tools, so an error shared by the builder and the reader
// would still show. Minor versions 0 and 2 cover the two header sizes, 128 and 256 bytes.
TEST(DynPartImage, EveryStoredDigestEqualsSha256sumOfItsRange) {
  if (!testing::HaveTool("dd") || !testing::HaveTool("sha256sum")) GTEST_SKIP() << "dd or sha256sum missing";
  for (uint16_t minor : {uint16_t{0}, uint16_t{2}}) {
    SCOPED_TRACE(minor);
    DynLayout l = DefaultSuperLayout(32 * kMiB);
    l.minor = minor;
    std::vector<uint8_t> super(2 * kMiB, 0);
    // The buffer is smaller than the 32 MiB the layout was made for, so the device size has to
    // follow it.
    l.devices[0].size = super.size();
    l.partitions.clear();  // the metadata alone
    std::string error;
    ASSERT_TRUE(WriteDynSuper(super, l, false, &error)) << error;
    std::filesystem::path file = testing::TempFile("dynpart", "super" + std::to_string(minor) + ".img");
    testing::WriteImage(file, super);
    for (uint64_t geometry : {4096u, 8192u}) {
      EXPECT_EQ(CutAndHash(file, geometry, 52, 8, 32), Hex(&super[geometry + 8], 32));
    }
    uint32_t h = minor == 2 ? 256 : 128;
    // The copies start at 0x3000, one 4096-byte block after the start of the second geometry, and
    // lie metadataSize apart.
    for (uint64_t copy = 0; copy < 4; copy++) {
      uint64_t at = 0x3000 + copy * l.metadataSize;
      EXPECT_EQ(Word(super, at + 8), h);
      uint32_t t = Word(super, at + 44);
      // The header digest takes its own 32 bytes as zero. It covers the tables digest at 48 too,
      // which is stored in the header and covers the t bytes that follow it.
      EXPECT_EQ(CutAndHash(file, at, h, 12, 32), Hex(&super[at + 12], 32));
      EXPECT_EQ(CutAndHash(file, at + h, t, 0, 0), Hex(&super[at + 48], 32));
    }
  }
}

// Runs nine combinations of slot count and minor version, first over intact metadata, then with
// one copy damaged, then both copies of a slot, then the primary alone.
TEST(DynPartImage, TheReaderFindsWhatTheBuilderWroteAndRefusesDamage) {
  for (uint32_t slots : {1u, 2u, 3u}) {
    for (uint16_t minor : {uint16_t{0}, uint16_t{1}, uint16_t{2}}) {
      SCOPED_TRACE(std::to_string(slots) + "/" + std::to_string(minor));
      DynLayout l = DefaultSuperLayout(40 * kMiB);
      l.slots = slots;
      l.minor = minor;
      l.headerFlags = minor == 2 ? 1 : 0;
      l.tableOrder = {3, 0, 2, 1};
      std::vector<uint8_t> super(40 * kMiB, 0);
      std::string error;
      ASSERT_TRUE(WriteDynSuper(super, l, true, &error)) << error;
      auto read = ReadDynSuper(super, &error);
      ASSERT_TRUE(read.has_value()) << error;
      EXPECT_EQ(read->layout, l);
      EXPECT_TRUE(read->copiesEqual);
      EXPECT_EQ(read->copies.size(), 2 * slots);
      // Damage in any copy's tables is found.
      super[0x3000 + (2 * slots - 1) * l.metadataSize + 300] ^= 1;
      // Byte 300 of a copy lies past the header of either size, so the header digest still holds
      // and the tables digest fails. The damaged copy is the last, the backup of the last slot:
      // with 3 slots, copy 5.
      EXPECT_FALSE(ReadDynSuper(super, &error).has_value());
      EXPECT_NE(error.find("tables digest"), std::string::npos) << error;
      // A slot is read as a boot reads it: its primary (the damaged copy is its backup), else its backup, else
      // nothing.
      const uint32_t last = slots - 1;
      auto slot = ReadDynSlot(super, last, &error);
      ASSERT_TRUE(slot.has_value()) << error;
      EXPECT_EQ(*slot, l);
      // Primaries come first and backups follow in the same slot order, so this hits the same
      // slot's other copy and nothing readable is left.
      super[0x3000 + last * l.metadataSize + 300] ^= 1;
      EXPECT_FALSE(ReadDynSlot(super, last, &error).has_value());
      EXPECT_EQ(error, "primary: tables digest, backup: tables digest");
      super[0x3000 + (slots + last) * l.metadataSize + 300] ^= 1;
      // The second flip of the same bit restored the backup, so the slot reads again while its
      // primary stays damaged.
      slot = ReadDynSlot(super, last, &error);
      ASSERT_TRUE(slot.has_value()) << error;
      EXPECT_EQ(*slot, l);
      // Slots count from 0, so the slot count itself is the first index out of range.
      EXPECT_FALSE(ReadDynSlot(super, slots, &error).has_value());
    }
  }
}

TEST(DynPartImage, LogicalBlocksNameTheirPartitionInTableOrder) {
  DynLayout l = DefaultSuperLayout(40 * kMiB);
  std::vector<uint8_t> super(40 * kMiB, 0);
  std::string error;
  ASSERT_TRUE(WriteDynSuper(super, l, true, &error)) << error;
  const DynPartition &product = l.partitions[2];
  ASSERT_EQ(product.name, "product_a");
  ASSERT_EQ(product.extents.size(), 2u);
  // The second extent lies lower on the device than the first, so reading extents in device order
  // would give the blocks swapped and fail below.
  EXPECT_LT(product.extents[1].start, product.extents[0].start);
  std::vector<uint8_t> bytes = DynExtract(super, product);
  ASSERT_EQ(bytes.size(), 2 * kMiB);
  // 2 MiB are 512 blocks of 4096: the first, the last and the two on either side of the middle.
  for (uint64_t n : {uint64_t{0}, uint64_t{255}, uint64_t{256}, uint64_t{511}}) {
    std::vector<uint8_t> expected = DynBlockContent("product_a", n, 4096);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), bytes.begin() + n * 4096)) << n;
  }
}

TEST(DynPartImage, TheBuiltInPhonesSuperCarriesTheFactoryLayout) {
  Profile profile = Profile::BuiltinDefault();
  profile.dispatch.clear();
  Phone phone(profile);
  StorageUnit *lu0 = PhoneStorage(phone).Unit(0);
  ASSERT_NE(lu0, nullptr);
  std::span<uint8_t> unit = lu0->Bytes();
  auto gpt = ReadGpt(unit, 4096);
  ASSERT_TRUE(gpt.has_value());
  const EFI_PARTITION_ENTRY *super = nullptr;
  for (const auto &e : gpt->entries) {
    if (GptEntryName(e) == "super") super = &e;
  }
  ASSERT_NE(super, nullptr);
  // The last entry, written to grow to the end of the unit.
  uint64_t last = GptLastUsableLba(4096, unit.size() / 4096);
  // The entry's EndingLBA equals its StartingLBA, so the size comes from the last usable block
  // instead; both ends are inclusive, hence the + 1.
  std::span<uint8_t> bytes = unit.subspan(super->StartingLBA * 4096, (last - super->StartingLBA + 1) * 4096);
  std::string error;
  auto read = ReadDynSuper(bytes, &error);
  ASSERT_TRUE(read.has_value()) << error;
  const DynLayout &l = read->layout;
  EXPECT_EQ(l.major, 10);
  EXPECT_EQ(l.minor, 0);
  EXPECT_EQ(l.slots, 2u);
  EXPECT_EQ(l.metadataSize, 65536u);
  EXPECT_EQ(l.blockSize, 4096u);
  ASSERT_EQ(l.devices.size(), 1u);
  EXPECT_EQ(l.devices[0].firstLogicalSector, 2048u);
  EXPECT_EQ(l.devices[0].size, bytes.size());
  ASSERT_EQ(l.groups.size(), 3u);
  EXPECT_EQ(l.groups[0], (DynGroup{"default", 0, 0}));
  EXPECT_EQ(l.groups[1], (DynGroup{"main_a", 16 * kMiB, 0}));
  EXPECT_EQ(l.groups[2], (DynGroup{"main_b", 16 * kMiB, 0}));
  const char *names[] = {"system_a", "vendor_a", "product_a", "system_b", "vendor_b", "product_b"};
  const uint64_t sizes[] = {8 * kMiB, 4 * kMiB, 2 * kMiB};
  ASSERT_EQ(l.partitions.size(), 6u);
  for (size_t i = 0; i < 6; i++) {
    EXPECT_EQ(l.partitions[i].name, names[i]);
    EXPECT_EQ(l.partitions[i].attributes, 1u);
    EXPECT_EQ(l.partitions[i].group, i < 3 ? 1u : 2u);
    // The three sizes repeat for the _b partitions, hence i % 3; partitions 0 to 2 belong to group
    // 1, main_a, and 3 to 5 to group 2, main_b.
    EXPECT_EQ(DynExtract(bytes, l.partitions[i]).size(), sizes[i % 3]);
    std::vector<uint8_t> first = DynBlockContent(names[i], 0, 4096);
    std::vector<uint8_t> got = DynExtract(bytes, l.partitions[i]);
    EXPECT_TRUE(std::equal(first.begin(), first.end(), got.begin())) << names[i];
  }
  EXPECT_LT(l.partitions[2].extents[1].start, l.partitions[2].extents[0].start);
}

TEST(DynPartImage, ChosenVersionsSlotsAndDamage) {
  Profile profile = Profile::BuiltinDefault();
  profile.dispatch.clear();
  // The checks at the end show what comes of this: minor version 2, header flags 1 and 3 slots,
  // with copy 1, the primary of slot 1, damaged.
  StorageOf(profile).super = {true, 2, true, 3, {"primary1"}};
  Phone phone(profile);
  std::span<uint8_t> unit = PhoneStorage(phone).Unit(0)->Bytes();
  auto gpt = ReadGpt(unit, 4096);
  ASSERT_TRUE(gpt.has_value());
  const EFI_PARTITION_ENTRY &super = gpt->entries.back();
  ASSERT_EQ(GptEntryName(super), "super");
  uint64_t last = GptLastUsableLba(4096, unit.size() / 4096);
  std::span<uint8_t> bytes = unit.subspan(super.StartingLBA * 4096, (last - super.StartingLBA + 1) * 4096);
  std::string error;
  EXPECT_FALSE(ReadDynSuper(bytes, &error).has_value());
  EXPECT_NE(error.find("copy 1: header digest"), std::string::npos) << error;
  // Byte 20 lies in the header digest's own field, bytes 12 to 43, which is why the error named
  // that digest. The span is the phone's storage itself, so the flip takes effect in place.
  bytes[0x3000 + 65536 + 20] ^= 0xFF;  // undo the damage
  auto read = ReadDynSuper(bytes, &error);
  ASSERT_TRUE(read.has_value()) << error;
  EXPECT_EQ(read->layout.minor, 2);
  EXPECT_EQ(read->layout.headerFlags, 1u);
  EXPECT_EQ(read->layout.slots, 3u);
}

}  // namespace
}  // namespace korsim
