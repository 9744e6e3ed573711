/*
 * Simulates the TLMM GPIO protocol, with each pin's external network modelled as a resistor and a
 * capacitance that charge over time. The protocol's C functions find the model through the running
 * phone, and each pin is brought up to date only when a call touches it. Config and Out change how
 * a pin is driven, and In compares its level with a threshold, so software that times a charge
 * sees the delay its strap would give. Levels are fractions of the supply, from 0 to 1. The rest
 * reads and writes the [gpio] section that names the straps.
 */
#include "Gpio.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>

#include "Phone.h"

namespace korsim {

namespace {

// The installed model: the protocol's C entry points reach it through the running phone.
class GpioModel : public Model {
 public:
  // Both members are initialised before the body runs, so the protocol is already filled in when
  // it is published, and the null handle asks for a new one.
  GpioModel(Phone &phone, const GpioSettings &settings) : tlmm(phone, settings) {
    phone.core().InstallProtocolInterface(&handle, gTlmmGpioProtocolGuid, tlmm.Protocol());
  }
  TlmmGpioModel tlmm;
  EFI_HANDLE handle = nullptr;
};

// Needs a running phone with the gpio model installed; neither pointer is tested here.
TlmmGpioModel &Tlmm() { return *PhoneTlmmGpio(*Phone::Current()); }

// A read an image makes is a poll: it costs time (Scheduler.h), charged once it has been answered. A call that
// sets the pins up or drives them changes what a read sees: progress, like an MMIO write.
EFI_STATUS Charged(EFI_STATUS status, const char *what) {
  Phone::Current()->clock().Charge(Scheduler::Poll::ProtocolCall, what);
  return status;
}
EFI_STATUS Changed(EFI_STATUS status, const char *) {
  Clock &clock = Phone::Current()->clock();
  clock.scheduler().Progress(clock.Now());
  return status;
}

EFI_STATUS TlmmConfig(UINT32 config, UINT32 enable) {
  return Changed(Tlmm().Config(config, enable), "TLMM GPIO Config");
}
EFI_STATUS TlmmConfigInactive(UINT32 config, UINT32 enable) {
  return Changed(Tlmm().ConfigInactive(config, enable), "TLMM GPIO ConfigInactive");
}
// The pin is read while the argument is evaluated, before the charge. A polling loop therefore
// sees the time it spent only at its next read.
EFI_STATUS TlmmIn(UINT32 config, UINT32 *value) { return Charged(Tlmm().In(config, value), "TLMM GPIO In"); }
EFI_STATUS TlmmOut(UINT32 config, UINT32 value) { return Changed(Tlmm().Out(config, value), "TLMM GPIO Out"); }

bool IsSeries(const GpioStrap &s) { return s.network == "rc-series"; }
// rfind with position 0 can match only at the start, so this is a prefix test; the three rc
// networks pass it.
bool HasRc(const GpioStrap &s) { return s.network.rfind("rc-", 0) == 0; }

}  // namespace

GpioStrap StrapForLetter(uint32_t gpio, char letter) {
  struct Row {
    char letter;
    const char *network;
    uint64_t ohms;
    uint64_t picofarads;
  };
  // Each time (R x C x ln 2) lies well inside its window: 104, 471, 2287 and 6931 us; D's is 69 ms.
  static const Row kRows[] = {
      {'A', "open", 0, 0},
      {'B', "low", 0, 0},
      {'C', "high", 0, 0},
      {'D', "rc-ground", 10000, 10000000},
      {'E', "rc-ground", 10000, 15000},
      {'F', "rc-ground", 10000, 68000},
      {'G', "rc-ground", 10000, 330000},
      {'H', "rc-ground", 10000, 1000000},
      {'I', "rc-supply", 10000, 15000},
      {'J', "rc-supply", 10000, 68000},
      {'K', "rc-supply", 10000, 330000},
      {'L', "rc-supply", 10000, 1000000},
      {'M', "rc-series", 1000, 150000},
      {'N', "rc-series", 1000, 680000},
      {'O', "rc-series", 1000, 3300000},
      {'P', "rc-series", 1000, 10000000},
  };
  for (const Row &r : kRows) {
    if (r.letter == letter) return GpioStrap{gpio, r.network, r.ohms, r.picofarads};
  }
  throw std::invalid_argument(std::string("no strap gives the letter ") + letter);
}

TlmmGpioModel::TlmmGpioModel(Phone &phone, const GpioSettings &gpio) : phone_(phone) {
  // The entry points are plain functions without an object pointer, which is why they must look
  // the model up.
  protocol_ = {TLMM_GPIO_PROTOCOL_REVISION, TlmmConfig, TlmmConfigInactive, TlmmIn, TlmmOut};
  for (const GpioStrap &strap : gpio.straps) SetStrap(strap);
}

// Replaces a strap and resets the pin: direction, pull and charge start again from the settled
// state. If a GPIO is given twice, the later strap wins.
void TlmmGpioModel::SetStrap(const GpioStrap &strap) {
  Pin &pin = pins_[strap.gpio];
  pin.strap = strap;
  Settle(pin);
}

double TlmmGpioModel::Level(uint32_t gpio) {
  Pin &pin = PinOf(gpio);
  Advance(pin);
  return PinLevel(pin);
}

// A pin the profile does not name comes into being at first use, as an open pin without charge.
TlmmGpioModel::Pin &TlmmGpioModel::PinOf(uint32_t gpio) {
  auto it = pins_.find(gpio);
  if (it != pins_.end()) return it->second;
  Pin &pin = pins_[gpio];
  pin.strap = GpioStrap{gpio, "open", 0, 0};
  Settle(pin);
  return pin;
}

// An input without pull, long left alone: a capacitance tied to the supply is full, every other one empty.
void TlmmGpioModel::Settle(Pin &pin) {
  pin.output = false;
  pin.pull = TLMM_GPIO_NO_PULL;
  pin.outLevel = 0;
  const std::string &n = pin.strap.network;
  pin.charge = n == "high" || n == "rc-supply" ? 1.0 : 0.0;
  pin.at = phone_.clock().Now();
}

// Moves the charge from the time in pin.at to now, using the direction, pull and level the pin has
// at the moment of the call. Callers must therefore run it before they change any of these, or the
// time already passed would be computed with the new setup.
void TlmmGpioModel::Advance(Pin &pin) {
  uint64_t now = phone_.clock().Now();
  double seconds = static_cast<double>(now - pin.at) / static_cast<double>(phone_.clock().Frequency());
  pin.at = now;
  const GpioStrap &s = pin.strap;
  double resistor = static_cast<double>(s.ohms);
  // Without an RC network only the small capacitance of the pad is left to charge.
  double farads = HasRc(s) ? static_cast<double>(s.picofarads) * 1e-12 : kPadFarads;
  // A keeper holds the side the pin is on, so its target is taken from the level before this step.
  double keeperTarget = PinLevel(pin) >= kThreshold ? 1.0 : 0.0;
  double conductance = 0;
  double target = 0;
  // With neither output nor pull the conductance stays 0 and the capacitance keeps its charge.
  if (IsSeries(s)) {
    // The capacitance sees one path: its resistor, then whatever holds the pin.
    if (pin.output) {
      conductance = 1 / resistor;
      target = pin.outLevel;
    } else if (pin.pull != TLMM_GPIO_NO_PULL) {
      // The current passes through both resistors in turn, so they add up.
      conductance = 1 / (resistor + kPullOhms);
      target = pin.pull == TLMM_GPIO_PULL_UP ? 1.0 : pin.pull == TLMM_GPIO_PULL_DOWN ? 0.0 : keeperTarget;
    }
  } else {
    if (pin.output) {
      // Here the capacitance sits directly at the pin and takes the driven level at once, even
      // when no time has passed.
      pin.charge = pin.outLevel;
      return;
    }
    // Several resistors may meet at the pin. It settles at the mean of their levels weighted by
    // conductance: two equal resistors, one to 1 and one to 0, give 0.5.
    double weighted = 0;
    auto add = [&](double ohms, double level) {
      conductance += 1 / ohms;
      weighted += level / ohms;
    };
    if (s.network == "high") add(kTieOhms, 1);
    if (s.network == "low") add(kTieOhms, 0);
    if (s.network == "rc-ground") add(resistor, 0);
    if (s.network == "rc-supply") add(resistor, 1);
    if (pin.pull == TLMM_GPIO_PULL_UP) add(kPullOhms, 1);
    if (pin.pull == TLMM_GPIO_PULL_DOWN) add(kPullOhms, 0);
    if (pin.pull == TLMM_GPIO_KEEPER) add(kPullOhms, keeperTarget);
    if (conductance > 0) target = weighted / conductance;
  }
  // Without a path or without elapsed time the charge stays as it is; pin.at has already moved to
  // now.
  if (conductance <= 0 || seconds <= 0) return;
  // Exponential approach with time constant C / conductance. For rc-ground with 10 k and 15000 pF
  // and no pull it is 150 us, so a full charge falls to one half after about 104 us.
  pin.charge = target + (pin.charge - target) * std::exp(-seconds * conductance / farads);
}

// The level at the pin itself. In a series network it differs from the charge, because the
// capacitance lies behind the resistor; without a pull no current flows and the two are equal.
double TlmmGpioModel::PinLevel(const Pin &pin) const {
  if (pin.output) return pin.outLevel;
  if (!IsSeries(pin.strap) || pin.pull == TLMM_GPIO_NO_PULL) return pin.charge;
  // A pull and the series resistor divide between the pull's rail and the capacitance.
  double rail = pin.pull == TLMM_GPIO_PULL_UP     ? 1.0
                : pin.pull == TLMM_GPIO_PULL_DOWN ? 0.0
                : (pin.charge >= kThreshold ? 1.0 : 0.0);
  double resistor = static_cast<double>(pin.strap.ohms);
  // With an empty capacitance and a pull-up, the pin stands at R / (R + pull) at once, then rises
  // with the charge.
  return pin.charge + (rail - pin.charge) * resistor / (resistor + kPullOhms);
}

// Logs each protocol call before it has any effect. failWith sees the call first and may choose
// its status; on an error the callers return without touching the pin, but the call stays in the
// log.
EFI_STATUS TlmmGpioModel::Begin(TlmmOp op, uint32_t config, uint32_t value) {
  Clock &clock = phone_.clock();
  TlmmCall call{op, config, value, clock.TicksToMicroseconds(clock.Now() - clock.Base()), EFI_SUCCESS};
  if (failWith) call.status = failWith(call);
  calls_.push_back(call);
  return call.status;
}

EFI_STATUS TlmmGpioModel::Config(uint32_t config, uint32_t enable) {
  EFI_STATUS status = Begin(TlmmOp::Config, config, enable);
  if (EFI_ERROR(status)) return status;
  Pin &pin = PinOf(TLMM_GPIO_NUMBER(config));
  // Accounts for the time up to now under the old setup.
  Advance(pin);
  if (enable == TLMM_GPIO_DISABLE) {
    pin.output = false;
    pin.pull = TLMM_GPIO_NO_PULL;
    return EFI_SUCCESS;
  }
  pin.output = (config & TLMM_GPIO_OUTPUT) != 0;
  pin.pull = TLMM_GPIO_PULL(config);
  // Without the preset flag the pin drives the level it last had, from Out or an earlier preset,
  // or 0 if there was none.
  if (pin.output && (config & TLMM_GPIO_OUTPUT_PRESET) != 0) {
    pin.outLevel = (config & TLMM_GPIO_OUTPUT_HIGH) != 0 ? 1 : 0;
  }
  Advance(pin);  // a driven capacitance at the pin follows at once
  return EFI_SUCCESS;
}

// Logged and open to failWith like the others, but it leaves the pins unchanged.
EFI_STATUS TlmmGpioModel::ConfigInactive(uint32_t config, uint32_t enable) {
  return Begin(TlmmOp::ConfigInactive, config, enable);
}

EFI_STATUS TlmmGpioModel::In(uint32_t config, uint32_t *value) {
  EFI_STATUS status = Begin(TlmmOp::In, config, 0);
  if (EFI_ERROR(status)) return status;
  // Tested after Begin so that the call is in the log; its entry is then given the real status.
  if (value == nullptr) {
    calls_.back().status = EFI_INVALID_PARAMETER;
    return EFI_INVALID_PARAMETER;
  }
  Pin &pin = PinOf(TLMM_GPIO_NUMBER(config));
  Advance(pin);
  *value = PinLevel(pin) >= kThreshold ? 1 : 0;
  // Begin logged 0, since the level was not known yet.
  calls_.back().value = *value;
  return EFI_SUCCESS;
}

EFI_STATUS TlmmGpioModel::Out(uint32_t config, uint32_t value) {
  EFI_STATUS status = Begin(TlmmOp::Out, config, value);
  if (EFI_ERROR(status)) return status;
  Pin &pin = PinOf(TLMM_GPIO_NUMBER(config));
  Advance(pin);
  // Stored even while the pin is an input, where it takes effect once Config makes the pin an
  // output without a preset.
  pin.outLevel = value != 0 ? 1 : 0;
  // Makes a capacitance directly at a driven pin follow now. One behind a series resistor moves
  // only as time passes.
  Advance(pin);
  return EFI_SUCCESS;
}

// Null when the phone has no gpio model, as with tlmm = false. The pointer belongs to that model.
TlmmGpioModel *PhoneTlmmGpio(Phone &phone) {
  GpioModel *model = phone.FindModel<GpioModel>("gpio");
  return model != nullptr ? &model->tlmm : nullptr;
}

// ---- The profile's [gpio] section: "tlmm = true|false" and one "N = network [R C]" line a pin ----

namespace {

// A whole number of units from a decimal number (an optional fraction) and a suffix that scales it by 10^power.
bool ParseScaled(const std::string &text, const std::pair<char, int> *suffixes, size_t count, int plainPower,
                 uint64_t *value) {
  // Collects the digits as one integer and lets each digit after the point take one from the power
  // of ten. "3.3k" gives 33 with power 3 - 1 = 2, so 3300.
  size_t end = text.size();
  int power = plainPower;
  for (size_t i = 0; i < count && end > 0; i++) {
    if (text[end - 1] == suffixes[i].first) {
      power = suffixes[i].second;
      end--;
      break;
    }
  }
  uint64_t mantissa = 0;
  int fraction = -1;  // digits after the point, -1 while there is none
  size_t digits = 0;
  for (size_t i = 0; i < end; i++) {
    char c = text[i];
    // A second point fails this test and is then refused as a character that is not a digit.
    if (c == '.' && fraction < 0) {
      fraction = 0;
      continue;
    }
    // The bound leaves room for the multiplication and the largest next digit.
    if (c < '0' || c > '9' || mantissa > (UINT64_MAX - 9) / 10) return false;
    mantissa = mantissa * 10 + static_cast<uint64_t>(c - '0');
    digits++;
    if (fraction >= 0) fraction++;
  }
  int scale = power - (fraction < 0 ? 0 : fraction);
  // A negative scale means more decimals than the suffix can absorb: "1.5" ohms would not be
  // whole.
  if (digits == 0 || scale < 0) return false;
  for (int i = 0; i < scale; i++) {
    if (mantissa > UINT64_MAX / 10) return false;
    mantissa *= 10;
  }
  *value = mantissa;
  // Zero is refused because Advance divides by both values.
  return mantissa != 0;
}

constexpr std::pair<char, int> kOhmSuffixes[] = {{'k', 3}, {'M', 6}};
constexpr std::pair<char, int> kFaradSuffixes[] = {{'p', 0}, {'n', 3}, {'u', 6}};  // in picofarads

// Picks the largest unit that divides the value evenly, so the text loses nothing: 330000 pF
// becomes "330n", but 3300 ohms stays "3300".
std::string WithSuffix(uint64_t value, const char *const *suffixes) {
  for (int i = 2; i >= 1; i--) {
    uint64_t unit = i == 2 ? 1000000 : 1000;
    if (value % unit == 0) return std::to_string(value / unit) + suffixes[i];
  }
  return std::to_string(value) + suffixes[0];
}

std::string StrapText(const GpioStrap &s) {
  static const char *const kOhmNames[] = {"", "k", "M"};
  static const char *const kFaradNames[] = {"p", "n", "u"};
  if (s.network.rfind("rc-", 0) != 0) return s.network;
  return s.network + " " + WithSuffix(s.ohms, kOhmNames) + " " + WithSuffix(s.picofarads, kFaradNames);
}

bool Parse(const IniSection &section, ModelSettings &any, ParseContext &ctx) {
  GpioSettings &gpio = static_cast<TypedSettings<GpioSettings> &>(any).value;
  for (const IniEntry &e : section.entries) {
    if (e.key == "tlmm") {
      if (!ini::ParseBool(e.value, &gpio.tlmm)) return ctx.Fail(e.line, "expected true or false for tlmm");
      continue;
    }
    uint64_t number = 0;
    // The check for digits comes first because ParseNumber also takes hexadecimal, which is not
    // wanted as a pin name.
    if (e.key.find_first_not_of("0123456789") != std::string::npos || !ini::ParseNumber(e.key, &number) ||
        number > TLMM_GPIO_NUMBER_MASK) {
      return ctx.Fail(e.line, "expected tlmm or a GPIO number 0 to 1023, not '" + e.key + "'");
    }
    std::istringstream words(e.value);
    GpioStrap strap;
    strap.gpio = static_cast<uint32_t>(number);
    std::string ohms, farads, extra;
    // Missing words leave their strings empty, and a fourth word is read only to detect one too
    // many.
    words >> strap.network >> ohms >> farads >> extra;
    bool rc = strap.network == "rc-ground" || strap.network == "rc-supply" || strap.network == "rc-series";
    if (!rc && strap.network != "high" && strap.network != "low" && strap.network != "open") {
      return ctx.Fail(e.line, "GPIO " + e.key + ": network must be high, low, open, rc-ground, rc-supply or rc-series");
    }
    if (!rc && !ohms.empty()) return ctx.Fail(e.line, "GPIO " + e.key + ": " + strap.network + " takes no values");
    if (rc && (farads.empty() || !extra.empty())) {
      return ctx.Fail(e.line, "GPIO " + e.key + ": " + strap.network + " takes R and C");
    }
    if (rc && !ParseScaled(ohms, kOhmSuffixes, 2, 0, &strap.ohms)) {
      return ctx.Fail(e.line, "GPIO " + e.key + ": bad resistance '" + ohms + "' (whole ohms, k or M)");
    }
    // Without a suffix the number is in farads, hence the power 12; "15n" gives 15000 pF.
    if (rc && !ParseScaled(farads, kFaradSuffixes, 3, 12, &strap.picofarads)) {
      return ctx.Fail(e.line, "GPIO " + e.key + ": bad capacitance '" + farads + "' (whole picofarads, p, n or u)");
    }
    gpio.straps.push_back(strap);
  }
  // Write keeps the list's order, so sorting here makes the text run by pin number however the
  // section was arranged.
  std::sort(gpio.straps.begin(), gpio.straps.end(),
            [](const GpioStrap &a, const GpioStrap &b) { return a.gpio < b.gpio; });
  return true;
}

bool Write(const ModelSettings &any, IniWriter &out, std::string *error) {
  const GpioSettings &gpio = static_cast<const TypedSettings<GpioSettings> &>(any).value;
  std::set<uint32_t> pins;
  for (const GpioStrap &g : gpio.straps) {
    bool rc = g.network == "rc-ground" || g.network == "rc-supply" || g.network == "rc-series";
    bool plain = g.network == "high" || g.network == "low" || g.network == "open";
    // The whole list is checked before the first line goes out, so a failure writes nothing. A
    // failed insert marks a pin listed twice.
    if (g.gpio > TLMM_GPIO_NUMBER_MASK || !pins.insert(g.gpio).second || !(rc || plain) ||
        (rc && (g.ohms == 0 || g.picofarads == 0))) {
      *error = "GPIO " + std::to_string(g.gpio) + " cannot be written (bad or duplicate number, network or values)";
      return false;
    }
  }
  out.Section("gpio", "GPIO straps (N = high, low, open, rc-ground R C, rc-supply R C or rc-series R C).");
  out.Bool("tlmm", gpio.tlmm);
  for (const GpioStrap &s : gpio.straps) out.Key(std::to_string(s.gpio), StrapText(s));
  return true;
}

// The board's hardware-ID straps: product K on GPIO 84, hardware H on GPIO 85 (kestra, PVT).
void Builtin(ModelSettings &any) {
  GpioSettings &gpio = static_cast<TypedSettings<GpioSettings> &>(any).value;
  gpio.straps.push_back(StrapForLetter(84, 'K'));
  gpio.straps.push_back(StrapForLetter(85, 'H'));
}

// With tlmm = false there is no model and no protocol, whatever straps the profile names.
std::unique_ptr<korsim::Model> Install(Phone &phone, const ModelSettings &any) {
  const GpioSettings &gpio = static_cast<const TypedSettings<GpioSettings> &>(any).value;
  if (!gpio.tlmm) return nullptr;
  return std::make_unique<GpioModel>(phone, gpio);
}

const ModelType kGpioModel = {
    .name = "gpio",
    .order = 600,
    .sections = {{"gpio", SectionKind::Keys}},
    .settings = SettingsFactory<GpioSettings>(),
    .builtin = Builtin,
    .parse = Parse,
    .write = Write,
    .install = Install,
};
KORSIM_REGISTER_MODEL(kGpioModel);

}  // namespace

}  // namespace korsim
