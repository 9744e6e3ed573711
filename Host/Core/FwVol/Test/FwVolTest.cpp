// Firmware volumes in the DXE core, driven as images drive them: ProcessFirmwareVolume and the Firmware Volume 2
// protocol on volumes written by the test-side writer (FvImage), GUID-defined sections with and without
// extraction handlers, block devices of a platform model, FV HOBs, and damaged volumes refused with messages.
#include <Guid/FileInfo.h>
#include <Protocol/DevicePath.h>
#include <Protocol/FirmwareVolume2.h>
#include <Protocol/FirmwareVolumeBlock.h>
#include <Protocol/GuidedSectionExtraction.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "DxeCore.h"
#include "FvImage.h"
#include "HobList.h"

namespace korsim {
namespace {

// The repeated bytes keep the text form easy to check in messages: this one prints as
// A1A1A1A1-0001-0001-0101-010101010101, which the damaged-volume tables look for literally.
constexpr EFI_GUID kFileA = {0xA1A1A1A1, 0x0001, 0x0001, {1, 1, 1, 1, 1, 1, 1, 1}};
constexpr EFI_GUID kFileB = {0xB2B2B2B2, 0x0002, 0x0002, {2, 2, 2, 2, 2, 2, 2, 2}};
constexpr EFI_GUID kFileC = {0xC3C3C3C3, 0x0003, 0x0003, {3, 3, 3, 3, 3, 3, 3, 3}};
constexpr EFI_GUID kVolumeName = {0x5EED0001, 0x1234, 0x5678, {9, 8, 7, 6, 5, 4, 3, 2}};
// A GUID-defined encoding of the tests: the section's data is its section stream with every byte XOR 0x5A.
constexpr EFI_GUID kXorGuid = {0x0F0F0F0F, 0xAAAA, 0x5555, {0x5A, 0, 0, 0, 0, 0, 0, 1}};
// An encoding nobody handles.
constexpr EFI_GUID kUnknownGuid = {0xDEAD0000, 0xBEEF, 0x0000, {0, 0, 0, 0, 0, 0, 0, 2}};
// The EDK II macros are brace initializers, so each needs an object of its own before its address
// can be passed to a boot service.
constexpr EFI_GUID kFv2 = EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID;
constexpr EFI_GUID kFvb = EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL_GUID;
constexpr EFI_GUID kDevicePath = EFI_DEVICE_PATH_PROTOCOL_GUID;

// Many EFI prototypes take a plain EFI_GUID pointer for a GUID they only read. The constants here
// are constexpr, so a callee that wrote through this pointer would have undefined behaviour.
EFI_GUID *G(const EFI_GUID &guid) { return const_cast<EFI_GUID *>(&guid); }

// The terminating null of the text is not part of the result: "MZ-image" gives 8 bytes, the number
// the size checks below count on.
std::vector<uint8_t> Bytes(const std::string &text) { return std::vector<uint8_t>(text.begin(), text.end()); }

// XOR with a constant undoes itself, so this one function both encodes a stream for the writer and
// decodes it in the handler. The argument is taken by value, so the caller's bytes stay as they
// were.
std::vector<uint8_t> Xor(std::vector<uint8_t> bytes) {
  for (uint8_t &b : bytes) b ^= 0x5A;
  return bytes;
}

// The children are written as a plain section stream first and then encoded as a whole, so their
// headers are unreadable too until the handler has run. The section's own GUID-defined header
// stays plain, since a reader needs its GUID to find the handler.
FvImageSection XorSection(uint16_t attributes, const std::vector<FvImageSection> &children) {
  FvImageSection s = FvImageSection::Guided(kXorGuid, attributes, {});
  s.body = Xor(WriteFvSections(children));
  return s;
}

// Matches a part of a message rather than all of it, so the tests do not depend on addresses or
// offsets that a message carries around the part.
bool AnyErrorContains(const std::vector<std::string> &errors, const std::string &part) {
  for (const std::string &e : errors) {
    if (e.find(part) != std::string::npos) return true;
  }
  return false;
}

std::string Joined(const std::vector<std::string> &errors) {
  std::string all;
  for (const std::string &e : errors) all += e + "\n";
  return all;
}

// The XOR handler: what an image registers for its encoding. It reports the status it was given.
struct XorHandler {
  // The protocol's one member is the extraction function. The function is static and ignores its
  // This pointer, so what steers it has to be in the static members below.
  EFI_GUIDED_SECTION_EXTRACTION_PROTOCOL protocol{Extract};
  // Set by the fixture's SetUp before each test. EchoHandler allocates through it as well, so it
  // has to be set even where only that handler is installed.
  static inline EFI_BOOT_SERVICES *bs = nullptr;
  static inline UINT32 authentication = 0;
  static inline EFI_STATUS answer = EFI_SUCCESS;
  static inline int calls = 0;

  static EFI_STATUS EFIAPI Extract(CONST EFI_GUIDED_SECTION_EXTRACTION_PROTOCOL *, CONST VOID *input, VOID **out,
                                   UINTN *outSize, UINT32 *auth) {
    ++calls;
    // Leaves before any output is written, so a caller sees a failing handler with its buffer,
    // size and authentication status untouched.
    if (answer != EFI_SUCCESS) return answer;
    const auto *s = static_cast<const uint8_t *>(input);
    // The common header's size is 24 bits, little endian, and the data offset follows the 16-byte
    // GUID at byte 20. For one encoded 12-byte PE32 section behind a 24-byte header, the size is
    // 36, the offset 24, and bytes 24 to 35 are decoded. A section with the large header has its
    // size elsewhere, so this handler is for small ones.
    uint32_t size = s[0] | s[1] << 8 | s[2] << 16;
    uint16_t dataOffset = static_cast<uint16_t>(s[20] | s[21] << 8);
    std::vector<uint8_t> plain = Xor(std::vector<uint8_t>(s + dataOffset, s + size));
    // The result has to outlive this call, and plain does not, so it is copied into boot-services
    // pool. By the protocol's rules the callee allocates this buffer and the caller frees it.
    if (bs->AllocatePool(EfiBootServicesData, plain.size(), out) != EFI_SUCCESS) return EFI_OUT_OF_RESOURCES;
    std::memcpy(*out, plain.data(), plain.size());
    *outSize = plain.size();
    *auth = authentication;
    return EFI_SUCCESS;
  }
};

// A handler that answers with the section it was given, header and all.
constexpr EFI_GUID kEchoGuid = {0xEC00EC00, 0x0000, 0x0000, {0, 0, 0, 0, 0, 0, 0, 3}};
// What comes back is again a GUID-defined section of the same encoding, so a reader that extracts
// it finds the same work waiting one level further down, without end. The test of the nesting
// limit depends on this.
struct EchoHandler {
  EFI_GUIDED_SECTION_EXTRACTION_PROTOCOL protocol{Extract};
  static EFI_STATUS EFIAPI Extract(CONST EFI_GUIDED_SECTION_EXTRACTION_PROTOCOL *, CONST VOID *input, VOID **out,
                                   UINTN *outSize, UINT32 *auth) {
    const auto *s = static_cast<const uint8_t *>(input);
    uint32_t size = s[0] | s[1] << 8 | s[2] << 16;
    // The whole section is copied, from its first header byte, where XorHandler starts at the data
    // offset.
    if (XorHandler::bs->AllocatePool(EfiBootServicesData, size, out) != EFI_SUCCESS) return EFI_OUT_OF_RESOURCES;
    std::memcpy(*out, s, size);
    *outSize = size;
    *auth = 0;
    return EFI_SUCCESS;
  }
};

class FwVolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // No HOB list is given, so a test begins without volumes and adds its own. The function turns
    // a physical address into a pointer; here the two are the same number, because the volumes lie
    // in the test process's own memory.
    core.StartFirmwareVolumes(nullptr, [](uint64_t a) { return reinterpret_cast<const void *>(a); });
    // These members are static and outlive a test, so each test has to set them back or it would
    // inherit the status and answer of the one before.
    XorHandler::bs = bs;
    XorHandler::authentication = 0;
    XorHandler::answer = EFI_SUCCESS;
    XorHandler::calls = 0;
  }

