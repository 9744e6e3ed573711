// The utag dictionary on a phone with the utags store: its 53 descriptors in their order, the values each entry
// takes and refuses by what it holds (serial numbers, IMEIs, MAC addresses, dates, boot modes ...), and the IMEI
// check against the Luhn check of python-stdnum.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <random>
#include <set>
#include <sstream>

#include "TagvaultFixture.h"

namespace korsim {
namespace {

using testing::Text;

// Checks the registered dictionary from the outside, through the store's protocol on a simulated
// phone. The suite builds one phone, collects pointers to its config descriptors in the order the
// store lists them, and shares both between the tests. Some tests compare the descriptors with a
// second, hand-written table; others feed sample values to the store's validation and compare the
// verdict and the printed messages; the last ones write through the store and register a broken
// pattern. A NewMessages check must come straight after the calls whose output it judges.
constexpr EFI_STATUS kOk = UTAGS_STATUS_SUCCESS;

// The values serve as indexes into the validator sets of the first test. None has to stay last,
// because that test loops over the five kinds before it and treats None apart.
enum class Kind { Bool, Pattern, Integer, Console, Imei, None };

// One row of the test's own copy of the dictionary. The argument is given for patterns and
// integers and is nullptr for the other kinds, whose descriptors must have no Context.
struct Expected {
  const char *name;
  Kind kind;
  const char *argument;     // the pattern or the integer type, as the dictionary states it
  const char *description;  // when the wording is fixed, else nullptr
};

// Patterns are written out in full here instead of sharing the driver's macros, so a change to
// such a macro shows up as a difference. Row i is compared with descriptor i, which makes the
// order part of the expectation. The last row shows the MAC pattern after its two copies have been
// joined.
const Expected kDictionary[] = {
    {"ab_auto_recovery", Kind::Bool, nullptr, "Auto recovery from no bootable A/B slot? (TRUE|FALSE)"},
    {"barcode", Kind::Pattern, "^[[:alnum:]]{1,31}$", "Device serial number\n(used interchangably with 'serialno')"},
    {"bare_board", Kind::Bool, nullptr, nullptr},
    {"version.baseband", Kind::Pattern, "^[[:print:]]{1,255}$", "Modem release version\n(automatically updated on each boot)"},
    {"battery", Kind::Pattern, "^test$|^no_eprom$", nullptr},
    {"battid", Kind::Pattern, "^[[:alnum:]]{1,15}$", "Battery Installed in Device\n(To contain the Serial Number of the Battery Cell)"},
    {"BootCycleCount", Kind::Integer, "ulong", "To record the number of boot cycles."},
    {"BootCycleSuccess", Kind::Pattern, "^[[:print:]]{1,255}$", "To record the index of last successful boot cycle."},
    {"bootmode", Kind::Pattern, "^fastboot$|^factory$|^bp-tools$|^vexa$|^normal$|^$", nullptr},
    {"bt_mac", Kind::Pattern, "([[:xdigit:]]{2}:){5}([[:xdigit:]]{2})", "Bluetooth Mac Address."},
    {"ro.build.fingerprint", Kind::Pattern, "^[[:print:]]{1,255}$", "Software build fingerprint\n(automatically updated on each boot)"},
    {"build_vars", Kind::Pattern, "^[[:alpha:]]{1,31}$", nullptr},
    {"ro.build.version.vexa", Kind::Pattern, "^[[:print:]]{1,255}$", "VEXA meta build ID\n(automatically updated on each boot)"},
    {"carrier", Kind::Pattern, "^[[:alnum:]]{1,31}$", nullptr},
    {"carrier_sku", Kind::Pattern, "^[-[:alnum:]]{1,15}$", "Device stock-keeping unit for Carrier\n(less or equal than 15 alphanumeric or hyphen characters)"},
    {"charger_disable", Kind::Bool, nullptr, "Disable charger mode? (TRUE|FALSE)"},
    {"cmdl", Kind::Pattern, "^[[:print:]]{1,255}$", nullptr},
    {"console", Kind::Console, nullptr, nullptr},
    {"cont_splash", Kind::Bool, nullptr, nullptr},
    {"cust_md5", Kind::Pattern, "^[[:xdigit:]]{32}$", "Tailorly customization MD5\n(32 hexadecimal digits)"},
    {"dap_flashing", Kind::Bool, nullptr, "(lab function)\nIndicate if flashing dap partition is enabled.\n(TRUE|FALSE)"},
    {"date", Kind::Pattern, "^[[:digit:]]{2}-[[:digit:]]{2}-[[:digit:]]{4}$", nullptr},
    {"disable-reset", Kind::Bool, nullptr, nullptr},
    {"display", Kind::Pattern, "^primary:0$|^secondary:0$", nullptr},
    {"dt_node_offsets", Kind::Pattern, "^[=/[:alnum:]]{1,127}$", nullptr},
    {"enable_dump_gpt", Kind::Bool, nullptr, "Indicate if the oem command to dump gpt is enabled (TRUE|FALSE)"},
    {"esd", Kind::Bool, nullptr, nullptr},
    {"factory_kill_timeout", Kind::Pattern, "^(100|[1-9]?[0-9])$", nullptr},
    {"fsg-id", Kind::Pattern, "^[_[:alnum:]]{1,31}$", nullptr},
    {"fti", Kind::None, nullptr, "Factory tracking information in binary format\n(not configurable via 'fastboot oem config')"},
    {"iccid", Kind::Pattern, "^[[:alnum:]]{1,31}$", "Device ICCID"},
    {"imei", Kind::Imei, nullptr, "Device IMEI\n(15 decimal digits including the correct checksum)"},
    {"imei2", Kind::Imei, nullptr, "Device IMEI2\n(15 decimal digits including the correct checksum)"},
    {"kernel.version", Kind::Pattern, "^[[:print:]]{1,511}$", "kernel version string\n(automatically updated on each boot)"},
    {"LogfsResetNumber", Kind::Integer, "ulong", "To record when logfs is re-created."},
    {"loglevel.ram", Kind::Pattern, "^[DIECX]$", nullptr},
    {"loglevel.uart", Kind::Pattern, "^[DIECX]$", nullptr},
    {"loglevel.ui", Kind::Pattern, "^[DIECX]$", nullptr},
    {"md5-clogo", Kind::Pattern, "^[[:xdigit:]]{32}$", "MD5 checksum of clogo image."},
    {"meid", Kind::Pattern, "^[[:xdigit:]]{14}$|^[[:digit:]]{18}$", "Device MEID\n(14 hexadecimal or 18 decimal digits)"},
    {"memtest_blocks", Kind::Pattern, "^[[:digit:]]{1,7}$", "Number of memory blocks allocated to memtest automation\n  0 - auto-allocate"},
    {"memtest_cycles", Kind::Pattern, "^[[:digit:]]{1,7}$", "Number of cycles in memtest automation\n  0 - infinite"},
    {"memtest_mode", Kind::Pattern, "^auto$", "Memtest mode\n  auto - automation"},
    {"num-sims", Kind::Pattern, "^[1234]$", "Number of SIM slots\n(Set in the range 1 to 4)"},
    {"parallel_flash", Kind::Bool, nullptr, "Enable/disable fastboot parallel flash (TRUE|FALSE)"},
    {"ro.carrier", Kind::Pattern, "^[[:alnum:]]{1,31}$", "ro.carrier value passed from kernel\n(automatically updated on each boot)"},
    {"serialno", Kind::Pattern, "^[[:alnum:]]{1,31}$", "Device serial number\n(used interchangably with 'barcode')"},
    {"skip_longpress", Kind::Bool, nullptr, nullptr},
    {"skip_orange", Kind::Bool, nullptr, nullptr},
    {"sku", Kind::Pattern, "^[-[:alnum:]]{1,15}$", "Device stock-keeping unit\n(less or equal than 15 alphanumeric or hyphen characters)"},
    {"sod.offset", Kind::Integer, "ullong", "SOD header offset\n(used internaly by bootloader to track SOD header across wipeburn boundaries)"},
    {"time.offset", Kind::Integer, "llong", "UTC time offset in seconds since Epoch\n(automatically updated on each boot)"},
    {"wifi_mac", Kind::Pattern,
     "([[:xdigit:]]{2}:){5}([[:xdigit:]]{2})(,([[:xdigit:]]{2}:){5}([[:xdigit:]]{2})){0,1}", "WIFI Mac Address(es)."},
};

// The phone with the dictionary registered, for the whole suite; the tests only read and validate.
class TaglexiconTest : public ::testing::Test {
 protected:
  // Runs once before the first test. The descriptors are collected here, so one registered later
  // by a test does not appear in descriptors_.
  static void SetUpTestSuite() {
    phone_ = new testing::UtagPhone(testing::BarePhone(), nullptr, {"Partwright", "Tagvault", "Taglexicon"});
    // The lambda captures nothing, since a capture would keep it from converting to a plain
    // callback pointer; the vector reaches it through the context argument instead.
    auto collect = [](UINT32, UtagDescriptor *d, VOID *context) -> INT32 {
      static_cast<std::vector<UtagDescriptor *> *>(context)->push_back(d);
      return 0;
    };
    // The vector is static and outlives the phone. When the suite runs again in the same process,
    // it would still hold pointers that belonged to the deleted phone.
    descriptors_.clear();
    phone_->utags()->ForEachUtagDescriptor(UTAG_SPACE_CONFIG, collect, &descriptors_);
  }
  static void TearDownTestSuite() {
    delete phone_;
    phone_ = nullptr;
  }
  // Called before each test because the tests compare messages exactly, often with the empty
  // string, so output from the set-up or an earlier test must not be counted.
  void SetUp() override { phone_->NewSerial(); }
  static UtagsProtocol *U() { return phone_->utags(); }
  // Compares the bare name, without a type suffix. A miss is recorded as a failure but does not
  // stop the caller, which has to check for nullptr before it uses the result.
  static const UtagDescriptor *Find(const char *name) {
    for (const UtagDescriptor *d : descriptors_) {
      if (std::string(d->Name) == name) return d;
    }
    ADD_FAILURE() << "no descriptor " << name;
    return nullptr;
  }
  // The store's judgement of a value.
  static bool Valid(const char *name, const std::vector<uint8_t> &value) {
    // Any status other than success counts as a refusal, so a utag the store does not know looks
    // the same as a rejected value. Tests that expect refusals should first make sure the
    // descriptor exists. An empty vector is passed on with size 0.
    return U()->ValidateUtag(UTAG_SPACE_CONFIG, Text(name), value.data(), value.size()) == kOk;
  }
  // Appends the terminator that stored texts carry, so "ZY32" becomes five bytes. With nul set to
  // false it gives the four letters alone, for the cases about a missing terminator.
  static std::vector<uint8_t> Bytes(const std::string &text, bool nul = true) {
    std::vector<uint8_t> v(text.begin(), text.end());
    if (nul) v.push_back(0);
    return v;
  }
  // Owned by the suite: created in SetUpTestSuite and deleted in TearDownTestSuite. U()
  // dereferences it, so it can be called only between the two.
  static inline testing::UtagPhone *phone_ = nullptr;
  // Borrowed pointers to the store's descriptors, not to be freed here. They stay in the order in
  // which the store lists them.
  static inline std::vector<UtagDescriptor *> descriptors_;
};

TEST_F(TaglexiconTest, RegistersTheFiftyThreeEntriesInTheirOrder) {
  // This has to be an assertion that ends the test, as the loop below indexes descriptors_ by the
  // rows of kDictionary and would run past the end of a shorter list.
  ASSERT_EQ(descriptors_.size(), std::size(kDictionary));
  // One set per Kind, filled with the validator addresses seen for that kind. Equal addresses
  // collapse, so a set of size 1 means that the rows of the kind share one function.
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
      // Rows without a fixed wording still need a real description; more than ten characters is
      // taken as enough.
      EXPECT_GT(std::strlen(d->Description), 10u);
    }
    // The pattern an entry's validator judges with is the text the dictionary states for it.
    switch (e.kind) {
      case Kind::Pattern:
      case Kind::Integer:
        ASSERT_NE(d->Context, nullptr);
        EXPECT_STREQ(static_cast<const char *>(d->Context), e.argument);
        break;
      default:
        EXPECT_EQ(d->Context, nullptr);
    }
    // The function pointer is turned into a void pointer so that it can be ordered in a set and
    // compared with nullptr.
    validators[static_cast<int>(e.kind)].insert(reinterpret_cast<void *>(d->Validate));
  }
  // One validator per kind, all different; "fti" has none.
  std::set<void *> all;
  for (int k = 0; k < 5; k++) {
    EXPECT_EQ(validators[k].size(), 1u) << k;
    all.insert(validators[k].begin(), validators[k].end());
    EXPECT_EQ(validators[k].count(nullptr), 0u);
  }
  // Catches two kinds that share a validator: each of their sets would still have size 1, but the
  // union would hold four addresses instead of five.
  EXPECT_EQ(all.size(), 5u);
  EXPECT_EQ(validators[static_cast<int>(Kind::None)], std::set<void *>{nullptr});
}

