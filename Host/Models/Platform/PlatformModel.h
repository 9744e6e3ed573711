// What the earlier boot stages leave for the platform libraries on the simulated phone: the configuration keys
// of the UEFI Config Lib, the memory regions, the shared-library registry and the information block (with its
// UART log). The model fills the phone's PlatformLibs and publishes them in the HOB list.
//
// Profile sections:
//   [config]                UEFI Config Lib keys: Key = value (quote "..." to keep blanks)
//   [region NAME]           memory region left by the earlier stages: base, size, file (content beside the profile)
//   [platform]              registry, infoBlock (true/false), uartLog (initial UART log text)
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "Profile.h"

namespace korsim {

struct PlatformSettings {
  struct Region {
    std::string name;
    uint64_t base = 0;
    uint64_t size = 0;
    std::string file;  // content image beside the profile; empty: the region starts zeroed
    bool operator==(const Region &) const = default;
  };
  std::vector<std::pair<std::string, std::string>> config;
  std::vector<Region> regions;
  bool registry = true;
  bool infoBlock = true;
  std::string uartLog;

  const Region *FindRegion(const std::string &regionName) const;
  const std::string *FindConfig(const std::string &key) const;
  bool operator==(const PlatformSettings &) const = default;
};

inline PlatformSettings &PlatformOf(Profile &profile) { return profile.Settings<PlatformSettings>("platform"); }
inline const PlatformSettings &PlatformOf(const Profile &profile) {
  return profile.Settings<PlatformSettings>("platform");
}

}  // namespace korsim
