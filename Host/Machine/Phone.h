// The simulated phone: one machine with its DXE core, memory, clock, variables, HOBs, platform libraries,
// device models and the images it loads. Exactly one Phone exists at a time in a process.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <Uefi.h>

#include "Actor.h"
#include "Clock.h"
#include "DxeCore.h"
#include "HobList.h"
#include "Model.h"
#include "Memory.h"
#include "Outcome.h"
#include "PlatformLibs.h"
#include "Profile.h"
#include "Variables.h"

namespace korsim {

// A register block behind the MMIO functions. Offsets are relative to the block's base.
class MmioDevice {
 public:
  virtual ~MmioDevice() = default;
  virtual uint64_t Read(uint64_t offset, unsigned width) = 0;
  virtual void Write(uint64_t offset, unsigned width, uint64_t value) = 0;
};

class ImageLoader;

// How long an image may poll something that is not the counter without any progress, with nothing armed that
// could change it, before the boot ends as halted (Scheduler.h).
inline constexpr uint64_t kDefaultHaltBoundUs = 1000000;

class Phone {
 public:
  explicit Phone(Profile profile = Profile::BuiltinDefault());
  ~Phone();
  Phone(const Phone &) = delete;
  Phone &operator=(const Phone &) = delete;

  static Phone *Current();

  const Profile &profile() const { return profile_; }
  Clock &clock() { return clock_; }
  Memory &memory() { return memory_; }
  DxeCore &core() { return *core_; }
  Variables &variables() { return variables_; }
  HobList &hobs() { return hobs_; }
  PlatformLibs &platform() { return platform_; }
  StatusCodeRecorder &statusCodes() { return statusCodes_; }
  EFI_SYSTEM_TABLE *SystemTable() { return &systemTable_; }
  EFI_HANDLE PhoneHandle() const { return phoneHandle_; }
  // Outside callers of the installed protocols (Actor.h).
  Actors &actors() { return *actors_; }

  // Images are loaded from this folder: $KORSIM_IMAGE_DIR, else the build's image folder.
  static std::filesystem::path ImageDir();
  // Whether ImageDir() holds images (<Name>.so) and every image of the profile's dispatch list; false with a
  // message naming what is missing.
  static bool CheckImages(const Profile &profile, std::string *error);
  // Loads <ImageDir>/<name>.so as a fresh image (its own globals) and starts it. Returns the load or start
  // status; *entryStatus receives what the image's entry returned.
  EFI_STATUS RunImage(const std::string &name, EFI_STATUS *entryStatus = nullptr);
  // The image loader behind LoadImage and RunImage (Core/Image/).
  ImageLoader &images() { return *images_; }
  // Host-side protocol lookup (first instance), nullptr when none.
  void *Locate(const EFI_GUID &guid);
  // The image whose code runs now, "" outside images.
  std::string RunningImage() const;
  // Everything the images wrote to the serial port.
  const std::string &Serial() const { return platform_.SerialOutput(); }
  // Messages of the simulated phone itself (image loads and their results), for the boot's own log.
  void SetHostLog(FILE *stream) { hostLog_ = stream; }
  void HostLog(const char *format, ...) __attribute__((format(printf, 2, 3)));

  // The installed device models (Model.h), in installation order. FindModel answers nullptr when the model
  // is not installed (its settings left it out) or is of another type.
  template <class T>
  T *FindModel(const std::string &name) const {
    for (const auto &[modelName, model] : models_) {
      if (modelName == name) return dynamic_cast<T *>(model.get());
    }
    return nullptr;
  }
  // Every installed model, for the machine's own loops (protocol notifications, saving).
  const std::vector<std::pair<std::string, std::unique_ptr<Model>>> &Models() const { return models_; }

  // Device models and fixed physical regions. MMIO accesses of images cost time (Scheduler.h); a write is
  // progress.
  void MapDevice(uint64_t base, uint64_t size, MmioDevice *device);
  uint64_t MmioRead(uint64_t address, unsigned width);
  void MmioWrite(uint64_t address, unsigned width, uint64_t value);
  // Maps zeroed memory for a region at a fixed physical address; identical to the host address where the host
  // allows it. The returned pointer is where image code reaches the region.
  void *MapPhysical(uint64_t base, uint64_t size);
  void *PhysToPtr(uint64_t address);
  void SecureMonitorCall(UINTN args[8]);

  // Runs the boot: every image of the profile's dispatch list in order, the after-dispatch actors, then the
  // boot manager's BDS entry.
  [[noreturn]] void Boot();
  // Ends the boot: records the outcome, runs the end hooks, prints the models' reports (host log) and the
  // outcome line, and ends the process.
  [[noreturn]] void End(Outcome outcome);
  void OnEnd(std::function<void(const Outcome &)> hook) { endHooks_.push_back(std::move(hook)); }
  void SetOutcomeStream(FILE *stream) { outcomeStream_ = stream; }

 private:
  struct Region {
    uint64_t base;
    uint64_t size;
    void *host;
    bool identity;
  };

  void FindOsPartitions();
  void BuildRuntimeServices();
  void BuildSystemTable();

  Profile profile_;
  Clock clock_;
  Memory memory_;
  std::unique_ptr<DxeCore> core_;
  Variables variables_;
  HobList hobs_;
  PlatformLibs platform_;
  StatusCodeRecorder statusCodes_;
  std::unique_ptr<ImageLoader> images_;
  std::unique_ptr<Actors> actors_;
  EFI_SYSTEM_TABLE systemTable_{};
  EFI_RUNTIME_SERVICES runtime_{};
  EFI_HANDLE phoneHandle_ = nullptr;
  std::map<uint64_t, std::pair<uint64_t, MmioDevice *>> devices_;  // base -> (size, device)
  std::vector<Region> regions_;
  std::vector<std::pair<std::string, std::unique_ptr<Model>>> models_;
  std::vector<std::function<void(const Outcome &)>> endHooks_;
  FILE *hostLog_ = nullptr;
  FILE *outcomeStream_ = stderr;
  uint64_t rngState_;
  bool ending_ = false;
};

}  // namespace korsim
