// HwIdProtocol: the hardware identity of Boardmark. The device is named by two letters 'A' to 'P' strapped on
// GPIOs (product and hardware), which the HWID tables map to a product name, a hardware revision and a radio id;
// override utags of space 0 ("product", "hwrev", "radio") take precedence. No operation takes the interface
// pointer. The texts are answered in Boardmark's static buffers (product name 16 bytes, revision name 7, radio
// override text 65, each NUL-terminated), which the next call of the same operation overwrites.
#pragma once
#include <Uefi.h>

#define HW_ID_PROTOCOL_GUID \
  {0x6634B0EE, 0x0D71, 0x40F4, {0x59, 0x44, 0x48, 0x7A, 0xD0, 0x29, 0x61, 0x9E}}
#define HW_ID_PROTOCOL_REVISION 0x10000

#define HWID_FIRST_LETTER 'A'
#define HWID_LAST_LETTER 'P'
#define HWID_LETTER_COUNT 16

#define HWID_HWREV_SIZE 7          // at most 6 characters and a NUL
#define HWID_NAME_SIZE 16          // at most 15 printable characters and a NUL
#define HWID_RADIO_TEXT_SIZE 65    // the radio override text: at most 64 characters and a NUL
#define HWID_RECORD_TEXT_SIZE 34   // FormatHwIdRecord's longest output (32 bytes with its NUL) fits

// ReadHwId flags: which tables are searched.
#define HWID_FLAG_PROGRAMMABLE 0x1
#define HWID_FLAG_PRELOADED 0x2

#pragma pack(push, 1)
// One HWID record: the same layout in memory, in the preloaded table and across the protocol.
typedef struct {
  CHAR8 product;                 // product letter 'A' to 'P'
  CHAR8 hwid;                    // hardware letter 'A' to 'P'
  UINT8 radio;                   // radio id 1 to 255, 0 = none
  CHAR8 hwrev[HWID_HWREV_SIZE];  // hardware-revision name of 2 to 6 characters
  CHAR8 name[HWID_NAME_SIZE];    // product name of 1 to 15 printable characters
} HwIdRecord;
#pragma pack(pop)

static_assert(sizeof(HwIdRecord) == 26, "HwIdRecord is 26 bytes");
static_assert(offsetof(HwIdRecord, hwid) == 1 && offsetof(HwIdRecord, radio) == 2 &&
                  offsetof(HwIdRecord, hwrev) == 3 && offsetof(HwIdRecord, name) == 10,
              "HwIdRecord layout");

typedef struct {
  UINT64 Revision;
  CHAR8 (*GetProductId)(VOID);                     // 1: 'A' to 'P', 0 when the stored word fails its check
  CHAR8 (*GetHardwareId)(VOID);                    // 2
  CONST CHAR8 *(*target_product_name)(VOID);       // 3: empty text when nothing is known
  CONST CHAR8 *(*GetHwRevName)(VOID);              // 4
  UINT32 (*GetHwRevNumber)(VOID);                  // 5: 0 when unknown
  CONST CHAR8 *(*GetRadioOverride)(VOID);          // 6: NULL when utag "radio" of space "hw" cannot be read
  UINT8 (*target_radio)(VOID);                     // 7: 0 when unknown
  BOOLEAN (*IsValidRadioId)(UINT32 RadioId);       // 8
  BOOLEAN (*IsValidHwRevName)(CHAR8 *Name);        // 9: upper-cases Name in place
  BOOLEAN (*IsValidProductName)(CONST CHAR8 *Name);  // 10
  INT32 (*FormatHwIdRecord)(HwIdRecord *Record, CHAR8 *Out, CHAR8 *Separator, CHAR8 *Terminator);  // 11
  INT32 (*ReadHwId)(HwIdRecord *Record, UINT8 Flags);  // 12
  INT32 (*WriteHwId)(HwIdRecord *Record);              // 13
  INT32 (*DeleteHwId)(HwIdRecord *Record);             // 14
  INT32 (*ClearProgrammableHwIds)(VOID);               // 15
  VOID (*NormalizeHwRevName)(CHAR8 *Name);             // 16
} HwIdProtocol;

static_assert(offsetof(HwIdProtocol, GetProductId) == 8 * 1, "slot 1");
static_assert(offsetof(HwIdProtocol, target_product_name) == 8 * 3, "slot 3");
static_assert(offsetof(HwIdProtocol, GetHwRevNumber) == 8 * 5, "slot 5");
static_assert(offsetof(HwIdProtocol, GetRadioOverride) == 8 * 6, "slot 6");
static_assert(offsetof(HwIdProtocol, target_radio) == 8 * 7, "slot 7");
static_assert(offsetof(HwIdProtocol, FormatHwIdRecord) == 8 * 11, "slot 11");
static_assert(offsetof(HwIdProtocol, NormalizeHwRevName) == 8 * 16, "slot 16");
static_assert(sizeof(HwIdProtocol) == 8 * 17, "revision word and 16 operations");

inline EFI_GUID gHwIdProtocolGuid = HW_ID_PROTOCOL_GUID;
