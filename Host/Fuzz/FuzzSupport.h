// What every fuzz harness shares: one simulated phone for the whole run with the image libraries of the harness
// bound to it, the check after each input that the input left no pool memory behind and freed nothing wrongly,
// and the ends of a boot. Any end of the boot (an assertion that powers the phone off, a dead loop) aborts, so
// that libFuzzer reports it as a crash with its input, except inside ExpectPowerOff: there the designed fatal
// exit of image code, an assertion, returns to the harness instead.
#pragma once

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <KorPcd.h>

#include "ImageLibraries.h"
#include "Phone.h"
#include "TestProfiles.h"

namespace korsim::fuzz {

// A property of the code under test that an input broke: a finding, reported as a crash.
inline void Require(bool good, const std::string &what) {
  if (!good) {
    std::fprintf(stderr, "fuzz: %s\n", what.c_str());
    std::abort();
  }
}

class FuzzPhone {
 public:
  // The built-in phone with nothing to dispatch, `adjust` applied to its profile first.
  template <typename Adjust>
  static FuzzPhone &Start(Adjust adjust) {
    static FuzzPhone *phone = nullptr;
    if (phone == nullptr) {
      Profile profile = testing::BarePhone();
      adjust(profile);
      phone = new FuzzPhone(profile);
    }
    return *phone;
  }
  static FuzzPhone &Start() {
    return Start([](Profile &) {});
  }

  Phone &phone() { return *phone_; }

  // Runs body(); true when it returned, false when image code powered the phone off on the way.
  template <typename Body>
  bool ExpectPowerOff(Body body) {
    hold_.armed = true;
    if (setjmp(hold_.jump) != 0) {
      hold_.armed = false;
      return false;
    }
    body();
    hold_.armed = false;
    return true;
  }

  // Call at the start of each input: remembers what is allocated now.
  void BeginInput() { baseline_ = phone_->memory().LiveBytes(); }
  // Call at the end of each input: aborts on pool memory left behind or a bad free; forgets the serial output.
  void EndInput() {
    Memory &memory = phone_->memory();
    if (memory.LiveBytes() != baseline_) {
      std::fprintf(stderr, "fuzz: the input left %zu bytes of pool memory allocated\n", memory.LiveBytes() - baseline_);
      std::abort();
    }
    if (!memory.Errors().empty()) {
      std::fprintf(stderr, "fuzz: bad free: %s\n", memory.Errors().front().c_str());
      std::abort();
    }
    phone_->platform().ClearSerial();
    phone_->statusCodes().Clear();
  }

 private:
  // Stands in for the power-hold register: clearing it leaves through the jump when armed.
  struct PowerHold : MmioDevice {
    bool armed = false;
    std::jmp_buf jump;
    uint64_t Read(uint64_t, unsigned) override { return 1; }
    void Write(uint64_t, unsigned, uint64_t value) override {
      if (static_cast<uint32_t>(value) != 0) return;
      if (armed) std::longjmp(jump, 1);
      Unexpected("power-hold register cleared");
    }
  };

  [[noreturn]] static void Unexpected(const std::string &what) {
    const std::string &serial = Phone::Current()->Serial();
    size_t from = serial.size() > 2000 ? serial.size() - 2000 : 0;
    std::fprintf(stderr, "%s\nfuzz: the boot ended: %s\n", serial.c_str() + from, what.c_str());
    std::abort();
  }

  explicit FuzzPhone(const Profile &profile) : phone_(testing::StartBoundPhone(profile)) {
    phone_->MapDevice(PcdPowerHoldRegisterAddress, 4, &hold_);
    phone_->OnEnd([](const Outcome &outcome) { Unexpected(outcome.Line()); });
  }

  PowerHold hold_;
  std::unique_ptr<Phone> phone_;
  size_t baseline_ = 0;
};

}  // namespace korsim::fuzz
