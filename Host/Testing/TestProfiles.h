// Device profiles that tests start from.
#pragma once

#include "Profile.h"

namespace korsim::testing {

// The built-in default phone with nothing to dispatch: the test starts the images it needs itself.
inline Profile BarePhone() {
  Profile profile = Profile::BuiltinDefault();
  profile.dispatch.clear();
  return profile;
}

}  // namespace korsim::testing
