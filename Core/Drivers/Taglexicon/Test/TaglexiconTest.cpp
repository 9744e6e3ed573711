// The utag dictionary on a phone with the utags store: its 53 descriptors in their order, and its validators
// against outside references: glibc's regexec with the same flags for every pattern, and the Luhn check of
// python-stdnum for the IMEI.
#include <gtest/gtest.h>

#include <regex.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <set>
#include <sstream>

#include "TagvaultFixture.h"

namespace korsim {
namespace {

using testing::Text;

constexpr EFI_STATUS kOk = UTAGS_STATUS_SUCCESS;
constexpr EFI_STATUS kNo = UTAGS_STATUS_FAILURE;

enum class Kind { Bool, Pattern, Integer, Console, Imei, None };

struct Expected {
  const char *name;
  Kind kind;
  const char *argument;     // the pattern or the integer type
  const char *example;      // a value the entry accepts (patterns), or nullptr
  const char *description;  // when the wording is fixed, else nullptr
};

const char kMac[] = "([[:xdigit:]]{2}:){5}([[:xdigit:]]{2})";
const std::string kWifi = std::string(kMac) + "(," + kMac + "){0,1}";

const Expected kDictionary[] = {
    {"ab_auto_recovery", Kind::Bool, nullptr, nullptr, "Auto recovery from no bootable A/B slot? (TRUE|FALSE)"},
    {"barcode", Kind::Pattern, "^[[:alnum:]]{1,31}$", "ZY32LNRW4K", "Device serial number\n(used interchangably with 'serialno')"},
    {"bare_board", Kind::Bool, nullptr, nullptr, nullptr},
    {"version.baseband", Kind::Pattern, "^[[:print:]]{1,255}$", "M8450_37.44.01R KSV", "Modem release version\n(automatically updated on each boot)"},
    {"battery", Kind::Pattern, "^test$|^no_eprom$", "no_eprom", nullptr},
    {"battid", Kind::Pattern, "^[[:alnum:]]{1,15}$", "SB18D37285", "Battery Installed in Device\n(To contain the Serial Number of the Battery Cell)"},
    {"BootCycleCount", Kind::Integer, "ulong", nullptr, "To record the number of boot cycles."},
    {"BootCycleSuccess", Kind::Pattern, "^[[:print:]]{1,255}$", "41", "To record the index of last successful boot cycle."},
    {"bootmode", Kind::Pattern, "^fastboot$|^factory$|^bp-tools$|^vexa$|^normal$|^$", "bp-tools", nullptr},
    {"bt_mac", Kind::Pattern, kMac, "F4:F5:24:3A:1C:07", "Bluetooth Mac Address."},
    {"ro.build.fingerprint", Kind::Pattern, "^[[:print:]]{1,255}$", "kor/kestrel/kestrel:14/U1TK34.2/user", "Software build fingerprint\n(automatically updated on each boot)"},
    {"build_vars", Kind::Pattern, "^[[:alpha:]]{1,31}$", "Blue", nullptr},
    {"ro.build.version.vexa", Kind::Pattern, "^[[:print:]]{1,255}$", "V1.2", "VEXA meta build ID\n(automatically updated on each boot)"},
    {"carrier", Kind::Pattern, "^[[:alnum:]]{1,31}$", "retus", nullptr},
    {"carrier_sku", Kind::Pattern, "^[-[:alnum:]]{1,15}$", "KS2343-1", "Device stock-keeping unit for Carrier\n(less or equal than 15 alphanumeric or hyphen characters)"},
    {"charger_disable", Kind::Bool, nullptr, nullptr, "Disable charger mode? (TRUE|FALSE)"},
    {"cmdl", Kind::Pattern, "^[[:print:]]{1,255}$", "quiet -loglevel", nullptr},
    {"console", Kind::Console, nullptr, nullptr, nullptr},
    {"cont_splash", Kind::Bool, nullptr, nullptr, nullptr},
    {"cust_md5", Kind::Pattern, "^[[:xdigit:]]{32}$", "0123456789abcdefABCDEF0123456789", "Tailorly customization MD5\n(32 hexadecimal digits)"},
    {"dap_flashing", Kind::Bool, nullptr, nullptr, "(lab function)\nIndicate if flashing dap partition is enabled.\n(TRUE|FALSE)"},
    {"date", Kind::Pattern, "^[[:digit:]]{2}-[[:digit:]]{2}-[[:digit:]]{4}$", "03-14-2025", nullptr},
    {"disable-reset", Kind::Bool, nullptr, nullptr, nullptr},
    {"display", Kind::Pattern, "^primary:0$|^secondary:0$", "secondary:0", nullptr},
    {"dt_node_offsets", Kind::Pattern, "^[=/[:alnum:]]{1,127}$", "/soc/dsi=1234", nullptr},
    {"enable_dump_gpt", Kind::Bool, nullptr, nullptr, "Indicate if the oem command to dump gpt is enabled (TRUE|FALSE)"},
    {"esd", Kind::Bool, nullptr, nullptr, nullptr},
    {"factory_kill_timeout", Kind::Pattern, "^(100|[1-9]?[0-9])$", "100", nullptr},
    {"fsg-id", Kind::Pattern, "^[_[:alnum:]]{1,31}$", "ret_us", nullptr},
    {"fti", Kind::None, nullptr, nullptr, "Factory tracking information in binary format\n(not configurable via 'fastboot oem config')"},
    {"iccid", Kind::Pattern, "^[[:alnum:]]{1,31}$", "8901260882295764171", "Device ICCID"},
    {"imei", Kind::Imei, nullptr, nullptr, "Device IMEI\n(15 decimal digits including the correct checksum)"},
    {"imei2", Kind::Imei, nullptr, nullptr, "Device IMEI2\n(15 decimal digits including the correct checksum)"},
    {"kernel.version", Kind::Pattern, "^[[:print:]]{1,511}$", "Linux version 6.1.57", "kernel version string\n(automatically updated on each boot)"},
    {"LogfsResetNumber", Kind::Integer, "ulong", nullptr, "To record when logfs is re-created."},
    {"loglevel.ram", Kind::Pattern, "^[DIECX]$", "D", nullptr},
    {"loglevel.uart", Kind::Pattern, "^[DIECX]$", "X", nullptr},
    {"loglevel.ui", Kind::Pattern, "^[DIECX]$", "I", nullptr},
    {"md5-clogo", Kind::Pattern, "^[[:xdigit:]]{32}$", "ffffffffffffffffffffffffffffffff", "MD5 checksum of clogo image."},
    {"meid", Kind::Pattern, "^[[:xdigit:]]{14}$|^[[:digit:]]{18}$", "A1000049A2B3C4", "Device MEID\n(14 hexadecimal or 18 decimal digits)"},
    {"memtest_blocks", Kind::Pattern, "^[[:digit:]]{1,7}$", "0", "Number of memory blocks allocated to memtest automation\n  0 - auto-allocate"},
    {"memtest_cycles", Kind::Pattern, "^[[:digit:]]{1,7}$", "1234567", "Number of cycles in memtest automation\n  0 - infinite"},
    {"memtest_mode", Kind::Pattern, "^auto$", "auto", "Memtest mode\n  auto - automation"},
    {"num-sims", Kind::Pattern, "^[1234]$", "2", "Number of SIM slots\n(Set in the range 1 to 4)"},
    {"parallel_flash", Kind::Bool, nullptr, nullptr, "Enable/disable fastboot parallel flash (TRUE|FALSE)"},
    {"ro.carrier", Kind::Pattern, "^[[:alnum:]]{1,31}$", "retus", "ro.carrier value passed from kernel\n(automatically updated on each boot)"},
    {"serialno", Kind::Pattern, "^[[:alnum:]]{1,31}$", "ZY32LNRW4K", "Device serial number\n(used interchangably with 'barcode')"},
    {"skip_longpress", Kind::Bool, nullptr, nullptr, nullptr},
    {"skip_orange", Kind::Bool, nullptr, nullptr, nullptr},
    {"sku", Kind::Pattern, "^[-[:alnum:]]{1,15}$", "KS2343-1", "Device stock-keeping unit\n(less or equal than 15 alphanumeric or hyphen characters)"},
    {"sod.offset", Kind::Integer, "ullong", nullptr, "SOD header offset\n(used internaly by bootloader to track SOD header across wipeburn boundaries)"},
    {"time.offset", Kind::Integer, "llong", nullptr, "UTC time offset in seconds since Epoch\n(automatically updated on each boot)"},
    {"wifi_mac", Kind::Pattern, kWifi.c_str(), "F4:F5:24:3A:1C:08,F4:F5:24:3A:1C:09", "WIFI Mac Address(es)."},
};

// The phone with the dictionary registered, for the whole suite; the tests only read and validate.
class TaglexiconTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    phone_ = new testing::UtagPhone(testing::BarePhone(), nullptr, {"Partwright", "Tagvault", "Taglexicon"});
    auto collect = [](UINT32, UtagDescriptor *d, VOID *context) -> INT32 {
      static_cast<std::vector<UtagDescriptor *> *>(context)->push_back(d);
      return 0;
    };
    descriptors_.clear();
    phone_->utags()->ForEachUtagDescriptor(UTAG_SPACE_CONFIG, collect, &descriptors_);
  }
  static void TearDownTestSuite() {
    delete phone_;
    phone_ = nullptr;
  }
  void SetUp() override { phone_->NewSerial(); }
  static UtagsProtocol *U() { return phone_->utags(); }
  static const UtagDescriptor *Find(const char *name) {
    for (const UtagDescriptor *d : descriptors_) {
      if (std::string(d->Name) == name) return d;
    }
    ADD_FAILURE() << "no descriptor " << name;
    return nullptr;
  }
  // The store's judgement of a value.
  static bool Valid(const char *name, const std::vector<uint8_t> &value) {
    return U()->ValidateUtag(UTAG_SPACE_CONFIG, Text(name), value.data(), value.size()) == kOk;
  }
  static std::vector<uint8_t> Bytes(const std::string &text, bool nul = true) {
    std::vector<uint8_t> v(text.begin(), text.end());
    if (nul) v.push_back(0);
    return v;
  }
  static inline testing::UtagPhone *phone_ = nullptr;
  static inline std::vector<UtagDescriptor *> descriptors_;
};

