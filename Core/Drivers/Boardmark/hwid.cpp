// HWID records and tables.
#include "hwid.h"

#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UtagsLib.h>
#include <Library/Uptime.h>

#include "hwid_log.h"

// Keeps hardware records in two tables, one registered by pointer and one with a fixed slot for
// each letter pair, and answers lookups from them. Loading fills the slots from stored group
// texts; a write changes one slot, rebuilds its whole group's text from the table, stores it, and
// puts the slot back on failure. Lookups scan up to an end marker and take only rows that pass
// hwid_record_is_valid, so emptied slots stay in place.
HwIdRecord *mHwIdPreloaded = NULL;
// Zero-filled at start, so entry 0 reads as the end marker until the slots get their letters:
// lookups find nothing and hwid_write refuses. The extra last entry stays zero to stop FindRow's
// scan.
HwIdRecord mHwIdProgrammable[HWID_SLOT_COUNT + 1];

// The separator and terminator of the group text.
static CHAR8 mGroupSeparator[] = " ";
// NewGroupText writes with these two and LoadGroupText splits with them. LoadGroupText also looks
// for '\n' directly, so the terminator cannot be changed here alone.
static CHAR8 mGroupTerminator[] = "\n";

BOOLEAN hwid_letter_is_valid(CHAR8 Letter) { return Letter >= HWID_FIRST_LETTER && Letter <= HWID_LAST_LETTER; }

// ('J', 'C') gives 9 * 16 + 2 = 146 and ('P', 'P') gives 255, the last slot, so the sixteen slots
// of a product are adjacent. NULL gives -1, which lets the state checks call this before they
// touch the record.
INT32 hwid_slot_index(CONST HwIdRecord *Record) {
  if (Record == NULL || !hwid_letter_is_valid(Record->product) || !hwid_letter_is_valid(Record->hwid)) {
    return -1;
  }
  return (Record->product - HWID_FIRST_LETTER) * HWID_LETTER_COUNT + (Record->hwid - HWID_FIRST_LETTER);
}

// ---------------------------------------------------------------------------------------------------------
// Revision names and the other value checks.

typedef struct {
  CONST CHAR8 *Prefix;
  UINT32 Digit;
} HwRevPrefix;

// Digit becomes the top hexadecimal digit of the number, so comparing numbers ranks every PVT
// above every DVT, down to P. No digit is 0, which leaves 0 free to mean "not a revision name".
static CONST HwRevPrefix mHwRevPrefixes[] = {
    {"P", 0x8}, {"EVB", 0x9}, {"EVT", 0xA}, {"DVT", 0xB}, {"PVT", 0xC},
};

#define HWREV_MAX_LENGTH (HWID_HWREV_SIZE - 1)
#define HWREV_MAX_SUFFIX 3

VOID NormalizeHwRevName(CHAR8 *Name) {
  if (Name == NULL) {
    return;
  }
  // Only characters that change are written, so a name that is already normal may lie in read-only memory.
  UINTN i = 0;
  for (; i < HWREV_MAX_LENGTH && Name[i] != '\0'; i++) {
    CHAR8 Upper = AsciiCharToUpper(Name[i]);
    if (Upper != Name[i]) {
      Name[i] = Upper;
    }
  }
  if (i == HWREV_MAX_LENGTH && Name[i] != '\0') {
    Name[i] = '\0';
  }
}

static INT32 HexDigit(CHAR8 C) {
  if (C >= '0' && C <= '9') {
    return C - '0';
  }
  if (C >= 'A' && C <= 'F') {
    return C - 'A' + 10;
  }
  return -1;
}

