// The utags store: spaces, the in-memory list of each loaded space, names and types, values and strings,
// protection, the dictionary descriptors and the change notifications.
#include "UtagStore.h"

#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PrintLib.h>
#include <Library/Uptime.h>

#include "UtagImage.h"

// A work name of a string operation: the suffix ":str" goes on only as far as this many characters.
#define UTAG_STRING_NAME_MAX (UTAG_NAME_MAX - 1)

// A node as the store allocates it: the public record first, then the store's own marks. A node taken out of
// the list while a walk runs stays allocated, with its Next intact, until the last walk of its space ends, so
// the walk can step on from it.
typedef struct {
  // Must stay the first member: CellOf turns a pointer to this record back into the cell by a
  // plain cast.
  UtagNode Node;
  BOOLEAN Released;
  // Chains the nodes waiting to be freed. It is separate from Node.Next because a running walk
  // still follows Next out of a node already taken off the list.
  UtagNode *NextReleased;
} UtagCell;

// Valid only for nodes made by AllocateUtagNode. A bare UtagNode from elsewhere has no cell behind
// it, so reading Released would run past its end.
static UtagCell *CellOf(UtagNode *Node) { return (UtagCell *)Node; }

// Indexed by space id, so the order of the rows must agree with UTAG_SPACE_CONFIG and
// UTAG_SPACE_HW. The list heads are still zero here, and walking them before InitializeUtagSpaces
// has run would follow a NULL link.
static UtagSpace mSpaces[UTAG_SPACE_COUNT] = {
    {"config", "utags", "utagsBackup"},
    {"hw", "hw", NULL},
};

// ---------------------------------------------------------------------------------------------------------
// Names, types and nodes.

UtagNode *AllocateUtagNode(VOID) {
  // Allocates the whole cell, not just the public record. Zeroing it makes a new node unprotected,
  // unreleased and without a payload.
  UtagCell *Cell = (UtagCell *)AllocateZeroPool(sizeof(UtagCell));
  return Cell == NULL ? NULL : &Cell->Node;
}

// Does not unlink the node or clear LastFound. Nodes that belong to a space go through ReleaseNode
// instead, which handles the cache and running walks.
VOID FreeUtagNode(UtagNode *Node) {
  if (Node == NULL) {
    return;
  }
  if (Node->Payload != NULL) {
    FreePool(Node->Payload);
  }
  FreePool(CellOf(Node));
}

// Disposes of a node that is already off the list, or whose whole list is being dropped. With no
// walk running it is freed at once; otherwise it is marked and queued for EndWalk. Its Next is
// left alone in both cases.
static VOID ReleaseNode(UtagSpace *Space, UtagNode *Node) {
  // Lookup returns LastFound without checking that it is still in the list, so the cache must
  // never outlive the node.
  if (Space->LastFound == Node) {
    Space->LastFound = NULL;
  }
  if (Space->Walks == 0) {
    FreeUtagNode(Node);
    return;
  }
  UtagCell *Cell = CellOf(Node);
  Cell->Released = TRUE;
  Cell->NextReleased = Space->Released;
  Space->Released = Node;
}

VOID ReleaseUtagList(UtagSpace *Space, UtagNode *Head) {
  while (Head != NULL) {
    // Read before the release, which may free Head straight away.
    UtagNode *Next = Head->Next;
    ReleaseNode(Space, Head);
    Head = Next;
  }
}

// Pairs with the Walks++ in ForEachUtag. Walks can nest through callbacks, so an inner walk that
// ends frees nothing: the outer one may still stand on a released node.
static VOID EndWalk(UtagSpace *Space) {
  if (--Space->Walks != 0) {
    return;
  }
  while (Space->Released != NULL) {
    UtagNode *Node = Space->Released;
    // The link lives inside the cell, so it has to be saved before the cell is freed.
    Space->Released = CellOf(Node)->NextReleased;
    FreeUtagNode(Node);
  }
}

// A NULL Source gives an empty name. The buffer is zeroed in full, so it is terminated even when
// the name is cut at UTAG_NAME_MAX, and no old characters remain after a shorter name.
VOID CopyUtagName(CHAR8 *Destination, CONST CHAR8 *Source) {
  ZeroMem(Destination, UTAG_NAME_SIZE);
  for (UINTN i = 0; Source != NULL && i < UTAG_NAME_MAX && Source[i] != '\0'; i++) {
    Destination[i] = Source[i];
  }
}

static BOOLEAN IsNameEnd(CHAR8 C) { return C == '\0' || C == ':'; }

// The type suffix takes no part in the comparison: "serial" matches "serial:str", and "serial:str"
// matches "serial:bool". "ab" and "abc" differ, because at index 2 only the first has ended. A
// space therefore treats names that differ only in type as the same utag.
BOOLEAN UtagNamesMatch(CONST CHAR8 *A, CONST CHAR8 *B) {
  if (A == NULL || B == NULL) {
    return FALSE;
  }
  for (UINTN i = 0; i < UTAG_NAME_MAX; i++) {
    BOOLEAN EndA = IsNameEnd(A[i]);
    BOOLEAN EndB = IsNameEnd(B[i]);
    if (EndA || EndB) {
      return EndA && EndB;
    }
    if (A[i] != B[i]) {
      return FALSE;
    }
  }
  return TRUE;
}

