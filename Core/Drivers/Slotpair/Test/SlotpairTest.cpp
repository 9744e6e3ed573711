// The Slotpair image on the simulated phone, with scripted partition and storage services in place of Partwright
// (the boot test uses the real one): the slot decision for every combination of the A/B attributes of the two
// slots, the default marking, the boot unit from the memory-card information protocol, the slot items of the next
// stage in the SMEM store, and the slot lookups of AbSlotProtocol.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <Protocol/AbSlot.h>
#include <Protocol/GptStorage.h>
#include <Protocol/KorPartition.h>

#include "FakeProvider.h"
#include "MemCardInfo.h"
#include "Phone.h"
#include "Smem.h"
#include "Storage.h"
#include "TestProfiles.h"

namespace korsim {
namespace {

using testing::T;

// Runs the image against fake services that answer from one global script and log the searches and
// attribute writes they receive. The fixture resets the script, installs the fakes on a bare phone
// and leaves the start to the test, which can change attributes, storage type or SMEM before it.
// Start runs the image's entry and fetches its protocol, so it has to come before Suffix or a call
// through ab_. Results are then read from three sides: the protocol's answers, the script's logs,
// and the phone's serial text and SMEM store.
constexpr uint64_t kPriority = 3ull << 48;
constexpr uint64_t kActive = 1ull << 50;
constexpr uint64_t kRetries = 7ull << 51;
constexpr uint64_t kUnbootable = 1ull << 55;
// In the same byte as the A/B fields, between retry count and unbootable, but part of neither.
constexpr uint64_t kBit54 = 1ull << 54;
constexpr uint64_t kMark = kPriority | kActive | kRetries;  // what "no usable slot" writes on boot_a

// Ab(1, true, 7, false) is 0x3D << 48: 1 for the priority, 4 for active, 0x38 for the retries.
// Nothing is masked, so a priority above 3 or a retry count above 7 would spill into the next
// field.
uint64_t Ab(uint64_t priority, bool active, uint64_t retries, bool unbootable) {
  return priority << 48 | uint64_t{active} << 50 | retries << 51 | uint64_t{unbootable} << 55;
}

// ---- The scripted partition service ----

struct Partition {
  std::string name;
  uint64_t attributes = 0;
  // The partition is still found by name, but its information comes back null.
  bool infoFails = false;
};

// Both the input of the fakes and their log. A test sets partitions and failures, runs the image,
// then compares finds and sets.
struct PartitionScript {
  std::vector<Partition> partitions;  // descriptor = index | generation 1
  std::vector<std::string> finds;     // "<unit>:<name>", in order
  // Counted by the length of finds, so clearing finds starts the count again. 0 matches no search,
  // because each one is logged before the comparison.
  unsigned missFindNumber = 0;        // the n-th find (from 1) answers -1
  // Attempts, including those that are answered with an error.
  std::vector<std::pair<PartitionDescriptor, uint64_t>> sets;
  EFI_STATUS setStatus = EFI_SUCCESS;
  // The one buffer behind the pointers FakeInfo returns; the next successful call overwrites it.
  PartitionInfo info{};
};
// Global because the protocol's functions are plain pointers without a context argument.
PartitionScript gScript;

// The bit above the index makes partition 0 into 0x10000, so a descriptor that lost its upper bits
// on the way through the image would not compare equal.
PartitionDescriptor Descriptor(size_t index) { return static_cast<PartitionDescriptor>(index | 0x10000); }

PartitionDescriptor FakeFind(INT32 unit, CHAR8 *name) {
  // Logged before the answer is known, so failed searches appear in the log too.
  gScript.finds.push_back(std::to_string(unit) + ":" + name);
  if (gScript.finds.size() == gScript.missFindNumber) return -1;
  for (size_t i = 0; i < gScript.partitions.size(); i++) {
    if (gScript.partitions[i].name == name) return Descriptor(i);
  }
  return -1;
}

Partition *Find(PartitionDescriptor pd) {
  size_t index = static_cast<size_t>(pd) & 0xFF;
  // The sign is tested as well as the index: -1, the answer for "not found", would otherwise be
  // masked to 255.
  return pd >= 0 && index < gScript.partitions.size() ? &gScript.partitions[index] : nullptr;
}

PartitionInfo *FakeInfo(PartitionDescriptor pd) {
  Partition *p = Find(pd);
  if (p == nullptr || p->infoFails) return nullptr;
  // Zeroed first, so that the copy of at most size - 1 characters always leaves the name
  // terminated.
  gScript.info = PartitionInfo{};
  std::strncpy(gScript.info.Name, p->name.c_str(), sizeof gScript.info.Name - 1);
  gScript.info.Attributes = p->attributes;
  return &gScript.info;
}

EFI_STATUS FakeSetFlags(PartitionDescriptor pd, UINT64 attributes) {
  // The attempt is logged first. A scripted error then leaves the attributes as they were, while a
  // success changes them for the next decision to read.
  gScript.sets.push_back({pd, attributes});
  Partition *p = Find(pd);
  if (p == nullptr) return EFI_NOT_FOUND;
  if (EFI_ERROR(gScript.setStatus)) return gScript.setStatus;
  p->attributes = attributes;
  return EFI_SUCCESS;
}

// Only the slots Slotpair uses: a call of any other would crash the test.
KorPartitionProtocol gFakePartitions = [] {
  KorPartitionProtocol p{};
  p.Revision = KOR_PARTITION_PROTOCOL_REVISION;
  p.FindPartition = FakeFind;
  p.GetPartitionInfo = FakeInfo;
  p.SetPartitionFlags = FakeSetFlags;
  return p;
}();

StorageContext gContext;
StorageContext *FakeStorageInfo() { return &gContext; }
GptStorageProtocol gFakeStorage = {GPT_STORAGE_PROTOCOL_REVISION, FakeStorageInfo, nullptr, nullptr, nullptr, nullptr};

// ---- The phone ----

class SlotpairTest : public ::testing::Test {
 protected:
  // Also called directly by a test that needs a new phone for each row of its table, so it has to
  // undo whatever an earlier run left in the globals and the fixture.
  void SetUp() override {
    phone_.reset();
    // The new phone's serial text is read from its beginning.
    mark_ = 0;
    gScript = PartitionScript{};
    // The order fixes the descriptors the tests expect: "boot_a" is 0, "system_b" 3, "x" 6, and
    // the first one a test adds is 8. "x_b:1" is a trap: it would be found if "x:1" were wrongly
    // given a suffix.
    gScript.partitions = {{"boot_a", Ab(1, true, 7, false)}, {"boot_b", Ab(0, false, 7, false)}, {"system_a"},
                          {"system_b"}, {"vendor_b"}, {"persist"}, {"x"}, {"x_b:1"}};
    gContext = StorageContext{};
    // After the reset of gContext, which would wipe it.
    SetStorageType("UFS");
    phone_ = std::make_unique<Phone>(testing::BarePhone());
    EFI_HANDLE handle = nullptr;
    ASSERT_EQ(phone_->core().InstallProtocolInterface(&handle, gKorPartitionProtocolGuid, &gFakePartitions),
              EFI_SUCCESS);
    // Null again, so the second protocol gets a handle of its own.
    handle = nullptr;
    ASSERT_EQ(phone_->core().InstallProtocolInterface(&handle, gGptStorageProtocolGuid, &gFakeStorage), EFI_SUCCESS);
  }
  void TearDown() override { phone_.reset(); }

