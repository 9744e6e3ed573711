// The strap decoder against the simulated board: every strap gives its letter, the pin is driven and sampled at
// the times the decoding needs, and GPIO failures leave the letters unknown instead of inventing an identity.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "BoardmarkTesting.h"
#include "Gpio.h"
#include "ImageLibraries.h"
#include "TagvaultFixture.h"

#include "korvalin_id.h"

namespace korsim {
namespace {

constexpr uint32_t kPin = 40;
constexpr uint32_t kProductPin = 84;
constexpr uint32_t kHardwarePin = 85;

// One phone for the program: the decoder keeps the TLMM interface it located first, as it does in an image.
class HwIdDecoderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    phone_ = new testing::UtagPhone(testing::BarePhone(), nullptr, {});
    testing::BindImageLibraries(phone_->phone());
  }
  static void TearDownTestSuite() {
    delete phone_;
    phone_ = nullptr;
  }
  void SetUp() override {
    mTlmmGpio = NULL;
    mTlmmGpioLocated = FALSE;
    Tlmm().failWith = nullptr;
    Tlmm().ClearCalls();
    phone_->NewSerial();
  }
  static TlmmGpioModel &Tlmm() { return *PhoneTlmmGpio(phone_->phone()); }
  static void Strap(uint32_t gpio, char letter) { Tlmm().SetStrap(StrapForLetter(gpio, letter)); }

  static inline testing::UtagPhone *phone_ = nullptr;
};

// A network whose level crosses the input threshold `us` microseconds after it is released (or of drive).
GpioStrap Timed(const char *network, uint64_t ohms, double us) {
  double farads = us * 1e-6 / (static_cast<double>(ohms) * std::log(2.0));
  return GpioStrap{kPin, network, ohms, static_cast<uint64_t>(std::llround(farads * 1e12))};
}

TEST_F(HwIdDecoderTest, EveryLetterHasAStrapThatDecodesToIt) {
  for (char letter = 'A'; letter <= 'P'; letter++) {
    Strap(kPin, letter);
    BOOLEAN failed = TRUE;
    EXPECT_EQ(decoder_decode_checked(kPin, &failed), letter) << StrapForLetter(kPin, letter).network;
    EXPECT_FALSE(failed) << letter;
  }
  EXPECT_EQ(phone_->NewSerial(), "") << "a clean decode prints nothing";
}

// The decoder's sample points, seen from both sides: a level that crosses just before a sample is seen there, one
// that crosses just after is seen at the next. Discharge and rise times count from the release of the pin (exact:
// the driver sets the level at once); charge times are time driven, and a series network keeps a trace of charge
// from the earlier steps, so its edges are given 20 us of room. A supply network must not rise to the threshold
// during the 25 us of the pulled samples either (helped by the pull-up), or the pin reads as open.
TEST_F(HwIdDecoderTest, TimingWindowsEndAtTheSamplePoints) {
  struct Case {
    const char *network;
    uint64_t ohms;
    double us;
    char letter;
  };
  const Case cases[] = {
      {"rc-ground", 10000, 19, 'B'},  // already low when step 4 looks: a charge network that never charges
      {"rc-ground", 10000, 21, 'E'},     {"rc-ground", 10000, 219, 'E'},   {"rc-ground", 10000, 221, 'F'},
      {"rc-ground", 10000, 919, 'F'},    {"rc-ground", 10000, 921, 'G'},   {"rc-ground", 10000, 3319, 'G'},
      {"rc-ground", 10000, 3321, 'H'},   {"rc-ground", 10000, 12119, 'H'}, {"rc-ground", 10000, 12121, 'D'},
      {"rc-supply", 1000, 40, 'I'},      {"rc-supply", 1000, 219, 'I'},    {"rc-supply", 1000, 221, 'J'},
      {"rc-supply", 1000, 919, 'J'},     {"rc-supply", 1000, 921, 'K'},    {"rc-supply", 1000, 3319, 'K'},
      {"rc-supply", 1000, 3321, 'L'},    {"rc-supply", 1000, 12119, 'L'},  {"rc-supply", 1000, 12121, 'D'},
      {"rc-series", 1000, 15, 'M'},      {"rc-series", 1000, 200, 'M'},    {"rc-series", 1000, 240, 'N'},
      {"rc-series", 1000, 900, 'N'},     {"rc-series", 1000, 940, 'O'},    {"rc-series", 1000, 3300, 'O'},
      {"rc-series", 1000, 3340, 'P'},    {"rc-series", 1000, 12100, 'P'},  {"rc-series", 1000, 12140, 'B'},
  };
  for (const Case &c : cases) {
    Tlmm().SetStrap(Timed(c.network, c.ohms, c.us));
    EXPECT_EQ(decoder_decode(kPin), c.letter) << c.network << " crossing after " << c.us << " us";
  }
}