TEST_F(TaglexiconTest, RegistersTheFiftyThreeEntriesInTheirOrder) {
  ASSERT_EQ(descriptors_.size(), std::size(kDictionary));
  std::set<void *> validators[6];
  for (size_t i = 0; i < std::size(kDictionary); i++) {
    const Expected &e = kDictionary[i];
    const UtagDescriptor *d = descriptors_[i];
    SCOPED_TRACE(e.name);
    EXPECT_STREQ(d->Name, e.name);
    EXPECT_EQ(d->Format, nullptr);
    if (e.description != nullptr) {
      EXPECT_STREQ(d->Description, e.description);
    } else {
      EXPECT_GT(std::strlen(d->Description), 10u);
    }
    switch (e.kind) {
      case Kind::Pattern:
      case Kind::Integer:
        ASSERT_NE(d->Context, nullptr);
        EXPECT_STREQ(static_cast<const char *>(d->Context), e.argument);
        break;
      default:
        EXPECT_EQ(d->Context, nullptr);
    }
    validators[static_cast<int>(e.kind)].insert(reinterpret_cast<void *>(d->Validate));
  }
  // One validator per kind, all different; "fti" has none.
  std::set<void *> all;
  for (int k = 0; k < 5; k++) {
    EXPECT_EQ(validators[k].size(), 1u) << k;
    all.insert(validators[k].begin(), validators[k].end());
    EXPECT_EQ(validators[k].count(nullptr), 0u);
  }
  EXPECT_EQ(all.size(), 5u);
  EXPECT_EQ(validators[static_cast<int>(Kind::None)], std::set<void *>{nullptr});
}

