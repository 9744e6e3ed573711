// The platform's write protection of the storage units: EmmcWriteProtectProtocol on the eMMC user area's root
// handle, UfsWriteProtectProtocol on the root handle of every present UFS logical unit. The protection is the
// storage's own (Storage.h): protected blocks refuse writes and erases with EFI_WRITE_PROTECTED through every
// device of the unit, until a clear (UFS) or the end of the boot.
//
//   eMMC: 1 GetDeviceCapabilities (power-on range protection, block size, block count);
//         2 SetWriteProtect (FirstLba, BlockCount): a range of at least one block inside the user area.
//   UFS:  1 GetSupportedLbaWriteProtectTypes (UFS_LBA_WP_TYPE_POWER_ON); 2 SetLUWriteProtect (the whole unit);
//         3 SetLbaWriteProtect (a request of 1 or more areas, each of type 0x10 and inside the unit; nothing is
//         protected unless every area is good); 4 ClearWriteProtect (every protection of the unit);
//         5 GetLUWriteProtectInfo (whole unit protected, ranges protected, blocks that refuse writes).
// Bad arguments answer EFI_INVALID_PARAMETER, an area of another type EFI_UNSUPPORTED.
//
// The host side sees the calls (in order) and injects faults: a unit's protocol left out (before the images
// look for it), and the n-th call (counted over every unit, or over one unit's calls) failing with
// EFI_DEVICE_ERROR without changing anything.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Model.h"

namespace korsim {

class WriteProtectModel : public Model {
 public:
  // Uninstalls the unit's protocol, as a platform without it.
  virtual void Remove(uint32_t unit) = 0;
  virtual void FailCall(uint64_t n, std::optional<uint32_t> unit = std::nullopt) = 0;
  // Every call, as "LU<unit> <operation>" with its arguments, in order.
  virtual const std::vector<std::string> &Calls() const = 0;
};

}  // namespace korsim
