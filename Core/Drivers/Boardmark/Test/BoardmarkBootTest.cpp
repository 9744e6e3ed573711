// Whole boots through the korsim command: the board's straps, from the device profile, name the product, its
// revision and its radio, which an image linking the HWID client then reads.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "Gpio.h"
#include "Outcome.h"
#include "Profile.h"

namespace korsim {
namespace {

// The exit code and the combined stdout and stderr of one finished korsim command. A status of -1
// stands for a run that did not exit normally; it lies outside the 0 to 255 that an exit code can
// be.
struct KorsimRun {
  int status;
  std::string output;
};

// Runs the command through the shell, so args is split at spaces. The pipe is read to its end
// before pclose, which waits for the child: a child still writing into a full pipe would otherwise
// not finish.
KorsimRun Korsim(const std::string &args) {
  std::string command = std::string(KORSIM_BINARY) + " " + args + " 2>&1";
  FILE *pipe = popen(command.c_str(), "r");
  KorsimRun run{-1, ""};
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) run.output.append(buffer, n);
  int raw = pclose(pipe);
  run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return run;
}

// Reads in binary mode, so the text compares byte for byte. A file that cannot be opened gives an
// empty string.
std::string ReadText(const std::filesystem::path &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class BoardmarkBootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the unique name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char name[] = "/tmp/boardmark-boot-XXXXXX";
    dir_ = mkdtemp(name);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // The built-in phone with the probe as its last image, written out as a device directory.
  void MakeDevice(Profile profile = Profile::BuiltinDefault()) {
    // The order matters: HwIdProbe asks for the protocol that Boardmark installs, and stops the
    // phone if it is missing.
    profile.dispatch = {"Partwright", "Slotpair", "Tagvault", "Taglexicon", "Boardmark", "Flagpost", "HwIdProbe"};
    std::string error;
    ASSERT_TRUE(profile.Save(dir_, &error)) << error;
  }
  // Replaces one line of the device's profile.ini.
  void EditProfile(const std::string &from, const std::string &to) {
    // Replaces the first match only. The assertion keeps a reworded profile from leaving the board
    // unedited, which would make the test run on the wrong straps.
    std::string text = ReadText(dir_ / Profile::kFileName);
    size_t at = text.find(from);
    ASSERT_NE(at, std::string::npos) << text;
    text.replace(at, from.size(), to);
    // The temporary stream is flushed and closed at the end of this statement, so a korsim started
    // next reads the whole file.
    std::ofstream(dir_ / Profile::kFileName, std::ios::binary | std::ios::trunc) << text;
  }
  std::filesystem::path dir_;
};

// Both lines with their "[%8u] " prefix.
void ExpectPrefixedLine(const std::string &output, const std::string &line) {
  size_t at = output.find("] " + line);
  ASSERT_NE(at, std::string::npos) << line << "\n" << output;
  size_t start = output.rfind('\n', at);
  // Without an earlier newline the match is on the first line of the output, which starts at 0.
  start = start == std::string::npos ? 0 : start + 1;
  EXPECT_EQ(output[start], '[') << output.substr(start, at - start + line.size());
  // The bracket is at offset 0 and the eight-wide number at 1 to 8, which puts the closing bracket
  // at 9.
  EXPECT_EQ(at - start, 9u) << "a [%8u] prefix: " << output.substr(start, at - start + line.size());
}

// A network crosses the threshold after R * C * ln 2. The supply strap takes 10k * 330n * 0.693,
// about 2290 us, inside the K window of 921 to 3319; the ground strap takes about 6930 us, inside
// the H window of 3321 to 12119.
TEST_F(BoardmarkBootTest, TheStrapsOfTheBuiltInBoardNameAKestraPvt) {
  MakeDevice();
  EXPECT_NE(ReadText(dir_ / Profile::kFileName).find("[gpio]\ntlmm = true\n84 = rc-supply 10k 330n\n"
                                                     "85 = rc-ground 10k 1u\n"),
            std::string::npos);
  KorsimRun run = Korsim("boot --device " + dir_.string());
  EXPECT_EQ(run.status, kExitHalted) << run.output;
  // The default word 0x00550054 splits into 0x54 = 84 for the product and 0x55 = 85 for the
  // hardware.
  ExpectPrefixedLine(run.output, "HWID GPIO 84:85 \n");
  ExpectPrefixedLine(run.output, "korvalin_id_init, Start \n");
  ExpectPrefixedLine(run.output, "product ID = K, hardware ID = H \n");
  EXPECT_NE(run.output.find("korsim: Boardmark started\n"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("HwIdProbe: product kestra, revision 0xC000 (PVT), radio 1, radio override US\n"),
            std::string::npos)
      << run.output;
  // An exact record was found, without the fall back to a known latest one, and no decoder step
  // failed.
  EXPECT_EQ(run.output.find("Failed to find exactly"), std::string::npos) << run.output;
  EXPECT_EQ(run.output.find("Err: line"), std::string::npos) << run.output;
}

TEST_F(BoardmarkBootTest, TheBuiltInPhoneStartsBoardmarkAfterTheUtagDrivers) {
  KorsimRun run = Korsim("boot");
  EXPECT_EQ(run.status, kExitHalted) << run.output;
  size_t taglexicon = run.output.find("korsim: Taglexicon started\n");
  size_t boardmark = run.output.find("korsim: starting Boardmark\n");
  size_t started = run.output.find("korsim: Boardmark started\n");
  ASSERT_NE(started, std::string::npos) << run.output;
  // A missing line has position npos, the largest value, so it fails one of these comparisons;
  // only the last position needs the assertion above.
  EXPECT_TRUE(taglexicon < boardmark && boardmark < started) << run.output;
  ExpectPrefixedLine(run.output, "product ID = K, hardware ID = H \n");
}

// The new strap crosses after 1k * 10u * 0.693, about 6930 us, inside the P window of a series
// network. With no record for (K, P) the answers come from (K, H), so the probe prints the same
// line as on the unchanged board.
TEST_F(BoardmarkBootTest, ARestrappedBoardIsTheKnownLatestOfItsProduct) {
  MakeDevice();
  // The hardware strap becomes a slow series network: 'P', for which the tables have no kestra record.
  EditProfile("85 = rc-ground 10k 1u\n", "85 = rc-series 1k 10u\n");
  KorsimRun run = Korsim("boot --device " + dir_.string());
  EXPECT_EQ(run.status, kExitHalted) << run.output;
  ExpectPrefixedLine(run.output, "product ID = K, hardware ID = P \n");
  // The product and the revision are looked up separately, and each lookup reports its own
  // fallback under its function's name.
  for (const char *function : {"target_product_name", "target_hwrev_name"}) {
    ExpectPrefixedLine(run.output, std::string(function) +
                                       ": Failed to find exactly matching HWID (K, P), using the known latest (K, H) "
                                       "for kestra PVT\n");
  }
  EXPECT_NE(run.output.find("HwIdProbe: product kestra, revision 0xC000 (PVT), radio 1, radio override US\n"),
            std::string::npos)
      << run.output;
}

TEST_F(BoardmarkBootTest, EveryProductOfTheTableCanBeStrapped) {
  const struct {
    char product, hardware;
    const char *line;
  } boards[] = {
      {'A', 'A', "HwIdProbe: product tovra, revision 0xA100 (EVT1), radio 1"},
      {'E', 'B', "HwIdProbe: product sarni, revision 0xA200 (EVT2), radio 2"},
      {'J', 'J', "HwIdProbe: product plova, revision 0xC000 (PVT), radio 2"},
      {'K', 'E', "HwIdProbe: product kestra, revision 0xB100 (DVT1), radio 2"},
  };
  for (const auto &board : boards) {
    std::filesystem::remove_all(dir_);
    Profile profile = Profile::BuiltinDefault();
    // Sets both straps, so nothing of the built-in K and H remains. The (K, E) board has radio 2
    // where (K, H) has radio 1: the pair of letters picks the record, not the product alone.
    GpioOf(profile).straps = {StrapForLetter(84, board.product), StrapForLetter(85, board.hardware)};
    MakeDevice(profile);
    KorsimRun run = Korsim("boot --device " + dir_.string());
    EXPECT_EQ(run.status, kExitHalted) << run.output;
    EXPECT_NE(run.output.find(board.line), std::string::npos) << board.line << "\n" << run.output;
  }
}

// Boardmark's entry succeeds even when no strap can be read, so the boot runs on to its normal
// halt. The names are then empty and the numbers 0, while the radio override, which comes from a
// utag and not from the straps, is still US.
TEST_F(BoardmarkBootTest, ABoardWithoutTheGpioProtocolBootsWithAnUnknownIdentity) {
  MakeDevice();
  EditProfile("tlmm = true\n", "tlmm = false\n");
  KorsimRun run = Korsim("boot --device " + dir_.string());
  EXPECT_EQ(run.status, kExitHalted) << run.output;
  EXPECT_NE(run.output.find("Locate TLMM protocol failed!\n"), std::string::npos) << run.output;
  ExpectPrefixedLine(run.output, "product ID = ?, hardware ID = ? \n");
  EXPECT_NE(run.output.find("HwIdProbe: product , revision 0x0 (), radio 0, radio override US\n"), std::string::npos)
      << run.output;
}

}  // namespace
}  // namespace korsim
