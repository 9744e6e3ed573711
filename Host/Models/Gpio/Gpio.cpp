#include "Gpio.h"

#include <cmath>
#include <memory>
#include <stdexcept>

#include "Phone.h"

namespace korsim {

namespace {

struct Installed {
  Phone *phone = nullptr;
  EFI_HANDLE handle = nullptr;
  std::unique_ptr<TlmmGpioModel> model;
};
Installed gInstalled;

EFI_STATUS TlmmConfig(UINT32 config, UINT32 enable) { return gInstalled.model->Config(config, enable); }
EFI_STATUS TlmmConfigInactive(UINT32 config, UINT32 enable) {
  return gInstalled.model->ConfigInactive(config, enable);
}
EFI_STATUS TlmmIn(UINT32 config, UINT32 *value) { return gInstalled.model->In(config, value); }
EFI_STATUS TlmmOut(UINT32 config, UINT32 value) { return gInstalled.model->Out(config, value); }

bool IsSeries(const Profile::GpioStrap &s) { return s.network == "rc-series"; }
bool HasRc(const Profile::GpioStrap &s) { return s.network.rfind("rc-", 0) == 0; }

}  // namespace

Profile::GpioStrap StrapForLetter(uint32_t gpio, char letter) {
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
    if (r.letter == letter) return Profile::GpioStrap{gpio, r.network, r.ohms, r.picofarads};
  }
  throw std::invalid_argument(std::string("no strap gives the letter ") + letter);
}

TlmmGpioModel::TlmmGpioModel(Phone &phone, const Profile::Gpio &gpio) : phone_(phone) {
  protocol_ = {TLMM_GPIO_PROTOCOL_REVISION, TlmmConfig, TlmmConfigInactive, TlmmIn, TlmmOut};
  for (const Profile::GpioStrap &strap : gpio.straps) SetStrap(strap);
}

void TlmmGpioModel::SetStrap(const Profile::GpioStrap &strap) {
  Pin &pin = pins_[strap.gpio];
  pin.strap = strap;
  Settle(pin);
}

double TlmmGpioModel::Level(uint32_t gpio) {
  Pin &pin = PinOf(gpio);
  Advance(pin);
  return PinLevel(pin);
}

TlmmGpioModel::Pin &TlmmGpioModel::PinOf(uint32_t gpio) {
  auto it = pins_.find(gpio);
  if (it != pins_.end()) return it->second;
  Pin &pin = pins_[gpio];
  pin.strap = Profile::GpioStrap{gpio, "open", 0, 0};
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

void TlmmGpioModel::Advance(Pin &pin) {
  uint64_t now = phone_.clock().Now();
  double seconds = static_cast<double>(now - pin.at) / static_cast<double>(phone_.clock().Frequency());
  pin.at = now;
  const Profile::GpioStrap &s = pin.strap;
  double resistor = static_cast<double>(s.ohms);
  double farads = HasRc(s) ? static_cast<double>(s.picofarads) * 1e-12 : kPadFarads;
  double keeperTarget = PinLevel(pin) >= kThreshold ? 1.0 : 0.0;
  double conductance = 0;
  double target = 0;
  if (IsSeries(s)) {
    // The capacitance sees one path: its resistor, then whatever holds the pin.
    if (pin.output) {
      conductance = 1 / resistor;
      target = pin.outLevel;
    } else if (pin.pull != TLMM_GPIO_NO_PULL) {
      conductance = 1 / (resistor + kPullOhms);
      target = pin.pull == TLMM_GPIO_PULL_UP ? 1.0 : pin.pull == TLMM_GPIO_PULL_DOWN ? 0.0 : keeperTarget;
    }
  } else {
    if (pin.output) {
      pin.charge = pin.outLevel;
      return;
    }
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
  if (conductance <= 0 || seconds <= 0) return;
  pin.charge = target + (pin.charge - target) * std::exp(-seconds * conductance / farads);
}

double TlmmGpioModel::PinLevel(const Pin &pin) const {
  if (pin.output) return pin.outLevel;
  if (!IsSeries(pin.strap) || pin.pull == TLMM_GPIO_NO_PULL) return pin.charge;
  // A pull and the series resistor divide between the pull's rail and the capacitance.
  double rail = pin.pull == TLMM_GPIO_PULL_UP     ? 1.0
                : pin.pull == TLMM_GPIO_PULL_DOWN ? 0.0
                : (pin.charge >= kThreshold ? 1.0 : 0.0);
  double resistor = static_cast<double>(pin.strap.ohms);
  return pin.charge + (rail - pin.charge) * resistor / (resistor + kPullOhms);
}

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
  Advance(pin);
  if (enable == TLMM_GPIO_DISABLE) {
    pin.output = false;
    pin.pull = TLMM_GPIO_NO_PULL;
    return EFI_SUCCESS;
  }
  pin.output = (config & TLMM_GPIO_OUTPUT) != 0;
  pin.pull = TLMM_GPIO_PULL(config);
  if (pin.output && (config & TLMM_GPIO_OUTPUT_PRESET) != 0) {
    pin.outLevel = (config & TLMM_GPIO_OUTPUT_HIGH) != 0 ? 1 : 0;
  }
  Advance(pin);  // a driven capacitance at the pin follows at once
  return EFI_SUCCESS;
}

EFI_STATUS TlmmGpioModel::ConfigInactive(uint32_t config, uint32_t enable) {
  return Begin(TlmmOp::ConfigInactive, config, enable);
}

EFI_STATUS TlmmGpioModel::In(uint32_t config, uint32_t *value) {
  EFI_STATUS status = Begin(TlmmOp::In, config, 0);
  if (EFI_ERROR(status)) return status;
  if (value == nullptr) {
    calls_.back().status = EFI_INVALID_PARAMETER;
    return EFI_INVALID_PARAMETER;
  }
  Pin &pin = PinOf(TLMM_GPIO_NUMBER(config));
  Advance(pin);
  *value = PinLevel(pin) >= kThreshold ? 1 : 0;
  calls_.back().value = *value;
  return EFI_SUCCESS;
}

EFI_STATUS TlmmGpioModel::Out(uint32_t config, uint32_t value) {
  EFI_STATUS status = Begin(TlmmOp::Out, config, value);
  if (EFI_ERROR(status)) return status;
  Pin &pin = PinOf(TLMM_GPIO_NUMBER(config));
  Advance(pin);
  pin.outLevel = value != 0 ? 1 : 0;
  Advance(pin);
  return EFI_SUCCESS;
}

void InstallTlmmGpio(Phone &phone) {
  gInstalled = Installed{};
  if (!phone.profile().gpio.tlmm) return;
  gInstalled.phone = &phone;
  gInstalled.model = std::make_unique<TlmmGpioModel>(phone, phone.profile().gpio);
  phone.core().InstallProtocolInterface(&gInstalled.handle, gTlmmGpioProtocolGuid, gInstalled.model->Protocol());
}

TlmmGpioModel *PhoneTlmmGpio(Phone &phone) {
  return gInstalled.phone == &phone ? gInstalled.model.get() : nullptr;
}

}  // namespace korsim
