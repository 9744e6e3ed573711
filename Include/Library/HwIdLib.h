// Client of HwIdProtocol: binds the protocol in its constructor (a missing protocol stops the image, since
// constructor results are asserted) and forwards the questions the boot drivers ask about the hardware.
#pragma once
#include <Uefi.h>
#include <Protocol/HwId.h>

// The bound interface.
extern HwIdProtocol *gHwIdProt;

// Locates HwIdProtocol into gHwIdProt: EFI_NOT_FOUND (with a message) when it is missing; a lookup that
// succeeds without an interface stops at the assertion "gHwIdProt".
EFI_STATUS HwIdLibConstructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
// The product name in the provider's static buffer (empty when nothing is known).
CHAR8 *HwIdGetProductName(VOID);
// The hardware-revision number, 0 when unknown.
UINT32 HwIdGetHwRevNumber(VOID);
// The radio override text in the provider's static buffer, or NULL.
CHAR8 *HwIdGetRadioOverride(VOID);
