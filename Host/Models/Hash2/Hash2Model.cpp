// Registers the hash2 model with the machine, with its typed settings (Hash2.h).
#include "Hash2.h"
#include "Phone.h"

namespace korsim {
namespace {

const ModelType kHash2Model = {
    .name = "hash2",
    .order = 400,
    .settings = Settings<Hash2Settings>(),
    .install = [](Phone &phone, const ModelSettings &settings) -> std::unique_ptr<Model> {
      const Hash2Settings &s = static_cast<const TypedSettings<Hash2Settings> &>(settings).value;
      if (!s.present) return nullptr;
      return std::make_unique<Hash2Model>(phone, s);
    },
};
KORSIM_REGISTER_MODEL(kHash2Model);

}  // namespace
}  // namespace korsim
