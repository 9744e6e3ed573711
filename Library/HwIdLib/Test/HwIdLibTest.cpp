// The HWID client against a scripted HwIdProtocol: the constructor binds it (or reports it missing), and the three
// questions are forwarded to their slots with the provider's answers passed back untouched.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <Library/HwIdLib.h>

#include "FakeProvider.h"

namespace korsim {
namespace {

std::vector<std::string> gCalls;
CHAR8 gName[HWID_NAME_SIZE] = "kestra";
CHAR8 gRadio[HWID_RADIO_TEXT_SIZE] = "US";
bool gNoRadio = false;

CONST CHAR8 *FakeProductName() {
  gCalls.push_back("target_product_name");
  return gName;
}
UINT32 FakeHwRevNumber() {
  gCalls.push_back("GetHwRevNumber");
  return 0xB2BD;
}
CONST CHAR8 *FakeRadioOverride() {
  gCalls.push_back("GetRadioOverride");
  return gNoRadio ? nullptr : gRadio;
}

// Only the slots the library uses are filled: a call of any other slot would crash the test.
HwIdProtocol gFakeHwId = [] {
  HwIdProtocol p{};
  p.Revision = HW_ID_PROTOCOL_REVISION;
  p.target_product_name = FakeProductName;
  p.GetHwRevNumber = FakeHwRevNumber;
  p.GetRadioOverride = FakeRadioOverride;
  return p;
}();

class HwIdLibTest : public testing::FakeProviderTest<&gHwIdProtocolGuid, &gFakeHwId> {
 protected:
  void SetUp() override {
    FakeProviderTest::SetUp();
    gCalls.clear();
  }
};

TEST_F(HwIdLibTest, TheConstructorBindsTheProtocolAndTheQuestionsGoToItsSlots) {
  gHwIdProt = nullptr;
  ASSERT_EQ(HwIdLibConstructor(phone_->PhoneHandle(), phone_->SystemTable()), EFI_SUCCESS);
  EXPECT_EQ(gHwIdProt, &gFakeHwId);
  EXPECT_EQ(phone_->core().Calls("LocateProtocol"), 1u);
  EXPECT_EQ(HwIdGetProductName(), gName) << "the provider's buffer itself";
  EXPECT_EQ(HwIdGetHwRevNumber(), 0xB2BDu);
  EXPECT_EQ(HwIdGetRadioOverride(), gRadio);
  gNoRadio = true;
  EXPECT_EQ(HwIdGetRadioOverride(), nullptr);
  gNoRadio = false;
  EXPECT_EQ(gCalls, (std::vector<std::string>{"target_product_name", "GetHwRevNumber", "GetRadioOverride",
                                              "GetRadioOverride"}));
  EXPECT_EQ(phone_->core().Calls("LocateProtocol"), 1u) << "bound once, in the constructor";
  EXPECT_EQ(phone_->Serial(), "");
}

TEST(HwIdLibMissingTest, TheConstructorReportsAMissingProtocol) {
  auto phone = testing::StartBoundPhone(testing::BarePhone());
  gHwIdProt = nullptr;
  EXPECT_EQ(HwIdLibConstructor(phone->PhoneHandle(), phone->SystemTable()), EFI_NOT_FOUND);
  EXPECT_EQ(phone->Serial(), "Failed to locate Korvalin hwid protocol!\n");
}

TEST(HwIdLibDeathTest, AProtocolWithoutInterfaceStopsAtTheAssertion) {
  auto phone = testing::PhoneWithNullInterface(&gHwIdProtocolGuid);
  EXPECT_EXIT(HwIdLibConstructor(phone->PhoneHandle(), phone->SystemTable()),
              ::testing::ExitedWithCode(kExitPoweredOff), "korsim: powered off: ASSERT HwIdLib \\+[0-9]+: gHwIdProt");
}

}  // namespace
}  // namespace korsim
