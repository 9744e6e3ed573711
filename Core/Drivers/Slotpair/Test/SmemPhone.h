// For the tests of the SMEM library and the named-item store: a simulated phone with a chosen SMEM region and a
// freshly loaded SmemProbe image (so the library's module state starts anew with every phone).
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "Phone.h"
#include "Smem.h"
#include "SmemProbe.h"
#include "TestProfiles.h"

namespace korsim::testing {

// A phone with the region of `layout` and a freshly loaded probe.
class SmemPhone {
 public:
  explicit SmemPhone(const SmemLayout &layout, const std::function<void(SmemRegion &, Phone &)> &damage = nullptr) {
    Profile profile = BarePhone();
    SmemOf(profile).layout = "none";
    phone_ = std::make_unique<Phone>(profile);
    region_ = &SetPhoneSmem(*phone_, layout);
    if (damage) damage(*region_, *phone_);
    EFI_STATUS entry = EFI_LOAD_ERROR;
    EXPECT_EQ(phone_->RunImage("SmemProbe", &entry), EFI_SUCCESS);
    EXPECT_EQ(entry, EFI_SUCCESS);
    probe_ = static_cast<SMEM_PROBE_PROTOCOL *>(phone_->Locate(gSmemProbeProtocolGuid));
    mark_ = phone_->Serial().size();
  }
  SMEM_PROBE_PROTOCOL *operator->() const { return probe_; }
  SmemRegion &region() const { return *region_; }
  Phone &phone() const { return *phone_; }
  uint8_t *At(uint64_t offset) const { return region_->Base() + offset; }
  // What the library printed since the last call.
  std::string Printed() {
    std::string text = phone_->Serial().substr(mark_);
    mark_ = phone_->Serial().size();
    return text;
  }
  // Death tests: the serial line goes to stderr as well, where the test framework reads it.
  void EchoSerial() { phone_->platform().SetEcho(stderr); }

 private:
  std::unique_ptr<Phone> phone_;
  SmemRegion *region_ = nullptr;
  SMEM_PROBE_PROTOCOL *probe_ = nullptr;
  size_t mark_ = 0;
};

// The layout without the named-item store: item 136 is not there yet.
inline SmemLayout WithoutStore(SmemLayout layout) {
  layout.korvStore.reset();
  return layout;
}

}  // namespace korsim::testing