// What one decode does, call by call: "<op> <word> <value> @<us since the decode began>".
std::vector<std::string> Trace(const std::vector<TlmmCall> &calls) {
  std::vector<std::string> out;
  uint64_t start = calls.empty() ? 0 : calls.front().microseconds;
  for (const TlmmCall &c : calls) {
    const char *op = c.op == TlmmOp::Config ? "config" : c.op == TlmmOp::Out ? "out" : c.op == TlmmOp::In ? "in" : "?";
    char line[64];
    std::snprintf(line, sizeof(line), "%s %X %u @%llu", op, c.config, c.value,
                  static_cast<unsigned long long>(c.microseconds - start));
    out.push_back(line);
  }
  return out;
}

TEST_F(HwIdDecoderTest, TheDischargeRunDrivesReleasesAndSamplesAtTheDocumentedTimes) {
  Strap(kPin, 'D');  // never crosses: every step of the discharge run is taken
  ASSERT_EQ(decoder_decode(kPin), 'D');
  // GPIO 40: base 0x280.
  const std::vector<std::string> expected = {
      "config 4E4280 1 @0", "out 4E4280 0 @0",                            // step 1: drive low, 12000
      "config 8280 1 @12000", "in 8280 0 @12005",                         // step 2: pull-down after 5
      "config 18280 1 @12005", "in 18280 0 @12025",                       // step 3: pull-up after 20
      "config 4E4280 1 @12025", "out 4E4280 0 @12025",                    // step 4: drive low, 12000
      "config 6E4280 1 @24025", "out 6E4280 1 @24025",                    //         drive high, 10
      "config 280 1 @24035", "in 280 1 @24055",                           //         no pull after 20: high
      "config 6E4280 1 @24055", "out 6E4280 1 @24055",                    // 5.1: drive high, 10, release
      "config 280 1 @24065", "in 280 1 @24285", "in 280 1 @24985",        // 220, 920
      "in 280 1 @27385", "in 280 1 @36185",                               // 3320, 12120
      "config 4E4280 1 @36185", "out 4E4280 0 @36185",                    // 5.5: drive low, 10, release
      "config 280 1 @36195", "in 280 0 @36415", "in 280 0 @37115",        // 220, 920
      "in 280 0 @39515", "in 280 0 @48315",                               // 3320, 12120
  };
  EXPECT_EQ(Trace(Tlmm().Calls()), expected);
}

TEST_F(HwIdDecoderTest, TheChargeRunChargesInStepsAndSamplesAfterEach) {
  Strap(kPin, 'B');  // tied low: every step of the charge run is taken
  ASSERT_EQ(decoder_decode(kPin), 'B');
  std::vector<std::string> trace = Trace(Tlmm().Calls());
  ASSERT_GE(trace.size(), 12u);
  trace.erase(trace.begin(), trace.begin() + 12);  // steps 1 to 4, as in the discharge run
  const std::vector<std::string> expected = {
      "config 4E4280 1 @24055", "out 4E4280 0 @24055",                     // 6.1: drive low, 12000
      "config 6E4280 1 @36055", "out 6E4280 1 @36055",                     //      drive high, 220
      "config 280 1 @36275", "in 280 0 @36295",                            //      sample after 20
      "config 6E4280 1 @36295", "out 6E4280 1 @36295",                     // 6.2: drive high, 700
      "config 280 1 @36995", "in 280 0 @37015",                            //
      "config 6E4280 1 @37015", "out 6E4280 1 @37015",                     // 6.3: drive high, 2400
      "config 280 1 @39415", "in 280 0 @39435",                            //
      "config 6E4280 1 @39435", "out 6E4280 1 @39435",                     // 6.4: drive high, 8800
      "config 280 1 @48235", "in 280 0 @48255",                            //
  };
  EXPECT_EQ(trace, expected);
}

