/*
 * Puts two text screens and one keyboard queue behind the UEFI console protocols and publishes
 * them in the phone's system table. Firmware calls plain C functions, which find their object by
 * comparing the This pointer with those of the console in gConsole, then forward to a TextOutput
 * or to Console. Written characters update the screen cells, the transcript and a pending log line
 * together. Key presses arrive from the keys model through OnKey, which runs matching notifies and
 * then queues the stroke for both input protocols. The keys model therefore has to be installed
 * before the console.
 */
#include "Console.h"

#include <algorithm>
#include <cstring>

#include "Keys.h"
#include "Phone.h"
#include "Utf8.h"

namespace korsim {

namespace {

// The protocol functions receive no context besides This, so they reach the console through this
// pointer. The Console constructor sets it and the destructor clears it.
Console *gConsole = nullptr;

struct TextMode {
  UINTN columns;
  UINTN rows;
};
// The index is the mode number. MaxMode, QueryMode and SetMode take their bounds from this table,
// so a new row becomes a valid mode by itself.
constexpr TextMode kModes[] = {{80, 25}, {80, 50}};
constexpr UINT8 kDefaultAttribute = EFI_TEXT_ATTR(EFI_LIGHTGRAY, EFI_BLACK);

// ConOut and StdErr share the same functions, so This decides which screen is meant. A pointer
// that belongs to neither, or a call when no console exists, gives null and so
// EFI_INVALID_PARAMETER.
TextOutput *OutputOf(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self) {
  if (gConsole == nullptr) return nullptr;
  if (self == gConsole->ConOut().Protocol()) return &gConsole->ConOut();
  if (self == gConsole->StdErr().Protocol()) return &gConsole->StdErr();
  return nullptr;
}

// Each output function: the instance its This names, or EFI_INVALID_PARAMETER.
#define KOR_TEXT_OUT(call)                           \
  TextOutput *out = OutputOf(self);                  \
  return out == nullptr ? EFI_INVALID_PARAMETER : out->call

EFI_STATUS EFIAPI OutReset(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self, BOOLEAN extended) { KOR_TEXT_OUT(Reset(extended)); }
EFI_STATUS EFIAPI OutString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self, CHAR16 *text) { KOR_TEXT_OUT(OutputString(text)); }
EFI_STATUS EFIAPI OutTest(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self, CHAR16 *text) { KOR_TEXT_OUT(TestString(text)); }
EFI_STATUS EFIAPI OutQueryMode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self, UINTN mode, UINTN *columns, UINTN *rows) {
  KOR_TEXT_OUT(QueryMode(mode, columns, rows));
}
EFI_STATUS EFIAPI OutSetMode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self, UINTN mode) { KOR_TEXT_OUT(SetMode(mode)); }
EFI_STATUS EFIAPI OutSetAttribute(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self, UINTN attribute) {
  KOR_TEXT_OUT(SetAttribute(attribute));
}
EFI_STATUS EFIAPI OutClear(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self) { KOR_TEXT_OUT(ClearScreen()); }
EFI_STATUS EFIAPI OutSetCursor(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self, UINTN column, UINTN row) {
  KOR_TEXT_OUT(SetCursorPosition(column, row));
}
EFI_STATUS EFIAPI OutEnableCursor(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self, BOOLEAN visible) {
  KOR_TEXT_OUT(EnableCursor(visible));
}
#undef KOR_TEXT_OUT

bool IsConIn(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *self) { return gConsole != nullptr && self == gConsole->ConIn(); }
bool IsConInEx(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *self) { return gConsole != nullptr && self == gConsole->ConInEx(); }

