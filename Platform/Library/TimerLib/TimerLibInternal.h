#pragma once
#include <Uefi/UefiBaseType.h>

// Busy-waits until the counter has moved on by Ticks.
VOID TimerWaitTicks(UINT64 Ticks);