// Indexed by type value, so the order must follow UTAG_TYPE_BOOL to UTAG_TYPE_ULLONG. The NULL
// slot has no suffix text and must not reach AsciiStrCmp.
static CONST CHAR8 *CONST mTypeSuffixes[] = {NULL, "bool", "str", "char", "long", "ulong", "llong", "ullong"};

// A name without a colon is raw, while an unknown or empty suffix is invalid: "a" is raw, "a:" and
// "a:Bool" are invalid. The last colon counts here, although UtagNamesMatch stops at the first, so
// "a:b:str" has type str but matches "a".
UINT32 UtagTypeOfName(CONST CHAR8 *Name) {
  if (Name == NULL) {
    return UTAG_TYPE_INVALID;
  }
  CONST CHAR8 *Suffix = NULL;
  for (CONST CHAR8 *P = Name; *P != '\0'; P++) {
    if (*P == ':') {
      Suffix = P + 1;
    }
  }
  if (Suffix == NULL) {
    return UTAG_TYPE_RAW;
  }
  for (UINT32 Type = UTAG_TYPE_BOOL; Type <= UTAG_TYPE_ULLONG; Type++) {
    if (AsciiStrCmp(Suffix, mTypeSuffixes[Type]) == 0) {
      return Type;
    }
  }
  return UTAG_TYPE_INVALID;
}

// The markers' names are not for utags: a utag of that name would end the list early in the next commit.
static BOOLEAN IsMarkerName(CONST CHAR8 *Name) {
  return UtagNamesMatch(Name, UTAG_HEAD_NAME) || UtagNamesMatch(Name, UTAG_TAIL_NAME);
}

// Reads no further than Max characters, so text without a NUL is not scanned beyond the limit. A
// result equal to Max means that no end was found within it.
static UINTN BoundedLength(CONST CHAR8 *Text, UINTN Max) {
  UINTN Length = 0;
  while (Length < Max && Text[Length] != '\0') {
    Length++;
  }
  return Length;
}

// ---------------------------------------------------------------------------------------------------------
// Spaces.

VOID InitializeUtagSpaces(VOID) {
  for (INT32 Id = 0; Id < UTAG_SPACE_COUNT; Id++) {
    UtagSpace *Space = &mSpaces[Id];
    Space->Head = NULL;
    Space->LastFound = NULL;
    InitializeListHead(&Space->Notifications);
    InitializeListHead(&Space->Descriptors);
    Space->Text[0] = '\0';
    Space->Walks = 0;
    Space->Released = NULL;
    Space->Source = UtagSourceNone;
    Space->CommitImage = NULL;
    Space->CommitCheck = NULL;
    Space->CommitCapacity = 0;
  }
}

// Caller serves only the log line, so that a bad id can be traced to the public function that
// received it.
static UtagSpace *FindSpace(INT32 SpaceId, CONST CHAR8 *Caller) {
  if (SpaceId < 0 || SpaceId >= UTAG_SPACE_COUNT) {
    UTAG_LOG(DEBUG_ERROR, "%a: failed uspace = [%d]\n", Caller, SpaceId);
    return NULL;
  }
  return &mSpaces[SpaceId];
}

UtagSpace *get_utags(INT32 SpaceId) { return FindSpace(SpaceId, "get_utags"); }

// Works by pointer distance, so Space must be an element of mSpaces and not a copy of one.
INT32 UtagSpaceIdOf(CONST UtagSpace *Space) { return (INT32)(Space - mSpaces); }

CONST CHAR8 *get_utags_name(INT32 SpaceId) {
  UtagSpace *Space = FindSpace(SpaceId, "get_utags_name");
  return Space == NULL ? NULL : Space->Name;
}

INT32 get_utags_id(CONST CHAR8 *Name) {
  for (INT32 Id = 0; Name != NULL && Id < UTAG_SPACE_COUNT; Id++) {
    if (AsciiStrCmp(Name, mSpaces[Id].Name) == 0) {
      return Id;
    }
  }
  UTAG_LOG(DEBUG_ERROR, "%a: failed uspace name = [%a]\n", "get_utags_id", Name == NULL ? "" : Name);
  return -1;
}

// The space with its list loaded; NULL with *Result the failure otherwise.
static UtagSpace *LoadedSpace(INT32 SpaceId, INT32 *Result) {
  // Operations on the list come through here because Head is NULL until the space is loaded, and
  // Lookup and the list walks dereference Head without a check.
  UtagSpace *Space = get_utags(SpaceId);
  if (Space == NULL) {
    *Result = UTAG_RESULT_FAILED;
    return NULL;
  }
  *Result = load_utag_space(SpaceId);
  return *Result == 0 ? Space : NULL;
}

