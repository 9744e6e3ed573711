/*
 * Splits INI text into sections of raw lines, and writes such text back. Reading takes two steps:
 * the document parser only separates lines and keeps their numbers, and the entry readers split
 * and unquote a line later, once the caller knows whether its section holds keys or items. Quoting
 * and unquoting must stay in step, since the writer's escapes are the ones the reader takes. The
 * writer appends in call order and neither quotes nor checks, so its callers do that first.
 */
#include "Ini.h"

#include <cctype>
#include <cstdio>

namespace korsim {
namespace ini {

namespace {
// Line ends are not blanks: the document parser drops '\n' and a trailing '\r' before it trims.
constexpr const char *kBlanks = " \t";

bool NeedsQuotes(const std::string &value) {
  if (value.empty() || value.front() == ' ' || value.front() == '\t' || value.back() == ' ' ||
      value.back() == '\t' || value.front() == '"') {
    return true;
  }
  // Any '#' forces quotes, even in "a#b", which the reader would keep whole. The cast matters
  // where char is signed: a byte such as 0xC3 would be negative and count as a control character.
  for (char c : value) {
    auto u = static_cast<unsigned char>(c);
    if (c == '#' || u < 0x20 || u == 0x7F) return true;
  }
  return false;
}

// The value part of a "key = value" line: quoted with escapes, or plain up to a blank-preceded '#'.
bool ParseValue(const std::string &raw, std::string *value, std::string *message) {
  std::string text = Trim(raw);
  if (text.empty() || text[0] != '"') {
    // Starts at 1 because the test looks at the character before. "a #b" gives "a", while "a#b"
    // stays whole. Backslashes in a plain value are ordinary characters.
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
        // Here i stands on the 'x'. Both digits are checked first because stoi would throw on "zz"
        // and quietly take "4g" as 4. The escape \x41 gives 'A'.
        int hi = i + 2 < text.size() ? std::isxdigit(static_cast<unsigned char>(text[i + 1])) : 0;
        int lo = i + 2 < text.size() ? std::isxdigit(static_cast<unsigned char>(text[i + 2])) : 0;
        if (!hi || !lo) {
          *message = "bad \\x escape in quoted value";
          return false;
        }
        out.push_back(static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16)));
        // Leaves i on the second digit; the loop's own step moves past it.
        i += 2;
        break;
      }
      default:
        *message = std::string("unknown escape \\") + text[i] + " in quoted value";
        return false;
    }
  }
  // Only blanks or a comment may follow the closing quote, and here the '#' needs no blank before
  // it.
  std::string rest = Trim(text.substr(i + 1));
  if (!rest.empty() && rest[0] != '#') {
    *message = "text after the closing quote";
    return false;
  }
  *value = out;
  return true;
}

}  // namespace


std::string Trim(const std::string &s) {
  size_t first = s.find_first_not_of(kBlanks);
  if (first == std::string::npos) return "";
  size_t last = s.find_last_not_of(kBlanks);
  return s.substr(first, last - first + 1);
}

bool ParseNumber(const std::string &text, uint64_t *value, bool *overflow) {
  if (overflow != nullptr) *overflow = false;
  unsigned base = 10;
  size_t pos = 0;
  // A bare "0x" is too short for the prefix, so it is read as decimal and fails at the 'x'.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    pos = 2;
  }
  if (pos == text.size()) return false;
  uint64_t result = 0;
  bool wrapped = false;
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
    // Tests before multiplying, since unsigned arithmetic wraps silently. With result
    // 1844674407370955161 in base 10, digit 5 still fits (it gives UINT64_MAX) and digit 6 does
    // not.
    if (result > (UINT64_MAX - digit) / base) wrapped = true;
    result = result * base + digit;
  }
  // Decided only after the loop, so that a bad character behind too many digits counts as bad text
  // and not as overflow.
  if (wrapped) {
    if (overflow != nullptr) *overflow = true;
    return false;
  }
  *value = result;
  return true;
}

// The match is exact, so "True" is refused; *value then keeps what it had.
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

bool PlainFileName(const std::string &name) {
  return !name.empty() && name != "." && name != ".." && name.find_first_of("/\\") == std::string::npos;
}

