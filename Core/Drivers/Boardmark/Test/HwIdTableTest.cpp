// HWID records and tables, the override utags and the identity answers, against the real utags store
// (Partwright and Tagvault on the simulated phone): the revision numbers, the record text, the preloaded and
// programmable tables, what reaches the "utags" partition, and the static answer buffers.
#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <Library/UtagsLib.h>

#include "ImageLibraries.h"
#include "Storage.h"
#include "TagvaultFixture.h"

#include <Library/UtagValidators.h>
#include "hwid.h"
#include "hwid_target.h"
#include "korvalin_id.h"

namespace korsim {
namespace {

using testing::Text;

// strncpy fills the rest of each array with zeros, so two records built from the same arguments
// match byte for byte in Same. It writes no NUL when the text is as long as the array, so a caller
// passes at most 6 characters of revision and 15 of name to keep the fields terminated.
HwIdRecord Record(char product, char hwid, UINT8 radio = 0, const char *hwrev = "", const char *name = "") {
  HwIdRecord r{};
  r.product = product;
  r.hwid = hwid;
  r.radio = radio;
  std::strncpy(r.hwrev, hwrev, sizeof(r.hwrev));
  std::strncpy(r.name, name, sizeof(r.name));
  return r;
}

std::string Show(const HwIdRecord &r) {
  // A NULL terminator leaves the line end out, so the result can be compared with plain text such
  // as "K J 1 EVT3 kestra". The formatter takes a non-const record, hence the copy.
  CHAR8 out[HWID_RECORD_TEXT_SIZE];
  HwIdRecord copy = r;
  FormatHwIdRecord(&copy, out, Text(" "), NULL);
  return out;
}

// The comparison covers the bytes behind each NUL too. A function that shortens a field without
// clearing its tail fails here even though the visible text matches.
bool Same(const HwIdRecord &a, const HwIdRecord &b) { return std::memcmp(&a, &b, sizeof(a)) == 0; }

std::string GroupName(char letter) { return std::string("hwid_") + letter; }

// One phone for the program: the utags client binds once, as it does in an image.
class HwIdTableTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The phone must exist before the libraries are bound to it, and the libraries must be bound
    // before the descriptors are registered in the store. The descriptors are registered once for
    // the suite, so a test that takes one away has to register it again before it ends.
    phone_ = new testing::UtagPhone();
    testing::BindImageLibraries(phone_->phone());
    hwid_register_descriptors();
  }
  static void TearDownTestSuite() {
    delete phone_;
    phone_ = nullptr;
  }
  void SetUp() override {
    // Faults armed by the previous test go first, because the UtagsFlash below has to reach the
    // storage.
    PhoneStorage(phone_->phone()).ClearFaults();
    // hwid_register accepts one table only, so without this reset just the first test that
    // registers could succeed. It also drops a table that lived on the stack of an earlier test.
    mHwIdPreloaded = NULL;
    // An all-zero table counts as not loaded: hwid_write refuses it until hwid_load_programmable
    // has put the letters into the slots.
    std::memset(mHwIdProgrammable, 0, sizeof(mHwIdProgrammable));
    // The results are ignored because a utag that was not set is no problem here. Only space 0 is
    // emptied; the commit that follows brings the partition in line with the store, so OnFlash
    // sees nothing from an earlier test.
    for (char letter = 'A'; letter <= 'P'; letter++) UtagsDelete(0, Text(GroupName(letter).c_str()));
    for (const char *name : {"product", "hwrev", "radio"}) UtagsDelete(0, Text(name));
    ASSERT_EQ(UtagsFlash(0), 0);
    SetLetters('K', 'J');
    // Reading the messages consumes them. Doing it last means that the first NewMessages in a test
    // returns only what that test caused.
    phone_->NewMessages();
  }
  static void SetLetters(CHAR8 product, CHAR8 hardware) {
    // A zero letter stands for an identity that could not be read and is stored as
    // KORVALIN_ID_NONE instead of being packed into a word.
    mKorvalinProductId = product == 0 ? KORVALIN_ID_NONE : KORVALIN_ID_WORD(product);
    mKorvalinHardwareId = hardware == 0 ? KORVALIN_ID_NONE : KORVALIN_ID_WORD(hardware);
  }
  // The next writes that reach LU0 fail: a commit of space "config" fails.
  static void FailWrites() {
    // FailAt takes the absolute number of a write, so the count so far is added: after 20 writes,
    // numbers 21 to 28 are armed. The faults stay armed until ClearFaults, which a test must call
    // before it expects a commit to succeed again.
    uint64_t done = phone_->Unit0().Count(StorageOp::Write);
    for (uint64_t n = 1; n <= 8; n++) PhoneStorage(phone_->phone()).FailAt(StorageOp::Write, done + n, 0);
  }
  // A failed ASSERT leaves only this helper, not the test that called it, so the test goes on
  // after the failure is recorded.
  static void RegisterBuiltIn() { ASSERT_EQ(hwid_register(get_platform_hwid_table()), 0); }
  // The text of a space-0 utag as the last commit left it on the "utags" partition.
  static std::optional<std::string> OnFlash(const std::string &name) {
    // The partition bytes are decoded directly, without asking the utags client, so a value that
    // was set but not committed does not show up. The payload keeps its NUL, which is why expected
    // strings are built with an explicit length. An unreadable image also yields nothing, but
    // fails the test as well.
    std::string why;
    std::span<uint8_t> bytes = phone_->PartitionBytes("utags");
    std::optional<UtagSpaceImage> image = ReadUtagImage(bytes, &why);
    EXPECT_TRUE(image.has_value()) << why;
    for (const UtagRecord &r : image.value_or(UtagSpaceImage{}).utags) {
      if (r.name == name + ":str") return std::string(r.payload.begin(), r.payload.end());
    }
    return std::nullopt;
  }
  static std::optional<std::string> InStore(const std::string &name) {
    // A full group is 16 lines of at most 31 characters plus a NUL, 497 bytes, so 600 hold it.
    // Size 0 means that the utag is absent; a stored empty text still has size 1 for its NUL.
    CHAR8 buffer[600];
    UINTN size = UtagsGetRaw(0, Text(name.c_str()), buffer, sizeof(buffer));
    if (size == 0) return std::nullopt;
    return std::string(buffer, size);
  }

  static inline testing::UtagPhone *phone_ = nullptr;
};

// ---------------------------------------------------------------------------------------------------------
// Revision names.

