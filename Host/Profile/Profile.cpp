// The device profile: reading and writing profile.ini.
//
// The reader is table driven: every section kind is one entry of kSections (its name, whether its header
// carries a name, whether it may appear more than once, and its open/entry/close handlers); sections with a
// fixed set of keys list them in a key table. A new section is a new entry there.
#include "Profile.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <system_error>

#include "Gpio.h"
#include "UtagImages.h"

namespace korsim {

namespace {

constexpr const char *kBlanks = " \t";
constexpr size_t kMaxRegionName = 31;  // the memory-region record holds 32 characters with the NUL

std::string Trim(const std::string &s) {
  size_t first = s.find_first_not_of(kBlanks);
  if (first == std::string::npos) return "";
  size_t last = s.find_last_not_of(kBlanks);
  return s.substr(first, last - first + 1);
}

bool ParseNumber(const std::string &text, uint64_t *value) {
  unsigned base = 10;
  size_t pos = 0;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    pos = 2;
  }
  if (pos == text.size()) return false;
  uint64_t result = 0;
  for (; pos < text.size(); pos++) {
    char c = text[pos];
    unsigned digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return false;
    }
    if (result > (UINT64_MAX - digit) / base) return false;
    result = result * base + digit;
  }
  *value = result;
  return true;
}

bool ParseBool(const std::string &text, bool *value) {
  static const std::pair<const char *, bool> kWords[] = {{"true", true}, {"yes", true},  {"on", true},
                                                         {"1", true},    {"false", false}, {"no", false},
                                                         {"off", false}, {"0", false}};
  for (const auto &[word, meaning] : kWords) {
    if (text == word) {
      *value = meaning;
      return true;
    }
  }
  return false;
}

// A file the profile names lies beside it: a plain file name.
bool PlainFileName(const std::string &name) {
  return !name.empty() && name != "." && name != ".." && name.find_first_of("/\\") == std::string::npos;
}

std::string Hex(uint64_t value) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%llX", static_cast<unsigned long long>(value));
  return buf;
}

bool NeedsQuotes(const std::string &value) {
  if (value.empty() || value.front() == ' ' || value.front() == '\t' || value.back() == ' ' ||
      value.back() == '\t' || value.front() == '"') {
    return true;
  }
  for (char c : value) {
    auto u = static_cast<unsigned char>(c);
    if (c == '#' || u < 0x20 || u == 0x7F) return true;
  }
  return false;
}

std::string Quote(const std::string &value) {
  if (!NeedsQuotes(value)) return value;
  std::string out = "\"";
  for (char c : value) {
    auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (u < 0x20 || u == 0x7F) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02X", u);
          out += buf;
        } else {
          out.push_back(c);
        }
    }
  }
  return out + "\"";
}

// The value part of a "key = value" line: quoted with escapes, or plain up to a blank-preceded '#'.
bool ParseValue(const std::string &raw, std::string *value, std::string *message) {
  std::string text = Trim(raw);
  if (text.empty() || text[0] != '"') {
    for (size_t i = 1; i < text.size(); i++) {
      if (text[i] == '#' && (text[i - 1] == ' ' || text[i - 1] == '\t')) {
        text = Trim(text.substr(0, i));
        break;
      }
    }
    *value = text;
    return true;
  }
  std::string out;
  size_t i = 1;
  for (;; i++) {
    if (i >= text.size()) {
      *message = "unterminated quoted value";
      return false;
    }
    char c = text[i];
    if (c == '"') break;
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    if (++i >= text.size()) {
      *message = "unterminated quoted value";
      return false;
    }
    switch (text[i]) {
      case '\\': out.push_back('\\'); break;
      case '"': out.push_back('"'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'x': {
        int hi = i + 2 < text.size() ? std::isxdigit(static_cast<unsigned char>(text[i + 1])) : 0;
        int lo = i + 2 < text.size() ? std::isxdigit(static_cast<unsigned char>(text[i + 2])) : 0;
        if (!hi || !lo) {
          *message = "bad \\x escape in quoted value";
          return false;
        }
        out.push_back(static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16)));
        i += 2;
        break;
      }
      default:
        *message = std::string("unknown escape \\") + text[i] + " in quoted value";
        return false;
    }
  }
  std::string rest = Trim(text.substr(i + 1));
  if (!rest.empty() && rest[0] != '#') {
    *message = "text after the closing quote";
    return false;
  }
  *value = out;
  return true;
}

// ---- The reader ----

struct Parser;

// One "key = value" line, or one plain line (key empty) in a list section.
struct Entry {
  std::string key;
  std::string value;
};

using Handler = bool (*)(Parser &, const Entry &);

struct Key {
  const char *name;
  Handler set;
};

struct Section {
  const char *name;
  bool named;       // the header carries a name: [region NAME]
  bool repeatable;  // may appear more than once
  bool keyValue;    // lines are "key = value"; otherwise each line is one list item
  const Key *keys;  // fixed keys, or NULL when any key is taken by `entry`
  size_t keyCount;
  bool (*open)(Parser &, const std::string &argument);
  Handler entry;          // for sections without a key table
  bool (*close)(Parser &);
};

