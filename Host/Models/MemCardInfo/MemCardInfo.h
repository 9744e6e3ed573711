// The platform's memory-card information protocol on the simulated phone: installed on the block-I/O handle of
// UFS logical unit 0 (the root device), it answers the unit's card-information record and reads and sets the boot
// logical unit, which the model keeps. Tests may change the revision, make the boot-unit operations fail and read
// what was set.
#pragma once

#include <Uefi.h>
#include <Protocol/MemCardInfo.h>

#include <cstdint>
#include <vector>

namespace korsim {

class Phone;

struct MemCardInfoModel {
  MemCardInfoProtocol protocol{};  // its Revision may be changed by a test
  uint32_t bootLu = 1;             // the boot ROM starts from unit 1 ("xbl_a") on the built-in phone
  EFI_STATUS getStatus = EFI_SUCCESS;  // answered by GetBootLu (which writes nothing when it fails)
  EFI_STATUS setStatus = EFI_SUCCESS;  // answered by SetBootLu (which changes nothing when it fails)
  uint32_t gets = 0;
  std::vector<uint32_t> sets;  // every value SetBootLu was given
};

// Installed on a UFS phone whose unit 0 is there, on that unit's root handle (after the storage model).
// The phone's model; nullptr when the protocol was not installed.
MemCardInfoModel *PhoneMemCardInfo(Phone &phone);

}  // namespace korsim
