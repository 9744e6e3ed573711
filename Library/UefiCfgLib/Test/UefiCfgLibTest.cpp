// Configuration reads bind the registry's "UEFI Config Lib" lazily and keep trying while it is missing.
#include <gtest/gtest.h>

#include <Library/LibReg.h>
#include <Library/UefiCfgLib.h>

#include "ImageLibraries.h"
#include "Phone.h"
#include "TestProfiles.h"
#include "PlatformModel.h"

namespace korsim {
namespace {

std::unique_ptr<Phone> StartPhone(bool registry) {
  Profile profile = testing::BarePhone();
  PlatformOf(profile).registry = registry;
  PlatformOf(profile).config = {{"SharedIMEMBaseAddr", "0x146AA000"}, {"Big", "0x123456789"}, {"DefaultChargerApp", "Trickleden"}};
  PlatformOf(profile).regions = {{"UART Log Buffer", 0x9FF00000, 0x10000, ""}};
  auto phone = std::make_unique<Phone>(profile);
  testing::BindImageLibraries(*phone);
  return phone;
}

// One test, in order: the library binds once per image, so the unbound case must come first.
TEST(UefiCfgLib, UnboundUntilARegistryAppearsThenBoundForGood) {
  {
    auto phone = StartPhone(false);
    EXPECT_EQ(GetLibRegistry(), nullptr);
    UINT32 value = 0xAAAA;
    for (int call = 0; call < 2; call++) {
      EXPECT_EQ(GetConfigValue((CHAR8 *)"SharedIMEMBaseAddr", &value), EFI_NOT_READY);
    }
    EXPECT_EQ(value, 0xAAAAu) << "nothing is written while unbound";
    EXPECT_EQ(LoadUefiCfgLib(), EFI_NOT_READY);
    MemRegionInfo region{};
    EXPECT_EQ(GetMemRegionInfoByName((CHAR8 *)"UART Log Buffer", &region), EFI_NOT_READY);
  }
  // A new HOB list with a registry: the next call binds.
  auto phone = StartPhone(true);
  ASSERT_NE(GetLibRegistry(), nullptr);
  UINT32 value = 0;
  EXPECT_EQ(GetConfigValue((CHAR8 *)"SharedIMEMBaseAddr", &value), EFI_SUCCESS);
  EXPECT_EQ(value, 0x146AA000u);
  UINT64 value64 = 0;
  EXPECT_EQ(GetConfigValue64((CHAR8 *)"SharedIMEMBaseAddr", &value64), EFI_SUCCESS);
  EXPECT_EQ(value64, 0x146AA000u);
  EXPECT_EQ(GetConfigValue64((CHAR8 *)"Big", &value64), EFI_SUCCESS);
  EXPECT_EQ(value64, 0x123456789u);
  // An unknown key is the library's own status, passed back unchanged.
  EXPECT_EQ(GetConfigValue((CHAR8 *)"NoSuchKey", &value), EFI_NOT_FOUND);

  CHAR8 text[16];
  UINTN size = sizeof(text);
  EXPECT_EQ(GetConfigString((CHAR8 *)"DefaultChargerApp", text, &size), EFI_SUCCESS);
  EXPECT_STREQ(text, "Trickleden");
  size = 4;
  EXPECT_EQ(GetConfigString((CHAR8 *)"DefaultChargerApp", text, &size), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 11u);

  MemRegionInfo region{};
  EXPECT_EQ(GetMemRegionInfoByName((CHAR8 *)"UART Log Buffer", &region), EFI_SUCCESS);
  EXPECT_EQ(region.MemBase, 0x9FF00000u);
  EXPECT_EQ(region.MemSize, 0x10000u);
  EXPECT_EQ(std::count(phone->platform().LibraryRequests().begin(), phone->platform().LibraryRequests().end(),
                       std::string("UEFI Config Lib")),
            1)
      << "bound once, then used";
}

}  // namespace
}  // namespace korsim
