// What the earlier boot stages leave about the boot device on the simulated phone: the boot-configuration
// cookie in shared IMEM at the address of the configuration key SharedIMEMBaseAddr, and the platform's eMMC
// boot indicator.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace korsim {

class Phone;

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

// When the profile sets SharedIMEMBaseAddr (decimal or 0x-hex, not 0), maps zeroed shared IMEM there (unless a
// profile region already covers it) and, when the profile's cookie is present, writes the cookie: magic,
// version, boot-device code, log positions 0. When the profile says so, installs the eMMC boot indicator on
// a handle of its own. Called once by the Phone constructor.
void InstallBootConfig(Phone &phone);

// The profile's SharedIMEMBaseAddr as a number; nothing when it is missing, not a number or 0.
std::optional<uint64_t> BootConfigAddress(Phone &phone);
// Where the cookie lies in host memory (for tests that change it), nullptr when no shared IMEM was mapped.
// The window is there even when the profile leaves the cookie out; it then holds zeros.
HostBootCookie *BootConfigCookie(Phone &phone);

}  // namespace korsim