// The text "/" is the way to clear the field. Other text is cut to UTAG_SPACE_TEXT_SIZE - 1
// characters so that the terminator fits.
VOID SetUtagSpaceText(INT32 SpaceId, CONST CHAR8 *Text) {
  UtagSpace *Space = get_utags(SpaceId);
  if (Space == NULL || Text == NULL) {
    return;
  }
  if (AsciiStrCmp(Text, "/") == 0) {
    Space->Text[0] = '\0';
    return;
  }
  UINTN Length = BoundedLength(Text, UTAG_SPACE_TEXT_SIZE - 1);
  CopyMem(Space->Text, Text, Length);
  Space->Text[Length] = '\0';
}

// Hands out the space's own buffer, so a later SetUtagSpaceText changes what the caller sees
// through the pointer.
CHAR8 *GetUtagSpaceText(INT32 SpaceId) {
  UtagSpace *Space = get_utags(SpaceId);
  return Space == NULL ? NULL : Space->Text;
}

// The flag sits on the head marker, not in UtagSpace, so ReloadUtags discards it together with the
// old list. It is separate from the flag of each utag, which SetUtag and the delete functions
// test.
static INT32 SetSpaceProtection(INT32 SpaceId, BOOLEAN Protect) {
  INT32 Result;
  UtagSpace *Space = LoadedSpace(SpaceId, &Result);
  if (Space == NULL) {
    return UTAG_RESULT_FAILED;
  }
  if (Protect) {
    Space->Head->Flags |= UTAG_FLAG_PROTECTED;
  } else {
    Space->Head->Flags &= ~(UINT32)UTAG_FLAG_PROTECTED;
  }
  return 0;
}

INT32 ProtectUtagSpace(INT32 SpaceId) { return SetSpaceProtection(SpaceId, TRUE); }
INT32 UnprotectUtagSpace(INT32 SpaceId) { return SetSpaceProtection(SpaceId, FALSE); }

BOOLEAN IsUtagSpaceProtected(INT32 SpaceId) {
  INT32 Result;
  UtagSpace *Space = LoadedSpace(SpaceId, &Result);
  // A space that is unknown or cannot be loaded is reported as protected, the cautious answer for
  // a caller about to write.
  return Space == NULL || (Space->Head->Flags & UTAG_FLAG_PROTECTED) != 0;
}

// ---------------------------------------------------------------------------------------------------------
// Lookups and notifications.

// The utag of that name between the markers of a loaded space, or NULL.
static UtagNode *Lookup(UtagSpace *Space, CONST CHAR8 *Name) {
  if (Name == NULL) {
    return NULL;
  }
  if (Space->LastFound != NULL && UtagNamesMatch(Space->LastFound->Name, Name)) {
    return Space->LastFound;
  }
  // The condition Node->Next != NULL leaves out the tail marker, and starting at Head->Next leaves
  // out the head, so neither marker can be found by name.
  for (UtagNode *Node = Space->Head->Next; Node != NULL && Node->Next != NULL; Node = Node->Next) {
    if (UtagNamesMatch(Node->Name, Name)) {
      Space->LastFound = Node;
      return Node;
    }
  }
  return NULL;
}

static UtagDescriptorEntry *DescriptorEntryOf(LIST_ENTRY *Link) { return BASE_CR(Link, UtagDescriptorEntry, Link); }
static UtagNotifyEntry *NotifyEntryOf(LIST_ENTRY *Link) { return BASE_CR(Link, UtagNotifyEntry, Link); }

// The oldest registered descriptor of the name.
static UtagDescriptorEntry *FindDescriptor(UtagSpace *Space, CONST CHAR8 *Name) {
  for (LIST_ENTRY *Link = Space->Descriptors.ForwardLink; Link != &Space->Descriptors; Link = Link->ForwardLink) {
    UtagDescriptorEntry *Entry = DescriptorEntryOf(Link);
    if (UtagNamesMatch(Entry->Public.Name, Name)) {
      return Entry;
    }
  }
  return NULL;
}

// Callbacks run at once, in order of registration, and get the name as the caller spelled it,
// which may lack the stored suffix. A callback that sets the utag it listens to enters this
// function again before the outer call has finished.
static VOID NotifyChange(UtagSpace *Space, CONST CHAR8 *Name) {
  // Entries are never removed; one registered by a callback is reached by this walk too.
  for (LIST_ENTRY *Link = Space->Notifications.ForwardLink; Link != &Space->Notifications;
       Link = Link->ForwardLink) {
    UtagNotifyEntry *Entry = NotifyEntryOf(Link);
    if (UtagNamesMatch(Entry->Name, Name)) {
      Entry->Callback((UINT32)UtagSpaceIdOf(Space), Name, Entry->Context);
    }
  }
}

// ---------------------------------------------------------------------------------------------------------
// Values.

// The dictionary's judgement of a value in store-owned memory.
static BOOLEAN ValidateOwned(UtagSpace *Space, CONST CHAR8 *Name, VOID *Value, UINTN Size) {
  if (UtagSpaceIdOf(Space) != UTAG_SPACE_CONFIG) {
    return TRUE;
  }
  UtagDescriptorEntry *Entry = FindDescriptor(Space, Name);
  if (Entry == NULL) {
    return FALSE;
  }
  if (Entry->Public.Validate == NULL) {
    return TRUE;
  }
  // Only the lowest bit of the answer counts: 1 and 3 accept the value, 0 and 2 refuse it.
  return (Entry->Public.Validate(Name, Value, Size, Entry->Public.Context) & 1) != 0;
}