// Takes the simulated phone's default config utags and checks that the dictionary accepts them, so
// that factory data and patterns cannot drift apart unnoticed.
TEST_F(TaglexiconTest, TheFactoryUtagsAreValidAndReadAsText) {
  for (const UtagRecord &r : DefaultConfigUtags().utags) {
    SCOPED_TRACE(r.name);
    // Cuts the type suffix off, so "name:str" gives "name". A name without a colon stays whole,
    // because find then returns npos and substr takes everything.
    std::string name = r.name.substr(0, r.name.find(':'));
    // The full name is passed here, suffix included, since the boolean and integer validators
    // judge the suffix as well as the bytes.
    EXPECT_TRUE(Valid(r.name.c_str(), r.payload));
    if (r.name.ends_with(":str")) {
      // The buffer must hold the longest default text with its terminator; a longer default value
      // needs a larger one.
      CHAR8 buffer[64];
      CHAR8 *text = nullptr;
      EXPECT_EQ(U()->GetUtagString(&text, 0, Text(name.c_str()), buffer, sizeof(buffer)), kOk);
      ASSERT_NE(text, nullptr);
      EXPECT_STREQ(text, reinterpret_cast<const char *>(r.payload.data()));
    }
  }
  EXPECT_EQ(phone_->NewMessages(), "");
}

