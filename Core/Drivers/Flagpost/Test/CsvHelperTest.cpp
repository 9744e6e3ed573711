// Tests of csv_helper, linked straight into the test and running on the simulated phone's pool.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "ImageLibraries.h"
#include "Phone.h"

#include <Library/MemoryAllocationLib.h>

#include "csv_helper.h"
#include "TestProfiles.h"

namespace {

CHAR8 *Text(const char *s) { return const_cast<CHAR8 *>(s); }

class CsvHelperTest : public ::testing::Test {
 protected:
  CsvHelperTest() : phone_(MakeProfile()) { korsim::testing::BindImageLibraries(phone_); }
  ~CsvHelperTest() override {
    EXPECT_TRUE(phone_.memory().Errors().empty()) << ::testing::PrintToString(phone_.memory().Errors());
  }

  static korsim::Profile MakeProfile() {
    return korsim::testing::BarePhone();
  }

  // What reached the serial port since the last call.
  std::string NewSerial() {
    std::string all = phone_.Serial();
    std::string fresh = all.substr(serialMark_);
    serialMark_ = all.size();
    return fresh;
  }

  size_t LiveCount() { return phone_.memory().Live().size(); }

  // Takes the text csv_union returned and frees it.
  static std::optional<std::string> Take(CHAR8 *text) {
    if (text == nullptr) {
      return std::nullopt;
    }
    std::string s = text;
    FreePool(text);
    return s;
  }

  static std::vector<std::string> Tokens(const CsvTokenList *list) {
    std::vector<std::string> out;
    for (INT32 i = 0; i < list->Count; i++) {
      EXPECT_EQ(list->Tokens[i].Length, std::string(list->Tokens[i].Text).size()) << list->Tokens[i].Text;
      out.emplace_back(list->Tokens[i].Text);
    }
    return out;
  }

