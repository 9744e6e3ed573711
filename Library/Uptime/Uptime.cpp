#include <Library/DebugLib.h>
#include <Library/TimerLib.h>
#include <Library/Uptime.h>

UINT32 mUptimeFrequency = 0;
UINT32 mUptimeTicksPerUs = 0;
UINT32 mUptimeTicksPerMs = 0;

// Only a counter that counts up at more than 1 MHz, with a frequency that fits 32 bits, is usable; until
// then every call tries again.
static BOOLEAN FillUptimeDivisors(VOID) {
  UINT64 Start = 0;
  UINT64 End = 0;
  UINT64 Frequency = GetPerformanceCounterProperties(&Start, &End);
  if (Frequency < 1000001 || Frequency > 0xFFFFFFFFULL || Start >= End) {
    return FALSE;
  }
  mUptimeFrequency = (UINT32)Frequency;
  mUptimeTicksPerUs = (UINT32)(Frequency / 1000000);
  mUptimeTicksPerMs = (UINT32)(Frequency / 1000);
  return TRUE;
}

UINT64 TicksToUnits(UINT64 Ticks, UINT32 *Divisor) {
  if (*Divisor == 0 && !FillUptimeDivisors()) {
    return 0;
  }
  return Ticks / *Divisor;
}

UINT64 BootTimeMs(VOID) { return TicksToUnits(GetPerformanceCounter(), &mUptimeTicksPerMs); }

VOID PrintUptimePrefix(UINTN ErrorLevel) { DEBUG((ErrorLevel, "[%8u] ", (UINT32)BootTimeMs())); }