// Builds values that sit exactly on a length limit or one past it, such as 31 letters taken and 32
// refused.
std::string Repeat(size_t n, char c) { return std::string(n, c); }

// What each text entry holds, as texts it must take and texts it must refuse. The entries of one row share
// their meaning. A value is judged whole: a line break is no end of the value, so a good line does not let
// another line in (except where any text containing the item is taken, the MAC addresses).
struct Meaning {
  // Names without a type suffix. Each sample of the row is tried with each of these names, so a
  // name belongs in a row only if its verdicts agree on all the samples.
  std::vector<const char *> names;
  // Both lists hold the texts without their terminator, which Bytes adds when the test passes them
  // to the store.
  std::vector<std::string> taken;
  std::vector<std::string> refused;
};

// The refused samples mostly differ from a good value in one respect, so that a refusal points to
// one rule. In the MEID row the IMEI utags appear as well, because a value that is not 16 bytes
// long is judged as an MEID there. Its 15-character sample does make 16 bytes with the terminator,
// and is refused as an IMEI because it contains letters.
std::vector<Meaning> Meanings() {
  const std::string serial = "ZY32LNRW4K";
  const std::string mac = "F4:F5:24:3A:1C:07";
  // Exactly 32 digits in both letter cases. The refused variants are cut from it: substr(1) leaves
  // 31, adding "0" makes 33, and "0x" plus substr(2) is again 32 long with the x as its one wrong
  // character.
  const std::string md5 = "0123456789abcdefABCDEF0123456789";
  return {
      {{"barcode", "serialno", "carrier", "iccid", "ro.carrier"},  // 1 to 31 letters and digits
       {serial, "Z", "8901260882295764171", "retus", Repeat(31, 'A'), Repeat(31, '7')},
       {"", Repeat(32, 'A'), "ZY32 LNRW4K", "ZY32-LNRW4K", "ZY32_LNRW4K", "ZY32.LNRW", serial + "\n",
        "\n" + serial, serial + "\n;reboot", "caf\xc3\xa9", " " + serial}},
      {{"battid"},  // a cell serial number: 1 to 15 letters and digits
       {"SB18D37285", "1", Repeat(15, 'B')},
       {"", Repeat(16, 'B'), "SB18-D37285", "SB18 D37285", "SB18D37285\n"}},
      {{"version.baseband", "ro.build.fingerprint", "ro.build.version.vexa", "BootCycleSuccess", "cmdl"},
       // 1 to 255 printable characters, blanks included
       {"M8450_37.44.01R KSV", "kor/kestrel/kestrel:14/U1TK34.2/user", "41", "quiet -loglevel init=/x", " ", "~",
        Repeat(255, 'x')},
       {"", Repeat(256, 'x'), "quiet\ninit=/bin/sh", "41\n", "a\tb", "\x7f", "bell\a", "\x80"}},
      {{"kernel.version"},  // 1 to 511 printable characters
       {"Linux version 6.1.57 (build@host) #1 SMP PREEMPT", Repeat(511, 'k')},
       {"", Repeat(512, 'k'), "Linux version 6.1.57\n#1 SMP"}},
      {{"battery"}, {"test", "no_eprom"}, {"", "Test", "no-eprom", "test ", " test", "testno_eprom", "test\nno_eprom"}},
      {{"bootmode"},  // one of the boot modes, or nothing
       {"fastboot", "factory", "bp-tools", "vexa", "normal", ""},
       {"recovery", "Fastboot", "fastboot ", "bp_tools", "bp-tool", "normalfactory", "fastboot\nrm -rf",
        "junk\nnormal", "\nnormal", "normal\n"}},
      {{"bt_mac"},  // contains a MAC address: six pairs of hexadecimal digits joined by colons
       {mac, "f4:f5:24:3a:1c:07", "00:00:00:00:00:00", "mac " + mac + "\n", mac + ":AA"},
       {"", "F4:F5:24:3A:1C", "F4:F5:24:3A:1C:0", "F4-F5-24-3A-1C-07", "F4F5243A1C07", "G4:F5:24:3A:1C:0G",
        "F4:F5:24:3A:1C:\n07", "F4:F5:24 3A:1C:07"}},
      {{"wifi_mac"},  // one or two MAC addresses joined by a comma, anywhere in the text
       {mac, mac + ",F4:F5:24:3A:1C:08", "wlan0 " + mac},
       {"", "F4:F5:24:3A:1C", "F4F5243A1C07,F4F5243A1C08", "F4-F5-24-3A-1C-07"}},
      {{"build_vars"},  // a colour name: 1 to 31 letters
       {"Blue", "MidnightBlue", Repeat(31, 'z')},
       {"", "Blue2", "Sky Blue", "Sky-Blue", Repeat(32, 'z'), "Blue\n"}},
      {{"carrier_sku", "sku"},  // 1 to 15 letters, digits or hyphens
       {"KS2343-1", "-", "ABCDEFGHIJKLMN-", "123456789012345"},
       {"", "ABCDEFGHIJKLMNOP", "KS2343_1", "KS2343 1", "KS2343-1\n", "KS2343-1\nX"}},
      {{"cust_md5", "md5-clogo"},  // an MD5 digest: 32 hexadecimal digits
       {md5, Repeat(32, 'f'), Repeat(32, '0')},
       {"", md5.substr(1), md5 + "0", "0x" + md5.substr(2), Repeat(31, 'f') + "g", md5 + "\n",
        md5.substr(0, 16) + " " + md5.substr(16, 15)}},
      {{"date"},  // mm-dd-yyyy
       {"03-14-2025", "12-31-1999", "01-01-2000"},
       {"", "2025-03-14", "3-14-2025", "03-4-2025", "03/14/2025", "03-14-25", "03-14-20251", "003-14-2025",
        "\n03-14-2025", "03-14-2025\n", "Mar-14-2025"}},
      {{"display"},
       {"primary:0", "secondary:0"},
       {"", "primary", "primary:1", "tertiary:0", "primary:0,secondary:0", "primary:0\nsecondary:0", "Primary:0"}},
      {{"dt_node_offsets"},  // 1 to 127 of letters, digits, '/' and '='
       {"/soc/dsi=1234", "=", "/", Repeat(127, '/')},
       {"", Repeat(128, '/'), "/soc/dsi_0", "/soc dsi", "/soc/dsi=1234\n", "/soc/dsi,1"}},
      {{"factory_kill_timeout"},  // seconds, 0 to 100 written without leading zeros
       {"0", "1", "9", "10", "59", "99", "100"},
       {"", "101", "200", "1000", "00", "05", "-1", "+5", " 5", "5 ", "5\n500", "100\n"}},
      {{"fsg-id"},  // 1 to 31 letters, digits and underscores
       {"ret_us", "_", Repeat(31, '_')},
       {"", Repeat(32, '_'), "ret-us", "ret us", "ret_us\n"}},
      {{"loglevel.ram", "loglevel.uart", "loglevel.ui"},  // one level letter
       {"D", "I", "E", "C", "X"},
       {"", "d", "W", "DI", "D\n", "\nD", " D"}},
      {{"meid", "imei", "imei2"},  // an MEID: 14 hexadecimal or 18 decimal digits (the IMEIs take it too)
       {"A1000049A2B3C4", "a1000049a2b3c4", "12345678901234", "270113177601234567"},
       {"", "A1000049A2B3C", "A1000049A2B3C4D", "A1000049A2B3C4DE", "27011317760123456", "2701131776012345678",
        "27011317760123456A", "A1000049A2B3C4\nX", "A1000049 A2B3C4"}},
      {{"memtest_blocks", "memtest_cycles"},  // a count of 1 to 7 decimal digits
       {"0", "1234567", "0000000"},
       {"", "12345678", "-1", "1e3", " 1", "1\n"}},
      {{"memtest_mode"}, {"auto"}, {"", "Auto", "auto ", "auto\n", "manual", "autoauto"}},
      {{"num-sims"}, {"1", "2", "3", "4"}, {"", "0", "5", "12", "2\n9", "two"}},
      {{"console"},  // a console configuration text (the bool value is checked with the other validators)
       {"ttyKSV0", "ttyKSV0,115200", "ttyKSV0,115200,n8", "tty0", "tty" + Repeat(31, 'a')},
       {"", "tty", "tty" + Repeat(32, 'a'), "ttyKSV0 115200", "ttyKSV0:115200", "TTYKSV0", "serial ttyKSV0",
        "ttyKSV0\n", "ttyKSV0\nttyKSV1", "enable"}},
  };
}

