// The HOB list as a DXE image walks it: hand-off table first, HOB types and lengths, alignment, the end HOB.
#include <gtest/gtest.h>

#include <HobList.h>

#include <cstring>
#include <stdexcept>
#include <vector>

namespace korsim {
namespace {

// The two GUIDs differ in every field and in every byte of the last array, so a HOB that carries
// the wrong one, or a partly copied one, cannot compare equal.
constexpr EFI_GUID kGuidA = {0xA1A2A3A4, 0xB1B2, 0xC1C2, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr EFI_GUID kGuidB = {0x0BADF00D, 0x1111, 0x2222, {8, 7, 6, 5, 4, 3, 2, 1}};

// A record of one HOB as the walk met it. The pointer leads into the list's own memory, so a test
// can read the HOB in place, but only while the HobList lives.
struct Seen {
  UINT16 type;
  UINT16 length;
  uint8_t *at;
};

// Every HOB up to and including the end HOB, checked for alignment and a sane length.
std::vector<Seen> WalkAll(HobList &list) {
  std::vector<Seen> seen;
  EFI_PEI_HOB_POINTERS hob;
  hob.Raw = static_cast<uint8_t *>(list.Start());
  // The bound ends the walk when a damaged list has no end HOB; the caller's check on the number
  // of HOBs then fails instead of the test hanging.
  for (size_t guard = 0; guard < 10000; guard++) {
    EXPECT_EQ(reinterpret_cast<uintptr_t>(hob.Raw) % 8, 0u);
    EXPECT_GE(GET_HOB_LENGTH(hob), sizeof(EFI_HOB_GENERIC_HEADER));
    EXPECT_EQ(GET_HOB_LENGTH(hob) % 8, 0u);
    seen.push_back({GET_HOB_TYPE(hob), GET_HOB_LENGTH(hob), hob.Raw});
    // A zero length would make GET_NEXT_HOB return the same address again, so the walk stops there
    // as well. The HOB is recorded before this check, which is why the end HOB is part of the
    // result.
    if (END_OF_HOB_LIST(hob) || GET_HOB_LENGTH(hob) == 0) break;
    hob.Raw = static_cast<uint8_t *>(GET_NEXT_HOB(hob));
  }
  return seen;
}

// HOBs lie back to back, each found by adding the length of the one before. The sum is therefore
// the number of bytes in use, end HOB included, and can be compared with Size().
size_t TotalLength(const std::vector<Seen> &seen) {
  size_t total = 0;
  for (const Seen &s : seen) total += s.length;
  return total;
}

TEST(HobList, NewListIsHandoffThenEnd) {
  HobList list;
  std::vector<Seen> seen = WalkAll(list);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].type, EFI_HOB_TYPE_HANDOFF);
  EXPECT_EQ(seen[0].length, sizeof(EFI_HOB_HANDOFF_INFO_TABLE));
  EXPECT_EQ(seen[1].type, EFI_HOB_TYPE_END_OF_HOB_LIST);
  EXPECT_EQ(seen[1].length, sizeof(EFI_HOB_GENERIC_HEADER));
  EXPECT_EQ(list.Size(), TotalLength(seen));