  // Copies four bytes whatever the string's length, so a two-letter type needs a second zero
  // written out, as in "SD\0".
  static void SetStorageType(const char *type) { std::memcpy(gContext.CardInfo.StorageType, type, 4); }

  // Starts the image; its protocol.
  AbSlotProtocol *Start() {
    // Starts as an error, so a success must have been reported by the run.
    EFI_STATUS entry = EFI_LOAD_ERROR;
    EXPECT_EQ(phone_->RunImage("Slotpair", &entry), EFI_SUCCESS);
    EXPECT_EQ(entry, EFI_SUCCESS);
    ab_ = static_cast<AbSlotProtocol *>(phone_->Locate(gAbSlotProtocolGuid));
    EXPECT_NE(ab_, nullptr);
    return ab_;
  }
  // Returns what was printed since the last call and moves the mark. Calling it for nothing
  // discards the text so far.
  std::string Printed() {
    std::string text = phone_->Serial().substr(mark_);
    mark_ = phone_->Serial().size();
    return text;
  }
  // The active suffix as GetActiveSlotSuffix packs it.
  std::u16string Suffix() {
    uint64_t packed = ab_->GetActiveSlotSuffix();
    EXPECT_EQ(packed >> 48, 0u);
    std::u16string text;
    // The first character is in the lowest 16 bits: "_b" is packed as 0x0062005F. A zero ends the
    // text early, and an empty suffix is 0.
    for (int i = 0; i < 3 && (packed >> (16 * i) & 0xFFFF) != 0; i++) text += static_cast<char16_t>(packed >> (16 * i));
    return text;
  }
  // Parsed anew from the phone's memory on each call, so it shows the state at that moment. A
  // missing item 136 is a precondition failure.
  KorvStore Store() {
    SmemRegion *region = PhoneSmem(*phone_);
    std::optional<SmemItemPlace> place = region->FindStoreItem();
    EXPECT_TRUE(place);
    std::optional<KorvStore> store = ReadKorvStore(region->Base() + place->dataOffset, 40960);
    EXPECT_TRUE(store);
    return store.value_or(KorvStore{});
  }
  // No value means that there is no such item, which is different from an item full of zeros.
  std::optional<std::vector<uint8_t>> StoreItem(const std::string &name) {
    for (const KorvStoreItem &item : Store().items) {
      if (item.name == name) return item.data;
    }
    return std::nullopt;
  }
  // Little-endian, as the store holds numbers: Word(2) is 02 00 00 00.
  static std::vector<uint8_t> Word(uint32_t value) {
    return {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value >> 16),
            static_cast<uint8_t>(value >> 24)};
  }

