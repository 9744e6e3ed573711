// The platform libraries' model: configuration keys, memory regions, registry and information block.
#include "PlatformModel.h"

#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <system_error>

#include "Phone.h"

namespace korsim {

// The result points into the regions vector, so adding a region may invalidate it; a null pointer
// means the name is not there.
const PlatformSettings::Region *PlatformSettings::FindRegion(const std::string &regionName) const {
  for (const Region &r : regions) {
    if (r.name == regionName) return &r;
  }
  return nullptr;
}

const std::string *PlatformSettings::FindConfig(const std::string &key) const {
  for (const auto &entry : config) {
    if (entry.first == key) return &entry.second;
  }
  return nullptr;
}

namespace {

constexpr size_t kMaxRegionName = 31;  // the memory-region record holds 32 characters with the NUL

using Settings = PlatformSettings;
using Region = PlatformSettings::Region;

// The field is a template argument, so each instantiation is an ordinary function that fits the
// key table and one body serves every truth value.
template <bool Settings::*Field>
bool SetBool(Settings &s, const IniEntry &e, ParseContext &ctx) {
  if (!ini::ParseBool(e.value, &(s.*Field))) return ctx.Fail(e.line, "bad truth value '" + e.value + "' for " + e.key);
  return true;
}

bool SetUartLog(Settings &s, const IniEntry &e, ParseContext &) {
  s.uartLog = e.value;
  return true;
}

constexpr ini::Key<Settings> kPlatformKeys[] = {
    {"registry", SetBool<&Settings::registry>},
    {"infoBlock", SetBool<&Settings::infoBlock>},
    {"uartLog", SetUartLog},
};

bool SetRegionNumber(Region &r, uint64_t Region::*field, const IniEntry &e, ParseContext &ctx) {
  if (!ini::ParseNumber(e.value, &(r.*field))) return ctx.Fail(e.line, "bad number '" + e.value + "' for " + e.key);
  return true;
}

bool SetRegionBase(Region &r, const IniEntry &e, ParseContext &ctx) { return SetRegionNumber(r, &Region::base, e, ctx); }

// A zero size can be refused as soon as it is read. The check against the end of the address space
// needs the base too, and the keys may come in either order, so that one waits for ParseRegion.
bool SetRegionSize(Region &r, const IniEntry &e, ParseContext &ctx) {
  if (!SetRegionNumber(r, &Region::size, e, ctx)) return false;
  if (r.size == 0) return ctx.Fail(e.line, "region size must not be 0");
  return true;
}

// Only the form of the name is checked here; ParseRegion looks for the file itself once the
// region's size is known.
bool SetRegionFile(Region &r, const IniEntry &e, ParseContext &ctx) {
  if (!ini::PlainFileName(e.value)) {
    return ctx.Fail(e.line, "file '" + e.value + "' must be a file name beside the profile");
  }
  r.file = e.value;
  return true;
}

constexpr ini::Key<Region> kRegionKeys[] = {{"base", SetRegionBase}, {"size", SetRegionSize}, {"file", SetRegionFile}};

// Errors about a key point at that key's line, or at the section's own line when the key is
// absent.
size_t LineOf(const IniSection &s, const std::string &key) {
  for (const IniEntry &e : s.entries) {
    if (e.key == key) return e.line;
  }
  return s.line;
}

// Builds the region in a local variable and appends it only after the last check, so a refused
// section adds nothing to the settings.
bool ParseRegion(const IniSection &s, Settings &settings, ParseContext &ctx) {
  const std::string &name = s.argument;
  if (name.size() > kMaxRegionName) return ctx.Fail(s.line, "region name '" + name + "' is longer than 31 characters");
  // A ']' would end the section header early, and Write puts the name into such a header.
  if (!ini::PlainItem(name) || name.find(']') != std::string::npos) {
    return ctx.Fail(s.line, "bad region name '" + name + "'");
  }
  if (settings.FindRegion(name) != nullptr) return ctx.Fail(s.line, "duplicate region '" + name + "'");
  Region r;
  r.name = name;
  if (!ini::ApplyKeys(s, r, kRegionKeys, ctx)) return false;
  // Presence is checked by key and not by value, because 0 is a valid base and would look the same
  // as a missing one.
  if (!ini::Has(s, "base") || !ini::Has(s, "size")) {
    return ctx.Fail(s.line, "region '" + r.name + "' needs base and size");
  }
  // Unsigned addition wraps: base 0xFFFFFFFFFFFFF000 with size 0x2000 gives 0x1000, which is below
  // the base and is refused.
  if (r.base + r.size < r.base) return ctx.Fail(s.line, "region '" + r.name + "' runs past the end of the address space");
  if (!r.file.empty()) {
    std::error_code ec;
    std::filesystem::path path = ctx.dir / r.file;
    if (!std::filesystem::is_regular_file(path, ec)) {
      return ctx.Fail(LineOf(s, "file"), "region file '" + r.file + "' not found beside the profile");
    }
    uintmax_t bytes = std::filesystem::file_size(path, ec);
    // A file smaller than the region is accepted; Install copies it to the start of the region.
    if (ec || bytes > r.size) {
      return ctx.Fail(LineOf(s, "file"), "region file '" + r.file + "' (" + std::to_string(bytes) +
                                             " bytes) is larger than the region");
    }
  }
  settings.regions.push_back(r);
  return true;
}

// The region and platform sections have fixed keys and go through key tables. What remains is the
// config section, whose keys are free, so its entries are kept as text in the order of the file.
bool Parse(const IniSection &s, ModelSettings &any, ParseContext &ctx) {
  Settings &settings = static_cast<TypedSettings<Settings> &>(any).value;
  if (s.name == "region") return ParseRegion(s, settings, ctx);
  if (s.name == "platform") return ini::ApplyKeys(s, settings, kPlatformKeys, ctx);
  for (const IniEntry &e : s.entries) {  // [config]: any key without blanks
    if (!ini::PlainItem(e.key) || e.key.find_first_of(" \t") != std::string::npos) {
      return ctx.Fail(e.line, "bad configuration key '" + e.key + "'");
    }
    settings.config.emplace_back(e.key, e.value);
  }
  return true;
}

// Checks every key and region before the first call on the writer, so refused settings write
// nothing. The checks repeat those of Parse because settings can also be built in code without
// passing through it.
bool Write(const ModelSettings &any, IniWriter &out, std::string *error) {
  const Settings &s = static_cast<const TypedSettings<Settings> &>(any).value;
  std::set<std::string> keys;
  for (const auto &[key, value] : s.config) {
    if (!ini::PlainItem(key) || key.find_first_of(" \t") != std::string::npos || !keys.insert(key).second) {
      *error = "configuration key '" + key + "' cannot be written (bad or duplicate)";
      return false;
    }
  }
  std::set<std::string> names;
  for (const Region &r : s.regions) {
    // The insert into the set fails for a name already seen, which is how duplicates are found.
    if (!ini::PlainItem(r.name) || r.name.find(']') != std::string::npos || r.name.size() > kMaxRegionName ||
        !names.insert(r.name).second || r.size == 0 || (!r.file.empty() && !ini::PlainFileName(r.file))) {
      *error = "region '" + r.name + "' cannot be written (bad name, size or file)";
      return false;
    }
  }
  out.Section("config", "UEFI Config Lib keys.");
  for (const auto &[key, value] : s.config) out.Key(key, ini::Quote(value));
  for (const Region &r : s.regions) {
    out.Section("region " + r.name);
    out.Key("base", ini::Hex(r.base));
    out.Key("size", ini::Hex(r.size));
    if (!r.file.empty()) out.Key("file", r.file);
  }
  out.Section("platform", "What the earlier stages hand over: the library registry, the information block, the UART log.");
  out.Bool("registry", s.registry);
  out.Bool("infoBlock", s.infoBlock);
  out.Key("uartLog", ini::Quote(s.uartLog));
  return true;
}

// Copies the region files beside the profile being written. Regions without a file need nothing,
// so a missing source directory is an error only when some region names a file.
bool Files(const ModelSettings &any, const WriteContext &ctx, std::string *error) {
  const Settings &s = static_cast<const TypedSettings<Settings> &>(any).value;
  for (const Region &r : s.regions) {
    if (r.file.empty()) continue;
    if (ctx.from.empty()) {
      *error = "region '" + r.name + "': file '" + r.file + "' has no source directory";
      return false;
    }
    std::error_code ec;
    std::filesystem::path from = ctx.from / r.file, to = ctx.to / r.file;
    // When a profile is written back to its own directory, source and target are the same file,
    // and copy_file reports an error for that. The test for existence comes first because a new
    // target has nothing to compare.
    if (std::filesystem::exists(to, ec) && std::filesystem::equivalent(from, to, ec)) continue;
    if (!std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, ec)) {
      *error = "region '" + r.name + "': cannot copy " + from.string() + ": " + ec.message();
      return false;
    }
  }
  return true;
}

// The values stay text even where they look like numbers; PlatformLibs parses them when a client
// asks for a number.
void Builtin(ModelSettings &any) {
  Settings &s = static_cast<TypedSettings<Settings> &>(any).value;
  s.config = {
      {"DefaultChargerApp", "Trickleden"},
      {"DefaultBDSBootApp", "BootLoader"},
      {"EnablePXE", "0"},
      {"SharedIMEMBaseAddr", "0x146AA000"},
      {"PropagateKernelSocInfo", "1"},
      {"AllowNonPersistentVarsInRetail", "0"},
      {"EnableUefiSecAppDebugLogDump", "0"},
  };
}

// Holds no state, since Install puts everything into the phone's PlatformLibs; it exists because
// an install function returns a model.
class Installed : public Model {};

std::unique_ptr<Model> Install(Phone &phone, const ModelSettings &any) {
  const Settings &s = static_cast<const TypedSettings<Settings> &>(any).value;
  PlatformLibs &platform = phone.platform();
  // Both switches must be set before Publish at the end, which reads them to decide which HOBs to
  // add.
  platform.SetRegistryPresent(s.registry);
  platform.SetInfoBlockPresent(s.infoBlock);
  for (const auto &[key, value] : s.config) platform.SetConfig(key, value);
  const std::filesystem::path &dir = phone.profile().dir;
  for (const Region &region : s.regions) {
    void *host = phone.MapPhysical(region.base, region.size);
    // Without a device directory there is nowhere to read the file from, so the region is still
    // mapped and registered but gets no content.
    if (!region.file.empty() && !dir.empty()) {
      std::ifstream in(dir / region.file, std::ios::binary);
      std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      // The length is capped at the region's size again, because the file may have grown since it
      // was parsed or the settings may never have been parsed.
      std::memcpy(host, bytes.data(), std::min<size_t>(bytes.size(), region.size));
    }
    platform.AddMemRegion(region.name, region.base, region.size);
  }
  // With no text configured, the empty default buffer made by the PlatformLibs constructor stays
  // in place.
  if (!s.uartLog.empty()) platform.SetUartLog(s.uartLog);
  platform.Publish(phone.hobs());
  return std::make_unique<Installed>();
}

const ModelType kPlatform = {
    .name = "platform",
    .order = 20,
    .sections = {{"config", SectionKind::Keys}, {"region", SectionKind::Keys, true, true}, {"platform", SectionKind::Keys}},
    .settings = SettingsFactory<PlatformSettings>(),
    .builtin = Builtin,
    .parse = Parse,
    .write = Write,
    .files = Files,
    .install = Install,
};
KORSIM_REGISTER_MODEL(kPlatform);

}  // namespace
}  // namespace korsim
