// The SMEM library on the simulated phone, through the SmemProbe image (a fresh copy of the library's state per
// load): both heap layouts as the earlier stage leaves them, with other processors' items in them; every field of
// the target record, the table of contents, the partition headers and the item headers broken in turn, each
// ending as the fatal assertion of its source file and never as an access outside the region (the region lies
// between inaccessible guard areas, and the sanitizer build watches it too).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "FakeProvider.h"
#include "SmemPhone.h"

namespace korsim {
namespace {

using testing::RegexLiteral;
using testing::SmemPhone;
using testing::WithoutStore;

constexpr uint32_t kCommon = 0;   // index of the common partition in both default layouts' partition lists
constexpr uint32_t kModem = 1;    // the partition shared with processor 1 (partitioned layout)
// The item number the tests allocate themselves. WithoutStore() takes this item out of a layout,
// so the first Alloc() of it has to create it rather than find it.
constexpr uint32_t kStoreType = 136;

// ---- The partitioned layout ----

TEST(SmemPartitioned, FindsTheItemsOtherProcessorsLeftInTheProcessorsOwnPartitions) {
  SmemPhone smem(SmemLayout::Partitioned());
  const SmemRegion &r = smem.region();
  // The copy is taken before the first lookup, so it also catches anything the library writes
  // while it sets itself up on that first call.
  std::vector<uint8_t> before(r.Base(), r.Base() + r.Size());
  struct Case {
    uint32_t host;
    uint32_t partition;  // in the layout
    size_t item;         // in that partition's items
    // Types 137 and 421 lie in the uncached heap and 470 in the cached heap of the common
    // partition; 421 comes back for host 0 as well, because that host's lookups end in the common
    // partition.
    uint16_t type;
    uint32_t size;  // what the lookup answers: the requested size rounded up to 8
    bool cached;
  } const cases[] = {
      {SMEM_HOST_ANY, kCommon, 0, 137, 24, false}, {SMEM_HOST_ANY, kCommon, 1, 421, 104, false},
      {SMEM_HOST_ANY, kCommon, 2, 470, 200, true}, {0, kCommon, 1, 421, 104, false},
      {1, kModem, 0, 414, 64, false},              {1, kModem, 1, 415, 128, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.type) + " host " + std::to_string(c.host));
    const SmemItemPlace &place = r.PartitionItems(c.partition).at(c.item);
    // The request goes in with size 0 and with the opposite of the expected cached flag. A lookup
    // that left Size or Flags as it found them would therefore fail the checks below.
    SmemExtRequest request = {c.host, c.type, 0, nullptr, c.cached ? 0u : SMEM_FLAG_CACHED};
    ASSERT_EQ(smem->ExtGetAddr(&request), SMEM_STATUS_SUCCESS);
    EXPECT_EQ(request.Address, smem.At(place.dataOffset));
    EXPECT_EQ(request.Size, c.size);
    EXPECT_EQ(request.Flags, c.cached ? SMEM_FLAG_CACHED : 0u);
    // GetAddr() takes no host, so it can only be compared with the cases that ask for any host;
    // both ways must reach the same address and the same rounded size.
    if (c.host == SMEM_HOST_ANY) {
      UINT32 size = 0;
      EXPECT_EQ(smem->GetAddr(c.type, &size), smem.At(place.dataOffset));
      EXPECT_EQ(size, c.size);
    }
  }
  // Processor 4's partition with this processor has no items; the one of processors 1 and 4 holds a 414 that
  // is not this processor's to see.
  SmemExtRequest request = {4, 414, 0, nullptr, 0};
  EXPECT_EQ(smem->ExtGetAddr(&request), SMEM_STATUS_NOT_FOUND);
  request = {2, 414, 8, nullptr, 0};  // a record without a partition
  EXPECT_EQ(smem->ExtGetAddr(&request), SMEM_STATUS_NOT_FOUND);
  // For a host without a partition a lookup says the item is missing, while an allocation says
  // there is no room. The size of 8 set above matters only to this second call, which would
  // otherwise have to refuse a size of 0.
  EXPECT_EQ(smem->ExtAlloc(&request), SMEM_STATUS_OUT_OF_RESOURCES);
  request = {19, 414, 0, nullptr, 0};
  // Host 19 is refused as a bad parameter, which callers can tell apart from a valid host that
  // merely has no partition.
  EXPECT_EQ(smem->ExtGetAddr(&request), SMEM_STATUS_INVALID_PARAM);
  // The extended calls report their failures through the status alone. The plain Alloc() and
  // GetAddr() also print a line, as later tests check.
  EXPECT_EQ(smem.Printed(), "");
  // Looking up changes nothing (this processor's version entry already holds the library's version).
  EXPECT_EQ(r.Versions()[7], 0x000C0000u);
  EXPECT_TRUE(std::equal(before.begin(), before.end(), r.Base())) << "the region changed";
}

TEST(SmemPartitioned, AllocatesUncachedItemsUpwardAndAnswersThemAgain) {
  SmemPhone smem(WithoutStore(SmemLayout::Partitioned()));
  SmemRegion &r = smem.region();
  // Read before the allocation, which moves it: the new item's header is written at this offset
  // and its data follows 16 bytes later.
  uint32_t freeBefore = r.Partition(kCommon)->freeUncached;
  uint8_t *item = static_cast<uint8_t *>(smem->Alloc(kStoreType, 40960));
  uint32_t partition = r.layout().partitions[kCommon].offset;
  ASSERT_EQ(item, smem.At(partition + freeBefore + 16));
  // The item header as another processor reads it.
  HostSmemItemHeader header;
  std::memcpy(&header, smem.At(partition + freeBefore), sizeof header);
  EXPECT_EQ(header.canary, kSmemCanary);
  EXPECT_EQ(header.type, kStoreType);
  EXPECT_EQ(header.size, 40960u);
  EXPECT_EQ(header.dataPadding, 0u);
  EXPECT_EQ(header.headerPadding, 0u);
  // The free offset moves past the header and the data together, so the next uncached item starts
  // directly after this one.
  EXPECT_EQ(r.Partition(kCommon)->freeUncached, freeBefore + 16 + 40960);
  EXPECT_EQ(r.FindPartitionItem(kCommon, kStoreType)->dataOffset, partition + freeBefore + 16);

  // Allocating an existing type again answers the item already there and takes no further room, as
  // long as the rounded sizes agree.
  EXPECT_EQ(smem->Alloc(kStoreType, 40960), item);
  EXPECT_EQ(smem->Alloc(kStoreType, 40955), item);  // rounded to 8 it is the same size
  EXPECT_EQ(smem.Printed(), "");
  // 40952 is already a multiple of 8, so it stays below the 40960 recorded in the item and counts
  // as another size, although it would fit.
  EXPECT_EQ(smem->Alloc(kStoreType, 40952), nullptr);
  EXPECT_EQ(smem.Printed(), "smem_alloc: SMEM allocation failed! smem_type=136, buf_size=40952\n");
  SmemExtRequest request = {SMEM_HOST_ANY, kStoreType, 40952, nullptr, 0};
  // The same mismatch through the extended call gives its own status and prints nothing; the empty
  // Printed() at the end of the test covers this call too.
  EXPECT_EQ(smem->ExtAlloc(&request), SMEM_STATUS_SIZE_MISMATCH);

  // A size that is not a multiple of 8 keeps its data padding and answers its rounded size.
  uint8_t *odd = static_cast<uint8_t *>(smem->Alloc(300, 13));
  // The test must stop here on null, because the next line reads the 16 header bytes in front of
  // the data.
  ASSERT_NE(odd, nullptr);
  std::memcpy(&header, odd - 16, sizeof header);
  // 13 bytes round up to 16, and the 3 bytes added are kept as data padding, so 16 - 3 gives back
  // what was asked for.
  EXPECT_EQ(header.size, 16u);
  EXPECT_EQ(header.dataPadding, 3u);
  UINT32 size = 0;
  EXPECT_EQ(smem->GetAddr(300, &size), odd);
  EXPECT_EQ(size, 16u);
  // Two items were added in all: 16 + 40960 bytes for the first and 16 + 16 for the second. The
  // repeated and refused requests in between must not have moved the offset.
  EXPECT_EQ(r.Partition(kCommon)->freeUncached, freeBefore + 16 + 40960 + 16 + 16);
  EXPECT_EQ(smem.Printed(), "");
}

TEST(SmemPartitioned, CachedItemsGrowDownwardWithAHeaderAreaOfWholeCacheLines) {
  struct Case {
    uint32_t cacheLine;
    // Bytes taken by the item header once it is rounded up to whole cache lines. With a line of 8
    // the 16-byte header needs two lines, so the area is 16; with a line of 128 it is one line of
    // 128.
    uint32_t area;
  } const cases[] = {{64, 64}, {8, 16}, {16, 16}, {32, 32}, {128, 128}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.cacheLine);
    SmemLayout layout = WithoutStore(SmemLayout::Partitioned());
    layout.partitions[kModem].cacheLine = c.cacheLine;
    // With no items left the free cached offset starts at the partition's end, so the place of the
    // new item follows from the partition size alone.
    layout.partitions[kModem].items.clear();
    SmemPhone smem(layout);
    SmemRegion &r = smem.region();
    uint32_t partition = layout.partitions[kModem].offset, size = layout.partitions[kModem].size;
    SmemExtRequest request = {1, 200, 100, nullptr, SMEM_FLAG_CACHED};
    ASSERT_EQ(smem->ExtAlloc(&request), SMEM_STATUS_SUCCESS);
    // The data is rounded up to whole cache lines as well: 100 bytes become 128 with a line of 64,
    // 112 with a line of 16 and 104 with a line of 8.
    uint32_t data = (100 + c.cacheLine - 1) / c.cacheLine * c.cacheLine;
    uint32_t start = size - data - c.area;
    EXPECT_EQ(request.Address, smem.At(partition + start));
    // The caller is told 100 rounded up to 8, not the cache-line size the item really occupies, so
    // 104 is expected even where the item takes 128.
    EXPECT_EQ(request.Size, 104u);
    EXPECT_EQ(r.Partition(kModem)->freeCached, start);
    HostSmemItemHeader header;
    // A cached item is laid out the other way round from an uncached one: its header area lies at
    // the upper end of the block and the data below it. The header itself sits at the start of
    // that area, with the padding after it.
    std::memcpy(&header, smem.At(partition + size - c.area), sizeof header);
    EXPECT_EQ(header.canary, kSmemCanary);
    EXPECT_EQ(header.type, 200u);
    EXPECT_EQ(header.size, data);
    // The header holds the full data size and the padding, from which a lookup can get back to the
    // request: with a line of 64, 128 - 28 is 100, which rounds to the 104 expected below.
    EXPECT_EQ(header.dataPadding, data - 100);
    EXPECT_EQ(header.headerPadding, c.area - 16);
    // Found again, by the fixture's walk and by the library's.
    EXPECT_EQ(r.FindPartitionItem(kModem, 200)->dataOffset, partition + start);
    // Flags go in as 0 and must come back as cached, so the lookup has to learn from the heap
    // which side the item is on.
    SmemExtRequest lookup = {1, 200, 0, nullptr, 0};
    ASSERT_EQ(smem->ExtGetAddr(&lookup), SMEM_STATUS_SUCCESS);
    EXPECT_EQ(lookup.Address, request.Address);
    EXPECT_EQ(lookup.Size, 104u);
    EXPECT_EQ(lookup.Flags, SMEM_FLAG_CACHED);
  }
}

