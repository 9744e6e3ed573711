// Tests of the Flagpost image: loaded on the simulated phone and driven through KorBootFlagsProtocol as
// another image would.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Phone.h"

#include <Protocol/KorBootFlags.h>
#include "TestProfiles.h"

namespace {

// Each test starts a fresh simulated phone, loads the image and judges the flag service by return
// values, by which callbacks run and in what order, by serial output and by the number of live
// memory blocks. Scripted sponsors and watchers are test locals handed over as callback contexts;
// they must stay alive while a registered entry can still be called. Their runs append to two
// shared logs, which a test clears when it wants to look at one phase alone. Sponsor scripts call
// back into the service through this pointer, so it has to be set before any flag is evaluated.
KOR_BOOT_FLAGS_PROTOCOL *gFlags;
std::vector<std::string> gSponsorLog;  // labels of the sponsors called, in call order
std::vector<std::string> gWatcherLog;  // labels of the watchers called, in call order

// The protocol takes non-const text, so literals need the cast. A null pointer passes through
// unchanged, which lets tests hand over a missing filter, key or name.
CHAR8 *T(const char *s) { return const_cast<CHAR8 *>(s); }

// A scripted sponsor: adds its extras one call each, runs its extra action, answers.
struct Sponsor {
  std::string label;
  // Held as a raw byte rather than a bool so that tests can answer 2 or 3 and show that only bit 0
  // is used.
  UINT8 answer = TRUE;
  std::vector<std::string> adds;
  // Runs after the extras are added and before the answer is read, so it can query the flag with
  // this sponsor's extras already in place.
  std::function<void(UINT32 index)> during;
  int calls = 0;
  // Stays unset if no extras were added or if the last call returned null. The text is copied at
  // once, because the service's own buffer changes with the next evaluation.
  std::optional<std::string> lastAdd;  // what the last AddFlagExtras returned
};

// The run is counted and logged before anything else, so the log order stays the call order even
// when the extra action evaluates other flags and runs their sponsors.
BOOLEAN RunSponsor(UINT32 index, VOID *context) {
  auto *s = static_cast<Sponsor *>(context);
  s->calls++;
  gSponsorLog.push_back(s->label);
  for (const std::string &text : s->adds) {
    CHAR8 *extras = gFlags->AddFlagExtras(index, T(text.c_str()));
    s->lastAdd = extras ? std::optional<std::string>(extras) : std::nullopt;
  }
  if (s->during) {
    s->during(index);
  }
  return s->answer;
}

// Distinct callbacks (the service tells sponsors apart by their address).
template <int N>
BOOLEAN SponsorFn(UINT32 index, VOID *context) {
  return RunSponsor(index, context);
}
// A position in this table is the `which` of the helpers below. The instantiations do the same
// work; only their addresses differ, and the context decides which script runs.
const BootFlagSponsorFn kSponsors[] = {SponsorFn<0>, SponsorFn<1>, SponsorFn<2>, SponsorFn<3>};

struct Watcher {
  std::string label;
  std::function<void(UINT32 index)> during;
  // Flag indexes this one watcher was called with, whereas the shared log holds labels and so
  // shows the order between watchers.
  std::vector<UINT32> heard;
};

// Records the call before running the extra action, so a watcher that removes itself or queries
// the flag is still counted first.
VOID RunWatcher(UINT32 index, VOID *context) {
  auto *w = static_cast<Watcher *>(context);
  w->heard.push_back(index);
  gWatcherLog.push_back(w->label);
  if (w->during) {
    w->during(index);
  }
}

template <int N>
VOID WatcherFn(UINT32 index, VOID *context) {
  RunWatcher(index, context);
}
const BootFlagWatcherFn kWatchers[] = {WatcherFn<0>, WatcherFn<1>, WatcherFn<2>, WatcherFn<3>};

// A negative number becomes a null callback. Registration refuses that as an invalid parameter,
// while a removal takes it as a match for any callback.
template <typename Fn>
Fn Callback(const Fn *table, int which) {
  return which < 0 ? nullptr : table[which];
}

using Strings = std::vector<std::string>;

constexpr const char *kOwnEvaluation = "RefreshFlag: flag %u queried during its own evaluation\n";

// The text without the number has 53 characters and a 32-bit index adds at most 10, so with the
// terminator it needs 64 of the 96 bytes and is not cut.
std::string OwnEvaluationMessage(UINT32 index) {
  char line[96];
  snprintf(line, sizeof(line), kOwnEvaluation, index);
  return line;
}

class FlagpostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    korsim::Profile profile = korsim::testing::BarePhone();
    phone_ = std::make_unique<korsim::Phone>(profile);
    // Starts as an error so that the second assertion fails if the image is started but its entry
    // status is never stored.
    EFI_STATUS entry = EFI_LOAD_ERROR;
    ASSERT_EQ(phone_->RunImage("Flagpost", &entry), EFI_SUCCESS);
    ASSERT_EQ(entry, EFI_SUCCESS);
    gFlags = static_cast<KOR_BOOT_FLAGS_PROTOCOL *>(phone_->Locate(gKorBootFlagsProtocolGuid));
    ASSERT_NE(gFlags, nullptr);
    gSponsorLog.clear();
    gWatcherLog.clear();
    // Whatever the phone printed while loading lies before this mark, so the first NewSerial() of
    // a test returns only what the test itself caused.
    serialMark_ = phone_->Serial().size();
  }

  // Runs after the test body has returned, when the sponsors and watchers used as contexts are
  // already destroyed. Entries may still be registered with them, so no flag may be evaluated from
  // here.
  void TearDown() override {
    EXPECT_TRUE(phone_->memory().Errors().empty()) << ::testing::PrintToString(phone_->memory().Errors());
    gFlags = nullptr;
    phone_.reset();
  }

  EFI_STATUS AddSponsor(UINT32 index, int which, Sponsor &s, UINT32 mode = BOOT_FLAG_SPONSOR_ADD,
                        const char *name = nullptr) {
    return gFlags->SetFlagSponsor(index, Callback(kSponsors, which), &s, mode, T(name));
  }

  EFI_STATUS AddWatcher(UINT32 index, int which, Watcher &w, const char *name = nullptr) {
    return gFlags->AddFlagWatcher(index, Callback(kWatchers, which), &w, T(name));
  }

  // GetFlagExtras into a fresh buffer of `size` bytes.
  static std::optional<std::string> Extras(UINT32 index, const char *key = nullptr, UINTN size = 256) {
    // Filled with '#' and not with zeros, so a terminator in the result must have been written by
    // the call.
    std::vector<CHAR8> buffer(size + 1, '#');
    CHAR8 *got = gFlags->GetFlagExtras(index, T(key), buffer.data(), size);
    if (got == nullptr) {
      return std::nullopt;
    }
    // On success the service returns the caller's own buffer, not a pointer to its internal text.
    EXPECT_EQ(got, buffer.data());
    return std::string(got);
  }

  // What reached the serial port since the last call.
  std::string NewSerial() {
    // Moves the mark forward, so calling this and ignoring the result discards earlier output.
    // Tests do that before a step whose messages they want to see alone.
    const std::string &all = phone_->Serial();
    std::string fresh = all.substr(serialMark_);
    serialMark_ = all.size();
    return fresh;
  }

  // Tests compare this with an earlier count instead of a fixed number, because the loaded image
  // may hold blocks of its own. A registered sponsor or watcher accounts for one block.
  size_t LiveCount() { return phone_->memory().Live().size(); }

  std::unique_ptr<korsim::Phone> phone_;
  size_t serialMark_ = 0;
};

