// Registers the bootconfig model with the machine.
#include "BootConfig.h"
#include "Phone.h"

namespace korsim {
namespace {

class InstalledBootConfig : public Model {};

const ModelType kBootConfigModel = {
    .name = "bootconfig",
    .order = 100,
    .install = [](Phone &phone, const ModelSettings &) -> std::unique_ptr<Model> {
      InstallBootConfig(phone);
      return std::make_unique<InstalledBootConfig>();
    },
};
KORSIM_REGISTER_MODEL(kBootConfigModel);

}  // namespace
}  // namespace korsim
