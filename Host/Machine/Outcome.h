// How a simulated boot ended. The boot's process ends with the outcome's exit status.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace korsim {

constexpr int kExitStartedImage = 0;  // the boot handed over to the next stage
constexpr int kExitUsage = 1;         // korsim itself could not run (bad arguments, profile, missing image)
constexpr int kExitPoweredOff = 2;    // the power-hold register was cleared (an assertion, or a shutdown rule)
constexpr int kExitReset = 3;         // ResetSystem
constexpr int kExitHalted = 4;        // the processor stopped: dead loop, bus fault, nothing left to run

struct Outcome {
  enum class Kind { StartedImage, PoweredOff, Reset, Halted };
  Kind kind = Kind::Halted;
  std::string detail;
  // What ResetSystem was given (a reset, or a shutdown's power-off): its type ("cold", "warm", "shutdown",
  // "platform specific"), status, the string of its reset data and the binary data after the string.
  std::string resetType;
  uint64_t resetStatus = 0;
  std::string resetText;
  std::vector<uint8_t> resetBinary;

  int ExitStatus() const;
  // The one line that ends a boot's log, e.g. "korsim: powered off: ASSERT Foo.cpp +12: Bar != NULL".
  std::string Line() const;
};

}  // namespace korsim