// ---------------------------------------------------------------------------------------------------
// The interface table

template <typename Fn>
Fn SlotAt(const void *table, unsigned slot) {
  Fn fn;
  // Reads the pointer by byte offset, not through the struct, so the test pins the binary layout
  // that separately built images depend on. Slot 3, for example, is read at byte 24. Copying the
  // bytes avoids a cast between unrelated pointer types.
  std::memcpy(&fn, static_cast<const UINT8 *>(table) + 8 * slot, sizeof(fn));
  return fn;
}

TEST_F(FlagpostTest, InterfaceTableHasTheRevisionAndTheSlotsAtByte8k) {
  const void *table = gFlags;
  UINT64 revision = 0;
  std::memcpy(&revision, table, sizeof(revision));
  EXPECT_EQ(revision, 0x10000u);
  // Slot 0 holds the 64-bit revision, so the functions occupy slots 1 to 8.
  for (unsigned slot = 1; slot <= 8; slot++) {
    EXPECT_NE(SlotAt<void *>(table, slot), nullptr) << "slot " << slot;
  }

  auto getFlag = SlotAt<BOOLEAN (*)(UINT32, CHAR8 *, BOOLEAN)>(table, 1);
  auto setSponsor = SlotAt<EFI_STATUS (*)(UINT32, BootFlagSponsorFn, VOID *, UINT32, CHAR8 *)>(table, 2);
  auto addWatcher = SlotAt<EFI_STATUS (*)(UINT32, BootFlagWatcherFn, VOID *, CHAR8 *)>(table, 3);
  auto removeWatcher = SlotAt<EFI_STATUS (*)(UINT32, BootFlagWatcherFn, CHAR8 *)>(table, 4);
  auto forEach = SlotAt<EFI_STATUS (*)(BootFlagVisitFn, VOID *)>(table, 5);
  auto getExtras = SlotAt<CHAR8 *(*)(UINT32, CHAR8 *, CHAR8 *, UINTN)>(table, 6);
  auto addExtras = SlotAt<CHAR8 *(*)(UINT32, CHAR8 *)>(table, 7);
  auto refresh = SlotAt<EFI_STATUS (*)(UINT32)>(table, 8);

  Sponsor s{"s", TRUE, {"x=7"}};
  EXPECT_EQ(setSponsor(1, kSponsors[0], &s, BOOT_FLAG_SPONSOR_ADD, nullptr), EFI_SUCCESS);
  EXPECT_EQ(s.calls, 1);
  EXPECT_TRUE(getFlag(1, T("x=7"), FALSE));
  EXPECT_FALSE(getFlag(1, T("x=8"), FALSE));
  // One run comes from the registration and one from each of the two queries. The query for x=8
  // evaluates too, although it ends in the caller's default.
  EXPECT_EQ(s.calls, 3);

  Watcher w{"w"};
  EXPECT_EQ(addWatcher(1, kWatchers[0], &w, nullptr), EFI_SUCCESS);
  EXPECT_EQ(addWatcher(1, kWatchers[0], &w, nullptr), EFI_ACCESS_DENIED);
  EXPECT_EQ(removeWatcher(1, kWatchers[0], nullptr), EFI_SUCCESS);
  EXPECT_EQ(removeWatcher(1, kWatchers[0], nullptr), EFI_NOT_FOUND);

  int visits = 0;
  auto count = [](UINT32, VOID *context) -> INT32 {
    ++*static_cast<int *>(context);
    return 0;
  };
  EXPECT_EQ(forEach(count, &visits), EFI_SUCCESS);
  EXPECT_EQ(visits, BOOT_FLAG_COUNT);

  CHAR8 buffer[8];
  EXPECT_EQ(getExtras(1, T("x"), buffer, sizeof(buffer)), buffer);
  EXPECT_STREQ(buffer, "7");
  EXPECT_STREQ(addExtras(1, T("y=1")), "x=7,y=1");
  EXPECT_EQ(refresh(1), EFI_SUCCESS);
  // Since the count of 3 only the extras query and the refresh have evaluated the flag. The
  // watcher calls, the walk over the flags and the added extras ran no sponsor.
  EXPECT_EQ(s.calls, 5);
  // The watcher was removed before the extras changed, so it hears nothing of the refresh that
  // drops y=1 again.
  EXPECT_TRUE(w.heard.empty());
}

// ---------------------------------------------------------------------------------------------------
// Index range

TEST_F(FlagpostTest, IndexAbove20IsRefusedWithoutCallingAnySponsor) {
  // Sponsors sit on the lowest and the highest valid flag, so an index that was wrapped or clamped
  // instead of refused would show up in the log.
  Sponsor first{"first"}, last{"last"};
  ASSERT_EQ(AddSponsor(0, 0, first), EFI_SUCCESS);
  ASSERT_EQ(AddSponsor(20, 0, last), EFI_SUCCESS);
  gSponsorLog.clear();

  struct Case {
    UINT32 index;
    const char *filter;
    BOOLEAN def;
    int expected;
  };
  // A refused index yields the caller's default whether or not there is a filter, reduced to bit
  // 0: a default of 3 answers 1 and a default of 2 answers 0.
  const Case cases[] = {
      {21, "anything", TRUE, 1}, {21, nullptr, FALSE, 0}, {0xFFFFFFFF, "", 3, 1}, {21, nullptr, 2, 0}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.index);
    EXPECT_EQ(static_cast<int>(gFlags->GetFlag(c.index, T(c.filter), c.def)), c.expected);
  }
  Watcher w{"w"};
  CHAR8 buffer[16];
  EXPECT_EQ(AddSponsor(21, 1, first), EFI_INVALID_PARAMETER);
  EXPECT_EQ(gFlags->SetFlagSponsor(21, nullptr, nullptr, BOOT_FLAG_SPONSOR_REMOVE, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(AddWatcher(21, 0, w), EFI_INVALID_PARAMETER);
  // On a valid flag without watchers the same call answers EFI_NOT_FOUND, so this status shows
  // that the index is checked first.
  EXPECT_EQ(gFlags->RemoveFlagWatcher(21, nullptr, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(gFlags->RefreshFlag(21), EFI_INVALID_PARAMETER);
  EXPECT_EQ(gFlags->GetFlagExtras(21, nullptr, buffer, sizeof(buffer)), nullptr);
  EXPECT_EQ(gFlags->AddFlagExtras(21, T("a")), nullptr);
  EXPECT_TRUE(gSponsorLog.empty());

  // 20 is the last valid index, and refreshing it runs its own sponsor and not the one on flag 0.
  EXPECT_EQ(gFlags->RefreshFlag(20), EFI_SUCCESS);
  EXPECT_EQ(gSponsorLog, Strings{"last"});
}

// ---------------------------------------------------------------------------------------------------
// Evaluation and queries

TEST_F(FlagpostTest, FlagWithoutSponsorIsFalseWithEmptyExtras) {
  for (UINT32 index : {11u, 13u, 20u}) {
    SCOPED_TRACE(index);
    // Without a filter the default plays no part: the flag's value is FALSE and is returned even
    // though the caller offers TRUE.
    EXPECT_FALSE(gFlags->GetFlag(index, nullptr, TRUE));
    EXPECT_TRUE(gFlags->GetFlag(index, T("x"), TRUE));  // missing token: the default
    EXPECT_EQ(Extras(index), std::nullopt);
    EXPECT_EQ(gFlags->RefreshFlag(index), EFI_SUCCESS);
  }
}

// Tokens are compared whole and case-sensitively, after the blanks around them are dropped and in
// any order. 'mode' therefore does not match 'mode=fastboot'. An empty or null filter asks for
// nothing and yields the value itself.
TEST_F(FlagpostTest, FilterAnswersTheValueOnlyWhenEveryTokenIsInTheExtras) {
  struct Case {
    UINT8 answer;
    const char *filter;
    BOOLEAN def;
    int expected;
  };
  const Case cases[] = {
      {TRUE, "mode=fastboot", FALSE, 1},
      {TRUE, " mode=fastboot , origin=volume_down ", FALSE, 1},
      {TRUE, "mode=recovery", FALSE, 0},  // the caller's default
      {TRUE, "", FALSE, 1},
      {TRUE, nullptr, FALSE, 1},
      {TRUE, "origin=volume_down,mode=fastboot,mode=recovery", FALSE, 0},
      {TRUE, "mode", FALSE, 0},
      {TRUE, "Mode=fastboot", FALSE, 0},
      {FALSE, "mode=fastboot", TRUE, 0},  // a matching filter on a FALSE flag answers FALSE
      {FALSE, nullptr, TRUE, 0},
      {FALSE, "mode=recovery", TRUE, 1},
      {FALSE, "mode=recovery", 3, 1},  // only bit 0 of the default counts
      {FALSE, "mode=recovery", 2, 0},
  };
  Sponsor s{"s", TRUE, {"origin=volume_down, mode=fastboot"}};
  ASSERT_EQ(AddSponsor(BOOT_FLAG_BOOT_MODE, 0, s), EFI_SUCCESS);
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.filter ? c.filter : "(null)") + (c.answer ? " on TRUE" : " on FALSE"));
    // The service holds a pointer to this script, so changing it here takes effect at the next
    // query without registering again.
    s.answer = c.answer;
    int before = s.calls;
    EXPECT_EQ(static_cast<int>(gFlags->GetFlag(BOOT_FLAG_BOOT_MODE, T(c.filter), c.def)), c.expected);
    EXPECT_EQ(s.calls, before + 1);  // every query evaluates anew
  }
  EXPECT_EQ(NewSerial(), "");
}

