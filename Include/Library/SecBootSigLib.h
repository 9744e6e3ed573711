// Secure-boot signals: each operation creates an event in its group (Guid/SecBootSignals.h), signals it and
// closes it. The first step that fails is reported at the error level and its status returned.
#pragma once
#include <Uefi.h>

EFI_STATUS SetSecBootRegSignal(VOID);
EFI_STATUS SetMeasureBootRegSignal(VOID);
EFI_STATUS SetMeasureBootStartSignal(VOID);
