// The storage client against a scripted storage protocol: the type text maps to the storage type on its first
// three letters, the block size passes through, a missing context answers the neutral values, and without the
// protocol the first call stops the image.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include <Library/StorageLib.h>

#include "FakeProvider.h"

namespace korsim {
namespace {

using testing::RegexLiteral;

StorageContext gContext;
// What the fake hands out: &gContext after SetUp, or nullptr to play a missing context.
StorageContext *gAnswer = nullptr;
int gInfoCalls = 0;

StorageContext *FakeGetStorageInfo() {
  gInfoCalls++;
  return gAnswer;
}

// Only the GetStorageInfo slot is filled; the four null slots would crash a test if the library
// called them.
GptStorageProtocol gFakeStorage = {GPT_STORAGE_PROTOCOL_REVISION, FakeGetStorageInfo, nullptr, nullptr, nullptr,
                                   nullptr};

class StorageLibTest : public testing::FakeProviderTest<&gGptStorageProtocolGuid, &gFakeStorage> {
 protected:
  void SetUp() override {
    FakeProviderTest::SetUp();
    gContext = StorageContext{};
    gAnswer = &gContext;
    gInfoCalls = 0;
  }
};

TEST_F(StorageLibTest, TheTypeTextMapsOnItsFirstThreeLetters) {
  struct Case {
    // Exactly four bytes: "UFS" fits with its terminator, while the row ending in 'x' has none.
    const char text[4];
    UINT32 type;
  } const cases[] = {
      {"UFS", STORAGE_TYPE_UFS},   {{'U', 'F', 'S', 'x'}, STORAGE_TYPE_UFS}, {"MMC", STORAGE_TYPE_EMMC},
      {"ufs", STORAGE_TYPE_OTHER}, {"UF", STORAGE_TYPE_OTHER},              {"", STORAGE_TYPE_OTHER},
      {"SD", STORAGE_TYPE_OTHER},
  };
  for (const Case &c : cases) {
    // Copies a fixed four bytes because a string copy would run past the unterminated row. For
    // "UF" the third byte is the terminator, which differs from 'S', so the type is OTHER.
    std::memcpy(gContext.CardInfo.StorageType, c.text, 4);
    EXPECT_EQ(GetStorageType(), c.type) << std::string(c.text, 4);
  }
}

TEST_F(StorageLibTest, TheBlockSizeComesFromTheContextEachTime) {
  gContext.BlockSize = 4096;
  EXPECT_EQ(GetStorageBlockSize(), 4096u);
  // Changing the context between calls exposes any cached size, and the count of 2 confirms one
  // query per call.
  gContext.BlockSize = 512;
  EXPECT_EQ(GetStorageBlockSize(), 512u);
  EXPECT_EQ(gInfoCalls, 2);
}

TEST_F(StorageLibTest, NoContextAnswersTheNeutralValues) {
  gAnswer = nullptr;
  EXPECT_EQ(GetStorageType(), (UINT32)STORAGE_TYPE_OTHER);
  EXPECT_EQ(GetStorageBlockSize(), 0u);
}

TEST_F(StorageLibTest, TheProtocolIsLocatedOnceAndKept) {
  // Makes sure the library is bound before the counters are reset, so the zero below holds
  // whichever test runs first.
  EXPECT_EQ(StorageGetProtocol(), &gFakeStorage);
  phone_->core().ResetCalls();
  GetStorageType();
  GetStorageBlockSize();
  EXPECT_EQ(phone_->core().Calls("LocateProtocol"), 0u);
}

// The number 24 is fixed in the library's assertion, and all callers share it because they bind
// through StorageGetProtocol.
const std::string kMissing = RegexLiteral(
    "korsim: powered off: ASSERT StorageLib +24: Status == 0 && mProtocol != ((void *) 0)");

TEST(StorageLibDeathTest, WithoutTheProtocolTheFirstCallStopsTheImage) {
  auto phone = testing::StartBoundPhone(testing::BarePhone());
  EXPECT_EXIT(GetStorageType(), ::testing::ExitedWithCode(kExitPoweredOff), kMissing);
  // Also a first call, since the one above ran in a separate child process.
  EXPECT_EXIT(GetStorageBlockSize(), ::testing::ExitedWithCode(kExitPoweredOff), kMissing);
}

TEST(StorageLibDeathTest, AnInstalledNullInterfaceStopsTheImageToo) {
  auto phone = testing::PhoneWithNullInterface(&gGptStorageProtocolGuid);
  EXPECT_EXIT(StorageGetProtocol(), ::testing::ExitedWithCode(kExitPoweredOff), kMissing);
}

}  // namespace
}  // namespace korsim
