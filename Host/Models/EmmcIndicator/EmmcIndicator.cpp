// The platform's eMMC boot-indicator protocol, installed on a handle of its own when the profile says so.
//
// Profile section:
//   [emmcindicator]         present (true/false; false on the built-in phone)
#include "EmmcIndicator.h"

#include <Protocol/EmmcBootIndicator.h>

#include "Phone.h"

namespace korsim {
namespace {

bool SetPresent(EmmcIndicatorSettings &s, const IniEntry &e, ParseContext &ctx) {
  if (!ini::ParseBool(e.value, &s.present)) return ctx.Fail(e.line, "expected true or false for present");
  return true;
}

constexpr ini::Key<EmmcIndicatorSettings> kKeys[] = {{"present", SetPresent}};

bool Parse(const IniSection &s, ModelSettings &any, ParseContext &ctx) {
  return ini::ApplyKeys(s, static_cast<TypedSettings<EmmcIndicatorSettings> &>(any).value, kKeys, ctx);
}

// Writes the key even when it is false, so the text states the choice either way.
bool Write(const ModelSettings &any, IniWriter &out, std::string *) {
  out.Section("emmcindicator", "The platform's eMMC boot-indicator protocol.");
  out.Bool("present", static_cast<const TypedSettings<EmmcIndicatorSettings> &>(any).value.present);
  return true;
}

// Holds the protocol structure that it publishes. Images get the address of protocol_, so the
// object must stay in place for as long as they may use it.
class Indicator : public Model {
 public:
  explicit Indicator(Phone &phone) {
    // A null handle asks for a new one, which keeps this protocol apart from those on other
    // handles.
    EFI_HANDLE handle = nullptr;
    phone.core().InstallProtocolInterface(&handle, gEmmcBootIndicatorProtocolGuid, &protocol_);
  }

 private:
  EMMC_BOOT_INDICATOR_PROTOCOL protocol_ = {EMMC_BOOT_INDICATOR_PROTOCOL_REVISION};
};

// Returning null means that no model exists and the protocol is never installed, as with the
// default settings.
std::unique_ptr<Model> Install(Phone &phone, const ModelSettings &any) {
  if (!static_cast<const TypedSettings<EmmcIndicatorSettings> &>(any).value.present) return nullptr;
  return std::make_unique<Indicator>(phone);
}

const ModelType kEmmcIndicator = {
    .name = "emmcindicator",
    .order = 110,
    .sections = {{"emmcindicator", SectionKind::Keys}},
    .settings = SettingsFactory<EmmcIndicatorSettings>(),
    .parse = Parse,
    .write = Write,
    .install = Install,
};
KORSIM_REGISTER_MODEL(kEmmcIndicator);

}  // namespace
}  // namespace korsim
