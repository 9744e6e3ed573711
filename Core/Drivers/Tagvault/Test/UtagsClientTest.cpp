// The utags client library against the real store and dictionary, as the other images use it: plain results
// out of the protocol's out-parameters and statuses.
#include <gtest/gtest.h>

#include <Library/UtagsLib.h>

#include "ImageLibraries.h"
#include "TagvaultFixture.h"

namespace korsim {
namespace {

using testing::Text;

// One phone for the suite: the library binds once per program, as it does once per image.
class UtagsClientTest : public ::testing::Test {
 protected:
  // The image has to be on the medium before the drivers under test start, so a first phone
  // without them writes it and hands over a copy of its storage for the second phone.
  static void SetUpTestSuite() {
    // A "config" image with a utag that no descriptor names.
    UtagSpaceImage config = DefaultConfigUtags();
    config.utags.push_back(StringUtag("orphan:str", "kept"));
    std::vector<uint8_t> lu0;
    {
      // The inner scope ends this phone before the real one is created; only the copied bytes
      // outlive it.
      testing::UtagPhone blank(testing::BarePhone(), nullptr, {});
      blank.WritePartition("utags", BuildUtagImage(config, blank.BlockSize()));
      lu0 = blank.Lu0Copy();
    }
    phone_ = new testing::UtagPhone(testing::BarePhone(), &lu0, {"Partwright", "Tagvault", "Taglexicon"});
    testing::BindImageLibraries(phone_->phone());
  }
  static void TearDownTestSuite() {
    delete phone_;
    phone_ = nullptr;
  }
  static inline testing::UtagPhone *phone_ = nullptr;
};

// The phone is shared, so the deletion of bootmode and the flash at the end stay in effect for the
// tests that run later.
TEST_F(UtagsClientTest, BindsToTheStoreAndRoundTripsValues) {
  EXPECT_EQ(UtagsGetProtocol(), phone_->utags());
  UINT64 count = 0;
  EXPECT_EQ(UtagsGetRaw(0, Text("BootCycleCount"), &count, sizeof(count)), 8u);
  EXPECT_EQ(count, 41u);
  count = 77;
  EXPECT_EQ(UtagsSetRaw(0, Text("BootCycleCount:ulong"), &count, sizeof(count)), 8u);
  EXPECT_EQ(UtagsGetSize(0, Text("BootCycleCount")), 8u);
  // The result counts the terminator: 7 characters and a NUL make 8.
  EXPECT_EQ(UtagsSetString(0, Text("bootmode"), Text("factory")), 8u);
  CHAR8 buffer[16];
  // On success the caller's own buffer comes back, which lets the result be used directly as a
  // string.
  EXPECT_EQ(UtagsGetString(0, Text("bootmode"), buffer, sizeof(buffer)), buffer);
  EXPECT_STREQ(buffer, "factory");
  EXPECT_TRUE(UtagsExists(0, Text("bootmode:str")));
  EXPECT_TRUE(UtagsHasDescriptor(0, Text("bootmode")));
  EXPECT_FALSE(UtagsHasDescriptor(0, Text("orphan")));
  EXPECT_EQ(UtagsDelete(0, Text("bootmode")), 0);
  // The utag is already gone, so a second deletion reports failure.
  EXPECT_EQ(UtagsDelete(0, Text("bootmode")), -1);
  EXPECT_FALSE(UtagsExists(0, Text("bootmode")));
  EXPECT_EQ(UtagsFlash(0), 0);
  EXPECT_EQ(UtagsFlash(7), -1);
}

TEST_F(UtagsClientTest, ARefusedWriteIsZeroAndNeverAnError) {
  EXPECT_EQ(UtagsSetString(0, Text("bootmode"), Text("recovery")), 0u);
  EXPECT_EQ(UtagsSetString(0, Text("imei"), Text("358240051111111")), 0u);
  EXPECT_EQ(UtagsSetRaw(0, Text("skip_orange"), Text("x"), 1), 0u) << "a bool needs its suffix";
  EXPECT_EQ(UtagsSetRaw(0, Text("skip_orange:bool"), Text("x"), 1), 1u);
}

TEST_F(UtagsClientTest, AUtagWithoutADescriptorIsNotReadAsText) {
  EXPECT_TRUE(UtagsExists(0, Text("orphan")));
  // The four characters of "kept" and their terminator.
  EXPECT_EQ(UtagsGetSize(0, Text("orphan")), 5u);
  CHAR8 buffer[16];
  EXPECT_EQ(UtagsGetString(0, Text("orphan"), buffer, sizeof(buffer)), nullptr);
  EXPECT_EQ(UtagsGetRaw(0, Text("orphan"), buffer, sizeof(buffer)), 5u) << "the raw bytes still read";
  // The descriptor alone makes the stored bytes readable as text; the value is not written again.
  // The first test expects orphan to have no descriptor, so it has to run before this one.
  EXPECT_EQ(UtagsRegisterDescriptor(0, Text("orphan"), Text("now known"), nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(UtagsGetString(0, Text("orphan"), buffer, sizeof(buffer)), buffer);
  EXPECT_STREQ(buffer, "kept");
  EXPECT_EQ(UtagsRegisterDescriptor(9, Text("x"), Text(""), nullptr, nullptr, nullptr), -1);
}

}  // namespace
}  // namespace korsim
