// The device profile: reading and writing profile.ini. The machine reads [phone], [dispatch] and
// [variables]; every other section goes to the device model that claims it (Model.h).
#include "Profile.h"

#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <system_error>

namespace korsim {

namespace {

using ini::Hex;
using ini::ParseNumber;
using ini::PlainFileName;
using ini::Quote;

// ---- The machine's own sections ----

template <uint64_t Profile::*Field>
bool SetNumber(Profile &p, const IniEntry &e, ParseContext &ctx) {
  // No overflow flag is asked for, so a number beyond 64 bits is reported as a bad number like any
  // other text. The field is left as it was on failure.
  if (!ParseNumber(e.value, &(p.*Field))) return ctx.Fail(e.line, "bad number '" + e.value + "' for " + e.key);
  return true;
}

bool SetName(Profile &p, const IniEntry &e, ParseContext &) {
  p.name = e.value;
  return true;
}

bool SetCounterHz(Profile &p, const IniEntry &e, ParseContext &ctx) {
  if (!SetNumber<&Profile::counterHz>(p, e, ctx)) return false;
  // The zero is already stored at this point, which does no harm because Profile::Parse drops the
  // whole profile on failure.
  if (p.counterHz == 0) return ctx.Fail(e.line, "counterHz must not be 0");
  return true;
}

bool SetStore(Profile &p, const IniEntry &e, ParseContext &ctx) {
  if (!PlainFileName(e.value)) {
    return ctx.Fail(e.line, "store '" + e.value + "' must be a file name beside the profile");
  }
  p.variableStore = e.value;
  return true;
}

// ApplyKeys looks each entry up here by name, so the keys may come in any order and a missing one
// leaves the field's default. A new key also needs a line in Profile::Text and in operator==, or
// it is lost on saving and ignored when comparing.
constexpr ini::Key<Profile> kPhoneKeys[] = {
    {"name", SetName},
    {"counterHz", SetCounterHz},
    {"counterStart", SetNumber<&Profile::counterStart>},
    {"counterEnd", SetNumber<&Profile::counterEnd>},
    {"randomSeed", SetNumber<&Profile::randomSeed>},
    {"timeLimitMs", SetNumber<&Profile::timeLimitMs>},
};
constexpr ini::Key<Profile> kVariablesKeys[] = {{"store", SetStore}};

bool ParsePhone(const IniSection &s, Profile &p, ParseContext &ctx) {
  if (!ini::ApplyKeys(s, p, kPhoneKeys, ctx)) return false;
  // Compared only after all keys are in, because either bound may come first in the file. A bound
  // that is not given counts with its default: counterStart = 5 alone passes against UINT64_MAX.
  // The fault concerns two keys, so it carries the header's line.
  if (p.counterStart >= p.counterEnd) return ctx.Fail(s.line, "counterStart must be below counterEnd");
  return true;
}

// Keeps the file's order, and a name listed twice stays in the list twice.
bool ParseDispatch(const IniSection &s, Profile &p, ParseContext &ctx) {
  for (const IniEntry &e : s.entries) {
    // Only what the writer can write back.
    if (!ini::PlainItem(e.value)) return ctx.Fail(e.line, "expected an image name, not '" + e.value + "'");
    p.dispatch.push_back(e.value);
  }
  return true;
}

bool ParseVariables(const IniSection &s, Profile &p, ParseContext &ctx) { return ini::ApplyKeys(s, p, kVariablesKeys, ctx); }

struct MachineSection {
  SectionSpec spec;
  bool (*parse)(const IniSection &, Profile &, ParseContext &);
};

// FindOwner searches this table before the models, so a model that claims one of these names would
// not get the section.
const MachineSection kMachineSections[] = {
    {{"phone", SectionKind::Keys}, ParsePhone},
    {{"dispatch", SectionKind::List}, ParseDispatch},
    {{"variables", SectionKind::Keys}, ParseVariables},
};

// Who reads a section: the machine or a model.
struct Owner {
  // Null when nobody claims the section; otherwise exactly one of the two pointers below is set.
  const SectionSpec *spec = nullptr;
  const MachineSection *machine = nullptr;
  const ModelType *model = nullptr;
};

Owner FindOwner(const std::string &name) {
  for (const MachineSection &m : kMachineSections) {
    if (name == m.spec.name) return {&m.spec, &m, nullptr};
  }
  for (const ModelType *type : RegisteredModels()) {
    // Taken by reference because the address of the spec is returned; a copy would be gone after
    // the loop.
    for (const SectionSpec &spec : type->sections) {
      if (name == spec.name) return {&spec, nullptr, type};
    }
  }
  return {};
}

// The shape every section shares: its header, whether it may repeat, and its lines split into keys and values
// (or list items), keys once each.
bool CheckShape(IniSection &s, const SectionSpec &spec, std::set<std::string> &seen, std::set<std::string> &seenNamed,
                ParseContext &ctx) {
  if (spec.named && !s.hasArgument) return ctx.Fail(s.line, "section [" + s.name + "] needs a name");
  if (!spec.named && s.hasArgument) return ctx.Fail(s.line, "section [" + s.name + "] takes no name");
  // insert() answers false in .second when the name was already there. Named sections skip this
  // test, since [region A] and [region B] share the name "region".
  if (!spec.repeatable && !spec.named && !seen.insert(s.name).second) {
    return ctx.Fail(s.line, "duplicate section [" + s.name + "]");
  }
  (void)seenNamed;
  std::set<std::string> keys;
  for (IniEntry &e : s.entries) {
    std::string message;
    // List items go into value and leave key empty. They skip the duplicate test that key lines
    // get below.
    if (spec.kind == SectionKind::List) {
      if (!ini::Item(e, &e.value, &message)) return ctx.Fail(e.line, message);
      continue;
    }
    if (!ini::KeyValue(e, &e.key, &e.value, &message)) return ctx.Fail(e.line, message);
    // The set is new for each section occurrence, so a repeatable section may carry the same key
    // again in its next occurrence. Within one section the second line with the key is the one
    // reported.
    if (!keys.insert(e.key).second) return ctx.Fail(e.line, "duplicate key '" + e.key + "'");
  }
  return true;
}

}  // namespace

// Entries follow the order of RegisteredModels(), which operator== relies on. A model without a
// settings factory gets no entry, so Find answers null for it.
ModelSettingsMap::ModelSettingsMap() {
  for (const ModelType *type : RegisteredModels()) {
    if (type->settings) entries_.emplace_back(type->name, type->settings());
  }
}

// Assigns into the still empty map, so that the deep copy is written in one place.
ModelSettingsMap::ModelSettingsMap(const ModelSettingsMap &other) { *this = other; }

ModelSettingsMap &ModelSettingsMap::operator=(const ModelSettingsMap &other) {
  // Without this, clear() would destroy the very records that are to be cloned.
  if (this == &other) return *this;
  entries_.clear();
  for (const auto &[name, settings] : other.entries_) entries_.emplace_back(name, settings->Clone());
  return *this;
}

// The map keeps ownership, and the pointer dies when the map is assigned over or destroyed. The
// record can be changed even through a const map, because the constness of a unique_ptr does not
// reach what it points to; const callers must only read it.
ModelSettings *ModelSettingsMap::Find(const std::string &name) const {
  for (const auto &[entryName, settings] : entries_) {
    if (entryName == name) return settings.get();
  }
  return nullptr;
}

bool ModelSettingsMap::operator==(const ModelSettingsMap &other) const {
  if (entries_.size() != other.entries_.size()) return false;
  for (size_t i = 0; i < entries_.size(); i++) {
    // Compares by position, which works because each map is built in the same model order. The
    // names are checked first so that Equals only meets records of the same model.
    if (entries_[i].first != other.entries_[i].first || !entries_[i].second->Equals(*other.entries_[i].second)) {
      return false;
    }
  }
  return true;
}

// An unknown model name also gets the empty record and raises no error, unlike Settings<T>, which
// throws. The record is static so that the reference outlives the call.
const ModelSettings &Profile::ModelSettingsFor(const std::string &modelName) const {
  // A model without settings of its own gets an empty record.
  static const TypedSettings<bool> kNone;
  ModelSettings *settings = models.Find(modelName);
  if (settings == nullptr) return kNone;
  return *settings;
}

Profile Profile::BuiltinDefault() {
  Profile p;
  p.name = "default";
  p.counterHz = 19200000;
  p.randomSeed = 0x9E3779B97F4A7C15ULL;
  p.dispatch = {"Partwright", "Slotpair", "Tagvault", "Taglexicon", "Boardmark", "Flagpost"};
  // The map's constructor has already put in the plain defaults, and the builtin hook changes them
  // from there. Parse does not run this hook, so a loaded profile starts from the plain defaults
  // instead.
  for (const ModelType *type : RegisteredModels()) {
    ModelSettings *settings = p.models.Find(type->name);
    if (type->builtin != nullptr && settings != nullptr) type->builtin(*settings);
  }
  return p;
}

// Fields are listed by hand: one that is missing here would let two different profiles compare
// equal.
bool Profile::operator==(const Profile &o) const {
  return name == o.name && counterHz == o.counterHz && counterStart == o.counterStart &&
         counterEnd == o.counterEnd && randomSeed == o.randomSeed && timeLimitMs == o.timeLimitMs &&
         dispatch == o.dispatch && variableStore == o.variableStore && models == o.models;
}

std::optional<Profile> Profile::Load(const std::filesystem::path &dir, std::string *error) {
  const std::filesystem::path path = dir / kFileName;
  // Binary mode hands the bytes over unchanged; the document parser itself deals with "\r\n".
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (error != nullptr) *error = path.string() + ": cannot open";
    return std::nullopt;
  }
  std::stringstream text;
  text << in.rdbuf();
  return Parse(text.str(), dir, error);
}

