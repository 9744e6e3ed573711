// The boot-services allocator: blocks and their records, invalid requests, failure injection, bad frees and
// the memory map.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "Memory.h"

namespace korsim {
namespace {

bool Contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

TEST(MemoryTest, PoolBlocksAreAlignedDistinctAndRecordedWithTheirOwner) {
  Memory memory;
  // The two zero sizes make the distinctness check below cover empty blocks too: each must get an
  // address of its own, not a shared placeholder.
  const std::vector<UINTN> sizes = {0, 0, 1, 13, 4096};
  std::vector<void *> blocks;
  memory.SetOwner("FirstImage");
  for (size_t i = 0; i < sizes.size(); ++i) {
    // The owner set last is stamped on blocks allocated afterwards, so blocks 0 to 2 belong to
    // FirstImage and 3 and 4 to SecondImage. Changing it does not relabel earlier blocks.
    if (i == 3) memory.SetOwner("SecondImage");
    void *p = nullptr;
    ASSERT_EQ(memory.AllocatePool(EfiBootServicesData, sizes[i], &p), EFI_SUCCESS);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 8, 0u);
    // Writing every requested byte lets a memory checker or a damaged heap reveal a block that is
    // smaller than its recorded size.
    std::memset(p, 0xA5, sizes[i]);
    blocks.push_back(p);
  }
  // A set drops duplicates, so equal sizes mean that no address was handed out twice while all
  // five blocks were live.
  EXPECT_EQ(std::set<void *>(blocks.begin(), blocks.end()).size(), blocks.size());
  EXPECT_EQ(memory.PoolAllocations(), 5u);
  // The total adds up the sizes as requested, 4110 here, with no padding for alignment or
  // bookkeeping.
  EXPECT_EQ(memory.LiveBytes(), 0u + 0 + 1 + 13 + 4096);

  // The snapshot comes in allocation order, which is what allows entry i to be compared with
  // sizes[i] and blocks[i].
  std::vector<Memory::Block> live = memory.Live();
  ASSERT_EQ(live.size(), 5u);
  for (size_t i = 0; i < live.size(); ++i) {
    EXPECT_EQ(live[i].address, blocks[i]);
    EXPECT_EQ(live[i].size, sizes[i]);
    EXPECT_EQ(live[i].type, EfiBootServicesData);
    EXPECT_FALSE(live[i].pages);
    EXPECT_EQ(live[i].owner, i < 3 ? "FirstImage" : "SecondImage");
    if (i > 0) {
      EXPECT_GT(live[i].serial, live[i - 1].serial);
    }
  }

