// The device profile: what makes one simulated phone. It lives as `profile.ini` in a device directory, with
// the files it names beside it. The file is an INI document (Ini.h); the machine reads its own sections
//
//   [phone]                 name, counterHz, counterStart, counterEnd, randomSeed, timeLimitMs
//   [dispatch]              one image name a line, in dispatch order
//   [variables]             store = file of the non-volatile variables
//
// and every other section belongs to a device model (Model.h), which reads it into its typed settings:
// [config], [region NAME] and [platform] (Models/Platform), [bootcookie] (Models/BootConfig), [emmcindicator]
// (Models/EmmcIndicator), [kernel] (Models/Kernel), [storage] and [unit N] (Models/Storage), [smem]
// (Models/Smem), [gpio] (Models/Gpio). Each model's header documents its keys.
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

#include "Model.h"

namespace korsim {

// The models' typed settings by model name: every registered model (Model.h) with settings has an entry, made
// from its defaults; copies are deep.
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

  std::string name;
  uint64_t counterHz = 19200000;
  uint64_t counterStart = 0;
  uint64_t counterEnd = UINT64_MAX;
  uint64_t randomSeed = 0;
  // The ceiling of virtual time for one boot ([phone] timeLimitMs): past it the boot ends as halted.
  uint64_t timeLimitMs = 600000;
  std::vector<std::string> dispatch;
  std::string variableStore = "variables.txt";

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
  // The settings of a model, or an empty record for a model without settings.
  const ModelSettings &ModelSettingsFor(const std::string &modelName) const;

  // The phone that runs without any file.
  static Profile BuiltinDefault();
  // Reads dir/profile.ini; files it names must exist beside it (and fit what they fill).
  static std::optional<Profile> Load(const std::filesystem::path &dir, std::string *error);
  // Reads a profile from its text; `dir` is where the files it names lie.
  static std::optional<Profile> Parse(const std::string &text, const std::filesystem::path &dir, std::string *error);
  // The text of profile.ini for this profile; nothing, with *error, when it would not read back equal.
  std::optional<std::string> Text(std::string *error) const;
  // Writes dir/profile.ini and the files the models name (copied from this profile's directory, or written
  // from the built-in phone's content). Writes nothing when the profile cannot be written.
  bool Save(const std::filesystem::path &dir, std::string *error) const;

  std::filesystem::path VariableStorePath() const { return dir / variableStore; }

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
