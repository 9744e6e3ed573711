// Registers the memcardinfo model with the machine.
#include "MemCardInfo.h"
#include "Phone.h"

namespace korsim {
namespace {

class InstalledMemCardInfo : public Model {};

const ModelType kMemCardInfoModel = {
    .name = "memcardinfo",
    .order = 500,
    .install = [](Phone &phone, const ModelSettings &) -> std::unique_ptr<Model> {
      InstallMemCardInfo(phone);
      return std::make_unique<InstalledMemCardInfo>();
    },
};
KORSIM_REGISTER_MODEL(kMemCardInfoModel);

}  // namespace
}  // namespace korsim
