// What the earlier boot stages leave about the boot device on the simulated phone: the boot-configuration
// cookie in shared IMEM at the address of the configuration key SharedIMEMBaseAddr (the eMMC boot indicator is
// its own model, Models/EmmcIndicator).
//
// Profile section:
//   [bootcookie]            present (true/false), magic, version, bootDevice (32-bit numbers)
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "Profile.h"

namespace korsim {

class Phone;

// The cookie an earlier stage leaves in shared IMEM, at the address of the configuration key
// SharedIMEMBaseAddr.
struct BootCookieSettings {
  bool present = true;
  uint32_t magic = 0xC1F8DB40;
  uint32_t version = 3;
  uint32_t bootDevice = 8;  // UFS
  bool operator==(const BootCookieSettings &) const = default;
};
inline BootCookieSettings &BootCookieOf(Profile &profile) { return profile.Settings<BootCookieSettings>("bootconfig"); }
inline const BootCookieSettings &BootCookieOf(const Profile &profile) {
  return profile.Settings<BootCookieSettings>("bootconfig");
}

// The cookie as the earlier stage writes it (little endian; the host is too).
struct HostBootCookie {
  uint32_t magic;
  uint32_t version;
  uint8_t reserved0[72];
  uint32_t bootDevice;
  uint32_t reserved1;
  uint64_t logSavedPosition;
  uint64_t logWritePosition;
};
static_assert(offsetof(HostBootCookie, bootDevice) == 80, "boot cookie layout");
static_assert(offsetof(HostBootCookie, logSavedPosition) == 88, "boot cookie layout");
static_assert(offsetof(HostBootCookie, logWritePosition) == 96, "boot cookie layout");
static_assert(sizeof(HostBootCookie) == 104, "boot cookie layout");

// Size of the shared-IMEM window mapped at SharedIMEMBaseAddr.
inline constexpr uint64_t kSharedImemWindowSize = 4096;

// Installed: when the profile sets SharedIMEMBaseAddr (decimal or 0x-hex, not 0), shared IMEM is mapped zeroed
// there (unless a profile region already covers it) and, when the profile's cookie is present, holds the
// cookie: magic, version, boot-device code, log positions 0.

// The profile's SharedIMEMBaseAddr as a number; nothing when it is missing, not a number or 0.
std::optional<uint64_t> BootConfigAddress(Phone &phone);
// Where the cookie lies in host memory (for tests that change it), nullptr when no shared IMEM was mapped.
// The window is there even when the profile leaves the cookie out; it then holds zeros.
HostBootCookie *BootConfigCookie(Phone &phone);

}  // namespace korsim
