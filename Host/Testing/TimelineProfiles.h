// Device profiles with a timeline, for tests of what models do at virtual times.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TestProfiles.h"
#include "Timeline.h"

namespace korsim::testing {

// The bare phone with a timeline (lines as the profile's [timeline] has them); a bad line fails the test.
inline Profile WithTimeline(const std::vector<std::string> &lines) {
  Profile profile = BarePhone();
  auto &timeline = profile.Settings<TimelineSettings>("timeline");
  for (const std::string &line : lines) {
    TimelineEvent event;
    std::string error;
    if (ParseTimelineLine(line, &event, &error)) {
      timeline.events.push_back(event);
    } else {
      ADD_FAILURE() << line << ": " << error;
    }
  }
  return profile;
}

}  // namespace korsim::testing
