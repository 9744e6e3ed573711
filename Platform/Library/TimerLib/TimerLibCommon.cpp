// Delays and conversions common to both back ends of the performance counter.
#include <Library/TimerLib.h>
#include "TimerLibInternal.h"

// Converts between ticks and time through the back end's frequency, with 128-bit products so that
// the multiplication cannot overflow.
UINT64 GetTimeInNanoSecond(UINT64 Ticks) {
  UINT64 Frequency = GetPerformanceCounterProperties(NULL, NULL);
  if (Frequency == 0) {
    return 0;
  }
  return (UINT64)(((unsigned __int128)Ticks * 1000000000u) / Frequency);
}

UINTN MicroSecondDelay(UINTN MicroSeconds) {
  UINT64 Frequency = GetPerformanceCounterProperties(NULL, NULL);
  // Rounds up so that the wait is not short: 1 microsecond at 19200000 Hz is 19.2 ticks, so 20 are
  // waited.
  TimerWaitTicks((UINT64)(((unsigned __int128)MicroSeconds * Frequency + 999999u) / 1000000u));
  return MicroSeconds;
}

UINTN NanoSecondDelay(UINTN NanoSeconds) {
  UINT64 Frequency = GetPerformanceCounterProperties(NULL, NULL);
  TimerWaitTicks((UINT64)(((unsigned __int128)NanoSeconds * Frequency + 999999999u) / 1000000000u));
  return NanoSeconds;
}
