// The partition driver's dynamic-partition back end on the built-in phone (with the A/B service): logical
// partitions found, read across their extents and changed through KorPartitionProtocol, each change checked in
// "super" by the host's own reader of the format.
#include <gtest/gtest.h>

#include <Protocol/AbSlot.h>
#include <Protocol/Dap.h>
#include <Protocol/KorPartition.h>

#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "DynPartImage.h"
#include "GptImage.h"
#include "Phone.h"
#include "Storage.h"
#include "TestProfiles.h"

namespace korsim {
namespace {

constexpr uint64_t kMiB = 1024 * 1024;
CHAR8 *T(const char *text) { return const_cast<CHAR8 *>(text); }

class DapPhone {
 public:
  explicit DapPhone(Profile profile = testing::BarePhone()) : phone(std::make_unique<Phone>(profile)) {
    for (const char *image : {"Partwright", "Slotpair"}) {
      EFI_STATUS entry = EFI_NOT_STARTED;
      EXPECT_EQ(phone->RunImage(image, &entry), EFI_SUCCESS);
      EXPECT_EQ(entry, EFI_SUCCESS) << image;
    }
    parts = static_cast<KorPartitionProtocol *>(phone->Locate(gKorPartitionProtocolGuid));
    ab = static_cast<AbSlotProtocol *>(phone->Locate(gAbSlotProtocolGuid));
  }
  // The bytes of "super" on unit 0.
  std::span<uint8_t> Super() {
    std::span<uint8_t> unit = PhoneStorage(*phone).Unit(0)->Bytes();
    auto gpt = ReadGpt(unit, 4096);
    EXPECT_TRUE(gpt.has_value());
    // "super" is the last entry, written to grow to the end of the unit.
    const EFI_PARTITION_ENTRY &e = gpt->entries.back();
    uint64_t last = GptLastUsableLba(4096, unit.size() / 4096);
    return unit.subspan(e.StartingLBA * 4096, (last - e.StartingLBA + 1) * 4096);
  }
  // The host reader finds every copy equal and right, and each of its partitions as the driver serves it.
  DynLayout ExpectSuperAgrees() {
    std::string error;
    auto read = ReadDynSuper(Super(), &error);
    EXPECT_TRUE(read.has_value()) << error;
    if (!read.has_value()) return {};
    EXPECT_TRUE(read->copiesEqual);
    for (const DynPartition &p : read->layout.partitions) {
      SCOPED_TRACE(p.name);
      PartitionDescriptor pd = parts->FindPartition(-1, T(p.name.c_str()));
      EXPECT_GE(pd, 0);
      if (pd < 0) continue;
      PartitionInfo *info = parts->GetPartitionInfo(pd);
      std::vector<uint8_t> expected = DynExtract(Super(), p);
      EXPECT_EQ(info->Size, expected.size());
      std::vector<uint8_t> got(expected.size());
      if (!got.empty()) {
        EXPECT_EQ(parts->ReadPartition(pd, got.data(), 0, got.size()), EFI_SUCCESS);
      }
      EXPECT_TRUE(got == expected);
    }
    return read->layout;
  }
  std::unique_ptr<Phone> phone;
  KorPartitionProtocol *parts = nullptr;
  AbSlotProtocol *ab = nullptr;
};

TEST(PartwrightDap, LogicalPartitionsAreFoundAndReadAcrossTheirExtentsInTableOrder) {
  DapPhone d;
  ASSERT_NE(d.parts, nullptr);
  PartitionDescriptor pd = d.parts->FindPartition(-1, T("product_a"));
  ASSERT_GE(pd, 0);
  EXPECT_EQ((pd >> 8) & 0xFF, 0x08);  // unit 0 with the logical bit
  EXPECT_EQ((pd >> 16) & 0xFF, 0);
  PartitionInfo *info = d.parts->GetPartitionInfo(pd);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->Size, 2 * kMiB);
  EXPECT_EQ(info->Attributes, 0x48u);
  EXPECT_STREQ(info->Name, "product_a");
  // A read over the end of the first extent (table order) and into the second, which lies before it on disk.
  std::vector<uint8_t> bytes(8192);
  ASSERT_EQ(d.parts->ReadPartition(pd, bytes.data(), kMiB - 4096, bytes.size()), EFI_SUCCESS);
  std::vector<uint8_t> b255 = DynBlockContent("product_a", 255, 4096);
  std::vector<uint8_t> b256 = DynBlockContent("product_a", 256, 4096);
  EXPECT_TRUE(std::equal(b255.begin(), b255.end(), bytes.begin()));
  EXPECT_TRUE(std::equal(b256.begin(), b256.end(), bytes.begin() + 4096));
  EXPECT_EQ(d.parts->ReadPartition(pd, bytes.data(), 2 * kMiB - 4096, 8192), EFI_ACCESS_DENIED);
  // The dump of the first open, at the warning level.
  const std::string &serial = d.phone->Serial();
  EXPECT_NE(serial.find("DAP version: 10,0\n"), std::string::npos) << serial;
  EXPECT_NE(serial.find(" [2] product_a, a=0x1, i=2, n=2, g=1, sz 0x200000\n"), std::string::npos);
  EXPECT_NE(serial.find("  free sz: 0x200000\n"), std::string::npos);
  EXPECT_NE(serial.find("  usable space: "), std::string::npos);
  d.ExpectSuperAgrees();
  // Through the A/B service, by base name.
  PartitionDescriptor system = d.ab->FindSlotPartition(static_cast<UINT32>(-1), T("system"));
  ASSERT_GE(system, 0);
  EXPECT_STREQ(d.parts->GetPartitionInfo(system)->Name, "system_a");
}

TEST(PartwrightDap, CreateDeleteResizeAndReplaceLeaveEveryCopyRight) {
  DapPhone d;
  ASSERT_NE(d.parts, nullptr);
  PartitionDescriptor pd = d.parts->CreatePartition(-1, T("scratch"), 0, 3 * kMiB, T("default"));
  ASSERT_GE(pd, 0);
  DynLayout l = d.ExpectSuperAgrees();
  ASSERT_EQ(l.partitions.size(), 7u);
  EXPECT_EQ(l.partitions[6].name, "scratch");
  // A group without limit takes what super holds; main_a has 2 MiB left.
  EXPECT_LT(d.parts->CreatePartition(-1, T("big_a"), 0, 2 * kMiB + 4096, T("main_a")), 0);
  PartitionDescriptor vendor = d.parts->FindPartition(-1, T("vendor_a"));
  ASSERT_EQ(d.parts->ResizePartition(vendor, 6 * kMiB), EFI_SUCCESS);
  l = d.ExpectSuperAgrees();
  EXPECT_EQ(d.parts->GetPartitionInfo(d.parts->FindPartition(-1, T("vendor_a")))->Size, 6 * kMiB);
  ASSERT_EQ(d.parts->DeletePartition(d.parts->FindPartition(-1, T("system_b"))), EFI_SUCCESS);
  l = d.ExpectSuperAgrees();
  EXPECT_EQ(l.partitions.size(), 6u);
  EXPECT_LT(d.parts->FindPartition(-1, T("system_b")), 0);
  // Replace with the factory table.
  DynLayout factory = DefaultSuperLayout(d.Super().size());
  std::vector<uint8_t> image(4096, 0);
  std::vector<uint8_t> g = BuildDynGeometry(factory);
  std::copy(g.begin(), g.end(), image.begin());
  std::vector<uint8_t> meta = BuildDynMetadata(factory);
  image.insert(image.end(), meta.begin(), meta.end());
  ASSERT_EQ(d.parts->WritePartitionTable(0x08, image.data(), image.size()), EFI_SUCCESS);
  l = d.ExpectSuperAgrees();
  EXPECT_EQ(l.partitions, factory.partitions);
  // A cut image is refused and a later whole one still replaces.
  EXPECT_EQ(d.parts->WritePartitionTable(0x08, image.data(), 4096 + 256), EFI_NOT_FOUND);
  ASSERT_EQ(d.parts->WritePartitionTable(0x08, image.data(), image.size()), EFI_SUCCESS);
}

TEST(PartwrightDap, AFailedReplaceKeepsTheOldTableAndLaterReplacesWork) {
  DapPhone d;
  ASSERT_NE(d.parts, nullptr);
  DynLayout factory = DefaultSuperLayout(d.Super().size());
  factory.partitions.pop_back();
  std::vector<uint8_t> image(4096, 0);
  std::vector<uint8_t> g = BuildDynGeometry(factory);
  std::copy(g.begin(), g.end(), image.begin());
  std::vector<uint8_t> meta = BuildDynMetadata(factory);
  image.insert(image.end(), meta.begin(), meta.end());
  ASSERT_GE(d.parts->FindPartition(-1, T("product_b")), 0);
  for (int attempt = 0; attempt < 3; attempt++) {
    PhoneStorage(*d.phone).FailAt(StorageOp::Write, PhoneStorage(*d.phone).Count(StorageOp::Write) + 1);
    EXPECT_EQ(d.parts->WritePartitionTable(0x08, image.data(), image.size()), EFI_ABORTED);
  }
  PhoneStorage(*d.phone).ClearFaults();
  ASSERT_EQ(d.parts->WritePartitionTable(0x08, image.data(), image.size()), EFI_SUCCESS);
  EXPECT_LT(d.parts->FindPartition(-1, T("product_b")), 0);
  d.ExpectSuperAgrees();
}

TEST(PartwrightDap, WithTheOtherSlotActiveTheBSetIsFound) {
  DapPhone d;
  ASSERT_NE(d.ab, nullptr);
  CHAR16 b[] = u"_b";
  d.ab->SetActiveSlotSuffix(b);
  // The back end reads the slot at its first use; this phone has not used it yet.
  PartitionDescriptor pd = d.ab->FindSlotPartition(static_cast<UINT32>(-1), T("vendor"));
  ASSERT_GE(pd, 0);
  EXPECT_STREQ(d.parts->GetPartitionInfo(pd)->Name, "vendor_b");
}

}  // namespace
}  // namespace korsim