TEST_F(HwIdDecoderTest, TiedHighAndOpenAreTheShortDecodes) {
  Strap(kPin, 'C');
  ASSERT_EQ(decoder_decode(kPin), 'C');
  EXPECT_EQ(Trace(Tlmm().Calls()),
            (std::vector<std::string>{"config 4E4280 1 @0", "out 4E4280 0 @0", "config 8280 1 @12000",
                                      "in 8280 1 @12005"}));
  Tlmm().ClearCalls();
  Strap(kPin, 'A');
  ASSERT_EQ(decoder_decode(kPin), 'A');
  EXPECT_EQ(Trace(Tlmm().Calls()).size(), 6u);
  EXPECT_EQ(Trace(Tlmm().Calls()).back(), "in 18280 1 @12025");
}

TEST_F(HwIdDecoderTest, EveryStrappingCombinationIsStoredAsItsLetters) {
  for (char product = 'A'; product <= 'P'; product++) {
    for (char hardware = 'A'; hardware <= 'P'; hardware++) {
      Strap(kProductPin, product);
      Strap(kHardwarePin, hardware);
      korvalin_id_init(kProductPin, kHardwarePin);
      ASSERT_EQ(GetProductId(), product) << hardware;
      ASSERT_EQ(GetHardwareId(), hardware) << product;
      std::string serial = phone_->NewSerial();
      const std::string start = "korvalin_id_init, Start \n";
      const std::string ids = "product ID = " + std::string(1, product) + ", hardware ID = " +
                              std::string(1, hardware) + " \n";
      ASSERT_EQ(serial.size(), start.size() + ids.size() + 2 * 11) << "each line after its [%8u] prefix: " << serial;
      ASSERT_EQ(serial.substr(11, start.size()), start) << serial;
      ASSERT_EQ(serial.substr(22 + start.size()), ids) << serial;
    }
  }
}

TEST_F(HwIdDecoderTest, StoredWordsHoldTheLetterAndItsComplement) {
  EXPECT_EQ(KORVALIN_ID_WORD('A'), 0xBE41);
  EXPECT_EQ(KORVALIN_ID_WORD('P'), 0xAF50);
  const std::pair<UINT16, CHAR8> words[] = {
      {0xBE41, 'A'}, {0xAF50, 'P'}, {0xB44B, 'K'},
      {0xBF41, 0},  // high byte is not the complement
      {0xAE51, 0},  // 'Q' with its complement: not a hardware-ID letter
      {0xBF40, 0},  // '@'
      {KORVALIN_ID_NONE, 0},
  };
  for (const auto &[word, letter] : words) {
    EXPECT_EQ(korvalin_id_letter(word), letter) << std::hex << word;
  }
}

// ---- Failures ----

TEST_F(HwIdDecoderTest, AFailedReadInStep2DoesNotMakeCAndTheDecodeGoesOn) {
  Strap(kPin, 'C');
  int reads = 0;
  Tlmm().failWith = [&](const TlmmCall &call) {
    return call.op == TlmmOp::In && ++reads == 1 ? EFI_DEVICE_ERROR : EFI_SUCCESS;
  };
  BOOLEAN failed = FALSE;
  EXPECT_EQ(decoder_decode_checked(kPin, &failed), 'A') << "the tied-high pin reads high with the pull-up of step 3";
  EXPECT_TRUE(failed);
  std::string serial = phone_->NewSerial();
  EXPECT_EQ(testing::WithoutLineNumbers(serial), "Gpio in Failed!\nErr: line:N gpio_read_in() \n");
}