// A partition of three pages whose heap pointers the test sets: uncached items up to `freeUncached`, cached
// ones down from the end to `freeCached` (one item each, sized to reach there).
SmemLayout ThreePagePartition(uint32_t freeUncached, uint32_t freeCached) {
  SmemLayout layout = WithoutStore(SmemLayout::Partitioned());
  SmemPartitionSpec &p = layout.partitions[kModem];
  p.size = 0x3000;
  // A line of 64 makes the header area of a cached item 64 bytes, which the size of item 302 below
  // relies on.
  p.cacheLine = 64;
  // Each size is what remains after the headers. Uncached data starts after the 32-byte partition
  // header and a 16-byte item header, so a free offset of 0x1000 needs 4096 - 48 = 4048 bytes.
  // Cached data ends 64 bytes below the partition's end, so a free offset of 0x2F00 needs 0x100 -
  // 64 = 192. The last value is the byte that fills the item, checked again after a successful
  // allocation.
  p.items = {{301, freeUncached - 32 - 16, false, 0x31}, {302, p.size - freeCached - 64, true, 0x32}};
  return layout;
}

// Each heap may grow only to the page boundary that keeps the other heap's pages whole. The limit
// for uncached items is the free cached offset rounded down to a page, 0x2F00 to 0x2000; the limit
// for cached items is the free uncached offset rounded up, 0x1100 to 0x2000. Sharing a page would
// mix cached and uncached use of the same memory.
TEST(SmemPartitioned, RoomChecksNeverLetUncachedAndCachedItemsShareAPage) {
  struct Case {
    const char *name;
    // Where the free offset has already passed the limit, as with 0x2100 against 0x2000, an
    // unsigned subtraction of the two would wrap to a huge amount of room. Those cases therefore
    // also ask for just 8 bytes.
    uint32_t freeUncached, freeCached;
    bool cached;
    // The sizes leave out the item's header. An uncached item from 0x1000 takes 16 + 0xFF0 bytes
    // and ends exactly at 0x2000. A cached one from 0x2F00 takes 64 + 0xEC0 and starts exactly
    // there; 8 bytes more round up to a further cache line and cross the boundary.
    uint32_t size;
    INT32 status;
  } const cases[] = {
      // The edge case: bytes remain between the free offsets, but not below the cached limit.
      {"uncached total crossing the cached limit", 0x1000, 0x2F00, false, 0x1000 - 16 + 8, SMEM_STATUS_OUT_OF_RESOURCES},
      {"uncached total reaching the cached limit", 0x1000, 0x2F00, false, 0x1000 - 16, SMEM_STATUS_SUCCESS},
      // The free uncached offset already lies past the cached limit (both in the last page): no room at all.
      {"uncached with the free offset past the cached limit", 0x2100, 0x2F00, false, 0x100, SMEM_STATUS_OUT_OF_RESOURCES},
      {"uncached of 8 bytes past the cached limit", 0x2100, 0x2F00, false, 8, SMEM_STATUS_OUT_OF_RESOURCES},
      {"cached total crossing the uncached limit", 0x1100, 0x2F00, true, 0xF00 - 64 + 8, SMEM_STATUS_OUT_OF_RESOURCES},
      {"cached total reaching the uncached limit", 0x1100, 0x2F00, true, 0xF00 - 64, SMEM_STATUS_SUCCESS},
      // The free cached offset already lies below the uncached limit (both in the middle page).
      {"cached with the free offset below the uncached limit", 0x1100, 0x1F00, true, 0xD00, SMEM_STATUS_OUT_OF_RESOURCES},
      {"cached of 8 bytes below the uncached limit", 0x1100, 0x1F00, true, 8, SMEM_STATUS_OUT_OF_RESOURCES},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    SmemPhone smem(ThreePagePartition(c.freeUncached, c.freeCached));
    SmemRegion &r = smem.region();
    // A refused request must leave every byte as it was, free offsets included, so the whole
    // region is compared and not just the partition.
    std::vector<uint8_t> before(r.Base(), r.Base() + r.Size());
    SmemExtRequest request = {1, 310, c.size, nullptr, c.cached ? SMEM_FLAG_CACHED : 0u};
    EXPECT_EQ(smem->ExtAlloc(&request), c.status);
    if (c.status != SMEM_STATUS_SUCCESS) {
      EXPECT_TRUE(std::equal(before.begin(), before.end(), r.Base())) << "the region changed";
      continue;
    }
    // The new item stays on its own side of the page boundary, and the other processor's items are intact.
    uint64_t offset = static_cast<uint8_t *>(request.Address) - r.Base() - r.layout().partitions[kModem].offset;
    // In both cases that succeed the boundary between the heaps is 0x2000, the start of the last
    // page: cached data may begin there and uncached data may end there.
    if (c.cached) {
      EXPECT_GE(offset, 0x2000u);
    } else {
      EXPECT_LE(offset + request.Size, 0x2000u);
    }
    // The two items made by ThreePagePartition() must still be found and still hold their fill
    // bytes, which shows that the new item overlaps neither of them.
    for (uint16_t type : {301, 302}) {
      SmemExtRequest lookup = {1, type, 0, nullptr, 0};
      ASSERT_EQ(smem->ExtGetAddr(&lookup), SMEM_STATUS_SUCCESS) << type;
      const uint8_t *data = static_cast<uint8_t *>(lookup.Address);
      EXPECT_TRUE(std::all_of(data, data + lookup.Size, [&](uint8_t b) { return b == (type == 301 ? 0x31 : 0x32); }));
    }
  }
}

