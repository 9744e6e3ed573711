// The phone's keys: one model of which keys are held, serving the timeline ("at 2 s press power for 3 s"),
// the console input and every other reader of keys (a PMIC's power key, a boot-mode check).
//
// Key names: power (reported to the console as SCAN_SUSPEND), volup, voldown, home, back (SCAN_ESC), menu, the
// keyboard's up, down, left, right, pageup, pagedown, insert, delete, end, esc, f1 to f12, enter, tab,
// backspace, space, a single letter or digit, the shift keys lshift, rshift, lctrl, rctrl, lalt, ralt, llogo,
// rlogo, and the toggles capslock, numlock and scrolllock (each press switches its toggle).
//
// Timeline verbs: "press KEY [for TIME]" (released after TIME when given) and "release KEY". korsim option:
// "--press KEY@TIME[+HELD]" adds such a press to the profile's timeline.
#pragma once

#include <Uefi.h>
#include <Protocol/SimpleTextInEx.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "Model.h"
#include "Scheduler.h"

namespace korsim {

class Phone;

struct KeyInfo {
  std::string name;
  UINT16 scanCode;     // SCAN_NULL for a key with a character
  CHAR16 unicodeChar;  // the unshifted character, 0 for none
  UINT32 shiftBit;     // a shift key: its KeyShiftState bit
  UINT8 toggleBit;     // a toggle key: its KeyToggleState bit
};

// The key of that name, nullptr when there is none.
const KeyInfo *FindKey(const std::string &name);

class Keys : public Model {
 public:
  explicit Keys(Phone &phone);

  // A key goes down or up; a key already in that position does nothing.
  void Press(const KeyInfo &key);
  void Release(const KeyInfo &key);
  bool IsDown(const std::string &name) const;
  // KeyShiftState and KeyToggleState now, their VALID bits set.
  UINT32 ShiftState() const;
  EFI_KEY_TOGGLE_STATE ToggleState() const { return static_cast<EFI_KEY_TOGGLE_STATE>(EFI_TOGGLE_STATE_VALID | toggles_); }
  // Sets the toggles (caps, num and scroll lock bits).
  void SetToggles(EFI_KEY_TOGGLE_STATE toggles);

  // A key went down or up: the key, the keystroke it makes (the character shifted and the state after the
  // change) and whether it went down.
  using Listener = std::function<void(const KeyInfo &key, const EFI_KEY_DATA &stroke, bool down)>;
  void Listen(Listener listener) { listeners_.push_back(std::move(listener)); }

  void OnTimeline(const TimelineEvent &event) override;

 private:
  void Notify(const KeyInfo &key, bool down);
  Phone &phone_;
  std::map<std::string, bool> down_;
  UINT32 shift_ = 0;
  EFI_KEY_TOGGLE_STATE toggles_ = 0;
  std::vector<Listener> listeners_;
};

}  // namespace korsim
