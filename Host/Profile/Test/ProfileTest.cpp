// The device profile: the built-in phone, the profile.ini reader and writer, and their error messages.
#include <gtest/gtest.h>

#include <Profile.h>

#include <fstream>
#include <sstream>
#include <string>
#include "OutsideTools.h"
#include "PlatformModel.h"

namespace korsim {
namespace {

// Empties the directory first, since a repeat of the test in the same process gets the same path
// and some tests rely on finding no profile.ini. TempFile makes only the folder around it.
std::filesystem::path FreshDir(const std::string &name) {
  std::filesystem::path dir = testing::TempFile("ProfileTest", name);
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

// The temporary stream closes the file at the end of the statement, before a Load can open it.
// Binary mode keeps \r\n as given, and inserting a std::string writes its full length, embedded
// zero bytes included.
void WriteFile(const std::filesystem::path &path, const std::string &text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// A file that cannot be opened reads as an empty string, so only a comparison with non-empty
// content reveals that it is missing.
std::string ReadFile(const std::filesystem::path &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Works only while a test runs. The suite is not part of the name, so tests of the same name in
// two suites would share a directory.
std::string TestName() { return ::testing::UnitTest::GetInstance()->current_test_info()->name(); }

// A profile that uses every field, with values that need quoting and escapes.
Profile Everything() {
  Profile p;
  // A # after a blank starts a comment in profile.ini, so this name survives only if the writer
  // quotes it.
  p.name = "Test phone #2";
  p.counterHz = 32768;
  p.counterStart = 0x100;
  p.counterEnd = 0xFFFFFFFF;
  p.randomSeed = 0xDEADBEEFCAFEF00DULL;
  p.dispatch = {"Partwright", "Tagvault", "Flagpost"};
  // The middle entries strain the value syntax: outer and doubled blanks, a comment sign after a
  // blank, quotes with a backslash, and nothing at all. The equality test changes entry 1 by its
  // index.
  PlatformOf(p).config = {{"DefaultBDSBootApp", "Kernel"},
              {"Spaced", "  two  blanks  "},
              {"Hash", "a # b"},
              {"Quote", "\"quoted\" and \\slash"},
              {"Empty", ""},
              {"SharedIMEMBaseAddr", "0x146AA000"}};
  // The first region names a file, so a caller must provide aboot.fv and point dir at its
  // directory before Save. The empty name in the second means that no file belongs to it.
  PlatformOf(p).regions = {{"ABOOT FV", 0x9F800000, 0x1000, "aboot.fv"}, {"Kernel", 0xA0000000, 0x4000000, ""}};
  p.variableStore = "nv.txt";
  PlatformOf(p).registry = false;
  PlatformOf(p).infoBlock = true;
  PlatformOf(p).uartLog = "line one\r\n\tline two\x01\n";
  return p;
}

TEST(ProfileBuiltin, IsACompletePhone) {
  Profile p = Profile::BuiltinDefault();
  EXPECT_EQ(p.name, "default");
  EXPECT_EQ(p.counterHz, 19200000u);
  EXPECT_EQ(p.dispatch, (std::vector<std::string>{"Partwright", "Slotpair", "Tagvault", "Taglexicon", "Boardmark",
                                                 "Flagpost"}));
  // Only the presence of these keys is checked, so their default values may change without
  // touching this test; SharedIMEMBaseAddr alone has its value pinned below.
  for (const char *key : {"DefaultChargerApp", "DefaultBDSBootApp", "EnablePXE", "SharedIMEMBaseAddr",
                          "PropagateKernelSocInfo", "AllowNonPersistentVarsInRetail", "EnableUefiSecAppDebugLogDump"}) {
    EXPECT_NE(PlatformOf(p).FindConfig(key), nullptr) << key;
  }
  EXPECT_EQ(*PlatformOf(p).FindConfig("SharedIMEMBaseAddr"), "0x146AA000");
  EXPECT_TRUE(PlatformOf(p).registry);
  EXPECT_TRUE(PlatformOf(p).infoBlock);
  EXPECT_TRUE(p.dir.empty());
}

TEST(ProfileRoundTrip, BuiltinSavesAndLoadsEqual) {
  std::filesystem::path dir = FreshDir(TestName());
  Profile p = Profile::BuiltinDefault();
  std::string error;
  ASSERT_TRUE(p.Save(dir, &error)) << error;
  std::optional<Profile> loaded = Profile::Load(dir, &error);
  ASSERT_TRUE(loaded) << error;
  // Equality leaves dir out, so the two compare equal although p.dir is empty; the next check
  // covers dir on its own.
  EXPECT_EQ(*loaded, p);
  EXPECT_EQ(loaded->dir, dir);
  EXPECT_EQ(loaded->VariableStorePath(), dir / "variables.txt");
}

TEST(ProfileRoundTrip, EveryFieldSurvivesAndRegionFilesAreCopied) {
  std::filesystem::path from = FreshDir(TestName() + "From"), to = FreshDir(TestName() + "To");
  // The explicit length 5 keeps the bytes from the embedded zero on, which a plain C string would
  // drop. With the filler the image has 105 bytes, within the 0x1000 of its region; the reader
  // refuses a larger file.
  const std::string image = std::string("FV\0\x01\x02", 5) + std::string(100, 'x');
  WriteFile(from / "aboot.fv", image);
  Profile p = Everything();
  // Save takes region files from dir, so it must be set before the call; without a source Save
  // fails.
  p.dir = from;
  std::string error;
  ASSERT_TRUE(p.Save(to, &error)) << error;
  EXPECT_EQ(ReadFile(to / "aboot.fv"), image);
  std::optional<Profile> loaded = Profile::Load(to, &error);
  ASSERT_TRUE(loaded) << error;
  EXPECT_EQ(*loaded, p);
  EXPECT_EQ(loaded->dir / PlatformOf(*loaded).regions[0].file, to / "aboot.fv");

  // Saving a loaded profile over its own directory keeps it as it is.
  ASSERT_TRUE(loaded->Save(to, &error)) << error;
  // Source and target of the region file were the same path in this Save, so a copy that truncated
  // its target first would have lost the image.
  EXPECT_EQ(ReadFile(to / "aboot.fv"), image);
  std::optional<Profile> again = Profile::Load(to, &error);
  ASSERT_TRUE(again) << error;
  EXPECT_EQ(*again, p);
}

TEST(ProfileRoundTrip, EqualityLooksAtEveryDescribedField) {
  const Profile base = Everything();
  // One copy per compared field, each changed in that field alone. A new field needs a larger
  // count and a change of its own; a copy left unchanged equals base and fails the loop with its
  // index.
  std::vector<Profile> changed(12, base);
  changed[0].name += "x";
  changed[1].counterHz++;
  changed[2].counterStart++;
  changed[3].counterEnd--;
  changed[4].randomSeed++;
  changed[5].dispatch.pop_back();
  PlatformOf(changed[6]).config[1].second = "two blanks";
  PlatformOf(changed[7]).regions[1].size++;
  changed[8].variableStore = "other.txt";
  PlatformOf(changed[9]).registry = !PlatformOf(changed[9]).registry;
  PlatformOf(changed[10]).infoBlock = !PlatformOf(changed[10]).infoBlock;
  PlatformOf(changed[11]).uartLog.clear();
  for (size_t i = 0; i < changed.size(); i++) EXPECT_FALSE(changed[i] == base) << i;
  Profile elsewhere = base;
  // Where a profile lies is not part of what it describes: the round-trip tests compare profiles
  // from different directories.
  elsewhere.dir = "/somewhere";
  EXPECT_EQ(elsewhere, base);
}

// The text mixes CRLF and LF line ends, indents lines, uses an upper-case 0X prefix and gives a
// region's size before its base. What it omits must come back as defaults: counterStart 0 and the
// store variables.txt.
TEST(ProfileLoad, ReadsTheHandWrittenForm) {
  std::filesystem::path dir = FreshDir(TestName());
  // The reader insists that a region file exists and fits, so it must be there before Load: 7
  // bytes against a region size of 0x10.
  WriteFile(dir / "fv.bin", "content");
  WriteFile(dir / "profile.ini",
            "# A hand-written phone\r\n"
            "\r\n"
            "[phone]\r\n"
            "  name = Bench phone   # trailing comment\r\n"
            "counterHz=19200000\r\n"
            "counterEnd = 0XFFFF\r\n"
            "[dispatch]\n"
            "  Partwright\n"
            "\"Flag post\"\n"
            "Modegate # comment\n"
            "[config]\n"
            "DefaultChargerApp = Trickleden\n"
            "Blank = \"  kept  \"   # comment after quotes\n"
            "Hash = a#b\n"
            "Escapes = \"\\x41\\t\\\\\"\n"
            "[region TestFV Region]\n"
            "size = 0x10\n"
            "base = 4096\n"
            "file = fv.bin\n"
            "[platform]\n"
            "registry = no\n"
            "infoBlock = off\n");
  std::string error;
  std::optional<Profile> p = Profile::Load(dir, &error);
  ASSERT_TRUE(p) << error;
  EXPECT_EQ(p->name, "Bench phone");
  EXPECT_EQ(p->counterHz, 19200000u);
  EXPECT_EQ(p->counterStart, 0u);
  EXPECT_EQ(p->counterEnd, 0xFFFFu);
  EXPECT_EQ(p->dispatch, (std::vector<std::string>{"Partwright", "Flag post", "Modegate"}));
  // Escapes stands in the file as "\x41\t\\" and decodes to A, a tab and one backslash. The # in
  // a#b stays because no blank precedes it. The pairs keep the order of the file.
  EXPECT_EQ(PlatformOf(*p).config, (std::vector<std::pair<std::string, std::string>>{
                           {"DefaultChargerApp", "Trickleden"}, {"Blank", "  kept  "}, {"Hash", "a#b"},
                           {"Escapes", "A\t\\"}}));
  ASSERT_EQ(PlatformOf(*p).regions.size(), 1u);
  EXPECT_EQ(PlatformOf(*p).regions[0], (PlatformSettings::Region{"TestFV Region", 4096, 0x10, "fv.bin"}));
  EXPECT_EQ(p->variableStore, "variables.txt");
  EXPECT_FALSE(PlatformOf(*p).registry);
  EXPECT_FALSE(PlatformOf(*p).infoBlock);
}

// The field what becomes part of a test name and of a directory name, so it must be unique and
// made of letters, digits or underscores. The error is compared as a whole.
struct BadProfile {
  const char *what;
  std::string text;
  std::string error;
};

class ProfileErrors : public ::testing::TestWithParam<BadProfile> {};

TEST_P(ProfileErrors, NameTheLine) {
  const BadProfile &c = GetParam();
  std::filesystem::path dir = FreshDir(std::string("Error") + c.what);
  // Ten bytes, present in every case: too large for a region of 4 and too small for a unit of one
  // 512-byte block. A case that expects a missing file must use another name.
  WriteFile(dir / "small.bin", "0123456789");
  WriteFile(dir / "profile.ini", c.text);
  std::string error;
  EXPECT_FALSE(Profile::Load(dir, &error));
  // Messages about content start with the bare file name and a line number counted from 1, so the
  // expected texts need no directory.
  EXPECT_EQ(error, c.error);
}

INSTANTIATE_TEST_SUITE_P(
    Profile, ProfileErrors,
    ::testing::Values(
        BadProfile{"UnknownSection", "# x\n[phone]\n[disk]\n", "profile.ini:3: unknown section [disk]"},
        BadProfile{"UnknownKey", "[phone]\nname = a\ncolour = red\n", "profile.ini:3: unknown key 'colour' in [phone]"},
        BadProfile{"OutsideSection", "\nname = a\n", "profile.ini:2: line outside a section"},
        BadProfile{"DuplicateKey", "[phone]\nname = a\nname = b\n", "profile.ini:3: duplicate key 'name'"},
        BadProfile{"DuplicateConfigKey", "[config]\nA = 1\nA = 2\n", "profile.ini:3: duplicate key 'A'"},
        BadProfile{"DuplicateSection", "[dispatch]\nA\n[dispatch]\n", "profile.ini:3: duplicate section [dispatch]"},
        BadProfile{"BadNumber", "[phone]\ncounterHz = 19.2MHz\n", "profile.ini:2: bad number '19.2MHz' for counterHz"},
        BadProfile{"NumberTooBig", "[phone]\nrandomSeed = 0x10000000000000000\n",
                   "profile.ini:2: bad number '0x10000000000000000' for randomSeed"},
        BadProfile{"ZeroCounter", "[phone]\ncounterHz = 0\n", "profile.ini:2: counterHz must not be 0"},
        BadProfile{"CounterRange", "\n[phone]\ncounterStart = 5\ncounterEnd = 5\n[dispatch]\n",
                   "profile.ini:2: counterStart must be below counterEnd"},
        BadProfile{"BadBool", "[platform]\nregistry = maybe\n", "profile.ini:2: bad truth value 'maybe' for registry"},
        BadProfile{"MissingEquals", "[config]\nEnablePXE 0\n", "profile.ini:2: expected key = value"},
        BadProfile{"MissingKey", "[config]\n = 0\n", "profile.ini:2: missing key before '='"},
        BadProfile{"BlankInKey", "[config]\nEnable PXE = 0\n", "profile.ini:2: bad configuration key 'Enable PXE'"},
        // Keys and image names the writer could not write back are refused by the reader too.
        BadProfile{"QuoteInKey", "[config]\nKey\" = t\n", "profile.ini:2: bad configuration key 'Key\"'"},
        BadProfile{"HashInKey", "[config]\nA#B = t\n", "profile.ini:2: bad configuration key 'A#B'"},
        BadProfile{"QuoteInRegionName", "[region a\"b]\nbase = 1\nsize = 1\n", "profile.ini:1: bad region name 'a\"b'"},
        BadProfile{"QuoteInImageName", "[dispatch]\nFlag\"post\n", "profile.ini:2: expected an image name, not 'Flag\"post'"},
        BadProfile{"Unterminated", "[config]\nA = \"open\n", "profile.ini:2: unterminated quoted value"},
        BadProfile{"AfterQuote", "[config]\nA = \"x\" y\n", "profile.ini:2: text after the closing quote"},
        BadProfile{"BadEscape", "[config]\nA = \"\\q\"\n", "profile.ini:2: unknown escape \\q in quoted value"},
        BadProfile{"BadHexEscape", "[config]\nA = \"\\x4\"\n", "profile.ini:2: bad \\x escape in quoted value"},
        BadProfile{"DispatchPair", "[dispatch]\nFlagpost\nA = B\n", "profile.ini:3: expected an image name, not 'A = B'"},
        BadProfile{"HeaderUnclosed", "[phone\n", "profile.ini:1: expected ']' at the end of the section header"},
        BadProfile{"RegionWithoutName", "[region]\n", "profile.ini:1: section [region] needs a name"},
        BadProfile{"NameOnPlainSection", "[phone x]\n", "profile.ini:1: section [phone] takes no name"},
        BadProfile{"RegionNameTooLong", "[region " + std::string(32, 'R') + "]\n",
                   "profile.ini:1: region name '" + std::string(32, 'R') + "' is longer than 31 characters"},
        BadProfile{"DuplicateRegion", "[region A]\nbase=0\nsize=1\n[region A]\n",
                   "profile.ini:4: duplicate region 'A'"},
        BadProfile{"RegionWithoutSize", "[dispatch]\n[region Kernel]\nbase = 0x1000\n",
                   "profile.ini:2: region 'Kernel' needs base and size"},
        BadProfile{"RegionWithoutSizeBeforeNext", "[region Kernel]\nbase = 0x1000\n[dispatch]\n",
                   "profile.ini:1: region 'Kernel' needs base and size"},
        BadProfile{"RegionZeroSize", "[region A]\nbase = 0\nsize = 0\n", "profile.ini:3: region size must not be 0"},
        BadProfile{"RegionWraps", "[region A]\nbase = 0xFFFFFFFFFFFFF000\nsize = 0x2000\n",
                   "profile.ini:1: region 'A' runs past the end of the address space"},
        BadProfile{"RegionFileMissing", "[region A]\nbase = 0\n\nfile = none.bin\nsize = 0x100\n",
                   "profile.ini:4: region file 'none.bin' not found beside the profile"},
        BadProfile{"RegionFileTooBig", "[region A]\nbase = 0\nfile = small.bin\nsize = 4\n",
                   "profile.ini:3: region file 'small.bin' (10 bytes) is larger than the region"},
        BadProfile{"RegionFileInDirectory", "[region A]\nfile = ../small.bin\n",
                   "profile.ini:2: file '../small.bin' must be a file name beside the profile"},
        BadProfile{"StorageType", "[storage]\ntype = nvme\n", "profile.ini:2: type must be ufs or emmc, not 'nvme'"},
        BadProfile{"StorageBlockSize", "[storage]\nblockSize = 2048\n",
                   "profile.ini:2: blockSize must be 512 or 4096, not '2048'"},
        BadProfile{"UnitNumber", "[unit 8]\n", "profile.ini:1: unit number must be 0 to 7, not '8'"},
        BadProfile{"UnitWithoutBlocks", "[unit 0]\nfile = small.bin\n[dispatch]\n", "profile.ini:1: unit 0 needs blocks"},
        BadProfile{"EmmcUnitOne", "[unit 1]\nblocks = 8\n[storage]\ntype = emmc\n",
                   "profile.ini:1: an eMMC phone has only unit 0"},
        BadProfile{"UnitFileSize", "[storage]\nblockSize = 512\n[unit 0]\nblocks = 1\nfile = small.bin\n",
                   "profile.ini:5: unit file 'small.bin' (10 bytes) is not 1 blocks of 512 bytes"},
        BadProfile{"StoreInDirectory", "[variables]\nstore = /tmp/x.txt\n",
                   "profile.ini:2: store '/tmp/x.txt' must be a file name beside the profile"}),
    [](const ::testing::TestParamInfo<BadProfile> &info) { return std::string(info.param.what); });

TEST(ProfileLoad, MissingFileFails) {
  std::filesystem::path dir = FreshDir(TestName());
  std::string error;
  EXPECT_FALSE(Profile::Load(dir, &error));
  EXPECT_EQ(error, (dir / "profile.ini").string() + ": cannot open");
}

TEST(ProfileSave, RefusesWhatCannotBeReadBack) {
  // All cases share this directory, so the check for a missing profile.ini holds only while every
  // Save before it was refused without leaving a file.
  std::filesystem::path dir = FreshDir(TestName());
  struct Case {
    const char *what;
    void (*change)(Profile &);
  };
  // Some cases lean on the built-in profile: EnablePXE is a duplicate because it is already
  // configured, and r.bin has no source because dir is empty. The counter case sets start equal to
  // end, which is refused since start must be strictly below.
  const Case cases[] = {
      {"image name with '='", [](Profile &p) { p.dispatch.push_back("A = B"); }},
      {"image name with blanks around", [](Profile &p) { p.dispatch.push_back(" A"); }},
      {"empty image name", [](Profile &p) { p.dispatch.push_back(""); }},
      {"config key with a blank", [](Profile &p) { PlatformOf(p).config.emplace_back("A B", "1"); }},
      {"duplicate config key", [](Profile &p) { PlatformOf(p).config.emplace_back("EnablePXE", "1"); }},
      {"region name too long", [](Profile &p) { PlatformOf(p).regions.push_back({std::string(32, 'r'), 0, 1, ""}); }},
      {"region of size 0", [](Profile &p) { PlatformOf(p).regions.push_back({"R", 0, 0, ""}); }},
      {"store in a directory", [](Profile &p) { p.variableStore = "a/b.txt"; }},
      {"counter range", [](Profile &p) { p.counterStart = p.counterEnd; }},
      {"region file without a source", [](Profile &p) { PlatformOf(p).regions.push_back({"R", 0, 16, "r.bin"}); }},
  };
  for (const Case &c : cases) {
    // A new profile per case keeps the changes apart, so a refusal can only come from the one just
    // made.
    Profile p = Profile::BuiltinDefault();
    c.change(p);
    std::string error;
    EXPECT_FALSE(p.Save(dir, &error)) << c.what;
    EXPECT_FALSE(error.empty()) << c.what;
    EXPECT_FALSE(std::filesystem::exists(dir / "profile.ini")) << c.what;
  }
}

}  // namespace
}  // namespace korsim