UINT32 parse_hwrev_number(CHAR8 *Name) {
  if (Name == NULL) {
    return 0;
  }
  // The length is checked before anything is written: a field without a NUL in its seven bytes
  // counts as 7 and is refused unchanged. A lone "P" is too short.
  UINTN Length = AsciiStrnLenS(Name, HWID_HWREV_SIZE);
  if (Length < 2 || Length > HWREV_MAX_LENGTH) {
    return 0;
  }
  NormalizeHwRevName(Name);
  CONST HwRevPrefix *Best = NULL;
  UINTN BestLength = 0;
  for (UINTN i = 0; i < ARRAY_SIZE(mHwRevPrefixes); i++) {
    UINTN PrefixLength = AsciiStrLen(mHwRevPrefixes[i].Prefix);
    // The longest matching prefix wins, whatever the order of the rows. "PVT" also matches "P",
    // which would leave "VT", not hexadecimal, and give 0.
    if (PrefixLength > BestLength && AsciiStrnCmp(Name, mHwRevPrefixes[i].Prefix, PrefixLength) == 0) {
      Best = &mHwRevPrefixes[i];
      BestLength = PrefixLength;
    }
  }
  if (Best == NULL || Length - BestLength > HWREV_MAX_SUFFIX) {
    return 0;
  }
  // "0x", the prefix's digit, the characters after the prefix, zeros up to four digits.
  UINT32 Number = Best->Digit;
  // Missing digits count as 0 on the right: "P1B" gives 0x81B0, "DVT2BD" 0xB2BD and "PVT" 0xC000.
  // "EVT1" and "EVT10" therefore share 0xA100.
  for (UINTN i = 0; i < HWREV_MAX_SUFFIX; i++) {
    INT32 Digit = 0;
    if (BestLength + i < Length) {
      Digit = HexDigit(Name[BestLength + i]);
      if (Digit < 0) {
        return 0;
      }
    }
    Number = (Number << 4) | (UINT32)Digit;
  }
  return Number;
}

BOOLEAN IsValidRadioId(UINT32 RadioId) { return RadioId >= 1 && RadioId <= 255; }

BOOLEAN IsValidHwRevName(CHAR8 *Name) { return parse_hwrev_number(Name) != 0; }

BOOLEAN IsValidProductName(CONST CHAR8 *Name) {
  if (Name == NULL) {
    return FALSE;
  }
  UINTN Length = AsciiStrnLenS(Name, HWID_NAME_SIZE);
  if (Length < 1 || Length > HWID_NAME_SIZE - 1) {
    return FALSE;
  }
  for (UINTN i = 0; i < Length; i++) {
    if (Name[i] < 0x20 || Name[i] > 0x7E) {
      return FALSE;
    }
  }
  return TRUE;
}

// ---------------------------------------------------------------------------------------------------------
// Record states.

BOOLEAN hwid_record_is_valid(CONST HwIdRecord *Record) {
  if (hwid_slot_index(Record) < 0 || Record->radio == 0) {
    return FALSE;
  }
  // The number is taken from a copy: a validity check leaves the record as it is.
  CHAR8 HwRev[HWID_HWREV_SIZE];
  CopyMem(HwRev, Record->hwrev, sizeof(HwRev));
  return parse_hwrev_number(HwRev) != 0 && IsValidProductName(Record->name);
}

BOOLEAN hwid_record_is_key_only(CONST HwIdRecord *Record) {
  return hwid_slot_index(Record) >= 0 && Record->radio == 0 && Record->hwrev[0] == '\0' && Record->name[0] == '\0';
}

// Record must not be NULL. A row that still has its letters is no end marker, so scans pass over
// emptied slots and go on.
BOOLEAN hwid_record_is_end(CONST HwIdRecord *Record) {
  return Record->product == 0 && Record->hwid == 0 && Record->radio == 0 && Record->hwrev[0] == '\0' &&
         Record->name[0] == '\0';
}

VOID hwid_record_clear_data(HwIdRecord *Record) {
  Record->radio = 0;
  ZeroMem(Record->hwrev, sizeof(Record->hwrev));
  ZeroMem(Record->name, sizeof(Record->name));
}

static VOID SetKeyOnly(HwIdRecord *Record, CHAR8 Product, CHAR8 HwId) {
  ZeroMem(Record, sizeof(*Record));
  Record->product = Product;
  Record->hwid = HwId;
}

// The inverse of hwid_slot_index: slot 146 gives 146 / 16 = 9, 'J', and 146 % 16 = 2, 'C'.
static VOID SetSlotKeyOnly(UINTN Slot) {
  SetKeyOnly(&mHwIdProgrammable[Slot], (CHAR8)(HWID_FIRST_LETTER + Slot / HWID_LETTER_COUNT),
             (CHAR8)(HWID_FIRST_LETTER + Slot % HWID_LETTER_COUNT));
}

// ---------------------------------------------------------------------------------------------------------
// Text form.