EFI_STATUS EFIAPI InReset(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *self, BOOLEAN) {
  return IsConIn(self) ? gConsole->Reset() : EFI_INVALID_PARAMETER;
}
EFI_STATUS EFIAPI InReadKey(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *self, EFI_INPUT_KEY *key) {
  return IsConIn(self) ? gConsole->ReadKeyStroke(key) : EFI_INVALID_PARAMETER;
}
EFI_STATUS EFIAPI ExReset(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *self, BOOLEAN) {
  return IsConInEx(self) ? gConsole->Reset() : EFI_INVALID_PARAMETER;
}
EFI_STATUS EFIAPI ExReadKey(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *self, EFI_KEY_DATA *data) {
  return IsConInEx(self) ? gConsole->ReadKeyStrokeEx(data) : EFI_INVALID_PARAMETER;
}
EFI_STATUS EFIAPI ExSetState(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *self, EFI_KEY_TOGGLE_STATE *state) {
  return IsConInEx(self) ? gConsole->SetState(state) : EFI_INVALID_PARAMETER;
}
EFI_STATUS EFIAPI ExRegister(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *self, EFI_KEY_DATA *data,
                             EFI_KEY_NOTIFY_FUNCTION function, VOID **handle) {
  return IsConInEx(self) ? gConsole->RegisterKeyNotify(data, function, handle) : EFI_INVALID_PARAMETER;
}
EFI_STATUS EFIAPI ExUnregister(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *self, VOID *handle) {
  return IsConInEx(self) ? gConsole->UnregisterKeyNotify(handle) : EFI_INVALID_PARAMETER;
}
// Both wait events use this function. The context tells them apart: null for Simple Text Input,
// the console itself for the Ex protocol.
VOID EFIAPI WaitForKeyNotify(EFI_EVENT event, VOID *context) {
  if (gConsole != nullptr) gConsole->CheckWait(event, context != nullptr);
}

// What the screen can show: printable ASCII and Latin-1, and the box-drawing, block, shape and arrow characters.
bool Renderable(CHAR16 c) {
  // The gap from 0x7F to 0x9F leaves out the control codes between ASCII and Latin-1. A right
  // arrow, 0x2192, passes, while 0x4E2D lies outside the four ranges and fails.
  return (c >= 0x20 && c < 0x7F) || (c >= 0xA0 && c <= 0xFF) || (c >= 0x2500 && c <= 0x25FF) ||
         (c >= 0x2190 && c <= 0x2193);
}

// Removes one whole character, not one byte. For the arrow E2 86 92 the loop drops 92 and 86,
// whose top bits are 10, and the last step drops the lead byte E2. Empty text stays empty.
void PopUtf8(std::string *text) {
  while (!text->empty() && (static_cast<unsigned char>(text->back()) & 0xC0) == 0x80) text->pop_back();
  if (!text->empty()) text->pop_back();
}

bool KeyMatches(const EFI_KEY_DATA &want, const EFI_KEY_DATA &got, bool stateOnly) {
  // An all-zero registration asks for shift and toggle keys pressed alone, so it matches those and
  // no ordinary key.
  bool anyStateOnly = want.Key.ScanCode == 0 && want.Key.UnicodeChar == 0 && want.KeyState.KeyShiftState == 0 &&
                      want.KeyState.KeyToggleState == 0;
  if (anyStateOnly) return stateOnly;
  if (want.Key.ScanCode != got.Key.ScanCode || want.Key.UnicodeChar != got.Key.UnicodeChar) return false;
  // The shift state counts only when the registration sets its valid bit. Without the bit the key
  // matches under any shift, and with it the state must be equal, so left and right shift differ.
  if ((want.KeyState.KeyShiftState & EFI_SHIFT_STATE_VALID) != 0 &&
      want.KeyState.KeyShiftState != got.KeyState.KeyShiftState) {
    return false;
  }
  // The exposed bit is masked from both sides because OnKey adds it according to SetState, not to
  // the key. With caps lock on, 0xC4 and 0x84 both compare as 0x84.
  if ((want.KeyState.KeyToggleState & EFI_TOGGLE_STATE_VALID) != 0 &&
      (want.KeyState.KeyToggleState & ~EFI_KEY_STATE_EXPOSED) !=
          (got.KeyState.KeyToggleState & ~EFI_KEY_STATE_EXPOSED)) {
    return false;
  }
  return true;
}