TEST_F(HwIdTableTest, RevisionNamesGiveTheirNumbers) {
  // The top hex digit gives the family (8 for P, 9 for EVB, A for EVT, B for DVT, C for PVT), the
  // next one the decimal digit, and the last two the trailing hex characters. "PVT2BD" gives C, 2,
  // BD, so 0xC2BD; "P1B" gives 8, 1, B and a filling 0, so 0x81B0. A name that does not fit gives
  // 0, yet is still upper-cased.
  struct Case {
    const char *name;
    UINT32 number;
    const char *after;  // the text once parsed (upper-cased in place)
  } cases[] = {
      {"EVT1", 0xA100, "EVT1"},     {"EVT2", 0xA200, "EVT2"},     {"EVT3", 0xA300, "EVT3"},
      {"DVT1", 0xB100, "DVT1"},     {"DVT2", 0xB200, "DVT2"},     {"PVT", 0xC000, "PVT"},
      {"P1B", 0x81B0, "P1B"},       {"DVT2BD", 0xB2BD, "DVT2BD"}, {"EVB", 0x9000, "EVB"},
      {"evt1", 0xA100, "EVT1"},     {"pvt2bd", 0xC2BD, "PVT2BD"}, {"P1", 0x8100, "P1"},
      {"EVB0FF", 0x90FF, "EVB0FF"}, {"EVT12345", 0, "EVT12345"},  {"EVTX", 0, "EVTX"},
      {"P", 0, "P"},                {"PVT2BDA", 0, "PVT2BDA"},    {"", 0, ""},
      {"XVT1", 0, "XVT1"},          {"P1BCD", 0, "P1BCD"},        {"EV", 0, "EV"},
      {"dvt-1", 0, "DVT-1"},
  };
  for (const Case &c : cases) {
    // The parser changes its argument in place, so it needs a writable copy rather than the
    // literal.
    CHAR8 name[16] = {};
    std::strcpy(name, c.name);
    EXPECT_EQ(parse_hwrev_number(name), c.number) << c.name;
    EXPECT_STREQ(name, c.after) << c.name;
  }
  EXPECT_EQ(parse_hwrev_number(NULL), 0u);
}

TEST_F(HwIdTableTest, EveryRevisionOfThePreloadedTableHasANumber) {
  const std::pair<const char *, UINT32> numbers[] = {{"EVT1", 0xA100}, {"EVT2", 0xA200}, {"EVT3", 0xA300},
                                                     {"DVT1", 0xB100}, {"DVT2", 0xB200}, {"PVT", 0xC000}};
  size_t rows = 0;
  // The table has no count; the walk stops at the end marker, which must stay its last row.
  for (HwIdRecord *r = get_platform_hwid_table(); !hwid_record_is_end(r); r++, rows++) {
    CHAR8 hwrev[HWID_HWREV_SIZE];
    // Parsing a copy keeps the shared built-in table as it is for the tests that register it
    // later.
    std::memcpy(hwrev, r->hwrev, sizeof(hwrev));
    UINT32 expected = 0;
    for (const auto &[name, number] : numbers) {
      if (std::strcmp(name, r->hwrev) == 0) expected = number;
    }
    // A revision missing from the list above leaves expected at 0 and fails here, so a new
    // revision in the table needs its number added to the list. The row count below has to follow
    // the table in the same way.
    EXPECT_NE(expected, 0u) << Show(*r);
    EXPECT_EQ(parse_hwrev_number(hwrev), expected) << Show(*r);
    EXPECT_TRUE(hwid_record_is_valid(r)) << Show(*r);
  }
  EXPECT_EQ(rows, 24u);
}

TEST_F(HwIdTableTest, NormalizingUpperCasesAndCutsAfterSixCharacters) {
  // The cut puts a NUL over the 'x' at index 6, so 'y' at index 7 must survive.
  CHAR8 name[] = "dvt2bdxyz";
  NormalizeHwRevName(name);
  EXPECT_STREQ(name, "DVT2BD");
  EXPECT_EQ(name[7], 'y') << "nothing after the cut is touched";
  NormalizeHwRevName(NULL);
  // A name that is already normal is not written: it may be read-only text.
  NormalizeHwRevName(const_cast<CHAR8 *>("PVT"));
  EXPECT_TRUE(IsValidHwRevName(const_cast<CHAR8 *>("DVT2BD")));
}

TEST_F(HwIdTableTest, RadioIdsAndProductNames) {
  EXPECT_FALSE(IsValidRadioId(0));
  EXPECT_TRUE(IsValidRadioId(1));
  EXPECT_TRUE(IsValidRadioId(255));
  EXPECT_FALSE(IsValidRadioId(256));
  // A name has 1 to 15 printable characters, and the blank and '~' both count as printable.
  // Fifteen characters plus the NUL fill the 16-byte field exactly.
  const std::pair<const char *, bool> names[] = {
      {"", false}, {"k", true}, {"kestra", true}, {"fifteen chars!!", true}, {"sixteen chars!!!", false},
      {"tab\there", false}, {"del\x7f", false}, {"~ !", true},
  };
  for (const auto &[name, valid] : names) EXPECT_EQ(IsValidProductName(name), valid) << name;
  EXPECT_FALSE(IsValidProductName(NULL));
  CHAR8 unterminated[HWID_NAME_SIZE];
  std::memset(unterminated, 'x', sizeof(unterminated));
  EXPECT_FALSE(IsValidProductName(unterminated)) << "no NUL within 16 bytes";
}

// ---------------------------------------------------------------------------------------------------------
// Record text.

TEST_F(HwIdTableTest, FormattingWritesTheFieldsWithTheFirstCharacterOfSeparatorAndTerminator) {
  HwIdRecord r = Record('K', 'A', 2, "DVT1", "kestra");
  CHAR8 out[HWID_RECORD_TEXT_SIZE];
  ASSERT_EQ(FormatHwIdRecord(&r, out, Text(" "), Text("\n")), 0);
  EXPECT_STREQ(out, "K A 2 DVT1 kestra\n");
  // NULL and an empty string differ: NULL means that no separator or terminator is wanted, while
  // an empty string has no first character to use and is refused.
  ASSERT_EQ(FormatHwIdRecord(&r, out, NULL, NULL), 0);
  EXPECT_STREQ(out, "KA2DVT1kestra");
  ASSERT_EQ(FormatHwIdRecord(&r, out, Text(",;"), Text("|x")), 0);
  EXPECT_STREQ(out, "K,A,2,DVT1,kestra|");
  EXPECT_EQ(FormatHwIdRecord(&r, out, Text(""), NULL), -1);
  EXPECT_EQ(FormatHwIdRecord(&r, out, NULL, Text("")), -1);
  EXPECT_EQ(FormatHwIdRecord(NULL, out, NULL, NULL), -1);
  EXPECT_EQ(FormatHwIdRecord(&r, NULL, NULL, NULL), -1);
}

