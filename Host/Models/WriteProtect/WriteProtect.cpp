/*
 * Puts a write-protect protocol on the root handle of each present storage unit and turns its
 * calls into protection held by the storage. Install builds one Unit per present storage unit and
 * publishes the model through gInstalled, since the protocol functions receive nothing but their
 * interface pointer. Each of those functions first goes through Enter, which finds the unit,
 * charges time, records the call and applies injected faults. Only then are the arguments checked
 * and the storage changed, so refused calls are recorded and counted too.
 */
#include "WriteProtect.h"

#include <Protocol/EmmcWriteProtect.h>
#include <Protocol/UfsWriteProtect.h>

#include <cstdio>
#include <memory>
#include <type_traits>

#include "Phone.h"
#include "Storage.h"

namespace korsim {
namespace {

// Call number n fails, counted from 1 since the model was installed. With `unit` set, n counts
// that unit's calls; without it, the calls of all units together.
struct Fault {
  uint64_t n;
  std::optional<uint32_t> unit;
};

class WriteProtectImpl;
// The model that the protocol functions serve, set by the latest Install. Interfaces of an earlier
// model that is still alive are no longer found and answer EFI_INVALID_PARAMETER.
WriteProtectImpl *gInstalled = nullptr;

// One unit's write-protect device; the protocol tables come first so that This finds the unit.
struct Unit {
  // Callers hold the addresses of these tables and lookups compare against them, so a Unit must
  // not move once installed. That is why units_ holds pointers.
  EmmcWriteProtectProtocol emmc{};
  UfsWriteProtectProtocol ufs{};
  StorageUnit *storage = nullptr;
  EFI_HANDLE handle = nullptr;
  bool isEmmc = false;
  bool installed = false;
  bool luProtected = false;
  // Areas or ranges accepted since the last clear; overlapping ones count separately.
  uint32_t areas = 0;
  uint64_t calls = 0;
};

class WriteProtectImpl : public WriteProtectModel {
 public:
  explicit WriteProtectImpl(Phone &phone) : phone_(phone) {}
  ~WriteProtectImpl() override {
    // A newer model may have taken over already, and its pointer must stay.
    if (gInstalled == this) gInstalled = nullptr;
  }

  void Remove(uint32_t index) override {
    for (auto &u : units_) {
      if (u->storage->Index() != index || !u->installed) continue;
      void *interface = u->isEmmc ? static_cast<void *>(&u->emmc) : static_cast<void *>(&u->ufs);
      phone_.core().UninstallProtocolInterface(
          u->handle, u->isEmmc ? gEmmcWriteProtectProtocolGuid : gUfsWriteProtectProtocolGuid, interface);
      // The Unit itself stays in the list, but the lookups now skip it, so a caller that kept the
      // old interface pointer gets EFI_INVALID_PARAMETER.
      u->installed = false;
    }
  }
  void FailCall(uint64_t n, std::optional<uint32_t> unit) override { faults_.push_back({n, unit}); }
  const std::vector<std::string> &Calls() const override { return calls_; }

  // Charges and records a call of unit u; EFI_DEVICE_ERROR when an injected fault hits it.
  EFI_STATUS Enter(Unit &u, const std::string &call) {
    phone_.clock().Charge(Scheduler::Poll::ProtocolCall, u.isEmmc ? "eMMC write protect" : "UFS write protect");
    calls_.push_back("LU" + std::to_string(u.storage->Index()) + " " + call);
    // Both counts go up on every call, whichever faults are set. If LU0 is called twice and then
    // LU1 once, that last call is number 3 overall and number 1 for LU1.
    uint64_t all = ++count_;
    uint64_t mine = ++u.calls;
    for (const Fault &f : faults_) {
      if (f.unit ? (*f.unit == u.storage->Index() && f.n == mine) : f.n == all) return EFI_DEVICE_ERROR;
    }
    return EFI_SUCCESS;
  }
  void Changed() { phone_.clock().scheduler().Progress(phone_.clock().Now()); }

