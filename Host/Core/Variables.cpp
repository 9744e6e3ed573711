// The simulated phone's UEFI variable store.
#include "Variables.h"

#include "FileWrite.h"
#include "GuidText.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace korsim {

// The instance the runtime-service slots forward to, or null when there is none. It is not an
// owning pointer; the destructor resets it.
Variables *Variables::current_ = nullptr;

namespace {

// The bits that may stay with a variable. The append flag is left out because it only describes
// one write; Load uses this mask to refuse it in a file.
constexpr UINT32 kStorableAttributes =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
// Kept as a group of their own so that these known but unsupported requests get EFI_UNSUPPORTED,
// while unknown bits get EFI_INVALID_PARAMETER.
constexpr UINT32 kAuthenticatedAttributes = EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS |
                                            EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS |
                                            EFI_VARIABLE_ENHANCED_AUTHENTICATED_ACCESS;
constexpr UINT32 kKnownAttributes = kStorableAttributes | EFI_VARIABLE_HARDWARE_ERROR_RECORD |
                                    kAuthenticatedAttributes | EFI_VARIABLE_APPEND_WRITE;

// Compares the raw 16 bytes; the structure has no padding that could differ.
bool SameGuid(const EFI_GUID &a, const EFI_GUID &b) { return std::memcmp(&a, &b, sizeof(EFI_GUID)) == 0; }

// Copies up to the NUL, so the name must be terminated and not null. GetNextName has a buffer
// limit to respect and builds its string from a measured length instead.
std::u16string FromCString(const CHAR16 *name) {
  std::u16string s;
  while (*name != 0) s.push_back(*name++);
  return s;
}

// Attribute checks shared by Set and QueryInfo: EFI_SUCCESS or the status to answer.
EFI_STATUS CheckAttributes(UINT32 attributes) {
  // The order decides the answer when several bits are wrong: unknown bits come first, then
  // authenticated ones, then the hardware error record.
  if ((attributes & ~kKnownAttributes) != 0) return EFI_INVALID_PARAMETER;
  if ((attributes & kAuthenticatedAttributes) != 0) return EFI_UNSUPPORTED;
  if ((attributes & EFI_VARIABLE_HARDWARE_ERROR_RECORD) != 0) return EFI_INVALID_PARAMETER;
  // Attributes of 0 pass this function, because for Set they ask for a delete.
  UINT32 stored = attributes & ~EFI_VARIABLE_APPEND_WRITE;
  // Every stored variable is reachable during boot services; runtime access alone is not a valid choice.
  if (stored != 0 && (stored & EFI_VARIABLE_BOOTSERVICE_ACCESS) == 0) return EFI_INVALID_PARAMETER;
  return EFI_SUCCESS;
}

// Returns the value 0 to 15, or -1 for anything else, so callers must test the sign before using
// it.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Parses exactly `digits` hex digits at text[pos].
bool ParseHex(const std::string &text, size_t pos, size_t digits, uint64_t *value) {
  // Too little text left is a failure and not a shorter number. This also covers an escape cut off
  // at the end of a name.
  if (pos + digits > text.size()) return false;
  // Built in a local, so *value is untouched on failure. Each digit shifts in 4 bits: "43" gives
  // 4, then 0x43. Up to 16 digits fit.
  uint64_t v = 0;
  for (size_t i = 0; i < digits; i++) {
    int d = HexDigit(text[pos + i]);
    if (d < 0) return false;
    v = (v << 4) | static_cast<uint64_t>(d);
  }
  *value = v;
  return true;
}

bool ParseGuid(const std::string &text, EFI_GUID *guid) {
  // The length and the four dashes are checked first, which fixes where each group starts. The
  // digits may be of either case.
  if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-') return false;
  uint64_t v;
  if (!ParseHex(text, 0, 8, &v)) return false;
  guid->Data1 = static_cast<UINT32>(v);
  if (!ParseHex(text, 9, 4, &v)) return false;
  guid->Data2 = static_cast<UINT16>(v);
  if (!ParseHex(text, 14, 4, &v)) return false;
  guid->Data3 = static_cast<UINT16>(v);
  // Start of each byte's two digits. The step from 21 to 24 skips the dash at 23. These bytes are
  // read in text order, while the three fields before them are read as whole numbers.
  static constexpr size_t kBytePos[8] = {19, 21, 24, 26, 28, 30, 32, 34};
  for (size_t i = 0; i < 8; i++) {
    if (!ParseHex(text, kBytePos[i], 2, &v)) return false;
    guid->Data4[i] = static_cast<UINT8>(v);
  }
  return true;
}

// Names are written with printable ASCII as it stands; blanks, '%', '#' and everything outside printable
// ASCII become "%XXXX" (one UTF-16 code unit).
std::string EscapeName(const std::u16string &name) {
  // A blank has to be escaped because Load splits a line at white space, and '%' because it starts
  // an escape. For example, "a b%" is written as "a%0020b%0025".
  std::string out;
  for (char16_t c : name) {
    if (c > 0x20 && c < 0x7F && c != '%' && c != '#') {
      out.push_back(static_cast<char>(c));
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "%%%04X", static_cast<unsigned>(c));
      out += buf;
    }
  }
  return out;
}

