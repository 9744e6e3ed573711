// The device profile's file format: a generic INI document.
//
//   # comment            (also after a value, when a blank precedes the '#')
//   [section]            or [section ARGUMENT]
//   key = value          value plain, or quoted "..." with the escapes \\ \" \n \r \t and \xHH
//   item                 a plain line (list sections)
//
// The reader keeps every section occurrence in file order with the line of each entry, so the sections' owners
// (the machine and the device models) can refuse what they do not take with "profile.ini:N: ...".
#pragma once

#include <cstdint>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace korsim {

// One line of a section, as written (blanks trimmed); the section's owner reads it as "key = value"
// (ini::KeyValue) or as a list item (ini::Item).
struct IniEntry {
  std::string text;
  size_t line = 0;
  // Filled by the profile before the section's owner sees it: "key = value" lines of key sections (key and
  // unquoted value), or the unquoted item of list sections (value, key empty).
  std::string key;
  std::string value;
};

struct IniSection {
  std::string name;
  std::string argument;  // [name ARGUMENT]; empty when the header has none
  bool hasArgument = false;
  size_t line = 0;       // of the header
  std::vector<IniEntry> entries;
};

struct IniDocument {
  std::vector<IniSection> sections;
  // Reads a whole document. On damaged text (a header without ']', a line outside any section) it stops there
  // and answers false with the line and the reason; `out` keeps the sections before it.
  static bool Parse(const std::string &text, IniDocument *out, size_t *line, std::string *message);
};

// What the owner of a section gets while reading it: where the profile lies (for files beside it), and how
// to fail ("profile.ini:<line>: <message>").
struct ParseContext {
  std::filesystem::path dir;  // the device directory; empty for a profile without one
  std::string message;
  size_t line = 0;
  bool Fail(size_t atLine, std::string text) {
    line = atLine;
    message = std::move(text);
    return false;
  }
};

// Values and numbers as profile files write them.
namespace ini {
std::string Trim(const std::string &s);
// Decimal or 0x-hex; false for any other text, with *overflow (when given) set when only the 64 bits overflow.
bool ParseNumber(const std::string &text, uint64_t *value, bool *overflow = nullptr);
bool ParseBool(const std::string &text, bool *value);        // true/false, yes/no, on/off, 1/0
std::string Hex(uint64_t value);                             // 0x-hex, upper case
std::string Quote(const std::string &value);                 // quoted with escapes when it needs it
// A file the profile names lies beside it: a plain file name.
bool PlainFileName(const std::string &name);
// A list item or key that writes and reads back as itself.
bool PlainItem(const std::string &s);
// Reads an entry as "key = value" (the value unquoted); false with *message when it is not one.
bool KeyValue(const IniEntry &entry, std::string *key, std::string *value, std::string *message);
// Reads an entry as one list item (unquoted); false with *message when it is damaged or empty.
bool Item(const IniEntry &entry, std::string *value, std::string *message);

// The keys of a section as a table: each key's setter; an entry with a key not in the table fails with
// "unknown key 'K' in [section]".
template <class S>
struct Key {
  const char *name;
  bool (*set)(S &settings, const IniEntry &entry, ParseContext &ctx);
};
template <class S, size_t N>
bool ApplyKeys(const IniSection &section, S &settings, const Key<S> (&keys)[N], ParseContext &ctx) {
  for (const IniEntry &entry : section.entries) {
    const Key<S> *found = nullptr;
    for (const Key<S> &key : keys) {
      if (entry.key == key.name) found = &key;
    }
    if (found == nullptr) return ctx.Fail(entry.line, "unknown key '" + entry.key + "' in [" + section.name + "]");
    if (!found->set(settings, entry, ctx)) return false;
  }
  return true;
}
// Whether the section has the key (for checks of required keys).
bool Has(const IniSection &section, const std::string &key);
}  // namespace ini

// Writes a profile document: sections with comment lines above them.
class IniWriter {
 public:
  // Starts a section; `comment` (may be empty, may hold several lines) goes above the header.
  void Section(const std::string &header, const std::string &comment = "");
  void Key(const std::string &key, const std::string &value);  // value written as it is (Quote() it first)
  void Key(const std::string &key, uint64_t value) { Key(key, std::to_string(value)); }
  void Bool(const std::string &key, bool value) { Key(key, value ? "true" : "false"); }
  void Item(const std::string &item);
  void Comment(const std::string &text);
  std::string Text() const { return out_.str(); }

 private:
  std::ostringstream out_;
  bool first_ = true;
};

}  // namespace korsim