  // Removing one zero-sized block and the largest leaves sizes 0, 1 and 13, hence 14 live bytes.
  // The order of the rest is kept, so the former blocks[3] moves to index 2.
  EXPECT_EQ(memory.FreePool(blocks[1]), EFI_SUCCESS);
  EXPECT_EQ(memory.FreePool(blocks[4]), EFI_SUCCESS);
  live = memory.Live();
  ASSERT_EQ(live.size(), 3u);
  EXPECT_EQ(live[2].address, blocks[3]);
  EXPECT_EQ(memory.LiveBytes(), 14u);
  EXPECT_FALSE(memory.Find(blocks[1]).has_value());
  ASSERT_TRUE(memory.Find(blocks[3]).has_value());
  EXPECT_EQ(memory.Find(blocks[3])->owner, "SecondImage");
  EXPECT_TRUE(memory.Errors().empty());
  // What is still live is released with the allocator.
}

class InvalidMemoryType : public ::testing::TestWithParam<EFI_MEMORY_TYPE> {};

TEST_P(InvalidMemoryType, IsRefusedByPoolAndPages) {
  Memory memory;
  void *p = &memory;
  EXPECT_EQ(memory.AllocatePool(GetParam(), 16, &p), EFI_INVALID_PARAMETER);
  EFI_PHYSICAL_ADDRESS address = 0;
  EXPECT_EQ(memory.AllocatePages(AllocateAnyPages, GetParam(), 1, &address), EFI_INVALID_PARAMETER);
  // One check covers both refusals: neither the pool nor the page request may leave a record
  // behind.
  EXPECT_TRUE(memory.Live().empty());
}

INSTANTIATE_TEST_SUITE_P(Types, InvalidMemoryType,
                         ::testing::Values(EfiConventionalMemory, EfiPersistentMemory, EfiUnacceptedMemoryType,
                                           EfiMaxMemoryType));

TEST(MemoryTest, AcceptsTheAllocatableTypes) {
  Memory memory;
  for (EFI_MEMORY_TYPE type : {EfiReservedMemoryType, EfiLoaderData, EfiBootServicesCode, EfiRuntimeServicesData,
                               EfiACPIReclaimMemory, EfiACPIMemoryNVS}) {
    void *p = nullptr;
    EXPECT_EQ(memory.AllocatePool(type, 8, &p), EFI_SUCCESS) << type;
  }
  // A missing output pointer is refused even for a valid type, and the counter stays at 6 because
  // it counts successful allocations only.
  EXPECT_EQ(memory.AllocatePool(EfiBootServicesData, 8, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(memory.PoolAllocations(), 6u);
}

// Failure injection counts only well-formed requests and fires once.
struct InjectionKind {
  const char *name;
  // Arms the failure: an argument of n makes the nth well-formed request from now on fail, and 0
  // disarms it.
  void (Memory::*fail)(unsigned);
  EFI_STATUS (*allocate)(Memory &);
  // Makes a request that must be rejected for its arguments, to show that it does not use up the
  // countdown.
  EFI_STATUS (*invalid)(Memory &);
  uint64_t (Memory::*successes)() const;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the name in failure
// messages instead of the raw bytes of the struct.
void PrintTo(const InjectionKind &kind, std::ostream *os) { *os << kind.name; }

// The address is dropped on purpose. The block stays live in the Memory object, which the tests
// can count through Live() and which releases it at the end.
EFI_STATUS AllocatePoolOnce(Memory &m) {
  void *p;
  return m.AllocatePool(EfiBootServicesData, 32, &p);
}
EFI_STATUS AllocatePoolBadly(Memory &m) { return m.AllocatePool(EfiBootServicesData, 32, nullptr); }
EFI_STATUS AllocatePagesOnce(Memory &m) {
  EFI_PHYSICAL_ADDRESS a;
  return m.AllocatePages(AllocateAnyPages, EfiBootServicesData, 1, &a);
}
EFI_STATUS AllocatePagesBadly(Memory &m) { return m.AllocatePages(AllocateAnyPages, EfiBootServicesData, 1, nullptr); }

class FailureInjection : public ::testing::TestWithParam<InjectionKind> {};

// With the countdown at 3, the calls run: success, rejected and not counted, success, injected
// failure, success. That gives three successes and three live blocks, since the failed request
// records nothing.
TEST_P(FailureInjection, FailsExactlyTheNthRequest) {
  const InjectionKind &k = GetParam();
  Memory memory;
  (memory.*k.fail)(3);
  EXPECT_EQ(k.allocate(memory), EFI_SUCCESS);
  EXPECT_EQ(k.invalid(memory), EFI_INVALID_PARAMETER);  // not counted
  EXPECT_EQ(k.allocate(memory), EFI_SUCCESS);
  EXPECT_EQ(k.allocate(memory), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(k.allocate(memory), EFI_SUCCESS);
  EXPECT_EQ((memory.*k.successes)(), 3u);
  EXPECT_EQ(memory.Live().size(), 3u);

  (memory.*k.fail)(2);
  (memory.*k.fail)(0);
  // Arming with 0 cancels the pending 2. Three requests go one past the point where that failure
  // would have struck.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(k.allocate(memory), EFI_SUCCESS);

  (memory.*k.fail)(1);
  EXPECT_EQ(k.allocate(memory), EFI_OUT_OF_RESOURCES);
}

// Pool and page allocation run through the same test body. The names become test name suffixes, so
// they must be unique and contain only characters GoogleTest accepts.
INSTANTIATE_TEST_SUITE_P(Allocators, FailureInjection,
                         ::testing::Values(InjectionKind{"Pool", &Memory::FailPoolAllocation, AllocatePoolOnce,
                                                         AllocatePoolBadly, &Memory::PoolAllocations},
                                           InjectionKind{"Pages", &Memory::FailPageAllocation, AllocatePagesOnce,
                                                         AllocatePagesBadly, &Memory::PageAllocations}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(MemoryTest, PoolAndPageInjectionAreIndependent) {
  Memory memory;
  memory.FailPoolAllocation(1);
  EXPECT_EQ(AllocatePagesOnce(memory), EFI_SUCCESS);
  EXPECT_EQ(AllocatePoolOnce(memory), EFI_OUT_OF_RESOURCES);
}

// Every refused free must add exactly one message and every successful free none, because the
// messages are matched to the cases by index. A new case therefore has to be pushed at the point
// where its call is made.
TEST(MemoryTest, BadFreesAreRecordedAndRefusedWithoutHarm) {
  Memory memory;
  memory.SetOwner("Leaky");
  void *pool = nullptr;
  ASSERT_EQ(memory.AllocatePool(EfiBootServicesData, 24, &pool), EFI_SUCCESS);
  EFI_PHYSICAL_ADDRESS pages = 0;
  ASSERT_EQ(memory.AllocatePages(AllocateAnyPages, EfiBootServicesData, 2, &pages), EFI_SUCCESS);
  void *pagePtr = reinterpret_cast<void *>(static_cast<uintptr_t>(pages));
  int local = 0;

  struct Case {
    EFI_STATUS status;
    EFI_STATUS expected;
    const char *message;
  };
  std::vector<Case> cases;
  cases.push_back({memory.FreePool(&local), EFI_INVALID_PARAMETER, "not an allocated block"});
  cases.push_back({memory.FreePool(nullptr), EFI_INVALID_PARAMETER, "FreePool(NULL)"});
  cases.push_back({memory.FreePool(pagePtr), EFI_INVALID_PARAMETER, "was allocated with AllocatePages"});
  // The pool address is rounded down to its page, for example 0x12345678 to 0x12345000, so that
  // the request passes the alignment rule and fails on the lookup instead. The mask is widened to
  // 64 bits before inversion to keep the high address bits.
  cases.push_back(
      {memory.FreePages(reinterpret_cast<uintptr_t>(pool) & ~uint64_t{EFI_PAGE_MASK}, 1), EFI_NOT_FOUND, "FreePages"});
  // The page count must match the allocation. The refused call leaves the block live, as the later
  // free with 2 pages shows.
  cases.push_back({memory.FreePages(pages, 3), EFI_INVALID_PARAMETER, "of Leaky has 2 pages"});
  cases.push_back({memory.FreePages(pages + 8, 2), EFI_INVALID_PARAMETER, "not page aligned"});
  ASSERT_EQ(memory.FreePool(pool), EFI_SUCCESS);
  // The allocator still knows the number and owner of a block after its release, so a double free
  // can name it. The pool block was allocated first and is #1, the pages are #2.
  cases.push_back({memory.FreePool(pool), EFI_INVALID_PARAMETER, "already freed (block #1 of Leaky)"});
  ASSERT_EQ(memory.FreePages(pages, 2), EFI_SUCCESS);
  // A repeated page free reports EFI_NOT_FOUND, whereas a repeated pool free reports
  // EFI_INVALID_PARAMETER.
  cases.push_back({memory.FreePages(pages, 2), EFI_NOT_FOUND, "already freed (block #2 of Leaky)"});

  std::vector<std::string> errors = memory.Errors();
  ASSERT_EQ(errors.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(cases[i].status, cases[i].expected) << i;
    EXPECT_TRUE(Contains(errors[i], cases[i].message)) << i << ": " << errors[i];
  }
  EXPECT_TRUE(memory.Live().empty());
  memory.ClearErrors();
  EXPECT_TRUE(memory.Errors().empty());
}

TEST(MemoryTest, PagesAreAlignedAndHonourTheAllocationType) {
  Memory memory;
  EFI_PHYSICAL_ADDRESS address = 0;
  ASSERT_EQ(memory.AllocatePages(AllocateAnyPages, EfiLoaderData, 3, &address), EFI_SUCCESS);
  EXPECT_EQ(address % EFI_PAGE_SIZE, 0u);
  std::memset(reinterpret_cast<void *>(static_cast<uintptr_t>(address)), 0x5A, 3 * EFI_PAGE_SIZE);
  ASSERT_EQ(memory.Live().size(), 1u);
  EXPECT_TRUE(memory.Live()[0].pages);
  EXPECT_EQ(memory.Live()[0].size, 3u * EFI_PAGE_SIZE);

  EFI_PHYSICAL_ADDRESS fixed = 0x80000000;
  EXPECT_EQ(memory.AllocatePages(AllocateAddress, EfiLoaderData, 1, &fixed), EFI_NOT_FOUND);
  EFI_PHYSICAL_ADDRESS below = 0xFFFFF;  // no host heap lies in the first megabyte
  EXPECT_EQ(memory.AllocatePages(AllocateMaxAddress, EfiLoaderData, 1, &below), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(memory.Live().size(), 1u);
  // The variable is the upper limit on input and the allocated address on output. The largest
  // value excludes no address, so the request succeeds and the limit is overwritten.
  EFI_PHYSICAL_ADDRESS anywhere = MAX_UINT64;
  EXPECT_EQ(memory.AllocatePages(AllocateMaxAddress, EfiLoaderData, 1, &anywhere), EFI_SUCCESS);
  EXPECT_NE(anywhere, MAX_UINT64);
  EXPECT_EQ(memory.AllocatePages(MaxAllocateType, EfiLoaderData, 1, &address), EFI_INVALID_PARAMETER);
  EXPECT_EQ(memory.AllocatePages(AllocateAnyPages, EfiLoaderData, 0, &address), EFI_INVALID_PARAMETER);
  // Only the 3-page and the 1-page request succeeded, which also gives the 4 pages of live bytes.
  EXPECT_EQ(memory.PageAllocations(), 2u);
  EXPECT_EQ(memory.LiveBytes(), 4u * EFI_PAGE_SIZE);
}

TEST(MemoryTest, CapacityBoundsWhatCanBeLive) {
  Memory memory;
  memory.SetCapacity(64 * 1024);
  void *a = nullptr;
  void *b = nullptr;
  ASSERT_EQ(memory.AllocatePool(EfiBootServicesData, 60 * 1024, &a), EFI_SUCCESS);
  // 60 KiB are live, so 8 KiB more would make 68 KiB and exceed the 64 KiB capacity.
  EXPECT_EQ(memory.AllocatePool(EfiBootServicesData, 8 * 1024, &b), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(b, nullptr);
  // Adding this size to the live 61440 bytes would wrap around to 61439, which looks like it fits.
  // The capacity check must not be fooled by that.
  EXPECT_EQ(memory.AllocatePool(EfiBootServicesData, MAX_UINTN, &b), EFI_OUT_OF_RESOURCES);
  EFI_PHYSICAL_ADDRESS p = 0;
  // Here the conversion from pages to bytes already overflows, before any comparison with the
  // capacity.
  EXPECT_EQ(memory.AllocatePages(AllocateAnyPages, EfiBootServicesData, MAX_UINTN / 2, &p), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(memory.AllocatePages(AllocateAnyPages, EfiBootServicesData, 2, &p), EFI_OUT_OF_RESOURCES);
  // One 4 KiB page brings the total to exactly 64 KiB, so the limit itself is still allowed.
  EXPECT_EQ(memory.AllocatePages(AllocateAnyPages, EfiBootServicesData, 1, &p), EFI_SUCCESS);
  EXPECT_EQ(memory.FreePool(a), EFI_SUCCESS);
  EXPECT_EQ(memory.AllocatePool(EfiBootServicesData, 8 * 1024, &b), EFI_SUCCESS);
}

TEST(MemoryTest, MemoryMapDescribesEveryLiveBlockAndItsKeyFollowsChanges) {
  Memory memory;
  void *pool = nullptr;
  ASSERT_EQ(memory.AllocatePool(EfiRuntimeServicesData, 5000, &pool), EFI_SUCCESS);
  EFI_PHYSICAL_ADDRESS pages = 0;
  ASSERT_EQ(memory.AllocatePages(AllocateAnyPages, EfiLoaderCode, 4, &pages), EFI_SUCCESS);

  UINTN size = 0;
  UINTN key = 0;
  UINTN descSize = 0;
  UINT32 version = 0;
  // The first call passes no room and learns the required size and the descriptor size.
  ASSERT_EQ(memory.GetMemoryMap(&size, nullptr, &key, &descSize, &version), EFI_BUFFER_TOO_SMALL);
  // Descriptors are spaced wider than the struct, so callers must step by descSize and not index
  // the buffer as an array.
  EXPECT_GT(descSize, sizeof(EFI_MEMORY_DESCRIPTOR));
  EXPECT_EQ(size % descSize, 0u);
  EXPECT_EQ(version, EFI_MEMORY_DESCRIPTOR_VERSION);
  EXPECT_EQ(key, 0u);  // only a complete map hands out the key
  EXPECT_EQ(memory.GetMemoryMap(nullptr, nullptr, &key, &descSize, &version), EFI_INVALID_PARAMETER);
  // size now holds the required bytes from the first call, so the null buffer itself is the error,
  // not a lack of room.
  EXPECT_EQ(memory.GetMemoryMap(&size, nullptr, &key, &descSize, &version), EFI_INVALID_PARAMETER);

  // The buffer has room for one descriptor more than needed, to show that the returned size is
  // what was written and not the capacity passed in.
  std::vector<uint8_t> buffer(size + descSize);
  UINTN bigger = buffer.size();
  ASSERT_EQ(memory.GetMemoryMap(&bigger, reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(buffer.data()), &key, &descSize,
                                &version),
            EFI_SUCCESS);
  EXPECT_EQ(bigger, size);
  EXPECT_EQ(key, memory.MapKey());

  // Every block lies in a descriptor of its type that starts on a page; free memory is listed too.
  struct Expected {
    uint64_t start;
    uint32_t type;
    uint64_t pages;  // at least
    bool runtime;
  };
  // 5000 bytes do not fit in one 4096-byte page, so the pool block needs at least 2.
  const std::vector<Expected> expected = {{reinterpret_cast<uintptr_t>(pool), EfiRuntimeServicesData, 2, true},
                                          {pages, EfiLoaderCode, 4, false}};
  std::vector<EFI_MEMORY_DESCRIPTOR> map(size / descSize);
  // Each descriptor is copied out at its descSize offset, which leaves behind the extra bytes
  // between entries and avoids alignment concerns.
  for (size_t i = 0; i < map.size(); ++i) std::memcpy(&map[i], buffer.data() + i * descSize, sizeof map[i]);
  for (size_t i = 0; i < expected.size(); ++i) {
    // The range is half-open: a descriptor of 2 pages at 0x1000 covers 0x1000 up to but not
    // including 0x3000.
    auto d = std::find_if(map.begin(), map.end(), [&](const EFI_MEMORY_DESCRIPTOR &m) {
      return expected[i].start >= m.PhysicalStart && expected[i].start < m.PhysicalStart + m.NumberOfPages * EFI_PAGE_SIZE;
    });
    ASSERT_NE(d, map.end()) << i;
    EXPECT_EQ(d->PhysicalStart % EFI_PAGE_SIZE, 0u) << i;
    EXPECT_EQ(d->Type, expected[i].type) << i;
    EXPECT_GE(d->NumberOfPages, expected[i].pages) << i;
    EXPECT_EQ((d->Attribute & EFI_MEMORY_RUNTIME) != 0, expected[i].runtime) << i;
  }
  EXPECT_TRUE(std::any_of(map.begin(), map.end(), [](const auto &m) { return m.Type == EfiConventionalMemory; }));

  UINTN before = memory.MapKey();
  void *extra = nullptr;
  ASSERT_EQ(memory.AllocatePool(EfiBootServicesData, 1, &extra), EFI_SUCCESS);
  UINTN afterAllocate = memory.MapKey();
  EXPECT_NE(afterAllocate, before);
  ASSERT_EQ(memory.FreePool(extra), EFI_SUCCESS);
  EXPECT_NE(memory.MapKey(), afterAllocate);
  // Freeing the extra block restores the earlier set of live blocks but not the earlier key, so a
  // key taken before the two changes stays stale.
  EXPECT_NE(memory.MapKey(), before);
  // A refused request leaves the map as it was.
  UINTN unchanged = memory.MapKey();
  EXPECT_EQ(memory.FreePool(extra), EFI_INVALID_PARAMETER);
  EXPECT_EQ(memory.MapKey(), unchanged);
}

}  // namespace
}  // namespace korsim
