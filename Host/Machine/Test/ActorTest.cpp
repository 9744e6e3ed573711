// Actors: outside callers that run after dispatch or at timeline times with their own image handle, at
// TPL_APPLICATION, calling the installed protocols.
#include <gtest/gtest.h>

#include <Protocol/LoadedImage.h>

#include <string>
#include <vector>

#include "Phone.h"
#include "TestProfiles.h"
#include "Timeline.h"

namespace korsim {
namespace {

// Registration only stores the callbacks; both run inside RunAfterDispatch, in the order they were
// registered. No virtual time is spent before or between them, so both log entries read 0 us.
TEST(ActorTest, AnActorAfterDispatchHasItsOwnImageHandleAndRunsAtApplicationLevel) {
  Phone phone(testing::BarePhone());
  std::vector<EFI_HANDLE> handles;
  phone.actors().AfterDispatch("os", [&](ActorContext &ctx) {
    EFI_LOADED_IMAGE_PROTOCOL *image = nullptr;
    ASSERT_EQ(ctx.systemTable->BootServices->HandleProtocol(ctx.imageHandle, &gEfiLoadedImageProtocolGuid,
                                                            reinterpret_cast<VOID **>(&image)),
              EFI_SUCCESS);
    EXPECT_EQ(image->SystemTable, ctx.systemTable);
    EXPECT_EQ(phone.core().CurrentTpl(), static_cast<EFI_TPL>(TPL_APPLICATION));
    handles.push_back(ctx.imageHandle);
  });
  phone.actors().AfterDispatch("factory tool", [&](ActorContext &ctx) { handles.push_back(ctx.imageHandle); });
  EXPECT_FALSE(phone.actors().AfterDispatch(std::string("no such actor")));
  phone.actors().RunAfterDispatch();
  // This must stop the test on a mismatch, because the next check indexes both entries. A failed
  // ASSERT inside the first lambda leaves only that lambda, before its push_back, and would show
  // up here as size 1.
  ASSERT_EQ(handles.size(), 2u);
  EXPECT_NE(handles[0], handles[1]);
  EXPECT_EQ(phone.actors().Log(), (std::vector<std::string>{"os at 0 us", "factory tool at 0 us"}));
}

TEST(ActorTest, AnActorDueWhileTheTplIsRaisedRunsOnceItIsBack) {
  Phone phone(testing::BarePhone());
  std::vector<uint64_t> ranAt;
  phone.actors().At(1000, "usb host", [&](ActorContext &) {
    EXPECT_EQ(phone.core().CurrentTpl(), static_cast<EFI_TPL>(TPL_APPLICATION));
    ranAt.push_back(phone.clock().TicksToMicroseconds(phone.clock().Now()));
  });
  EFI_BOOT_SERVICES *bs = phone.SystemTable()->BootServices;
  EFI_TPL old = bs->RaiseTPL(TPL_NOTIFY);
  // The clock moves from 0 to 5000 us, past the actor's 1000, yet the raised TPL keeps it from
  // running. RestoreTPL spends no time, so the actor gets its turn during the next Stall, which
  // ends at 6000 us.
  bs->Stall(5000);  // a driver stalling at TPL_NOTIFY past the actor's time
  EXPECT_TRUE(ranAt.empty());
  bs->RestoreTPL(old);
  bs->Stall(1000);
  EXPECT_EQ(ranAt, std::vector<uint64_t>{6000}) << "the first retry after the TPL came back";
}

TEST(ActorTest, TheTimelineRunsRegisteredActors) {
  Phone phone(testing::BarePhone());
  std::string error;
  // The test registers no actor called bootflags, so the phone has to bring it along.
  ASSERT_TRUE(phone.FindModel<Timeline>("timeline")->Add("at 3 ms run bootflags", &error)) << error;
  phone.clock().AdvanceMicroseconds(3000);
  EXPECT_EQ(phone.actors().Log(), std::vector<std::string>{"bootflags at 3000 us"});
}

}  // namespace
}  // namespace korsim