// Starts from the defaults, so a section that is absent leaves its fields alone and an empty text
// gives a default profile if the models' checks accept it. The error is written only on failure.
std::optional<Profile> Profile::Parse(const std::string &text, const std::filesystem::path &dir, std::string *error) {
  Profile p;
  p.dir = dir;
  ParseContext ctx;
  ctx.dir = dir;
  // Builds the text from what ctx holds, so ctx.Fail must run first. The comma expressions below
  // rely on that: the left side records the fault, the right side is returned.
  auto fail = [&]() -> std::optional<Profile> {
    if (error != nullptr) *error = std::string(kFileName) + ":" + std::to_string(ctx.line) + ": " + ctx.message;
    return std::nullopt;
  };
  IniDocument doc;
  size_t damagedLine = 0;
  std::string damage;
  bool whole = IniDocument::Parse(text, &doc, &damagedLine, &damage);
  // The sections before any damage are read first, so the first fault in the file is the one reported.
  std::set<std::string> seen, seenNamed;
  // Not const, because CheckShape fills in the key and value of each entry. It must run before the
  // section's parser, which reads those fields and not the raw text.
  for (IniSection &s : doc.sections) {
    Owner owner = FindOwner(s.name);
    if (owner.spec == nullptr) {
      return ctx.Fail(s.line, "unknown section [" + s.name + (s.hasArgument ? " " + s.argument : "") + "]"), fail();
    }
    if (!CheckShape(s, *owner.spec, seen, seenNamed, ctx)) return fail();
    if (owner.machine != nullptr) {
      if (!owner.machine->parse(s, p, ctx)) return fail();
      continue;
    }
    // Sections of one model parse into the same record, so what they set adds up across the file.
    ModelSettings *settings = p.models.Find(owner.model->name);
    if (settings == nullptr || owner.model->parse == nullptr) {
      return ctx.Fail(s.line, "section [" + s.name + "] cannot be read"), fail();
    }
    if (!owner.model->parse(s, *settings, ctx)) return fail();
  }
  if (!whole) return ctx.Fail(damagedLine, damage), fail();
  // Runs after all sections, so a check can compare settings from several of them. It also runs
  // for models whose sections the file leaves out.
  for (const ModelType *type : RegisteredModels()) {
    ModelSettings *settings = p.models.Find(type->name);
    if (type->check != nullptr && settings != nullptr && !type->check(*settings, ctx)) return fail();
  }
  return p;
}