struct Parser {
  Profile profile;
  std::string message;  // the reason of the last failed handler
  size_t line = 0;
  const Section *section = nullptr;
  size_t sectionLine = 0;
  std::set<std::string> keysSeen;  // keys of the open section occurrence
  std::set<std::string> sectionsSeen;
  size_t regionFileLine = 0;
  std::vector<size_t> unitLines, unitFileLines;  // per entry of profile.units: its header line, its file line

  bool Fail(std::string text) {
    message = std::move(text);
    return false;
  }
  Profile::Region &CurrentRegion() { return profile.regions.back(); }
};

template <uint64_t Profile::*Field>
bool SetNumber(Parser &p, const Entry &e) {
  if (!ParseNumber(e.value, &(p.profile.*Field))) return p.Fail("bad number '" + e.value + "' for " + e.key);
  return true;
}

template <std::string Profile::*Field>
bool SetString(Parser &p, const Entry &e) {
  p.profile.*Field = e.value;
  return true;
}

template <bool Profile::*Field>
bool SetBool(Parser &p, const Entry &e) {
  if (!ParseBool(e.value, &(p.profile.*Field))) return p.Fail("bad truth value '" + e.value + "' for " + e.key);
  return true;
}

bool SetCounterHz(Parser &p, const Entry &e) {
  if (!SetNumber<&Profile::counterHz>(p, e)) return false;
  if (p.profile.counterHz == 0) return p.Fail("counterHz must not be 0");
  return true;
}

bool SetStore(Parser &p, const Entry &e) {
  if (!PlainFileName(e.value)) return p.Fail("store '" + e.value + "' must be a file name beside the profile");
  p.profile.variableStore = e.value;
  return true;
}

bool ClosePhone(Parser &p) {
  if (p.profile.counterStart >= p.profile.counterEnd) return p.Fail("counterStart must be below counterEnd");
  return true;
}

bool AddDispatch(Parser &p, const Entry &e) {
  if (e.value.find('=') != std::string::npos) return p.Fail("expected an image name, not '" + e.value + "'");
  p.profile.dispatch.push_back(e.value);
  return true;
}

bool AddConfig(Parser &p, const Entry &e) {
  if (e.key.find_first_of(kBlanks) != std::string::npos) return p.Fail("bad configuration key '" + e.key + "'");
  p.profile.config.emplace_back(e.key, e.value);
  return true;
}

bool OpenRegion(Parser &p, const std::string &name) {
  if (name.size() > kMaxRegionName) return p.Fail("region name '" + name + "' is longer than 31 characters");
  if (name.find(']') != std::string::npos) return p.Fail("bad region name '" + name + "'");
  if (p.profile.FindRegion(name) != nullptr) return p.Fail("duplicate region '" + name + "'");
  p.profile.regions.push_back(Profile::Region{name, 0, 0, ""});
  p.regionFileLine = 0;
  return true;
}

bool SetRegionBase(Parser &p, const Entry &e) {
  if (!ParseNumber(e.value, &p.CurrentRegion().base)) return p.Fail("bad number '" + e.value + "' for base");
  return true;
}

bool SetRegionSize(Parser &p, const Entry &e) {
  if (!ParseNumber(e.value, &p.CurrentRegion().size)) return p.Fail("bad number '" + e.value + "' for size");
  if (p.CurrentRegion().size == 0) return p.Fail("region size must not be 0");
  return true;
}

bool SetRegionFile(Parser &p, const Entry &e) {
  if (!PlainFileName(e.value)) return p.Fail("file '" + e.value + "' must be a file name beside the profile");
  p.CurrentRegion().file = e.value;
  p.regionFileLine = p.line;
  return true;
}

bool CloseRegion(Parser &p) {
  const Profile::Region &r = p.CurrentRegion();
  if (p.keysSeen.count("base") == 0 || p.keysSeen.count("size") == 0) {
    return p.Fail("region '" + r.name + "' needs base and size");
  }
  if (r.base + r.size < r.base) return p.Fail("region '" + r.name + "' runs past the end of the address space");
  if (!r.file.empty()) {
    std::error_code ec;
    std::filesystem::path path = p.profile.dir / r.file;
    if (!std::filesystem::is_regular_file(path, ec)) {
      p.sectionLine = p.regionFileLine;
      return p.Fail("region file '" + r.file + "' not found beside the profile");
    }
    uintmax_t bytes = std::filesystem::file_size(path, ec);
    if (ec || bytes > r.size) {
      p.sectionLine = p.regionFileLine;
      return p.Fail("region file '" + r.file + "' (" + std::to_string(bytes) + " bytes) is larger than the region");
    }
  }
  return true;
}

constexpr Key kPhoneKeys[] = {
    {"name", SetString<&Profile::name>},
    {"counterHz", SetCounterHz},
    {"counterStart", SetNumber<&Profile::counterStart>},
    {"counterEnd", SetNumber<&Profile::counterEnd>},
    {"randomSeed", SetNumber<&Profile::randomSeed>},
    {"timeLimitMs", SetNumber<&Profile::timeLimitMs>},
};
constexpr Key kRegionKeys[] = {{"base", SetRegionBase}, {"size", SetRegionSize}, {"file", SetRegionFile}};
constexpr Key kVariablesKeys[] = {{"store", SetStore}};
constexpr Key kPlatformKeys[] = {
    {"registry", SetBool<&Profile::registry>},
    {"infoBlock", SetBool<&Profile::infoBlock>},
    {"uartLog", SetString<&Profile::uartLog>},
    {"emmcBootIndicator", SetBool<&Profile::emmcBootIndicator>},
};

