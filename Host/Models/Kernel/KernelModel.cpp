// Registers the kernel model with the machine.
#include "Kernel.h"
#include "Phone.h"

namespace korsim {
namespace {

class InstalledKernel : public Model {};

const ModelType kKernelModel = {
    .name = "kernel",
    .order = 300,
    .install = [](Phone &phone, const ModelSettings &) -> std::unique_ptr<Model> {
      InstallKernel(phone);
      return std::make_unique<InstalledKernel>();
    },
};
KORSIM_REGISTER_MODEL(kKernelModel);

}  // namespace
}  // namespace korsim
