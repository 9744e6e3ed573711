// The boot-flags client against the real Flagpost image: it binds once, at the first use, forwards to the
// service, formats extras into 127 characters and folds sponsor errors into -1; without the service the
// first query stops the image.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include <Library/BootFlagsLib.h>

#include "ImageLibraries.h"
#include "Phone.h"
#include "TestProfiles.h"

namespace korsim {
namespace {

CHAR8 *T(const char *s) { return const_cast<CHAR8 *>(s); }

std::unique_ptr<Phone> QuietPhone() { return testing::StartBoundPhone(testing::BarePhone()); }

// ---------------------------------------------------------------------------------------------------
// Without the service. Each death test runs in a fresh child, where the library has not bound yet.

const char kMissingService[] =
    "korsim: powered off: ASSERT BootFlagsLib \\+[0-9]+: Status == 0 && mProtocol != \\(\\(void \\*\\) 0\\)";

TEST(BootFlagsLibDeathTest, EveryFunctionStopsTheImageWhenTheServiceIsMissing) {
  auto phone = QuietPhone();
  CHAR8 buffer[16];
  const std::pair<const char *, std::function<void()>> calls[] = {
      {"BootFlagsGetFlag", [] { BootFlagsGetFlag(BOOT_FLAG_BOOT_MODE, T("mode=fastboot"), FALSE); }},
      {"BootFlagsGetFlagExtras", [&] { BootFlagsGetFlagExtras(BOOT_FLAG_BOOT_MODE, NULL, buffer, sizeof(buffer)); }},
      {"BootFlagsAddFlagExtras", [] { BootFlagsAddFlagExtras(BOOT_FLAG_BOOT_MODE, T("x=%d"), 1); }},
      {"BootFlagsSetSponsor", [] { BootFlagsSetSponsor(BOOT_FLAG_BOOT_MODE, NULL, NULL, 0, NULL); }},
      {"BootFlagsGetProtocol", [] { BootFlagsGetProtocol(); }},
  };
  for (const auto &[name, call] : calls) {
    EXPECT_EXIT(call(), ::testing::ExitedWithCode(kExitPoweredOff), kMissingService) << name;
  }
}

TEST(BootFlagsLibDeathTest, AnInstalledNullInterfaceStopsTheImageToo) {
  auto phone = QuietPhone();
  EFI_HANDLE handle = NULL;
  ASSERT_EQ(phone->core().BootServices()->InstallProtocolInterface(&handle, &gKorBootFlagsProtocolGuid,
                                                                    EFI_NATIVE_INTERFACE, NULL),
            EFI_SUCCESS);
  EXPECT_EXIT(BootFlagsGetFlag(BOOT_FLAG_BOOT_MODE, NULL, FALSE), ::testing::ExitedWithCode(kExitPoweredOff),
              kMissingService);
}

// ---------------------------------------------------------------------------------------------------
// With Flagpost. One phone for the whole suite: the library keeps the interface of the first image it
// found, so the service must live as long as every test that uses it.

class BootFlagsLibTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    phone_ = QuietPhone();
    EFI_STATUS entry = EFI_LOAD_ERROR;
    ASSERT_EQ(phone_->RunImage("Flagpost", &entry), EFI_SUCCESS);
    ASSERT_EQ(entry, EFI_SUCCESS);
    phone_->core().ResetCalls();
  }
  static void TearDownTestSuite() {
    EXPECT_TRUE(phone_->memory().Errors().empty()) << ::testing::PrintToString(phone_->memory().Errors());
    phone_.reset();
  }
  void SetUp() override { ASSERT_NE(phone_, nullptr); }

  static KOR_BOOT_FLAGS_PROTOCOL *Service() {
    return static_cast<KOR_BOOT_FLAGS_PROTOCOL *>(phone_->Locate(gKorBootFlagsProtocolGuid));
  }
  // An evaluation of a flag without sponsors leaves its extras empty.
  static void ClearExtras(UINT32 index) { ASSERT_EQ(Service()->RefreshFlag(index), EFI_SUCCESS); }

  static std::unique_ptr<Phone> phone_;
};

std::unique_ptr<Phone> BootFlagsLibTest::phone_;

// A sponsor as Modegate writes one: answers TRUE and describes itself through the client.
BOOLEAN FastbootSponsor(UINT32 index, VOID *context) {
  ++*static_cast<int *>(context);
  BootFlagsAddFlagExtras(index, T("mode=%a, origin=%a"), "fastboot", "volume_down");
  return TRUE;
}