// Uses just the descriptors, so unlike SetUtag it does not load the space.
BOOLEAN ValidateUtag(INT32 SpaceId, CONST CHAR8 *Name, CONST VOID *Value, UINTN Size) {
  UtagSpace *Space = get_utags(SpaceId);
  if (Space == NULL) {
    return FALSE;
  }
  // There is nothing to copy here, so the validator, if there is one, receives the NULL or zero
  // size itself and decides.
  if (Value == NULL || Size == 0) {
    return ValidateOwned(Space, Name, (VOID *)Value, Size);
  }
  // A validator may change what it is given: it gets a copy, so the caller's buffer stays as it was.
  VOID *Copy = AllocateCopyPool(Size, Value);
  if (Copy == NULL) {
    return FALSE;
  }
  BOOLEAN Valid = ValidateOwned(Space, Name, Copy, Size);
  FreePool(Copy);
  return Valid;
}

// A value the space's image has no room for: once stored, no commit of the space could go through.
static UINTN RefuseTooLarge(CONST UtagSpace *Space, CONST CHAR8 *Name, UINTN Size) {
  UTAG_LOG(DEBUG_ERROR, "Error: utag %a of %lu bytes does not fit space %a\n", Name, (UINT64)Size, Space->Name);
  return 0;
}

// Whether the list still fits its image with the utag Node (NULL: a new one) holding Size bytes.
static BOOLEAN HasRoom(CONST UtagSpace *Space, CONST UtagNode *Node, UINTN Size) {
  UINT64 RecordBytes = 0;
  if (MeasureUtagList(Space->Head, &RecordBytes) != 0) {
    return FALSE;
  }
  // The old record gives way to the new one. If the list measures 1000 bytes, the utag's present
  // record 100 and the new one 140, the fit is tested for 1040. Without the subtraction, an update
  // in a nearly full space would be refused although it fits.
  RecordBytes = RecordBytes - (Node != NULL ? UtagRecordLength(Node->Size) : 0) + UtagRecordLength(Size);
  return UtagImageFits(Space, RecordBytes);
}

// Returns Size on success and 0 on each refusal. All checks come before the first change to the
// list, so a refused call leaves the old value as it was. Until Payload is attached to a node,
// every early return has to free it.
UINTN SetUtag(INT32 SpaceId, CONST CHAR8 *Name, CONST VOID *Value, UINTN Size) {
  if (Size == 0) {
    return 0;
  }
  INT32 Result;
  UtagSpace *Space = LoadedSpace(SpaceId, &Result);
  if (Space == NULL || Name == NULL || Value == NULL || IsMarkerName(Name)) {
    return 0;
  }
  // A value larger than the image window could never be read back from the partition.
  if (Size > UTAG_IMAGE_WINDOW) {
    return RefuseTooLarge(Space, Name, Size);
  }
  // The new payload is made first: it is what the validator sees (never the caller's buffer), and the old
  // value stays in place when there is no memory for it.
  VOID *Payload = AllocateCopyPool(Size, Value);
  if (Payload == NULL) {
    return 0;
  }
  // A change the validator makes to Payload is what gets stored, since this same buffer goes into
  // the node.
  if (!ValidateOwned(Space, Name, Payload, Size)) {
    FreePool(Payload);
    return 0;
  }
  // Looked up only after the validator has run, so no node pointer is held across that outside
  // call.
  UtagNode *Node = Lookup(Space, Name);
  if (Node != NULL) {
    if ((Node->Flags & UTAG_FLAG_PROTECTED) != 0) {
      FreePool(Payload);
      return 0;
    }
  }
  if (!HasRoom(Space, Node, Size)) {
    FreePool(Payload);
    return RefuseTooLarge(Space, Name, Size);
  }
  if (Node != NULL) {
    if (Node->Payload != NULL) {
      FreePool(Node->Payload);
    }
  } else {
    Node = AllocateUtagNode();
    if (Node == NULL) {
      FreePool(Payload);
      return 0;
    }
    // New utags go in directly behind the head marker, so a walk that is already past that point
    // does not visit them.
    Node->Next = Space->Head->Next;
    Space->Head->Next = Node;
    Space->LastFound = Node;
  }
  // An update takes over the new spelling too, and with it the type: setting "x:bool" where
  // "x:str" was stored leaves one utag, now of type bool.
  CopyUtagName(Node->Name, Name);
  Node->Size = (UINT32)Size;
  Node->Payload = Payload;
  // Comes last, so callbacks already read the new value. They may also delete the utag, so Node
  // must not be used after this call.
  NotifyChange(Space, Name);
  return Size;
}

