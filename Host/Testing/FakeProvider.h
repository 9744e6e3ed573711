// For tests of client libraries against a scripted provider: one phone per test suite with the fake protocol
// installed once, so the library under test binds to it at its first call and keeps it, as it does in an image.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "ImageLibraries.h"
#include "Phone.h"
#include "TestProfiles.h"

namespace korsim::testing {

// Text for the APIs that take CHAR8 *.
inline CHAR8 *T(const char *text) { return const_cast<CHAR8 *>(text); }

// A regular expression that matches the text literally.
inline std::string RegexLiteral(const std::string &text) {
  std::string out;
  for (char c : text) {
    if (std::strchr(".^$|()[]{}*+?\\", c) != nullptr) {
      out += '\\';
    }
    out += c;
  }
  return out;
}

// Guid names the protocol; Interface is the fake's table. Boot-service calls are counted from the install on.
template <EFI_GUID *Guid, auto *Interface>
class FakeProviderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    phone_ = StartBoundPhone(BarePhone());
    EFI_HANDLE handle = NULL;
    ASSERT_EQ(phone_->core().BootServices()->InstallProtocolInterface(&handle, Guid, EFI_NATIVE_INTERFACE,
                                                                      Interface),
              EFI_SUCCESS);
    phone_->core().ResetCalls();
  }
  static void TearDownTestSuite() { phone_.reset(); }
  void SetUp() override { ASSERT_NE(phone_, nullptr); }

  static inline std::unique_ptr<Phone> phone_;
};

// A phone on which the protocol is installed with a NULL interface: a lookup that succeeds but gives nothing.
inline std::unique_ptr<Phone> PhoneWithNullInterface(EFI_GUID *guid) {
  auto phone = StartBoundPhone(BarePhone());
  EFI_HANDLE handle = NULL;
  EXPECT_EQ(phone->core().BootServices()->InstallProtocolInterface(&handle, guid, EFI_NATIVE_INTERFACE, NULL),
            EFI_SUCCESS);
  return phone;
}

}  // namespace korsim::testing
