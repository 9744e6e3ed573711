// The simulated phone's SMEM region and memory-card information protocol: what the built-in phone leaves for
// the firmware, the profile's [smem] section, the guard areas around the region, the store reader and writer, and
// the boot-unit operations on UFS logical unit 0.
#include <gtest/gtest.h>

#include <Protocol/CardInfo.h>
#include <Protocol/MemCardInfo.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "MemCardInfo.h"
#include "Phone.h"
#include "Smem.h"
#include "Storage.h"
#include "Storage.h"
#include "OutsideTools.h"

namespace korsim {
namespace {

// The layout is stored through the reference SmemOf returns, so it has to be set before a Phone is
// built from the profile. The dispatch list is emptied, which leaves a test only what installing
// the phone's models produces.
Profile Bare(const std::string &layout = "partitioned") {
  Profile profile = Profile::BuiltinDefault();
  profile.dispatch.clear();
  SmemOf(profile).layout = layout;
  return profile;
}

// Checks the record chain in the order a reader follows it: IMEM words, target record, table of
// contents, partition headers, then items.
TEST(SmemModel, TheBuiltInPhoneLeavesAPartitionedRegionWithOtherProcessorsItems) {
  Phone phone(Bare());
  SmemRegion *r = PhoneSmem(phone);
  ASSERT_NE(r, nullptr);
  uint32_t *words = static_cast<uint32_t *>(phone.PhysToPtr(kSmemTargetAddressLow));
  EXPECT_EQ(words, SmemTargetWords(phone));
  // The low word comes first, so the second is shifted up by 32 bits. Widening before the shift
  // keeps the upper half of the host address.
  EXPECT_EQ((uint64_t{words[1]} << 32 | words[0]), r->TargetAddress());
  EXPECT_EQ(r->Target()->identifier, 0x49494953u);
  EXPECT_EQ(r->Target()->size, 0x200000u);
  EXPECT_EQ(r->Target()->base, r->PhysicalBase());
  EXPECT_EQ(r->Target()->maxItems, 0u);
  EXPECT_EQ(r->PhysicalBase() % 4096, 0u);
  EXPECT_EQ(r->Versions()[7], 0x000C0000u);
  EXPECT_EQ(r->HeapInfo()->initialized, 1u);
  // The bytes "$TOC" read as a little-endian word; the partition identifier below is "$PRT" in the
  // same way.
  EXPECT_EQ(r->Toc()->identifier, 0x434F5424u);
  EXPECT_EQ(r->Toc()->version, 1u);
  ASSERT_EQ(r->Toc()->count, 4u);
  // Pairs in table order. The last one leaves out processor 0, the host this firmware runs on.
  const std::pair<uint16_t, uint16_t> hosts[] = {{0xFFFE, 0xFFFE}, {0, 1}, {0, 4}, {1, 4}};
  for (uint32_t i = 0; i < 4; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(r->TocEntry(i)->host0, hosts[i].first);
    EXPECT_EQ(r->TocEntry(i)->host1, hosts[i].second);
    EXPECT_EQ(r->Partition(i)->identifier, 0x54525024u);
    EXPECT_EQ(r->Partition(i)->size, r->TocEntry(i)->size);
    EXPECT_EQ(r->TocEntry(i)->offset % 4096, 0u);
    // Every item the fixture placed is found again by its walk, with its fill.
    const std::vector<SmemItemSpec> &items = r->layout().partitions[i].items;
    // The index k serves both lists, because placements are recorded in the order of the layout's
    // items.
    for (size_t k = 0; k < items.size(); k++) {
      std::optional<SmemItemPlace> found = r->FindPartitionItem(i, items[k].type);
      ASSERT_TRUE(found) << items[k].type;
      EXPECT_EQ(found->dataOffset, r->PartitionItems(i)[k].dataOffset);
      EXPECT_EQ(found->cached, items[k].cached);
      EXPECT_EQ(*r->At<uint8_t>(found->dataOffset), items[k].fill);
    }
  }
  // The common partition: uncached items from 32 (header, then data), the cached one below the end.
  EXPECT_EQ(r->PartitionItems(0)[0].headerOffset, 0x10000u + 32);
  // The first item takes a 16-byte header and 24 data bytes, so the second header starts at
  // 0x10048.
  EXPECT_EQ(r->PartitionItems(0)[1].headerOffset, 0x10000u + 32 + 16 + 24);
  // The data size is rounded up to 8 and the padding records the excess, here 4 bytes.
  EXPECT_EQ(r->ItemHeader(0, 1)->dataPadding, 4u);
  // A 16-byte header rounded up to a 64-byte cache line fills the partition's last 64 bytes. The
  // header sits at the start of that area, which leaves 64 - 16 = 48 bytes of padding.
  EXPECT_EQ(r->PartitionItems(0)[2].headerOffset, 0x10000u + 0x80000 - 64);
  EXPECT_EQ(r->ItemHeader(0, 2)->headerPadding, 48u);
  // Cached items grow downward, so this is the lower edge of the 256 data bytes below the header
  // area: 0x7FEC0 from the partition's start.
  EXPECT_EQ(r->Partition(0)->freeCached, 0x80000u - 256 - 64);
  // The named-item store of the earlier stage in item 136.
  std::optional<SmemItemPlace> store = r->FindStoreItem();
  ASSERT_TRUE(store);
  EXPECT_EQ(store->size, 40960u);
  std::optional<KorvStore> parsed = ReadKorvStore(r->At<uint8_t>(store->dataOffset), 40960);
  ASSERT_TRUE(parsed);
  ASSERT_EQ(parsed->items.size(), 2u);
  EXPECT_EQ(parsed->items[0].name, "bl_slot");
  EXPECT_EQ(parsed->items[1].name, "xbl_slot");
  // Data starts at 512 and each of the two items takes 8 bytes, giving 528.
  EXPECT_EQ(parsed->freeOffset(), 528u);
  EXPECT_EQ(parsed->freeBytes(), 40960u - 528);
}

TEST(SmemModel, TheLegacyLayoutKeepsItsHeapBelowItsPartition) {
  Phone phone(Bare("legacy"));
  SmemRegion *r = PhoneSmem(phone);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->Versions()[7], 0x000B0002u);
  uint32_t offset = kSmemHeapStart;
  // The types are in allocation order, not numeric order: each expected offset is the heap start
  // plus the sizes of the items before it.
  for (uint16_t type : {137, 421, 414, 136}) {
    std::optional<SmemItemPlace> item = r->FindLegacyItem(type);
    ASSERT_TRUE(item) << type;
    EXPECT_EQ(item->dataOffset, offset) << type;
    EXPECT_EQ(r->AllocEntry(type)->region, 0u);
    offset += item->size;
  }
  EXPECT_EQ(r->HeapInfo()->freeOffset, offset);
  // No free size is set in this layout, so the heap's free space runs up to the first partition at
  // 0x100000.
  EXPECT_EQ(r->HeapInfo()->freeBytes, 0x100000u - offset);
  EXPECT_FALSE(r->FindLegacyItem(200));
  // Type 415 is in the partition, which has its own items apart from the allocation table.
  EXPECT_TRUE(r->FindPartitionItem(0, 415));
}

TEST(SmemModel, WithoutARegionTheImemWordsHoldZero) {
  Phone phone(Bare("none"));
  EXPECT_EQ(PhoneSmem(phone), nullptr);
  EXPECT_EQ(SmemTargetWords(phone)[0], 0u);
  EXPECT_EQ(SmemTargetWords(phone)[1], 0u);
  // A test may give the phone a region afterwards.
  SmemRegion &r = SetPhoneSmem(phone, SmemLayout::Legacy());
  EXPECT_EQ(PhoneSmem(phone), &r);
  EXPECT_EQ(uint64_t{SmemTargetWords(phone)[1]} << 32 | SmemTargetWords(phone)[0], r.TargetAddress());
}

// Each EXPECT_DEATH statement runs in a child process, so the parent survives both faults and can
// go on to use the region. The volatile pointer keeps the compiler from dropping the accesses.
TEST(SmemModelDeathTest, AnAccessJustOutsideTheRegionFaults) {
  Phone phone(Bare());
  SmemRegion *r = PhoneSmem(phone);
  volatile uint8_t *base = r->Base();
  EXPECT_DEATH(base[r->Size()] = 1, "");
  EXPECT_DEATH(base[-1] = 1, "");
  base[0] = base[r->Size() - 1];  // the region itself is open
}

TEST(SmemModel, TheStoreReaderRefusesRecordsOutsideTheItem) {
  std::vector<uint8_t> item(40960 + 8, 0);
  // With the buffer on an 8-byte boundary the rounding term is 0 and the item starts 4 bytes in,
  // which still fits in the 8 spare bytes.
  uint8_t *at = item.data() + (8 - reinterpret_cast<uintptr_t>(item.data()) % 8) % 8 + 4;  // off 8 by 4
  WriteKorvStore(at, 40960, {{"boot_lun", {1, 2, 3, 4}}, {"x", {9}}});
  std::optional<KorvStore> store = ReadKorvStore(at, 40960);
  ASSERT_TRUE(store);
  EXPECT_EQ(store->skip, 4u);
  // The 4 bytes of the first item are rounded up to 8, so the second starts at 512 + 8 = 520.
  EXPECT_EQ(store->items.at(1).offset, 520u);
  EXPECT_EQ(store->freeOffset(), 528u);
  // The 4 skipped bytes count against the item, leaving 40956 bytes for the store.
  EXPECT_EQ(store->freeBytes(), 40960u - 4 - 528);
  // A 4-byte item at 40953 would end at 40957, one byte past the 40956-byte store.
  uint32_t outside = 40956 - 3;
  // Skips 4 bytes to the store and 32 for its header, then reaches the offset field at byte 28 of
  // the first record.
  std::memcpy(at + 4 + 32 + 28, &outside, 4);
  EXPECT_FALSE(ReadKorvStore(at, 40960));
  at[4] = 'k';
  EXPECT_FALSE(ReadKorvStore(at, 40960));
}

TEST(SmemModel, TheProfileNamesTheLayout) {
  std::filesystem::path dir = testing::TempFile("SmemModelTest", "device");
  std::filesystem::remove_all(dir);
  for (const char *layout : {"legacy", "none", "partitioned"}) {
    Profile profile = Bare(layout);
    std::string error;
    ASSERT_TRUE(profile.Save(dir, &error)) << error;
    std::optional<Profile> loaded = Profile::Load(dir, &error);
    ASSERT_TRUE(loaded) << error;
    EXPECT_EQ(SmemOf(*loaded).layout, layout);
    EXPECT_TRUE(*loaded == profile);
  }
  // The saved file already has an [smem] section, even for the default layout, so the appended one
  // is reported as a duplicate before its value matters. The temporary stream closes at the end of
  // the statement, so Load sees the text.
  std::ofstream(dir / "profile.ini", std::ios::app) << "[smem]\nlayout = flat\n";
  std::string error;
  EXPECT_FALSE(Profile::Load(dir, &error));
  EXPECT_NE(error.find("duplicate section [smem]"), std::string::npos) << error;
  std::ofstream(dir / "profile.ini", std::ios::trunc) << "[smem]\nlayout = flat\n";
  EXPECT_FALSE(Profile::Load(dir, &error));
  EXPECT_EQ(error, "profile.ini:2: layout must be partitioned, legacy or none, not 'flat'");
}

TEST(MemCardInfoModel, ServesTheBootUnitOnTheRootHandleOfUfsUnitZeroOnly) {
  Phone phone(Bare());
  MemCardInfoModel *model = PhoneMemCardInfo(phone);
  ASSERT_NE(model, nullptr);
  std::vector<EFI_HANDLE> handles = phone.core().HandlesWith(gMemCardInfoProtocolGuid);
  ASSERT_EQ(handles.size(), 1u);
  EXPECT_EQ(handles[0], PhoneStorage(phone).Unit(0)->RootHandle());
  auto *protocol = static_cast<MemCardInfoProtocol *>(phone.Locate(gMemCardInfoProtocolGuid));
  EXPECT_EQ(protocol->Revision, 0x10003u);
  UINT32 lu = 0;
  EXPECT_EQ(protocol->GetBootLu(&lu), EFI_SUCCESS);
  EXPECT_EQ(lu, 1u);
  EXPECT_EQ(protocol->SetBootLu(2), EFI_SUCCESS);
  EXPECT_EQ(protocol->GetBootLu(&lu), EFI_SUCCESS);
  EXPECT_EQ(lu, 2u);
  model->getStatus = EFI_DEVICE_ERROR;
  model->setStatus = EFI_WRITE_PROTECTED;
  // A marker value: a failing GetBootLu must leave the caller's variable untouched.
  lu = 7;
  EXPECT_EQ(protocol->GetBootLu(&lu), EFI_DEVICE_ERROR);
  EXPECT_EQ(lu, 7u);
  EXPECT_EQ(protocol->SetBootLu(1), EFI_WRITE_PROTECTED);
  // The refused SetBootLu(1) did not change the unit, yet the counters below include failed calls:
  // three gets, and both requested values in sets.
  EXPECT_EQ(model->bootLu, 2u);
  EXPECT_EQ(model->gets, 3u);
  EXPECT_EQ(model->sets, (std::vector<uint32_t>{2, 1}));
  CARD_INFO_RECORD record{};
  // The injected get and set statuses do not affect this call.
  EXPECT_EQ(protocol->GetCardInfo(&record), EFI_SUCCESS);
  EXPECT_STREQ(record.StorageType, "UFS");
}

TEST(MemCardInfoModel, AnEmmcPhoneHasNone) {
  Profile emmc = Bare();
  StorageOf(emmc).type = "emmc";
  // Keeps just the first unit.
  StorageOf(emmc).units.resize(1);
  Phone phone(emmc);
  EXPECT_EQ(PhoneMemCardInfo(phone), nullptr);
  EXPECT_TRUE(phone.core().HandlesWith(gMemCardInfoProtocolGuid).empty());
}

}  // namespace
}  // namespace korsim
