// BaseLib: lists, strings of both widths, number conversions, arithmetic helpers and CRC-32.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <Library/BaseLib.h>

namespace {

// Turns each byte into one UCS-2 character without decoding. The unsigned loop variable keeps byte
// 0xE9 at 0x00E9 instead of 0xFFE9.
std::u16string Widen(const std::string &Text) {
  std::u16string Wide;
  for (unsigned char Char : Text) {
    Wide.push_back(Char);
  }
  return Wide;
}

// ---------------------------------------------------------------------------------------------------------
// Lists

struct RECORD {
  UINT32 Value;
  // Lies behind Value, so the address of a link is not the address of its record and has to be
  // converted back.
  LIST_ENTRY Link;
};

// Valid only for links that sit inside a RECORD. The list head does not, so the walks below test
// for it before they use this.
#define RECORD_FROM_LINK(Entry) BASE_CR(Entry, RECORD, Link)

// Collects the values along the forward links. The walk ends on returning to the head, so an empty
// list gives an empty vector.
std::vector<UINT32> Forward(LIST_ENTRY *Head) {
  std::vector<UINT32> Values;
  for (LIST_ENTRY *Node = GetFirstNode(Head); !IsNull(Head, Node); Node = GetNextNode(Head, Node)) {
    Values.push_back(RECORD_FROM_LINK(Node)->Value);
  }
  return Values;
}

std::vector<UINT32> Backward(LIST_ENTRY *Head) {
  std::vector<UINT32> Values;
  // The node before the head is the last entry, so starting from the head itself gives the reverse
  // order.
  for (LIST_ENTRY *Node = GetPreviousNode(Head, Head); !IsNull(Head, Node); Node = GetPreviousNode(Head, Node)) {
    Values.push_back(RECORD_FROM_LINK(Node)->Value);
  }
  return Values;
}

TEST(LinkedList, InsertsAtBothEndsAndWalksBothWays) {
  LIST_ENTRY Head = INITIALIZE_LIST_HEAD_VARIABLE(Head);
  EXPECT_TRUE(IsListEmpty(&Head));
  RECORD Records[4] = {{1, {}}, {2, {}}, {3, {}}, {4, {}}};
  InsertTailList(&Head, &Records[1].Link);  // 2
  InsertHeadList(&Head, &Records[0].Link);  // 1 2
  InsertTailList(&Head, &Records[2].Link);  // 1 2 3
  EXPECT_EQ(InsertHeadList(&Head, &Records[3].Link), &Head);  // 4 1 2 3
  EXPECT_FALSE(IsListEmpty(&Head));
  EXPECT_EQ(Forward(&Head), (std::vector<UINT32>{4, 1, 2, 3}));
  // The backward walk uses only BackLink, so it finds a wrong back link that the forward walk
  // would miss.
  EXPECT_EQ(Backward(&Head), (std::vector<UINT32>{3, 2, 1, 4}));
  EXPECT_TRUE(IsNodeAtEnd(&Head, &Records[2].Link));
  EXPECT_FALSE(IsNodeAtEnd(&Head, &Records[1].Link));
  // The head is not an entry, so it does not count as the end of its own list.
  EXPECT_FALSE(IsNodeAtEnd(&Head, &Head));
}

TEST(LinkedList, RemoveReturnsTheFollowingEntry) {
  LIST_ENTRY Head;
  EXPECT_EQ(InitializeListHead(&Head), &Head);
  RECORD Records[3] = {{1, {}}, {2, {}}, {3, {}}};
  for (RECORD &Record : Records) {
    InsertTailList(&Head, &Record.Link);
  }
  // Record 2 sits between two entries, so its neighbours must be joined to each other; the walk
  // after this shows 1 followed directly by 3.
  EXPECT_EQ(RemoveEntryList(&Records[1].Link), &Records[2].Link);
  EXPECT_EQ(Forward(&Head), (std::vector<UINT32>{1, 3}));
  EXPECT_EQ(RemoveEntryList(&Records[2].Link), &Head);  // the last one is followed by the head
  // This was the only entry left, so both of its neighbours are the head, which ends up pointing
  // at itself again.
  EXPECT_EQ(RemoveEntryList(&Records[0].Link), &Head);
  EXPECT_TRUE(IsListEmpty(&Head));
  // Checked separately because IsListEmpty looks only at ForwardLink.
  EXPECT_EQ(Head.BackLink, &Head);
}

// ---------------------------------------------------------------------------------------------------------
// Lengths and comparisons

TEST(StringLength, CountsCharactersAndBytes) {
  EXPECT_EQ(StrLen(u""), 0u);
  EXPECT_EQ(StrLen(u"abc"), 3u);
  // Three characters and the terminator at two bytes each.
  EXPECT_EQ(StrSize(u"abc"), 8u);
  EXPECT_EQ(AsciiStrLen("abcd"), 4u);
  EXPECT_EQ(AsciiStrSize("abcd"), 5u);
  // No terminator lies within the first four characters, so the limit itself comes back.
  EXPECT_EQ(StrnLenS(u"abcdef", 4), 4u);
  EXPECT_EQ(StrnLenS(u"ab", 4), 2u);
  EXPECT_EQ(StrnLenS(NULL, 4), 0u);
  EXPECT_EQ(StrnLenS(u"ab", 0), 0u);
  EXPECT_EQ(AsciiStrnLenS("abcdef", 4), 4u);
  EXPECT_EQ(AsciiStrnLenS(NULL, 4), 0u);
}

TEST(StringCompare, OrdersByUnsignedCharacterValue) {
  EXPECT_EQ(StrCmp(u"abc", u"abc"), 0);
  EXPECT_LT(StrCmp(u"abc", u"abd"), 0);
  EXPECT_GT(StrCmp(u"abcd", u"abc"), 0);
  // 0x4E2D is compared as a full 16-bit value, not by its low byte 0x2D, which would sort before
  // 'a' (0x61).
  EXPECT_GT(StrCmp(u"\u4e2d", u"a"), 0);
  EXPECT_EQ(StrnCmp(u"abcX", u"abcY", 3), 0);
  EXPECT_NE(StrnCmp(u"abcX", u"abcY", 4), 0);
  // The limit lies beyond both strings; the comparison has to end at their terminators.
  EXPECT_EQ(StrnCmp(u"ab", u"ab", 10), 0);
  EXPECT_EQ(AsciiStrCmp("same", "same"), 0);
  EXPECT_GT(AsciiStrCmp("\x80", "a"), 0);  // bytes above 0x7F sort after ASCII on every build
  EXPECT_LT(AsciiStrnCmp("ab", "b", 1), 0);
  EXPECT_EQ(AsciiStrnCmp("abX", "abY", 2), 0);
  EXPECT_EQ(AsciiStriCmp("HeLLo", "hello"), 0);
  // After folding, the third characters give 'C' - 'D' = -1.
  EXPECT_LT(AsciiStriCmp("abc", "ABD"), 0);
  EXPECT_GT(AsciiStriCmp("abcd", "ABC"), 0);
  // '[' (0x5B) and '{' (0x7B) are 0x20 apart, just like the two cases of a letter, so folding by
  // clearing that bit would wrongly make them equal.
  EXPECT_NE(AsciiStriCmp("[", "{"), 0);  // only letters fold
}

TEST(StringSearch, FindsTheFirstOccurrence) {
  const CHAR8 *Haystack = "aaab aab";
  // The attempt at index 0 matches "aa" and fails on the third character. The search must then
  // restart at index 1, not behind the characters already compared.
  EXPECT_EQ(AsciiStrStr(Haystack, "aab"), Haystack + 1);
  EXPECT_EQ(AsciiStrStr(Haystack, ""), Haystack);
  EXPECT_EQ(AsciiStrStr(Haystack, "abc"), nullptr);
  // From index 1 the whole rest of the haystack matches, and then '!' meets its terminator. The
  // comparison must stop there.
  EXPECT_EQ(AsciiStrStr(Haystack, "aab aab!"), nullptr);
  const CHAR16 *Wide = u"firmware volume";
  EXPECT_EQ(StrStr(Wide, u"vol"), Wide + 9);
  EXPECT_EQ(StrStr(Wide, u"Vol"), nullptr);
}

TEST(CharacterCase, OnlyLettersChange) {
  EXPECT_EQ(AsciiCharToUpper('a'), 'A');
  EXPECT_EQ(AsciiCharToUpper('z'), 'Z');
  EXPECT_EQ(AsciiCharToUpper('Q'), 'Q');
  // '{' directly follows 'z' and '`' directly precedes 'a', so these two check both ends of the
  // folded range.
  EXPECT_EQ(AsciiCharToUpper('{'), '{');
  EXPECT_EQ(AsciiCharToUpper('`'), '`');
  EXPECT_EQ(CharToUpper(u'm'), u'M');
  EXPECT_EQ(CharToUpper(u'\u00e9'), u'\u00e9');
}

// ---------------------------------------------------------------------------------------------------------
// Bounded copies and concatenation, for both widths

struct CopyCase {
  // Becomes part of the test name, so it must be unique within the table and made of characters
  // googletest accepts in names.
  const char *Name;
  // Must not exceed the 16 characters of the buffers in the tests below.
  UINTN DestMax;
  const char *Initial;  // what the destination holds before
  const char *Source;
  UINTN Length;  // for the n-variant; MAX_UINTN: the plain variant
  EFI_STATUS Status;
  const char *Result;  // destination afterwards
};

// The "zzz" rows tell an emptied destination from an untouched one. With DestMax 4, "abc" just
// fits with its terminator and "abcd" leaves an empty string. With DestMax 0 not even a terminator
// may be written, so "zzz" stays.
const CopyCase kCopyCases[] = {
    {"Fits", 8, "", "abc", MAX_UINTN, EFI_SUCCESS, "abc"},
    {"ExactFit", 4, "zzz", "abc", MAX_UINTN, EFI_SUCCESS, "abc"},
    {"OneTooLong", 4, "zzz", "abcd", MAX_UINTN, EFI_BUFFER_TOO_SMALL, ""},
    {"EmptySource", 4, "zzz", "", MAX_UINTN, EFI_SUCCESS, ""},
    {"ZeroDestMax", 0, "zzz", "a", MAX_UINTN, EFI_INVALID_PARAMETER, "zzz"},
    {"NCopiesPrefix", 8, "", "abcdef", 2, EFI_SUCCESS, "ab"},
    {"NShortSourceStops", 8, "", "ab", 6, EFI_SUCCESS, "ab"},
    {"NLengthBelowDestMax", 4, "zzz", "abcdef", 3, EFI_SUCCESS, "abc"},
    {"NTooSmall", 4, "zzz", "abcdef", 4, EFI_BUFFER_TOO_SMALL, ""},
    {"NZeroLength", 4, "zzz", "abc", 0, EFI_SUCCESS, ""},
};

// Holds no state of its own; it only lets the ASCII and UCS-2 tests run over the same table.
class BoundedCopy : public ::testing::TestWithParam<CopyCase> {};

TEST_P(BoundedCopy, Ascii) {
  const CopyCase &Case = GetParam();
  CHAR8 Destination[16];
  strcpy(Destination, Case.Initial);
  // MAX_UINTN serves as a marker here and is not passed on to the n-variant.
  EFI_STATUS Status = Case.Length == MAX_UINTN ? AsciiStrCpyS(Destination, Case.DestMax, Case.Source)
                                               : AsciiStrnCpyS(Destination, Case.DestMax, Case.Source, Case.Length);
  EXPECT_EQ(Status, Case.Status);
  EXPECT_STREQ(Destination, Case.Result);
}

TEST_P(BoundedCopy, Ucs2) {
  const CopyCase &Case = GetParam();
  CHAR16 Destination[16];
  std::u16string Initial = Widen(Case.Initial);
  std::u16string Source = Widen(Case.Source);
  // The added 1 copies the terminator too, so the rows that leave the destination untouched can
  // still be read as strings.
  memcpy(Destination, Initial.c_str(), (Initial.size() + 1) * sizeof(CHAR16));
  EFI_STATUS Status = Case.Length == MAX_UINTN ? StrCpyS(Destination, Case.DestMax, Source.c_str())
                                               : StrnCpyS(Destination, Case.DestMax, Source.c_str(), Case.Length);
  EXPECT_EQ(Status, Case.Status);
  // Compared as std::u16string because EXPECT_STREQ handles char and wchar_t strings, not char16_t
  // ones.
  EXPECT_EQ(std::u16string(Destination), Widen(Case.Result));
}

// Uses Name instead of a running number, giving names such as Cases/BoundedCopy.Ascii/ExactFit.
INSTANTIATE_TEST_SUITE_P(Cases, BoundedCopy, ::testing::ValuesIn(kCopyCases),
                         [](const auto &Info) { return std::string(Info.param.Name); });

struct CatCase {
  const char *Name;
  UINTN DestMax;
  const char *Initial;
  const char *Source;
  EFI_STATUS Status;
  const char *Result;
};

// "ab" and "cd" need 4 characters and a terminator, so DestMax 5 succeeds and 4 fails, which also
// clears the old "ab". In the last row the terminator of "abc" lies at index 3, outside DestMax 2
// but inside the real buffer, so the unchanged text can still be compared.
const CatCase kCatCases[] = {
    {"Appends", 8, "ab", "cd", EFI_SUCCESS, "abcd"},
    {"ExactFit", 5, "ab", "cd", EFI_SUCCESS, "abcd"},
    {"TooSmall", 4, "ab", "cd", EFI_BUFFER_TOO_SMALL, ""},
    {"OntoEmpty", 4, "", "abc", EFI_SUCCESS, "abc"},
    {"EmptySource", 3, "ab", "", EFI_SUCCESS, "ab"},
    {"ZeroDestMax", 0, "ab", "cd", EFI_INVALID_PARAMETER, "ab"},
    {"DestinationNotTerminated", 2, "abc", "d", EFI_BAD_BUFFER_SIZE, "abc"},
};

// As with BoundedCopy, one table drives both widths.
class BoundedCat : public ::testing::TestWithParam<CatCase> {};

TEST_P(BoundedCat, Ascii) {
  const CatCase &Case = GetParam();
  CHAR8 Destination[16];
  strcpy(Destination, Case.Initial);
  EXPECT_EQ(AsciiStrCatS(Destination, Case.DestMax, Case.Source), Case.Status);
  EXPECT_STREQ(Destination, Case.Result);
}

TEST_P(BoundedCat, Ucs2) {
  const CatCase &Case = GetParam();
  CHAR16 Destination[16];
  std::u16string Initial = Widen(Case.Initial);
  std::u16string Source = Widen(Case.Source);
  memcpy(Destination, Initial.c_str(), (Initial.size() + 1) * sizeof(CHAR16));
  EXPECT_EQ(StrCatS(Destination, Case.DestMax, Source.c_str()), Case.Status);
  EXPECT_EQ(std::u16string(Destination), Widen(Case.Result));
}

INSTANTIATE_TEST_SUITE_P(Cases, BoundedCat, ::testing::ValuesIn(kCatCases),
                         [](const auto &Info) { return std::string(Info.param.Name); });

TEST(BoundedStrings, NullPointersAreInvalid) {
  CHAR8 Ascii[8] = "keep";
  CHAR16 Wide[8] = u"keep";
  EXPECT_EQ(AsciiStrCpyS(NULL, 8, "a"), EFI_INVALID_PARAMETER);
  EXPECT_EQ(AsciiStrCpyS(Ascii, 8, NULL), EFI_INVALID_PARAMETER);
  EXPECT_EQ(AsciiStrnCpyS(Ascii, 8, NULL, 1), EFI_INVALID_PARAMETER);
  EXPECT_EQ(AsciiStrCatS(Ascii, 8, NULL), EFI_INVALID_PARAMETER);
  EXPECT_EQ(StrCpyS(NULL, 8, u"a"), EFI_INVALID_PARAMETER);
  EXPECT_EQ(StrCatS(Wide, 8, NULL), EFI_INVALID_PARAMETER);
  EXPECT_EQ(AsciiStrToUnicodeStrS(NULL, Wide, 8), EFI_INVALID_PARAMETER);
  EXPECT_EQ(UnicodeStrToAsciiStrS(u"a", NULL, 8), EFI_INVALID_PARAMETER);
  // None of the refused calls may have changed the valid destinations, not even by emptying them.
  EXPECT_STREQ(Ascii, "keep");
  EXPECT_EQ(std::u16string(Wide), u"keep");
}

TEST(BoundedStrings, OverlapIsDenied) {
  CHAR8 Ascii[16] = "abcdef";
  // The source takes bytes 0 to 6 with its terminator and the destination bytes 2 to 9. The next
  // call reverses the roles, so overlap is tested from both sides.
  EXPECT_EQ(AsciiStrCpyS(Ascii + 2, 8, Ascii), EFI_ACCESS_DENIED);
  EXPECT_EQ(AsciiStrCpyS(Ascii, 8, Ascii + 2), EFI_ACCESS_DENIED);
  // The source is the tail of the destination's own text; appending would overwrite the terminator
  // that ends the source.
  EXPECT_EQ(AsciiStrCatS(Ascii, 16, Ascii + 3), EFI_ACCESS_DENIED);
  EXPECT_STREQ(Ascii, "abcdef");
  CHAR16 Wide[16] = u"abcdef";
  // Length 3 limits the source to 4 characters in the check, bytes 0 to 7, which still meet the
  // destination starting at byte 2.
  EXPECT_EQ(StrnCpyS(Wide + 1, 8, Wide, 3), EFI_ACCESS_DENIED);
  EXPECT_EQ(std::u16string(Wide), u"abcdef");
  // Neighbouring but separate halves of one buffer are fine.
  CHAR8 Halves[8] = "abc";
  // The source with its terminator fills bytes 0 to 3 and the destination starts at byte 4, so the
  // regions touch without sharing a byte.
  EXPECT_EQ(AsciiStrCpyS(Halves + 4, 4, Halves), EFI_SUCCESS);
  EXPECT_STREQ(Halves + 4, "abc");
}

TEST(WidthConversion, AsciiToUcs2AndBack) {
  CHAR16 Wide[8];
  EXPECT_EQ(AsciiStrToUnicodeStrS("ab\xe9", Wide, 8), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(Wide), u"ab\u00e9");  // bytes widen without sign extension
  // Four characters need a DestMax of 5. The first character is checked next because a failed
  // conversion must leave an empty string.
  EXPECT_EQ(AsciiStrToUnicodeStrS("abcd", Wide, 4), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Wide[0], 0);

  CHAR8 Ascii[8];
  // U+4E2D has no single-byte form. It becomes one '?', so the characters after it keep their
  // positions.
  EXPECT_EQ(UnicodeStrToAsciiStrS(u"x\u4e2dy", Ascii, 8), EFI_SUCCESS);
  EXPECT_STREQ(Ascii, "x?y");
  EXPECT_EQ(UnicodeStrToAsciiStrS(u"abc", Ascii, 4), EFI_SUCCESS);
  EXPECT_STREQ(Ascii, "abc");
  EXPECT_EQ(UnicodeStrToAsciiStrS(u"abcd", Ascii, 4), EFI_BUFFER_TOO_SMALL);
  EXPECT_STREQ(Ascii, "");
  EXPECT_EQ(UnicodeStrToAsciiStrS(u"abc", Ascii, 0), EFI_INVALID_PARAMETER);
}

// ---------------------------------------------------------------------------------------------------------
// Number conversions, for both widths

struct NumberCase {
  const char *Text;
  UINT64 Value;
};

// The rows around 18446744073709551615 check the overflow test: one less and the maximum itself
// convert exactly, and one more gives the maximum as the overflow result. The row with many
// leading zeros shows that the length of the text alone does not count as overflow. A minus sign
// is no digit, so "-5" stops at once with 0.
const NumberCase kDecimalCases[] = {
    {"0", 0},
    {"42", 42},
    {"  42abc", 42},
    {"\t\t007", 7},
    {"000", 0},
    {"", 0},
    {"abc", 0},
    {"-5", 0},
    {"12 34", 12},
    {"18446744073709551615", MAX_UINT64},
    {"18446744073709551614", MAX_UINT64 - 1},
    {"18446744073709551616", MAX_UINT64},
    {"99999999999999999999999", MAX_UINT64},
    {"00000000000000000000000000042", 42},
};

// Googletest finds this overload through the namespace of NumberCase, so it must stay beside the
// struct. Failures then show the text instead of raw bytes.
void PrintTo(const NumberCase &Case, std::ostream *Out) { *Out << '"' << Case.Text << '"'; }

class DecimalConversion : public ::testing::TestWithParam<NumberCase> {};

TEST_P(DecimalConversion, AllVariants) {
  const NumberCase &Case = GetParam();
  // The UINTN variants share the expected values of the UINT64 one, so the rows near the maximum
  // need a 64-bit UINTN.
  EXPECT_EQ(AsciiStrDecimalToUintn(Case.Text), Case.Value) << Case.Text;
  EXPECT_EQ(AsciiStrDecimalToUint64(Case.Text), Case.Value) << Case.Text;
  // The temporary string lives until the end of the full expression, so the pointer from c_str()
  // stays valid during the call.
  EXPECT_EQ(StrDecimalToUintn(Widen(Case.Text).c_str()), Case.Value) << Case.Text;
}

// Cases are numbered here; texts with blanks or without characters would not do as test names.
INSTANTIATE_TEST_SUITE_P(Cases, DecimalConversion, ::testing::ValuesIn(kDecimalCases));

// A prefix needs at least one zero before the 'x', so "000x1F" converts and "x1F" gives 0. Zeros
// after the prefix leave the result at 0, so 16 of them followed by 16 digits F still fit. A 1
// followed by 16 zeros needs 65 bits and gives the maximum.
const NumberCase kHexCases[] = {
    {"1f", 0x1F},
    {"0x1F", 0x1F},
    {"0X1f", 0x1F},
    {"  0x1F", 0x1F},
    {"000x1F", 0x1F},
    {"DEADbeefZ", 0xDEADBEEF},
    {"x1F", 0},
    {"  x1F", 0},
    {"0x", 0},
    {"0xG", 0},
    {"G", 0},
    {"", 0},
    {"0", 0},
    {"1 2", 1},
    {"FFFFFFFFFFFFFFFF", MAX_UINT64},
    {"0x0000000000000000FFFFFFFFFFFFFFFF", MAX_UINT64},
    {"10000000000000000", MAX_UINT64},
    {"123456789ABCDEF01", MAX_UINT64},
};

class HexConversion : public ::testing::TestWithParam<NumberCase> {};

TEST_P(HexConversion, AllVariants) {
  const NumberCase &Case = GetParam();
  EXPECT_EQ(AsciiStrHexToUintn(Case.Text), Case.Value) << Case.Text;
  EXPECT_EQ(AsciiStrHexToUint64(Case.Text), Case.Value) << Case.Text;
  EXPECT_EQ(StrHexToUintn(Widen(Case.Text).c_str()), Case.Value) << Case.Text;
}

INSTANTIATE_TEST_SUITE_P(Cases, HexConversion, ::testing::ValuesIn(kHexCases));

// ---------------------------------------------------------------------------------------------------------
// Bit and arithmetic helpers

TEST(ByteOrder, SwapsAndUnalignedAccess) {
  EXPECT_EQ(SwapBytes16(0x1234), 0x3412);
  EXPECT_EQ(SwapBytes32(0x12345678u), 0x78563412u);
  EXPECT_EQ(SwapBytes64(0x0102030405060708ull), 0x0807060504030201ull);

  UINT8 Bytes[16] = {};
  EXPECT_EQ(WriteUnaligned64((UINT64 *)(Bytes + 1), 0x1122334455667788ull), 0x1122334455667788ull);
  // The value fills Bytes[1] to Bytes[8], lowest byte first, so 0x88 comes first and 0x11 last.
  EXPECT_EQ(Bytes[1], 0x88);  // little-endian
  EXPECT_EQ(Bytes[8], 0x11);
  EXPECT_EQ(ReadUnaligned64((UINT64 *)(Bytes + 1)), 0x1122334455667788ull);
  // Overwrites bytes 3 to 6, in the middle of the value written before.
  WriteUnaligned32((UINT32 *)(Bytes + 3), 0xA1B2C3D4u);
  EXPECT_EQ(ReadUnaligned32((UINT32 *)(Bytes + 3)), 0xA1B2C3D4u);
  WriteUnaligned16((UINT16 *)(Bytes + 9), 0xBEEF);
  EXPECT_EQ(ReadUnaligned16((UINT16 *)(Bytes + 9)), 0xBEEF);
  EXPECT_EQ(Bytes[9], 0xEF);
}

TEST(Arithmetic, ShiftsDivisionAndHighBit) {
  EXPECT_EQ(LShiftU64(1, 63), MAX_BIT);
  // In C++ a 64-bit shift by 64 is undefined, so this result depends on the check in the helper
  // and not on the CPU.
  EXPECT_EQ(LShiftU64(1, 64), 0u);
  EXPECT_EQ(RShiftU64(MAX_BIT, 63), 1u);
  EXPECT_EQ(RShiftU64(MAX_UINT64, 70), 0u);
  EXPECT_EQ(DivU64x32(1000000000000ull, 1000), 1000000000ull);
  UINT32 Remainder = 0;
  EXPECT_EQ(DivU64x32Remainder(1000000000007ull, 1000, &Remainder), 1000000000ull);
  EXPECT_EQ(Remainder, 7u);
  // The remainder is optional; the quotient must not depend on it.
  EXPECT_EQ(DivU64x32Remainder(77, 10, NULL), 7u);
  EXPECT_EQ(DivU64x32Remainder(77, 0, &Remainder), 0u);
  // Dividing by zero hands back the dividend, replacing the 7 left by the earlier call.
  EXPECT_EQ(Remainder, 77u);
  // 2^32 times 16 is 2^36, which a multiplication done in 32 bits would lose.
  EXPECT_EQ(MultU64x32(0x100000000ull, 0x10), 0x1000000000ull);
  EXPECT_EQ(HighBitSet64(0), -1);
  EXPECT_EQ(HighBitSet64(1), 0);
  // The leading digit 1 stands above four hex digits, so its bit is number 16.
  EXPECT_EQ(HighBitSet64(0x12345), 16);
  EXPECT_EQ(HighBitSet64(MAX_UINT64), 63);
}

// ---------------------------------------------------------------------------------------------------------
// CRC-32: reference values from zlib's crc32().

TEST(Crc32, MatchesTheReferenceValues) {
  struct {
    // A std::string carries its length, so the rows of 32 zero bytes are not cut off at the first
    // one.
    std::string Data;
    UINT32 Crc;
  } const Cases[] = {
      {"", 0x00000000u},
      {"a", 0xE8B7BE43u},
      {"123456789", 0xCBF43926u},
      {"The quick brown fox jumps over the lazy dog", 0x414FA339u},
      {std::string(32, '\0'), 0x190A55ADu},
      {std::string(32, '\xff'), 0xFF6CAB0Bu},
  };
  for (const auto &Case : Cases) {
    // size() leaves out the terminator, so the empty row runs over no bytes and gives 0xFFFFFFFF ^
    // 0xFFFFFFFF = 0.
    EXPECT_EQ(CalculateCrc32(Case.Data.data(), Case.Data.size()), Case.Crc) << Case.Data;
  }
  // Feeds each byte value once, including those above 0x7F, which must enter the table index
  // unsigned.
  UINT8 AllBytes[256];
  for (UINTN Index = 0; Index < 256; Index++) {
    AllBytes[Index] = (UINT8)Index;
  }
  EXPECT_EQ(CalculateCrc32(AllBytes, sizeof(AllBytes)), 0x29058C73u);
}

}  // namespace