TEST_F(TaglexiconTest, TheFactoryUtagsAreValidAndReadAsText) {
  for (const UtagRecord &r : DefaultConfigUtags().utags) {
    SCOPED_TRACE(r.name);
    std::string name = r.name.substr(0, r.name.find(':'));
    EXPECT_TRUE(Valid(r.name.c_str(), r.payload));
    if (r.name.ends_with(":str")) {
      CHAR8 buffer[64];
      CHAR8 *text = nullptr;
      EXPECT_EQ(U()->GetUtagString(&text, 0, Text(name.c_str()), buffer, sizeof(buffer)), kOk);
      ASSERT_NE(text, nullptr);
      EXPECT_STREQ(text, reinterpret_cast<const char *>(r.payload.data()));
    }
  }
  EXPECT_EQ(phone_->NewMessages(), "");
}

// Candidate texts for a pattern: its example, mutations of it, and random texts over the characters the
// patterns care about (and some they refuse: blanks, controls, a line break, bytes above 0x7E).
std::vector<std::string> Candidates(const Expected &e, std::mt19937 &rng) {
  static const std::string kChars =
      "0123456789abcdefABCDEFXYZxyz:-_=/,. \t\n\x7f\x80\xff""DIECX1234tty";
  std::vector<std::string> out = {"", e.example, std::string(e.example) + "x", std::string(e.example) + "\n",
                                  "\n" + std::string(e.example), std::string(e.example) + "\nok"};
  for (size_t cut = 0; cut < std::strlen(e.example); cut++) out.push_back(std::string(e.example).substr(0, cut));
  for (int i = 0; i < 600; i++) {
    std::string s = e.example;
    int edits = 1 + static_cast<int>(rng() % 3);
    for (int k = 0; k < edits && !s.empty(); k++) {
      size_t at = rng() % s.size();
      switch (rng() % 3) {
        case 0: s[at] = kChars[rng() % kChars.size()]; break;
        case 1: s.erase(at, 1); break;
        default: s.insert(at, 1, kChars[rng() % kChars.size()]);
      }
    }
    out.push_back(s);
  }
  for (int i = 0; i < 300; i++) {
    std::string s(rng() % 40, ' ');
    for (char &c : s) c = kChars[rng() % kChars.size()];
    out.push_back(s);
  }
  for (size_t length : {30u, 31u, 32u, 127u, 128u, 255u, 256u, 511u, 512u}) {
    out.push_back(std::string(length, 'a'));
    out.push_back(std::string(length, '7'));
  }
  return out;
}