TEST(SmemPartitioned, ACachedItemReachingDownToTheUncachedHeapEndsTheWalkInsteadOfWrappingBelowZero) {
  // One cached item whose block starts 8 bytes above the partition header (the free cached offset is 40): the
  // next header position would lie 24 bytes below the partition's start.
  SmemLayout layout = WithoutStore(SmemLayout::Partitioned());
  SmemPartitionSpec &p = layout.partitions[kModem];
  // The uncached heap must be empty, because the cached block made below leaves just 8 bytes
  // between itself and the partition header.
  p.items.clear();
  SmemPhone smem(layout, [&](SmemRegion &r, Phone &) {
    // The header area takes 64 bytes at the top and the data starts at 40, so the data is the
    // partition size less 104. For a partition of 131072 bytes that is 130968, still a multiple of
    // 8.
    uint32_t size = p.size - 104;
    // The header padding of 48 is what a 16-byte header in a 64-byte area must have; any other
    // value would stop the walk as damage before it reached the case under test.
    HostSmemItemHeader header = {kSmemCanary, 320, size, 0, 48, 0};
    std::memcpy(r.Base() + p.offset + p.size - 64, &header, sizeof header);
    r.Partition(kModem)->freeCached = 40;
  });
  SmemExtRequest request = {1, 320, 0, nullptr, 0};
  ASSERT_EQ(smem->ExtGetAddr(&request), SMEM_STATUS_SUCCESS);
  EXPECT_EQ(request.Address, smem.At(p.offset + 40));
  // Item 321 does not exist, so the walk has to step past item 320. The next position is 40 - 64,
  // which as an unsigned number would lie far outside the region.
  request = {1, 321, 0, nullptr, 0};
  EXPECT_EQ(smem->ExtGetAddr(&request), SMEM_STATUS_NOT_FOUND);
  EXPECT_EQ(smem.Printed(), "");
}