bool SetCookiePresent(Parser &p, const Entry &e) {
  if (!ParseBool(e.value, &p.profile.bootCookie.present)) return p.Fail("expected true or false for present");
  return true;
}

template <uint32_t Profile::BootCookie::*Field>
bool SetCookieWord(Parser &p, const Entry &e) {
  uint64_t value = 0;
  if (!ParseNumber(e.value, &value) || value > UINT32_MAX) {
    return p.Fail("bad 32-bit number '" + e.value + "' for " + e.key);
  }
  p.profile.bootCookie.*Field = static_cast<uint32_t>(value);
  return true;
}

constexpr Key kBootCookieKeys[] = {
    {"present", SetCookiePresent},
    {"magic", SetCookieWord<&Profile::BootCookie::magic>},
    {"version", SetCookieWord<&Profile::BootCookie::version>},
    {"bootDevice", SetCookieWord<&Profile::BootCookie::bootDevice>},
};

bool SetKernelDelivery(Parser &p, const Entry &e) {
  if (e.value != "protocol" && e.value != "hob" && e.value != "none") {
    return p.Fail("delivery must be protocol, hob or none, not '" + e.value + "'");
  }
  p.profile.kernel.delivery = e.value;
  return true;
}

bool SetKernelVersion(Parser &p, const Entry &e) {
  if (!ParseNumber(e.value, &p.profile.kernel.version)) return p.Fail("bad number '" + e.value + "' for version");
  return true;
}

bool SetKernelLockOps(Parser &p, const Entry &e) {
  if (!ParseBool(e.value, &p.profile.kernel.lockOps)) return p.Fail("expected true or false for lockOps");
  return true;
}

constexpr Key kKernelKeys[] = {
    {"delivery", SetKernelDelivery},
    {"version", SetKernelVersion},
    {"lockOps", SetKernelLockOps},
};

bool SetStorageType(Parser &p, const Entry &e) {
  if (e.value != "ufs" && e.value != "emmc") return p.Fail("type must be ufs or emmc, not '" + e.value + "'");
  p.profile.storage.type = e.value;
  return true;
}

bool SetStorageBlockSize(Parser &p, const Entry &e) {
  uint64_t value = 0;
  if (!ParseNumber(e.value, &value) || (value != 512 && value != 4096)) {
    return p.Fail("blockSize must be 512 or 4096, not '" + e.value + "'");
  }
  p.profile.storage.blockSize = static_cast<uint32_t>(value);
  return true;
}

bool SetStorageDiskIo(Parser &p, const Entry &e) {
  if (e.value != "installed" && e.value != "onConnect") {
    return p.Fail("diskIo must be installed or onConnect, not '" + e.value + "'");
  }
  p.profile.storage.diskIo = e.value;
  return true;
}

constexpr Key kStorageKeys[] = {
    {"type", SetStorageType},
    {"blockSize", SetStorageBlockSize},
    {"diskIo", SetStorageDiskIo},
};

bool OpenUnit(Parser &p, const std::string &name) {
  uint64_t index = 0;
  if (name.find_first_not_of("0123456789") != std::string::npos || !ParseNumber(name, &index) || index > 7) {
    return p.Fail("unit number must be 0 to 7, not '" + name + "'");
  }
  if (p.profile.FindUnit(static_cast<uint32_t>(index)) != nullptr) return p.Fail("duplicate unit " + name);
  Profile::Unit unit;
  unit.index = static_cast<uint32_t>(index);
  p.profile.units.push_back(unit);
  p.unitLines.push_back(p.line);
  p.unitFileLines.push_back(0);
  return true;
}

bool SetUnitBlocks(Parser &p, const Entry &e) {
  if (!ParseNumber(e.value, &p.profile.units.back().blocks) || p.profile.units.back().blocks == 0) {
    return p.Fail("bad block count '" + e.value + "'");
  }
  return true;
}

bool SetUnitFile(Parser &p, const Entry &e) {
  if (!PlainFileName(e.value)) return p.Fail("file '" + e.value + "' must be a file name beside the profile");
  p.profile.units.back().file = e.value;
  p.unitFileLines.back() = p.line;
  return true;
}

bool SetUnitPresent(Parser &p, const Entry &e) {
  if (!ParseBool(e.value, &p.profile.units.back().present)) return p.Fail("expected true or false for present");
  return true;
}

bool CloseUnit(Parser &p) {
  const Profile::Unit &u = p.profile.units.back();
  if (u.present && u.blocks == 0) return p.Fail("unit " + std::to_string(u.index) + " needs blocks");
  if (!u.file.empty() && !std::filesystem::is_regular_file(p.profile.dir / u.file)) {
    p.sectionLine = p.unitFileLines.back();
    return p.Fail("unit file '" + u.file + "' not found beside the profile");
  }
  return true;
}