std::string Hex(uint64_t value) {
  // Needs at most 19 bytes: "0x", 16 digits and the terminator.
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%llX", static_cast<unsigned long long>(value));
  return buf;
}


// The inverse of ParseValue. Backslashes are doubled only inside quotes, because the reader takes
// them literally in a plain value.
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



// Items are written without quotes, so characters the reader could take for a header, a comment, a
// quoted value or a key line are refused wherever they stand. Blanks inside the name pass.
bool PlainItem(const std::string &s) {
  return !s.empty() && s == Trim(s) && s.find_first_of("=#\"[\r\n") == std::string::npos;
}

bool KeyValue(const IniEntry &entry, std::string *key, std::string *value, std::string *message) {
  // The first '=' splits the line, so "a = b=c" gives the key "a" and the value "b=c".
  size_t equals = entry.text.find('=');
  if (equals == std::string::npos) {
    *message = "expected key = value";
    return false;
  }
  *key = Trim(entry.text.substr(0, equals));
  if (key->empty()) {
    *message = "missing key before '='";
    return false;
  }
  return ParseValue(entry.text.substr(equals + 1), value, message);
}

bool Item(const IniEntry &entry, std::string *value, std::string *message) {
  if (!ParseValue(entry.text, value, message)) return false;
  // ParseValue accepts a quoted empty value, so an item written as "" is caught here.
  if (value->empty()) {
    *message = "expected a name";
    return false;
  }
  return true;
}

// Compares the split keys, so it needs entries whose key has been filled in; until then every key
// is empty.
bool Has(const IniSection &section, const std::string &key) {
  for (const IniEntry &entry : section.entries) {
    if (entry.key == key) return true;
  }
  return false;
}

}  // namespace ini

// Sections are appended to *out, which is not cleared first. *line and *message are set only on
// failure.
bool IniDocument::Parse(const std::string &text, IniDocument *out, size_t *line, std::string *message) {
  size_t number = 0;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    std::string raw = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    at = end == std::string::npos ? text.size() : end + 1;
    number++;
    if (!raw.empty() && raw.back() == '\r') raw.pop_back();
    std::string trimmed = ini::Trim(raw);
    if (trimmed.empty() || trimmed[0] == '#') continue;
    if (trimmed[0] == '[') {
      // The header must end the line, so a comment after it is an error. A lone "[" fails here
      // too, which keeps size() - 2 below from wrapping.
      if (trimmed.back() != ']') {
        *line = number;
        *message = "expected ']' at the end of the section header";
        return false;
      }
      std::string inside = ini::Trim(trimmed.substr(1, trimmed.size() - 2));
      // The name ends at the first blank and the rest is the argument: "[region low mem]" gives
      // "region" and "low mem".
      size_t blank = inside.find_first_of(" \t");
      IniSection section;
      section.name = inside.substr(0, blank);
      section.argument = blank == std::string::npos ? "" : ini::Trim(inside.substr(blank));
      section.hasArgument = !section.argument.empty();
      section.line = number;
      out->sections.push_back(std::move(section));
      continue;
    }
    if (out->sections.empty()) {
      *line = number;
      *message = "line outside a section";
      return false;
    }
    out->sections.back().entries.push_back(IniEntry{trimmed, number, "", ""});
  }
  return true;
}

void IniWriter::Section(const std::string &header, const std::string &comment) {
  // Only this method clears first_, so a Comment written before the first section sits directly
  // above its header.
  if (!first_) out_ << "\n";
  first_ = false;
  if (!comment.empty()) Comment(comment);
  out_ << "[" << header << "]\n";
}

void IniWriter::Key(const std::string &key, const std::string &value) { out_ << key << " = " << value << "\n"; }

void IniWriter::Item(const std::string &item) { out_ << item << "\n"; }

void IniWriter::Comment(const std::string &text) {
  size_t at = 0;
  // The <= lets an empty text still write one "# " line. Each line gets its own mark, since an
  // unmarked one would be read back as an entry.
  while (at <= text.size()) {
    size_t end = text.find('\n', at);
    out_ << "# " << text.substr(at, end == std::string::npos ? std::string::npos : end - at) << "\n";
    if (end == std::string::npos) break;
    at = end + 1;
  }
}

}  // namespace korsim