TEST(SmemPartitioned, RefusesFixedBuffersAndTypesBeyondTheMaximum) {
  SmemLayout layout = WithoutStore(SmemLayout::Partitioned());
  // The maximum is itself refused: with 300 the highest usable type is 299, which the lookups
  // below tell apart by their different messages.
  layout.maxItems = 300;
  SmemPhone smem(layout);
  // Types 0 to 8 are the buffers with a fixed place in the legacy layout. Here each refusal prints
  // its special reason first and then the general failure line.
  for (UINT32 type = 0; type <= 8; type++) {
    EXPECT_EQ(smem->Alloc(type, 8), nullptr);
    EXPECT_EQ(smem.Printed(), "Fixed buffer allocation not supported in new SMEM version\n"
                              "smem_alloc: SMEM allocation failed! smem_type=" + std::to_string(type) +
                                  ", buf_size=8\n");
  }
  EXPECT_EQ(smem->Alloc(300, 8), nullptr);
  EXPECT_EQ(smem.Printed(), "smem_alloc: Trying to allocate smem item=300 which is >= max item=300!\n");
  // Starts at a value other than 0, so the 0 expected after the failed lookups must have been
  // written by the library.
  UINT32 size = 5;
  EXPECT_EQ(smem->GetAddr(300, &size), nullptr);
  EXPECT_EQ(smem.Printed(), "smem_get_addr: Trying to get addr smem item=300 which is >= max item=300!\n");
  EXPECT_EQ(smem->GetAddr(299, &size), nullptr);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(smem.Printed(), "smem_get_addr: SMEM get addr failed! smem_type=299\n");
  struct Case {
    UINT32 type, size;
  } const refused[] = {{300, 8}, {200, 0}, {200, 0x200000 + 1}};
  // The three refusals are a type equal to the maximum, a size of 0, and a size one byte above the
  // 0x200000 bytes of the whole region.
  for (const Case &c : refused) {
    SmemExtRequest request = {SMEM_HOST_ANY, c.type, c.size, nullptr, 0};
    EXPECT_EQ(smem->ExtAlloc(&request), SMEM_STATUS_INVALID_PARAM) << c.type << " " << c.size;
  }
}

TEST(SmemPartitioned, WithoutATableOfContentsThereIsNoHeap) {
  SmemLayout layout = WithoutStore(SmemLayout::Partitioned());
  // A missing table only makes requests fail. A table that is present but has the wrong version or
  // too many entries powers the phone off, as the death tests below show.
  layout.toc = false;
  SmemPhone smem(layout);
  EXPECT_EQ(smem->Alloc(kStoreType, 40960), nullptr);
  EXPECT_EQ(smem.Printed(), "smem_alloc: SMEM allocation failed! smem_type=136, buf_size=40960\n");
}

TEST(SmemPartitioned, APartitionWhoseHeaderSizeDiffersIsSkipped) {
  SmemPhone smem(WithoutStore(SmemLayout::Partitioned()),
                 [](SmemRegion &r, Phone &) { r.Partition(kModem)->size = 0x10000; });
  // Called on its own so that the message of the partition check is read apart from the requests
  // that follow.
  smem->Init();
  EXPECT_EQ(smem.Printed(),
            "Invalid partition size(65536). Actual partition size:131072,host0:0x0000, host1:0x0001.\n");
  // Item 414 lies in the skipped partition and is gone from view, while the common partition stays
  // usable. A partition with a wrong identifier, by contrast, is fatal.
  SmemExtRequest request = {1, 414, 0, nullptr, 0};
  EXPECT_EQ(smem->ExtGetAddr(&request), SMEM_STATUS_NOT_FOUND);
  request = {SMEM_HOST_ANY, 137, 0, nullptr, 0};
  EXPECT_EQ(smem->ExtGetAddr(&request), SMEM_STATUS_SUCCESS);
}

// A heap damaged after the library checked it: the lookup and the allocation fail with the reason printed, and
// nothing is written.
TEST(SmemPartitioned, AHeapDamagedLaterFailsItsRequestsWithTheReason) {
  struct Case {
    const char *name;
    std::function<void(SmemRegion &)> damage;
    // The numbers follow from the layout of the common partition at 0x10000. Item 137 starts at
    // 0x20 and takes 16 + 24 bytes, so item 421 starts at 0x48 and ends at the free offset 0xC0:
    // 120 bytes remain where a size of 112 would need 128. Item 470 takes 64 + 256 bytes at the
    // top, which leaves the free cached offset at 0x7FEC0 and makes 320 the most it can span.
    std::string printed;
    // Damage in an item header answers as corrupt, impossible heap pointers as out of resources,
    // for lookup and allocation alike.
    INT32 status;
  } const cases[] = {
      {"canary", [](SmemRegion &r) { r.ItemHeader(kCommon, 1)->canary = 0x5A5A; },
       "Invalid SMEM canary 0x5A5A at location 0x10048\n", SMEM_STATUS_CORRUPT},
      {"size above the partition", [](SmemRegion &r) { r.ItemHeader(kCommon, 1)->size = 0x80008; },
       "Invalid SMEM item size:524296, Partition size:524288 smem_type:0x01A5.\n", SMEM_STATUS_CORRUPT},
      {"size not a multiple of 8", [](SmemRegion &r) { r.ItemHeader(kCommon, 1)->size = 101; },
       "Invalid SMEM item size:101, Partition size:524288 smem_type:0x01A5.\n", SMEM_STATUS_CORRUPT},
      {"size past the free uncached offset", [](SmemRegion &r) { r.ItemHeader(kCommon, 1)->size = 112; },
       "Invalid SMEM item size. Total size: 128, remaining: 120\n", SMEM_STATUS_CORRUPT},
      {"data padding above the size", [](SmemRegion &r) { r.ItemHeader(kCommon, 1)->dataPadding = 105; },
       "Invalid padding data size:105, size_item:104 smem_type:0x01A5.\n", SMEM_STATUS_CORRUPT},
      {"header padding of an uncached item", [](SmemRegion &r) { r.ItemHeader(kCommon, 1)->headerPadding = 48; },
       "Invalid SMEM header padding:48, expected:0 smem_type:0x01A5.\n", SMEM_STATUS_CORRUPT},
      {"header padding of a cached item", [](SmemRegion &r) { r.ItemHeader(kCommon, 2)->headerPadding = 0; },
       "Invalid SMEM header padding:0, expected:48 smem_type:0x01D6.\n", SMEM_STATUS_CORRUPT},
      {"cached size below the free cached offset", [](SmemRegion &r) { r.ItemHeader(kCommon, 2)->size = 264; },
       "Invalid SMEM item size. Total size: 328, remaining: 320\n", SMEM_STATUS_CORRUPT},
      {"uncached above cached", [](SmemRegion &r) { r.Partition(kCommon)->freeUncached = 0x7FF00; },
       "Invalid SMEM heap pointers. Uncached: 0x7FF00, cached: 0x7FEC0\n", SMEM_STATUS_OUT_OF_RESOURCES},
      {"cached above the size", [](SmemRegion &r) { r.Partition(kCommon)->freeCached = 0x80008; },
       "Invalid SMEM heap pointers. Uncached: 0xC0, cached: 0x80008\n", SMEM_STATUS_OUT_OF_RESOURCES},
      {"uncached inside the partition header", [](SmemRegion &r) { r.Partition(kCommon)->freeUncached = 16; },
       "Invalid SMEM heap pointers. Uncached: 0x10, cached: 0x7FEC0\n", SMEM_STATUS_OUT_OF_RESOURCES},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    SmemPhone smem(WithoutStore(SmemLayout::Partitioned()));
    // The full check must run while the heap is still whole. With the damage in place first, it
    // would end in a fatal assertion instead of a failed request.
    smem->Init();
    c.damage(smem.region());
    // Copied after the damage, so the comparison at the end shows only what the library itself
    // wrote.
    std::vector<uint8_t> before(smem.region().Base(), smem.region().Base() + smem.region().Size());
    // Type 333 is in no partition, so the walk cannot stop early at a match and has to reach the
    // damaged header.
    SmemExtRequest request = {SMEM_HOST_ANY, 333, 0, nullptr, 0};
    EXPECT_EQ(smem->ExtGetAddr(&request), c.status);
    EXPECT_EQ(smem.Printed(), c.printed);
    request = {SMEM_HOST_ANY, 333, 64, nullptr, 0};
    // An allocation first looks for an existing item of its type, so it meets the same damage and
    // gives up before it writes a new header.
    EXPECT_EQ(smem->ExtAlloc(&request), c.status);
    EXPECT_EQ(smem->Alloc(333, 64), nullptr);
    EXPECT_TRUE(std::equal(before.begin(), before.end(), smem.region().Base())) << "the region changed";
  }
}