// The two forms treat a small buffer differently. The whole text is shortened to fit, so size 7
// gives the six characters of 'origin'. A single value is never shortened: 'fastboot' has 8
// characters and needs size 9, and with size 8 the call fails and prints a message.
TEST_F(FlagpostTest, GetFlagExtras) {
  struct Case {
    const char *key;
    UINTN size;
    std::optional<std::string> expected;
    const char *message;
  };
  const Case cases[] = {
      {nullptr, 256, "origin=volume_down, mode=fastboot", ""},  // as added
      {"", 256, "origin=volume_down, mode=fastboot", ""},
      {"mode", 256, "fastboot", ""},
      {"origin", 256, "volume_down", ""},
      {"name", 256, std::nullopt, ""},
      {nullptr, 7, "origin", ""},  // at most Size - 1 characters
      {nullptr, 1, "", ""},
      {"mode", 8, std::nullopt, "value buffer too small!\n"},
      {"mode", 9, "fastboot", ""},
  };
  Sponsor s{"s", TRUE, {"origin=volume_down, mode=fastboot"}};
  ASSERT_EQ(AddSponsor(BOOT_FLAG_BOOT_MODE, 0, s), EFI_SUCCESS);
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.key ? c.key : "(null)") + " size " + std::to_string(c.size));
    int before = s.calls;
    EXPECT_EQ(Extras(BOOT_FLAG_BOOT_MODE, c.key, c.size), c.expected);
    // The flag is evaluated even if the key is missing or the buffer turns out too small.
    EXPECT_EQ(s.calls, before + 1);
    EXPECT_EQ(NewSerial(), c.message);
  }

  CHAR8 buffer[16];
  // A null buffer and a zero size are refused alike, with one message each.
  EXPECT_EQ(gFlags->GetFlagExtras(BOOT_FLAG_BOOT_MODE, nullptr, nullptr, 16), nullptr);
  EXPECT_EQ(gFlags->GetFlagExtras(BOOT_FLAG_BOOT_MODE, T("mode"), buffer, 0), nullptr);
  EXPECT_EQ(NewSerial(), "GetFlagExtras(): Invalid parameters!\nGetFlagExtras(): Invalid parameters!\n");

  s.answer = FALSE;  // extras are handed out only for a set flag
  EXPECT_EQ(Extras(BOOT_FLAG_BOOT_MODE), std::nullopt);
  EXPECT_EQ(Extras(BOOT_FLAG_BOOT_MODE, "mode"), std::nullopt);
}

// Builds 't10, t11, ... t59' with blanks after the commas. The expected merge has none, because
// merging rewrites the separators as plain commas.
std::string LongTokens() {
  std::string text;
  for (int i = 0; i < 50; i++) {
    text += (i ? ", t" : "t") + std::to_string(10 + i);
  }
  return text;
}

TEST_F(FlagpostTest, ExtrasAddedBySponsors) {
  const std::string longToken(200, 'z');
  std::string merged = "k=12";
  for (int i = 0; i < 50; i++) {
    // The full merge would be 4 + 50 * 4 = 204 characters. Cutting at 127 keeps 'k=12' and the 30
    // tokens up to t39, which is 124 characters, and then ',t4', the start of t40.
    merged += ",t" + std::to_string(10 + i);
  }
  struct Case {
    Strings adds;
    std::string expected;
  };
  // The first text added to empty extras is kept exactly as written, blanks included. A later
  // non-empty text causes a merge, which trims the tokens and appends those not yet present.
  // Duplicates already inside the first text survive it: 'a , a' plus 'a' gives 'a,a'. Adding an
  // empty text changes nothing.
  const Case cases[] = {
      {{"a, b", "b,c"}, "a,b,c"},
      {{"origin=pmic, mode=fastboot"}, "origin=pmic, mode=fastboot"},  // first text as written
      {{"a", ""}, "a"},
      {{"", " x , y"}, " x , y"},
      {{"a , a", "a"}, "a,a"},
      {{longToken}, longToken.substr(0, 127)},       // cut at 127 characters
      {{"k=12", LongTokens()}, merged.substr(0, 127)},  // the cut falls inside a token
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.expected);
    Sponsor s{"s", TRUE, c.adds};
    ASSERT_EQ(AddSponsor(3, 0, s), EFI_SUCCESS);
    EXPECT_EQ(Extras(3), c.expected);
    EXPECT_EQ(s.lastAdd, c.expected);  // AddFlagExtras hands back the flag's own text
    // The script lives only for this round, so its entry must go before the next one. Otherwise
    // the same callback would also be refused as a duplicate.
    ASSERT_EQ(gFlags->SetFlagSponsor(3, nullptr, nullptr, BOOT_FLAG_SPONSOR_REMOVE, nullptr), EFI_SUCCESS);
  }
}

