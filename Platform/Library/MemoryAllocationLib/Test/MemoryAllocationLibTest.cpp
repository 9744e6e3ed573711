// MemoryAllocationLib on the simulated phone's allocator: memory types, zeroing and copying, reallocation,
// pages, alignment and allocation failures.
#include <gtest/gtest.h>

#include <cstring>

#include <Library/MemoryAllocationLib.h>

#include "ImageLibraries.h"
#include "Phone.h"

namespace {

class MemoryAllocationLibTest : public ::testing::Test {
 protected:
  void SetUp() override { korsim::testing::BindImageLibraries(Phone_); }
  // The message after << is evaluated only when the check fails, so Errors()[0] is not touched
  // while the list is empty.
  void TearDown() override { EXPECT_TRUE(Phone_.memory().Errors().empty()) << Phone_.memory().Errors()[0]; }
  korsim::Memory &Memory() { return Phone_.memory(); }
  korsim::Phone Phone_;
};

TEST_F(MemoryAllocationLibTest, PoolsHaveTheirMemoryTypes) {
  struct {
    VOID *(*Allocate)(UINTN);
    EFI_MEMORY_TYPE Type;
    bool Zeroed;
  } const Cases[] = {
      {AllocatePool, EfiBootServicesData, false},
      {AllocateZeroPool, EfiBootServicesData, true},
      {AllocateRuntimePool, EfiRuntimeServicesData, false},
      {AllocateRuntimeZeroPool, EfiRuntimeServicesData, true},
  };
  // Each row runs the same cycle: allocate, look the block up in the simulated allocator, free it,
  // and see that the lookup no longer finds it.
  for (const auto &Case : Cases) {
    UINT8 *Buffer = (UINT8 *)Case.Allocate(100);
    ASSERT_NE(Buffer, nullptr);
    auto Block = Memory().Find(Buffer);
    ASSERT_TRUE(Block.has_value());
    EXPECT_EQ(Block->type, Case.Type);
    EXPECT_EQ(Block->size, 100u);
    EXPECT_FALSE(Block->pages);
    if (Case.Zeroed) {
      for (UINTN Index = 0; Index < 100; Index++) {
        ASSERT_EQ(Buffer[Index], 0) << Index;
      }
    }
    FreePool(Buffer);
    EXPECT_FALSE(Memory().Find(Buffer).has_value());
  }
}

TEST_F(MemoryAllocationLibTest, CopyAndReallocate) {
  const char Text[] = "firmware";
  char *Copy = (char *)AllocateCopyPool(sizeof(Text), Text);
  ASSERT_NE(Copy, nullptr);
  EXPECT_STREQ(Copy, Text);

  // Growing keeps the contents and zeros the rest; the old buffer is given back.
  UINT8 *Grown = (UINT8 *)ReallocatePool(sizeof(Text), 32, Copy);
  ASSERT_NE(Grown, nullptr);
  EXPECT_FALSE(Memory().Find(Copy).has_value());
  EXPECT_STREQ((char *)Grown, Text);
  // Text takes 9 bytes with its terminator, so bytes 9 to 31 must be zero.
  for (UINTN Index = sizeof(Text); Index < 32; Index++) {
    ASSERT_EQ(Grown[Index], 0) << Index;
  }
  // Shrinking keeps the first bytes.
  UINT8 *Shrunk = (UINT8 *)ReallocatePool(32, 4, Grown);
  ASSERT_NE(Shrunk, nullptr);
  // The four bytes left hold no terminator, so they are compared as memory and not as a string.
  EXPECT_EQ(memcmp(Shrunk, "firm", 4), 0);
  // From nothing it is a zeroed allocation.
  UINT8 *Fresh = (UINT8 *)ReallocatePool(0, 8, NULL);
  ASSERT_NE(Fresh, nullptr);
  EXPECT_EQ(Fresh[7], 0);
  FreePool(Shrunk);
  FreePool(Fresh);
  FreePool(NULL);  // ignored
  EXPECT_EQ(Memory().LiveBytes(), 0u);
}

TEST_F(MemoryAllocationLibTest, FailedAllocationsGiveNull) {
  // The failure is armed again before each call that should fail; the allocation of Old further
  // down has none armed and must succeed.
  Memory().FailPoolAllocation(1);
  EXPECT_EQ(AllocatePool(16), nullptr);
  Memory().FailPoolAllocation(1);
  EXPECT_EQ(AllocateZeroPool(16), nullptr);
  Memory().FailPoolAllocation(1);
  EXPECT_EQ(AllocateCopyPool(4, "abc"), nullptr);

  // A reallocation that fails leaves the old buffer alone.
  char *Old = (char *)AllocateCopyPool(4, "abc");
  ASSERT_NE(Old, nullptr);
  Memory().FailPoolAllocation(1);
  EXPECT_EQ(ReallocatePool(4, 64, Old), nullptr);
  // ReallocatePool frees the old buffer only after getting a new one, so on failure the caller
  // still owns Old and has to free it.
  ASSERT_TRUE(Memory().Find(Old).has_value());
  EXPECT_STREQ(Old, "abc");
  FreePool(Old);

  Memory().FailPageAllocation(1);
  EXPECT_EQ(AllocatePages(1), nullptr);
  Memory().FailPageAllocation(1);
  // An alignment above one page makes its own boot services call instead of going through
  // AllocatePages, so its failure path is tested separately.
  EXPECT_EQ(AllocateAlignedPages(1, 0x10000), nullptr);
  EXPECT_EQ(AllocatePages(0), nullptr);
  EXPECT_EQ(Memory().LiveBytes(), 0u);
}

TEST_F(MemoryAllocationLibTest, PagesAreBootServicesData) {
  VOID *Pages = AllocatePages(3);
  ASSERT_NE(Pages, nullptr);
  EXPECT_EQ((UINTN)Pages & EFI_PAGE_MASK, 0u);
  auto Block = Memory().Find(Pages);
  ASSERT_TRUE(Block.has_value());
  EXPECT_TRUE(Block->pages);
  EXPECT_EQ(Block->type, EfiBootServicesData);
  EXPECT_EQ(Block->size, 3u * EFI_PAGE_SIZE);
  FreePages(Pages, 3);
  EXPECT_EQ(Memory().LiveBytes(), 0u);
}

// The first two alignments are passed on to AllocatePages. The others over-allocate and trim:
// 0x10000 takes 2 + 16 = 18 pages and returns 16, and 0x200000 takes 2 + 512 = 514 and returns
// 512.
TEST_F(MemoryAllocationLibTest, AlignedPagesKeepOnlyTheAlignedRun) {
  for (UINTN Alignment : {(UINTN)0, (UINTN)EFI_PAGE_SIZE, (UINTN)0x10000, (UINTN)0x200000}) {
    VOID *Pages = AllocateAlignedPages(2, Alignment);
    ASSERT_NE(Pages, nullptr) << Alignment;
    // With an alignment of 0 the mask Alignment - 1 would have all bits set, and no valid pointer
    // could pass.
    if (Alignment != 0) {
      EXPECT_EQ((UINTN)Pages & (Alignment - 1), 0u) << Alignment;
    }
    memset(Pages, 0xA5, 2 * EFI_PAGE_SIZE);
    // Only the two pages asked for stay allocated.
    EXPECT_EQ(Memory().LiveBytes(), 2u * EFI_PAGE_SIZE) << Alignment;
    // The count is the one asked for, since the surplus pages were already given back during the
    // allocation.
    FreePages(Pages, 2);
    EXPECT_EQ(Memory().LiveBytes(), 0u) << Alignment;
  }
}

}  // namespace