// The reverse of EscapeName, and more lenient: characters that EscapeName would escape are also
// taken as they stand. An escape of 0 is refused since names end at a NUL, and so is an empty
// name.
bool UnescapeName(const std::string &text, std::u16string *name) {
  name->clear();
  for (size_t i = 0; i < text.size(); i++) {
    if (text[i] == '%') {
      uint64_t v;
      if (!ParseHex(text, i + 1, 4, &v) || v == 0) return false;
      name->push_back(static_cast<char16_t>(v));
      // Skips the four digits; the loop's own step then passes the '%'.
      i += 4;
    } else {
      // The cast to unsigned char keeps a byte such as 0xE9 at 0x00E9; a signed char would turn it
      // into 0xFFE9.
      name->push_back(static_cast<char16_t>(static_cast<unsigned char>(text[i])));
    }
  }
  return !name->empty();
}

}  // namespace

// Gives other code the same escaped form as the file, so a name printed there can be looked up in
// it.
std::string VariableNameText(const std::u16string &name) { return EscapeName(name); }

// Without this the slots would forward to a destroyed store. Another instance that has become
// current in the meantime is left in place.
Variables::~Variables() {
  if (current_ == this) current_ = nullptr;
}

// Summed afresh from the variables each time, so there is no running total to keep in step when
// Set or Load changes vars_. The two classes are counted apart because each has its own capacity.
uint64_t Variables::Used(bool nonVolatile) const {
  uint64_t used = 0;
  for (const Var &v : vars_) {
    if (((v.attributes & EFI_VARIABLE_NON_VOLATILE) != 0) == nonVolatile) {
      used += Footprint(v.name.size(), v.data.size());
    }
  }
  return used;
}

// Depends on exited_ at the time of the call; nothing is removed from vars_ at the exit, variables
// are only hidden.
bool Variables::Visible(const Var &v) const {
  return !exited_ || (v.attributes & EFI_VARIABLE_RUNTIME_ACCESS) != 0;
}

// Returns the index in vars_, or -1. With visibleOnly a hidden variable counts as missing, as a
// runtime caller must see it; without it, callers get at everything stored. An index holds only
// until vars_ changes.
long Variables::Find(const std::u16string &name, const EFI_GUID &guid, bool visibleOnly) const {
  for (size_t i = 0; i < vars_.size(); i++) {
    const Var &v = vars_[i];
    if (v.name == name && SameGuid(v.guid, guid) && (!visibleOnly || Visible(v))) return static_cast<long>(i);
  }
  return -1;
}

// Zero means no failure is armed. An armed 3 goes to 2 and 1 with false, then to 0 with true, and
// stays disarmed. Each call uses up one count, so Set calls it only when all other checks have
// passed and a change is about to happen.
bool Variables::ConsumeFailure() {
  if (failCountdown_ == 0) return false;
  return --failCountdown_ == 0;
}