TEST_F(HwIdTableTest, TheLongestRecordTextFitsAndFieldsAreReadNoFurtherThanTheirSize) {
  // The eight extra bytes and the '#' filling make a write past the text visible. The longest text
  // is 1 + 1 + 3 + 6 + 15 characters of fields, four separators and a line end, so 31, and its NUL
  // makes 32.
  CHAR8 out[HWID_RECORD_TEXT_SIZE + 8];
  std::memset(out, '#', sizeof(out));
  HwIdRecord longest = Record('P', 'P', 255, "DVT2BD", "fifteen chars!!");
  ASSERT_EQ(FormatHwIdRecord(&longest, out, Text(" "), Text("\n")), 0);
  EXPECT_STREQ(out, "P P 255 DVT2BD fifteen chars!!\n");
  EXPECT_EQ(std::strlen(out), 31u);
  // Fields without their NUL: no more than 6 and 15 characters come out.
  HwIdRecord raw{};
  raw.product = 'A';
  raw.hwid = 'B';
  raw.radio = 9;
  std::memset(raw.hwrev, 'R', sizeof(raw.hwrev));
  std::memset(raw.name, 'N', sizeof(raw.name));
  std::memset(out, '#', sizeof(out));
  ASSERT_EQ(FormatHwIdRecord(&raw, out, Text(" "), Text("\n")), 0);
  EXPECT_EQ(std::string(out), "A B 9 RRRRRR NNNNNNNNNNNNNNN\n");
  // The byte right behind the NUL still holds the filling, so the formatter stopped there.
  EXPECT_EQ(out[std::strlen(out) + 1], '#');
}

