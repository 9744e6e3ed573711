/*
 * Carries the high 32 bits of the UEFI monotonic counter from one boot of a simulated device to
 * the next. At install the registered model loads the stored value from the device directory and
 * builds a counter one above it. The constructor hands that value to the core and hooks
 * GetNextHighMonotonicCount in the runtime services table. From then on the core holds the value,
 * and Save reads it back from there.
 */
#include "Monotonic.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "FileWrite.h"
#include "Ini.h"
#include "Phone.h"

namespace korsim {

namespace {

// The runtime service receives no context argument, so it finds its counter here; the counter
// constructed last wins.
MonotonicCounter *gCounter = nullptr;

EFI_STATUS EFIAPI RtGetNextHighMonotonicCount(UINT32 *count) {
  if (count == nullptr) return EFI_INVALID_PARAMETER;
  if (gCounter == nullptr) return EFI_DEVICE_ERROR;
  *count = gCounter->NextHigh();
  return EFI_SUCCESS;
}

const ModelType kMonotonicModel = {
    .name = "monotonic",
    .order = 40,
    .install = [](Phone &phone, const ModelSettings &) -> std::unique_ptr<Model> {
      std::string error;
      std::optional<uint32_t> stored = uint32_t{0};
      if (!phone.profile().dir.empty()) stored = MonotonicCounter::Load(phone.profile().dir, &error);
      if (!stored) {
        std::fprintf(stderr, "korsim: %s\n", error.c_str());
        std::exit(kExitUsage);
      }
      // Every boot starts one above the stored high part; it is stored again only when the boot read it.
      return std::make_unique<MonotonicCounter>(phone, *stored + 1);
    },
};
KORSIM_REGISTER_MODEL(kMonotonicModel);

}  // namespace

MonotonicCounter::MonotonicCounter(Phone &phone, uint32_t high) : phone_(phone) {
  gCounter = this;
  phone_.core().SetMonotonicHigh(high);
  EFI_RUNTIME_SERVICES *rt = phone_.SystemTable()->RuntimeServices;
  rt->GetNextHighMonotonicCount = RtGetNextHighMonotonicCount;
  // The header's CRC covers the function pointers, so it is computed again once the slot is
  // replaced.
  DxeCore::UpdateHeaderCrc(&rt->Hdr);
}

MonotonicCounter::~MonotonicCounter() {
  if (gCounter == this) gCounter = nullptr;
}

uint32_t MonotonicCounter::NextHigh() {
  phone_.clock().Charge(Scheduler::Poll::ProtocolCall, "GetNextHighMonotonicCount");
  return phone_.core().NextHighMonotonicCount();
}

std::optional<uint32_t> MonotonicCounter::Load(const std::filesystem::path &dir, std::string *error) {
  std::ifstream in(dir / kFileName);
  if (!in) return uint32_t{0};
  std::string line, key, value, message;
  std::optional<uint32_t> high;
  size_t number = 0;
  auto fail = [&](const std::string &why) -> std::optional<uint32_t> {
    *error = std::string(kFileName) + ":" + std::to_string(number) + ": " + why;
    return std::nullopt;
  };
  while (std::getline(in, line)) {
    number++;
    std::string text = ini::Trim(line);
    if (text.empty() || text[0] == '#') continue;
    uint64_t parsed = 0;
    if (!ini::KeyValue({text, number}, &key, &value, &message)) return fail(message);
    // A second high line is refused even when it repeats the value, so the file can never be
    // ambiguous.
    if (key != "high" || high) return fail("expected one line high = N");
    // Parsing into 64 bits lets 4294967296 be seen as too large instead of wrapping to 0.
    if (!ini::ParseNumber(value, &parsed) || parsed > UINT32_MAX) return fail("bad 32-bit number '" + value + "'");
    high = static_cast<uint32_t>(parsed);
  }
  if (!high) return fail("expected high = N");
  return high;
}

bool MonotonicCounter::Save(const std::filesystem::path &dir, std::string *error) {
  if (!phone_.core().MonotonicUsed()) return true;  // nothing read it: the stored high part still serves
  std::string text = "# The high 32 bits of the monotonic counter at the end of the last boot.\nhigh = " +
                     std::to_string(phone_.core().MonotonicHigh()) + "\n";
  return WriteFileIfChanged(dir / kFileName, text.data(), text.size(), error);
}

}  // namespace korsim