constexpr Key kUnitKeys[] = {{"blocks", SetUnitBlocks}, {"file", SetUnitFile}, {"present", SetUnitPresent}};

bool SetSmemLayout(Parser &p, const Entry &e) {
  if (e.value != "partitioned" && e.value != "legacy" && e.value != "none") {
    return p.Fail("layout must be partitioned, legacy or none, not '" + e.value + "'");
  }
  p.profile.smem.layout = e.value;
  return true;
}

constexpr Key kSmemKeys[] = {{"layout", SetSmemLayout}};

// ---- [gpio]: "tlmm = true|false" and one "N = network [R C]" line a pin ----

// A whole number of units from a decimal number (an optional fraction) and a suffix that scales it by 10^power.
bool ParseScaled(const std::string &text, const std::pair<char, int> *suffixes, size_t count, int plainPower,
                 uint64_t *value) {
  size_t end = text.size();
  int power = plainPower;
  for (size_t i = 0; i < count && end > 0; i++) {
    if (text[end - 1] == suffixes[i].first) {
      power = suffixes[i].second;
      end--;
      break;
    }
  }
  uint64_t mantissa = 0;
  int fraction = -1;  // digits after the point, -1 while there is none
  size_t digits = 0;
  for (size_t i = 0; i < end; i++) {
    char c = text[i];
    if (c == '.' && fraction < 0) {
      fraction = 0;
      continue;
    }
    if (c < '0' || c > '9' || mantissa > (UINT64_MAX - 9) / 10) return false;
    mantissa = mantissa * 10 + static_cast<uint64_t>(c - '0');
    digits++;
    if (fraction >= 0) fraction++;
  }
  int scale = power - (fraction < 0 ? 0 : fraction);
  if (digits == 0 || scale < 0) return false;
  for (int i = 0; i < scale; i++) {
    if (mantissa > UINT64_MAX / 10) return false;
    mantissa *= 10;
  }
  *value = mantissa;
  return mantissa != 0;
}

constexpr std::pair<char, int> kOhmSuffixes[] = {{'k', 3}, {'M', 6}};
constexpr std::pair<char, int> kFaradSuffixes[] = {{'p', 0}, {'n', 3}, {'u', 6}};  // in picofarads

std::string WithSuffix(uint64_t value, const char *const *suffixes) {
  for (int i = 2; i >= 1; i--) {
    uint64_t unit = i == 2 ? 1000000 : 1000;
    if (value % unit == 0) return std::to_string(value / unit) + suffixes[i];
  }
  return std::to_string(value) + suffixes[0];
}

std::string StrapText(const Profile::GpioStrap &s) {
  static const char *const kOhmNames[] = {"", "k", "M"};
  static const char *const kFaradNames[] = {"p", "n", "u"};
  if (s.network.rfind("rc-", 0) != 0) return s.network;
  return s.network + " " + WithSuffix(s.ohms, kOhmNames) + " " + WithSuffix(s.picofarads, kFaradNames);
}

bool AddGpio(Parser &p, const Entry &e) {
  if (e.key == "tlmm") {
    if (!ParseBool(e.value, &p.profile.gpio.tlmm)) return p.Fail("expected true or false for tlmm");
    return true;
  }
  uint64_t number = 0;
  if (e.key.find_first_not_of("0123456789") != std::string::npos || !ParseNumber(e.key, &number) ||
      number > TLMM_GPIO_NUMBER_MASK) {
    return p.Fail("expected tlmm or a GPIO number 0 to 1023, not '" + e.key + "'");
  }
  std::istringstream words(e.value);
  Profile::GpioStrap strap;
  strap.gpio = static_cast<uint32_t>(number);
  std::string ohms, farads, extra;
  words >> strap.network >> ohms >> farads >> extra;
  bool rc = strap.network == "rc-ground" || strap.network == "rc-supply" || strap.network == "rc-series";
  if (!rc && strap.network != "high" && strap.network != "low" && strap.network != "open") {
    return p.Fail("GPIO " + e.key + ": network must be high, low, open, rc-ground, rc-supply or rc-series");
  }
  if (!rc && !ohms.empty()) return p.Fail("GPIO " + e.key + ": " + strap.network + " takes no values");
  if (rc && (farads.empty() || !extra.empty())) return p.Fail("GPIO " + e.key + ": " + strap.network + " takes R and C");
  if (rc && !ParseScaled(ohms, kOhmSuffixes, 2, 0, &strap.ohms)) {
    return p.Fail("GPIO " + e.key + ": bad resistance '" + ohms + "' (whole ohms, k or M)");
  }
  if (rc && !ParseScaled(farads, kFaradSuffixes, 3, 12, &strap.picofarads)) {
    return p.Fail("GPIO " + e.key + ": bad capacitance '" + farads + "' (whole picofarads, p, n or u)");
  }
  p.profile.gpio.straps.push_back(strap);
  return true;
}

bool CloseGpio(Parser &p) {
  std::sort(p.profile.gpio.straps.begin(), p.profile.gpio.straps.end(),
            [](const Profile::GpioStrap &a, const Profile::GpioStrap &b) { return a.gpio < b.gpio; });
  return true;
}

