// The platform's Hash2 service on the simulated phone, over OpenSSL's SHA-256.
//
// The model installs the Hash2 service binding on a handle of its own and one Hash2 protocol instance on a
// child handle (as the platform's crypto driver does at its start), so that a plain LocateProtocol finds it;
// CreateChild makes more instances, DestroyChild removes one. Each instance keeps one running digest:
// HashInit while a digest is open answers EFI_ALREADY_STARTED, HashUpdate and HashFinal without one
// EFI_NOT_READY, HashFinal closes it; only SHA-256 is offered (EFI_UNSUPPORTED for other algorithms).
//
// Profile section [hash2] (all keys optional; a test may also change them on the running model):
//   present                   the service is there at all
//   lateMs    = N                 installed only when the virtual clock reaches N ms (0: at the start)
//   after     = IMAGE             installed only once IMAGE has returned from its entry
//   failCall  = N                 the N-th call into the service (counted from 1 over every operation of
//                                 every instance, the binding's included) fails with failStatus; 0: none
//   failStatus = STATUS           an EFI status number (default EFI_DEVICE_ERROR)
//   hashSize  = N                 what GetHashSize reports for SHA-256 (32; another value is a wrong size)
#pragma once

#include <Uefi.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Model.h"

namespace korsim {

class Phone;

struct Hash2Settings {
  bool present = true;
  uint64_t lateMs = 0;
  std::string after;
  uint64_t failCall = 0;
  uint64_t failStatus = EFI_DEVICE_ERROR;
  uint64_t hashSize = 32;
  bool operator==(const Hash2Settings &) const = default;
};

class Hash2Model : public Model {
 public:
  Hash2Model(Phone &phone, const Hash2Settings &settings);
  ~Hash2Model() override;

  // The injections, changeable by a test at any time (failCall counts from the model's start).
  Hash2Settings settings;

  bool Installed() const { return serviceHandle_ != nullptr; }
  // Installs the service now (the late and after settings do this on their own); nothing when installed.
  void Install();
  EFI_HANDLE ServiceHandle() const { return serviceHandle_; }
  // Every call into the service, in order ("HashInit", "HashUpdate" ...), and their number.
  const std::vector<std::string> &Calls() const { return calls_; }
  size_t InstanceCount() const { return instances_.size(); }

  void OnImageStarted(const std::string &image) override;

  // Internal to the protocol functions.
  struct Instance;
  EFI_STATUS Enter(const char *operation);
  EFI_STATUS CreateChild(EFI_HANDLE *child);
  EFI_STATUS DestroyChild(EFI_HANDLE child);

 private:
  Phone &phone_;
  EFI_HANDLE serviceHandle_ = nullptr;
  std::vector<std::unique_ptr<Instance>> instances_;
  std::vector<std::string> calls_;
  uint32_t timer_ = UINT32_MAX;
};

// The phone's Hash2 model; nullptr when its settings leave it out.
Hash2Model *PhoneHash2(Phone &phone);

}  // namespace korsim
