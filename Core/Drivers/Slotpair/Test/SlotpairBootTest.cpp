// Whole boots with the real partition service: on a phone whose two boot partitions hold no active slot,
// Slotpair picks "_a", marks "boot_a" in the GPT, publishes the boot unit and clears the next stage's slot items;
// the table it wrote is checked with sgdisk, and the next boot of the same phone reads the mark back and writes
// nothing. The built-in phone boots its active slot without writing a table.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <Protocol/AbSlot.h>
#include <Protocol/KorPartition.h>

#include "GptImage.h"
#include "OutsideTools.h"
#include "Phone.h"
#include "Smem.h"
#include "Storage.h"

namespace korsim {
namespace {

using testing::RunTool;
using testing::ToolDevice;

constexpr uint64_t kMark = 0x3Full << 48;  // priority 3, active, retry count 7

uint64_t Ab(uint64_t priority, bool active, uint64_t retries) {
  return priority << 48 | uint64_t{active} << 50 | retries << 51;
}

std::string Hex(const std::vector<uint8_t> &bytes) {
  std::string text;
  char digits[3];
  for (uint8_t b : bytes) {
    std::snprintf(digits, sizeof digits, "%02x", b);
    text += digits;
  }
  return text;
}

// The device directory of a phone that dispatches the partition service and Slotpair, with "boot_a" and
// "boot_b" as given; written anew each time (a death test's child runs this again before its boot).
Profile NoActiveSlotPhone(const std::filesystem::path &dir, uint64_t bootA, uint64_t bootB) {
  std::filesystem::remove_all(dir);
  Profile profile = Profile::BuiltinDefault();
  profile.dispatch = {"Partwright", "Slotpair"};
  std::vector<GptPartition> &lu0 = StorageOf(profile).units.at(0).layout.partitions;
  EXPECT_EQ(lu0.at(0).name, "boot_a");
  EXPECT_EQ(lu0.at(1).name, "boot_b");
  lu0[0].attributes = bootA;
  lu0[1].attributes = bootB;
  std::string error;
  EXPECT_TRUE(profile.Save(dir, &error)) << error;
  std::optional<Profile> loaded = Profile::Load(dir, &error);
  EXPECT_TRUE(loaded) << error;
  return loaded.value_or(profile);
}

// What Slotpair left for the next stage, printed by the end hook of the boot.
void PrintState(Phone &phone) {
  auto *ab = static_cast<AbSlotProtocol *>(phone.Locate(gAbSlotProtocolGuid));
  auto *partitions = static_cast<KorPartitionProtocol *>(phone.Locate(gKorPartitionProtocolGuid));
  if (ab == nullptr || partitions == nullptr) {
    std::fprintf(stderr, "protocols missing\n");
    return;
  }
  uint64_t suffix = ab->GetActiveSlotSuffix();
  std::fprintf(stderr, "suffix=%c%c\n", static_cast<char>(suffix), static_cast<char>(suffix >> 16));
  PartitionDescriptor boot = ab->FindSlotPartition(static_cast<UINT32>(-1), const_cast<CHAR8 *>("boot"));
  PartitionInfo *info = partitions->GetPartitionInfo(boot);
  std::fprintf(stderr, "boot=%s attributes=%016llx\n", info ? info->Name : "none",
               info ? static_cast<unsigned long long>(info->Attributes) : 0ull);
  SmemRegion *region = PhoneSmem(phone);
  std::optional<KorvStore> store = ReadKorvStore(region->Base() + region->FindStoreItem()->dataOffset, 40960);
  for (const KorvStoreItem &item : store ? store->items : std::vector<KorvStoreItem>{}) {
    std::fprintf(stderr, "%s=%s\n", item.name.c_str(), Hex(item.data).c_str());
  }
}

std::string ItemLines(uint32_t bootLun) {
  char lun[16];
  std::snprintf(lun, sizeof lun, "%02x%02x%02x%02x", bootLun & 0xFF, (bootLun >> 8) & 0xFF, (bootLun >> 16) & 0xFF,
                bootLun >> 24);
  return std::string("bl_slot=00000000\nxbl_slot=00000000\nboot_lun=") + lun + "\n";
}

std::string AttributeFlags(const std::string &device, int partition) {
  std::string info;
  EXPECT_EQ(RunTool("sgdisk -i " + std::to_string(partition) + " " + device, &info), 0) << info;
  size_t at = info.find("Attribute flags: ");
  return at == std::string::npos ? info : info.substr(at, info.find('\n', at) - at);
}

TEST(SlotpairBootTest, APhoneWithNoActiveSlotBootsSlotAMarkedInTheGpt) {
  REQUIRE_TOOL("sgdisk");
  const std::filesystem::path dir = testing::TempFile("SlotpairBootTest", "phone");
  // "boot_a": priority 2, retry count 3 and a bit outside the A/B byte, but not active; "boot_b": active without a
  // priority. Neither is unbootable.
  const uint64_t bootA = Ab(2, false, 3) | 0x1, bootB = Ab(0, true, 7);
  const Profile profile = NoActiveSlotPhone(dir, bootA, bootB);
  EXPECT_EXIT(
      {
        Phone phone(profile);
        phone.platform().SetEcho(stderr);
        phone.OnEnd([&phone, &dir](const Outcome &) {
          PrintState(phone);
          std::string error;
          if (!SaveStorage(phone, dir, &error)) std::fprintf(stderr, "not saved: %s\n", error.c_str());
        });
        phone.Boot();
      },
      ::testing::ExitedWithCode(kExitHalted),
      // Between them the dynamic-partition back end's dump of "super", printed at its first use.
      "Multi Slot boot is supported\nDAP version: 10,0\n(.|\n)*  usable space: [^\n]*\n"
      "suffix=_a\nboot=boot_a attributes=003f000000000001\n" + ItemLines(1) +
          "korsim: halted: dispatch finished and no boot manager installed EFI_BDS_ARCH_PROTOCOL\n$");

  // The table on LU0 after the boot: boot_a marked, keeping its other bits; everything else as it was.
  std::vector<uint8_t> lu0 = testing::ReadImage(dir / "lu0.img");
  std::string error;
  std::optional<GptRead> table = ReadGpt(lu0, 4096, &error);
  ASSERT_TRUE(table) << error;
  ASSERT_GE(table->entries.size(), 2u);
  EXPECT_EQ(table->entries[0].Attributes, bootA | kMark);
  EXPECT_EQ(table->entries[1].Attributes, bootB);
  const std::vector<GptPartition> layout = StorageOf(Profile::BuiltinDefault()).units.at(0).layout.partitions;
  ASSERT_EQ(table->entries.size(), layout.size());
  for (size_t i = 2; i < layout.size(); i++) {
    EXPECT_EQ(GptEntryName(table->entries[i]), layout[i].name);
    EXPECT_EQ(table->entries[i].Attributes, layout[i].attributes) << layout[i].name;
  }

  ToolDevice device(dir / "lu0.img", 4096);
  REQUIRE_DEVICE(device);
  testing::ExpectSgdiskVerifies(device);
  EXPECT_EQ(AttributeFlags(device.Path(), 1), "Attribute flags: 003F000000000001");
  EXPECT_EQ(AttributeFlags(device.Path(), 2), "Attribute flags: 003C000000000000");

  // The next boot of the same phone finds "boot_a" active and writes nothing.
  std::string run;
  EXPECT_EQ(RunTool(std::string(KORSIM_BINARY) + " boot --device " + dir.string(), &run), kExitHalted) << run;
  EXPECT_NE(run.find("korsim: starting Slotpair\nMulti Slot boot is supported\nkorsim: Slotpair started\n"),
            std::string::npos)
      << run;
  EXPECT_EQ(testing::ReadImage(dir / "lu0.img"), lu0);
}

// The built-in phone dispatches Slotpair after the partition service: "boot_a" is active with priority 3 there,
// so the slot is "_a" and no table is written.
TEST(SlotpairBootTest, TheBuiltInPhoneBootsSlotAAndWritesNoTable) {
  const Profile profile = Profile::BuiltinDefault();
  ASSERT_GE(profile.dispatch.size(), 2u);
  EXPECT_EQ(profile.dispatch[0], "Partwright");
  EXPECT_EQ(profile.dispatch[1], "Slotpair");
  EXPECT_EXIT(
      {
        Phone phone(profile);
        phone.platform().SetEcho(stderr);
        phone.OnEnd([&phone](const Outcome &) {
          PrintState(phone);
          // Writes that reached a primary or backup table area (the first and the last 6 blocks of a unit).
          size_t tableWrites = 0;
          for (StorageUnit *unit : PhoneStorage(phone).Units()) {
            uint64_t size = unit->Blocks() * unit->BlockSize(), area = 6 * uint64_t{unit->BlockSize()};
            for (const StorageAccess &access : unit->Journal()) {
              if (access.op == StorageOp::Write && (access.offset < area || access.offset + access.length > size - area)) {
                tableWrites++;
              }
            }
          }
          std::fprintf(stderr, "table writes=%zu\n", tableWrites);
        });
        phone.Boot();
      },
      ::testing::ExitedWithCode(kExitHalted),
      "Multi Slot boot is supported\n.*suffix=_a\nboot=boot_a attributes=003f000000000000\n" + ItemLines(1) +
          "table writes=0\nkorsim: halted: dispatch finished and no boot manager installed EFI_BDS_ARCH_PROTOCOL\n$");
}

}  // namespace
}  // namespace korsim
