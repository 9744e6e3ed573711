// BaseLib: ASCII and UCS-2 strings, linked lists, bit and number helpers, conversions.
#pragma once
#include <Uefi/UefiBaseType.h>

// Doubly linked lists (the head is a LIST_ENTRY of its own).
#define INITIALIZE_LIST_HEAD_VARIABLE(ListHead) {&(ListHead), &(ListHead)}
// An empty list is a head whose two links point at itself, so a zeroed head is not usable until
// this call or the macro has set it.
LIST_ENTRY *InitializeListHead(LIST_ENTRY *ListHead);
LIST_ENTRY *InsertHeadList(LIST_ENTRY *ListHead, LIST_ENTRY *Entry);
LIST_ENTRY *InsertTailList(LIST_ENTRY *ListHead, LIST_ENTRY *Entry);
// Returns the head itself when the list is empty, not NULL; a loop therefore ends when
// IsNull(List, Node) is true.
LIST_ENTRY *GetFirstNode(CONST LIST_ENTRY *List);
LIST_ENTRY *GetNextNode(CONST LIST_ENTRY *List, CONST LIST_ENTRY *Node);
LIST_ENTRY *GetPreviousNode(CONST LIST_ENTRY *List, CONST LIST_ENTRY *Node);
BOOLEAN IsListEmpty(CONST LIST_ENTRY *ListHead);
// Tests whether Node is the list head, not whether it is a NULL pointer.
BOOLEAN IsNull(CONST LIST_ENTRY *List, CONST LIST_ENTRY *Node);
BOOLEAN IsNodeAtEnd(CONST LIST_ENTRY *List, CONST LIST_ENTRY *Node);
// Only unlinks; the memory stays with the caller. When deleting inside a loop, go on from the
// returned entry.
LIST_ENTRY *RemoveEntryList(CONST LIST_ENTRY *Entry);  // returns the entry that followed it

// UCS-2 strings. Lengths count characters, sizes count bytes including the terminator.
UINTN StrLen(CONST CHAR16 *String);
// For L"abc" StrLen gives 3 and StrSize gives 8.
UINTN StrSize(CONST CHAR16 *String);
// MaxSize counts characters, and is also the result when no terminator is found within it.
UINTN StrnLenS(CONST CHAR16 *String, UINTN MaxSize);
INTN StrCmp(CONST CHAR16 *FirstString, CONST CHAR16 *SecondString);
INTN StrnCmp(CONST CHAR16 *FirstString, CONST CHAR16 *SecondString, UINTN Length);
// DestMax counts characters, including the terminator, so sizeof of a CHAR16 array is twice too
// large. Copying L"abc" needs at least 4.
EFI_STATUS StrCpyS(CHAR16 *Destination, UINTN DestMax, CONST CHAR16 *Source);
EFI_STATUS StrnCpyS(CHAR16 *Destination, UINTN DestMax, CONST CHAR16 *Source, UINTN Length);
// DestMax is the capacity of the whole destination, not the room left after its present text.
EFI_STATUS StrCatS(CHAR16 *Destination, UINTN DestMax, CONST CHAR16 *Source);
CHAR16 *StrStr(CONST CHAR16 *String, CONST CHAR16 *SearchString);
// Conversion stops at the first character that is not a digit; text without digits gives 0, just
// like "0".
UINTN StrDecimalToUintn(CONST CHAR16 *String);
UINTN StrHexToUintn(CONST CHAR16 *String);
EFI_STATUS UnicodeStrToAsciiStrS(CONST CHAR16 *Source, CHAR8 *Destination, UINTN DestMax);

// ASCII strings.
UINTN AsciiStrLen(CONST CHAR8 *String);
UINTN AsciiStrSize(CONST CHAR8 *String);
UINTN AsciiStrnLenS(CONST CHAR8 *String, UINTN MaxSize);
INTN AsciiStrCmp(CONST CHAR8 *FirstString, CONST CHAR8 *SecondString);
INTN AsciiStrnCmp(CONST CHAR8 *FirstString, CONST CHAR8 *SecondString, UINTN Length);
INTN AsciiStriCmp(CONST CHAR8 *FirstString, CONST CHAR8 *SecondString);
EFI_STATUS AsciiStrCpyS(CHAR8 *Destination, UINTN DestMax, CONST CHAR8 *Source);
EFI_STATUS AsciiStrnCpyS(CHAR8 *Destination, UINTN DestMax, CONST CHAR8 *Source, UINTN Length);
EFI_STATUS AsciiStrCatS(CHAR8 *Destination, UINTN DestMax, CONST CHAR8 *Source);
CHAR8 *AsciiStrStr(CONST CHAR8 *String, CONST CHAR8 *SearchString);
UINTN AsciiStrDecimalToUintn(CONST CHAR8 *String);
UINT64 AsciiStrDecimalToUint64(CONST CHAR8 *String);
UINTN AsciiStrHexToUintn(CONST CHAR8 *String);
UINT64 AsciiStrHexToUint64(CONST CHAR8 *String);
// DestMax counts CHAR16 elements, not bytes.
EFI_STATUS AsciiStrToUnicodeStrS(CONST CHAR8 *Source, CHAR16 *Destination, UINTN DestMax);
CHAR8 AsciiCharToUpper(CHAR8 Chr);
CHAR16 CharToUpper(CHAR16 Char);

// Bit and arithmetic helpers.
UINT16 SwapBytes16(UINT16 Value);
// 0x12345678 becomes 0x78563412.
UINT32 SwapBytes32(UINT32 Value);
UINT64 SwapBytes64(UINT64 Value);
UINT16 ReadUnaligned16(CONST UINT16 *Buffer);
// For fields of packed records, whose address may not suit a direct load.
UINT32 ReadUnaligned32(CONST UINT32 *Buffer);
UINT64 ReadUnaligned64(CONST UINT64 *Buffer);
UINT16 WriteUnaligned16(UINT16 *Buffer, UINT16 Value);
UINT32 WriteUnaligned32(UINT32 *Buffer, UINT32 Value);
UINT64 WriteUnaligned64(UINT64 *Buffer, UINT64 Value);
// Count must be below 64.
UINT64 LShiftU64(UINT64 Operand, UINTN Count);
UINT64 RShiftU64(UINT64 Operand, UINTN Count);
UINT64 DivU64x32(UINT64 Dividend, UINT32 Divisor);
UINT64 DivU64x32Remainder(UINT64 Dividend, UINT32 Divisor, UINT32 *Remainder);
UINT64 MultU64x32(UINT64 Multiplicand, UINT32 Multiplier);
// Returns a bit index, or -1 for zero: 0x1000 gives 12.
INTN HighBitSet64(UINT64 Operand);
// For a UEFI table header, set its CRC32 field to zero before calculating.
UINT32 CalculateCrc32(CONST VOID *Buffer, UINTN Length);  // IEEE 802.3 CRC-32, as the UEFI tables use