TEST_F(FlagpostTest, ExtrasAddedOutsideAnEvaluationLastUntilTheNext) {
  Sponsor s{"s", TRUE};
  Watcher w{"w"};
  ASSERT_EQ(AddSponsor(4, 0, s), EFI_SUCCESS);
  ASSERT_EQ(AddWatcher(4, 0, w), EFI_SUCCESS);
  // The returned pointer refers to the flag's own text, not to a copy. That is why the same
  // pointer reads as empty after the query below, whose evaluation clears the extras and whose
  // sponsor adds none.
  CHAR8 *extras = gFlags->AddFlagExtras(4, T("x=1"));
  ASSERT_NE(extras, nullptr);
  EXPECT_STREQ(extras, "x=1");
  EXPECT_EQ(s.calls, 1);  // no evaluation ...
  EXPECT_TRUE(w.heard.empty());  // ... and no watcher call
  EXPECT_FALSE(gFlags->GetFlag(4, T("x=1"), FALSE));
  EXPECT_STREQ(extras, "");
}

TEST_F(FlagpostTest, EverySponsorRunsOncePerQueryOldestFirstAndTheValueIsTheirOr) {
  struct Case {
    std::vector<UINT8> answers;
    bool value;
  };
  const Case cases[] = {
      {{}, false},
      {{FALSE, TRUE}, true},
      {{TRUE, FALSE}, true},  // sponsors after a TRUE still run
      {{FALSE, FALSE, FALSE}, false},
      {{TRUE, TRUE, FALSE, TRUE}, true},
      {{2}, false},  // only bit 0 of an answer counts
      {{3}, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::vector<int>(c.answers.begin(), c.answers.end())));
    // Filled completely before the first registration, because the service is given pointers to
    // the elements and a growing vector would move them.
    std::vector<Sponsor> sponsors;
    Strings labels;
    for (size_t i = 0; i < c.answers.size(); i++) {
      labels.push_back("s" + std::to_string(i));
      sponsors.push_back(Sponsor{labels.back(), c.answers[i]});
    }
    for (size_t i = 0; i < sponsors.size(); i++) {
      gSponsorLog.clear();
      ASSERT_EQ(AddSponsor(12, static_cast<int>(i), sponsors[i]), EFI_SUCCESS);
      // The registration evaluates the flag at once: the new sponsor runs inside the call.
      EXPECT_EQ(gSponsorLog, Strings(labels.begin(), labels.begin() + static_cast<long>(i) + 1));
    }
    gSponsorLog.clear();
    // The opposite of the expected value is passed as the default, so a result taken from the
    // default would fail the check.
    EXPECT_EQ(static_cast<int>(gFlags->GetFlag(12, nullptr, !c.value)), c.value ? 1 : 0);
    EXPECT_EQ(gSponsorLog, labels);
    // The status is ignored here because the round without sponsors has nothing to remove.
    gFlags->SetFlagSponsor(12, nullptr, nullptr, BOOT_FLAG_SPONSOR_REMOVE, nullptr);
  }
}

// ---------------------------------------------------------------------------------------------------
// Sponsor registration and removal

