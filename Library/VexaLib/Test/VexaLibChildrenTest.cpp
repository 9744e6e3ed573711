// The partition handles that FindBlockIoHandles finds follow the unit's table: after each commit of a table
// change by the partition service (create, resize, delete), the platform's partition driver has made the
// children again, and they are the partitions that sfdisk lists for the unit's bytes.
#include <gtest/gtest.h>

#include <Library/VexaLib.h>
#include <Protocol/BlockIo.h>
#include <Protocol/KorPartition.h>
#include <Protocol/PartitionEntry.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "GptImage.h"
#include "GuidText.h"
#include "ImageLibraries.h"
#include "OutsideTools.h"
#include "Phone.h"
#include "Storage.h"
#include "TestProfiles.h"

namespace korsim {
namespace {

// Compares two independent readings of one simulated unit's partition table: the child handles
// that FindBlockIoHandles reports, and the partitions sfdisk lists from an image of the unit's
// bytes. The phone starts with three partitions; the partition service then creates, resizes and
// deletes a fourth. After each step both readings become sorted lists of Child and must be equal.
// The steps share one phone and build on each other, so their order matters.
constexpr uint32_t kBlock = 512;  // sfdisk reads an image of 512-byte blocks as it stands
// 1048576 / 512 = 2048 blocks.
constexpr uint64_t kPerMiB = (1u << 20) / kBlock;
constexpr EFI_GUID kDataType = {0x0FC63DAF, 0x8483, 0x4772, {0x8E, 0x79, 0x3D, 0x69, 0xD8, 0x47, 0x7D, 0xE4}};
char kRamdumpAttributes[] = "type=vexalind_ramdump";

// One partition child as start, size (blocks), unique GUID and name: from a child handle or from sfdisk.
struct Child {
  uint64_t start, size;
  std::string uuid, name;
  // Sorting needs the start alone, because partitions of one table do not share a start; equality
  // below compares all four fields.
  bool operator<(const Child &o) const { return start < o.start; }
  bool operator==(const Child &) const = default;
};

std::ostream &operator<<(std::ostream &out, const Child &c) {
  return out << c.name << "@" << c.start << "+" << c.size << " " << c.uuid;
}

Profile OneUnitPhone() {
  Profile p = testing::BarePhone();
  StorageOf(p) = {"emmc", kBlock, "installed"};
  StorageOf(p).units.clear();
  StorageSettings::Unit u;
  u.index = 0;
  u.blocks = 16 * kPerMiB;
  u.layout.diskGuid = {0xD15C0000, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
  // Puts the partitions at 1, 3 and 5 MiB, one MiB each, which leaves the unit free from 6 MiB to
  // its end at 16 MiB. The number also ends the unique GUID, so no two partitions share one.
  for (uint8_t n = 0; n < 3; n++) {
    u.layout.partitions.push_back({std::string("part") + char('a' + n), kDataType,
                                   EFI_GUID{0x5EC7A0D1, 0x1234, 0x4ABC, {0x9D, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, n}},
                                   (1 + 2 * n) * kPerMiB, kPerMiB, 0});
  }
  StorageOf(p).units.push_back(u);
  return p;
}

// The GPT partition children that VexaLib finds.
std::vector<Child> FoundChildren(Phone &phone) {
  BlockIoHandleInfo info[32];
  // Capacity on entry, number of records found on return.
  UINT32 count = 32;
  EXPECT_EQ(FindBlockIoHandles(BLOCK_FILTER_GPT, nullptr, info, &count), EFI_SUCCESS);
  std::vector<Child> children;
  for (UINT32 i = 0; i < count; i++) {
    const HARDDRIVE_DEVICE_PATH *node = info[i].PartitionNode;
    // The unit's root device passes the GPT filter too, but has no partition node.
    if (node == nullptr) continue;
    void *entry = nullptr;
    EXPECT_EQ(phone.core().BootServices()->HandleProtocol(info[i].Handle, &gPartitionEntryProtocolGuid, &entry),
              EFI_SUCCESS);
    EFI_GUID unique;
    std::memcpy(&unique, node->Signature, sizeof unique);
    const uint64_t start = node->PartitionStart, size = node->PartitionSize;  // the node is packed
    // A null entry is already reported by the expectation above; the empty name only avoids
    // reading through it.
    children.push_back({start, size, GuidText(unique),
                        entry != nullptr ? GptEntryName(*static_cast<EFI_PARTITION_ENTRY *>(entry)) : ""});
    // LastBlock is an index counted from 0, so the size is one more.
    EXPECT_EQ(info[i].BlockIo->Media->LastBlock + 1, size);
  }
  std::sort(children.begin(), children.end());
  return children;
}

std::vector<Child> SfdiskChildren(StorageUnit &unit) {
  std::filesystem::path image = testing::TempFile("VexaLibChildren", "unit.img");
  testing::WriteImage(image, unit.Bytes());
  std::string dump;
  EXPECT_EQ(testing::RunTool("sfdisk --dump " + image.string(), &dump), 0) << dump;
  std::vector<Child> children;
  for (const testing::DumpedPartition &p : testing::ParseDump(dump)) {
    children.push_back({p.start, p.size, p.uuid, p.name});
  }
  std::sort(children.begin(), children.end());
  return children;
}

std::string Upper(std::string text) {
  // The cast to unsigned char comes first because toupper is undefined for negative values other
  // than EOF.
  for (char &c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

TEST(VexaPartitionChildren, FollowEachCommittedTableChangeAsSfdiskListsIt) {
  REQUIRE_TOOL("sfdisk");
  std::unique_ptr<Phone> phone = testing::StartBoundPhone(OneUnitPhone());
  // Preset to an error, so an entry status that was never written cannot pass for success.
  EFI_STATUS entry = EFI_NOT_STARTED;
  ASSERT_EQ(phone->RunImage("Partwright", &entry), EFI_SUCCESS);
  ASSERT_EQ(entry, EFI_SUCCESS);
  auto *p = static_cast<KorPartitionProtocol *>(phone->Locate(gKorPartitionProtocolGuid));
  ASSERT_NE(p, nullptr);
  StorageUnit &unit = *PhoneStorage(*phone).Unit(0);
  char ramdump[] = "ramdump";

  struct Step {
    const char *what;
    std::function<void()> change;
    size_t children;
  } const steps[] = {
      {"as the phone starts", [] {}, 3},
      {"create",
       [&] { EXPECT_GE(p->CreatePartition(0, ramdump, 8 << 20, 2 << 20, kRamdumpAttributes), 0); }, 4},
      {"resize",
       [&] { EXPECT_EQ(p->ResizePartition(p->FindPartition(0, ramdump), 3 << 20), EFI_SUCCESS); }, 4},
      {"delete", [&] { EXPECT_EQ(p->DeletePartition(p->FindPartition(0, ramdump)), EFI_SUCCESS); }, 3},
  };
  for (const Step &step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    std::vector<Child> found = FoundChildren(*phone);
    // GUID text is compared as strings, so both lists are brought to upper case first.
    for (Child &c : found) c.uuid = Upper(c.uuid);
    std::vector<Child> listed = SfdiskChildren(unit);
    for (Child &c : listed) c.uuid = Upper(c.uuid);
    EXPECT_EQ(found.size(), step.children);
    EXPECT_EQ(found, listed);
    // A third count, from the simulated unit itself, shows that no old child handle stayed behind
    // after a change.
    EXPECT_EQ(unit.PartitionHandles().size(), step.children);
  }
}

}  // namespace
}  // namespace korsim
