// The simulated Hash2 service: digests against sha256sum, the UEFI rules of the running digest, the service
// binding's children, and the injections (absent, late by time or image, the n-th call failing, a wrong size).
#include <gtest/gtest.h>

#include <Protocol/Hash2.h>
#include <Protocol/ServiceBinding.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "Hash2.h"
#include "Ini.h"
#include "OutsideTools.h"
#include "Phone.h"

namespace korsim {
namespace {

// Puts the settings into the profile before a Phone is built from it, because the model decides in
// its constructor when to install.
Profile WithHash2(const Hash2Settings &settings) {
  Profile profile = Profile::BuiltinDefault();
  profile.dispatch.clear();
  profile.Settings<Hash2Settings>("hash2") = settings;
  return profile;
}

// Looks the protocol up afresh at each call, as a client would, so the tests for late installation
// can ask repeatedly; nullptr means it is not there yet.
EFI_HASH2_PROTOCOL *Hash2(Phone &phone) {
  return static_cast<EFI_HASH2_PROTOCOL *>(phone.Locate(gEfiHash2ProtocolGuid));
}

std::string Hex(const uint8_t *bytes, size_t n) {
  std::string text;
  // Two hex digits and the terminating zero that snprintf writes.
  char two[3];
  for (size_t i = 0; i < n; i++) {
    std::snprintf(two, sizeof(two), "%02x", bytes[i]);
    text += two;
  }
  return text;
}

// Gets the expected digest from an outside tool, so the model is not measured against the OpenSSL
// code it uses itself. The tool prints 64 hex digits ahead of the file name, and just those are
// kept.
std::string Sha256sum(const std::vector<uint8_t> &bytes) {
  std::filesystem::path file = testing::TempFile("hash2", "message.bin");
  testing::WriteImage(file, bytes);
  std::string out;
  EXPECT_EQ(testing::RunTool("sha256sum " + file.string(), &out), 0);
  return out.substr(0, 64);
}

TEST(Hash2Model, DigestsInPiecesAndInOneCallEqualSha256sum) {
  Phone phone(WithHash2({}));
  EFI_HASH2_PROTOCOL *h = Hash2(phone);
  ASSERT_NE(h, nullptr);
  UINTN size = 0;
  ASSERT_EQ(h->GetHashSize(h, &gEfiHashAlgorithmSha256Guid, &size), EFI_SUCCESS);
  EXPECT_EQ(size, 32u);
  // The fixed seed gives the same messages and the same cuts in every run.
  std::mt19937 random(7);
  // The lengths sit around SHA-256's 64-byte blocks: nothing, 55 (the longest message whose
  // padding still fits one block, 55 + 1 + 8), exactly one block, and two longer ones that end in
  // a part block.
  for (size_t length : {size_t{0}, size_t{55}, size_t{64}, size_t{4096 + 52}, size_t{100000}}) {
    SCOPED_TRACE(length);
    std::vector<uint8_t> bytes(length);
    for (auto &b : bytes) b = static_cast<uint8_t>(random());
    std::string expected = Sha256sum(bytes);
    EFI_HASH2_OUTPUT out;
    ASSERT_EQ(h->Hash(h, &gEfiHashAlgorithmSha256Guid, bytes.data(), bytes.size(), &out), EFI_SUCCESS);
    EXPECT_EQ(Hex(out.Sha256Hash, 32), expected);
    ASSERT_EQ(h->HashInit(h, &gEfiHashAlgorithmSha256Guid), EFI_SUCCESS);
    for (size_t at = 0; at < length;) {
      // Pieces of 1 to 777 bytes, the last cut to what is left, so updates start and end at odd
      // places within blocks. For length 0 the loop does not run and HashFinal follows HashInit
      // directly.
      size_t piece = std::min<size_t>(length - at, 1 + random() % 777);
      ASSERT_EQ(h->HashUpdate(h, bytes.data() + at, piece), EFI_SUCCESS);
      at += piece;
    }
    ASSERT_EQ(h->HashFinal(h, &out), EFI_SUCCESS);
    EXPECT_EQ(Hex(out.Sha256Hash, 32), expected);
  }
}

TEST(Hash2Model, KeepsTheRulesOfTheRunningDigest) {
  Phone phone(WithHash2({}));
  EFI_HASH2_PROTOCOL *h = Hash2(phone);
  ASSERT_NE(h, nullptr);
  EFI_HASH2_OUTPUT out;
  const uint8_t abc[] = {'a', 'b', 'c'};
  // Before any HashInit, neither an update nor a final has a digest to work on.
  EXPECT_EQ(h->HashUpdate(h, abc, 3), EFI_NOT_READY);
  EXPECT_EQ(h->HashFinal(h, &out), EFI_NOT_READY);
  ASSERT_EQ(h->HashInit(h, &gEfiHashAlgorithmSha256Guid), EFI_SUCCESS);
  ASSERT_EQ(h->HashUpdate(h, abc, 1), EFI_SUCCESS);
  // A second init leaves the open digest as it was.
  EXPECT_EQ(h->HashInit(h, &gEfiHashAlgorithmSha256Guid), EFI_ALREADY_STARTED);
  // "a" went in before the refused HashInit and "bc" goes in after it, so the digest of "abc"
  // comes out only if the refusal left the open digest alone.
  ASSERT_EQ(h->HashUpdate(h, abc + 1, 2), EFI_SUCCESS);
  ASSERT_EQ(h->HashFinal(h, &out), EFI_SUCCESS);
  EXPECT_EQ(Hex(out.Sha256Hash, 32), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Final closed it.
  EXPECT_EQ(h->HashFinal(h, &out), EFI_NOT_READY);
  EXPECT_EQ(h->HashInit(h, &gEfiHashAlgorithmSha1Guid), EFI_UNSUPPORTED);
  UINTN size = 0;
  EXPECT_EQ(h->GetHashSize(h, &gEfiHashAlgorithmSha512Guid, &size), EFI_UNSUPPORTED);
  EXPECT_EQ(h->GetHashSize(h, &gEfiHashAlgorithmSha256Guid, nullptr), EFI_INVALID_PARAMETER);
  // The digest is closed and the SHA-1 attempt opened none, so the missing digest is reported
  // ahead of the null message.
  EXPECT_EQ(h->HashUpdate(h, nullptr, 1), EFI_NOT_READY);
}

TEST(Hash2Model, ChildrenOfTheServiceBindingKeepDigestsApart) {
  Phone phone(WithHash2({}));
  auto *sb = static_cast<EFI_SERVICE_BINDING_PROTOCOL *>(phone.Locate(gEfiHash2ServiceBindingProtocolGuid));
  ASSERT_NE(sb, nullptr);
  // A null handle asks for a new one to carry the child.
  EFI_HANDLE child = nullptr;
  ASSERT_EQ(sb->CreateChild(sb, &child), EFI_SUCCESS);
  EFI_HASH2_PROTOCOL *second = nullptr;
  // Goes through the child's handle, since a plain Locate cannot choose between the two instances.
  ASSERT_EQ(phone.core().BootServices()->HandleProtocol(child, &gEfiHash2ProtocolGuid,
                                                         reinterpret_cast<VOID **>(&second)),
            EFI_SUCCESS);
  EFI_HASH2_PROTOCOL *first = Hash2(phone);
  ASSERT_NE(first, second);
  ASSERT_EQ(first->HashInit(first, &gEfiHashAlgorithmSha256Guid), EFI_SUCCESS);
  // Succeeds while the first instance has a digest open; sharing one would answer
  // EFI_ALREADY_STARTED.
  EXPECT_EQ(second->HashInit(second, &gEfiHashAlgorithmSha256Guid), EFI_SUCCESS);
  EFI_HASH2_OUTPUT a, b;
  ASSERT_EQ(first->HashUpdate(first, reinterpret_cast<const UINT8 *>("abc"), 3), EFI_SUCCESS);
  ASSERT_EQ(first->HashFinal(first, &a), EFI_SUCCESS);
  ASSERT_EQ(second->HashFinal(second, &b), EFI_SUCCESS);
  EXPECT_EQ(Hex(a.Sha256Hash, 32), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The well-known SHA-256 of an empty message: none of the "abc" given to the first instance
  // reached the second.
  EXPECT_EQ(Hex(b.Sha256Hash, 32), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(PhoneHash2(phone)->InstanceCount(), 2u);
  ASSERT_EQ(sb->DestroyChild(sb, child), EFI_SUCCESS);
  // The handle no longer belongs to an instance, so destroying it twice is an error and leaves the
  // count at 1.
  EXPECT_EQ(sb->DestroyChild(sb, child), EFI_INVALID_PARAMETER);
  EXPECT_EQ(PhoneHash2(phone)->InstanceCount(), 1u);
}

TEST(Hash2Model, AbsentOrLateByTimeOrImage) {
  {
    Phone phone(WithHash2({.present = false}));
    EXPECT_EQ(PhoneHash2(phone), nullptr);
    EXPECT_EQ(Hash2(phone), nullptr);
  }
  {
    Phone phone(WithHash2({.lateMs = 5}));
    EXPECT_EQ(Hash2(phone), nullptr);
    // 4999 us stop one short of the 5 ms; the next microsecond brings the clock to the timer's
    // exact time, and the service must be there without a further step.
    phone.clock().AdvanceMicroseconds(4999);
    EXPECT_EQ(Hash2(phone), nullptr);
    phone.clock().AdvanceMicroseconds(1);
    EXPECT_NE(Hash2(phone), nullptr);
  }
  {
    Phone phone(WithHash2({.after = "EntryProbe"}));
    EXPECT_EQ(Hash2(phone), nullptr);
    // The model exists before its service does, and an image of another name does not trigger the
    // install.
    PhoneHash2(phone)->OnImageStarted("Other");
    EXPECT_EQ(Hash2(phone), nullptr);
    ASSERT_EQ(phone.RunImage("EntryProbe"), EFI_SUCCESS);
    EXPECT_NE(Hash2(phone), nullptr);
  }
}

TEST(Hash2Model, TheNthCallFailsAndChangesNothing) {
  // Calls: 1 GetHashSize (none here), counted over every operation.
  Phone phone(WithHash2({.failCall = 3, .failStatus = EFI_DEVICE_ERROR}));
  EFI_HASH2_PROTOCOL *h = Hash2(phone);
  ASSERT_NE(h, nullptr);
  EFI_HASH2_OUTPUT out;
  // This is call 1 although the model has already made its own first child: that creation bypasses
  // the count, and so does locating the protocol.
  ASSERT_EQ(h->HashInit(h, &gEfiHashAlgorithmSha256Guid), EFI_SUCCESS);              // 1
  ASSERT_EQ(h->HashUpdate(h, reinterpret_cast<const UINT8 *>("ab"), 2), EFI_SUCCESS);  // 2
  // Enter returns the error before the digest is touched, so "zz" leaves no trace and the result
  // is that of "abc".
  EXPECT_EQ(h->HashUpdate(h, reinterpret_cast<const UINT8 *>("zz"), 2), EFI_DEVICE_ERROR);  // 3: dropped
  ASSERT_EQ(h->HashUpdate(h, reinterpret_cast<const UINT8 *>("c"), 1), EFI_SUCCESS);
  ASSERT_EQ(h->HashFinal(h, &out), EFI_SUCCESS);
  EXPECT_EQ(Hex(out.Sha256Hash, 32), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The failed update is in the record too, which makes three updates among the five calls.
  EXPECT_EQ(PhoneHash2(phone)->Calls(),
            (std::vector<std::string>{"HashInit", "HashUpdate", "HashUpdate", "HashUpdate", "HashFinal"}));
}

TEST(Hash2Model, AWrongSizeIsReportedAsSet) {
  Phone phone(WithHash2({.hashSize = 20}));
  EFI_HASH2_PROTOCOL *h = Hash2(phone);
  UINTN size = 0;
  ASSERT_EQ(h->GetHashSize(h, &gEfiHashAlgorithmSha256Guid, &size), EFI_SUCCESS);
  EXPECT_EQ(size, 20u);
  // Changes the running model's settings; the next call reports the new value without a reinstall.
  PhoneHash2(phone)->settings.hashSize = 64;
  ASSERT_EQ(h->GetHashSize(h, &gEfiHashAlgorithmSha256Guid, &size), EFI_SUCCESS);
  EXPECT_EQ(size, 64u);
}

TEST(Hash2Model, TheProfileSectionReadsBackAndRefusesBadValues) {
  // Values in member order: present, lateMs, after, failCall, failStatus, hashSize. The times,
  // counts and name differ from the defaults, so a key lost in writing or reading shows up in the
  // comparison.
  Profile profile = WithHash2({true, 20, "Partwright", 4, EFI_DEVICE_ERROR, 31});
  std::filesystem::path dir = testing::RunTempDir("hash2profile");
  std::string error;
  ASSERT_TRUE(profile.Save(dir, &error)) << error;
  auto loaded = Profile::Load(dir, &error);
  ASSERT_TRUE(loaded.has_value()) << error;
  EXPECT_EQ(loaded->Settings<Hash2Settings>("hash2"), profile.Settings<Hash2Settings>("hash2"));
  std::ifstream in(dir / Profile::kFileName);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The last key of the section serves as the place where the bad lines are put in.
  size_t at = text.find("hashSize = 31");
  ASSERT_NE(at, std::string::npos);
  for (const char *bad : {"lateMs = soon", "colour = red", "present = maybe"}) {
    SCOPED_TRACE(bad);
    std::string changed = text;
    // 13 is the length of "hashSize = 31", so exactly that entry is replaced. Each round starts
    // from the unchanged text, which keeps `at` valid and leaves one bad line per file.
    changed.replace(at, 13, bad);
    // The temporary stream closes the file here, before Load reads it.
    std::ofstream(dir / Profile::kFileName) << changed;
    EXPECT_FALSE(Profile::Load(dir, &error).has_value());
    // Checks just that the message points into the profile file, not its exact words.
    EXPECT_NE(error.find("profile.ini:"), std::string::npos) << error;
  }
}

}  // namespace
}  // namespace korsim