TEST_F(TaglexiconTest, EveryPatternJudgesAsGlibcRegexecWithTheSameFlags) {
  std::mt19937 rng(4105);
  size_t compared = 0;
  for (const Expected &e : kDictionary) {
    if (e.kind != Kind::Pattern) continue;
    SCOPED_TRACE(e.name);
    const UtagDescriptor *d = Find(e.name);
    ASSERT_NE(d, nullptr);
    regex_t reference;
    ASSERT_EQ(regcomp(&reference, e.argument, REG_EXTENDED | REG_NOSUB), 0);
    size_t accepted = 0;
    for (const std::string &text : Candidates(e, rng)) {
      bool expected = regexec(&reference, text.c_str(), 0, nullptr, 0) == 0;
      std::vector<uint8_t> value = Bytes(text);
      std::string name = std::string(e.name) + ":str";
      bool got = (d->Validate(name.c_str(), value.data(), value.size(), d->Context) & 1) != 0;
      ASSERT_EQ(got, expected) << "'" << text << "'";
      accepted += got;
      compared++;
    }
    regfree(&reference);
    EXPECT_TRUE(Valid(e.name, Bytes(e.example))) << "the example";
    EXPECT_GT(accepted, 0u);
  }
  EXPECT_GT(compared, 30000u);
  EXPECT_EQ(phone_->NewMessages(), "") << "the pattern validator prints nothing";
}

TEST_F(TaglexiconTest, AMultiLineValueIsJudgedWhole) {
  // With "^" and "$" at line breaks, one good line would let any other line in.
  const std::pair<const char *, std::string> kCases[] = {
      {"bootmode", "fastboot\nrm -rf"},   {"bootmode", "junk\nnormal"},    {"serialno", "ZY32\n;reboot"},
      {"battery", "test\nno_eprom"},      {"num-sims", "2\n9"},            {"cmdl", "quiet\ninit=/bin/sh"},
      {"memtest_mode", "auto\n"},         {"date", "\n03-14-2025"},        {"factory_kill_timeout", "5\n500"},
  };
  for (const auto &[name, text] : kCases) {
    EXPECT_FALSE(Valid(name, Bytes(text))) << name << ": '" << text << "'";
    regex_t lines;
    ASSERT_EQ(regcomp(&lines, static_cast<const char *>(Find(name)->Context), REG_EXTENDED | REG_NOSUB | REG_NEWLINE), 0);
    EXPECT_EQ(regexec(&lines, text.c_str(), 0, nullptr, 0), 0) << "a line matches on its own: " << name;
    regfree(&lines);
  }
  // The unanchored MAC patterns take any text that contains an address, line breaks included.
  EXPECT_TRUE(Valid("bt_mac", Bytes("mac F4:F5:24:3A:1C:07\n")));
}

