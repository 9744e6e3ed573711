// Registers the hash2 model with the machine, with its profile section [hash2] (Hash2.h).
#include "Hash2.h"
#include "Ini.h"
#include "Phone.h"

namespace korsim {
namespace {

// Like the other setters, stores the value directly into the settings; when parsing fails, the
// right side of the || reports the entry's line and gives the result.
bool SetPresent(Hash2Settings &s, const IniEntry &e, ParseContext &ctx) {
  return ini::ParseBool(e.value, &s.present) || ctx.Fail(e.line, "present must be true or false");
}
bool SetLate(Hash2Settings &s, const IniEntry &e, ParseContext &ctx) {
  return ini::ParseNumber(e.value, &s.lateMs) || ctx.Fail(e.line, "bad time '" + e.value + "'");
}
// Checks the name before storing it, so a refused entry leaves the previous value in place.
bool SetAfter(Hash2Settings &s, const IniEntry &e, ParseContext &ctx) {
  if (!ini::PlainItem(e.value)) return ctx.Fail(e.line, "bad image name '" + e.value + "'");
  s.after = e.value;
  return true;
}
bool SetFailCall(Hash2Settings &s, const IniEntry &e, ParseContext &ctx) {
  return ini::ParseNumber(e.value, &s.failCall) || ctx.Fail(e.line, "bad call number '" + e.value + "'");
}
bool SetFailStatus(Hash2Settings &s, const IniEntry &e, ParseContext &ctx) {
  return ini::ParseNumber(e.value, &s.failStatus) || ctx.Fail(e.line, "bad status '" + e.value + "'");
}
bool SetHashSize(Hash2Settings &s, const IniEntry &e, ParseContext &ctx) {
  return ini::ParseNumber(e.value, &s.hashSize) || ctx.Fail(e.line, "bad size '" + e.value + "'");
}
// The names must match those Write uses, or a saved profile could not be loaded again. A key that
// is not in the table is refused.
constexpr ini::Key<Hash2Settings> kKeys[] = {{"present", SetPresent},   {"lateMs", SetLate},
                                             {"after", SetAfter},       {"failCall", SetFailCall},
                                             {"failStatus", SetFailStatus}, {"hashSize", SetHashSize}};

// The cast relies on the settings object coming from the SettingsFactory<Hash2Settings> registered
// below.
bool Parse(const IniSection &s, ModelSettings &any, ParseContext &ctx) {
  return ini::ApplyKeys(s, static_cast<TypedSettings<Hash2Settings> &>(any).value, kKeys, ctx);
}

bool Write(const ModelSettings &any, IniWriter &out, std::string *) {
  const Hash2Settings &s = static_cast<const TypedSettings<Hash2Settings> &>(any).value;
  out.Section("hash2", "The platform's Hash2 service (SHA-256): present, lateMs, after (an image), and the faults\n"
                       "failCall (the n-th call), failStatus and hashSize (what GetHashSize reports).");
  out.Bool("present", s.present);
  out.Key("lateMs", s.lateMs);
  // Left out when empty; on reading, the missing key leaves the default, which is empty too.
  if (!s.after.empty()) out.Key("after", s.after);
  out.Key("failCall", s.failCall);
  // Written in hex, which SetFailStatus reads back through ParseNumber.
  out.Key("failStatus", ini::Hex(s.failStatus));
  out.Key("hashSize", s.hashSize);
  return true;
}

const ModelType kHash2Model = {
    .name = "hash2",
    .order = 400,
    .sections = {{"hash2", SectionKind::Keys}},
    .settings = SettingsFactory<Hash2Settings>(),
    .parse = Parse,
    .write = Write,
    .install = [](Phone &phone, const ModelSettings &settings) -> std::unique_ptr<Model> {
      const Hash2Settings &s = static_cast<const TypedSettings<Hash2Settings> &>(settings).value;
      // Without a model to register, PhoneHash2 gives nullptr, which is how a caller tells an
      // absent service from one that is merely late.
      if (!s.present) return nullptr;
      return std::make_unique<Hash2Model>(phone, s);
    },
};
KORSIM_REGISTER_MODEL(kHash2Model);

}  // namespace
}  // namespace korsim
