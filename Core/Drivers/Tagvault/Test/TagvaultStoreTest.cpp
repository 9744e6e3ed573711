// The utags store through UtagsProtocol, on a phone whose LU0 holds the factory's utag images: spaces, names
// and types, values and strings, protection, descriptors, notifications and walks.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <functional>

#include "TagvaultFixture.h"

namespace korsim {
namespace {

using testing::Text;
using Strings = std::vector<std::string>;

// UtagsProtocol often answers success for a refused or empty request and tells the outcome through
// the out parameter: a refused SetUtag returns kOk with a stored size of 0. The tests therefore
// check the status and the out value separately.
constexpr EFI_STATUS kOk = UTAGS_STATUS_SUCCESS;
constexpr EFI_STATUS kNo = UTAGS_STATUS_FAILURE;

// Validators the tests register; each notes what it was given.
struct Seen {
  std::string name;
  // A copy taken during the call, so changes a validator makes to the buffer afterwards do not
  // show here.
  std::vector<uint8_t> value;
  // Kept for comparing addresses and never dereferenced, since the buffer need not outlive the
  // call.
  const void *pointer = nullptr;
  void *context = nullptr;
};
// Global because validators are plain function pointers and cannot capture the fixture. SetUp
// empties it, so its counts and order belong to one test.
std::vector<Seen> gSeen;

// The name and the bytes are copied before returning, while the pointer and context are kept as
// given. The two pointers let tests tell which buffer and which registration the validator was run
// with.
BOOLEAN Accept(CONST CHAR8 *name, CONST VOID *value, UINTN size, VOID *context) {
  const auto *p = static_cast<const uint8_t *>(value);
  gSeen.push_back({name, std::vector<uint8_t>(p, p + size), value, context});
  return TRUE;
}
// Records through Accept first, so a refused value leaves an entry in gSeen just as an accepted
// one does.
BOOLEAN Refuse(CONST CHAR8 *name, CONST VOID *value, UINTN size, VOID *context) {
  Accept(name, value, size, context);
  return FALSE;
}
// Answers in bit 0 only: 2 means FALSE.
BOOLEAN AnswerTwo(CONST CHAR8 *, CONST VOID *, UINTN, VOID *) { return 2; }
// Normalises the text it checks in place, as the hardware-ID service's validators do.
BOOLEAN UpperCaseInPlace(CONST CHAR8 *name, CONST VOID *value, UINTN size, VOID *context) {
  // Recorded before the text is changed, so gSeen holds the original letters while the buffer ends
  // up in upper case.
  Accept(name, value, size, context);
  auto *text = static_cast<CHAR8 *>(const_cast<VOID *>(value));
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF. A terminating NUL passes through unchanged.
  for (UINTN i = 0; i < size; i++) text[i] = static_cast<CHAR8>(std::toupper(static_cast<unsigned char>(text[i])));
  return TRUE;
}

// Gives each test a new phone and wraps the protocol calls, so that a test line states only a
// name, a value and the expected answer. The wrappers check the status themselves and hand back
// the out parameter.
class TagvaultStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gSeen.clear();
    phone_ = std::make_unique<testing::UtagPhone>();
    phone_->NewSerial();
  }
  // Makes every test also a check of the simulated memory and core: errors collected there fail
  // the test even if its own expectations held. They are read before the reset because they live
  // in the phone.
  void TearDown() override {
    EXPECT_TRUE(phone_->phone().memory().Errors().empty())
        << ::testing::PrintToString(phone_->phone().memory().Errors());
    EXPECT_TRUE(phone_->phone().core().Errors().empty()) << ::testing::PrintToString(phone_->phone().core().Errors());
    phone_.reset();
  }
  UtagsProtocol *U() { return phone_->utags(); }
  // Registers in space 0, the space that wants a descriptor before a utag can be written. The
  // ASSERT leaves only this helper, so on failure the calling test still runs on.
  void Describe(const char *name, UtagValidateFn validate = Accept, void *context = nullptr) {
    ASSERT_EQ(U()->RegisterUtagDescriptor(UTAG_SPACE_CONFIG, Text(name), Text("a test utag"), validate, nullptr,
                                          context),
              kOk);
  }
  // Returns the size the store reports, where 0 means the write was refused. The 0xBAD start value
  // shows up if the call returns success without filling in the size.
  UINT64 Set(INT32 space, const char *name, const std::vector<uint8_t> &value) {
    UINT64 stored = 0xBAD;
    EXPECT_EQ(U()->SetUtag(&stored, space, Text(name), value.data(), value.size()), kOk);
    return stored;
  }
  // The size returned counts the terminator: "abc" gives 4.
  UINT64 SetString(INT32 space, const char *name, const std::string &text) {
    UINT64 stored = 0xBAD;
    EXPECT_EQ(U()->SetUtagString(&stored, space, Text(name), Text(text.c_str())), kOk);
    return stored;
  }
  std::optional<std::string> GetString(INT32 space, const char *name, size_t length = 64) {
    // Filled with '#' so that a terminator found in the result must have been written by the call.
    std::vector<CHAR8> buffer(length, '#');
    // A non-null start value, so a null result proves that the call wrote it and did not just
    // leave the pointer alone.
    CHAR8 *result = reinterpret_cast<CHAR8 *>(0x1);
    EXPECT_EQ(U()->GetUtagString(&result, space, Text(name), buffer.data(), buffer.size()), kOk);
    if (result == nullptr) return std::nullopt;
    // The text is delivered in the caller's buffer, not in storage owned by the store.
    EXPECT_EQ(result, buffer.data());
    return std::string(result);
  }
  UINT64 Size(INT32 space, const char *name) {
    UINT64 size = 0xBAD;
    EXPECT_EQ(U()->GetUtagSize(&size, space, Text(name)), kOk);
    return size;
  }
  UINT32 Type(INT32 space, const char *name) {
    UINT32 type = 0xBAD;
    EXPECT_EQ(U()->GetUtagType(&type, space, Text(name)), kOk);
    return type;
  }
  std::string FullName(INT32 space, const char *name) {
    CHAR8 full[UTAG_NAME_SIZE];
    std::memset(full, '#', sizeof(full));
    EXPECT_EQ(U()->GetUtagFullName(space, Text(name), full), kOk);
    // The name must end inside the array, otherwise building the returned string would read past
    // it.
    EXPECT_NE(std::memchr(full, 0, sizeof(full)), nullptr);
    return full;
  }
  // Lists stored names, suffix included, in store order. The tests use it to check positions as
  // well as presence.
  Strings Names(INT32 space) {
    Strings out;
    for (const UtagRecord &r : phone_->Utags(space)) out.push_back(r.name);
    return out;
  }
  std::unique_ptr<testing::UtagPhone> phone_;
};