const ModelType kConsoleModel = {
    .name = "console",
    .order = 110,  // after the keys
    .install = [](Phone &phone, const ModelSettings &) -> std::unique_ptr<Model> {
      return std::make_unique<Console>(phone);
    },
};
KORSIM_REGISTER_MODEL(kConsoleModel);

}  // namespace

// ---- Text output ----

TextOutput::TextOutput(Phone &phone, std::string name) : phone_(phone), name_(std::move(name)) {
  // The initializers follow the protocol's field order. The last one points at mode_, so callers
  // see cursor and attribute changes at once, and the object must stay at its address while the
  // protocol is in use.
  protocol_ = {OutReset,   OutString, OutTest,      OutQueryMode,    OutSetMode,
               OutSetAttribute, OutClear,  OutSetCursor, OutEnableCursor, &mode_};
  mode_.MaxMode = static_cast<INT32>(std::size(kModes));
  mode_.Attribute = kDefaultAttribute;
  mode_.CursorVisible = TRUE;
  // Mode is still 0 here, so this sizes both buffers for 80x25, 2000 cells, before anything can be
  // written.
  ClearScreen();
}

UINTN TextOutput::Columns() const { return kModes[mode_.Mode].columns; }
UINTN TextOutput::Rows() const { return kModes[mode_.Mode].rows; }

CHAR16 TextOutput::At(UINTN column, UINTN row) const {
  // Cells are stored row by row: column 5 of row 1 is cell 1 * 80 + 5 = 85. A place off the screen
  // answers 0, which differs from the blank of an empty cell.
  return column < Columns() && row < Rows() ? cells_[row * Columns() + column] : 0;
}

UINTN TextOutput::AttributeAt(UINTN column, UINTN row) const {
  return column < Columns() && row < Rows() ? attributes_[row * Columns() + column] : 0;
}

EFI_STATUS TextOutput::Reset(BOOLEAN) {
  phone_.clock().Charge(Scheduler::Poll::ProtocolCall, "text output Reset");
  // The default attribute is restored before the fill, so text written after a reset has the same
  // colours as the cleared screen.
  mode_.Attribute = kDefaultAttribute;
  mode_.CursorVisible = TRUE;
  FlushLine();
  cells_.assign(Columns() * Rows(), u' ');
  attributes_.assign(Columns() * Rows(), kDefaultAttribute);
  mode_.CursorColumn = 0;
  mode_.CursorRow = 0;
  return EFI_SUCCESS;
}

void TextOutput::FlushLine() {
  // An empty line is not logged, so a blank line shows in the transcript but not on the boot's
  // log.
  if (line_.empty()) return;
  phone_.HostLog("korsim: %s: %s\n", name_.c_str(), line_.c_str());
  line_.clear();
}

// Moves down without touching the column, so text needs a carriage return as well to start at the
// left edge.
void TextOutput::NewLine() {
  FlushLine();
  transcript_ += '\n';
  if (static_cast<UINTN>(mode_.CursorRow) + 1 < Rows()) {
    mode_.CursorRow++;
    return;
  }
  // Scroll up one row.
  std::copy(cells_.begin() + static_cast<std::ptrdiff_t>(Columns()), cells_.end(), cells_.begin());
  // In 80x25 the copies move cells 80 to 1999 down to 0 to 1919, and the fills blank 1920 to 1999.
  // Copying forward works on the overlap because the target starts before the source. The cursor
  // row stays the last one.
  std::copy(attributes_.begin() + static_cast<std::ptrdiff_t>(Columns()), attributes_.end(), attributes_.begin());
  std::fill(cells_.end() - static_cast<std::ptrdiff_t>(Columns()), cells_.end(), u' ');
  std::fill(attributes_.end() - static_cast<std::ptrdiff_t>(Columns()), attributes_.end(),
            static_cast<UINT8>(mode_.Attribute));
}

