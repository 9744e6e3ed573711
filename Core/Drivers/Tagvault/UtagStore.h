// The utags store: the two utag spaces with their in-memory lists, the naming and typing rules, dictionary
// descriptors, change notifications, protection, and the operations on them. Results are the store's own;
// Tagvault.cpp maps them to UtagsProtocol's statuses.
#pragma once
#include <Uefi.h>

#include <Library/BaseLib.h>
#include <Protocol/Utags.h>

#define UTAG_HEAD_NAME "__UTAG_HEAD__"
#define UTAG_TAIL_NAME "__UTAG_TAIL__"
// Characters of a stored name; names compare over at most this many characters, so a longer name given by a
// caller finds the utag it was stored as.
#define UTAG_NAME_MAX (UTAG_NAME_SIZE - 1)
// The longest text SetUtagString takes (without its NUL).
#define UTAG_STRING_MAX 1023

// Store results beside 0.
#define UTAG_RESULT_FAILED (-1)
#define UTAG_RESULT_NOT_FOUND (-2)
#define UTAG_RESULT_NO_MEMORY (-5)
#define UTAG_RESULT_STOPPED (-27)

// FormatUtagValue results.
#define UTAG_FORMAT_OK 0
#define UTAG_FORMAT_FAILED 1
#define UTAG_FORMAT_NOT_FOUND 2

// Where the list of a loaded space came from; decides which copy a commit writes first.
typedef enum { UtagSourceNone = 0, UtagSourcePrimary, UtagSourceBackup, UtagSourceEmpty } UtagSource;

typedef struct {
  LIST_ENTRY Link;
  UtagDescriptor Public;  // what the protocol hands out
} UtagDescriptorEntry;

typedef struct {
  LIST_ENTRY Link;
  CHAR8 Name[UTAG_NAME_SIZE];
  UtagNotifyFn Callback;
  VOID *Context;
} UtagNotifyEntry;

typedef struct {
  CONST CHAR8 *Name;
  CONST CHAR8 *Primary;
  CONST CHAR8 *Backup;     // NULL: the space has no copy
  UtagNode *Head;          // the head marker; NULL while the space is not loaded
  UtagNode *LastFound;     // the most recent successful lookup by name
  LIST_ENTRY Notifications;
  LIST_ENTRY Descriptors;
  CHAR8 Text[UTAG_SPACE_TEXT_SIZE];
  // Bookkeeping of the store.
  UINT32 Walks;            // ForEachUtag walks now running (nested through callbacks)
  UtagNode *Released;      // nodes taken out of the list during a walk; freed when the last walk ends
  UtagSource Source;
  // Buffers kept for the commit at exit of boot services, when no memory may be allocated: one for the image
  // and one for its read-back, each CommitCapacity bytes (the largest image the space can be committed as).
  UINT8 *CommitImage;
  UINT8 *CommitCheck;
  UINTN CommitCapacity;
} UtagSpace;

// ---- Nodes ----
// A zeroed node from pool (NULL when out of memory); frees a node with its payload.
UtagNode *AllocateUtagNode(VOID);
VOID FreeUtagNode(UtagNode *Node);
// Frees a whole list from Head (markers included); nodes are kept until the end when a walk of Space runs.
VOID ReleaseUtagList(UtagSpace *Space, UtagNode *Head);
// Copies at most UTAG_NAME_MAX characters of Source into a UTAG_NAME_SIZE buffer and terminates it.
VOID CopyUtagName(CHAR8 *Destination, CONST CHAR8 *Source);
// The naming rules: equal up to the end of both (NUL or ':'), over at most UTAG_NAME_MAX characters.
BOOLEAN UtagNamesMatch(CONST CHAR8 *A, CONST CHAR8 *B);
// UtagType of a name, from the text after its last ':'.
UINT32 UtagTypeOfName(CONST CHAR8 *Name);

// ---- Spaces ----
VOID InitializeUtagSpaces(VOID);
UtagSpace *get_utags(INT32 SpaceId);
INT32 UtagSpaceIdOf(CONST UtagSpace *Space);
CONST CHAR8 *get_utags_name(INT32 SpaceId);
INT32 get_utags_id(CONST CHAR8 *Name);
VOID SetUtagSpaceText(INT32 SpaceId, CONST CHAR8 *Text);
CHAR8 *GetUtagSpaceText(INT32 SpaceId);
INT32 ProtectUtagSpace(INT32 SpaceId);
INT32 UnprotectUtagSpace(INT32 SpaceId);
BOOLEAN IsUtagSpaceProtected(INT32 SpaceId);

// ---- Values ----
// Validation of a caller's value: the validator sees a private copy, never the caller's buffer.
BOOLEAN ValidateUtag(INT32 SpaceId, CONST CHAR8 *Name, CONST VOID *Value, UINTN Size);
UINTN SetUtag(INT32 SpaceId, CONST CHAR8 *Name, CONST VOID *Value, UINTN Size);
UINTN GetUtag(INT32 SpaceId, CONST CHAR8 *Name, VOID *Buffer, UINTN Length);
UINTN GetUtagSize(INT32 SpaceId, CONST CHAR8 *Name);
INT32 GetUtagFullName(INT32 SpaceId, CONST CHAR8 *Name, CHAR8 *FullName);
UINT32 GetUtagType(INT32 SpaceId, CONST CHAR8 *Name);
BOOLEAN UtagExists(INT32 SpaceId, CONST CHAR8 *Name);
INT32 DeleteUtag(INT32 SpaceId, CONST CHAR8 *Name);
INT32 DeleteUnprotectedUtags(INT32 SpaceId);
INT32 ProtectUtag(INT32 SpaceId, CONST CHAR8 *Name);
INT32 UnprotectUtag(INT32 SpaceId, CONST CHAR8 *Name);
BOOLEAN IsUtagProtected(INT32 SpaceId, CONST CHAR8 *Name);
INT32 ReloadUtags(INT32 SpaceId);
INT32 ForEachUtag(INT32 SpaceId, UtagVisitFn Callback, VOID *Context);
UINTN SetUtagString(INT32 SpaceId, CONST CHAR8 *Name, CONST CHAR8 *Text);
CHAR8 *GetUtagString(INT32 SpaceId, CONST CHAR8 *Name, CHAR8 *Buffer, UINTN Length);
INT32 FormatUtagValue(INT32 SpaceId, CONST CHAR8 *Name, CHAR8 *Buffer, UINTN Length);

// ---- Dictionary and notifications ----
INT32 RegisterUtagDescriptor(INT32 SpaceId, CONST CHAR8 *Name, CONST CHAR8 *Description, UtagValidateFn Validate,
                             UtagFormatFn Format, VOID *Context);
INT32 UnregisterUtagDescriptor(INT32 SpaceId, CONST CHAR8 *Name);
BOOLEAN HasUtagDescriptor(INT32 SpaceId, CONST CHAR8 *Name);
CONST CHAR8 *GetUtagDescription(INT32 SpaceId, CONST CHAR8 *Name);
INT32 ForEachUtagDescriptor(INT32 SpaceId, UtagDescriptorVisitFn Callback, VOID *Context);
INT32 RegisterUtagNotify(INT32 SpaceId, CONST CHAR8 *Name, UtagNotifyFn Callback, VOID *Context);

// Messages of the store: the millisecond prefix, then the line, both at the line's level.
#define UTAG_LOG(Level, ...)        \
  do {                              \
    PrintUptimePrefix(Level);       \
    DEBUG(((Level), __VA_ARGS__));  \
  } while (FALSE)
