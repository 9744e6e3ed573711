#include "MemCardInfo.h"

#include <Protocol/CardInfo.h>

#include <memory>

#include "Phone.h"
#include "Storage.h"

namespace korsim {

namespace {

struct Installed {
  Phone *phone = nullptr;
  EFI_HANDLE handle = nullptr;
  std::unique_ptr<MemCardInfoModel> model;
};
Installed gInstalled;

EFI_STATUS EFIAPI GetCardInfo(CARD_INFO_RECORD *info) {
  if (info == nullptr || gInstalled.model == nullptr) return EFI_INVALID_PARAMETER;
  // The same record the unit's card-information protocol answers.
  CardInfoProtocol *card = nullptr;
  EFI_BOOT_SERVICES *bs = gInstalled.phone->core().BootServices();
  if (EFI_ERROR(bs->HandleProtocol(gInstalled.handle, &gCardInfoProtocolGuid, reinterpret_cast<VOID **>(&card))) ||
      card == nullptr) {
    return EFI_DEVICE_ERROR;
  }
  return card->GetCardInfo(card, info);
}

EFI_STATUS EFIAPI GetBootLu(UINT32 *bootLu) {
  MemCardInfoModel *m = gInstalled.model.get();
  if (m == nullptr || bootLu == nullptr) return EFI_INVALID_PARAMETER;
  m->gets++;
  if (EFI_ERROR(m->getStatus)) return m->getStatus;
  *bootLu = m->bootLu;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SetBootLu(UINT32 bootLu) {
  MemCardInfoModel *m = gInstalled.model.get();
  if (m == nullptr) return EFI_INVALID_PARAMETER;
  m->sets.push_back(bootLu);
  if (EFI_ERROR(m->setStatus)) return m->setStatus;
  m->bootLu = bootLu;
  return EFI_SUCCESS;
}

}  // namespace

void InstallMemCardInfo(Phone &phone) {
  gInstalled = Installed{};
  if (phone.profile().storage.type != "ufs") return;
  StorageUnit *lu0 = PhoneStorage(phone).Unit(0);
  if (lu0 == nullptr || !lu0->Present()) return;
  gInstalled.phone = &phone;
  gInstalled.handle = lu0->RootHandle();
  gInstalled.model = std::make_unique<MemCardInfoModel>();
  gInstalled.model->protocol = {MEM_CARD_INFO_PROTOCOL_REVISION, GetCardInfo, GetBootLu, SetBootLu};
  EFI_HANDLE handle = gInstalled.handle;
  phone.core().InstallProtocolInterface(&handle, gMemCardInfoProtocolGuid, &gInstalled.model->protocol);
}

MemCardInfoModel *PhoneMemCardInfo(Phone &phone) {
  return gInstalled.phone == &phone ? gInstalled.model.get() : nullptr;
}

}  // namespace korsim
