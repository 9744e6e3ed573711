// The phone's DDR: the ranges of physical memory the memory services hand out (Memory.h). A profile without a
// [ddr NAME] section has the built-in phone's 1 GiB (kDefaultDdr); a profile that names ranges has only those.
//
// Profile sections:
//   [ddr NAME]   base, size: a range of DDR, whole 4 KiB pages, none overlapping another
#pragma once

#include <string>
#include <vector>

#include "Memory.h"
#include "Profile.h"

namespace korsim {

struct DdrSettings {
  struct Range {
    std::string name;
    uint64_t base = 0;
    uint64_t size = 0;
    bool operator==(const Range &) const = default;
  };
  std::vector<Range> ranges = {{"main", kDefaultDdr.base, kDefaultDdr.size}};
  bool named = false;  // the profile named its ranges (the first [ddr] section replaces the built-in one)
  bool operator==(const DdrSettings &o) const { return ranges == o.ranges; }
};

inline const DdrSettings &DdrOf(const Profile &profile) { return profile.Settings<DdrSettings>("ddr"); }
inline DdrSettings &DdrOf(Profile &profile) { return profile.Settings<DdrSettings>("ddr"); }

// The DDR ranges of the profile, for the phone's Memory.
inline std::vector<DdrRange> DdrRanges(const Profile &profile) {
  std::vector<DdrRange> ranges;
  for (const DdrSettings::Range &r : DdrOf(profile).ranges) ranges.push_back(DdrRange{r.base, r.size});
  return ranges;
}

}  // namespace korsim
