// The phone's DDR from the profile: its [ddr NAME] sections, what the phone's memory and memory-space maps hold
// at start (DDR, the SoC registers that models declare, the regions the earlier stages leave), and a range the
// host cannot map.
#include <gtest/gtest.h>

#include <KorPcd.h>

#include <cstring>
#include <string>
#include <vector>

#include "Ddr.h"
#include "Phone.h"
#include "PlatformModel.h"
#include "Smem.h"

namespace korsim {
namespace {

// The built-in profile with an empty dispatch list, for tests that need only the phone itself.
Profile Bare() {
  Profile profile = Profile::BuiltinDefault();
  profile.dispatch.clear();
  return profile;
}

// Goes from text to settings, to text and to settings again, so a key that Write dropped or Parse
// misread would show as a difference. The expected list has no "main" entry, because the first
// named section removes the built-in range.
TEST(DdrProfile, NamedRangesReplaceTheBuiltInOneAndReadBackEqual) {
  std::string error;
  std::optional<Profile> p = Profile::Parse(
      "[ddr low]\nbase = 0x30000000\nsize = 0x4000000\n[ddr high]\nbase = 0x40000000\nsize = 0x100000\n", "", &error);
  ASSERT_TRUE(p) << error;
  const std::vector<DdrRange> expected = {{0x30000000, 0x4000000}, {0x40000000, 0x100000}};
  EXPECT_EQ(DdrRanges(*p), expected);
  std::optional<std::string> text = p->Text(&error);
  ASSERT_TRUE(text) << error;
  std::optional<Profile> again = Profile::Parse(*text, "", &error);
  ASSERT_TRUE(again) << error;
  EXPECT_EQ(DdrRanges(*again), expected);

  p->dispatch.clear();
  Phone phone(std::move(*p));
  EXPECT_EQ(phone.memory().Ddr(), expected);
  // 0x100 pages of 4 KiB are 0x100000 bytes, the whole second range. The allocation at a fixed
  // address therefore succeeds only if all of that range is free DDR.
  EFI_PHYSICAL_ADDRESS at = 0x40000000;
  ASSERT_EQ(phone.memory().AllocatePages(AllocateAddress, EfiBootServicesData, 0x100, &at), EFI_SUCCESS);
  // Uses the physical address directly as a host pointer, which works only when the range is
  // mapped at that same address.
  std::memset(reinterpret_cast<void *>(at), 0x11, 0x100000);
  EXPECT_EQ(phone.memory().FreePages(at, 0x100), EFI_SUCCESS);
}

TEST(DdrProfile, BadRangesAreRefusedWithTheirLine) {
  struct Case {
    const char *text;
    const char *message;
  };
  // An error in a key carries the line of that key, while an error about the range as a whole
  // carries the line of its section header. In the 48-bit case the base lies one page below the
  // limit and the size is two pages, so it runs over by 0x1000. In the overlap case 'a' ends at
  // 0x30002000 and 'b' starts one page before that.
  const Case cases[] = {
      {"[ddr a]\nbase = 0x30000800\nsize = 0x1000\n", "profile.ini:2: base 0x30000800 is not a multiple of 4 KiB"},
      {"[ddr a]\nbase = 0x30000000\nsize = 0x1001\n", "profile.ini:3: size 0x1001 is not a multiple of 4 KiB"},
      {"[ddr a]\nbase = 0x30000000\n", "profile.ini:1: DDR range 'a' needs base and a size that is not 0"},
      {"[ddr a]\nbase = 0x30000000\nsize = 0\n", "profile.ini:1: DDR range 'a' needs base and a size that is not 0"},
      {"[ddr a]\nbase = 0xFFFFFFFFF000\nsize = 0x2000\n", "profile.ini:1: DDR range 'a' runs past the 48-bit"},
      {"[ddr a]\nbase = 0x30000000\nsize = 0x2000\n[ddr b]\nbase = 0x30001000\nsize = 0x1000\n",
       "profile.ini:4: DDR range 'b' overlaps 'a'"},
      {"[ddr a]\nbase = 0x30000000\nsize = 0x1000\n[ddr a]\nbase = 0x40000000\nsize = 0x1000\n", "profile.ini:4:"},
      {"[ddr a]\nbase = 0x30000000\nsize = 0x1000\nspeed = 3200\n", "profile.ini:4: unknown key 'speed' in [ddr]"},
  };
  for (const Case &c : cases) {
    std::string error;
    EXPECT_FALSE(Profile::Parse(c.text, "", &error)) << c.text;
    // The expected text is only searched for within the error, so a case may give just the start
    // of its message.
    EXPECT_NE(error.find(c.message), std::string::npos) << c.text << "\n" << error;
  }
}

EFI_GCD_MEMORY_SPACE_DESCRIPTOR Describe(Phone &phone, uint64_t address) {
  EFI_GCD_MEMORY_SPACE_DESCRIPTOR d{};
  EXPECT_EQ(phone.core().DxeServices()->GetMemorySpaceDescriptor(address, &d), EFI_SUCCESS);
  return d;
}

// Finds the descriptor that covers an address, or null when none does. It steps by the size the
// firmware reports, since that may be larger than the struct. The result points into the buffer
// and is valid only as long as the buffer is not reallocated.
const EFI_MEMORY_DESCRIPTOR *At(const std::vector<uint8_t> &buffer, UINTN descSize, uint64_t address) {
  for (size_t at = 0; at + descSize <= buffer.size(); at += descSize) {
    auto *d = reinterpret_cast<const EFI_MEMORY_DESCRIPTOR *>(buffer.data() + at);
    if (address >= d->PhysicalStart && address - d->PhysicalStart < d->NumberOfPages * EFI_PAGE_SIZE) return d;
  }
  return nullptr;
}

TEST(DdrPhone, TheMapsStartWithDdrTheDeclaredRegistersAndWhatTheEarlierStagesLeft) {
  Profile profile = Bare();
  // A region the earlier stage left in DDR (the log ring of a real phone lies there).
  PlatformOf(profile).regions.push_back({"Log Ring", kDefaultDdr.base + 0x100000, 0x1800, ""});
  Phone phone(std::move(profile));

  EFI_GCD_MEMORY_SPACE_DESCRIPTOR ddr = Describe(phone, kDefaultDdr.base);
  EXPECT_EQ(ddr.GcdMemoryType, EfiGcdMemoryTypeSystemMemory);
  EXPECT_EQ(ddr.BaseAddress, kDefaultDdr.base);
  EXPECT_EQ(ddr.Length, kDefaultDdr.size);
  EFI_GCD_MEMORY_SPACE_DESCRIPTOR hold = Describe(phone, PcdPowerHoldRegisterAddress);
  EXPECT_EQ(hold.GcdMemoryType, EfiGcdMemoryTypeMemoryMappedIo);
  EXPECT_EQ(hold.Capabilities, EFI_MEMORY_UC | EFI_MEMORY_RUNTIME | EFI_MEMORY_ISA_VALID);
  // The page after the register must not exist, which shows that the declaration covers no more
  // than its own page.
  EXPECT_EQ(Describe(phone, PcdPowerHoldRegisterAddress + EFI_PAGE_SIZE).GcdMemoryType, EfiGcdMemoryTypeNonExistent);

  UINTN size = 0;
  UINTN key = 0;
  UINTN descSize = 0;
  UINT32 version = 0;
  EFI_BOOT_SERVICES *bs = phone.core().BootServices();
  // With a size of 0 the call must fail, but it reports the buffer size needed and the descriptor
  // size.
  ASSERT_EQ(bs->GetMemoryMap(&size, nullptr, &key, &descSize, &version), EFI_BUFFER_TOO_SMALL);
  // The buffer does not come from AllocatePool, which could itself change the map between the two
  // calls.
  std::vector<uint8_t> buffer(size);
  ASSERT_EQ(bs->GetMemoryMap(&size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(buffer.data()), &key, &descSize,
                             &version),
            EFI_SUCCESS);
  // Cuts the buffer to the bytes really filled, so that At does not read an unused tail as
  // descriptors.
  buffer.resize(size);
  const EFI_MEMORY_DESCRIPTOR *ring = At(buffer, descSize, kDefaultDdr.base + 0x100000);
  ASSERT_NE(ring, nullptr);
  EXPECT_EQ(ring->Type, EfiReservedMemoryType);
  EXPECT_EQ(ring->PhysicalStart, kDefaultDdr.base + 0x100000);
  // The region is 0x1800 bytes, one and a half pages, and is reserved as 2 whole pages.
  EXPECT_EQ(ring->NumberOfPages, 2u);
  SmemRegion *smem = PhoneSmem(phone);
  ASSERT_NE(smem, nullptr);
  const EFI_MEMORY_DESCRIPTOR *shared = At(buffer, descSize, smem->PhysicalBase());
  ASSERT_NE(shared, nullptr);
  EXPECT_EQ(shared->Type, EfiReservedMemoryType);
  const EFI_MEMORY_DESCRIPTOR *free = At(buffer, descSize, kDefaultDdr.base);
  ASSERT_NE(free, nullptr);
  EXPECT_EQ(free->Type, EfiConventionalMemory);
  // The register is boot-time MMIO: not in the memory map.
  EXPECT_EQ(At(buffer, descSize, PcdPowerHoldRegisterAddress), nullptr);

  // Pages and pool come out of DDR.
  EFI_PHYSICAL_ADDRESS pages = 0;
  void *pool = nullptr;
  ASSERT_EQ(bs->AllocatePages(AllocateAnyPages, EfiBootServicesData, 1, &pages), EFI_SUCCESS);
  ASSERT_EQ(bs->AllocatePool(EfiBootServicesData, 100, &pool), EFI_SUCCESS);
  EXPECT_TRUE(phone.memory().InDdr(pages, EFI_PAGE_SIZE));
  EXPECT_TRUE(phone.memory().InDdr(reinterpret_cast<uintptr_t>(pool), 100));
  bs->FreePool(pool);
  bs->FreePages(pages, 1);
}

// Exists only for its address: the page it lies in is already mapped in the test program.
int gHostPage;

// Makes a phone whose only DDR is one page at the given address. The death test expects the
// constructor to end the process.
void BootWithDdrAt(uint64_t base) {
  Profile profile = Bare();
  DdrOf(profile).ranges = {{"main", base, 0x1000}};
  Phone phone(std::move(profile));
}

// The address is computed inside the EXPECT_EXIT statement, so it is the child's own and stays
// right even if the parent is loaded elsewhere. "File exists" is the host's text for EEXIST, given
// because the page is already in use.
TEST(DdrPhoneDeathTest, ARangeTheHostCannotMapEndsKorsimWithTheReason) {
  // The child runs afresh (its own address layout): the range is a page of its own program.
  EXPECT_EXIT(BootWithDdrAt(reinterpret_cast<uintptr_t>(&gHostPage) & ~uint64_t{EFI_PAGE_MASK}),
              ::testing::ExitedWithCode(1),
              "korsim: DDR range 0x[0-9a-f]+ \\(0x1000 bytes\\) cannot be mapped at its address on this host: File "
              "exists");
}

}  // namespace
}  // namespace korsim
