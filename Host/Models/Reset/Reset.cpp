/*
 * Puts a ResetSystem of its own into the phone's runtime services table and turns each call into
 * either the end of the boot or, when returns is set, a logged and recorded call that comes back.
 * The service is a plain function without an instance, so it reaches the model through one
 * file-wide pointer, which the constructor sets and the destructor clears. A call's data is
 * decoded first, and the same wording then serves the log and the outcome. The returns setting
 * travels through the profile's [reset] section.
 */
#include "Reset.h"

#include <cstdio>
#include <cstring>

#include "Ini.h"
#include "Phone.h"
#include "Utf8.h"

namespace korsim {

namespace {

Reset *gReset = nullptr;

// Without a live model the call does nothing and returns to its caller.
VOID EFIAPI RtResetSystem(EFI_RESET_TYPE type, EFI_STATUS status, UINTN size, VOID *data) {
  if (gReset != nullptr) gReset->ResetSystem(type, status, size, data);
}

// A blank goes before every byte but the first, so {1, 2} gives "01 02". Blank, two digits and NUL
// just fill the four characters of hex.
std::string HexBytes(const std::vector<uint8_t> &bytes) {
  std::string text;
  char hex[4];
  for (uint8_t b : bytes) {
    std::snprintf(hex, sizeof hex, "%s%02X", text.empty() ? "" : " ", b);
    text += hex;
  }
  return text;
}

bool SetReturns(ResetSettings &reset, const IniEntry &entry, ParseContext &ctx) {
  if (!ini::ParseBool(entry.value, &reset.returns)) return ctx.Fail(entry.line, "expected true or false for returns");
  return true;
}

constexpr ini::Key<ResetSettings> kResetKeys[] = {{"returns", SetReturns}};

bool ParseReset(const IniSection &section, ModelSettings &settings, ParseContext &ctx) {
  return ini::ApplyKeys(section, static_cast<TypedSettings<ResetSettings> &>(settings).value, kResetKeys, ctx);
}

bool WriteReset(const ModelSettings &settings, IniWriter &out, std::string *) {
  const auto &reset = static_cast<const TypedSettings<ResetSettings> &>(settings).value;
  out.Section("reset", "ResetSystem: returns = true makes it return to its caller (as broken firmware may).");
  out.Bool("returns", reset.returns);
  return true;
}

const ModelType kResetModel = {
    .name = "reset",
    .order = 20,
    .sections = {{"reset", SectionKind::Keys}},
    .settings = SettingsFactory<ResetSettings>(),
    .parse = ParseReset,
    .write = WriteReset,
    .install = [](Phone &phone, const ModelSettings &settings) -> std::unique_ptr<Model> {
      return std::make_unique<Reset>(phone, static_cast<const TypedSettings<ResetSettings> &>(settings).value);
    },
};
KORSIM_REGISTER_MODEL(kResetModel);

}  // namespace

const char *ResetTypeName(EFI_RESET_TYPE type) {
  switch (type) {
    case EfiResetCold:
      return "cold";
    case EfiResetWarm:
      return "warm";
    case EfiResetShutdown:
      return "shutdown";
    case EfiResetPlatformSpecific:
      return "platform specific";
  }
  return "unknown";
}

void DecodeResetData(const void *data, size_t size, ResetCall *call) {
  call->text.clear();
  call->binary.clear();
  call->damage.clear();
  if (data == nullptr || size == 0) return;
  const auto *bytes = static_cast<const uint8_t *>(data);
  // The scan moves by whole 16-bit characters, so the zero high byte of an ASCII letter does not
  // end it: 'o' 0 'k' 0 0 0 stops at 4.
  size_t end = 0;  // byte offset of the NUL character
  while (end + 1 < size && (bytes[end] | bytes[end + 1]) != 0) end += 2;
  // Fewer than two bytes are left, so no NUL was found. For 'o' 0 'd' the scan stops at 2 with one
  // byte over: an odd size. For 'n' 0 'o' 0 it stops at 4 with none over.
  if (end + 1 >= size) {
    call->damage = size % 2 != 0 && end + 1 == size ? "the reset data's string has an odd size"
                                                    : "the reset data holds no NUL-terminated string";
    call->binary.assign(bytes, bytes + size);
    return;
  }
  for (size_t i = 0; i < end; i += 2) {
    uint32_t c = bytes[i] | static_cast<uint32_t>(bytes[i + 1]) << 8;
    // The low half must lie before the NUL as well; end is even, so i + 3 < end admits a pair that
    // ends right at it.
    if (c >= 0xD800 && c < 0xDC00 && i + 3 < end) {
      uint32_t low = bytes[i + 2] | static_cast<uint32_t>(bytes[i + 3]) << 8;
      if (low >= 0xDC00 && low < 0xE000) {
        // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. The extra step below keeps the loop
        // from reading the low half again.
        c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
        i += 2;
      }
    }
    if (c >= 0xD800 && c < 0xE000) c = 0xFFFD;  // a lone surrogate
    AppendUtf8(&call->text, c);
  }
  call->binary.assign(bytes + end + 2, bytes + size);
}

std::string ResetDetail(const ResetCall &call) {
  std::string text = ResetTypeName(call.type);
  if (call.status != EFI_SUCCESS) {
    char status[40];
    std::snprintf(status, sizeof status, ", status 0x%llX", static_cast<unsigned long long>(call.status));
    text += status;
  }
  // Damaged data has no text, so all its bytes are shown in hex and the quoted form is skipped.
  if (!call.damage.empty()) return text + ", " + call.damage + ": " + HexBytes(call.binary);
  if (call.text.empty() && call.binary.empty()) return text;
  std::string quoted;
  for (char c : call.text) {
    // Where char is signed, UTF-8 bytes from 0x80 up would be negative and be escaped as control
    // characters.
    auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      quoted += '\\';
      quoted += c;
    } else if (u < 0x20 || u == 0x7F) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", u);
      quoted += hex;
    } else {
      quoted += c;
    }
  }
  text += ", data \"" + quoted + "\"";
  if (!call.binary.empty()) text += ", binary " + HexBytes(call.binary);
  return text;
}

