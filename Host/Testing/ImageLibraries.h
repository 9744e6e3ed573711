// For tests that link image libraries straight into the test program: points those libraries' globals
// (gBS, gST, gRT, the HOB list, gDS) at the running phone, as an image's entry code would.
#pragma once

#include <memory>

#include "Phone.h"

namespace korsim::testing {

void BindImageLibraries(Phone &phone);

// A new phone with the image libraries of the test program bound to it.
inline std::unique_ptr<Phone> StartBoundPhone(const Profile &profile) {
  auto phone = std::make_unique<Phone>(profile);
  BindImageLibraries(*phone);
  return phone;
}

}  // namespace korsim::testing
