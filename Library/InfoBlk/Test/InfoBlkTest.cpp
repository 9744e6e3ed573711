/*
 * Looks up the info block on a simulated phone, once with its HOB and once without, and follows
 * the block to the text of the UART log.
 */
#include <gtest/gtest.h>

#include <Library/InfoBlk.h>

#include "ImageLibraries.h"
#include "Phone.h"
#include "TestProfiles.h"
#include "PlatformModel.h"

namespace korsim {
namespace {

TEST(InfoBlk, GivesTheUartLogBufferOrNullWithoutItsHob) {
  for (bool present : {true, false}) {
    Profile profile = testing::BarePhone();
    PlatformOf(profile).infoBlock = present;
    PlatformOf(profile).uartLog = "earlier stage log\n";
    Phone phone(profile);
    testing::BindImageLibraries(phone);
    UefiInfoBlock *block = GetUefiInfoBlock();
    if (!present) {
      EXPECT_EQ(block, nullptr);
      continue;
    }
    ASSERT_NE(block, nullptr);
    ASSERT_NE(block->UartLogBufferPtr, 0u);
    // "earlier stage log\n" is 18 characters, so a smaller buffer could not hold what the next
    // line reads.
    EXPECT_GE(block->UartLogBufferSize, 18u);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(block->UartLogBufferPtr), 18), "earlier stage log\n");
  }
}

}  // namespace
}  // namespace korsim