// A short buffer receives the first Length bytes and no error. A caller that needs the whole value
// compares the result with GetUtagSize.
UINTN GetUtag(INT32 SpaceId, CONST CHAR8 *Name, VOID *Buffer, UINTN Length) {
  if (Buffer == NULL || Length == 0) {
    return 0;
  }
  INT32 Result;
  UtagSpace *Space = LoadedSpace(SpaceId, &Result);
  UtagNode *Node = Space == NULL ? NULL : Lookup(Space, Name);
  if (Node == NULL || Node->Payload == NULL) {
    return 0;
  }
  UINTN Copied = MIN((UINTN)Node->Size, Length);
  CopyMem(Buffer, Node->Payload, Copied);
  return Copied;
}

UINTN GetUtagSize(INT32 SpaceId, CONST CHAR8 *Name) {
  INT32 Result;
  UtagSpace *Space = LoadedSpace(SpaceId, &Result);
  UtagNode *Node = Space == NULL ? NULL : Lookup(Space, Name);
  return Node == NULL ? 0 : Node->Size;
}

// FullName must hold UTAG_NAME_SIZE bytes. When the utag is not found, the caller's own name is
// copied instead and the result is still 0, so the result does not tell whether the utag exists.
INT32 GetUtagFullName(INT32 SpaceId, CONST CHAR8 *Name, CHAR8 *FullName) {
  if (FullName == NULL) {
    return 0;
  }
  INT32 Result;
  UtagSpace *Space = LoadedSpace(SpaceId, &Result);
  UtagNode *Node = Space == NULL ? NULL : Lookup(Space, Name);
  CopyUtagName(FullName, Node != NULL ? Node->Name : Name);
  return 0;
}

// The stored name decides: asking for "serial" when "serial:str" is stored answers str. For a utag
// that does not exist, the type comes from the suffix the caller gave.
UINT32 GetUtagType(INT32 SpaceId, CONST CHAR8 *Name) {
  CHAR8 FullName[UTAG_NAME_SIZE];
  GetUtagFullName(SpaceId, Name, FullName);
  return UtagTypeOfName(FullName);
}

BOOLEAN UtagExists(INT32 SpaceId, CONST CHAR8 *Name) {
  INT32 Result;
  UtagSpace *Space = LoadedSpace(SpaceId, &Result);
  return Space != NULL && Lookup(Space, Name) != NULL;
}

// Walks the list itself instead of using Lookup because unlinking needs the predecessor. A
// protected utag is passed over, so the caller gets the same failure as for a missing one.
INT32 DeleteUtag(INT32 SpaceId, CONST CHAR8 *Name) {
  INT32 Result;
  UtagSpace *Space = LoadedSpace(SpaceId, &Result);
  if (Space == NULL) {
    return Result;
  }
  if (Name == NULL) {
    return UTAG_RESULT_FAILED;
  }
  UtagNode *Prev = Space->Head;
  for (UtagNode *Node = Prev->Next; Node != NULL && Node->Next != NULL; Prev = Node, Node = Node->Next) {
    if ((Node->Flags & UTAG_FLAG_PROTECTED) != 0 || !UtagNamesMatch(Node->Name, Name)) {
      continue;
    }
    Prev->Next = Node->Next;
    if (Space->LastFound == Node) {
      Space->LastFound = NULL;
    }
    // Told before the node goes, so a name that points into it stays readable for the callbacks.
    NotifyChange(Space, Name);
    ReleaseNode(Space, Node);
    return 0;
  }
  return UTAG_RESULT_FAILED;
}

// Unlike DeleteUtag, it makes no NotifyChange calls for the utags it removes.
INT32 DeleteUnprotectedUtags(INT32 SpaceId) {
  INT32 Result;
  UtagSpace *Space = LoadedSpace(SpaceId, &Result);
  if (Space == NULL) {
    return Result;
  }
  UtagNode *Prev = Space->Head;
  UtagNode *Node = Prev->Next;
  while (Node != NULL && Node->Next != NULL) {
    UtagNode *Next = Node->Next;
    if ((Node->Flags & UTAG_FLAG_PROTECTED) == 0) {
      Prev->Next = Next;
      ReleaseNode(Space, Node);
    } else {
      // Prev moves only past nodes that stay. With A and C unprotected and B protected, A is cut
      // out while Prev is still the head, Prev then becomes B, and C is cut out behind it: head,
      // B, tail.
      Prev = Node;
    }
    Node = Next;
  }
  return 0;
}

// Finds the utag even when it is protected, which is what allows the protection to be lifted
// again.
static INT32 SetUtagProtection(INT32 SpaceId, CONST CHAR8 *Name, BOOLEAN Protect) {
  INT32 Result;
  UtagSpace *Space = LoadedSpace(SpaceId, &Result);
  UtagNode *Node = Space == NULL ? NULL : Lookup(Space, Name);
  if (Node == NULL) {
    return UTAG_RESULT_NOT_FOUND;
  }
  if (Protect) {
    Node->Flags |= UTAG_FLAG_PROTECTED;
  } else {
    Node->Flags &= ~(UINT32)UTAG_FLAG_PROTECTED;
  }
  return 0;
}

INT32 ProtectUtag(INT32 SpaceId, CONST CHAR8 *Name) { return SetUtagProtection(SpaceId, Name, TRUE); }
INT32 UnprotectUtag(INT32 SpaceId, CONST CHAR8 *Name) { return SetUtagProtection(SpaceId, Name, FALSE); }

