// The entry code every image runs: the shared stack-protector value, asserted constructors, then the entry.
#include <gtest/gtest.h>

#include <cstring>

#include <Guid/StackCookieSeed.h>

#include "EntryProbe.h"
#include "Phone.h"
#include "TestProfiles.h"
#include "PlatformModel.h"

namespace korsim {
namespace {

// Configuration-table entries of the seed table, compared as the entry code does (first 8 bytes of the GUID).
std::vector<VOID *> SeedTables(Phone &phone) {
  std::vector<VOID *> found;
  EFI_SYSTEM_TABLE *st = phone.SystemTable();
  for (UINTN i = 0; i < st->NumberOfTableEntries; i++) {
    if (std::memcmp(&st->ConfigurationTable[i].VendorGuid, &gStackCookieSeedTableGuid, 8) == 0) {
      found.push_back(st->ConfigurationTable[i].VendorTable);
    }
  }
  return found;
}

ENTRY_PROBE_PROTOCOL *StartProbe(Phone &phone) {
  // The out value starts as an error, so a RunImage that returned success without writing the
  // entry's own status would still fail the second check below.
  EFI_STATUS entry = EFI_LOAD_ERROR;
  EXPECT_EQ(phone.RunImage("EntryProbe", &entry), EFI_SUCCESS);
  EXPECT_EQ(entry, EFI_SUCCESS);
  // Each start installs one more probe; the newest is the last handle.
  std::vector<EFI_HANDLE> handles = phone.core().HandlesWith(gEntryProbeProtocolGuid);
  VOID *probe = nullptr;
  phone.SystemTable()->BootServices->HandleProtocol(handles.back(), &gEntryProbeProtocolGuid, &probe);
  return static_cast<ENTRY_PROBE_PROTOCOL *>(probe);
}

TEST(EntryPoint, FirstImageSeedsTheTableAndEveryLaterImageSharesIt) {
  Phone phone(testing::BarePhone());
  // The table has to be absent before the first start; otherwise the count of one further down
  // would not show that the image installed it.
  ASSERT_TRUE(SeedTables(phone).empty());
  ENTRY_PROBE_PROTOCOL *first = StartProbe(phone);
  std::vector<VOID *> tables = SeedTables(phone);
  ASSERT_EQ(tables.size(), 1u);
  EXPECT_NE(tables[0], nullptr);
  // The seed is the VendorTable pointer value itself: it is compared as an integer and never
  // dereferenced, so the table entry needs no memory behind it.
  EXPECT_EQ(first->StackGuard(), reinterpret_cast<UINTN>(tables[0]));

  ENTRY_PROBE_PROTOCOL *second = StartProbe(phone);
  // Two different probe addresses show that each start has its own guard variable. Equal guards
  // then mean that the second image took its value from the table, and the count staying at one
  // means that it added no entry.
  ASSERT_NE(first, second) << "each load must have globals of its own";
  EXPECT_EQ(second->StackGuard(), first->StackGuard());
  EXPECT_EQ(SeedTables(phone).size(), 1u);
}

TEST(EntryPoint, SeedComesFromTheSecureMonitorAndDiffersBetweenSeeds) {
  std::vector<UINTN> guards;
  // The two phones differ in randomSeed alone, and just the guard's integer value outlives each
  // phone, so nothing of the first is read after it is gone.
  for (uint64_t seed : {1u, 2u}) {
    Profile profile = testing::BarePhone();
    profile.randomSeed = seed;
    Phone phone(profile);
    guards.push_back(StartProbe(phone)->StackGuard());
  }
  EXPECT_NE(guards[0], guards[1]);
}

TEST(EntryPoint, WithoutTheSystemTableSignatureNothingIsInstalled) {
  Phone phone(testing::BarePhone());
  // The signature is cleared for this one start and put back before the table is searched. The
  // guard must still come out nonzero, so an image that cannot publish a seed does not run with a
  // zero guard.
  phone.SystemTable()->Hdr.Signature = 0;
  ENTRY_PROBE_PROTOCOL *probe = StartProbe(phone);
  phone.SystemTable()->Hdr.Signature = EFI_SYSTEM_TABLE_SIGNATURE;
  EXPECT_TRUE(SeedTables(phone).empty());
  EXPECT_NE(probe->StackGuard(), 0u);
}

TEST(EntryPoint, ConstructorsRunOnceBeforeTheEntry) {
  Phone phone(testing::BarePhone());
  EXPECT_EQ(StartProbe(phone)->ConstructorRuns(), 1u);
}

TEST(EntryPointDeathTest, FailingConstructorIsAnAssertionThatPowersOff) {
  Profile profile = testing::BarePhone();
  // The value is a 64-bit EFI_STATUS: the top bit marks an error and 0xE is 14, EFI_NOT_FOUND,
  // which the expected output prints as "Not Found".
  PlatformOf(profile).config.push_back({"EntryProbeConstructorStatus", "0x800000000000000E"});
  // The statement runs in a child process, so the phone is built inside it and the power-off ends
  // only the child. The echo has to go to stderr because that is the stream the death test matches
  // its pattern against.
  EXPECT_EXIT(
      {
        Phone phone(profile);
        phone.platform().SetEcho(stderr);
        phone.RunImage("EntryProbe");
      },
      ::testing::ExitedWithCode(kExitPoweredOff),
      "ASSERT_EFI_ERROR \\(Status = Not Found\\).*korsim: powered off: ASSERT .*Host/Test/Images/EntryProbe/EntryProbeAutoGen\\.cpp "
      "\\+[0-9]+: !EFI_ERROR \\(Status\\)");
}

TEST(EntryPointDeathTest, BrokenStackGuardStopsWithoutPoweringOff) {
  // The exit code tells the two endings apart: a failed assertion leaves with kExitPoweredOff, a
  // damaged guard with kExitHalted from the dead loop.
  EXPECT_EXIT(
      {
        Phone phone(testing::BarePhone());
        StartProbe(phone)->SmashStackGuard();
      },
      ::testing::ExitedWithCode(kExitHalted), "korsim: halted: CPU dead loop");
}

}  // namespace
}  // namespace korsim