  korsim::Phone phone_;
  size_t serialMark_ = 0;
};

// ---------------------------------------------------------------------------------------------------
// Scanner and splitting

TEST_F(CsvHelperTest, ScannerPointsIntoTheTextAndRestsOnTheSeparator) {
  CHAR8 text[] = "ab  , ,c d,";
  UINTN length = 99;
  CHAR8 *t = csv_next_token(text, &length);
  EXPECT_EQ(t, text);
  EXPECT_EQ(length, 2u);
  t = csv_next_token(nullptr, &length);
  EXPECT_EQ(t, text + 7);
  EXPECT_EQ(length, 3u);
  EXPECT_EQ(csv_next_token(nullptr, nullptr), nullptr);
  EXPECT_EQ(csv_next_token(nullptr, &length), nullptr);
  // A new text starts a new scan.
  CHAR8 other[] = "  x";
  EXPECT_EQ(csv_next_token(other, nullptr), other + 2);
}

struct SplitCase {
  const char *text;
  std::vector<std::string> tokens;
};

TEST_F(CsvHelperTest, SplitSkipsBlanksAndEmptyTokens) {
  const SplitCase cases[] = {
      {" , ,a b , c ,", {"a b", "c"}},
      {nullptr, {}},
      {"", {}},
      {"  , ,,  ", {}},
      {"x", {"x"}},
      {"a\t, \tb", {"a\t", "\tb"}},  // a tab is an ordinary character
      {"k = v ,=1", {"k = v", "=1"}},
      {"a,a", {"a", "a"}},
  };
  for (const SplitCase &c : cases) {
    SCOPED_TRACE(c.text ? c.text : "(null)");
    CsvTokenList *list = csv_split(Text(c.text));
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(Tokens(list), c.tokens);
    csv_free(list);
  }
  csv_free(nullptr);
}

// The list, then one copy per token: whichever of them fails, nothing is handed back or left behind.
TEST_F(CsvHelperTest, SplitOutOfMemoryGivesNothing) {
  for (int failing = 1; failing <= 4; failing++) {
    SCOPED_TRACE(failing);
    size_t live = LiveCount();
    NewSerial();
    phone_.memory().FailPoolAllocation(failing);
    EXPECT_EQ(csv_split(Text("a, b ,c")), nullptr);
    EXPECT_EQ(NewSerial(), "Out of memory!\n");
    EXPECT_EQ(LiveCount(), live);
  }
}

// ---------------------------------------------------------------------------------------------------
// Membership

TEST_F(CsvHelperTest, ContainsComparesWholeTokensExactly) {
  CsvTokenList *list = csv_split(Text("a b, c"));
  ASSERT_NE(list, nullptr);
  EXPECT_TRUE(csv_contains(list, "a b"));
  EXPECT_TRUE(csv_contains(list, "c"));
  EXPECT_FALSE(csv_contains(list, "C"));
  EXPECT_FALSE(csv_contains(list, "a"));
  EXPECT_FALSE(csv_contains(list, "c "));
  EXPECT_FALSE(csv_contains(list, ""));
  csv_free(list);
}

TEST_F(CsvHelperTest, ContainsWithoutListPowersOff) {
  EXPECT_EXIT(csv_contains(nullptr, "a"), ::testing::ExitedWithCode(korsim::kExitPoweredOff),
              "ASSERT .*strs && cstr");
}

// ---------------------------------------------------------------------------------------------------
// Union

struct UnionCase {
  const char *a;
  const char *b;
  const char *expected;
};

TEST_F(CsvHelperTest, Union) {
  const UnionCase cases[] = {
      {"a, b", "b ,c", "a,b,c"},
      {"", " x , y", " x , y"},       // one side empty: the other as written
      {nullptr, " x , y", " x , y"},
      {" p ,q", "", " p ,q"},
      {" p ,q", nullptr, " p ,q"},
      {nullptr, nullptr, ""},
      {"", "", ""},
      {"a,a", "a", "a,a"},            // duplicates of A are kept
      {"b", "a, c ,a,c", "b,a,c"},    // B adds each new token once
      {" , ", "x", "x"},              // non-empty text without tokens
      {" , ", " ,", ""},
      {"a\tb", "a", "a\tb,a"},
      {"k = v", "k=v", "k = v,k=v"},  // inner blanks are part of the token
  };
  for (const UnionCase &c : cases) {
    SCOPED_TRACE(std::string(c.a ? c.a : "(null)") + " | " + (c.b ? c.b : "(null)"));
    EXPECT_EQ(Take(csv_union(Text(c.a), Text(c.b))), std::optional<std::string>(c.expected));
  }
  EXPECT_EQ(NewSerial(), "");
}

// Copy of one side, or the result list or text of a merge: "Out of memory!" and NULL, nothing left behind.
TEST_F(CsvHelperTest, UnionOutOfMemoryOnItsResult) {
  struct Case {
    const char *a;
    const char *b;
    int failing;
  };
  // A merge of 'a' and 'b,c' allocates: list A, token a, list B, tokens b and c, then the result
  // list (6) and the result text (7).
  const Case cases[] = {{"", "x", 1}, {"x", "", 1}, {"", "", 1}, {"a", "b,c", 6}, {"a", "b,c", 7}};
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.a) + " | " + c.b + " failing " + std::to_string(c.failing));
    size_t live = LiveCount();
    NewSerial();
    phone_.memory().FailPoolAllocation(c.failing);
    EXPECT_EQ(csv_union(Text(c.a), Text(c.b)), nullptr);
    EXPECT_EQ(NewSerial(), "Out of memory!\n");
    EXPECT_EQ(LiveCount(), live);
  }
}

// A token list that cannot be built stops the phone, whichever allocation of the two splits fails.
TEST_F(CsvHelperTest, UnionWithoutTokenListPowersOff) {
  for (int failing = 1; failing <= 5; failing++) {
    SCOPED_TRACE(failing);
    EXPECT_EXIT(
        {
          phone_.memory().FailPoolAllocation(failing);
          csv_union(Text("a"), Text("b,c"));
        },
        ::testing::ExitedWithCode(korsim::kExitPoweredOff), "ASSERT .*A && B");
  }
}

// ---------------------------------------------------------------------------------------------------
// Equality

struct EqualCase {
  const char *p;
  const char *q;
  bool equal;
};

