/*
 * Keeps a name-sorted list of actor types and runs actors against a phone, either from a queue
 * walked after dispatch or from a scheduler timer. Both paths end in Run, which gives the actor a
 * fresh handle carrying a loaded-image protocol, logs the start and then calls the function.
 * Walking the queue does not empty it, so a second RunAfterDispatch would run the same actors
 * again.
 */
#include "Actor.h"

#include <algorithm>
#include <cstdarg>
#include <cstring>

#include "Phone.h"

namespace korsim {

namespace {

// A function-local static is built on first use, so registrations made by static initialisers in
// other source files find a live list whatever order those files initialise in.
std::vector<const ActorType *> &Registry() {
  static std::vector<const ActorType *> registry;
  return registry;
}

// An actor due while the TPL is raised tries again this much later.
constexpr uint64_t kRetryUs = 1000;

}  // namespace

void ActorContext::Print(const char *format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  phone.HostLog("korsim: %s: %s\n", name.c_str(), text);
}

void RegisterActor(const ActorType *type) {
  std::vector<const ActorType *> &registry = Registry();
  // Stops at the first name greater than the new one, so equal names keep registration order and
  // FindActorType returns the earlier.
  auto at = std::find_if(registry.begin(), registry.end(),
                         [type](const ActorType *other) { return std::strcmp(other->name, type->name) > 0; });
  registry.insert(at, type);
}

const std::vector<const ActorType *> &RegisteredActors() { return Registry(); }

const ActorType *FindActorType(const std::string &name) {
  for (const ActorType *type : Registry()) {
    if (name == type->name) return type;
  }
  return nullptr;
}

void Actors::AfterDispatch(std::string name, ActorFunction run) {
  afterDispatch_.push_back({std::move(name), std::move(run)});
}

bool Actors::AfterDispatch(const std::string &registeredName) {
  const ActorType *type = FindActorType(registeredName);
  if (type == nullptr) return false;
  AfterDispatch(type->name, type->run);
  return true;
}

void Actors::At(uint64_t atUs, std::string name, ActorFunction run) {
  Clock &clock = phone_.clock();
  auto pending = std::make_shared<Pending>(Pending{std::move(name), std::move(run)});
  // The callback needs its own timer id to re-arm, but Add returns that id after taking the
  // callback; the shared slot is filled before Arm.
  auto timer = std::make_shared<Scheduler::TimerId>();
  *timer = clock.scheduler().Add("actor " + pending->name, [this, pending, timer](uint64_t now) {
    if (phone_.core().CurrentTpl() != TPL_APPLICATION) {
      phone_.clock().scheduler().Arm(*timer, now + phone_.clock().MicrosecondsToTicks(kRetryUs));
      return;
    }
    Run(pending->name, pending->run);
  });
  clock.scheduler().Arm(*timer, clock.Base() + clock.MicrosecondsToTicks(atUs));
}

void Actors::RunAfterDispatch() {
  for (size_t i = 0; i < afterDispatch_.size(); i++) {  // an actor may add another
    // A copy, because an actor that adds another can reallocate the vector while its own function
    // is still running.
    Pending pending = afterDispatch_[i];
    Run(pending.name, pending.run);
  }
}

void Actors::Run(const std::string &name, const ActorFunction &run) {
  DxeCore &core = phone_.core();
  EFI_LOADED_IMAGE_PROTOCOL &image = images_.emplace_back();
  image.Revision = EFI_LOADED_IMAGE_PROTOCOL_REVISION;
  image.SystemTable = phone_.SystemTable();
  image.ImageCodeType = EfiBootServicesCode;
  image.ImageDataType = EfiBootServicesData;
  EFI_HANDLE handle = core.NewHandle();
  core.InstallProtocolInterface(&handle, gEfiLoadedImageProtocolGuid, &image);
  Clock &clock = phone_.clock();
  log_.push_back(name + " at " + std::to_string(clock.TicksToMicroseconds(clock.Now() - clock.Base())) + " us");
  ActorContext ctx{phone_, name, handle, phone_.SystemTable()};
  run(ctx);
}

}  // namespace korsim
