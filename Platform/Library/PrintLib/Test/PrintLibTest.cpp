// Formatting through every PrintLib variant: each case of the table runs with an ASCII and a UCS-2 format
// string into ASCII and UCS-2 buffers, and all four results must match the expected text.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <Guid/GlobalVariable.h>
#include <Library/PrintLib.h>

namespace {

// Each byte becomes one UTF-16 unit, so this suits only text with one byte per character; it does
// not decode UTF-8. The loop variable is unsigned so that a byte such as 0xE9 widens to 0x00E9 and
// not to 0xFFE9.
std::u16string Widen(const std::string &Text) {
  std::u16string Wide;
  for (unsigned char Char : Text) {
    Wide.push_back(Char);
  }
  return Wide;
}

// The four variants of one format with the same arguments. Each result is checked for its terminator and for
// a count equal to its length; the ASCII-to-ASCII one is returned and the others must equal it.
std::string FormatAll(const char *Format, ...) {
  // Characters, not bytes: the calls below pass sizeof, so the ASCII buffers are 256 bytes and the
  // CHAR16 ones 512, and each holds 255 characters plus the terminator.
  constexpr UINTN kChars = 256;
  // Widen takes a std::string, so Format must not be NULL; NullBufferOrFormat covers that case
  // without this helper. The named variable keeps the c_str() pointers below valid through both
  // calls.
  std::u16string WideFormat = Widen(Format);
  va_list Args;
  va_start(Args, Format);

  CHAR8 Ascii[kChars];
  va_list Copy;
  // A va_list cannot be reused once a callee has read from it, so every variant gets a fresh copy
  // and Args itself is never consumed. Each copy needs its va_end before the next va_copy into the
  // same variable.
  va_copy(Copy, Args);
  UINTN AsciiCount = AsciiVSPrint(Ascii, sizeof(Ascii), Format, Copy);
  va_end(Copy);
  // The count leaves out the terminator. The checks here are EXPECT and not ASSERT because ASSERT
  // returns without a value, which does not compile in a function returning a string.
  EXPECT_EQ(AsciiCount, strlen(Ascii)) << Format;

  CHAR8 AsciiFromWide[kChars];
  va_copy(Copy, Args);
  UINTN AsciiFromWideCount = AsciiVSPrintUnicodeFormat(AsciiFromWide, sizeof(AsciiFromWide), WideFormat.c_str(), Copy);
  va_end(Copy);
  EXPECT_EQ(AsciiFromWideCount, strlen(AsciiFromWide)) << Format;
  EXPECT_STREQ(AsciiFromWide, Ascii) << "UCS-2 format, ASCII output: " << Format;

  CHAR16 Wide[kChars];
  va_copy(Copy, Args);
  UINTN WideCount = UnicodeVSPrint(Wide, sizeof(Wide), WideFormat.c_str(), Copy);
  va_end(Copy);
  // A count that is too small lands on a printed character instead of the terminator and fails
  // here. The next check then reads up to the first zero and compares the text itself.
  EXPECT_EQ(Wide[WideCount], 0) << Format;
  EXPECT_EQ(std::u16string(Wide), Widen(Ascii)) << "UCS-2 format, UCS-2 output: " << Format;

  CHAR16 WideFromAscii[kChars];
  va_copy(Copy, Args);
  UINTN WideFromAsciiCount = UnicodeVSPrintAsciiFormat(WideFromAscii, sizeof(WideFromAscii), Format, Copy);
  va_end(Copy);
  EXPECT_EQ(WideFromAscii[WideFromAsciiCount], 0) << Format;
  EXPECT_EQ(std::u16string(WideFromAscii), Widen(Ascii)) << "ASCII format, UCS-2 output: " << Format;

  va_end(Args);
  // Built from the count and not from the terminator, so a wrong count also changes the text that
  // the table test compares.
  return std::string(Ascii, AsciiCount);
}

// Variadic arguments of mixed types cannot be stored in a table, so each row keeps a function that
// makes the call. Formatting therefore happens while the test runs, where the EXPECTs inside
// FormatAll count against the right case, and not while the table is initialized.
struct PrintCase {
  const char *Call;
  const char *Expected;
  std::string (*Run)();
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// PrintCase. Without it a failing parameter would be shown as raw bytes.
void PrintTo(const PrintCase &Case, std::ostream *Out) { *Out << Case.Call; }

// The # operator takes the arguments as written, before macro expansion, so a status row is
// labelled "%r", EFI_SUCCESS and not with its number. The lambda must capture nothing to convert
// to the function pointer in PrintCase, so arguments can only be constants or objects at namespace
// scope.
#define CASE(Expected, ...) \
  PrintCase { #__VA_ARGS__, Expected, [] { return FormatAll(__VA_ARGS__); } }

// The digits run from 0 to F twice, so a swapped byte or a misplaced dash shows at once. The first
// three fields are integers printed from their high digit; the last eight bytes print in array
// order, two before the final dash and six after it.
CONST EFI_GUID mSampleGuid = {0x01234567, 0x89AB, 0xCDEF, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}};

// Variadic arguments are not converted to what the format expects, hence the casts: UINTN for a *
// width or precision, 64-bit types for l. A sign uses up a column, so %05d of -42 gives -0042. For
// %*.*a the arguments are read as width 5, precision 2, then the string: "ab" is cut first and
// padded to "   ab". %8X pads with zeros although %8x pads with spaces. An unknown conversion
// prints its letter and takes no argument, so "%d %z %d" with 1 and 2 gives "1 z 2".
const PrintCase kCases[] = {
    // Plain text and the percent sign.
    CASE("plain text", "plain text"),
    CASE("100% sure", "100%% sure"),
    CASE("", ""),
    // Signed decimal.
    CASE("0", "%d", 0),
    CASE("42", "%d", 42),
    CASE("-42", "%i", -42),
    CASE("-2147483648", "%d", (int)INT32_MIN),
    CASE("2147483647", "%d", INT32_MAX),
    CASE("-1 5", "%d %d", -1, 5),
    // Unsigned decimal and hexadecimal, always upper case.
    CASE("4294967295", "%u", 0xFFFFFFFFu),
    CASE("ABCDEF", "%x", 0xabcdefu),
    CASE("ABCDEF", "%X", 0xabcdefu),
    CASE("FFFFFFFF", "%x", -1),
    CASE("1 2", "%x %x", 1u, 2u),
    // 64-bit arguments.
    CASE("-1", "%ld", (INT64)-1),
    CASE("-9223372036854775808", "%ld", (INT64)INT64_MIN),
    CASE("18446744073709551615", "%Lu", (UINT64)MAX_UINT64),
    CASE("123456789ABCDEF0", "%lx", (UINT64)0x123456789ABCDEF0ull),
    CASE("123456789ABCDEF0", "%llX", (UINT64)0x123456789ABCDEF0ull),
    CASE("00000000DEADBEEF", "%016lX", (UINT64)0xDEADBEEFull),
    // Width, zero padding, justification.
    CASE("   42", "%5d", 42),
    CASE("00042", "%05d", 42),
    CASE("-0042", "%05d", -42),
    CASE("42   |", "%-5d|", 42),
    CASE("42   |", "%-05d|", 42),
    CASE("      1F", "%8x", 0x1Fu),
    CASE("0000001F", "%08x", 0x1Fu),
    CASE("0000001F", "%8X", 0x1Fu),
    CASE("1F      |", "%-8X|", 0x1Fu),
    CASE("1F", "%X", 0x1Fu),
    CASE("42", "%1d", 42),
    // Signs.
    CASE("+42", "%+d", 42),
    CASE("-42", "%+d", -42),
    CASE(" 42", "% d", 42),
    CASE("  +42", "%+5d", 42),
    CASE("42", "%+u", 42u),
    // Precision on numbers: a least number of digits.
    CASE("007", "%.3d", 7),
    CASE("     007", "%8.3d", 7),
    CASE("-007", "%.3d", -7),
    // Thousands separators (decimal only; zero padding does not apply).
    CASE("1,234,567", "%,d", 1234567),
    CASE("-1,234", "%,d", -1234),
    CASE("999", "%,d", 999),
    CASE("0", "%,u", 0u),
    CASE("1,000", "%,u", 1000u),
    CASE("1,234,567,890,123", "%,ld", (INT64)1234567890123ll),
    CASE("     1,234", "%,10d", 1234),
    CASE("     1,234", "%0,10d", 1234),
    CASE("1,234     |", "%-,10d|", 1234),
    CASE("12345678", "%,x", 0x12345678u),
    // Widths and precisions taken from the arguments.
    CASE("    42", "%*d", (UINTN)6, 42),
    CASE("42    |", "%-*d|", (UINTN)6, 42),
    CASE("abc", "%.*a", (UINTN)3, "abcdef"),
    CASE("   ab", "%*.*a", (UINTN)5, (UINTN)2, "abcdef"),
    // ASCII strings.
    CASE("hello world", "%a %a", "hello", "world"),
    CASE("     hello", "%10a", "hello"),
    CASE("hello     |", "%-10a|", "hello"),
    CASE("he", "%.2a", "hello"),
    CASE("hello", "%.9a", "hello"),
    CASE("", "%a", ""),
    CASE("<null string>", "%a", (const CHAR8 *)NULL),
    // UCS-2 strings.
    CASE("wide", "%s", u"wide"),
    CASE("wide", "%S", u"wide"),
    CASE("   wi", "%5.2s", u"wide"),
    CASE("<null string>", "%s", (const CHAR16 *)NULL),
    CASE("[<null string>]", "[%-5s]", (const CHAR16 *)NULL),
    // Characters.
    CASE("A", "%c", (int)u'A'),
    CASE("  A|", "%3c|", (int)u'A'),
    CASE("A  |", "%-3c|", (int)u'A'),
    // Pointers: 16 hex digits, no prefix.
    CASE("0000000000001234", "%p", (VOID *)(UINTN)0x1234),
    CASE("0000000000000000", "%p", (VOID *)NULL),
    CASE("FEDCBA9876543210", "%p", (VOID *)(UINTN)0xFEDCBA9876543210ull),
    // Status texts.
    CASE("Success", "%r", EFI_SUCCESS),
    CASE("Warning Unknown Glyph", "%r", EFI_WARN_UNKNOWN_GLYPH),
    CASE("Warning Buffer Too Small", "%r", EFI_WARN_BUFFER_TOO_SMALL),
    CASE("Warning Reset Required", "%r", EFI_WARN_RESET_REQUIRED),
    CASE("Load Error", "%r", EFI_LOAD_ERROR),
    CASE("Not Found", "%r", EFI_NOT_FOUND),
    CASE("Volume Corrupt", "%r", EFI_VOLUME_CORRUPTED),
    CASE("Reserved (29)", "%r", ENCODE_ERROR(29)),
    CASE("HTTP Error", "%r", EFI_HTTP_ERROR),
    CASE("8000000000000024", "%r", ENCODE_ERROR(36)),
    CASE("0000000000000008", "%r", ENCODE_WARNING(8)),
    CASE("A00000000000000E", "%r", (EFI_STATUS)0xA00000000000000Eull),
    CASE("Aborted     |", "%-12r|", EFI_ABORTED),
    CASE("status Device Error, code 7", "status %r, code %d", EFI_DEVICE_ERROR, 7),
    // GUIDs.
    CASE("8BE4DF61-93CA-11D2-AA0D-00E098032B8C", "%g", &gEfiGlobalVariableGuid),
    CASE("01234567-89AB-CDEF-0123-456789ABCDEF", "%g", &mSampleGuid),
    CASE("<null guid>", "%g", (const EFI_GUID *)NULL),
    // Not conversions.
    CASE("q", "%q"),
    CASE("abc", "abc%"),
    CASE("1 z 2", "%d %z %d", 1, 2),
};

class PrintTable : public ::testing::TestWithParam<PrintCase> {};

TEST_P(PrintTable, AllVariantsPrintTheExpectedText) {
  // Run comes first and reports disagreement between the variants; this comparison then ties their
  // common reference, the ASCII-to-ASCII text, to the table. One side is a std::string, so
  // contents are compared and not pointers.
  EXPECT_EQ(GetParam().Run(), GetParam().Expected) << GetParam().Call;
}

// Each row becomes a test of its own, named by its index, so inserting a row renumbers those after
// it. The Call text in the failure message identifies the row regardless.
INSTANTIATE_TEST_SUITE_P(Conversions, PrintTable, ::testing::ValuesIn(kCases));

// An unpacked GUID inside a packed record (odd address) prints the same.
TEST(PrintGuid, UnalignedGuid) {
  UINT8 Storage[1 + sizeof(EFI_GUID)];
  // Copied bytewise because storing through an EFI_GUID pointer at an address not aligned for it
  // would be undefined.
  memcpy(Storage + 1, &gEfiGlobalVariableGuid, sizeof(EFI_GUID));
  CHAR8 Buffer[64];
  // Passed as VOID * so that nothing here promises the compiler an aligned EFI_GUID.
  AsciiSPrint(Buffer, sizeof(Buffer), "%g", (const VOID *)(Storage + 1));
  EXPECT_STREQ(Buffer, "8BE4DF61-93CA-11D2-AA0D-00E098032B8C");
}

// Output that does not fit: cut, terminated, nothing written past BufferSize.
struct TruncationCase {
  // Bytes in both truncation suites, so the same size leaves room for half as many characters in
  // the UCS-2 one.
  UINTN BufferSize;
  const char *Expected;
};

void PrintTo(const TruncationCase &Case, std::ostream *Out) { *Out << "BufferSize " << Case.BufferSize; }

class AsciiTruncation : public ::testing::TestWithParam<TruncationCase> {};

TEST_P(AsciiTruncation, CutsAndTerminatesWithinBufferSize) {
  CHAR8 Buffer[32];
  // The output contains no '#', so any byte written beyond the limit, a stray terminator included,
  // is visible afterwards.
  memset(Buffer, '#', sizeof(Buffer));
  UINTN Count = AsciiSPrint(Buffer, GetParam().BufferSize, "Hello %a %5d", "world", 42);
  // The count is what was stored, not the length the full text would have had, which is what
  // snprintf returns.
  EXPECT_EQ(Count, strlen(GetParam().Expected));
  // With size 0 not even a terminator may be written. The buffer then holds only '#', and a string
  // comparison would read past its end.
  if (GetParam().BufferSize > 0) {
    EXPECT_STREQ(Buffer, GetParam().Expected);
  }
  for (UINTN Index = GetParam().BufferSize; Index < sizeof(Buffer); Index++) {
    ASSERT_EQ(Buffer[Index], '#') << "written past BufferSize at " << Index;
  }
}

// The full text is 17 characters: "Hello world", a space and "   42" in its field of five. Size 18
// is therefore the exact fit and 19 has one byte to spare. Size 15 keeps 14 characters and cuts
// inside the padding of the number.
INSTANTIATE_TEST_SUITE_P(Sizes, AsciiTruncation,
                         ::testing::Values(TruncationCase{0, ""}, TruncationCase{1, ""}, TruncationCase{2, "H"},
                                           TruncationCase{6, "Hello"}, TruncationCase{8, "Hello w"},
                                           TruncationCase{15, "Hello world   "},
                                           TruncationCase{18, "Hello world    42"},
                                           TruncationCase{19, "Hello world    42"},
                                           TruncationCase{32, "Hello world    42"}));

// A separate suite because the expected texts differ for equal sizes: 6 bytes hold "Hello" in
// ASCII but only "He" here.
class UnicodeTruncation : public ::testing::TestWithParam<TruncationCase> {};

// BufferSize counts bytes: BufferSize / 2 characters including the terminator.
TEST_P(UnicodeTruncation, CountsBytesAndTerminates) {
  CHAR16 Buffer[32];
  // A memset with '#' would fill both bytes of each unit and give 0x2323, not the character
  // compared below.
  for (CHAR16 &Char : Buffer) {
    Char = u'#';
  }
  UINTN Count = UnicodeSPrint(Buffer, GetParam().BufferSize, u"Hello %a", "world");
  std::u16string Expected = Widen(GetParam().Expected);
  EXPECT_EQ(Count, Expected.size());
  // Rounds down: 7 bytes give 3 units, two characters and the terminator. The loop below then
  // starts at unit 3, whose first byte is still inside BufferSize, so the odd byte must stay
  // untouched too. Sizes 0 and 1 give no unit at all and nothing may be written.
  UINTN Chars = GetParam().BufferSize / sizeof(CHAR16);
  if (Chars > 0) {
    EXPECT_EQ(std::u16string(Buffer), Expected);
  }
  for (UINTN Index = Chars; Index < 32; Index++) {
    ASSERT_EQ(Buffer[Index], u'#') << "written past BufferSize at " << Index;
  }
}

// "Hello world" needs 12 units, or 24 bytes, so only the last case holds it whole. At 64 bytes the
// buffer is used to its full size and the loop over untouched units is empty.
INSTANTIATE_TEST_SUITE_P(Sizes, UnicodeTruncation,
                         ::testing::Values(TruncationCase{0, ""}, TruncationCase{1, ""}, TruncationCase{2, ""},
                                           TruncationCase{3, ""}, TruncationCase{6, "He"},
                                           TruncationCase{7, "He"}, TruncationCase{12, "Hello"},
                                           TruncationCase{64, "Hello world"}));

TEST(PrintLimits, HugeWidthStopsAtTheBuffer) {
  CHAR8 Buffer[8];
  // The padding comes before the digit, so the seven usable characters are all spaces and the 1 is
  // never reached. The width is the largest UINTN, so adding anything to it would wrap.
  EXPECT_EQ(AsciiSPrint(Buffer, sizeof(Buffer), "%*d", (UINTN)MAX_UINTN, 1), 7u);
  EXPECT_STREQ(Buffer, "       ");
  // This width does not fit in 64 bits. Parsing that wrapped could end with a short field and a
  // count below 7.
  EXPECT_EQ(AsciiSPrint(Buffer, sizeof(Buffer), "%99999999999999999999999d", 1), 7u);
}

TEST(PrintLimits, NullBufferOrFormat) {
  EXPECT_EQ(AsciiSPrint(NULL, 16, "abc"), 0u);
  // Nonzero filling proves that the call itself wrote the terminator: a NULL format still leaves
  // an empty string in a valid buffer.
  CHAR8 Buffer[4] = {'x', 'x', 'x', 'x'};
  EXPECT_EQ(AsciiSPrint(Buffer, sizeof(Buffer), NULL), 0u);
  EXPECT_EQ(Buffer[0], '\0');
}

// These characters cannot go through FormatAll, which uses ASCII output as the reference for all
// variants.
TEST(PrintUnicode, CharactersBeyondAsciiSurviveInUcs2Output) {
  CHAR16 Buffer[16];
  // Covers the three ways a character gets in: from a string argument, from %c and from the format
  // itself.
  UINTN Count = UnicodeSPrint(Buffer, sizeof(Buffer), u"%s|%c|\u00e9", u"\u4e2d\u00e9", (int)0x263A);
  EXPECT_EQ(std::u16string(Buffer, Count), u"\u4e2d\u00e9|\u263a|\u00e9");
  // ASCII bytes above 0x7F widen without sign extension.
  Count = UnicodeSPrintAsciiFormat(Buffer, sizeof(Buffer), "%a", "\xe9");
  // Must hold before the single character is examined; sign extension would show there as 0xFFE9.
  ASSERT_EQ(Count, 1u);
  EXPECT_EQ(Buffer[0], 0x00E9);
}

struct StatusTextCase {
  EFI_STATUS Status;
  const char *Text;  // NULL: no name
};

// Hexadecimal because error statuses have the top bit set and would be unreadable long decimals.
void PrintTo(const StatusTextCase &Case, std::ostream *Out) {
  *Out << std::hex << "0x" << Case.Status;
}

class StatusText : public ::testing::TestWithParam<StatusTextCase> {};

TEST_P(StatusText, NamesKnownStatusesOnly) {
  CONST CHAR8 *Text = StatusToText(GetParam().Status);
  if (GetParam().Text == NULL) {
    // The message is evaluated only when the check fails, and Text is then not NULL.
    EXPECT_EQ(Text, nullptr) << Text;
  } else {
    ASSERT_NE(Text, nullptr);
    EXPECT_STREQ(Text, GetParam().Text);
  }
}

// The NULL rows probe the edges of the named ranges: warning 8 follows the last named warning,
// error 0 is not Success because its top bit is set, and error 36 lies past the last named error.
// For such values %r prints the number instead, as 8000000000000024 for error 36.
INSTANTIATE_TEST_SUITE_P(
    Table, StatusText,
    ::testing::Values(StatusTextCase{EFI_SUCCESS, "Success"},
                      StatusTextCase{EFI_WARN_DELETE_FAILURE, "Warning Delete Failure"},
                      StatusTextCase{EFI_WARN_WRITE_FAILURE, "Warning Write Failure"},
                      StatusTextCase{EFI_WARN_STALE_DATA, "Warning Stale Data"},
                      StatusTextCase{EFI_WARN_FILE_SYSTEM, "Warning File System"},
                      StatusTextCase{EFI_WARN_RESET_REQUIRED, "Warning Reset Required"},
                      StatusTextCase{ENCODE_WARNING(8), NULL}, StatusTextCase{EFI_INVALID_PARAMETER, "Invalid Parameter"},
                      StatusTextCase{EFI_UNSUPPORTED, "Unsupported"},
                      StatusTextCase{EFI_BAD_BUFFER_SIZE, "Bad Buffer Size"},
                      StatusTextCase{EFI_BUFFER_TOO_SMALL, "Buffer Too Small"},
                      StatusTextCase{EFI_NOT_READY, "Not Ready"}, StatusTextCase{EFI_WRITE_PROTECTED, "Write Protected"},
                      StatusTextCase{EFI_OUT_OF_RESOURCES, "Out of Resources"},
                      StatusTextCase{EFI_VOLUME_FULL, "Volume Full"}, StatusTextCase{EFI_NO_MEDIA, "No Media"},
                      StatusTextCase{EFI_MEDIA_CHANGED, "Media changed"},
                      StatusTextCase{EFI_ACCESS_DENIED, "Access Denied"},
                      StatusTextCase{EFI_NO_RESPONSE, "No Response"}, StatusTextCase{EFI_NO_MAPPING, "No mapping"},
                      StatusTextCase{EFI_TIMEOUT, "Time out"}, StatusTextCase{EFI_NOT_STARTED, "Not started"},
                      StatusTextCase{EFI_ALREADY_STARTED, "Already started"},
                      StatusTextCase{EFI_ICMP_ERROR, "ICMP Error"}, StatusTextCase{EFI_TFTP_ERROR, "TFTP Error"},
                      StatusTextCase{EFI_PROTOCOL_ERROR, "Protocol Error"},
                      StatusTextCase{EFI_INCOMPATIBLE_VERSION, "Incompatible Version"},
                      StatusTextCase{EFI_SECURITY_VIOLATION, "Security Violation"},
                      StatusTextCase{EFI_CRC_ERROR, "CRC Error"}, StatusTextCase{EFI_END_OF_MEDIA, "End of Media"},
                      StatusTextCase{ENCODE_ERROR(30), "Reserved (30)"},
                      StatusTextCase{EFI_END_OF_FILE, "End of File"},
                      StatusTextCase{EFI_INVALID_LANGUAGE, "Invalid Language"},
                      StatusTextCase{EFI_COMPROMISED_DATA, "Compromised Data"},
                      StatusTextCase{EFI_IP_ADDRESS_CONFLICT, "IP Address Conflict"},
                      StatusTextCase{ENCODE_ERROR(0), NULL}, StatusTextCase{ENCODE_ERROR(36), NULL},
                      StatusTextCase{MAX_UINTN, NULL}));

}  // namespace
