// The platform's reset: the ResetSystem runtime service. A reset ends the boot with its outcome
// ("korsim: reset: cold, data \"recovery\"", a shutdown "korsim: powered off: ResetSystem (shutdown)"), holding
// the reset type, status and reset data: a NUL-terminated UTF-16 string, optionally followed by binary data
// (for a platform-specific reset, the GUID of the reset's kind).
//
// Failure injection ([reset] returns = true, or SetReturns): ResetSystem records the call and returns to its
// caller, as broken firmware may.
#pragma once

#include <Uefi.h>

#include <cstdint>
#include <string>
#include <vector>

#include "Model.h"

namespace korsim {

class Phone;

struct ResetSettings {
  bool returns = false;
  bool operator==(const ResetSettings &) const = default;
};

// One call of ResetSystem, its data decoded.
struct ResetCall {
  EFI_RESET_TYPE type = EfiResetCold;
  EFI_STATUS status = EFI_SUCCESS;
  std::string text;             // the string, in UTF-8
  std::vector<uint8_t> binary;  // what follows the string's NUL
  std::string damage;           // why the data is not a NUL-terminated UTF-16 string; empty when it is
  bool operator==(const ResetCall &) const = default;
};

// Decodes reset data of `size` bytes (reading nothing past it): the string up to the first NUL character and
// the bytes after it. Data without a NUL character, or of an odd size before it, is damaged: the call keeps
// the whole data as binary and says why in `damage`.
void DecodeResetData(const void *data, size_t size, ResetCall *call);
// "cold", "warm", "shutdown", "platform specific".
const char *ResetTypeName(EFI_RESET_TYPE type);
// The outcome's words for a call: "cold, data \"recovery\", binary 01 02".
std::string ResetDetail(const ResetCall &call);

class Reset : public Model {
 public:
  Reset(Phone &phone, const ResetSettings &settings);
  ~Reset() override;
  void SetReturns(bool returns) { returns_ = returns; }
  // The calls that returned (failure injection).
  const std::vector<ResetCall> &Calls() const { return calls_; }

  void ResetSystem(EFI_RESET_TYPE type, EFI_STATUS status, UINTN size, VOID *data);

 private:
  Phone &phone_;
  bool returns_;
  std::vector<ResetCall> calls_;
};

}  // namespace korsim
