// UtagsProtocol: the utags store of Tagvault (named, typed byte values in two utag spaces) as the other
// images reach it. No operation takes the interface pointer. Every operation returns EFI_STATUS: those that
// deliver a value write it through their first parameter and return 0; the others answer yes/success with 0
// and no/failure with UTAGS_STATUS_FAILURE.
#pragma once
#include <Uefi.h>

#define UTAGS_PROTOCOL_GUID \
  {0xFEB30E8D, 0x06ED, 0x4C9A, {0x8D, 0x35, 0xA8, 0xE5, 0x2A, 0x34, 0x6F, 0x3F}}
#define UTAGS_PROTOCOL_REVISION 0x10000

// The one no/failure answer; the store's own codes are not passed on.
#define UTAGS_STATUS_SUCCESS ((EFI_STATUS)0)
#define UTAGS_STATUS_FAILURE ((EFI_STATUS)0x8000000000000401ULL)

// Utag spaces.
#define UTAG_SPACE_CONFIG 0  // "config": partitions "utags" and "utagsBackup"
#define UTAG_SPACE_HW 1      // "hw": partition "hw"
#define UTAG_SPACE_COUNT 2

#define UTAG_NAME_SIZE 32         // at most 31 characters and a NUL
#define UTAG_DESCRIPTION_SIZE 512 // at most 511 characters and a NUL
#define UTAG_SPACE_TEXT_SIZE 32

// UtagType: taken from the text after the last ':' of a utag's name.
#define UTAG_TYPE_RAW 0      // no ':' in the name
#define UTAG_TYPE_BOOL 1     // "bool"
#define UTAG_TYPE_STR 2      // "str"
#define UTAG_TYPE_CHAR 3     // "char"
#define UTAG_TYPE_LONG 4     // "long"
#define UTAG_TYPE_ULONG 5    // "ulong"
#define UTAG_TYPE_LLONG 6    // "llong"
#define UTAG_TYPE_ULLONG 7   // "ullong"
#define UTAG_TYPE_INVALID 255

// Bit 0 of a node's flags: the utag is protected (in the head marker: the whole space is).
#define UTAG_FLAG_PROTECTED 0x1

// One utag of a loaded space, as ForEachUtag hands it to its callback. Owned by the store.
typedef struct UtagNode {
  CHAR8 Name[UTAG_NAME_SIZE];
  UINT32 Size;
  UINT32 Flags;
  UINT32 Reserved;
  VOID *Payload;  // exactly Size bytes; NULL when Size is 0
  struct UtagNode *Next;
} UtagNode;

static_assert(offsetof(UtagNode, Size) == 32 && offsetof(UtagNode, Flags) == 36 &&
                  offsetof(UtagNode, Reserved) == 40 && offsetof(UtagNode, Payload) == 48 &&
                  offsetof(UtagNode, Next) == 56,
              "UtagNode layout");

// TRUE (bit 0) when Value of Size bytes is a valid value for the utag Name.
typedef BOOLEAN (*UtagValidateFn)(CONST CHAR8 *Name, CONST VOID *Value, UINTN Size, VOID *Context);
// Writes the printable form of the utag's value into Buffer; 0 on success, non-zero on failure.
typedef INT32 (*UtagFormatFn)(CONST CHAR8 *Name, CHAR8 *Buffer, UINTN BufferSize, VOID *Context);
// Told after a utag of a matching name was set or deleted; Name is the name as the changing caller gave it.
typedef VOID (*UtagNotifyFn)(UINT32 SpaceId, CONST CHAR8 *Name, VOID *Context);

// A dictionary entry as the store hands it out (a pointer to the record starting at its name field).
typedef struct {
  CHAR8 Name[UTAG_NAME_SIZE];
  CHAR8 Description[UTAG_DESCRIPTION_SIZE];
  UtagValidateFn Validate;
  UtagFormatFn Format;
  VOID *Context;
} UtagDescriptor;

static_assert(offsetof(UtagDescriptor, Description) == 32 && offsetof(UtagDescriptor, Validate) == 544 &&
                  offsetof(UtagDescriptor, Format) == 552 && offsetof(UtagDescriptor, Context) == 560,
              "UtagDescriptor layout");

// Iteration callbacks; a non-zero answer stops the walk.
typedef INT32 (*UtagVisitFn)(UINT32 SpaceId, UtagNode *Node, VOID *Context);
typedef INT32 (*UtagDescriptorVisitFn)(UINT32 SpaceId, UtagDescriptor *Descriptor, VOID *Context);