// Expects a renderable character or one of the three control codes, and a cursor inside the
// screen. It leaves the cursor inside again, which keeps the cell index below in range.
void TextOutput::Put(CHAR16 c) {
  switch (c) {
    case CHAR_CARRIAGE_RETURN:
      mode_.CursorColumn = 0;
      return;
    case CHAR_LINEFEED:
      NewLine();
      return;
    case CHAR_BACKSPACE:
      // Only the cursor moves back; the cell keeps its character until it is overwritten. The log
      // line and transcript do lose theirs, but the transcript is not cut past a line end.
      if (mode_.CursorColumn > 0) mode_.CursorColumn--;
      PopUtf8(&line_);
      if (!transcript_.empty() && transcript_.back() != '\n') PopUtf8(&transcript_);
      return;
    default:
      break;
  }
  size_t at = static_cast<size_t>(mode_.CursorRow) * Columns() + static_cast<size_t>(mode_.CursorColumn);
  cells_[at] = c;
  attributes_[at] = static_cast<UINT8>(mode_.Attribute);
  AppendUtf8(&line_, c);
  AppendUtf8(&transcript_, c);
  // Wrapping happens as soon as the last column is filled, so the column is never left at 80.
  if (static_cast<UINTN>(++mode_.CursorColumn) == Columns()) {
    // The line wraps on the screen; the log keeps it as one line.
    mode_.CursorColumn = 0;
    // NewLine would log the half-finished line and add a line end to the transcript. Hiding line_
    // during the call prevents the first and pop_back undoes the second, so 85 characters stay one
    // line in both while the screen uses two rows.
    std::string line = line_;
    line_.clear();
    NewLine();
    transcript_.pop_back();
    line_ = line;
  }
}

EFI_STATUS TextOutput::OutputString(const CHAR16 *text) {
  // The clock is charged before the arguments are checked, so a refused call costs as much as one
  // that succeeds.
  phone_.clock().Charge(Scheduler::Poll::ProtocolCall, "text output OutputString");
  if (text == nullptr) return EFI_INVALID_PARAMETER;
  EFI_STATUS status = EFI_SUCCESS;
  for (; *text != 0; text++) {
    CHAR16 c = *text;
    if (c == CHAR_CARRIAGE_RETURN || c == CHAR_LINEFEED || c == CHAR_BACKSPACE || Renderable(c)) {
      Put(c);
    } else {
      // The character is skipped and the rest of the text is still written. The warning is kept
      // until the end, so one bad character anywhere is reported.
      status = EFI_WARN_UNKNOWN_GLYPH;
    }
  }
  return status;
}

EFI_STATUS TextOutput::TestString(const CHAR16 *text) {
  phone_.clock().Charge(Scheduler::Poll::ProtocolCall, "text output TestString");
  if (text == nullptr) return EFI_INVALID_PARAMETER;
  for (; *text != 0; text++) {
    CHAR16 c = *text;
    // Must accept the same set as OutputString, since callers use it to learn whether a text will
    // print without the warning.
    if (c != CHAR_CARRIAGE_RETURN && c != CHAR_LINEFEED && c != CHAR_BACKSPACE && !Renderable(c)) {
      return EFI_UNSUPPORTED;
    }
  }
  return EFI_SUCCESS;
}

EFI_STATUS TextOutput::QueryMode(UINTN mode, UINTN *columns, UINTN *rows) {
  phone_.clock().Charge(Scheduler::Poll::ProtocolCall, "text output QueryMode");
  if (mode >= std::size(kModes)) return EFI_UNSUPPORTED;
  if (columns == nullptr || rows == nullptr) return EFI_INVALID_PARAMETER;
  *columns = kModes[mode].columns;
  *rows = kModes[mode].rows;
  return EFI_SUCCESS;
}