// Five bytes with no NUL among them, so the size 5 cannot be mistaken for a string length plus
// terminator.
const std::vector<uint8_t> kFive = {1, 2, 3, 4, 5};

TEST_F(TagvaultStoreTest, LoadsTheFactoryUtagsOfBothSpacesInImageOrder) {
  EXPECT_EQ(phone_->Utags(UTAG_SPACE_CONFIG), DefaultConfigUtags().utags);
  EXPECT_EQ(phone_->Utags(UTAG_SPACE_HW), DefaultHwUtags().utags);
  EXPECT_EQ(phone_->Writes(), 0u) << "loading writes nothing";
}

TEST_F(TagvaultStoreTest, NewUtagsGoFirstAndASuffixNamesTheSameUtag) {
  EXPECT_EQ(Set(UTAG_SPACE_HW, "imei", kFive), 5u);
  EXPECT_EQ(Set(UTAG_SPACE_HW, "newer", {9}), 1u);
  // "newer" was set after "imei" and stands before it: a new utag goes to the front, ahead of the
  // factory ones.
  EXPECT_EQ(Names(UTAG_SPACE_HW), (Strings{"newer", "imei", "product:str", "hwrev:str", "radio:str"}));
  EXPECT_EQ(Type(UTAG_SPACE_HW, "imei"), UTAG_TYPE_RAW);
  // Setting imei:str changes the same utag: its stored name, and so its type, follow the new name.
  EXPECT_EQ(Set(UTAG_SPACE_HW, "imei:str", {'4', '2', 0}), 3u);
  EXPECT_EQ(Names(UTAG_SPACE_HW), (Strings{"newer", "imei:str", "product:str", "hwrev:str", "radio:str"}));
  // The suffix in a lookup is ignored for matching, and the answer carries the stored suffix:
  // asking for imei:bool finds imei:str.
  EXPECT_EQ(FullName(UTAG_SPACE_HW, "imei:bool"), "imei:str");
  EXPECT_EQ(Type(UTAG_SPACE_HW, "imei"), UTAG_TYPE_STR);
  EXPECT_EQ(Size(UTAG_SPACE_HW, "imei:ulong"), 3u);
  // A missing utag is typed by the name given.
  EXPECT_EQ(FullName(UTAG_SPACE_HW, "missing:ullong"), "missing:ullong");
  EXPECT_EQ(Type(UTAG_SPACE_HW, "missing:ullong"), UTAG_TYPE_ULLONG);
}

TEST_F(TagvaultStoreTest, TypesComeFromTheTextAfterTheLastColon) {
  // No colon gives 0 and an unknown suffix gives 255. In "a:str:b" the last part is "b", so the
  // earlier "str" does not count. The suffix must match whole and in case, which rules out
  // "a:strx" and "a:STR", while an empty name before the colon is accepted.
  const std::pair<const char *, UINT32> kTypes[] = {
      {"plain", 0},   {"a:bool", 1},  {"a:str", 2},     {"a:char", 3},     {"a:long", 4},     {"a:ulong", 5},
      {"a:llong", 6}, {"a:ullong", 7}, {"a:b:str", 2},  {"a:str:b", 255},  {"a:", 255},       {"a:STR", 255},
      {"a:strx", 255}, {":str", 2},
  };
  for (const auto &[name, type] : kTypes) EXPECT_EQ(Type(UTAG_SPACE_HW, name), type) << name;
}

TEST_F(TagvaultStoreTest, ANameLongerThan31CharactersIsStoredTruncatedAndFoundAgain) {
  // Forty characters lose their last nine when stored, so every later call with the long name has
  // to cut it the same way before comparing.
  const std::string longName(40, 'q');
  const std::string stored(31, 'q');
  for (int write = 0; write < 3; write++) {
    EXPECT_EQ(Set(UTAG_SPACE_HW, longName.c_str(), {static_cast<uint8_t>(write)}), 1u);
  }
  // One utag, not one per write.
  EXPECT_EQ(Names(UTAG_SPACE_HW), (Strings{stored, "product:str", "hwrev:str", "radio:str"}));
  UINT8 value = 0xFF;
  UINT64 copied = 0;
  EXPECT_EQ(U()->GetUtag(&copied, UTAG_SPACE_HW, Text(longName.c_str()), &value, 1), kOk);
  EXPECT_EQ(copied, 1u);
  // The loop wrote 0, 1 and 2 to the same utag, so the last write is what remains.
  EXPECT_EQ(value, 2);
  EXPECT_EQ(FullName(UTAG_SPACE_HW, longName.c_str()), stored);
  // This name has 36 characters. Its first 31 are the stored name, and the "x:str" behind them
  // falls away before the suffix can matter.
  EXPECT_EQ(U()->UtagExists(UTAG_SPACE_HW, Text((stored + "x:str").c_str())), kOk);
  EXPECT_EQ(U()->DeleteUtag(UTAG_SPACE_HW, Text(longName.c_str())), kOk);
  EXPECT_EQ(U()->UtagExists(UTAG_SPACE_HW, Text(stored.c_str())), kNo);
  // Thirty characters and a different last one is another utag.
  EXPECT_EQ(Set(UTAG_SPACE_HW, (std::string(30, 'q') + "r").c_str(), {1}), 1u);
  EXPECT_EQ(U()->UtagExists(UTAG_SPACE_HW, Text(stored.c_str())), kNo);
}

