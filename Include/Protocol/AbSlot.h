// AbSlotProtocol: the A/B slot service of Slotpair. It tells which slot ("_a" or "_b") the phone boots, finds a
// partition of the active slot by its base name and says whether a name exists in both slots. No operation takes
// the interface pointer.
#pragma once
#include <Uefi.h>
#include <Protocol/KorPartition.h>

#define AB_SLOT_PROTOCOL_GUID \
  {0xC2463F67, 0xE425, 0x4DC7, {0x96, 0x6A, 0x1C, 0x33, 0x77, 0xBD, 0x6F, 0x50}}
#define AB_SLOT_PROTOCOL_REVISION 0x10000

// The A/B attribute byte of a GPT entry (bits 48-55); bit 54 is not used.
#define GPT_ATTR_AB_PRIORITY_SHIFT 48
#define GPT_ATTR_AB_PRIORITY (3ull << 48)
#define GPT_ATTR_AB_ACTIVE (1ull << 50)
#define GPT_ATTR_AB_RETRY_COUNT_SHIFT 51
#define GPT_ATTR_AB_RETRY_COUNT (7ull << 51)
#define GPT_ATTR_AB_UNBOOTABLE (1ull << 55)
#define GPT_ATTR_AB_BYTE (0xFFull << 48)

// Characters of a slot suffix ("_a", "_b") with its terminator.
#define AB_SLOT_SUFFIX_SIZE 3

typedef struct {
  UINT64 Revision;
  // The partition Name, or else (on a multi-slot device) Name with the active suffix put before a trailing
  // ":<unit digit>"; negative when neither is found.
  PartitionDescriptor (*FindSlotPartition)(UINT32 Unit, CHAR8 *Name);  // 1
  // TRUE when Name itself is absent and both Name_a and Name_b exist.
  BOOLEAN (*IsMultiSlot)(CHAR16 *Name);  // 2
  // Decides the active slot again from the attributes of "boot_a" and "boot_b".
  VOID (*DetermineActiveSlot)(VOID);  // 3
  // The three CHAR16 of the active suffix in the low 48 bits, the first character lowest; 0 when empty.
  UINT64 (*GetActiveSlotSuffix)(VOID);  // 4
  // Makes Suffix (at most two characters) the active suffix; nothing is written to the GPT.
  VOID (*SetActiveSlotSuffix)(CHAR16 *Suffix);  // 5
} AbSlotProtocol;

static_assert(offsetof(AbSlotProtocol, FindSlotPartition) == 8 * 1, "slot 1");
static_assert(offsetof(AbSlotProtocol, IsMultiSlot) == 8 * 2, "slot 2");
static_assert(offsetof(AbSlotProtocol, DetermineActiveSlot) == 8 * 3, "slot 3");
static_assert(offsetof(AbSlotProtocol, GetActiveSlotSuffix) == 8 * 4, "slot 4");
static_assert(offsetof(AbSlotProtocol, SetActiveSlotSuffix) == 8 * 5, "slot 5");
static_assert(sizeof(AbSlotProtocol) == 8 * 6, "revision word and 5 operations");

inline EFI_GUID gAbSlotProtocolGuid = AB_SLOT_PROTOCOL_GUID;
