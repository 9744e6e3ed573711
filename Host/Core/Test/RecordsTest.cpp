// What tests of images read back from the phone: status codes with their caller and extended data, and the
// memory and timer calls that exit-boot-services notifies make.
#include <gtest/gtest.h>

#include <Guid/EventGroup.h>

#include <cstring>
#include <string>
#include <vector>

#include "Phone.h"
#include "TestProfiles.h"

namespace korsim {
namespace {

TEST(RecordsTest, StatusCodesKeepTheCallerAndTheExtendedData) {
  Phone phone(testing::BarePhone());
  auto *protocol = static_cast<EFI_STATUS_CODE_PROTOCOL *>(phone.Locate(gEfiStatusCodeRuntimeProtocolGuid));
  ASSERT_NE(protocol, nullptr);
  const EFI_GUID caller = {0x11111111, 0x2222, 0x3333, {4, 4, 4, 4, 4, 4, 4, 4}};
  struct {
    EFI_STATUS_CODE_DATA header;
    UINT8 extra[4];  // a header of 24 bytes: the data starts after HeaderSize
    UINT8 data[3];
  } record{};
  record.header.HeaderSize = sizeof record.header + sizeof record.extra;
  record.header.Size = sizeof record.data;
  record.header.Type = gEfiStatusCodeSpecificDataGuid;
  std::memcpy(record.data, "\x01\x02\x03", 3);
  ASSERT_EQ(protocol->ReportStatusCode(EFI_ERROR_CODE | EFI_ERROR_MAJOR, EFI_SOFTWARE_DXE_BS_DRIVER, 2, &caller,
                                       &record.header),
            EFI_SUCCESS);
  ASSERT_EQ(protocol->ReportStatusCode(EFI_PROGRESS_CODE, EFI_SOFTWARE_EFI_APPLICATION, 0, nullptr, nullptr),
            EFI_SUCCESS);
  const auto &details = phone.statusCodes().Details();
  ASSERT_EQ(details.size(), 2u);
  EXPECT_EQ(details[0].code, (StatusCodeRecorder::Record{EFI_ERROR_CODE | EFI_ERROR_MAJOR, EFI_SOFTWARE_DXE_BS_DRIVER, 2}));
  EXPECT_TRUE(details[0].hasCaller);
  EXPECT_TRUE(GuidEqual(details[0].callerId, caller));
  EXPECT_TRUE(details[0].hasData);
  EXPECT_TRUE(GuidEqual(details[0].dataType, gEfiStatusCodeSpecificDataGuid));
  EXPECT_EQ(details[0].data, (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_FALSE(details[1].hasCaller);
  EXPECT_FALSE(details[1].hasData);
  phone.statusCodes().Clear();
  EXPECT_TRUE(phone.statusCodes().Details().empty());
}

EFI_BOOT_SERVICES *gBs = nullptr;
EFI_EVENT gTimer = nullptr;
VOID EFIAPI MisbehavingExitNotify(EFI_EVENT, VOID *) {
  VOID *buffer = nullptr;
  gBs->AllocatePool(EfiBootServicesData, 16, &buffer);
  gBs->FreePool(buffer);
  gBs->SetTimer(gTimer, TimerRelative, 10);
  gBs->Stall(1);  // not a memory or timer call: not listed
}

TEST(RecordsTest, TheMemoryAndTimerCallsOfExitBootServicesNotifiesAreListed) {
  Phone phone(testing::BarePhone());
  gBs = phone.SystemTable()->BootServices;
  ASSERT_EQ(gBs->CreateEvent(EVT_TIMER, TPL_CALLBACK, nullptr, nullptr, &gTimer), EFI_SUCCESS);
  EFI_EVENT exit = nullptr;
  ASSERT_EQ(gBs->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, MisbehavingExitNotify, nullptr,
                               &gEfiEventExitBootServicesGuid, &exit),
            EFI_SUCCESS);
  VOID *before = nullptr;
  gBs->AllocatePool(EfiBootServicesData, 8, &before);  // outside the notify: not listed
  ASSERT_EQ(gBs->ExitBootServices(nullptr, phone.memory().MapKey()), EFI_SUCCESS);
  EXPECT_EQ(phone.core().ExitNotifyCalls(), (std::vector<std::string>{"AllocatePool", "FreePool", "SetTimer"}));
  // The group signal is in the log with its one listener.
  ASSERT_FALSE(phone.core().GroupSignals().empty());
  EXPECT_TRUE(GuidEqual(phone.core().GroupSignals().back().group, gEfiEventExitBootServicesGuid));
  EXPECT_EQ(phone.core().GroupSignals().back().listeners, 1u);
}

}  // namespace
}  // namespace korsim
