// Registers the gpio model with the machine.
#include "Gpio.h"
#include "Phone.h"

namespace korsim {
namespace {

class InstalledGpio : public Model {};

const ModelType kGpioModel = {
    .name = "gpio",
    .order = 600,
    .install = [](Phone &phone, const ModelSettings &) -> std::unique_ptr<Model> {
      InstallTlmmGpio(phone);
      return std::make_unique<InstalledGpio>();
    },
};
KORSIM_REGISTER_MODEL(kGpioModel);

}  // namespace
}  // namespace korsim
