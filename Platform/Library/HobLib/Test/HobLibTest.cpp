// HobLib on the simulated phone's HOB list, and on damaged lists built by hand.
#include <gtest/gtest.h>

#include <vector>

#include <Library/HobLib.h>

#include "ImageLibraries.h"
#include "Phone.h"

namespace {

// The searches tell these three GUIDs apart by value: the first goes into the list twice, the
// second once, and the third never, so looking for it has to run to the end of the list.
const EFI_GUID kFirstGuid = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};
const EFI_GUID kSecondGuid = {0xAAAAAAAA, 0xBBBB, 0xCCCC, {0xDD, 0xDD, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}};
const EFI_GUID kMissingGuid = {0x0BADF00D, 0x0000, 0x0000, {0, 0, 0, 0, 0, 0, 0, 1}};

class HobLibTest : public ::testing::Test {
 protected:
  // Another GUID HOB and a firmware volume lie between the two kFirstGuid HOBs, so a search for
  // the second one has to step over HOBs that don't match. The sizes count the terminator: 4 bytes
  // for "one", 6 for "three".
  void SetUp() override {
    korsim::HobList &Hobs = Phone_.hobs();
    First_ = Hobs.AddGuidHob(kFirstGuid, "one", 4);
    Hobs.AddFirmwareVolume(0x1000, 0x2000);
    Second_ = Hobs.AddGuidHob(kSecondGuid, "two", 4);
    Again_ = Hobs.AddGuidHob(kFirstGuid, "three", 6);
    korsim::testing::BindImageLibraries(Phone_);
  }
  korsim::Phone Phone_;
  VOID *First_ = nullptr;
  VOID *Second_ = nullptr;
  VOID *Again_ = nullptr;
};

TEST_F(HobLibTest, ListStartsWithTheHandoffTable) {
  EXPECT_EQ(GetHobList(), Phone_.hobs().Start());
  EXPECT_EQ(GetFirstHob(EFI_HOB_TYPE_HANDOFF), Phone_.hobs().Start());
}

TEST_F(HobLibTest, FindsHobsByType) {
  EFI_HOB_FIRMWARE_VOLUME *Fv = (EFI_HOB_FIRMWARE_VOLUME *)GetFirstHob(EFI_HOB_TYPE_FV);
  ASSERT_NE(Fv, nullptr);
  EXPECT_EQ(Fv->BaseAddress, 0x1000u);
  EXPECT_EQ(Fv->Length, 0x2000u);
  // A search also examines the HOB it is given, so the caller steps past the last match first;
  // starting at Fv would return Fv again.
  EXPECT_EQ(GetNextHob(EFI_HOB_TYPE_FV, GET_NEXT_HOB(Fv)), nullptr);
  EXPECT_EQ(GetFirstHob(EFI_HOB_TYPE_FV2), nullptr);
}

TEST_F(HobLibTest, FindsGuidHobsInOrder) {
  VOID *Hob = GetFirstGuidHob(&kFirstGuid);
  ASSERT_NE(Hob, nullptr);
  EXPECT_EQ(GET_GUID_HOB_DATA(Hob), First_);
  VOID *Next = GetNextGuidHob(&kFirstGuid, GET_NEXT_HOB(Hob));
  ASSERT_NE(Next, nullptr);
  EXPECT_EQ(GET_GUID_HOB_DATA(Next), Again_);
  EXPECT_STREQ((const char *)GET_GUID_HOB_DATA(Next), "three");
  EXPECT_EQ(GetNextGuidHob(&kFirstGuid, GET_NEXT_HOB(Next)), nullptr);

  Hob = GetFirstGuidHob(&kSecondGuid);
  ASSERT_NE(Hob, nullptr);
  EXPECT_EQ(GET_GUID_HOB_DATA(Hob), Second_);
  EXPECT_EQ(GetFirstGuidHob(&kMissingGuid), nullptr);
}

// A hand-built list: a GUID HOB, then a HOB whose length is shorter than its header, then the GUID sought.
TEST_F(HobLibTest, DamagedHobEndsTheWalk) {
  // UINT64 elements keep the headers 8-byte aligned. The records fill 24 + 8 + 24 + 8 = 64 of the
  // 128 bytes.
  std::vector<UINT64> Storage(16, 0);
  UINT8 *Raw = (UINT8 *)Storage.data();
  auto *Guid = (EFI_HOB_GUID_TYPE *)Raw;
  Guid->Header = {EFI_HOB_TYPE_GUID_EXTENSION, (UINT16)sizeof(EFI_HOB_GUID_TYPE), 0};
  Guid->Name = kSecondGuid;
  auto *Broken = (EFI_HOB_GENERIC_HEADER *)(Raw + sizeof(EFI_HOB_GUID_TYPE));
  *Broken = {EFI_HOB_TYPE_CPU, 0, 0};
  // It starts right behind the broken header, at offset 32, so a walk that merely skipped 8 bytes
  // would find it.
  auto *Sought = (EFI_HOB_GUID_TYPE *)(Raw + sizeof(EFI_HOB_GUID_TYPE) + 8);
  Sought->Header = {EFI_HOB_TYPE_GUID_EXTENSION, (UINT16)sizeof(EFI_HOB_GUID_TYPE), 0};
  Sought->Name = kFirstGuid;
  auto *End = (EFI_HOB_GENERIC_HEADER *)(Raw + 2 * sizeof(EFI_HOB_GUID_TYPE) + 8);
  *End = {EFI_HOB_TYPE_END_OF_HOB_LIST, (UINT16)sizeof(EFI_HOB_GENERIC_HEADER), 0};

  EXPECT_EQ(GetNextGuidHob(&kSecondGuid, Raw), Raw);
  EXPECT_EQ(GetNextGuidHob(&kFirstGuid, Raw), nullptr);
  // The length is checked before the type, so even a damaged HOB of the wanted type is not
  // returned.
  EXPECT_EQ(GetNextHob(EFI_HOB_TYPE_CPU, Raw), nullptr);
  EXPECT_NE(Phone_.Serial().find("HOB list damaged"), std::string::npos) << Phone_.Serial();
}

}  // namespace
