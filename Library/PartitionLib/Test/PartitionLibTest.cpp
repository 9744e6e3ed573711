// The partition client against a scripted partition service: it binds once, passes every argument through
// to its slot and folds the answers into descriptors, byte counts, 0 or -1 and pointers; without the service
// the first call stops the image.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <Library/PartitionLib.h>

#include "FakeProvider.h"

namespace korsim {
namespace {

using testing::RegexLiteral;
using testing::T;


// ---------------------------------------------------------------------------------------------------
// The scripted service: each operation the library uses records its call and answers from the script.

struct Script {
  // The defaults describe a service that finds nothing, holds no record and gives out no watch
  // handle, yet reports success for every status. A test sets only the answers it depends on.
  PartitionDescriptor found = -1;     // FindPartition
  PartitionInfo *info = nullptr;      // GetPartitionInfo
  EFI_STATUS status = EFI_SUCCESS;    // every EFI_STATUS operation
  INT32 handle = -1;                  // WatchPartition, WatchPTable
  BOOLEAN inTransaction = FALSE;      // IsInStorageTransaction
  // Holds one line per service call, in call order, and is emptied by Calls().
  std::vector<std::string> log;
  // The last pointers the service was given, kept so a test can compare them by identity.
  VOID *buffer = nullptr;
  VOID *context = nullptr;
  PartitionWatcherFn watcher = nullptr;
  PTableWatcherFn tableWatcher = nullptr;
};
// Global because the protocol slots are plain function pointers, which cannot carry a script of
// their own.
Script gScript;

// The attribute lets the compiler check each call's arguments against its format: the format is
// parameter 1 and the values start at parameter 2.
void Log(const char *format, ...) __attribute__((format(printf, 1, 2)));
void Log(const char *format, ...) {
  char line[160];
  va_list args;
  va_start(args, format);
  // vsnprintf cuts a line that does not fit in 160 bytes and still terminates it, so an overlong
  // entry shows up as a mismatch in the log rather than an overrun.
  std::vsnprintf(line, sizeof(line), format, args);
  va_end(args);
  gScript.log.push_back(line);
}

PartitionDescriptor FakeFind(INT32 unit, CHAR8 *name) {
  // The name goes to %s unchecked, so tests must pass a real string here; only FakeWatch accepts
  // NULL.
  Log("FindPartition(%d, %s)", unit, name);
  return gScript.found;
}
PartitionInfo *FakeInfo(PartitionDescriptor pd) {
  // %#x shows the descriptor as unsigned hex: 0x00010403 is logged as 0x10403 and -1 as
  // 0xffffffff. The expected strings depend on this form.
  Log("GetPartitionInfo(%#x)", pd);
  return gScript.info;
}
// Touches the buffer before answering, whatever the scripted status: a 4096-byte read fills 2048
// bytes even when it then reports an error. The NULL check lets kEveryFunction call it without a
// buffer.
EFI_STATUS FakeRead(PartitionDescriptor pd, VOID *buffer, UINT64 offset, UINT64 size) {
  Log("ReadPartition(%#x, %llu, %llu)", pd, (unsigned long long)offset, (unsigned long long)size);
  gScript.buffer = buffer;
  if (buffer != nullptr) {
    std::memset(buffer, 0xA5, size / 2);  // a service that fails half way through has still written some
  }
  return gScript.status;
}
EFI_STATUS FakeWrite(PartitionDescriptor pd, VOID *buffer, UINT64 offset, UINT64 size) {
  Log("WritePartition(%#x, %llu, %llu)", pd, (unsigned long long)offset, (unsigned long long)size);
  gScript.buffer = buffer;
  return gScript.status;
}
INT32 FakeWatch(INT32 lun, CHAR8 *name, PartitionWatcherFn callback, VOID *context) {
  // A NULL name is legal for a watch, and handing NULL to %s is undefined, so the log spells it
  // out.
  Log("WatchPartition(%d, %s)", lun, name != nullptr ? name : "NULL");
  gScript.watcher = callback;
  gScript.context = context;
  return gScript.handle;
}
EFI_STATUS FakeUnWatch(INT32 descriptor) {
  Log("UnWatchPartition(%#x)", descriptor);
  return gScript.status;
}
// Shares the handle and context fields with FakeWatch, so a test must check one kind of
// registration before making the other.
INT32 FakeWatchTable(PTableWatcherFn callback, VOID *context) {
  Log("WatchPTable");
  gScript.tableWatcher = callback;
  gScript.context = context;
  return gScript.handle;
}
EFI_STATUS FakeUnWatchTable(INT32 descriptor) {
  Log("UnWatchPTable(%#x)", descriptor);
  return gScript.status;
}
BOOLEAN FakeInTransaction(VOID) {
  Log("IsInStorageTransaction");
  return gScript.inTransaction;
}
EFI_STATUS FakeSetFlags(PartitionDescriptor pd, UINT64 attributes) {
  Log("SetPartitionFlags(%#x, %#llx)", pd, (unsigned long long)attributes);
  return gScript.status;
}

// Only the slots the library uses are filled: a call of any other slot would crash the test.
KorPartitionProtocol gFakeService = [] {
  // Value initialisation leaves every slot not assigned below as null.
  KorPartitionProtocol p{};
  p.Revision = KOR_PARTITION_PROTOCOL_REVISION;
  p.FindPartition = FakeFind;
  p.GetPartitionInfo = FakeInfo;
  p.ReadPartition = FakeRead;
  p.WritePartition = FakeWrite;
  p.WatchPartition = FakeWatch;
  p.UnWatchPartition = FakeUnWatch;
  p.WatchPTable = FakeWatchTable;
  p.UnWatchPTable = FakeUnWatchTable;
  p.IsInStorageTransaction = FakeInTransaction;
  p.SetPartitionFlags = FakeSetFlags;
  return p;
}();

using Strings = std::vector<std::string>;

// Every function of the library, called once with harmless arguments.
const std::pair<const char *, std::function<void()>> kEveryFunction[] = {
    {"PartitionGetProtocol", [] { PartitionGetProtocol(); }},
    {"PartitionFind", [] { PartitionFind((UINT32)-1, T("boot_a")); }},
    {"GetPartitionName", [] { GetPartitionName(0x101); }},
    {"GetPartitionLun", [] { GetPartitionLun(0x101); }},
    {"GetPartitionOffset", [] { GetPartitionOffset(0x101); }},
    {"GetPartitionSize", [] { GetPartitionSize(0x101); }},
    {"GetPartitionAttributes", [] { GetPartitionAttributes(0x101, NULL); }},
    {"PartitionRead", [] { PartitionRead(0x101, NULL, 0, 0); }},
    {"PartitionWrite", [] { PartitionWrite(0x101, NULL, 0, 0); }},
    {"PartitionAddWatcher", [] { PartitionAddWatcher(-1, NULL, NULL, NULL); }},
    {"PartitionRemoveWatcher", [] { PartitionRemoveWatcher(0); }},
    {"PartitionAddTableWatcher", [] { PartitionAddTableWatcher(NULL, NULL); }},
    {"PartitionRemoveTableWatcher", [] { PartitionRemoveTableWatcher(0x1000000); }},
    {"PartitionIsInTransaction", [] { PartitionIsInTransaction(); }},
    {"PartitionSetAttributes", [] { PartitionSetAttributes(0x101, 0); }},
};

// ---------------------------------------------------------------------------------------------------
// Without the service. Each death test runs in a fresh child, where the library has not bound yet.

const std::string kMissingService = RegexLiteral("korsim: powered off: ASSERT PartitionLib +") + "[0-9]+" +
                                    RegexLiteral(": Status == 0 && mProtocol != ((void *) 0)");

// GoogleTest runs suites whose names end in DeathTest before the others, so the parent process has
// not yet bound the library through the fixture tests. Each EXPECT_EXIT then runs its call in its
// own child, and a binding made there would not carry over to the next entry.
TEST(PartitionLibDeathTest, EveryFunctionStopsTheImageWhenTheServiceIsMissing) {
  auto phone = testing::StartBoundPhone(testing::BarePhone());
  for (const auto &[name, call] : kEveryFunction) {
    EXPECT_EXIT(call(), ::testing::ExitedWithCode(kExitPoweredOff), kMissingService) << name;
  }
}

// Covers the other half of the asserted condition: the pointer must be non-null as well as the
// status zero.
TEST(PartitionLibDeathTest, AnInstalledNullInterfaceStopsTheImageToo) {
  auto phone = testing::PhoneWithNullInterface(&gKorPartitionProtocolGuid);
  EXPECT_EXIT(PartitionFind((UINT32)-1, T("boot_a")), ::testing::ExitedWithCode(kExitPoweredOff), kMissingService);
}

// ---------------------------------------------------------------------------------------------------
// With the scripted service, installed once for the suite: the library keeps what it found first.

class PartitionLibTest : public testing::FakeProviderTest<&gKorPartitionProtocolGuid, &gFakeService> {
 protected:
  void SetUp() override {
    FakeProviderTest::SetUp();
    // Runs after the base set-up, so both the previous test's answers and any calls logged until
    // now are gone when the test body starts.
    gScript = Script{};
  }
  // The calls the service saw since the last look.
  static Strings Calls() { return std::exchange(gScript.log, {}); }

};

TEST_F(PartitionLibTest, BindsOnceAtTheFirstUse) {
  EXPECT_LE(phone_->core().Calls("LocateProtocol"), 1u);  // an earlier test of this process may have bound
  // Two rounds over the fifteen entries make thirty calls, and the lookup count must still be 1
  // afterwards. The second round shows that no function looks the service up again for itself.
  for (int round = 0; round < 2; round++) {
    for (const auto &[name, call] : kEveryFunction) {
      call();
    }
  }
  EXPECT_EQ(PartitionGetProtocol(), &gFakeService);
  EXPECT_EQ(phone_->core().Calls("LocateProtocol"), 1u) << "located once, then kept";
}

TEST_F(PartitionLibTest, FindPassesTheUnitAndNameAndAnswersTheDescriptor) {
  // Zero and -1 must come back as they are, so the library may not treat either as a special case.
  for (PartitionDescriptor answer : {0x00020301, 0, -1}) {
    SCOPED_TRACE(answer);
    gScript.found = answer;
    EXPECT_EQ(PartitionFind((UINT32)-1, T("boot_a")), answer);
    // The unit went in as (UINT32)-1 and is logged through %d as -1: the bits survive the change
    // of signedness.
    EXPECT_EQ(Calls(), Strings{"FindPartition(-1, boot_a)"});
  }
  // The script still holds -1 from the last round of the loop, which is the answer expected here.
  EXPECT_EQ(PartitionFind(2, T("persist:2")), -1);
  EXPECT_EQ(Calls(), Strings{"FindPartition(2, persist:2)"});
}

TEST_F(PartitionLibTest, InformationFieldsComeFromTheServiceRecord) {
  // Every field gets a different value, so a getter that reads its neighbour fails; the unit is 4
  // while the index is 3, for example.
  PartitionInfo record{};
  record.Lun = 4;
  std::strcpy(record.Name, "boot_a");
  record.Offset = 0x600000;
  record.Size = 0x4000000;
  record.Index = 3;
  record.Attributes = 0x0037000000000020ull;
  gScript.info = &record;

  EXPECT_EQ(GetPartitionName(0x00010403), record.Name) << "a pointer into the record, not a copy";
  EXPECT_EQ(GetPartitionLun(0x00010403), 4u);
  EXPECT_EQ(GetPartitionOffset(0x00010403), 0x600000u);
  EXPECT_EQ(GetPartitionSize(0x00010403), 0x4000000u);
  UINT64 attributes = 0;
  EXPECT_EQ(GetPartitionAttributes(0x00010403, &attributes), 0);
  EXPECT_EQ(attributes, 0x0037000000000020ull);
  // Parentheses build five copies of the string, one for each getter called above. Each getter
  // asks the service anew instead of keeping an earlier record.
  EXPECT_EQ(Calls(), Strings(5, "GetPartitionInfo(0x10403)"));
}

TEST_F(PartitionLibTest, WithoutARecordTheFieldsAreNeutral) {
  gScript.info = nullptr;
  EXPECT_EQ(GetPartitionName(-1), nullptr);
  // The unit falls back to 128, unlike offset and size, which fall back to 0; unit 0 is a value
  // that callers do pass.
  EXPECT_EQ(GetPartitionLun(-1), 128u);
  EXPECT_EQ(GetPartitionOffset(-1), 0u);
  EXPECT_EQ(GetPartitionSize(-1), 0u);
  UINT64 attributes = 0x55;
  EXPECT_EQ(GetPartitionAttributes(-1, &attributes), -1);
  EXPECT_EQ(attributes, 0x55u) << "nothing is stored without a record";
  // The library does not filter descriptor -1 itself: all five calls still reach the service.
  EXPECT_EQ(Calls(), Strings(5, "GetPartitionInfo(0xffffffff)"));
}

TEST_F(PartitionLibTest, AttributesWithoutAnOutPointerAreRefusedWithoutAsking) {
  PartitionInfo record{};
  // With a record available, the -1 below can only come from the missing out pointer.
  gScript.info = &record;
  EXPECT_EQ(GetPartitionAttributes(0x101, NULL), -1);
  EXPECT_EQ(Calls(), Strings{});
}

TEST_F(PartitionLibTest, ReadAndWriteAnswerTheWholeSizeOrNothing) {
  struct Case {
    EFI_STATUS status;
    UINT64 expected;
  };
  const Case cases[] = {
      {EFI_SUCCESS, 4096},
      {EFI_INVALID_PARAMETER, 0},  // a range the service refuses
      {EFI_DEVICE_ERROR, 0},       // failed after part of the transfer: never a partial count
      {EFI_NOT_FOUND, 0},
  };
  std::vector<UINT8> buffer(4096);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.status);
    gScript.status = c.status;
    // Cleared before each transfer, so the pointer check cannot pass on what the previous call
    // left behind.
    gScript.buffer = nullptr;
    EXPECT_EQ(PartitionRead(0x20105, buffer.data(), 512, 4096), c.expected);
    EXPECT_EQ(gScript.buffer, buffer.data());
    gScript.buffer = nullptr;
    // The offset needs 33 bits: cut to 32 it would be logged as 0 instead of 4294967296.
    EXPECT_EQ(PartitionWrite(0x20105, buffer.data(), 0x100000000ull, 4096), c.expected);
    EXPECT_EQ(gScript.buffer, buffer.data());
    // The extra parentheses keep the macro from splitting the braced list at its comma.
    EXPECT_EQ(Calls(), (Strings{"ReadPartition(0x20105, 512, 4096)", "WritePartition(0x20105, 4294967296, 4096)"}));
  }
}

