// ResetSystem: the reset type and data in the boot's outcome, the decoding of damaged reset data, and the
// failure injection that makes it return.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Phone.h"
#include "Reset.h"
#include "TestProfiles.h"

namespace korsim {
namespace {

// A NUL-terminated UTF-16 string followed by `binary`.
std::vector<uint8_t> ResetData(const std::u16string &text, std::vector<uint8_t> binary = {}) {
  // One extra character makes room for the NUL, which c_str() supplies: u"again" takes 12 bytes,
  // and the binary data follows straight after it.
  std::vector<uint8_t> data((text.size() + 1) * 2);
  std::memcpy(data.data(), text.c_str(), data.size());
  data.insert(data.end(), binary.begin(), binary.end());
  return data;
}

// Ending the boot exits the process, so each case runs in a child process, where the exit code and
// the line on stderr are checked.
TEST(ResetDeathTest, TheOutcomeShowsTheTypeTheStringAndTheBinaryData) {
  struct Case {
    EFI_RESET_TYPE type;
    EFI_STATUS status;
    std::vector<uint8_t> data;
    int exit;
    const char *line;
  };
  // The lines are regular expressions inside C++ strings, so a literal backslash is written as
  // four and the parentheses are escaped. The status case shows that EFI_DEVICE_ERROR carries its
  // error bit, bit 63, into the text, and that U+2192 comes out as its three UTF-8 bytes.
  const Case cases[] = {
      {EfiResetCold, EFI_SUCCESS, {}, kExitReset, "korsim: reset: cold\n"},
      {EfiResetWarm, EFI_SUCCESS, ResetData(u"bootloader"), kExitReset, "korsim: reset: warm, data \"bootloader\"\n"},
      {EfiResetPlatformSpecific, EFI_SUCCESS, ResetData(u"ship \"mode\"", {0x01, 0x02, 0xA0}), kExitReset,
       "korsim: reset: platform specific, data \"ship \\\\\"mode\\\\\"\", binary 01 02 A0\n"},
      {EfiResetCold, EFI_DEVICE_ERROR, ResetData(u"thermal \x2192 hot"), kExitReset,
       "korsim: reset: cold, status 0x8000000000000007, data \"thermal \xE2\x86\x92 hot\"\n"},
      {EfiResetShutdown, EFI_SUCCESS, ResetData(u"battery"), kExitPoweredOff,
       "korsim: powered off: ResetSystem \\(shutdown, data \"battery\"\\)\n"},
  };
  for (const Case &c : cases) {
    EXPECT_EXIT(
        {
          Phone phone(testing::BarePhone());
          phone.SetOutcomeStream(stderr);
          std::vector<uint8_t> data = c.data;
          phone.SystemTable()->RuntimeServices->ResetSystem(c.type, c.status, data.size(),
                                                             data.empty() ? nullptr : data.data());
        },
        ::testing::ExitedWithCode(c.exit), c.line);
  }
}

// The hook prints to stderr, the stream EXPECT_EXIT matches. That its line appears proves the hook
// runs before the process exits, with the decoded fields already filled in.
TEST(ResetDeathTest, TheEndHooksSeeTheResetInTheOutcome) {
  EXPECT_EXIT(
      {
        Phone phone(testing::BarePhone());
        phone.SetOutcomeStream(stderr);
        phone.OnEnd([](const Outcome &o) {
          std::fprintf(stderr, "type=%s text=%s binary=%zu status=%llu\n", o.resetType.c_str(), o.resetText.c_str(),
                       o.resetBinary.size(), static_cast<unsigned long long>(o.resetStatus));
        });
        std::vector<uint8_t> data = ResetData(u"recovery", {9, 9, 9, 9});
        phone.SystemTable()->RuntimeServices->ResetSystem(EfiResetWarm, EFI_SUCCESS, data.size(), data.data());
      },
      ::testing::ExitedWithCode(kExitReset), "type=warm text=recovery binary=4 status=0\n");
}

TEST(ResetTest, DamagedResetDataIsKeptAsBinaryAndSaysWhy) {
  struct Case {
    std::vector<uint8_t> data;
    const char *detail;
  };
  // An odd size alone is no damage: {0, 0, 0xFF} has its NUL first, so the third byte is plain
  // binary data. Only an odd byte met before any NUL counts, as in {'o', 0, 'd'}. The pair 3D D8
  // 00 DE is U+1F600, while D800 before an 'x' has no partner and becomes U+FFFD.
  const Case cases[] = {
      {{'o', 0, 'k', 0, 0, 0}, "cold, data \"ok\""},
      {{0, 0}, "cold"},  // an empty string and nothing after it
      {{0, 0, 0xFF}, "cold, data \"\", binary FF"},
      {{'n', 0, 'o', 0}, "cold, the reset data holds no NUL-terminated string: 6E 00 6F 00"},
      {{'o', 0, 'd'}, "cold, the reset data's string has an odd size: 6F 00 64"},
      {{0}, "cold, the reset data's string has an odd size: 00"},
      {{0x3D, 0xD8, 0x00, 0xDE, 0, 0}, "cold, data \"\xF0\x9F\x98\x80\""},  // a surrogate pair
      {{0x00, 0xD8, 'x', 0, 0, 0}, "cold, data \"\xEF\xBF\xBDx\""},        // a lone surrogate
      {{0x07, 0, 0, 0}, "cold, data \"\\x07\""},
  };
  for (const Case &c : cases) {
    ResetCall call;
    // Copied to a buffer of exactly the data's size, so a read past it shows under the sanitizer.
    std::unique_ptr<uint8_t[]> exact(new uint8_t[c.data.size()]);
    std::memcpy(exact.get(), c.data.data(), c.data.size());
    DecodeResetData(exact.get(), c.data.size(), &call);
    EXPECT_EQ(ResetDetail(call), c.detail);
  }
}

TEST(ResetTest, AResetThatReturnsRecordsTheCallAndTheBootGoesOn) {
  Profile profile = testing::BarePhone();
  // The model copies this setting when it is constructed, so it has to be set before the Phone is
  // built.
  profile.Settings<ResetSettings>("reset").returns = true;
  Phone phone(profile);
  std::vector<uint8_t> data = ResetData(u"again", {0x42});
  phone.SystemTable()->RuntimeServices->ResetSystem(EfiResetCold, EFI_SUCCESS, data.size(), data.data());
  // A shutdown returns as well under this setting, and null data of size 0 decodes to an empty
  // text and no binary.
  phone.SystemTable()->RuntimeServices->ResetSystem(EfiResetShutdown, EFI_SUCCESS, 0, nullptr);
  Reset *reset = phone.FindModel<Reset>("reset");
  ASSERT_NE(reset, nullptr);
  // Stops the test on a wrong count, since the lines below index into the calls.
  ASSERT_EQ(reset->Calls().size(), 2u);
  EXPECT_EQ(reset->Calls()[0].text, "again");
  EXPECT_EQ(reset->Calls()[0].binary, std::vector<uint8_t>{0x42});
  EXPECT_EQ(reset->Calls()[1].type, EfiResetShutdown);
  // The change takes effect on the next call, with no need for a new Phone. The empty pattern
  // matches any output, so only the exit code is checked.
  reset->SetReturns(false);
  EXPECT_EXIT(phone.SystemTable()->RuntimeServices->ResetSystem(EfiResetWarm, EFI_SUCCESS, 0, nullptr),
              ::testing::ExitedWithCode(kExitReset), "");
}

}  // namespace
}  // namespace korsim