TEST_F(FlagpostTest, SponsorRegistration) {
  struct Prior {
    int which;
    UINT32 mode;
  };
  struct Case {
    const char *what;
    std::vector<Prior> prior;
    int which;  // -1: NULL callback
    UINT32 mode;
    EFI_STATUS status;
    const char *message;
  };
  const Case cases[] = {
      {"exclusive on a flag without sponsor", {}, 0, BOOT_FLAG_SPONSOR_EXCLUSIVE, EFI_SUCCESS, ""},
      {"exclusive on a sponsored flag", {{0, BOOT_FLAG_SPONSOR_ADD}}, 1, BOOT_FLAG_SPONSOR_EXCLUSIVE,
       EFI_ACCESS_DENIED, "The flag already has a sponsor!\n"},
      {"add after an exclusive one", {{0, BOOT_FLAG_SPONSOR_EXCLUSIVE}}, 1, BOOT_FLAG_SPONSOR_ADD, EFI_SUCCESS, ""},
      {"same callback twice", {{0, BOOT_FLAG_SPONSOR_ADD}}, 0, BOOT_FLAG_SPONSOR_ADD, EFI_ACCESS_DENIED,
       "Sponsor with same callback already exists!\n"},
      {"NULL callback", {}, -1, BOOT_FLAG_SPONSOR_ADD, EFI_INVALID_PARAMETER, ""},
      {"NULL callback, exclusive", {}, -1, BOOT_FLAG_SPONSOR_EXCLUSIVE, EFI_INVALID_PARAMETER, ""},
      {"unknown mode 3", {}, 0, 3, EFI_UNSUPPORTED, ""},
      {"unknown mode 0xFFFFFFFF", {{0, BOOT_FLAG_SPONSOR_ADD}}, 1, 0xFFFFFFFF, EFI_UNSUPPORTED, ""},
      {"removing what is not there", {}, 0, BOOT_FLAG_SPONSOR_REMOVE, EFI_NOT_FOUND, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // The callback number of a prior entry also selects its script, so priors may use only
    // callbacks 0 and 1.
    Sponsor prior[2] = {{"p0"}, {"p1"}};
    Strings priorLabels;
    for (const Prior &p : c.prior) {
      ASSERT_EQ(AddSponsor(2, p.which, prior[p.which], p.mode), EFI_SUCCESS);
      priorLabels.push_back(prior[p.which].label);
    }
    Sponsor added{"new"};
    NewSerial();
    gSponsorLog.clear();
    EXPECT_EQ(AddSponsor(2, c.which, added, c.mode), c.status);
    EXPECT_EQ(NewSerial(), c.message);
    Strings expected = priorLabels;
    if (c.status == EFI_SUCCESS) {
      expected.push_back("new");
      EXPECT_EQ(gSponsorLog, expected);  // evaluated inside the call
    } else {
      EXPECT_TRUE(gSponsorLog.empty());
    }
    gSponsorLog.clear();
    gFlags->RefreshFlag(2);
    EXPECT_EQ(gSponsorLog, expected);
    gFlags->SetFlagSponsor(2, nullptr, nullptr, BOOT_FLAG_SPONSOR_REMOVE, nullptr);
  }
}

TEST_F(FlagpostTest, OneCallbackMaySponsorSeveralFlags) {
  Sponsor a{"a"}, b{"b"};
  EXPECT_EQ(AddSponsor(0, 0, a), EFI_SUCCESS);
  EXPECT_EQ(AddSponsor(1, 0, b, BOOT_FLAG_SPONSOR_EXCLUSIVE), EFI_SUCCESS);
  EXPECT_TRUE(gFlags->GetFlag(0, nullptr, FALSE));
  EXPECT_TRUE(gFlags->GetFlag(1, nullptr, FALSE));
  // The first pair comes from the two registrations and the second from the two queries.
  // Evaluating one flag does not run the sponsor of the other, although both share a callback.
  EXPECT_EQ(gSponsorLog, (Strings{"a", "b", "a", "b"}));
}

// Entries "alpha", "beta" and one without a name; what a removal (callback, name) leaves.
struct RemoveCase {
  int which;  // -1: NULL callback
  const char *name;
  EFI_STATUS status;
  Strings remaining;
};
// Entry i uses callback i, and a removal has to match on both callback and name, with null
// matching anything. Callback 0 with 'beta' finds nothing because callback 0 belongs to 'alpha'. A
// null callback with 'beta' takes out two entries, the one called 'beta' and the nameless one. The
// last column lists script labels, so 'unnamed' is not a registered name.
const RemoveCase kRemoveCases[] = {
    {-1, nullptr, EFI_SUCCESS, {}},
    {0, nullptr, EFI_SUCCESS, {"beta", "unnamed"}},
    {0, "alpha", EFI_SUCCESS, {"beta", "unnamed"}},
    {0, "beta", EFI_NOT_FOUND, {"alpha", "beta", "unnamed"}},
    {-1, "beta", EFI_SUCCESS, {"alpha"}},               // an entry without a name matches any name
    {2, "gamma", EFI_SUCCESS, {"alpha", "beta"}},
    {-1, "Alpha", EFI_SUCCESS, {"alpha", "beta"}},      // names compare exactly
    {3, nullptr, EFI_NOT_FOUND, {"alpha", "beta", "unnamed"}},
};
const char *const kEntryNames[] = {"alpha", "beta", nullptr};

std::string Describe(const RemoveCase &c) {
  return "callback " + std::to_string(c.which) + ", name " + (c.name ? c.name : "(null)");
}

TEST_F(FlagpostTest, SponsorRemovalMatchesCallbackAndName) {
  for (const RemoveCase &c : kRemoveCases) {
    SCOPED_TRACE(Describe(c));
    // Taken before the three registrations, so the check after the removal can expect exactly one
    // block for each remaining entry.
    size_t live = LiveCount();
    Sponsor sponsors[3] = {{"alpha"}, {"beta"}, {"unnamed"}};
    for (int i = 0; i < 3; i++) {
      ASSERT_EQ(AddSponsor(10, i, sponsors[i], BOOT_FLAG_SPONSOR_ADD, kEntryNames[i]), EFI_SUCCESS);
    }
    std::string name = c.name ? c.name : "";  // a copy: names compare by content
    gSponsorLog.clear();
    EXPECT_EQ(gFlags->SetFlagSponsor(10, Callback(kSponsors, c.which), nullptr, BOOT_FLAG_SPONSOR_REMOVE,
                                     c.name ? name.data() : nullptr),
              c.status);
    // A removal evaluates the flag at once; a removal that found nothing does not.
    EXPECT_EQ(gSponsorLog, c.status == EFI_SUCCESS ? c.remaining : Strings{});
    gSponsorLog.clear();
    gFlags->RefreshFlag(10);
    EXPECT_EQ(gSponsorLog, c.remaining);
    EXPECT_EQ(LiveCount(), live + c.remaining.size());  // removed entries are freed
    gFlags->SetFlagSponsor(10, nullptr, nullptr, BOOT_FLAG_SPONSOR_REMOVE, nullptr);
  }
}

TEST_F(FlagpostTest, WatcherRemovalMatchesCallbackAndName) {
  for (const RemoveCase &c : kRemoveCases) {
    SCOPED_TRACE(Describe(c));
    size_t live = LiveCount();
    // Answers FALSE during setup so that the flag does not change until the test switches it. The
    // change to TRUE then calls just the watchers that are left.
    Sponsor toggle{"toggle", FALSE};
    ASSERT_EQ(AddSponsor(10, 0, toggle), EFI_SUCCESS);
    Watcher watchers[3] = {{"alpha"}, {"beta"}, {"unnamed"}};
    for (int i = 0; i < 3; i++) {
      ASSERT_EQ(AddWatcher(10, i, watchers[i], kEntryNames[i]), EFI_SUCCESS);
    }
    std::string name = c.name ? c.name : "";
    gSponsorLog.clear();
    EXPECT_EQ(gFlags->RemoveFlagWatcher(10, Callback(kWatchers, c.which), c.name ? name.data() : nullptr),
              c.status);
    EXPECT_TRUE(gSponsorLog.empty());  // no evaluation follows
    EXPECT_TRUE(gWatcherLog.empty());
    toggle.answer = TRUE;
    gFlags->RefreshFlag(10);
    EXPECT_EQ(gWatcherLog, c.remaining);
    // The additional block is the entry of the sponsor that toggles the flag.
    EXPECT_EQ(LiveCount(), live + 1 + c.remaining.size());
    gWatcherLog.clear();
    // Watchers go before the sponsor. Removing the sponsor turns the flag from TRUE to FALSE,
    // which would call the remaining watchers and leave labels in the log that the next round
    // expects to be empty.
    gFlags->RemoveFlagWatcher(10, nullptr, nullptr);
    gFlags->SetFlagSponsor(10, nullptr, nullptr, BOOT_FLAG_SPONSOR_REMOVE, nullptr);
  }
}

TEST_F(FlagpostTest, RemovingEverySponsorLeavesTheFlagFalseWithEmptyExtras) {
  size_t live = LiveCount();
  Sponsor a{"a", TRUE, {"mode=fastboot"}}, b{"b", FALSE, {"origin=pmic"}};
  Watcher w{"w"};
  ASSERT_EQ(AddSponsor(9, 0, a, BOOT_FLAG_SPONSOR_ADD, "one"), EFI_SUCCESS);
  ASSERT_EQ(AddSponsor(9, 1, b, BOOT_FLAG_SPONSOR_ADD, "two"), EFI_SUCCESS);
  ASSERT_EQ(AddWatcher(9, 0, w), EFI_SUCCESS);
  // Both tokens are found although the second sponsor answers FALSE: its extras still count as
  // long as another sponsor sets the flag.
  ASSERT_TRUE(gFlags->GetFlag(9, T("mode=fastboot,origin=pmic"), FALSE));

  EXPECT_EQ(gFlags->SetFlagSponsor(9, nullptr, nullptr, BOOT_FLAG_SPONSOR_REMOVE, nullptr), EFI_SUCCESS);
  // Two sponsors were removed but the flag is evaluated once afterwards, so the watcher hears a
  // single change.
  EXPECT_EQ(w.heard, std::vector<UINT32>{9});  // the re-evaluation changed the flag
  EXPECT_FALSE(gFlags->GetFlag(9, nullptr, TRUE));
  EXPECT_TRUE(gFlags->GetFlag(9, T("mode=fastboot"), TRUE));  // the token is gone: the default
  EXPECT_EQ(gFlags->SetFlagSponsor(9, nullptr, nullptr, BOOT_FLAG_SPONSOR_REMOVE, nullptr), EFI_NOT_FOUND);
  EXPECT_EQ(LiveCount(), live + 1);  // only the watcher is left
}

TEST_F(FlagpostTest, PoolExhaustionDuringRegistrationLeavesTheListsUnchanged) {
  Sponsor first{"first"}, second{"second"};
  Watcher w{"w"};
  ASSERT_EQ(AddSponsor(5, 0, first), EFI_SUCCESS);
  size_t live = LiveCount();
  NewSerial();
  gSponsorLog.clear();

  for (UINT32 mode : {BOOT_FLAG_SPONSOR_ADD, BOOT_FLAG_SPONSOR_EXCLUSIVE}) {
    // Flag 5 already has a sponsor, so an exclusive registration there would be refused for that
    // reason. Flag 6 has none, which lets the call reach the allocation.
    UINT32 index = mode == BOOT_FLAG_SPONSOR_ADD ? 5 : 6;  // exclusive only where there is no sponsor
    SCOPED_TRACE(mode);
    // The argument counts allocations from now on, so 1 makes the very next one fail.
    phone_->memory().FailPoolAllocation(1);
    EXPECT_EQ(AddSponsor(index, 1, second, mode), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(NewSerial(), "Out of memory!\n");
    EXPECT_EQ(second.calls, 0);
    EXPECT_EQ(LiveCount(), live);
  }
  phone_->memory().FailPoolAllocation(1);
  EXPECT_EQ(AddWatcher(5, 0, w), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(NewSerial(), "Out of memory!\n");
  EXPECT_EQ(LiveCount(), live);

  gFlags->RefreshFlag(5);
  // The log was cleared before the failing calls, so a single entry shows both that they evaluated
  // nothing and that the second sponsor is not in the list.
  EXPECT_EQ(gSponsorLog, Strings{"first"});
  // Nothing of the failed registrations is left to refuse the same callbacks again.
  EXPECT_EQ(AddSponsor(6, 1, second, BOOT_FLAG_SPONSOR_EXCLUSIVE), EFI_SUCCESS);
  EXPECT_EQ(AddSponsor(5, 1, second), EFI_SUCCESS);
  EXPECT_EQ(AddWatcher(5, 0, w), EFI_SUCCESS);
  EXPECT_EQ(NewSerial(), "");
}

// ---------------------------------------------------------------------------------------------------
// Watchers

TEST_F(FlagpostTest, WatchersAreCalledOnlyWhenAnEvaluationChangesTheFlag) {
  Sponsor s{"s", TRUE, {"a"}};
  Watcher w{"w"};
  ASSERT_EQ(AddSponsor(3, 0, s), EFI_SUCCESS);
  int calls = s.calls;
  ASSERT_EQ(AddWatcher(3, 0, w), EFI_SUCCESS);
  EXPECT_EQ(s.calls, calls);  // registration evaluates nothing ...
  EXPECT_TRUE(w.heard.empty());  // ... and calls nothing

  gFlags->GetFlag(3, nullptr, FALSE);
  EXPECT_TRUE(w.heard.empty());  // same value and extras

  s.adds = {"a", "b"};  // extras 'a' -> 'a,b'
  gFlags->GetFlag(3, nullptr, FALSE);
  EXPECT_EQ(w.heard, std::vector<UINT32>{3});
  EXPECT_EQ(Extras(3), "a,b");
  // The extras query evaluated the flag once more with the same result, so the count stays at one.
  EXPECT_EQ(w.heard.size(), 1u);

  s.answer = FALSE;  // the value alone changes
  s.adds = {"a", "b"};
  gFlags->RefreshFlag(3);
  EXPECT_EQ(w.heard.size(), 2u);
  gFlags->RefreshFlag(3);
  EXPECT_EQ(w.heard.size(), 2u);
}

TEST_F(FlagpostTest, WatchersHearTheFirstTrue) {
  // Both watchers are registered before any sponsor exists, so they see the very first evaluation
  // of their flags. A flag starts as FALSE with empty extras, which makes a first TRUE a change
  // and a first FALSE without extras none.
  Watcher set{"set"}, unset{"unset"};
  ASSERT_EQ(AddWatcher(7, 0, set), EFI_SUCCESS);
  ASSERT_EQ(AddWatcher(6, 1, unset), EFI_SUCCESS);
  Sponsor yes{"yes", TRUE}, no{"no", FALSE};
  ASSERT_EQ(AddSponsor(7, 0, yes), EFI_SUCCESS);
  ASSERT_EQ(AddSponsor(6, 1, no), EFI_SUCCESS);
  EXPECT_EQ(set.heard, std::vector<UINT32>{7});  // the first evaluation compares against FALSE
  EXPECT_TRUE(unset.heard.empty());
}

TEST_F(FlagpostTest, WatchersAreCalledOldestFirstWithTheirContext) {
  Watcher watchers[3] = {{"w0"}, {"w1"}, {"w2"}};
  for (int i = 0; i < 3; i++) {
    ASSERT_EQ(AddWatcher(8, i, watchers[i]), EFI_SUCCESS);
  }
  Sponsor s{"s", TRUE, {"value=0x80, name=pwr_key_press"}};
  // Watchers already on the flag do not count as sponsors, so the exclusive registration succeeds.
  ASSERT_EQ(AddSponsor(8, 0, s, BOOT_FLAG_SPONSOR_EXCLUSIVE, "core services"), EFI_SUCCESS);
  EXPECT_EQ(gWatcherLog, (Strings{"w0", "w1", "w2"}));
  for (const Watcher &w : watchers) {
    EXPECT_EQ(w.heard, std::vector<UINT32>{8});
  }
}

TEST_F(FlagpostTest, WatcherRegistrationErrors) {
  Watcher w{"w"};
  EXPECT_EQ(AddWatcher(0, -1, w), EFI_INVALID_PARAMETER);
  EXPECT_EQ(AddWatcher(0, 0, w, "first"), EFI_SUCCESS);
  // Duplicates are recognised by the callback alone: another name does not make a second entry
  // possible. The same callback on another flag is accepted further down.
  EXPECT_EQ(AddWatcher(0, 0, w, "other name"), EFI_ACCESS_DENIED);
  EXPECT_EQ(NewSerial(), "Watcher with same callback already exists!\n");
  EXPECT_EQ(AddWatcher(1, 0, w), EFI_SUCCESS);
  EXPECT_EQ(gFlags->RemoveFlagWatcher(2, nullptr, nullptr), EFI_NOT_FOUND);
  EXPECT_EQ(NewSerial(), "");
}

// ---------------------------------------------------------------------------------------------------
// ForEachFlag

TEST_F(FlagpostTest, ForEachFlagVisitsInOrderUntilACallbackAnswersNonZero) {
  struct Visit {
    std::vector<UINT32> seen;
    UINT32 stopAt;
  };
  // Captures nothing, because only such a lambda converts to the plain function pointer the
  // service takes. Its state travels through the context.
  auto visitor = [](UINT32 index, VOID *context) -> INT32 {
    auto *v = static_cast<Visit *>(context);
    v->seen.push_back(index);
    // A negative number checks that anything other than zero stops the walk. The caller gets
    // EFI_ABORTED and not the number itself.
    return index == v->stopAt ? -5 : 0;
  };
  struct Case {
    UINT32 stopAt;
    EFI_STATUS status;
    UINT32 visited;
  };
  // Stopping at flag 20 visits all 21 flags and still reports EFI_ABORTED, because the status
  // depends on the callback's answer and not on how far the walk came. 99 matches no flag, so that
  // walk runs to its end.
  const Case cases[] = {{3, EFI_ABORTED, 4}, {0, EFI_ABORTED, 1}, {20, EFI_ABORTED, 21}, {99, EFI_SUCCESS, 21}};
  Sponsor s{"s"};
  ASSERT_EQ(AddSponsor(2, 0, s), EFI_SUCCESS);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.stopAt);
    Visit v{{}, c.stopAt};
    EXPECT_EQ(gFlags->ForEachFlag(visitor, &v), c.status);
    std::vector<UINT32> expected;
    for (UINT32 i = 0; i < c.visited; i++) {
      expected.push_back(i);
    }
    EXPECT_EQ(v.seen, expected);
  }
  EXPECT_EQ(s.calls, 1);  // the walk evaluates nothing
  EXPECT_EQ(gFlags->ForEachFlag(nullptr, nullptr), EFI_INVALID_PARAMETER);
}

// ---------------------------------------------------------------------------------------------------
// Pool exhaustion in the token code

TEST_F(FlagpostTest, AddFlagExtrasOutOfMemoryLeavesTheExtrasUnchanged) {
  ASSERT_STREQ(gFlags->AddFlagExtras(4, T("a")), "a");
  // The merge of 'a' and 'b' allocates two token lists of two blocks each, then the result list and text.
  for (int failing : {5, 6}) {
    SCOPED_TRACE(failing);
    size_t live = LiveCount();
    NewSerial();
    phone_->memory().FailPoolAllocation(failing);
    EXPECT_EQ(gFlags->AddFlagExtras(4, T("b")), nullptr);
    EXPECT_EQ(NewSerial(), "Out of memory!\n");
    EXPECT_EQ(LiveCount(), live);
    // Adding an empty text changes nothing and returns the current extras, which makes it a way to
    // read them without an evaluation.
    EXPECT_STREQ(gFlags->AddFlagExtras(4, T("")), "a");
  }
}

TEST_F(FlagpostTest, GetFlagWithoutMemoryForTheUnionAnswersTheValueOnlyForEmptyExtras) {
  struct Case {
    Strings adds;
    const char *filter;
    int failing;
    int expected;
  };
  // With extras 'k=v' the sponsor's own merge takes one block; the query's merge of 'k=v' with the
  // filter then allocates two token lists (two blocks each) before its result list. Without extras
  // the query's union is a single copy of the filter.
  const Case cases[] = {
      {{"k=v"}, "k=v", 6, 0},  // the default, though the token is there
      {{}, "x", 1, 1},        // the value, though the token is missing
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.filter);
    Sponsor s{"s", TRUE, c.adds};
    ASSERT_EQ(AddSponsor(0, 0, s), EFI_SUCCESS);
    NewSerial();
    phone_->memory().FailPoolAllocation(c.failing);
    EXPECT_EQ(static_cast<int>(gFlags->GetFlag(0, T(c.filter), FALSE)), c.expected);
    EXPECT_EQ(NewSerial(), "Out of memory!\n");
    gFlags->SetFlagSponsor(0, nullptr, nullptr, BOOT_FLAG_SPONSOR_REMOVE, nullptr);
  }
}