// These two are never called; the tests only compare their addresses with what the service
// received.
INT32 SomeWatcher(PartitionDescriptor, PartitionDescriptor, VOID *) { return 0; }
VOID SomeTableWatcher(VOID *) {}

TEST_F(PartitionLibTest, WatcherRegistrationsAnswerTheHandleAsGiven) {
  int context = 0;
  for (INT32 answer : {5, -1}) {
    SCOPED_TRACE(answer);
    gScript.handle = answer;
    EXPECT_EQ(PartitionAddWatcher(-1, NULL, SomeWatcher, &context), answer);
    EXPECT_EQ(gScript.watcher, SomeWatcher);
    EXPECT_EQ(gScript.context, &context);
    // Passing NULL after &context proves that the context is forwarded on each call, as a stale
    // value would fail the next check.
    EXPECT_EQ(PartitionAddWatcher(0, T("boot_a"), SomeWatcher, NULL), answer);
    EXPECT_EQ(gScript.context, nullptr);
    EXPECT_EQ(Calls(), (Strings{"WatchPartition(-1, NULL)", "WatchPartition(0, boot_a)"}));
  }
  for (INT32 answer : {0x1000003, -1}) {
    SCOPED_TRACE(answer);
    // The table watch answers from the same scripted handle, so it is set again for this loop.
    gScript.handle = answer;
    EXPECT_EQ(PartitionAddTableWatcher(SomeTableWatcher, &context), answer);
    EXPECT_EQ(gScript.tableWatcher, SomeTableWatcher);
    EXPECT_EQ(gScript.context, &context);
    EXPECT_EQ(Calls(), Strings{"WatchPTable"});
  }
}