TEST_F(TaglexiconTest, EachEntryTakesTheValuesItsMeaningAllowsAndRefusesTheOthers) {
  const std::vector<Meaning> meanings = Meanings();
  for (const Meaning &m : meanings) {
    for (const char *name : m.names) {
      SCOPED_TRACE(name);
      // Without this check a missing descriptor could pass for a series of correct refusals.
      ASSERT_NE(Find(name), nullptr);
      // The console validator reports every value that is not a bool before it tries the text.
      const std::string printed =
          std::string(name) == "console" ? "Validation failed for UTAG console\n" : std::string();
      // For the console the message is expected with accepted texts too: the name has no ":bool"
      // suffix here, so the boolean check fails and prints before the text is tried.
      for (const std::string &text : m.taken) {
        EXPECT_TRUE(Valid(name, Bytes(text))) << "'" << text << "'";
        // Messages are read after each single value, so an unexpected one is reported with the
        // text that caused it.
        EXPECT_EQ(phone_->NewMessages(), printed);
      }
      for (const std::string &text : m.refused) {
        EXPECT_FALSE(Valid(name, Bytes(text))) << "'" << text << "'";
        EXPECT_EQ(phone_->NewMessages(), printed);
      }
    }
  }
  // Every entry that judges a text has its row.
  for (const Expected &e : kDictionary) {
    // Skips booleans, integers and "fti", whose values are not judged as text; the test of
    // suffixes and sizes covers those validators.
    if (e.kind != Kind::Pattern && e.kind != Kind::Console && e.kind != Kind::Imei) continue;
    bool listed = false;
    for (const Meaning &m : meanings) {
      for (const char *name : m.names) listed = listed || std::string(name) == e.name;
    }
    // A new pattern entry in kDictionary therefore fails here until Meanings has samples for it.
    EXPECT_TRUE(listed) << e.name;
  }
}