// Failures while a token list is being built do not return to the caller: they end in an assertion
// that powers the phone off. This is the counterpart to blocks 5 and 6 above, where the call
// returns null.
TEST_F(FlagpostTest, TokenListThatCannotBeBuiltPowersOff) {
  ASSERT_STREQ(gFlags->AddFlagExtras(4, T("a")), "a");
  for (int failing = 1; failing <= 4; failing++) {
    SCOPED_TRACE(failing);
    // The statement runs in a child process, so neither the injected failure nor the power-off
    // reaches this one. The extras here remain 'a', and the block numbers mean the same in every
    // round.
    EXPECT_EXIT(
        {
          phone_->memory().FailPoolAllocation(failing);
          gFlags->AddFlagExtras(4, T("b"));
        },
        ::testing::ExitedWithCode(korsim::kExitPoweredOff), "ASSERT .*A && B");
  }
  Sponsor s{"s", TRUE, {"k=v"}};
  ASSERT_EQ(AddSponsor(0, 0, s), EFI_SUCCESS);
  EXPECT_EXIT(
      {
        phone_->memory().FailPoolAllocation(2);  // the query's first token list, after the sponsor's copy
        gFlags->GetFlag(0, T("k=v"), FALSE);
      },
      ::testing::ExitedWithCode(korsim::kExitPoweredOff), "ASSERT .*A && B");
}