EFI_STATUS Variables::Get(const CHAR16 *name, const EFI_GUID *guid, UINT32 *attributes, UINTN *dataSize,
                          VOID *data) {
  if (name == nullptr || name[0] == 0 || guid == nullptr || dataSize == nullptr) return EFI_INVALID_PARAMETER;
  // A null buffer is accepted with size 0, which is how a caller asks for the needed size.
  if (data == nullptr && *dataSize != 0) return EFI_INVALID_PARAMETER;
  long i = Find(FromCString(name), *guid, true);
  if (i < 0) return EFI_NOT_FOUND;
  const Var &v = vars_[static_cast<size_t>(i)];
  // Filled in before the size check, so the attributes are also given with EFI_BUFFER_TOO_SMALL.
  if (attributes != nullptr) *attributes = v.attributes;
  if (*dataSize < v.data.size()) {
    *dataSize = v.data.size();
    return EFI_BUFFER_TOO_SMALL;
  }
  // The data goes back as stored, with no NUL added; the size is the only end mark.
  std::memcpy(data, v.data.data(), v.data.size());
  *dataSize = v.data.size();
  return EFI_SUCCESS;
}

// Keeps no cursor: the caller's name and GUID are looked up again in each call, and the walk goes
// on from the entry after them in vars_ order. Deleting that variable between two calls therefore
// ends in EFI_INVALID_PARAMETER.
EFI_STATUS Variables::GetNextName(UINTN *nameSize, CHAR16 *name, EFI_GUID *guid) {
  if (nameSize == nullptr || name == nullptr || guid == nullptr) return EFI_INVALID_PARAMETER;
  // The name given must end within the buffer the caller describes.
  size_t chars = *nameSize / sizeof(CHAR16);
  // The scan stops at the buffer's end, so a size below one unit or a name with no NUL gives
  // length == chars and is refused.
  size_t length = 0;
  while (length < chars && name[length] != 0) length++;
  if (length == chars) return EFI_INVALID_PARAMETER;

  size_t next = 0;
  // An empty name starts at index 0, and the GUID is then ignored.
  if (length != 0) {
    long i = Find(std::u16string(name, length), *guid, true);
    if (i < 0) return EFI_INVALID_PARAMETER;
    next = static_cast<size_t>(i) + 1;
  }
  while (next < vars_.size() && !Visible(vars_[next])) next++;
  if (next == vars_.size()) return EFI_NOT_FOUND;

  const Var &v = vars_[next];
  // In bytes with the NUL: "Short" needs (5 + 1) * 2 = 12.
  UINTN needed = (v.name.size() + 1) * sizeof(CHAR16);
  // Name and GUID are left as they were here, so the caller can repeat the call with a larger
  // buffer and get the same variable.
  if (*nameSize < needed) {
    *nameSize = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(name, v.name.c_str(), needed);
  *guid = v.guid;
  *nameSize = needed;
  return EFI_SUCCESS;
}

// Works in stages: check the arguments, find the variable, then delete it or build the new value
// and check the space. Everything that can refuse the call comes before the first change to vars_,
// so an error leaves the store as it was.
EFI_STATUS Variables::Set(const CHAR16 *name, const EFI_GUID *guid, UINT32 attributes, UINTN dataSize,
                          const VOID *data) {
  if (name == nullptr || name[0] == 0 || guid == nullptr) return EFI_INVALID_PARAMETER;
  if (dataSize != 0 && data == nullptr) return EFI_INVALID_PARAMETER;
  EFI_STATUS status = CheckAttributes(attributes);
  if (status != EFI_SUCCESS) return status;

  const bool append = (attributes & EFI_VARIABLE_APPEND_WRITE) != 0;
  const UINT32 stored = attributes & ~EFI_VARIABLE_APPEND_WRITE;
  // Size 0 deletes unless it is an append, for which no bytes means nothing to do. Attributes of 0
  // delete whatever the size.
  const bool remove = attributes == 0 || (dataSize == 0 && !append);
  // Attributes of 0 are let through because they ask for a delete; the attributes of the variable
  // itself are checked for that further down.
  if (exited_ && attributes != 0) {
    // At runtime only non-volatile runtime variables can be written.
    if ((stored & EFI_VARIABLE_RUNTIME_ACCESS) == 0 || (stored & EFI_VARIABLE_NON_VOLATILE) == 0) {
      return EFI_INVALID_PARAMETER;
    }
  }

  const std::u16string key = FromCString(name);
  // Looks at hidden variables too, so that a runtime write cannot create a second entry under the
  // name of a boot-only one.
  long found = Find(key, *guid, false);
  Var *existing = found < 0 ? nullptr : &vars_[static_cast<size_t>(found)];
  // Attributes are fixed when a variable is created. To change them, the caller has to delete it
  // first.
  if (existing != nullptr && attributes != 0 && existing->attributes != stored) return EFI_INVALID_PARAMETER;
  // A variable hidden at runtime can only be met here by a delete with attributes 0; it is not there for it.
  if (existing != nullptr && !Visible(*existing)) existing = nullptr;

  if (remove) {
    if (existing == nullptr) return EFI_NOT_FOUND;
    if (exited_ && (existing->attributes & EFI_VARIABLE_NON_VOLATILE) == 0) return EFI_INVALID_PARAMETER;
    if (ConsumeFailure()) return EFI_DEVICE_ERROR;
    // Read before the erase, after which existing no longer points at this variable.
    bool nonVolatile = (existing->attributes & EFI_VARIABLE_NON_VOLATILE) != 0;
    vars_.erase(vars_.begin() + found);
    if (nonVolatile) writes_++;
    return EFI_SUCCESS;
  }
  // Comes before ConsumeFailure and the counter, so an empty append uses up neither. It also keeps
  // a variable without data from being created.
  if (append && dataSize == 0) return EFI_SUCCESS;

  const auto *bytes = static_cast<const uint8_t *>(data);
  std::vector<uint8_t> value;
  // The new value is built in a copy, so the old data is intact if the space check or the armed
  // failure stops the write.
  if (append && existing != nullptr) value = existing->data;
  value.insert(value.end(), bytes, bytes + dataSize);

  const bool nonVolatile = (stored & EFI_VARIABLE_NON_VOLATILE) != 0;
  const uint64_t capacity = nonVolatile ? capacity_ : kVolatileCapacity;
  uint64_t used = Used(nonVolatile);
  // The old version gives its space back before the check, as it is about to be replaced. With 64
  // of 64 bytes used and 48 of them its own, a new version of 48 still fits.
  if (existing != nullptr) used -= Footprint(existing->name.size(), existing->data.size());
  // The min keeps the subtraction from wrapping to a huge number when more is used than the
  // capacity allows; the space left is then 0.
  if (Footprint(key.size(), value.size()) > capacity - std::min(used, capacity)) return EFI_OUT_OF_RESOURCES;

  if (ConsumeFailure()) return EFI_DEVICE_ERROR;
  if (existing != nullptr) {
    // Replaced in place, so an update keeps its position in the GetNextName walk, while a new
    // variable goes to the end.
    existing->data = std::move(value);
  } else {
    vars_.push_back(Var{key, *guid, stored, std::move(value)});
  }
  if (nonVolatile) writes_++;
  return EFI_SUCCESS;
}

EFI_STATUS Variables::QueryInfo(UINT32 attributes, UINT64 *maxStorage, UINT64 *remaining, UINT64 *maxVariable) {
  if (maxStorage == nullptr || remaining == nullptr || maxVariable == nullptr) return EFI_INVALID_PARAMETER;
  UINT32 stored = attributes & ~EFI_VARIABLE_APPEND_WRITE;
  // Unlike in Set, attributes of 0 are an error here: without them there is no class of storage to
  // report on.
  if (stored == 0 || (attributes & ~kKnownAttributes) != 0) return EFI_INVALID_PARAMETER;
  // This store keeps neither hardware error records nor authenticated variables.
  if ((attributes & (kAuthenticatedAttributes | EFI_VARIABLE_HARDWARE_ERROR_RECORD)) != 0) return EFI_UNSUPPORTED;
  if ((stored & EFI_VARIABLE_BOOTSERVICE_ACCESS) == 0) return EFI_INVALID_PARAMETER;
  if (exited_ && (stored & EFI_VARIABLE_RUNTIME_ACCESS) == 0) return EFI_INVALID_PARAMETER;

  // Only the non-volatile bit selects the figures; the access bits are checked but do not divide
  // the space further.
  const bool nonVolatile = (stored & EFI_VARIABLE_NON_VOLATILE) != 0;
  const uint64_t capacity = nonVolatile ? capacity_ : kVolatileCapacity;
  const uint64_t used = Used(nonVolatile);
  *maxStorage = capacity;
  *remaining = capacity - std::min(used, capacity);
  *maxVariable = capacity;
  return EFI_SUCCESS;
}

// The host's view: it ignores the exit flag and returns a copy, which later writes do not affect.
std::optional<std::vector<uint8_t>> Variables::Value(std::u16string name, EFI_GUID guid) const {
  long i = Find(name, guid, false);
  if (i < 0) return std::nullopt;
  return vars_[static_cast<size_t>(i)].data;
}

std::optional<UINT32> Variables::Attributes(std::u16string name, EFI_GUID guid) const {
  long i = Find(name, guid, false);
  if (i < 0) return std::nullopt;
  return vars_[static_cast<size_t>(i)].attributes;
}

// Replaces the whole store, volatile variables included, with the file's contents. Lines are
// collected in a separate list that is swapped in only at the end, so a fault in any line leaves
// the old variables. Neither the write counter nor an armed failure is touched.
bool Variables::Load(const std::filesystem::path &path, std::string *error) {
  const std::string file = path.filename().string();
  // Always returns false, so callers can report and leave in one statement. The error pointer may
  // be null.
  auto fail = [&](size_t line, const std::string &message) {
    if (error != nullptr) *error = file + ":" + std::to_string(line) + ": " + message;
    return false;
  };
  std::ifstream in(path);
  if (!in) {
    if (error != nullptr) *error = path.string() + ": cannot open";
    return false;
  }

  std::vector<Var> loaded;
  uint64_t used = 0;
  std::string text;
  size_t line = 0;
  while (std::getline(in, text)) {
    // Counts blank and comment lines too, so the number matches what an editor shows.
    line++;
    if (!text.empty() && text.back() == '\r') text.pop_back();
    size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos || text[first] == '#') continue;

    std::istringstream fields(text);
    std::string nameText, guidText, attrText, dataText, extra;
    // The fifth read is meant to fail; if it succeeds, the line has too many fields.
    if (!(fields >> nameText >> guidText >> attrText >> dataText) || (fields >> extra)) {
      return fail(line, "expected four fields: name GUID attributes data");
    }
    Var v;
    if (!UnescapeName(nameText, &v.name)) return fail(line, "bad variable name '" + nameText + "'");
    if (!ParseGuid(guidText, &v.guid)) return fail(line, "bad GUID '" + guidText + "'");
    uint64_t attributes;
    // At most 8 digits, so the value fits the 32-bit cast below. Fewer are fine: "7" and
    // "00000007" are the same.
    if (attrText.size() > 8 || !ParseHex(attrText, 0, attrText.size(), &attributes)) {
      return fail(line, "bad attributes '" + attrText + "'");
    }
    v.attributes = static_cast<UINT32>(attributes);
    if ((v.attributes & ~kStorableAttributes) != 0 || (v.attributes & EFI_VARIABLE_NON_VOLATILE) == 0 ||
        (v.attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS) == 0) {
      return fail(line, "attributes " + attrText + " are not those of a stored non-volatile variable");
    }
    if (dataText.size() % 2 != 0) return fail(line, "data has an odd number of hex digits");
    for (size_t i = 0; i < dataText.size(); i += 2) {
      uint64_t byte;
      if (!ParseHex(dataText, i, 2, &byte)) return fail(line, "bad data byte '" + dataText.substr(i, 2) + "'");
      v.data.push_back(static_cast<uint8_t>(byte));
    }
    // Names are compared after unescaping, so two spellings of one name, such as "A" and "%0041",
    // are still duplicates.
    for (const Var &other : loaded) {
      if (other.name == v.name && SameGuid(other.guid, v.guid)) return fail(line, "duplicate variable " + nameText);
    }
    used += Footprint(v.name.size(), v.data.size());
    // Only the file's own variables count against the capacity, since the present ones are about
    // to be replaced.
    if (used > capacity_) return fail(line, "variable store full (" + std::to_string(capacity_) + " bytes)");
    loaded.push_back(std::move(v));
  }
  vars_ = std::move(loaded);
  return true;
}

