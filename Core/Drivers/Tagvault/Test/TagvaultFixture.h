// A phone with the partition service and the utags store started, as the tests of Tagvault and Taglexicon
// drive them: through UtagsProtocol, with the utag partitions of LU0 at hand for reading and writing.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <Protocol/Utags.h>

#include "Phone.h"
#include "Storage.h"
#include "TestProfiles.h"
#include "UtagImages.h"

namespace korsim::testing {

inline CHAR8 *Text(const char *text) { return const_cast<CHAR8 *>(text); }

// The utags of a space as the store holds them, read through ForEachUtag.
inline INT32 CollectUtag(UINT32, UtagNode *node, VOID *context) {
  auto *out = static_cast<std::vector<UtagRecord> *>(context);
  const auto *p = static_cast<const uint8_t *>(node->Payload);
  out->push_back({node->Name, p == nullptr ? std::vector<uint8_t>{} : std::vector<uint8_t>(p, p + node->Size),
                  node->Flags});
  return 0;
}

// The profile with partition `name` of LU0 resized to `blocks`, the partitions after it moved along.
inline Profile WithPartitionBlocks(Profile profile, const std::string &name, uint64_t blocks) {
  std::vector<GptPartition> &parts = StorageOf(profile).units[0].layout.partitions;
  int64_t shift = 0;
  for (GptPartition &p : parts) {
    p.firstLba += shift;
    if (p.name == name) {
      shift = static_cast<int64_t>(blocks) - static_cast<int64_t>(p.blocks);
      p.blocks = blocks;
    }
  }
  return profile;
}

class UtagPhone {
 public:
  // Starts the phone; `lu0` (when given) replaces the bytes of LU0 before any image runs.
  explicit UtagPhone(Profile profile = BarePhone(), const std::vector<uint8_t> *lu0 = nullptr,
                     std::vector<std::string> images = {"Partwright", "Tagvault"})
      : phone_(std::make_unique<Phone>(std::move(profile))) {
    if (lu0 != nullptr) {
      std::span<uint8_t> bytes = Unit0().Bytes();
      std::memcpy(bytes.data(), lu0->data(), std::min(bytes.size(), lu0->size()));
    }
    for (const std::string &image : images) {
      EFI_STATUS entry = EFI_LOAD_ERROR;
      EXPECT_EQ(phone_->RunImage(image, &entry), EFI_SUCCESS) << image;
      EXPECT_EQ(entry, EFI_SUCCESS) << image;
    }
    utags_ = static_cast<UtagsProtocol *>(phone_->Locate(gUtagsProtocolGuid));
    EXPECT_EQ(utags_ != nullptr, std::find(images.begin(), images.end(), "Tagvault") != images.end());
    Unit0().ClearJournal();
  }

  Phone &phone() { return *phone_; }
  UtagsProtocol *utags() { return utags_; }
  StorageUnit &Unit0() { return *PhoneStorage(*phone_).Unit(0); }
  uint32_t BlockSize() { return Unit0().BlockSize(); }

  // A partition of LU0 as the profile lays it out.
  const GptPartition &Partition(const std::string &name) const {
    for (const GptPartition &p : StorageOf(phone_->profile()).FindUnit(0)->layout.partitions) {
      if (p.name == name) return p;
    }
    ADD_FAILURE() << "no partition " << name;
    static GptPartition none;
    return none;
  }
  std::span<uint8_t> PartitionBytes(const std::string &name) {
    const GptPartition &p = Partition(name);
    return Unit0().Bytes().subspan(p.firstLba * BlockSize(), p.blocks * BlockSize());
  }
  void WritePartition(const std::string &name, const std::vector<uint8_t> &bytes, bool clearRest = true) {
    std::span<uint8_t> part = PartitionBytes(name);
    ASSERT_LE(bytes.size(), part.size());
    if (clearRest) std::memset(part.data(), 0, part.size());
    if (!bytes.empty()) std::memcpy(part.data(), bytes.data(), bytes.size());
  }
  // The image that a partition holds, as the host reads it (`length` bytes from its start).
  std::optional<UtagSpaceImage> ReadPartitionImage(const std::string &name, size_t length, std::string *why) {
    return ReadUtagImage(PartitionBytes(name).first(length), why);
  }

  std::vector<UtagRecord> Utags(INT32 space) {
    std::vector<UtagRecord> out;
    EXPECT_EQ(utags_->ForEachUtag(space, CollectUtag, &out), UTAGS_STATUS_SUCCESS);
    return out;
  }
  // Writes of LU0 since the phone started (or the last ClearJournal).
  size_t Writes() {
    size_t n = 0;
    for (const StorageAccess &a : Unit0().Journal()) n += a.op == StorageOp::Write;
    return n;
  }
  // The serial output since the last call.
  std::string NewSerial() {
    std::string all = phone_->Serial();
    std::string fresh = all.substr(mark_);
    mark_ = all.size();
    return fresh;
  }
  // The same output with the "[%8u] " prefixes taken out (checked to be there and well formed).
  std::string NewMessages() {
    std::string fresh = NewSerial();
    std::string out;
    for (size_t i = 0; i < fresh.size();) {
      if (IsPrefix(fresh, i)) {
        i += 11;
        continue;
      }
      out.push_back(fresh[i++]);
    }
    return out;
  }
  // Ends boot services as a boot manager does; the exit-boot-services notifies run inside.
  EFI_STATUS ExitBootServices() {
    return phone_->core().BootServices()->ExitBootServices(nullptr, phone_->memory().MapKey());
  }
  std::vector<uint8_t> Lu0Copy() {
    std::span<uint8_t> bytes = Unit0().Bytes();
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
  }

 private:
  // "[%8u] " at `at`: eight characters of blanks and digits, the last a digit.
  static bool IsPrefix(const std::string &text, size_t at) {
    if (at + 11 > text.size() || text[at] != '[' || text[at + 9] != ']' || text[at + 10] != ' ') return false;
    for (size_t k = 1; k <= 8; k++) {
      char c = text[at + k];
      if (!(c == ' ' && k < 8) && !(c >= '0' && c <= '9')) return false;
    }
    return true;
  }

  std::unique_ptr<Phone> phone_;
  UtagsProtocol *utags_ = nullptr;
  size_t mark_ = 0;
};

}  // namespace korsim::testing