  // Processes a volume kept alive by the fixture; returns its handle (nullptr when refused).
  EFI_HANDLE Process(std::vector<uint8_t> bytes, EFI_STATUS expected = EFI_SUCCESS) {
    // A test may process several volumes while the core still refers to the first. When the outer
    // vector grows, the inner vectors are moved, not copied, so their bytes stay at the same
    // address and earlier pointers stay good. The bytes are the fixture's own copy: a caller that
    // kept its vector does not hold the volume's address.
    volumes_.push_back(std::move(bytes));
    // Starts as nullptr, so a refusal that sets no handle is seen as nullptr by the caller.
    EFI_HANDLE handle = nullptr;
    EXPECT_EQ(ds->ProcessFirmwareVolume(volumes_.back().data(), volumes_.back().size(), &handle), expected)
        << Joined(core.Errors());
    return handle;
  }
  EFI_FIRMWARE_VOLUME2_PROTOCOL *Fv2(EFI_HANDLE handle) {
    void *fv = nullptr;
    // EXPECT records a failure and goes on, so the result can be nullptr; tests that dereference
    // it after a doubtful step assert on it first.
    EXPECT_EQ(bs->HandleProtocol(handle, G(kFv2), &fv), EFI_SUCCESS);
    return static_cast<EFI_FIRMWARE_VOLUME2_PROTOCOL *>(fv);
  }
  // For volumes that have to be accepted: Process expects EFI_SUCCESS here. Tests of refusals call
  // Process themselves with the status they expect.
  EFI_FIRMWARE_VOLUME2_PROTOCOL *Volume(const FvImageVolume &volume) { return Fv2(Process(WriteFvImage(volume))); }
  void InstallXorHandler() {
    EFI_HANDLE h = nullptr;
    // An extraction handler is found by the encoding's GUID, so that GUID is itself the protocol
    // GUID it is installed under. A null handle asks for a new one. ASSERT leaves only this helper
    // on failure, not the test that called it.
    ASSERT_EQ(bs->InstallProtocolInterface(&h, G(kXorGuid), EFI_NATIVE_INTERFACE, &handler_.protocol), EFI_SUCCESS);
  }
  // ReadSection into pool; the bytes, or the status as text.
  EFI_STATUS Read(EFI_FIRMWARE_VOLUME2_PROTOCOL *fv, const EFI_GUID &file, UINT8 type, UINTN instance,
                  std::vector<uint8_t> *out, UINT32 *auth = nullptr) {
    // A null buffer asks ReadSection to allocate from pool; a non-null one would be taken as the
    // caller's own, with size as its capacity.
    void *buffer = nullptr;
    UINTN size = 0;
    // A value no test expects, so a ReadSection that succeeds without setting the status is caught
    // by the comparison in the test.
    UINT32 a = 0xFFFFFFFF;
    EFI_STATUS status = fv->ReadSection(fv, &file, type, instance, &buffer, &size, &a);
    if (status == EFI_SUCCESS) {
      // Copied before the pool is freed, so the test owns plain bytes. On failure neither out nor
      // auth is changed, and out still holds the result of an earlier read.
      out->assign(static_cast<uint8_t *>(buffer), static_cast<uint8_t *>(buffer) + size);
      EXPECT_EQ(bs->FreePool(buffer), EFI_SUCCESS);
      if (auth != nullptr) *auth = a;
    } else {
      // A failed read may not leave a pointer behind, since the caller could not tell whether it
      // has to free it.
      EXPECT_EQ(buffer, nullptr);
    }
    return status;
  }

  // The order of these members matters: they are initialized as declared, core is built from
  // memory and clock, and bs and ds are taken from core.
  Clock clock;
  Memory memory;
  DxeCore core{memory, clock};
  EFI_BOOT_SERVICES *bs = core.BootServices();
  EFI_DXE_SERVICES *ds = core.DxeServices();

 private:
  std::vector<std::vector<uint8_t>> volumes_;
  XorHandler handler_;

 protected:
  // Protected rather than private, because a test body is a member of a derived class and installs
  // this handler directly.
  EchoHandler echo_;
};

// ---------------------------------------------------------------------------------------------------------
// Sections: each kind, by type and instance, through GUID-defined sections in place and through a handler,
// in volumes of either erase polarity.

struct SectionCase {
  // Becomes the last part of the test's name, so it has to be unique in the table and made of
  // letters, digits or underscores.
  const char *name;
  std::vector<FvImageSection> sections;
  UINT8 type;
  // Counted from 0 among the sections of the wanted type.
  UINTN instance;
  bool handler;
  // With a status other than EFI_SUCCESS, the two members after it are not compared.
  EFI_STATUS status;
  std::vector<uint8_t> expected;
  UINT32 authentication;
};

// The form a user-interface section holds: UTF-16, low byte first, with a null character at the
// end. "Trickleden" has 10 characters and gives 22 bytes.
std::vector<uint8_t> Utf16(const std::u16string &text) {
  std::vector<uint8_t> out;
  for (char16_t c : text) {
    out.push_back(static_cast<uint8_t>(c));
    out.push_back(static_cast<uint8_t>(c >> 8));
  }
  out.insert(out.end(), {0, 0});
  return out;
}

// What ReadSection gives for a GUID-defined section itself: everything after its common header.
std::vector<uint8_t> GuidedBody(const FvImageSection &s) {
  // Drops the 4 bytes of a small common header, leaving the GUID, data offset, attributes and
  // data. A section with the large header would need 8 dropped, so only small ones may be passed.
  std::vector<uint8_t> bytes = WriteFvSections({s});
  return std::vector<uint8_t>(bytes.begin() + 4, bytes.end());
}

const FvImageSection kPe = FvImageSection::Pe32(Bytes("MZ-image"));
const FvImageSection kUi = FvImageSection::Ui(u"Trickleden");
const FvImageSection kRaw1 = FvImageSection::Raw(Bytes("one"));
const FvImageSection kRaw2 = FvImageSection::Raw(Bytes("second raw"));
// Built from copies of the sections above, so it has to be defined after them. No handler is
// installed for its GUID and its attributes ask for none, so a reader walks straight into its
// data.
const FvImageSection kInPlace = FvImageSection::Guided(kUnknownGuid, 0, {kRaw2, kUi});
// The first attribute says the data cannot be read without a handler, the second that the
// handler's authentication status counts. The cases below combine them to separate the two
// effects.
constexpr UINT16 kRequired = EFI_GUIDED_SECTION_PROCESSING_REQUIRED;
constexpr UINT16 kAuthValid = EFI_GUIDED_SECTION_AUTH_STATUS_VALID;
// The low half is the aggregate status and the high half the local one. The shift binds tighter
// than the OR, so the same bit is set in both halves. A case that expects only the low bit shows
// that the local half was dropped.
constexpr UINT32 kSigned = EFI_AUTH_STATUS_IMAGE_SIGNED | EFI_AUTH_STATUS_IMAGE_SIGNED << 16;

// Forces the large header on a small section: the 24-bit size is then all ones and the real size
// is in a 32-bit field after it, so the data starts 4 bytes later.
FvImageSection Large(FvImageSection s) {
  s.large = true;
  return s;
}

class SectionCases : public FwVolTest, public ::testing::WithParamInterface<SectionCase> {};

