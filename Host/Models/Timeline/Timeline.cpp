/*
 * Turns lines such as "at 2 s press power" into events and delivers them to the models that
 * declared their verbs. TimelineWords splits a line, ParseDuration reads its time, and the verb's
 * own check judges the remaining words before the event is accepted. Profile loading, profile
 * saving and Timeline::Add with a line share that one parser. An accepted event becomes a one-shot
 * scheduler timer; when it fires, Run logs the event and passes it to the owning model. The
 * timeline is itself a model, so its own verbs come back through OnTimeline the same way.
 */
#include "Timeline.h"

#include <Guid/EventGroup.h>

#include <cctype>
#include <cmath>

#include "Actor.h"
#include "GptImage.h"
#include "Ini.h"
#include "Phone.h"

namespace korsim {

namespace {

// A time unit and its length in microseconds.
struct Unit {
  const char *name;
  uint64_t us;
};
// Keep these from shortest to longest, with us first: DurationText walks from the end to find the
// largest unit that fits and falls back to us.
constexpr Unit kUnits[] = {{"us", 1}, {"ms", 1000}, {"s", 1000000}, {"min", 60000000}};

struct NamedGroup {
  const char *name;
  const EFI_GUID *guid;
};
const NamedGroup kGroups[] = {
    {"ready-to-boot", &gEfiEventReadyToBootGuid},
    {"exit-boot-services", &gEfiEventExitBootServicesGuid},
    {"end-of-dxe", &gEfiEndOfDxeEventGroupGuid},
    {"memory-map-change", &gEfiEventMemoryMapChangeGuid},
    {"virtual-address-change", &gEfiEventVirtualAddressChangeGuid},
};

// Tries the fixed names first and then reads the word as a GUID. On failure *guid is left
// unwritten.
bool GroupGuid(const std::string &word, EFI_GUID *guid) {
  for (const NamedGroup &g : kGroups) {
    if (word == g.name) {
      *guid = *g.guid;
      return true;
    }
  }
  std::optional<EFI_GUID> parsed = ParseGuid(word);
  if (parsed) *guid = *parsed;
  return parsed.has_value();
}

// The GUID found here is thrown away; the event keeps the word, and OnTimeline resolves it again
// when the event comes due.
bool CheckSignal(const std::vector<std::string> &words, std::string *error) {
  EFI_GUID guid;
  if (words.size() != 1 || !GroupGuid(words[0], &guid)) {
    *error = "signal takes one event group: a GUID, ready-to-boot, exit-boot-services, end-of-dxe, "
             "memory-map-change or virtual-address-change";
    return false;
  }
  return true;
}

bool CheckRun(const std::vector<std::string> &words, std::string *error) {
  if (words.size() != 1) {
    *error = "run takes one actor name";
    return false;
  }
  // The name is looked up while the line is read, so the actor must be registered by then.
  if (FindActorType(words[0]) == nullptr) {
    *error = "no actor named '" + words[0] + "'";
    return false;
  }
  return true;
}

std::string Joined(const std::vector<std::string> &words) {
  std::string text;
  for (const std::string &w : words) text += (text.empty() ? "" : " ") + w;
  return text;
}

// Stops at the first bad line and reports it under its line number in the profile. Events read
// before it have already been added to the settings. The cast relies on the settings having been
// made by the factory named in kTimelineModel.
bool ParseTimeline(const IniSection &section, ModelSettings &settings, ParseContext &ctx) {
  auto &timeline = static_cast<TypedSettings<TimelineSettings> &>(settings).value;
  for (const IniEntry &entry : section.entries) {
    std::string error;
    TimelineEvent event;
    if (!ParseTimelineLine(entry.value, &event, &error)) return ctx.Fail(entry.line, error);
    event.line = entry.line;
    timeline.events.push_back(std::move(event));
  }
  return true;
}

bool WriteTimeline(const ModelSettings &settings, IniWriter &out, std::string *error) {
  const auto &timeline = static_cast<const TypedSettings<TimelineSettings> &>(settings).value;
  // An empty timeline writes no section at all.
  if (timeline.events.empty()) return true;
  out.Section("timeline", "Events at virtual times: at TIME VERB WORDS... (TIME: a number and us, ms, s or min).");
  for (const TimelineEvent &event : timeline.events) {
    std::string line = TimelineLineText(event), why;
    TimelineEvent back;
    // Events can also be built in code, so each one is read back before it is written. A single
    // word "a b", for example, would come back as two words, and saving fails rather than store a
    // different event.
    if (!ParseTimelineLine(line, &back, &why) || !(back == event)) {
      *error = "timeline event '" + line + "' cannot be written: " + why;
      return false;
    }
    out.Item(line);
  }
  return true;
}

const ModelType kTimelineModel = {
    .name = "timeline",
    .order = 10000,  // after every model whose verbs it runs
    .sections = {{"timeline", SectionKind::List}},
    .settings = SettingsFactory<TimelineSettings>(),
    .parse = ParseTimeline,
    .write = WriteTimeline,
    .install = [](Phone &phone, const ModelSettings &settings) -> std::unique_ptr<Model> {
      return std::make_unique<Timeline>(phone, static_cast<const TypedSettings<TimelineSettings> &>(settings).value);
    },
    .verbs = {{"signal", "signal GROUP", CheckSignal}, {"run", "run ACTOR", CheckRun}},
};
KORSIM_REGISTER_MODEL(kTimelineModel);

}  // namespace

// A word is split when it starts with a digit and what follows its leading digits and points is
// exactly a unit name: "1.5s" gives "1.5" and "s". A GUID that starts with digits stays whole,
// since its remainder is no unit name.
std::vector<std::string> TimelineWords(const std::string &text) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) i++;
    size_t start = i;
    while (i < text.size() && text[i] != ' ' && text[i] != '\t') i++;
    // Reached when only blanks were left at the end of the text.
    if (i == start) break;
    std::string word = text.substr(start, i - start);
    size_t letter = std::isdigit(static_cast<unsigned char>(word[0])) ? word.find_first_not_of("0123456789.")
                                                                      : std::string::npos;
    bool unit = false;
    // The npos test must come first: substr throws when it starts past the end of the word, as it
    // would for a plain number.
    for (const Unit &u : kUnits) unit = unit || (letter != std::string::npos && word.substr(letter) == u.name);
    if (unit) {
      words.push_back(word.substr(0, letter));
      words.push_back(word.substr(letter));
    } else {
      words.push_back(word);
    }
  }
  return words;
}