// What depends on more than one section: the units against the storage type and block size.
bool CheckUnits(Parser &p, size_t *line) {
  for (size_t i = 0; i < p.profile.units.size(); i++) {
    const Profile::Unit &u = p.profile.units[i];
    if (p.profile.storage.type == "emmc" && u.index != 0) {
      *line = p.unitLines[i];
      return p.Fail("an eMMC phone has only unit 0");
    }
    if (u.file.empty()) continue;
    std::error_code ec;
    uintmax_t bytes = std::filesystem::file_size(p.profile.dir / u.file, ec);
    uint64_t wanted = u.blocks * p.profile.storage.blockSize;
    if (ec || bytes != wanted) {
      *line = p.unitFileLines[i];
      return p.Fail("unit file '" + u.file + "' (" + std::to_string(bytes) + " bytes) is not " +
                    std::to_string(u.blocks) + " blocks of " + std::to_string(p.profile.storage.blockSize) +
                    " bytes");
    }
  }
  std::sort(p.profile.units.begin(), p.profile.units.end(),
            [](const Profile::Unit &a, const Profile::Unit &b) { return a.index < b.index; });
  return true;
}

template <size_t N>
constexpr size_t Count(const Key (&)[N]) {
  return N;
}

constexpr Section kSections[] = {
    {"phone", false, false, true, kPhoneKeys, Count(kPhoneKeys), nullptr, nullptr, ClosePhone},
    {"dispatch", false, false, false, nullptr, 0, nullptr, AddDispatch, nullptr},
    {"config", false, false, true, nullptr, 0, nullptr, AddConfig, nullptr},
    {"region", true, true, true, kRegionKeys, Count(kRegionKeys), OpenRegion, nullptr, CloseRegion},
    {"variables", false, false, true, kVariablesKeys, Count(kVariablesKeys), nullptr, nullptr, nullptr},
    {"platform", false, false, true, kPlatformKeys, Count(kPlatformKeys), nullptr, nullptr, nullptr},
    {"bootcookie", false, false, true, kBootCookieKeys, Count(kBootCookieKeys), nullptr, nullptr, nullptr},
    {"kernel", false, false, true, kKernelKeys, Count(kKernelKeys), nullptr, nullptr, nullptr},
    {"storage", false, false, true, kStorageKeys, Count(kStorageKeys), nullptr, nullptr, nullptr},
    {"unit", true, true, true, kUnitKeys, Count(kUnitKeys), OpenUnit, nullptr, CloseUnit},
    {"smem", false, false, true, kSmemKeys, Count(kSmemKeys), nullptr, nullptr, nullptr},
    {"gpio", false, false, true, nullptr, 0, nullptr, AddGpio, CloseGpio},
};

// Handles one non-blank, non-comment line; false with p.message set on an error.
bool ParseLine(Parser &p, const std::string &text) {
  if (text[0] == '[') {
    if (text.back() != ']') return p.Fail("expected ']' at the end of the section header");
    std::string inside = Trim(text.substr(1, text.size() - 2));
    size_t blank = inside.find_first_of(kBlanks);
    std::string kind = inside.substr(0, blank);
    std::string argument = blank == std::string::npos ? "" : Trim(inside.substr(blank));
    const Section *section = nullptr;
    for (const Section &s : kSections) {
      if (kind == s.name) section = &s;
    }
    if (section == nullptr) return p.Fail("unknown section [" + inside + "]");
    if (section->named && argument.empty()) return p.Fail("section [" + kind + "] needs a name");
    if (!section->named && !argument.empty()) return p.Fail("section [" + kind + "] takes no name");
    if (!section->repeatable && !p.sectionsSeen.insert(kind).second) {
      return p.Fail("duplicate section [" + kind + "]");
    }
    p.section = section;
    p.sectionLine = p.line;
    p.keysSeen.clear();
    return section->open == nullptr || section->open(p, argument);
  }

  if (p.section == nullptr) return p.Fail("line outside a section");
  Entry entry;
  if (!p.section->keyValue) {
    if (!ParseValue(text, &entry.value, &p.message)) return false;
    if (entry.value.empty()) return p.Fail("expected a name");
    return p.section->entry(p, entry);
  }
  size_t equals = text.find('=');
  if (equals == std::string::npos) return p.Fail("expected key = value");
  entry.key = Trim(text.substr(0, equals));
  if (entry.key.empty()) return p.Fail("missing key before '='");
  if (!ParseValue(text.substr(equals + 1), &entry.value, &p.message)) return false;
  if (!p.keysSeen.insert(entry.key).second) return p.Fail("duplicate key '" + entry.key + "'");
  if (p.section->keys == nullptr) return p.section->entry(p, entry);
  for (size_t i = 0; i < p.section->keyCount; i++) {
    if (entry.key == p.section->keys[i].name) return p.section->keys[i].set(p, entry);
  }
  return p.Fail("unknown key '" + entry.key + "' in [" + p.section->name + "]");
}

bool CloseSection(Parser &p) {
  if (p.section == nullptr || p.section->close == nullptr) return true;
  return p.section->close(p);
}

// ---- The writer's checks: everything written must read back the same ----