// ---------------------------------------------------------------------------------------------------
// Re-entrant use: queries and list changes from inside callbacks

TEST_F(FlagpostTest, SponsorQueryingItsOwnFlagGetsTheStateSoFar) {
  Sponsor a{"a", TRUE, {"a=1"}};
  Sponsor b{"b", FALSE};
  std::vector<int> seenValue;
  std::vector<std::optional<std::string>> seenExtras;
  // Uses both kinds of query. Each would normally start an evaluation, but one is already running
  // for this flag, so each prints the message and answers from what the earlier sponsor has
  // contributed: TRUE and 'a=1'.
  b.during = [&](UINT32 index) {
    seenValue.push_back(gFlags->GetFlag(index, T("a=1"), FALSE));
    seenExtras.push_back(Extras(index));
  };
  ASSERT_EQ(AddSponsor(5, 0, a), EFI_SUCCESS);
  NewSerial();
  ASSERT_EQ(AddSponsor(5, 1, b), EFI_SUCCESS);
  // Once for its own registration and once for the second sponsor's, which evaluates the whole
  // flag.
  EXPECT_EQ(a.calls, 2);
  EXPECT_EQ(b.calls, 1);  // its own queries did not run it again
  EXPECT_EQ(seenValue, std::vector<int>{1});
  EXPECT_EQ(seenExtras, std::vector<std::optional<std::string>>{"a=1"});
  EXPECT_EQ(NewSerial(), OwnEvaluationMessage(5) + OwnEvaluationMessage(5));  // one per query

  EXPECT_TRUE(gFlags->GetFlag(5, T("a=1"), FALSE));
  EXPECT_EQ(a.calls, 3);
  EXPECT_EQ(b.calls, 2);
}

TEST_F(FlagpostTest, CycleOfSponsorsEnds) {
  Sponsor six{"six", TRUE}, seven{"seven", TRUE};
  six.during = [](UINT32) { gFlags->GetFlag(7, nullptr, FALSE); };
  seven.during = [](UINT32) { gFlags->GetFlag(6, nullptr, FALSE); };
  ASSERT_EQ(AddSponsor(6, 0, six), EFI_SUCCESS);
  // Flag 7 has no sponsor yet, so the query from flag 6 ends there and closes no cycle.
  EXPECT_EQ(NewSerial(), "");
  // Evaluating 7 runs its sponsor, which queries 6, whose sponsor queries 7 again. That last query
  // finds 7 under evaluation and returns without running a sponsor, so the message names the flag
  // at which the chain closed.
  ASSERT_EQ(AddSponsor(7, 1, seven), EFI_SUCCESS);  // 7 -> 6 -> 7
  EXPECT_EQ(NewSerial(), OwnEvaluationMessage(7));
  gSponsorLog.clear();
  EXPECT_TRUE(gFlags->GetFlag(6, nullptr, FALSE));  // 6 -> 7 -> 6
  // Each sponsor runs once: the query that comes back to 6 does not start it again.
  EXPECT_EQ(gSponsorLog, (Strings{"six", "seven"}));
  EXPECT_EQ(NewSerial(), OwnEvaluationMessage(6));
}

