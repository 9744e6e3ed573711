/*
 * Places the boot cookie in the simulated phone's memory and lets other code find it there. The
 * profile's bootcookie section is parsed into settings, and Install later turns these into bytes
 * at the address that BootConfigAddress reads from the platform configuration. BootConfigCookie
 * works out the same address again instead of remembering it, so both always agree. The model
 * object itself holds no state: what lasts is the mapped memory of the phone.
 */
#include "BootConfig.h"

#include <cstring>
#include <string>

#include "Phone.h"
#include "PlatformModel.h"

namespace korsim {

namespace {

// The whole range must lie in one region; two adjoining ones do not count. Subtracting the offset
// instead of adding sizes avoids overflow near the top of the address space. For a region at
// 0x1000 of size 0x2000, address 0x2000 leaves 0x1000 bytes and covers a 4096-byte window, while
// 0x2800 leaves only 0x800 and does not.
bool CoveredByProfileRegion(const Profile &profile, uint64_t address, uint64_t size) {
  for (const PlatformSettings::Region &region : PlatformOf(profile).regions) {
    if (address >= region.base && address - region.base <= region.size &&
        region.size - (address - region.base) >= size) {
      return true;
    }
  }
  return false;
}

using Settings = BootCookieSettings;

// The field is a template argument, so each instance is a plain function that fits the key table.
template <uint32_t Settings::*Field>
bool SetWord(Settings &s, const IniEntry &e, ParseContext &ctx) {
  uint64_t value = 0;
  // Without the upper bound, 0x100000000 would be cut to 0 by the cast below.
  if (!ini::ParseNumber(e.value, &value) || value > UINT32_MAX) {
    return ctx.Fail(e.line, "bad 32-bit number '" + e.value + "' for " + e.key);
  }
  s.*Field = static_cast<uint32_t>(value);
  return true;
}

bool SetPresent(Settings &s, const IniEntry &e, ParseContext &ctx) {
  if (!ini::ParseBool(e.value, &s.present)) return ctx.Fail(e.line, "expected true or false for present");
  return true;
}

constexpr ini::Key<Settings> kKeys[] = {
    {"present", SetPresent},
    {"magic", SetWord<&Settings::magic>},
    {"version", SetWord<&Settings::version>},
    {"bootDevice", SetWord<&Settings::bootDevice>},
};

bool Parse(const IniSection &s, ModelSettings &any, ParseContext &ctx) {
  return ini::ApplyKeys(s, static_cast<TypedSettings<Settings> &>(any).value, kKeys, ctx);
}

bool Write(const ModelSettings &any, IniWriter &out, std::string *) {
  const Settings &c = static_cast<const TypedSettings<Settings> &>(any).value;
  out.Section("bootcookie", "The boot-configuration cookie in shared IMEM, at the address of SharedIMEMBaseAddr.");
  out.Bool("present", c.present);
  out.Key("magic", ini::Hex(c.magic));
  out.Key("version", c.version);
  out.Key("bootDevice", c.bootDevice);
  return true;
}

class Installed : public Model {};

std::unique_ptr<Model> Install(Phone &phone, const ModelSettings &any) {
  const Settings &cookieSettings = static_cast<const TypedSettings<Settings> &>(any).value;
  if (std::optional<uint64_t> address = BootConfigAddress(phone)) {
    // Shared IMEM is there whether or not the earlier stage left its cookie in it.
    if (!CoveredByProfileRegion(phone.profile(), *address, kSharedImemWindowSize)) {
      phone.MapPhysical(*address, kSharedImemWindowSize);
    }
    if (cookieSettings.present) {
      // Zeroed first, so the reserved bytes and log positions are 0 even when a profile region
      // supplies the memory. The copy must follow the mapping above, which makes the address
      // reachable.
      HostBootCookie cookie{};
      cookie.magic = cookieSettings.magic;
      cookie.version = cookieSettings.version;
      cookie.bootDevice = cookieSettings.bootDevice;
      std::memcpy(phone.PhysToPtr(*address), &cookie, sizeof cookie);
    }
  }
  return std::make_unique<Installed>();
}

const ModelType kBootConfig = {
    .name = "bootconfig",
    .order = 100,
    .sections = {{"bootcookie", SectionKind::Keys}},
    .settings = SettingsFactory<BootCookieSettings>(),
    .parse = Parse,
    .write = Write,
    .install = Install,
};
KORSIM_REGISTER_MODEL(kBootConfig);

}  // namespace

std::optional<uint64_t> BootConfigAddress(Phone &phone) {
  const std::string *text = PlatformOf(phone.profile()).FindConfig("SharedIMEMBaseAddr");
  uint64_t address = 0;
  if (text == nullptr || !ini::ParseNumber(*text, &address) || address == 0) return std::nullopt;
  return address;
}

HostBootCookie *BootConfigCookie(Phone &phone) {
  std::optional<uint64_t> address = BootConfigAddress(phone);
  if (!address) return nullptr;
  return static_cast<HostBootCookie *>(phone.PhysToPtr(*address));
}

}  // namespace korsim