// Appends at most Max characters of Text.
static UINTN AppendText(CHAR8 *Out, UINTN At, CONST CHAR8 *Text, UINTN Max) {
  UINTN Length = AsciiStrnLenS(Text, Max);
  CopyMem(Out + At, Text, Length);
  return At + Length;
}

// With separators and terminator the longest text is 1 + 1 + 1 + 1 + 3 + 1 + 6 + 1 + 15 + 1 = 31
// characters, plus the NUL. The values are not checked, so NewGroupText tests the record first.
INT32 FormatHwIdRecord(HwIdRecord *Record, CHAR8 *Out, CHAR8 *Separator, CHAR8 *Terminator) {
  if (Record == NULL || Out == NULL || (Separator != NULL && Separator[0] == '\0') ||
      (Terminator != NULL && Terminator[0] == '\0')) {
    return -1;
  }
  UINTN At = 0;
  Out[At++] = Record->product;
  if (Separator != NULL) {
    Out[At++] = Separator[0];
  }
  Out[At++] = Record->hwid;
  if (Separator != NULL) {
    Out[At++] = Separator[0];
  }
  CHAR8 Digits[3];
  UINTN Count = 0;
  UINT32 Radio = Record->radio;
  // Digits come out lowest first: 105 is collected as '5', '0', '1' and copied back in reverse.
  // The do-while gives radio 0 its one digit.
  do {
    Digits[Count++] = (CHAR8)('0' + Radio % 10);
    Radio /= 10;
  } while (Radio != 0);
  while (Count > 0) {
    Out[At++] = Digits[--Count];
  }
  if (Separator != NULL) {
    Out[At++] = Separator[0];
  }
  // The fields are read no further than their sizes allow, NUL or not.
  At = AppendText(Out, At, Record->hwrev, HWREV_MAX_LENGTH);
  if (Separator != NULL) {
    Out[At++] = Separator[0];
  }
  At = AppendText(Out, At, Record->name, HWID_NAME_SIZE - 1);
  if (Terminator != NULL) {
    Out[At++] = Terminator[0];
  }
  Out[At] = '\0';
  return 0;
}

static BOOLEAN IsOneOf(CHAR8 C, CONST CHAR8 *Set) {
  for (; *Set != '\0'; Set++) {
    if (*Set == C) {
      return TRUE;
    }
  }
  return FALSE;
}

// The radio field: decimal digits, or "0x" and hexadecimal digits, up to the first other character. FALSE when
// the value exceeds 255.
static BOOLEAN ParseRadio(CONST CHAR8 *Field, UINTN Length, UINT8 *Radio) {
  UINT32 Base = 10;
  UINTN At = 0;
  if (Length >= 2 && Field[0] == '0' && (Field[1] == 'x' || Field[1] == 'X')) {
    Base = 16;
    At = 2;
  }
  UINT32 Value = 0;
  for (; At < Length; At++) {
    INT32 Digit = HexDigit(AsciiCharToUpper(Field[At]));
    if (Digit < 0 || (UINT32)Digit >= Base) {
      break;
    }
    // Value is at most 255 before each step, so a long digit string cannot overflow it. "12ab"
    // gives 12, "0x1F" gives 31, and a field without leading digits gives 0, which
    // hwid_record_is_valid refuses.
    Value = Value * Base + (UINT32)Digit;
    if (Value > 255) {
      return FALSE;
    }
  }
  *Radio = (UINT8)Value;
  return TRUE;
}

