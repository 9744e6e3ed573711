// Registers the storage model with the machine.
#include "Storage.h"
#include "Phone.h"

namespace korsim {
namespace {

const ModelType kStorageModel = {
    .name = "storage",
    .order = 200,
    .install = [](Phone &phone, const ModelSettings &) -> std::unique_ptr<Model> {
      InstallStorage(phone);
      return std::make_unique<StorageModel>(PhoneStorage(phone));
    },
};
KORSIM_REGISTER_MODEL(kStorageModel);

}  // namespace
}  // namespace korsim