TEST_P(SectionCases, ReadSectionFindsTheInstanceInEitherPolarity) {
  const SectionCase &c = GetParam();
  if (c.handler) InstallXorHandler();
  // Set for all cases, also those that expect 0, so a 0 shows that the handler's status was left
  // out and not merely that there was none.
  XorHandler::authentication = kSigned;
  // In a volume of erase polarity 1 the file state bits are stored inverted, so the same sections
  // have to be found through either reading. Both volumes are processed by one core; having no
  // name, they are told apart by their addresses, and the fixture keeps both buffers.
  for (bool polarity : {false, true}) {
    SCOPED_TRACE(polarity ? "erase polarity 1" : "erase polarity 0");
    FvImageVolume v;
    v.erasePolarity = polarity;
    v.files.push_back(FvImageFile{kFileA, EFI_FV_FILETYPE_DRIVER, c.sections});
    EFI_FIRMWARE_VOLUME2_PROTOCOL *fv = Volume(v);
    ASSERT_NE(fv, nullptr);
    std::vector<uint8_t> out;
    UINT32 auth = 0xFFFFFFFF;
    EXPECT_EQ(Read(fv, kFileA, c.type, c.instance, &out, &auth), c.status);
    if (c.status == EFI_SUCCESS) {
      EXPECT_EQ(out, c.expected);
      EXPECT_EQ(auth, c.authentication);
    }
  }
  // Also holds for the cases that end in EFI_NOT_FOUND: a missing section, or one whose required
  // handler is absent, is an ordinary answer and no reported error.
  EXPECT_TRUE(core.Errors().empty()) << Joined(core.Errors());
}