// Fills a local record and copies it out only after all five fields were read, so a broken line
// leaves no half-filled Record. Such a line also returns 0, so callers must check the record, as
// LoadGroupText does.
INT32 hwid_record_from_text(CHAR8 *Line, HwIdRecord *Record, CHAR8 *Separators, CHAR8 *Terminator) {
  if (Line == NULL || Record == NULL || Separators == NULL || Terminator == NULL) {
    return -1;
  }
  HwIdRecord Parsed;
  ZeroMem(&Parsed, sizeof(Parsed));
  ZeroMem(Record, sizeof(*Record));
  CONST CHAR8 *At = Line;
  // A run of separators counts as one, so an empty field cannot be expressed: the next field would
  // move into its place. Text after the fifth field is ignored.
  for (UINTN Field = 0; Field < 5; Field++) {
    while (*At != '\0' && IsOneOf(*At, Separators)) {
      At++;
    }
    if (*At == '\0' || IsOneOf(*At, Terminator)) {
      return 0;  // a missing field
    }
    CONST CHAR8 *Start = At;
    while (*At != '\0' && !IsOneOf(*At, Separators) && !IsOneOf(*At, Terminator)) {
      At++;
    }
    UINTN Length = (UINTN)(At - Start);
    switch (Field) {
      case 0:
        Parsed.product = Start[0];
        break;
      case 1:
        Parsed.hwid = Start[0];
        break;
      case 2:
        if (!ParseRadio(Start, Length, &Parsed.radio)) {
          return 0;
        }
        break;
      case 3:
        CopyMem(Parsed.hwrev, Start, MIN(Length, (UINTN)HWREV_MAX_LENGTH));
        break;
      default:
        CopyMem(Parsed.name, Start, MIN(Length, (UINTN)(HWID_NAME_SIZE - 1)));
        break;
    }
  }
  CopyMem(Record, &Parsed, sizeof(Parsed));
  return 0;
}

// ---------------------------------------------------------------------------------------------------------
// Reads.

// The last valid row of the table with both letters, NULL when there is none. Rows whose data the registration
// cleared are no records and do not hide an earlier one.
static HwIdRecord *FindRow(HwIdRecord *Table, CHAR8 Product, CHAR8 HwId) {
  if (Table == NULL) {
    return NULL;
  }
  UINTN Count = 0;
  while (!hwid_record_is_end(&Table[Count])) {
    Count++;
  }
  // Walks backwards so that the last match is met first; the decrement inside the condition lets
  // the unsigned index stop after row 0.
  for (UINTN i = Count; i-- > 0;) {
    if (Table[i].product == Product && Table[i].hwid == HwId && hwid_record_is_valid(&Table[i])) {
      return &Table[i];
    }
  }
  return NULL;
}

INT32 hwid_read(HwIdRecord *Record, UINT8 Flags) {
  if (Record == NULL) {
    HWID_ERROR("%a: Invalid input\n", "hwid_read");
    return -1;
  }
  hwid_record_clear_data(Record);
  if (!hwid_letter_is_valid(Record->product) || !hwid_letter_is_valid(Record->hwid)) {
    HWID_ERROR("%a: Invalid input\n", "hwid_read");
    return -1;
  }
  HwIdRecord *Match = NULL;
  if ((Flags & HWID_FLAG_PROGRAMMABLE) != 0) {
    Match = FindRow(mHwIdProgrammable, Record->product, Record->hwid);
  }
  // A programmable slot with only its letters is no match, so it does not hide the preloaded row
  // of the same letters.
  if (Match == NULL && (Flags & HWID_FLAG_PRELOADED) != 0) {
    Match = FindRow(mHwIdPreloaded, Record->product, Record->hwid);
  }
  if (Match == NULL) {
    return -1;
  }
  // Changes the table's own row before it is copied, so a row with a lower-case revision must lie
  // in writable memory.
  NormalizeHwRevName(Match->hwrev);
  CopyMem(Record, Match, sizeof(*Record));
  return 0;
}

INT32 hwid_read_approx(HwIdRecord *Record, UINT8 Flags) {
  if (Record == NULL || !hwid_letter_is_valid(Record->product)) {
    HWID_ERROR("%a: Invalid input\n", "hwid_read_approx");
    if (Record != NULL) {
      hwid_record_clear_data(Record);
    }
    return -1;
  }
  CHAR8 Asked = Record->hwid;
  hwid_record_clear_data(Record);
  BOOLEAN Named = FALSE;
  BOOLEAN TwoNames = FALSE;
  UINT32 BestNumber = 0;
  for (CHAR8 HwId = HWID_FIRST_LETTER; HwId <= HWID_LAST_LETTER && !TwoNames; HwId++) {
    HwIdRecord Found;
    SetKeyOnly(&Found, Record->product, HwId);
    if (hwid_read(&Found, Flags) != 0) {
      continue;
    }
    if (!Named) {
      CopyMem(Record->name, Found.name, sizeof(Record->name));
      Named = TRUE;
    } else if (AsciiStrnCmp(Found.name, Record->name, sizeof(Record->name)) != 0) {
      TwoNames = TRUE;
      continue;
    }
    UINT32 Number = parse_hwrev_number(Found.hwrev);
    // Strictly greater, so an equal revision at a later letter changes nothing. Found is valid
    // here, its number above 0, so the first record found is taken.
    if (Number > BestNumber) {
      BestNumber = Number;
      Record->hwid = HwId;
      Record->radio = Found.radio;
      CopyMem(Record->hwrev, Found.hwrev, sizeof(Record->hwrev));
    }
  }
  if (!TwoNames && hwid_record_is_valid(Record)) {
    return 0;
  }
  // A failed search leaves the record as it was asked for: its letters, no data.
  Record->hwid = Asked;
  hwid_record_clear_data(Record);
  return -1;
}