bool Representable(const Profile &profile, std::string *message) {
  auto plainItem = [](const std::string &s) {
    return !s.empty() && s == Trim(s) && s.find_first_of("=#\"[\r\n") == std::string::npos;
  };
  for (const std::string &image : profile.dispatch) {
    if (!plainItem(image)) {
      *message = "image name '" + image + "' cannot be written to the dispatch list";
      return false;
    }
  }
  std::set<std::string> keys;
  for (const auto &[key, value] : profile.config) {
    if (!plainItem(key) || key.find_first_of(kBlanks) != std::string::npos || !keys.insert(key).second) {
      *message = "configuration key '" + key + "' cannot be written (bad or duplicate)";
      return false;
    }
  }
  std::set<std::string> regions;
  for (const Profile::Region &r : profile.regions) {
    if (!plainItem(r.name) || r.name.find(']') != std::string::npos || r.name.size() > kMaxRegionName ||
        !regions.insert(r.name).second || r.size == 0 || (!r.file.empty() && !PlainFileName(r.file))) {
      *message = "region '" + r.name + "' cannot be written (bad name, size or file)";
      return false;
    }
  }
  if (!PlainFileName(profile.variableStore)) {
    *message = "variable store '" + profile.variableStore + "' is not a file name";
    return false;
  }
  const Profile::Storage &st = profile.storage;
  if ((st.type != "ufs" && st.type != "emmc") || (st.blockSize != 512 && st.blockSize != 4096) ||
      (st.diskIo != "installed" && st.diskIo != "onConnect")) {
    *message = "storage settings cannot be written (type, blockSize or diskIo)";
    return false;
  }
  std::set<uint32_t> units;
  for (const Profile::Unit &u : profile.units) {
    if (u.index > (st.type == "emmc" ? 0u : 7u) || !units.insert(u.index).second || (u.present && u.blocks == 0) ||
        (!u.file.empty() && !PlainFileName(u.file))) {
      *message = "unit " + std::to_string(u.index) + " cannot be written (bad or duplicate number, blocks or file)";
      return false;
    }
  }
  std::set<uint32_t> pins;
  for (const Profile::GpioStrap &g : profile.gpio.straps) {
    bool rc = g.network == "rc-ground" || g.network == "rc-supply" || g.network == "rc-series";
    bool plain = g.network == "high" || g.network == "low" || g.network == "open";
    if (g.gpio > TLMM_GPIO_NUMBER_MASK || !pins.insert(g.gpio).second || !(rc || plain) ||
        (rc && (g.ohms == 0 || g.picofarads == 0))) {
      *message = "GPIO " + std::to_string(g.gpio) + " cannot be written (bad or duplicate number, network or values)";
      return false;
    }
  }
  if (profile.counterHz == 0 || profile.counterStart >= profile.counterEnd) {
    *message = "counter settings cannot be read back (counterHz 0, or counterStart not below counterEnd)";
    return false;
  }
  return true;
}

// ---- The built-in phone's storage ----

// Type GUIDs of this phone's partitions: the common Linux data type where one fits, the phone's own otherwise.
constexpr EFI_GUID kLinuxData = {0x0FC63DAF, 0x8483, 0x4772, {0x8E, 0x79, 0x3D, 0x69, 0xD8, 0x47, 0x7D, 0xE4}};
constexpr EFI_GUID PhoneType(uint16_t n) {
  return {0x4B4F5250, 0x0000, 0x4000, {0x80, 0x00, 0x00, 0x00, 0x00, 0x00, static_cast<UINT8>(n >> 8),
                                       static_cast<UINT8>(n)}};
}
constexpr EFI_GUID UniqueGuid(uint32_t unit, uint32_t index) {
  return {0x4B4F5255, static_cast<UINT16>(unit), 0x4000,
          {0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, static_cast<UINT8>(index)}};
}
constexpr EFI_GUID DiskGuid(uint32_t unit) {
  return {0x4B4F5244, static_cast<UINT16>(unit), 0x4000, {0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}};
}

// A/B attribute bits: priority 48-49, active 50, retry count 51-53.
constexpr uint64_t AbAttributes(uint64_t priority, bool active, uint64_t retries) {
  return priority << 48 | uint64_t{active} << 50 | retries << 51;
}

struct DefaultPartition {
  const char *name;
  EFI_GUID type;
  uint64_t blocks;
  uint64_t attributes;
};

// Partitions packed from the first usable block; the last one grows to the end of the unit when `grows`.
Profile::Unit DefaultUnit(uint32_t index, uint64_t blocks, std::initializer_list<DefaultPartition> parts,
                          bool grows) {
  Profile::Unit unit;
  unit.index = index;
  unit.blocks = blocks;
  unit.file = "lu" + std::to_string(index) + ".img";
  unit.layout.diskGuid = DiskGuid(index);
  unit.layout.lastGrows = grows;
  uint64_t lba = GptFirstUsableLba(4096);
  uint32_t n = 0;
  for (const DefaultPartition &p : parts) {
    unit.layout.partitions.push_back({p.name, p.type, UniqueGuid(index, n++), lba, p.blocks, p.attributes});
    lba += p.blocks;
  }
  return unit;
}

