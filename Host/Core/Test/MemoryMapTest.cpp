// The memory map over DDR: where pages come from (any, below a maximum, at an address), pool blocks in pages of
// their type, the descriptors GetMemoryMap lists, the memory-space map joined with the allocator, image ranges
// outside DDR, and the sanitizer's view of free memory.
#include <gtest/gtest.h>

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "Memory.h"

namespace korsim {
namespace {

// 1 MiB of DDR at a fixed address, so that addresses can be named.
constexpr uint64_t kBase = 0x20000000;
// 0x100000 bytes are 256 pages, 0x20000000 to 0x200FFFFF; kTop is the first address past them and
// not part of DDR.
constexpr uint64_t kSize = 0x100000;
constexpr uint64_t kTop = kBase + kSize;

// Reads the map the way a UEFI caller does: a call with size 0 to learn the size, then one with a
// buffer of that size. The vector lives on the host heap, so making it takes nothing from the
// memory under test and the size stays right.
std::vector<EFI_MEMORY_DESCRIPTOR> ReadMap(Memory &memory) {
  UINTN size = 0;
  UINTN key = 0;
  UINTN descSize = 0;
  UINT32 version = 0;
  EXPECT_EQ(memory.GetMemoryMap(&size, nullptr, &key, &descSize, &version), EFI_BUFFER_TOO_SMALL);
  std::vector<uint8_t> buffer(size);
  EXPECT_EQ(memory.GetMemoryMap(&size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(buffer.data()), &key, &descSize,
                                &version),
            EFI_SUCCESS);
  std::vector<EFI_MEMORY_DESCRIPTOR> map(size / descSize);
  // Descriptors are stepped by the reported descSize, which may be larger than the struct;
  // indexing the buffer as an array would then read from the wrong places.
  for (size_t i = 0; i < map.size(); ++i) std::memcpy(&map[i], buffer.data() + i * descSize, sizeof map[i]);
  return map;
}

// Returns the descriptor that covers the address, or null when none does. The pointer leads into
// the given vector, so it is good only while that vector lives, and two equal results mean that
// both addresses share one descriptor.
const EFI_MEMORY_DESCRIPTOR *At(const std::vector<EFI_MEMORY_DESCRIPTOR> &map, uint64_t address) {
  for (const EFI_MEMORY_DESCRIPTOR &d : map) {
    // The start is subtracted from the address rather than the length added to the start, so a
    // range that reaches the top of the address space cannot wrap.
    if (address >= d.PhysicalStart && address - d.PhysicalStart < d.NumberOfPages * EFI_PAGE_SIZE) return &d;
  }
  return nullptr;
}

// The map is sorted, on pages, without overlaps, and adjacent descriptors differ in type or attribute.
void ExpectWellFormed(const std::vector<EFI_MEMORY_DESCRIPTOR> &map) {
  for (size_t i = 0; i < map.size(); ++i) {
    EXPECT_EQ(map[i].PhysicalStart % EFI_PAGE_SIZE, 0u) << i;
    EXPECT_NE(map[i].NumberOfPages, 0u) << i;
    if (i == 0) continue;
    uint64_t previousEnd = map[i - 1].PhysicalStart + map[i - 1].NumberOfPages * EFI_PAGE_SIZE;
    EXPECT_LE(previousEnd, map[i].PhysicalStart) << i;
    if (previousEnd == map[i].PhysicalStart) {
      // Neighbours that touch must differ in type or attribute; a gap between them makes equal
      // neighbours acceptable.
      EXPECT_FALSE(map[i - 1].Type == map[i].Type && map[i - 1].Attribute == map[i].Attribute) << "not merged at " << i;
    }
  }
}

TEST(MemoryMapTest, PagesComeFromFreeMemoryTopDownBelowAMaximumOrAtAnAddress) {
  Memory memory({{kBase, kSize}});
  // Each row depends on the rows before it. The first two take the top three pages; the row with
  // maximum 0x7FFFF, which is the last byte allowed, gets 0x7E000 and 0x7F000. For maximum 0x7F7FF
  // the page at 0x7F000 would end too high and 0x7E000 is taken, so the result is 0x7D000.
  // Inserting or moving a row changes the expected results.
  struct Case {
    const char *name;
    EFI_ALLOCATE_TYPE how;
    uint64_t address;  // in: the maximum or the address
    UINTN pages;
    EFI_STATUS expected;
    uint64_t result;
  };
  // One after the other, on the same memory.
  const Case cases[] = {
      {"any: the top of DDR", AllocateAnyPages, 0, 1, EFI_SUCCESS, kTop - 0x1000},
      {"any: just below", AllocateAnyPages, 0, 2, EFI_SUCCESS, kTop - 0x3000},
      {"below a maximum", AllocateMaxAddress, kBase + 0x7FFFF, 2, EFI_SUCCESS, kBase + 0x7E000},
      {"below a maximum inside a page", AllocateMaxAddress, kBase + 0x7F7FF, 1, EFI_SUCCESS, kBase + 0x7D000},
      {"maximum below DDR", AllocateMaxAddress, kBase - 1, 1, EFI_OUT_OF_RESOURCES, 0},
      {"at an address", AllocateAddress, kBase + 0x40000, 4, EFI_SUCCESS, kBase + 0x40000},
      {"at an allocated address", AllocateAddress, kBase + 0x42000, 1, EFI_NOT_FOUND, 0},
      {"running into an allocation", AllocateAddress, kBase + 0x3F000, 2, EFI_NOT_FOUND, 0},
      {"past the end of DDR", AllocateAddress, kTop, 1, EFI_NOT_FOUND, 0},
      {"below DDR", AllocateAddress, kBase - 0x1000, 1, EFI_NOT_FOUND, 0},
      {"not on a page", AllocateAddress, kBase + 0x10800, 1, EFI_NOT_FOUND, 0},
      {"at the bottom of DDR", AllocateAddress, kBase, 0x10, EFI_SUCCESS, kBase},
      {"more than is free", AllocateAnyPages, 0, 0x100, EFI_OUT_OF_RESOURCES, 0},
  };
  for (const Case &c : cases) {
    // The address is both input and output, so each call gets a copy and the table's own value
    // stays available for the check that a failure leaves it untouched.
    EFI_PHYSICAL_ADDRESS address = c.address;
    EXPECT_EQ(memory.AllocatePages(c.how, EfiBootServicesData, c.pages, &address), c.expected) << c.name;
    if (c.expected == EFI_SUCCESS) {
      EXPECT_EQ(address, c.result) << c.name;
    } else {
      EXPECT_EQ(address, c.address) << c.name << ": the address is left alone";
    }
  }
  // Freed pages can be had again at their address.
  ASSERT_EQ(memory.FreePages(kBase + 0x40000, 4), EFI_SUCCESS);
  // This is the third of the four pages just freed, so the free range has to be split around it,
  // and a type other than the earlier one is accepted.
  EFI_PHYSICAL_ADDRESS again = kBase + 0x42000;
  EXPECT_EQ(memory.AllocatePages(AllocateAddress, EfiLoaderData, 1, &again), EFI_SUCCESS);
  ExpectWellFormed(ReadMap(memory));
}

TEST(MemoryMapTest, TheMapListsEveryPageOfDdrOnceWithTheTypesItHolds) {
  Memory memory({{kBase, kSize}});
  EFI_PHYSICAL_ADDRESS loader = 0;
  EFI_PHYSICAL_ADDRESS next = 0;
  // Two separate one-page requests: searching from the top down puts them side by side, and their
  // equal type must merge them into one descriptor of two pages.
  ASSERT_EQ(memory.AllocatePages(AllocateAnyPages, EfiLoaderData, 1, &loader), EFI_SUCCESS);
  ASSERT_EQ(memory.AllocatePages(AllocateAnyPages, EfiLoaderData, 1, &next), EFI_SUCCESS);
  EFI_PHYSICAL_ADDRESS runtime = kBase + 0x20000;
  ASSERT_EQ(memory.AllocatePages(AllocateAddress, EfiRuntimeServicesCode, 3, &runtime), EFI_SUCCESS);
  void *small = nullptr;
  void *other = nullptr;
  void *runtimePool = nullptr;
  ASSERT_EQ(memory.AllocatePool(EfiBootServicesData, 24, &small), EFI_SUCCESS);
  ASSERT_EQ(memory.AllocatePool(EfiBootServicesData, 40, &other), EFI_SUCCESS);
  ASSERT_EQ(memory.AllocatePool(EfiRuntimeServicesData, 100, &runtimePool), EFI_SUCCESS);

  std::vector<EFI_MEMORY_DESCRIPTOR> map = ReadMap(memory);
  ExpectWellFormed(map);
  ASSERT_FALSE(map.empty());
  EXPECT_EQ(map.front().PhysicalStart, kBase);
  uint64_t pages = 0;
  for (const EFI_MEMORY_DESCRIPTOR &d : map) pages += d.NumberOfPages;
  // The sum alone would miss an overlap paired with a gap; together with ExpectWellFormed, which
  // rules out overlaps, and the first descriptor starting at kBase, it shows that DDR is covered.
  EXPECT_EQ(pages, kSize / EFI_PAGE_SIZE) << "every page of DDR once, nothing else";

  struct Expected {
    const char *name;
    uint64_t address;
    uint32_t type;
    uint64_t attribute;
  };
  // The attribute in the memory map is made from the capabilities of the range, not from its
  // current attributes, with EFI_MEMORY_RUNTIME added for the runtime types.
  const Expected expected[] = {
      {"two loader pages, merged", loader, EfiLoaderData, kDdrCapabilities},
      {"runtime code", runtime, EfiRuntimeServicesCode, kDdrCapabilities | EFI_MEMORY_RUNTIME},
      {"a pool block", reinterpret_cast<uintptr_t>(small), EfiBootServicesData, kDdrCapabilities},
      {"a runtime pool block", reinterpret_cast<uintptr_t>(runtimePool), EfiRuntimeServicesData,
       kDdrCapabilities | EFI_MEMORY_RUNTIME},
      {"free memory", kBase, EfiConventionalMemory, kDdrCapabilities},
  };
  for (const Expected &e : expected) {
    const EFI_MEMORY_DESCRIPTOR *d = At(map, e.address);
    ASSERT_NE(d, nullptr) << e.name;
    EXPECT_EQ(d->Type, e.type) << e.name;
    EXPECT_EQ(d->Attribute, e.attribute) << e.name;
  }
  EXPECT_EQ(At(map, loader)->NumberOfPages, 2u);
  EXPECT_EQ(At(map, loader), At(map, next));
  EXPECT_EQ(At(map, reinterpret_cast<uintptr_t>(small)), At(map, reinterpret_cast<uintptr_t>(other)))
      << "small blocks of one type share their pages";

  // Freeing everything leaves one free descriptor.
  EXPECT_EQ(memory.FreePool(small), EFI_SUCCESS);
  EXPECT_EQ(memory.FreePool(other), EFI_SUCCESS);
  EXPECT_EQ(memory.FreePool(runtimePool), EFI_SUCCESS);
  EXPECT_EQ(memory.FreePages(loader, 1), EFI_SUCCESS);
  EXPECT_EQ(memory.FreePages(next, 1), EFI_SUCCESS);
  // The three pages of runtime code occupy a whole 64 KiB unit, and freeing with the same count of
  // 3 must give back all 16 pages, or the single descriptor expected below could not form.
  EXPECT_EQ(memory.FreePages(runtime, 3), EFI_SUCCESS);
  map = ReadMap(memory);
  // One descriptor over all 256 pages also shows that pool pages go back to free memory once their
  // last block is freed.
  ASSERT_EQ(map.size(), 1u);
  EXPECT_EQ(map[0].Type, EfiConventionalMemory);
  EXPECT_EQ(map[0].NumberOfPages, kSize / EFI_PAGE_SIZE);
}

// Runtime memory (and what the OS must leave alone) is handed out in 64 KiB units, as the phone's firmware does
// for the OS's 64 KiB pages: one page asked for is 16, at an address off 64 KiB there is none, and freeing
// the first page frees the unit.
TEST(MemoryMapTest, RuntimeMemoryComesInUnitsOf64KiB) {
  Memory memory({{kBase, kSize}});
  // 0x20040000 is a multiple of 0x10000, so it can start a unit; the neighbouring checks rely on
  // that.
  constexpr uint64_t kUnit = kBase + 0x40000;
  EFI_PHYSICAL_ADDRESS at = kUnit;
  ASSERT_EQ(memory.AllocatePages(AllocateAddress, EfiRuntimeServicesData, 1, &at), EFI_SUCCESS);
  const EFI_MEMORY_DESCRIPTOR *d = nullptr;
  std::vector<EFI_MEMORY_DESCRIPTOR> map = ReadMap(memory);
  ASSERT_NE(d = At(map, kUnit), nullptr);
  EXPECT_EQ(d->Type, EfiRuntimeServicesData);
  EXPECT_EQ(d->PhysicalStart, kUnit);
  EXPECT_EQ(d->NumberOfPages, 16u);
  // The first page behind the unit is still free, so the rounding stops at 16 pages and does not
  // run on.
  ASSERT_NE(d = At(map, kUnit + 0x10000), nullptr);
  EXPECT_EQ(d->Type, EfiConventionalMemory);
  EXPECT_EQ(d->PhysicalStart, kUnit + 0x10000);
  ASSERT_EQ(memory.FreePages(kUnit, 1), EFI_SUCCESS);
  EXPECT_EQ(At(ReadMap(memory), kUnit + 0xF000)->Type, EfiConventionalMemory);
  // The free of one page above already released the whole unit, so a second free finds no
  // allocation.
  EXPECT_EQ(memory.FreePages(kUnit, 16), EFI_NOT_FOUND);

  struct Case {
    const char *name;
    EFI_ALLOCATE_TYPE how;
    EFI_MEMORY_TYPE type;
    uint64_t address;
    UINTN pages;
    EFI_STATUS expected;
    uint64_t result;
  };
  // For runtime code, 17 pages round up to 32, which is 0x20000 bytes below kTop. For the maximum
  // 0x37FFF the unit at 0x30000 would end at 0x3FFFF, so the one at 0x20000 is taken. Boot data
  // may start off a unit boundary. A request for no pages fails differently: not found at a given
  // address, an invalid parameter where the allocator would choose.
  const Case cases[] = {
      {"off 64 KiB", AllocateAddress, EfiRuntimeServicesData, kUnit + 0x1000, 1, EFI_NOT_FOUND, 0},
      {"reserved, off 64 KiB", AllocateAddress, EfiReservedMemoryType, kUnit + 0x1000, 1, EFI_NOT_FOUND, 0},
      {"boot data, off 64 KiB", AllocateAddress, EfiBootServicesData, kUnit + 0x1000, 1, EFI_SUCCESS, kUnit + 0x1000},
      {"any runtime code: the top unit", AllocateAnyPages, EfiRuntimeServicesCode, 0, 17, EFI_SUCCESS, kTop - 0x20000},
      {"NVS below a maximum off 64 KiB", AllocateMaxAddress, EfiACPIMemoryNVS, kBase + 0x37FFF, 1, EFI_SUCCESS,
       kBase + 0x20000},
      {"no pages at an address", AllocateAddress, EfiBootServicesData, kBase, 0, EFI_NOT_FOUND, 0},
      {"no pages anywhere", AllocateAnyPages, EfiBootServicesData, 0, 0, EFI_INVALID_PARAMETER, 0},
  };
  for (const Case &c : cases) {
    EFI_PHYSICAL_ADDRESS address = c.address;
    EXPECT_EQ(memory.AllocatePages(c.how, c.type, c.pages, &address), c.expected) << c.name;
    if (c.expected == EFI_SUCCESS) {
      EXPECT_EQ(address, c.result) << c.name;
    }
  }
  EXPECT_EQ(At(ReadMap(memory), kTop - 0x20000)->NumberOfPages, 32u) << "17 pages are two units";
}

TEST(MemoryMapTest, SizesPastTheAddressSpaceAreRefusedWhateverTheCapacity) {
  Memory memory({{kBase, kSize}});
  // With the capacity limit out of the way, only the check on the size arithmetic itself can
  // refuse these requests.
  memory.SetCapacity(SIZE_MAX);
  void *p = nullptr;
  EFI_PHYSICAL_ADDRESS at = 0;
  // Sizes so near the top of the range that adding a header or rounding up wraps: MAX_UINTN - 31
  // plus 32 is 0, which would look like a tiny request and succeed.
  for (UINTN size : {MAX_UINTN, MAX_UINTN - 7, MAX_UINTN - 31}) {
    EXPECT_EQ(memory.AllocatePool(EfiBootServicesData, size, &p), EFI_OUT_OF_RESOURCES) << size;
    EXPECT_EQ(p, nullptr);
  }
  // These counts wrap in two ways. MAX_UINTN - 14 ends in 0xF1, so rounding it up to a multiple of
  // 16 pages gives 0. MAX_UINTN / 4096 + 1 is 2^52 pages, which survives the rounding but becomes
  // 0 when multiplied by the page size.
  for (UINTN pages : {MAX_UINTN, MAX_UINTN - 14, MAX_UINTN / EFI_PAGE_SIZE + 1}) {
    EXPECT_EQ(memory.AllocatePages(AllocateAnyPages, EfiRuntimeServicesData, pages, &at), EFI_OUT_OF_RESOURCES) << pages;
  }
  // A refused request must leave no record behind, or it would count as an allocation that nobody
  // can free.
  EXPECT_TRUE(memory.Live().empty());
}

TEST(MemoryMapTest, ATooSmallBufferGetsTheSizeAndAnExactOneTheMap) {
  Memory memory({{kBase, kSize}});
  // One byte short of a single descriptor, which is all that fresh DDR needs. The buffer behind it
  // is larger, so the decision rests on the size passed in and not on the real room.
  UINTN size = Memory::kDescriptorSize - 1;
  UINTN key = 0;
  UINTN descSize = 0;
  UINT32 version = 0;
  std::vector<uint8_t> buffer(4 * Memory::kDescriptorSize);
  auto *map = reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(buffer.data());
  ASSERT_EQ(memory.GetMemoryMap(&size, map, &key, &descSize, &version), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, Memory::kDescriptorSize);
  // The key is left alone when the buffer is too small; a caller gets a key only together with the
  // map it belongs to.
  EXPECT_EQ(key, 0u);
  // The size written by the failed call is passed on unchanged, so this is the exact fit: a
  // comparison that demanded more room than the map needs would fail here.
  ASSERT_EQ(memory.GetMemoryMap(&size, map, &key, &descSize, &version), EFI_SUCCESS);
  EXPECT_EQ(key, memory.MapKey());
  EXPECT_EQ(map->PhysicalStart, kBase);
  EXPECT_EQ(map->Type, static_cast<UINT32>(EfiConventionalMemory));
}

TEST(MemoryMapTest, DdrTheHostCannotPlaceAtItsAddressIsRefusedByName) {
  Memory first({{kBase, kSize}});
  try {
    // The second range starts in the middle of the first, so 0x20080000 to 0x200FFFFF is already
    // mapped in this process. The constructor must throw rather than map over it, which would
    // replace the first memory's pages.
    Memory second({{kBase + 0x80000, kSize}});
    FAIL() << "a range over mapped memory was accepted";
  } catch (const std::runtime_error &e) {
    EXPECT_NE(std::string(e.what()).find("DDR range 0x20080000 (0x100000 bytes) cannot be mapped at its address"),
              std::string::npos)
        << e.what();
  }
  EXPECT_THROW(Memory({{kBase + 1, kSize}}), std::runtime_error);
  // The refused memory left nothing mapped behind: its first range can be had again.
  Memory third({{0x30000000, 0x10000}});
  EXPECT_EQ(third.Ddr()[0].base, 0x30000000u);
}

// ---------------------------------------------------------------------------------------------------------
// The memory-space map and the allocator.

EFI_GCD_MEMORY_SPACE_DESCRIPTOR Describe(Memory &memory, uint64_t address) {
  // Space that does not exist has a descriptor too, so success is expected for every address and
  // the tests tell such space by its type.
  EFI_GCD_MEMORY_SPACE_DESCRIPTOR d{};
  EXPECT_EQ(memory.GetMemorySpaceDescriptor(address, &d), EFI_SUCCESS);
  return d;
}

TEST(MemorySpaceTest, DdrIsSystemMemoryHeldByTheMemoryServicesAndTheRestIsNonExistent) {
  Memory memory({{kBase, kSize}});
  // Asked about an address inside the range, the call returns the whole range around it, so the
  // base is kBase and not the address given.
  EFI_GCD_MEMORY_SPACE_DESCRIPTOR d = Describe(memory, kBase + 0x1234);
  EXPECT_EQ(d.BaseAddress, kBase);
  EXPECT_EQ(d.Length, kSize);
  EXPECT_EQ(d.GcdMemoryType, EfiGcdMemoryTypeSystemMemory);
  EXPECT_EQ(d.Capabilities, kDdrCapabilities);
  EXPECT_EQ(d.Attributes, kDdrAttributes);
  EXPECT_EQ(d.ImageHandle, memory.ServicesImage());
  EXPECT_EQ(Describe(memory, kBase - 1).GcdMemoryType, EfiGcdMemoryTypeNonExistent);
  EXPECT_EQ(Describe(memory, kTop).GcdMemoryType, EfiGcdMemoryTypeNonExistent);

  // What the services hold is theirs: it is neither allocated, freed nor removed through the memory space.
  EFI_PHYSICAL_ADDRESS base = kBase;
  // The variable stands in as an image handle: its address only has to be non-null and distinct
  // from ServicesImage(). The 12 in the call is the alignment as a power of two, 2^12 = 4 KiB.
  int image = 0;
  EXPECT_EQ(memory.AllocateMemorySpace(EfiGcdAllocateAddress, EfiGcdMemoryTypeSystemMemory, 12, 0x1000, &base, &image,
                                       nullptr),
            EFI_NOT_FOUND);
  EXPECT_EQ(memory.FreeMemorySpace(kBase, 0x1000), EFI_ACCESS_DENIED);
  EXPECT_EQ(memory.RemoveMemorySpace(kBase, 0x1000), EFI_ACCESS_DENIED);
}

// The phone's firmware takes such ranges and keeps a descriptor that ends inside a page (a page partly
// memory-mapped I/O and partly non-existent, or partly uncached): that breaks what a page is, so they are
// refused here as the DXE services' text says.
TEST(MemorySpaceTest, BasesAndLengthsThatAreNotWholePagesAreRefused) {
  Memory memory({{kBase, kSize}});
  int image = 0;
  struct Case {
    const char *name;
    EFI_STATUS (*call)(Memory &, int *);
  };
  // Each row spoils one value, base or length, and keeps the other on a page, so each check is
  // shown to work by itself. The lambdas capture nothing because the table holds plain function
  // pointers.
  const Case cases[] = {
      {"add, base", [](Memory &m, int *) { return m.AddMemorySpace(EfiGcdMemoryTypeReserved, 0x10000800, 0x1000, 0); }},
      {"add, length", [](Memory &m, int *) { return m.AddMemorySpace(EfiGcdMemoryTypeReserved, 0x10000000, 0x1800, 0); }},
      {"remove, base", [](Memory &m, int *) { return m.RemoveMemorySpace(0x10000010, 0x1000); }},
      {"remove, length", [](Memory &m, int *) { return m.RemoveMemorySpace(0x10000000, 0x10); }},
      {"free, base", [](Memory &m, int *) { return m.FreeMemorySpace(0x10000004, 0x1000); }},
      {"free, length", [](Memory &m, int *) { return m.FreeMemorySpace(0x10000000, 0xFFF); }},
      {"allocate, length",
       [](Memory &m, int *i) {
         EFI_PHYSICAL_ADDRESS b = 0;
         return m.AllocateMemorySpace(EfiGcdAllocateAnySearchBottomUp, EfiGcdMemoryTypeReserved, 0, 0x1001, &b, i,
                                      nullptr);
       }},
      {"allocate at an address, base",
       [](Memory &m, int *i) {
         EFI_PHYSICAL_ADDRESS b = 0x10000200;
         return m.AllocateMemorySpace(EfiGcdAllocateAddress, EfiGcdMemoryTypeReserved, 0, 0x1000, &b, i, nullptr);
       }},
      {"attributes, length", [](Memory &m, int *) { return m.SetMemorySpaceAttributes(kBase, 0x1001, EFI_MEMORY_UC); }},
  };
  // The range exists, so the remove and free rows name space that is really there. The add rows
  // reach into it too, and must still be refused for their alignment and not for the overlap.
  ASSERT_EQ(memory.AddMemorySpace(EfiGcdMemoryTypeReserved, 0x10000000, 0x10000, 0), EFI_SUCCESS);
  for (const Case &c : cases) EXPECT_EQ(c.call(memory, &image), EFI_INVALID_PARAMETER) << c.name;
  // The descriptor still has its full length, so no refused call split it on the way to its error.
  EXPECT_EQ(Describe(memory, 0x10000000).Length, 0x10000u) << "nothing changed";
  EXPECT_EQ(Describe(memory, kBase).Attributes, kDdrAttributes);
}

TEST(MemorySpaceTest, SystemMemoryAddedBecomesAllocatableAndItsPagesShowAsAllocated) {
  Memory memory({{kBase, kSize}});
  constexpr uint64_t kAdded = 0x30000000;
  EFI_PHYSICAL_ADDRESS at = kAdded;
  EXPECT_EQ(memory.AllocatePages(AllocateAddress, EfiBootServicesData, 1, &at), EFI_NOT_FOUND) << "not there yet";
  ASSERT_EQ(memory.AddMemorySpace(EfiGcdMemoryTypeSystemMemory, kAdded, 0x10000, kDdrCapabilities), EFI_SUCCESS);
  ASSERT_EQ(memory.AllocatePages(AllocateAddress, EfiBootServicesData, 1, &at), EFI_SUCCESS);
  // The page is written through its own address, which works only if adding the range also mapped
  // host memory there.
  std::memset(reinterpret_cast<void *>(kAdded), 0x5A, EFI_PAGE_SIZE);
  // Taking one page splits the added range: the page belongs to the memory services, and the 15
  // left over have no owner. Original DDR differs, being held by the services as a whole from the
  // start.
  EXPECT_EQ(Describe(memory, kAdded).ImageHandle, memory.ServicesImage());
  EXPECT_EQ(Describe(memory, kAdded).Length, 0x1000u);
  EXPECT_EQ(Describe(memory, kAdded + 0x1000).ImageHandle, nullptr);
  const EFI_MEMORY_DESCRIPTOR *d = nullptr;
  std::vector<EFI_MEMORY_DESCRIPTOR> map = ReadMap(memory);
  ASSERT_NE(d = At(map, kAdded), nullptr);
  EXPECT_EQ(d->Type, EfiBootServicesData);
  ASSERT_NE(d = At(map, kAdded + 0x1000), nullptr);
  EXPECT_EQ(d->Type, EfiConventionalMemory);
  // One allocated page in the range is enough to refuse the removal of all 16, so an allocation
  // cannot lose its memory space.
  EXPECT_EQ(memory.RemoveMemorySpace(kAdded, 0x10000), EFI_ACCESS_DENIED) << "a page of it is allocated";

  // Free pages taken through the memory space are no longer the allocator's, until freed there.
  ASSERT_EQ(memory.FreePages(kAdded, 1), EFI_SUCCESS);
  EXPECT_EQ(Describe(memory, kAdded).ImageHandle, nullptr);
  int image = 0;
  EFI_PHYSICAL_ADDRESS base = kAdded;
  // Takes the first 8 of the 16 pages by address. The owner is now the test's handle, so the page
  // allocator must refuse them and the memory map must stop listing them.
  ASSERT_EQ(memory.AllocateMemorySpace(EfiGcdAllocateAddress, EfiGcdMemoryTypeSystemMemory, 12, 0x8000, &base, &image,
                                       nullptr),
            EFI_SUCCESS);
  at = kAdded;
  EXPECT_EQ(memory.AllocatePages(AllocateAddress, EfiBootServicesData, 1, &at), EFI_NOT_FOUND);
  EXPECT_EQ(At(ReadMap(memory), kAdded), nullptr);
  ASSERT_EQ(memory.FreeMemorySpace(kAdded, 0x8000), EFI_SUCCESS);
  EXPECT_EQ(memory.AllocatePages(AllocateAddress, EfiBootServicesData, 1, &at), EFI_SUCCESS);
  ASSERT_EQ(memory.FreePages(kAdded, 1), EFI_SUCCESS);

  // Removed, it is gone from both maps. Its attributes go with it: the phone's firmware keeps them on the
  // non-existent space (attributes without the capabilities), which is no state the space can be in.
  ASSERT_EQ(memory.SetMemorySpaceAttributes(kAdded, 0x10000, EFI_MEMORY_WB), EFI_SUCCESS);
  ASSERT_EQ(memory.RemoveMemorySpace(kAdded, 0x10000), EFI_SUCCESS);
  EXPECT_EQ(Describe(memory, kAdded).GcdMemoryType, EfiGcdMemoryTypeNonExistent);
  EXPECT_EQ(Describe(memory, kAdded).Attributes, 0u);
  EXPECT_EQ(Describe(memory, kAdded).Capabilities, 0u);
  EXPECT_EQ(At(ReadMap(memory), kAdded), nullptr);
  EXPECT_EQ(memory.AllocatePages(AllocateAddress, EfiBootServicesData, 1, &at), EFI_NOT_FOUND);
}

TEST(MemorySpaceTest, AttributesSpanDescriptorsAndTheMemoryMapFollowsCapabilitiesReservedAndRuntimeMmio) {
  Memory memory({{kBase, kSize}});
  // Reserved space right above DDR: one range spanning both descriptors takes the attributes in both.
  ASSERT_EQ(memory.AddMemorySpace(EfiGcdMemoryTypeReserved, kTop, 0x4000, EFI_MEMORY_UC | EFI_MEMORY_WB), EFI_SUCCESS);
  // The range covers the last page of DDR and the first page of the reserved space. Each side is
  // split at its page, so the next reserved page keeps attributes of 0.
  ASSERT_EQ(memory.SetMemorySpaceAttributes(kTop - 0x1000, 0x2000, EFI_MEMORY_UC), EFI_SUCCESS);
  EFI_GCD_MEMORY_SPACE_DESCRIPTOR low = Describe(memory, kTop - 0x1000);
  EFI_GCD_MEMORY_SPACE_DESCRIPTOR high = Describe(memory, kTop);
  EXPECT_EQ(low.Attributes, EFI_MEMORY_UC);
  EXPECT_EQ(low.BaseAddress, kTop - 0x1000);
  EXPECT_EQ(low.GcdMemoryType, EfiGcdMemoryTypeSystemMemory);
  EXPECT_EQ(high.Attributes, EFI_MEMORY_UC);
  EXPECT_EQ(high.Length, 0x1000u);
  EXPECT_EQ(Describe(memory, kTop + 0x1000).Attributes, 0u);
  // A mask one of the two cannot take changes neither.
  EXPECT_EQ(memory.SetMemorySpaceAttributes(kTop - 0x1000, 0x2000, EFI_MEMORY_XP), EFI_UNSUPPORTED);
  // The low page is DDR, where the new mask was not the obstacle; that it still reads UC shows
  // that the whole range is checked before the first descriptor is changed.
  EXPECT_EQ(Describe(memory, kTop - 0x1000).Attributes, EFI_MEMORY_UC);

  ASSERT_EQ(memory.AddMemorySpace(EfiGcdMemoryTypeMemoryMappedIo, 0x10000000, 0x2000, EFI_MEMORY_UC | EFI_MEMORY_RUNTIME),
            EFI_SUCCESS);
  ASSERT_EQ(memory.AddMemorySpace(EfiGcdMemoryTypeMemoryMappedIo, 0x10010000, 0x1000, EFI_MEMORY_UC), EFI_SUCCESS);
  // Runtime MMIO is listed because it carries EFI_MEMORY_RUNTIME; the other MMIO range lacks it
  // and stays out of the map.
  ASSERT_EQ(memory.SetMemorySpaceAttributes(0x10000000, 0x2000, EFI_MEMORY_UC | EFI_MEMORY_RUNTIME), EFI_SUCCESS);
  ASSERT_EQ(memory.SetMemorySpaceCapabilities(kBase, 0x1000, EFI_MEMORY_WB | EFI_MEMORY_XP), EFI_SUCCESS);

  std::vector<EFI_MEMORY_DESCRIPTOR> map = ReadMap(memory);
  ExpectWellFormed(map);
  struct Expected {
    const char *name;
    uint64_t address;
    bool listed;
    uint32_t type;
    uint64_t attribute;
    uint64_t pages;
  };
  // The UC attribute set above on DDR's last page and on the first reserved page splits nothing
  // here, since the map goes by capabilities: DDR shows 255 pages in one piece and the reserved
  // space all 4. Only the changed capabilities of the first DDR page give it a descriptor of its
  // own.
  const Expected expected[] = {
      {"DDR with its own capabilities", kBase, true, EfiConventionalMemory, EFI_MEMORY_WB | EFI_MEMORY_XP, 1},
      {"the rest of DDR", kBase + 0x1000, true, EfiConventionalMemory, kDdrCapabilities, kSize / EFI_PAGE_SIZE - 1},
      {"reserved space", kTop, true, EfiReservedMemoryType, EFI_MEMORY_UC | EFI_MEMORY_WB, 4},
      {"runtime MMIO", 0x10000000, true, EfiMemoryMappedIO, EFI_MEMORY_UC | EFI_MEMORY_RUNTIME, 2},
      {"MMIO of boot time only", 0x10010000, false, 0, 0, 0},
  };
  for (const Expected &e : expected) {
    const EFI_MEMORY_DESCRIPTOR *d = At(map, e.address);
    ASSERT_EQ(d != nullptr, e.listed) << e.name;
    // For a range that must not be listed, the null result is the whole check; there is no
    // descriptor to compare.
    if (d == nullptr) continue;
    EXPECT_EQ(d->PhysicalStart, e.address) << e.name;
    EXPECT_EQ(d->Type, e.type) << e.name;
    EXPECT_EQ(d->Attribute, e.attribute) << e.name;
    EXPECT_EQ(d->NumberOfPages, e.pages) << e.name;
  }
}

TEST(MemorySpaceTest, AnImageRangeOutsideDdrIsListedWithItsCodeTypeUntilRemoved) {
  Memory memory({{kBase, kSize}});
  constexpr uint64_t kLength = 0x5000;
  // The host picks the address, which lies outside DDR because DDR is already mapped. The test
  // owns this mapping and has to keep it until the range is taken out of the memory again.
  void *host = mmap(nullptr, kLength, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(host, MAP_FAILED);
  const uint64_t image = reinterpret_cast<uintptr_t>(host);
  // The loaded range need not end on a page; its descriptor does.
  memory.AddImageRange(image, kLength - 0x800, EfiRuntimeServicesCode, "Lamp");
  EXPECT_TRUE(memory.Errors().empty());
  std::vector<EFI_MEMORY_DESCRIPTOR> map = ReadMap(memory);
  ExpectWellFormed(map);
  const EFI_MEMORY_DESCRIPTOR *d = At(map, image);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->PhysicalStart, image);
  // The length given was 0x4800, which rounds up to 5 pages. The runtime type does not widen it to
  // a 64 KiB unit, as it would for an allocation.
  EXPECT_EQ(d->NumberOfPages, kLength / EFI_PAGE_SIZE);
  EXPECT_EQ(d->Type, EfiRuntimeServicesCode);
  EXPECT_EQ(d->Attribute, kDdrCapabilities | EFI_MEMORY_RUNTIME);
  EFI_GCD_MEMORY_SPACE_DESCRIPTOR g = Describe(memory, image + 0x2000);
  EXPECT_EQ(g.BaseAddress, image);
  EXPECT_EQ(g.Length, kLength);
  EXPECT_EQ(g.GcdMemoryType, EfiGcdMemoryTypeSystemMemory);
  EXPECT_EQ(g.ImageHandle, memory.ServicesImage());

  // A second range over it, one in DDR and a removal of nothing are refused with a message each.
  memory.AddImageRange(image + 0x1000, 0x1000, EfiBootServicesCode, "Other");
  memory.AddImageRange(kBase, 0x1000, EfiBootServicesCode, "InDdr");
  // The address lies inside Lamp's range but is not its start. A removal needs the exact base, so
  // this one is refused and the range is still there to be removed further down.
  memory.RemoveImageRange(image + 0x1000);
  std::vector<std::string> errors = memory.Errors();
  ASSERT_EQ(errors.size(), 3u);
  EXPECT_NE(errors[0].find("overlaps the range of Lamp"), std::string::npos) << errors[0];
  EXPECT_NE(errors[1].find("already in the memory space"), std::string::npos) << errors[1];
  EXPECT_NE(errors[2].find("no range there to remove"), std::string::npos) << errors[2];

  memory.RemoveImageRange(image);
  EXPECT_EQ(At(ReadMap(memory), image), nullptr);
  EXPECT_EQ(Describe(memory, image).GcdMemoryType, EfiGcdMemoryTypeNonExistent);
  // Removing the range takes it out of the maps but leaves the host mapping to the test, so it is
  // unmapped here, and only after nothing lists it any more.
  munmap(host, kLength);
}

// ---------------------------------------------------------------------------------------------------------
// The sanitizer's view.

#if defined(__SANITIZE_ADDRESS__)
#define KOR_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// This check is nested because a preprocessor without __has_feature cannot parse it, even behind a
// defined() test in the same condition.
#define KOR_TEST_ASAN 1
#endif
#endif

#ifdef KOR_TEST_ASAN
// The volatile store cannot be dropped as unused, so the sanitizer gets to see each write.
void WriteByte(volatile uint8_t *p) { *p = 0xA5; }
#endif

TEST(MemorySanitizerDeathTest, OverrunsOfPoolBlocksAndPagesAndUsesAfterFreeAreCaught) {
#ifndef KOR_TEST_ASAN
  GTEST_SKIP() << "needs the sanitizer build: only AddressSanitizer's shadow shows an overrun into free memory";
#else
  Memory memory({{kBase, kSize}});
  void *pool = nullptr;
  // 13 is deliberately no multiple of 8: AddressSanitizer tracks memory in groups of 8 bytes, and
  // bytes 12 and 13 fall into the same group. The block's exact size has to be recorded, not one
  // rounded up.
  ASSERT_EQ(memory.AllocatePool(EfiBootServicesData, 13, &pool), EFI_SUCCESS);
  EFI_PHYSICAL_ADDRESS pages = 0;
  ASSERT_EQ(memory.AllocatePages(AllocateAnyPages, EfiBootServicesData, 2, &pages), EFI_SUCCESS);
  auto *block = static_cast<uint8_t *>(pool);
  auto *page = reinterpret_cast<uint8_t *>(pages);
  // These two writes run in the test process itself and must pass without a report; they show that
  // the limits are not set one byte too tight.
  WriteByte(block + 12);                   // the last byte asked for
  WriteByte(page + 2 * EFI_PAGE_SIZE - 1);  // the last byte of the pages
  // Each bad write runs in a child process that dies from it, so the test goes on and the memory
  // here stays as it was. Both sides of the block and of the pages are tried.
  EXPECT_DEATH(WriteByte(block + 13), "use-after-poison");
  EXPECT_DEATH(WriteByte(block - 1), "use-after-poison");
  EXPECT_DEATH(WriteByte(page - 1), "use-after-poison");
  EXPECT_DEATH(WriteByte(page + 2 * EFI_PAGE_SIZE), "use-after-poison");
  ASSERT_EQ(memory.FreePages(pages, 2), EFI_SUCCESS);
  ASSERT_EQ(memory.FreePool(pool), EFI_SUCCESS);
  // The same first bytes belonged to the caller a moment ago, so a report now can come only from
  // the frees having poisoned them again.
  EXPECT_DEATH(WriteByte(page), "use-after-poison");
  EXPECT_DEATH(WriteByte(block), "use-after-poison");
#endif
}

}  // namespace
}  // namespace korsim
