// Messages of the hardware-ID service: each line at error level, after the "[%8u] " uptime prefix.
#pragma once
#include <Library/DebugLib.h>
#include <Library/Uptime.h>

#define HWID_ERROR(...)                   \
  do {                                    \
    PrintUptimePrefix(DEBUG_ERROR);       \
    DEBUG((DEBUG_ERROR, __VA_ARGS__));    \
  } while (FALSE)
