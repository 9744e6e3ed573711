// The power-hold register: writing 0 cuts the phone's power. The reason recorded is the assertion that led
// there, when one was just printed.
#include <KorPcd.h>

#include "Phone.h"

namespace korsim {
namespace {

class PowerHold : public Model, public MmioDevice {
 public:
  explicit PowerHold(Phone &phone) : phone_(phone) {
    phone_.MapDevice(PcdPowerHoldRegisterAddress, 4, this);
    // The register's page is the SoC's: memory-mapped I/O in the memory-space map.
    phone_.memory().AddMemorySpace(EfiGcdMemoryTypeMemoryMappedIo, PcdPowerHoldRegisterAddress & ~uint64_t{EFI_PAGE_MASK},
                                   EFI_PAGE_SIZE, EFI_MEMORY_UC);
  }
  uint64_t Read(uint64_t, unsigned) override { return value_; }
  void Write(uint64_t, unsigned, uint64_t value) override {
    value_ = static_cast<uint32_t>(value);
    if (value_ != 0) {
      return;
    }
    const std::string &serial = phone_.Serial();
    std::string reason = "power-hold register cleared";
    size_t at = serial.rfind("ASSERT ");
    if (at != std::string::npos && (at == 0 || serial[at - 1] == '\n')) {
      size_t end = serial.find('\n', at);
      reason = serial.substr(at, end == std::string::npos ? std::string::npos : end - at);
    }
    phone_.End({Outcome::Kind::PoweredOff, reason});
  }

 private:
  Phone &phone_;
  uint32_t value_ = 1;
};

const ModelType kPowerHold = {
    .name = "powerhold",
    .order = 10,
    .install = [](Phone &phone, const ModelSettings &) -> std::unique_ptr<Model> {
      return std::make_unique<PowerHold>(phone);
    },
};
KORSIM_REGISTER_MODEL(kPowerHold);

}  // namespace
}  // namespace korsim