TEST_F(HwIdDecoderTest, FailedConfigurationsAndWritesAreReportedAndDecodingContinues) {
  Strap(kPin, 'M');
  Tlmm().failWith = [](const TlmmCall &call) {
    return call.op == TlmmOp::Out || (call.op == TlmmOp::Config && call.config == 0x18280) ? EFI_DEVICE_ERROR
                                                                                           : EFI_SUCCESS;
  };
  BOOLEAN failed = FALSE;
  EXPECT_EQ(decoder_decode_checked(kPin, &failed), 'M') << "the drive words set the level themselves";
  EXPECT_TRUE(failed);
  std::string serial = phone_->NewSerial();
  EXPECT_TRUE(testing::StartsWith(testing::WithoutLineNumbers(serial),
                                  "Gpio out Failed!\nErr: line:N decoder_decode() \n"))
      << serial;
  EXPECT_NE(serial.find("Config TLMM gpio failed!\nErr: line:"), std::string::npos) << serial;
  EXPECT_EQ(Tlmm().Calls().size(), 18u) << "every step of the decode up to 6.1 still ran";
}

TEST_F(HwIdDecoderTest, UnreadableStrapsLeaveTheIdentityUnknown) {
  Strap(kProductPin, 'K');
  Strap(kHardwarePin, 'H');
  Tlmm().failWith = [](const TlmmCall &call) {
    return call.op == TlmmOp::In && TLMM_GPIO_NUMBER(call.config) == kHardwarePin ? EFI_DEVICE_ERROR : EFI_SUCCESS;
  };
  korvalin_id_init(kProductPin, kHardwarePin);
  EXPECT_EQ(GetProductId(), 'K');
  EXPECT_EQ(GetHardwareId(), 0) << "a pin whose reads failed has no letter (and not the 'B' of all-low reads)";
  EXPECT_EQ(mKorvalinHardwareId, KORVALIN_ID_NONE);
  std::string serial = phone_->NewSerial();
  EXPECT_NE(serial.find("] korvalin_id_init: hardware ID GPIO 85 could not be read, the hardware ID is unknown\n"),
            std::string::npos)
      << serial;
  EXPECT_NE(serial.find("] product ID = K, hardware ID = ? \n"), std::string::npos) << serial;
}

TEST_F(HwIdDecoderTest, WithoutTheTlmmProtocolBothLettersAreUnknown) {
  EFI_HANDLE handle = phone_->phone().core().HandlesWith(gTlmmGpioProtocolGuid).at(0);
  ASSERT_EQ(phone_->phone().core().UninstallProtocolInterface(handle, gTlmmGpioProtocolGuid, Tlmm().Protocol()),
            EFI_SUCCESS);
  EXPECT_EQ(decoder_decode(kPin), 'B') << "every read counts as low";
  korvalin_id_init(kProductPin, kHardwarePin);
  EXPECT_EQ(GetProductId(), 0);
  EXPECT_EQ(GetHardwareId(), 0);
  EXPECT_TRUE(Tlmm().Calls().empty());
  std::string serial = phone_->NewSerial();
  EXPECT_EQ(serial.find("Locate TLMM protocol failed!\n"), 0u) << serial;
  EXPECT_EQ(serial.find("Locate TLMM protocol failed!", 1), std::string::npos) << "the lookup is made once";
  EXPECT_NE(serial.find("Err: line:"), std::string::npos) << "every step fails";
  EXPECT_NE(serial.find("] korvalin_id_init: product ID GPIO 84 could not be read, the product ID is unknown\n"),
            std::string::npos);
  EXPECT_NE(serial.find("] korvalin_id_init: hardware ID GPIO 85 could not be read, the hardware ID is unknown\n"),
            std::string::npos);
  EXPECT_NE(serial.find("] product ID = ?, hardware ID = ? \n"), std::string::npos) << serial;
  handle = nullptr;
  ASSERT_EQ(phone_->phone().core().InstallProtocolInterface(&handle, gTlmmGpioProtocolGuid, Tlmm().Protocol()),
            EFI_SUCCESS);
}

}  // namespace
}  // namespace korsim
