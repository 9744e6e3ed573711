// TimerLib: the free-running performance counter and busy-wait delays.
#pragma once
#include <Uefi/UefiBaseType.h>

UINTN MicroSecondDelay(UINTN MicroSeconds);
UINTN NanoSecondDelay(UINTN NanoSeconds);
UINT64 GetPerformanceCounter(VOID);
// Returns the counter frequency in Hz; StartValue and EndValue (each optional) receive the first and last value.
UINT64 GetPerformanceCounterProperties(UINT64 *StartValue, UINT64 *EndValue);
UINT64 GetTimeInNanoSecond(UINT64 Ticks);