  std::unique_ptr<Phone> phone_;
  AbSlotProtocol *ab_ = nullptr;
  size_t mark_ = 0;
};

using Strings = std::vector<std::string>;

TEST_F(SlotpairTest, AtItsEntryDecidesTheSlotPublishesTheBootUnitAndInstallsTheProtocol) {
  gScript.partitions[1].attributes = Ab(3, true, 7, false);  // both usable: "_b", read last, wins
  PhoneMemCardInfo(*phone_)->bootLu = 2;
  Start();
  EXPECT_EQ(Printed(), "Multi Slot boot is supported\n");
  EXPECT_EQ(Suffix(), u"_b");
  // The first three searches are the entry's own multi-slot check. The other five belong to the
  // decision: the same check again, then one search for each slot.
  EXPECT_EQ(gScript.finds, (Strings{"-1:boot", "-1:boot_a", "-1:boot_b", "-1:boot", "-1:boot_a", "-1:boot_b",
                                    "-1:boot_a", "-1:boot_b"}));
  // A slot was usable, so nothing had to be marked.
  EXPECT_TRUE(gScript.sets.empty());
  EXPECT_EQ(PhoneMemCardInfo(*phone_)->gets, 1u);
  EXPECT_TRUE(PhoneMemCardInfo(*phone_)->sets.empty());
  EXPECT_EQ(StoreItem("boot_lun"), Word(2));
  EXPECT_EQ(StoreItem("bl_slot"), Word(0));
  EXPECT_EQ(StoreItem("xbl_slot"), Word(0));
  EXPECT_EQ(ab_->Revision, 0x10000u);
}

TEST_F(SlotpairTest, TheSlotItemsOfTheNextStageAreZeroedOverTheirWholeStoredSizeAndAbsentOnesStayAbsent) {
  SmemLayout layout = SmemLayout::Partitioned();
  // Filled with a non-zero byte, so that any part left out of the zeroing shows. "bl_slot" is
  // missing on purpose.
  layout.korvStore = std::vector<KorvItemSpec>{{"xbl_slot", std::vector<uint8_t>(1000, 0xA7)},
                                               {"other", std::vector<uint8_t>(16, 0x3C)}};
  // Before Start, because the entry already writes to the store.
  SetPhoneSmem(*phone_, layout);
  Start();
  KorvStore store = Store();
  ASSERT_EQ(store.items.size(), 3u);
  EXPECT_EQ(store.items[0].name, "xbl_slot");
  EXPECT_EQ(store.items[0].data, std::vector<uint8_t>(1000, 0));
  EXPECT_EQ(store.items[1].data, std::vector<uint8_t>(16, 0x3C));
  EXPECT_EQ(store.items[2].name, "boot_lun");
  EXPECT_FALSE(StoreItem("bl_slot"));
  // The store grew by boot_lun alone.
  EXPECT_EQ(store.freeOffset(), 512u + 1000 + 16 + 8);
}

TEST_F(SlotpairTest, TheBootUnitComesFromTheMemoryCardOnUfsAndIsUnknownWhenTheQueryFails) {
  struct Case {
    const char *name;
    const char *storage;
    std::function<void(Phone &)> setup;
    // All ones stand for a failed query on UFS. The other storage types give 0 without asking the
    // card, which the count of gets proves.
    uint32_t bootLun;
    uint32_t gets;
    std::string printed;
  } const cases[] = {
      {"UFS", "UFS", [](Phone &p) { PhoneMemCardInfo(p)->bootLu = 2; }, 2, 1, ""},
      {"the device fails the query", "UFS", [](Phone &p) { PhoneMemCardInfo(p)->getStatus = EFI_DEVICE_ERROR; },
       0xFFFFFFFFu, 1, ""},
      {"a revision without the boot unit", "UFS",
       [](Phone &p) { PhoneMemCardInfo(p)->protocol.Revision = 0x10002; }, 0xFFFFFFFFu, 0,
       "This API not supported in Revision =65538\n"},
      {"no memory-card protocol", "UFS",
       [](Phone &p) {
         // A protocol can only be removed from the handle that carries it, here the root handle of
         // unit 0.
         EFI_HANDLE root = PhoneStorage(p).Unit(0)->RootHandle();
         ASSERT_EQ(p.core().UninstallProtocolInterface(root, gMemCardInfoProtocolGuid, &PhoneMemCardInfo(p)->protocol),
                   EFI_SUCCESS);
       },
       0xFFFFFFFFu, 0, "Error locating MemCardInfoProtocol:3\n"},
      {"eMMC", "MMC", nullptr, 0, 0, ""},
      {"another storage type", "SD\0", nullptr, 0, 0, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The entry decides the boot unit once per start, so each row needs a phone on which the image
    // has not run.
    SetUp();
    // After SetUp, which puts the type back to UFS.
    SetStorageType(c.storage);
    gScript.partitions[0] = {"boot"};  // single slot: nothing else printed
    // Changes the new phone before the image looks at it. The rows without a setup hold an empty
    // function, which must not be called.
    if (c.setup) c.setup(*phone_);
    Start();
    EXPECT_EQ(Printed(), "MultiSlot NOT supported!\n" + c.printed);
    EXPECT_EQ(StoreItem("boot_lun"), Word(c.bootLun));
    EXPECT_EQ(PhoneMemCardInfo(*phone_)->gets, c.gets);
  }
}

TEST_F(SlotpairTest, AStoreThatTakesNoBootUnitIsReportedAndTheProtocolStillInstalled) {
  SmemRegion *region = PhoneSmem(*phone_);
  uint8_t *store = region->Base() + region->FindStoreItem()->dataOffset;
  uint32_t count = 15;  // full
  // Offset 16 holds the count. At 15, the limit, there is no record left for "boot_lun".
  std::memcpy(store + 16, &count, 4);
  Start();
  EXPECT_EQ(Printed(), "Multi Slot boot is supported\nFailed to store BOOT LUN into SMEM\n");
  EXPECT_NE(ab_, nullptr);
}

TEST(SlotpairDeathTest, WithoutTheTargetInformationTheEntryStopsThePhone) {
  // The block runs in a child process, so the phone's power-off can end that process and not the
  // tests. There is no fixture here, which is why both fakes and the storage type are set by hand.
  // The pattern leaves the assertion's line number open.
  EXPECT_EXIT(
      {
        Profile profile = testing::BarePhone();
        SmemOf(profile).layout = "none";
        Phone phone(profile);
        EFI_HANDLE handle = nullptr;
        phone.core().InstallProtocolInterface(&handle, gKorPartitionProtocolGuid, &gFakePartitions);
        handle = nullptr;
        phone.core().InstallProtocolInterface(&handle, gGptStorageProtocolGuid, &gFakeStorage);
        std::memcpy(gContext.CardInfo.StorageType, "MMC", 4);
        phone.RunImage("Slotpair");
      },
      ::testing::ExitedWithCode(kExitPoweredOff),
      "korsim: powered off: ASSERT smem_target \\+[0-9]+: SMEM Target info addr=0x00000000 memory mapping failed\\.");
}

// Every combination of active, priority, retry count and unbootable on the two slots, each under several patterns
// of the other attribute bits (bit 54 and the bits outside the A/B byte), chosen apart from the A/B fields and
// different on the two slots: they neither count in the decision nor get lost when "boot_a" is marked.
TEST_F(SlotpairTest, TheSlotFollowsTheAttributesOfBothBootPartitionsInEveryCombination) {
  constexpr uint64_t kAbFields = kPriority | kActive | kRetries | kUnbootable;
  // No other bits, all of them, and two alternating patterns that complement each other.
  constexpr uint64_t kOthers[] = {0, ~kAbFields, 0x5555555555555555ull & ~kAbFields,
                                  0xAAAAAAAAAAAAAAAAull & ~kAbFields};
  // Makes sure that bit 54 is seen both set and clear under the alternating patterns.
  static_assert((kOthers[2] & kBit54) != 0 && (kOthers[3] & kBit54) == 0);
  // One start serves all 128 * 128 * 4 = 65536 decisions; only the attributes change between them.
  Start();
  Printed();
  for (uint64_t a = 0; a < 128; a++) {
    for (uint64_t b = 0; b < 128; b++) {
      for (size_t k = 0; k < std::size(kOthers); k++) {
        // Seven bits describe a slot: active, unbootable, two of priority, three of retries. 29
        // (binary 0011101) is active, not unbootable, priority 3, retry count 1.
        bool activeA = a & 1, unbootableA = a & 2, activeB = b & 1, unbootableB = b & 2;
        uint64_t priorityA = (a >> 2) & 3, retryA = a >> 4, priorityB = (b >> 2) & 3, retryB = b >> 4;
        // The second slot takes the next pattern, and the last one wraps round to the first, so
        // the slots never share their other bits.
        const uint64_t othersA = kOthers[k], othersB = kOthers[(k + 1) % std::size(kOthers)];
        const uint64_t attributesA = Ab(priorityA, activeA, retryA, unbootableA) | othersA;
        const uint64_t attributesB = Ab(priorityB, activeB, retryB, unbootableB) | othersB;
        gScript.partitions[0].attributes = attributesA;
        gScript.partitions[1].attributes = attributesB;
        gScript.sets.clear();
        ab_->DetermineActiveSlot();

        // A slot can be booted when it is active with a priority and not unbootable; an unbootable slot gives
        // way to the other whatever the other's attributes; of two bootable slots the second wins; with neither
        // bootable nor unbootable, "_a" is marked as the default.
        bool usableA = activeA && priorityA != 0 && !unbootableA;
        bool usableB = activeB && priorityB != 0 && !unbootableB;
        std::u16string expected;
        bool marked = false;
        // Unbootable is looked at before usable. With A unbootable and B inactive the answer is
        // "_b", and nothing is marked.
        if (unbootableA && unbootableB) {
          expected = u"";
        } else if (unbootableA || unbootableB) {
          expected = unbootableA ? u"_b" : u"_a";
        } else if (usableB) {
          expected = u"_b";
        } else if (usableA) {
          expected = u"_a";
        } else {
          expected = u"_a";
          marked = true;
        }
        SCOPED_TRACE(std::to_string(a) + "/" + std::to_string(b) + " others " + std::to_string(k));
        // ASSERT, so that a wrong rule stops at its first combination and does not report
        // thousands.
        ASSERT_EQ(Suffix(), expected);
        if (marked) {
          ASSERT_EQ(gScript.sets.size(), 1u);
          EXPECT_EQ(gScript.sets[0].first, Descriptor(0));
          EXPECT_EQ(gScript.sets[0].second & ~kAbFields, othersA) << "the other bits are kept as they were";
          // Priority, active and retries are all replaced, whatever they were: a retry count of 2
          // becomes 7.
          EXPECT_EQ(gScript.sets[0].second & kAbFields, kMark);
        } else {
          ASSERT_TRUE(gScript.sets.empty());
        }
        EXPECT_EQ(gScript.partitions[1].attributes, attributesB) << "boot_b is never written";
        // Reading the text here also moves the mark, so the next round sees its own output alone.
        ASSERT_EQ(Printed(), expected.empty() ? "ERROR: NO ACTIVE SLOT FOUND\n" : "");
      }
    }
  }
}

TEST_F(SlotpairTest, AnEarlierDecisionDoesNotSurviveAttributesThatNoLongerMakeItActive) {
  gScript.partitions[1].attributes = Ab(2, true, 3, false);
  Start();
  EXPECT_EQ(Suffix(), u"_b");
  gScript.partitions[0].attributes = Ab(0, false, 0, false);
  gScript.partitions[1].attributes = Ab(0, false, 0, false);
  ab_->DetermineActiveSlot();
  EXPECT_EQ(Suffix(), u"_a");
  // boot_a had no bits set before, so the mark is all there is.
  EXPECT_EQ(gScript.partitions[0].attributes, kMark);
  // A failed read ends the decision with nothing left of the one before.
  gScript.partitions[0].infoFails = true;
  Printed();
  ab_->DetermineActiveSlot();
  // Marking had left "_a", and boot_a's attributes still say active, but they cannot be read: the
  // suffix is cleared before the reading starts.
  EXPECT_EQ(Suffix(), u"");
  EXPECT_EQ(Printed(), "[       0] Failed to get partition attributes boot_a\n");
}

TEST_F(SlotpairTest, AFailedStepEndsTheDecisionWithTheSuffixAsFarAsItGot) {
  Start();
  // In the first two rows boot_a is usable, so "_a" stands before boot_b fails. In the last two
  // neither slot has any attributes: "_a" is chosen as the default first, and the mark fails
  // afterwards.
  struct Case {
    const char *name;
    uint64_t a, b;
    unsigned missFind;  // of the decision's own finds: 1-3 IsMultiSlot, 4 boot_a, 5 boot_b, 6 boot_a again
    bool infoFailsB;
    EFI_STATUS setStatus;
    std::u16string suffix;
    std::string printed;
  } const cases[] = {
      {"boot_b not found", Ab(1, true, 0, false), 0, 5, false, EFI_SUCCESS, u"_a",
       "[       0] Failed to find partition boot_b\n"},
      {"boot_b's attributes", Ab(1, true, 0, false), 0, 0, true, EFI_SUCCESS, u"_a",
       "[       0] Failed to get partition attributes boot_b\n"},
      {"boot_a not found again for the mark", 0, 0, 6, false, EFI_SUCCESS, u"_a",
       "[       0] Failed to find partition boot_a\n"},
      {"the mark not written", 0, 0, 0, false, EFI_DEVICE_ERROR, u"_a",
       "[       0] Failed to set partition attributes boot_a\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    gScript.partitions[0] = {"boot_a", c.a};
    gScript.partitions[1] = {"boot_b", c.b, c.infoFailsB};
    // Restarts the count that missFindNumber refers to, so that 1 is this decision's first search.
    gScript.finds.clear();
    gScript.missFindNumber = c.missFind;
    gScript.setStatus = c.setStatus;
    // Starts from the other slot, so the expected "_a" must come from this decision and not from
    // the row before.
    ab_->SetActiveSlotSuffix(const_cast<CHAR16 *>(reinterpret_cast<const CHAR16 *>(u"_b")));
    Printed();
    ab_->DetermineActiveSlot();
    EXPECT_EQ(Suffix(), c.suffix);
    EXPECT_EQ(Printed(), c.printed);
  }
}

TEST_F(SlotpairTest, FindSlotPartitionPutsTheActiveSuffixBeforeAUnitDigit) {
  gScript.partitions[1].attributes = Ab(3, true, 0, false);
  Start();
  ASSERT_EQ(Suffix(), u"_b");
  // The suffix adds two characters: 33 become 35, which still fit, and 34 become 36, which do not.
  const std::string name33(33, 'n'), name34(34, 'n'), name40(40, 'n');
  gScript.partitions.push_back({name33 + "_b"});
  struct Case {
    std::string name;
    // Empty when the plain search succeeds or when no second search is made, as for ":1" and the
    // names that are too long.
    Strings searched;  // after the plain search
    PartitionDescriptor found;
  } const cases[] = {
      {"system", {"system_b"}, Descriptor(3)},
      {"system_b", {}, Descriptor(3)},
      {"system_a", {}, Descriptor(2)},
      {"vendor_a", {"vendor_a"}, -1},  // already ends in an underscore and one character
      {"system:1", {"system_b:1"}, -1},
      {"x", {}, Descriptor(6)},
      {"y", {"y"}, -1},  // a one-character name is searched again as it stands
      {"x:1", {"x:1"}, -1},  // a one-character name gets no suffix
      {"y:1", {"y:1"}, -1},
      {":1", {}, -1},
      {"", {""}, -1},
      {"_z", {"_z"}, -1},
      {name33, {name33 + "_b"}, Descriptor(8)},
      {name34, {}, -1},  // with its suffix it would not fit the name buffer
      {name40, {}, -1},
      {name33 + ":2", {}, -1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    gScript.finds.clear();
    EXPECT_EQ(ab_->FindSlotPartition(static_cast<UINT32>(-1), T(c.name.c_str())), c.found);
    // The name is searched as given before any suffix is tried.
    Strings expected = {"-1:" + c.name};
    for (const std::string &s : c.searched) expected.push_back("-1:" + s);
    EXPECT_EQ(gScript.finds, expected);
  }
  // The unit is passed through.
  gScript.finds.clear();
  ab_->FindSlotPartition(2, T("system"));
  EXPECT_EQ(gScript.finds, (Strings{"2:system", "2:system_b"}));
  // An empty suffix appends nothing.
  ab_->SetActiveSlotSuffix(const_cast<CHAR16 *>(reinterpret_cast<const CHAR16 *>(u"")));
  // The lookup uses the suffix of the moment, so setting it by hand takes effect without a new
  // decision.
  gScript.finds.clear();
  EXPECT_EQ(ab_->FindSlotPartition(static_cast<UINT32>(-1), T("vendor")), -1);
  EXPECT_EQ(gScript.finds, (Strings{"-1:vendor", "-1:vendor"}));
  // The start's message is the only one: names that are too long are turned down silently.
  EXPECT_EQ(Printed(), "Multi Slot boot is supported\n");
}

TEST_F(SlotpairTest, ASingleSlotDeviceAddsNoSuffix) {
  // "boot_a" and "boot_b" are still there; the plain name alone makes this a single-slot device.
  gScript.partitions.push_back({"boot"});
  Start();
  EXPECT_EQ(Printed(), "MultiSlot NOT supported!\n");
  EXPECT_EQ(Suffix(), u"");
  gScript.finds.clear();
  EXPECT_EQ(ab_->FindSlotPartition(static_cast<UINT32>(-1), T("system")), -1);
  // One search and no second: "system_b" exists but is not tried.
  EXPECT_EQ(gScript.finds, (Strings{"-1:system"}));
  // Asked again, the decision leaves the suffix alone on a single-slot device.
  ab_->SetActiveSlotSuffix(const_cast<CHAR16 *>(reinterpret_cast<const CHAR16 *>(u"_a")));
  ab_->DetermineActiveSlot();
  EXPECT_EQ(Suffix(), u"_a");
  // (Its information message is not formatted in this build.)
  EXPECT_EQ(Printed(), "MultiSlot NOT supported!\n");
}

TEST_F(SlotpairTest, IsMultiSlotNeedsBothSlotsAndNoPlainName) {
  Start();
  const std::u16string name33(33, u'n'), name34(34, u'n');
  gScript.partitions.push_back({std::string(33, 'n') + "_a"});
  gScript.partitions.push_back({std::string(33, 'n') + "_b"});
  // The number of searches shows where the check stopped: "persist" at the plain name, "vendor" at
  // the missing "vendor_a". 34 characters allow the plain search but no suffix, and 40 do not
  // allow even that.
  struct Case {
    std::u16string name;
    BOOLEAN multi;
    size_t finds;
  } const cases[] = {
      {u"boot", TRUE, 3}, {u"system", TRUE, 3}, {u"vendor", FALSE, 2}, {u"persist", FALSE, 1},
      {name33, TRUE, 3},  {name34, FALSE, 1},   {std::u16string(40, u'n'), FALSE, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.name.begin(), c.name.end()));
    gScript.finds.clear();
    Printed();
    EXPECT_EQ(ab_->IsMultiSlot(const_cast<CHAR16 *>(reinterpret_cast<const CHAR16 *>(c.name.c_str()))), c.multi);
    EXPECT_EQ(gScript.finds.size(), c.finds);
    // The message belongs to finding the plain name; a missing slot gives FALSE without a word.
    EXPECT_EQ(Printed(), c.name == u"persist" ? "MultiSlot NOT supported!\n" : "");
  }
}

TEST_F(SlotpairTest, SetActiveSlotSuffixTakesAtMostTwoCharactersAndWritesNothing) {
  Start();
  Printed();
  ab_->SetActiveSlotSuffix(const_cast<CHAR16 *>(reinterpret_cast<const CHAR16 *>(u"_ab")));
  EXPECT_EQ(Printed(), "ERROR: the buffer is too small\n");
  // The refused text changes nothing: this is still the slot decided at the start.
  EXPECT_EQ(Suffix(), u"_a");
  // No slot "_c" exists, and it is accepted all the same: the text is not compared with the
  // partitions.
  ab_->SetActiveSlotSuffix(const_cast<CHAR16 *>(reinterpret_cast<const CHAR16 *>(u"_c")));
  EXPECT_EQ(ab_->GetActiveSlotSuffix(), uint64_t{u'_'} | uint64_t{u'c'} << 16);
  ab_->SetActiveSlotSuffix(const_cast<CHAR16 *>(reinterpret_cast<const CHAR16 *>(u"")));
  EXPECT_EQ(ab_->GetActiveSlotSuffix(), 0u);
  ab_->SetActiveSlotSuffix(nullptr);
  EXPECT_EQ(Printed(), "");
  // Setting the suffix changes what lookups use, not the attributes of a partition.
  EXPECT_TRUE(gScript.sets.empty());
}

}  // namespace
}  // namespace korsim