// ---- The legacy layout ----

TEST(SmemLegacy, UsesTheGlobalHeapWhenThisProcessorsVersionHasMajorB) {
  SmemPhone smem(WithoutStore(SmemLayout::Legacy()));
  SmemRegion &r = smem.region();
  // Other processors' heap items and the fixed buffers.
  for (const SmemItemPlace &place : r.LegacyItems()) {
    // The legacy heap keeps item headers as 16-byte entries of one table, indexed by type. The
    // type is therefore the entry's distance from the start of the table divided by 16: an entry
    // 2176 bytes in belongs to type 136.
    UINT32 type = (place.headerOffset - kSmemAllocationTableOffset) / 16, size = 0;
    EXPECT_EQ(smem->GetAddr(type, &size), smem.At(place.dataOffset)) << type;
    EXPECT_EQ(size, place.size);
  }
  // The fixed buffers lie end to end from 0 to 8648, but not in the order of their types: type 3
  // at 64 comes before type 1 at 192.
  struct Fixed {
    UINT32 type, offset, size;
  } const fixed[] = {{0, 0, 64},        {1, 192, 16},      {2, 208, 8192},   {3, 64, 128},    {4, 8400, 8},
                     {5, 8408, 4},      {6, 8412, 200},    {7, 8612, 32},    {8, 8644, 4}};
  for (const Fixed &f : fixed) {
    UINT32 size = 0;
    EXPECT_EQ(smem->GetAddr(f.type, &size), smem.At(f.offset)) << f.type;
    EXPECT_EQ(size, f.size) << f.type;
    // Allocating a fixed buffer at its own size simply answers its place, so it can be repeated
    // without using up the heap.
    EXPECT_EQ(smem->Alloc(f.type, f.size), smem.At(f.offset)) << f.type;
  }
  // Fixed buffers compare the exact size. Type 5 has 4 bytes; if sizes were rounded to 8 first, as
  // for heap items, this request would be granted.
  EXPECT_EQ(smem->Alloc(5, 8), nullptr);
  EXPECT_EQ(smem.Printed(), "smem_alloc: SMEM allocation failed! smem_type=5, buf_size=8\n");

  // A new heap item: the allocation table and the heap information as another processor reads them.
  uint32_t freeOffset = r.HeapInfo()->freeOffset, freeBytes = r.HeapInfo()->freeBytes;
  void *item = smem->Alloc(kStoreType, 40960);
  // A legacy item has no header in front of its data, so the address is the free offset itself and
  // everything about the item stands in its table entry.
  ASSERT_EQ(item, smem.At(freeOffset));
  EXPECT_EQ(r.AllocEntry(kStoreType)->allocated, 1u);
  EXPECT_EQ(r.AllocEntry(kStoreType)->offset, freeOffset);
  EXPECT_EQ(r.AllocEntry(kStoreType)->size, 40960u);
  EXPECT_EQ(r.AllocEntry(kStoreType)->region, 0u);
  // Free offset and free bytes move by the same amount in opposite directions.
  EXPECT_EQ(r.HeapInfo()->freeOffset, freeOffset + 40960);
  EXPECT_EQ(r.HeapInfo()->freeBytes, freeBytes - 40960);
  EXPECT_EQ(smem->Alloc(kStoreType, 40960), item);
  EXPECT_EQ(smem.Printed(), "");
  EXPECT_EQ(smem->Alloc(kStoreType, 40952), nullptr);  // sizes compare after rounding to 8
  EXPECT_EQ(smem.Printed(), "smem_alloc: SMEM allocation failed! smem_type=136, buf_size=40952\n");
  // 5 bytes take 8 of the heap. The item starts right after the 40960 bytes of the first one, as
  // the repeated and refused requests before it took nothing.
  void *odd = smem->Alloc(301, 5);
  EXPECT_EQ(odd, smem.At(freeOffset + 40960));
  EXPECT_EQ(r.AllocEntry(301)->size, 8u);
  EXPECT_EQ(smem->Alloc(498, 8), nullptr);
  EXPECT_EQ(smem.Printed(), "smem_alloc: Trying to allocate smem item=498 which is >= max item=498!\n");

  // Extended requests: the legacy heap for host 0 and any host, the partition for host 1.
  SmemExtRequest request = {0, 421, 0, nullptr, 0};
  ASSERT_EQ(smem->ExtGetAddr(&request), SMEM_STATUS_SUCCESS);
  EXPECT_EQ(request.Size, 104u);
  request = {1, 415, 0, nullptr, 0};
  ASSERT_EQ(smem->ExtGetAddr(&request), SMEM_STATUS_SUCCESS);
  // In this layout the partition for host 1 is the first in the list, so its index is 0 here and
  // not kModem.
  EXPECT_EQ(request.Address, smem.At(r.PartitionItems(0).at(0).dataOffset));
  EXPECT_EQ(request.Flags, SMEM_FLAG_CACHED);
  request = {SMEM_HOST_ANY, 302, 13, nullptr, 0};
  ASSERT_EQ(smem->ExtAlloc(&request), SMEM_STATUS_SUCCESS);
  EXPECT_EQ(request.Size, 16u);
  request = {SMEM_HOST_ANY, 498, 0, nullptr, 0};
  EXPECT_EQ(smem->ExtGetAddr(&request), SMEM_STATUS_INVALID_PARAM);
  request = {20, 300, 8, nullptr, 0};
  EXPECT_EQ(smem->ExtAlloc(&request), SMEM_STATUS_INVALID_PARAM);
  EXPECT_EQ(smem.Printed(), "");

  // The heap runs out.
  r.HeapInfo()->freeBytes = 8;
  // With 8 bytes left a request for 16 is refused, and the request for exactly 8 below still
  // succeeds and brings the count to 0.
  EXPECT_EQ(smem->Alloc(303, 16), nullptr);
  uint32_t last = r.HeapInfo()->freeOffset;
  EXPECT_EQ(smem->Alloc(303, 8), smem.At(last));
  EXPECT_EQ(r.HeapInfo()->freeBytes, 0u);
}

