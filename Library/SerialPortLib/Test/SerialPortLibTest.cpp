// Serial output binds the registry's "SerialPort Lib" lazily; while unbound, output is dropped.
#include <gtest/gtest.h>

#include <Library/SerialPortLib.h>

#include "ImageLibraries.h"
#include "Phone.h"
#include "TestProfiles.h"
#include "PlatformModel.h"

namespace korsim {
namespace {

// In order: the library binds once per image.
TEST(SerialPortLib, DroppedUntilBoundThenForwardedInOrder) {
  Profile profile = testing::BarePhone();
  {
    // A registry that answers but does not hand out the library: nothing bound, every call tries again.
    Phone phone(profile);
    phone.platform().SetLibraryMissing("SerialPort Lib");
    testing::BindImageLibraries(phone);
    UINT8 text[] = "lost";
    EXPECT_EQ(SerialPortWrite(text, 4), 0u);
    EXPECT_EQ(SerialPortFlush(), 0u);
    EXPECT_EQ(SerialPortControl(3, 1), 0u);
    EXPECT_EQ(phone.Serial(), "");
    EXPECT_EQ(std::count(phone.platform().LibraryRequests().begin(), phone.platform().LibraryRequests().end(),
                         std::string("SerialPort Lib")),
              3);
  }
  {
    PlatformOf(profile).registry = false;
    Phone phone(profile);
    testing::BindImageLibraries(phone);
    EXPECT_EQ(LoadSerialPortLib(), EFI_DEVICE_ERROR);
  }
  PlatformOf(profile).registry = true;
  Phone phone(profile);
  testing::BindImageLibraries(phone);
  UINT8 text[] = "hello\n";
  EXPECT_EQ(SerialPortWrite(text, 6), 6u);
  SerialPortDrain();
  SerialPortSetControl3();
  SerialPortFlush();
  SerialPortSetControl2();
  SerialPortClearControl3();
  EXPECT_EQ(phone.Serial(), "hello\n");
  std::vector<std::string> expected = {"write:6", "drain", "control:3,1", "flush", "control:2,1", "control:3,0"};
  EXPECT_EQ(phone.platform().SerialEvents(), expected);
}

}  // namespace
}  // namespace korsim
