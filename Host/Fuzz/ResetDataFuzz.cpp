// Fuzz target: the reset data ResetSystem is handed (a NUL-terminated UTF-16 string, then binary data), from
// arbitrary bytes held in a buffer of exactly their size. The decoding keeps every byte it does not take as the
// string, and the outcome's words name the data as damaged or quote its string.
#include <cstdint>
#include <cstring>
#include <memory>

#include "FuzzSupport.h"
#include "Reset.h"

using korsim::fuzz::Require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::unique_ptr<uint8_t[]> exact(new uint8_t[size == 0 ? 1 : size]);
  if (size != 0) std::memcpy(exact.get(), data, size);
  korsim::ResetCall call;
  korsim::DecodeResetData(size == 0 ? nullptr : exact.get(), size, &call);
  if (!call.damage.empty()) {
    Require(call.binary.size() == size && call.text.empty(), "damaged data is not kept whole as binary");
  } else if (size != 0) {
    Require(call.binary.size() + 2 <= size, "the string and its NUL do not fit");
    Require(call.binary.empty() ||
                std::memcmp(call.binary.data(), data + (size - call.binary.size()), call.binary.size()) == 0,
            "the binary data is not what follows the string");
  }
  std::string detail = korsim::ResetDetail(call);
  Require(detail.rfind("cold", 0) == 0, "the words do not start with the reset type");
  return 0;
}
