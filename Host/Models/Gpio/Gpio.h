// The platform's TLMM GPIO protocol on the simulated phone, with an electrical model of what the board connects to
// each pin. The profile's [gpio] section (GpioSettings) says whether the protocol is there and how pins are
// strapped; a pin it does not name is open.
//
// The model: levels are fractions of the I/O supply (0 ground, 1 supply); an input reads high from 0.5 up. Each pin
// has one capacitance that charges or discharges exponentially on the phone's virtual clock:
//   high, low        a 1 kOhm resistor to the supply or to ground, with the pad's own 10 pF
//   open             nothing but the pad's 10 pF
//   rc-ground R C    C at the pin and R from the pin to ground
//   rc-supply R C    C at the pin and R from the pin to the supply
//   rc-series R C    R from the pin to C, whose other side is grounded (the pin sees C only through R)
// The pad adds its internal pull (30 kOhm to the supply or to ground, or a keeper of the same strength towards the
// level the pin shows) while it is an input, and drives it as an ideal source while it is an output: a capacitance
// at the pin follows the driver at once, one behind a series resistor charges through it. A pin sits settled
// (as an input without pull) until its first use.
//
// The hardware-ID straps of this phone's board decode so (the letters the firmware's decoder gives them):
//   C high | A open | B low, or rc-series charging in more than 12120 us | D rc-ground or rc-supply slower than
//   12120 us | E-H rc-ground whose level falls to 0.5 within 220, 920, 3320, 12120 us | I-L rc-supply rising to
//   0.5 within those times | M-P rc-series charging to 0.5 within 220, 920, 3320, 12120 us of drive.
// A threshold is crossed R x C x ln 2 after the pin is released. A network that reaches 0.5 within the first
// 25 us of pulled samples after the pin was driven low reads as tied high or open instead.
#pragma once

#include <Uefi.h>
#include <Protocol/TlmmGpio.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "Profile.h"

namespace korsim {

class Phone;

// What the board connects to one GPIO pin.
struct GpioStrap {
  uint32_t gpio = 0;
  std::string network = "open";  // high, low, open, rc-ground, rc-supply or rc-series
  uint64_t ohms = 0;             // rc-*: the resistor
  uint64_t picofarads = 0;       // rc-*: the capacitor
  bool operator==(const GpioStrap &) const = default;
};
// The profile's [gpio] section: whether the TLMM GPIO protocol is there, and the straps.
struct GpioSettings {
  bool tlmm = true;
  std::vector<GpioStrap> straps;  // in pin order; a pin not listed is open
  bool operator==(const GpioSettings &) const = default;
};
inline GpioSettings &GpioOf(Profile &profile) { return profile.Settings<GpioSettings>("gpio"); }
inline const GpioSettings &GpioOf(const Profile &profile) { return profile.Settings<GpioSettings>("gpio"); }

enum class TlmmOp { Config, ConfigInactive, In, Out };

// One call of the protocol as the model saw it.
struct TlmmCall {
  TlmmOp op;
  uint32_t config;       // the configuration word
  uint32_t value;        // Config: Enable; Out: the level; In: what was read (0 when the call failed)
  uint64_t microseconds;  // the phone's time of the call
  EFI_STATUS status;
  bool operator==(const TlmmCall &) const = default;
};

// A strap for each hardware-ID letter 'A' to 'P', with its times well inside the letter's window.
GpioStrap StrapForLetter(uint32_t gpio, char letter);

class TlmmGpioModel {
 public:
  static constexpr double kThreshold = 0.5;
  static constexpr double kTieOhms = 1000;
  static constexpr double kPullOhms = 30000;
  static constexpr double kPadFarads = 10e-12;

  explicit TlmmGpioModel(Phone &phone, const GpioSettings &gpio);

  TLMM_GPIO_PROTOCOL *Protocol() { return &protocol_; }

  // Puts a new network on the pin (or, for "open", takes the strap away); the pin starts settled again.
  void SetStrap(const GpioStrap &strap);
  // The pin's level now (what an input without pull would see).
  double Level(uint32_t gpio);

  // Answers each call before the model acts on it: an error status makes the call fail without effect (a failed
  // read writes nothing). Unset: every call succeeds.
  std::function<EFI_STATUS(const TlmmCall &)> failWith;
  const std::vector<TlmmCall> &Calls() const { return calls_; }
  void ClearCalls() { calls_.clear(); }

  // The protocol's operations.
  EFI_STATUS Config(uint32_t config, uint32_t enable);
  EFI_STATUS ConfigInactive(uint32_t config, uint32_t enable);
  EFI_STATUS In(uint32_t config, uint32_t *value);
  EFI_STATUS Out(uint32_t config, uint32_t value);

 private:
  struct Pin {
    GpioStrap strap;
    bool output = false;
    uint32_t pull = TLMM_GPIO_NO_PULL;
    uint32_t outLevel = 0;
    double charge = 0;  // the capacitance's level
    uint64_t at = 0;    // the clock's Now() when `charge` was last brought up to date
  };

  Pin &PinOf(uint32_t gpio);
  void Settle(Pin &pin);
  // Brings the capacitance up to the present under the pin's present configuration.
  void Advance(Pin &pin);
  double PinLevel(const Pin &pin) const;
  EFI_STATUS Begin(TlmmOp op, uint32_t config, uint32_t value);

  Phone &phone_;
  TLMM_GPIO_PROTOCOL protocol_{};
  std::map<uint32_t, Pin> pins_;
  std::vector<TlmmCall> calls_;
};

// The installed model puts the protocol on a handle of its own when the profile has it.
// The phone's model; nullptr when the protocol was not installed.
TlmmGpioModel *PhoneTlmmGpio(Phone &phone);

}  // namespace korsim