Reset::Reset(Phone &phone, const ResetSettings &settings) : phone_(phone), returns_(settings.returns) {
  gReset = this;
  EFI_RUNTIME_SERVICES *rt = phone_.SystemTable()->RuntimeServices;
  rt->ResetSystem = RtResetSystem;
  // The table's header holds a CRC over the whole table, so replacing the pointer makes the old
  // one wrong.
  DxeCore::UpdateHeaderCrc(&rt->Hdr);
}

// If a newer model has taken over the pointer, destroying the older one must leave it alone.
Reset::~Reset() {
  if (gReset == this) gReset = nullptr;
}

void Reset::ResetSystem(EFI_RESET_TYPE type, EFI_STATUS status, UINTN size, VOID *data) {
  phone_.clock().Charge(Scheduler::Poll::ProtocolCall, "ResetSystem");
  ResetCall call;
  call.type = type;
  call.status = status;
  DecodeResetData(data, size, &call);
  if (returns_) {
    phone_.HostLog("korsim: ResetSystem (%s) returned to its caller\n", ResetDetail(call).c_str());
    calls_.push_back(call);
    return;
  }
  Outcome outcome;
  outcome.kind = type == EfiResetShutdown ? Outcome::Kind::PoweredOff : Outcome::Kind::Reset;
  // Clearing the power-hold register powers off too, so a shutdown's detail names ResetSystem as
  // the cause.
  outcome.detail = type == EfiResetShutdown ? "ResetSystem (" + ResetDetail(call) + ")" : ResetDetail(call);
  outcome.resetType = ResetTypeName(type);
  outcome.resetStatus = status;
  outcome.resetText = call.text;
  outcome.resetBinary = call.binary;
  phone_.End(outcome);
}

}  // namespace korsim
