// The platform's eMMC boot-indicator protocol on the simulated phone (EmmcIndicator.cpp).
#pragma once

#include "Profile.h"

namespace korsim {

struct EmmcIndicatorSettings {
  bool present = false;
  bool operator==(const EmmcIndicatorSettings &) const = default;
};
inline bool &EmmcIndicatorOf(Profile &profile) {
  return profile.Settings<EmmcIndicatorSettings>("emmcindicator").present;
}

}  // namespace korsim