// Works in integers so that no rounding creeps in. For "1.5 s", whole is 1, fraction 5 and scale
// 10; 5 * 1000000 / 10 gives 500000, and the result is 1500000 us. On failure neither *at nor *us
// changes.
bool ParseDuration(const std::vector<std::string> &words, size_t *at, uint64_t *us, std::string *error) {
  if (*at + 1 >= words.size()) {
    *error = "expected a time: a number and us, ms, s or min";
    return false;
  }
  const std::string &number = words[*at];
  const std::string &unitName = words[*at + 1];
  const Unit *unit = nullptr;
  for (const Unit &u : kUnits) {
    if (unitName == u.name) unit = &u;
  }
  if (unit == nullptr) {
    *error = "unknown time unit '" + unitName + "' (us, ms, s or min)";
    return false;
  }
  // Whole and fractional digits, exactly: "1.5" s is 1500000 us; a fraction finer than 1 us is refused.
  uint64_t whole = 0, fraction = 0, scale = 1;
  size_t point = number.find('.');
  std::string wholeText = number.substr(0, point);
  std::string fractionText = point == std::string::npos ? "" : number.substr(point + 1);
  // Only decimal digits pass on either side of the point. ".5" and "2." are bad because one side
  // is empty, and "1.2.3" because its fraction text is "2.3".
  bool ok = !wholeText.empty() && ini::ParseNumber(wholeText, &whole) &&
            wholeText.find_first_not_of("0123456789") == std::string::npos &&
            (point == std::string::npos || (!fractionText.empty() &&
                                            fractionText.find_first_not_of("0123456789") == std::string::npos));
  for (char c : fractionText) {
    // Leaves before a non-digit could be used as one or scale could overflow. Fractions longer
    // than 18 digits are refused just below.
    if (!ok || scale > UINT64_MAX / 10) break;
    fraction = fraction * 10 + static_cast<uint64_t>(c - '0');
    scale *= 10;
  }
  if (!ok || fractionText.size() > 18) {
    *error = "bad time '" + number + "'";
    return false;
  }
  // Keeps the whole part within half the range of uint64_t, which leaves room to add the fraction.
  if (whole > UINT64_MAX / unit->us / 2) {
    *error = "time '" + number + " " + unitName + "' is too large";
    return false;
  }
  uint64_t part = fraction * unit->us;
  // A remainder means the fraction is no whole number of microseconds: 0.0000001 s has fraction 1
  // and scale 10000000, and 1000000 does not divide by that.
  if (fraction != 0 && (part / unit->us != fraction || part % scale != 0)) {
    *error = "time '" + number + " " + unitName + "' is finer than a microsecond";
    return false;
  }
  *us = whole * unit->us + part / scale;
  *at += 2;
  return true;
}

