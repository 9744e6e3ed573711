/*
 * Tracks which keys are held, together with the shift bits and lock toggles, and tells listeners
 * about each change. Names are looked up in one fixed table, both when a timeline line is checked
 * and when it is played. OnTimeline turns an event into Press or Release, which update the state
 * first and then have Notify build the keystroke from it. A press with a duration adds its own
 * release to the timeline. The --press option is rewritten as a timeline line, so it follows the
 * same path.
 */
#include "Keys.h"

#include "Phone.h"
#include "Profile.h"
#include "Timeline.h"

namespace korsim {

namespace {

// Built on first use and never changed afterwards, so the pointers FindKey returns into it stay
// valid, and it is ready whenever the first caller asks.
const std::vector<KeyInfo> &KeyTable() {
  static const std::vector<KeyInfo> table = [] {
    // "back" and "esc" share SCAN_ESC, so a listener can tell them apart only by name, not by
    // keystroke. Modifiers and toggles carry no scan code or character, just their state bit.
    std::vector<KeyInfo> keys = {
        {"power", SCAN_SUSPEND, 0, 0, 0},
        {"volup", SCAN_VOLUME_UP, 0, 0, 0},
        {"voldown", SCAN_VOLUME_DOWN, 0, 0, 0},
        {"home", SCAN_HOME, 0, 0, 0},
        {"back", SCAN_ESC, 0, 0, 0},
        {"menu", SCAN_NULL, 0, EFI_MENU_KEY_PRESSED, 0},
        {"up", SCAN_UP, 0, 0, 0},
        {"down", SCAN_DOWN, 0, 0, 0},
        {"left", SCAN_LEFT, 0, 0, 0},
        {"right", SCAN_RIGHT, 0, 0, 0},
        {"pageup", SCAN_PAGE_UP, 0, 0, 0},
        {"pagedown", SCAN_PAGE_DOWN, 0, 0, 0},
        {"insert", SCAN_INSERT, 0, 0, 0},
        {"delete", SCAN_DELETE, 0, 0, 0},
        {"end", SCAN_END, 0, 0, 0},
        {"esc", SCAN_ESC, 0, 0, 0},
        {"enter", SCAN_NULL, CHAR_CARRIAGE_RETURN, 0, 0},
        {"tab", SCAN_NULL, CHAR_TAB, 0, 0},
        {"backspace", SCAN_NULL, CHAR_BACKSPACE, 0, 0},
        {"space", SCAN_NULL, u' ', 0, 0},
        {"lshift", SCAN_NULL, 0, EFI_LEFT_SHIFT_PRESSED, 0},
        {"rshift", SCAN_NULL, 0, EFI_RIGHT_SHIFT_PRESSED, 0},
        {"lctrl", SCAN_NULL, 0, EFI_LEFT_CONTROL_PRESSED, 0},
        {"rctrl", SCAN_NULL, 0, EFI_RIGHT_CONTROL_PRESSED, 0},
        {"lalt", SCAN_NULL, 0, EFI_LEFT_ALT_PRESSED, 0},
        {"ralt", SCAN_NULL, 0, EFI_RIGHT_ALT_PRESSED, 0},
        {"llogo", SCAN_NULL, 0, EFI_LEFT_LOGO_PRESSED, 0},
        {"rlogo", SCAN_NULL, 0, EFI_RIGHT_LOGO_PRESSED, 0},
        {"capslock", SCAN_NULL, 0, 0, EFI_CAPS_LOCK_ACTIVE},
        {"numlock", SCAN_NULL, 0, 0, EFI_NUM_LOCK_ACTIVE},
        {"scrolllock", SCAN_NULL, 0, 0, EFI_SCROLL_LOCK_ACTIVE},
    };
    // Relies on the function key scan codes being consecutive: i = 12 gives SCAN_F1 + 11, which is
    // SCAN_F12.
    for (int i = 1; i <= 12; i++) {
      keys.push_back({"f" + std::to_string(i), static_cast<UINT16>(SCAN_F1 + i - 1), 0, 0, 0});
    }
    // Letters are stored in lower case only. Notify makes the capital from the shift and caps
    // state.
    for (char c = 'a'; c <= 'z'; c++) keys.push_back({std::string(1, c), SCAN_NULL, static_cast<CHAR16>(c), 0, 0});
    for (char c = '0'; c <= '9'; c++) keys.push_back({std::string(1, c), SCAN_NULL, static_cast<CHAR16>(c), 0, 0});
    return keys;
  }();
  return table;
}

// Only these two affect a letter's case. shift_ also holds the control, alt, logo and menu bits,
// which must not.
constexpr UINT32 kShiftKeys = EFI_LEFT_SHIFT_PRESSED | EFI_RIGHT_SHIFT_PRESSED;

bool CheckKey(const std::vector<std::string> &words, size_t at, std::string *error) {
  if (at >= words.size()) {
    *error = "expected a key name";
    return false;
  }
  if (FindKey(words[at]) == nullptr) {
    *error = "unknown key '" + words[at] + "'";
    return false;
  }
  return true;
}

// The words start at the key, as in {"power", "for", "3", "s"}. ParseDuration moves at past the
// time, so comparing it with the size refuses trailing words.
bool CheckPress(const std::vector<std::string> &words, std::string *error) {
  if (!CheckKey(words, 0, error)) return false;
  if (words.size() == 1) return true;
  size_t at = 2;
  uint64_t us = 0;
  if (words[1] != "for" || !ParseDuration(words, &at, &us, error) || at != words.size()) {
    // Keeps a message ParseDuration has written, since it is more exact. A second word other than
    // "for" gets the general one.
    if (error->empty() || words[1] != "for") *error = "expected nothing or 'for TIME' after the key";
    return false;
  }
  return true;
}

bool CheckRelease(const std::vector<std::string> &words, std::string *error) {
  if (!CheckKey(words, 0, error)) return false;
  if (words.size() != 1) {
    *error = "release takes one key";
    return false;
  }
  return true;
}

// --press KEY@TIME: a press of KEY at TIME ("power@2s", "volup@500ms", "power@2s+3s" held 3 s) on the
// profile's timeline.
bool ApplyPress(Profile &profile, const std::string &argument, std::string *error) {
  size_t at = argument.find('@');
  if (at == std::string::npos) {
    *error = "--press takes KEY@TIME";
    return false;
  }
  std::string time = argument.substr(at + 1);
  std::string held;
  // For "2s+3s" this gives held " for 3s" and time "2s". The held part must be copied before time
  // is cut.
  if (size_t plus = time.find('+'); plus != std::string::npos) {
    held = " for " + time.substr(plus + 1);
    time.resize(plus);
  }
  TimelineEvent event;
  // Rebuilt as a profile line, for instance "at 2s press power for 3s", so the option accepts and
  // refuses just what [timeline] does.
  if (!ParseTimelineLine("at " + time + " press " + argument.substr(0, at) + held, &event, error)) {
    *error = "--press " + argument + ": " + *error;
    return false;
  }
  // Reached only after a successful parse, so a refused argument leaves the profile as it was.
  profile.Settings<TimelineSettings>("timeline").events.push_back(event);
  return true;
}

const ModelType kKeysModel = {
    .name = "keys",
    .order = 100,
    .install = [](Phone &phone, const ModelSettings &) -> std::unique_ptr<Model> {
      return std::make_unique<Keys>(phone);
    },
    .verbs = {{"press", "press KEY [for TIME]", CheckPress}, {"release", "release KEY", CheckRelease}},
    .options = {{"--press", "KEY@TIME[+HELD]",
                 "presses KEY at TIME (held for HELD), as \"at TIME press KEY\" in [timeline]; repeatable",
                 ApplyPress}},
};
KORSIM_REGISTER_MODEL(kKeysModel);

}  // namespace

// An exact, case-sensitive match. The pointer leads into the fixed table, so callers may keep it
// but do not own it.
const KeyInfo *FindKey(const std::string &name) {
  for (const KeyInfo &key : KeyTable()) {
    if (key.name == name) return &key;
  }
  return nullptr;
}

Keys::Keys(Phone &phone) : phone_(phone) {}

// A key that was never pressed has no entry and counts as up.
bool Keys::IsDown(const std::string &name) const {
  auto it = down_.find(name);
  return it != down_.end() && it->second;
}

UINT32 Keys::ShiftState() const { return EFI_SHIFT_STATE_VALID | shift_; }

// Drops every other bit, including the VALID bit, which ToggleState adds back. Listeners are not
// told of this change.
void Keys::SetToggles(EFI_KEY_TOGGLE_STATE toggles) {
  toggles_ = toggles & (EFI_CAPS_LOCK_ACTIVE | EFI_NUM_LOCK_ACTIVE | EFI_SCROLL_LOCK_ACTIVE);
}

// A repeated press is ignored, otherwise holding capslock could flip its toggle back. The state
// changes before Notify so that listeners see the result of the press.
void Keys::Press(const KeyInfo &key) {
  if (IsDown(key.name)) return;
  down_[key.name] = true;
  shift_ |= key.shiftBit;
  toggles_ ^= key.toggleBit;
  Notify(key, true);
}

void Keys::Release(const KeyInfo &key) {
  if (!IsDown(key.name)) return;
  down_[key.name] = false;
  // Left and right modifiers have separate bits, so releasing lshift keeps a held rshift in force.
  // Toggles are left alone, as they change on the press.
  shift_ &= ~key.shiftBit;
  Notify(key, false);
}

void Keys::Notify(const KeyInfo &key, bool down) {
  phone_.clock().scheduler().Progress(phone_.clock().Now());
  EFI_KEY_DATA stroke{};
  stroke.Key.ScanCode = key.scanCode;
  stroke.Key.UnicodeChar = key.unicodeChar;
  bool letter = key.unicodeChar >= u'a' && key.unicodeChar <= u'z';
  bool shifted = (shift_ & kShiftKeys) != 0;
  bool caps = (toggles_ & EFI_CAPS_LOCK_ACTIVE) != 0;
  // Shift and caps lock cancel each other: 'a' becomes 'A' with either one and stays 'a' with
  // both. Digits are not changed by shift.
  if (letter && shifted != caps) stroke.Key.UnicodeChar = static_cast<CHAR16>(key.unicodeChar - u'a' + u'A');
  stroke.KeyState.KeyShiftState = ShiftState();
  stroke.KeyState.KeyToggleState = ToggleState();
  // Iterates over a copy, so a listener may call Listen without invalidating the loop. The added
  // one hears the next change.
  auto listeners = listeners_;
  for (auto &listener : listeners) listener(key, stroke, down);
}

void Keys::OnTimeline(const TimelineEvent &event) {
  const KeyInfo *key = FindKey(event.words.at(0));
  if (key == nullptr) return;
  if (event.verb == "release") {
    Release(*key);
    return;
  }
  Press(*key);
  // In {"power", "for", "3", "s"} the time starts at index 2.
  size_t at = 2;
  uint64_t us = 0;
  std::string error;
  if (event.words.size() > 1 && ParseDuration(event.words, &at, &us, &error)) {
    // Counted from the event's own time, so 2000000 us plus 3000000 us releases at 5000000 us. If
    // the key has been released before then, Release ignores this one.
    TimelineEvent release{event.atUs + us, "release", {key->name}, event.line};
    Timeline *timeline = phone_.FindModel<Timeline>("timeline");
    if (timeline != nullptr) timeline->Add(release);
  }
}

}  // namespace korsim