  Unit *FromEmmc(const EmmcWriteProtectProtocol *p) {
    for (auto &u : units_) {
      if (&u->emmc == p && u->installed) return u.get();
    }
    return nullptr;
  }
  Unit *FromUfs(const UfsWriteProtectProtocol *p) {
    for (auto &u : units_) {
      if (&u->ufs == p && u->installed) return u.get();
    }
    return nullptr;
  }

  Phone &phone_;
  std::vector<std::unique_ptr<Unit>> units_;
  std::vector<Fault> faults_;
  std::vector<std::string> calls_;
  uint64_t count_ = 0;
};

// The unit of an eMMC or UFS interface, charged and recorded for the call; nullptr (with *status) when the
// interface is not the model's or an injected fault hits the call.
template <class Protocol>
Unit *Enter(Protocol *This, const std::string &call, EFI_STATUS *status) {
  Unit *u = nullptr;
  if (gInstalled != nullptr) {
    if constexpr (std::is_same_v<Protocol, EmmcWriteProtectProtocol>) {
      u = gInstalled->FromEmmc(This);
    } else {
      u = gInstalled->FromUfs(This);
    }
  }
  *status = u == nullptr ? EFI_INVALID_PARAMETER : gInstalled->Enter(*u, call);
  // An injected fault also gives nullptr, so callers test the pointer alone and return *status
  // before touching anything.
  return EFI_ERROR(*status) ? nullptr : u;
}

// Subtracts instead of adding first and blocks, which could overflow. The subtraction cannot wrap
// because first is already known to be below the block count: with 256 blocks and first 250, at
// most 6 fit.
bool RangeInside(const Unit &u, uint64_t first, uint64_t blocks) {
  return blocks != 0 && first < u.storage->Blocks() && blocks <= u.storage->Blocks() - first;
}

EFI_STATUS EFIAPI EmmcCapabilities(EmmcWriteProtectProtocol *This, EMMC_WP_CAPABILITIES *caps) {
  EFI_STATUS status;
  Unit *u = Enter(This, "GetDeviceCapabilities", &status);
  if (u == nullptr) return status;
  if (caps == nullptr) return EFI_INVALID_PARAMETER;
  *caps = {EMMC_WP_TYPE_POWER_ON, u->storage->BlockSize(), u->storage->Blocks()};
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI EmmcSetWriteProtect(EmmcWriteProtectProtocol *This, UINT64 first, UINT64 blocks) {
  EFI_STATUS status;
  Unit *u = Enter(This, "SetWriteProtect " + std::to_string(first) + "+" + std::to_string(blocks), &status);
  if (u == nullptr) return status;
  if (!RangeInside(*u, first, blocks)) return EFI_INVALID_PARAMETER;
  u->storage->ProtectBlocks(first, blocks);
  u->areas++;
  gInstalled->Changed();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI UfsTypes(UfsWriteProtectProtocol *This, UINT32 *types) {
  EFI_STATUS status;
  Unit *u = Enter(This, "GetSupportedLbaWriteProtectTypes", &status);
  if (u == nullptr) return status;
  if (types == nullptr) return EFI_INVALID_PARAMETER;
  *types = UFS_LBA_WP_TYPE_POWER_ON;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI UfsProtectUnit(UfsWriteProtectProtocol *This) {
  EFI_STATUS status;
  Unit *u = Enter(This, "SetLUWriteProtect", &status);
  if (u == nullptr) return status;
  u->luProtected = true;
  // Protects every block but leaves `areas` alone; UfsInfo reports the whole-unit flag and the
  // area count separately.
  u->storage->ProtectBlocks(0, u->storage->Blocks());
  gInstalled->Changed();
  return EFI_SUCCESS;
}

// The record of the call lists its areas, so the text is built before Enter and has to cope with a
// null request or a null array by itself.
EFI_STATUS EFIAPI UfsProtectRanges(UfsWriteProtectProtocol *This, UFS_LBA_WP_REQUEST *request) {
  std::string call = "SetLbaWriteProtect";
  if (request != nullptr && request->Areas != nullptr) {
    for (UINT8 i = 0; i < request->Count; i++) {
      const UFS_LBA_WP_AREA &a = request->Areas[i];
      // The longest text is 43 characters: 8 hex digits, 20 digits for the block, 10 for the count
      // and the signs between them.
      char area[64];
      std::snprintf(area, sizeof area, " 0x%X:%llu+%u", a.Type, static_cast<unsigned long long>(a.FirstLba),
                    a.BlockCount);
      call += area;
    }
  }
  EFI_STATUS status;
  Unit *u = Enter(This, call, &status);
  if (u == nullptr) return status;
  if (request == nullptr || request->Count == 0 || request->Areas == nullptr) return EFI_INVALID_PARAMETER;
  // Checks every area before the second loop protects any, so a bad area leaves the unit
  // unchanged. The first bad one decides the status.
  for (UINT8 i = 0; i < request->Count; i++) {
    const UFS_LBA_WP_AREA &a = request->Areas[i];
    if (a.Type != UFS_LBA_WP_TYPE_POWER_ON) return EFI_UNSUPPORTED;
    if (!RangeInside(*u, a.FirstLba, a.BlockCount)) return EFI_INVALID_PARAMETER;
  }
  for (UINT8 i = 0; i < request->Count; i++) {
    u->storage->ProtectBlocks(request->Areas[i].FirstLba, request->Areas[i].BlockCount);
    u->areas++;
  }
  gInstalled->Changed();
  return EFI_SUCCESS;
}

// Lifts whole-unit and area protection together; the flag and the count must be reset along with
// the storage or UfsInfo would report protection that is gone.
EFI_STATUS EFIAPI UfsClear(UfsWriteProtectProtocol *This) {
  EFI_STATUS status;
  Unit *u = Enter(This, "ClearWriteProtect", &status);
  if (u == nullptr) return status;
  u->luProtected = false;
  u->areas = 0;
  u->storage->ClearProtection();
  gInstalled->Changed();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI UfsInfo(UfsWriteProtectProtocol *This, UFS_LU_WP_INFO *info) {
  EFI_STATUS status;
  Unit *u = Enter(This, "GetLUWriteProtectInfo", &status);
  if (u == nullptr) return status;
  if (info == nullptr) return EFI_INVALID_PARAMETER;
  *info = {u->luProtected ? 1u : 0u, u->areas, u->storage->ProtectedBlocks()};
  return EFI_SUCCESS;
}

// Without a storage model there is nothing to protect and no model is made.
std::unique_ptr<Model> Install(Phone &phone, const ModelSettings &) {
  auto *storage = phone.FindModel<Storage>("storage");
  if (storage == nullptr) return nullptr;
  auto model = std::make_unique<WriteProtectImpl>(phone);
  bool emmc = StorageOf(phone.profile()).type == "emmc";
  for (StorageUnit *su : storage->Units()) {
    if (!su->Present()) continue;
    auto u = std::make_unique<Unit>();
    u->storage = su;
    u->handle = su->RootHandle();
    u->isEmmc = emmc;
    // Both tables are filled in, but only the one matching the storage type is installed.
    u->emmc = {EMMC_WRITE_PROTECT_PROTOCOL_REVISION, EmmcCapabilities, EmmcSetWriteProtect};
    u->ufs = {UFS_WRITE_PROTECT_PROTOCOL_REVISION, UfsTypes, UfsProtectUnit, UfsProtectRanges, UfsClear, UfsInfo};
    // InstallProtocolInterface takes the handle by pointer and may write to it, so it is given a
    // copy.
    EFI_HANDLE handle = u->handle;
    if (emmc) {
      phone.core().InstallProtocolInterface(&handle, gEmmcWriteProtectProtocolGuid, &u->emmc);
    } else {
      phone.core().InstallProtocolInterface(&handle, gUfsWriteProtectProtocolGuid, &u->ufs);
    }
    u->installed = true;
    model->units_.push_back(std::move(u));
  }
  gInstalled = model.get();
  return model;
}

const ModelType kWriteProtectModel = {
    .name = "writeprotect",
    .order = 210,  // after the storage, whose units it protects
    .install = Install,
};
KORSIM_REGISTER_MODEL(kWriteProtectModel);

}  // namespace
}  // namespace korsim