  auto *phit = static_cast<EFI_HOB_HANDOFF_INFO_TABLE *>(list.Start());
  EXPECT_EQ(phit->Version, HobList::kHandoffVersion);
  // The hand-off table points at the end HOB itself, not behind it; free memory starts after the
  // end HOB, which is Size() bytes from the start.
  EXPECT_EQ(phit->EfiEndOfHobList, reinterpret_cast<uintptr_t>(seen[1].at));
  EXPECT_EQ(phit->EfiMemoryTop - phit->EfiMemoryBottom, HobList::kCapacity);
  EXPECT_EQ(phit->EfiFreeMemoryBottom, reinterpret_cast<uintptr_t>(list.Start()) + list.Size());
  EXPECT_EQ(phit->EfiFreeMemoryTop, phit->EfiMemoryTop);
}

TEST(HobList, AddedHobsKeepOrderContentAndEndLast) {
  HobList list;
  // Five bytes are chosen to force padding: the 24-byte GUID HOB header plus 5 is 29, rounded up
  // to 32, which leaves payload bytes 5 to 7 as padding.
  const uint8_t payload[5] = {0x11, 0x22, 0x33, 0x44, 0x55};
  VOID *data = list.AddGuidHob(kGuidA, payload, sizeof payload);
  list.AddMemoryAllocation(0x80000000, 0x200000, EfiBootServicesData, kGuidB);
  list.AddResourceDescriptor(EFI_RESOURCE_SYSTEM_MEMORY, 0x7, 0x80000000, 0x40000000);
  list.AddFirmwareVolume(0x9F000000, 0x100000);
  // A null source with a nonzero size asks for a zero-filled payload, which is read back from the
  // sixth HOB below.
  list.AddGuidHob(kGuidB, nullptr, 16);

  std::vector<Seen> seen = WalkAll(list);
  ASSERT_EQ(seen.size(), 7u);
  const UINT16 types[] = {EFI_HOB_TYPE_HANDOFF,  EFI_HOB_TYPE_GUID_EXTENSION, EFI_HOB_TYPE_MEMORY_ALLOCATION,
                          EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, EFI_HOB_TYPE_FV, EFI_HOB_TYPE_GUID_EXTENSION,
                          EFI_HOB_TYPE_END_OF_HOB_LIST};
  const UINT16 lengths[] = {sizeof(EFI_HOB_HANDOFF_INFO_TABLE),
                            32,
                            sizeof(EFI_HOB_MEMORY_ALLOCATION),
                            sizeof(EFI_HOB_RESOURCE_DESCRIPTOR),
                            sizeof(EFI_HOB_FIRMWARE_VOLUME),
                            sizeof(EFI_HOB_GUID_TYPE) + 16,
                            sizeof(EFI_HOB_GENERIC_HEADER)};
  for (size_t i = 0; i < seen.size(); i++) {
    EXPECT_EQ(seen[i].type, types[i]) << i;
    EXPECT_EQ(seen[i].length, lengths[i]) << i;
  }
  EXPECT_EQ(list.Size(), TotalLength(seen));

  EFI_PEI_HOB_POINTERS hob;
  // EFI_PEI_HOB_POINTERS is a union, so setting Raw also sets the typed views of the same HOB used
  // in the lines that follow.
  hob.Raw = seen[1].at;
  EXPECT_EQ(std::memcmp(&hob.Guid->Name, &kGuidA, sizeof(EFI_GUID)), 0);
  // AddGuidHob returns the address of the payload, behind the header, so a caller can fill it in
  // place.
  EXPECT_EQ(GET_GUID_HOB_DATA(hob), data);
  EXPECT_EQ(std::memcmp(data, payload, sizeof payload), 0);
  EXPECT_EQ(static_cast<uint8_t *>(data)[5], 0);  // padding is zero
  EXPECT_EQ(static_cast<uint8_t *>(data)[7], 0);

  hob.Raw = seen[2].at;
  EXPECT_EQ(hob.MemoryAllocation->AllocDescriptor.MemoryBaseAddress, 0x80000000u);
  EXPECT_EQ(hob.MemoryAllocation->AllocDescriptor.MemoryLength, 0x200000u);
  EXPECT_EQ(hob.MemoryAllocation->AllocDescriptor.MemoryType, EfiBootServicesData);
  EXPECT_EQ(std::memcmp(&hob.MemoryAllocation->AllocDescriptor.Name, &kGuidB, sizeof(EFI_GUID)), 0);

  hob.Raw = seen[3].at;
  EXPECT_EQ(hob.ResourceDescriptor->ResourceType, static_cast<UINT32>(EFI_RESOURCE_SYSTEM_MEMORY));
  EXPECT_EQ(hob.ResourceDescriptor->ResourceAttribute, 0x7u);
  EXPECT_EQ(hob.ResourceDescriptor->PhysicalStart, 0x80000000u);
  EXPECT_EQ(hob.ResourceDescriptor->ResourceLength, 0x40000000u);

  hob.Raw = seen[4].at;
  EXPECT_EQ(hob.FirmwareVolume->BaseAddress, 0x9F000000u);
  EXPECT_EQ(hob.FirmwareVolume->Length, 0x100000u);

  hob.Raw = seen[5].at;
  const auto *zeros = static_cast<const uint8_t *>(GET_GUID_HOB_DATA(hob));
  for (int i = 0; i < 16; i++) EXPECT_EQ(zeros[i], 0) << i;

  // Adding HOBs moves the end HOB, so the hand-off table must be updated with each addition; stale
  // fields would still point to where the end HOB stood in the new list.
  auto *phit = static_cast<EFI_HOB_HANDOFF_INFO_TABLE *>(list.Start());
  EXPECT_EQ(phit->EfiEndOfHobList, reinterpret_cast<uintptr_t>(seen.back().at));
  EXPECT_EQ(phit->EfiFreeMemoryBottom, reinterpret_cast<uintptr_t>(list.Start()) + list.Size());
}

TEST(HobList, GuidHobLengthIsPaddedToEightBytes) {
  struct Case {
    uint16_t size;
    UINT16 length;
  };
  // The length is 24 plus the size, rounded up to 8: 0 gives 24, 1 gives 25 and so 32, 8 gives
  // exactly 32, 9 gives 33 and so 40, and 100 gives 124 and so 128.
  for (Case c : {Case{0, 24}, Case{1, 32}, Case{7, 32}, Case{8, 32}, Case{9, 40}, Case{100, 128}}) {
    HobList list;
    list.AddGuidHob(kGuidA, nullptr, c.size);
    std::vector<Seen> seen = WalkAll(list);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[1].length, c.length) << c.size;
    // A reader sees the padded size, not the one asked for: for 9 bytes the HOB reports 40 - 24 =
    // 16. Only a lower bound can be checked.
    EXPECT_GE(GET_GUID_HOB_DATA_SIZE(seen[1].at), c.size);
  }
}

