/*
 * Offers SHA-256 through UEFI protocol structs whose functions find their way back to a
 * Hash2Model. The constructor installs the service at once, arms a timer for it or leaves it to
 * OnImageStarted; Install publishes the service binding and then makes a first child. Each
 * protocol function rejects a null This, then passes through Enter, which charges the clock,
 * records the call and may inject a failure before other arguments or a digest are touched. The
 * running digest belongs to the Instance, so children work independently, while the call count and
 * settings are shared across the model.
 */
#include "Hash2.h"

#include <Protocol/Hash2.h>
#include <Protocol/ServiceBinding.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>

#include "Phone.h"

namespace korsim {

// Held through a unique_ptr, so its address stays put while instances_ grows; the installed
// protocol pointer and InstanceOf both depend on that.
struct Hash2Model::Instance {
  EFI_HASH2_PROTOCOL protocol;  // first: the protocol functions find their instance from This
  Hash2Model *model = nullptr;
  EFI_HANDLE handle = nullptr;
  EVP_MD_CTX *open = nullptr;   // the running digest, nullptr when none is open
  // Releases a digest left open when a child is destroyed between HashInit and HashFinal. Freeing
  // nullptr does nothing.
  ~Instance() { EVP_MD_CTX_free(open); }
};

namespace {

// The protocol has to stay the first member here as well: the binding functions cast their This
// back to a Binding to reach the model.
struct Binding {
  EFI_SERVICE_BINDING_PROTOCOL protocol;
  Hash2Model *model;
};
Binding gBinding;

Hash2Model::Instance *InstanceOf(CONST EFI_HASH2_PROTOCOL *This) {
  return reinterpret_cast<Hash2Model::Instance *>(const_cast<EFI_HASH2_PROTOCOL *>(This));
}

// Compares the GUID's bytes, not its address, since a caller may pass its own copy. Callers rule
// out nullptr first.
bool IsSha256(CONST EFI_GUID *algorithm) {
  return std::memcmp(algorithm, &gEfiHashAlgorithmSha256Guid, sizeof(EFI_GUID)) == 0;
}

EFI_STATUS EFIAPI GetHashSize(CONST EFI_HASH2_PROTOCOL *This, CONST EFI_GUID *HashAlgorithm, UINTN *HashSize) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  Hash2Model::Instance *in = InstanceOf(This);
  // Entering comes before the other argument checks, so a call with bad arguments is still
  // recorded and counts towards failCall. A null This cannot be, as the model is reached through
  // it.
  EFI_STATUS entered = in->model->Enter("GetHashSize");
  if (EFI_ERROR(entered)) return entered;
  if (HashAlgorithm == nullptr || HashSize == nullptr) return EFI_INVALID_PARAMETER;
  // The size is read from the settings at each call and alters this answer alone; the digests keep
  // their 32 bytes.
  if (!IsSha256(HashAlgorithm)) return EFI_UNSUPPORTED;
  *HashSize = static_cast<UINTN>(in->model->settings.hashSize);
  return EFI_SUCCESS;
}

// Works in one go without the instance's open digest, so it may be called between HashInit and
// HashFinal without disturbing them.
EFI_STATUS EFIAPI Hash(CONST EFI_HASH2_PROTOCOL *This, CONST EFI_GUID *HashAlgorithm, CONST UINT8 *Message,
                       UINTN MessageSize, EFI_HASH2_OUTPUT *Out) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  EFI_STATUS entered = InstanceOf(This)->model->Enter("Hash");
  if (EFI_ERROR(entered)) return entered;
  if (HashAlgorithm == nullptr || Out == nullptr || (Message == nullptr && MessageSize != 0)) {
    return EFI_INVALID_PARAMETER;
  }
  if (!IsSha256(HashAlgorithm)) return EFI_UNSUPPORTED;
  // The output is a union sized for the largest hash; clearing all of it keeps old bytes from
  // remaining after the 32 that SHA-256 fills.
  std::memset(Out, 0, sizeof(*Out));
  unsigned int size = 0;
  if (EVP_Digest(Message, MessageSize, Out->Sha256Hash, &size, EVP_sha256(), nullptr) != 1) return EFI_DEVICE_ERROR;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI HashInit(CONST EFI_HASH2_PROTOCOL *This, CONST EFI_GUID *HashAlgorithm) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  Hash2Model::Instance *in = InstanceOf(This);
  EFI_STATUS entered = in->model->Enter("HashInit");
  if (EFI_ERROR(entered)) return entered;
  if (HashAlgorithm == nullptr) return EFI_INVALID_PARAMETER;
  if (!IsSha256(HashAlgorithm)) return EFI_UNSUPPORTED;
  // Refuses before anything is allocated, so the digest already open carries on unchanged.
  if (in->open != nullptr) return EFI_ALREADY_STARTED;
  EVP_MD_CTX *ctx = EVP_MD_CTX_new();
  if (ctx == nullptr || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) {
    EVP_MD_CTX_free(ctx);
    return EFI_OUT_OF_RESOURCES;
  }
  // Stored only once initialisation has succeeded, so a non-null `open` always stands for a digest
  // ready for updates.
  in->open = ctx;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI HashUpdate(CONST EFI_HASH2_PROTOCOL *This, CONST UINT8 *Message, UINTN MessageSize) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  Hash2Model::Instance *in = InstanceOf(This);
  EFI_STATUS entered = in->model->Enter("HashUpdate");
  if (EFI_ERROR(entered)) return entered;
  // The state is checked before the message, so a null message without an open digest answers
  // EFI_NOT_READY.
  if (in->open == nullptr) return EFI_NOT_READY;
  if (Message == nullptr && MessageSize != 0) return EFI_INVALID_PARAMETER;
  if (MessageSize != 0 && EVP_DigestUpdate(in->open, Message, MessageSize) != 1) return EFI_DEVICE_ERROR;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI HashFinal(CONST EFI_HASH2_PROTOCOL *This, EFI_HASH2_OUTPUT *Out) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  Hash2Model::Instance *in = InstanceOf(This);
  EFI_STATUS entered = in->model->Enter("HashFinal");
  if (EFI_ERROR(entered)) return entered;
  if (in->open == nullptr) return EFI_NOT_READY;
  // Returns with the digest still open, so the caller can repeat the call with a proper buffer.
  if (Out == nullptr) return EFI_INVALID_PARAMETER;
  std::memset(Out, 0, sizeof(*Out));
  unsigned int size = 0;
  int ok = EVP_DigestFinal_ex(in->open, Out->Sha256Hash, &size);
  // Closes the digest whether or not finishing it worked; the next HashInit therefore starts anew
  // in either case.
  EVP_MD_CTX_free(in->open);
  in->open = nullptr;
  return ok == 1 ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}