BOOLEAN IsUtagProtected(INT32 SpaceId, CONST CHAR8 *Name) {
  INT32 Result;
  UtagSpace *Space = LoadedSpace(SpaceId, &Result);
  UtagNode *Node = Space == NULL ? NULL : Lookup(Space, Name);
  return Node != NULL && (Node->Flags & UTAG_FLAG_PROTECTED) != 0;
}

// Changes held only in memory are lost. The space is detached from its old list before that list
// is released, so nothing reaches the old nodes through it, and the load starts from an unloaded
// state.
INT32 ReloadUtags(INT32 SpaceId) {
  UtagSpace *Space = get_utags(SpaceId);
  if (Space == NULL) {
    return UTAG_RESULT_FAILED;
  }
  UtagNode *Head = Space->Head;
  Space->Head = NULL;
  Space->LastFound = NULL;
  Space->Source = UtagSourceNone;
  ReleaseUtagList(Space, Head);
  return load_utag_space(SpaceId);
}

INT32 ForEachUtag(INT32 SpaceId, UtagVisitFn Callback, VOID *Context) {
  if (Callback == NULL) {
    return UTAG_RESULT_FAILED;
  }
  INT32 Result;
  UtagSpace *Space = LoadedSpace(SpaceId, &Result);
  if (Space == NULL) {
    return UTAG_RESULT_FAILED;
  }
  // A callback may delete utags (its own included) or reload the space: nodes taken out meanwhile stay
  // allocated until the walk ends, and a node taken out is stepped over.
  Space->Walks++;
  Result = 0;
  // If a callback reloads the space, the walk goes on along the old list, whose nodes are now all
  // marked Released. It runs to the old tail without further callbacks and does not visit the new
  // list.
  for (UtagNode *Node = Space->Head->Next; Node != NULL && Node->Next != NULL; Node = Node->Next) {
    if (!CellOf(Node)->Released && Callback((UINT32)SpaceId, Node, Context) != 0) {
      Result = UTAG_RESULT_STOPPED;
      break;
    }
  }
  EndWalk(Space);
  return Result;
}

// ---------------------------------------------------------------------------------------------------------
// Strings.

static VOID AppendLimited(CHAR8 *Name, CONST CHAR8 *Text, UINTN Max) {
  UINTN Length = AsciiStrLen(Name);
  for (; *Text != '\0' && Length < Max; Text++) {
    Name[Length++] = *Text;
  }
  Name[Length] = '\0';
}

// The name a string operation works with: the caller's, truncated, and with ":str" added to an untyped name
// when asked. Answers its type.
static UINT32 StringWorkName(CONST CHAR8 *Name, BOOLEAN AddSuffix, CHAR8 *Work) {
  CopyUtagName(Work, Name);
  // A long name may get only part of the suffix. With UTAG_NAME_MAX - 5 characters ":str" just
  // fits; with UTAG_NAME_MAX - 3 only ":s" does, which makes the type invalid, and the callers
  // refuse it.
  if (AddSuffix && UtagTypeOfName(Work) == UTAG_TYPE_RAW) {
    AppendLimited(Work, ":", UTAG_STRING_NAME_MAX);
    AppendLimited(Work, "str", UTAG_STRING_NAME_MAX);
  }
  return UtagTypeOfName(Work);
}

UINTN SetUtagString(INT32 SpaceId, CONST CHAR8 *Name, CONST CHAR8 *Text) {
  if (Name == NULL || Text == NULL) {
    return 0;
  }
  CHAR8 Work[UTAG_NAME_SIZE];
  // Only config names get the ":str" suffix; an untyped hw name is stored as given and stays raw.
  if (StringWorkName(Name, SpaceId == UTAG_SPACE_CONFIG, Work) == UTAG_TYPE_INVALID) {
    UTAG_LOG(DEBUG_ERROR, "Error: not a string type: %a\n", "<invalid>");
    return 0;
  }
  // Looking one character past the limit is enough to tell "exactly full" from "too long": 1023
  // characters pass and are stored as 1024 bytes with the NUL, while a count of 1024 is refused.
  UINTN Length = BoundedLength(Text, UTAG_STRING_MAX + 1);
  if (Length > UTAG_STRING_MAX) {
    UTAG_LOG(DEBUG_ERROR, "Error: string too long\n");
    return 0;
  }
  return SetUtag(SpaceId, Work, Text, Length + 1);
}

