// Status codes through the status-code runtime protocol, which is looked up on every report (a provider may
// come and go during the boot).
//
// The assertion path reports through here, so nothing in this file may assert or print debug messages.
#include <KorPcd.h>
#include <Library/BaseMemoryLib.h>
#include <Library/ReportStatusCodeLib.h>
#include <Library/UefiBootServicesTableLib.h>

namespace {

// A status-code header and its data live in one stack buffer of this size; longer data is cut.
constexpr UINTN kExtendedDataBufferSize = 200;

BOOLEAN PropertyEnabled(UINT8 Property) { return (PcdReportStatusCodePropertyMask & Property) != 0 ? TRUE : FALSE; }

BOOLEAN TypeEnabled(EFI_STATUS_CODE_TYPE Type) {
  switch (Type & EFI_STATUS_CODE_TYPE_MASK) {
    case EFI_PROGRESS_CODE:
      return ReportProgressCodeEnabled();
    case EFI_ERROR_CODE:
      return ReportErrorCodeEnabled();
    case EFI_DEBUG_CODE:
      return ReportDebugCodeEnabled();
    default:
      return FALSE;
  }
}

EFI_STATUS Report(EFI_STATUS_CODE_TYPE Type, EFI_STATUS_CODE_VALUE Value, EFI_STATUS_CODE_DATA *Data) {
  if (!TypeEnabled(Type) || gBS == NULL) {
    return EFI_UNSUPPORTED;
  }
  EFI_STATUS_CODE_PROTOCOL *StatusCode = NULL;
  EFI_STATUS Status = gBS->LocateProtocol(&gEfiStatusCodeRuntimeProtocolGuid, NULL, (VOID **)&StatusCode);
  if (EFI_ERROR(Status) || StatusCode == NULL || StatusCode->ReportStatusCode == NULL) {
    return EFI_UNSUPPORTED;
  }
  return StatusCode->ReportStatusCode(Type, Value, 0, NULL, Data);
}

}  // namespace

BOOLEAN ReportErrorCodeEnabled(VOID) { return PropertyEnabled(REPORT_STATUS_CODE_PROPERTY_ERROR_CODE_ENABLED); }

BOOLEAN ReportProgressCodeEnabled(VOID) {
  return PropertyEnabled(REPORT_STATUS_CODE_PROPERTY_PROGRESS_CODE_ENABLED);
}

BOOLEAN ReportDebugCodeEnabled(VOID) { return PropertyEnabled(REPORT_STATUS_CODE_PROPERTY_DEBUG_CODE_ENABLED); }

EFI_STATUS ReportStatusCode(EFI_STATUS_CODE_TYPE Type, EFI_STATUS_CODE_VALUE Value) {
  return Report(Type, Value, NULL);
}

EFI_STATUS ReportStatusCodeWithExtendedData(EFI_STATUS_CODE_TYPE Type, EFI_STATUS_CODE_VALUE Value,
                                            CONST VOID *ExtendedData, UINTN ExtendedDataSize) {
  if (ExtendedData == NULL && ExtendedDataSize != 0) {
    return EFI_INVALID_PARAMETER;
  }
  UINT64 Buffer[kExtendedDataBufferSize / sizeof(UINT64)];
  EFI_STATUS_CODE_DATA *Header = (EFI_STATUS_CODE_DATA *)Buffer;
  UINTN Room = sizeof(Buffer) - sizeof(EFI_STATUS_CODE_DATA);
  UINTN Size = MIN(ExtendedDataSize, Room);
  Header->HeaderSize = (UINT16)sizeof(EFI_STATUS_CODE_DATA);
  Header->Size = (UINT16)Size;
  CopyGuid(&Header->Type, &gEfiStatusCodeSpecificDataGuid);
  if (Size != 0) {
    CopyMem(Header + 1, ExtendedData, Size);
  }
  return Report(Type, Value, Header);
}
