// HWID records and tables: the rules of `HwIdRecord`, the hardware-revision number, the preloaded table built
// into the driver and the programmable table that factory tools fill, persisted in the space-0 utags hwid_A to
// hwid_P (one group of sixteen slots per product letter, as text lines "P H radio hwrev name\n").
#pragma once
#include <Uefi.h>
#include <Protocol/HwId.h>

// Slots of the programmable table; the end marker follows the last one.
#define HWID_SLOT_COUNT (HWID_LETTER_COUNT * HWID_LETTER_COUNT)
// A group's text: at most sixteen lines of at most 31 characters and the NUL.
#define HWID_GROUP_TEXT_SIZE (HWID_LETTER_COUNT * HWID_RECORD_TEXT_SIZE)
#define HWID_GROUP_UTAG_PREFIX "hwid_"

// The tables: the registered preloaded table (NULL until hwid_register) and the programmable slots. A slot
// index is (product - 'A') * 16 + (hwid - 'A').
extern HwIdRecord *mHwIdPreloaded;
extern HwIdRecord mHwIdProgrammable[HWID_SLOT_COUNT + 1];

// The preloaded table of this build: its valid rows in ascending (product, hwid) order, then an end marker.
HwIdRecord *get_platform_hwid_table(VOID);

// 'A' to 'P'.
BOOLEAN hwid_letter_is_valid(CHAR8 Letter);
// The slot of a record's letters (both valid), -1 otherwise.
INT32 hwid_slot_index(CONST HwIdRecord *Record);

// The 16-bit revision number of a name of 2 to 6 characters ("EVT1" 0xA100), 0 when it is not a revision name.
// The name is upper-cased in place first.
UINT32 parse_hwrev_number(CHAR8 *Name);
// Upper-cases the first characters of Name in place and ends it after at most 6 characters; NULL is ignored.
VOID NormalizeHwRevName(CHAR8 *Name);
BOOLEAN IsValidRadioId(UINT32 RadioId);
// parse_hwrev_number(Name) is not 0 (so Name is upper-cased in place).
BOOLEAN IsValidHwRevName(CHAR8 *Name);
// 1 to 15 printable characters (0x20 to 0x7E).
BOOLEAN IsValidProductName(CONST CHAR8 *Name);

// Record states. A valid record has both letters, a radio id, a revision name with a number and a product name;
// a key-only record has only the letters; the end marker has nothing.
BOOLEAN hwid_record_is_valid(CONST HwIdRecord *Record);
BOOLEAN hwid_record_is_key_only(CONST HwIdRecord *Record);
BOOLEAN hwid_record_is_end(CONST HwIdRecord *Record);
// Radio 0, revision and name empty; the letters stay.
VOID hwid_record_clear_data(HwIdRecord *Record);

// The record as one text: product, [separator], hardware, [separator], radio in decimal, [separator], hwrev,
// [separator], name, [terminator]; only the first character of separator and terminator counts. Out must hold
// HWID_RECORD_TEXT_SIZE bytes. -1 when Record or Out is missing or a given separator or terminator is empty.
INT32 FormatHwIdRecord(HwIdRecord *Record, CHAR8 *Out, CHAR8 *Separator, CHAR8 *Terminator);
// Parses one line (up to a terminator character or its end) into fields split at runs of separator characters:
// product letter, hardware letter, radio (decimal or 0x-hexadecimal, at most 255), hwrev (its first 6 characters),
// name (its first 15). -1 for missing arguments; 0 otherwise, with the record cleared to an end marker when the
// line cannot be parsed. The values are not checked.
INT32 hwid_record_from_text(CHAR8 *Line, HwIdRecord *Record, CHAR8 *Separators, CHAR8 *Terminator);

// Reads the record of Record's letters from the programmable table (flags bit 0) and/or the preloaded table
// (bit 1), the programmable one first. 0 with the whole record copied, -1 when neither has a valid one.
INT32 hwid_read(HwIdRecord *Record, UINT8 Flags);
// The record of Record's product with the highest revision (the lowest hardware letter among equal ones);
// -1 when the product has no records or its records carry different names.
INT32 hwid_read_approx(HwIdRecord *Record, UINT8 Flags);
// Stores a valid record (or, for a key-only record, removes the slot's data) in the programmable table and
// commits its group to storage. -1 when the record is refused (also a name with a blank, which the group text
// could not give back), the table is not loaded or storing failed; the slot and the group's utag are then as they
// were.
INT32 hwid_write(HwIdRecord *Record);
// Removes the programmable record of Record's letters (which must exist) from the table and its group.
INT32 hwid_delete(HwIdRecord *Record);
// Deletes every group utag and empties the programmable table.
INT32 hwid_clear_all(VOID);
// Registers the preloaded table (once); rows that are invalid or out of ascending order are cleared in place.
INT32 hwid_register(HwIdRecord *Table);
// Loads the programmable table from the group utags (after their descriptors are registered).
INT32 hwid_load_programmable(VOID);
