// Performance counter, host back end: the simulated phone's virtual clock, which moves only while code waits.
#include <Library/HostCpuHooks.h>
#include <Library/TimerLib.h>
#include "../TimerLibInternal.h"

UINT64 GetPerformanceCounter(VOID) { return HostCpuReadCounter(); }

UINT64 GetPerformanceCounterProperties(UINT64 *StartValue, UINT64 *EndValue) {
  UINT64 Start = 0;
  UINT64 End = 0;
  UINT64 Frequency = HostCpuCounterProperties(&Start, &End);
  if (StartValue != NULL) {
    *StartValue = Start;
  }
  if (EndValue != NULL) {
    *EndValue = End;
  }
  return Frequency;
}

VOID TimerWaitTicks(UINT64 Ticks) { HostCpuWaitTicks(Ticks); }
