// The boot-device reader against the simulated phone's shared IMEM cookie, configuration keys and eMMC boot
// indicator: every code, every way the read fails, the override and the indicator.
#include <Library/BootCfg.h>
#include <Library/UefiCfgLib.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>

#include "BootConfig.h"
#include "ImageLibraries.h"
#include "Phone.h"
#include "TestProfiles.h"
#include "PlatformModel.h"
#include "EmmcIndicator.h"

namespace korsim {
namespace {

constexpr const char *kBaseKey = "SharedIMEMBaseAddr";
constexpr const char *kOverrideKey = "OverRideSharedImemBootCfg";
constexpr const char *kReadError = "ERROR: Failed to Get Shared Imem Boot Device type \n";

struct PhoneSetup {
  const char *base = "0x146AA000";  // nullptr: the key is missing
  const char *override = nullptr;
  BootCookieSettings cookie;
  bool emmcIndicator = false;
};

void SetKey(Profile &profile, const std::string &key, const char *value) {
  std::erase_if(PlatformOf(profile).config, [&](const auto &entry) { return entry.first == key; });
  if (value != nullptr) PlatformOf(profile).config.emplace_back(key, value);
}

std::unique_ptr<Phone> StartPhone(const PhoneSetup &setup) {
  Profile profile = testing::BarePhone();
  SetKey(profile, kBaseKey, setup.base);
  SetKey(profile, kOverrideKey, setup.override);
  BootCookieOf(profile) = setup.cookie;
  EmmcIndicatorOf(profile) = setup.emmcIndicator;
  auto phone = std::make_unique<Phone>(profile);
  testing::BindImageLibraries(*phone);
  return phone;
}

BootCookieSettings Cookie(uint32_t code, uint32_t version = 3, uint32_t magic = 0xC1F8DB40) {
  BootCookieSettings cookie;
  cookie.bootDevice = code;
  cookie.version = version;
  cookie.magic = magic;
  return cookie;
}

struct Predicate {
  const char *name;
  BOOLEAN (*ask)(VOID);
  bool reportsFailure;  // prints the read error when the boot device cannot be read
};
constexpr Predicate kPredicates[] = {
    {"Ufs", IsBootDeviceUfs, true},
    {"Sdc", IsBootDeviceSdc, true},
    {"Nvme", IsBootDeviceNvme, true},
    {"Spi", IsBootDeviceSpi, true},
    {"Flashless", IsBootDeviceFlashless, false},
    {"Nand", IsBootDeviceNand, false},
    {"Emmc", IsBootDeviceEmmc, true},
};

struct Answer {
  bool yes;
  std::string serial;  // what this one call printed
};

// Asks every predicate once, each with a clean serial line.
std::map<std::string, Answer> AskAll(Phone &phone) {
  std::map<std::string, Answer> answers;
  for (const Predicate &p : kPredicates) {
    phone.platform().ClearSerial();
    bool yes = p.ask() == TRUE;
    answers[p.name] = Answer{yes, phone.Serial()};
  }
  phone.platform().ClearSerial();
  return answers;
}

std::set<std::string> TrueOnes(const std::map<std::string, Answer> &answers) {
  std::set<std::string> names;
  for (const auto &[name, answer] : answers) {
    if (answer.yes) names.insert(name);
  }
  return names;
}

UINT32 ReadType(EFI_STATUS *status) {
  UINT32 type = 0x5A5A5A5A;
  *status = GetSharedImemBootDevice(&type);
  return type;
}

TEST(BootCfgMap, CopiesCodesUpToElevenAndRefusesTheRest) {
  struct Case {
    UINT32 code;
    EFI_STATUS status;
    UINT32 type;
  } cases[] = {
      {0, EFI_SUCCESS, 0},
      {5, EFI_SUCCESS, 5},
      {11, EFI_SUCCESS, 11},
      {12, EFI_UNSUPPORTED, 0x7FFFFFFF},
      {31, EFI_UNSUPPORTED, 0x7FFFFFFF},
      {0xFFFFFFFF, EFI_UNSUPPORTED, 0x7FFFFFFF},
  };
  for (const Case &c : cases) {
    UINT32 type = 1234;
    EXPECT_EQ(MapBootDeviceType(&c.code, &type), c.status) << c.code;
    EXPECT_EQ(type, c.type) << c.code;
  }
  // One word for both: the code is read before the output is reset.
  UINT32 word = 8;
  EXPECT_EQ(MapBootDeviceType(&word, &word), EFI_SUCCESS);
  EXPECT_EQ(word, 8u);
  UINT32 code = 4;
  UINT32 type = 1234;
  EXPECT_EQ(MapBootDeviceType(nullptr, &type), EFI_INVALID_PARAMETER);
  EXPECT_EQ(type, 1234u);
  EXPECT_EQ(MapBootDeviceType(&code, nullptr), EFI_INVALID_PARAMETER);
}

TEST(BootCfg, EveryValidCodeAnswersItsPredicatesOnly) {
  const std::set<std::string> expected[12] = {
      {},               // 0
      {"Nvme", "Spi"},  // 1
      {"Nand"},         // 2
      {},               // 3
      {"Sdc"},          // 4
      {"Emmc"},         // 5
      {"Nvme", "Spi"},  // 6
      {"Flashless"},    // 7
      {"Ufs"},          // 8
      {},               // 9
      {},               // 10
      {"Flashless"},    // 11
  };
  for (uint32_t code = 0; code < 12; code++) {
    SCOPED_TRACE("code " + std::to_string(code));
    PhoneSetup setup;
    setup.cookie = Cookie(code);
    auto phone = StartPhone(setup);
    EFI_STATUS status;
    EXPECT_EQ(ReadType(&status), code);
    EXPECT_EQ(status, EFI_SUCCESS);
    auto answers = AskAll(*phone);
    EXPECT_EQ(TrueOnes(answers), expected[code]);
    for (const auto &[name, answer] : answers) {
      EXPECT_EQ(answer.serial, "") << name;
    }
  }
}

// Every case also sets the override to UFS: it must not turn a failed read into an answer.
TEST(BootCfg, AFailedReadAnswersFalseAndTheReportingPredicatesSaySo) {
  struct Case {
    const char *name;
    PhoneSetup setup;
    EFI_STATUS status;
  };
  auto with = [](auto change) {
    PhoneSetup setup;
    setup.override = "8";
    change(setup);
    return setup;
  };
  const Case cases[] = {
      {"code 12", with([](PhoneSetup &s) { s.cookie = Cookie(12); }), EFI_UNSUPPORTED},
      {"code 31", with([](PhoneSetup &s) { s.cookie = Cookie(31); }), EFI_UNSUPPORTED},
      {"code 0xFFFFFFFF", with([](PhoneSetup &s) { s.cookie = Cookie(0xFFFFFFFF); }), EFI_UNSUPPORTED},
      {"wrong magic", with([](PhoneSetup &s) { s.cookie = Cookie(8, 3, 0xC1F8DB41); }), EFI_PROTOCOL_ERROR},
      {"version 2", with([](PhoneSetup &s) { s.cookie = Cookie(8, 2); }), EFI_PROTOCOL_ERROR},
      {"no cookie in IMEM", with([](PhoneSetup &s) { s.cookie.present = false; }), EFI_PROTOCOL_ERROR},
      {"key missing", with([](PhoneSetup &s) { s.base = nullptr; }), EFI_NOT_FOUND},
      {"key 0", with([](PhoneSetup &s) { s.base = "0"; }), EFI_NOT_FOUND},
      {"key not a number", with([](PhoneSetup &s) { s.base = "imem"; }), EFI_NOT_FOUND},
      // A valid cookie lies at the 64-bit address; the key is read as 32 bits only, so it is not configured.
      {"key above 32 bits", with([](PhoneSetup &s) { s.base = "0x1146AA000"; }), EFI_NOT_FOUND},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    auto phone = StartPhone(c.setup);
    EFI_STATUS status;
    UINT32 type = ReadType(&status);
    EXPECT_EQ(status, c.status);
    if (c.status == EFI_UNSUPPORTED) {
      EXPECT_EQ(type, 0x7FFFFFFFu);
    }
    auto answers = AskAll(*phone);
    EXPECT_EQ(TrueOnes(answers), std::set<std::string>{});
    for (const Predicate &p : kPredicates) {
      EXPECT_EQ(answers[p.name].serial, p.reportsFailure ? kReadError : "") << p.name;
    }
  }
  EXPECT_EQ(GetSharedImemBootDevice(nullptr), EFI_INVALID_PARAMETER);
}

TEST(BootCfg, TheOverrideReplacesAValidCookiesCodeWhenItIsElevenOrLess) {
  struct Case {
    uint32_t code;
    uint32_t version;
    const char *override;
    uint32_t type;
  } cases[] = {
      {9, 3, "8", 8},                                // the cookie's own code names no device
      {8, 3, "12", 8},                               // above 11: ignored
      {8, 3, "0", 0},                                // replaces with "no device"
      {2, 3, "11", 11},   {8, 3, "0x100000005", 8},  // does not fit 32 bits: the read fails
      {8, 3, "usb", 8},                              // not a number: the read fails
      {4, 7, nullptr, 4},                            // a later cookie version is accepted
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string("override ") + (c.override ? c.override : "none") + " code " + std::to_string(c.code));
    PhoneSetup setup;
    setup.cookie = Cookie(c.code, c.version);
    setup.override = c.override;
    auto phone = StartPhone(setup);
    EFI_STATUS status;
    EXPECT_EQ(ReadType(&status), c.type);
    EXPECT_EQ(status, EFI_SUCCESS);
    phone->platform().ClearSerial();
    EXPECT_EQ(IsBootDeviceUfs() == TRUE, c.type == 8);
    EXPECT_EQ(phone->Serial(), "");
  }
}

TEST(BootCfg, TheEmmcIndicatorAnswersEmmcWhateverTheCookieSays) {
  PhoneSetup ufs;
  ufs.emmcIndicator = true;
  auto phone = StartPhone(ufs);
  auto answers = AskAll(*phone);
  EXPECT_EQ(TrueOnes(answers), (std::set<std::string>{"Emmc", "Ufs"}));
  phone.reset();

  // Without a readable cookie the indicator still answers, and the eMMC question prints nothing.
  PhoneSetup broken;
  broken.emmcIndicator = true;
  broken.cookie = Cookie(5, 2);
  phone = StartPhone(broken);
  answers = AskAll(*phone);
  EXPECT_EQ(TrueOnes(answers), std::set<std::string>{"Emmc"});
  EXPECT_EQ(answers["Emmc"].serial, "");
  EXPECT_EQ(answers["Ufs"].serial, kReadError);
}

TEST(BootCfg, EveryQuestionReadsTheKeysAndTheCookieAgain) {
  auto phone = StartPhone(PhoneSetup{});
  HostBootCookie *cookie = BootConfigCookie(*phone);
  ASSERT_NE(cookie, nullptr);
  EXPECT_TRUE(IsBootDeviceUfs());
  cookie->bootDevice = 4;
  EXPECT_FALSE(IsBootDeviceUfs());
  EXPECT_TRUE(IsBootDeviceSdc());
  cookie->magic = 0;
  EXPECT_FALSE(IsBootDeviceSdc());
  cookie->magic = 0xC1F8DB40;
  phone->platform().SetConfig(kOverrideKey, "5");
  EXPECT_TRUE(IsBootDeviceEmmc());
  phone->platform().EraseConfig(kOverrideKey);
  EXPECT_TRUE(IsBootDeviceSdc());
  phone->platform().EraseConfig(kBaseKey);
  UINT32 type = 0;
  EXPECT_EQ(GetSharedImemBootDevice(&type), EFI_NOT_FOUND);
}

// The key may be written in decimal, and the cookie may lie anywhere, aligned or not, also where the host
// cannot map it at its own address: the reader reaches it through the platform's physical-address accessor.
TEST(BootCfg, TheCookieIsFoundWhereverTheKeyPoints) {
  for (const char *base : {"0x146AA000", "342532096", "0x146AA00A", "0x80000000"}) {
    SCOPED_TRACE(base);
    PhoneSetup setup;
    setup.base = base;
    setup.cookie = Cookie(4);
    auto phone = StartPhone(setup);
    EFI_STATUS status;
    EXPECT_EQ(ReadType(&status), 4u);
    EXPECT_EQ(status, EFI_SUCCESS);
    EXPECT_TRUE(IsBootDeviceSdc());
  }
}

// The key is read with the 32-bit configuration call, which refuses a value that needs more bits; the 64-bit
// call gives the whole value. Both give a value that fits.
TEST(BootCfg, TheConfigurationLibraryReadsTheKeyInBothWidths) {
  struct Case {
    const char *base;
    EFI_STATUS status32;
    UINT64 value;
  } cases[] = {
      {"0x146AA000", EFI_SUCCESS, 0x146AA000},
      {"0x1146AA000", EFI_BAD_BUFFER_SIZE, 0x1146AA000},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.base);
    PhoneSetup setup;
    setup.base = c.base;
    auto phone = StartPhone(setup);
    UINT32 value32 = 0;
    UINT64 value64 = 0;
    EXPECT_EQ(GetConfigValue((CHAR8 *)kBaseKey, &value32), c.status32);
    if (c.status32 == EFI_SUCCESS) {
      EXPECT_EQ(value32, c.value);
    }
    EXPECT_EQ(GetConfigValue64((CHAR8 *)kBaseKey, &value64), EFI_SUCCESS);
    EXPECT_EQ(value64, c.value);
  }
}

}  // namespace
}  // namespace korsim
