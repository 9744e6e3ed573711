// Outside callers: actors that call the installed protocols as an image would (the next stage, a factory tool,
// the operating system, a USB host). Each runs with its own image handle (with a loaded-image protocol),
// at TPL_APPLICATION, on the boot thread: once dispatch has finished (before the boot manager), or at a time
// of the timeline ("at 3 s run bootflags"). An actor due while the TPL is raised runs when it is back.
//
// Tests add actors with a function (phone.actors().AfterDispatch("os", [](ActorContext &ctx) {...})); korsim
// runs the registered actors its options name (--actor NAME). A registered actor is declared as data in
// Host/Actors/<Name>.cpp:
//
//   const korsim::ActorType kBootFlags = {"bootflags", "prints the boot flags that are set", RunBootFlags};
//   KORSIM_REGISTER_ACTOR(kBootFlags);
#pragma once

#include <Uefi.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <Protocol/LoadedImage.h>

namespace korsim {

class Phone;

struct ActorContext {
  Phone &phone;
  std::string name;
  EFI_HANDLE imageHandle;
  EFI_SYSTEM_TABLE *systemTable;
  // Prints "korsim: <name>: <text>" on the boot's log.
  void Print(const char *format, ...) __attribute__((format(printf, 2, 3)));
};

using ActorFunction = std::function<void(ActorContext &)>;

struct ActorType {
  const char *name;
  const char *help;  // one line for korsim --help
  void (*run)(ActorContext &ctx);
};

void RegisterActor(const ActorType *type);
// In name order.
const std::vector<const ActorType *> &RegisteredActors();
const ActorType *FindActorType(const std::string &name);

#define KORSIM_ACTOR_CONCAT2(a, b) a##b
#define KORSIM_ACTOR_CONCAT(a, b) KORSIM_ACTOR_CONCAT2(a, b)
#define KORSIM_REGISTER_ACTOR(type)                                                      \
  [[maybe_unused]] static const bool KORSIM_ACTOR_CONCAT(kActorRegistered_, __LINE__) = [] { \
    ::korsim::RegisterActor(&(type));                                                      \
    return true;                                                                           \
  }()

class Actors {
 public:
  explicit Actors(Phone &phone) : phone_(phone) {}
  Actors(const Actors &) = delete;
  Actors &operator=(const Actors &) = delete;

  // Runs `run` once dispatch has finished, in the order added.
  void AfterDispatch(std::string name, ActorFunction run);
  // The registered actor of that name after dispatch; false when there is none.
  bool AfterDispatch(const std::string &registeredName);
  // Runs `run` at `atUs` microseconds of virtual time after power-on (a scheduler timer).
  void At(uint64_t atUs, std::string name, ActorFunction run);

  // Runs the after-dispatch actors (Phone::Boot calls it).
  void RunAfterDispatch();
  // Runs an actor now (the TPL must be TPL_APPLICATION); its image handle stays for the rest of the boot.
  void Run(const std::string &name, const ActorFunction &run);
  // Every run, in order: "<name> at <us> us".
  const std::vector<std::string> &Log() const { return log_; }

 private:
  struct Pending {
    std::string name;
    ActorFunction run;
  };
  Phone &phone_;
  std::vector<Pending> afterDispatch_;
  std::deque<EFI_LOADED_IMAGE_PROTOCOL> images_;  // stable addresses
  std::vector<std::string> log_;
};

}  // namespace korsim