TEST_F(TagvaultStoreTest, RefusedWritesChangeNothingAndAnswerSuccessWithSizeZero) {
  Describe("known");
  // Taken after registering the descriptor, so the comparison below covers just the refused
  // writes.
  const std::vector<UtagRecord> before = phone_->Utags(UTAG_SPACE_CONFIG);
  EXPECT_EQ(Set(UTAG_SPACE_CONFIG, "known", {}), 0u) << "size 0";
  EXPECT_EQ(Set(UTAG_SPACE_CONFIG, "unknown", kFive), 0u) << "no descriptor in space 0";
  EXPECT_EQ(Set(UTAG_SPACE_CONFIG, "__UTAG_TAIL__", kFive), 0u) << "a marker's name";
  // A marker's name is refused in space 1 as well, and a type suffix does not get round that.
  EXPECT_EQ(Set(UTAG_SPACE_HW, "__UTAG_HEAD__:str", kFive), 0u) << "a marker's name";
  EXPECT_EQ(Set(5, "known", kFive), 0u) << "no such space";
  EXPECT_EQ(Set(-1, "known", kFive), 0u) << "no such space";
  EXPECT_EQ(phone_->Utags(UTAG_SPACE_CONFIG), before);
  // Of the six refused writes, just the two naming a space that does not exist print a message.
  // The other four are silent, so a caller learns of them from the size 0 alone.
  EXPECT_EQ(phone_->NewMessages(), "get_utags: failed uspace = [5]\nget_utags: failed uspace = [-1]\n");
  EXPECT_EQ(GetString(UTAG_SPACE_CONFIG, "barcode"), std::nullopt) << "no descriptor: not readable as text";
  EXPECT_EQ(GetString(UTAG_SPACE_HW, "product"), "kestrel") << "space 1 needs none";
  EXPECT_EQ(Set(UTAG_SPACE_HW, "anything:llong", kFive), 5u) << "space 1 takes any name and value";
}

TEST_F(TagvaultStoreTest, TheOldestMatchingDescriptorDecides) {
  int first = 1, second = 2;
  // Both descriptors match, because suffixes are left out of the comparison. The first one
  // registered refuses and the second accepts, so the answer tells which of them was asked.
  Describe("BootCycleCount:ulong", Refuse, &first);
  Describe("BootCycleCount", Accept, &second);
  EXPECT_EQ(U()->HasUtagDescriptor(UTAG_SPACE_CONFIG, Text("BootCycleCount:str")), kOk);
  EXPECT_EQ(U()->ValidateUtag(UTAG_SPACE_CONFIG, Text("BootCycleCount:ulong"), kFive.data(), 5), kNo);
  ASSERT_EQ(gSeen.size(), 1u);
  EXPECT_EQ(gSeen[0].context, &first);
  EXPECT_EQ(gSeen[0].name, "BootCycleCount:ulong") << "the name as the caller gave it";
  // Unregistering removes one match at a time, the oldest first, although its name was registered
  // with a suffix. That is why the next validation reaches the second context.
  EXPECT_EQ(U()->UnregisterUtagDescriptor(UTAG_SPACE_CONFIG, Text("BootCycleCount")), kOk);
  EXPECT_EQ(U()->ValidateUtag(UTAG_SPACE_CONFIG, Text("BootCycleCount:ulong"), kFive.data(), 5), kOk);
  EXPECT_EQ(gSeen.back().context, &second);
  EXPECT_EQ(U()->UnregisterUtagDescriptor(UTAG_SPACE_CONFIG, Text("BootCycleCount")), kOk);
  EXPECT_EQ(U()->UnregisterUtagDescriptor(UTAG_SPACE_CONFIG, Text("BootCycleCount")), kNo);
  // With no descriptor left, validation in space 0 fails instead of passing by default.
  EXPECT_EQ(U()->ValidateUtag(UTAG_SPACE_CONFIG, Text("BootCycleCount:ulong"), kFive.data(), 5), kNo);
  // No validator accepts everything; a validator's answer counts in bit 0 only; space 1 needs nothing.
  Describe("free", nullptr);
  EXPECT_EQ(U()->ValidateUtag(UTAG_SPACE_CONFIG, Text("free"), kFive.data(), 5), kOk);
  Describe("two", AnswerTwo);
  // The value 2 is binary 10, so bit 0 is clear and the answer counts as a refusal although it is
  // not zero.
  EXPECT_EQ(U()->ValidateUtag(UTAG_SPACE_CONFIG, Text("two"), kFive.data(), 5), kNo);
  EXPECT_EQ(U()->ValidateUtag(UTAG_SPACE_HW, Text("anything"), kFive.data(), 5), kOk);
}

TEST_F(TagvaultStoreTest, DescriptorsAreHandedOutWithTheirRecordAndDescription) {
  int context = 0;
  std::string description(600, 'd');
  // The 35-character name is kept as 31 characters and the 600-character description as 511. The
  // lookup with 31 'n' further down relies on that cut.
  ASSERT_EQ(U()->RegisterUtagDescriptor(UTAG_SPACE_CONFIG, Text(std::string(35, 'n').c_str()),
                                        Text(description.c_str()), Accept, nullptr, &context),
            kOk);
  const CHAR8 *text = nullptr;
  EXPECT_EQ(U()->GetUtagDescription(&text, UTAG_SPACE_CONFIG, Text(std::string(31, 'n').c_str())), kOk);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(std::string(text), std::string(511, 'd'));
  EXPECT_EQ(U()->GetUtagDescription(&text, UTAG_SPACE_CONFIG, Text("other")), kOk);
  EXPECT_EQ(text, nullptr);
  struct Walk {
    std::vector<const UtagDescriptor *> seen;
    // The default -1 never equals the number of entries seen, so such a walk runs to its end.
    int stopAt = -1;
  } walk;
  auto visit = [](UINT32 space, UtagDescriptor *d, VOID *ctx) -> INT32 {
    auto *w = static_cast<Walk *>(ctx);
    EXPECT_EQ(space, 0u);
    w->seen.push_back(d);
    // The comparison yields 1 once the wanted count is reached, and a nonzero answer ends the
    // walk.
    return static_cast<int>(w->seen.size()) == w->stopAt;
  };
  Describe("second");
  EXPECT_EQ(U()->ForEachUtagDescriptor(UTAG_SPACE_CONFIG, visit, &walk), kOk);
  ASSERT_EQ(walk.seen.size(), 2u);
  // Descriptors are visited in the order they were registered, unlike new utags, which go to the
  // front of their list.
  EXPECT_EQ(std::string(walk.seen[0]->Name), std::string(31, 'n'));
  EXPECT_EQ(walk.seen[0]->Validate, Accept);
  EXPECT_EQ(walk.seen[0]->Context, &context);
  EXPECT_EQ(std::string(walk.seen[1]->Name), "second");
  walk = Walk{{}, 1};
  // A walk ended by its visitor reports failure, so this status alone does not separate a stop
  // from a bad argument such as the null visitor below.
  EXPECT_EQ(U()->ForEachUtagDescriptor(UTAG_SPACE_CONFIG, visit, &walk), kNo) << "stopped";
  EXPECT_EQ(walk.seen.size(), 1u);
  EXPECT_EQ(U()->ForEachUtagDescriptor(UTAG_SPACE_CONFIG, nullptr, &walk), kNo);
  // An unregistered record stays readable where it was handed out.
  EXPECT_EQ(U()->UnregisterUtagDescriptor(UTAG_SPACE_CONFIG, Text("second")), kOk);
  EXPECT_EQ(std::string(walk.seen[0]->Name), std::string(31, 'n'));
  EXPECT_EQ(U()->HasUtagDescriptor(UTAG_SPACE_CONFIG, Text("second")), kNo);
}

