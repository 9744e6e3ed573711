// UefiLib: configuration-table lookup and event-group signalling on the simulated phone.
#include <gtest/gtest.h>

#include <Guid/EventGroup.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiLib.h>
#include <Pi/PiHob.h>

#include "ImageLibraries.h"
#include "Phone.h"

namespace {

// Checks the library against a simulated phone that the fixture builds anew for each test and
// binds to the image libraries before the body runs. The lookup test compares returned pointers
// with what the phone holds. The event tests pass a log as the notify context and read from it how
// often, and at what task priority, the notification ran.
const EFI_GUID kTestGroup = {0x5EB0E0F1, 0x1D2C, 0x4B3A, {0x99, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22}};

class UefiLibTest : public ::testing::Test {
 protected:
  void SetUp() override { korsim::testing::BindImageLibraries(Phone_); }
  korsim::Phone Phone_;
};

TEST_F(UefiLibTest, FindsConfigurationTables) {
  // Starts as a non-null junk value, so a lookup that left it alone could not pass for one that
  // wrote it.
  VOID *Table = (VOID *)1;
  EXPECT_EQ(EfiGetSystemConfigurationTable(&gEfiHobListGuid, &Table), EFI_SUCCESS);
  EXPECT_EQ(Table, Phone_.hobs().Start());

  // Only the address matters; static storage keeps it valid for as long as the phone lists it as a
  // table.
  static int Marker;
  ASSERT_EQ(Phone_.core().InstallConfigurationTable(kTestGroup, &Marker), EFI_SUCCESS);
  EXPECT_EQ(EfiGetSystemConfigurationTable(&kTestGroup, &Table), EFI_SUCCESS);
  EXPECT_EQ(Table, &Marker);

  const EFI_GUID Missing = {0x0BADF00D, 0, 0, {0, 0, 0, 0, 0, 0, 0, 2}};
  EXPECT_EQ(EfiGetSystemConfigurationTable(&Missing, &Table), EFI_NOT_FOUND);
  // The lookup before left the marker's address here, so null shows that a failed lookup clears
  // the output.
  EXPECT_EQ(Table, nullptr);
}

struct NotifyLog {
  int Count = 0;
  EFI_TPL Tpl = 0;
};

VOID EFIAPI CountNotify(EFI_EVENT Event, VOID *Context) {
  (void)Event;
  NotifyLog *Log = (NotifyLog *)Context;
  Log->Count++;
  // Must be read inside the notification, because the priority is raised only while it runs.
  Log->Tpl = korsim::DxeCore::Current()->CurrentTpl();
}

TEST_F(UefiLibTest, GroupSignalReachesEveryMemberAndLeavesNoEvent) {
  NotifyLog First, Second;
  EFI_EVENT A = NULL, B = NULL;
  ASSERT_EQ(gBS->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountNotify, &First, &kTestGroup, &A), EFI_SUCCESS);
  ASSERT_EQ(gBS->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, CountNotify, &Second, &kTestGroup, &B), EFI_SUCCESS);
  // Counted after both members exist, so only an event left behind by the signal could change it.
  size_t Events = Phone_.core().EventCount();

  EXPECT_EQ(EfiEventGroupSignal(&kTestGroup), EFI_SUCCESS);
  EXPECT_EQ(First.Count, 1);
  EXPECT_EQ(Second.Count, 1);
  EXPECT_EQ(Phone_.core().EventCount(), Events);  // the signalling member is closed again
  EXPECT_TRUE(Phone_.core().Errors().empty()) << Phone_.core().Errors()[0];
  gBS->CloseEvent(A);
  gBS->CloseEvent(B);
}

TEST_F(UefiLibTest, ReadyToBootEventJoinsTheGroup) {
  NotifyLog Log;
  EFI_EVENT Event = NULL;
  ASSERT_EQ(EfiCreateEventReadyToBootEx(TPL_CALLBACK, CountNotify, &Log, &Event), EFI_SUCCESS);
  ASSERT_NE(Event, nullptr);
  // Creating the event must not notify by itself.
  EXPECT_EQ(Log.Count, 0);
  Phone_.core().SignalGroup(gEfiEventReadyToBootGuid);
  EXPECT_EQ(Log.Count, 1);
  EXPECT_EQ(Log.Tpl, (EFI_TPL)TPL_CALLBACK);
  EXPECT_EQ(gBS->CloseEvent(Event), EFI_SUCCESS);

  // Without a notify function the event still exists and can be signalled.
  ASSERT_EQ(EfiCreateEventReadyToBootEx(TPL_CALLBACK, NULL, NULL, &Event), EFI_SUCCESS);
  EXPECT_EQ(gBS->SignalEvent(Event), EFI_SUCCESS);
  EXPECT_EQ(gBS->CloseEvent(Event), EFI_SUCCESS);
}

}  // namespace
