// Md5: the partition driver's own MD5 (RFC 1321) and the digest text it hands to callers.
//
// A digest is computed with Md5Init, any number of Md5Update calls and one Md5Final. The text form
// lives in one static 33-byte buffer shared by every caller: Md5Final writes the 16-byte digest into
// its start (Md5DigestBuffer), then Md5DigestText expands those bytes in place into 32 upper-case
// hexadecimal digits and a NUL and returns the buffer. Every conversion overwrites the previous text,
// so a caller copies it before the next digest.
#pragma once
#include <Uefi/UefiBaseType.h>

#define MD5_BLOCK_SIZE 64
#define MD5_DIGEST_SIZE 16
#define MD5_DIGEST_TEXT_SIZE (2 * MD5_DIGEST_SIZE + 1)

typedef struct {
  UINT32 Count[2];                // the message length in bits so far, low word first
  UINT32 State[4];                // the chaining values A, B, C, D
  UINT8 Buffer[MD5_BLOCK_SIZE];   // the pending partial block
} Md5Context;

static_assert(sizeof(Md5Context) == 88, "Md5Context layout");
static_assert(__builtin_offsetof(Md5Context, Count) == 0, "Md5Context layout");
static_assert(__builtin_offsetof(Md5Context, State) == 8, "Md5Context layout");
static_assert(__builtin_offsetof(Md5Context, Buffer) == 24, "Md5Context layout");

// Starts a digest: bit count zero, State the RFC 1321 initial values.
VOID Md5Init(Md5Context *Context);

// Adds Length bytes of Data to the message. A Length of 0 or below does nothing and Data is not read.
// Whole blocks are transformed straight from Data when it is 4-byte aligned and through an aligned
// local copy when it is not; what is left over waits in Context->Buffer.
VOID Md5Update(Md5Context *Context, CONST VOID *Data, INT32 Length);

// The RFC 1321 block function: folds one 64-byte block (4-byte aligned) into State.
VOID Md5Transform(UINT32 State[4], CONST UINT8 Block[MD5_BLOCK_SIZE]);

// Pads the message (0x80, zeros up to 56 modulo 64, the bit count before padding, little-endian),
// writes the four State words little-endian into Digest and clears the context. Digest may be
// Md5DigestBuffer().
VOID Md5Final(Md5Context *Context, UINT8 Digest[MD5_DIGEST_SIZE]);

// The start of the shared digest-text buffer (MD5_DIGEST_TEXT_SIZE bytes), where a digest is written
// before it is turned into text.
UINT8 *Md5DigestBuffer(VOID);

// Expands the 16 digest bytes at the start of the shared buffer in place, from the last byte
// backwards, into 32 upper-case hexadecimal digits (high nibble first, bytes in digest order) and a
// NUL, and returns the buffer.
CHAR8 *Md5DigestText(VOID);
