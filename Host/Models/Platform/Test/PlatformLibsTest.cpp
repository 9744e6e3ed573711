// The platform's library registry and libraries, reached exactly as an image reaches them: find the GUID HOB,
// read the interface address, read a slot word, cast it and call it. Also the information block and the
// status-code recorder.
#include <gtest/gtest.h>

#include <PlatformLibs.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace korsim {
namespace {

using LoadLibraryFn = EFI_STATUS(EFIAPI *)(CONST CHAR8 *Name, UINT32 Version, VOID **Interface);
using GetMemRegionInfoByNameFn = EFI_STATUS(EFIAPI *)(CHAR8 *Name, HostMemRegionInfo *Region);
using GetConfigStringFn = EFI_STATUS(EFIAPI *)(CHAR8 *Key, CHAR8 *Value, UINTN *Size);
using GetConfigValueFn = EFI_STATUS(EFIAPI *)(CHAR8 *Key, UINT32 *Value);
using GetConfigValue64Fn = EFI_STATUS(EFIAPI *)(CHAR8 *Key, UINT64 *Value);
using SerialWriteFn = UINTN(EFIAPI *)(UINT8 *Buffer, UINTN Count);
using SerialVoidFn = UINTN(EFIAPI *)(void);
using SerialControlFn = UINTN(EFIAPI *)(UINTN Code, UINTN Value);

// The word is copied out with memcpy, so the address need not be aligned and the table may hold
// any type. Offsets count bytes: 56 reads bytes 56 to 63.
uint64_t WordAt(const void *table, size_t byteOffset) {
  uint64_t word;
  std::memcpy(&word, static_cast<const uint8_t *>(table) + byteOffset, sizeof word);
  return word;
}

// Slots are eight bytes wide, so slot 2 is the word at byte 16. Nothing checks Fn against the
// function stored there: each caller must pair the slot number with the matching signature from
// the list above.
template <typename Fn>
Fn Slot(const void *table, size_t slot) {
  return reinterpret_cast<Fn>(WordAt(table, 8 * slot));
}

// The first data word of the first GUID HOB with this GUID, or 0 when there is none.
uint64_t GuidHobWord(HobList &list, const EFI_GUID &guid) {
  // The walk follows each HOB's own length, so it relies on the list being closed by an
  // end-of-list HOB even when nothing was published.
  EFI_PEI_HOB_POINTERS hob;
  hob.Raw = static_cast<uint8_t *>(list.Start());
  while (!END_OF_HOB_LIST(hob)) {
    if (GET_HOB_TYPE(hob) == EFI_HOB_TYPE_GUID_EXTENSION &&
        std::memcmp(&hob.Guid->Name, &guid, sizeof(EFI_GUID)) == 0) {
      // A failed EXPECT does not leave the function, so the word below is read either way; the
      // check only makes a short HOB show up as a failure.
      EXPECT_GE(GET_GUID_HOB_DATA_SIZE(hob), 8u);
      return WordAt(GET_GUID_HOB_DATA(hob), 0);
    }
    hob.Raw = static_cast<uint8_t *>(GET_NEXT_HOB(hob));
  }
  return 0;
}

// The slots take no instance argument, so the fixture makes its own PlatformLibs the current one
// before each test. A test sets its options, then calls Publish, and only then Registry, Load or
// Library, since these find the registry through the HOB list.
class PlatformLibsTest : public ::testing::Test {
 protected:
  void SetUp() override { libs_.MakeCurrent(); }

