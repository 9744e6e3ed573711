/*
 * Publishes a protocol on the root handle of a UFS phone's unit 0, through which callers read the
 * card record and get or set the boot LU. Its functions receive no instance pointer, so each finds
 * the installed model through the running phone. Card records come from the unit's own
 * card-information protocol, while the boot LU is kept in the model, which also records the calls.
 */
#include "MemCardInfo.h"

#include <Protocol/CardInfo.h>

#include <memory>

#include "Phone.h"
#include "Storage.h"

namespace korsim {

namespace {

// The installed model: the protocol's C entry points reach it through the running phone.
class Installed : public Model {
 public:
  Phone *phone = nullptr;
  EFI_HANDLE handle = nullptr;
  MemCardInfoModel model;
};

// Null when no phone is running or when Install declined, so every entry point checks it before
// use.
Installed *Current() {
  Phone *phone = Phone::Current();
  return phone != nullptr ? phone->FindModel<Installed>("memcardinfo") : nullptr;
}

EFI_STATUS EFIAPI GetCardInfo(CARD_INFO_RECORD *info) {
  Installed *installed = Current();
  if (info == nullptr || installed == nullptr) return EFI_INVALID_PARAMETER;
  // The same record the unit's card-information protocol answers.
  CardInfoProtocol *card = nullptr;
  EFI_BOOT_SERVICES *bs = installed->phone->core().BootServices();
  if (EFI_ERROR(bs->HandleProtocol(installed->handle, &gCardInfoProtocolGuid, reinterpret_cast<VOID **>(&card))) ||
      card == nullptr) {
    return EFI_DEVICE_ERROR;
  }
  return card->GetCardInfo(card, info);
}

// Calls with bad arguments are not counted. A requested failure is counted and leaves *bootLu
// unwritten.
EFI_STATUS EFIAPI GetBootLu(UINT32 *bootLu) {
  Installed *installed = Current();
  MemCardInfoModel *m = installed != nullptr ? &installed->model : nullptr;
  if (m == nullptr || bootLu == nullptr) return EFI_INVALID_PARAMETER;
  m->gets++;
  if (EFI_ERROR(m->getStatus)) return m->getStatus;
  *bootLu = m->bootLu;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SetBootLu(UINT32 bootLu) {
  Installed *installed = Current();
  MemCardInfoModel *m = installed != nullptr ? &installed->model : nullptr;
  if (m == nullptr) return EFI_INVALID_PARAMETER;
  // Recorded before the status check, so a write that is made to fail still shows in sets while
  // bootLu keeps its old value.
  m->sets.push_back(bootLu);
  if (EFI_ERROR(m->setStatus)) return m->setStatus;
  m->bootLu = bootLu;
  return EFI_SUCCESS;
}

// On a UFS phone whose unit 0 is there: the protocol on that unit's root handle.
std::unique_ptr<Model> Install(Phone &phone, const ModelSettings &) {
  if (StorageOf(phone.profile()).type != "ufs") return nullptr;
  StorageUnit *lu0 = PhoneStorage(phone).Unit(0);
  if (lu0 == nullptr || !lu0->Present()) return nullptr;
  auto installed = std::make_unique<Installed>();
  installed->phone = &phone;
  installed->handle = lu0->RootHandle();
  // The table lives inside the heap-allocated model, so its address stays the same when ownership
  // passes to the caller.
  installed->model.protocol = {MEM_CARD_INFO_PROTOCOL_REVISION, GetCardInfo, GetBootLu, SetBootLu};
  EFI_HANDLE handle = installed->handle;
  phone.core().InstallProtocolInterface(&handle, gMemCardInfoProtocolGuid, &installed->model.protocol);
  return installed;
}

const ModelType kMemCardInfo = {
    .name = "memcardinfo",
    .order = 500,
    .install = Install,
};
KORSIM_REGISTER_MODEL(kMemCardInfo);

}  // namespace

// Null on a phone where the model was not installed, for instance one whose storage is not UFS.
MemCardInfoModel *PhoneMemCardInfo(Phone &phone) {
  Installed *installed = phone.FindModel<Installed>("memcardinfo");
  return installed != nullptr ? &installed->model : nullptr;
}

}  // namespace korsim
