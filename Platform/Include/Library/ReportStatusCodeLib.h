// ReportStatusCodeLib: status codes through the status-code runtime protocol.
#pragma once
#include <Uefi.h>
#include <Protocol/StatusCode.h>

#define REPORT_STATUS_CODE_PROPERTY_PROGRESS_CODE_ENABLED 0x00000001
#define REPORT_STATUS_CODE_PROPERTY_ERROR_CODE_ENABLED 0x00000002
#define REPORT_STATUS_CODE_PROPERTY_DEBUG_CODE_ENABLED 0x00000004

BOOLEAN ReportErrorCodeEnabled(VOID);
BOOLEAN ReportProgressCodeEnabled(VOID);
BOOLEAN ReportDebugCodeEnabled(VOID);
// Reports the code when its type is enabled; EFI_UNSUPPORTED when it is not or no status-code protocol exists.
EFI_STATUS ReportStatusCode(EFI_STATUS_CODE_TYPE Type, EFI_STATUS_CODE_VALUE Value);
EFI_STATUS ReportStatusCodeWithExtendedData(EFI_STATUS_CODE_TYPE Type, EFI_STATUS_CODE_VALUE Value,
                                            CONST VOID *ExtendedData, UINTN ExtendedDataSize);