TEST_F(TaglexiconTest, PatternValuesMustEndInTheirTerminator) {
  // The pattern of "bootmode" allows the empty text, so the refusal can only come from the missing
  // terminator. The next line passes the same text as a single NUL byte and is accepted.
  EXPECT_FALSE(Valid("bootmode", {})) << "size 0";
  EXPECT_TRUE(Valid("bootmode", {0})) << "the empty text";
  EXPECT_FALSE(Valid("serialno", Bytes("ZY32", false)));
  // Five bytes that end in NUL, judged as "ZY"; the q behind the first NUL is not looked at.
  EXPECT_TRUE(Valid("serialno", {'Z', 'Y', 0, 'q', 0})) << "the text up to the first NUL counts";
  // Refusals by a pattern print nothing, unlike those of the boolean, integer and console
  // validators.
  EXPECT_EQ(phone_->NewMessages(), "");
}

TEST_F(TaglexiconTest, BoolIntegerAndConsoleValidatorsCheckSuffixAndSize) {
  // Verdict and message are separate fields because they do not always go together: an accepted
  // console text also prints a line.
  struct Case {
    const char *name;
    std::vector<uint8_t> value;
    bool valid;
    const char *message;  // printed with "Validation failed for UTAG ", or nullptr
  };
  // Parentheses matter here: they give eight bytes of value 1, while braces would give the two
  // bytes 8 and 1.
  const std::vector<uint8_t> eight(8, 1);
  // A boolean takes any single byte, as the 7 shows, but needs the ":bool" suffix. For integers
  // both suffix and size count: four bytes fail as ulong, and "sod.offset:ulong" fails with eight
  // bytes because its entry says ullong. "fti" has no validator and takes any bytes without a
  // message.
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
  // The check digit follows the Luhn rule: every second digit from the right is doubled, with 9
  // taken off results above 9, and the sum must be a multiple of 10. For 358240051111110 the
  // doubled digits give 1+4+0+1+2+2+2 = 12 and the others 3+8+4+0+1+1+1+0 = 18, together 30. With
  // a final 1 the sum is 31 and the value is refused.
  const std::pair<std::string, bool> kCases[] = {
      {std::string(15, '0'), true},
      {std::string(14, '0') + "1", false},
      {"358240051111110", true},
      {"358240051111111", false},
      {"35824005111111a", false},
  };
  for (const auto &[digits, valid] : kCases) {
    // Fifteen digits and the terminator make 16 bytes, the size at which the validator applies the
    // IMEI rule.
    EXPECT_EQ(Valid("imei:str", Bytes(digits)), valid) << digits;
  }
  // The sixteenth byte is the terminator, nothing else.
  EXPECT_FALSE(Valid("imei:str", Bytes("358240051111110X", false)));
  // Also 16 bytes, but the last one is the character '0' and not NUL, so the valid number in front
  // of it does not help.
  EXPECT_FALSE(Valid("imei2:str", Bytes("3582400511111100", false)));
  // Any other size is an MEID text.
  EXPECT_FALSE(Valid("imei:str", Bytes("358240051111110", false))) << "15 bytes";
  // Fourteen hexadecimal digits and a terminator are 15 bytes, and the 18 digits below make 19, so
  // both are judged by the MEID pattern.
  EXPECT_TRUE(Valid("imei:str", Bytes("A1000049A2B3C4")));
  EXPECT_TRUE(Valid("imei:str", Bytes("270113177601234567")));
  EXPECT_FALSE(Valid("imei:str", Bytes("A1000049A2B3C4\nX")));
  EXPECT_EQ(phone_->NewMessages(), "");
}