TEST_F(TagvaultStoreTest, ValidatorsSeeACopyAndTheCallersBufferStaysAsItWas) {
  Describe("hwrev", UpperCaseInPlace);
  std::string value = "pvt1";
  // Four characters plus the terminator make 5.
  EXPECT_EQ(SetString(UTAG_SPACE_CONFIG, "hwrev", value), 5u);
  EXPECT_EQ(value, "pvt1") << "the caller's text";
  ASSERT_EQ(gSeen.size(), 1u);
  EXPECT_NE(gSeen[0].pointer, static_cast<const void *>(value.c_str()));
  // What the validator checked is what is stored.
  CHAR8 raw[8] = {};
  UINT64 copied = 0;
  EXPECT_EQ(U()->GetUtag(&copied, UTAG_SPACE_CONFIG, Text("hwrev"), raw, sizeof(raw)), kOk);
  // The upper-case text proves that the copy the validator changed is the one that was stored, not
  // a second copy of the caller's text.
  EXPECT_STREQ(raw, "PVT1");
  std::vector<uint8_t> bytes = {'a', 'b', 0};
  EXPECT_EQ(U()->ValidateUtag(UTAG_SPACE_CONFIG, Text("hwrev:str"), bytes.data(), bytes.size()), kOk);
  // ValidateUtag hands its validator a copy too: UpperCaseInPlace turned that copy into "AB" and
  // left these bytes alone.
  EXPECT_EQ(bytes, (std::vector<uint8_t>{'a', 'b', 0}));
  EXPECT_NE(gSeen.back().pointer, static_cast<const void *>(bytes.data()));
  // The text the caller gives may live in read-only memory.
  static const char kReadOnly[] = "evt2";
  EXPECT_EQ(SetString(UTAG_SPACE_CONFIG, "hwrev", kReadOnly), 5u);
}

TEST_F(TagvaultStoreTest, ValidationComesBeforeTheProtectionRefusal) {
  Describe("locked");
  EXPECT_EQ(Set(UTAG_SPACE_CONFIG, "locked", kFive), 5u);
  EXPECT_EQ(U()->ProtectUtag(UTAG_SPACE_CONFIG, Text("locked")), kOk);
  // Drops the entry made by the first write, so the count of 1 below belongs to the write on the
  // protected utag.
  gSeen.clear();
  // The validator accepts this value, so the size 0 comes from the protection.
  EXPECT_EQ(Set(UTAG_SPACE_CONFIG, "locked", {7}), 0u);
  EXPECT_EQ(gSeen.size(), 1u) << "validated first";
  EXPECT_EQ(Size(UTAG_SPACE_CONFIG, "locked"), 5u);
}

TEST_F(TagvaultStoreTest, ProtectedUtagsResistChangesAndSpaceProtectionIsOnlyInformation) {
  EXPECT_EQ(Set(UTAG_SPACE_HW, "keep", kFive), 5u);
  EXPECT_EQ(Set(UTAG_SPACE_HW, "drop", kFive), 5u);
  // Protection finds its utag by the name without suffix, so "keep:str" protects the untyped
  // "keep".
  EXPECT_EQ(U()->ProtectUtag(UTAG_SPACE_HW, Text("keep:str")), kOk);
  EXPECT_EQ(U()->ProtectUtag(UTAG_SPACE_HW, Text("missing")), kNo);
  EXPECT_EQ(U()->IsUtagProtected(UTAG_SPACE_HW, Text("keep")), kOk);
  EXPECT_EQ(U()->IsUtagProtected(UTAG_SPACE_HW, Text("drop")), kNo);
  EXPECT_EQ(U()->IsUtagProtected(UTAG_SPACE_HW, Text("missing")), kNo);
  EXPECT_EQ(Set(UTAG_SPACE_HW, "keep", {1}), 0u);
  EXPECT_EQ(U()->DeleteUtag(UTAG_SPACE_HW, Text("keep")), kNo);
  // Takes "drop" and the three factory utags and passes over the protected one. It answers success
  // even though something was left behind.
  EXPECT_EQ(U()->DeleteUnprotectedUtags(UTAG_SPACE_HW), kOk);
  EXPECT_EQ(Names(UTAG_SPACE_HW), Strings{"keep"});
  EXPECT_EQ(U()->UnprotectUtag(UTAG_SPACE_HW, Text("keep")), kOk);
  EXPECT_EQ(U()->UnprotectUtag(UTAG_SPACE_HW, Text("missing")), kNo);
  EXPECT_EQ(U()->DeleteUtag(UTAG_SPACE_HW, Text("keep")), kOk);

  for (INT32 space : {UTAG_SPACE_CONFIG, UTAG_SPACE_HW}) {
    EXPECT_EQ(U()->IsUtagSpaceProtected(space), kNo);
    EXPECT_EQ(U()->ProtectUtagSpace(space), kOk);
    EXPECT_EQ(U()->IsUtagSpaceProtected(space), kOk);
    EXPECT_EQ(U()->QueryUtagSpaceProtection(space), kOk);
    EXPECT_EQ(Set(UTAG_SPACE_HW, "still", {1}), 1u) << "a protected space is still written";
    EXPECT_EQ(U()->UnprotectUtagSpace(space), kOk);
    EXPECT_EQ(U()->QueryUtagSpaceProtection(space), kNo);
  }
  // An id without a space answers "protected" and cannot be protected.
  EXPECT_EQ(U()->IsUtagSpaceProtected(2), kOk);
  EXPECT_EQ(U()->QueryUtagSpaceProtection(2), kOk);
  EXPECT_EQ(U()->ProtectUtagSpace(2), kNo);
}

