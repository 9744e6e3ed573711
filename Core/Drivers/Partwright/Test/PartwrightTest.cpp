// The partition driver on the simulated phone, driven through KorPartitionProtocol and GptStorageProtocol as
// other images drive it: discovery of the units, names and descriptors, dispatch answers, watchers and the
// storage lock, transactions with their announcements, and raw access.
#include <Guid/PartitionTableChanged.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "PartwrightFixture.h"
#include "Storage.h"

namespace korsim::partwright {
namespace {

// With 4096-byte blocks one MiB is 256 blocks, so block numbers such as 8 * 256 below mean 8 MiB
// into a unit.
constexpr uint64_t kMiB = 1u << 20;
// A partition created with this string gets attribute bit 61, which
// ACreateIsAnnouncedWrittenAndReadBack reads back from the written entry.
const char kRamdumpAttributes[] = "type=vexalind_ramdump";

// What a watcher heard, as "+name@unit" (added), "-name@unit" (removed) or "~name@unit" (changed).
struct Heard {
  // Listen goes through Describe in each of its branches, and Describe dereferences this pointer.
  // It may stay null only while no announcement can reach the watcher, as in the slot-counting
  // test, which registers and unregisters but never starts discovery.
  KorPartitionProtocol *p = nullptr;
  std::vector<std::string> calls;
  // Counted over `calls`, so clearing that list restarts the count. The default of -1 never
  // matches, because the call being answered is already in the list and its index is at least 0.
  INT32 vetoAt = -1;  // answer non-zero to this call (0-based)
  // Runs after the call has been recorded and before the answer is worked out, so code in here can
  // already see its own call in `calls`.
  std::function<void(PartitionDescriptor, PartitionDescriptor)> during;
};

// Copies the name and unit out at once, so the result outlives the information record. For a
// removal it is given the old descriptor, so a text such as "-ramdump@0" also shows that the
// driver still resolves that descriptor while it announces.
std::string Describe(KorPartitionProtocol *p, PartitionDescriptor pd) {
  PartitionInfo *info = p->GetPartitionInfo(pd);
  return info ? std::string(info->Name) + "@" + std::to_string(info->Lun) : "?";
}

// The driver passes -1 as `from` for an added partition and as `to` for a removed one; with both
// set the partition changed. The context must be a Heard that stays at the same address for as
// long as it is registered.
INT32 Listen(PartitionDescriptor from, PartitionDescriptor to, VOID *context) {
  auto *h = static_cast<Heard *>(context);
  std::string what = from == -1 ? "+" + Describe(h->p, to)
                     : to == -1 ? "-" + Describe(h->p, from)
                                : "~" + Describe(h->p, to);
  h->calls.push_back(what);
  if (h->during) h->during(from, to);
  // The call was pushed above, so size minus one is its 0-based index. With vetoAt = 1 the second
  // call finds two entries, 2 - 1 equals 1, and the answer is 1, a refusal; other calls answer 0
  // and accept.
  return static_cast<INT32>(h->calls.size()) - 1 == h->vetoAt;
}

VOID CountTables(VOID *context) { ++*static_cast<int *>(context); }

// All partitions the driver reports, in iteration order, as "name@unit offset size attributes".
std::vector<std::string> Listing(KorPartitionProtocol *p) {
  // The callback has to convert to a plain function pointer and so cannot capture. The protocol
  // pointer and the result list travel together through its context argument instead.
  struct Walk {
    KorPartitionProtocol *p;
    std::vector<std::string> out;
  } walk{p, {}};
  p->IteratePartitions(
      -1,
      [](PartitionDescriptor pd, VOID *c) -> INT32 {
        auto *w = static_cast<Walk *>(c);
        PartitionInfo *info = w->p->GetPartitionInfo(pd);
        char line[160];
        // The casts make the arguments match %llu and %llx whatever 64-bit type the firmware
        // headers use on the build host. A line that does not fit is cut by snprintf, not written
        // past the buffer.
        std::snprintf(line, sizeof line, "%s@%u %llu %llu %llx", info->Name, info->Lun,
                      (unsigned long long)info->Offset, (unsigned long long)info->Size,
                      (unsigned long long)info->Attributes);
        w->out.push_back(line);
        // Zero lets the walk go on; a non-zero answer would end it early with EFI_ABORTED.
        return 0;
      },
      &walk);
  return walk.out;
}

// A UFS phone, 4096-byte blocks: LU0 with misc, userdata (not last) and a free tail, LU1 with "u:" and a
// growing last entry, LU4 with userdata and a free tail.
Profile TwoUserdataPhone(uint32_t blockSize = 4096) {
  return StoragePhone("ufs", blockSize,
                      {{0, 16, {Part("misc", 1, 1, blockSize, 1), Part("userdata", 2, 4, blockSize, 2)}},
                       {1, 4, {Part("u:", 1, 1, blockSize, 3), Part("last", 2, 1, blockSize, 4)}, true},
                       {4, 16, {Part("userdata", 1, 2, blockSize, 5)}}});
}

// ---------------------------------------------------------------------------------------------------
// Discovery, information records and the storage context.

TEST(PartwrightDiscovery, EveryPartitionOfTheDefaultPhoneIsFoundWithItsEntry) {
  DriverPhone d(testing::BarePhone());
  for (StorageUnit *unit : d.storage().Units()) {
    if (unit == nullptr) continue;
    // The expected values come from parsing the unit's bytes separately with ReadGpt, not from the
    // driver, so both sides have to agree on the table.
    std::optional<GptRead> table = ReadGpt(unit->Bytes(), unit->BlockSize());
    ASSERT_TRUE(table) << unit->Index();
    for (size_t i = 0; i < table->entries.size(); i++) {
      const EFI_PARTITION_ENTRY &e = table->entries[i];
      std::string name = GptEntryName(e);
      // A search with unit -1 prefers the highest unit, so the descriptor check below holds only
      // while partition names on the default phone are unique across its units.
      PartitionDescriptor pd = d.P()->FindPartition(-1, T(name.c_str()));
      ASSERT_GE(pd, 0) << name;
      // A descriptor holds the table index in bits 0 to 7, the unit in bits 8 to 15 and the unit's
      // generation in bits 16 to 23. Nothing has been committed yet, so the generation is 0: index
      // 1 on unit 4 gives 0x401.
      EXPECT_EQ(pd, static_cast<INT32>(table->indexes[i] | unit->Index() << 8)) << name;
      PartitionInfo *info = d.P()->GetPartitionInfo(pd);
      ASSERT_NE(info, nullptr);
      EXPECT_EQ(info->Lun, unit->Index());
      EXPECT_STREQ(info->Name, name.c_str());
      EXPECT_EQ(info->Offset, e.StartingLBA * 4096);
      // The backup header takes the last block and the 16384-byte backup entry array the four
      // blocks before it, so the last usable block is the block count minus 6. A unit of 1024
      // blocks ends its grown entry at block 1018. The size adds one because both ends are
      // inclusive.
      uint64_t last = name == "super" ? unit->Blocks() - 2 - 4 : e.EndingLBA;  // the grown entry
      EXPECT_EQ(info->Size, (last - e.StartingLBA + 1) * 4096) << name;
      EXPECT_EQ(info->Index, table->indexes[i]);
      EXPECT_EQ(info->Attributes, e.Attributes);
      EXPECT_EQ(std::memcmp(&info->TypeGuid, &e.PartitionTypeGUID, 16), 0);
      // The reported end of "super" is not the one in the image, so its entry cannot be compared
      // byte for byte. For the others the whole 128-byte entry must match.
      if (name != "super") {
        EXPECT_EQ(std::memcmp(info->RawEntry, &e, 128), 0) << name;
      }
    }
  }
  StorageContext *context = d.S()->GetStorageInfo();
  ASSERT_NE(context, nullptr);
  EXPECT_EQ(context->BlockSize, 4096u);
  // Indexed by unit number. Units the phone does not have must report 0 blocks and not shift the
  // later units down.
  const uint64_t blocks[8] = {64 * 256, 256, 256, 0, 4 * 256, 0, 0, 0};
  for (int i = 0; i < 8; i++) EXPECT_EQ(context->LuBlocks[i], blocks[i]) << i;
  EXPECT_STREQ(context->CardInfo.StorageType, "UFS");
  // Discovery of a well-formed phone prints nothing, so tests that check console output need not
  // filter its messages.
  EXPECT_EQ(d.TakeSerial(), "");
}

TEST(PartwrightDiscovery, UnitsThatAreMissingAbsentOrOutOfRangeAnswerApart) {
  Profile p = TwoUserdataPhone();
  // Unit 5 is in the profile with a real size but no medium, so its refusals below come from the
  // missing medium and not from a range check against 0 blocks. Unit 3 is not in the profile at
  // all, yet must answer the same way.
  StorageOf(p).units.push_back({});
  StorageOf(p).units.back().index = 5;
  StorageOf(p).units.back().blocks = 256;
  StorageOf(p).units.back().present = false;
  DriverPhone d(p);
  uint8_t byte;
  EXPECT_EQ(d.S()->ReadStorage(0, &byte, 0, 1), EFI_SUCCESS);
  EXPECT_EQ(d.S()->ReadStorage(3, &byte, 0, 1), EFI_ACCESS_DENIED);  // not there
  EXPECT_EQ(d.S()->ReadStorage(5, &byte, 0, 1), EFI_ACCESS_DENIED);  // there, no medium
  EXPECT_EQ(d.S()->WriteStorage(5, &byte, 0, 1), EFI_ACCESS_DENIED);
  // An erase of 1 MiB takes a different path from a short one, as the erase tests further down
  // show, so availability has to be refused on that path as well.
  EXPECT_EQ(d.S()->EraseStorage(5, 0, kMiB), EFI_ACCESS_DENIED);     // a large erase too
  // Numbers outside 0 to 7 cannot be units at all and get EFI_NOT_FOUND, while an empty place
  // inside that range gets EFI_ACCESS_DENIED.
  EXPECT_EQ(d.S()->ReadStorage(8, &byte, 0, 1), EFI_NOT_FOUND);
  EXPECT_EQ(d.S()->ReadStorage(-1, &byte, 0, 1), EFI_NOT_FOUND);
  EXPECT_EQ(d.S()->EraseStorage(8, 0, 1), EFI_NOT_FOUND);
  EXPECT_EQ(d.TakeSerial(), "");
  uint64_t size = 16 * kMiB;
  // Offset size - 1 with one byte is the last valid access; offset size is one past it. The write
  // at UINT64_MAX with length 2 tests overflow: offset plus length wraps to 1, so a check that
  // only compares the sum with the size would let it through.
  EXPECT_EQ(d.S()->ReadStorage(0, &byte, size - 1, 1), EFI_SUCCESS);
  EXPECT_EQ(d.S()->ReadStorage(0, &byte, size, 1), EFI_ACCESS_DENIED);
  EXPECT_EQ(d.S()->WriteStorage(0, &byte, UINT64_MAX, 2), EFI_ACCESS_DENIED);
  EXPECT_EQ(d.TakeSerial(), "ReadStorage: Out of range!\nWriteStorage: Out of range!\n");
}

TEST(PartwrightDiscovery, AnEmmcPhoneHasOneUnit) {
  DriverPhone d(StoragePhone("emmc", 512, {{0, 8, {Part("boot", 1, 1, 512, 1)}}}));
  EXPECT_EQ(d.P()->FindPartition(-1, T("boot")), 0);
  // Bits 3 to 6 of a unit number choose the back end. 5 has none of them set, so the GPT back end
  // owns the number and complains about it; 9 has bit 3 set, so the GPT back end stays silent.
  EXPECT_EQ(d.P()->FindPartition(5, T("boot")), -1);
  EXPECT_EQ(d.TakeSerial(), "GptFindPartition: Invalid Lun 0x5!\n");
  EXPECT_EQ(d.P()->FindPartition(9, T("boot")), -1);  // another back end's unit: no message
  // Descriptor 0x100 means unit 1, index 0, and this phone has unit 0 only. The null buffer does
  // not matter, because no back end accepts the descriptor.
  EXPECT_EQ(d.P()->ReadPartition(0x100, nullptr, 0, 0), EFI_NOT_FOUND);
  EXPECT_EQ(d.TakeSerial(), "ReadPartition: partition not found in all protocols!\n");
  uint8_t byte;
  EXPECT_EQ(d.S()->ReadStorage(1, &byte, 0, 1), EFI_NOT_FOUND);
  StorageContext *context = d.S()->GetStorageInfo();
  EXPECT_EQ(context->BlockSize, 512u);
  EXPECT_STREQ(context->CardInfo.StorageType, "MMC");
}

TEST(PartwrightDiscovery, AUnitWithoutATableStaysUsableForRawAccess) {
  Profile p = TwoUserdataPhone();
  StorageOf(p).units[1].layout.partitions.clear();  // LU1 is left blank
  DriverPhone d(p);
  // Units are discovered on the first operation, so the messages about LU1 appear here. One unit
  // without a table must not stop the others from being found.
  EXPECT_EQ(d.P()->FindPartition(-1, T("misc")), 0);
  EXPECT_EQ(d.TakeSerial(), "GptOpen: Bad MBR (Lun = 1)!\nInitStorage: GPT not found or invalid for LU1\n");
  char text[] = "raw";
  // Byte 4096 is where the GPT header of this blank unit would be. Raw access goes by unit and
  // offset and does not depend on a table.
  EXPECT_EQ(d.S()->WriteStorage(1, text, 4096, sizeof text), EFI_SUCCESS);
  EXPECT_EQ(std::memcmp(d.unit(1).Bytes().data() + 4096, text, sizeof text), 0);
  EXPECT_EQ(d.P()->FindPartition(1, T("last")), -1);
}

TEST(PartwrightDiscovery, DiskIoThatAppearsOnlyWhenConnectedIsConnected) {
  DriverPhone d(StoragePhone("ufs", 4096, {{0, 4, {Part("misc", 1, 1, 4096, 1)}}}, "onConnect"));
  PartitionDescriptor misc = d.P()->FindPartition(-1, T("misc"));
  ASSERT_EQ(misc, 0);
  char text[] = "connected";
  // The write only works if the driver has connected the unit to get its disk I/O. "misc" starts
  // at 1 MiB, so offset 0 of the partition is byte kMiB of the unit.
  EXPECT_EQ(d.P()->WritePartition(misc, text, 0, sizeof text), EFI_SUCCESS);
  EXPECT_TRUE(d.unit(0).DiskIoInstalled());
  EXPECT_EQ(std::memcmp(d.unit(0).Bytes().data() + kMiB, text, sizeof text), 0);
}

// ---------------------------------------------------------------------------------------------------
// Names, units and descriptors.

TEST(PartwrightNames, UnitSuffixesAndUnitArgumentsSelectTheUnit) {
  DriverPhone d(TwoUserdataPhone());
  // A name may end in ':' and one character naming the unit. That unit must agree with the unit
  // argument unless the argument is -1, so unit 2 with "userdata:0" is refused. "userdata:/"
  // behaves like unit -1: it finds the highest unit when the argument is -1 and conflicts with
  // unit 0.
  struct Case {
    INT32 unit;
    const char *name;
    PartitionDescriptor pd;
    const char *message;
  } const cases[] = {
      {-1, "userdata", 0x400, ""},  // the highest-numbered unit wins
      {0, "userdata", 0x001, ""},
      {-1, "userdata:0", 0x001, ""},
      {0, "userdata:0", 0x001, ""},
      {2, "userdata:0", -1, "Ambiguous Lun selection!\n"},
      {-1, "userdata:/", 0x400, ""},
      {0, "userdata:/", -1, "Ambiguous Lun selection!\n"},
      {-1, "userdata:9", -1, "Bad Lun in partition name: userdata:9!\n"},
      {-1, "userdata:x", -1, "Bad Lun in partition name: userdata:x!\n"},
      {-1, "u:", 0x100, ""},  // two characters: searched as it stands
      {-1, "u:1", -1, ""},    // "u" on unit 1: there is none
      {-1, "USERDATA", -1, ""},
      {-1, "", -1, "Empty partition Name!\n"},
      {8, "userdata", -1, ""},  // bits 3-6 set: silently another back end's
      {7, "userdata", -1, ""},  // an existing unit without the partition
      {0x80, "userdata", -1, "GptFindPartition: Invalid Lun 0x80!\n"},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(d.P()->FindPartition(c.unit, T(c.name)), c.pd) << c.unit << " " << c.name;
    // Draining the console after each case ties a message to the lookup that printed it. An empty
    // expected message is a check too: plain misses must stay silent.
    EXPECT_EQ(d.TakeSerial(), c.message) << c.unit << " " << c.name;
  }
  EXPECT_EQ(d.P()->FindPartition(-1, nullptr), -1);
  EXPECT_EQ(d.TakeSerial(), "Empty partition Name!\n");
}

TEST(PartwrightNames, FindByTypeGuidTakesTheHighestUnitAndItsLowestIndex) {
  DriverPhone d(TwoUserdataPhone());
  // The partitions here share one type GUID, so many entries match. Unit 4 is the highest and its
  // index 0 gives 0x400; on unit 0 "misc" wins with index 0, although "userdata" at index 1
  // matches as well.
  EXPECT_EQ(d.P()->FindPartitionByGuid(-1, kDataType), 0x400);
  EXPECT_EQ(d.P()->FindPartitionByGuid(0, kDataType), 0x000);
  EXPECT_EQ(d.P()->FindPartitionByGuid(1, kDataType), 0x100);
  EFI_GUID other = Unique(0x77);
  EXPECT_EQ(d.P()->FindPartitionByGuid(-1, other), -1);
  EXPECT_EQ(d.TakeSerial(), "");
}

TEST(PartwrightNames, DescriptorsGoStaleWhenTheirUnitCommitsAChange) {
  DriverPhone d(TwoUserdataPhone());
  // Both descriptors are taken before the create. The create commits a new table for unit 0 and
  // raises that unit's generation alone, so `misc` stops resolving while `lu4` stays usable.
  PartitionDescriptor misc = d.P()->FindPartition(0, T("misc"));
  PartitionDescriptor lu4 = d.P()->FindPartition(4, T("userdata"));
  PartitionDescriptor ramdump = d.P()->CreatePartition(0, T("ramdump"), 8 * kMiB, kMiB, T(kRamdumpAttributes));
  EXPECT_EQ(ramdump, 0x10002);  // generation 1, index 2
  EXPECT_EQ(d.P()->GetPartitionInfo(misc), nullptr);
  EXPECT_EQ(d.TakeSerial(), "IsGoodPd: Invalid partition descriptor! Did you cache it?\n");
  EXPECT_NE(d.P()->GetPartitionInfo(lu4), nullptr);
  // Index 0 and unit 0 are unchanged; only the generation byte went from 0 to 1. Callers have to
  // look a partition up again after a commit on its unit.
  EXPECT_EQ(d.P()->FindPartition(0, T("misc")), 0x10000);
  // Generation byte two above, index beyond the table, unit byte 9, a set top byte.
  for (PartitionDescriptor bad : {0x30000, 0x10005, 0x10900, 0x1010000}) {
    EXPECT_EQ(d.P()->GetPartitionInfo(bad), nullptr) << std::hex << bad;
  }
  // Four descriptors were refused but only one line was printed, so three of the refusals are
  // silent. A caller must test for null and cannot rely on the message.
  EXPECT_EQ(d.TakeSerial(), "IsGoodPd: Invalid partition descriptor! Did you cache it?\n");
}

// ---------------------------------------------------------------------------------------------------
// Dispatch answers of the protocol.

TEST(PartwrightDispatch, OperationsNoBackEndServesAnswerWithTheirFailureWords) {
  DriverPhone d(TwoUserdataPhone());
  EXPECT_EQ(d.P()->Md5Partition(0x001, 0, 0), nullptr);
  EXPECT_EQ(d.TakeSerial(), "Md5Partition: failed in all protocols!\n");
  EXPECT_EQ(d.P()->WritePartitionTable(9, nullptr, 0), EFI_INVALID_PARAMETER);
  EXPECT_EQ(d.TakeSerial(), "WritePartitionTable: failed in all protocols!\n");
  EXPECT_EQ(d.P()->MovePartition(0x900, 0x001), EFI_INVALID_PARAMETER);
  EXPECT_EQ(d.TakeSerial(), "MovePartition: failed in all protocols!\n");
  // Unit 9 is a logical unit: the dynamic-partition back end (without the A/B service, so without storage)
  // answers for it.
  EXPECT_EQ(d.P()->CreatePartition(9, T("ramdump"), 0, 0, T(kRamdumpAttributes)), -1);
  EXPECT_EQ(d.P()->DeletePartition(0x900), EFI_INVALID_PARAMETER);
  EXPECT_EQ(d.P()->ResizePartition(0x900, 1), EFI_INVALID_PARAMETER);
  // The unary plus turns each lambda into a plain function pointer. Without it the two would have
  // different types and the braced list could not be deduced.
  for (auto call : {+[](KorPartitionProtocol *p) { return p->SetPartitionFlags(0x900, 1); },
                    +[](KorPartitionProtocol *p) { return p->ErasePartition(0x900, 0, 1); }}) {
    EXPECT_EQ(call(d.P()), EFI_NOT_FOUND);
  }
  // The console is drained once for the five calls above, so the order of the lines must follow
  // the order of the calls.
  EXPECT_EQ(d.TakeSerial(),
            "DapCreatePartition: DAP Storage is not initialized!\n"
            "DapDeletePartition: Bad Pd!\n"
            "DapResizePartition: Bad Pd!\n"
            "SetPartitionFlags: partition not found in all protocols!\n"
            "ErasePartition: partition not found in all protocols!\n");
}

TEST(PartwrightDispatch, IterationVisitsEveryPartitionAndStopsWhenAsked) {
  DriverPhone d(TwoUserdataPhone());
  // The order is by rising unit number, then by table index. "last" starts at block 512 of a
  // 1024-block unit and runs to block 1018, which makes 507 blocks or 2076672 bytes.
  EXPECT_EQ(Listing(d.P()), (std::vector<std::string>{"misc@0 1048576 1048576 0", "userdata@0 2097152 4194304 0",
                                                      "u:@1 1048576 1048576 0",
                                                      "last@1 2097152 2076672 0",  // grown to the last usable
                                                      "userdata@4 1048576 2097152 0"}));
  int visits = 0;
  // The callback answers non-zero on its second visit. That ends the whole walk, so the next back
  // end is not asked and prints nothing for this call.
  EXPECT_EQ(d.P()->IteratePartitions(
                -1, [](PartitionDescriptor, VOID *c) -> INT32 { return ++*static_cast<int *>(c) == 2; }, &visits),
            EFI_ABORTED);
  EXPECT_EQ(visits, 2);
  // A back end's failure is printed and the walk counts as done.
  // The dynamic-partition back end has no storage before the A/B service is there: each walk says so.
  EXPECT_EQ(d.P()->IteratePartitions(-1, nullptr, nullptr), EFI_SUCCESS);
  // The first line comes from Listing, where the dynamic back end (0x10020) was not ready. The
  // stopped walk printed none. The null callback gives the other two: the GPT back end (0x10010)
  // rejects it and the dynamic one is still not ready.
  EXPECT_EQ(d.TakeSerial(), "IteratePartitions: protocol (0x10020) returned Not Ready, ignored!\n"
                            "IteratePartitions: protocol (0x10010) returned Invalid Parameter, ignored!\n"
                            "IteratePartitions: protocol (0x10020) returned Not Ready, ignored!\n");
  visits = 0;
  // The comma operator counts the visit and then answers 0, so the walk continues; unit 4 holds a
  // single partition.
  EXPECT_EQ(d.P()->IteratePartitions(
                4, [](PartitionDescriptor, VOID *c) -> INT32 { return ++*static_cast<int *>(c), 0; }, &visits),
            EFI_SUCCESS);
  EXPECT_EQ(visits, 1);
}

// ---------------------------------------------------------------------------------------------------
// Watchers and the storage lock.

TEST(PartwrightWatchers, RegistrationsTakeTheLowestFreeSlotUpToThirtyTwo) {
  DriverPhone d(TwoUserdataPhone());
  Heard h;
  // The returned descriptor is the slot number itself. Registering the same callback and context
  // again is allowed and takes a further slot.
  for (INT32 i = 0; i < 32; i++) EXPECT_EQ(d.P()->WatchPartition(-1, nullptr, Listen, &h), i);
  EXPECT_EQ(d.P()->WatchPartition(-1, nullptr, Listen, &h), -1);
  EXPECT_EQ(d.TakeSerial(), "WatchPartition: Too many partition watchers!\n");
  EXPECT_EQ(d.P()->UnWatchPartition(5), EFI_SUCCESS);
  EXPECT_EQ(d.P()->WatchPartition(-1, nullptr, Listen, &h), 5);
  EXPECT_EQ(d.P()->WatchPartition(-1, nullptr, nullptr, &h), -1);
  int tables = 0;
  // Table watchers have 32 slots of their own; the partition slots are full at this point and
  // these still register. Bit 24 marks their descriptors, so one kind cannot be unregistered
  // through the other kind's call.
  for (INT32 i = 0; i < 32; i++) EXPECT_EQ(d.P()->WatchPTable(CountTables, &tables), 0x1000000 | i);
  EXPECT_EQ(d.P()->WatchPTable(CountTables, &tables), -1);
  EXPECT_EQ(d.P()->WatchPTable(nullptr, &tables), -1);
  EXPECT_EQ(d.TakeSerial(), "WatchPTable: Too many partition table watchers!\n");
  struct Case {
    bool table;
    INT32 descriptor;
    EFI_STATUS status;
    const char *message;
  } const cases[] = {
      {false, 0x1000000, EFI_INVALID_PARAMETER, "UnWatchPartition: Bad watcher descriptor!\n"},
      {false, -1, EFI_INVALID_PARAMETER, "UnWatchPartition: Bad watcher descriptor!\n"},
      {false, 7, EFI_SUCCESS, ""},
      {false, 7, EFI_NOT_FOUND, "UnWatchPartition: Watcher not found!\n"},
      {true, 3, EFI_INVALID_PARAMETER, "UnWatchPTable: Not a partition table watcher descriptor!\n"},
      {true, 0x1000000 | 32, EFI_INVALID_PARAMETER, "UnWatchPTable: Bad partition table watcher descriptor!\n"},
      {true, 0x1000000 | 3, EFI_SUCCESS, ""},
      {true, 0x1000000 | 3, EFI_NOT_FOUND, "UnWatchPTable: Partition table watcher not found!\n"},
  };
  // The rows depend on their order, because they share one set of registrations: slot 7 is removed
  // successfully first and is then no longer there. Table slot 3 goes the same way, and 32 is one
  // past the last slot.
  for (const Case &c : cases) {
    EXPECT_EQ(c.table ? d.P()->UnWatchPTable(c.descriptor) : d.P()->UnWatchPartition(c.descriptor), c.status)
        << std::hex << c.descriptor;
    EXPECT_EQ(d.TakeSerial(), c.message) << std::hex << c.descriptor;
  }
}

TEST(PartwrightWatchers, WatchersRegisteredBeforeDiscoveryHearEveryPartitionOnce) {
  DriverPhone d(TwoUserdataPhone());
  Heard all{d.P()};
  Heard lu0misc{d.P()};
  int tables = 0;
  // Registering does not start discovery, so watchers set up this early hear each partition as an
  // addition later on.
  d.P()->WatchPartition(-1, nullptr, Listen, &all);
  d.P()->WatchPartition(0, T("misc"), Listen, &lu0misc);
  d.P()->WatchPTable(CountTables, &tables);
  EXPECT_GE(d.P()->FindPartition(-1, T("misc")), 0);  // the first operation discovers the units
  EXPECT_EQ(all.calls, (std::vector<std::string>{"+misc@0", "+userdata@0", "+u:@1", "+last@1", "+userdata@4"}));
  EXPECT_EQ(lu0misc.calls, (std::vector<std::string>{"+misc@0"}));
  // The table callback comes once for the whole discovery, not once for each of the three units.
  // The second lookup below must not announce anything again.
  EXPECT_EQ(tables, 1);
  d.P()->FindPartition(-1, T("misc"));
  EXPECT_EQ(all.calls.size(), 5u);
  EXPECT_EQ(tables, 1);
}

TEST(PartwrightWatchers, FiltersGoByUnitAndExactName) {
  DriverPhone d(TwoUserdataPhone());
  // This lookup discovers the units before the watchers exist, so the additions are over and only
  // the flag edit below can be heard.
  PartitionDescriptor lu4 = d.P()->FindPartition(4, T("userdata"));
  Heard lu0{d.P()}, lu4name{d.P()}, anyName{d.P()}, longName{d.P()};
  d.P()->WatchPartition(0, T("userdata"), Listen, &lu0);
  d.P()->WatchPartition(4, T("userdata"), Listen, &lu4name);
  d.P()->WatchPartition(-1, T("userdata"), Listen, &anyName);
  // At 49 characters this is longer than the 36 a GPT name can hold. What the call returns is not
  // checked; the watcher just must not be matched to "userdata".
  d.P()->WatchPartition(-1, T("userdata_with_a_name_that_is_much_too_long_to_fit"), Listen, &longName);
  EXPECT_EQ(d.P()->SetPartitionFlags(lu4, 1ull << 60), EFI_SUCCESS);
  EXPECT_TRUE(lu0.calls.empty());
  EXPECT_EQ(lu4name.calls, (std::vector<std::string>{"~userdata@4"}));
  EXPECT_EQ(anyName.calls, (std::vector<std::string>{"~userdata@4"}));
  EXPECT_TRUE(longName.calls.empty());
}

TEST(PartwrightWatchers, WhileAWatcherRunsFindsCreatesAndDeletesAreRefusedButReadsWork) {
  DriverPhone d(TwoUserdataPhone());
  KorPartitionProtocol *p = d.P();
  PartitionDescriptor misc = p->FindPartition(-1, T("misc"));
  std::string inside;
  Heard h{p};
  // The callback collects the result of each nested call as text, with 1 for an expected status,
  // so one comparison covers them all. It captures by reference, so the locals above must outlive
  // the announcement.
  h.during = [&](PartitionDescriptor, PartitionDescriptor) {
    char byte;
    inside += std::to_string(p->FindPartition(-1, T("misc"))) + " ";
    inside += std::to_string(p->FindPartitionByGuid(-1, kDataType)) + " ";
    inside += std::to_string(p->CreatePartition(0, T("ramdump"), 9 * kMiB, kMiB, T(kRamdumpAttributes))) + " ";
    inside += std::to_string(p->DeletePartition(misc) == EFI_ACCESS_DENIED) + " ";
    // `misc` still resolves here because the unit's generation moves only when the commit
    // completes, after the watchers have answered.
    inside += std::to_string(p->GetPartitionInfo(misc) != nullptr) + " ";
    inside += std::to_string(p->ReadPartition(misc, &byte, 0, 1) == EFI_SUCCESS) + " ";
    inside += std::to_string(p->IteratePartitions(-1, [](PartitionDescriptor, VOID *) -> INT32 { return 0; },
                                                  nullptr) == EFI_SUCCESS);
  };
  p->WatchPartition(0, T("misc"), Listen, &h);
  d.TakeSerial();
  EXPECT_EQ(p->SetPartitionFlags(misc, 4), EFI_SUCCESS);
  EXPECT_EQ(inside, "-1 -1 -1 1 1 1 1");
  EXPECT_EQ(d.TakeSerial(),
            "FindPartition: not allowed!\nFindPartitionByGuid: not allowed!\nCreatePartition: Storage locked!!\n"
            "DeletePartition: Storage locked!\n"
            "IteratePartitions: protocol (0x10020) returned Not Ready, ignored!\n");
  // The lock must be released once the commit is done, or every later lookup would be refused. The
  // result carries generation 1, since the flag edit was committed.
  EXPECT_EQ(p->FindPartition(-1, T("misc")), 0x10000);  // unlocked again
}

TEST(PartwrightWatchers, AWatcherMayRemoveItselfAndOthersDuringItsCall) {
  DriverPhone d(TwoUserdataPhone());
  KorPartitionProtocol *p = d.P();
  Heard first{p}, second{p}, third{p};
  INT32 firstSlot = p->WatchPartition(-1, nullptr, Listen, &first);
  INT32 secondSlot = p->WatchPartition(-1, nullptr, Listen, &second);
  p->WatchPartition(-1, nullptr, Listen, &third);
  // Discovery announces the first partition to slot 0, and this callback then empties slots 0 and
  // 1. Slot 1 has not been called yet for that partition and must be skipped, while the loop still
  // reaches slot 2 for all five partitions.
  first.during = [&](PartitionDescriptor, PartitionDescriptor) {
    EXPECT_EQ(p->UnWatchPartition(firstSlot), EFI_SUCCESS);
    EXPECT_EQ(p->UnWatchPartition(secondSlot), EFI_SUCCESS);
  };
  EXPECT_GE(p->FindPartition(-1, T("misc")), 0);
  EXPECT_EQ(first.calls.size(), 1u);
  EXPECT_TRUE(second.calls.empty());
  EXPECT_EQ(third.calls.size(), 5u);
}

// ---------------------------------------------------------------------------------------------------
// Transactions and table edits.

TEST(PartwrightTransactions, ACreateIsAnnouncedWrittenAndReadBack) {
  DriverPhone d(TwoUserdataPhone());
  Heard h{d.P()};
  int tables = 0;
  d.P()->WatchPartition(-1, nullptr, Listen, &h);
  d.P()->WatchPTable(CountTables, &tables);
  d.P()->FindPartition(-1, T("misc"));
  // The watchers were registered before discovery and have heard its announcements; they are reset
  // so that only the create is counted.
  h.calls.clear();
  tables = 0;
  PartitionDescriptor pd = d.P()->CreatePartition(0, T("ramdump"), 8 * kMiB, 2 * kMiB, T(kRamdumpAttributes));
  ASSERT_EQ(pd, 0x10002);
  EXPECT_EQ(h.calls, (std::vector<std::string>{"+ramdump@0"}));
  EXPECT_EQ(tables, 1);
  std::optional<GptRead> table = ReadGpt(d.unit(0).Bytes(), 4096);
  ASSERT_TRUE(table);
  ASSERT_EQ(table->entries.size(), 3u);
  EXPECT_EQ(GptEntryName(table->entries[2]), "ramdump");
  EXPECT_EQ(table->entries[2].StartingLBA, 8 * 256u);
  // GPT end blocks are inclusive: 2 MiB from block 2048 ends at block 2559.
  EXPECT_EQ(table->entries[2].EndingLBA, 10 * 256u - 1);
  EXPECT_EQ(table->entries[2].Attributes, 1ull << 61);
  EXPECT_EQ(d.TakeSerial(), "");
}

TEST(PartwrightTransactions, AnOuterTransactionAnnouncesOnlyTheNetDifferenceOnce) {
  DriverPhone d(TwoUserdataPhone());
  KorPartitionProtocol *p = d.P();
  p->FindPartition(-1, T("misc"));
  Heard h{p};
  p->WatchPartition(-1, nullptr, Listen, &h);
  ASSERT_EQ(p->BeginStorageTransaction(), EFI_SUCCESS);
  EXPECT_TRUE(p->IsInStorageTransaction());
  PartitionDescriptor temp = p->CreatePartition(0, T("ramdump"), 8 * kMiB, kMiB, T(kRamdumpAttributes));
  // The descriptor already carries the generation the table will have, although nothing is
  // committed yet. It can be used at once, as the delete below does.
  EXPECT_EQ(temp, 0x10002);  // found in the pending table
  EXPECT_EQ(p->DeletePartition(temp), EFI_SUCCESS);
  PartitionDescriptor kept = p->CreatePartition(4, T("ramdump"), 8 * kMiB, kMiB, T(kRamdumpAttributes));
  EXPECT_EQ(kept, 0x10401);
  EXPECT_EQ(Listing(p).size(), 5u);  // iteration shows the current tables only
  EXPECT_TRUE(h.calls.empty());
  uint64_t writes = d.storage().Count(StorageOp::Write);
  ASSERT_EQ(p->CommitStorageTransaction(), EFI_SUCCESS);
  // Commit compares the final pending tables with the current ones. The partition created and
  // deleted on unit 0 leaves no difference and is not mentioned.
  EXPECT_EQ(h.calls, (std::vector<std::string>{"+ramdump@4"}));
  EXPECT_FALSE(p->IsInStorageTransaction());
  EXPECT_EQ(ReadGpt(d.unit(0).Bytes(), 4096)->entries.size(), 2u);  // unit 0 ends with the table it had
  EXPECT_GT(d.storage().Count(StorageOp::Write), writes);
  EXPECT_EQ(ReadGpt(d.unit(4).Bytes(), 4096)->entries.size(), 2u);
}

TEST(PartwrightTransactions, AVetoLeavesTheTableAndTellsTheWatchersTheReverse) {
  DriverPhone d(TwoUserdataPhone());
  KorPartitionProtocol *p = d.P();
  PartitionDescriptor misc = p->FindPartition(-1, T("misc"));
  Heard listener{p}, vetoer{p};
  p->WatchPartition(-1, nullptr, Listen, &listener);
  p->WatchPartition(-1, nullptr, Listen, &vetoer);
  ASSERT_EQ(p->BeginStorageTransaction(), EFI_SUCCESS);
  ASSERT_EQ(p->SetPartitionFlags(misc, 8), EFI_SUCCESS);
  ASSERT_GE(p->CreatePartition(0, T("ramdump"), 8 * kMiB, kMiB, T(kRamdumpAttributes)), 0);
  // Announcements go to the slots in rising order, so the listener in slot 0 has already accepted
  // the new partition when slot 1 refuses it. The index counts from 0 because both registered
  // after discovery.
  vetoer.vetoAt = 1;  // accepts the flags, refuses the new partition
  d.TakeSerial();
  EXPECT_EQ(p->CommitStorageTransaction(), EFI_NOT_READY);
  EXPECT_EQ(d.TakeSerial(), "CommitTransaction: Transaction aborted by watchers!\n");
  // A veto leaves the transaction open. The caller has to cancel, and it is the cancel that sends
  // the reverse announcements to the watchers.
  EXPECT_EQ(p->CancelStorageTransaction(), EFI_SUCCESS);
  // Sorted by name: misc changed, then ramdump added (vetoed). The listener accepted both and hears both
  // reversed; the vetoer hears the reverse of the change it accepted only.
  EXPECT_EQ(listener.calls, (std::vector<std::string>{"~misc@0", "+ramdump@0", "~misc@0", "-ramdump@0"}));
  EXPECT_EQ(vetoer.calls, (std::vector<std::string>{"~misc@0", "+ramdump@0", "~misc@0"}));
  // Counted since the phone was built: tables are written only after all watchers have accepted,
  // so a veto costs no write at all.
  EXPECT_EQ(d.storage().Count(StorageOp::Write), 0u);
  EXPECT_NE(p->GetPartitionInfo(misc), nullptr);  // the generation did not move
  EXPECT_EQ(p->GetPartitionInfo(misc)->Attributes, 0u);
}

// A storage transaction whose difference is four announcements, in this order: "~last@1" (resized),
// "~misc@0" (new attributes), "+ramdump@0", "+ramdump@4".
void EditFourPartitions(KorPartitionProtocol *p) {
  ASSERT_EQ(p->BeginStorageTransaction(), EFI_SUCCESS);
  ASSERT_EQ(p->ResizePartition(p->FindPartition(1, T("last")), kMiB), EFI_SUCCESS);
  ASSERT_EQ(p->SetPartitionFlags(p->FindPartition(0, T("misc")), 8), EFI_SUCCESS);
  ASSERT_GE(p->CreatePartition(0, T("ramdump"), 8 * kMiB, kMiB, T(kRamdumpAttributes)), 0);
  ASSERT_GE(p->CreatePartition(4, T("ramdump"), 8 * kMiB, kMiB, T(kRamdumpAttributes)), 0);
}

// The phone of TwoUserdataPhone with its units discovered and `count` watchers of everything in slots 0 on.
struct WatchedPhone {
  DriverPhone d{TwoUserdataPhone()};
  KorPartitionProtocol *p = d.P();
  // The driver holds pointers to these elements once they are registered, so the vector must not
  // grow or be reassigned. It is declared after `d` and `p` because its initializer uses `p`.
  std::vector<Heard> watchers;
  explicit WatchedPhone(size_t count) : watchers(count, Heard{p}) {
    // Discovery comes before registration, so each watcher starts with an empty list and a veto
    // index counts from the first edit.
    p->FindPartition(-1, T("misc"));
    for (Heard &h : watchers) p->WatchPartition(-1, nullptr, Listen, &h);
  }
};

const std::vector<std::string> kFourTold = {"~last@1", "~misc@0", "+ramdump@0", "+ramdump@4"};
// Undoing a change is again a change, so its text stays the same; only the additions turn into
// removals. The order is that of the announcements, not the reverse.
const std::vector<std::string> kFourUndone = {"~last@1", "~misc@0", "-ramdump@0", "-ramdump@4"};

TEST(PartwrightTransactions, AVetoIsUndoneForEveryWatcherThatAcceptedWhatWasAnnounced) {
  // Three watchers of everything in slots 0 to 2; one of them vetoes one of the four announcements. Every
  // watcher hears the announcements up to the vetoed one (those after the vetoer not that one), then the
  // reverse of each announcement it accepted, and nothing else.
  struct Case {
    int vetoer;     // slot
    int announced;  // the announcement it vetoes
  } const cases[] = {{0, 0}, {1, 0}, {2, 0}, {0, 2}, {1, 2}, {2, 2}, {0, 3}, {1, 3}, {2, 3}};
  for (const Case &c : cases) {
    SCOPED_TRACE("slot " + std::to_string(c.vetoer) + " vetoes announcement " + std::to_string(c.announced));
    // A new phone for each case, since watcher slots, generations and recorded calls would carry
    // over otherwise.
    WatchedPhone w(3);
    KorPartitionProtocol *p = w.p;
    std::vector<Heard> &watchers = w.watchers;
    watchers[c.vetoer].vetoAt = c.announced;
    EditFourPartitions(p);
    EXPECT_EQ(p->CommitStorageTransaction(), EFI_NOT_READY);
    // A watcher registered after the veto, or in the slot of one removed after it, heard nothing to undo.
    Heard late{p}, replacing{p};
    p->WatchPartition(-1, nullptr, Listen, &late);
    // Between commit and cancel the watcher in slot 2 is exchanged for another one. The undo must
    // go to the watcher that accepted, not to whoever now sits in its slot.
    EXPECT_EQ(p->UnWatchPartition(2), EFI_SUCCESS);
    EXPECT_EQ(p->WatchPartition(-1, nullptr, Listen, &replacing), 2);
    EXPECT_EQ(p->CancelStorageTransaction(), EFI_SUCCESS);
    for (int slot = 0; slot < 3; slot++) {
      SCOPED_TRACE("watcher in slot " + std::to_string(slot));
      // Slots are asked in order and the round stops at the vetoer. With slot 1 vetoing
      // announcement 2, slot 0 is told 3 and accepts 3, slot 1 is told 3 and accepts 2, and slot 2
      // is told 2 and accepts 2.
      int told = c.announced + (slot <= c.vetoer ? 1 : 0);
      int accepted = c.announced + (slot < c.vetoer ? 1 : 0);
      std::vector<std::string> expected(kFourTold.begin(), kFourTold.begin() + told);
      // Slot 2 was unregistered before the cancel, and the reverse calls are sent by the cancel,
      // so it hears none of them whatever it accepted.
      if (slot != 2) expected.insert(expected.end(), kFourUndone.begin(), kFourUndone.begin() + accepted);
      EXPECT_EQ(watchers[slot].calls, expected);
    }
    EXPECT_TRUE(late.calls.empty());
    EXPECT_TRUE(replacing.calls.empty());
    EXPECT_EQ(Listing(p).size(), 5u);
    EXPECT_EQ(w.d.storage().Count(StorageOp::Write), 0u);
  }
}

TEST(PartwrightTransactions, OnlyWhatWasAnnouncedAndAcceptedIsUndone) {
  // Cancelled before any commit: nothing was announced, nothing is undone.
  {
    WatchedPhone w(1);
    EditFourPartitions(w.p);
    EXPECT_EQ(w.p->CancelStorageTransaction(), EFI_SUCCESS);
    EXPECT_TRUE(w.watchers[0].calls.empty());
  }
  // Accepted by every watcher, then the save fails: each hears the reverse once, and the cancel of the
  // failed commit adds nothing.
  {
    WatchedPhone w(3);
    DriverPhone &d = w.d;
    KorPartitionProtocol *p = w.p;
    PartitionDescriptor misc = p->FindPartition(-1, T("misc"));
    // The last argument picks the unit whose write fails, here unit 0, which holds "misc".
    d.storage().FailAt(StorageOp::Write, 1, 0);
    d.TakeSerial();
    // A single edit runs its own transaction and reports a failed save as EFI_ABORTED, whereas
    // committing a storage transaction reports EFI_NOT_READY for the same kind of failure.
    EXPECT_EQ(p->SetPartitionFlags(misc, 8), EFI_ABORTED);
    EXPECT_EQ(d.TakeSerial(),
              "Error writing primary GPT!\nCommitTransaction: Failed to save GPT to disk!\n"
              "GptSetPartitionFlags: Failed to commit transaction!\n");
    // The second entry is the undo. It came from within the failing call, with no separate cancel
    // by the caller, unlike after a veto in a storage transaction.
    for (Heard &h : w.watchers) EXPECT_EQ(h.calls, (std::vector<std::string>{"~misc@0", "~misc@0"}));
    EXPECT_EQ(p->GetPartitionInfo(misc)->Attributes, 0u);
  }
  // A storage transaction over three units, accepted, whose save fails on the second unit it writes: the
  // changes of the written unit stand, those of the units not written are undone, each once.
  {
    WatchedPhone w(2);
    KorPartitionProtocol *p = w.p;
    EditFourPartitions(p);
    // Units are saved in rising order: unit 0 is written, unit 1 fails and unit 4 is not tried.
    // That leaves "misc" and "ramdump" on unit 0 changed, while "last" on unit 1 and "ramdump" on
    // unit 4 are taken back.
    w.d.storage().FailAt(StorageOp::Write, 1, 1);
    EXPECT_EQ(p->CommitStorageTransaction(), EFI_NOT_READY);
    EXPECT_EQ(p->CancelStorageTransaction(), EFI_SUCCESS);
    std::vector<std::string> expected = kFourTold;
    expected.insert(expected.end(), {"~last@1", "-ramdump@4"});
    for (Heard &h : w.watchers) EXPECT_EQ(h.calls, expected);
    EXPECT_GE(p->FindPartition(0, T("ramdump")), 0);
    EXPECT_EQ(p->FindPartition(4, T("ramdump")), -1);
  }
}

TEST(PartwrightTransactions, EditsAnnounceExactlyTheChangedPartitionAsOneChange) {
  DriverPhone d(TwoUserdataPhone());
  KorPartitionProtocol *p = d.P();
  PartitionDescriptor last = p->FindPartition(-1, T("last"));
  Heard h{p};
  p->WatchPartition(-1, nullptr, Listen, &h);
  ASSERT_EQ(p->ResizePartition(last, kMiB), EFI_SUCCESS);
  // Each successful edit commits and makes the descriptor stale, so it is looked up again before
  // the next use.
  last = p->FindPartition(-1, T("last"));
  EXPECT_EQ(p->GetPartitionInfo(last)->Size, kMiB);
  ASSERT_EQ(p->SetPartitionGuid(last, Unique(0x42)), EFI_SUCCESS);
  last = p->FindPartition(-1, T("last"));
  EFI_GUID expected = Unique(0x42);
  EXPECT_EQ(std::memcmp(&p->GetPartitionInfo(last)->TypeGuid, &expected, 16), 0);
  EXPECT_EQ(p->SetPartitionFlags(last, 0), EFI_SUCCESS);  // no change: nothing announced, still written
  // Two entries for three edits: the resize and the new GUID. Setting flags that were already 0
  // leaves no difference to announce.
  EXPECT_EQ(h.calls, (std::vector<std::string>{"~last@1", "~last@1"}));
  PartitionDescriptor misc = p->FindPartition(-1, T("misc"));
  EXPECT_EQ(p->ResizePartition(misc, kMiB), EFI_ABORTED);  // only the last entry
  EXPECT_EQ(d.TakeSerial(),
            "GptResizeEntryAt: not allowed!\nGptResizePartition: Failed to resize GPT entry!\n");
}

TEST(PartwrightTransactions, ANextBootReportsTheSizesACommitReported) {
  // A last entry of 1 or 2 blocks would read back grown to the end of its unit: such edits are refused.
  std::vector<std::string> committed;
  std::map<uint32_t, std::vector<uint8_t>> written;
  {
    DriverPhone d(TwoUserdataPhone());
    KorPartitionProtocol *p = d.P();
    d.TakeSerial();
    EXPECT_EQ(p->ResizePartition(p->FindPartition(1, T("last")), 2 * 4096), EFI_ABORTED);
    // After the GPT back end refuses, the create is offered to the dynamic back end, which adds
    // the last of the console lines below.
    EXPECT_EQ(p->CreatePartition(0, T("ramdump"), 8 * kMiB, 4096, T(kRamdumpAttributes)), -1);
    EXPECT_EQ(d.TakeSerial(),
              "GptResizeEntryAt: the last partition must be at least 3 blocks!\n"
              "GptResizePartition: Failed to resize GPT entry!\n"
              "GptAddEntry: the last partition must be at least 3 blocks!\n"
              "GptCreatePartition: Failed to add GPT entry!\n"
              "DapCreatePartition: DAP Storage is not initialized!\n");
    // Three blocks is the smallest last entry that is accepted and the smallest that keeps its
    // size when read back.
    ASSERT_EQ(p->ResizePartition(p->FindPartition(1, T("last")), 3 * 4096), EFI_SUCCESS);
    ASSERT_GE(p->CreatePartition(0, T("ramdump"), 8 * kMiB, 3 * 4096, T(kRamdumpAttributes)), 0);
    committed = Listing(p);
    // The unit contents are copied out before the first phone goes out of scope, and the second
    // one starts from these bytes alone.
    for (uint32_t unit : {0u, 1u, 4u}) written[unit].assign(d.unit(unit).Bytes().begin(), d.unit(unit).Bytes().end());
  }
  DriverPhone next(OnFiles(TwoUserdataPhone(), TestDir(), written));
  EXPECT_EQ(Listing(next.P()), committed);
  // Equal listings could still both be wrong, so the shrunk entry is checked by value: 3 * 4096 =
  // 12288 bytes.
  EXPECT_NE(std::find(committed.begin(), committed.end(), "last@1 2097152 12288 0"), committed.end());
}

TEST(PartwrightTransactions, WhetherAStorageTransactionIsOpenDependsOnEveryUnit) {
  for (const char *type : {"ufs", "emmc"}) {
    Profile profile = type == std::string("ufs") ? TwoUserdataPhone()
                                                 : StoragePhone("emmc", 512, {{0, 8, {Part("misc", 1, 1, 512, 1)}}});
    DriverPhone d(profile);
    KorPartitionProtocol *p = d.P();
    PartitionDescriptor misc = p->FindPartition(-1, T("misc"));
    std::vector<BOOLEAN> inside;
    Heard h{p};
    // Asks from inside the announcement, which is the only time a caller can observe the short
    // transaction that a single edit opens.
    h.during = [&](PartitionDescriptor, PartitionDescriptor) { inside.push_back(p->IsInStorageTransaction()); };
    p->WatchPartition(-1, T("misc"), Listen, &h);
    ASSERT_EQ(p->SetPartitionFlags(misc, 4), EFI_SUCCESS);
    ASSERT_EQ(inside.size(), 1u);
    // The answer is true only if each unit is in a transaction. The edit opens one on the unit of
    // "misc"; that is the only unit on eMMC but one of three on the UFS phone.
    EXPECT_EQ(inside[0], type == std::string("emmc")) << type;  // only the edited unit is in a transaction
    ASSERT_EQ(p->BeginStorageTransaction(), EFI_SUCCESS);
    EXPECT_TRUE(p->IsInStorageTransaction()) << type;
    ASSERT_EQ(p->CancelStorageTransaction(), EFI_SUCCESS);
    EXPECT_FALSE(p->IsInStorageTransaction()) << type;
  }
}

TEST(PartwrightTransactions, DescriptorsOfACancelledTransactionNameNothingInTheNext) {
  DriverPhone d(TwoUserdataPhone());
  KorPartitionProtocol *p = d.P();
  ASSERT_EQ(p->BeginStorageTransaction(), EFI_SUCCESS);
  PartitionDescriptor dropped = p->CreatePartition(0, T("ramdump"), 8 * kMiB, kMiB, T(kRamdumpAttributes));
  ASSERT_GE(dropped, 0);
  ASSERT_EQ(p->CancelStorageTransaction(), EFI_SUCCESS);
  ASSERT_EQ(p->BeginStorageTransaction(), EFI_SUCCESS);
  PartitionDescriptor other = p->CreatePartition(0, T("scratch"), 12 * kMiB, kMiB, T(kRamdumpAttributes));
  ASSERT_GE(other, 0);
  // Both partitions take index 2 on unit 0, so only the generation byte tells them apart. If a
  // cancel gave the generation back for reuse, the old descriptor would now silently name
  // "scratch".
  EXPECT_NE(other, dropped);
  EXPECT_EQ(other & 0xFF, dropped & 0xFF);  // the same index in the table
  d.TakeSerial();
  EXPECT_EQ(p->GetPartitionInfo(dropped), nullptr);
  EXPECT_EQ(d.TakeSerial(), "IsGoodPd: Invalid partition descriptor! Did you cache it?\n");
  ASSERT_EQ(p->CommitStorageTransaction(), EFI_SUCCESS);
  EXPECT_EQ(std::string(p->GetPartitionInfo(p->FindPartition(0, T("scratch")))->Name), "scratch");
}

TEST(PartwrightTransactions, FlagEditsInsideATransactionFollowThePartitionNotItsOldIndex) {
  DriverPhone d(TwoUserdataPhone());
  KorPartitionProtocol *p = d.P();
  PartitionDescriptor misc = p->FindPartition(0, T("misc"));  // index 0 of the current table
  // A new table for unit 0 in which index 0 is userdata and misc comes second.
  GptLayout layout;
  // The same two partitions at the same places as on the phone, with only their order in the table
  // exchanged.
  layout.partitions = {Part("userdata", 2, 4, 4096, 2), Part("misc", 1, 1, 4096, 1)};
  std::vector<uint8_t> unit = BuildGptImage(4096, 16 * 256, layout);
  // Keeps the front part of the image: two blocks for the protective MBR and the primary header,
  // then the 16384-byte entry array, 24576 bytes in all.
  std::vector<uint8_t> image(unit.begin(), unit.begin() + 2 * 4096 + 16384);
  ASSERT_EQ(p->BeginStorageTransaction(), EFI_SUCCESS);
  ASSERT_EQ(p->WritePartitionTable(0, image.data(), image.size()), EFI_SUCCESS);
  // `misc` refers to index 0 of the current table, but in the pending table index 0 is "userdata".
  // The edit has to find the partition again there, or the flag would land on the wrong entry.
  ASSERT_EQ(p->SetPartitionFlags(misc, 1ull << 55), EFI_SUCCESS);
  ASSERT_EQ(p->CommitStorageTransaction(), EFI_SUCCESS);
  std::optional<GptRead> table = ReadGpt(d.unit(0).Bytes(), 4096);
  ASSERT_TRUE(table);
  EXPECT_EQ(GptEntryName(table->entries[0]), "userdata");
  EXPECT_EQ(table->entries[0].Attributes, 0u);
  EXPECT_EQ(table->entries[1].Attributes, 1ull << 55);
}

TEST(PartwrightTransactions, TheWalkPairsPartitionsByNameAndUnit) {
  // Both units end with a firmware-added "ramdump"; deleting unit 0's is one removal on unit 0.
  DriverPhone d(TwoUserdataPhone());
  KorPartitionProtocol *p = d.P();
  ASSERT_GE(p->CreatePartition(0, T("ramdump"), 8 * kMiB, kMiB, T(kRamdumpAttributes)), 0);
  ASSERT_GE(p->CreatePartition(4, T("ramdump"), 8 * kMiB, kMiB, T(kRamdumpAttributes)), 0);
  // Registered only after both creates, so the list holds nothing but the delete. Pairing by name
  // alone could confuse the removed entry with the one of the same name on unit 4.
  Heard h{p};
  p->WatchPartition(-1, nullptr, Listen, &h);
  ASSERT_EQ(p->DeletePartition(p->FindPartition(0, T("ramdump"))), EFI_SUCCESS);
  EXPECT_EQ(h.calls, (std::vector<std::string>{"-ramdump@0"}));
}

TEST(PartwrightTransactions, AFailedSaveOnALaterUnitIsUndoneForItsWatchersAndCancelsCleanly) {
  DriverPhone d(TwoUserdataPhone());
  KorPartitionProtocol *p = d.P();
  Heard h{p};
  int tables = 0;
  p->WatchPartition(-1, nullptr, Listen, &h);
  p->WatchPTable(CountTables, &tables);
  p->FindPartition(-1, T("misc"));
  h.calls.clear();
  tables = 0;
  ASSERT_EQ(p->BeginStorageTransaction(), EFI_SUCCESS);
  ASSERT_GE(p->CreatePartition(0, T("ramdump"), 8 * kMiB, kMiB, T(kRamdumpAttributes)), 0);
  ASSERT_GE(p->CreatePartition(4, T("ramdump"), 8 * kMiB, kMiB, T(kRamdumpAttributes)), 0);
  // Makes the write on unit 4 fail. Unit 0 is saved before it, so the commit stops with one table
  // written and one not.
  d.storage().FailAt(StorageOp::Write, 1, 4);
  d.TakeSerial();
  EXPECT_EQ(p->CommitStorageTransaction(), EFI_NOT_READY);
  EXPECT_EQ(d.TakeSerial(), "Error writing primary GPT!\nCommitTransaction: Failed to save GPT to disk!\n");
  // Checked before the cancel: after a failed save the undo is sent within the commit itself. Unit
  // 0's addition is not reversed, because its table is already on the medium.
  EXPECT_EQ(h.calls, (std::vector<std::string>{"+ramdump@0", "+ramdump@4", "-ramdump@4"}));
  EXPECT_EQ(tables, 1);  // unit 0's table was written
  EXPECT_EQ(p->CancelStorageTransaction(), EFI_SUCCESS);
  EXPECT_FALSE(p->IsInStorageTransaction());
  EXPECT_GE(p->FindPartition(0, T("ramdump")), 0);
  EXPECT_EQ(p->FindPartition(4, T("ramdump")), -1);
  EXPECT_EQ(ReadGpt(d.unit(0).Bytes(), 4096)->entries.size(), 3u);
  EXPECT_EQ(ReadGpt(d.unit(4).Bytes(), 4096)->entries.size(), 1u);
  // Storage works on after it.
  EXPECT_GE(p->CreatePartition(4, T("ramdump"), 8 * kMiB, kMiB, T(kRamdumpAttributes)), 0);
}


TEST(PartwrightTransactions, CommitsThatChangeATableSignalThePlatformsEventGroup) {
  DriverPhone d(TwoUserdataPhone());
  EFI_BOOT_SERVICES *bs = d.phone().core().BootServices();
  int signalled = 0;
  EFI_EVENT listener;
  // The event joins the group by its GUID, as a listener outside the driver would, and counts
  // signals through its context.
  ASSERT_EQ(bs->CreateEventEx(
                EVT_NOTIFY_SIGNAL, TPL_CALLBACK, [](EFI_EVENT, VOID *c) { ++*static_cast<int *>(c); }, &signalled,
                &gPartitionTableChangedEventGroupGuid, &listener),
            EFI_SUCCESS);
  KorPartitionProtocol *p = d.P();
  ASSERT_GE(p->CreatePartition(0, T("ramdump"), 8 * kMiB, kMiB, T(kRamdumpAttributes)), 0);
  EXPECT_EQ(signalled, 1);
  ASSERT_EQ(p->BeginStorageTransaction(), EFI_SUCCESS);
  ASSERT_EQ(p->CommitStorageTransaction(), EFI_SUCCESS);  // nothing changed: no signal
  EXPECT_EQ(signalled, 1);
  // The tables are written before the signal: its failure is reported, the change stands and the table
  // watchers still hear of it.
  int tables = 0;
  p->WatchPTable(CountTables, &tables);
  auto signal = bs->SignalEvent;
  // Replaces the service in the simulated boot services table, so any signal raised during the
  // delete fails. The saved pointer has to be put back before anything else needs events.
  bs->SignalEvent = [](EFI_EVENT) -> EFI_STATUS { return EFI_INVALID_PARAMETER; };
  d.TakeSerial();
  EXPECT_EQ(p->DeletePartition(p->FindPartition(0, T("ramdump"))), EFI_SUCCESS);
  bs->SignalEvent = signal;
  EXPECT_EQ(d.TakeSerial(), "Failed to signal event!\nCommitTransaction: Failed to refresh block IO handles!\n");
  EXPECT_EQ(tables, 1);
  EXPECT_EQ(p->FindPartition(0, T("ramdump")), -1);
  EXPECT_EQ(ReadGpt(d.unit(0).Bytes(), 4096)->entries.size(), 2u);
}

// ---------------------------------------------------------------------------------------------------
// Raw access, erase and copies.

TEST(PartwrightRawAccess, SmallErasesAreZeroWritesInSixteenKibChunks) {
  DriverPhone d(TwoUserdataPhone());
  StorageUnit &u = d.unit(0);
  // Fills the unit directly in memory. The journal is then cleared so that it holds only what the
  // driver does.
  std::memset(u.Bytes().data() + kMiB, 0xAB, 2 * kMiB);
  u.ClearJournal();
  // 0xFFFFF bytes is one less than 1 MiB, the longest erase done by writing zeros. It splits into
  // 63 chunks of 16384 bytes and one of 16383.
  ASSERT_EQ(d.S()->EraseStorage(0, kMiB + 4096, 0xFFFFF), EFI_SUCCESS);
  ASSERT_EQ(u.Journal().size(), 64u);
  for (size_t i = 0; i < 64; i++) {
    EXPECT_EQ(u.Journal()[i], (StorageAccess{StorageOp::Write, kMiB + 4096 + i * 16384, i < 63 ? 16384u : 16383u}));
  }
  // The bytes just outside both ends must survive: the last one erased is at 0xFFFFE from the
  // start, and 0xFFFFF is the first one kept.
  EXPECT_EQ(u.Bytes()[kMiB + 4095], 0xAB);
  EXPECT_EQ(u.Bytes()[kMiB + 4096], 0);
  EXPECT_EQ(u.Bytes()[kMiB + 4096 + 0xFFFFE], 0);
  EXPECT_EQ(u.Bytes()[kMiB + 4096 + 0xFFFFF], 0xAB);
  u.ClearJournal();
  ASSERT_EQ(d.S()->EraseStorage(0, 0, 0), EFI_SUCCESS);
  EXPECT_TRUE(u.Journal().empty());
}

TEST(PartwrightRawAccess, LargeErasesZeroThePartialEndBlocksAndEraseTheRest) {
  DriverPhone d(TwoUserdataPhone());
  StorageUnit &u = d.unit(0);
  std::memset(u.Bytes().data() + kMiB, 0xAB, 3 * kMiB);
  u.ClearJournal();
  // The range runs from 1 MiB + 100 to 2 MiB + 100, so it starts and ends inside a block. Only the
  // blocks between, kMiB - 4096 bytes, can be erased whole.
  ASSERT_EQ(d.S()->EraseStorage(0, kMiB + 100, kMiB), EFI_SUCCESS);
  // Head block by read-modify-write, tail block likewise, whole blocks by the erase service.
  uint64_t head = kMiB, tail = 2 * kMiB;
  EXPECT_EQ(u.Journal(), (std::vector<StorageAccess>{{StorageOp::Write, head, 4096},
                                                     {StorageOp::Write, tail, 4096},
                                                     {StorageOp::Erase, head + 4096, kMiB - 4096}}));
  EXPECT_EQ(u.Bytes()[kMiB + 99], 0xAB);
  EXPECT_EQ(u.Bytes()[kMiB + 100], 0);
  EXPECT_EQ(u.Bytes()[2 * kMiB + 99], 0);
  EXPECT_EQ(u.Bytes()[2 * kMiB + 100], 0xAB);
  u.ClearJournal();
  // With both ends on block boundaries there are no partial blocks, so the erase is the only
  // access.
  ASSERT_EQ(d.S()->EraseStorage(0, 2 * kMiB, kMiB), EFI_SUCCESS);
  EXPECT_EQ(u.Journal(), (std::vector<StorageAccess>{{StorageOp::Erase, 2 * kMiB, kMiB}}));
  // The end would be 16 MiB + 1, a single byte past the unit.
  EXPECT_EQ(d.S()->EraseStorage(0, 15 * kMiB + 1, kMiB), EFI_ACCESS_DENIED);
  EXPECT_EQ(d.TakeSerial(), "EraseStorage: Out of range!\n");
}

TEST(PartwrightRawAccess, PartitionRangesAreCheckedWithTheirOwnMessages) {
  DriverPhone d(TwoUserdataPhone());
  KorPartitionProtocol *p = d.P();
  PartitionDescriptor misc = p->FindPartition(-1, T("misc"));
  uint8_t buffer[16] = {};
  EXPECT_EQ(p->ReadPartition(misc, buffer, kMiB, 0), EFI_SUCCESS);  // empty range at the end
  EXPECT_EQ(p->ReadPartition(misc, buffer, kMiB - 8, 16), EFI_ACCESS_DENIED);
  // Offset plus length wraps to 1 here, so the check must not rely on the sum alone.
  EXPECT_EQ(p->WritePartition(misc, buffer, UINT64_MAX, 2), EFI_ACCESS_DENIED);
  EXPECT_EQ(p->ErasePartition(misc, kMiB, 1), EFI_ACCESS_DENIED);
  EXPECT_EQ(p->Md5Partition(misc, kMiB, 1), nullptr);
  EXPECT_EQ(d.TakeSerial(),
            "Bad range!!\nBad range!!\nBad range!\nGptMd5Partition: Bad range!!\nMd5Partition: failed in all "
            "protocols!\n");
  std::memcpy(buffer, "0123456789abcdef", 16);
  ASSERT_EQ(p->WritePartition(misc, buffer, 100, 16), EFI_SUCCESS);
  EXPECT_EQ(std::memcmp(d.unit(0).Bytes().data() + kMiB + 100, buffer, 16), 0);
  ASSERT_EQ(p->ErasePartition(misc, 104, 4), EFI_SUCCESS);
  uint8_t back[16];
  ASSERT_EQ(p->ReadPartition(misc, back, 100, 16), EFI_SUCCESS);
  // The erase cleared the characters 4 to 7. The explicit length of 16 keeps the zero bytes in the
  // string, and the 8 after the last \0 is not an octal digit, so it starts a character of its
  // own.
  EXPECT_EQ(std::string(reinterpret_cast<char *>(back), 16), std::string("0123\0\0\0\089abcdef", 16));
}

TEST(PartwrightRawAccess, MovesCopyClippedAndBackwardsWhenTheyOverlap) {
  DriverPhone d(StoragePhone("ufs", 4096,
                             {{0, 16, {Part("big", 1, 3, 4096, 1), Part("small", 4, 1, 4096, 2)}},
                              {1, 4, {Part("over", 2, 1, 4096, 3)}}}));
  KorPartitionProtocol *p = d.P();
  StorageUnit &u = d.unit(0);
  // The product repeats every 256 bytes; adding the block number makes neighbouring blocks differ,
  // so a copy that is off by a block shows up.
  for (uint64_t i = 0; i < 3 * kMiB; i++) u.Bytes()[kMiB + i] = static_cast<uint8_t>(i * 7 + i / 4096);
  std::vector<uint8_t> source(u.Bytes().begin() + kMiB, u.Bytes().begin() + 4 * kMiB);
  PartitionDescriptor big = p->FindPartition(-1, T("big")), small = p->FindPartition(-1, T("small"));
  // "big" has 3 MiB and "small" 1 MiB: only the first MiB is copied, and the move succeeds with a
  // message.
  ASSERT_EQ(p->MovePartition(big, small), EFI_SUCCESS);
  EXPECT_EQ(d.TakeSerial(), "GptMovePartition: copying will be clipped!\n");
  EXPECT_TRUE(std::equal(source.begin(), source.begin() + kMiB, u.Bytes().begin() + 4 * kMiB));
  ASSERT_EQ(p->MovePartition(big, big), EFI_SUCCESS);
  // Another unit's partition that starts inside the source's range is no overlap.
  PartitionDescriptor over = p->FindPartition(-1, T("over"));
  // "over" starts at 2 MiB of unit 1, a number that lies within the 1 to 4 MiB of "big" on unit 0.
  // Overlap must be judged by unit as well as by offset.
  ASSERT_EQ(p->MovePartition(big, over), EFI_SUCCESS);
  EXPECT_TRUE(std::equal(source.begin(), source.begin() + kMiB, d.unit(1).Bytes().begin() + 2 * kMiB));
  EXPECT_EQ(p->MovePartition(big, 0x900), EFI_INVALID_PARAMETER);
}

TEST(PartwrightRawAccess, AnOverlappingMoveOnOneUnitCopiesFromTheEnd) {
  // A table image whose "dest" starts 4 KiB after "src" on the same unit.
  Profile profile = StoragePhone("ufs", 4096, {{0, 16, {Part("src", 1, 2, 4096, 1)}}});
  // Added by hand because Part counts in whole MiB. The entry starts at block 257, one block after
  // "src", and is 512 blocks or 2 MiB long, so the two share all but one block.
  StorageOf(profile).units[0].layout.partitions.push_back({"dest", kDataType, Unique(2), 257, 512, 0});
  DriverPhone d(profile);
  KorPartitionProtocol *p = d.P();
  StorageUnit &u = d.unit(0);
  // Copying forwards in 1 MiB pieces would first overwrite the start of the second MiB of "src"
  // with bytes from the end of the first. There i / 65536 is 15 instead of 16, so the comparison
  // below would notice.
  for (uint64_t i = 0; i < 2 * kMiB; i++) u.Bytes()[kMiB + i] = static_cast<uint8_t>(i * 13 + i / 65536);
  std::vector<uint8_t> source(u.Bytes().begin() + kMiB, u.Bytes().begin() + 3 * kMiB);
  u.ClearJournal();
  ASSERT_EQ(p->MovePartition(p->FindPartition(-1, T("src")), p->FindPartition(-1, T("dest"))), EFI_SUCCESS);
  EXPECT_TRUE(std::equal(source.begin(), source.end(), u.Bytes().begin() + kMiB + 4096));
  ASSERT_EQ(u.Journal().size(), 2u);
  EXPECT_EQ(u.Journal()[0], (StorageAccess{StorageOp::Write, kMiB + 4096 + kMiB, kMiB}));  // the end first
}

TEST(PartwrightRawAccess, FirmwareImagesGoToUnitZero) {
  DriverPhone d(TwoUserdataPhone());
  char image[] = "storage firmware";
  // The call takes no unit number, so the test looks into unit 0 for the image. The length
  // includes the closing zero byte, which is why the comparison gives its size explicitly.
  EXPECT_EQ(d.S()->StorageFirmwareUpdate(image, sizeof image), EFI_SUCCESS);
  ASSERT_EQ(d.unit(0).FirmwareImages().size(), 1u);
  EXPECT_EQ(std::string(d.unit(0).FirmwareImages()[0].begin(), d.unit(0).FirmwareImages()[0].end()),
            std::string(image, sizeof image));
}

}  // namespace
}  // namespace korsim::partwright