// UFS with 4096-byte blocks: LU0 (64 MiB) holds the phone's main partitions, LU1 and LU2 the two copies of the
// first-stage loader, LU4 the modem's file systems; units 3 and 5 to 7 are not there.
void AddDefaultStorage(Profile &p) {
  p.storage = {"ufs", 4096, "installed"};
  constexpr uint64_t kMiB = 256;  // blocks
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

}  // namespace

ModelSettingsMap::ModelSettingsMap() {
  for (const ModelType *type : RegisteredModels()) {
    if (type->settings) entries_.emplace_back(type->name, type->settings());
  }
}

ModelSettingsMap::ModelSettingsMap(const ModelSettingsMap &other) { *this = other; }

ModelSettingsMap &ModelSettingsMap::operator=(const ModelSettingsMap &other) {
  if (this == &other) return *this;
  entries_.clear();
  for (const auto &[name, settings] : other.entries_) entries_.emplace_back(name, settings->Clone());
  return *this;
}

ModelSettings *ModelSettingsMap::Find(const std::string &name) const {
  for (const auto &[entryName, settings] : entries_) {
    if (entryName == name) return settings.get();
  }
  return nullptr;
}

bool ModelSettingsMap::operator==(const ModelSettingsMap &other) const {
  if (entries_.size() != other.entries_.size()) return false;
  for (size_t i = 0; i < entries_.size(); i++) {
    if (entries_[i].first != other.entries_[i].first || !entries_[i].second->Equals(*other.entries_[i].second)) {
      return false;
    }
  }
  return true;
}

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
  p.config = {
      {"DefaultChargerApp", "Trickleden"},
      {"DefaultBDSBootApp", "BootLoader"},
      {"EnablePXE", "0"},
      {"SharedIMEMBaseAddr", "0x146AA000"},
      {"PropagateKernelSocInfo", "1"},
      {"AllowNonPersistentVarsInRetail", "0"},
      {"EnableUefiSecAppDebugLogDump", "0"},
  };
  AddDefaultStorage(p);
  // The board's hardware-ID straps: product K on GPIO 84, hardware H on GPIO 85 (kestra, PVT).
  p.gpio.straps.push_back(StrapForLetter(84, 'K'));
  p.gpio.straps.push_back(StrapForLetter(85, 'H'));
  return p;
}

const Profile::Region *Profile::FindRegion(const std::string &regionName) const {
  for (const Region &r : regions) {
    if (r.name == regionName) return &r;
  }
  return nullptr;
}

const Profile::Unit *Profile::FindUnit(uint32_t index) const {
  for (const Unit &u : units) {
    if (u.index == index) return &u;
  }
  return nullptr;
}

const std::string *Profile::FindConfig(const std::string &key) const {
  for (const auto &entry : config) {
    if (entry.first == key) return &entry.second;
  }
  return nullptr;
}

bool Profile::operator==(const Profile &o) const {
  return name == o.name && counterHz == o.counterHz && counterStart == o.counterStart &&
         counterEnd == o.counterEnd && randomSeed == o.randomSeed && dispatch == o.dispatch && config == o.config &&
         regions == o.regions && variableStore == o.variableStore && registry == o.registry &&
         infoBlock == o.infoBlock && uartLog == o.uartLog && emmcBootIndicator == o.emmcBootIndicator &&
         bootCookie == o.bootCookie && kernel == o.kernel &&
         storage == o.storage && units == o.units && super == o.super && smem == o.smem && gpio == o.gpio &&
         timeLimitMs == o.timeLimitMs && models == o.models;
}

std::optional<Profile> Profile::Load(const std::filesystem::path &dir, std::string *error) {
  const std::filesystem::path path = dir / kFileName;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (error != nullptr) *error = path.string() + ": cannot open";
    return std::nullopt;
  }
  Parser p;
  p.profile.dir = dir;
  auto fail = [&](size_t line) {
    if (error != nullptr) *error = std::string(kFileName) + ":" + std::to_string(line) + ": " + p.message;
    return std::nullopt;
  };
  std::string raw;
  while (std::getline(in, raw)) {
    p.line++;
    if (!raw.empty() && raw.back() == '\r') raw.pop_back();
    std::string text = Trim(raw);
    if (text.empty() || text[0] == '#') continue;
    if (text[0] == '[' && !CloseSection(p)) return fail(p.sectionLine);
    if (!ParseLine(p, text)) return fail(p.line);
  }
  if (!CloseSection(p)) return fail(p.sectionLine);
  size_t unitLine = 0;
  if (!CheckUnits(p, &unitLine)) return fail(unitLine);
  return std::move(p.profile);
}

