// The preloaded HWID table of this build: the boards that exist, in ascending (product, hwid) order.
#include "hwid.h"

// Holds the built-in board records in one writable array ended by an all-zero row; hwid_register
// checks and clears rows in place, so a new row must go in at its ascending slot.
static HwIdRecord mPlatformHwIdTable[] = {
    {'A', 'A', 1, "EVT1", "tovra"},  {'E', 'A', 1, "EVT1", "sarni"},  {'E', 'B', 2, "EVT2", "sarni"},
    {'E', 'C', 1, "EVT3", "sarni"},  {'J', 'A', 1, "EVT1", "plova"},  {'J', 'B', 2, "EVT1", "plova"},
    {'J', 'C', 1, "EVT2", "plova"},  {'J', 'D', 2, "EVT2", "plova"},  {'J', 'E', 1, "DVT1", "plova"},
    {'J', 'F', 2, "DVT1", "plova"},  {'J', 'G', 1, "DVT2", "plova"},  {'J', 'H', 2, "DVT2", "plova"},
    {'J', 'I', 1, "PVT", "plova"},   {'J', 'J', 2, "PVT", "plova"},   {'K', 'A', 1, "EVT1", "kestra"},
    {'K', 'B', 1, "EVT2", "kestra"}, {'K', 'C', 2, "EVT2", "kestra"}, {'K', 'D', 1, "DVT1", "kestra"},
    {'K', 'E', 2, "DVT1", "kestra"}, {'K', 'F', 1, "DVT2", "kestra"}, {'K', 'G', 2, "DVT2", "kestra"},
    {'K', 'H', 1, "PVT", "kestra"},  {'K', 'I', 2, "PVT", "kestra"},  {'K', 'J', 1, "EVT3", "kestra"},
    {0, 0, 0, "", ""},  // end marker
};

// Hands out the array itself, not a copy, so changes made through the pointer stay. Slots run from
// 0, ('A', 'A'), to 169, ('K', 'J').
HwIdRecord *get_platform_hwid_table(VOID) { return mPlatformHwIdTable; }