TEST_F(PartitionLibTest, StatusResultsFoldIntoZeroOrMinusOne) {
  struct Case {
    EFI_STATUS status;
    INT32 expected;
  };
  const Case cases[] = {
      {EFI_SUCCESS, 0},
      {EFI_NOT_FOUND, -1},
      {EFI_INVALID_PARAMETER, -1},
      {EFI_DEVICE_ERROR, -1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.status);
    gScript.status = c.status;
    EXPECT_EQ(PartitionRemoveWatcher(5), c.expected);
    EXPECT_EQ(PartitionRemoveTableWatcher(0x1000003), c.expected);
    // The attributes use the top bits of the 64-bit value, so a narrowing on the way to the
    // service would change the logged number.
    EXPECT_EQ(PartitionSetAttributes(0x30002, 0xC0FF000000000020ull), c.expected);
    EXPECT_EQ(Calls(), (Strings{"UnWatchPartition(0x5)", "UnWatchPTable(0x1000003)",
                                "SetPartitionFlags(0x30002, 0xc0ff000000000020)"}));
  }
}

TEST_F(PartitionLibTest, TransactionStateIsAnyNonZeroAnswer) {
  // The 0x80 row needs a real conversion: handing the raw answer back would give 0x80, which is
  // not equal to TRUE.
  const std::pair<BOOLEAN, BOOLEAN> cases[] = {{0, FALSE}, {1, TRUE}, {0x80, TRUE}};
  for (const auto &[answer, expected] : cases) {
    SCOPED_TRACE(static_cast<int>(answer));
    gScript.inTransaction = answer;
    EXPECT_EQ(PartitionIsInTransaction(), expected);
    EXPECT_EQ(Calls(), Strings{"IsInStorageTransaction"});
  }
}

}  // namespace
}  // namespace korsim