// ---------------------------------------------------------------------------------------------------------
// The preloaded table.

INT32 hwid_register(HwIdRecord *Table) {
  if (Table == NULL) {
    HWID_ERROR("%a: invalid hwid table, ignoring\n", "hwid_register");
    return -1;
  }
  if (mHwIdPreloaded != NULL) {
    HWID_ERROR("%a: sorry, but only one single hwid tablefor now\n", "hwid_register");
    return -1;
  }
  INT32 Last = -1;
  BOOLEAN Cleared = FALSE;
  for (UINTN i = 0; !hwid_record_is_end(&Table[i]); i++) {
    INT32 Index = hwid_slot_index(&Table[i]);
    // An equal index fails too, so of two valid rows with the same letters the first is kept. Last
    // moves only when a row is kept: after ('K', 'A'), slot 160, a row ('J', 'B'), slot 145, is
    // cleared and the next row is still compared with 160.
    if (hwid_record_is_valid(&Table[i]) && Index > Last) {
      Last = Index;
    } else {
      hwid_record_clear_data(&Table[i]);
      Cleared = TRUE;
    }
  }
  if (Cleared) {
    HWID_ERROR("%a: Invalid HWIDs were found and removed from the preloaded HWIDs table. Check possible typo in the "
               "table\n",
               "hwid_register");
  }
  // Only the pointer is kept, so the table must outlive all later reads.
  mHwIdPreloaded = Table;
  return 0;
}

// ---------------------------------------------------------------------------------------------------------
// The programmable table and its group utags.

static VOID GroupUtagName(CHAR8 Letter, CHAR8 Name[8]) {
  CopyMem(Name, HWID_GROUP_UTAG_PREFIX, sizeof(HWID_GROUP_UTAG_PREFIX) - 1);
  Name[5] = Letter;
  Name[6] = '\0';
}

// The group's lines from its utag into its slots; FALSE when no line was taken.
static BOOLEAN LoadGroupText(CHAR8 Letter, CHAR8 *Text, INT32 *Last) {
  // *Last comes in as the slot before the group and goes out as the last slot filled, where the
  // caller continues. Group 'B' starts with 15; a first valid line for ('B', 'C') has index 18, so
  // slots 16 and 17 get only their letters and *Last becomes 18.
  BOOLEAN Loaded = FALSE;
  CHAR8 *Line = Text;
  while (*Line != '\0') {
    if (*Line == '\n') {
      Line++;
      continue;
    }
    HwIdRecord Parsed;
    hwid_record_from_text(Line, &Parsed, mGroupSeparator, mGroupTerminator);
    INT32 Index = hwid_slot_index(&Parsed);
    // The product must match, or a line could fill another group's slot. The index must rise, so a
    // repeated or misplaced line is dropped and the earlier one stays.
    if (hwid_record_is_valid(&Parsed) && Parsed.product == Letter && Index > *Last) {
      for (INT32 Slot = *Last + 1; Slot < Index; Slot++) {
        SetSlotKeyOnly((UINTN)Slot);
      }
      CopyMem(&mHwIdProgrammable[Index], &Parsed, sizeof(Parsed));
      *Last = Index;
      Loaded = TRUE;
    }
    while (*Line != '\0' && *Line != '\n') {
      Line++;
    }
  }
  return Loaded;
}

