// For tests that link image libraries straight into the test program: points those libraries' globals
// (gBS, gST, gRT, the HOB list, gDS) at the running phone, as an image's entry code would.
#pragma once

#include "Phone.h"

namespace korsim::testing {

void BindImageLibraries(Phone &phone);

}  // namespace korsim::testing