// Compares the validator with an independent implementation on 8000 numbers: 5000 random ones and
// 3000 built to cover each check digit. The numbers go to Python in one file, so a single process
// answers for all of them, and the answers are matched by position.
TEST_F(TaglexiconTest, TheImeiCheckAgreesWithPythonStdnumsLuhn) {
  // A fixed seed gives the same numbers on each run, so a mismatch can be reproduced. The
  // generator's sequence is set by the C++ standard, and taking it modulo 10 avoids the library's
  // distributions, whose results may differ between implementations.
  std::mt19937_64 rng(35);
  std::vector<std::string> numbers;
  for (int i = 0; i < 5000; i++) {
    std::string n(15, '0');
    for (char &c : n) c = static_cast<char>('0' + rng() % 10);
    numbers.push_back(n);
  }
  // Every check digit of some prefixes: exactly one of the ten completes each prefix.
  const size_t kPrefixes = 300, kFirstCompletion = numbers.size();
  // Appends ten numbers per prefix, for final digits 0 to 9, behind the 5000 random ones.
  // kFirstCompletion was read before this loop, so it still marks where the first group begins.
  for (size_t i = 0; i < kPrefixes; i++) {
    // A copy is needed, since push_back below may move the strings of numbers to new storage.
    std::string prefix = numbers[i].substr(0, 14);
    for (char d = '0'; d <= '9'; d++) numbers.push_back(prefix + d);
  }
  // The process id keeps test processes that run at the same time from overwriting each other's
  // file.
  std::string input = ::testing::TempDir() + "/TaglexiconImeis-" + std::to_string(getpid()) + ".txt";
  {
    // The block closes the stream, which writes out its buffer before Python opens the file.
    std::ofstream out(input);
    for (const std::string &n : numbers) out << n << "\n";
  }
  // The Python program sits in single quotes for the shell, so it must not contain one itself.
  // Error output is joined to the normal output, which lets the assertion after pclose show why
  // Python failed.
  std::string command = "/usr/bin/python3 -c 'import sys\nfrom stdnum import luhn\n"
                        "for line in open(sys.argv[1]): print(1 if luhn.is_valid(line.strip()) else 0)' " +
                        input + " 2>&1";
  FILE *pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string answers;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) answers.append(buffer, n);
  // Checked before the answers are parsed: a failed import ends Python with a nonzero status, and
  // its error text would otherwise be read as numbers.
  ASSERT_EQ(pclose(pipe), 0) << "python3-stdnum is installed by Tools/dev setup: " << answers;
  std::istringstream lines(answers);
  std::vector<bool> taken;
  for (const std::string &number : numbers) {
    int reference = -1;
    ASSERT_TRUE(lines >> reference);
    // Verdicts are kept in the order of numbers, because the count below finds its groups by
    // position.
    taken.push_back(Valid("imei:str", Bytes(number)));
    // Stops at the first mismatch, which names the number, instead of reporting thousands of them.
    ASSERT_EQ(taken.back(), reference == 1) << number;
  }
  for (size_t i = 0; i < kPrefixes; i++) {
    // Group i starts at 5000 + 10 * i, so i = 2 covers positions 5020 to 5029. The cast gives the
    // signed offset that iterator arithmetic expects.
    const auto first = taken.begin() + static_cast<long>(kFirstCompletion + 10 * i);
    // For a fixed prefix the last digit is added to the Luhn sum undoubled, so the ten choices
    // give ten different remainders and exactly one is 0.
    EXPECT_EQ(std::count(first, first + 10, true), 1) << numbers[i].substr(0, 14);
  }
  std::remove(input.c_str());
}