// A group whose utag is absent, unreadable or too large for memory just ends up empty; the others
// still load and the result is 0.
INT32 hwid_load_programmable(VOID) {
  ZeroMem(&mHwIdProgrammable[HWID_SLOT_COUNT], sizeof(HwIdRecord));
  for (UINTN Group = 0; Group < HWID_LETTER_COUNT; Group++) {
    CHAR8 Letter = (CHAR8)(HWID_FIRST_LETTER + Group);
    CHAR8 Name[8];
    GroupUtagName(Letter, Name);
    INT32 Last = (INT32)(Group * HWID_LETTER_COUNT) - 1;
    UINTN Size = 0;
    if (UtagsHasDescriptor(UTAG_SPACE_CONFIG, Name)) {
      Size = UtagsGetSize(UTAG_SPACE_CONFIG, Name);
    }
    if (Size != 0) {
      CHAR8 *Text = (CHAR8 *)AllocatePool(Size);
      if (Text == NULL) {
        HWID_ERROR("Out of memory for programmable HWID\n");
      } else if (UtagsGetString(UTAG_SPACE_CONFIG, Name, Text, Size) == NULL) {
        HWID_ERROR("Failed to load programmable HWID\n");
      } else if (LoadGroupText(Letter, Text, &Last)) {
        DEBUG((DEBUG_INFO, "Programmable HWID group %c loaded\n", Letter));
      }
      if (Text != NULL) {
        FreePool(Text);
      }
    }
    // Runs for each group, also after a failure, so all 256 slots carry their letters. hwid_write
    // takes letters in slot 0 as the sign that the table is loaded.
    for (UINTN Slot = (UINTN)(Last + 1); Slot < (Group + 1) * HWID_LETTER_COUNT; Slot++) {
      SetSlotKeyOnly(Slot);
    }
  }
  return 0;
}

// The group's text from its valid slots, in a pool buffer of HWID_GROUP_TEXT_SIZE bytes (with a line buffer of
// HWID_RECORD_TEXT_SIZE bytes while it is made); NULL when there is no memory.
static CHAR8 *NewGroupText(CHAR8 Letter) {
  CHAR8 *Line = (CHAR8 *)AllocatePool(HWID_RECORD_TEXT_SIZE);
  CHAR8 *Text = (CHAR8 *)AllocatePool(HWID_GROUP_TEXT_SIZE);
  if (Line != NULL && Text != NULL) {
    // AsciiStrCatS appends at the NUL, so the buffer must start as an empty text. A group without
    // valid slots stays "" and is stored as that.
    Text[0] = '\0';
    UINTN First = (UINTN)(Letter - HWID_FIRST_LETTER) * HWID_LETTER_COUNT;
    for (UINTN Slot = First; Slot < First + HWID_LETTER_COUNT; Slot++) {
      if (hwid_record_is_valid(&mHwIdProgrammable[Slot]) &&
          FormatHwIdRecord(&mHwIdProgrammable[Slot], Line, mGroupSeparator, mGroupTerminator) == 0) {
        AsciiStrCatS(Text, HWID_GROUP_TEXT_SIZE, Line);
      }
    }
  } else if (Text != NULL) {
    FreePool(Text);
    Text = NULL;
  }
  if (Line != NULL) {
    FreePool(Line);
  }
  return Text;
}

// How storing a group ended.
typedef enum {
  GroupStored = 0,
  GroupNotStored = -1,    // the store's value of the group is as it was
  GroupNotCommitted = -2  // the store took the new value, but committing space "config" failed
} GroupResult;

static GroupResult hwid_unload_group(CHAR8 Letter) {
  if (!hwid_letter_is_valid(Letter)) {
    HWID_ERROR("%a: Invalid input\n", "hwid_unload_group");
    return GroupNotStored;
  }
  CHAR8 Name[8];
  GroupUtagName(Letter, Name);
  if (!UtagsHasDescriptor(UTAG_SPACE_CONFIG, Name)) {
    HWID_ERROR("%a: Nowhere for group %c\n", "hwid_unload_group", Letter);
    return GroupNotStored;
  }
  CHAR8 *Text = NewGroupText(Letter);
  if (Text == NULL) {
    HWID_ERROR("%a: Out of memory\n", "hwid_unload_group");
    return GroupNotStored;
  }
  GroupResult Result = GroupStored;
  if (UtagsSetString(UTAG_SPACE_CONFIG, Name, Text) != AsciiStrLen(Text) + 1) {
    HWID_ERROR("%a: Failed to store programmable HWID\n", "hwid_unload_group");
    Result = GroupNotStored;
  } else if (UtagsFlash(UTAG_SPACE_CONFIG) != 0) {
    HWID_ERROR("%a: Failed to store programmable HWID\n", "hwid_unload_group");
    // Kept apart from GroupNotStored because the store already holds the new text, and hwid_write
    // has to put the old one back.
    Result = GroupNotCommitted;
  }
  FreePool(Text);
  return Result;
}