EFI_STATUS TextOutput::SetMode(UINTN mode) {
  phone_.clock().Charge(Scheduler::Poll::ProtocolCall, "text output SetMode");
  if (mode >= std::size(kModes)) return EFI_UNSUPPORTED;
  // The mode has to change before the clear, because ClearScreen sizes the buffers from it: mode 1
  // needs 80 * 50 = 4000 cells. A refused mode returns earlier and leaves the screen as it was.
  mode_.Mode = static_cast<INT32>(mode);
  return ClearScreen();
}

EFI_STATUS TextOutput::SetAttribute(UINTN attribute) {
  phone_.clock().Charge(Scheduler::Poll::ProtocolCall, "text output SetAttribute");
  if (attribute > 0x7F) return EFI_UNSUPPORTED;  // bits 0-3 foreground, 4-6 background, the rest zero
  // Affects cells written, scrolled in or cleared from now on; those already on the screen keep
  // the attribute they have.
  mode_.Attribute = static_cast<INT32>(attribute);
  return EFI_SUCCESS;
}

EFI_STATUS TextOutput::ClearScreen() {
  FlushLine();
  cells_.assign(Columns() * Rows(), u' ');
  attributes_.assign(Columns() * Rows(), static_cast<UINT8>(mode_.Attribute));
  mode_.CursorColumn = 0;
  mode_.CursorRow = 0;
  return EFI_SUCCESS;
}

EFI_STATUS TextOutput::SetCursorPosition(UINTN column, UINTN row) {
  phone_.clock().Charge(Scheduler::Poll::ProtocolCall, "text output SetCursorPosition");
  if (column >= Columns() || row >= Rows()) return EFI_UNSUPPORTED;
  // Text after a jump does not continue the old line, so that is logged first. A refused position
  // returns before this and leaves both line and cursor alone.
  FlushLine();
  mode_.CursorColumn = static_cast<INT32>(column);
  mode_.CursorRow = static_cast<INT32>(row);
  return EFI_SUCCESS;
}

EFI_STATUS TextOutput::EnableCursor(BOOLEAN visible) {
  phone_.clock().Charge(Scheduler::Poll::ProtocolCall, "text output EnableCursor");
  mode_.CursorVisible = visible;
  return EFI_SUCCESS;
}

// ---- Console input and the system table ----

Console::Console(Phone &phone) : phone_(phone) {
  gConsole = this;
  conOut_ = std::make_unique<TextOutput>(phone_, "conout");
  stdErr_ = std::make_unique<TextOutput>(phone_, "stderr");
  conIn_.Reset = InReset;
  conIn_.ReadKeyStroke = InReadKey;
  conInEx_.Reset = ExReset;
  conInEx_.ReadKeyStrokeEx = ExReadKey;
  conInEx_.SetState = ExSetState;
  conInEx_.RegisterKeyNotify = ExRegister;
  conInEx_.UnregisterKeyNotify = ExUnregister;
  EFI_BOOT_SERVICES *bs = phone_.core().BootServices();
  // Each wait event runs WaitForKeyNotify when a caller checks or waits on it, so readiness is
  // worked out from the queue at that moment instead of being signalled by each key.
  bs->CreateEvent(EVT_NOTIFY_WAIT, TPL_NOTIFY, WaitForKeyNotify, nullptr, &conIn_.WaitForKey);
  bs->CreateEvent(EVT_NOTIFY_WAIT, TPL_NOTIFY, WaitForKeyNotify, this, &conInEx_.WaitForKeyEx);

  DxeCore &core = phone_.core();
  // The handles start out null, so each install creates a new one. The two input protocols share a
  // handle, while the outputs need one each because a handle cannot carry the same protocol twice.
  core.InstallMultipleProtocolInterfaces(
      &inHandle_, {{&gEfiSimpleTextInProtocolGuid, &conIn_}, {&gEfiSimpleTextInputExProtocolGuid, &conInEx_}});
  core.InstallProtocolInterface(&outHandle_, gEfiSimpleTextOutProtocolGuid, conOut_->Protocol());
  core.InstallProtocolInterface(&errHandle_, gEfiSimpleTextOutProtocolGuid, stdErr_->Protocol());
  EFI_SYSTEM_TABLE *st = phone_.SystemTable();
  st->ConsoleInHandle = inHandle_;
  st->ConIn = &conIn_;
  st->ConsoleOutHandle = outHandle_;
  st->ConOut = conOut_->Protocol();
  st->StandardErrorHandle = errHandle_;
  st->StdErr = stdErr_->Protocol();
  // The CRC covers the fields just set, so it is computed after the last of them. Another change
  // to the table needs another update.
  DxeCore::UpdateHeaderCrc(&st->Hdr);

  // Without a keys model the console still works as an output, but its queue stays empty.
  if (Keys *keys = phone_.FindModel<Keys>("keys")) {
    keys->Listen([this](const KeyInfo &key, const EFI_KEY_DATA &stroke, bool down) { OnKey(key, stroke, down); });
  }
  // A line the boot left unfinished still shows.
  phone_.OnEnd([this](const Outcome &) {
    conOut_->Flush();
    stdErr_->Flush();
  });
}

