// Registers the smem model with the machine.
#include "Smem.h"
#include "Phone.h"

namespace korsim {
namespace {

class InstalledSmem : public Model {};

const ModelType kSmemModel = {
    .name = "smem",
    .order = 400,
    .install = [](Phone &phone, const ModelSettings &) -> std::unique_ptr<Model> {
      InstallSmem(phone);
      return std::make_unique<InstalledSmem>();
    },
};
KORSIM_REGISTER_MODEL(kSmemModel);

}  // namespace
}  // namespace korsim
