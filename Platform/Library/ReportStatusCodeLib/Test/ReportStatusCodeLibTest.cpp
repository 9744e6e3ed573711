// ReportStatusCodeLib: which types are reported, through which protocol, and the extended-data record.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include <KorPcd.h>
#include <Library/ReportStatusCodeLib.h>
#include <Library/UefiBootServicesTableLib.h>

#include "ImageLibraries.h"
#include "Phone.h"

namespace {

// One value for all reports: the tests vary the type and expect this to arrive unchanged.
constexpr EFI_STATUS_CODE_VALUE kValue = EFI_SOFTWARE_DXE_BS_DRIVER | EFI_SW_EC_ILLEGAL_SOFTWARE_STATE;

// A status-code provider of the test's own that keeps the extended data it is handed.
struct Captured {
  EFI_STATUS_CODE_TYPE Type;
  EFI_STATUS_CODE_VALUE Value;
  UINT32 Instance;
  // Kept apart from Data so that a report without a record differs from one whose record is empty.
  bool HadData;
  EFI_STATUS_CODE_DATA Header;
  std::vector<UINT8> Data;
};
// Global because the protocol entry is a plain function pointer with no context argument through
// which a test could pass its own list.
std::vector<Captured> gCaptured;

EFI_STATUS EFIAPI CaptureStatusCode(EFI_STATUS_CODE_TYPE Type, EFI_STATUS_CODE_VALUE Value, UINT32 Instance,
                                    CONST EFI_GUID *CallerId, EFI_STATUS_CODE_DATA *Data) {
  (void)CallerId;
  // Everything is copied during the call: the library builds the record in a stack buffer that is
  // gone once the report returns.
  Captured Record = {Type, Value, Instance, Data != NULL, {}, {}};
  if (Data != NULL) {
    Record.Header = *Data;
    // The data is located by the HeaderSize field and not by sizeof, so a wrong value in that
    // field would show up as wrong bytes.
    const UINT8 *Bytes = (const UINT8 *)Data + Data->HeaderSize;
    Record.Data.assign(Bytes, Bytes + Data->Size);
  }
  gCaptured.push_back(Record);
  return EFI_SUCCESS;
}

// Static storage, since the phone's core keeps using the installed interface after
// UseCapturingProvider returns.
EFI_STATUS_CODE_PROTOCOL gCaptureProtocol = {CaptureStatusCode};

// GoogleTest builds a new fixture for each test, so a provider removed in one test is back in the
// next phone.
class ReportStatusCodeLibTest : public ::testing::Test {
 protected:
  void SetUp() override {
    korsim::testing::BindImageLibraries(Phone_);
    // The list outlives the fixture; records of an earlier test would upset the counts.
    gCaptured.clear();
  }
  // Puts the capturing provider in place of the phone's.
  void UseCapturingProvider() {
    // The phone's provider goes first, because the library takes whichever one LocateProtocol
    // returns and could otherwise find that one. A failing ASSERT leaves only this helper, not the
    // calling test.
    ASSERT_EQ(Phone_.core().UninstallProtocolInterface(Phone_.PhoneHandle(), gEfiStatusCodeRuntimeProtocolGuid,
                                                        Phone_.statusCodes().Protocol()),
              EFI_SUCCESS);
    // A NULL handle asks for a new one to be created.
    EFI_HANDLE Handle = NULL;
    ASSERT_EQ(Phone_.core().InstallProtocolInterface(&Handle, gEfiStatusCodeRuntimeProtocolGuid, &gCaptureProtocol),
              EFI_SUCCESS);
  }
  korsim::Phone Phone_;
};

TEST_F(ReportStatusCodeLibTest, EnabledTypesFollowTheBuildMask) {
  // Both sides are reduced to a truth value, so the test holds for whatever mask the build sets.
  EXPECT_EQ(ReportProgressCodeEnabled() != 0, (PcdReportStatusCodePropertyMask & 0x01) != 0);
  EXPECT_EQ(ReportErrorCodeEnabled() != 0, (PcdReportStatusCodePropertyMask & 0x02) != 0);
  EXPECT_EQ(ReportDebugCodeEnabled() != 0, (PcdReportStatusCodePropertyMask & 0x04) != 0);
}

TEST_F(ReportStatusCodeLibTest, ReportsEnabledTypesThroughTheProtocol) {
  struct {
    EFI_STATUS_CODE_TYPE Type;
    BOOLEAN Enabled;
  } const Cases[] = {
      {EFI_ERROR_CODE | EFI_ERROR_UNRECOVERED, ReportErrorCodeEnabled()},
      {EFI_DEBUG_CODE, ReportDebugCodeEnabled()},
      {EFI_PROGRESS_CODE, ReportProgressCodeEnabled()},
      {0x7F, FALSE},  // not a status-code type
  };
  for (const auto &Case : Cases) {
    // The recorder is compared as a whole list, so reports of the previous case must be dropped.
    Phone_.statusCodes().Clear();
    EFI_STATUS Status = ReportStatusCode(Case.Type, kValue);
    if (Case.Enabled) {
      EXPECT_EQ(Status, EFI_SUCCESS) << Case.Type;
      // The type is expected back with its severity bits, although the library masks them off when
      // deciding whether it is enabled.
      std::vector<korsim::StatusCodeRecorder::Record> Expected = {{Case.Type, kValue, 0}};
      EXPECT_EQ(Phone_.statusCodes().Reports(), Expected) << Case.Type;
    } else {
      EXPECT_EQ(Status, EFI_UNSUPPORTED) << Case.Type;
      EXPECT_TRUE(Phone_.statusCodes().Reports().empty()) << Case.Type;
    }
  }
}

TEST_F(ReportStatusCodeLibTest, WithoutAProviderNothingIsReported) {
  ASSERT_EQ(Phone_.core().UninstallProtocolInterface(Phone_.PhoneHandle(), gEfiStatusCodeRuntimeProtocolGuid,
                                                      Phone_.statusCodes().Protocol()),
            EFI_SUCCESS);
  EXPECT_EQ(ReportStatusCode(EFI_ERROR_CODE, kValue), EFI_UNSUPPORTED);
  // Nor before the boot-services table is known (a library constructor asserting early).
  EFI_BOOT_SERVICES *Saved = gBS;
  gBS = NULL;
  // EXPECT and not ASSERT, so that a failure still reaches the line that restores gBS.
  EXPECT_EQ(ReportStatusCode(EFI_ERROR_CODE, kValue), EFI_UNSUPPORTED);
  gBS = Saved;
}

TEST_F(ReportStatusCodeLibTest, ExtendedDataFollowsAHeaderAndIsCutToTheBuffer) {
  UseCapturingProvider();
  const char Short[] = "disk 3";
  // sizeof counts the terminator, so seven bytes are sent. Success here and in the next report
  // requires error and debug codes to be enabled in the build mask.
  EXPECT_EQ(ReportStatusCodeWithExtendedData(EFI_ERROR_CODE, kValue, Short, sizeof(Short)), EFI_SUCCESS);
  std::vector<UINT8> Long(500);
  for (size_t Index = 0; Index < Long.size(); Index++) {
    // The values repeat only after 256 bytes, beyond the part that is kept, so a shifted or
    // misplaced copy cannot match.
    Long[Index] = (UINT8)Index;
  }
  EXPECT_EQ(ReportStatusCodeWithExtendedData(EFI_DEBUG_CODE, kValue, Long.data(), Long.size()), EFI_SUCCESS);
  // A NULL pointer with a nonzero size is refused before anything is reported, so just two records
  // are expected below.
  EXPECT_EQ(ReportStatusCodeWithExtendedData(EFI_ERROR_CODE, kValue, NULL, 4), EFI_INVALID_PARAMETER);

  ASSERT_EQ(gCaptured.size(), 2u);
  EXPECT_EQ(gCaptured[0].Type, (EFI_STATUS_CODE_TYPE)EFI_ERROR_CODE);
  EXPECT_EQ(gCaptured[0].Value, kValue);
  ASSERT_TRUE(gCaptured[0].HadData);
  EXPECT_EQ(gCaptured[0].Header.HeaderSize, sizeof(EFI_STATUS_CODE_DATA));
  EXPECT_EQ(gCaptured[0].Header.Size, sizeof(Short));
  EXPECT_EQ(memcmp(&gCaptured[0].Header.Type, &gEfiStatusCodeSpecificDataGuid, sizeof(EFI_GUID)), 0);
  EXPECT_EQ(gCaptured[0].Data, std::vector<UINT8>(Short, Short + sizeof(Short)));

  // Header and data together stay within 200 bytes.
  ASSERT_TRUE(gCaptured[1].HadData);
  // The header is 20 bytes (two 16-bit sizes and a 16-byte GUID), so 180 of the 500 bytes remain.
  // The cut is silent: the call above still returned EFI_SUCCESS.
  EXPECT_EQ(gCaptured[1].Header.Size, 200u - sizeof(EFI_STATUS_CODE_DATA));
  EXPECT_EQ(gCaptured[1].Data, std::vector<UINT8>(Long.begin(), Long.begin() + gCaptured[1].Header.Size));
}

TEST_F(ReportStatusCodeLibTest, PlainReportsCarryNoData) {
  UseCapturingProvider();
  EXPECT_EQ(ReportStatusCode(EFI_ERROR_CODE | EFI_ERROR_MAJOR, kValue), EFI_SUCCESS);
  ASSERT_EQ(gCaptured.size(), 1u);
  // The provider must see a NULL pointer here, not a header with size 0.
  EXPECT_FALSE(gCaptured[0].HadData);
  EXPECT_EQ(gCaptured[0].Instance, 0u);
}

}  // namespace