std::optional<std::string> Profile::Text(std::string *error) const {
  auto fail = [&](const std::string &message) -> std::optional<std::string> {
    if (error != nullptr) *error = message;
    return std::nullopt;
  };
  // These tests mirror the ones made on reading, so that values the setters refuse are not
  // written. The phone's name needs no test because it goes through Quote.
  for (const std::string &image : dispatch) {
    if (!ini::PlainItem(image)) return fail("image name '" + image + "' cannot be written to the dispatch list");
  }
  if (!PlainFileName(variableStore)) return fail("variable store '" + variableStore + "' is not a file name");
  if (counterHz == 0 || counterStart >= counterEnd) {
    return fail("counter settings cannot be read back (counterHz 0, or counterStart not below counterEnd)");
  }
  IniWriter out;
  out.Comment("Device profile of the simulated phone.");
  out.Section("phone");
  out.Key("name", Quote(name));
  out.Key("counterHz", counterHz);
  out.Key("counterStart", Hex(counterStart));
  out.Key("counterEnd", Hex(counterEnd));
  out.Key("randomSeed", Hex(randomSeed));
  // Written as a plain comment, not a new section, so timeLimitMs still belongs to [phone].
  out.Comment("The ceiling of virtual time for one boot, in milliseconds.");
  out.Key("timeLimitMs", timeLimitMs);
  out.Section("dispatch", "Images in dispatch order.");
  for (const std::string &image : dispatch) out.Item(image);
  out.Section("variables", "The non-volatile UEFI variables, written back after each boot.");
  out.Key("store", variableStore);
  for (const ModelType *type : RegisteredModels()) {
    ModelSettings *settings = models.Find(type->name);
    // A model without a write hook is skipped silently; one whose hook fails stops the whole text,
    // with its reason as the error.
    if (type->write == nullptr || settings == nullptr) continue;
    std::string why;
    if (!type->write(*settings, out, &why)) return fail(why);
  }
  return out.Text();
}