// Returns Buffer, or NULL on failure. The value is copied before the last checks, so Buffer may
// have been overwritten even when the result is NULL.
CHAR8 *GetUtagString(INT32 SpaceId, CONST CHAR8 *Name, CHAR8 *Buffer, UINTN Length) {
  if (Name == NULL || Buffer == NULL || Length == 0) {
    return NULL;
  }
  UINT32 Type = GetUtagType(SpaceId, Name);
  if (Type != UTAG_TYPE_RAW && Type != UTAG_TYPE_STR) {
    return NULL;
  }
  INT32 Result;
  UtagSpace *Space = LoadedSpace(SpaceId, &Result);
  UtagNode *Node = Space == NULL ? NULL : Lookup(Space, Name);
  if (Node == NULL || Node->Size == 0 || Node->Payload == NULL) {
    return NULL;
  }
  UINTN Size = Node->Size;
  if (Size > Length) {
    UTAG_LOG(DEBUG_ERROR, "!!! Cannot get utag %a: payload overflow\n", Name);
    return NULL;
  }
  CopyMem(Buffer, Node->Payload, Size);
  // A payload stored without a NUL gets one if there is room. The three bytes "abc" need a Length
  // of 4; with a Length of 3 the call fails instead of returning unterminated text.
  if (Buffer[Size - 1] != '\0') {
    if (Size == Length) {
      return NULL;
    }
    Buffer[Size] = '\0';
  }
  CHAR8 Work[UTAG_NAME_SIZE];
  // The validator is given the typed name even if the caller left the suffix out, as it is when
  // SetUtagString stores a config value.
  if (StringWorkName(Name, TRUE, Work) == UTAG_TYPE_INVALID) {
    UTAG_LOG(DEBUG_ERROR, "Error: not a string type: %a\n", "<invalid>");
    return NULL;
  }
  // The validator works on the caller's own copy of the value, which it receives anyway.
  if (!ValidateOwned(Space, Work, Buffer, Size)) {
    UTAG_LOG(DEBUG_ERROR, "!!! utag_validation FAIL for %a:%a\n", Name, Buffer);
    return NULL;
  }
  return Buffer;
}

// The printed form into the caller's buffer; fails when it does not fit.
static INT32 PutFormatted(CHAR8 *Buffer, UINTN Length, CONST CHAR8 *Format, UINT64 Value) {
  CHAR8 Text[64];
  UINTN Printed = AsciiSPrint(Text, sizeof(Text), Format, Value);
  // Equality fails as well, because the NUL needs a byte: 255 printed with "0x%lx" takes four
  // characters, so Length must be at least 5.
  if (Printed >= Length) {
    return UTAG_FORMAT_FAILED;
  }
  CopyMem(Buffer, Text, Printed + 1);
  return UTAG_FORMAT_OK;
}

INT32 FormatUtagValue(INT32 SpaceId, CONST CHAR8 *Name, CHAR8 *Buffer, UINTN Length) {
  UtagSpace *Space = get_utags(SpaceId);
  if (Space == NULL || Name == NULL || Buffer == NULL) {
    return UTAG_FORMAT_FAILED;
  }
  // Does not use FindDescriptor, which stops at the oldest entry of the name even if that one has
  // no Format. A formatter found here answers before the space is loaded, so it can also answer
  // for a utag that is not stored.
  for (LIST_ENTRY *Link = Space->Descriptors.ForwardLink; Link != &Space->Descriptors; Link = Link->ForwardLink) {
    UtagDescriptor *D = &DescriptorEntryOf(Link)->Public;
    if (D->Format != NULL && UtagNamesMatch(D->Name, Name)) {
      return D->Format(Name, Buffer, Length, D->Context);
    }
  }
  INT32 Result;
  Space = LoadedSpace(SpaceId, &Result);
  UtagNode *Node = Space == NULL ? NULL : Lookup(Space, Name);
  if (Node == NULL) {
    return UTAG_FORMAT_NOT_FOUND;
  }
  CONST UINT8 *Payload = (CONST UINT8 *)Node->Payload;
  switch (UtagTypeOfName(Node->Name)) {
    case UTAG_TYPE_RAW:
      // Raw values of the hw space are shown as text; in the config space only their size is
      // reported.
      if (SpaceId == UTAG_SPACE_HW) {
        return GetUtagString(SpaceId, Name, Buffer, Length) != NULL ? UTAG_FORMAT_OK : UTAG_FORMAT_FAILED;
      }
      return PutFormatted(Buffer, Length, "%d bytes of raw data", Node->Size);
    case UTAG_TYPE_BOOL: {
      if (Node->Size != 1 || Length == 0) {
        return UTAG_FORMAT_FAILED;
      }
      CONST CHAR8 *Text = Payload[0] != 0 ? "true" : "false";
      // Unlike the numbers, this text is cut to fit instead of failing: a Length of 3 gives "tr".
      UINTN Copied = MIN(AsciiStrLen(Text), Length - 1);
      CopyMem(Buffer, Text, Copied);
      Buffer[Copied] = '\0';
      return UTAG_FORMAT_OK;
    }
    case UTAG_TYPE_STR:
      return GetUtagString(SpaceId, Name, Buffer, Length) != NULL ? UTAG_FORMAT_OK : UTAG_FORMAT_FAILED;
    case UTAG_TYPE_CHAR:
      if (Length < 2 || Node->Size != 1) {
        return UTAG_FORMAT_FAILED;
      }
      Buffer[0] = (CHAR8)Payload[0];
      Buffer[1] = '\0';
      return UTAG_FORMAT_OK;
    case UTAG_TYPE_LONG:
    case UTAG_TYPE_ULONG:
    case UTAG_TYPE_LLONG:
    case UTAG_TYPE_ULLONG: {
      static CONST CHAR8 *CONST Formats[] = {"%ld", "0x%lx", "%lld", "0x%llx"};
      if (Node->Size != 8) {
        return UTAG_FORMAT_FAILED;
      }
      UINT64 Value = ReadUnaligned64((CONST UINT64 *)Payload);
      // The index relies on the four types having consecutive values in the order of Formats:
      // UTAG_TYPE_LONG takes entry 0, "%ld", and UTAG_TYPE_ULONG entry 1, "0x%lx".
      return PutFormatted(Buffer, Length, Formats[UtagTypeOfName(Node->Name) - UTAG_TYPE_LONG], Value);
    }
    default:
      return UTAG_FORMAT_FAILED;
  }
}

