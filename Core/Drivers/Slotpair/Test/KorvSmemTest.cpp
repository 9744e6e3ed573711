// The named-item store in SMEM item 136, through the SmemProbe image: the bytes it writes are checked against the
// store's layout as the next boot stage reads it (the simulated phone's own reader, and literal bytes here), a
// store that an earlier stage created is used as it stands, and a damaged store is neither trusted nor rewritten.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include "SmemPhone.h"

namespace korsim {
namespace {

using testing::SmemPhone;
using testing::WithoutStore;

// Drives the image's SetItem, GetItem and GetItemSize, then looks at the phone's memory directly,
// so a check does not lean on the calls under test. StoreBytes copies the raw item for
// before-and-after comparisons, while ReadStore parses it into a header and a list of items. The
// numbers in the tests follow from the layout: a 32-byte header and 15 records of 32 bytes put the
// data area at 512, which leaves 40448 of the 40960 bytes for data.
constexpr size_t kItemSize = 40960;

// Item 136 as the next stage sees it.
std::vector<uint8_t> StoreBytes(SmemPhone &smem) {
  // The vector is a copy, so it keeps the old contents when a later request changes the item. An
  // empty vector means that item 136 does not exist.
  std::optional<SmemItemPlace> place = smem.region().FindStoreItem();
  if (!place) return {};
  return std::vector<uint8_t>(smem.At(place->dataOffset), smem.At(place->dataOffset) + kItemSize);
}

// Parses the store in place in the phone's memory. Item 136 must exist by now, because its place
// is dereferenced. A store that does not parse fails the test and comes back empty, so the
// caller's own checks still run.
KorvStore ReadStore(SmemPhone &smem) {
  std::vector<uint8_t> bytes = StoreBytes(smem);
  EXPECT_EQ(bytes.size(), kItemSize);
  std::optional<KorvStore> store = ReadKorvStore(smem.At(smem.region().FindStoreItem()->dataOffset), kItemSize);
  EXPECT_TRUE(store.has_value());
  return store.value_or(KorvStore{});
}

// Lowest byte first, whatever the host's byte order: 0x01020304 becomes 04 03 02 01. The vector
// must already reach at + 4.
void PutWord(std::vector<uint8_t> &bytes, size_t at, uint32_t value) {
  for (int i = 0; i < 4; i++) bytes[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

TEST(KorvSmem, CreatesTheStoreAtFirstUseWithTheLayoutTheNextStageReads) {
  SmemPhone smem(WithoutStore(SmemLayout::Partitioned()));
  // Four different bytes, so a swapped byte order cannot go unnoticed.
  uint32_t lun = 0x01020304;
  EXPECT_EQ(smem->SetItem("boot_lun", &lun, 4), 4u);
  // Five bytes tell the recorded size (5) from the space taken (8), and the 9 at the end proves
  // that the last byte is copied too.
  uint8_t slot[5] = {'_', 'b', 0, 0, 9};
  EXPECT_EQ(smem->SetItem("xbl_slot", slot, 5), 5u);
  EXPECT_EQ(smem.Printed(), "");

  // The first 528 bytes, written out by hand from the layout.
  std::vector<uint8_t> expected(528, 0);
  std::memcpy(expected.data(), "KORVSMEM", 8);
  PutWord(expected, 8, 256);
  PutWord(expected, 12, 32);
  PutWord(expected, 16, 2);      // count
  PutWord(expected, 20, 32);
  PutWord(expected, 24, 528);    // free offset: 512 + 8 + 8
  PutWord(expected, 28, 40432);  // free bytes: 40448 - 16
  // A record is 24 bytes of name, then the size at +24 and the data's offset at +28.
  std::memcpy(&expected[32], "boot_lun", 8);
  PutWord(expected, 32 + 24, 4);
  PutWord(expected, 32 + 28, 512);
  std::memcpy(&expected[64], "xbl_slot", 8);
  PutWord(expected, 64 + 24, 5);
  PutWord(expected, 64 + 28, 520);
  PutWord(expected, 512, 0x01020304);
  std::memcpy(&expected[520], slot, 5);
  std::vector<uint8_t> bytes = StoreBytes(smem);
  ASSERT_EQ(bytes.size(), kItemSize);
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 528), expected);
  // The handwritten part ends at the free offset; this catches a stray write anywhere behind it.
  EXPECT_TRUE(std::all_of(bytes.begin() + 528, bytes.end(), [](uint8_t b) { return b == 0; }));

  KorvStore store = ReadStore(smem);
  // No skip: the item already starts on a multiple of 8.
  EXPECT_EQ(store.skip, 0u);
  ASSERT_EQ(store.items.size(), 2u);
  EXPECT_EQ(store.items[0].name, "boot_lun");
  EXPECT_EQ(store.items[0].data, (std::vector<uint8_t>{4, 3, 2, 1}));
  EXPECT_EQ(store.items[1].name, "xbl_slot");
  EXPECT_EQ(store.items[1].size, 5u);
  EXPECT_EQ(smem->GetItemSize("boot_lun"), 4u);
  EXPECT_EQ(smem->GetItemSize("xbl_slot"), 5u);
}

TEST(KorvSmem, AnItemKeepsItsSizeForEver) {
  SmemPhone smem(WithoutStore(SmemLayout::Partitioned()));
  uint32_t first = 7, second = 9;
  uint64_t wide = 0x1122334455667788ull;
  ASSERT_EQ(smem->SetItem("boot_lun", &first, 4), 4u);
  std::vector<uint8_t> before = StoreBytes(smem);
  // Eight bytes do not fit the four stored, and the refusal must leave the whole item as it was,
  // header included.
  EXPECT_EQ(smem->SetItem("boot_lun", &wide, 8), 0u);
  EXPECT_EQ(StoreBytes(smem), before);
  EXPECT_EQ(smem->SetItem("boot_lun", &second, 4), 4u);
  KorvStore store = ReadStore(smem);
  ASSERT_EQ(store.items.size(), 1u);
  EXPECT_EQ(store.items[0].data, (std::vector<uint8_t>{9, 0, 0, 0}));
  // Still 512 + 8: the second value went over the first and took no new space.
  EXPECT_EQ(store.freeOffset(), 520u);

  // Found with its size, with size 0 (which receives it), without a size; another size is refused.
  UINT32 size = 4;
  void *data = smem->GetItem("boot_lun", &size, 0, 0);
  // The pointer leads into the shared memory itself, not to a copy.
  EXPECT_EQ(data, smem.At(smem.region().FindStoreItem()->dataOffset + 512));
  size = 0;
  EXPECT_EQ(smem->GetItem("boot_lun", &size, 0, 0), data);
  EXPECT_EQ(size, 4u);
  EXPECT_EQ(smem->GetItem("boot_lun", nullptr, 0, 0), data);
  size = 8;
  // The create flag does not help: the name exists, so no second item of that name is made with
  // the other size.
  EXPECT_EQ(smem->GetItem("boot_lun", &size, KORV_SMEM_CREATE, 0), nullptr);
}

TEST(KorvSmem, ASizeOfZeroNeitherCreatesNorCopies) {
  SmemPhone smem(WithoutStore(SmemLayout::Partitioned()));
  EXPECT_EQ(smem->GetItemSize("bl_slot"), 0u);
  uint8_t one = 1;
  // A missing item has size 0, so passing GetItemSize's answer straight on creates nothing.
  EXPECT_EQ(smem->SetItem("bl_slot", &one, smem->GetItemSize("bl_slot")), 0u);
  // The refused requests still left a store behind that parses, with no items in it.
  EXPECT_EQ(ReadStore(smem).items.size(), 0u);
  UINT32 zero = 0;
  EXPECT_EQ(smem->GetItem("bl_slot", &zero, KORV_SMEM_CREATE, 0), nullptr);

  // An existing item of 100 bytes and a caller whose data is a single byte: nothing is read past that byte.
  std::vector<uint8_t> hundred(100, 0x5C);
  ASSERT_EQ(smem->SetItem("bl_slot", hundred.data(), 100), 100u);
  // Exactly one byte on the heap, so a memory checker can report a read of the second.
  auto single = std::make_unique<uint8_t[]>(1);
  single[0] = 0;
  EXPECT_EQ(smem->SetItem("bl_slot", single.get(), 0), 0u);
  EXPECT_EQ(ReadStore(smem).items.at(0).data, hundred);
  // The size matches the item here, so it is the null data that is refused.
  EXPECT_EQ(smem->SetItem("bl_slot", nullptr, 100), 0u);
}

TEST(KorvSmem, NamesCountsAndRoomHaveTheirLimits) {
  SmemPhone smem(WithoutStore(SmemLayout::Partitioned()));
  uint8_t byte = 1;
  EXPECT_EQ(smem->SetItem("", &byte, 1), 0u);
  EXPECT_EQ(smem->SetItem(nullptr, &byte, 1), 0u);
  EXPECT_EQ(smem->GetItemSize(nullptr), 0u);
  // The name field has 24 bytes and must end in a zero, which leaves 23 for characters.
  EXPECT_EQ(smem->SetItem("abcdefghijklmnopqrstuvwx", &byte, 1), 0u);  // 24 characters
  EXPECT_EQ(smem->SetItem("abcdefghijklmnopqrstuvw", &byte, 1), 1u);   // 23
  EXPECT_EQ(ReadStore(smem).items.at(0).name, "abcdefghijklmnopqrstuvw");
  EXPECT_EQ(ReadStore(smem).items.at(0).nameField.back(), 0u);
  // A name of 24 characters whose first 23 are an existing item's is another name, never found.
  EXPECT_EQ(smem->GetItemSize("abcdefghijklmnopqrstuvwx"), 0u);
  // With the 23-character name above, these 14 make 15 items, as many as there are records.
  for (int i = 1; i < 15; i++) {
    std::string name = "item" + std::to_string(i);
    EXPECT_EQ(smem->SetItem(name.c_str(), &byte, 1), 1u) << name;
  }
  std::vector<uint8_t> before = StoreBytes(smem);
  // Refused for want of a record, not of room: 40448 - 15 * 8 = 40328 bytes are still free.
  EXPECT_EQ(smem->SetItem("item15", &byte, 1), 0u);
  EXPECT_EQ(StoreBytes(smem), before);
  KorvStore store = ReadStore(smem);
  EXPECT_EQ(store.count(), 15u);
  EXPECT_EQ(store.freeOffset(), 512u + 15 * 8);
  EXPECT_EQ(store.freeBytes(), 40448u - 15 * 8);
}

TEST(KorvSmem, TheDataAreaFillsExactlyAndNoSizeWrapsAround) {
  SmemPhone smem(WithoutStore(SmemLayout::Partitioned()));
  UINT32 size = 0xFFFFFFF9u;  // rounded up to 8 it would be 0
  EXPECT_EQ(smem->GetItem("huge", &size, KORV_SMEM_CREATE, 0), nullptr);
  // One byte more than the data area holds.
  size = 40449;
  EXPECT_EQ(smem->GetItem("big", &size, KORV_SMEM_CREATE, 0), nullptr);
  size = 40448;
  uint8_t *big = static_cast<uint8_t *>(smem->GetItem("big", &size, KORV_SMEM_CREATE, 0));
  ASSERT_NE(big, nullptr);
  // The item ends exactly where the SMEM item ends: 512 + 40448 = 40960.
  EXPECT_EQ(big + 40448, smem.At(smem.region().FindStoreItem()->dataOffset) + kItemSize);
  KorvStore store = ReadStore(smem);
  EXPECT_EQ(store.freeOffset(), 40960u);
  EXPECT_EQ(store.freeBytes(), 0u);
  uint8_t byte = 1;
  // Only one of the 15 records is taken, but no data byte is left.
  EXPECT_EQ(smem->SetItem("more", &byte, 1), 0u);
}

TEST(KorvSmem, AnAlignmentPadsTheFreeOffsetOfTheData) {
  SmemPhone smem(WithoutStore(SmemLayout::Partitioned()));
  uint8_t byte = 1;
  ASSERT_EQ(smem->SetItem("first", &byte, 1), 1u);  // data 512..520
  UINT32 size = 16;
  uint8_t *item = static_cast<uint8_t *>(smem->GetItem("aligned", &size, KORV_SMEM_CREATE, 64));
  ASSERT_NE(item, nullptr);
  // The alignment holds for the address, not for the offset in the store, so the test can only
  // bound the offset: 0 to 63 bytes of padding after 520.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(item) % 64, 0u);
  uint8_t *store = smem.At(smem.region().FindStoreItem()->dataOffset);
  uint32_t offset = static_cast<uint32_t>(item - store);
  EXPECT_GE(offset, 520u);
  EXPECT_LT(offset, 520u + 64);
  KorvStore parsed = ReadStore(smem);
  EXPECT_EQ(parsed.items.at(1).offset, offset);
  EXPECT_EQ(parsed.freeOffset(), offset + 16);
  // The padding counts as used. At offset 576, for instance, the free offset would be 592 and the
  // free bytes 40368, together 40960 again.
  EXPECT_EQ(parsed.freeBytes(), 40960u - offset - 16);
  size = 8;
  // 48 is not a power of two. 0x80000000 below is one, but is far larger than the store. Neither
  // may leave a record.
  EXPECT_EQ(smem->GetItem("odd", &size, KORV_SMEM_CREATE, 48), nullptr);
  EXPECT_EQ(smem->GetItem("far", &size, KORV_SMEM_CREATE, 0x80000000u), nullptr);
  EXPECT_EQ(ReadStore(smem).items.size(), 2u);
}

TEST(KorvSmem, AStoreAnEarlierStageCreatedIsUsedAsItStands) {
  SmemLayout layout = SmemLayout::Partitioned();
  layout.korvStore = std::vector<KorvItemSpec>{{"bl_slot", {1, 0, 0, 0}}, {"xbl_slot", std::vector<uint8_t>(100, 7)}};
  SmemPhone smem(layout);
  uint8_t *store = smem.At(smem.region().FindStoreItem()->dataOffset);
  // Header values this system never reads may be anything.
  uint32_t odd[4] = {7, 9, 0, 11};
  // Words 0, 1 and 3 of the header are replaced. The word between them, at 16, is the count and
  // has to stay valid.
  std::memcpy(store + 8, &odd[0], 4);
  std::memcpy(store + 12, &odd[1], 4);
  std::memcpy(store + 20, &odd[3], 4);
  EXPECT_EQ(smem->GetItemSize("bl_slot"), 4u);
  EXPECT_EQ(smem->GetItemSize("xbl_slot"), 100u);
  uint32_t lun = 1;
  EXPECT_EQ(smem->SetItem("boot_lun", &lun, 4), 4u);
  KorvStore parsed = ReadStore(smem);
  // Adding an item must not put the usual values back.
  EXPECT_EQ(parsed.words[0], 7u);
  EXPECT_EQ(parsed.words[1], 9u);
  EXPECT_EQ(parsed.words[3], 11u);
  ASSERT_EQ(parsed.items.size(), 3u);
  EXPECT_EQ(parsed.items[2].name, "boot_lun");
  // "bl_slot" takes 8 bytes for its 4, "xbl_slot" 104 for its 100, so the new data starts at 624.
  EXPECT_EQ(parsed.items[2].offset, 512u + 8 + 104);
  EXPECT_EQ(parsed.items[1].data, std::vector<uint8_t>(100, 7));
}

TEST(KorvSmem, AnItemAtAnAddressOffEightMovesTheStoreUp) {
  SmemLayout layout = WithoutStore(SmemLayout::Legacy());
  SmemPhone smem(layout, [](SmemRegion &r, Phone &) {
    // Item 136 left by an earlier stage at an offset that is not a multiple of 8.
    *r.AllocEntry(136) = {1, 0x20004, 40960, 0};
  });
  uint32_t lun = 3;
  EXPECT_EQ(smem->SetItem("boot_lun", &lun, 4), 4u);
  // The reader gets the item's own start, 0x20004, and has to find the store 4 bytes further on,
  // at 0x20008.
  std::optional<KorvStore> store = ReadKorvStore(smem.At(0x20004), kItemSize);
  ASSERT_TRUE(store);
  EXPECT_EQ(store->skip, 4u);
  EXPECT_EQ(std::memcmp(smem.At(0x20008), "KORVSMEM", 8), 0);
  EXPECT_EQ(store->freeOffset(), 520u);
  // Skipping 4 bytes costs 8: the 40956 left are rounded down to 40952, and less the first 512
  // that is 40440. Offsets count from the moved start, hence 520 above.
  EXPECT_EQ(store->freeBytes(), 40440u - 8);
  EXPECT_EQ(store->items.at(0).data, (std::vector<uint8_t>{3, 0, 0, 0}));
}

TEST(KorvSmem, WithoutItem136NothingIsStored) {
  SmemLayout layout = WithoutStore(SmemLayout::Partitioned());
  layout.toc = false;
  SmemPhone smem(layout);
  uint32_t lun = 3;
  EXPECT_EQ(smem->SetItem("boot_lun", &lun, 4), 0u);
  EXPECT_EQ(smem->GetItemSize("boot_lun"), 0u);
  // One message for each request: the second call tries the allocation again.
  EXPECT_EQ(smem.Printed(), "smem_alloc: SMEM allocation failed! smem_type=136, buf_size=40960\n"
                            "smem_alloc: SMEM allocation failed! smem_type=136, buf_size=40960\n");
}

// A store whose header or item records point outside it: every request is refused and no byte changes, in the
// item or anywhere else in the region.
TEST(KorvSmem, ADamagedStoreIsNeitherTrustedNorRewritten) {
  // Each row breaks one word and leaves the rest consistent. Free bytes of 40448 after the free
  // offset 528 would end at 40976, beyond 40960; a size of 20 for "xbl_slot" at 520 would end at
  // 540, beyond the free offset 528.
  struct Case {
    const char *name;
    size_t at;  // store offset of the UINT32 to break
    uint32_t value;
  } const cases[] = {
      {"count above 15", 16, 16},
      {"count huge", 16, 0xFFFFFFFFu},
      {"free offset inside the item records", 24, 100},
      {"free offset past the store", 24, 40968},
      {"free bytes past the store", 28, 40448},
      {"item offset inside the records", 32 + 28, 256},
      {"item offset far outside", 32 + 28, 0x7FFFFF00},
      {"item size huge", 32 + 24, 0xFFFFFFF0u},
      {"item data past the free offset", 64 + 24, 20},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // A new phone for each row, so that damage does not add up.
    SmemPhone smem(SmemLayout::Partitioned());  // "bl_slot" at 512, "xbl_slot" at 520, free offset 528
    uint8_t *store = smem.At(smem.region().FindStoreItem()->dataOffset);
    std::memcpy(store + c.at, &c.value, 4);
    // Taken after the damage and over the whole region, so a write to a neighbouring item shows as
    // well.
    std::vector<uint8_t> before(smem.region().Base(), smem.region().Base() + smem.region().Size());
    uint32_t lun = 1, zero = 0;
    EXPECT_EQ(smem->SetItem("boot_lun", &lun, 4), 0u);
    // Name and size are right, and in the last row this item's own record is intact: damage
    // anywhere in the store refuses requests for all its items.
    EXPECT_EQ(smem->SetItem("bl_slot", &zero, 4), 0u);
    EXPECT_EQ(smem->GetItemSize("bl_slot"), 0u);
    // Without a size there is nothing to mismatch, so the null can only come from the damage.
    EXPECT_EQ(smem->GetItem("xbl_slot", nullptr, 0, 0), nullptr);
    EXPECT_TRUE(std::equal(before.begin(), before.end(), smem.region().Base())) << "the region changed";
    EXPECT_EQ(smem.Printed(), "");
  }
}

}  // namespace
}  // namespace korsim