TEST_F(TagvaultStoreTest, DeletingFindsTheUnprotectedUtagBehindAProtectedMatch) {
  EXPECT_EQ(Set(UTAG_SPACE_HW, "twin", {1}), 1u);
  ASSERT_EQ(U()->ProtectUtag(UTAG_SPACE_HW, Text("twin")), kOk);
  // A second utag of a matching name can only come from flash: an image with two records "twin".
  UtagSpaceImage space;
  // The protected record comes first and both match "twin". Deletion must pass over the first and
  // go on to the second, where stopping at the first match would report a failure.
  space.utags = {{"twin:str", {'p', 0}, UTAG_FLAG_PROTECTED}, {"twin", {2}, 0}};
  phone_->WritePartition("hw", BuildUtagImage(space, phone_->BlockSize()));
  // Replaces the list in memory with the image just written, so the "twin" set above and the
  // factory utags are gone.
  EXPECT_EQ(U()->ReloadUtags(UTAG_SPACE_HW), kOk);
  EXPECT_EQ(U()->DeleteUtag(UTAG_SPACE_HW, Text("twin")), kOk);
  EXPECT_EQ(Names(UTAG_SPACE_HW), Strings{"twin:str"});
}

TEST_F(TagvaultStoreTest, GetUtagCopiesAtMostTheBufferAndNothingWithoutOne) {
  EXPECT_EQ(Set(UTAG_SPACE_HW, "five", kFive), 5u);
  std::vector<uint8_t> buffer(8, 0xEE);
  UINT64 copied = 0xBAD;
  // The count reported is what was copied, here 3 of 5, and a short buffer is no error. The full
  // size has to be asked for with GetUtagSize.
  EXPECT_EQ(U()->GetUtag(&copied, UTAG_SPACE_HW, Text("five"), buffer.data(), 3), kOk);
  EXPECT_EQ(copied, 3u);
  // The bytes behind the copied part keep their 0xEE, so the rest of the buffer is neither cleared
  // nor terminated.
  EXPECT_EQ(buffer, (std::vector<uint8_t>{1, 2, 3, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}));
  EXPECT_EQ(U()->GetUtag(&copied, UTAG_SPACE_HW, Text("five"), buffer.data(), 8), kOk);
  EXPECT_EQ(copied, 5u);
  // Without a buffer the count is 0, not the size needed, so this call cannot be used to find out
  // how much to allocate.
  EXPECT_EQ(U()->GetUtag(&copied, UTAG_SPACE_HW, Text("five"), nullptr, 8), kOk);
  EXPECT_EQ(copied, 0u);
  EXPECT_EQ(U()->GetUtag(&copied, UTAG_SPACE_HW, Text("five"), buffer.data(), 0), kOk);
  EXPECT_EQ(copied, 0u);
  EXPECT_EQ(U()->GetUtag(&copied, UTAG_SPACE_HW, Text("missing"), buffer.data(), 8), kOk);
  EXPECT_EQ(copied, 0u);
  EXPECT_EQ(Size(UTAG_SPACE_HW, "missing"), 0u);
}

TEST_F(TagvaultStoreTest, StringNamesGetTheirSuffixOnlyWhereItFits) {
  struct Case {
    size_t length;
    std::string stored;  // empty: refused
  };
  // The suffix ":str" takes four characters. A name of 26 grows to 30 and is stored, while 27
  // would grow to 31 and is refused, as are 28 and 29. From 30 on the name is stored without a
  // suffix, cut to 31 characters where it is longer.
  const Case cases[] = {
      {1, "n:str"},         {26, std::string(26, 'n') + ":str"}, {27, ""}, {28, ""}, {29, ""},
      {30, std::string(30, 'n')}, {31, std::string(31, 'n')},    {36, std::string(31, 'n')},
  };
  for (const Case &c : cases) {
    std::string name(c.length, 'n');
    SCOPED_TRACE(c.length);
    // Registered under the very name being tested and removed at the end of the round, so no
    // descriptor of an earlier length can match a later one.
    Describe(name.c_str());
    EXPECT_EQ(SetString(UTAG_SPACE_CONFIG, name.c_str(), "text"), c.stored.empty() ? 0u : 5u);
    Strings names = Names(UTAG_SPACE_CONFIG);
    if (c.stored.empty()) {
      EXPECT_EQ(phone_->NewMessages(), "Error: not a string type: <invalid>\n");
    } else {
      // The utag was just created and so stands first. Its full name shows whether the suffix was
      // added.
      EXPECT_EQ(names.front(), c.stored);
      EXPECT_EQ(GetString(UTAG_SPACE_CONFIG, name.c_str()), "text");
      EXPECT_EQ(U()->DeleteUtag(UTAG_SPACE_CONFIG, Text(name.c_str())), kOk);
    }
    ASSERT_EQ(U()->UnregisterUtagDescriptor(UTAG_SPACE_CONFIG, Text(name.c_str())), kOk);
  }
  // In space 1 an untyped name stays untyped; a typed name keeps its type, string or not.
  EXPECT_EQ(SetString(UTAG_SPACE_HW, "plain", "x"), 2u);
  EXPECT_EQ(SetString(UTAG_SPACE_HW, "count:ulong", "x"), 2u);
  // A suffix that is no known type is refused for strings, although a plain SetUtag accepts such a
  // name in space 1.
  EXPECT_EQ(SetString(UTAG_SPACE_HW, "bad:type", "x"), 0u);
  EXPECT_EQ(Names(UTAG_SPACE_HW).front(), "count:ulong");
  EXPECT_EQ(Names(UTAG_SPACE_HW)[1], "plain");
}

TEST_F(TagvaultStoreTest, StringsUpTo1023CharactersAreStoredWithTheirTerminator) {
  Describe("cmdl");
  // 1023 characters and the terminator make 1024 bytes, the largest string taken. One character
  // more is refused below.
  EXPECT_EQ(SetString(UTAG_SPACE_CONFIG, "cmdl", std::string(1023, 'c')), 1024u);
  EXPECT_EQ(Size(UTAG_SPACE_CONFIG, "cmdl:str"), 1024u);
  EXPECT_EQ(GetString(UTAG_SPACE_CONFIG, "cmdl", 1024), std::string(1023, 'c'));
  // The stored payload is 1024 bytes including its NUL, so a buffer of 1023 gets nothing at all
  // instead of a shortened text.
  EXPECT_EQ(GetString(UTAG_SPACE_CONFIG, "cmdl", 1023), std::nullopt);
  EXPECT_EQ(phone_->NewMessages(), "!!! Cannot get utag cmdl: payload overflow\n");
  EXPECT_EQ(SetString(UTAG_SPACE_CONFIG, "cmdl", std::string(1024, 'c')), 0u);
  EXPECT_EQ(phone_->NewMessages(), "Error: string too long\n");
  // The refused longer string left the earlier value in place.
  EXPECT_EQ(Size(UTAG_SPACE_CONFIG, "cmdl"), 1024u);
}