TEST_F(TaglexiconTest, PatternValuesMustEndInTheirTerminator) {
  EXPECT_FALSE(Valid("bootmode", {})) << "size 0";
  EXPECT_TRUE(Valid("bootmode", {0})) << "the empty text";
  EXPECT_FALSE(Valid("serialno", Bytes("ZY32", false)));
  EXPECT_TRUE(Valid("serialno", {'Z', 'Y', 0, 'q', 0})) << "the text up to the first NUL counts";
  EXPECT_EQ(phone_->NewMessages(), "");
}

TEST_F(TaglexiconTest, BoolIntegerAndConsoleValidatorsCheckSuffixAndSize) {
  struct Case {
    const char *name;
    std::vector<uint8_t> value;
    bool valid;
    const char *message;  // printed with "Validation failed for UTAG ", or nullptr
  };
  const std::vector<uint8_t> eight(8, 1);
  const Case cases[] = {
      {"skip_orange:bool", {7}, true, nullptr},
      {"skip_orange", {1}, false, "skip_orange"},
      {"skip_orange:str", {1}, false, "skip_orange:str"},
      {"skip_orange:bool", {1, 0}, false, "skip_orange:bool"},
      {"BootCycleCount:ulong", eight, true, nullptr},
      {"BootCycleCount:long", eight, false, "BootCycleCount:long"},
      {"BootCycleCount:ulong", {1, 2, 3, 4}, false, "BootCycleCount:ulong"},
      {"BootCycleCount", eight, false, "BootCycleCount"},
      {"time.offset:llong", eight, true, nullptr},
      {"sod.offset:ullong", eight, true, nullptr},
      {"sod.offset:ulong", eight, false, "sod.offset:ulong"},
      {"console:bool", {1}, true, nullptr},
      {"console:str", Bytes("ttyKSV0,115200"), true, "console:str"},
      {"console:str", Bytes("ttyKSV0 115200"), false, "console:str"},
      {"console:str", Bytes("enable"), false, "console:str"},
      {"fti", {0, 1, 2, 0xFF}, true, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Valid(c.name, c.value), c.valid);
    EXPECT_EQ(phone_->NewMessages(), c.message ? "Validation failed for UTAG " + std::string(c.message) + "\n" : "");
  }
}

TEST_F(TaglexiconTest, ImeisAreFifteenDigitsWithTheirCheckDigitAndATerminator) {
  const std::pair<std::string, bool> kCases[] = {
      {std::string(15, '0'), true},
      {std::string(14, '0') + "1", false},
      {"358240051111110", true},
      {"358240051111111", false},
      {"35824005111111a", false},
  };
  for (const auto &[digits, valid] : kCases) {
    EXPECT_EQ(Valid("imei:str", Bytes(digits)), valid) << digits;
  }
  // The sixteenth byte is the terminator, nothing else.
  EXPECT_FALSE(Valid("imei:str", Bytes("358240051111110X", false)));
  EXPECT_FALSE(Valid("imei2:str", Bytes("3582400511111100", false)));
  // Any other size is an MEID text.
  EXPECT_FALSE(Valid("imei:str", Bytes("358240051111110", false))) << "15 bytes";
  EXPECT_TRUE(Valid("imei:str", Bytes("A1000049A2B3C4")));
  EXPECT_TRUE(Valid("imei:str", Bytes("270113177601234567")));
  EXPECT_FALSE(Valid("imei:str", Bytes("A1000049A2B3C4\nX")));
  EXPECT_EQ(phone_->NewMessages(), "");
}