Console::~Console() {
  // A newer console may have taken the pointer over, and destroying the older one must not clear
  // it.
  if (gConsole == this) gConsole = nullptr;
}

void Console::OnKey(const KeyInfo &key, const EFI_KEY_DATA &stroke, bool down) {
  // Only presses make keystrokes; a release changes neither the queue nor the notifies.
  if (!down) return;
  bool stateOnly = key.scanCode == SCAN_NULL && key.unicodeChar == 0;
  EFI_KEY_DATA data = stroke;
  if (stateOnly) data.Key = {SCAN_NULL, 0};
  if (exposed_) data.KeyState.KeyToggleState |= EFI_KEY_STATE_EXPOSED;
  // Key notifies first, at TPL_CALLBACK.
  EFI_BOOT_SERVICES *bs = phone_.core().BootServices();
  // The loop counts by index because a notify may register another one, which would invalidate
  // iterators of the deque. References to its records stay valid, so n can still be used.
  for (size_t i = 0; i < notifies_.size(); i++) {
    KeyNotify &n = notifies_[i];
    if (!n.live || !KeyMatches(n.data, data, stateOnly)) continue;
    // RaiseTPL must not be given a level below the current one, so a key that arrives above
    // TPL_CALLBACK keeps the higher level.
    EFI_TPL old = bs->RaiseTPL(std::max<EFI_TPL>(TPL_CALLBACK, phone_.core().CurrentTpl()));
    // Each notify gets its own copy, so changes it makes reach neither the next notify nor the
    // queue.
    EFI_KEY_DATA copy = data;
    n.function(&copy);
    bs->RestoreTPL(old);
  }
  // This comes after the notifies, so a shift key alone still reaches those registered for it even
  // when key states are not exposed.
  if (stateOnly && !exposed_) return;
  // A full queue drops the new stroke and keeps the 32 older ones.
  if (queue_.size() >= kQueueSize) return;
  queue_.push_back({data, stateOnly});
}

EFI_STATUS Console::Reset() {
  phone_.clock().Charge(Scheduler::Poll::ProtocolCall, "ConIn Reset");
  queue_.clear();
  return EFI_SUCCESS;
}