TEST_F(TagvaultStoreTest, GetStringTerminatesAPayloadWithoutNulWhereThereIsRoom) {
  EXPECT_EQ(Set(UTAG_SPACE_HW, "bare", {'a', 'b', 'c'}), 3u);
  // The three bytes would fit, but the terminator would not, so the read fails. With a buffer of 4
  // the NUL is added behind "abc".
  EXPECT_EQ(GetString(UTAG_SPACE_HW, "bare", 3), std::nullopt);
  EXPECT_EQ(GetString(UTAG_SPACE_HW, "bare", 4), "abc");
  EXPECT_EQ(Set(UTAG_SPACE_HW, "flag:bool", {1}), 1u);
  EXPECT_EQ(GetString(UTAG_SPACE_HW, "flag"), std::nullopt) << "not a string type";
  EXPECT_EQ(GetString(UTAG_SPACE_HW, "missing"), std::nullopt);
  // The three failed reads above print nothing, unlike the overflow and validation failures, which
  // do.
  EXPECT_EQ(phone_->NewMessages(), "");
  // In space 0 the stored value must still satisfy its descriptor.
  Describe("guarded", Refuse);
  EXPECT_EQ(U()->UnregisterUtagDescriptor(UTAG_SPACE_CONFIG, Text("guarded")), kOk);
  // The value has to be stored under an accepting descriptor. Exchanging it for a refusing one
  // afterwards makes the read the first point where the value fails.
  Describe("guarded", Accept);
  EXPECT_EQ(SetString(UTAG_SPACE_CONFIG, "guarded", "value"), 6u);
  EXPECT_EQ(U()->UnregisterUtagDescriptor(UTAG_SPACE_CONFIG, Text("guarded")), kOk);
  Describe("guarded", Refuse);
  EXPECT_EQ(GetString(UTAG_SPACE_CONFIG, "guarded"), std::nullopt);
  // The message carries the name the caller gave, while the validator is run with the stored name
  // "guarded:str".
  EXPECT_EQ(phone_->NewMessages(), "!!! utag_validation FAIL for guarded:value\n");
  EXPECT_EQ(gSeen.back().name, "guarded:str");
}

TEST_F(TagvaultStoreTest, FormatsValuesByType) {
  int formatContext = 0;
  auto formatter = [](CONST CHAR8 *, CHAR8 *buffer, UINTN length, VOID *context) -> INT32 {
    // Counts its calls through the context, which also proves that the registered context reaches
    // the formatter.
    ++*static_cast<int *>(context);
    std::snprintf(buffer, length, "formatted");
    return 0;
  };
  ASSERT_EQ(U()->RegisterUtagDescriptor(UTAG_SPACE_CONFIG, Text("fancy"), Text(""), Accept, formatter,
                                        &formatContext),
            kOk);
  // The number -2 as 64 bits with the lowest byte first. The signed types print it as -2 and the
  // unsigned ones as 0xFFFFFFFFFFFFFFFE.
  std::vector<uint8_t> minus2 = {0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  // A value other than 1, to show that a nonzero bool reads as true.
  Set(UTAG_SPACE_HW, "b:bool", {3});
  Set(UTAG_SPACE_HW, "f:bool", {0});
  Set(UTAG_SPACE_HW, "c:char", {'Z'});
  Set(UTAG_SPACE_HW, "l:long", minus2);
  Set(UTAG_SPACE_HW, "u:ulong", minus2);
  Set(UTAG_SPACE_HW, "ll:llong", minus2);
  Set(UTAG_SPACE_HW, "ull:ullong", {0x29, 0, 0, 0, 0, 0, 0, 0});
  // Four bytes where a long needs eight: formatting fails and does not widen the value.
  Set(UTAG_SPACE_HW, "short:long", {1, 2, 3, 4});
  Set(UTAG_SPACE_HW, "raw", {'t', 'x', 't', 0});
  Set(UTAG_SPACE_HW, "x:weird", {1});
  struct Case {
    INT32 space;
    const char *name;
    size_t length;
    const char *text;  // nullptr: fails
  };
  // A buffer that is too small is treated differently by type. "false" in 3 bytes is cut to "fa"
  // and succeeds, while a char, a number or the raw-data text fails. "12 bytes of raw data" has 20
  // characters and needs 21 bytes, so a length of 20 is one short.
  const Case cases[] = {
      {UTAG_SPACE_HW, "b", 16, "true"},
      {UTAG_SPACE_HW, "f", 16, "false"},
      {UTAG_SPACE_HW, "f", 3, "fa"},  // copied as far as it goes
      {UTAG_SPACE_HW, "c", 2, "Z"},
      {UTAG_SPACE_HW, "c", 1, nullptr},
      {UTAG_SPACE_HW, "l", 16, "-2"},
      {UTAG_SPACE_HW, "u", 24, "0xFFFFFFFFFFFFFFFE"},
      {UTAG_SPACE_HW, "u", 18, nullptr},  // 18 characters need 19 bytes
      {UTAG_SPACE_HW, "ll", 16, "-2"},
      {UTAG_SPACE_HW, "ull", 16, "0x29"},
      {UTAG_SPACE_HW, "short", 16, nullptr},
      {UTAG_SPACE_HW, "raw", 16, "txt"},  // untyped in space 1: a string
      {UTAG_SPACE_HW, "x", 16, nullptr},
      {UTAG_SPACE_HW, "missing", 16, nullptr},
      {UTAG_SPACE_CONFIG, "fti", 32, "12 bytes of raw data"},
      {UTAG_SPACE_CONFIG, "fti", 20, nullptr},
      {UTAG_SPACE_CONFIG, "fancy", 16, "formatted"},  // a format callback decides, utag or none
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.name) + " in " + std::to_string(c.length));
    std::vector<CHAR8> buffer(c.length, '#');
    EFI_STATUS status = U()->FormatUtagValue(c.space, Text(c.name), buffer.data(), buffer.size());
    EXPECT_EQ(status, c.text != nullptr ? kOk : kNo);
    if (c.text != nullptr) {
      EXPECT_STREQ(buffer.data(), c.text);
    }
  }
  // Among all the cases, just "fancy" reached the formatter, and it did so although no utag of
  // that name was ever set.
  EXPECT_EQ(formatContext, 1);
}

