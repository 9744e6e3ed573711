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
//
// Numbers are decimal or 0x-hex. Quoted values take the escapes \\ \" \n \r \t and \xHH. Unknown sections
// and keys are errors that carry the line ("profile.ini:12: ...").
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace korsim {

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

  std::filesystem::path dir;  // where the profile was loaded from; empty for the built-in one

  // The phone that runs without any file.
  static Profile BuiltinDefault();
  // Reads dir/profile.ini; region files must exist beside it and fit their region.
  static std::optional<Profile> Load(const std::filesystem::path &dir, std::string *error);
  // Writes dir/profile.ini and copies the region files from this profile's directory into dir.
  bool Save(const std::filesystem::path &dir, std::string *error) const;

  // Paths of the files the profile names.
  std::filesystem::path RegionFile(const Region &region) const { return dir / region.file; }
  std::filesystem::path VariableStorePath() const { return dir / variableStore; }
  const Region *FindRegion(const std::string &regionName) const;
  const std::string *FindConfig(const std::string &key) const;

  // Compares what the profile describes; the directory it came from does not count.
  bool operator==(const Profile &other) const;
};

}  // namespace korsim