typedef struct {
  UINT64 Revision;
  EFI_STATUS (*ValidateUtag)(INT32 SpaceId, CONST CHAR8 *Name, CONST VOID *Value, UINTN Size);          // 1
  EFI_STATUS (*SetUtag)(UINT64 *StoredSize, INT32 SpaceId, CONST CHAR8 *Name, CONST VOID *Value,
                        UINTN Size);                                                                    // 2
  EFI_STATUS (*GetUtag)(UINT64 *Copied, INT32 SpaceId, CONST CHAR8 *Name, VOID *Buffer, UINTN Length);  // 3
  EFI_STATUS (*GetUtagSize)(UINT64 *Size, INT32 SpaceId, CONST CHAR8 *Name);                            // 4
  EFI_STATUS (*DeleteUtag)(INT32 SpaceId, CONST CHAR8 *Name);                                           // 5
  EFI_STATUS (*SetUtagString)(UINT64 *StoredSize, INT32 SpaceId, CONST CHAR8 *Name, CONST CHAR8 *Text); // 6
  EFI_STATUS (*GetUtagString)(CHAR8 **Result, INT32 SpaceId, CONST CHAR8 *Name, CHAR8 *Buffer,
                              UINTN Length);                                                            // 7
  EFI_STATUS (*RegisterUtagNotify)(INT32 SpaceId, CONST CHAR8 *Name, UtagNotifyFn Callback,
                                   VOID *Context);                                                      // 8
  EFI_STATUS (*ForEachUtagDescriptor)(INT32 SpaceId, UtagDescriptorVisitFn Callback, VOID *Context);    // 9
  EFI_STATUS (*ForEachUtag)(INT32 SpaceId, UtagVisitFn Callback, VOID *Context);                        // 10
  EFI_STATUS (*flash_utags)(INT32 SpaceId);                                                             // 11
  EFI_STATUS (*ReloadUtags)(INT32 SpaceId);                                                             // 12
  EFI_STATUS (*GetUtagFullName)(INT32 SpaceId, CONST CHAR8 *Name, CHAR8 *FullName);                     // 13
  EFI_STATUS (*ProtectUtag)(INT32 SpaceId, CONST CHAR8 *Name);                                          // 14
  EFI_STATUS (*UnprotectUtag)(INT32 SpaceId, CONST CHAR8 *Name);                                        // 15
  EFI_STATUS (*IsUtagProtected)(INT32 SpaceId, CONST CHAR8 *Name);                                      // 16
  EFI_STATUS (*ProtectUtagSpace)(INT32 SpaceId);                                                        // 17
  EFI_STATUS (*UnprotectUtagSpace)(INT32 SpaceId);                                                      // 18
  EFI_STATUS (*IsUtagSpaceProtected)(INT32 SpaceId);                                                    // 19
  EFI_STATUS (*UtagExists)(INT32 SpaceId, CONST CHAR8 *Name);                                           // 20
  EFI_STATUS (*HasUtagDescriptor)(INT32 SpaceId, CONST CHAR8 *Name);                                    // 21
  EFI_STATUS (*GetUtagType)(UINT32 *Type, INT32 SpaceId, CONST CHAR8 *Name);                            // 22
  EFI_STATUS (*RegisterUtagDescriptor)(INT32 SpaceId, CONST CHAR8 *Name, CONST CHAR8 *Description,
                                       UtagValidateFn Validate, UtagFormatFn Format, VOID *Context);    // 23
  EFI_STATUS (*UnregisterUtagDescriptor)(INT32 SpaceId, CONST CHAR8 *Name);                             // 24
  EFI_STATUS (*FormatUtagValue)(INT32 SpaceId, CONST CHAR8 *Name, CHAR8 *Buffer, UINTN Length);         // 25
  EFI_STATUS (*GetUtagDescription)(CONST CHAR8 **Description, INT32 SpaceId, CONST CHAR8 *Name);        // 26
  EFI_STATUS (*DeleteUnprotectedUtags)(INT32 SpaceId);                                                  // 27
  EFI_STATUS (*get_utags_name)(CONST CHAR8 **Name, INT32 SpaceId);                                      // 28
  EFI_STATUS (*get_utags_id)(INT32 *SpaceId, CONST CHAR8 *Name);                                        // 29
  EFI_STATUS (*SetUtagSpaceText)(INT32 SpaceId, CONST CHAR8 *Text);                                     // 30
  EFI_STATUS (*GetUtagSpaceText)(CHAR8 **Text, INT32 SpaceId);                                          // 31
  EFI_STATUS (*QueryUtagSpaceProtection)(INT32 SpaceId);                                                // 32
} UtagsProtocol;

static_assert(offsetof(UtagsProtocol, SetUtag) == 8 * 2, "slot 2");
static_assert(offsetof(UtagsProtocol, GetUtag) == 8 * 3, "slot 3");
static_assert(offsetof(UtagsProtocol, GetUtagSize) == 8 * 4, "slot 4");
static_assert(offsetof(UtagsProtocol, DeleteUtag) == 8 * 5, "slot 5");
static_assert(offsetof(UtagsProtocol, SetUtagString) == 8 * 6, "slot 6");
static_assert(offsetof(UtagsProtocol, GetUtagString) == 8 * 7, "slot 7");
static_assert(offsetof(UtagsProtocol, flash_utags) == 8 * 11, "slot 11");
static_assert(offsetof(UtagsProtocol, UtagExists) == 8 * 20, "slot 20");
static_assert(offsetof(UtagsProtocol, HasUtagDescriptor) == 8 * 21, "slot 21");
static_assert(offsetof(UtagsProtocol, RegisterUtagDescriptor) == 8 * 23, "slot 23");
static_assert(sizeof(UtagsProtocol) == 8 * 33, "revision word and 32 operations");

inline EFI_GUID gUtagsProtocolGuid = UTAGS_PROTOCOL_GUID;
