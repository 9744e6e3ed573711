/*
 * Reads [ddr NAME] sections into a list of memory ranges and writes that list back as profile
 * text. Parse runs once per section and adds one range after checking it against those already
 * taken, so the list grows section by section. Write works from the finished list and checks each
 * range again. The ModelType record at the end hands both functions to the profile code.
 */
#include "Ddr.h"

namespace korsim {

namespace {

using Settings = DdrSettings;
using Range = DdrSettings::Range;

// The member pointer is a template argument, so one function fills either field. The mask keeps
// the low 12 bits: 0x1001 leaves 1 and is refused.
template <uint64_t Range::*Field>
bool SetNumber(Range &r, const IniEntry &e, ParseContext &ctx) {
  if (!ini::ParseNumber(e.value, &(r.*Field))) return ctx.Fail(e.line, "bad number '" + e.value + "' for " + e.key);
  if ((r.*Field & EFI_PAGE_MASK) != 0) return ctx.Fail(e.line, e.key + " " + e.value + " is not a multiple of 4 KiB");
  return true;
}

constexpr ini::Key<Range> kKeys[] = {{"base", SetNumber<&Range::base>}, {"size", SetNumber<&Range::size>}};

bool Parse(const IniSection &s, ModelSettings &any, ParseContext &ctx) {
  Settings &settings = static_cast<TypedSettings<Settings> &>(any).value;
  // Only the first section clears the list; later ones must add to what it started.
  if (!settings.named) {
    settings.ranges.clear();
    settings.named = true;
  }
  Range r;
  r.name = s.argument;
  if (!ini::PlainItem(r.name) || r.name.find(']') != std::string::npos) {
    return ctx.Fail(s.line, "bad DDR range name '" + r.name + "'");
  }
  if (!ini::ApplyKeys(s, r, kKeys, ctx)) return false;
  if (!ini::Has(s, "base") || !ini::Has(s, "size") || r.size == 0) {
    return ctx.Fail(s.line, "DDR range '" + r.name + "' needs base and a size that is not 0");
  }
  // The base is tested first so that the subtraction cannot wrap. Comparing the size with the room
  // left also avoids a sum that could overflow.
  if (r.base >= kAddressLimit || r.size > kAddressLimit - r.base) {
    return ctx.Fail(s.line, "DDR range '" + r.name + "' runs past the 48-bit physical address space");
  }
  for (const Range &other : settings.ranges) {
    if (other.name == r.name) return ctx.Fail(s.line, "duplicate DDR range '" + r.name + "'");
    // Half-open ranges: one that starts exactly where another ends does not overlap it.
    if (r.base < other.base + other.size && other.base < r.base + r.size) {
      return ctx.Fail(s.line, "DDR range '" + r.name + "' overlaps '" + other.name + "'");
    }
  }
  settings.ranges.push_back(r);
  return true;
}

bool Write(const ModelSettings &any, IniWriter &out, std::string *error) {
  const Settings &s = static_cast<const TypedSettings<Settings> &>(any).value;
  // The built-in phone's DDR is what a profile without [ddr] sections has.
  if (s == Settings{}) return true;
  if (s.ranges.empty()) {
    *error = "the phone has no DDR range";
    return false;
  }
  bool first = true;
  for (const Range &r : s.ranges) {
    // Code can change the ranges through DdrOf without passing Parse, so the name, base and size
    // are checked again here.
    if (!ini::PlainItem(r.name) || r.name.find(']') != std::string::npos || r.size == 0 ||
        ((r.base | r.size) & EFI_PAGE_MASK) != 0) {
      *error = "DDR range '" + r.name + "' cannot be written (bad name, base or size)";
      return false;
    }
    out.Section("ddr " + r.name, first ? "The phone's DDR: ranges of whole 4 KiB pages." : "");
    out.Key("base", ini::Hex(r.base));
    out.Key("size", ini::Hex(r.size));
    first = false;
  }
  return true;
}

const ModelType kDdr = {
    .name = "ddr",
    .order = 0,
    .sections = {{"ddr", SectionKind::Keys, true, true}},
    .settings = SettingsFactory<DdrSettings>(),
    .parse = Parse,
    .write = Write,
};
KORSIM_REGISTER_MODEL(kDdr);

}  // namespace

}  // namespace korsim