// ---------------------------------------------------------------------------------------------------------
// Dictionary and notifications.

INT32 RegisterUtagDescriptor(INT32 SpaceId, CONST CHAR8 *Name, CONST CHAR8 *Description, UtagValidateFn Validate,
                             UtagFormatFn Format, VOID *Context) {
  UtagSpace *Space = get_utags(SpaceId);
  if (Space == NULL || Name == NULL) {
    return UTAG_RESULT_FAILED;
  }
  UtagDescriptorEntry *Entry = (UtagDescriptorEntry *)AllocateZeroPool(sizeof(*Entry));
  if (Entry == NULL) {
    UTAG_LOG(DEBUG_ERROR, "ERROR: out of memory!\n");
    return UTAG_RESULT_NO_MEMORY;
  }
  CopyUtagName(Entry->Public.Name, Name);
  if (Description != NULL) {
    // The entry comes from zeroed pool, so stopping one character short of the field leaves the
    // description terminated.
    UINTN Length = BoundedLength(Description, UTAG_DESCRIPTION_SIZE - 1);
    CopyMem(Entry->Public.Description, Description, Length);
  }
  Entry->Public.Validate = Validate;
  Entry->Public.Format = Format;
  Entry->Public.Context = Context;
  // A second descriptor of the same name is accepted but goes to the end, so FindDescriptor keeps
  // answering with the first until that one is unregistered.
  InsertTailList(&Space->Descriptors, &Entry->Link);
  return 0;
}

INT32 UnregisterUtagDescriptor(INT32 SpaceId, CONST CHAR8 *Name) {
  UtagSpace *Space = get_utags(SpaceId);
  // Removes one entry per call, the oldest of that name. A later duplicate then takes over its
  // validation and description.
  UtagDescriptorEntry *Entry = Space == NULL ? NULL : FindDescriptor(Space, Name);
  if (Entry == NULL) {
    return UTAG_RESULT_FAILED;
  }
  // Kept allocated: descriptor pointers handed out earlier stay readable.
  RemoveEntryList(&Entry->Link);
  return 0;
}

BOOLEAN HasUtagDescriptor(INT32 SpaceId, CONST CHAR8 *Name) {
  UtagSpace *Space = get_utags(SpaceId);
  return Space != NULL && FindDescriptor(Space, Name) != NULL;
}

CONST CHAR8 *GetUtagDescription(INT32 SpaceId, CONST CHAR8 *Name) {
  UtagSpace *Space = get_utags(SpaceId);
  UtagDescriptorEntry *Entry = Space == NULL ? NULL : FindDescriptor(Space, Name);
  return Entry == NULL ? NULL : Entry->Public.Description;
}

INT32 ForEachUtagDescriptor(INT32 SpaceId, UtagDescriptorVisitFn Callback, VOID *Context) {
  UtagSpace *Space = get_utags(SpaceId);
  if (Space == NULL || Callback == NULL) {
    return UTAG_RESULT_FAILED;
  }
  // Unregistered descriptors stay allocated with their links, so the walk can step on from one.
  for (LIST_ENTRY *Link = Space->Descriptors.ForwardLink; Link != &Space->Descriptors; Link = Link->ForwardLink) {
    if (Callback((UINT32)SpaceId, &DescriptorEntryOf(Link)->Public, Context) != 0) {
      return UTAG_RESULT_STOPPED;
    }
  }
  return 0;
}

// Registering the same callback twice makes it run twice per change. The space need not be loaded,
// since the entry hangs on the space and not on its list, and for the same reason it survives
// ReloadUtags.
INT32 RegisterUtagNotify(INT32 SpaceId, CONST CHAR8 *Name, UtagNotifyFn Callback, VOID *Context) {
  UtagSpace *Space = get_utags(SpaceId);
  if (Space == NULL || Callback == NULL) {
    return UTAG_RESULT_FAILED;
  }
  UtagNotifyEntry *Entry = (UtagNotifyEntry *)AllocateZeroPool(sizeof(*Entry));
  if (Entry == NULL) {
    UTAG_LOG(DEBUG_ERROR, "ERROR: out of memory!\n");
    return UTAG_RESULT_NO_MEMORY;
  }
  CopyUtagName(Entry->Name, Name);
  Entry->Callback = Callback;
  Entry->Context = Context;
  InsertTailList(&Space->Notifications, &Entry->Link);
  return 0;
}