// The group text's separator cannot be part of a name that is to be read back from it.
static BOOLEAN NameFitsGroupText(CONST HwIdRecord *Record) {
  for (UINTN i = 0; i < HWID_NAME_SIZE && Record->name[i] != '\0'; i++) {
    if (IsOneOf(Record->name[i], mGroupSeparator)) {
      return FALSE;
    }
  }
  return TRUE;
}

INT32 hwid_write(HwIdRecord *Record) {
  if (Record == NULL) {
    return -1;
  }
  BOOLEAN Valid = hwid_record_is_valid(Record);
  // A name such as "ab cd" is valid but would be read back as "ab", so it is refused before the
  // table changes. Past this check both letters are valid, so Index cannot be -1.
  if ((!Valid && !hwid_record_is_key_only(Record)) || (Valid && !NameFitsGroupText(Record))) {
    return -1;
  }
  if (hwid_record_is_end(&mHwIdProgrammable[0])) {
    HWID_ERROR("HWID table is not initialized, ignoring\n");
    return -1;
  }
  INT32 Index = hwid_slot_index(Record);
  HwIdRecord Previous;
  CopyMem(&Previous, &mHwIdProgrammable[Index], sizeof(Previous));
  if (Valid) {
    CopyMem(&mHwIdProgrammable[Index], Record, sizeof(*Record));
    NormalizeHwRevName(mHwIdProgrammable[Index].hwrev);
  } else {
    SetSlotKeyOnly((UINTN)Index);
  }
  GroupResult Result = hwid_unload_group(Record->product);
  if (Result == GroupStored) {
    return 0;
  }
  // A write that failed changes nothing: the slot, and the store's value of the group, go back to what they were.
  CopyMem(&mHwIdProgrammable[Index], &Previous, sizeof(Previous));
  if (Result == GroupNotCommitted) {
    CHAR8 Name[8];
    GroupUtagName(Record->product, Name);
    // The slot must be restored before this call, since the old text is rebuilt from the table.
    CHAR8 *Text = NewGroupText(Record->product);
    if (Text != NULL) {
      UtagsSetString(UTAG_SPACE_CONFIG, Name, Text);
      FreePool(Text);
    }
  }
  PrintUptimePrefix(DEBUG_ERROR);
  DEBUG((DEBUG_ERROR, "Failed to write programmable HWID"));
  return -1;
}

INT32 hwid_delete(HwIdRecord *Record) {
  // Asks the programmable table alone, so a preloaded row cannot be deleted. After a delete,
  // hwid_read with both flags can find the preloaded record of the same letters again.
  if (Record == NULL || hwid_read(Record, HWID_FLAG_PROGRAMMABLE) != 0) {
    return -1;
  }
  hwid_record_clear_data(Record);
  return hwid_write(Record);
}

INT32 hwid_clear_all(VOID) {
  INT32 Result = 0;
  for (CHAR8 Letter = HWID_FIRST_LETTER; Letter <= HWID_LAST_LETTER; Letter++) {
    CHAR8 Name[8];
    GroupUtagName(Letter, Name);
    // A group without a descriptor or a stored value needs no delete. A failed delete is
    // remembered and the loop goes on to the other groups.
    if (UtagsHasDescriptor(UTAG_SPACE_CONFIG, Name) && UtagsExists(UTAG_SPACE_CONFIG, Name) &&
        UtagsDelete(UTAG_SPACE_CONFIG, Name) != 0) {
      HWID_ERROR("Failed to destroy UTAG %a\n", Name);
      Result = -1;
    }
  }
  if (UtagsFlash(UTAG_SPACE_CONFIG) != 0) {
    Result = -1;
  }
  // The slots get their letters instead of zeros, so hwid_write accepts the table afterwards. This
  // is done even when the storage steps failed.
  for (UINTN Slot = 0; Slot < HWID_SLOT_COUNT; Slot++) {
    SetSlotKeyOnly(Slot);
  }
  ZeroMem(&mHwIdProgrammable[HWID_SLOT_COUNT], sizeof(HwIdRecord));
  return Result;
}