TEST_F(TagvaultStoreTest, NotificationsRunAfterEveryChangeWithTheCallersName) {
  struct Heard {
    testing::UtagPhone *phone;
    Strings log;
  };
  Heard heard{phone_.get(), {}};
  auto listen = [](UINT32 space, CONST CHAR8 *name, VOID *context) {
    auto *h = static_cast<Heard *>(context);
    UINT64 size = 0;
    // Asks the store from inside the notification, so the size logged shows that the change has
    // already taken effect: a deleted utag reports 0.
    h->phone->utags()->GetUtagSize(&size, static_cast<INT32>(space), name);
    h->log.push_back(std::to_string(space) + " " + name + " " + std::to_string(size));
  };
  auto second = [](UINT32, CONST CHAR8 *name, VOID *context) {
    static_cast<Heard *>(context)->log.push_back(std::string("second ") + name);
  };
  ASSERT_EQ(U()->RegisterUtagNotify(UTAG_SPACE_HW, Text("watched:str"), listen, &heard), kOk);
  ASSERT_EQ(U()->RegisterUtagNotify(UTAG_SPACE_HW, Text("watched"), second, &heard), kOk);
  // A null callback is refused, so it adds no third listener to the log below.
  ASSERT_EQ(U()->RegisterUtagNotify(UTAG_SPACE_HW, Text("watched"), nullptr, &heard), kNo);
  Set(UTAG_SPACE_HW, "watched:bool", {1});
  Set(UTAG_SPACE_HW, "other", {1});
  SetString(UTAG_SPACE_HW, "watched", "abc");
  EXPECT_EQ(U()->ProtectUtag(UTAG_SPACE_HW, Text("watched")), kOk);
  EXPECT_EQ(U()->UnprotectUtag(UTAG_SPACE_HW, Text("watched")), kOk);
  EXPECT_EQ(U()->DeleteUtag(UTAG_SPACE_HW, Text("watched:x")), kOk);
  Set(UTAG_SPACE_HW, "watched", {1});
  // "watched" is removed here without a notification, unlike the deletion by name above.
  EXPECT_EQ(U()->DeleteUnprotectedUtags(UTAG_SPACE_HW), kOk);
  // Four changes give four pairs, in the order the listeners were registered. The sizes are 1 for
  // the bool, 4 for "abc" with its terminator, 0 after the deletion and 1 for the last write.
  // Setting "other", protecting, unprotecting and deleting all unprotected utags add no entry.
  EXPECT_EQ(heard.log, (Strings{"1 watched:bool 1", "second watched:bool", "1 watched 4", "second watched",
                                "1 watched:x 0", "second watched:x", "1 watched 1", "second watched"}));
}

TEST_F(TagvaultStoreTest, WalksVisitEveryUtagInOrderAndStopWhenAskedTo) {
  struct Walk {
    Strings names;
    size_t stopAfter = 100;
  } walk;
  auto visit = [](UINT32 space, UtagNode *node, VOID *context) -> INT32 {
    auto *w = static_cast<Walk *>(context);
    EXPECT_EQ(space, 1u);
    w->names.push_back(node->Name);
    // The answer 5 stops the walk, so a visitor need not return exactly 1.
    return w->names.size() >= w->stopAfter ? 5 : 0;
  };
  EXPECT_EQ(U()->ForEachUtag(UTAG_SPACE_HW, visit, &walk), kOk);
  EXPECT_EQ(walk.names, (Strings{"product:str", "hwrev:str", "radio:str"}));
  walk = Walk{{}, 2};
  EXPECT_EQ(U()->ForEachUtag(UTAG_SPACE_HW, visit, &walk), kNo);
  EXPECT_EQ(walk.names, (Strings{"product:str", "hwrev:str"}));
  EXPECT_EQ(U()->ForEachUtag(UTAG_SPACE_HW, nullptr, &walk), kNo);
  // A space that does not exist fails the walk, and no utag is visited.
  EXPECT_EQ(U()->ForEachUtag(7, visit, &walk), kNo);
}

// What a walk's callback does to the list under it.
struct Mutation {
  testing::UtagPhone *phone;
  std::function<void(UtagNode *)> act;
  Strings visited;
};

INT32 Mutate(UINT32, UtagNode *node, VOID *context) {
  auto *m = static_cast<Mutation *>(context);
  // The name is noted before the action runs, because the action may delete the node. Returning 0
  // throughout means that a walk which ends early was ended by the change to the list, not by the
  // visitor.
  m->visited.push_back(node->Name);
  m->act(node);
  return 0;
}

