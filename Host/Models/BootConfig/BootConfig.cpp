#include "BootConfig.h"

#include <Protocol/EmmcBootIndicator.h>

#include <cstring>
#include <string>

#include "Phone.h"

namespace korsim {

namespace {

// Decimal or 0x-hex, every character a digit, at most 64 bits.
std::optional<uint64_t> ParseAddress(const std::string &text) {
  size_t pos = 0;
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    pos = 2;
  }
  if (pos == text.size()) return std::nullopt;
  uint64_t value = 0;
  for (; pos < text.size(); pos++) {
    int digit;
    char c = text[pos];
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return std::nullopt;
    }
    if (value > (UINT64_MAX - static_cast<uint64_t>(digit)) / static_cast<uint64_t>(base)) return std::nullopt;
    value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
  }
  return value;
}

bool CoveredByProfileRegion(const Profile &profile, uint64_t address, uint64_t size) {
  for (const Profile::Region &region : profile.regions) {
    if (address >= region.base && address - region.base <= region.size &&
        region.size - (address - region.base) >= size) {
      return true;
    }
  }
  return false;
}

EMMC_BOOT_INDICATOR_PROTOCOL gEmmcBootIndicator = {EMMC_BOOT_INDICATOR_PROTOCOL_REVISION};

}  // namespace

std::optional<uint64_t> BootConfigAddress(Phone &phone) {
  const std::string *text = phone.profile().FindConfig("SharedIMEMBaseAddr");
  if (text == nullptr) return std::nullopt;
  std::optional<uint64_t> address = ParseAddress(*text);
  if (!address || *address == 0) return std::nullopt;
  return address;
}

HostBootCookie *BootConfigCookie(Phone &phone) {
  std::optional<uint64_t> address = BootConfigAddress(phone);
  if (!address) return nullptr;
  return static_cast<HostBootCookie *>(phone.PhysToPtr(*address));
}

void InstallBootConfig(Phone &phone) {
  const Profile &profile = phone.profile();
  if (std::optional<uint64_t> address = BootConfigAddress(phone)) {
    // Shared IMEM is there whether or not the earlier stage left its cookie in it.
    if (!CoveredByProfileRegion(profile, *address, kSharedImemWindowSize)) {
      phone.MapPhysical(*address, kSharedImemWindowSize);
    }
    if (profile.bootCookie.present) {
      HostBootCookie cookie{};
      cookie.magic = profile.bootCookie.magic;
      cookie.version = profile.bootCookie.version;
      cookie.bootDevice = profile.bootCookie.bootDevice;
      std::memcpy(phone.PhysToPtr(*address), &cookie, sizeof cookie);
    }
  }
  if (profile.emmcBootIndicator) {
    EFI_HANDLE handle = nullptr;
    phone.core().InstallProtocolInterface(&handle, gEmmcBootIndicatorProtocolGuid, &gEmmcBootIndicator);
  }
}

}  // namespace korsim
