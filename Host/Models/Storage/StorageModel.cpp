// The storage model's profile sections ([storage] and [unit N]), its built-in units and its registration.
#include <algorithm>
#include <fstream>
#include <set>
#include <system_error>

#include "Phone.h"
#include "Storage.h"
#include "UtagImages.h"

namespace korsim {

// The list is searched, not indexed by number, because unit numbers may have gaps: the built-in
// phone has units 0, 1, 2 and 4, so unit 4 sits at position 3. It also works during parsing,
// before Check has sorted the units. The pointer goes into the vector, so adding a unit can
// invalidate it.
const StorageSettings::Unit *StorageSettings::FindUnit(uint32_t index) const {
  for (const Unit &u : units) {
    if (u.index == index) return &u;
  }
  return nullptr;
}

namespace {

using Settings = StorageSettings;
using Unit = StorageSettings::Unit;

// A refused value leaves the type as it was. Whether the type suits the unit numbers waits for
// Check, because the [unit N] sections may come before or after this one.
bool SetType(Settings &s, const IniEntry &e, ParseContext &ctx) {
  if (e.value != "ufs" && e.value != "emmc") return ctx.Fail(e.line, "type must be ufs or emmc, not '" + e.value + "'");
  s.type = e.value;
  return true;
}

bool SetBlockSize(Settings &s, const IniEntry &e, ParseContext &ctx) {
  uint64_t value = 0;
  // Only 512 and 4096 get past this test, so the narrowing cast below cannot lose bits.
  if (!ini::ParseNumber(e.value, &value) || (value != 512 && value != 4096)) {
    return ctx.Fail(e.line, "blockSize must be 512 or 4096, not '" + e.value + "'");
  }
  s.blockSize = static_cast<uint32_t>(value);
  return true;
}

bool SetDiskIo(Settings &s, const IniEntry &e, ParseContext &ctx) {
  if (e.value != "installed" && e.value != "onConnect") {
    return ctx.Fail(e.line, "diskIo must be installed or onConnect, not '" + e.value + "'");
  }
  s.diskIo = e.value;
  return true;
}

// Ties each key of [storage] to the setter that checks it. Write emits the same keys, and a key
// added here must be added there too or a saved profile loses it.
constexpr ini::Key<Settings> kStorageKeys[] = {{"type", SetType}, {"blockSize", SetBlockSize}, {"diskIo", SetDiskIo}};

bool SetBlocks(Unit &u, const IniEntry &e, ParseContext &ctx) {
  // Zero is refused even for an absent unit, so leaving the key out is the only way to give no
  // block count. Write relies on this and omits the key when the count is zero.
  if (!ini::ParseNumber(e.value, &u.blocks) || u.blocks == 0) return ctx.Fail(e.line, "bad block count '" + e.value + "'");
  return true;
}

bool SetFile(Unit &u, const IniEntry &e, ParseContext &ctx) {
  // A bare name can be joined to whichever directory is in use: ctx.dir while parsing, ctx.from
  // and ctx.to while saving.
  if (!ini::PlainFileName(e.value)) {
    return ctx.Fail(e.line, "file '" + e.value + "' must be a file name beside the profile");
  }
  u.file = e.value;
  return true;
}

bool SetPresent(Unit &u, const IniEntry &e, ParseContext &ctx) {
  if (!ini::ParseBool(e.value, &u.present)) return ctx.Fail(e.line, "expected true or false for present");
  return true;
}

bool SetWriteCache(Unit &u, const IniEntry &e, ParseContext &ctx) {
  if (e.value != "off" && e.value != "volatile") {
    return ctx.Fail(e.line, "writeCache must be off or volatile, not '" + e.value + "'");
  }
  u.writeCache = e.value;
  return true;
}

bool SetErasedByte(Unit &u, const IniEntry &e, ParseContext &ctx) {
  uint64_t value = 0;
  // The value is tested at full width before it is narrowed, so 0x1FF is refused and not cut down
  // to 0xFF.
  if (!ini::ParseNumber(e.value, &value) || (value != 0x00 && value != 0xFF)) {
    return ctx.Fail(e.line, "erasedByte must be 0x00 or 0xFF, not '" + e.value + "'");
  }
  u.erasedByte = static_cast<uint8_t>(value);
  return true;
}

constexpr ini::Key<Unit> kUnitKeys[] = {
    {"blocks", SetBlocks}, {"file", SetFile}, {"present", SetPresent}, {"writeCache", SetWriteCache},
    {"erasedByte", SetErasedByte}};

bool SetSuperPresent(DynSuperChoice &c, const IniEntry &e, ParseContext &ctx) {
  if (!ini::ParseBool(e.value, &c.present)) return ctx.Fail(e.line, "present must be true or false");
  return true;
}
bool SetSuperVersion(DynSuperChoice &c, const IniEntry &e, ParseContext &ctx) {
  if (e.value != "10.0" && e.value != "10.1" && e.value != "10.2") {
    return ctx.Fail(e.line, "version must be 10.0, 10.1 or 10.2, not '" + e.value + "'");
  }
  // The test above leaves only four-character strings, so index 3 exists and holds the digit after
  // the dot: "10.2" gives 2.
  c.minor = static_cast<uint16_t>(e.value[3] - '0');
  return true;
}
bool SetSuperVirtualAB(DynSuperChoice &c, const IniEntry &e, ParseContext &ctx) {
  if (!ini::ParseBool(e.value, &c.virtualAB)) return ctx.Fail(e.line, "virtualAB must be true or false");
  return true;
}
bool SetSuperSlots(DynSuperChoice &c, const IniEntry &e, ParseContext &ctx) {
  uint64_t n = 0;
  if (!ini::ParseNumber(e.value, &n) || n < 1 || n > 3) return ctx.Fail(e.line, "slots must be 1, 2 or 3");
  c.slots = static_cast<uint32_t>(n);
  return true;
}
// Splits the value at commas and trims each item, so "primary0, geometry" gives two entries. The
// key replaces the list and does not add to it, and the first unknown item fails the whole entry.
bool SetSuperDamaged(DynSuperChoice &c, const IniEntry &e, ParseContext &ctx) {
  c.damaged.clear();
  std::string rest = e.value;
  while (!rest.empty()) {
    size_t comma = rest.find(',');
    std::string item = ini::Trim(rest.substr(0, comma));
    // Without a further comma the rest must become empty explicitly: npos + 1 wraps to 0, so
    // substr would return the same text again and the loop would not end.
    rest = comma == std::string::npos ? "" : rest.substr(comma + 1);
    // rfind with position 0 tests for a prefix only. An empty item, as between two commas, fails
    // each of the name tests before item.back() is reached, which may not be called on an empty
    // string.
    bool known = item == "geometry" ||
                 ((item.rfind("primary", 0) == 0 || item.rfind("backup", 0) == 0) &&
                  (item.back() >= '0' && item.back() <= '2') && (item.size() == 8 || item.size() == 7));
    if (!known) return ctx.Fail(e.line, "unknown damaged copy '" + item + "'");
    c.damaged.push_back(item);
  }
  return true;
}
constexpr ini::Key<DynSuperChoice> kSuperKeys[] = {{"present", SetSuperPresent},
                                                   {"version", SetSuperVersion},
                                                   {"virtualAB", SetSuperVirtualAB},
                                                   {"slots", SetSuperSlots},
                                                   {"damaged", SetSuperDamaged}};

// Finds the line to blame for a key. The section's own line stands in when the key is not there,
// so the result can go into an error message without a further test.
size_t LineOf(const IniSection &s, const std::string &key) {
  for (const IniEntry &e : s.entries) {
    if (e.key == key) return e.line;
  }
  return s.line;
}

// Builds the unit in a local variable and appends it only after its own checks pass, so a refused
// section leaves the list of units unchanged.
bool ParseUnit(const IniSection &s, Settings &settings, ParseContext &ctx) {
  const std::string &name = s.argument;
  uint64_t index = 0;
  // The digit test leaves plain decimal names only, so a header such as [unit 0x1] is refused
  // before the number is parsed.
  if (name.find_first_not_of("0123456789") != std::string::npos || !ini::ParseNumber(name, &index) || index > 7) {
    return ctx.Fail(s.line, "unit number must be 0 to 7, not '" + name + "'");
  }
  if (settings.FindUnit(static_cast<uint32_t>(index)) != nullptr) return ctx.Fail(s.line, "duplicate unit " + name);
  Unit unit;
  unit.index = static_cast<uint32_t>(index);
  if (!ini::ApplyKeys(s, unit, kUnitKeys, ctx)) return false;
  // Only a present unit needs a size; an absent one may consist of nothing but present = false.
  if (unit.present && unit.blocks == 0) return ctx.Fail(s.line, "unit " + std::to_string(unit.index) + " needs blocks");
  // Only the existence of the file can be tested here. Its size depends on blockSize, which a
  // later [storage] section may still change, so Check compares that.
  if (!unit.file.empty() && !std::filesystem::is_regular_file(ctx.dir / unit.file)) {
    return ctx.Fail(LineOf(s, "file"), "unit file '" + unit.file + "' not found beside the profile");
  }
  // The checks that need every section point at the unit's header and file lines.
  unit.headerLine = s.line;
  unit.fileLine = LineOf(s, "file");
  settings.units.push_back(unit);
  return true;
}

bool Parse(const IniSection &s, ModelSettings &any, ParseContext &ctx) {
  Settings &settings = static_cast<TypedSettings<Settings> &>(any).value;
  // One function serves all three sections. Each [unit N] adds an element to the list, while
  // [super] and [storage] fill in fields of the one settings object.
  if (s.name == "unit") return ParseUnit(s, settings, ctx);
  if (s.name == "super") return ini::ApplyKeys(s, settings.super, kSuperKeys, ctx);
  return ini::ApplyKeys(s, settings, kStorageKeys, ctx);
}

// What depends on more than one section: the units against the storage type and block size.
bool Check(ModelSettings &any, ParseContext &ctx) {
  Settings &settings = static_cast<TypedSettings<Settings> &>(any).value;
  for (const Unit &u : settings.units) {
    if (settings.type == "emmc" && u.index != 0) return ctx.Fail(u.headerLine, "an eMMC phone has only unit 0");
    if (u.file.empty()) continue;
    std::error_code ec;
    uintmax_t bytes = std::filesystem::file_size(ctx.dir / u.file, ec);
    // The size must match exactly, neither shorter nor longer: 16384 blocks of 4096 bytes need a
    // file of 67108864 bytes. An absent unit that names a file is checked as well.
    uint64_t wanted = u.blocks * settings.blockSize;
    if (ec || bytes != wanted) {
      return ctx.Fail(u.fileLine, "unit file '" + u.file + "' (" + std::to_string(bytes) + " bytes) is not " +
                                      std::to_string(u.blocks) + " blocks of " + std::to_string(settings.blockSize) +
                                      " bytes");
    }
  }
  // Sections may come in any order in the profile; the sort gives the index order that
  // StorageSettings promises for its units.
  std::sort(settings.units.begin(), settings.units.end(), [](const Unit &a, const Unit &b) { return a.index < b.index; });
  return true;
}

bool Write(const ModelSettings &any, IniWriter &out, std::string *error) {
  const Settings &st = static_cast<const TypedSettings<Settings> &>(any).value;
  // Everything is validated before the first section goes out, so refused settings leave nothing
  // half written. These tests repeat the setters' limits because settings built in code have not
  // passed through the parser.
  if ((st.type != "ufs" && st.type != "emmc") || (st.blockSize != 512 && st.blockSize != 4096) ||
      (st.diskIo != "installed" && st.diskIo != "onConnect")) {
    *error = "storage settings cannot be written (type, blockSize or diskIo)";
    return false;
  }
  std::set<uint32_t> indexes;
  for (const Unit &u : st.units) {
    // The insert both tests and records the number: its second member is false when the set
    // already holds that index. A zero block count passes only for an absent unit.
    if (u.index > (st.type == "emmc" ? 0u : 7u) || !indexes.insert(u.index).second || (u.present && u.blocks == 0) ||
        (!u.file.empty() && !ini::PlainFileName(u.file)) || (u.erasedByte != 0x00 && u.erasedByte != 0xFF)) {
      *error = "unit " + std::to_string(u.index) +
               " cannot be written (bad or duplicate number, blocks, file or erasedByte)";
      return false;
    }
  }
  out.Section("storage", "Storage: type ufs or emmc, blockSize 512 or 4096, diskIo installed or onConnect.");
  out.Key("type", st.type);
  out.Key("blockSize", st.blockSize);
  out.Key("diskIo", st.diskIo);
  for (const Unit &u : st.units) {
    out.Section("unit " + std::to_string(u.index));
    // A zero count must be left out, since SetBlocks would refuse "blocks = 0" when the profile is
    // loaded again.
    if (u.blocks != 0) out.Key("blocks", u.blocks);
    if (!u.file.empty()) out.Key("file", u.file);
    out.Bool("present", u.present);
    // The defaults are not written out, so a unit with writeCache off and zeroed erases has
    // neither key in the saved profile and gets the same values back on loading.
    if (u.writeCache != "off") out.Key("writeCache", u.writeCache);
    if (u.erasedByte != 0x00) out.Key("erasedByte", "0xFF");
  }
  out.Section("super", "The dynamic partitions the factory left in \"super\": version 10.0, 10.1 or 10.2, virtualAB, slots,\n"
                       "damaged copies (primary<s>, backup<s>, geometry).");
  out.Bool("present", st.super.present);
  // The reverse of SetSuperVersion: a minor of 2 becomes "10.2".
  out.Key("version", "10." + std::to_string(st.super.minor));
  out.Bool("virtualAB", st.super.virtualAB);
  out.Key("slots", st.super.slots);
  std::string damaged;
  // Joined without spaces in the form that SetSuperDamaged splits again: "primary0,geometry".
  for (const std::string &d : st.super.damaged) damaged += (damaged.empty() ? "" : ",") + d;
  if (!damaged.empty()) out.Key("damaged", damaged);
  return true;
}

// Puts each unit's image into the target directory by one of two ways: with no source directory
// the image is built in memory from the layout, otherwise the source's file is copied. A unit
// without a file is skipped. A failure stops at once, and files written before it stay.
bool Files(const ModelSettings &any, const WriteContext &ctx, std::string *error) {
  const Settings &st = static_cast<const TypedSettings<Settings> &>(any).value;
  for (const Unit &u : st.units) {
    if (u.file.empty()) continue;
    std::filesystem::path to = ctx.to / u.file;
    if (ctx.from.empty()) {
      // The built-in phone's units are written out from their layouts.
      std::vector<uint8_t> image(u.blocks * st.blockSize, 0);
      std::string why;
      // A layout without partitions gets no table at all.
      if (!u.layout.partitions.empty() && !WriteGpt(image, st.blockSize, u.layout, &why)) {
        *error = "unit " + std::to_string(u.index) + ": " + why;
        return false;
      }
      if (!WriteDefaultUtags(image, st.blockSize, u.layout, &why) ||
          !WriteDefaultSuper(image, st.blockSize, u.layout, st.super, &why)) {
        *error = "unit " + std::to_string(u.index) + ": " + why;
        return false;
      }
      std::ofstream file(to, std::ios::binary | std::ios::trunc);
      file.write(reinterpret_cast<const char *>(image.data()), static_cast<std::streamsize>(image.size()));
      if (!file) {
        *error = to.string() + ": cannot write";
        return false;
      }
      continue;
    }
    std::error_code ec;
    std::filesystem::path from = ctx.from / u.file;
    // Saving a profile into its own directory finds source and target to be the same file.
    // copy_file reports an error for that, so the unit is skipped: its file is already in place.
    if (std::filesystem::exists(to, ec) && std::filesystem::equivalent(from, to, ec)) continue;
    if (!std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, ec)) {
      *error = "unit " + std::to_string(u.index) + ": cannot copy " + from.string() + ": " + ec.message();
      return false;
    }
  }
  return true;
}

// Type GUIDs of this phone's partitions: the common Linux data type where one fits, the phone's own otherwise.
constexpr EFI_GUID kLinuxData = {0x0FC63DAF, 0x8483, 0x4772, {0x8E, 0x79, 0x3D, 0x69, 0xD8, 0x47, 0x7D, 0xE4}};
constexpr EFI_GUID PhoneType(uint16_t n) {
  // The number goes into the last two bytes, high byte first: PhoneType(8) ends in 00 08.
  // Partitions of one kind share a number, as xbl_a and xbl_b do.
  return {0x4B4F5250, 0x0000, 0x4000, {0x80, 0x00, 0x00, 0x00, 0x00, 0x00, static_cast<UINT8>(n >> 8),
                                       static_cast<UINT8>(n)}};
}
constexpr EFI_GUID UniqueGuid(uint32_t unit, uint32_t index) {
  // Unit and entry index together make the value distinct: the third partition of unit 4 has 4 in
  // the second field and 2 in the last byte. The index is cut to one byte, so it must stay below
  // 256 within a unit.
  return {0x4B4F5255, static_cast<UINT16>(unit), 0x4000,
          {0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, static_cast<UINT8>(index)}};
}
constexpr EFI_GUID DiskGuid(uint32_t unit) {
  return {0x4B4F5244, static_cast<UINT16>(unit), 0x4000, {0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}};
}

// A/B attribute bits: priority 48-49, active 50, retry count 51-53.
constexpr uint64_t AbAttributes(uint64_t priority, bool active, uint64_t retries) {
  // Nothing is masked, so priority must stay within 0 to 3 and retries within 0 to 7; a priority
  // of 4 would set the active bit. The bool is widened first because a shift by 50 does not fit an
  // int. Priority 3, active, 7 retries gives 0x003F000000000000.
  return priority << 48 | uint64_t{active} << 50 | retries << 51;
}

struct DefaultPartition {
  const char *name;
  EFI_GUID type;
  uint64_t blocks;
  uint64_t attributes;
};

// Partitions packed from the first usable block; the last one grows to the end of the unit when `grows`.
StorageSettings::Unit DefaultUnit(uint32_t index, uint64_t blocks, std::initializer_list<DefaultPartition> parts,
                          bool grows) {
  StorageSettings::Unit unit;
  unit.index = index;
  unit.blocks = blocks;
  unit.file = "lu" + std::to_string(index) + ".img";
  unit.layout.diskGuid = DiskGuid(index);
  unit.layout.lastGrows = grows;
  // Takes the block size as 4096, the one AddDefaultStorage sets; another size there needs a
  // change here too.
  uint64_t lba = GptFirstUsableLba(4096);
  uint32_t n = 0;
  for (const DefaultPartition &p : parts) {
    // lba is the running start: each partition begins where the one before it ended, with no gap.
    // The order of the list is therefore also the order on the unit and in the table.
    unit.layout.partitions.push_back({p.name, p.type, UniqueGuid(index, n++), lba, p.blocks, p.attributes});
    lba += p.blocks;
  }
  return unit;
}

// UFS with 4096-byte blocks: LU0 (64 MiB) holds the phone's main partitions, LU1 and LU2 the two copies of the
// first-stage loader, LU4 the modem's file systems; units 3 and 5 to 7 are not there.
void AddDefaultStorage(StorageSettings &p) {
  p.type = "ufs";
  p.blockSize = 4096;
  p.diskIo = "installed";
  // Sizes below are counted in blocks: 256 blocks of 4096 bytes are 1 MiB, so 8 * kMiB is 2048
  // blocks.
  constexpr uint64_t kMiB = 256;  // blocks
  // The nine partitions before super take 29 MiB of the 64. Super is listed with 0 blocks because
  // it is the last one and grows, so it gets what remains.
  p.units.push_back(DefaultUnit(0, 64 * kMiB,
                                {{"boot_a", PhoneType(1), 8 * kMiB, AbAttributes(3, true, 7)},
                                 {"boot_b", PhoneType(1), 8 * kMiB, AbAttributes(1, false, 7)},
                                 {"misc", PhoneType(2), 1 * kMiB, 0},
                                 {"persist", kLinuxData, 4 * kMiB, 0},
                                 {"utags", PhoneType(3), kMiB / 2, 0},
                                 {"utagsBackup", PhoneType(3), kMiB / 2, 0},
                                 {"hw", PhoneType(4), 1 * kMiB, 0},
                                 {"logfs", kLinuxData, 2 * kMiB, 0},
                                 {"logo", PhoneType(5), 4 * kMiB, 0},
                                 {"super", PhoneType(6), 0, 0}},
                                true));
  p.units.push_back(DefaultUnit(1, 1 * kMiB, {{"xbl_a", PhoneType(8), kMiB / 2, 0}}, false));
  p.units.push_back(DefaultUnit(2, 1 * kMiB, {{"xbl_b", PhoneType(8), kMiB / 2, 0}}, false));
  p.units.push_back(DefaultUnit(4, 4 * kMiB,
                                {{"modemst1", PhoneType(7), kMiB / 2, 0},
                                 {"modemst2", PhoneType(7), kMiB / 2, 0},
                                 {"fsg", PhoneType(7), kMiB / 2, 0}},
                                false));
}

void Builtin(ModelSettings &any) { AddDefaultStorage(static_cast<TypedSettings<Settings> &>(any).value); }

// "insert UNIT" / "remove UNIT": one unit number 0-7.
bool CheckMediaVerb(const std::vector<std::string> &words, std::string *error) {
  // Both lengths are tested before the characters are read. Only the form is checked here; a
  // number the profile has no unit for still passes.
  if (words.size() != 1 || words[0].size() != 1 || words[0][0] < '0' || words[0][0] > '7') {
    *error = "expected one unit number 0-7";
    return false;
  }
  return true;
}

std::unique_ptr<Model> Install(Phone &phone, const ModelSettings &any) {
  return InstallStorage(phone, static_cast<const TypedSettings<Settings> &>(any).value);
}

// The callbacks that take ModelSettings cast it to TypedSettings<StorageSettings> without a check,
// so the settings factory named here must keep making exactly that type.
const ModelType kStorageModel = {
    .name = "storage",
    .order = 200,
    .sections = {{"storage", SectionKind::Keys}, {"unit", SectionKind::Keys, true, true}, {"super", SectionKind::Keys}},
    .settings = SettingsFactory<StorageSettings>(),
    .builtin = Builtin,
    .parse = Parse,
    .check = Check,
    .write = Write,
    .files = Files,
    .install = Install,
    .verbs = {{"insert", "insert UNIT", CheckMediaVerb}, {"remove", "remove UNIT", CheckMediaVerb}},
};
KORSIM_REGISTER_MODEL(kStorageModel);

}  // namespace
}  // namespace korsim
