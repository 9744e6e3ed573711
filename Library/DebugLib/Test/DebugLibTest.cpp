// Messages pass the build mask to be formatted and the output mask to reach the serial port; an assertion
// reports, flushes, prints its line and switches the phone off.
#include <gtest/gtest.h>

#include <Library/DebugLib.h>
#include <Protocol/StatusCode.h>

#include "ImageLibraries.h"
#include "Phone.h"
#include "TestProfiles.h"

namespace korsim {
namespace {

// Drives the debug library on a simulated phone and compares the serial text, the recorded port
// events and the status-code reports. The constructor binds the library to a fresh phone before
// each test body, so output from one test cannot reach the next. The assertion test needs a child
// process, because a failed ASSERT ends by switching the phone off.
class DebugLibTest : public ::testing::Test {
 protected:
  DebugLibTest() : phone_(testing::BarePhone()) { testing::BindImageLibraries(phone_); }
  Phone phone_;
};

TEST_F(DebugLibTest, LevelsReachTheSerialPortOnlyThroughBothMasks) {
  struct Case {
    UINTN level;
    bool printed;
  } cases[] = {
      {DEBUG_ERROR, true},     {DEBUG_WARN, true},        {0x80000044, true}, {DEBUG_ALL, true},
      {DEBUG_INFO, false},     {DEBUG_VERBOSE, false},    {DEBUG_LOAD, false}, {DEBUG_BM, true},
      {DEBUG_EVENT, false},    {DEBUG_INIT, false},
  };
  for (const Case &c : cases) {
    phone_.platform().ClearSerial();
    DEBUG((c.level, "level %x says %a\n", (UINT32)c.level, "hello"));
    char expected[64];
    // The firmware formatter writes %x with uppercase digits, hence %X on the host side.
    std::snprintf(expected, sizeof(expected), "level %X says hello\n", static_cast<unsigned>(c.level));
    EXPECT_EQ(phone_.Serial(), c.printed ? std::string(expected) : std::string()) << std::hex << c.level;
  }
}

TEST_F(DebugLibTest, OneMessageIsOneWriteCutToTheBuffer) {
  std::string longText(600, 'x');
  DEBUG((DEBUG_ERROR, "%a", longText.c_str()));
  // The 600 characters shrink to 511 because the terminator takes the buffer's last byte, and the
  // write length leaves it out.
  EXPECT_EQ(phone_.Serial(), std::string(511, 'x'));
  ASSERT_EQ(phone_.platform().SerialEvents().size(), 1u);
  EXPECT_EQ(phone_.platform().SerialEvents()[0], "write:511");
}

TEST_F(DebugLibTest, NothingIsFormattedBelowTheBuildMask) {
  EXPECT_FALSE(DebugPrintLevelEnabled(DEBUG_INFO));
  EXPECT_FALSE(DebugPrintLevelEnabled(DEBUG_VERBOSE));
  // DEBUG_LOAD passes here yet prints nothing in the level table: it is formatted, then held back
  // by the output mask.
  EXPECT_TRUE(DebugPrintLevelEnabled(DEBUG_LOAD));
  EXPECT_TRUE(DebugPrintLevelEnabled(DEBUG_ERROR));
}

// clang-format off
void Fire() { ASSERT(1 + 1 == 3); } constexpr int kFireLine = __LINE__;
// clang-format on

// The child prints what the serial port and the status-code protocol saw before the phone went off.
void AssertAndReport(Phone &phone) {
  // Must be registered before Fire, which does not return; stderr is the stream EXPECT_EXIT
  // matches.
  phone.OnEnd([&phone](const Outcome &) {
    for (const std::string &event : phone.platform().SerialEvents()) {
      std::fprintf(stderr, "[%s]", event.c_str());
    }
    for (const auto &report : phone.statusCodes().Reports()) {
      std::fprintf(stderr, "{%x %x}", report.type, report.value);
    }
    std::fprintf(stderr, "\n%s", phone.Serial().c_str());
  });
  Fire();
}

TEST_F(DebugLibTest, AssertionReportsFlushesPrintsAndPowersOff) {
  const int line = kFireLine;
  // The type 90000002 is EFI_ERROR_UNRECOVERED combined with EFI_ERROR_CODE. Braces, dots and plus
  // signs are escaped because the text is used as a regular expression.
  std::string expected = "\\{90000002 3050007\\}\n"
                         "ASSERT Library/DebugLib/Test/DebugLibTest\\.cpp \\+" +
                         std::to_string(line) + ": 1 \\+ 1 == 3\n"
                         "korsim: powered off: ASSERT Library/DebugLib/Test/DebugLibTest\\.cpp \\+" +
                         std::to_string(line) + ": 1 \\+ 1 == 3";
  // The events must appear in this order, so pending output is flushed before the port is
  // reconfigured and the assert line written.
  EXPECT_EXIT(AssertAndReport(phone_), ::testing::ExitedWithCode(kExitPoweredOff),
              "\\[flush\\]\\[control:3,1\\]\\[write:[0-9]+\\]" + expected);
}

}  // namespace
}  // namespace korsim
