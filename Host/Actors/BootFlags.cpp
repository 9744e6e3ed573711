// The "bootflags" actor: what the next stage would see of the boot flags once dispatch has finished. Prints
// "korsim: bootflags: set <numbers>" (or "none set"), and the extras of each set flag that has some.
#include <Protocol/KorBootFlags.h>

#include <string>
#include <vector>

#include "Actor.h"

namespace korsim {
namespace {

void RunBootFlags(ActorContext &ctx) {
  EFI_BOOT_SERVICES *bs = ctx.systemTable->BootServices;
  KOR_BOOT_FLAGS_PROTOCOL *flags = nullptr;
  if (bs->LocateProtocol(&gKorBootFlagsProtocolGuid, nullptr, reinterpret_cast<VOID **>(&flags)) != EFI_SUCCESS ||
      flags == nullptr) {
    ctx.Print("KorBootFlagsProtocol is not installed");
    return;
  }
  std::string set;
  std::vector<UINT32> withExtras;
  CHAR8 noFilter[1] = {0};
  for (UINT32 i = 0; i < BOOT_FLAG_COUNT; i++) {
    if (!flags->GetFlag(i, noFilter, FALSE)) continue;
    set += (set.empty() ? "" : " ") + std::to_string(i);
    withExtras.push_back(i);
  }
  ctx.Print("%s", set.empty() ? "none set" : ("set " + set).c_str());
  for (UINT32 i : withExtras) {
    CHAR8 buffer[BOOT_FLAG_EXTRAS_SIZE + 1] = {};
    CHAR8 *extras = flags->GetFlagExtras(i, nullptr, buffer, sizeof buffer);
    if (extras != nullptr && extras[0] != '\0') ctx.Print("flag %u extras \"%s\"", i, extras);
  }
}

const ActorType kBootFlags = {"bootflags", "prints the boot flags that are set (and their extras) after dispatch",
                              RunBootFlags};
KORSIM_REGISTER_ACTOR(kBootFlags);

}  // namespace
}  // namespace korsim