bool Profile::Save(const std::filesystem::path &target, std::string *error) const {
  auto fail = [&](const std::string &message) {
    if (error != nullptr) *error = message;
    return false;
  };
  std::string message;
  if (!Representable(*this, &message)) return fail(message);

  std::error_code ec;
  std::filesystem::create_directories(target, ec);
  if (ec) return fail(target.string() + ": " + ec.message());
  for (const Region &r : regions) {
    if (r.file.empty()) continue;
    if (dir.empty()) return fail("region '" + r.name + "': file '" + r.file + "' has no source directory");
    std::filesystem::path from = dir / r.file, to = target / r.file;
    if (std::filesystem::exists(to, ec) && std::filesystem::equivalent(from, to, ec)) continue;
    if (!std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, ec)) {
      return fail("region '" + r.name + "': cannot copy " + from.string() + ": " + ec.message());
    }
  }

  for (const Unit &u : units) {
    if (u.file.empty()) continue;
    std::filesystem::path to = target / u.file;
    if (dir.empty()) {
      // The built-in phone's units are written out from their layouts.
      std::vector<uint8_t> image(u.blocks * storage.blockSize, 0);
      std::string why;
      if (!u.layout.partitions.empty() && !WriteGpt(image, storage.blockSize, u.layout, &why)) {
        return fail("unit " + std::to_string(u.index) + ": " + why);
      }
      if (!WriteDefaultUtags(image, storage.blockSize, u.layout, &why) ||
          !WriteDefaultSuper(image, storage.blockSize, u.layout, super, &why)) {
        return fail("unit " + std::to_string(u.index) + ": " + why);
      }
      std::ofstream file(to, std::ios::binary | std::ios::trunc);
      file.write(reinterpret_cast<const char *>(image.data()), static_cast<std::streamsize>(image.size()));
      if (!file) return fail(to.string() + ": cannot write");
      continue;
    }
    std::filesystem::path from = dir / u.file;
    if (std::filesystem::exists(to, ec) && std::filesystem::equivalent(from, to, ec)) continue;
    if (!std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, ec)) {
      return fail("unit " + std::to_string(u.index) + ": cannot copy " + from.string() + ": " + ec.message());
    }
  }

  std::ostringstream out;
  out << "# Device profile of the simulated phone.\n\n";
  out << "[phone]\n"
      << "name = " << Quote(name) << "\n"
      << "counterHz = " << counterHz << "\n"
      << "counterStart = " << Hex(counterStart) << "\n"
      << "counterEnd = " << Hex(counterEnd) << "\n"
      << "randomSeed = " << Hex(randomSeed) << "\n"
      << "# The ceiling of virtual time for one boot, in milliseconds.\n"
      << "timeLimitMs = " << timeLimitMs << "\n";
  out << "\n# Images in dispatch order.\n[dispatch]\n";
  for (const std::string &image : dispatch) out << image << "\n";
  out << "\n# UEFI Config Lib keys.\n[config]\n";
  for (const auto &[key, value] : config) out << key << " = " << Quote(value) << "\n";
  for (const Region &r : regions) {
    out << "\n[region " << r.name << "]\n"
        << "base = " << Hex(r.base) << "\n"
        << "size = " << Hex(r.size) << "\n";
    if (!r.file.empty()) out << "file = " << r.file << "\n";
  }
  out << "\n[variables]\n"
      << "store = " << variableStore << "\n";
  out << "\n[platform]\n"
      << "registry = " << (registry ? "true" : "false") << "\n"
      << "infoBlock = " << (infoBlock ? "true" : "false") << "\n"
      << "uartLog = " << Quote(uartLog) << "\n"
      << "emmcBootIndicator = " << (emmcBootIndicator ? "true" : "false") << "\n";
  out << "\n# The boot-configuration cookie in shared IMEM, at the address of SharedIMEMBaseAddr.\n[bootcookie]\n"
      << "present = " << (bootCookie.present ? "true" : "false") << "\n"
      << "magic = " << Hex(bootCookie.magic) << "\n"
      << "version = " << bootCookie.version << "\n"
      << "bootDevice = " << bootCookie.bootDevice << "\n";
  out << "\n# The platform's kernel interface: delivery protocol, hob or none.\n[kernel]\n"
      << "delivery = " << kernel.delivery << "\n"
      << "version = " << Hex(kernel.version) << "\n"
      << "lockOps = " << (kernel.lockOps ? "true" : "false") << "\n";
  out << "\n# Storage: type ufs or emmc, blockSize 512 or 4096, diskIo installed or onConnect.\n[storage]\n"
      << "type = " << storage.type << "\n"
      << "blockSize = " << storage.blockSize << "\n"
      << "diskIo = " << storage.diskIo << "\n";
  for (const Unit &u : units) {
    out << "\n[unit " << u.index << "]\n";
    if (u.blocks != 0) out << "blocks = " << u.blocks << "\n";
    if (!u.file.empty()) out << "file = " << u.file << "\n";
    out << "present = " << (u.present ? "true" : "false") << "\n";
  }
  out << "\n# The SMEM region of the earlier stages: layout partitioned, legacy or none.\n[smem]\n"
      << "layout = " << smem.layout << "\n";
  out << "\n# GPIO straps (N = high, low, open, rc-ground R C, rc-supply R C or rc-series R C).\n[gpio]\n"
      << "tlmm = " << (gpio.tlmm ? "true" : "false") << "\n";
  for (const GpioStrap &s : gpio.straps) out << s.gpio << " = " << StrapText(s) << "\n";

  const std::filesystem::path path = target / kFileName;
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << out.str();
  file.flush();
  if (!file) return fail(path.string() + ": cannot write");
  return true;
}

}  // namespace korsim