// Writes to the phone that the other tests share, and does not put back the values of "bootmode"
// and "BootCycleCount" afterwards.
TEST_F(TaglexiconTest, ThroughTheStoreTheDictionaryDecidesWhatIsWrittenAndRead) {
  UINT64 stored = 0;
  EXPECT_EQ(U()->SetUtagString(&stored, 0, Text("bootmode"), Text("factory")), kOk);
  // Seven letters of "factory" and the terminator.
  EXPECT_EQ(stored, 8u);
  // A refused value is not reported as an error: the call still returns success, and only the
  // stored size of 0 shows that nothing was written.
  EXPECT_EQ(U()->SetUtagString(&stored, 0, Text("bootmode"), Text("recovery")), kOk);
  EXPECT_EQ(stored, 0u);
  EXPECT_EQ(U()->SetUtagString(&stored, 0, Text("imei"), Text("358240051111111")), kOk);
  EXPECT_EQ(stored, 0u);
  // A name without a descriptor is handled like a refused value, with success and a size of 0.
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
  // Still the first value, which shows that the refused "recovery" did not replace it.
  EXPECT_STREQ(text, "factory");
  // One line for the whole test: the integer validator reports the wrong suffix, while the refused
  // boot mode, the bad IMEI and the unknown name stay silent.
  EXPECT_EQ(phone_->NewMessages(), "Validation failed for UTAG BootCycleCount:long\n");
}

TEST_F(TaglexiconTest, APatternThatDoesNotCompileIsReportedAndRefuses) {
  // The pattern validator is borrowed from an existing descriptor, so the broken entry runs
  // through the same function as the real ones.
  const UtagDescriptor *serialno = Find("serialno");
  ASSERT_NE(serialno, nullptr);
  ASSERT_EQ(U()->RegisterUtagDescriptor(0, Text("broken"), Text(""), serialno->Validate, nullptr,
                                        const_cast<char *>("([[:alnum:]")),
            kOk);
  EXPECT_FALSE(Valid("broken", Bytes("abc")));
  EXPECT_EQ(phone_->NewMessages(), "ERROR: could not compile regex: ([[:alnum:]\n");
  // Removes the extra descriptor so that the shared phone is left with the dictionary's own
  // entries.
  ASSERT_EQ(U()->UnregisterUtagDescriptor(0, Text("broken")), kOk);
}

}  // namespace
}  // namespace korsim
