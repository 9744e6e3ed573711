// The device profile: what makes one simulated phone. It lives as `profile.ini` in a device directory, with
// the image files it names beside it:
//
//   # comment
//   [phone]                 name, counterHz, counterStart, counterEnd, randomSeed
//   [dispatch]              one image name a line, in dispatch order
//   [config]                UEFI Config Lib keys: Key = value (quote "..." to keep blanks)
//   [region NAME]           memory region left by the earlier stages: base, size, file
//   [variables]             store = file of the non-volatile variables
//   [platform]              registry, infoBlock (true/false), uartLog (initial UART log text)
//   [storage]               type (ufs|emmc), blockSize (512|4096), diskIo (installed|onConnect)
//   [unit N]                storage unit N (0-7; eMMC: 0): blocks, file (image beside the profile), present
//   [smem]                  layout (partitioned|legacy|none) of the SMEM region the earlier stages leave
//   [gpio]                  tlmm (true/false: the TLMM GPIO protocol is there), and one strap a pin:
//                           N = high | low | open | rc-ground R C | rc-supply R C | rc-series R C (Gpio.h), with
//                           R in ohms and C in farads, each a number with an optional k/M or p/n/u suffix
//
// Numbers are decimal or 0x-hex. Quoted values take the escapes \\ \" \n \r \t and \xHH. Unknown sections
// and keys are errors that carry the line ("profile.ini:12: ...").
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "DynPartImage.h"
#include "GptImage.h"
#include "Model.h"

namespace korsim {

// The models' typed settings by model name: every registered model (Model.h) has an entry, made from its
// defaults; copies are deep.
class ModelSettingsMap {
 public:
  ModelSettingsMap();
  ModelSettingsMap(const ModelSettingsMap &other);
  ModelSettingsMap &operator=(const ModelSettingsMap &other);
  ModelSettingsMap(ModelSettingsMap &&) = default;
  ModelSettingsMap &operator=(ModelSettingsMap &&) = default;
  ModelSettings *Find(const std::string &name) const;
  bool operator==(const ModelSettingsMap &other) const;

 private:
  std::vector<std::pair<std::string, std::unique_ptr<ModelSettings>>> entries_;
};

struct Profile {
  static constexpr const char *kFileName = "profile.ini";

  struct Region {
    std::string name;
    uint64_t base = 0;
    uint64_t size = 0;
    std::string file;  // content image beside the profile; empty: the region starts zeroed
    bool operator==(const Region &) const = default;
  };

  std::string name;
  uint64_t counterHz = 19200000;
  uint64_t counterStart = 0;
  uint64_t counterEnd = UINT64_MAX;
  uint64_t randomSeed = 0;
  // The ceiling of virtual time for one boot ([phone] timeLimitMs): past it the boot ends as halted.
  uint64_t timeLimitMs = 600000;
  std::vector<std::string> dispatch;
  std::vector<std::pair<std::string, std::string>> config;
  std::vector<Region> regions;
  std::string variableStore = "variables.txt";
  bool registry = true;
  bool infoBlock = true;
  std::string uartLog;
  bool emmcBootIndicator = false;  // the platform's eMMC boot-indicator protocol is installed

  // The boot-configuration cookie an earlier stage leaves in shared IMEM, at the address of the
  // configuration key SharedIMEMBaseAddr.
  struct BootCookie {
    bool present = true;
    uint32_t magic = 0xC1F8DB40;
    uint32_t version = 3;
    uint32_t bootDevice = 8;  // UFS
    bool operator==(const BootCookie &) const = default;
  };
  BootCookie bootCookie;

  // The platform's kernel interface: how it is handed over ("protocol", "hob" or "none"), its version, and
  // whether it carries lock operations.
  struct Kernel {
    std::string delivery = "protocol";
    uint64_t version = 0x10005;
    bool lockOps = true;
    bool operator==(const Kernel &) const = default;
  };
  Kernel kernel;

