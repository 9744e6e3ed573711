// Milliseconds since boot from the free-running performance counter.
#pragma once
#include <Uefi.h>

extern UINT32 mUptimeFrequency;      // counter frequency in Hz, 0 until first use
extern UINT32 mUptimeTicksPerUs;     // frequency / 1000000
extern UINT32 mUptimeTicksPerMs;     // frequency / 1000

// Ticks divided by *Divisor (one of the two divisors above); 0 when the counter cannot be used.
UINT64 TicksToUnits(UINT64 Ticks, UINT32 *Divisor);
UINT64 BootTimeMs(VOID);
// Prints "[%8u] " with the uptime as a message of its own, at the level of the line that follows.
VOID PrintUptimePrefix(UINTN ErrorLevel);
