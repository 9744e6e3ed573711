// The variable store: attribute rules, reading, walking, space accounting, fault injection, the text file
// and the runtime-service slots.
#include <gtest/gtest.h>

#include <Variables.h>

#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>
#include "OutsideTools.h"

namespace korsim {
namespace {

// Short forms that keep the tables below narrow. AP is a request flag and not a stored attribute:
// a write with NV | BS | AP is expected to leave a variable whose attributes read back as NV | BS.
constexpr UINT32 NV = EFI_VARIABLE_NON_VOLATILE;
constexpr UINT32 BS = EFI_VARIABLE_BOOTSERVICE_ACCESS;
constexpr UINT32 RT = EFI_VARIABLE_RUNTIME_ACCESS;
constexpr UINT32 AP = EFI_VARIABLE_APPEND_WRITE;

// In text form this is 12345678-1234-5678-0102-030405060708, the GUID used in most lines of the
// bad-file table, so Read with its default GUID finds what such a line would create.
constexpr EFI_GUID kVendor = {0x12345678, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};
// The GUID of the UEFI global variables. ReadsHandWrittenFile spells it in lower case and expects
// the same value.
constexpr EFI_GUID kOther = {0x8BE4DF61, 0x93CA, 0x11D2, {0xAA, 0x0D, 0x00, 0xE0, 0x98, 0x03, 0x2B, 0x8C}};

// Writes through Set with the size taken from the string, so zero bytes inside the data count. An
// empty string becomes size 0 with a null pointer, which is a delete, or an append of nothing when
// AP is set.
EFI_STATUS Put(Variables &v, const char16_t *name, UINT32 attributes, const std::string &data,
               const EFI_GUID &guid = kVendor) {
  return v.Set(name, &guid, attributes, data.size(), data.empty() ? nullptr : data.data());
}

// Goes through Value, which ignores the exit flag. Tests can therefore check what the store still
// holds after a variable has become hidden from Get.
std::optional<std::string> Read(const Variables &v, const char16_t *name, const EFI_GUID &guid = kVendor) {
  auto bytes = v.Value(name, guid);
  if (!bytes) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

std::filesystem::path TempFile(const std::string &name) {
  return testing::TempFile("VariablesTest", name);
}

// Binary mode keeps the "\r\n" endings of the test texts as they are on every platform. The
// temporary stream closes at the end of the statement, so the file is complete before Load opens
// it.
void WriteText(const std::filesystem::path &path, const std::string &text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// ---- Set: the attribute rules ----

struct Preset {
  // Presets are written before the exit flag is set, so a row may start with variables that could
  // not be created at runtime, such as one with BS alone.
  const char16_t *name;
  UINT32 attributes;
  std::string data;
};

// One row: the store is filled from before, the exit flag is set, then a single Set of "Var" runs
// with attributes and data. Its status and what is left of "Var" are compared with the last three
// fields.
struct SetCase {
  // Becomes the last part of the test name, so it must be unique within the table and hold only
  // letters and digits.
  const char *what;
  std::vector<Preset> before;
  bool exited;
  UINT32 attributes;
  std::string data;
  EFI_STATUS expected;
  std::optional<std::string> after;  // value of "Var" afterwards
  // Compared only when after has a value; rows that expect no variable put 0 here.
  UINT32 afterAttributes;
};

class SetRules : public ::testing::TestWithParam<SetCase> {};

// Checks the state as well as the status, so a refused write that still altered the old value or
// its attributes would fail here.
TEST_P(SetRules, StatusAndResultingVariable) {
  const SetCase &c = GetParam();
  Variables v;
  for (const Preset &p : c.before) ASSERT_EQ(Put(v, p.name, p.attributes, p.data), EFI_SUCCESS);
  // Must come after the presets: with the flag already set, Set would refuse the volatile and
  // boot-only ones.
  v.SetBootServicesExited(c.exited);
  EXPECT_EQ(Put(v, u"Var", c.attributes, c.data), c.expected);
  EXPECT_EQ(Read(v, u"Var"), c.after);
  if (c.after) {
    EXPECT_EQ(v.Attributes(u"Var", kVendor), c.afterAttributes);
  }
}

// Rows named Runtime run with the exit flag set. The two RuntimeHidden rows start from the same NV
// | BS variable: a delete with attributes 0 answers EFI_NOT_FOUND as if it were absent, yet a
// write with NV | BS | RT is refused, because the hidden variable still owns the name and its
// attributes differ. The append rows separate three cases: bytes added to "old" give "oldnew", an
// append to a missing name creates it, and an append of nothing succeeds without creating or
// deleting.
INSTANTIATE_TEST_SUITE_P(
    Variables, SetRules,
    ::testing::Values(
        SetCase{"CreateNonVolatile", {}, false, NV | BS | RT, "abc", EFI_SUCCESS, "abc", NV | BS | RT},
        SetCase{"CreateVolatile", {}, false, BS, "abc", EFI_SUCCESS, "abc", BS},
        SetCase{"UpdateReplaces", {{u"Var", NV | BS, "old"}}, false, NV | BS, "new!", EFI_SUCCESS, "new!", NV | BS},
        SetCase{"AppendExtends", {{u"Var", NV | BS, "old"}}, false, NV | BS | AP, "new", EFI_SUCCESS, "oldnew",
                NV | BS},
        SetCase{"AppendToMissingCreates", {}, false, BS | RT | AP, "new", EFI_SUCCESS, "new", BS | RT},
        SetCase{"AppendNothingKeeps", {{u"Var", BS, "old"}}, false, BS | AP, "", EFI_SUCCESS, "old", BS},
        SetCase{"AppendNothingToMissing", {}, false, BS | AP, "", EFI_SUCCESS, std::nullopt, 0},
        SetCase{"AppendWithOtherAttributes", {{u"Var", NV | BS, "old"}}, false, BS | AP, "x",
                EFI_INVALID_PARAMETER, "old", NV | BS},
        SetCase{"DeleteBySizeZero", {{u"Var", NV | BS, "old"}}, false, NV | BS, "", EFI_SUCCESS, std::nullopt, 0},
        SetCase{"DeleteByAttributesZero", {{u"Var", NV | BS | RT, "old"}}, false, 0, "x", EFI_SUCCESS,
                std::nullopt, 0},
        SetCase{"DeleteMissing", {{u"Other", BS, "x"}}, false, BS, "", EFI_NOT_FOUND, std::nullopt, 0},
        SetCase{"DeleteMissingByAttributesZero", {}, false, 0, "", EFI_NOT_FOUND, std::nullopt, 0},
        SetCase{"DeleteWithOtherAttributes", {{u"Var", NV | BS, "old"}}, false, BS, "", EFI_INVALID_PARAMETER,
                "old", NV | BS},
        SetCase{"UpdateWithOtherAttributes", {{u"Var", NV | BS, "old"}}, false, NV | BS | RT, "new",
                EFI_INVALID_PARAMETER, "old", NV | BS},
        SetCase{"RuntimeWithoutBootServices", {}, false, NV | RT, "x", EFI_INVALID_PARAMETER, std::nullopt, 0},
        SetCase{"NonVolatileWithoutAccess", {}, false, NV, "x", EFI_INVALID_PARAMETER, std::nullopt, 0},
        SetCase{"HardwareErrorRecord", {}, false, NV | BS | RT | EFI_VARIABLE_HARDWARE_ERROR_RECORD, "x",
                EFI_INVALID_PARAMETER, std::nullopt, 0},
        SetCase{"AuthenticatedWrite", {}, false, NV | BS | EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS, "x",
                EFI_UNSUPPORTED, std::nullopt, 0},
        SetCase{"TimeBasedAuthenticated", {}, false, NV | BS | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS,
                "x", EFI_UNSUPPORTED, std::nullopt, 0},
        SetCase{"EnhancedAuthenticated", {}, false, NV | BS | EFI_VARIABLE_ENHANCED_AUTHENTICATED_ACCESS, "x",
                EFI_UNSUPPORTED, std::nullopt, 0},
        SetCase{"UnknownAttribute", {}, false, BS | 0x100, "x", EFI_INVALID_PARAMETER, std::nullopt, 0},
        SetCase{"RuntimeCreateNonVolatile", {}, true, NV | BS | RT, "x", EFI_SUCCESS, "x", NV | BS | RT},
        SetCase{"RuntimeUpdateNonVolatile", {{u"Var", NV | BS | RT, "old"}}, true, NV | BS | RT | AP, "+",
                EFI_SUCCESS, "old+", NV | BS | RT},
        SetCase{"RuntimeNeedsRuntimeAccess", {}, true, NV | BS, "x", EFI_INVALID_PARAMETER, std::nullopt, 0},
        SetCase{"RuntimeCannotCreateVolatile", {}, true, BS | RT, "x", EFI_INVALID_PARAMETER, std::nullopt, 0},
        SetCase{"RuntimeCannotDeleteVolatile", {{u"Var", BS | RT, "old"}}, true, 0, "", EFI_INVALID_PARAMETER,
                "old", BS | RT},
        SetCase{"RuntimeDeleteNonVolatile", {{u"Var", NV | BS | RT, "old"}}, true, 0, "", EFI_SUCCESS,
                std::nullopt, 0},
        SetCase{"RuntimeHiddenIsNotThereToDelete", {{u"Var", NV | BS, "old"}}, true, 0, "", EFI_NOT_FOUND, "old",
                NV | BS},
        SetCase{"RuntimeHiddenCannotBeShadowed", {{u"Var", NV | BS, "old"}}, true, NV | BS | RT, "new",
                EFI_INVALID_PARAMETER, "old", NV | BS}),
    [](const ::testing::TestParamInfo<SetCase> &info) { return std::string(info.param.what); });

// Each call has exactly one bad argument and is otherwise valid, so the status can only come from
// that argument. The count at the end shows that none of them left an entry behind.
TEST(VariablesSet, RejectsMissingNameGuidOrData) {
  Variables v;
  const char data[] = "x";
  EXPECT_EQ(v.Set(nullptr, &kVendor, BS, 1, data), EFI_INVALID_PARAMETER);
  EXPECT_EQ(v.Set(u"", &kVendor, BS, 1, data), EFI_INVALID_PARAMETER);
  EXPECT_EQ(v.Set(u"Var", nullptr, BS, 1, data), EFI_INVALID_PARAMETER);
  EXPECT_EQ(v.Set(u"Var", &kVendor, BS, 1, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(v.Count(), 0u);
}

// The key is the pair of name and GUID. The two variables even have different attributes, which
// would be refused if they were one, and deleting the first leaves the second readable.
TEST(VariablesSet, SameNameUnderTwoGuidsAreTwoVariables) {
  Variables v;
  ASSERT_EQ(Put(v, u"Var", BS, "one", kVendor), EFI_SUCCESS);
  ASSERT_EQ(Put(v, u"Var", NV | BS, "two", kOther), EFI_SUCCESS);
  ASSERT_EQ(Put(v, u"Var", BS, "", kVendor), EFI_SUCCESS);
  EXPECT_EQ(Read(v, u"Var", kVendor), std::nullopt);
  EXPECT_EQ(Read(v, u"Var", kOther), "two");
}

// ---- Get ----

TEST(VariablesGet, ArgumentErrors) {
  Variables v;
  ASSERT_EQ(Put(v, u"Var", BS, "abc"), EFI_SUCCESS);
  char buf[8];
  // Can be shared by all the calls below: the argument and not-found errors return before the size
  // is written, so it stays 8.
  UINTN size = sizeof buf;
  EXPECT_EQ(v.Get(nullptr, &kVendor, nullptr, &size, buf), EFI_INVALID_PARAMETER);
  EXPECT_EQ(v.Get(u"", &kVendor, nullptr, &size, buf), EFI_INVALID_PARAMETER);
  EXPECT_EQ(v.Get(u"Var", nullptr, nullptr, &size, buf), EFI_INVALID_PARAMETER);
  EXPECT_EQ(v.Get(u"Var", &kVendor, nullptr, nullptr, buf), EFI_INVALID_PARAMETER);
  // A null buffer is an error here because the size says 8 bytes; with size 0 it is a plain size
  // query, as BufferSizes shows.
  EXPECT_EQ(v.Get(u"Var", &kVendor, nullptr, &size, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(v.Get(u"Var", &kOther, nullptr, &size, buf), EFI_NOT_FOUND);
  // A prefix of a stored name is not a match.
  EXPECT_EQ(v.Get(u"Va", &kVendor, nullptr, &size, buf), EFI_NOT_FOUND);
}

// The variable holds 4 bytes, so capacities 3 and 4 sit on either side of the limit. In all four
// cases the call must report size 4 and the attributes, also when the buffer is too small.
TEST(VariablesGet, BufferSizes) {
  Variables v;
  ASSERT_EQ(Put(v, u"Var", NV | BS | RT, "abcd"), EFI_SUCCESS);
  struct Case {
    UINTN capacity;
    EFI_STATUS status;
  };
  for (Case c : {Case{0, EFI_BUFFER_TOO_SMALL}, Case{3, EFI_BUFFER_TOO_SMALL}, Case{4, EFI_SUCCESS},
                 Case{16, EFI_SUCCESS}}) {
    char buf[16];
    // The filler shows which bytes Get touched: the fifth must still be '-' after a success, and
    // all five after a failure.
    std::memset(buf, '-', sizeof buf);
    UINTN size = c.capacity;
    UINT32 attributes = 0;
    // Capacity 0 goes with a null buffer, the usual first call of a caller that wants to learn the
    // size.
    EXPECT_EQ(v.Get(u"Var", &kVendor, &attributes, &size, c.capacity == 0 ? nullptr : buf), c.status)
        << c.capacity;
    EXPECT_EQ(size, 4u) << c.capacity;
    EXPECT_EQ(attributes, NV | BS | RT) << c.capacity;
    EXPECT_EQ(std::string(buf, 5), c.status == EFI_SUCCESS ? "abcd-" : "-----") << c.capacity;
  }
  char buf[4];
  UINTN size = sizeof buf;
  // The attributes pointer is optional, and a buffer of exactly the data size is enough.
  EXPECT_EQ(v.Get(u"Var", &kVendor, nullptr, &size, buf), EFI_SUCCESS);
}

// Get must report a boot-only variable as missing once boot services have ended, while the entry
// itself stays in the store.
TEST(VariablesGet, AfterExitBootServicesOnlyRuntimeVariablesAreSeen) {
  Variables v;
  ASSERT_EQ(Put(v, u"Boot", NV | BS, "b"), EFI_SUCCESS);
  ASSERT_EQ(Put(v, u"Run", NV | BS | RT, "r"), EFI_SUCCESS);
  v.SetBootServicesExited(true);
  char buf[4];
  UINTN size = sizeof buf;
  EXPECT_EQ(v.Get(u"Boot", &kVendor, nullptr, &size, buf), EFI_NOT_FOUND);
  EXPECT_EQ(v.Get(u"Run", &kVendor, nullptr, &size, buf), EFI_SUCCESS);
  EXPECT_EQ(Read(v, u"Boot"), "b");  // the host still sees it
}

// ---- GetNextName ----

// Walks the names with a generous buffer.
std::vector<std::u16string> Walk(Variables &v, std::vector<EFI_GUID> *guids = nullptr) {
  std::vector<std::u16string> names;
  // An empty name asks for the first variable, and the GUID is not looked at then. After that,
  // each result is the key for the next call, so name and guid must not be changed between rounds.
  CHAR16 name[64] = {0};
  EFI_GUID guid{};
  for (;;) {
    // Reset in each round because the call replaces it with the bytes used. After "Mid" it would
    // be 8, too small for a longer name that follows.
    UINTN size = sizeof name;
    EFI_STATUS status = v.GetNextName(&size, name, &guid);
    if (status == EFI_NOT_FOUND) break;
    EXPECT_EQ(status, EFI_SUCCESS);
    // EXPECT does not stop the function, so this break is what ends the loop on an unexpected
    // status that would otherwise repeat forever.
    if (status != EFI_SUCCESS) break;
    names.emplace_back(name);
    // The reported size is in bytes and includes the NUL: "Mid" gives (3 + 1) * 2 = 8.
    EXPECT_EQ(size, (names.back().size() + 1) * sizeof(CHAR16));
    if (guids != nullptr) guids->push_back(guid);
  }
  return names;
}

// The names are chosen out of alphabetical order, so a sorted store would fail. The GUID of the
// third entry tells the two variables called Alpha apart, which the names alone cannot do.
TEST(VariablesGetNextName, WalksInCreationOrder) {
  Variables v;
  ASSERT_EQ(Put(v, u"Zeta", BS, "1"), EFI_SUCCESS);
  ASSERT_EQ(Put(v, u"Alpha", NV | BS, "2"), EFI_SUCCESS);
  ASSERT_EQ(Put(v, u"Alpha", BS, "3", kOther), EFI_SUCCESS);
  ASSERT_EQ(Put(v, u"Mid", BS, "4"), EFI_SUCCESS);
  ASSERT_EQ(Put(v, u"Zeta", BS, "5"), EFI_SUCCESS);  // an update keeps its place
  std::vector<EFI_GUID> guids;
  EXPECT_EQ(Walk(v, &guids), (std::vector<std::u16string>{u"Zeta", u"Alpha", u"Alpha", u"Mid"}));
  ASSERT_EQ(guids.size(), 4u);
  EXPECT_EQ(std::memcmp(&guids[2], &kOther, sizeof(EFI_GUID)), 0);

  ASSERT_EQ(Put(v, u"Zeta", BS, ""), EFI_SUCCESS);  // deleted and created again: now last
  ASSERT_EQ(Put(v, u"Zeta", BS, "6"), EFI_SUCCESS);
  EXPECT_EQ(Walk(v), (std::vector<std::u16string>{u"Alpha", u"Alpha", u"Mid", u"Zeta"}));
}

// Four variables cover the combinations: only the runtime access bit decides visibility, so A and
// the volatile D remain while B and C are passed over in the middle of the walk.
TEST(VariablesGetNextName, SkipsHiddenVariablesAfterExitBootServices) {
  Variables v;
  ASSERT_EQ(Put(v, u"A", NV | BS | RT, "1"), EFI_SUCCESS);
  ASSERT_EQ(Put(v, u"B", NV | BS, "2"), EFI_SUCCESS);
  ASSERT_EQ(Put(v, u"C", BS, "3"), EFI_SUCCESS);
  ASSERT_EQ(Put(v, u"D", BS | RT, "4"), EFI_SUCCESS);
  v.SetBootServicesExited(true);
  EXPECT_EQ(Walk(v), (std::vector<std::u16string>{u"A", u"D"}));
  // A hidden name is not a place to continue from.
  CHAR16 name[8] = u"B";
  EFI_GUID guid = kVendor;
  UINTN size = sizeof name;
  EXPECT_EQ(v.GetNextName(&size, name, &guid), EFI_INVALID_PARAMETER);
}

// After the refusal the name and GUID must still be those of "Short", because the caller repeats
// the call with a bigger buffer and continues from them.
TEST(VariablesGetNextName, BufferTooSmallGivesNeededBytesAndKeepsThePlace) {
  Variables v;
  ASSERT_EQ(Put(v, u"Short", BS, "1"), EFI_SUCCESS);
  ASSERT_EQ(Put(v, u"LongerName", BS, "2"), EFI_SUCCESS);
  CHAR16 name[32] = u"Short";
  EFI_GUID guid = kVendor;
  UINTN size = 12;  // "Short" and its NUL
  EXPECT_EQ(v.GetNextName(&size, name, &guid), EFI_BUFFER_TOO_SMALL);
  // The size of the literal counts its NUL: 11 units of 2 bytes, 22 in all.
  EXPECT_EQ(size, sizeof(u"LongerName"));
  EXPECT_EQ(std::u16string(name), u"Short");
  size = sizeof(u"LongerName");
  EXPECT_EQ(v.GetNextName(&size, name, &guid), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(name), u"LongerName");
  EXPECT_EQ(size, sizeof(u"LongerName"));
}

// The order matters: the failing calls must leave name empty, since the same buffer later starts
// the real walk that returns "Only" and then reaches the end.
TEST(VariablesGetNextName, ArgumentErrorsAndEnd) {
  Variables v;
  CHAR16 name[16] = {0};
  EFI_GUID guid{};
  UINTN size = sizeof name;
  EXPECT_EQ(v.GetNextName(&size, name, &guid), EFI_NOT_FOUND);  // empty store
  ASSERT_EQ(Put(v, u"Only", BS, "1"), EFI_SUCCESS);
  EXPECT_EQ(v.GetNextName(nullptr, name, &guid), EFI_INVALID_PARAMETER);
  EXPECT_EQ(v.GetNextName(&size, nullptr, &guid), EFI_INVALID_PARAMETER);
  EXPECT_EQ(v.GetNextName(&size, name, nullptr), EFI_INVALID_PARAMETER);
  // Two units without a NUL, with a size of 4 bytes: the name does not end inside the buffer
  // described, so it must be refused without reading further.
  CHAR16 unterminated[2] = {u'A', u'B'};
  size = sizeof unterminated;
  EXPECT_EQ(v.GetNextName(&size, unterminated, &guid), EFI_INVALID_PARAMETER);
  CHAR16 unknown[16] = u"Nope";
  size = sizeof unknown;
  EXPECT_EQ(v.GetNextName(&size, unknown, &guid), EFI_INVALID_PARAMETER);
  // The name exists, but not under this GUID, so the pair is no place to continue from.
  CHAR16 wrongGuid[16] = u"Only";
  EFI_GUID other = kOther;
  size = sizeof wrongGuid;
  EXPECT_EQ(v.GetNextName(&size, wrongGuid, &other), EFI_INVALID_PARAMETER);
  // The calls above used the size of other arrays; it must describe name again before the walk
  // starts.
  size = sizeof name;
  ASSERT_EQ(v.GetNextName(&size, name, &guid), EFI_SUCCESS);
  size = sizeof name;
  EXPECT_EQ(v.GetNextName(&size, name, &guid), EFI_NOT_FOUND);
}

// ---- Space, QueryInfo, write counting and failures ----

TEST(VariablesSpace, FullStoreRefusesAndChangesNothing) {
  // Space is counted as the name with its NUL in 2-byte units plus the data. The capacity of 64 is
  // small enough to reach the limit with two variables and to test it to the byte.
  Variables v;
  v.SetCapacity(64);
  // "Big" takes 8 bytes of name and 40 of data: 48 of 64.
  ASSERT_EQ(Put(v, u"Big", NV | BS, std::string(40, 'b')), EFI_SUCCESS);
  EXPECT_EQ(v.NonVolatileUsed(), 48u);
  // "Two" would take 8 + 9 = 17 > 16 left.
  EXPECT_EQ(Put(v, u"Two", NV | BS, std::string(9, 't')), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Read(v, u"Two"), std::nullopt);
  // The appended value would be 57 bytes, and with 8 for the name that is 65, one more than the
  // whole store even after the old value of "Big" is given back.
  EXPECT_EQ(Put(v, u"Big", NV | BS | AP, std::string(17, 'x')), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Read(v, u"Big"), std::string(40, 'b'));
  // Exactly the rest fits; replacing a variable reuses its own space.
  EXPECT_EQ(Put(v, u"Two", NV | BS, std::string(8, 't')), EFI_SUCCESS);
  EXPECT_EQ(v.NonVolatileUsed(), 64u);
  // The store is at 64 of 64 here. This only works because the 48 bytes of the old "Big" are taken
  // off before the new 48 are checked.
  EXPECT_EQ(Put(v, u"Big", NV | BS, std::string(40, 'c')), EFI_SUCCESS);
  // Volatile variables do not use the non-volatile space.
  EXPECT_EQ(Put(v, u"Ram", BS, std::string(100, 'r')), EFI_SUCCESS);
  // The three are the creation of "Big", the creation of "Two" and the replacement of "Big".
  // Refused writes and the volatile "Ram" do not count.
  EXPECT_EQ(v.Writes(), 3u);
}

// Each class has its own capacity and usage: 1000 - 16 = 984 is left for non-volatile variables,
// and the 28 bytes of "Ram" come off the volatile capacity only.
TEST(VariablesSpace, QueryInfoReportsTheSpaceOfTheClassAsked) {
  Variables v;
  v.SetCapacity(1000);
  ASSERT_EQ(Put(v, u"Nv", NV | BS, std::string(10, 'n')), EFI_SUCCESS);  // 6 + 10
  ASSERT_EQ(Put(v, u"Ram", BS, std::string(20, 'r')), EFI_SUCCESS);     // 8 + 20
  UINT64 max = 0, remaining = 0, largest = 0;
  ASSERT_EQ(v.QueryInfo(NV | BS, &max, &remaining, &largest), EFI_SUCCESS);
  EXPECT_EQ(max, 1000u);
  EXPECT_EQ(remaining, 984u);
  // Only an upper bound is checked, so the way the largest variable size is worked out may change
  // without touching this test.
  EXPECT_LE(largest, max);
  ASSERT_EQ(v.QueryInfo(BS | RT, &max, &remaining, &largest), EFI_SUCCESS);
  EXPECT_EQ(max, Variables::kVolatileCapacity);
  EXPECT_EQ(remaining, Variables::kVolatileCapacity - 28);
}

// The rows change one thing at a time from the valid NV | BS | RT. The same NV | BS that is valid
// during boot is refused after the exit, because such variables are no longer reachable.
TEST(VariablesSpace, QueryInfoArguments) {
  Variables v;
  UINT64 a, b, c;
  struct Case {
    UINT32 attributes;
    bool exited;
    EFI_STATUS status;
  };
  for (Case k : {Case{NV | BS | RT, false, EFI_SUCCESS}, Case{0, false, EFI_INVALID_PARAMETER},
                 Case{NV | RT, false, EFI_INVALID_PARAMETER}, Case{0x100 | BS, false, EFI_INVALID_PARAMETER},
                 Case{NV | BS | EFI_VARIABLE_HARDWARE_ERROR_RECORD, false, EFI_UNSUPPORTED},
                 Case{NV | BS | EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS, false, EFI_UNSUPPORTED},
                 Case{NV | BS, true, EFI_INVALID_PARAMETER}, Case{NV | BS | RT, true, EFI_SUCCESS}}) {
    v.SetBootServicesExited(k.exited);
    EXPECT_EQ(v.QueryInfo(k.attributes, &a, &b, &c), k.status) << std::hex << k.attributes << " " << k.exited;
  }
  // The last row left the exit flag set, under which NV | BS is itself invalid. Clearing it makes
  // the null pointer the only reason for the errors below.
  v.SetBootServicesExited(false);
  EXPECT_EQ(v.QueryInfo(NV | BS, nullptr, &b, &c), EFI_INVALID_PARAMETER);
  EXPECT_EQ(v.QueryInfo(NV | BS, &a, nullptr, &c), EFI_INVALID_PARAMETER);
  EXPECT_EQ(v.QueryInfo(NV | BS, &a, &b, nullptr), EFI_INVALID_PARAMETER);
}

// The counter follows changes to non-volatile variables, including deletes. Appends of nothing,
// volatile variables and refused calls leave it alone, so of the eight calls four are counted.
TEST(VariablesFaults, WritesCountsNonVolatileChangesOnly) {
  Variables v;
  ASSERT_EQ(Put(v, u"A", NV | BS, "1"), EFI_SUCCESS);       // 1
  ASSERT_EQ(Put(v, u"A", NV | BS | AP, "2"), EFI_SUCCESS);  // 2
  ASSERT_EQ(Put(v, u"A", NV | BS | AP, ""), EFI_SUCCESS);   // no change
  ASSERT_EQ(Put(v, u"R", BS, "1"), EFI_SUCCESS);            // volatile
  ASSERT_EQ(Put(v, u"R", BS, ""), EFI_SUCCESS);             // volatile delete
  ASSERT_EQ(Put(v, u"A", NV | BS, "x", kOther), EFI_SUCCESS);  // 3
  ASSERT_EQ(Put(v, u"A", 0, ""), EFI_SUCCESS);              // 4
  EXPECT_EQ(Put(v, u"B", NV | RT, "x"), EFI_INVALID_PARAMETER);
  EXPECT_EQ(v.Writes(), 4u);
}

// The countdown is shared by volatile and non-volatile variables but moves only for a Set that is
// about to change something. A test can thus aim at the nth real change without counting refused
// or empty calls.
TEST(VariablesFaults, NthChangingSetFailsWithDeviceError) {
  Variables v;
  ASSERT_EQ(Put(v, u"A", NV | BS, "1"), EFI_SUCCESS);
  v.FailWrites(3);
  EXPECT_EQ(Put(v, u"A", NV | BS, "2"), EFI_SUCCESS);            // 1st
  EXPECT_EQ(Put(v, u"B", NV | RT, "x"), EFI_INVALID_PARAMETER);  // rejected: not counted
  EXPECT_EQ(Put(v, u"Gone", BS, ""), EFI_NOT_FOUND);             // no change: not counted
  EXPECT_EQ(Put(v, u"A", NV | BS | AP, ""), EFI_SUCCESS);        // no change: not counted
  EXPECT_EQ(Put(v, u"R", BS, "r"), EFI_SUCCESS);                 // 2nd
  EXPECT_EQ(Put(v, u"A", NV | BS, ""), EFI_DEVICE_ERROR);        // 3rd: fails
  // The failing call was a delete; the old value must survive it.
  EXPECT_EQ(Read(v, u"A"), "2");
  EXPECT_EQ(Put(v, u"A", NV | BS, "3"), EFI_SUCCESS);  // once only
  EXPECT_EQ(Read(v, u"A"), "3");
  // The creation of "A" and its updates to "2" and "3". The volatile "R" and the failed delete are
  // not counted, although both moved the countdown.
  EXPECT_EQ(v.Writes(), 3u);

  v.FailWrites(1);
  EXPECT_EQ(Put(v, u"New", NV | BS, "n"), EFI_DEVICE_ERROR);
  EXPECT_EQ(Read(v, u"New"), std::nullopt);
  v.FailWrites(1);
  // Zero disarms a pending failure, so the next write goes through.
  v.FailWrites(0);
  EXPECT_EQ(Put(v, u"New", NV | BS, "n"), EFI_SUCCESS);
}

// ---- The text file ----

class VariablesFile : public ::testing::Test {
 protected:
  // Named after the running test, so tests in this fixture do not share a file.
  std::filesystem::path path_ = TempFile(std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) +
                                         ".txt");
};

// The target store starts with a variable of its own to show that Load replaces the contents and
// does not merge. The names cover plain ASCII, characters the format has to escape, and units
// above ASCII.
TEST_F(VariablesFile, SaveLoadRoundTripKeepsNonVolatileVariablesInOrder) {
  Variables v;
  // The explicit length is needed because the data has a zero byte in it, where a plain literal
  // conversion would stop.
  ASSERT_EQ(Put(v, u"Boot0001", NV | BS | RT, std::string("\x01\x00\xff\x7f", 4), kOther), EFI_SUCCESS);
  ASSERT_EQ(Put(v, u"Volatile", BS | RT, "lost"), EFI_SUCCESS);
  ASSERT_EQ(Put(v, u"With space%#", NV | BS, "a"), EFI_SUCCESS);
  ASSERT_EQ(Put(v, u"Gr\u00fc\u00dfe\u4e2d", NV | BS, "b"), EFI_SUCCESS);
  // Created last although it sorts first, so the order checked below can only be the order of
  // creation.
  ASSERT_EQ(Put(v, u"Aaa", NV | BS, "c"), EFI_SUCCESS);
  std::string error;
  ASSERT_TRUE(v.Save(path_, &error)) << error;

  std::ifstream in(path_);
  std::string first;
  std::getline(in, first);
  EXPECT_EQ(first.substr(0, 1), "#");

  Variables w;
  ASSERT_EQ(Put(w, u"Stale", NV | BS, "s"), EFI_SUCCESS);
  const unsigned writesBefore = w.Writes();
  ASSERT_TRUE(w.Load(path_, &error)) << error;
  std::vector<EFI_GUID> guids;
  EXPECT_EQ(Walk(w, &guids),
            (std::vector<std::u16string>{u"Boot0001", u"With space%#", u"Gr\u00fc\u00dfe\u4e2d", u"Aaa"}));
  ASSERT_FALSE(guids.empty());
  EXPECT_EQ(std::memcmp(&guids[0], &kOther, sizeof(EFI_GUID)), 0);
  EXPECT_EQ(Read(w, u"Boot0001", kOther), std::string("\x01\x00\xff\x7f", 4));
  EXPECT_EQ(w.Attributes(u"Boot0001", kOther), NV | BS | RT);
  EXPECT_EQ(Read(w, u"With space%#"), "a");
  EXPECT_EQ(Read(w, u"Volatile"), std::nullopt);
  EXPECT_EQ(Read(w, u"Stale"), std::nullopt);
  EXPECT_EQ(w.Writes(), writesBefore);  // loading is not a write
}

// Covers what a person may type and Save does not produce: an empty line, an indented comment,
// several blanks between fields, CRLF endings and short attributes. Attributes 7 are NV | BS | RT,
// and the data 656e is "en".
TEST_F(VariablesFile, ReadsHandWrittenFile) {
  WriteText(path_,
            "# comment\n"
            "\n"
            "   # indented comment\r\n"
            "Lang  8be4df61-93ca-11d2-aa0d-00e098032b8c  7  656e\r\n");
  Variables v;
  std::string error;
  ASSERT_TRUE(v.Load(path_, &error)) << error;
  EXPECT_EQ(Read(v, u"Lang", kOther), "en");
  EXPECT_EQ(v.Attributes(u"Lang", kOther), NV | BS | RT);
}

struct BadFile {
  const char *what;
  std::string text;
  std::string error;  // after "<file>:"
};

class VariablesBadFile : public ::testing::TestWithParam<BadFile> {};

TEST_P(VariablesBadFile, FailsWithLineAndKeepsTheStore) {
  const BadFile &c = GetParam();
  std::filesystem::path path = TempFile(std::string(c.what) + ".txt");
  const std::string good = "Good 12345678-1234-5678-0102-030405060708 00000003 41\n";
  WriteText(path, "# header\n" + good + c.text);
  Variables v;
  // Small enough for the "Full" row to overflow, yet large enough for the good line alone.
  v.SetCapacity(64);
  ASSERT_EQ(Put(v, u"Keep", NV | BS, "k"), EFI_SUCCESS);
  std::string error;
  EXPECT_FALSE(v.Load(path, &error));
  // Messages name the file without its directory, so the expected text does not depend on where
  // temporary files live.
  EXPECT_EQ(error, path.filename().string() + ":" + c.error);
  EXPECT_EQ(Read(v, u"Keep"), "k");
  EXPECT_EQ(Read(v, u"Good"), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(
    Variables, VariablesBadFile,
    ::testing::Values(
        BadFile{"TooFewFields", "Name 12345678-1234-5678-0102-030405060708 3\n",
                "3: expected four fields: name GUID attributes data"},
        BadFile{"TooManyFields", "Name 12345678-1234-5678-0102-030405060708 3 41 42\n",
                "3: expected four fields: name GUID attributes data"},
        BadFile{"BadGuid", "Name 12345678-1234-5678-0102-03040506070 3 41\n",
                "3: bad GUID '12345678-1234-5678-0102-03040506070'"},
        BadFile{"BadGuidDigit", "Name 1234567G-1234-5678-0102-030405060708 3 41\n",
                "3: bad GUID '1234567G-1234-5678-0102-030405060708'"},
        BadFile{"BadEscape", "Na%00zz 12345678-1234-5678-0102-030405060708 3 41\n", "3: bad variable name 'Na%00zz'"},
        BadFile{"NulEscape", "Na%0000 12345678-1234-5678-0102-030405060708 3 41\n", "3: bad variable name 'Na%0000'"},
        BadFile{"BadAttributes", "Name 12345678-1234-5678-0102-030405060708 xyz 41\n", "3: bad attributes 'xyz'"},
        BadFile{"VolatileAttributes", "Name 12345678-1234-5678-0102-030405060708 6 41\n",
                "3: attributes 6 are not those of a stored non-volatile variable"},
        BadFile{"AppendAttribute", "Name 12345678-1234-5678-0102-030405060708 43 41\n",
                "3: attributes 43 are not those of a stored non-volatile variable"},
        BadFile{"OddData", "Name 12345678-1234-5678-0102-030405060708 3 414\n",
                "3: data has an odd number of hex digits"},
        BadFile{"BadData", "Name 12345678-1234-5678-0102-030405060708 3 41zz\n", "3: bad data byte 'zz'"},
        BadFile{"Duplicate", "\nGood 12345678-1234-5678-0102-030405060708 3 42\n", "4: duplicate variable Good"},
        BadFile{"Full", "Big 12345678-1234-5678-0102-030405060708 3 " + std::string(2 * 50, 'a') + "\n",
                "3: variable store full (64 bytes)"}),
    [](const ::testing::TestParamInfo<BadFile> &info) { return std::string(info.param.what); });

// The first call meets a file this test has not written, the second a directory path that leads
// through path_ and does not exist. Both must return false with a message.
TEST_F(VariablesFile, MissingFileAndUnwritablePathFail) {
  Variables v;
  std::string error;
  EXPECT_FALSE(v.Load(path_, &error));
  EXPECT_NE(error.find("cannot open"), std::string::npos) << error;
  error.clear();
  EXPECT_FALSE(v.Save(path_ / "no" / "such" / "dir.txt", &error));
  EXPECT_FALSE(error.empty());
}

// ---- The runtime-service slots ----

TEST(VariablesRuntimeServices, SlotsReachTheCurrentInstance) {
  EFI_RUNTIME_SERVICES rt{};
  // Filled before any store exists: the slots look up the current instance at each call, so one
  // table serves whichever instance is current.
  Variables::FillRuntimeServices(&rt);
  EFI_GUID guid = kVendor;
  CHAR16 name[] = u"Slot";
  char data[] = "via table";
  {
    Variables v;
    v.MakeCurrent();
    // Nine bytes is "via table" without its NUL, which is why the read below builds its string
    // from the returned size.
    ASSERT_EQ(rt.SetVariable(name, &guid, NV | BS, 9, data), EFI_SUCCESS);
    EXPECT_EQ(Read(v, u"Slot"), "via table");
    char out[16] = {0};
    UINTN size = sizeof out;
    EXPECT_EQ(rt.GetVariable(name, &guid, nullptr, &size, out), EFI_SUCCESS);
    EXPECT_EQ(std::string(out, size), "via table");
    CHAR16 walk[16] = {0};
    EFI_GUID found{};
    size = sizeof walk;
    EXPECT_EQ(rt.GetNextVariableName(&size, walk, &found), EFI_SUCCESS);
    EXPECT_EQ(std::u16string(walk), u"Slot");
    UINT64 max = 0, remaining = 0, largest = 0;
    EXPECT_EQ(rt.QueryVariableInfo(NV | BS, &max, &remaining, &largest), EFI_SUCCESS);
    // The space used is 10 bytes of name and 9 of data, 19 in all, seen once through the table and
    // once directly.
    EXPECT_EQ(max - remaining, v.NonVolatileUsed());
  }
  // The instance is gone: the slots answer an error instead of reaching it.
  char out[16];
  UINTN size = sizeof out;
  // The destructor of the current store clears the pointer, which is what lets the slots below
  // answer an error.
  EXPECT_EQ(Variables::Current(), nullptr);
  EXPECT_EQ(rt.GetVariable(name, &guid, nullptr, &size, out), EFI_DEVICE_ERROR);
  EXPECT_EQ(rt.SetVariable(name, &guid, NV | BS, 1, data), EFI_DEVICE_ERROR);
}

}  // namespace
}  // namespace korsim