TEST_F(HwIdTableTest, ParsingALine) {
  // Parsing is looser than validation. Only the first character of each letter field counts, the
  // revision is cut to 6 characters with its case kept, the name to 15, and further fields are
  // dropped. A radio without digits reads as 0 and still gives a record. A number above 255 voids
  // the line instead of wrapping, where 300 would turn into 44. A line end before the name leaves
  // the line incomplete.
  struct Case {
    const char *line;
    std::optional<HwIdRecord> record;  // nothing: unparsable, the record becomes an end marker
  } cases[] = {
      {"K A 2 DVT1 kestra", Record('K', 'A', 2, "DVT1", "kestra")},
      {"K  A 1 EVT1 kestra", Record('K', 'A', 1, "EVT1", "kestra")},
      {"  K A 1 EVT1 kestra  ", Record('K', 'A', 1, "EVT1", "kestra")},
      {"K A 300 EVT1 kestra", std::nullopt},
      {"K A 256 EVT1 kestra", std::nullopt},
      {"K A 0x100 EVT1 kestra", std::nullopt},
      {"K A 0x1F EVT1 kestra", Record('K', 'A', 31, "EVT1", "kestra")},
      {"K A 12ab EVT1 kestra", Record('K', 'A', 12, "EVT1", "kestra")},
      {"K A 000000255 EVT1 kestra", Record('K', 'A', 255, "EVT1", "kestra")},
      {"K A x EVT1 kestra", Record('K', 'A', 0, "EVT1", "kestra")},
      {"KB AB 1 dvt2bdxx averyverylongname extra", Record('K', 'A', 1, "dvt2bd", "averyverylongna")},
      {"K A 1 EVT1", std::nullopt},
      {"K A 1 EVT1 kestra\nJ B 2 EVT2 plova", Record('K', 'A', 1, "EVT1", "kestra")},
      {"K A 1 EVT1\nkestra", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case &c : cases) {
    // The record starts with junk so that anything the parser fails to overwrite shows up in the
    // byte comparison. The return value is 0 even for an unparsable line; only a NULL argument
    // gives -1, so callers must look at the record itself.
    HwIdRecord r = Record('Z', 'Z', 7, "junk", "junk");
    ASSERT_EQ(hwid_record_from_text(Text(c.line), &r, Text(" "), Text("\n")), 0) << c.line;
    HwIdRecord expected = c.record.value_or(HwIdRecord{});
    EXPECT_TRUE(Same(r, expected)) << c.line << ": " << Show(r);
  }
  HwIdRecord r;
  EXPECT_EQ(hwid_record_from_text(NULL, &r, Text(" "), Text("\n")), -1);
  EXPECT_EQ(hwid_record_from_text(Text("K A 1 EVT1 x"), NULL, Text(" "), Text("\n")), -1);
  EXPECT_EQ(hwid_record_from_text(Text("K A 1 EVT1 x"), &r, NULL, Text("\n")), -1);
  EXPECT_EQ(hwid_record_from_text(Text("K A 1 EVT1 x"), &r, Text(" "), NULL), -1);
}

// ---------------------------------------------------------------------------------------------------------
// The preloaded table.

TEST_F(HwIdTableTest, RegistrationClearsRowsThatAreInvalidOrOutOfOrderAndWarnsOnce) {
  // Rows must rise strictly by their letters. (K, A) falls behind the kept (K, B), and the second
  // (K, D) does not rise above the first, so both are cleared, while (K, F) survives although
  // invalid rows stand before it.
  HwIdRecord table[] = {
      Record('K', 'B', 1, "EVT2", "kestra"), Record('K', 'A', 1, "EVT1", "kestra"),  // out of order
      Record('K', 'C', 0, "EVT2", "kestra"),                                          // radio 0
      Record('K', 'D', 1, "DVT1", "kestra"), Record('K', 'D', 2, "DVT2", "kestra"),  // a second (K, D)
      Record('K', 'E', 1, "QVT", "kestra"),                                           // no revision number
      Record('K', 'F', 1, "DVT2", "kestra"), HwIdRecord{},
  };
  ASSERT_EQ(hwid_register(table), 0);
  EXPECT_EQ(phone_->NewMessages(),
            "hwid_register: Invalid HWIDs were found and removed from the preloaded HWIDs table. Check possible typo "
            "in the table\n");
  const bool kept[] = {true, false, false, true, false, false, true};
  // Clearing keeps the letters, so a cleared row is not mistaken for the end marker and the rows
  // behind it stay reachable.
  for (size_t i = 0; i < 7; i++) {
    EXPECT_EQ(hwid_record_is_valid(&table[i]), kept[i]) << i;
    if (!kept[i]) {
      EXPECT_TRUE(hwid_record_is_key_only(&table[i])) << "cleared in place, letters kept: " << i;
    }
  }
  HwIdRecord r = Record('K', 'A');
  EXPECT_EQ(hwid_read(&r, HWID_FLAG_PRELOADED), -1);
  r = Record('K', 'D');
  ASSERT_EQ(hwid_read(&r, HWID_FLAG_PRELOADED), 0) << "the cleared duplicate does not hide the kept row";
  EXPECT_EQ(Show(r), "K D 1 DVT1 kestra");

  // One table is already registered, so even a good one is refused. NULL gets its own message
  // here, which shows that the argument is checked before the question of a second table.
  EXPECT_EQ(hwid_register(get_platform_hwid_table()), -1);
  EXPECT_EQ(hwid_register(NULL), -1);
  EXPECT_EQ(phone_->NewMessages(),
            "hwid_register: sorry, but only one single hwid tablefor now\nhwid_register: invalid hwid table, ignoring\n");
}

TEST_F(HwIdTableTest, TheBuiltInTableRegistersWithoutWarning) {
  RegisterBuiltIn();
  EXPECT_EQ(phone_->NewMessages(), "");
}

TEST_F(HwIdTableTest, ExactReadsOfThePreloadedTable) {
  RegisterBuiltIn();
  // The junk shows that a read uses only the two letters as its key and replaces the rest. With
  // both flags set and no programmable record for (K, J), the answer comes from the preloaded
  // table.
  HwIdRecord r = Record('K', 'J', 99, "junk", "junk");
  ASSERT_EQ(hwid_read(&r, HWID_FLAG_PROGRAMMABLE | HWID_FLAG_PRELOADED), 0);
  EXPECT_EQ(Show(r), "K J 1 EVT3 kestra");
  r = Record('K', 'P', 99, "junk", "junk");
  EXPECT_EQ(hwid_read(&r, HWID_FLAG_PRELOADED), -1);
  EXPECT_TRUE(Same(r, Record('K', 'P'))) << "the data is cleared first";
  r = Record('K', 'J');
  EXPECT_EQ(hwid_read(&r, HWID_FLAG_PROGRAMMABLE), -1) << "the programmable table alone has nothing";
  EXPECT_EQ(phone_->NewMessages(), "") << "a record that is not there is no error";
  // Letters run from A to P, so Q is an invalid key and is reported, unlike a valid key that has
  // no record.
  r = Record('Q', 'A');
  EXPECT_EQ(hwid_read(&r, HWID_FLAG_PRELOADED), -1);
  EXPECT_EQ(hwid_read(NULL, HWID_FLAG_PRELOADED), -1);
  EXPECT_EQ(phone_->NewMessages(), "hwid_read: Invalid input\nhwid_read: Invalid input\n");
}

TEST_F(HwIdTableTest, TheKnownLatestRecordOfAProduct) {
  RegisterBuiltIn();
  // Only the product letter selects rows here. The highest revision number wins, so PVT with
  // 0xC000 beats DVT2 with 0xB200, and the first row wins among equals. The hardware letter of the
  // record is replaced by that of the row found, here P by H.
  HwIdRecord r = Record('K', 'P');
  ASSERT_EQ(hwid_read_approx(&r, HWID_FLAG_PROGRAMMABLE | HWID_FLAG_PRELOADED), 0);
  EXPECT_EQ(Show(r), "K H 1 PVT kestra") << "PVT is the highest, H the first of the PVT rows";
  r = Record('J', 'A');
  ASSERT_EQ(hwid_read_approx(&r, HWID_FLAG_PRELOADED), 0);
  EXPECT_EQ(Show(r), "J I 1 PVT plova");
  // A valid product without any row fails silently and leaves only the letters; a missing product
  // letter is an input error with a message.
  r = Record('B', 'B', 3, "EVT1", "x");
  EXPECT_EQ(hwid_read_approx(&r, HWID_FLAG_PRELOADED), -1);
  EXPECT_TRUE(Same(r, Record('B', 'B')));
  r = Record(0, 'A');
  EXPECT_EQ(hwid_read_approx(&r, HWID_FLAG_PRELOADED), -1);
  EXPECT_EQ(phone_->NewMessages(), "hwid_read_approx: Invalid input\n");
}

TEST_F(HwIdTableTest, AProductWhoseRecordsCarryTwoNamesHasNoLatestRecord) {
  // The fallback answers for the whole product, so it needs one name shared by all its rows. With
  // two names it fails, although EVT2 alone would be the highest revision.
  HwIdRecord table[] = {Record('J', 'A', 1, "EVT1", "plova"), Record('J', 'B', 1, "EVT2", "plovb"), HwIdRecord{}};
  ASSERT_EQ(hwid_register(table), 0);
  HwIdRecord r = Record('J', 'C');
  EXPECT_EQ(hwid_read_approx(&r, HWID_FLAG_PRELOADED), -1);
  EXPECT_TRUE(Same(r, Record('J', 'C')));
}

// ---------------------------------------------------------------------------------------------------------
// The programmable table.

TEST_F(HwIdTableTest, LoadingTakesTheValidLinesOfEachGroupInSlotOrder) {
  RegisterBuiltIn();
  ASSERT_GT(UtagsSetString(0, Text("hwid_K"),
                           Text("K A 300 EVT1 kestra\n"  // radio above 255
                                "K  A 2 DVT1 kestra\n"   // two blanks: accepted
                                "\n\n"
                                "J B 1 EVT1 plova\n"     // another product's group
                                "K D 1 EVT2 kestra\n"
                                "K C 1 EVT2 kestra\n"    // behind the last accepted slot
                                "K E 0 EVT2 kestra\n"    // invalid
                                "K P 9 p1b kestra")),    // no line end
            0u);
  // An empty group text is legal and loads nothing, without a message.
  ASSERT_GT(UtagsSetString(0, Text("hwid_A"), Text("")), 0u);
  ASSERT_EQ(hwid_load_programmable(), 0);
  EXPECT_EQ(phone_->NewMessages(), "");
  std::vector<std::string> loaded;
  for (size_t slot = 0; slot < HWID_SLOT_COUNT; slot++) {
    const HwIdRecord &r = mHwIdProgrammable[slot];
    // A slot is found from its letters: 16 times the product index plus the hardware index, so (K,
    // P) is 10 * 16 + 15 = 175. Even an empty slot keeps its letters.
    ASSERT_EQ(hwid_slot_index(&r), static_cast<INT32>(slot)) << "every slot holds its own letters";
    if (hwid_record_is_valid(&r)) {
      loaded.push_back(Show(r));
    } else {
      EXPECT_TRUE(hwid_record_is_key_only(&r)) << slot;
    }
  }
  EXPECT_EQ(loaded, (std::vector<std::string>{"K A 2 DVT1 kestra", "K D 1 EVT2 kestra", "K P 9 p1b kestra"}));
  // The array has one element more than there are slots, and that element stays an end marker so
  // that a walk over the table stops.
  EXPECT_TRUE(hwid_record_is_end(&mHwIdProgrammable[HWID_SLOT_COUNT]));

  // The programmable record overrides the preloaded one when both tables are read.
  HwIdRecord r = Record('K', 'A');
  ASSERT_EQ(hwid_read(&r, HWID_FLAG_PROGRAMMABLE | HWID_FLAG_PRELOADED), 0);
  EXPECT_EQ(Show(r), "K A 2 DVT1 kestra");
  r = Record('K', 'A');
  ASSERT_EQ(hwid_read(&r, HWID_FLAG_PRELOADED), 0);
  EXPECT_EQ(Show(r), "K A 1 EVT1 kestra");
  r = Record('K', 'P');
  ASSERT_EQ(hwid_read(&r, HWID_FLAG_PROGRAMMABLE), 0);
  EXPECT_EQ(Show(r), "K P 9 P1B kestra") << "a read normalises the revision name";
}

// Swaps the oldest descriptor of `name` for one without a validator while `body` runs, so that the store takes any
// value, as a factory tool writing the partition directly would leave it.
template <typename Body>
void WithoutValidator(const char *name, UtagValidateFn validate, VOID *context, Body body) {
  // Descriptors outlive the test, so the validator has to be back before the next one runs. The
  // caller passes the same validator and context that the descriptor was registered with, since
  // they are not read back from it. A failed ASSERT inside body returns only from the lambda, so
  // the restoring lines still run.
  ASSERT_EQ(UtagsGetProtocol()->UnregisterUtagDescriptor(0, name), EFI_SUCCESS);
  ASSERT_EQ(UtagsRegisterDescriptor(0, Text(name), Text("anything"), NULL, NULL, NULL), 0);
  body();
  ASSERT_EQ(UtagsGetProtocol()->UnregisterUtagDescriptor(0, name), EFI_SUCCESS);
  ASSERT_EQ(UtagsRegisterDescriptor(0, Text(name), Text("restored"), validate, NULL, context), 0);
}

TEST_F(HwIdTableTest, TheGroupValidatorRefusesWhatIsNoGroupText) {
  // The 18 bytes are the text up to its line end. A refused set returns 0, not a size.
  EXPECT_EQ(UtagsSetRaw(0, Text("hwid_K"), Text("K A 1 EVT1 kestra\n"), 18), 0u) << "no NUL: no text";
  EXPECT_EQ(UtagsSetString(0, Text("hwid_K"), Text("K A 1 EVT1 kestra\x01\n")), 0u) << "not printable";
  EXPECT_EQ(InStore("hwid_K"), std::nullopt);
}

TEST_F(HwIdTableTest, AGroupThatCannotBeReadAsTextLoadsNothing) {
  WithoutValidator("hwid_K", validate_regex_utag, mHwIdGroupPattern, [] {
    ASSERT_EQ(UtagsSetRaw(0, Text("hwid_K"), Text("K A 1 EVT1 kestra\n"), 18), 18u);
  });
  // A bad group is reported but does not fail the load. The slots still get their letters, so the
  // table counts as loaded.
  ASSERT_EQ(hwid_load_programmable(), 0);
  EXPECT_EQ(phone_->NewMessages(), "Failed to load programmable HWID\n");
  for (size_t slot = 0; slot < HWID_SLOT_COUNT; slot++) ASSERT_TRUE(hwid_record_is_key_only(&mHwIdProgrammable[slot]));
}

TEST_F(HwIdTableTest, WritingBeforeTheTableIsLoadedIsRefused) {
  // SetUp has zeroed the table and nothing has loaded it, so a valid record is refused and the
  // store stays untouched.
  HwIdRecord r = Record('P', 'P', 7, "EVT2", "zeta");
  EXPECT_EQ(hwid_write(&r), -1);
  EXPECT_EQ(phone_->NewMessages(), "HWID table is not initialized, ignoring\n");
  EXPECT_EQ(InStore("hwid_P"), std::nullopt);
}

TEST_F(HwIdTableTest, AWriteStoresTheSlotAndCommitsItsGroup) {
  ASSERT_EQ(hwid_load_programmable(), 0);
  HwIdRecord pp = Record('P', 'P', 7, "evt2", "zeta");
  ASSERT_EQ(hwid_write(&pp), 0);
  // (P, P) is the last slot: 15 * 16 + 15 = 255. The write upper-cases the revision, while loading
  // keeps it as the group text has it.
  EXPECT_EQ(Show(mHwIdProgrammable[255]), "P P 7 EVT2 zeta");
  HwIdRecord pa = Record('P', 'A', 1, "PVT", "zeta one");
  // The name passes IsValidProductName, but the blank is also the field separator, so "zeta one"
  // would come back as "zeta".
  EXPECT_EQ(hwid_write(&pa), -1) << "a name with a blank could not be read back from the group text";
  pa = Record('P', 'A', 1, "PVT", "zeta");
  ASSERT_EQ(hwid_write(&pa), 0);
  EXPECT_EQ(phone_->NewMessages(), "");
  // The text follows slot order, not the order of the writes, so (P, A) comes first. The lines
  // have 15 and 16 characters, and the NUL makes 32. Slot order matters because loading skips a
  // line that does not rise above the last accepted one.
  EXPECT_EQ(InStore("hwid_P"), std::string("P A 1 PVT zeta\nP P 7 EVT2 zeta\n", 32));
  EXPECT_EQ(OnFlash("hwid_P"), InStore("hwid_P")) << "each write commits space \"config\"";

  // A key-only record removes the slot's data.
  HwIdRecord key = Record('P', 'P');
  ASSERT_EQ(hwid_write(&key), 0);
  EXPECT_TRUE(hwid_record_is_key_only(&mHwIdProgrammable[255]));
  EXPECT_EQ(OnFlash("hwid_P"), std::string("P A 1 PVT zeta\n", 16));

  HwIdRecord invalid = Record('P', 'B', 0, "EVT1", "zeta");
  EXPECT_EQ(hwid_write(&invalid), -1);
  invalid = Record('Q', 'A', 1, "EVT1", "zeta");
  EXPECT_EQ(hwid_write(&invalid), -1);
  EXPECT_EQ(hwid_write(NULL), -1);
  EXPECT_EQ(phone_->NewMessages(), "") << "refused records are refused silently";
}

TEST_F(HwIdTableTest, AFailedCommitLeavesTheTableAndTheStoreAsTheyWere) {
  ASSERT_EQ(hwid_load_programmable(), 0);
  HwIdRecord first = Record('K', 'A', 2, "DVT1", "kestra");
  ASSERT_EQ(hwid_write(&first), 0);
  // The faults are armed after the first write, so only the second commit fails and there is an
  // earlier state to return to.
  FailWrites();
  HwIdRecord second = Record('K', 'B', 2, "DVT2", "kestra");
  EXPECT_EQ(hwid_write(&second), -1);
  std::string messages = phone_->NewMessages();
  const std::string tail = "hwid_unload_group: Failed to store programmable HWID\nFailed to write programmable HWID";
  ASSERT_GE(messages.size(), tail.size()) << messages;
  // Only the end of the output is compared, because the layers below may print their own lines
  // about the failed write first.
  EXPECT_EQ(messages.substr(messages.size() - tail.size()), tail) << messages;
  // Slot 10 * 16 + 1 = 161 is (K, B). The write has to undo both the slot and the utag, otherwise
  // the next commit of the group would carry the refused record along.
  EXPECT_TRUE(hwid_record_is_key_only(&mHwIdProgrammable[HWID_LETTER_COUNT * 10 + 1]));
  EXPECT_EQ(InStore("hwid_K"), std::string("K A 2 DVT1 kestra\n", 19)) << "the store's value is put back";
  PhoneStorage(phone_->phone()).ClearFaults();
  // Committing again once the faults are gone shows that the store holds no leftover of the failed
  // record.
  ASSERT_EQ(UtagsFlash(0), 0);
  EXPECT_EQ(OnFlash("hwid_K"), std::string("K A 2 DVT1 kestra\n", 19));
}

TEST_F(HwIdTableTest, AGroupWithoutItsDescriptorCannotBeWritten) {
  ASSERT_EQ(hwid_load_programmable(), 0);
  ASSERT_EQ(UtagsGetProtocol()->UnregisterUtagDescriptor(0, "hwid_C"), EFI_SUCCESS);
  HwIdRecord r = Record('C', 'A', 1, "EVT1", "cobalt");
  EXPECT_EQ(hwid_write(&r), -1);
  EXPECT_EQ(phone_->NewMessages(), "hwid_unload_group: Nowhere for group C\nFailed to write programmable HWID");
  // The slot of (C, A), 2 * 16 = 32, is put back to its letters when the group has no descriptor
  // to be stored under. The descriptor is registered again below for the tests that follow.
  EXPECT_TRUE(hwid_record_is_key_only(&mHwIdProgrammable[HWID_LETTER_COUNT * 2]));
  ASSERT_EQ(UtagsRegisterDescriptor(0, Text("hwid_C"), Text("Programmable HWIDs"), validate_regex_utag, NULL,
                                    mHwIdGroupPattern),
            0);
}

TEST_F(HwIdTableTest, WithoutMemoryAGroupIsNeitherLoadedNorStored) {
  ASSERT_GT(UtagsSetString(0, Text("hwid_K"), Text("K A 2 DVT1 kestra\n")), 0u);
  phone_->phone().memory().FailPoolAllocation(1);
  // A failed allocation is treated like an unreadable group: it is reported, the load still
  // returns 0 and the slots of the group hold only letters.
  ASSERT_EQ(hwid_load_programmable(), 0);
  EXPECT_EQ(phone_->NewMessages(), "Out of memory for programmable HWID\n");
  EXPECT_TRUE(hwid_record_is_key_only(&mHwIdProgrammable[HWID_LETTER_COUNT * 10]));
  for (unsigned nth : {1u, 2u}) {  // the line buffer, then the group buffer
    HwIdRecord r = Record('K', 'B', 1, "EVT2", "kestra");
    // The write needs two buffers, so each allocation is made to fail in turn. Both cases must end
    // alike, with the slot undone and the stored text unchanged.
    phone_->phone().memory().FailPoolAllocation(nth);
    EXPECT_EQ(hwid_write(&r), -1) << nth;
    EXPECT_EQ(phone_->NewMessages(), "hwid_unload_group: Out of memory\nFailed to write programmable HWID") << nth;
    EXPECT_TRUE(hwid_record_is_key_only(&mHwIdProgrammable[HWID_LETTER_COUNT * 10 + 1])) << nth;
  }
  phone_->phone().memory().FailPoolAllocation(0);
  EXPECT_EQ(InStore("hwid_K"), std::string("K A 2 DVT1 kestra\n", 19));
}

TEST_F(HwIdTableTest, DeletingBringsThePreloadedRecordBack) {
  RegisterBuiltIn();
  ASSERT_EQ(hwid_load_programmable(), 0);
  HwIdRecord r = Record('K', 'A', 2, "DVT1", "kestra");
  ASSERT_EQ(hwid_write(&r), 0);
  r = Record('K', 'A');
  ASSERT_EQ(hwid_delete(&r), 0);
  EXPECT_TRUE(hwid_record_is_key_only(&r));
  // Deleting the last record of a group leaves the utag in place with an empty text, one NUL byte,
  // whereas hwid_clear_all removes the utag itself.
  EXPECT_EQ(OnFlash("hwid_K"), std::string("", 1));
  r = Record('K', 'A');
  ASSERT_EQ(hwid_read(&r, HWID_FLAG_PROGRAMMABLE | HWID_FLAG_PRELOADED), 0);
  EXPECT_EQ(Show(r), "K A 1 EVT1 kestra");
  r = Record('K', 'A');
  // Only the programmable table is consulted, so the preloaded (K, A) does not make the second
  // delete succeed.
  EXPECT_EQ(hwid_delete(&r), -1) << "nothing programmable to delete";
  EXPECT_EQ(hwid_delete(NULL), -1);
}

TEST_F(HwIdTableTest, ClearingDeletesEveryGroupAndEmptiesTheTable) {
  ASSERT_EQ(hwid_load_programmable(), 0);
  HwIdRecord a = Record('A', 'C', 3, "EVB", "tovra");
  HwIdRecord k = Record('K', 'K', 4, "PVT1", "kestra");
  ASSERT_EQ(hwid_write(&a), 0);
  ASSERT_EQ(hwid_write(&k), 0);
  ASSERT_EQ(hwid_clear_all(), 0);
  EXPECT_FALSE(UtagsExists(0, Text("hwid_A")));
  EXPECT_FALSE(UtagsExists(0, Text("hwid_K")));
  EXPECT_EQ(OnFlash("hwid_A"), std::nullopt);
  EXPECT_EQ(OnFlash("hwid_K"), std::nullopt);
  for (size_t slot = 0; slot < HWID_SLOT_COUNT; slot++) ASSERT_TRUE(hwid_record_is_key_only(&mHwIdProgrammable[slot]));

  ASSERT_EQ(hwid_write(&a), 0);
  FailWrites();
  EXPECT_EQ(hwid_clear_all(), -1) << "the commit failed";
  // Slot 2 is (A, C). The table ends up empty although the commit failed; unlike hwid_write,
  // clearing does not bring the old records back.
  EXPECT_TRUE(hwid_record_is_key_only(&mHwIdProgrammable[2]));
}

// ---------------------------------------------------------------------------------------------------------
// The identity and its overrides.

TEST_F(HwIdTableTest, TheDecodedLettersNameTheDevice) {
  RegisterBuiltIn();
  EXPECT_STREQ(target_product_name(), "kestra");
  // The answer is the static buffer itself, not a copy, so a caller that must keep a name across
  // later calls has to copy it.
  EXPECT_EQ(target_product_name(), mHwIdProductName);
  EXPECT_STREQ(GetHwRevName(), "EVT3");
  EXPECT_EQ(GetHwRevName(), mHwIdHwRevName);
  EXPECT_EQ(GetHwRevNumber(), 0xA300u);
  EXPECT_EQ(target_radio(), 1);
  EXPECT_EQ(phone_->NewMessages(), "");
}

TEST_F(HwIdTableTest, UnknownHardwareFallsBackToTheKnownLatestRecordWithAWarning) {
  RegisterBuiltIn();
  SetLetters('K', 'P');
  EXPECT_STREQ(target_product_name(), "kestra");
  EXPECT_STREQ(GetHwRevName(), "PVT");
  EXPECT_EQ(target_radio(), 1);
  std::string warning = "Failed to find exactly matching HWID (K, P), using the known latest (K, H) for kestra PVT\n";
  // Each accessor looks the record up by itself, so the same warning comes once per call with a
  // different prefix. P is a valid letter without a row, so the exact read fails silently and only
  // the fallback is reported.
  EXPECT_EQ(phone_->NewMessages(), "target_product_name: " + warning + "target_hwrev_name: " + warning +
                                       "target_radio: " + warning);
  SetLetters('K', 0);  // a hardware strap that could not be read
  EXPECT_STREQ(target_product_name(), "kestra");
  // A missing hardware letter makes the exact read reject its input, hence the extra message and
  // the '?'. The fallback still works because it needs only the product letter.
  EXPECT_EQ(phone_->NewMessages(),
            "hwid_read: Invalid input\ntarget_product_name: Failed to find exactly matching HWID (K, ?), using the "
            "known latest (K, H) for kestra PVT\n");
}

TEST_F(HwIdTableTest, NothingKnownGivesEmptyAnswers) {
  RegisterBuiltIn();
  // B is a valid letter without any row, so both the exact and the fallback lookup fail silently.
  // Callers get an empty string or 0, not NULL.
  SetLetters('B', 'B');
  EXPECT_STREQ(target_product_name(), "");
  EXPECT_STREQ(GetHwRevName(), "");
  EXPECT_EQ(GetHwRevNumber(), 0u);
  EXPECT_EQ(target_radio(), 0);
  EXPECT_EQ(phone_->NewMessages(), "");
  SetLetters(0, 0);
  EXPECT_STREQ(target_product_name(), "");
  EXPECT_EQ(target_radio(), 0);
}

TEST_F(HwIdTableTest, TheProductOverride) {
  RegisterBuiltIn();
  EXPECT_EQ(UtagsSetString(0, Text("product"), Text("sixteen chars!!!")), 0u) << "16 characters are refused";
  EXPECT_EQ(UtagsSetString(0, Text("product"), Text("")), 0u);
  ASSERT_EQ(UtagsSetString(0, Text("product"), Text("fifteen chars!!")), 16u);
  const CHAR8 *name = target_product_name();
  EXPECT_EQ(name, mHwIdProductName);
  // The comparison covers all 16 bytes, so 15 characters and the NUL must fill the buffer exactly.
  // The same rule gives 6 + 1 for the revision and 64 + 1 for the radio text.
  EXPECT_EQ(std::string(name, 16), std::string("fifteen chars!!\0", 16));
  static_assert(sizeof(mHwIdProductName) == 16 && sizeof(mHwIdHwRevName) == 7 && sizeof(mHwIdRadioText) == 65);
  EXPECT_STREQ(GetHwRevName(), "EVT3") << "only the name is overridden";
}

TEST_F(HwIdTableTest, AStoredProductOverrideTooLongToAnswerIsIgnored) {
  RegisterBuiltIn();
  WithoutValidator("product", validate_product_utag, NULL, [] {
    // The validator would refuse this value, so it is stored without one. Its 21 bytes exceed the
    // 16-byte answer buffer, and the name from the decoded letters is used instead of a truncated
    // override.
    ASSERT_EQ(UtagsSetString(0, Text("product"), Text("twenty characters!!!")), 21u);
  });
  EXPECT_STREQ(target_product_name(), "kestra");
  EXPECT_EQ(phone_->NewMessages(), "!!! Cannot get utag product: payload overflow\n");
}

TEST_F(HwIdTableTest, TheRevisionOverrideIsStoredAndAnsweredUpperCase) {
  RegisterBuiltIn();
  ASSERT_EQ(UtagsSetString(0, Text("hwrev"), Text("dvt2")), 5u);
  // The stored bytes are already upper case, so the conversion happens on the way into the store
  // and not just in the answer.
  EXPECT_EQ(InStore("hwrev:str"), std::string("DVT2", 5));
  EXPECT_STREQ(GetHwRevName(), "DVT2");
  EXPECT_EQ(GetHwRevNumber(), 0xB200u);
  ASSERT_EQ(UtagsSetString(0, Text("hwrev"), Text("pvt2bd")), 7u);
  EXPECT_EQ(std::string(GetHwRevName(), 7), std::string("PVT2BD\0", 7));
  EXPECT_EQ(GetHwRevNumber(), 0xC2BDu);
  // These are names whose revision number is 0, so an accepted override has a number for
  // GetHwRevNumber to return.
  for (const char *refused : {"EVT12345", "EVTX", "P", "PVT2BDA", ""}) {
    EXPECT_EQ(UtagsSetString(0, Text("hwrev"), Text(refused)), 0u) << refused;
  }
  EXPECT_STREQ(target_product_name(), "kestra");
}

TEST_F(HwIdTableTest, TheRadioOverride) {
  RegisterBuiltIn();
  // The whole text must be a number from 1 to 255. This is stricter than the group lines, where
  // "12ab" is read as 12.
  for (const char *refused : {"0", "256", "12a", "", "-1", "1000"}) {
    EXPECT_EQ(UtagsSetString(0, Text("radio"), Text(refused)), 0u) << refused;
  }
  ASSERT_EQ(UtagsSetString(0, Text("radio"), Text("7")), 2u);
  EXPECT_EQ(target_radio(), 7);
  ASSERT_EQ(UtagsSetString(0, Text("radio"), Text("255")), 4u);
  EXPECT_EQ(target_radio(), 255);
  // Leading zeros are allowed, so the value counts and not the number of digits, although "1000"
  // is refused for being above 255.
  ASSERT_EQ(UtagsSetString(0, Text("radio"), Text("007")), 4u);
  EXPECT_EQ(target_radio(), 7);
}

TEST_F(HwIdTableTest, TheRadioOverrideTextOfSpaceHwIsUpTo64Characters) {
  std::string longest(64, 'r');
  // This is the radio utag of space 1, a free text, and not the numeric one of space 0. The store
  // accepts 65 characters as well, so the limit lies in the answer: a text that does not fit the
  // 65-byte buffer with its NUL gives NULL, the same as an absent utag.
  ASSERT_EQ(UtagsSetString(1, Text("radio"), Text(longest.c_str())), 65u);
  const CHAR8 *text = GetRadioOverride();
  EXPECT_EQ(text, mHwIdRadioText);
  EXPECT_EQ(std::string(text, 65), longest + '\0');
  std::string tooLong(65, 'r');
  ASSERT_EQ(UtagsSetString(1, Text("radio"), Text(tooLong.c_str())), 66u);
  EXPECT_EQ(GetRadioOverride(), nullptr);
  ASSERT_EQ(UtagsDelete(1, Text("radio")), 0);
  EXPECT_EQ(GetRadioOverride(), nullptr);
  ASSERT_EQ(UtagsSetString(1, Text("radio"), Text("US")), 3u);
  EXPECT_STREQ(GetRadioOverride(), "US");
}

// A value that ends where readable memory ends: a validator that looked for a NUL beyond Size would fault.
class GuardedValue {
 public:
  // The second page is made inaccessible and the value is placed directly before it. "kestra" with
  // its NUL takes 7 bytes and starts at offset 4089, so reading an eighth byte faults. The value
  // must not be longer than one page.
  explicit GuardedValue(const std::string &bytes) {
    page_ = static_cast<uint8_t *>(mmap(nullptr, 2 * kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    mprotect(page_ + kPage, kPage, PROT_NONE);
    value_ = page_ + kPage - bytes.size();
    std::memcpy(value_, bytes.data(), bytes.size());
  }
  // The mapping is released from page_, its real start; value_ points somewhere inside it.
  ~GuardedValue() { munmap(page_, 2 * kPage); }
  uint8_t *value() { return value_; }

 private:
  // mprotect works on whole pages, so this must be a multiple of the system's page size for the
  // border to lie where the value ends.
  static constexpr size_t kPage = 4096;
  uint8_t *page_;
  uint8_t *value_;
};

TEST_F(HwIdTableTest, ValidatorsReadNoFurtherThanTheValueSize) {
  const std::pair<UtagValidateFn, std::string> texts[] = {
      {validate_product_utag, "kestra"}, {validate_hwrev_utag, "DVT1"}, {validate_radio_utag, "7"}};
  for (const auto &[validate, text] : texts) {
    // The NUL has to be found within Size. Without it the validator must refuse the value and stop
    // at the last byte, and a Size of 0 is refused even when the pointer is good.
    GuardedValue unterminated(text);
    EXPECT_FALSE(validate("x", unterminated.value(), text.size(), NULL)) << text << " without its NUL";
    GuardedValue terminated(text + '\0');
    EXPECT_TRUE(validate("x", terminated.value(), text.size() + 1, NULL)) << text;
    EXPECT_FALSE(validate("x", terminated.value(), 0, NULL)) << text;
    EXPECT_FALSE(validate("x", NULL, 4, NULL)) << text;
  }
  // Through the store, which hands the validator a copy of exactly Size bytes.
  for (const char *name : {"product", "hwrev", "radio"}) {
    EXPECT_EQ(UtagsGetProtocol()->ValidateUtag(0, name, "DVT1", 4), UTAGS_STATUS_FAILURE) << name;
    // "DVT1" could never be a radio id and "7" is no revision name, so the two values together
    // make sure that each validator meets a text it would accept if the NUL were there.
    EXPECT_EQ(UtagsSetRaw(0, Text(name), Text("7"), 1), 0u) << name;
  }
  // Counting the literal's NUL, 5 bytes instead of 4, is all that turns the refusal into
  // acceptance.
  EXPECT_EQ(UtagsGetProtocol()->ValidateUtag(0, "hwrev", "DVT1", 5), UTAGS_STATUS_SUCCESS);
}

TEST_F(HwIdTableTest, TheGroupUtagsTakePrintableLines) {
  // The validator looks at the characters only: printable ones and line ends pass, while a tab or
  // an escape character is refused. Whether a line is a usable record is decided later, in
  // hwid_load_programmable.
  EXPECT_GT(UtagsSetString(0, Text("hwid_B"), Text("B A 1 EVT1 x\nB B 1 EVT1 y\n")), 0u);
  EXPECT_GT(UtagsSetString(0, Text("hwid_B"), Text("")), 0u);
  EXPECT_EQ(UtagsSetString(0, Text("hwid_B"), Text("B A 1 EVT1 x\t\n")), 0u);
  EXPECT_EQ(UtagsSetString(0, Text("hwid_B"), Text("\x1b[0m")), 0u);
}

}  // namespace
}  // namespace korsim
