/*
 * Turns an outcome into what a finished boot leaves behind: the process exit status and one log
 * line, a fixed prefix followed by detail.
 */
#include "Outcome.h"

namespace korsim {

int Outcome::ExitStatus() const {
  switch (kind) {
    case Kind::StartedImage:
      return kExitStartedImage;
    case Kind::PoweredOff:
      return kExitPoweredOff;
    case Kind::Reset:
      return kExitReset;
    case Kind::Halted:
      return kExitHalted;
  }
  // Reached only when kind holds no listed enumerator; it then counts as halted.
  return kExitHalted;
}

std::string Outcome::Line() const {
  switch (kind) {
    case Kind::StartedImage:
      return "korsim: boot ended in " + detail;
    case Kind::PoweredOff:
      return "korsim: powered off: " + detail;
    case Kind::Reset:
      return "korsim: reset: " + detail;
    case Kind::Halted:
      return "korsim: halted: " + detail;
  }
  return "korsim: halted: " + detail;
}

}  // namespace korsim