TEST_F(BootFlagsLibTest, BindsOnceAtTheFirstUseAndReachesTheRunningService) {
  const uint64_t before = phone_->core().Calls("LocateProtocol");
  EXPECT_LE(before, 1u);  // an earlier test of this process may have bound already
  int calls = 0;
  ASSERT_EQ(BootFlagsSetSponsor(BOOT_FLAG_BOOT_MODE, FastbootSponsor, &calls, BOOT_FLAG_SPONSOR_ADD, T("fb")), 0);
  EXPECT_EQ(calls, 1);  // the service evaluates at once
  EXPECT_TRUE(BootFlagsGetFlag(BOOT_FLAG_BOOT_MODE, T("mode=fastboot"), FALSE));
  EXPECT_FALSE(BootFlagsGetFlag(BOOT_FLAG_BOOT_MODE, T("mode=charger"), FALSE));
  CHAR8 buffer[32];
  EXPECT_EQ(BootFlagsGetFlagExtras(BOOT_FLAG_BOOT_MODE, T("origin"), buffer, sizeof(buffer)), buffer);
  EXPECT_STREQ(buffer, "volume_down");
  EXPECT_EQ(BootFlagsGetFlagExtras(BOOT_FLAG_BOOT_MODE, T("name"), buffer, sizeof(buffer)), nullptr);
  EXPECT_EQ(calls, 5);  // every query evaluates anew
  EXPECT_EQ(BootFlagsSetSponsor(BOOT_FLAG_BOOT_MODE, FastbootSponsor, NULL, BOOT_FLAG_SPONSOR_REMOVE, NULL), 0);
  EXPECT_FALSE(BootFlagsGetFlag(BOOT_FLAG_BOOT_MODE, T("mode=fastboot"), FALSE));

  EXPECT_EQ(BootFlagsGetProtocol(), Service());
  EXPECT_EQ(phone_->core().Calls("LocateProtocol"), 1u) << "located once, then kept";
}

TEST_F(BootFlagsLibTest, AddFlagExtrasFormatsIntoAtMost127Characters) {
  std::string repeated;  // "a,a,...,a,": 100 characters of a token the flag already holds
  for (int i = 0; i < 50; i++) {
    repeated += "a,";
  }
  const std::string tail(100, 'z');
  struct Case {
    const char *label;
    const char *before;  // extras the flag holds before the call
    std::function<CHAR8 *()> add;
    std::string expected;
  };
  const Case cases[] = {
      {"hex and string", "", [] { return BootFlagsAddFlagExtras(8, T("value=0x%x, name=%a"), 0x8000, "watchdog"); },
       "value=0x8000, name=watchdog"},
      {"NULL format adds the empty text", "k=1", [] { return BootFlagsAddFlagExtras(8, NULL); }, "k=1"},
      // 200 characters: 100 of tokens already held, then a 100-character token. The service drops the held
      // tokens, so only a cut made before the call leaves the new token at 27 characters.
      {"200 characters are cut to their first 127", "a",
       [&] { return BootFlagsAddFlagExtras(8, T("%a%a"), repeated.c_str(), tail.c_str()); },
       "a," + std::string(27, 'z')},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    ClearExtras(8);
    if (c.before[0] != '\0') {
      ASSERT_NE(Service()->AddFlagExtras(8, T(c.before)), nullptr);
    }
    CHAR8 *extras = c.add();
    ASSERT_NE(extras, nullptr);
    EXPECT_EQ(std::string(extras), c.expected);
  }
  // The service's own refusal comes back as it is.
  EXPECT_EQ(BootFlagsAddFlagExtras(BOOT_FLAG_COUNT, T("x=%d"), 1), nullptr);
}

BOOLEAN QuietSponsor(UINT32, VOID *) { return FALSE; }
BOOLEAN OtherSponsor(UINT32, VOID *) { return TRUE; }

TEST_F(BootFlagsLibTest, SetSponsorFoldsEveryErrorIntoMinusOne) {
  struct Case {
    const char *label;
    UINT32 index;
    BootFlagSponsorFn callback;
    UINT32 mode;
    INT32 expected;
  };
  const Case cases[] = {
      {"added", 11, QuietSponsor, BOOT_FLAG_SPONSOR_ADD, 0},
      {"same callback again (access denied)", 11, QuietSponsor, BOOT_FLAG_SPONSOR_ADD, -1},
      {"exclusive on a sponsored flag (access denied)", 11, OtherSponsor, BOOT_FLAG_SPONSOR_EXCLUSIVE, -1},
      {"removed", 11, QuietSponsor, BOOT_FLAG_SPONSOR_REMOVE, 0},
      {"removed again (not found)", 11, QuietSponsor, BOOT_FLAG_SPONSOR_REMOVE, -1},
      {"no callback (invalid parameter)", 11, NULL, BOOT_FLAG_SPONSOR_ADD, -1},
      {"unknown mode (unsupported)", 11, QuietSponsor, 7, -1},
      {"index out of range (invalid parameter)", BOOT_FLAG_COUNT, QuietSponsor, BOOT_FLAG_SPONSOR_ADD, -1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(BootFlagsSetSponsor(c.index, c.callback, NULL, c.mode, NULL), c.expected);
  }
}

}  // namespace
}  // namespace korsim