// An allocation-table entry that points outside the region (or over the fixed buffers) is never handed out,
// whether asked for by allocation or by look-up, in any region word.
TEST(SmemLegacy, AnExistingItemOutsideTheRegionIsRefusedByAllocationAsByLookup) {
  struct Case {
    const char *name;
    // An end exactly at 0x200000 counts as outside. In the wrapping case 0x100000 + 0xFFFFFFF8 is
    // 0xFFFF8 in 32 bits, which would look like an end inside the region. Region word 4 is refused
    // at offset 0x20000, where word 3 is accepted further down.
    uint32_t offset, size, region;
  } const cases[] = {
      {"offset past the end", 0x200000 + 0x1000, 64, 0},
      {"end at the region's end", 0x200000 - 64, 64, 0},
      {"end wrapping around", 0x100000, 0xFFFFFFF8u, 0},
      {"over the fixed buffers", 64, 64, 0},
      {"another region word, outside", 0x200000 + 0x1000, 64, 2},
      {"region word 4", 0x20000, 64, 4},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    SmemPhone smem(WithoutStore(SmemLayout::Legacy()));
    *smem.region().AllocEntry(200) = {1, c.offset, c.size, c.region};
    UINT32 size = 7;
    EXPECT_EQ(smem->GetAddr(200, &size), nullptr);
    EXPECT_EQ(size, 0u);
    // The request uses the entry's own size, so a size mismatch cannot be what makes it fail; the
    // place of the item is left as the reason.
    EXPECT_EQ(smem->Alloc(200, c.size), nullptr);
  }
  // An entry inside the region in region word 3 is answered by both.
  SmemPhone smem(WithoutStore(SmemLayout::Legacy()));
  *smem.region().AllocEntry(200) = {1, 0x20000, 64, 3};
  EXPECT_EQ(smem->Alloc(200, 64), smem.At(0x20000));
  UINT32 size = 0;
  EXPECT_EQ(smem->GetAddr(200, &size), smem.At(0x20000));
  EXPECT_EQ(size, 64u);
}

TEST(SmemVersions, EachProcessorsEntryMustAgreeOrBeEmpty) {
  SmemPhone smem(WithoutStore(SmemLayout::Partitioned()));
  // Runs the set-up while all version entries agree, so that the entry changed below affects only
  // the VersionSet() calls and not the library's own version check.
  smem->Init();
  uint32_t *versions = smem.region().Versions();
  // Only the bits under the mask are compared. The others hold 0x000C0000, so the minor 1 of this
  // request makes no difference under a mask of the upper half.
  EXPECT_TRUE(smem->VersionSet(3, 0x000C0001, 0xFFFF0000));
  versions[9] = 0x000D0000;
  // Entry 9 now has major 0x000D, and a single processor that disagrees is enough to refuse the
  // request.
  EXPECT_FALSE(smem->VersionSet(3, 0x000C0000, 0xFFFF0000));
  EXPECT_TRUE(smem->VersionSet(3, 0x000D0000, 0x0000FFFF));  // the minor halves are all 0
  // Neither the minor 1 of the first call nor the major 0x000D of the last one may show up in this
  // processor's entry, since both lay outside their masks.
  EXPECT_EQ(versions[7], 0x000C0000u);
  // A processor's own version array as a heap item, types 107 to 131 only.
  EXPECT_FALSE(smem->VersionSet(106, 1, 0xFF));
  EXPECT_FALSE(smem->VersionSet(132, 1, 0xFF));
  // No item 110 exists yet, so the call has to create it: 128 bytes, one 32-bit word for each of
  // 32 entries, with this processor's value in word 7.
  EXPECT_TRUE(smem->VersionSet(110, 0x12, 0xFF));
  UINT32 size = 0;
  auto *array = static_cast<uint32_t *>(smem->GetAddr(110, &size));
  ASSERT_NE(array, nullptr);
  EXPECT_EQ(size, 128u);
  EXPECT_EQ(array[7], 0x12u);
}

// ---- Every field of the region broken in turn ----

struct Damage {
  const char *name;
  std::function<void(SmemRegion &, Phone &)> region;  // the damage, after the region is built
  // The name the ASSERT line must carry, so a fault caught by a later check in another source does
  // not pass.
  const char *source;
  std::string message;  // a regular expression: the fatal message, printed and then the assertion's expression
  std::string before = "";  // a regular expression of what is printed before it, if anything
};

// The messages contain parentheses, stars, plus signs and dots, which would change the meaning of
// the expected pattern if they were not escaped.
std::string Literal(const std::string &text) { return RegexLiteral(text); }

// The damage is applied while the phone is built, before the probe image is loaded, but must not
// take effect until Alloc(): loading has to succeed, and the serial line is echoed only after the
// constructor returns.
void RunDamage(const Damage &d, bool legacy) {
  SCOPED_TRACE(d.name);
  // The message is expected twice, first as the library prints it and then in the power-off line
  // after the source name. The line number in the source is left open, so edits to the library do
  // not break the tests.
  std::string outcome = (d.before.empty() ? "" : d.before + ".*") + d.message +
                        "\n.*korsim: powered off: ASSERT " + d.source + " \\+[0-9]+: " + d.message + "\n";
  // The block runs in a child process, so the power-off ends only that child and each case gets a
  // phone of its own. The phone has to be created inside the block for that reason.
  EXPECT_EXIT(
      {
        SmemPhone smem(legacy ? SmemLayout::Legacy() : SmemLayout::Partitioned(), d.region);
        smem.EchoSerial();
        smem->Alloc(kStoreType, 40960);
      },
      ::testing::ExitedWithCode(kExitPoweredOff), outcome);
}

