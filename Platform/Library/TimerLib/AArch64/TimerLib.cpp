// Performance counter, AArch64 back end: the generic timer's physical count.
#include <Library/TimerLib.h>
#include "../TimerLibInternal.h"

// Waits by polling the counter itself, so a delay needs no timer interrupt or event.
UINT64 GetPerformanceCounter(VOID) {
  UINT64 Count;
  // Without the isb the processor could read the counter ahead of earlier instructions.
  __asm__ volatile("isb; mrs %0, cntpct_el0" : "=r"(Count)::"memory");
  return Count;
}

UINT64 GetPerformanceCounterProperties(UINT64 *StartValue, UINT64 *EndValue) {
  UINT64 Frequency;
  __asm__ volatile("mrs %0, cntfrq_el0" : "=r"(Frequency));
  if (StartValue != NULL) {
    *StartValue = 0;
  }
  if (EndValue != NULL) {
    *EndValue = MAX_UINT64;
  }
  return Frequency;
}

VOID TimerWaitTicks(UINT64 Ticks) {
  UINT64 Start = GetPerformanceCounter();
  // Unsigned subtraction keeps the elapsed count right even across a wrap.
  while (GetPerformanceCounter() - Start < Ticks) {
  }
}