TEST_F(CsvHelperTest, Equal) {
  const EqualCase cases[] = {
      {"a,b", " b , a ", true},
      {"a", "a,b", false},
      {"", nullptr, true},
      {nullptr, nullptr, true},
      {nullptr, "a", false},
      {"a", "", false},
      {"A", "a", false},
      {"a b", "a  b", false},
      {"a,a", "a,b", true},  // same count, every token of P among Q's
      {"a,b", "a,a", false},
      {" , ", "x", false},
      {" , ", " ,,", true},  // both non-empty, both without tokens
  };
  for (const EqualCase &c : cases) {
    SCOPED_TRACE(std::string(c.p ? c.p : "(null)") + " | " + (c.q ? c.q : "(null)"));
    EXPECT_EQ(csv_equal(Text(c.p), Text(c.q)), c.equal);
  }
}

TEST_F(CsvHelperTest, EqualWithoutTokenListPowersOff) {
  for (int failing = 1; failing <= 4; failing++) {
    SCOPED_TRACE(failing);
    EXPECT_EXIT(
        {
          phone_.memory().FailPoolAllocation(failing);
          csv_equal(Text("a"), Text("a"));
        },
        ::testing::ExitedWithCode(korsim::kExitPoweredOff), "ASSERT .*A && B");
  }
}

// ---------------------------------------------------------------------------------------------------
// Key lookup

struct ValueCase {
  const char *text;
  const char *key;
  UINTN size;
  const char *expected;  // nullptr: no value
  bool tooSmall;         // "value buffer too small!" is printed
};

TEST_F(CsvHelperTest, GetValue) {
  const ValueCase cases[] = {
      {"value=0x8000, name=watchdog", "value", 32, "0x8000", false},
      {"value=0x8000, name=watchdog", "name", 32, "watchdog", false},
      {"value=0x8000, name=watchdog", "val", 32, nullptr, false},
      {"mode = fastboot", "mode", 32, "fastboot", false},
      {"x=1", "x", 32, "1", false},
      {"=1,k=2", "k", 32, "2", false},
      {"k=", "k", 32, "", false},
      {"k= ,j=1", "k", 32, "", false},
      {"name=watchdog", "name", 8, nullptr, true},  // 8 characters need 9 bytes
      {"name=watchdog", "name", 9, "watchdog", false},
      {"k=", "k", 1, "", false},
      {"k=1", "k", 1, nullptr, true},
      {"a=1,a=2", "a", 32, "1", false},       // the first match
      {"Mode=x", "mode", 32, nullptr, false},  // case-sensitive
      {"k=a=b", "k", 32, "a=b", false},        // the first "=" ends the key
      {"key=1", "ke", 32, nullptr, false},
      {"k", "k", 32, nullptr, false},  // no "=": no key
      {"v=a b ", "v", 32, "a b", false},
      {"k v =1", "k v", 32, "1", false},
  };
  for (const ValueCase &c : cases) {
    SCOPED_TRACE(std::string(c.text) + " [" + c.key + "] size " + std::to_string(c.size));
    CHAR8 buffer[32];
    memset(buffer, '#', sizeof(buffer));
    CHAR8 *got = csv_get_value(Text(c.text), Text(c.key), buffer, c.size);
    if (c.expected == nullptr) {
      EXPECT_EQ(got, nullptr);
    } else {
      ASSERT_EQ(got, buffer);
      EXPECT_STREQ(got, c.expected);
    }
    EXPECT_EQ(NewSerial(), c.tooSmall ? "value buffer too small!\n" : "");
  }
}

TEST_F(CsvHelperTest, GetValueMissingArgumentsAnswerNothingSilently) {
  CHAR8 buffer[8];
  CHAR8 text[] = "k=1";
  CHAR8 key[] = "k";
  EXPECT_EQ(csv_get_value(nullptr, key, buffer, 8), nullptr);
  EXPECT_EQ(csv_get_value(text, nullptr, buffer, 8), nullptr);
  EXPECT_EQ(csv_get_value(text, key, nullptr, 8), nullptr);
  EXPECT_EQ(csv_get_value(Text(""), key, buffer, 8), nullptr);
  EXPECT_EQ(csv_get_value(text, Text(""), buffer, 8), nullptr);
  EXPECT_EQ(csv_get_value(text, key, buffer, 0), nullptr);
  EXPECT_EQ(NewSerial(), "");
}

}  // namespace
