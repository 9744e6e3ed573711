// The consoles on the system table: ConIn (Simple Text Input and Simple Text Input Ex) fed by the key model,
// ConOut and StdErr (Simple Text Output), each on a handle of its own (ConsoleInHandle, ConsoleOutHandle,
// StandardErrorHandle) with its protocols installed there.
//
// ConIn queues a keystroke when a key goes down (up to kQueueSize; more are lost, as a full controller
// buffer loses them), with the shift and toggle state of that moment. A shift or toggle key alone makes a
// keystroke (with a zero key) only for Simple Text Input Ex callers that exposed key states through SetState;
// Simple Text Input skips those (a read drops the partial keystrokes before the key it returns). Key notifies registered through RegisterKeyNotify run when a matching key
// goes down, at TPL_CALLBACK, before the keystroke is queued.
//
// ConOut and StdErr keep a text screen (80x25 in mode 0, 80x50 in mode 1) with its cursor and attribute, and
// a transcript of what was written; every finished line is shown on the boot's log as
// "korsim: conout: <text>" (or "korsim: stderr: <text>").
#pragma once

#include <Uefi.h>
#include <Protocol/SimpleTextIn.h>
#include <Protocol/SimpleTextInEx.h>
#include <Protocol/SimpleTextOut.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "Model.h"

namespace korsim {

class Phone;
struct KeyInfo;

// One text output (ConOut or StdErr).
class TextOutput {
 public:
  TextOutput(Phone &phone, std::string name);
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Protocol() { return &protocol_; }
  // Everything written, in UTF-8 (carriage returns dropped).
  const std::string &Transcript() const { return transcript_; }
  // The character shown at a place of the screen (a blank where nothing is), and the attribute it has.
  CHAR16 At(UINTN column, UINTN row) const;
  UINTN AttributeAt(UINTN column, UINTN row) const;
  const SIMPLE_TEXT_OUTPUT_MODE &Mode() const { return mode_; }
  // Shows the unfinished line on the log.
  void Flush() { FlushLine(); }

  EFI_STATUS Reset(BOOLEAN extended);
  EFI_STATUS OutputString(const CHAR16 *text);
  EFI_STATUS TestString(const CHAR16 *text);
  EFI_STATUS QueryMode(UINTN mode, UINTN *columns, UINTN *rows);
  EFI_STATUS SetMode(UINTN mode);
  EFI_STATUS SetAttribute(UINTN attribute);
  EFI_STATUS ClearScreen();
  EFI_STATUS SetCursorPosition(UINTN column, UINTN row);
  EFI_STATUS EnableCursor(BOOLEAN visible);

 private:
  UINTN Columns() const;
  UINTN Rows() const;
  void Put(CHAR16 c);
  void NewLine();
  void FlushLine();
  Phone &phone_;
  std::string name_;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL protocol_{};
  SIMPLE_TEXT_OUTPUT_MODE mode_{};
  std::vector<CHAR16> cells_;
  std::vector<UINT8> attributes_;
  std::string transcript_;
  std::string line_;  // the log line being written
};

class Console : public Model {
 public:
  static constexpr size_t kQueueSize = 32;

  explicit Console(Phone &phone);
  ~Console() override;

  TextOutput &ConOut() { return *conOut_; }
  TextOutput &StdErr() { return *stdErr_; }
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL *ConIn() { return &conIn_; }
  EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *ConInEx() { return &conInEx_; }
  EFI_HANDLE InHandle() const { return inHandle_; }
  EFI_HANDLE OutHandle() const { return outHandle_; }
  EFI_HANDLE ErrHandle() const { return errHandle_; }
  size_t Queued() const { return queue_.size(); }

  // The protocols' functions.
  EFI_STATUS Reset();
  EFI_STATUS ReadKeyStroke(EFI_INPUT_KEY *key);
  EFI_STATUS ReadKeyStrokeEx(EFI_KEY_DATA *data);
  EFI_STATUS SetState(const EFI_KEY_TOGGLE_STATE *state);
  EFI_STATUS RegisterKeyNotify(const EFI_KEY_DATA *data, EFI_KEY_NOTIFY_FUNCTION function, VOID **handle);
  EFI_STATUS UnregisterKeyNotify(VOID *handle);
  void CheckWait(EFI_EVENT event, bool ex);

 private:
  struct Stroke {
    EFI_KEY_DATA data;
    bool stateOnly;  // a shift or toggle key alone
  };
  struct KeyNotify {
    EFI_KEY_DATA data;
    EFI_KEY_NOTIFY_FUNCTION function;
    bool live;
  };
  void OnKey(const KeyInfo &key, const EFI_KEY_DATA &stroke, bool down);

  Phone &phone_;
  std::unique_ptr<TextOutput> conOut_, stdErr_;
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL conIn_{};
  EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL conInEx_{};
  EFI_HANDLE inHandle_ = nullptr, outHandle_ = nullptr, errHandle_ = nullptr;
  std::deque<Stroke> queue_;
  bool exposed_ = false;  // EFI_KEY_STATE_EXPOSED was set
  std::deque<KeyNotify> notifies_;  // stable addresses: a notify handle is its record
};

}  // namespace korsim