bool Profile::Save(const std::filesystem::path &target, std::string *error) const {
  auto fail = [&](const std::string &message) {
    if (error != nullptr) *error = message;
    return false;
  };
  // The text is built before the disk is touched, so a profile that cannot be written leaves the
  // target as it was. Text has already set *error.
  std::optional<std::string> text = Text(error);
  if (!text) return false;
  std::error_code ec;
  // A directory that already exists is not an error, and with ec given a failure is reported there
  // instead of thrown.
  std::filesystem::create_directories(target, ec);
  if (ec) return fail(target.string() + ": " + ec.message());
  WriteContext ctx{dir, target};
  // The models' files go first and profile.ini last. When a hook fails, the old profile.ini, if
  // there is one, is still in place, but files written by earlier hooks remain.
  for (const ModelType *type : RegisteredModels()) {
    ModelSettings *settings = models.Find(type->name);
    if (type->files != nullptr && settings != nullptr && !type->files(*settings, ctx, error)) return false;
  }
  const std::filesystem::path path = target / kFileName;
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << *text;
  // Pushes out the buffered text so that a failed write, such as on a full disk, shows in the
  // stream state tested next.
  file.flush();
  if (!file) return fail(path.string() + ": cannot write");
  return true;
}

}  // namespace korsim