// 90000000 us is no whole number of minutes, so it gives "90 s". Zero divides by every unit and is
// kept out of the loop, giving "0 us".
std::string DurationText(uint64_t us) {
  for (size_t i = std::size(kUnits); i-- > 1;) {
    if (us != 0 && us % kUnits[i].us == 0) return std::to_string(us / kUnits[i].us) + " " + kUnits[i].name;
  }
  return std::to_string(us) + " us";
}

// Builds the result in a local event and moves it out at the end, so a refused line leaves *event
// as it was.
bool ParseTimelineLine(const std::string &text, TimelineEvent *event, std::string *error) {
  std::vector<std::string> words = TimelineWords(text);
  if (words.empty() || words[0] != "at") {
    *error = "expected a timeline event: at TIME VERB ...";
    return false;
  }
  size_t at = 1;
  TimelineEvent e;
  if (!ParseDuration(words, &at, &e.atUs, error)) return false;
  if (at >= words.size()) {
    *error = "expected a verb after the time";
    return false;
  }
  e.verb = words[at];
  e.words.assign(words.begin() + static_cast<std::ptrdiff_t>(at + 1), words.end());
  const TimelineVerb *verb = nullptr;
  if (FindTimelineVerb(e.verb, &verb) == nullptr) {
    std::string known;
    for (const ModelType *type : RegisteredModels()) {
      for (const TimelineVerb &v : type->verbs) known += (known.empty() ? "" : ", ") + std::string(v.name);
    }
    *error = "unknown timeline verb '" + e.verb + "' (known: " + known + ")";
    return false;
  }
  std::string why;
  // A verb without a check accepts any words. The check gives the reason alone; the usage is added
  // here for every verb.
  if (verb->check != nullptr && !verb->check(e.words, &why)) {
    *error = why + " (" + verb->usage + ")";
    return false;
  }
  *event = std::move(e);
  return true;
}

std::string TimelineLineText(const TimelineEvent &event) {
  std::string text = "at " + DurationText(event.atUs) + " " + event.verb;
  if (!event.words.empty()) text += " " + Joined(event.words);
  return text;
}

Timeline::Timeline(Phone &phone, const TimelineSettings &settings) : phone_(phone) {
  for (const TimelineEvent &event : settings.events) Add(event);
}

bool Timeline::Add(const std::string &line, std::string *error) {
  TimelineEvent event;
  if (!ParseTimelineLine(line, &event, error)) return false;
  Add(event);
  return true;
}

// Does not check the event, unlike the overload that takes a line.
void Timeline::Add(const TimelineEvent &event) {
  Clock &clock = phone_.clock();
  // The timer's id is known only after the scheduler's Add returns, yet the callback needs it to
  // remove its timer. The shared pointer lets the callback see the value assigned afterwards.
  auto timer = std::make_shared<Scheduler::TimerId>();
  *timer = clock.scheduler().Add("timeline", [this, event, timer](uint64_t) {
    phone_.clock().scheduler().Remove(*timer);
    Run(event);
  });
  // Event times count from the clock's base. One that has passed is raised to the current time.
  clock.scheduler().Arm(*timer, std::max(clock.Now(), clock.Base() + clock.MicrosecondsToTicks(event.atUs)));
}

// The log shows the time at which the event ran, which is later than the time asked for if it was
// added late. An event whose verb has no owner, or whose owner this phone lacks, is logged as
// ignored and dropped.
void Timeline::Run(const TimelineEvent &event) {
  Clock &clock = phone_.clock();
  std::string entry = std::to_string(clock.TicksToMicroseconds(clock.Now() - clock.Base())) + " us: " + event.verb;
  if (!event.words.empty()) entry += " " + Joined(event.words);
  const ModelType *owner = FindTimelineVerb(event.verb);
  Model *model = owner == nullptr ? nullptr : phone_.FindModel<Model>(owner->name);
  if (model == nullptr) {
    log_.push_back(entry + " (ignored: no " + (owner == nullptr ? event.verb : owner->name) + " model)");
    return;
  }
  log_.push_back(entry);
  model->OnTimeline(event);
}

void Timeline::OnTimeline(const TimelineEvent &event) {
  if (event.verb == "signal") {
    EFI_GUID guid;
    // at(0) throws if there are no words. Parsed lines have exactly one here, but events added
    // directly must bring their own.
    if (GroupGuid(event.words.at(0), &guid)) phone_.core().SignalGroup(guid);
  } else if (event.verb == "run") {
    const ActorType *type = FindActorType(event.words.at(0));
    if (type == nullptr) return;
    // Actors run at TPL_APPLICATION: one due inside a raised TPL waits for it to come back.
    phone_.actors().At(0, type->name, type->run);
  }
}

}  // namespace korsim