  // Publishes into a fresh list and loads a library through the registry the way an image does.
  void Publish() { libs_.Publish(hobs_); }
  // With no registry HOB the word is 0, which becomes a null pointer here; Load checks for it.
  const void *Registry() { return reinterpret_cast<const void *>(GuidHobWord(hobs_, kLibRegistryHobGuid)); }
  EFI_STATUS Load(const char *name, UINT32 version, VOID **interface) {
    const void *registry = Registry();
    EXPECT_NE(registry, nullptr);
    // ASSERT_NE cannot be used in a function that returns a value, so the null case has to return
    // by hand before the slot is read.
    if (registry == nullptr) return EFI_NOT_READY;
    return Slot<LoadLibraryFn>(registry, 2)(name, version, interface);
  }
  // Asks for version 0, the version the registry answers. A failure is reported but still returns,
  // so callers follow up with ASSERT_NE before they read a slot.
  const void *Library(const char *name) {
    // Starting from null makes a load that succeeds without filling the interface visible.
    VOID *interface = nullptr;
    EXPECT_EQ(Load(name, 0, &interface), EFI_SUCCESS);
    EXPECT_NE(interface, nullptr);
    return interface;
  }

  PlatformLibs libs_;
  HobList hobs_;
};

// ---- The registry ----

TEST_F(PlatformLibsTest, RegistryTableHasOnlyLoadLibrary) {
  Publish();
  const void *registry = Registry();
  ASSERT_NE(registry, nullptr);
  EXPECT_EQ(WordAt(registry, 0), 0u);
  // Byte offsets 8, 16 and 24 are slots 1, 2 and 3. Only slot 2 may be filled, so an image that
  // calls another slot would jump to address 0.
  EXPECT_EQ(WordAt(registry, 8), 0u);
  EXPECT_NE(WordAt(registry, 16), 0u);
  EXPECT_EQ(WordAt(registry, 24), 0u);
}

TEST_F(PlatformLibsTest, LoadLibraryHandsOutTheTwoLibrariesAtVersionZero) {
  // A library set as missing still answers EFI_SUCCESS but leaves the interface pointer alone,
  // which is what the last case below expects.
  libs_.SetLibraryMissing("SerialPort Lib");
  Publish();
  // A value that is neither null nor a table's address, so a call that wrote even a null into the
  // interface would be noticed.
  VOID *const untouched = reinterpret_cast<VOID *>(uintptr_t{0x5A5A5A5A});
  struct Case {
    const char *name;
    UINT32 version;
    EFI_STATUS status;
    bool filled;
  };
  // Names match with their exact case and only at version 0: "uefi config lib" and version 1 of
  // the right name are both not found.
  for (Case c : {Case{"UEFI Config Lib", 0, EFI_SUCCESS, true}, Case{"UEFI Config Lib", 1, EFI_NOT_FOUND, false},
                 Case{"uefi config lib", 0, EFI_NOT_FOUND, false}, Case{"Other Lib", 0, EFI_NOT_FOUND, false},
                 Case{"SerialPort Lib", 0, EFI_SUCCESS, false}}) {
    VOID *interface = untouched;
    EXPECT_EQ(Load(c.name, c.version, &interface), c.status) << c.name << " " << c.version;
    if (c.filled) {
      EXPECT_EQ(interface, libs_.ConfigInterface()) << c.name;
    } else {
      EXPECT_EQ(interface, untouched) << c.name << " " << c.version;
    }
  }
  // This call has no name to record, so it must not add to the requests checked below.
  EXPECT_EQ(Load(nullptr, 0, nullptr), EFI_INVALID_PARAMETER);
  // Requests are kept in call order, repeats and failed ones included: five cases give five
  // entries, with "UEFI Config Lib" twice.
  EXPECT_EQ(libs_.LibraryRequests(), (std::vector<std::string>{"UEFI Config Lib", "UEFI Config Lib",
                                                                "uefi config lib", "Other Lib", "SerialPort Lib"}));
}

TEST_F(PlatformLibsTest, PublishHonoursTheOptions) {
  struct Case {
    bool registry;
    bool infoBlock;
  };
  // Each round uses a new instance and a new list, so a HOB from an earlier round cannot be found
  // in a later one. An option that is off must leave no HOB, which GuidHobWord reports as 0.
  for (Case c : {Case{true, true}, Case{false, true}, Case{true, false}, Case{false, false}}) {
    PlatformLibs libs;
    HobList list;
    libs.SetRegistryPresent(c.registry);
    libs.SetInfoBlockPresent(c.infoBlock);
    libs.Publish(list);
    EXPECT_EQ(GuidHobWord(list, kLibRegistryHobGuid), c.registry ? reinterpret_cast<uint64_t>(libs.RegistryInterface()) : 0u);
    EXPECT_EQ(GuidHobWord(list, kUefiInfoBlockHobGuid), c.infoBlock ? reinterpret_cast<uint64_t>(libs.InfoBlock()) : 0u);
  }
}

// The function pointers are fetched while an instance is current and called after it is destroyed.
// It uses TEST rather than the fixture, whose own instance would be current.
TEST(PlatformLibsNoInstance, SlotsAnswerNotReadyOrNothing) {
  LoadLibraryFn load;
  GetConfigValueFn value;
  SerialWriteFn write;
  {
    PlatformLibs libs;
    libs.MakeCurrent();
    load = Slot<LoadLibraryFn>(libs.RegistryInterface(), 2);
    value = Slot<GetConfigValueFn>(libs.ConfigInterface(), 3);
    write = Slot<SerialWriteFn>(libs.SerialInterface(), 2);
  }
  // The preset values show that a refused call writes nothing: interface stays null and v stays 7.
  // The serial write has no status to return, so it answers 0 bytes written.
  VOID *interface = nullptr;
  UINT32 v = 7;
  UINT8 text[] = "x";
  char key[] = "EnablePXE";
  EXPECT_EQ(load("UEFI Config Lib", 0, &interface), EFI_NOT_READY);
  EXPECT_EQ(interface, nullptr);
  EXPECT_EQ(value(key, &v), EFI_NOT_READY);
  EXPECT_EQ(v, 7u);
  EXPECT_EQ(write(text, 1), 0u);
}

// ---- "UEFI Config Lib" ----

TEST_F(PlatformLibsTest, ConfigTableSlots) {
  Publish();
  const void *config = Library("UEFI Config Lib");
  ASSERT_NE(config, nullptr);
  EXPECT_EQ(WordAt(config, 0), 0u);
  // Later tests call these as memory region (1), string (2), 32-bit value (3) and 64-bit value
  // (4).
  for (size_t slot = 1; slot <= 4; slot++) EXPECT_NE(WordAt(config, 8 * slot), 0u) << slot;
}

// One text and what each width makes of it. The value fields count only where the status beside
// them is EFI_SUCCESS; elsewhere they are 0 and ignored.
struct NumberCase {
  std::string text;
  EFI_STATUS status32;
  UINT32 value32;
  EFI_STATUS status64;
  UINT64 value64;
};

// Takes the fixture for its libraries and the parameter interface for the case, so each text runs
// against an instance of its own.
class ConfigNumbers : public PlatformLibsTest, public ::testing::WithParamInterface<NumberCase> {};

TEST_P(ConfigNumbers, ReadAsThirtyTwoAndSixtyFourBits) {
  const NumberCase &c = GetParam();
  libs_.SetConfig("Key", c.text);
  Publish();
  const void *config = Library("UEFI Config Lib");
  ASSERT_NE(config, nullptr);
  char key[] = "Key";
  // Fill patterns that no case expects as a value, so the checks below can tell that a failed read
  // left the output untouched.
  UINT32 v32 = 0xDEADBEEF;
  UINT64 v64 = 0xDEADBEEFDEADBEEF;
  EXPECT_EQ(Slot<GetConfigValueFn>(config, 3)(key, &v32), c.status32);
  EXPECT_EQ(v32, c.status32 == EFI_SUCCESS ? c.value32 : 0xDEADBEEF);
  EXPECT_EQ(Slot<GetConfigValue64Fn>(config, 4)(key, &v64), c.status64);
  EXPECT_EQ(v64, c.status64 == EFI_SUCCESS ? c.value64 : 0xDEADBEEFDEADBEEF);
}

// The cases sit on the limits. 4294967295 is the largest 32-bit value; one more fails there with
// EFI_BAD_BUFFER_SIZE but still reads as 64 bits, and 0x10000000000000000 is too large for both.
// Text that is no number is EFI_UNSUPPORTED, and this outranks the overflow:
// "99999999999999999999z" passes 64 bits before its bad last character, yet counts as unsupported.
// Signs and leading blanks are refused as well.
INSTANTIATE_TEST_SUITE_P(
    PlatformLibs, ConfigNumbers,
    ::testing::Values(NumberCase{"0", EFI_SUCCESS, 0, EFI_SUCCESS, 0},
                      NumberCase{"42", EFI_SUCCESS, 42, EFI_SUCCESS, 42},
                      NumberCase{"007", EFI_SUCCESS, 7, EFI_SUCCESS, 7},
                      NumberCase{"0x146AA000", EFI_SUCCESS, 0x146AA000, EFI_SUCCESS, 0x146AA000},
                      NumberCase{"0Xff", EFI_SUCCESS, 0xFF, EFI_SUCCESS, 0xFF},
                      NumberCase{"4294967295", EFI_SUCCESS, 0xFFFFFFFF, EFI_SUCCESS, 0xFFFFFFFF},
                      NumberCase{"4294967296", EFI_BAD_BUFFER_SIZE, 0, EFI_SUCCESS, 0x100000000},
                      NumberCase{"0x1FFFFFFFF", EFI_BAD_BUFFER_SIZE, 0, EFI_SUCCESS, 0x1FFFFFFFF},
                      NumberCase{"18446744073709551615", EFI_BAD_BUFFER_SIZE, 0, EFI_SUCCESS, UINT64_MAX},
                      NumberCase{"0x10000000000000000", EFI_BAD_BUFFER_SIZE, 0, EFI_BAD_BUFFER_SIZE, 0},
                      NumberCase{"", EFI_UNSUPPORTED, 0, EFI_UNSUPPORTED, 0},
                      NumberCase{"Kernel", EFI_UNSUPPORTED, 0, EFI_UNSUPPORTED, 0},
                      NumberCase{"12a", EFI_UNSUPPORTED, 0, EFI_UNSUPPORTED, 0},
                      NumberCase{"0x", EFI_UNSUPPORTED, 0, EFI_UNSUPPORTED, 0},
                      NumberCase{"0xg1", EFI_UNSUPPORTED, 0, EFI_UNSUPPORTED, 0},
                      NumberCase{"-1", EFI_UNSUPPORTED, 0, EFI_UNSUPPORTED, 0},
                      NumberCase{" 1", EFI_UNSUPPORTED, 0, EFI_UNSUPPORTED, 0},
                      NumberCase{"99999999999999999999z", EFI_UNSUPPORTED, 0, EFI_UNSUPPORTED, 0}));

TEST_F(PlatformLibsTest, ConfigValueArguments) {
  libs_.SetConfig("EnablePXE", "1");
  Publish();
  const void *config = Library("UEFI Config Lib");
  ASSERT_NE(config, nullptr);
  char key[] = "EnablePXE", unknown[] = "Unknown";
  UINT32 v32 = 5;
  UINT64 v64 = 5;
  EXPECT_EQ(Slot<GetConfigValueFn>(config, 3)(unknown, &v32), EFI_NOT_FOUND);
  EXPECT_EQ(Slot<GetConfigValue64Fn>(config, 4)(unknown, &v64), EFI_NOT_FOUND);
  EXPECT_EQ(Slot<GetConfigValueFn>(config, 3)(nullptr, &v32), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Slot<GetConfigValueFn>(config, 3)(key, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Slot<GetConfigValue64Fn>(config, 4)(nullptr, &v64), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Slot<GetConfigValue64Fn>(config, 4)(key, nullptr), EFI_INVALID_PARAMETER);
  // None of the six refused calls may have touched its output.
  EXPECT_EQ(v32, 5u);
  EXPECT_EQ(v64, 5u);
  // Erasing after Publish must show through the table already handed out, so the slots look keys
  // up at call time and not in a copy made when publishing.
  libs_.EraseConfig("EnablePXE");
  EXPECT_EQ(Slot<GetConfigValueFn>(config, 3)(key, &v32), EFI_NOT_FOUND);
}

// The size goes in as the buffer's capacity and comes out as the bytes needed, NUL included:
// "BootLoader" has 10 characters and needs 11.
TEST_F(PlatformLibsTest, ConfigStringCapacity) {
  libs_.SetConfig("DefaultBDSBootApp", "BootLoader");  // 10 characters
  libs_.SetConfig("Empty", "");
  Publish();
  const void *config = Library("UEFI Config Lib");
  ASSERT_NE(config, nullptr);
  auto get = Slot<GetConfigStringFn>(config, 2);
  char key[] = "DefaultBDSBootApp";
  struct Case {
    UINTN capacity;
    EFI_STATUS status;
  };
  // A capacity of 10 would hold the characters but not the NUL, so it is too small; 11 just fits.
  // With 32 the size still comes back as 11.
  for (Case c : {Case{0, EFI_BUFFER_TOO_SMALL}, Case{10, EFI_BUFFER_TOO_SMALL}, Case{11, EFI_SUCCESS},
                 Case{32, EFI_SUCCESS}}) {
    char buf[32];
    // The fill shows that a buffer that is too small gets nothing at all, not a shortened string.
    std::memset(buf, '#', sizeof buf);
    UINTN size = c.capacity;
    EXPECT_EQ(get(key, buf, &size), c.status) << c.capacity;
    EXPECT_EQ(size, 11u) << c.capacity;
    if (c.status == EFI_SUCCESS) {
      EXPECT_STREQ(buf, "BootLoader");
    } else {
      EXPECT_EQ(std::string(buf, sizeof buf), std::string(sizeof buf, '#')) << c.capacity;
    }
  }
  char buf[4] = "xyz";
  // An empty value still needs one byte for its NUL, so a capacity of 1 is enough.
  UINTN size = 1;
  char empty[] = "Empty", unknown[] = "Nope";
  EXPECT_EQ(get(empty, buf, &size), EFI_SUCCESS);
  EXPECT_EQ(buf[0], '\0');
  EXPECT_EQ(size, 1u);
  size = sizeof buf;
  EXPECT_EQ(get(unknown, buf, &size), EFI_NOT_FOUND);
  EXPECT_EQ(get(nullptr, buf, &size), EFI_INVALID_PARAMETER);
  EXPECT_EQ(get(key, buf, nullptr), EFI_INVALID_PARAMETER);
  // 64 is ample for the 11 bytes, so here the null buffer is what gets refused and not the size.
  size = 64;
  EXPECT_EQ(get(key, nullptr, &size), EFI_INVALID_PARAMETER);
}

TEST_F(PlatformLibsTest, MemRegionsByName) {
  libs_.AddMemRegion("ABOOT FV", 0x9F800000, 0x200000);
  libs_.AddMemRegion("Kernel", 0xA0000000, 0x4000000);
  // A name of 32 characters would take 33 bytes with its NUL; it is refused by an exception when
  // added, so no image ever asks for it.
  EXPECT_THROW(libs_.AddMemRegion(std::string(32, 'n'), 0, 1), std::invalid_argument);
  Publish();
  const void *config = Library("UEFI Config Lib");
  ASSERT_NE(config, nullptr);
  auto get = Slot<GetMemRegionInfoByNameFn>(config, 1);
  HostMemRegionInfo region;
  // Filled with a nonzero byte, so a name copied without its NUL would run on into the fill and
  // fail the string comparison.
  std::memset(&region, 0xCC, sizeof region);
  char aboot[] = "ABOOT FV", kernel[] = "Kernel", unknown[] = "TestFV Region";
  ASSERT_EQ(get(aboot, &region), EFI_SUCCESS);
  EXPECT_STREQ(region.Name, "ABOOT FV");
  EXPECT_EQ(region.MemBase, 0x9F800000u);
  EXPECT_EQ(region.MemSize, 0x200000u);
  ASSERT_EQ(get(kernel, &region), EFI_SUCCESS);
  EXPECT_STREQ(region.Name, "Kernel");
  EXPECT_EQ(region.MemBase, 0xA0000000u);
  EXPECT_EQ(region.MemSize, 0x4000000u);
  // The struct still holds the answer for "Kernel". Comparing it byte for byte shows that an
  // unknown name changes no field.
  HostMemRegionInfo before = region;
  EXPECT_EQ(get(unknown, &region), EFI_NOT_FOUND);
  EXPECT_EQ(std::memcmp(&before, &region, sizeof region), 0);
  EXPECT_EQ(get(nullptr, &region), EFI_INVALID_PARAMETER);
  EXPECT_EQ(get(aboot, nullptr), EFI_INVALID_PARAMETER);
}

// ---- "SerialPort Lib" ----

TEST_F(PlatformLibsTest, SerialCapturesWritesAndCallOrder) {
  Publish();
  const void *serial = Library("SerialPort Lib");
  ASSERT_NE(serial, nullptr);
  // These slots are empty; the ones called below are write (2), drain (4), flush (5) and control
  // (6).
  for (size_t slot : {0, 1, 3}) EXPECT_EQ(WordAt(serial, 8 * slot), 0u) << slot;

  // The echo goes to a temporary file, so that the test can read back what was echoed and compare
  // it with the captured output.
  std::FILE *echo = std::tmpfile();
  ASSERT_NE(echo, nullptr);
  libs_.SetEcho(echo);
  std::vector<std::string> heard;
  // The listener gets the text of one write at a time, so two writes give two entries although
  // SerialOutput joins them into one string.
  libs_.SetSerialWriteListener([&](const std::string &text) { heard.push_back(text); });

  auto write = Slot<SerialWriteFn>(serial, 2);
  auto drain = Slot<SerialVoidFn>(serial, 4);
  auto flush = Slot<SerialVoidFn>(serial, 5);
  auto control = Slot<SerialControlFn>(serial, 6);
  UINT8 hello[] = "Hello\n";
  UINT8 assertion[] = "ASSERT Foo.c +12: x\n";
  EXPECT_EQ(write(hello, 6), 6u);
  flush();
  control(3, 1);
  EXPECT_EQ(write(assertion, 20), 20u);
  drain();
  control(2, 1);
  control(3, 0);

  EXPECT_EQ(libs_.SerialOutput(), "Hello\nASSERT Foo.c +12: x\n");
  // Each call leaves one entry holding its name and numbers, so control(3, 1) becomes
  // "control:3,1". The order matters: flush and drain must show where they fell between the
  // writes.
  EXPECT_EQ(libs_.SerialEvents(), (std::vector<std::string>{"write:6", "flush", "control:3,1", "write:20", "drain",
                                                            "control:2,1", "control:3,0"}));
  EXPECT_EQ(heard, (std::vector<std::string>{"Hello\n", "ASSERT Foo.c +12: x\n"}));

  // The stream was just written to; C requires a repositioning call such as this before it may be
  // read.
  std::rewind(echo);
  char echoed[64] = {0};
  size_t got = std::fread(echoed, 1, sizeof echoed - 1, echo);
  EXPECT_EQ(std::string(echoed, got), libs_.SerialOutput());
  // The echo is taken away before the file is closed, since another write follows below.
  libs_.SetEcho(nullptr);
  std::fclose(echo);

  libs_.ClearSerial();
  EXPECT_EQ(libs_.SerialOutput(), "");
  EXPECT_TRUE(libs_.SerialEvents().empty());
  // A null buffer writes nothing and answers 0, whatever the count says.
  EXPECT_EQ(write(nullptr, 3), 0u);
  EXPECT_EQ(libs_.SerialOutput(), "");
}

// ---- The UEFI information block ----

TEST_F(PlatformLibsTest, InfoBlockPointsAtTheUartLog) {
  struct Case {
    std::string content;
    uint64_t ring;
    uint64_t expectedSize;
  };
  // A ring size of 0 selects the default size, and a ring smaller than its content grows to fit:
  // 40 characters with a size of 16 give 40.
  for (const Case &c : {Case{"", 0, PlatformLibs::kDefaultUartLogSize}, Case{"boot log\n", 0x1000, 0x1000},
                        Case{std::string(40, 'L'), 16, 40}}) {
    PlatformLibs libs;
    HobList list;
    libs.SetUartLog(c.content, c.ring);
    libs.Publish(list);
    uint64_t block = GuidHobWord(list, kUefiInfoBlockHobGuid);
    ASSERT_NE(block, 0u);
    // The log's address is the word at byte 56 of the block, and its size the word at byte 64.
    uint64_t base = WordAt(reinterpret_cast<const void *>(block), 56);
    uint64_t size = WordAt(reinterpret_cast<const void *>(block), 64);
    EXPECT_EQ(size, c.expectedSize);
    // This has to stop the test on a mismatch, because the lines below read through the address.
    ASSERT_EQ(base, reinterpret_cast<uint64_t>(libs.UartLogBuffer()));
    const auto *ring = reinterpret_cast<const char *>(base);
    EXPECT_EQ(std::string(ring, c.content.size()), c.content);
    // A log that fills its ring has no NUL after it: with 40 characters in 40 bytes, ring[40]
    // would lie past the end. Otherwise the first free byte and the last one must be zero.
    if (size > c.content.size()) {
      EXPECT_EQ(ring[c.content.size()], '\0');
      EXPECT_EQ(ring[size - 1], '\0');
    }
  }
}

// ---- The status-code recorder ----

TEST(StatusCodeRecorder, RecordsEveryReportInOrder) {
  StatusCodeRecorder recorder;
  // ReportStatusCode is called without a pointer to its protocol, so the recorder has to be the
  // current one before the first report.
  recorder.MakeCurrent();
  EFI_STATUS_CODE_PROTOCOL *protocol = recorder.Protocol();
  ASSERT_NE(protocol->ReportStatusCode, nullptr);
  EXPECT_EQ(protocol->ReportStatusCode(EFI_ERROR_CODE | EFI_ERROR_UNRECOVERED,
                                       EFI_SOFTWARE_DXE_BS_DRIVER | EFI_SW_EC_ILLEGAL_SOFTWARE_STATE, 0, nullptr,
                                       nullptr),
            EFI_SUCCESS);
  EXPECT_EQ(protocol->ReportStatusCode(EFI_PROGRESS_CODE, EFI_SOFTWARE_EFI_APPLICATION | 3, 2, nullptr, nullptr),
            EFI_SUCCESS);
  // A record keeps the type, value and instance number of a report. The two differ in all three,
  // so a swapped field or a wrong order fails the comparison.
  std::vector<StatusCodeRecorder::Record> expected = {
      {EFI_ERROR_CODE | EFI_ERROR_UNRECOVERED, EFI_SOFTWARE_DXE_BS_DRIVER | EFI_SW_EC_ILLEGAL_SOFTWARE_STATE, 0},
      {EFI_PROGRESS_CODE, EFI_SOFTWARE_EFI_APPLICATION | 3, 2}};
  EXPECT_EQ(recorder.Reports(), expected);
  recorder.Clear();
  EXPECT_TRUE(recorder.Reports().empty());
}

}  // namespace
}  // namespace korsim