EFI_STATUS Console::ReadKeyStroke(EFI_INPUT_KEY *key) {
  phone_.clock().Charge(Scheduler::Poll::ProtocolCall, "ConIn ReadKeyStroke");
  if (key == nullptr) return EFI_INVALID_PARAMETER;
  // Looks past partial keystrokes for the first real key. If there is none, the queue is left
  // untouched for the Ex caller.
  auto it = std::find_if(queue_.begin(), queue_.end(), [](const Stroke &s) { return !s.stateOnly; });
  if (it == queue_.end()) return EFI_NOT_READY;
  *key = it->data.Key;
  // Removes the key and the partial strokes before it: from control, c, c, shift it returns the
  // first c and leaves c, shift.
  queue_.erase(queue_.begin(), it + 1);
  return EFI_SUCCESS;
}

EFI_STATUS Console::ReadKeyStrokeEx(EFI_KEY_DATA *data) {
  phone_.clock().Charge(Scheduler::Poll::ProtocolCall, "ConIn ReadKeyStrokeEx");
  if (data == nullptr) return EFI_INVALID_PARAMETER;
  if (queue_.empty()) return EFI_NOT_READY;
  *data = queue_.front().data;
  queue_.pop_front();
  return EFI_SUCCESS;
}

EFI_STATUS Console::SetState(const EFI_KEY_TOGGLE_STATE *state) {
  phone_.clock().Charge(Scheduler::Poll::ProtocolCall, "ConIn SetState");
  if (state == nullptr) return EFI_INVALID_PARAMETER;
  if ((*state & EFI_TOGGLE_STATE_VALID) == 0) return EFI_UNSUPPORTED;
  // Each accepted call sets this anew, so a state without the exposed bit turns partial keystrokes
  // off again. Those already queued remain.
  exposed_ = (*state & EFI_KEY_STATE_EXPOSED) != 0;
  if (Keys *keys = phone_.FindModel<Keys>("keys")) keys->SetToggles(*state);
  return EFI_SUCCESS;
}

EFI_STATUS Console::RegisterKeyNotify(const EFI_KEY_DATA *data, EFI_KEY_NOTIFY_FUNCTION function, VOID **handle) {
  phone_.clock().Charge(Scheduler::Poll::ProtocolCall, "ConIn RegisterKeyNotify");
  if (data == nullptr || function == nullptr || handle == nullptr) return EFI_INVALID_PARAMETER;
  for (KeyNotify &n : notifies_) {
    // The same registration again answers the handle it already has.
    if (n.live && n.function == function && n.data.Key.ScanCode == data->Key.ScanCode &&
        n.data.Key.UnicodeChar == data->Key.UnicodeChar &&
        n.data.KeyState.KeyShiftState == data->KeyState.KeyShiftState &&
        n.data.KeyState.KeyToggleState == data->KeyState.KeyToggleState) {
      *handle = &n;
      return EFI_SUCCESS;
    }
  }
  KeyNotify &n = notifies_.emplace_back();
  std::memset(&n.data, 0, sizeof n.data);
  n.data.Key = data->Key;
  n.data.KeyState = data->KeyState;
  n.function = function;
  n.live = true;
  *handle = &n;
  return EFI_SUCCESS;
}

EFI_STATUS Console::UnregisterKeyNotify(VOID *handle) {
  phone_.clock().Charge(Scheduler::Poll::ProtocolCall, "ConIn UnregisterKeyNotify");
  for (KeyNotify &n : notifies_) {
    // The handle is only compared with record addresses and not followed, so an unknown or already
    // unregistered one falls through to the error.
    if (&n == handle && n.live) {
      // The record is marked, not erased. Other handles keep their addresses, and a notify may
      // unregister itself while OnKey still refers to its record.
      n.live = false;
      return EFI_SUCCESS;
    }
  }
  return EFI_INVALID_PARAMETER;
}

void Console::CheckWait(EFI_EVENT event, bool ex) {
  // Waiting takes nothing from the queue: a partial keystroke stays for the Ex caller.
  bool ready = ex ? !queue_.empty()
                  : std::any_of(queue_.begin(), queue_.end(), [](const Stroke &s) { return !s.stateOnly; });
  if (ready) phone_.core().BootServices()->SignalEvent(event);
}

}  // namespace korsim