TEST(HobList, FullListThrowsAndStaysWalkable) {
  HobList list;
  uint8_t first = 0xA5;
  auto *firstData = static_cast<uint8_t *>(list.AddGuidHob(kGuidA, &first, 1));
  // With the header the length would be 0xFFFF + 24, which does not fit the UINT16 field. The
  // refusal must leave the list usable, since the additions below go on from here.
  EXPECT_THROW(list.AddGuidHob(kGuidA, nullptr, 0xFFFF), std::runtime_error);  // above the 16-bit length
  size_t added = 0;
  bool full = false;
  while (!full) {
    try {
      // 24 + 4000 is 4024, a multiple of 8, so these HOBs carry no padding and the expected count
      // below is a plain division.
      list.AddGuidHob(kGuidB, nullptr, 4000);
      added++;
    } catch (const std::runtime_error &e) {
      full = true;
      EXPECT_NE(std::string(e.what()).find("HOB list full"), std::string::npos) << e.what();
    }
    ASSERT_LT(added, 100u);
  }
  // From the capacity come off the hand-off table, the first GUID HOB (24 + 1 padded to 32) and
  // the 8-byte end HOB. The room for the end HOB must stay reserved, or a full list could not be
  // terminated.
  EXPECT_EQ(added, (HobList::kCapacity - sizeof(EFI_HOB_HANDOFF_INFO_TABLE) - 32 - 8) / (24 + 4000));
  std::vector<Seen> seen = WalkAll(list);
  // The three others are the hand-off table, the first GUID HOB and the end HOB; the refused
  // additions must not show up in the walk.
  ASSERT_EQ(seen.size(), added + 3);
  EXPECT_EQ(seen.back().type, EFI_HOB_TYPE_END_OF_HOB_LIST);
  EXPECT_LE(list.Size(), HobList::kCapacity);
  EXPECT_EQ(*firstData, 0xA5);  // earlier HOBs did not move
  EXPECT_EQ(static_cast<void *>(firstData), GET_GUID_HOB_DATA(seen[1].at));
}

}  // namespace
}  // namespace korsim