TEST_F(FlagpostTest, SponsorsMayRemoveSponsorsDuringTheWalk) {
  struct Case {
    const char *what;
    int remover;
    int target;  // -1: every sponsor
    bool readd;  // the remover registers the target's callback again at once
    Strings walk;
    Strings after;
  };
  // A removed sponsor that has not had its turn is skipped in the running walk, and the others
  // keep their order. One that is added again counts as new: it waits for the next walk and stands
  // at the end, so when A removes and adds itself the walk is A, B, C and the next one B, C, A.
  const Case cases[] = {
      {"itself", 1, 1, false, {"A", "B", "C"}, {"A", "C"}},
      {"a later one", 0, 2, false, {"A", "B"}, {"A", "B"}},
      {"an earlier one", 2, 0, false, {"A", "B", "C"}, {"B", "C"}},
      {"every one", 0, -1, false, {"A"}, {}},
      {"a later one, then adds it again", 0, 2, true, {"A", "B"}, {"A", "B", "C"}},
      {"itself, then adds itself again", 0, 0, true, {"A", "B", "C"}, {"B", "C", "A"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    size_t live = LiveCount();
    Sponsor sponsors[3] = {{"A"}, {"B"}, {"C"}};
    for (int i = 0; i < 3; i++) {
      ASSERT_EQ(AddSponsor(9, i, sponsors[i]), EFI_SUCCESS);
    }
    // The change is made only in the first refresh. The second one runs the same script again and
    // must show the resulting list undisturbed.
    bool armed = true;
    EFI_STATUS removal = EFI_NOT_STARTED;
    EFI_STATUS readded = EFI_NOT_STARTED;
    sponsors[c.remover].during = [&](UINT32 index) {
      if (armed) {
        armed = false;
        removal = gFlags->SetFlagSponsor(index, Callback(kSponsors, c.target), nullptr, BOOT_FLAG_SPONSOR_REMOVE,
                                         nullptr);
        // Must stay false when the target is -1, because the target is also used as an index into
        // the array of scripts.
        if (c.readd) {
          readded = AddSponsor(index, c.target, sponsors[c.target]);
        }
      }
    };
    NewSerial();
    gSponsorLog.clear();
    gFlags->RefreshFlag(9);
    EXPECT_EQ(removal, EFI_SUCCESS);
    EXPECT_EQ(readded, c.readd ? EFI_SUCCESS : EFI_NOT_STARTED);  // a removed entry refuses nothing
    // Outside an evaluation, a successful removal or registration evaluates the flag at once. Here
    // that would add labels to the log, so the exact sequence also shows that no nested evaluation
    // took place.
    EXPECT_EQ(gSponsorLog, c.walk);
    EXPECT_EQ(LiveCount(), live + c.after.size());  // the removed entries are freed when the walk ends
    gSponsorLog.clear();
    gFlags->RefreshFlag(9);
    EXPECT_EQ(gSponsorLog, c.after);
    EXPECT_EQ(NewSerial(), "");
    gFlags->SetFlagSponsor(9, nullptr, nullptr, BOOT_FLAG_SPONSOR_REMOVE, nullptr);
  }
}

TEST_F(FlagpostTest, WatchersMayRemoveWatchersDuringTheWalk) {
  size_t live = LiveCount();
  Sponsor toggle{"toggle", TRUE};
  ASSERT_EQ(AddSponsor(1, 0, toggle), EFI_SUCCESS);
  Watcher watchers[3] = {{"w0"}, {"w1"}, {"w2"}};
  // The first watcher removes itself while it is being called, and the second removes the third
  // before its turn. This covers losing both the current entry and the one that would come next.
  watchers[0].during = [](UINT32 index) { gFlags->RemoveFlagWatcher(index, kWatchers[0], nullptr); };
  watchers[1].during = [](UINT32 index) { gFlags->RemoveFlagWatcher(index, kWatchers[2], nullptr); };
  for (int i = 0; i < 3; i++) {
    ASSERT_EQ(AddWatcher(1, i, watchers[i]), EFI_SUCCESS);
  }
  toggle.answer = FALSE;
  gFlags->RefreshFlag(1);
  EXPECT_EQ(gWatcherLog, (Strings{"w0", "w1"}));
  // The count was taken before the sponsor was registered, so the two blocks are the sponsor and
  // the one watcher left.
  EXPECT_EQ(LiveCount(), live + 2);
  gWatcherLog.clear();
  toggle.answer = TRUE;
  gFlags->RefreshFlag(1);
  // The second watcher again tries to remove the third, which is no longer there. The script
  // ignores that status.
  EXPECT_EQ(gWatcherLog, Strings{"w1"});
}

TEST_F(FlagpostTest, EntriesRegisteredDuringAWalkAreLeftToTheNextOne) {
  Sponsor early{"early"}, middle{"middle"}, late{"late"};
  EFI_STATUS lateStatus = EFI_NOT_STARTED;
  // Stays off while the first two sponsors are registered, because those registrations evaluate
  // the flag too and would add the late sponsor too early.
  bool armed = false;
  early.during = [&](UINT32 index) {
    if (armed) {
      armed = false;
      lateStatus = AddSponsor(index, 2, late);
    }
  };
  ASSERT_EQ(AddSponsor(9, 0, early), EFI_SUCCESS);
  ASSERT_EQ(AddSponsor(9, 1, middle), EFI_SUCCESS);
  armed = true;
  gSponsorLog.clear();
  gFlags->RefreshFlag(9);
  EXPECT_EQ(lateStatus, EFI_SUCCESS);
  // The late sponsor is already in the list, yet it neither runs in this walk nor causes an
  // evaluation of its own, as a registration normally would.
  EXPECT_EQ(gSponsorLog, (Strings{"early", "middle"}));
  gSponsorLog.clear();
  gFlags->RefreshFlag(9);
  EXPECT_EQ(gSponsorLog, (Strings{"early", "middle", "late"}));
  EXPECT_EQ(NewSerial(), "");

  Watcher first{"first"}, second{"second"}, third{"third"};
  EFI_STATUS thirdStatus = EFI_NOT_STARTED;
  first.during = [&](UINT32 index) {
    // The status doubles as a marker that the registration was already made. Without it the second
    // change of the flag would register the same callback again and be refused.
    if (thirdStatus == EFI_NOT_STARTED) {
      thirdStatus = AddWatcher(index, 2, third);
    }
  };
  Sponsor toggle{"toggle", FALSE};
  ASSERT_EQ(AddSponsor(2, 0, toggle), EFI_SUCCESS);
  ASSERT_EQ(AddWatcher(2, 0, first), EFI_SUCCESS);
  ASSERT_EQ(AddWatcher(2, 1, second), EFI_SUCCESS);
  toggle.answer = TRUE;
  gFlags->RefreshFlag(2);
  EXPECT_EQ(thirdStatus, EFI_SUCCESS);
  EXPECT_EQ(gWatcherLog, (Strings{"first", "second"}));
  gWatcherLog.clear();
  toggle.answer = FALSE;
  gFlags->RefreshFlag(2);
  EXPECT_EQ(gWatcherLog, (Strings{"first", "second", "third"}));
}

TEST_F(FlagpostTest, WatcherMayQueryTheFlagItWatches) {
  Sponsor s{"s", TRUE, {"mode=charger"}};
  Watcher w{"w"};
  std::vector<int> seen;
  // By the time watchers are called the new value and extras are in place, so the query sees them.
  // It evaluates the flag afresh and finds no difference, which is what keeps the watcher from
  // being called again without end.
  w.during = [&](UINT32 index) { seen.push_back(gFlags->GetFlag(index, T("mode=charger"), FALSE)); };
  ASSERT_EQ(AddWatcher(9, 0, w), EFI_SUCCESS);
  ASSERT_EQ(AddSponsor(9, 0, s), EFI_SUCCESS);
  EXPECT_EQ(seen, std::vector<int>{1});
  EXPECT_EQ(w.heard.size(), 1u);  // its own query changed nothing
  // No message about a query during the flag's own evaluation: watchers are called after that
  // evaluation has ended, unlike sponsors, which run inside it.
  EXPECT_EQ(NewSerial(), "");
}

}  // namespace
