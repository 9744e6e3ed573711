// The "reboot-bootloader" actor: the operating system asking to restart into the bootloader, as a reboot
// command does: a warm ResetSystem whose reset data is the string "bootloader".
#include "Actor.h"

namespace korsim {
namespace {

void RunRebootBootloader(ActorContext &ctx) {
  static CHAR16 reason[] = u"bootloader";
  ctx.systemTable->RuntimeServices->ResetSystem(EfiResetWarm, EFI_SUCCESS, sizeof reason, reason);
  ctx.Print("ResetSystem returned");
}

const ActorType kRebootBootloader = {"reboot-bootloader",
                                     "resets warm with the reset data \"bootloader\", as the system's reboot command",
                                     RunRebootBootloader};
KORSIM_REGISTER_ACTOR(kRebootBootloader);

}  // namespace
}  // namespace korsim
