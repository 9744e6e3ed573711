// The consoles of the system table: the handles and their protocols, ConOut's screen, cursor, attributes and
// modes, and ConIn's key notifies, exposed key states and Simple Text Input's view of the same keys.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Console.h"
#include "Keys.h"
#include "Phone.h"
#include "TestProfiles.h"

namespace korsim {
namespace {

// Each test gets a fresh phone with its own console and queue. Keys are pressed on the keys model,
// so strokes take the full path through its listener into Console::OnKey.
class ConsoleTest : public ::testing::Test {
 protected:
  ConsoleTest() : phone_(testing::BarePhone()) {}
  EFI_SYSTEM_TABLE *St() { return phone_.SystemTable(); }
  Console &Model() { return *phone_.FindModel<Console>("console"); }
  // The lookups are dereferenced unchecked, so the phone must have a keys model and the name must
  // be one that FindKey knows.
  void Press(const char *name) { phone_.FindModel<Keys>("keys")->Press(*FindKey(name)); }
  void Release(const char *name) { phone_.FindModel<Keys>("keys")->Release(*FindKey(name)); }
  // The system table has no field for the Ex protocol, so it is fetched from the console input
  // handle, as firmware would do it.
  EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *Ex() {
    EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *ex = nullptr;
    St()->BootServices->HandleProtocol(St()->ConsoleInHandle, &gEfiSimpleTextInputExProtocolGuid,
                                       reinterpret_cast<VOID **>(&ex));
    return ex;
  }
  Phone phone_;
};

TEST_F(ConsoleTest, TheSystemTableNamesEachConsoleWithItsProtocolOnItsHandle) {
  EFI_SYSTEM_TABLE *st = St();
  UINT32 crc = st->Hdr.CRC32;
  // The comma expression recomputes the CRC and then reads it. An equal value means nothing in the
  // table changed after the console last updated it.
  EXPECT_EQ((DxeCore::UpdateHeaderCrc(&st->Hdr), st->Hdr.CRC32), crc) << "the table's CRC covers the consoles";
  struct Expected {
    EFI_HANDLE handle;
    EFI_GUID *guid;
    void *interface;
  };
  const Expected expected[] = {{st->ConsoleInHandle, &gEfiSimpleTextInProtocolGuid, st->ConIn},
                               {st->ConsoleInHandle, &gEfiSimpleTextInputExProtocolGuid, Model().ConInEx()},
                               {st->ConsoleOutHandle, &gEfiSimpleTextOutProtocolGuid, st->ConOut},
                               {st->StandardErrorHandle, &gEfiSimpleTextOutProtocolGuid, st->StdErr}};
  for (const Expected &e : expected) {
    void *interface = nullptr;
    ASSERT_EQ(st->BootServices->HandleProtocol(e.handle, e.guid, &interface), EFI_SUCCESS);
    EXPECT_EQ(interface, e.interface);
  }
  EXPECT_NE(st->ConsoleOutHandle, st->StandardErrorHandle);
  EXPECT_NE(st->ConOut, st->StdErr);
}

TEST_F(ConsoleTest, OutputMovesTheCursorWrapsScrollsAndKeepsEachOutputApart) {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *out = St()->ConOut;
  EXPECT_EQ(out->Mode->MaxMode, 2);
  EXPECT_EQ(out->Mode->Attribute, EFI_TEXT_ATTR(EFI_LIGHTGRAY, EFI_BLACK));
  ASSERT_EQ(out->SetAttribute(out, EFI_TEXT_ATTR(EFI_YELLOW, EFI_BLUE)), EFI_SUCCESS);
  // The first four letters fill row 0, and the line break leads to column 0 of row 1. There 16
  // characters bring the cursor to column 16, and the backspace takes it back to 15.
  ASSERT_EQ(out->OutputString(out, const_cast<CHAR16 *>(u"Boot\r\nmodes: fastbootX\b")), EFI_SUCCESS);
  EXPECT_EQ(out->Mode->CursorRow, 1);
  EXPECT_EQ(out->Mode->CursorColumn, 15);
  EXPECT_EQ(Model().ConOut().At(0, 0), u'B');
  EXPECT_EQ(Model().ConOut().AttributeAt(0, 0), static_cast<UINTN>(EFI_TEXT_ATTR(EFI_YELLOW, EFI_BLUE)));
  // The carriage return leaves no trace in the transcript, and the backspace removes the X.
  EXPECT_EQ(Model().ConOut().Transcript(), "Boot\nmodes: fastboot");
  EXPECT_EQ(Model().StdErr().Transcript(), "");

  // 85 characters wrap after the 80th column; 30 more lines scroll the first ones off the 25 rows.
  ASSERT_EQ(out->ClearScreen(out), EFI_SUCCESS);
  EXPECT_EQ(out->Mode->CursorRow, 0);
  std::u16string line(85, u'x');
  // Index 80 is the 81st character, the first one after the wrap, so it has to land at column 0 of
  // row 1.
  line[80] = u'W';
  ASSERT_EQ(out->OutputString(out, const_cast<CHAR16 *>(line.c_str())), EFI_SUCCESS);
  EXPECT_EQ(out->Mode->CursorRow, 1);
  EXPECT_EQ(out->Mode->CursorColumn, 5);
  EXPECT_EQ(Model().ConOut().At(0, 1), u'W');
  // From row 1, 23 line feeds reach row 24 and the other 7 scroll. Both rows of the long line
  // leave the top, so cell 0,0 is blank.
  for (int i = 0; i < 30; i++) out->OutputString(out, const_cast<CHAR16 *>(u"\r\n"));
  EXPECT_EQ(out->Mode->CursorRow, 24);
  EXPECT_EQ(Model().ConOut().At(0, 0), u' ');

  // Characters the screen cannot show are skipped with a warning; TestString refuses them.
  EXPECT_EQ(out->OutputString(out, const_cast<CHAR16 *>(u"a\x4E2D" "b")), EFI_WARN_UNKNOWN_GLYPH);
  EXPECT_EQ(out->TestString(out, const_cast<CHAR16 *>(u"a\x4E2D")), EFI_UNSUPPORTED);
  EXPECT_EQ(out->TestString(out, const_cast<CHAR16 *>(u"\x2554\x2550\x2557 ok")), EFI_SUCCESS);
  // The skipped character leaves a and b side by side, and the TestString calls in between add
  // nothing to the transcript.
  EXPECT_EQ(Model().ConOut().Transcript().substr(Model().ConOut().Transcript().size() - 2), "ab");
}

TEST_F(ConsoleTest, ModesAttributesAndCursorPositionsOutsideTheScreenAreRefused) {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *out = St()->StdErr;
  UINTN columns = 0, rows = 0;
  ASSERT_EQ(out->QueryMode(out, 0, &columns, &rows), EFI_SUCCESS);
  // Packs both sizes into one number, so 80 columns and 25 rows read as 80025.
  EXPECT_EQ(columns * 1000 + rows, 80025u);
  ASSERT_EQ(out->QueryMode(out, 1, &columns, &rows), EFI_SUCCESS);
  EXPECT_EQ(columns * 1000 + rows, 80050u);
  EXPECT_EQ(out->QueryMode(out, 2, &columns, &rows), EFI_UNSUPPORTED);
  // Mode 2 is one past the last, and the refusal must leave mode 0 in place.
  EXPECT_EQ(out->SetMode(out, 2), EFI_UNSUPPORTED);
  EXPECT_EQ(out->Mode->Mode, 0);

  EXPECT_EQ(out->SetCursorPosition(out, 79, 24), EFI_SUCCESS);
  // Column 80 and row 25 are each one past the edge of mode 0. The column checked below is still
  // 79, so a refused move changes nothing.
  EXPECT_EQ(out->SetCursorPosition(out, 80, 0), EFI_UNSUPPORTED);
  EXPECT_EQ(out->SetCursorPosition(out, 0, 25), EFI_UNSUPPORTED);
  EXPECT_EQ(out->Mode->CursorColumn, 79);
  ASSERT_EQ(out->SetMode(out, 1), EFI_SUCCESS);
  EXPECT_EQ(out->Mode->CursorColumn, 0) << "a new mode starts on a clear screen";
  // Row 49 exists only in the 50-row mode, so this also shows that the bounds follow the new mode.
  EXPECT_EQ(out->SetCursorPosition(out, 0, 49), EFI_SUCCESS);

  // 0x80 sets the first bit above the background colour, and 0x7F is the largest value accepted.
  EXPECT_EQ(out->SetAttribute(out, 0x80), EFI_UNSUPPORTED);
  EXPECT_EQ(out->SetAttribute(out, 0x7F), EFI_SUCCESS);
  EXPECT_EQ(out->EnableCursor(out, FALSE), EFI_SUCCESS);
  EXPECT_FALSE(out->Mode->CursorVisible);
  // Starts from attribute 0x7F and a hidden cursor, so the default attribute seen afterwards comes
  // from the reset.
  ASSERT_EQ(out->Reset(out, FALSE), EFI_SUCCESS);
  EXPECT_EQ(out->Mode->Attribute, EFI_TEXT_ATTR(EFI_LIGHTGRAY, EFI_BLACK));
  EXPECT_EQ(out->Mode->CursorRow, 0);
  // Both outputs share their functions, so this call acts on StdErr through its This pointer and
  // is refused for the null text.
  EXPECT_EQ(St()->ConOut->OutputString(St()->StdErr, nullptr), EFI_INVALID_PARAMETER);
}

// A key notify gets only the key data and no context, so it reports through globals. The test
// clears them first, since they outlive its phone.
std::vector<EFI_KEY_DATA> gNotified;
std::vector<EFI_TPL> gNotifiedTpl;
EFI_STATUS EFIAPI OnKey(EFI_KEY_DATA *data) {
  gNotified.push_back(*data);
  // Taken inside the notify, because the level is restored as soon as it returns.
  gNotifiedTpl.push_back(DxeCore::Current()->CurrentTpl());
  return EFI_SUCCESS;
}

TEST_F(ConsoleTest, KeyNotifiesRunForMatchingKeysUntilUnregistered) {
  gNotified.clear();
  gNotifiedTpl.clear();
  EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *ex = Ex();
  EFI_KEY_DATA want{};
  want.Key.UnicodeChar = u'A';
  want.KeyState.KeyShiftState = EFI_SHIFT_STATE_VALID | EFI_LEFT_SHIFT_PRESSED;  // only with the left shift
  VOID *handle = nullptr, *again = nullptr;
  ASSERT_EQ(ex->RegisterKeyNotify(ex, &want, OnKey, &handle), EFI_SUCCESS);
  ASSERT_EQ(ex->RegisterKeyNotify(ex, &want, OnKey, &again), EFI_SUCCESS);
  EXPECT_EQ(again, handle) << "the same registration twice is one";
  EXPECT_EQ(ex->RegisterKeyNotify(ex, nullptr, OnKey, &again), EFI_INVALID_PARAMETER);
  EXPECT_EQ(ex->RegisterKeyNotify(ex, &want, nullptr, &again), EFI_INVALID_PARAMETER);

  Press("a");  // no shift: 'a' does not match
  Release("a");
  // The right shift also turns the key into A, so the character matches and only the exact shift
  // state keeps the notify from running.
  Press("rshift");
  Press("a");  // 'A' with the right shift: another shift state
  Release("a");
  Release("rshift");
  Press("lshift");
  Press("a");
  Release("a");
  ASSERT_EQ(gNotified.size(), 1u);
  EXPECT_EQ(gNotified[0].Key.UnicodeChar, u'A');
  EXPECT_EQ(gNotifiedTpl, std::vector<EFI_TPL>{TPL_CALLBACK});
  // The three presses of a are queued. The two shift presses are not, because key states are not
  // exposed here.
  EXPECT_EQ(Model().Queued(), 3u) << "the notify does not take the keystroke from the queue";

  ASSERT_EQ(ex->UnregisterKeyNotify(ex, handle), EFI_SUCCESS);
  EXPECT_EQ(ex->UnregisterKeyNotify(ex, handle), EFI_INVALID_PARAMETER);
  // The left shift is still held, so this press would match the old registration. Only the
  // unregister keeps the count at 1.
  Press("a");
  EXPECT_EQ(gNotified.size(), 1u);
}

TEST_F(ConsoleTest, ExposedKeyStatesGiveShiftKeysAloneToTheExCallerOnly) {
  EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *ex = Ex();
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL *in = St()->ConIn;
  // A lock bit without the valid bit is refused, so neither the exposed setting nor the toggles
  // change.
  EFI_KEY_TOGGLE_STATE state = EFI_NUM_LOCK_ACTIVE;
  EXPECT_EQ(ex->SetState(ex, &state), EFI_UNSUPPORTED) << "without EFI_TOGGLE_STATE_VALID";
  EXPECT_EQ(ex->SetState(ex, nullptr), EFI_INVALID_PARAMETER);
  state = EFI_TOGGLE_STATE_VALID | EFI_KEY_STATE_EXPOSED | EFI_NUM_LOCK_ACTIVE;
  ASSERT_EQ(ex->SetState(ex, &state), EFI_SUCCESS);
  // Queues two strokes, the control key alone and then c. The Ex read takes the first, and c stays
  // for the Simple Text Input reads further down.
  Press("lctrl");
  Press("c");
  EFI_KEY_DATA data{};
  ASSERT_EQ(ex->ReadKeyStrokeEx(ex, &data), EFI_SUCCESS);
  EXPECT_EQ(data.Key.ScanCode, SCAN_NULL);
  EXPECT_EQ(data.Key.UnicodeChar, 0) << "the control key alone, as a partial keystroke";
  EXPECT_EQ(data.KeyState.KeyShiftState, EFI_SHIFT_STATE_VALID | EFI_LEFT_CONTROL_PRESSED);
  EXPECT_EQ(data.KeyState.KeyToggleState,
            EFI_TOGGLE_STATE_VALID | EFI_KEY_STATE_EXPOSED | EFI_NUM_LOCK_ACTIVE);
  // Simple Text Input skips the partial keystroke that the Ex caller did not take.
  Release("c");
  Press("c");
  // The queue is now c, c, shift. Two plain reads take the letters, and the third finds only the
  // partial stroke and leaves it there.
  Press("lshift");
  EFI_INPUT_KEY key{};
  ASSERT_EQ(in->ReadKeyStroke(in, &key), EFI_SUCCESS);
  EXPECT_EQ(key.UnicodeChar, u'c');
  ASSERT_EQ(in->ReadKeyStroke(in, &key), EFI_SUCCESS);
  EXPECT_EQ(key.UnicodeChar, u'c');
  EXPECT_EQ(in->ReadKeyStroke(in, &key), EFI_NOT_READY) << "the shift key alone is not a keystroke here";
  // CheckEvent runs the wait notify, which looks at the same queue for both events. The shift
  // stroke still in it counts for the Ex event alone.
  EXPECT_EQ(St()->BootServices->CheckEvent(in->WaitForKey), EFI_NOT_READY);
  EXPECT_EQ(St()->BootServices->CheckEvent(ex->WaitForKeyEx), EFI_SUCCESS) << "the Ex caller has the shift key";

  // Reset empties the queue; a full queue loses what comes after.
  state = EFI_TOGGLE_STATE_VALID;
  ASSERT_EQ(ex->SetState(ex, &state), EFI_SUCCESS);
  // The shift stroke still holds one of the 32 places, so 31 of the 37 presses fit and the last 6
  // are lost. The release before each press makes it a new key down.
  for (size_t i = 0; i < Console::kQueueSize + 5; i++) {
    Release("x");
    Press("x");
  }
  EXPECT_EQ(Model().Queued(), Console::kQueueSize);
  // The reset goes through Simple Text Input, yet the Ex read that follows finds nothing either,
  // because both protocols share one queue.
  ASSERT_EQ(in->Reset(in, FALSE), EFI_SUCCESS);
  EXPECT_EQ(ex->ReadKeyStrokeEx(ex, &data), EFI_NOT_READY);
  EXPECT_EQ(ex->ReadKeyStrokeEx(ex, nullptr), EFI_INVALID_PARAMETER);
}

// A loop that polls ConIn with nothing on the timeline waits for a key nothing can press: the boot halts.
TEST(ConsoleDeathTest, PollingConInWithoutKeysToComeHalts) {
  // Runs in a child process whose stderr is matched, so the outcome is sent there. The loop has no
  // exit of its own: the clock charge in each read lets the phone notice that nothing is left to
  // happen.
  EXPECT_EXIT(
      {
        Phone phone(testing::BarePhone());
        phone.SetOutcomeStream(stderr);
        EFI_INPUT_KEY key;
        while (phone.SystemTable()->ConIn->ReadKeyStroke(phone.SystemTable()->ConIn, &key) == EFI_NOT_READY) {
        }
      },
      ::testing::ExitedWithCode(kExitHalted), "korsim: halted: the boot polls ConIn ReadKeyStroke and nothing can change it");
}

// Every finished line of ConOut and StdErr shows on the boot's log, and an unfinished one when the boot ends.
TEST(ConsoleDeathTest, OutputLinesShowOnTheLog) {
  // The log and the outcome both go to stderr, so the pattern also checks their order. The last
  // text has no line end and appears through the console's end handler, ahead of the outcome line,
  // with the arrow as its three UTF-8 bytes.
  EXPECT_EXIT(
      {
        Phone phone(testing::BarePhone());
        phone.SetHostLog(stderr);
        phone.SetOutcomeStream(stderr);
        EFI_SYSTEM_TABLE *st = phone.SystemTable();
        st->ConOut->OutputString(st->ConOut, const_cast<CHAR16 *>(u"Press a key\r\n"));
        st->StdErr->OutputString(st->StdErr, const_cast<CHAR16 *>(u"no key\r\n"));
        st->ConOut->OutputString(st->ConOut, const_cast<CHAR16 *>(u"Bye \x2192"));
        phone.End({Outcome::Kind::Halted, "done"});
      },
      ::testing::ExitedWithCode(kExitHalted),
      "korsim: conout: Press a key\nkorsim: stderr: no key\nkorsim: conout: Bye \xE2\x86\x92\nkorsim: halted: done");
}

}  // namespace
}  // namespace korsim
