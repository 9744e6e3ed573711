// The utags client against a scripted utags store: it binds once, passes its arguments through to the
// slot, reads out-parameters from locals that start at 0 and keeps only the error bit of statuses; without
// the store the first call powers the phone off with the library's fixed assertion.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <Library/UtagsLib.h>

#include "FakeProvider.h"

namespace korsim {
namespace {

using testing::RegexLiteral;
using testing::T;


// ---------------------------------------------------------------------------------------------------
// The scripted store: each operation the library uses records its call (with what its out-parameter held
// on entry) and answers from the script.

struct Script {
  EFI_STATUS status = EFI_SUCCESS;  // every operation's answer
  bool writes = true;               // value operations write their out-parameter
  UINT64 value = 0;                 // what the size operations write
  CHAR8 *text = nullptr;            // what GetUtagString writes
  std::vector<std::string> log;
  const VOID *data = nullptr;
  const CHAR8 *description = nullptr;
  UtagValidateFn validate = nullptr;
  UtagFormatFn format = nullptr;
  VOID *context = nullptr;
};
Script gScript;

void Log(const char *format, ...) __attribute__((format(printf, 1, 2)));
void Log(const char *format, ...) {
  char line[160];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof(line), format, args);
  va_end(args);
  gScript.log.push_back(line);
}

EFI_STATUS Deliver(UINT64 *out) {
  if (gScript.writes) {
    *out = gScript.value;
  }
  return gScript.status;
}

EFI_STATUS FakeSetUtag(UINT64 *stored, INT32 space, CONST CHAR8 *name, CONST VOID *value, UINTN size) {
  Log("SetUtag(%llu, %d, %s, %zu)", (unsigned long long)*stored, space, name, (size_t)size);
  gScript.data = value;
  return Deliver(stored);
}
EFI_STATUS FakeGetUtag(UINT64 *copied, INT32 space, CONST CHAR8 *name, VOID *buffer, UINTN length) {
  Log("GetUtag(%llu, %d, %s, %zu)", (unsigned long long)*copied, space, name, (size_t)length);
  gScript.data = buffer;
  return Deliver(copied);
}
EFI_STATUS FakeGetUtagSize(UINT64 *size, INT32 space, CONST CHAR8 *name) {
  Log("GetUtagSize(%llu, %d, %s)", (unsigned long long)*size, space, name);
  return Deliver(size);
}
EFI_STATUS FakeDeleteUtag(INT32 space, CONST CHAR8 *name) {
  Log("DeleteUtag(%d, %s)", space, name);
  return gScript.status;
}
EFI_STATUS FakeSetUtagString(UINT64 *stored, INT32 space, CONST CHAR8 *name, CONST CHAR8 *text) {
  Log("SetUtagString(%llu, %d, %s, %s)", (unsigned long long)*stored, space, name, text);
  return Deliver(stored);
}
EFI_STATUS FakeGetUtagString(CHAR8 **result, INT32 space, CONST CHAR8 *name, CHAR8 *buffer, UINTN length) {
  Log("GetUtagString(%s, %d, %s, %zu)", *result == nullptr ? "NULL" : "set", space, name, (size_t)length);
  gScript.data = buffer;
  if (gScript.writes) {
    *result = gScript.text;
  }
  return gScript.status;
}
EFI_STATUS FakeFlash(INT32 space) {
  Log("flash_utags(%d)", space);
  return gScript.status;
}
EFI_STATUS FakeExists(INT32 space, CONST CHAR8 *name) {
  Log("UtagExists(%d, %s)", space, name);
  return gScript.status;
}
EFI_STATUS FakeHasDescriptor(INT32 space, CONST CHAR8 *name) {
  Log("HasUtagDescriptor(%d, %s)", space, name);
  return gScript.status;
}
EFI_STATUS FakeRegisterDescriptor(INT32 space, CONST CHAR8 *name, CONST CHAR8 *description,
                                  UtagValidateFn validate, UtagFormatFn format, VOID *context) {
  Log("RegisterUtagDescriptor(%d, %s)", space, name);
  gScript.description = description;
  gScript.validate = validate;
  gScript.format = format;
  gScript.context = context;
  return gScript.status;
}

// Only the slots the library uses are filled: a call of any other slot would crash the test.
UtagsProtocol gFakeStore = [] {
  UtagsProtocol p{};
  p.Revision = UTAGS_PROTOCOL_REVISION;
  p.SetUtag = FakeSetUtag;
  p.GetUtag = FakeGetUtag;
  p.GetUtagSize = FakeGetUtagSize;
  p.DeleteUtag = FakeDeleteUtag;
  p.SetUtagString = FakeSetUtagString;
  p.GetUtagString = FakeGetUtagString;
  p.flash_utags = FakeFlash;
  p.UtagExists = FakeExists;
  p.HasUtagDescriptor = FakeHasDescriptor;
  p.RegisterUtagDescriptor = FakeRegisterDescriptor;
  return p;
}();

using Strings = std::vector<std::string>;

UINT8 gData[8] = {1, 2, 3, 4, 5, 6, 7, 8};
CHAR8 gText[32];

// Every function of the library, called once.
const std::pair<const char *, std::function<void()>> kEveryFunction[] = {
    {"UtagsGetProtocol", [] { UtagsGetProtocol(); }},
    {"UtagsSetRaw", [] { UtagsSetRaw(UTAG_SPACE_HW, T("hwid"), gData, sizeof(gData)); }},
    {"UtagsGetRaw", [] { UtagsGetRaw(UTAG_SPACE_HW, T("hwid"), gData, sizeof(gData)); }},
    {"UtagsGetSize", [] { UtagsGetSize(UTAG_SPACE_HW, T("hwid")); }},
    {"UtagsDelete", [] { UtagsDelete(UTAG_SPACE_CONFIG, T("imei")); }},
    {"UtagsSetString", [] { UtagsSetString(UTAG_SPACE_CONFIG, T("imei"), T("123")); }},
    {"UtagsGetString", [] { UtagsGetString(UTAG_SPACE_CONFIG, T("imei"), gText, sizeof(gText)); }},
    {"UtagsFlash", [] { UtagsFlash(UTAG_SPACE_CONFIG); }},
    {"UtagsExists", [] { UtagsExists(UTAG_SPACE_CONFIG, T("imei")); }},
    {"UtagsHasDescriptor", [] { UtagsHasDescriptor(UTAG_SPACE_CONFIG, T("imei")); }},
    {"UtagsRegisterDescriptor",
     [] { UtagsRegisterDescriptor(UTAG_SPACE_CONFIG, T("imei"), T("the IMEI"), NULL, NULL, NULL); }},
};

// ---------------------------------------------------------------------------------------------------
// Without the store. Each death test runs in a fresh child, where the library has not bound yet.

const std::string kMissingStore =
    RegexLiteral("korsim: powered off: ASSERT UtagsLib +26: !(((INTN)(RETURN_STATUS)(Status)) < 0) && mProtocol");

TEST(UtagsLibDeathTest, EveryFunctionPowersOffWhenTheStoreIsMissing) {
  auto phone = testing::StartBoundPhone(testing::BarePhone());
  for (const auto &[name, call] : kEveryFunction) {
    EXPECT_EXIT(call(), ::testing::ExitedWithCode(kExitPoweredOff), kMissingStore) << name;
  }
}

TEST(UtagsLibDeathTest, AnInstalledNullInterfacePowersOffToo) {
  auto phone = testing::PhoneWithNullInterface(&gUtagsProtocolGuid);
  EXPECT_EXIT(UtagsExists(UTAG_SPACE_CONFIG, T("imei")), ::testing::ExitedWithCode(kExitPoweredOff),
              kMissingStore);
}

// ---------------------------------------------------------------------------------------------------
// With the scripted store, installed once for the suite: the library keeps what it found first.

class UtagsLibTest : public testing::FakeProviderTest<&gUtagsProtocolGuid, &gFakeStore> {
 protected:
  void SetUp() override {
    FakeProviderTest::SetUp();
    gScript = Script{};
  }
  // The calls the store saw since the last look.
  static Strings Calls() { return std::exchange(gScript.log, {}); }

};

TEST_F(UtagsLibTest, BindsOnceAtTheFirstUse) {
  EXPECT_LE(phone_->core().Calls("LocateProtocol"), 1u);  // an earlier test of this process may have bound
  for (int round = 0; round < 2; round++) {
    for (const auto &[name, call] : kEveryFunction) {
      call();
    }
  }
  EXPECT_EQ(UtagsGetProtocol(), &gFakeStore);
  EXPECT_EQ(phone_->core().Calls("LocateProtocol"), 1u) << "located once, then kept";
}

// How the store answers a value operation.
struct Answer {
  const char *label;
  bool writes;
  UINT64 value;
  EFI_STATUS status;
};
const Answer kSizeAnswers[] = {
    {"written", true, 7, EFI_SUCCESS},
    {"refused (written 0)", true, 0, EFI_SUCCESS},
    {"not written", false, 0, EFI_SUCCESS},
    {"not written, error status", false, 0, UTAGS_STATUS_FAILURE},
};

TEST_F(UtagsLibTest, SizeResultsAreTheOutParameterAndZeroWhenNothingWasWritten) {
  struct Wrapper {
    std::function<UINTN()> call;
    std::string logged;  // the out-parameter holds 0 when the store is called
    const VOID *data;    // the caller's data or buffer, passed on
  };
  const Wrapper wrappers[] = {
      {[] { return UtagsSetRaw(UTAG_SPACE_HW, T("hwid"), gData, 5); }, "SetUtag(0, 1, hwid, 5)", gData},
      {[] { return UtagsGetRaw(UTAG_SPACE_CONFIG, T("imei"), gData, sizeof(gData)); }, "GetUtag(0, 0, imei, 8)",
       gData},
      {[] { return UtagsGetSize(UTAG_SPACE_HW, T("hwid")); }, "GetUtagSize(0, 1, hwid)", nullptr},
      {[] { return UtagsSetString(UTAG_SPACE_CONFIG, T("imei"), T("35")); }, "SetUtagString(0, 0, imei, 35)",
       nullptr},
  };
  for (const Answer &a : kSizeAnswers) {
    for (const Wrapper &w : wrappers) {
      SCOPED_TRACE(w.logged + ": " + a.label);
      gScript.writes = a.writes;
      gScript.value = a.value;
      gScript.status = a.status;
      gScript.data = nullptr;
      EXPECT_EQ(w.call(), a.writes ? a.value : 0u);
      EXPECT_EQ(Calls(), Strings{w.logged});
      EXPECT_EQ(gScript.data, w.data);
    }
  }
}

TEST_F(UtagsLibTest, GetStringAnswersWhatTheStoreWroteAndNullOtherwise) {
  CHAR8 buffer[16];
  struct Case {
    const char *label;
    bool writes;
    CHAR8 *text;
    EFI_STATUS status;
    CHAR8 *expected;
  };
  const Case cases[] = {
      {"the text", true, buffer, EFI_SUCCESS, buffer},
      {"refused (NULL written)", true, nullptr, EFI_SUCCESS, nullptr},
      {"not written", false, nullptr, EFI_SUCCESS, nullptr},
      {"not written, error status", false, nullptr, UTAGS_STATUS_FAILURE, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    gScript.writes = c.writes;
    gScript.text = c.text;
    gScript.status = c.status;
    EXPECT_EQ(UtagsGetString(UTAG_SPACE_CONFIG, T("imei"), buffer, sizeof(buffer)), c.expected);
    EXPECT_EQ(Calls(), Strings{"GetUtagString(NULL, 0, imei, 16)"});
    EXPECT_EQ(gScript.data, buffer);
  }
}

// Statuses as the store may answer them, with the library's two folded forms.
struct Folding {
  EFI_STATUS status;
  INT32 result;    // 0 / -1 functions
  BOOLEAN answer;  // yes / no functions
};
const Folding kFoldings[] = {
    {EFI_SUCCESS, 0, TRUE},
    {UTAGS_STATUS_FAILURE, -1, FALSE},
    {EFI_NOT_FOUND, -1, FALSE},
    {EFI_WARN_UNKNOWN_GLYPH, 0, TRUE},  // a warning is no error
};

UINT8 SomeValidator(CONST CHAR8 *, CONST VOID *, UINTN, VOID *) { return TRUE; }
INT32 SomeFormatter(CONST CHAR8 *, CHAR8 *, UINTN, VOID *) { return 0; }

TEST_F(UtagsLibTest, StatusResultsKeepOnlyTheErrorBit) {
  int context = 0;
  struct Wrapper {
    std::function<INT32()> call;
    std::string logged;
  };
  const Wrapper wrappers[] = {
      {[] { return UtagsDelete(UTAG_SPACE_HW, T("hwid")); }, "DeleteUtag(1, hwid)"},
      {[] { return UtagsFlash(UTAG_SPACE_HW); }, "flash_utags(1)"},
      {[&] {
         return UtagsRegisterDescriptor(UTAG_SPACE_CONFIG, T("imei"), T("the IMEI"), SomeValidator, SomeFormatter,
                                        &context);
       },
       "RegisterUtagDescriptor(0, imei)"},
  };
  for (const Folding &f : kFoldings) {
    for (const Wrapper &w : wrappers) {
      SCOPED_TRACE(w.logged + " answered " + std::to_string(f.status));
      gScript.status = f.status;
      EXPECT_EQ(w.call(), f.result);
      EXPECT_EQ(Calls(), Strings{w.logged});
    }
  }
  EXPECT_STREQ(gScript.description, "the IMEI");
  EXPECT_EQ(gScript.validate, SomeValidator);
  EXPECT_EQ(gScript.format, SomeFormatter);
  EXPECT_EQ(gScript.context, &context);
}

TEST_F(UtagsLibTest, QuestionsAreTrueWhenTheStatusIsNoError) {
  for (const Folding &f : kFoldings) {
    SCOPED_TRACE(f.status);
    gScript.status = f.status;
    EXPECT_EQ(UtagsExists(UTAG_SPACE_CONFIG, T("imei:str")), f.answer);
    EXPECT_EQ(UtagsHasDescriptor(UTAG_SPACE_HW, T("BootCycleCount")), f.answer);
    EXPECT_EQ(Calls(), (Strings{"UtagExists(0, imei:str)", "HasUtagDescriptor(1, BootCycleCount)"}));
  }
}

}  // namespace
}  // namespace korsim
