// The earlier stages' boot configuration on the simulated phone: the cookie's bytes in shared IMEM and the eMMC
// boot indicator, as the profile describes them.
#include <Protocol/EmmcBootIndicator.h>
#include <gtest/gtest.h>

#include <cstring>

#include "BootConfig.h"
#include "Phone.h"
#include "TestProfiles.h"
#include "PlatformModel.h"
#include "EmmcIndicator.h"

namespace korsim {
namespace {

// Copies the four bytes instead of casting the pointer, because a cookie field may sit at an
// address not aligned for a 32-bit read.
uint32_t Word32(const uint8_t *at) {
  uint32_t value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

Profile Quiet() {
  return testing::BarePhone();
}

// Removes an existing entry before adding one, so the config ends with a single base address, or
// with none when value is null.
void SetBase(Profile &profile, const char *value) {
  std::erase_if(PlatformOf(profile).config, [](const auto &entry) { return entry.first == "SharedIMEMBaseAddr"; });
  if (value != nullptr) PlatformOf(profile).config.emplace_back("SharedIMEMBaseAddr", value);
}

TEST(BootConfig, TheCookieLiesInSharedImemWithTheProfilesFields) {
  Profile profile = Quiet();
  SetBase(profile, "342532096");  // 0x146AA000
  BootCookieOf(profile) = {true, 0x11223344, 9, 6};
  Phone phone(profile);
  // The pointer comes from the physical address, and the next check ties it to BootConfigCookie,
  // so the byte checks below read the very memory the phone maps there.
  auto *bytes = static_cast<const uint8_t *>(phone.PhysToPtr(0x146AA000));
  ASSERT_EQ(static_cast<const void *>(BootConfigCookie(phone)), bytes);
  EXPECT_EQ(Word32(bytes + 0), 0x11223344u);
  EXPECT_EQ(Word32(bytes + 4), 9u);
  EXPECT_EQ(Word32(bytes + 80), 6u);
  // Everything else, the two log positions included, is zero, up to the end of the 4 KiB window.
  for (size_t i = 8; i < kSharedImemWindowSize; i++) {
    // Bytes 80 to 83 hold the last cookie field, checked above as 6, and the loop starts at 8
    // because the first two words are set too.
    if (i >= 80 && i < 84) continue;
    ASSERT_EQ(bytes[i], 0u) << "byte " << i;
  }
}

TEST(BootConfig, SharedImemIsMappedWithoutACookieAndNotAtAllWithoutTheKey) {
  Profile absent = Quiet();
  BootCookieOf(absent).present = false;
  {
    Phone phone(absent);
    HostBootCookie *cookie = BootConfigCookie(phone);
    ASSERT_NE(cookie, nullptr);
    EXPECT_EQ(cookie->magic, 0u);
    EXPECT_EQ(cookie->bootDevice, 0u);
  }
  // A missing key, a zero and text that is not a number must each leave the phone with no cookie
  // pointer.
  for (const char *base : {static_cast<const char *>(nullptr), "0", "imem"}) {
    Profile profile = Quiet();
    SetBase(profile, base);
    Phone phone(profile);
    EXPECT_EQ(BootConfigCookie(phone), nullptr) << (base ? base : "no key");
  }
}

TEST(BootConfig, ACookieInsideAProfileRegionIsWrittenIntoThatRegion) {
  Profile profile = Quiet();
  SetBase(profile, "0x146AA100");
  PlatformOf(profile).regions.push_back({"Shared IMEM", 0x146AA000, 0x2000, ""});
  Phone phone(profile);
  auto *region = static_cast<uint8_t *>(phone.PhysToPtr(0x146AA000));
  // The region starts at 0x146AA000 and the base is 0x146AA100, so the cookie begins 0x100 bytes
  // in and its last checked field lies at 0x150.
  EXPECT_EQ(Word32(region + 0x100), 0xC1F8DB40u);
  EXPECT_EQ(Word32(region + 0x100 + 80), 8u);
}

TEST(BootConfig, TheEmmcIndicatorIsInstalledOnAHandleOfItsOwnWhenAsked) {
  for (bool indicator : {false, true}) {
    Profile profile = Quiet();
    EmmcIndicatorOf(profile) = indicator;
    Phone phone(profile);
    EFI_GUID guid = EMMC_BOOT_INDICATOR_PROTOCOL_GUID;
    std::vector<EFI_HANDLE> handles = phone.core().HandlesWith(guid);
    ASSERT_EQ(handles.size(), indicator ? 1u : 0u);
    if (!indicator) continue;
    EXPECT_NE(handles[0], phone.PhoneHandle());
    auto *protocol = static_cast<EMMC_BOOT_INDICATOR_PROTOCOL *>(phone.Locate(guid));
    ASSERT_NE(protocol, nullptr);
    EXPECT_EQ(protocol->Revision, static_cast<UINT64>(EMMC_BOOT_INDICATOR_PROTOCOL_REVISION));
  }
}

}  // namespace
}  // namespace korsim