TEST_F(TagvaultStoreTest, AWalkSurvivesCallbacksThatDeleteOrReloadUtagsUnderIt) {
  for (const char *name : {"e", "d", "c", "b", "a"}) Set(UTAG_SPACE_HW, name, {1});
  UtagsProtocol *u = U();
  struct Case {
    const char *label;
    std::function<void(UtagNode *)> act;
    Strings visited;
    Strings left;
  };
  const Strings all = {"a", "b", "c", "d", "e", "product:str", "hwrev:str", "radio:str"};
  // When each deletes the next, a removes b, c removes d, e removes product and hwrev removes
  // radio, so four are visited and left. The test on Next->Next keeps a callback from naming the
  // list's end node. After a bulk deletion or a reload the walk ends at "a" and does not enter the
  // new list.
  const Case cases[] = {
      {"each deletes itself",
       [this, u](UtagNode *n) {
         EXPECT_EQ(u->DeleteUtag(1, n->Name), kOk);
         // The walk still holds the node: it must still be allocated, with its link to the next.
         EXPECT_TRUE(phone_->phone().memory().Find(n).has_value()) << n->Name;
       },
       all, {}},
      {"each deletes the next", [u](UtagNode *n) { if (n->Next->Next) u->DeleteUtag(1, n->Next->Name); },
       {"a", "c", "e", "hwrev:str"}, {"a", "c", "e", "hwrev:str"}},
      {"each deletes every unprotected", [u](UtagNode *) { u->DeleteUnprotectedUtags(1); }, {"a"}, {}},
      {"the first reloads the space", [u](UtagNode *n) { if (std::string(n->Name) == "a") u->ReloadUtags(1); },
       {"a"}, {"product:str", "hwrev:str", "radio:str"}},
      {"each adds a utag", [u](UtagNode *n) {
         // New utags go in front of the first one, behind the walk's position, so they are not
         // visited and the walk still comes to an end.
         UINT64 s; std::string name = std::string("new_") + n->Name; u->SetUtag(&s, 1, Text(name.c_str()), "x", 1);
       }, all, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    // Drops what the previous case added or deleted and brings the three factory utags back, so
    // every case begins from the same list.
    ASSERT_EQ(U()->ReloadUtags(UTAG_SPACE_HW), kOk);
    // Set in reverse, because each new utag goes to the front: the list then reads a, b, c, d, e
    // and the factory utags.
    for (const char *name : {"e", "d", "c", "b", "a"}) Set(UTAG_SPACE_HW, name, {1});
    Mutation m{phone_.get(), c.act, {}};
    // The walk reports success even when the list was emptied or reloaded under it. Failure is
    // kept for a stop by the visitor or a bad argument.
    EXPECT_EQ(U()->ForEachUtag(UTAG_SPACE_HW, Mutate, &m), kOk);
    EXPECT_EQ(m.visited, c.visited);
    // The last case is left out because its table entry gives no expected remainder. Its utags
    // have grown by the "new_" ones.
    if (std::string(c.label) != "each adds a utag") {
      EXPECT_EQ(Names(UTAG_SPACE_HW), c.left);
    }
  }
  EXPECT_TRUE(phone_->phone().memory().Errors().empty());
}

TEST_F(TagvaultStoreTest, SpaceNamesIdsAndTexts) {
  const CHAR8 *name = reinterpret_cast<const CHAR8 *>(0x1);
  EXPECT_EQ(U()->get_utags_name(&name, 0), kOk);
  EXPECT_STREQ(name, "config");
  EXPECT_EQ(U()->get_utags_name(&name, 1), kOk);
  EXPECT_STREQ(name, "hw");
  // An unknown id is still answered with success, and the null name is what marks it as unknown.
  EXPECT_EQ(U()->get_utags_name(&name, 2), kOk);
  EXPECT_EQ(name, nullptr);
  INT32 id = 7;
  EXPECT_EQ(U()->get_utags_id(&id, Text("hw")), kOk);
  EXPECT_EQ(id, 1);
  EXPECT_EQ(U()->get_utags_id(&id, Text("config")), kOk);
  EXPECT_EQ(id, 0);
  // The upper half serves as a guard: only the low 32 bits may change, so 0x77777777 must survive
  // in front of the -1. Names are compared with case, which is why "HW" is not found.
  INT64 wide = 0x7777777777777777;
  EXPECT_EQ(U()->get_utags_id(reinterpret_cast<INT32 *>(&wide), Text("HW")), kOk);
  EXPECT_EQ(wide, 0x77777777FFFFFFFF) << "a 32-bit -1";
  UINT64 typeWide = 0x7777777777777777;
  EXPECT_EQ(U()->GetUtagType(reinterpret_cast<UINT32 *>(&typeWide), 1, Text("a:str")), kOk);
  EXPECT_EQ(typeWide, 0x7777777700000002u) << "a 32-bit type";
  EXPECT_EQ(phone_->NewMessages(), "get_utags_name: failed uspace = [2]\nget_utags_id: failed uspace name = [HW]\n");

  CHAR8 *text = nullptr;
  EXPECT_EQ(U()->GetUtagSpaceText(&text, 1), kOk);
  EXPECT_STREQ(text, "");
  EXPECT_EQ(U()->SetUtagSpaceText(1, Text(std::string(40, 't').c_str())), kOk);
  EXPECT_EQ(U()->GetUtagSpaceText(&text, 1), kOk);
  EXPECT_EQ(std::string(text), std::string(31, 't'));
  EXPECT_EQ(U()->SetUtagSpaceText(1, Text("/")), kOk);
  // The pointer was fetched before this change and shows the new text without another call, so it
  // refers to the space's own buffer. A single "/" empties the text, while "//" is stored as it
  // is.
  EXPECT_STREQ(text, "");
  EXPECT_EQ(U()->SetUtagSpaceText(1, Text("//")), kOk);
  EXPECT_STREQ(text, "//");
  EXPECT_EQ(U()->GetUtagSpaceText(&text, 0), kOk);
  EXPECT_STREQ(text, "") << "each space has its own";
  // Setting a text for a space that does not exist answers success and has no effect. The null
  // text below shows it.
  EXPECT_EQ(U()->SetUtagSpaceText(3, Text("x")), kOk);
  EXPECT_EQ(U()->GetUtagSpaceText(&text, 3), kOk);
  EXPECT_EQ(text, nullptr);
}

TEST_F(TagvaultStoreTest, TheProtocolTableHasItsRevisionAndEveryOneOf32Slots) {
  EXPECT_EQ(U()->Revision, 0x10000u);
  // Reads the table as an array of pointers. Slot 0 holds the revision, so the functions occupy
  // slots 1 to 32, and adding or moving a member would shift them.
  const auto *slots = reinterpret_cast<void *const *>(U());
  for (int k = 1; k <= 32; k++) EXPECT_NE(slots[k], nullptr) << "slot " << k;
  // Both names lead to one function, so a change to either query changes the other.
  EXPECT_EQ(reinterpret_cast<void *>(U()->IsUtagSpaceProtected),
            reinterpret_cast<void *>(U()->QueryUtagSpaceProtection));
}

TEST_F(TagvaultStoreTest, OutOfMemoryLeavesTheOldValueAndRegistrationsReportIt) {
  EXPECT_EQ(Set(UTAG_SPACE_HW, "v", kFive), 5u);
  // Makes the next pool allocation fail. The write then reports size 0, and the old five bytes
  // stay because nothing is released before the new payload exists.
  phone_->phone().memory().FailPoolAllocation(1);
  EXPECT_EQ(Set(UTAG_SPACE_HW, "v", {9}), 0u);
  EXPECT_EQ(Size(UTAG_SPACE_HW, "v"), 5u);
  phone_->phone().memory().FailPoolAllocation(2);  // the node of a new utag, after its payload
  EXPECT_EQ(Set(UTAG_SPACE_HW, "w", {9}), 0u);
  EXPECT_EQ(U()->UtagExists(UTAG_SPACE_HW, Text("w")), kNo);
  phone_->phone().memory().FailPoolAllocation(1);
  // A registration reports the failed allocation in its status, where SetUtag answers success with
  // size 0.
  EXPECT_EQ(U()->RegisterUtagDescriptor(0, Text("d"), Text(""), Accept, nullptr, nullptr), kNo);
  phone_->phone().memory().FailPoolAllocation(1);
  EXPECT_EQ(U()->RegisterUtagNotify(0, Text("d"), [](UINT32, CONST CHAR8 *, VOID *) {}, nullptr), kNo);
  // Four allocations failed but two messages are expected, so not every failure is printed.
  EXPECT_EQ(phone_->NewMessages(), "ERROR: out of memory!\nERROR: out of memory!\n");
  // The failed registration left no half-made descriptor behind.
  EXPECT_EQ(U()->HasUtagDescriptor(0, Text("d")), kNo);
}

}  // namespace
}  // namespace korsim
