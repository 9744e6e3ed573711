// The platform's monotonic counter: its high 32 bits are non-volatile. A boot starts with the high part one
// above what the last boot of the device left (the built-in phone, without a device directory, starts at 1),
// GetNextHighMonotonicCount moves it on, and the device directory keeps it in monotonic.txt ("high = N") when
// the boot read the counter (a boot that did not leaves the file as it was).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "Model.h"

namespace korsim {

class Phone;

class MonotonicCounter : public Model {
 public:
  static constexpr const char *kFileName = "monotonic.txt";
  explicit MonotonicCounter(Phone &phone, uint32_t high);
  ~MonotonicCounter() override;
  // What dir/monotonic.txt holds: 0 when there is no such file, nullopt (with *error) when it is damaged.
  static std::optional<uint32_t> Load(const std::filesystem::path &dir, std::string *error);
  bool Save(const std::filesystem::path &dir, std::string *error) override;
  uint32_t NextHigh();

 private:
  Phone &phone_;
};

}  // namespace korsim