// Writes what Load reads back, in vars_ order, so the walk order survives a round trip. The two
// heading lines start with '#', which Load skips.
bool Variables::Save(const std::filesystem::path &path, std::string *error) const {
  std::ostringstream out;
  out << "# Non-volatile UEFI variables, one a line: name GUID attributes data (hex).\n"
      << "# In names, %XXXX stands for one UTF-16 code unit.\n";
  for (const Var &v : vars_) {
    // Volatile variables would be lost at power-off, and Load refuses lines without the
    // non-volatile bit.
    if ((v.attributes & EFI_VARIABLE_NON_VOLATILE) == 0) continue;
    char attr[12];
    std::snprintf(attr, sizeof attr, "%08X", static_cast<unsigned>(v.attributes));
    out << EscapeName(v.name) << ' ' << GuidText(v.guid) << ' ' << attr << ' ';
    for (uint8_t b : v.data) {
      static constexpr char kDigits[] = "0123456789abcdef";
      out << kDigits[b >> 4] << kDigits[b & 15];
    }
    out << '\n';
  }
  std::string text = out.str();
  return WriteFileIfChanged(path, text.data(), text.size(), error);
}

// The four slots are static because the table holds plain function pointers with no room for an
// instance. Each reads current_ at the time of the call and answers EFI_DEVICE_ERROR when there is
// none.
EFI_STATUS EFIAPI Variables::RtGetVariable(CHAR16 *name, EFI_GUID *guid, UINT32 *attributes, UINTN *dataSize,
                                           VOID *data) {
  return current_ == nullptr ? EFI_DEVICE_ERROR : current_->Get(name, guid, attributes, dataSize, data);
}