  // The storage units: one eMMC user area (unit 0) or UFS logical units 0-7, all of one block size. Disk I/O
  // is on the units' root handles from the start ("installed") or appears when a root handle is connected
  // ("onConnect").
  struct Storage {
    std::string type = "ufs";
    uint32_t blockSize = 4096;
    std::string diskIo = "installed";
    bool operator==(const Storage &) const = default;
  };
  struct Unit {
    uint32_t index = 0;
    uint64_t blocks = 0;
    std::string file;     // image beside the profile, blocks x blockSize bytes; empty: the unit starts zeroed
    bool present = true;  // an absent unit's root handle reports no media
    // The built-in phone's content of the unit: laid out in RAM when the profile has no directory, and written
    // as the unit's file when such a profile is saved. Not part of the description (a file carries it).
    GptLayout layout;
    bool operator==(const Unit &o) const {
      return index == o.index && blocks == o.blocks && file == o.file && present == o.present;
    }
  };
  Storage storage;
  std::vector<Unit> units;  // in index order
  // The dynamic-partition metadata and logical blocks the factory leaves in "super" when a unit is laid out
  // from its layout (the built-in phone, and `korsim device new`).
  DynSuperChoice super;

  // The SMEM region of the earlier boot stages (Smem.h): its heap layout, or "none" (no target information).
  struct Smem {
    std::string layout = "partitioned";
    bool operator==(const Smem &) const = default;
  };
  Smem smem;

  // What the board connects to its GPIO pins, and whether the TLMM GPIO protocol is there (Gpio.h).
  struct GpioStrap {
    uint32_t gpio = 0;
    std::string network = "open";  // high, low, open, rc-ground, rc-supply or rc-series
    uint64_t ohms = 0;             // rc-*: the resistor
    uint64_t picofarads = 0;       // rc-*: the capacitor
    bool operator==(const GpioStrap &) const = default;
  };
  struct Gpio {
    bool tlmm = true;
    std::vector<GpioStrap> straps;  // in pin order; a pin not listed is open
    bool operator==(const Gpio &) const = default;
  };
  Gpio gpio;

  std::filesystem::path dir;  // where the profile was loaded from; empty for the built-in one

  // The device models' typed settings (Model.h).
  ModelSettingsMap models;
  // The settings of model `name`: its TypedSettings<T>. Throws std::logic_error for an unknown model or type.
  template <class T>
  T &Settings(const std::string &modelName) {
    return Typed<T>(models.Find(modelName), modelName);
  }
  template <class T>
  const T &Settings(const std::string &modelName) const {
    return Typed<T>(models.Find(modelName), modelName);
  }
  const ModelSettings &ModelSettingsFor(const std::string &modelName) const;

  // The phone that runs without any file.
  static Profile BuiltinDefault();
  // Reads dir/profile.ini; region files must exist beside it and fit their region.
  static std::optional<Profile> Load(const std::filesystem::path &dir, std::string *error);
  // Writes dir/profile.ini and copies the region and unit files from this profile's directory into dir (a
  // profile without a directory writes its units' files from their layouts).
  bool Save(const std::filesystem::path &dir, std::string *error) const;

  // Paths of the files the profile names.
  std::filesystem::path RegionFile(const Region &region) const { return dir / region.file; }
  std::filesystem::path VariableStorePath() const { return dir / variableStore; }
  const Region *FindRegion(const std::string &regionName) const;
  const std::string *FindConfig(const std::string &key) const;
  const Unit *FindUnit(uint32_t index) const;
  std::filesystem::path UnitFile(const Unit &unit) const { return dir / unit.file; }

  // Compares what the profile describes; the directory it came from does not count.
  bool operator==(const Profile &other) const;

 private:
  template <class T>
  static T &Typed(ModelSettings *settings, const std::string &modelName) {
    auto *typed = dynamic_cast<TypedSettings<T> *>(settings);
    if (typed == nullptr) throw std::logic_error("no settings of that type for model '" + modelName + "'");
    return typed->value;
  }
};

}  // namespace korsim
