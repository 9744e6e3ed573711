// The Boardmark image on the simulated phone, driven through HwIdProtocol as the boot drivers and factory tools
// use it: its entry on strapped, unstrapped and broken boards, the descriptors it registers, records that last
// from one boot to the next, and the HWID client that other images link.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <Protocol/HwId.h>

#include "BoardmarkTesting.h"
#include "Gpio.h"
#include "TagvaultFixture.h"

namespace korsim {
namespace {

using testing::Text;
using testing::UtagPhone;

// The images the utag store needs. Tests that must break something before Boardmark's entry start
// with these alone and run Boardmark themselves.
const std::vector<std::string> kStore = {"Partwright", "Tagvault"};

// Takes the list by value, so kStore stays unchanged. The image goes last, behind the store it
// registers its descriptors with.
std::vector<std::string> With(std::vector<std::string> images, const std::string &image) {
  images.push_back(image);
  return images;
}

// A bare phone with both straps replaced, for boards other than the built-in (K, H).
Profile Strapped(char product, char hardware) {
  Profile profile = testing::BarePhone();
  GpioOf(profile).straps = {StrapForLetter(84, product), StrapForLetter(85, hardware)};
  return profile;
}

// Null when the protocol is not installed, which one of the tests below relies on.
HwIdProtocol *HwId(UtagPhone &phone) { return static_cast<HwIdProtocol *>(phone.phone().Locate(gHwIdProtocolGuid)); }

// The serial output from the first line of the entry on.
std::string EntryMessages(UtagPhone &phone, const char *first = "HWID GPIO") {
  // Takes the messages out: a later NewMessages returns just what was printed since, which lets
  // tests check that a call prints nothing.
  std::string all = phone.NewMessages();
  size_t at = all.find(first);
  // Without the expected first line the whole text is returned, so that a failed comparison shows
  // what was printed instead.
  return at == std::string::npos ? all : all.substr(at);
}

TEST(BoardmarkTest, TheEntryDecodesTheBuiltInBoardAndAnswersForIt) {
  UtagPhone phone(testing::BarePhone(), nullptr, With(kStore, "Boardmark"));
  EXPECT_EQ(EntryMessages(phone), "HWID GPIO 84:85 \nkorvalin_id_init, Start \nproduct ID = K, hardware ID = H \n");
  HwIdProtocol *hwid = HwId(phone);
  ASSERT_NE(hwid, nullptr);
  EXPECT_EQ(hwid->Revision, HW_ID_PROTOCOL_REVISION);
  // Views the protocol as an array of pointers. The step of one pointer passes Revision together
  // with its padding, and the 16 functions follow.
  const VOID *const *slots = reinterpret_cast<const VOID *const *>(hwid) + 1;
  for (size_t slot = 0; slot < 16; slot++) EXPECT_NE(slots[slot], nullptr) << "slot " << slot + 1;

  EXPECT_EQ(hwid->GetProductId(), 'K');
  EXPECT_EQ(hwid->GetHardwareId(), 'H');
  EXPECT_STREQ(hwid->target_product_name(), "kestra");
  EXPECT_STREQ(hwid->GetHwRevName(), "PVT");
  EXPECT_EQ(hwid->GetHwRevNumber(), 0xC000u);
  EXPECT_EQ(hwid->target_radio(), 1);
  EXPECT_STREQ(hwid->GetRadioOverride(), "US") << "the built-in phone's utag \"radio\" of space \"hw\"";
  EXPECT_FALSE(hwid->IsValidRadioId(0));
  EXPECT_TRUE(hwid->IsValidRadioId(255));
  // A writable array, because a valid name is converted to upper case in place.
  CHAR8 name[] = "evt1";
  EXPECT_TRUE(hwid->IsValidHwRevName(name));
  EXPECT_STREQ(name, "EVT1");
  EXPECT_FALSE(hwid->IsValidProductName("sixteen chars!!!"));
  // Product and hwid are the key of the lookup; the read fills in the radio, the revision and the
  // product name, as the formatted text below shows.
  HwIdRecord record{};
  record.product = 'E';
  record.hwid = 'C';
  ASSERT_EQ(hwid->ReadHwId(&record, HWID_FLAG_PROGRAMMABLE | HWID_FLAG_PRELOADED), 0);
  CHAR8 text[HWID_RECORD_TEXT_SIZE];
  // The first text separates the fields and the second ends the record.
  ASSERT_EQ(hwid->FormatHwIdRecord(&record, text, Text(","), Text(";")), 0);
  EXPECT_STREQ(text, "E,C,1,EVT3,sarni;");
  // Normalizing also works in place: it raises the case and drops the trailing x, which is no part
  // of a revision name.
  CHAR8 rev[] = "pvt2bdx";
  hwid->NormalizeHwRevName(rev);
  EXPECT_STREQ(rev, "PVT2BD");
  // Every lookup above found its exact record, so no fallback was reported.
  EXPECT_EQ(phone.NewMessages(), "");
}

TEST(BoardmarkTest, TheEntryRegistersTheOverrideAndGroupDescriptors) {
  UtagPhone phone(testing::BarePhone(), nullptr, With(kStore, "Boardmark"));
  std::vector<std::pair<std::string, std::string>> expected = {
      {"hwrev", "Hardware revision override\n(e.g. P1B, EVT, DVT2BD, PVT)"},
      {"radio", "Device RF id override (1 to 255)\n(the radio ids are listed on the hardware team's radio id page)"},
      {"product", "Product name override\n(treating one product as if it is another)"},
  };
  // One utag for each letter a strap can decode to, A to P. With the three overrides that makes 19
  // descriptors.
  for (char letter = 'A'; letter <= 'P'; letter++) expected.push_back({std::string("hwid_") + letter, "Programmable HWIDs"});
  for (const auto &[name, description] : expected) {
    const CHAR8 *text = nullptr;
    ASSERT_EQ(phone.utags()->GetUtagDescription(&text, 0, name.c_str()), EFI_SUCCESS);
    ASSERT_NE(text, nullptr) << name;
    EXPECT_EQ(std::string(text), description) << name;
  }
  UINT64 stored = 0;
  EXPECT_EQ(phone.utags()->SetUtagString(&stored, 0, "hwrev", "dvt2bd"), EFI_SUCCESS);
  // Six characters and the terminating NUL.
  EXPECT_EQ(stored, 7u);
  // The override takes effect at once, ahead of the PVT of the board's own record and without
  // another boot.
  EXPECT_STREQ(HwId(phone)->GetHwRevName(), "DVT2BD");
  // A value the validator refuses is not an error of the call: the status is still success, and
  // the stored size of 0 is what tells the caller. 256 is one above the range of radio ids.
  EXPECT_EQ(phone.utags()->SetUtagString(&stored, 0, "radio", "256"), EFI_SUCCESS);
  EXPECT_EQ(stored, 0u);
}

TEST(BoardmarkTest, ProgrammedRecordsAreThereAtTheNextBoot) {
  std::vector<uint8_t> lu0;
  {
    // The first phone lives in its own block and is gone before the second starts; the copy of LU0
    // is declared outside and carries the record over.
    UtagPhone phone(testing::BarePhone(), nullptr, With(kStore, "Boardmark"));
    // (K, P) has no preloaded record, so any exact match at the next boot must come from this one.
    HwIdRecord record{'K', 'P', 2, "dvt2", "kestra"};
    ASSERT_EQ(HwId(phone)->WriteHwId(&record), 0);
    lu0 = phone.Lu0Copy();
  }
  UtagPhone phone(Strapped('K', 'P'), &lu0, With(kStore, "Boardmark"));
  EXPECT_EQ(EntryMessages(phone), "HWID GPIO 84:85 \nkorvalin_id_init, Start \nproduct ID = K, hardware ID = P \n");
  HwIdProtocol *hwid = HwId(phone);
  EXPECT_STREQ(hwid->target_product_name(), "kestra");
  // The record was written as "dvt2"; names come back in upper case.
  EXPECT_STREQ(hwid->GetHwRevName(), "DVT2");
  EXPECT_EQ(hwid->target_radio(), 2);
  EXPECT_EQ(phone.NewMessages(), "") << "the exact record, no fallback";
  // A record is deleted by its two letters; the radio and the names can stay empty.
  HwIdRecord key{'K', 'P', 0, "", ""};
  ASSERT_EQ(hwid->DeleteHwId(&key), 0);
  // The delete counts immediately: the same question now falls back to (K, H), and the message
  // shows it.
  EXPECT_STREQ(hwid->GetHwRevName(), "PVT");
  EXPECT_EQ(phone.NewMessages(),
            "target_hwrev_name: Failed to find exactly matching HWID (K, P), using the known latest (K, H) for kestra "
            "PVT\n");
  // Clearing succeeds even though the record this test wrote is already deleted.
  EXPECT_EQ(hwid->ClearProgrammableHwIds(), 0);
}

// This image takes the entry's branch for a GPIO word of 0. It does not call korvalin_id_init, so
// the letters keep their initial (A, A), which is a real record of the table: an unstrapped board
// has an identity, unlike one whose straps could not be read.
TEST(BoardmarkTest, ABoardWithoutStrapsIsTheDefaultAA) {
  UtagPhone phone(testing::BarePhone(), nullptr, With(kStore, "BoardmarkNoStraps"));
  EXPECT_EQ(EntryMessages(phone, "WARNING"), "WARNING: PcdKorHwIDGpios is not defined, using default IDs (A, A)");
  EXPECT_TRUE(PhoneTlmmGpio(phone.phone())->Calls().empty()) << "no GPIO is touched";
  HwIdProtocol *hwid = HwId(phone);
  EXPECT_EQ(hwid->GetProductId(), 'A');
  EXPECT_EQ(hwid->GetHardwareId(), 'A');
  EXPECT_STREQ(hwid->target_product_name(), "tovra");
  EXPECT_EQ(hwid->GetHwRevNumber(), 0xA100u);
  EXPECT_EQ(hwid->target_radio(), 1);
}

// Without GPIO readings the identity is unknown: the letters are 0 and the answers empty (no made-up ('B', 'B')).
void ExpectUnknownIdentity(UtagPhone &phone) {
  // The letter 0 matches no record and has no known latest to fall back to, unlike (K, P), so the
  // answers are empty or 0.
  HwIdProtocol *hwid = HwId(phone);
  ASSERT_NE(hwid, nullptr);
  EXPECT_EQ(hwid->GetProductId(), 0);
  EXPECT_EQ(hwid->GetHardwareId(), 0);
  EXPECT_STREQ(hwid->target_product_name(), "");
  EXPECT_EQ(hwid->GetHwRevNumber(), 0u);
  EXPECT_EQ(hwid->target_radio(), 0);
  // A factory override still names the device.
  UINT64 stored = 0;
  // The product override is used in place of the strapped identity, so it needs no letters.
  ASSERT_EQ(phone.utags()->SetUtagString(&stored, 0, "product", "kestra"), EFI_SUCCESS);
  EXPECT_STREQ(hwid->target_product_name(), "kestra");
}

TEST(BoardmarkTest, WithoutTheTlmmProtocolTheIdentityIsUnknown) {
  Profile profile = testing::BarePhone();
  GpioOf(profile).tlmm = false;
  UtagPhone phone(profile, nullptr, With(kStore, "Boardmark"));
  std::string messages = EntryMessages(phone);
  // Line numbers are masked, so that edits to the decoder do not break the comparison.
  EXPECT_TRUE(testing::StartsWith(testing::WithoutLineNumbers(messages),
                                  "HWID GPIO 84:85 \nkorvalin_id_init, Start \nLocate TLMM protocol failed!\n"
                                  "Err: line:N decoder_decode() \n"))
      << messages;
  // The first and the last match are the same, so there is one message for two decoded pins: the
  // failed lookup is remembered and not repeated.
  EXPECT_EQ(messages.find("Locate TLMM"), messages.rfind("Locate TLMM")) << "looked up once";
  EXPECT_NE(messages.find("korvalin_id_init: product ID GPIO 84 could not be read, the product ID is unknown\n"),
            std::string::npos);
  EXPECT_NE(messages.find("korvalin_id_init: hardware ID GPIO 85 could not be read, the hardware ID is unknown\n"
                          "product ID = ?, hardware ID = ? \n"),
            std::string::npos)
      << messages;
  ExpectUnknownIdentity(phone);
}

// Here the protocol exists and the pins can be driven, but no level can be sampled. A failed read
// counts as low, and all-low reads would decode to B; the failure flag is what keeps that letter
// from being stored.
TEST(BoardmarkTest, WhenEveryReadFailsTheIdentityIsUnknown) {
  // Boardmark is left out of the list because the failure must be in place before its entry
  // decodes the straps.
  UtagPhone phone(testing::BarePhone(), nullptr, kStore);
  PhoneTlmmGpio(phone.phone())->failWith = [](const TlmmCall &call) {
    return call.op == TlmmOp::In ? EFI_DEVICE_ERROR : EFI_SUCCESS;
  };
  // Starts as an error, so the success expected below must have come from the entry. RunImage's
  // own result tells whether the image ran, and this one what its entry returned.
  EFI_STATUS entry = EFI_LOAD_ERROR;
  ASSERT_EQ(phone.phone().RunImage("Boardmark", &entry), EFI_SUCCESS);
  EXPECT_EQ(entry, EFI_SUCCESS);
  std::string messages = EntryMessages(phone);
  EXPECT_NE(messages.find("Gpio in Failed!\nErr: line:"), std::string::npos) << messages;
  EXPECT_NE(messages.find("product ID = ?, hardware ID = ? \n"), std::string::npos) << messages;
  ExpectUnknownIdentity(phone);
}

// ---- An entry that cannot install its protocol ----

decltype(EFI_BOOT_SERVICES::InstallProtocolInterface) gInstall = nullptr;

// Refuses the one protocol and passes any other on to the saved function. The boot services table
// holds a plain function pointer, which cannot carry state, so the original is kept in gInstall
// and must be saved before this function is put in the table.
EFI_STATUS EFIAPI RefuseHwId(EFI_HANDLE *handle, EFI_GUID *protocol, EFI_INTERFACE_TYPE type, VOID *interface) {
  if (std::memcmp(protocol, &gHwIdProtocolGuid, sizeof(EFI_GUID)) == 0) return EFI_OUT_OF_RESOURCES;
  return gInstall(handle, protocol, type, interface);
}

TEST(BoardmarkTest, AnEntryThatCannotInstallItsProtocolStaysLoadedForItsValidators) {
  UtagPhone phone(testing::BarePhone(), nullptr, kStore);
  EFI_BOOT_SERVICES *bs = phone.phone().core().BootServices();
  gInstall = bs->InstallProtocolInterface;
  bs->InstallProtocolInterface = RefuseHwId;
  EFI_STATUS entry = EFI_LOAD_ERROR;
  ASSERT_EQ(phone.phone().RunImage("Boardmark", &entry), EFI_SUCCESS);
  // Put back at once, so that the rest of the test runs on the normal boot services.
  bs->InstallProtocolInterface = gInstall;
  EXPECT_EQ(entry, EFI_SUCCESS) << "an error would unload the image under its registered validators";
  EXPECT_EQ(HwId(phone), nullptr);
  std::string messages = phone.NewMessages();
  EXPECT_NE(messages.find("BoardmarkEntry: HwIdProtocol not installed (Out of Resources); the utag descriptors stay "
                          "registered\n"),
            std::string::npos)
      << messages;
  // The store still calls into the image.
  UINT64 stored = 0;
  // These writes run validators inside the image. If it had been unloaded, the store would call
  // into freed memory.
  ASSERT_EQ(phone.utags()->SetUtagString(&stored, 0, "product", "kestra"), EFI_SUCCESS);
  EXPECT_EQ(stored, 7u);
  ASSERT_EQ(phone.utags()->SetUtagString(&stored, 0, "radio", "0"), EFI_SUCCESS);
  // The validator's refusal shows that it really ran: radio ids begin at 1.
  EXPECT_EQ(stored, 0u);
  ASSERT_EQ(phone.utags()->SetUtagString(&stored, 0, "hwid_K", "K A 1 EVT1 kestra\n"), EFI_SUCCESS);
  // The line has 18 characters with its newline, and the NUL makes 19.
  EXPECT_EQ(stored, 19u);
}

// ---- The HWID client ----

TEST(BoardmarkTest, TheClientLibraryAsksThroughTheProtocol) {
  // HwIdProbe links the client library and comes after Boardmark, whose protocol the library looks
  // up.
  UtagPhone phone(testing::BarePhone(), nullptr, {"Partwright", "Tagvault", "Boardmark", "HwIdProbe"});
  EXPECT_NE(phone.NewMessages().find("HwIdProbe: product kestra, revision 0xC000 (PVT), radio 1, radio override US\n"),
            std::string::npos);
}

TEST(BoardmarkDeathTest, AnImageLinkingTheClientStopsWhenTheProtocolIsMissing) {
  // The statement runs in a child process, since powering off ends the program. The phone's serial
  // output is echoed to stderr because that is the stream the pattern is matched against.
  EXPECT_EXIT(
      {
        UtagPhone phone(testing::BarePhone(), nullptr, kStore);
        phone.phone().platform().SetEcho(stderr);
        phone.phone().RunImage("HwIdProbe");
      },
      ::testing::ExitedWithCode(kExitPoweredOff),
      "Failed to locate Korvalin hwid protocol!\n\nASSERT_EFI_ERROR \\(Status = Not Found\\)\nASSERT "
      "[^\n]*HwIdProbeAutoGen.cpp \\+[0-9]+: !EFI_ERROR \\(Status\\)\n.*korsim: powered off: ASSERT ");
}

// The lookup succeeds here but yields a null interface, so the check of the status passes and a
// second assertion, on the pointer itself, has to stop the image. The power-off line names that
// assertion and reaches stderr without the echo.
TEST(BoardmarkDeathTest, AnImageLinkingTheClientStopsWhenTheProtocolHasNoInterface) {
  EXPECT_EXIT(
      {
        UtagPhone phone(testing::BarePhone(), nullptr, kStore);
        EFI_HANDLE handle = nullptr;
        phone.phone().core().BootServices()->InstallProtocolInterface(&handle, &gHwIdProtocolGuid,
                                                                      EFI_NATIVE_INTERFACE, nullptr);
        phone.phone().RunImage("HwIdProbe");
      },
      ::testing::ExitedWithCode(kExitPoweredOff), "korsim: powered off: ASSERT HwIdLib \\+[0-9]+: gHwIdProt");
}

}  // namespace
}  // namespace korsim