TEST(SmemDamageDeathTest, EveryBrokenFieldOfThePartitionedRegionIsFatalInItsSource) {
  // The status tells the two kinds of damage apart: broken items end with 0xFFFFFFFB, which is -5
  // as a signed number, and broken heap pointers with 0xFFFFFFFD, which is -3.
  const std::string partitionInit = "SMEM Partition 0 init failed with status 0xFFFFFFFB";
  const Damage cases[] = {
      // Target information.
      {"no record address", [](SmemRegion &, Phone &p) { SmemTargetWords(p)[0] = SmemTargetWords(p)[1] = 0; },
       "smem_target", Literal("SMEM Target info addr=0x00000000 memory mapping failed.")},
      {"identifier", [](SmemRegion &r, Phone &) { r.Target()->identifier = 0x49494954; }, "smem_target",
       Literal("SMEM Target info is not present.")},
      {"base 0", [](SmemRegion &r, Phone &) { r.Target()->base = 0; }, "smem_target",
       Literal("SMEM base addr=0x00000000, size=2097152 memory mapping failed.")},
      {"base off its page", [](SmemRegion &r, Phone &) { r.Target()->base += 8; }, "smem_target",
       "SMEM base addr=0x[0-9A-F]{8}, size=2097152 memory mapping failed\\."},
      {"size off a page", [](SmemRegion &r, Phone &) { r.Target()->size -= 8; }, "smem_target",
       "SMEM base addr=0x[0-9A-F]{8}, size=2097144 memory mapping failed\\."},
      {"size below the fixed buffers", [](SmemRegion &r, Phone &) { r.Target()->size = 8192; },
       "smem_target", "SMEM base addr=0x[0-9A-F]{8}, size=8192 memory mapping failed\\."},
      {"size 0", [](SmemRegion &r, Phone &) { r.Target()->size = 0; }, "smem_target",
       "SMEM base addr=0x[0-9A-F]{8}, size=0 memory mapping failed\\."},
      // Region header.
      {"heap not initialised", [](SmemRegion &r, Phone &) { r.HeapInfo()->initialized = 0; }, "smem",
       Literal("SMEM is not initialized by Boot.")},
      {"another processor on the legacy major", [](SmemRegion &r, Phone &) { r.Versions()[3] = 0x000B0000; },
       "smem", Literal("smem_init: major version (786432) does not match all procs!")},
      // Table of contents.
      {"toc version", [](SmemRegion &r, Phone &) { r.Toc()->version = 2; }, "smem_partition",
       Literal("Assertion SMEM_READ_SMEM_4(&toc->version) == 1 failed")},
      {"toc entry count", [](SmemRegion &r, Phone &) { r.Toc()->count = 21; }, "smem_partition",
       Literal("Assertion SMEM_READ_SMEM_4(&toc->num_entries) <= SMEM_MAX_PARTITIONS failed")},
      {"entry offset 0", [](SmemRegion &r, Phone &) { r.TocEntry(kCommon)->offset = 0; }, "smem_partition",
       Literal("Assertion partition_offset > 0 failed")},
      {"entry offset off its page", [](SmemRegion &r, Phone &) { r.TocEntry(kCommon)->offset += 8; },
       "smem_partition", Literal("Assertion ((unsigned int)hdr & SMEM_PAGE_ALIGN_MASK) == 0 failed")},
      {"entry offset at the toc", [](SmemRegion &r, Phone &) { r.TocEntry(kCommon)->offset = r.TocOffset(); },
       "smem_partition", Literal("Assertion partition_offset < smem_size - SMEM_TOC_SIZE failed")},
      {"entry offset far outside", [](SmemRegion &r, Phone &) { r.TocEntry(kCommon)->offset = 0x7FFFF000; },
       "smem_partition", Literal("Assertion partition_offset < smem_size - SMEM_TOC_SIZE failed")},
      {"entry size over the toc", [](SmemRegion &r, Phone &) {
         // Makes the partition end 8 bytes past the start of the table of contents, the smallest
         // step over the limit that keeps the size a multiple of 8.
         r.TocEntry(kModem)->size = r.TocOffset() - r.TocEntry(kModem)->offset + 8;
         // The partition header gets the same size, so the two agree and the range is the only
         // thing wrong. Differing sizes are a separate case, in which the partition is skipped.
         r.Partition(kModem)->size = r.TocEntry(kModem)->size;
       },
       "smem_partition", Literal("Assertion partition_offset + partition_size <= smem_size - SMEM_TOC_SIZE failed")},
      {"entry size wrapping", [](SmemRegion &r, Phone &) { r.TocEntry(kModem)->size = 0xFFFFF000; },
       "smem_partition", Literal("Assertion partition_offset + partition_size <= smem_size - SMEM_TOC_SIZE failed")},
      {"entry size below a header", [](SmemRegion &r, Phone &) { r.TocEntry(kModem)->size = 16; },
       "smem_partition", Literal("Assertion partition_offset + partition_size <= smem_size - SMEM_TOC_SIZE failed")},
      {"cache line 0", [](SmemRegion &r, Phone &) { r.TocEntry(kCommon)->cacheLine = 0; }, "smem_partition",
       Literal("Assertion size_cacheline > 0 && size_cacheline % 8 == 0 && size_cacheline <= SMEM_PAGE_SIZE failed")},
      {"cache line 12", [](SmemRegion &r, Phone &) { r.TocEntry(kModem)->cacheLine = 12; }, "smem_partition",
       Literal("Assertion size_cacheline > 0 && size_cacheline % 8 == 0 && size_cacheline <= SMEM_PAGE_SIZE failed")},
      {"cache line above a page", [](SmemRegion &r, Phone &) { r.TocEntry(kModem)->cacheLine = 8192; },
       "smem_partition",
       Literal("Assertion size_cacheline > 0 && size_cacheline % 8 == 0 && size_cacheline <= SMEM_PAGE_SIZE failed")},
      // Partition header.
      {"partition identifier", [](SmemRegion &r, Phone &) { r.Partition(kModem)->identifier = 0x54525025; },
       "smem_partition", Literal("Assertion hdr->identifier == SMEM_PARTITION_HEADER_ID failed")},
      {"free uncached above free cached", [](SmemRegion &r, Phone &) { r.Partition(kCommon)->freeUncached = r.Partition(kCommon)->freeCached + 8; },
       "smem_partition", Literal("SMEM Partition 0 init failed with status 0xFFFFFFFD"),
       Literal("Invalid SMEM heap pointers. Uncached: 0x7FEC8, cached: 0x7FEC0\n")},
      {"free cached above the size", [](SmemRegion &r, Phone &) { r.Partition(kModem)->freeCached = 0x20008; },
       "smem_partition", Literal("SMEM Partition 1 init failed with status 0xFFFFFFFD")},
      {"free uncached inside the header", [](SmemRegion &r, Phone &) { r.Partition(kModem)->freeUncached = 8; },
       "smem_partition", Literal("SMEM Partition 1 init failed with status 0xFFFFFFFD")},
      // Item headers (the common partition: 137 and 421 uncached, 470 cached).
      {"item canary", [](SmemRegion &r, Phone &) { r.ItemHeader(kCommon, 0)->canary = 0; }, "smem_partition",
       Literal(partitionInit), Literal("Invalid SMEM canary 0x0 at location 0x10020\n")},
      {"item size huge", [](SmemRegion &r, Phone &) { r.ItemHeader(kCommon, 0)->size = 0xFFFFFFF8u; },
       "smem_partition", Literal(partitionInit)},
      {"item size odd", [](SmemRegion &r, Phone &) { r.ItemHeader(kCommon, 0)->size = 25; },
       "smem_partition", Literal(partitionInit)},
      {"item size over the next items", [](SmemRegion &r, Phone &) { r.ItemHeader(kCommon, 1)->size = 4096; },
       "smem_partition", Literal(partitionInit)},
      {"item data padding", [](SmemRegion &r, Phone &) { r.ItemHeader(kCommon, 0)->dataPadding = 32; },
       "smem_partition", Literal(partitionInit)},
      {"item header padding", [](SmemRegion &r, Phone &) { r.ItemHeader(kCommon, 2)->headerPadding = 16; },
       "smem_partition", Literal(partitionInit)},
      {"cached item size down past the heap", [](SmemRegion &r, Phone &) { r.ItemHeader(kCommon, 2)->size = 0x7FF00; }, "smem_partition",
       Literal(partitionInit)},
      {"item in the processor 1 partition", [](SmemRegion &r, Phone &) { r.ItemHeader(kModem, 1)->canary = 1; },
       "smem_partition", Literal("SMEM Partition 1 init failed with status 0xFFFFFFFB")},
  };
  for (const Damage &d : cases) RunDamage(d, false);
}