EFI_STATUS EFIAPI Variables::RtGetNextVariableName(UINTN *nameSize, CHAR16 *name, EFI_GUID *guid) {
  return current_ == nullptr ? EFI_DEVICE_ERROR : current_->GetNextName(nameSize, name, guid);
}

EFI_STATUS EFIAPI Variables::RtSetVariable(CHAR16 *name, EFI_GUID *guid, UINT32 attributes, UINTN dataSize,
                                           VOID *data) {
  return current_ == nullptr ? EFI_DEVICE_ERROR : current_->Set(name, guid, attributes, dataSize, data);
}

EFI_STATUS EFIAPI Variables::RtQueryVariableInfo(UINT32 attributes, UINT64 *maxStorage, UINT64 *remaining,
                                                 UINT64 *maxVariable) {
  return current_ == nullptr ? EFI_DEVICE_ERROR : current_->QueryInfo(attributes, maxStorage, remaining, maxVariable);
}

// Sets only the four variable services and leaves the rest of the table as it is. No instance
// needs to be current yet.
void Variables::FillRuntimeServices(EFI_RUNTIME_SERVICES *rt) {
  rt->GetVariable = RtGetVariable;
  rt->GetNextVariableName = RtGetNextVariableName;
  rt->SetVariable = RtSetVariable;
  rt->QueryVariableInfo = RtQueryVariableInfo;
}

}  // namespace korsim
