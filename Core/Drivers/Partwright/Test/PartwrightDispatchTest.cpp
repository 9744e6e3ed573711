// The protocol's dispatch rules over several scripted back ends, and the back-end registry and storage lock,
// with the driver's code linked into the test.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ImageLibraries.h"
#include "Partwright.h"
#include "TestProfiles.h"

namespace korsim {
namespace {

// What each scripted back end answers and which of them were called.
struct Script {
  // A negative descriptor means "not here", so a back end that a test leaves unscripted is passed
  // over by the find slots.
  PartitionDescriptor find[3] = {-1, -1, -1};
  EFI_STATUS status[3] = {EFI_NOT_FOUND, EFI_NOT_FOUND, EFI_NOT_FOUND};
  BOOLEAN inTransaction[3] = {FALSE, FALSE, FALSE};
  // One letter per call in call order: "AB" means the first back end was asked, then the second,
  // and the third was never reached.
  std::string calls;
};
// The protocol slots are plain function pointers without a context argument, so the fakes can
// reach their answers only through a global.
Script gScript;

// N gives each back end its own set of static functions, its own index into the script and its own
// letter.
template <int N>
struct Fake {
  // The comma expression records the call before it yields the scripted answer; for N = 1, 'A' + 1
  // appends "B".
  static PartitionDescriptor Find(INT32, CHAR8 *) { return gScript.calls += 'A' + N, gScript.find[N]; }
  static EFI_STATUS Read(PartitionDescriptor, VOID *, UINT64, UINT64) {
    return gScript.calls += 'A' + N, gScript.status[N];
  }
  static EFI_STATUS Table(INT32, VOID *, UINTN) { return gScript.calls += 'A' + N, gScript.status[N]; }
  static PartitionDescriptor Create(INT32, CHAR8 *, UINT64, UINT64, CHAR8 *) {
    return gScript.calls += 'A' + N, gScript.find[N];
  }
  static EFI_STATUS Iterate(INT32, PartitionVisitFn, VOID *) { return gScript.calls += 'A' + N, gScript.status[N]; }
  // Serves both BeginStorageTransaction and InitBackEnds, so status[N] scripts either of them.
  static EFI_STATUS Void() { return gScript.calls += 'A' + N, gScript.status[N]; }
  static BOOLEAN InTransaction() { return gScript.calls += 'A' + N, gScript.inTransaction[N]; }
  static PartitionDescriptor ByGuid(INT32, EFI_GUID) { return gScript.calls += 'A' + N, gScript.find[N]; }
};

template <int N>
KorPartitionProtocol MakeBackEnd(UINT64 id) {
  // Zeroing leaves unassigned slots NULL, which is how a back end shows that it does not offer an
  // operation.
  KorPartitionProtocol t = {};
  // The revision doubles as an identifier: the walk test expects 0xA0 in the driver's message
  // about the first back end.
  t.Revision = id;
  t.FindPartition = Fake<N>::Find;
  t.IteratePartitions = Fake<N>::Iterate;
  t.ReadPartition = Fake<N>::Read;
  t.WritePartitionTable = Fake<N>::Table;
  t.CreatePartition = Fake<N>::Create;
  t.BeginStorageTransaction = Fake<N>::Void;
  t.IsInStorageTransaction = Fake<N>::InTransaction;
  t.InitBackEnds = Fake<N>::Void;
  if (N == 1) t.FindPartitionByGuid = Fake<N>::ByGuid;  // only the second offers it
  return t;
}

KorPartitionProtocol gBackEnds[3] = {MakeBackEnd<0>(0xA0), MakeBackEnd<1>(0xB0), MakeBackEnd<2>(0xC0)};
// Takes the fourth and last registry place, so every dispatch that gets this far must skip its
// NULL slots.
KorPartitionProtocol gEmpty = {0xD0};  // offers nothing

class PartwrightDispatch : public ::testing::Test {
 protected:
  // The registry is the driver's module state: filled once for the whole program.
  static void SetUpTestSuite() {
    phone_ = testing::StartBoundPhone(testing::BarePhone());
    RegisterStorageProtocol(nullptr);
    for (KorPartitionProtocol &b : gBackEnds) RegisterStorageProtocol(&b);
    RegisterStorageProtocol(&gEmpty);
    RegisterStorageProtocol(&gEmpty);  // a fifth
  }
  static void TearDownTestSuite() { phone_.reset(); }
  void SetUp() override {
    // Only the script and the serial text start afresh for each test; the registered back ends
    // stay.
    gScript = Script{};
    phone_->platform().ClearSerial();
  }
  std::string Serial() { return phone_->Serial(); }
  KorPartitionProtocol *P() { return &gKorPartitionProtocol; }
  static inline std::unique_ptr<Phone> phone_;
};

// A writable array, because the slots take a non-const CHAR8 pointer.
CHAR8 kName[] = "boot_a";

TEST_F(PartwrightDispatch, TheRegistryHoldsFourBackEndsAndRefusesMore) {
  // The set-up registered NULL, three back ends and two more: the last one was refused.
  EXPECT_EQ(P()->InitBackEnds(), EFI_NOT_FOUND);  // the first back end's answer stops the walk
  EXPECT_EQ(gScript.calls, "A");
  gScript.status[0] = EFI_SUCCESS;
  gScript.status[1] = EFI_SUCCESS;
  gScript.status[2] = EFI_SUCCESS;
  gScript.calls.clear();
  EXPECT_EQ(P()->InitBackEnds(), EFI_SUCCESS);
  // The fourth back end has no InitBackEnds slot, and skipping it does not spoil the success.
  EXPECT_EQ(gScript.calls, "ABC");
}

TEST_F(PartwrightDispatch, FindsTakeTheFirstDescriptorThatIsNotNegative) {
  gScript.find[1] = 0x105;
  gScript.find[2] = 0x200;
  // The first answers -1 and is passed over, the second answers 0x105 and ends the search, so the
  // third's 0x200 is never seen.
  EXPECT_EQ(P()->FindPartition(-1, kName), 0x105);
  EXPECT_EQ(gScript.calls, "AB");
  // By GUID only the first back end that offers the slot answers, whatever it says.
  gScript.calls.clear();
  gScript.find[1] = -1;
  EXPECT_EQ(P()->FindPartitionByGuid(-1, EFI_GUID{}), -1);
  EXPECT_EQ(gScript.calls, "B");
}

TEST_F(PartwrightDispatch, CreatesAnswerTheLastNegativeAnswerWhenNoneSucceeds) {
  gScript.find[0] = -1;
  gScript.find[1] = -2;
  gScript.find[2] = -3;
  // Three different negative values show which one is kept: -3 comes from the last back end asked.
  EXPECT_EQ(P()->CreatePartition(0, kName, 0, 0, nullptr), -3);
  EXPECT_EQ(gScript.calls, "ABC");
}

// The same answers drive both kinds of operation. In the first case NOT_FOUND sends the read on to
// the second back end, whose DEVICE_ERROR ends it ("AB"), while the table write takes that first
// NOT_FOUND as final ("A").
TEST_F(PartwrightDispatch, DescriptorOperationsPassOverNotFoundAndTableOperationsOverInvalidParameter) {
  struct Case {
    EFI_STATUS answers[3];
    EFI_STATUS read, table;
    const char *readCalls, *tableCalls;
  } const cases[] = {
      {{EFI_NOT_FOUND, EFI_DEVICE_ERROR, EFI_SUCCESS}, EFI_DEVICE_ERROR, EFI_NOT_FOUND, "AB", "A"},
      {{EFI_INVALID_PARAMETER, EFI_NOT_FOUND, EFI_SUCCESS}, EFI_INVALID_PARAMETER, EFI_NOT_FOUND, "A", "AB"},
      {{EFI_INVALID_PARAMETER, EFI_INVALID_PARAMETER, EFI_SUCCESS}, EFI_INVALID_PARAMETER, EFI_SUCCESS, "A", "ABC"},
  };
  for (const Case &c : cases) {
    std::copy(std::begin(c.answers), std::end(c.answers), gScript.status);
    gScript.calls.clear();
    EXPECT_EQ(P()->ReadPartition(0, nullptr, 0, 0), c.read);
    EXPECT_EQ(gScript.calls, c.readCalls);
    gScript.calls.clear();
    EXPECT_EQ(P()->WritePartitionTable(0, nullptr, 0), c.table);
    EXPECT_EQ(gScript.calls, c.tableCalls);
  }
  // Each case ended with some back end's own answer, so nothing was printed. This has to be
  // checked before the calls below, which run out of back ends and do print.
  EXPECT_EQ(Serial(), "");
  for (EFI_STATUS &s : gScript.status) s = EFI_NOT_FOUND;
  EXPECT_EQ(P()->ReadPartition(0, nullptr, 0, 0), EFI_NOT_FOUND);
  for (EFI_STATUS &s : gScript.status) s = EFI_INVALID_PARAMETER;
  EXPECT_EQ(P()->WritePartitionTable(0, nullptr, 0), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Serial(),
            "ReadPartition: partition not found in all protocols!\nWritePartitionTable: failed in all protocols!\n");
}

TEST_F(PartwrightDispatch, WalksGoOnPastFailingBackEndsUnlessTheCallbackStopped) {
  gScript.status[0] = EFI_DEVICE_ERROR;
  gScript.status[1] = EFI_SUCCESS;
  gScript.status[2] = EFI_SUCCESS;
  // The first back end's DEVICE_ERROR is only logged; the later successes decide the result.
  EXPECT_EQ(P()->IteratePartitions(-1, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(gScript.calls, "ABC");
  EXPECT_EQ(Serial(), "IteratePartitions: protocol (0xA0) returned Device Error, ignored!\n");
  // EFI_ABORTED stands for a callback that stopped the walk, so it is returned at once and the
  // third back end is not called.
  gScript.status[1] = EFI_ABORTED;
  gScript.calls.clear();
  EXPECT_EQ(P()->IteratePartitions(-1, nullptr, nullptr), EFI_ABORTED);
  EXPECT_EQ(gScript.calls, "AB");
}

TEST_F(PartwrightDispatch, TransactionSlotsStopAtTheFirstErrorAndAnyBackEndMayBeInOne) {
  gScript.status[0] = EFI_SUCCESS;
  gScript.status[1] = EFI_OUT_OF_RESOURCES;
  EXPECT_EQ(P()->BeginStorageTransaction(), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(gScript.calls, "AB");
  gScript.calls.clear();
  EXPECT_FALSE(P()->IsInStorageTransaction());
  // Only the last back end is in a transaction, so the query must go on past two FALSE answers.
  gScript.inTransaction[2] = 1;
  EXPECT_TRUE(P()->IsInStorageTransaction());
  // Slots nobody offers.
  EXPECT_EQ(P()->CommitStorageTransaction(), EFI_NOT_READY);
  EXPECT_EQ(P()->ValidatePTable(nullptr), EFI_NOT_STARTED);
  // Unlike the two slots above, this one prints nothing when nobody offers it, as the expected
  // text shows.
  EXPECT_EQ(P()->GetPartitionInfo(0), nullptr);
  EXPECT_EQ(Serial(),
            "CommitStorageTransaction: nothing really done!\nValidatePTable: nothing really done!\n");
}

// The lock count is global to the driver, so the test must bring it back to zero or finds in later
// tests would be refused.
TEST_F(PartwrightDispatch, TheLockCountsAndRefusesFindsWhileHeld) {
  gScript.find[0] = 0x1;
  LockStorage();
  LockStorage();
  EXPECT_TRUE(IsStorageLocked());
  EXPECT_EQ(P()->FindPartition(-1, kName), -1);
  UnlockStorage();
  // Two locks and one unlock leave a count of one, so finds are still refused.
  EXPECT_EQ(P()->FindPartition(-1, kName), -1);
  UnlockStorage();
  EXPECT_FALSE(IsStorageLocked());
  EXPECT_EQ(P()->FindPartition(-1, kName), 0x1);
  // One unlock too many is reported and leaves the storage unlocked.
  UnlockStorage();
  EXPECT_FALSE(IsStorageLocked());
  EXPECT_EQ(Serial(),
            "FindPartition: not allowed!\nFindPartition: not allowed!\nUnlockStorage: Invalid LockCount while "
            "unlocking!\n");
  // Of the three finds only the last reached a back end; the refused ones returned -1 without
  // asking any.
  EXPECT_EQ(gScript.calls, "A");
}

}  // namespace
}  // namespace korsim