// In InstanceInsideInPlace the raw sections count as "one" (0), the nested "second raw" (1), "one"
// (2), so instance 1 is the nested one. In RequiredSkippedForALaterOne the raw section inside the
// unreadable encoding is not counted at all, so instance 0 is the one after it.
// HandlerStatusNotValid and RequiredWithHandler differ in the valid attribute, and only the second
// lets the handler's status through.
INSTANTIATE_TEST_SUITE_P(
    FwVol, SectionCases,
    ::testing::Values(
        SectionCase{"Pe32", {kUi, kPe}, EFI_SECTION_PE32, 0, false, EFI_SUCCESS, Bytes("MZ-image"), 0},
        SectionCase{
            "UserInterface", {kPe, kUi}, EFI_SECTION_USER_INTERFACE, 0, false, EFI_SUCCESS, Utf16(u"Trickleden"), 0},
        SectionCase{"SecondRaw", {kRaw1, kPe, kRaw2}, EFI_SECTION_RAW, 1, false, EFI_SUCCESS, Bytes("second raw"), 0},
        SectionCase{"NoThirdRaw", {kRaw1, kRaw2}, EFI_SECTION_RAW, 2, false, EFI_NOT_FOUND, {}, 0},
        SectionCase{"MissingType", {kRaw1}, EFI_SECTION_PE32, 0, false, EFI_NOT_FOUND, {}, 0},
        SectionCase{
            "LargeHeader", {Large(kRaw1), Large(kPe)}, EFI_SECTION_PE32, 0, false, EFI_SUCCESS, Bytes("MZ-image"), 0},
        SectionCase{"LargeGuidedInPlace",
                    {Large(FvImageSection::Guided(kUnknownGuid, 0, {kPe}))},
                    EFI_SECTION_PE32,
                    0,
                    false,
                    EFI_SUCCESS,
                    Bytes("MZ-image"),
                    0},
        // Instances count depth first: the raw section inside the GUID-defined one comes before the one after.
        SectionCase{"InstanceInsideInPlace",
                    {kRaw1, kInPlace, kRaw1},
                    EFI_SECTION_RAW,
                    1,
                    false,
                    EFI_SUCCESS,
                    Bytes("second raw"),
                    0},
        SectionCase{"InstanceAfterInPlace",
                    {kRaw1, kInPlace, kRaw2},
                    EFI_SECTION_RAW,
                    2,
                    false,
                    EFI_SUCCESS,
                    Bytes("second raw"),
                    0},
        SectionCase{"NestedInPlace",
                    {FvImageSection::Guided(kUnknownGuid, kAuthValid, {kInPlace})},
                    EFI_SECTION_USER_INTERFACE,
                    0,
                    false,
                    EFI_SUCCESS,
                    Utf16(u"Trickleden"),
                    0},
        SectionCase{
            "GuidedItself", {kPe, kInPlace}, EFI_SECTION_GUID_DEFINED, 0, false, EFI_SUCCESS, GuidedBody(kInPlace), 0},
        SectionCase{"RequiredWithoutHandler",
                    {kRaw1, FvImageSection::Guided(kUnknownGuid, kRequired, {kPe})},
                    EFI_SECTION_PE32,
                    0,
                    false,
                    EFI_NOT_FOUND,
                    {},
                    0},
        SectionCase{"RequiredSkippedForALaterOne",
                    {FvImageSection::Guided(kUnknownGuid, kRequired, {kRaw1}), kRaw2},
                    EFI_SECTION_RAW,
                    0,
                    false,
                    EFI_SUCCESS,
                    Bytes("second raw"),
                    0},
        SectionCase{"RequiredWithHandler",
                    {XorSection(kRequired | kAuthValid, {kPe, kUi})},
                    EFI_SECTION_USER_INTERFACE,
                    0,
                    true,
                    EFI_SUCCESS,
                    Utf16(u"Trickleden"),
                    kSigned},
        SectionCase{"HandlerStatusNotValid",
                    {XorSection(kRequired, {kPe})},
                    EFI_SECTION_PE32,
                    0,
                    true,
                    EFI_SUCCESS,
                    Bytes("MZ-image"),
                    0},
        // A handler is used even where the section could be read in place (its data is encoded).
        SectionCase{"HandlerOverInPlace",
                    {XorSection(kAuthValid, {kPe})},
                    EFI_SECTION_PE32,
                    0,
                    true,
                    EFI_SUCCESS,
                    Bytes("MZ-image"),
                    kSigned},
        SectionCase{"HandledInsideInPlace",
                    {FvImageSection::Guided(kUnknownGuid, 0, {kRaw1, XorSection(kRequired | kAuthValid, {kRaw2})})},
                    EFI_SECTION_RAW,
                    1,
                    true,
                    EFI_SUCCESS,
                    Bytes("second raw"),
                    kSigned},
        // The volume's own protocols are installed under their GUIDs, yet they are no extraction handlers.
        SectionCase{"OwnProtocolIsNoHandler",
                    {FvImageSection::Guided(kDevicePath, 0, {kPe})},
                    EFI_SECTION_PE32,
                    0,
                    false,
                    EFI_SUCCESS,
                    Bytes("MZ-image"),
                    0},
        SectionCase{"InPlaceInsideHandled",
                    {XorSection(kRequired | kAuthValid, {FvImageSection::Guided(kUnknownGuid, 0, {kPe})})},
                    EFI_SECTION_PE32,
                    0,
                    true,
                    EFI_SUCCESS,
                    Bytes("MZ-image"),
                    // inside the in-place level the aggregate stays, its own (local) status is none
                    EFI_AUTH_STATUS_IMAGE_SIGNED}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(FwVolTest, SectionAllIsTheWholeStreamAndRawFilesHaveNoSections) {
  FvImageVolume v;
  v.files.push_back(FvImageFile{kFileA, EFI_FV_FILETYPE_APPLICATION, {kPe, kUi}});
  // A raw file's contents are bytes of any form, so they are given through raw and not as a
  // section list.
  FvImageFile raw{kFileB, EFI_FV_FILETYPE_RAW};
  raw.raw = Bytes("just bytes");
  v.files.push_back(raw);
  EFI_FIRMWARE_VOLUME2_PROTOCOL *fv = Volume(v);
  std::vector<uint8_t> out;
  EXPECT_EQ(Read(fv, kFileA, EFI_SECTION_ALL, 0, &out), EFI_SUCCESS);
  // The whole stream comes with section headers and the padding between sections, so it equals
  // what the writer makes of the same list.
  EXPECT_EQ(out, WriteFvSections({kPe, kUi}));
  // The section type and the file type share the word RAW but not a meaning: the file's bytes are
  // not searched for sections, so even this type is not found. A file that is absent gives the
  // same status.
  EXPECT_EQ(Read(fv, kFileB, EFI_SECTION_RAW, 0, &out), EFI_NOT_FOUND);
  EXPECT_EQ(Read(fv, kFileC, EFI_SECTION_PE32, 0, &out), EFI_NOT_FOUND);
}

TEST_F(FwVolTest, AHandlerThatFailsOrLoopsIsReported) {
  InstallXorHandler();
  FvImageVolume v;
  v.files.push_back(FvImageFile{kFileA, EFI_FV_FILETYPE_DRIVER, {XorSection(kRequired, {kPe})}});
  EFI_FIRMWARE_VOLUME2_PROTOCOL *fv = Volume(v);
  std::vector<uint8_t> out;
  XorHandler::answer = EFI_OUT_OF_RESOURCES;
  // The handler's own status reaches the caller unchanged, while the message tells which encoding
  // was refused.
  EXPECT_EQ(Read(fv, kFileA, EFI_SECTION_PE32, 0, &out), EFI_OUT_OF_RESOURCES);
  EXPECT_TRUE(AnyErrorContains(core.Errors(), "extraction handler of 0F0F0F0F-AAAA-5555-5A00-000000000001 refused"))
      << Joined(core.Errors());

  // A handler that hands back the section it was given: the nesting has an end.
  core.ClearErrors();
  // The earlier errors were cleared, so the message looked for below can come only from this
  // second handler.
  EFI_HANDLE h = nullptr;
  ASSERT_EQ(bs->InstallProtocolInterface(&h, G(kEchoGuid), EFI_NATIVE_INTERFACE, &echo_.protocol), EFI_SUCCESS);
  FvImageVolume loop;
  loop.files.push_back(
      FvImageFile{kFileB, EFI_FV_FILETYPE_DRIVER, {FvImageSection::Guided(kEchoGuid, kRequired, {kPe})}});
  fv = Volume(loop);
  // The section requires processing, so it cannot be read in place, and each extraction yields the
  // same section again. The reader has to stop at its limit and call the volume corrupted; without
  // one it would never return.
  EXPECT_EQ(Read(fv, kFileB, EFI_SECTION_PE32, 0, &out), EFI_VOLUME_CORRUPTED);
  EXPECT_TRUE(AnyErrorContains(core.Errors(), "GUID-defined sections nest deeper than 32")) << Joined(core.Errors());
}

// ---------------------------------------------------------------------------------------------------------
// Files: ReadFile, GetNextFile with its key and filter, pad files and alignment, large files.

TEST_F(FwVolTest, GetNextFileWalksThePresentFilesWithTheFilterAndSkipsPadFiles) {
  for (bool polarity : {false, true}) {
    SCOPED_TRACE(polarity ? "erase polarity 1" : "erase polarity 0");
    FvImageVolume v;
    v.erasePolarity = polarity;
    v.name = kVolumeName;
    v.name->Data2 = polarity;  // two volumes of one name would have one device path
    v.files.push_back(FvImageFile{kFileA, EFI_FV_FILETYPE_DRIVER, {kPe}});
    FvImageFile aligned{kFileB, EFI_FV_FILETYPE_APPLICATION, {kUi, kPe}};
    // It is the file's data that is aligned, not its header.
    aligned.alignment = 4096;  // a pad file goes before it
    aligned.fixed = true;
    // Asks for a computed data checksum; without it the header carries the fixed value 0xAA.
    aligned.checksum = true;
    v.files.push_back(aligned);
    FvImageFile large{kFileC, EFI_FV_FILETYPE_DRIVER, {kRaw1}};
    // The large header is used although the contents are tiny, so walking past it and sizing it is
    // tested without a large volume.
    large.large = true;
    v.files.push_back(large);
    FvImageLayout layout;
    std::vector<uint8_t> bytes = WriteFvImage(v, &layout);
    // The header takes 24 bytes before the data. With the header at 0xFE8, for example, the data
    // begins at 0x1000.
    ASSERT_EQ((layout.files[1] + 24) % 4096, 0u);
    EFI_FIRMWARE_VOLUME2_PROTOCOL *fv = Fv2(Process(bytes));
    ASSERT_NE(fv, nullptr);
    // The caller provides the key's storage, so its size is part of the contract; tests elsewhere
    // pass a uint64_t as the key.
    EXPECT_EQ(fv->KeySize, 8u);

    struct Seen {
      EFI_GUID name;
      EFI_FV_FILETYPE type;
      EFI_FV_FILE_ATTRIBUTES attributes;
      UINTN size;
    };
    auto walk = [&](EFI_FV_FILETYPE filter) {
      std::vector<Seen> seen;
      // A key of all zeros starts the walk at the first file. Each call moves the key on, so the
      // same storage has to be passed through the whole walk.
      std::vector<uint8_t> key(fv->KeySize, 0);
      for (;;) {
        Seen s{};
        // The type goes in as the filter and comes out as the type found, so it is set again for
        // each call. Otherwise a walk over all files would, after finding a driver, look only for
        // drivers.
        EFI_FV_FILETYPE type = filter;
        EFI_STATUS status = fv->GetNextFile(fv, key.data(), &type, &s.name, &s.attributes, &s.size);
        if (status == EFI_NOT_FOUND) break;
        EXPECT_EQ(status, EFI_SUCCESS);
        s.type = type;
        seen.push_back(s);
        // Ends a walk whose key does not advance. The volume has three files to show, so nine
        // entries already mean failure, and the size checks below report it.
        if (seen.size() > 8) break;
      }
      return seen;
    };
    std::vector<Seen> all = walk(EFI_FV_FILETYPE_ALL);
    // The writer's pad file before the aligned one is in the volume but not in this count.
    ASSERT_EQ(all.size(), 3u);
    EXPECT_TRUE(GuidEqual(all[0].name, kFileA));
    EXPECT_EQ(all[0].type, EFI_FV_FILETYPE_DRIVER);
    EXPECT_EQ(all[0].attributes, EFI_FV_FILE_ATTRIB_MEMORY_MAPPED);
    EXPECT_EQ(all[0].size, WriteFvSections({kPe}).size());
    EXPECT_TRUE(GuidEqual(all[1].name, kFileB));
    // The low bits give the alignment as a power of two: 4096 is 2 to the 12th, hence 12. The
    // first file asks for no alignment and has 0 there.
    EXPECT_EQ(all[1].attributes, 12u | EFI_FV_FILE_ATTRIB_FIXED | EFI_FV_FILE_ATTRIB_MEMORY_MAPPED);
    EXPECT_TRUE(GuidEqual(all[2].name, kFileC));
    // The size is that of the contents alone, so the longer header of this file does not show in
    // it.
    EXPECT_EQ(all[2].size, WriteFvSections({kRaw1}).size());
    std::vector<Seen> drivers = walk(EFI_FV_FILETYPE_DRIVER);
    ASSERT_EQ(drivers.size(), 2u);
    EXPECT_TRUE(GuidEqual(drivers[1].name, kFileC));
    // Asking for pad files by their type does not bring them out either, though this volume has
    // one.
    EXPECT_TRUE(walk(EFI_FV_FILETYPE_FFS_PAD).empty());

    std::vector<uint8_t> out;
    EXPECT_EQ(Read(fv, kFileB, EFI_SECTION_PE32, 0, &out), EFI_SUCCESS);
    EXPECT_EQ(out, Bytes("MZ-image"));
    EXPECT_EQ(Read(fv, kFileC, EFI_SECTION_RAW, 0, &out), EFI_SUCCESS);
    EXPECT_EQ(out, Bytes("one"));
  }
  EXPECT_TRUE(core.Errors().empty()) << Joined(core.Errors());
}

TEST_F(FwVolTest, AFileBeyondTheSmallSizeFieldTakesTheLargeHeader) {
  FvImageVolume v;
  // The size field has 24 bits and ends at 0xFFFFFF. This length is 16 bytes past 0x1000000, so
  // cut to 24 bits it would read as 0x10.
  std::vector<uint8_t> big(0x1000010);
  // The step of 7 runs through all 256 byte values before it repeats, so data taken from a
  // slightly wrong offset does not compare equal.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7);
  v.files.push_back(FvImageFile{kFileA, EFI_FV_FILETYPE_DRIVER, {kUi, FvImageSection::Pe32(big)}});
  v.files.push_back(FvImageFile{kFileB, EFI_FV_FILETYPE_DRIVER, {kRaw1}});
  EFI_FIRMWARE_VOLUME2_PROTOCOL *fv = Volume(v);
  ASSERT_NE(fv, nullptr);
  std::vector<uint8_t> out;
  EXPECT_EQ(Read(fv, kFileA, EFI_SECTION_PE32, 0, &out), EFI_SUCCESS);
  EXPECT_TRUE(out == big);
  // The second file is found only if the first one's full size was used to step over it.
  EXPECT_EQ(Read(fv, kFileB, EFI_SECTION_RAW, 0, &out), EFI_SUCCESS);
  EXPECT_EQ(out, Bytes("one"));
}

TEST_F(FwVolTest, ReadFileAndReadSectionFollowTheBufferRules) {
  FvImageVolume v;
  v.files.push_back(FvImageFile{kFileA, EFI_FV_FILETYPE_APPLICATION, {kUi, kPe}});
  EFI_FIRMWARE_VOLUME2_PROTOCOL *fv = Volume(v);
  // The user-interface section takes 4 + 22 = 26 bytes, is padded to 28, and the PE32 section adds
  // 12: a stream of 40 bytes, well above the 10-byte buffer used below.
  const std::vector<uint8_t> stream = WriteFvSections({kUi, kPe});
  EFI_FV_FILETYPE type = 0;
  EFI_FV_FILE_ATTRIBUTES attributes = 0;
  UINT32 auth = 0xFFFFFFFF;
  UINTN size = 0;

  // Without a buffer: only size, type and attributes.
  EXPECT_EQ(fv->ReadFile(fv, &kFileA, nullptr, &size, &type, &attributes, &auth), EFI_SUCCESS);
  EXPECT_EQ(size, stream.size());
  EXPECT_EQ(type, EFI_FV_FILETYPE_APPLICATION);
  EXPECT_EQ(attributes, EFI_FV_FILE_ATTRIB_MEMORY_MAPPED);
  // The variable began as all ones, so the 0 was written by the call, even though no data was
  // asked for.
  EXPECT_EQ(auth, 0u);
  // Into pool.
  void *buffer = nullptr;
  ASSERT_EQ(fv->ReadFile(fv, &kFileA, &buffer, &size, &type, &attributes, &auth), EFI_SUCCESS);
  EXPECT_EQ(std::vector<uint8_t>(static_cast<uint8_t *>(buffer), static_cast<uint8_t *>(buffer) + size), stream);
  EXPECT_EQ(bs->FreePool(buffer), EFI_SUCCESS);
  // Into a caller's buffer too small: filled, truncated, the size needed back.
  std::vector<uint8_t> small(10, 0xEE);
  // A non-null buffer is the caller's own, and size now goes in as its capacity and comes back as
  // the full size.
  buffer = small.data();
  size = small.size();
  // This is a warning and not an error code, so EFI_ERROR would not catch it; a caller has to
  // compare the size to learn that its data was cut.
  EXPECT_EQ(fv->ReadFile(fv, &kFileA, &buffer, &size, &type, &attributes, &auth), EFI_WARN_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, stream.size());
  EXPECT_EQ(small, std::vector<uint8_t>(stream.begin(), stream.begin() + 10));
  // ReadSection alike, into a caller's buffer large enough and too small.
  std::vector<uint8_t> room(32, 0xEE);
  buffer = room.data();
  size = room.size();
  EXPECT_EQ(fv->ReadSection(fv, &kFileA, EFI_SECTION_PE32, 0, &buffer, &size, &auth), EFI_SUCCESS);
  EXPECT_EQ(size, 8u);
  // The ninth byte still holds the fill value, so nothing was written past the 8 bytes of the
  // section.
  EXPECT_EQ(std::vector<uint8_t>(room.begin(), room.begin() + 9), Bytes(std::string("MZ-image") + '\xEE'));
  size = 2;
  EXPECT_EQ(fv->ReadSection(fv, &kFileA, EFI_SECTION_PE32, 0, &buffer, &size, &auth), EFI_WARN_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 8u);
  // Pool that runs out.
  buffer = nullptr;
  // The buffer was set to nullptr just before, since only then does ReadSection allocate and meet
  // the failure.
  memory.FailPoolAllocation(1);
  EXPECT_EQ(fv->ReadSection(fv, &kFileA, EFI_SECTION_PE32, 0, &buffer, &size, &auth), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(buffer, nullptr);
  // Missing outputs.
  EXPECT_EQ(fv->ReadSection(fv, &kFileA, EFI_SECTION_PE32, 0, nullptr, &size, &auth), EFI_INVALID_PARAMETER);
  EXPECT_EQ(fv->ReadFile(fv, &kFileA, nullptr, nullptr, &type, &attributes, &auth), EFI_INVALID_PARAMETER);
  EXPECT_EQ(fv->ReadFile(fv, &kFileC, nullptr, &size, &type, &attributes, &auth), EFI_NOT_FOUND);
}

TEST_F(FwVolTest, TheVolumeIsReadOnlyAndDescribesItself) {
  FvImageVolume v;
  v.blockSize = 0x200;
  v.files.push_back(FvImageFile{kFileA, EFI_FV_FILETYPE_DRIVER, {kPe}});
  EFI_HANDLE handle = Process(WriteFvImage(v));
  EFI_FIRMWARE_VOLUME2_PROTOCOL *fv = Fv2(handle);
  EFI_FV_ATTRIBUTES attributes = 0;
  ASSERT_EQ(fv->GetVolumeAttributes(fv, &attributes), EFI_SUCCESS);
  // The header's read caps, status, locks and alignment; no write status.
  EXPECT_EQ(attributes, EFI_FV2_READ_DISABLE_CAP | EFI_FV2_READ_ENABLE_CAP | EFI_FV2_READ_STATUS |
                            EFI_FV2_WRITE_DISABLE_CAP | EFI_FV2_WRITE_ENABLE_CAP | EFI_FV2_LOCK_CAP |
                            EFI_FV2_LOCK_STATUS | EFI_FV2_READ_LOCK_CAP | EFI_FV2_READ_LOCK_STATUS |
                            EFI_FV2_WRITE_LOCK_CAP | EFI_FV2_WRITE_LOCK_STATUS | EFI_FV2_ALIGNMENT_16);
  // Changing attributes is denied, while writing files or information reports write protection: a
  // caller has to expect two different codes.
  EXPECT_EQ(fv->SetVolumeAttributes(fv, &attributes), EFI_ACCESS_DENIED);
  EFI_FV_WRITE_FILE_DATA data{G(kFileB), EFI_FV_FILETYPE_DRIVER, 0, nullptr, 0};
  EXPECT_EQ(fv->WriteFile(fv, 1, EFI_FV_RELIABLE_WRITE, &data), EFI_WRITE_PROTECTED);
  EXPECT_EQ(fv->SetInfo(fv, &gEfiFileSystemInfoGuid, 0, nullptr), EFI_WRITE_PROTECTED);

  UINTN size = 0;
  EXPECT_EQ(fv->GetInfo(fv, &gEfiFileSystemInfoGuid, &size, nullptr), EFI_BUFFER_TOO_SMALL);
  // The macro counts the structure up to its label. The 2 bytes more are the null character of an
  // empty volume label.
  ASSERT_EQ(size, SIZE_OF_EFI_FILE_SYSTEM_INFO + 2);
  // 64 bytes of uint64_t give the structure room and the 8-byte alignment its fields need.
  std::vector<uint64_t> room(8, 0);
  ASSERT_EQ(fv->GetInfo(fv, &gEfiFileSystemInfoGuid, &size, room.data()), EFI_SUCCESS);
  auto *info = reinterpret_cast<EFI_FILE_SYSTEM_INFO *>(room.data());
  EXPECT_EQ(info->ReadOnly, TRUE);
  // The one small file fits into a single block, so the volume is exactly one block long.
  EXPECT_EQ(info->VolumeSize, 0x200u * 1);
  EXPECT_EQ(info->BlockSize, 0x200u);
  EXPECT_EQ(fv->GetInfo(fv, &gEfiFileInfoGuid, &size, room.data()), EFI_UNSUPPORTED);

  // The block protocol under it: blocks of the header's map, reads stopping at a block's end, no writes.
  void *raw = nullptr;
  ASSERT_EQ(bs->HandleProtocol(handle, G(kFvb), &raw), EFI_SUCCESS);
  auto *fvb = static_cast<EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *>(raw);
  UINTN blockSize = 0;
  UINTN blocks = 0;
  EXPECT_EQ(fvb->GetBlockSize(fvb, 0, &blockSize, &blocks), EFI_SUCCESS);
  EXPECT_EQ(blockSize, 0x200u);
  // blocks holds the count from block 0 on, which is also the first block number past the end.
  EXPECT_EQ(fvb->GetBlockSize(fvb, blocks, &blockSize, &blocks), EFI_INVALID_PARAMETER);
  uint8_t sector[0x300];
  UINTN n = sizeof sector;
  // Starting at 0x100 in a block of 0x200, only 0x100 bytes are left. They are all that is read,
  // and n is set to that number, so a caller goes on with the next block.
  EXPECT_EQ(fvb->Read(fvb, 0, 0x100, &n, sector), EFI_BAD_BUFFER_SIZE);
  EXPECT_EQ(n, 0x100u);
  n = 4;
  // The signature follows 16 zero or reset-vector bytes, the 16-byte file system GUID and the
  // 8-byte length, at offset 40.
  EXPECT_EQ(fvb->Read(fvb, 0, 40, &n, sector), EFI_SUCCESS);
  EXPECT_EQ(std::memcmp(sector, "_FVH", 4), 0);
  EXPECT_EQ(fvb->Write(fvb, 0, 0, &n, sector), EFI_ACCESS_DENIED);
  EFI_FVB_ATTRIBUTES_2 fvbAttributes = 0;
  EXPECT_EQ(fvb->GetAttributes(fvb, &fvbAttributes), EFI_SUCCESS);
  EXPECT_NE(fvbAttributes & EFI_FVB2_MEMORY_MAPPED, 0u);

  // A volume whose reads are disabled answers no reads.
  v.attributes &= ~uint32_t{EFI_FVB2_READ_STATUS};
  // Written anew from the changed description, so the header checksum matches and the volume is
  // accepted; it is the reads that are turned down, not the volume.
  fv = Volume(v);
  std::vector<uint8_t> out;
  EXPECT_EQ(Read(fv, kFileA, EFI_SECTION_PE32, 0, &out), EFI_ACCESS_DENIED);
  EFI_FV_FILETYPE type = EFI_FV_FILETYPE_ALL;
  EFI_FV_FILE_ATTRIBUTES fileAttributes = 0;
  UINT32 auth = 0;
  EXPECT_EQ(fv->ReadFile(fv, &kFileA, nullptr, &size, &type, &fileAttributes, &auth), EFI_ACCESS_DENIED);
  EFI_GUID name{};
  uint64_t key = 0;
  EXPECT_EQ(fv->GetNextFile(fv, &key, &type, &name, &fileAttributes, &size), EFI_ACCESS_DENIED);
}

// ---------------------------------------------------------------------------------------------------------
// Handles: device paths, LocateDevicePath, volumes of a platform's block device, FV HOBs.

TEST_F(FwVolTest, AVolumeIsFoundByItsNameOrByWhereItLies) {
  FvImageVolume named;
  named.name = kVolumeName;
  named.files.push_back(FvImageFile{kFileA, EFI_FV_FILETYPE_DRIVER, {kPe}});
  EFI_HANDLE handle = Process(WriteFvImage(named));
  // The firmware-file path of a loader: the volume's node, the file's node, the end.
  struct {
    // The path is walked by the length in each node, so the members must follow one another
    // without gaps. The first two nodes take 4 + 16 = 20 bytes, given low byte first as {20, 0},
    // and the end node takes 4.
    MEDIA_FW_VOL_DEVICE_PATH volume;
    MEDIA_FW_VOL_FILEPATH_DEVICE_PATH file;
    EFI_DEVICE_PATH_PROTOCOL end;
  } path{{{MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_VOL_DP, {20, 0}}, kVolumeName},
         {{MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_FILE_DP, {20, 0}}, kFileA},
         {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {4, 0}}};
  EFI_DEVICE_PATH_PROTOCOL *remaining = &path.volume.Header;
  EFI_HANDLE found = nullptr;
  // LocateDevicePath looks for the handle whose path matches the longest beginning of the given
  // one, and moves remaining past the matched part. Here the volume's node matches, so remaining
  // is left at the file's node, which is what a loader needs to pick the file.
  ASSERT_EQ(bs->LocateDevicePath(G(kFv2), &remaining, &found), EFI_SUCCESS);
  EXPECT_EQ(found, handle);
  EXPECT_EQ(remaining, &path.file.Header);
  // A second volume of the same name would have the same path: it is refused and leaves nothing behind.
  Process(WriteFvImage(named), EFI_ALREADY_STARTED);
  // The count is still that of the first volume, so the refusal did not leave a block protocol on
  // a handle of its own.
  EXPECT_EQ(core.HandlesWith(kFvb).size(), 1u);

  FvImageVolume unnamed;
  unnamed.files.push_back(FvImageFile{kFileB, EFI_FV_FILETYPE_DRIVER, {kPe}});
  std::vector<uint8_t> bytes = WriteFvImage(unnamed);
  EFI_HANDLE second = Process(bytes);
  void *raw = nullptr;
  ASSERT_EQ(bs->HandleProtocol(second, G(kDevicePath), &raw), EFI_SUCCESS);
  auto *memory = static_cast<MEMMAP_DEVICE_PATH *>(raw);
  EXPECT_EQ(memory->Header.Type, HARDWARE_DEVICE_PATH);
  EXPECT_EQ(memory->Header.SubType, HW_MEMMAP_DP);
  raw = nullptr;
  ASSERT_EQ(bs->HandleProtocol(second, G(kFvb), &raw), EFI_SUCCESS);
  // The volume lies in the fixture's copy and not in bytes, so its address is asked from the block
  // protocol. From bytes only the size is used.
  EFI_PHYSICAL_ADDRESS base = 0;
  auto *fvb = static_cast<EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *>(raw);
  ASSERT_EQ(fvb->GetPhysicalAddress(fvb, &base), EFI_SUCCESS);
  EXPECT_EQ(memory->StartingAddress, base);
  // The end address is that of the last byte: a volume of 0x200 bytes at 0x1000 ends at 0x11FF.
  EXPECT_EQ(memory->EndingAddress, base + bytes.size() - 1);
  EXPECT_EQ(ds->ProcessFirmwareVolume(nullptr, 0, &found), EFI_INVALID_PARAMETER);
}

// A platform's block device holding a volume that is not memory mapped, in blocks of its own.
struct PlatformBlocks {
  // The empty entries are those for setting attributes, the physical address, writing, erasing and
  // the parent handle. The core may not call them for this device, so the volume has to come
  // through GetBlockSize and Read.
  EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL protocol{GetAttributes, nullptr, nullptr, GetBlockSize,
                                               Read,          nullptr, nullptr, nullptr};
  // Static, because the functions get no state of their own: all devices of this type show the
  // same media, and a test changes it for all of them at once.
  static inline std::vector<uint8_t> media;
  static constexpr UINTN kBlock = 0x200;
  // The memory-mapped attribute is left out, which tells the core that there is no address to read
  // the volume from.
  static EFI_STATUS EFIAPI GetAttributes(CONST EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *, EFI_FVB_ATTRIBUTES_2 *a) {
    *a = EFI_FVB2_READ_STATUS | EFI_FVB2_READ_ENABLED_CAP;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI GetBlockSize(CONST EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *, EFI_LBA lba, UINTN *size,
                                        UINTN *count) {
    // The count is that of the blocks from lba to the end: with media of 0x400 bytes, lba 1 gives
    // 1 and lba 2 is refused.
    if (lba >= media.size() / kBlock) return EFI_INVALID_PARAMETER;
    *size = kBlock;
    *count = media.size() / kBlock - lba;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI Read(CONST EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *, EFI_LBA lba, UINTN offset, UINTN *n,
                                UINT8 *buffer) {
    // Block and offset make one position in the media: lba 1 with offset 0x10 is byte 0x210. The
    // range asked for has to lie within the media, and n goes back unchanged as a full read.
    std::memcpy(buffer, media.data() + lba * kBlock + offset, *n);
    return EFI_SUCCESS;
  }
};

TEST_F(FwVolTest, EveryBlockDeviceOfAVolumeGetsTheVolumeProtocol) {
  FvImageVolume v;
  v.blockSize = PlatformBlocks::kBlock;
  v.files.push_back(FvImageFile{kFileA, EFI_FV_FILETYPE_DRIVER, {kUi, kPe}});
  // The media has to be filled before the protocol is installed, since the core reads the volume
  // as soon as the device appears.
  PlatformBlocks::media = WriteFvImage(v);
  PlatformBlocks device;
  EFI_HANDLE handle = nullptr;
  ASSERT_EQ(bs->InstallProtocolInterface(&handle, G(kFvb), EFI_NATIVE_INTERFACE, &device.protocol), EFI_SUCCESS);
  // The volume protocol is on the same handle, without a call of ProcessFirmwareVolume: installing
  // the block protocol was enough.
  EFI_FIRMWARE_VOLUME2_PROTOCOL *fv = Fv2(handle);
  ASSERT_NE(fv, nullptr);
  PlatformBlocks::media.assign(PlatformBlocks::media.size(), 0);  // what was read is kept
  std::vector<uint8_t> out;
  EXPECT_EQ(Read(fv, kFileA, EFI_SECTION_PE32, 0, &out), EFI_SUCCESS);
  EXPECT_EQ(out, Bytes("MZ-image"));
  EFI_FV_FILETYPE type = EFI_FV_FILETYPE_ALL;
  EFI_GUID name{};
  // Starts with bits set, so the 0 expected below has to have been written by the call.
  EFI_FV_FILE_ATTRIBUTES attributes = 0xFF;
  UINTN size = 0;
  uint64_t key = 0;
  EXPECT_EQ(fv->GetNextFile(fv, &key, &type, &name, &attributes, &size), EFI_SUCCESS);
  EXPECT_EQ(attributes, 0u);  // not memory mapped

  // A damaged one gets no volume protocol, and the reason is reported.
  PlatformBlocks::media = WriteFvImage(v);
  PlatformBlocks::media[40] = 'X';
  PlatformBlocks other;
  EFI_HANDLE second = nullptr;
  // Installing the block protocol still succeeds, for the device itself is sound. The refusal
  // shows only in the missing volume protocol and the message.
  ASSERT_EQ(bs->InstallProtocolInterface(&second, G(kFvb), EFI_NATIVE_INTERFACE, &other.protocol), EFI_SUCCESS);
  void *raw = nullptr;
  EXPECT_EQ(bs->HandleProtocol(second, G(kFv2), &raw), EFI_UNSUPPORTED);
  EXPECT_TRUE(AnyErrorContains(core.Errors(), "volume on a block device: volume header has no \"_FVH\" signature"))
      << Joined(core.Errors());
}

// Does not use the fixture, whose SetUp has already started the firmware volumes without a HOB
// list.
TEST(FwVolHobs, TheVolumesOfFvHobsAreProcessedAtStart) {
  Clock clock;
  Memory memory;
  DxeCore core{memory, clock};
  FvImageVolume v;
  v.files.push_back(FvImageFile{kFileA, EFI_FV_FILETYPE_DRIVER, {kPe}});
  std::vector<uint8_t> good = WriteFvImage(v);
  std::vector<uint8_t> bad = good;
  // Offset 50 is the low byte of the 16-bit checksum. One changed bit there spoils the sum and
  // leaves the rest of the header valid.
  bad[50] ^= 1;  // the header checksum
  HobList hobs;
  hobs.AddFirmwareVolume(reinterpret_cast<uintptr_t>(good.data()), good.size());
  hobs.AddFirmwareVolume(reinterpret_cast<uintptr_t>(bad.data()), bad.size());
  // The HOBs carry addresses as numbers, and this function turns them back into the pointers they
  // were made from.
  core.StartFirmwareVolumes(hobs.Start(), [](uint64_t a) { return reinterpret_cast<const void *>(a); });
  std::vector<EFI_HANDLE> volumes = core.HandlesWith(kFv2);
  // The damaged volume is passed over and does not keep the good one from being installed.
  ASSERT_EQ(volumes.size(), 1u);
  void *raw = nullptr;
  ASSERT_EQ(core.BootServices()->HandleProtocol(volumes[0], G(kFv2), &raw), EFI_SUCCESS);
  auto *fv = static_cast<EFI_FIRMWARE_VOLUME2_PROTOCOL *>(raw);
  // A buffer of the test's own, larger than the 8 bytes expected, so there is no pool to free;
  // size comes back as the length used.
  char image[16] = {};
  void *buffer = image;
  UINTN size = sizeof image;
  UINT32 auth = 0;
  EXPECT_EQ(fv->ReadSection(fv, &kFileA, EFI_SECTION_PE32, 0, &buffer, &size, &auth), EFI_SUCCESS);
  EXPECT_EQ(std::string(image, size), "MZ-image");
  EXPECT_TRUE(AnyErrorContains(core.Errors(), "volume header checksum is wrong")) << Joined(core.Errors());
  EXPECT_TRUE(AnyErrorContains(core.Errors(), "FV HOB's volume at")) << Joined(core.Errors());
}

// ---------------------------------------------------------------------------------------------------------
// Damaged volumes: each refused with its message, leaving no handle behind.

struct Damage {
  const char *name;
  // Gets the written bytes and the layout, from which it takes the offsets of the files, so a
  // damage to a file does not depend on where the writer placed it.
  std::function<void(std::vector<uint8_t> &, const FvImageLayout &)> damage;
  const char *message;
};

// Stores the low byte first, as the volume's fields are, whatever the host's byte order: 40
// becomes 28 00 in hex. Both bytes must already exist, since nothing is appended.
void Put16(std::vector<uint8_t> &v, size_t at, uint16_t x) {
  v[at] = static_cast<uint8_t>(x);
  v[at + 1] = static_cast<uint8_t>(x >> 8);
}
void Put32(std::vector<uint8_t> &v, size_t at, uint32_t x) {
  for (int i = 0; i < 4; ++i) v[at + i] = static_cast<uint8_t>(x >> (8 * i));
}

class DamagedVolumes : public FwVolTest, public ::testing::WithParamInterface<Damage> {};

TEST_P(DamagedVolumes, AreRefusedWithTheirMessage) {
  FvImageVolume v;
  // The name brings an extended header into the volume, which the three damages to that header
  // need.
  v.name = kVolumeName;
  v.files.push_back(FvImageFile{kFileA, EFI_FV_FILETYPE_DRIVER, {kPe, kUi}});
  FvImageFile b{kFileB, EFI_FV_FILETYPE_DRIVER, {kRaw1}};
  // Gives the second file a computed data checksum, while the first keeps the fixed one, so both
  // kinds can be damaged.
  b.checksum = true;
  v.files.push_back(b);
  FvImageLayout layout;
  std::vector<uint8_t> bytes = WriteFvImage(v, &layout);
  GetParam().damage(bytes, layout);
  EFI_HANDLE handle = Process(bytes, EFI_VOLUME_CORRUPTED);
  // The phone's firmware leaves a handle with a block protocol over the caller's buffer when the header still
  // describes its blocks, although it answers EFI_VOLUME_CORRUPTED: a fault, since the caller frees the
  // buffer after the refusal. Here a refusal leaves nothing.
  EXPECT_EQ(handle, nullptr);
  EXPECT_TRUE(core.HandlesWith(kFvb).empty());
  EXPECT_TRUE(core.HandlesWith(kDevicePath).empty());
  // Exactly one message: the first check that fails ends the processing, so each damage has to get
  // past all checks made before its own.
  EXPECT_EQ(core.Errors().size(), 1u) << Joined(core.Errors());
  EXPECT_TRUE(AnyErrorContains(core.Errors(), GetParam().message)) << Joined(core.Errors());
}

// Offsets in the first file: its header, then the PE32 section (4 + 8 bytes), then the UI section.
constexpr size_t kFileData = 24;
// The PE32 section's 12 bytes are already a multiple of 4, so no padding follows. In the section
// stream this place is 0xc, the offset the messages give.
constexpr size_t kUiSection = kFileData + 12;

// Damages to fields under a header checksum compute it anew, or the checksum check would answer
// first; the extended header is outside that sum. Offsets 48 to 60 are header length, checksum,
// extended header offset, revision and block map. For Misaligned, the first file is at 0x60, so
// its data is at 0x78, or 120, and leaves 8 when divided by 16.
INSTANTIATE_TEST_SUITE_P(
    FwVol, DamagedVolumes,
    ::testing::Values(
        Damage{"Short", [](auto &v, auto &) { v.resize(60); }, "shorter than a volume header"},
        Damage{"Signature", [](auto &v, auto &) { v[41] = 'G'; }, "no \"_FVH\" signature"},
        Damage{"Revision", [](auto &v, auto &) { v[55] = 1; FixFvHeaderChecksum(v); }, "revision 1 is not 2"},
        Damage{"FileSystem", [](auto &v, auto &) { v[16] ^= 0xFF; FixFvHeaderChecksum(v); },
               "is not a firmware file system"},
        Damage{"Checksum", [](auto &v, auto &) { v[50] ^= 0x01; }, "volume header checksum is wrong"},
        Damage{"LengthBeyondBuffer", [](auto &v, auto &) { v.erase(v.end() - 8, v.end()); }, "exceeds the"},
        Damage{"HeaderLength", [](auto &v, auto &) { Put16(v, 48, 70); FixFvHeaderChecksum(v); },
               "volume header length 70 does not fit"},
        Damage{"BlockMapShort", [](auto &v, auto &) { Put32(v, 56, 0); FixFvHeaderChecksum(v); },
               "volume block map entry 0 has 0 blocks"},
        Damage{"BlockMapCoverage", [](auto &v, auto &) { Put32(v, 60, 0x800); FixFvHeaderChecksum(v); },
               "volume block map covers"},
        Damage{"ExtHeaderOffset", [](auto &v, auto &) { Put16(v, 52, 0x30); FixFvHeaderChecksum(v); },
               "extended header offset 0x30 lies outside"},
        Damage{"ExtHeaderSize", [](auto &v, auto &) { Put32(v, 72 + 16, 0x7FFFFFFF); },
               "extended header size 2147483647 does not fit"},
        Damage{"ExtEntry", [](auto &v, auto &) { Put32(v, 72 + 16, 24); Put16(v, 92, 40); },
               "extended header entry of 40 bytes"},
        Damage{"FileHeaderChecksum", [](auto &v, auto &l) { v[l.files[0] + 18] = 0x09; }, "header checksum is wrong"},
        Damage{"FileSize", [](auto &v, auto &l) { v[l.files[1] + 22] = 0x40; FixFvFileHeaderChecksum(v, l.files[1]); },
               "does not fit its header and the volume"},
        Damage{"FileSizeBelowHeader",
               [](auto &v, auto &l) { Put32(v, l.files[1] + 20, 0x07000010); FixFvFileHeaderChecksum(v, l.files[1]); },
               "size 0x10 does not fit its header"},
        Damage{"DataChecksum", [](auto &v, auto &l) { v[l.files[1] + 24 + 4] ^= 0x20; }, "data checksum is wrong"},
        Damage{"FixedChecksum", [](auto &v, auto &l) { v[l.files[0] + 17] = 0x55; },
               "data checksum 0x55 is not the fixed 0xaa"},
        Damage{"LargeFileInFfs2", [](auto &v, auto &l) { v[l.files[0] + 19] |= 0x01; FixFvFileHeaderChecksum(v, l.files[0]); },
               "a large file in a volume of the FFS 2 file system"},
        Damage{"Misaligned", [](auto &v, auto &l) { v[l.files[0] + 19] |= 0x08; FixFvFileHeaderChecksum(v, l.files[0]); },
               "is not aligned to the 16 bytes it asks for"},
        Damage{"DuplicateName",
               [](auto &v, auto &l) {
                 // The name is the first field of a file header. The header checksum covers it, so
                 // it is computed again to reach the check for equal names. The first file is at
                 // 0x60 because the 72-byte volume header and 20 bytes of extended header end at
                 // 92, and files start at multiples of 8.
                 std::memcpy(&v[l.files[1]], &kFileA, sizeof kFileA);
                 FixFvFileHeaderChecksum(v, l.files[1]);
               },
               "its name A1A1A1A1-0001-0001-0101-010101010101 is that of the file at 0x60"},
        Damage{"NoState", [](auto &v, auto &l) { v[l.files[0] + 23] = 0; }, "no state bit is set"}),
    [](const auto &info) { return std::string(info.param.name); });

// The volumes here are accepted: their file carries the fixed data checksum, so damage inside its
// contents is not noticed until the sections are walked by a read.
TEST_F(FwVolTest, DamagedSectionsAreRefusedWhenRead) {
  struct Case {
    const char *name;
    std::function<void(std::vector<uint8_t> &, size_t file)> damage;
    const char *message;
  };
  // The undamaged stream is 12 + 26 = 38 bytes, so a size of 0x40, or 64, runs past it, and 2 is
  // less than the 4-byte header. LargeHeaderCut sets the size to all ones, so the first characters
  // of the text are taken as the 32-bit size. UiWithoutNull hits the terminator, which follows 10
  // characters of 2 bytes each.
  const Case cases[] = {
      {"SizeBeyondFile", [](auto &v, size_t f) { v[f + kFileData] = 0x40; },
       "file A1A1A1A1-0001-0001-0101-010101010101: section at 0x0: size 0x40 does not fit"},
      {"SizeBelowHeader", [](auto &v, size_t f) { v[f + kFileData] = 2; }, "section at 0x0: size 0x2 does not fit"},
      {"LargeHeaderCut", [](auto &v, size_t f) { Put32(v, f + kUiSection, 0x15FFFFFF); }, "section at 0xc: size"},
      {"UiWithoutNull", [](auto &v, size_t f) { v[f + kUiSection + 4 + 20] = 'x'; },
       "user-interface section is not a null-terminated UTF-16 string"},
      {"GuidedDataOffset", [](auto &v, size_t f) { Put16(v, f + kUiSection + 20, 0x200); },
       "GUID-defined section's data offset 512 lies outside the section"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The core is shared by all cases, so an older message could otherwise satisfy the check of a
    // later case.
    core.ClearErrors();
    FvImageVolume v;
    FvImageSection guided = FvImageSection::Guided(kUnknownGuid, 0, {FvImageSection::Ui(u"inner-name")});
    // Only this case needs a GUID-defined section in second place, so that 20 bytes after its
    // start is the data offset field. With the others a user-interface section is there.
    const bool guidedCase = std::string(c.name) == "GuidedDataOffset";
    v.files.push_back(FvImageFile{kFileA, EFI_FV_FILETYPE_DRIVER, {kPe, guidedCase ? guided : kUi}});
    FvImageLayout layout;
    std::vector<uint8_t> bytes = WriteFvImage(v, &layout);
    c.damage(bytes, layout.files[0]);
    EFI_FIRMWARE_VOLUME2_PROTOCOL *fv = Fv2(Process(bytes));
    ASSERT_NE(fv, nullptr);
    std::vector<uint8_t> out;
    // The same section type serves all cases, because it comes second: the walk has to pass the
    // PE32 section first and so meets damage in either one.
    EXPECT_EQ(Read(fv, kFileA, EFI_SECTION_USER_INTERFACE, 0, &out), EFI_VOLUME_CORRUPTED);
    EXPECT_TRUE(AnyErrorContains(core.Errors(), c.message)) << Joined(core.Errors());
  }
}

}  // namespace
}  // namespace korsim
