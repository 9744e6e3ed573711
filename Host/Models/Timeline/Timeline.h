// The timeline: events at virtual times that the device models act on, scripted in the profile's [timeline]
// section (and by tests). One line an event:
//
//   at TIME VERB WORDS...       TIME is a number (a fraction allowed) and a unit: us, ms, s or min ("2 s",
//                               "1.5s", "250 ms"), counted from power-on
//
// The verb belongs to the model that declared it (ModelType::verbs), which checks the words when the profile
// is read and acts when the event comes due; each event is a scheduler timer. The timeline's own verbs:
//
//   signal GROUP                signals an event group: a GUID, or ready-to-boot, exit-boot-services,
//                               end-of-dxe, memory-map-change, virtual-address-change
//   run ACTOR                   runs a registered actor (Actor.h)
//
// e.g. "at 2 s press power for 3 s", "at 500 ms signal end-of-dxe", "at 4 s run bootflags".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Model.h"

namespace korsim {

struct TimelineSettings {
  std::vector<TimelineEvent> events;  // in the profile's order
  bool operator==(const TimelineSettings &) const = default;
};

// Splits a line into words at blanks; a number with a time unit stuck to it is two words ("2s" reads as "2 s").
std::vector<std::string> TimelineWords(const std::string &text);
// Reads a duration ("3 s", "1.5 ms") from words[*at], words[*at + 1] and moves *at past it; false with *error.
bool ParseDuration(const std::vector<std::string> &words, size_t *at, uint64_t *us, std::string *error);
// A duration in the largest unit that keeps it whole: "3 s", "250 ms", "7 us".
std::string DurationText(uint64_t us);
// Reads "at TIME VERB WORDS..." and checks the words with the verb's owner; false with *error.
bool ParseTimelineLine(const std::string &text, TimelineEvent *event, std::string *error);
// The line that reads back as `event`.
std::string TimelineLineText(const TimelineEvent &event);

class Phone;

class Timeline : public Model {
 public:
  Timeline(Phone &phone, const TimelineSettings &settings);
  // Adds an event (a test's script); it runs when virtual time reaches it, at once when that time is past.
  bool Add(const std::string &line, std::string *error);
  void Add(const TimelineEvent &event);
  // Every event that ran, in order: "<us> us: <verb> <words>" ("ignored" added when no model took it).
  const std::vector<std::string> &Log() const { return log_; }

  void OnTimeline(const TimelineEvent &event) override;

 private:
  void Run(const TimelineEvent &event);
  Phone &phone_;
  std::vector<std::string> log_;
};

}  // namespace korsim
