// The TLMM GPIO protocol of the simulated phone: its electrical model of the straps on the virtual clock, its
// failure hook and call record, and the profile's [gpio] section.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "Gpio.h"
#include "OutsideTools.h"
#include "Phone.h"
#include "TestProfiles.h"

namespace korsim {
namespace {

// The electrical tests share this one pin. The bare phone's board straps 84 and 85 and leaves 12
// open, so a test meets just the network it puts there itself.
constexpr uint32_t kPin = 12;
constexpr uint32_t kBase = kPin << TLMM_GPIO_NUMBER_SHIFT;
// With no bits beside the pin number the word means an input without pull, so reading with it
// neither charges nor drains the network.
constexpr uint32_t kInput = kBase;
constexpr uint32_t kPullUp = kBase | (TLMM_GPIO_PULL_UP << TLMM_GPIO_PULL_SHIFT);
constexpr uint32_t kPullDown = kBase | (TLMM_GPIO_PULL_DOWN << TLMM_GPIO_PULL_SHIFT);
constexpr uint32_t kOutput = kBase | TLMM_GPIO_OUTPUT;
// The preset bit makes ConfigGpio itself drive the pin high, with no GpioOut needed to start it.
constexpr uint32_t kOutputHigh = kOutput | TLMM_GPIO_OUTPUT_PRESET | TLMM_GPIO_OUTPUT_HIGH;

// Builds a new phone, and with it a new virtual clock, for each test. Networks charge and drain
// only as Wait moves that clock; the protocol calls themselves leave its microseconds where they
// are, which lets the tests place reads a few microseconds on either side of a threshold.
class GpioModelTest : public ::testing::Test {
 protected:
  GpioModelTest() : phone_(testing::BarePhone()) {}
  TLMM_GPIO_PROTOCOL *Tlmm() { return static_cast<TLMM_GPIO_PROTOCOL *>(phone_.Locate(gTlmmGpioProtocolGuid)); }
  TlmmGpioModel &Model() { return *PhoneTlmmGpio(phone_); }
  // SetStrap settles the pin anew, so a second Strap within one test is free of the charge the
  // first network left behind.
  void Strap(const char *network, uint64_t ohms = 0, uint64_t picofarads = 0) {
    Model().SetStrap({kPin, network, ohms, picofarads});
  }
  // The level read through the protocol with the given input configuration (configured first).
  uint32_t Read(uint32_t config) {
    EXPECT_EQ(Tlmm()->ConfigGpio(config, TLMM_GPIO_ENABLE), EFI_SUCCESS);
    // 7 is neither of the two levels, so a call that reports success without writing shows up in
    // the caller's comparison.
    UINT32 value = 7;
    EXPECT_EQ(Tlmm()->GpioIn(config, &value), EFI_SUCCESS);
    return value;
  }
  void Wait(uint64_t us) { phone_.clock().AdvanceMicroseconds(us); }
  // The pin stays an output afterwards, so a following Wait counts as drive time until a Read with
  // an input configuration releases it. A failed ASSERT leaves just this helper; the calling test
  // goes on.
  void Drive(uint32_t level) {
    ASSERT_EQ(Tlmm()->ConfigGpio(kOutput, TLMM_GPIO_ENABLE), EFI_SUCCESS);
    ASSERT_EQ(Tlmm()->GpioOut(kOutput, level), EFI_SUCCESS);
  }