TEST_F(TaglexiconTest, TheImeiCheckAgreesWithPythonStdnumsLuhn) {
  std::mt19937_64 rng(35);
  std::vector<std::string> numbers;
  for (int i = 0; i < 5000; i++) {
    std::string n(15, '0');
    for (char &c : n) c = static_cast<char>('0' + rng() % 10);
    numbers.push_back(n);
  }
  // Every check digit of some prefixes, so that valid numbers are as many as they come.
  for (int i = 0; i < 300; i++) {
    std::string prefix = numbers[static_cast<size_t>(i)].substr(0, 14);
    for (char d = '0'; d <= '9'; d++) numbers.push_back(prefix + d);
  }
  std::string input = ::testing::TempDir() + "/TaglexiconImeis-" + std::to_string(getpid()) + ".txt";
  {
    std::ofstream out(input);
    for (const std::string &n : numbers) out << n << "\n";
  }
  std::string command = "/usr/bin/python3 -c 'import sys\nfrom stdnum import luhn\n"
                        "for line in open(sys.argv[1]): print(1 if luhn.is_valid(line.strip()) else 0)' " +
                        input + " 2>&1";
  FILE *pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string answers;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) answers.append(buffer, n);
  ASSERT_EQ(pclose(pipe), 0) << "python3-stdnum is installed by Tools/dev setup: " << answers;
  std::istringstream lines(answers);
  size_t valid = 0;
  for (const std::string &number : numbers) {
    int reference = -1;
    ASSERT_TRUE(lines >> reference);
    ASSERT_EQ(Valid("imei:str", Bytes(number)), reference == 1) << number;
    valid += reference;
  }
  EXPECT_GT(valid, 700u);
  std::remove(input.c_str());
}

TEST_F(TaglexiconTest, ThroughTheStoreTheDictionaryDecidesWhatIsWrittenAndRead) {
  UINT64 stored = 0;
  EXPECT_EQ(U()->SetUtagString(&stored, 0, Text("bootmode"), Text("factory")), kOk);
  EXPECT_EQ(stored, 8u);
  EXPECT_EQ(U()->SetUtagString(&stored, 0, Text("bootmode"), Text("recovery")), kOk);
  EXPECT_EQ(stored, 0u);
  EXPECT_EQ(U()->SetUtagString(&stored, 0, Text("imei"), Text("358240051111111")), kOk);
  EXPECT_EQ(stored, 0u);
  EXPECT_EQ(U()->SetUtagString(&stored, 0, Text("unknown_tag"), Text("x")), kOk);
  EXPECT_EQ(stored, 0u);
  const UINT64 count = 43;
  EXPECT_EQ(U()->SetUtag(&stored, 0, Text("BootCycleCount:ulong"), &count, sizeof(count)), kOk);
  EXPECT_EQ(stored, 8u);
  EXPECT_EQ(U()->SetUtag(&stored, 0, Text("BootCycleCount:long"), &count, sizeof(count)), kOk);
  EXPECT_EQ(stored, 0u);
  CHAR8 buffer[32];
  CHAR8 *text = nullptr;
  EXPECT_EQ(U()->GetUtagString(&text, 0, Text("bootmode"), buffer, sizeof(buffer)), kOk);
  EXPECT_STREQ(text, "factory");
  EXPECT_EQ(phone_->NewMessages(), "Validation failed for UTAG BootCycleCount:long\n");
}

TEST_F(TaglexiconTest, APatternThatDoesNotCompileIsReportedAndRefuses) {
  const UtagDescriptor *serialno = Find("serialno");
  ASSERT_NE(serialno, nullptr);
  ASSERT_EQ(U()->RegisterUtagDescriptor(0, Text("broken"), Text(""), serialno->Validate, nullptr,
                                        const_cast<char *>("([[:alnum:]")),
            kOk);
  EXPECT_FALSE(Valid("broken", Bytes("abc")));
  EXPECT_EQ(phone_->NewMessages(), "ERROR: could not compile regex: ([[:alnum:]\n");
  ASSERT_EQ(U()->UnregisterUtagDescriptor(0, Text("broken")), kOk);
}

}  // namespace
}  // namespace korsim