// The legacy layout has partitions too, so its table of contents and their items are checked as
// well. The number 720898 in the version message is 0x000B0002, so the whole version is printed
// and not just its major half.
TEST(SmemDamageDeathTest, EveryBrokenFieldOfTheLegacyHeapIsFatalInItsSource) {
  const Damage cases[] = {
      {"another processor on the partitioned major", [](SmemRegion &r, Phone &) { r.Versions()[2] = 0x000C0000; }, "smem",
       Literal("smem_init: major version (720898) does not match all procs!")},
      {"free offset past the region", [](SmemRegion &r, Phone &) { r.HeapInfo()->freeOffset = 0x200008; },
       "smem_legacy", Literal("Can't initialize heap info")},
      {"free offset over the fixed buffers", [](SmemRegion &r, Phone &) { r.HeapInfo()->freeOffset = 100; },
       "smem_legacy", Literal("Can't initialize heap info")},
      {"free bytes past the region", [](SmemRegion &r, Phone &) { r.HeapInfo()->freeBytes = 0x200000; },
       "smem_legacy", Literal("Can't initialize heap info")},
      {"toc version", [](SmemRegion &r, Phone &) { r.Toc()->version = 0; }, "smem_partition",
       Literal("Assertion SMEM_READ_SMEM_4(&toc->version) == 1 failed")},
      {"partition item", [](SmemRegion &r, Phone &) { r.ItemHeader(0, 0)->size = 8; }, "smem_partition",
       Literal("SMEM Partition 1 init failed with status 0xFFFFFFFB")},
  };
  for (const Damage &d : cases) RunDamage(d, true);
}

// The legacy heap information is checked again at each allocation that uses it, and damage there
// is fatal. In the partitioned heap the same kind of late damage only fails the request.
TEST(SmemDamageDeathTest, TheHeapDamagedAfterTheChecksIsFatalAtTheNextLegacyAllocation) {
  // EchoSerial() is not called here, so the pattern covers just the power-off line and not the
  // message printed before it.
  EXPECT_EXIT(
      {
        SmemPhone smem(WithoutStore(SmemLayout::Legacy()));
        smem->Init();
        smem.region().HeapInfo()->freeOffset = 0x7FFFFFF0;
        smem->Alloc(300, 8);
      },
      ::testing::ExitedWithCode(kExitPoweredOff), "ASSERT smem_legacy \\+[0-9]+: Can't initialize heap info\n");
}

TEST(SmemDamageDeathTest, ALegacyLookupBeyondTheItemTypesIsFatal) {
  SmemLayout layout = WithoutStore(SmemLayout::Legacy());
  // The usual maximum of 498 would refuse type 500 before it reached the legacy heap. Raising it
  // to 512 lets the type through to the heap's own limit, which is the check wanted here.
  layout.maxItems = 512;
  EXPECT_EXIT(
      {
        SmemPhone smem(layout);
        UINT32 size = 0;
        smem->GetAddr(500, &size);
      },
      ::testing::ExitedWithCode(kExitPoweredOff),
      "ASSERT smem_legacy \\+[0-9]+: Invalid SMEM memory type, 500, requested\\.\n");
}

// The item made first has 64 bytes and a version array needs 128, so the allocation inside
// VersionSet() fails on the size. That is fatal, whereas a type outside 107 to 131 only answers
// false.
TEST(SmemDamageDeathTest, AVersionArrayThatCannotBeAllocatedIsFatal) {
  EXPECT_EXIT(
      {
        SmemPhone smem(WithoutStore(SmemLayout::Partitioned()));
        smem->Alloc(120, 64);  // another size than a version array's
        smem->VersionSet(120, 1, 0xFF);
      },
      ::testing::ExitedWithCode(kExitPoweredOff),
      "ASSERT smem \\+[0-9]+: smem_version_set: Unable to allocate version array: type 120\\.\n");
}

}  // namespace
}  // namespace korsim