  Phone phone_;
};

TEST_F(GpioModelTest, TheBuiltInBoardStrapsTheHardwareIdPins) {
  TLMM_GPIO_PROTOCOL *tlmm = Tlmm();
  ASSERT_NE(tlmm, nullptr);
  EXPECT_EQ(tlmm->Revision, TLMM_GPIO_PROTOCOL_REVISION);
  EXPECT_EQ(GpioOf(phone_.profile()).straps,
            (std::vector<GpioStrap>{{84, "rc-supply", 10000, 330000}, {85, "rc-ground", 10000, 1000000}}));
  // 10 kOhm x 330 nF is 3.3 ms, times ln 2 about 2287 us, which lies between 920 and 3320 us: the
  // third rc-supply window, K.
  EXPECT_EQ(StrapForLetter(84, 'K'), GpioOf(phone_.profile()).straps[0]);
  // 10 kOhm x 1 uF is 10 ms, times ln 2 about 6931 us, which lies between 3320 and 12120 us: the
  // last rc-ground window, H.
  EXPECT_EQ(StrapForLetter(85, 'H'), GpioOf(phone_.profile()).straps[1]);
  EXPECT_THROW(StrapForLetter(1, 'Q'), std::invalid_argument);
}

TEST_F(GpioModelTest, TiesOverpowerThePullsAndAnOpenPinFollowsThem) {
  Strap("high");
  // The 1 kOhm tie against the 30 kOhm pull-down divides to 30/31 of the supply, about 0.97, so
  // the pull cannot bring the pin under 0.5. The low tie below mirrors this at 1/31, about 0.03.
  EXPECT_EQ(Read(kPullDown), 1u);
  Strap("low");
  EXPECT_EQ(Read(kPullUp), 0u);
  Strap("open");
  EXPECT_EQ(Read(kPullUp), 0u) << "the pad's capacitance needs a moment";
  // 30 kOhm x 10 pF is 0.3 us, so 5 us are more than sixteen time constants and the pad is as good
  // as full.
  Wait(5);
  EXPECT_EQ(Read(kPullUp), 1u);
  // Turning the pull round changes the configuration, not the charge: the pad still reads high
  // until the next Wait lets it drain.
  EXPECT_EQ(Read(kPullDown), 1u);
  Wait(5);
  EXPECT_EQ(Read(kPullDown), 0u);
  EXPECT_EQ(Read(kInput), 0u);
  Wait(100000);
  EXPECT_EQ(Read(kInput), 0u) << "without a pull the level stays";
  EXPECT_EQ(Model().Level(99), 0.0) << "a pin the profile does not name is open and empty";
}

TEST_F(GpioModelTest, ACapacitanceAtThePinFollowsTheDriverAndThenItsResistor) {
  Strap("rc-ground", 10000, 100000);  // 1 ms: the threshold is crossed 693 us after release
  // The driver sets the capacitance at the pin to full without any Wait, because no resistor lies
  // between them.
  Drive(1);
  // Read configures the output again without the preset bit, and the level set by GpioOut survives
  // that.
  EXPECT_EQ(Read(kOutput), 1u) << "an output reads what it drives";
  EXPECT_EQ(Read(kInput), 1u) << "released at once at the driven level";
  // After 690 us the level is e^-0.69, about 0.502, and still high; 6 us later it is about 0.499
  // and low. The two reads thus pin the crossing down to a 6 us span.
  Wait(690);
  EXPECT_EQ(Read(kInput), 1u);
  Wait(6);
  EXPECT_EQ(Read(kInput), 0u);
  Strap("rc-supply", 10000, 100000);
  EXPECT_EQ(Read(kInput), 1u) << "settled full";
  // The mirror case: driving low empties the capacitance at once, and the resistor to the supply
  // refills it to about 0.498 after 690 us and 0.501 after 696 us.
  Drive(0);
  EXPECT_EQ(Read(kInput), 0u);
  Wait(690);
  EXPECT_EQ(Read(kInput), 0u);
  Wait(6);
  EXPECT_EQ(Read(kInput), 1u);
}

TEST_F(GpioModelTest, ASeriesNetworkChargesOnlyWhileDrivenAndKeepsItsCharge) {
  Strap("rc-series", 1000, 1000000);  // 1 ms through the resistor: 693 us of drive cross the threshold
  ASSERT_EQ(Tlmm()->ConfigGpio(kOutputHigh, TLMM_GPIO_ENABLE), EFI_SUCCESS) << "the preset level drives at once";
  // 400 us of drive charge the capacitor to 1 - e^-0.4, about 0.33. The Read that follows also
  // ends the drive, since it makes the pin an input.
  Wait(400);
  EXPECT_EQ(Read(kInput), 0u);
  Wait(10000);
  EXPECT_EQ(Read(kInput), 0u) << "released, the capacitance holds";
  Drive(1);
  // Drive time adds up across the pause: 400 + 280 us give about 0.493, just short of the
  // threshold.
  Wait(280);
  EXPECT_EQ(Read(kInput), 0u) << "680 us of drive";
  // The last Read released the pin, so it must be driven again for the final 20 us; 700 us in
  // total give about 0.503.
  Drive(1);
  Wait(20);
  EXPECT_EQ(Read(kInput), 1u) << "700 us of drive";
  Wait(50000);
  EXPECT_EQ(Read(kInput), 1u);
  EXPECT_GT(Model().Level(kPin), 0.5);
  // The bounds show that the charge stopped at about 0.503 and did not creep on during the 50 ms
  // as an input.
  EXPECT_LT(Model().Level(kPin), 0.51);
}

TEST_F(GpioModelTest, CallsAreRecordedWithTheirTimeAndCanBeMadeToFail) {
  Strap("high");
  // Starts the record empty, so the list compared below holds this test's own calls and nothing
  // earlier.
  Model().ClearCalls();
  Wait(3);
  Model().failWith = [](const TlmmCall &call) { return call.op == TlmmOp::In ? EFI_DEVICE_ERROR : EFI_SUCCESS; };
  UINT32 value = 7;
  EXPECT_EQ(Tlmm()->ConfigGpio(kPullDown, TLMM_GPIO_ENABLE), EFI_SUCCESS);
  EXPECT_EQ(Tlmm()->GpioIn(kPullDown, &value), EFI_DEVICE_ERROR);
  EXPECT_EQ(value, 7u) << "a failed read writes nothing";
  // Replaces the first hook, so reads succeed again while configuration fails.
  Model().failWith = [](const TlmmCall &call) { return call.op == TlmmOp::Config ? EFI_DEVICE_ERROR : EFI_SUCCESS; };
  EXPECT_EQ(Tlmm()->ConfigGpio(kOutput, TLMM_GPIO_ENABLE), EFI_DEVICE_ERROR);
  EXPECT_EQ(Tlmm()->GpioIn(kPullDown, &value), EFI_SUCCESS);
  EXPECT_EQ(value, 1u) << "the failed configuration changed nothing: still an input with its pull-down";
  EXPECT_EQ(Tlmm()->GpioIn(kPullDown, nullptr), EFI_INVALID_PARAMETER);
  // One time serves for all five expected entries because no Wait lies between the calls. It is
  // counted from the clock's base, as the record does.
  uint64_t at = phone_.clock().TicksToMicroseconds(phone_.clock().Now() - phone_.clock().Base());
  // Failed calls are recorded too, with the status the caller got. A failed read has value 0 here,
  // although the caller's variable kept its 7.
  EXPECT_EQ(Model().Calls(), (std::vector<TlmmCall>{{TlmmOp::Config, kPullDown, 1, at, EFI_SUCCESS},
                                                   {TlmmOp::In, kPullDown, 0, at, EFI_DEVICE_ERROR},
                                                   {TlmmOp::Config, kOutput, 1, at, EFI_DEVICE_ERROR},
                                                   {TlmmOp::In, kPullDown, 1, at, EFI_SUCCESS},
                                                   {TlmmOp::In, kPullDown, 0, at, EFI_INVALID_PARAMETER}}));
  // The hook still refuses Config, so this success shows that the inactive configuration reaches
  // it as a different operation.
  EXPECT_EQ(Tlmm()->ConfigGpioInactive(kInput, TLMM_GPIO_ENABLE), EFI_SUCCESS);
}

TEST(GpioModelProfile, APhoneWithoutTheProtocolHasNone) {
  Profile profile = testing::BarePhone();
  // The switch has to be off before the Phone is built, because the protocol is installed during
  // construction.
  GpioOf(profile).tlmm = false;
  Phone phone(profile);
  EXPECT_EQ(phone.Locate(gTlmmGpioProtocolGuid), nullptr);
  EXPECT_EQ(PhoneTlmmGpio(phone), nullptr);
}

// Empties the directory first, since the loop over bad straps asks for the same name again and
// must not find the previous case's profile.
std::filesystem::path FreshDir(const std::string &name) {
  std::filesystem::path dir = testing::TempFile("GpioModelTest", name);
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

std::string ReadText(const std::filesystem::path &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(GpioModelProfile, TheSectionIsReadWrittenAndReadBack) {
  std::filesystem::path dir = FreshDir("roundtrip");
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before Load opens it. The pins are out of order on purpose: the parsed list must come back
  // sorted.
  std::ofstream(dir / Profile::kFileName) << "[gpio]\ntlmm = false\n85 = rc-series 1.5k 4.7u\n84 = high\n"
                                             "7 = rc-ground 2200 0.000000047\n1023 = open\n";
  std::string error;
  std::optional<Profile> p = Profile::Load(dir, &error);
  ASSERT_TRUE(p.has_value()) << error;
  EXPECT_FALSE(GpioOf(*p).tlmm);
  // Values become whole ohms and picofarads: 1.5k is 1500, 4.7u is 4700000 pF, and a capacitance
  // without a suffix is in farads, so 0.000000047 is 47000 pF.
  EXPECT_EQ(GpioOf(*p).straps, (std::vector<GpioStrap>{{7, "rc-ground", 2200, 47000},
                                                             {84, "high", 0, 0},
                                                             {85, "rc-series", 1500, 4700000},
                                                             {1023, "open", 0, 0}}));
  std::filesystem::path out = FreshDir("written");
  ASSERT_TRUE(p->Save(out, &error)) << error;
  std::string text = ReadText(out / Profile::kFileName);
  // Values are written as whole numbers with the largest unit that allows it: 4700000 pF becomes
  // 4700n, not 4.7u, and 1500 ohms stay 1500.
  EXPECT_NE(text.find("[gpio]\ntlmm = false\n7 = rc-ground 2200 47n\n84 = high\n85 = rc-series 1500 4700n\n"
                      "1023 = open\n"),
            std::string::npos)
      << text;
  std::optional<Profile> again = Profile::Load(out, &error);
  ASSERT_TRUE(again.has_value()) << error;
  EXPECT_EQ(*again, *p);

  std::filesystem::path builtin = FreshDir("builtin");
  ASSERT_TRUE(Profile::BuiltinDefault().Save(builtin, &error)) << error;
  EXPECT_NE(ReadText(builtin / Profile::kFileName).find("[gpio]\ntlmm = true\n84 = rc-supply 10k 330n\n"
                                                          "85 = rc-ground 10k 1u\n"),
            std::string::npos);
  std::optional<Profile> loaded = Profile::Load(builtin, &error);
  ASSERT_TRUE(loaded.has_value()) << error;
  EXPECT_EQ(GpioOf(*loaded), GpioOf(Profile::BuiltinDefault()));
}

TEST(GpioModelProfile, BadStrapsAreRefusedWithTheirLine) {
  const std::pair<const char *, const char *> cases[] = {
      {"84 = rc-ground 10k", "profile.ini:2: GPIO 84: rc-ground takes R and C"},
      {"84 = rc-ground 10k 1n 2", "profile.ini:2: GPIO 84: rc-ground takes R and C"},
      {"84 = high 1k", "profile.ini:2: GPIO 84: high takes no values"},
      {"84 = wire", "profile.ini:2: GPIO 84: network must be high, low, open, rc-ground, rc-supply or rc-series"},
      {"1024 = high", "profile.ini:2: expected tlmm or a GPIO number 0 to 1023, not '1024'"},
      {"pin = high", "profile.ini:2: expected tlmm or a GPIO number 0 to 1023, not 'pin'"},
      {"84 = rc-ground 1.5 1n", "profile.ini:2: GPIO 84: bad resistance '1.5' (whole ohms, k or M)"},
      {"84 = rc-ground 0 1n", "profile.ini:2: GPIO 84: bad resistance '0' (whole ohms, k or M)"},
      {"84 = rc-ground 1k 0.5p", "profile.ini:2: GPIO 84: bad capacitance '0.5p' (whole picofarads, p, n or u)"},
      {"84 = rc-ground 1k 1x", "profile.ini:2: GPIO 84: bad capacitance '1x' (whole picofarads, p, n or u)"},
      {"tlmm = maybe", "profile.ini:2: expected true or false for tlmm"},
  };
  for (const auto &[line, message] : cases) {
    std::filesystem::path dir = FreshDir("bad");
    std::ofstream(dir / Profile::kFileName) << "[gpio]\n" << line << "\n";
    std::string error;
    EXPECT_FALSE(Profile::Load(dir, &error).has_value()) << line;
    EXPECT_EQ(error, message) << line;
  }
  Profile p = testing::BarePhone();
  // A strap set in code never passes the parser, so Save has to refuse the zero resistance itself;
  // its message names the pin, there being no line to name.
  GpioOf(p).straps.push_back({90, "rc-ground", 0, 1000});
  std::string error;
  EXPECT_FALSE(p.Save(FreshDir("unwritable"), &error));
  EXPECT_EQ(error, "GPIO 90 cannot be written (bad or duplicate number, network or values)");
}

}  // namespace
}  // namespace korsim