EFI_STATUS EFIAPI CreateChildFn(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE *ChildHandle) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  Hash2Model *model = reinterpret_cast<Binding *>(This)->model;
  EFI_STATUS entered = model->Enter("CreateChild");
  if (EFI_ERROR(entered)) return entered;
  return model->CreateChild(ChildHandle);
}

EFI_STATUS EFIAPI DestroyChildFn(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE ChildHandle) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  Hash2Model *model = reinterpret_cast<Binding *>(This)->model;
  EFI_STATUS entered = model->Enter("DestroyChild");
  if (EFI_ERROR(entered)) return entered;
  return model->DestroyChild(ChildHandle);
}

}  // namespace

// lateMs takes precedence over `after` here, but OnImageStarted still looks at `after`. With both
// set, whichever comes first installs and the other finds the work done.
Hash2Model::Hash2Model(Phone &phone, const Hash2Settings &initial) : settings(initial), phone_(phone) {
  if (!settings.present) return;
  if (settings.lateMs != 0) {
    Clock &clock = phone_.clock();
    timer_ = clock.scheduler().Add("hash2", [this](uint64_t) { Install(); });
    clock.scheduler().Arm(timer_, clock.Now() + clock.MicrosecondsToTicks(settings.lateMs * 1000));
  } else if (settings.after.empty()) {
    Install();
  }
}

Hash2Model::~Hash2Model() {
  // The timer's callback holds `this`, so it must be gone before the model is. UINT32_MAX means
  // none was added.
  if (timer_ != UINT32_MAX) phone_.clock().scheduler().Remove(timer_);
  if (gBinding.model == this) gBinding.model = nullptr;
}

void Hash2Model::Install() {
  if (serviceHandle_ != nullptr) return;
  // Filled in before the install, which hands out the address of this struct.
  gBinding = {{CreateChildFn, DestroyChildFn}, this};
  EFI_HANDLE handle = nullptr;
  if (EFI_ERROR(phone_.core().InstallProtocolInterface(&handle, gEfiHash2ServiceBindingProtocolGuid,
                                                       &gBinding.protocol))) {
    // serviceHandle_ stays null, so Installed() is false and a later Install tries again.
    return;
  }
  serviceHandle_ = handle;
  EFI_HANDLE child = nullptr;
  // Calls the method directly instead of the binding's function, so this child appears neither in
  // Calls() nor in the failCall count.
  CreateChild(&child);
  phone_.clock().scheduler().Progress(phone_.clock().Now());
}

void Hash2Model::OnImageStarted(const std::string &image) {
  if (settings.present && !settings.after.empty() && image == settings.after) Install();
}

EFI_STATUS Hash2Model::Enter(const char *operation) {
  phone_.clock().Charge(Scheduler::Poll::ProtocolCall, "the Hash2 service");
  calls_.push_back(operation);
  // The call is already in the list, so the size is its own number: with failCall 3, the third
  // call fails and the fourth succeeds.
  if (settings.failCall != 0 && calls_.size() == settings.failCall) return static_cast<EFI_STATUS>(settings.failStatus);
  return EFI_SUCCESS;
}

EFI_STATUS Hash2Model::CreateChild(EFI_HANDLE *child) {
  if (child == nullptr) return EFI_INVALID_PARAMETER;
  auto in = std::make_unique<Instance>();
  in->protocol = {GetHashSize, Hash, HashInit, HashUpdate, HashFinal};
  in->model = this;
  // Installing on a copy leaves the caller's handle untouched if it fails; the new Instance is
  // then freed on return.
  EFI_HANDLE handle = *child;
  EFI_STATUS status = phone_.core().InstallProtocolInterface(&handle, gEfiHash2ProtocolGuid, &in->protocol);
  if (EFI_ERROR(status)) return status;
  in->handle = handle;
  *child = handle;
  instances_.push_back(std::move(in));
  return EFI_SUCCESS;
}

EFI_STATUS Hash2Model::DestroyChild(EFI_HANDLE child) {
  auto it = std::find_if(instances_.begin(), instances_.end(), [child](const auto &in) { return in->handle == child; });
  if (child == nullptr || it == instances_.end()) return EFI_INVALID_PARAMETER;
  // The protocol is withdrawn before the Instance is freed. If that is refused, the instance stays
  // in the list and remains usable.
  EFI_STATUS status = phone_.core().UninstallProtocolInterface(child, gEfiHash2ProtocolGuid, &(*it)->protocol);
  if (EFI_ERROR(status)) return status;
  instances_.erase(it);
  return EFI_SUCCESS;
}

Hash2Model *PhoneHash2(Phone &phone) { return phone.FindModel<Hash2Model>("hash2"); }

}  // namespace korsim
