// MD5 as RFC 1321 defines it, with the shared digest-text buffer of the partition driver.
#include "Md5.h"

namespace {

// The digest text shared by every caller: the digest bytes first, then the text over them.
UINT8 mDigestText[MD5_DIGEST_TEXT_SIZE];

CONST UINT8 mPadding[MD5_BLOCK_SIZE] = {0x80};

CONST CHAR8 mHexDigits[] = "0123456789ABCDEF";

// Little-endian word access; the compiler turns these into single loads and stores on the targets.
inline UINT32 LoadLe32(CONST UINT8 *Bytes) {
  return (UINT32)Bytes[0] | ((UINT32)Bytes[1] << 8) | ((UINT32)Bytes[2] << 16) | ((UINT32)Bytes[3] << 24);
}

inline VOID StoreLe32(UINT8 *Bytes, UINT32 Value) {
  Bytes[0] = (UINT8)Value;
  Bytes[1] = (UINT8)(Value >> 8);
  Bytes[2] = (UINT8)(Value >> 16);
  Bytes[3] = (UINT8)(Value >> 24);
}

inline UINT32 RotateLeft(UINT32 Value, unsigned Shift) { return (Value << Shift) | (Value >> (32 - Shift)); }

}  // namespace

VOID Md5Init(Md5Context *Context) {
  Context->Count[0] = 0;
  Context->Count[1] = 0;
  Context->State[0] = 0x67452301;
  Context->State[1] = 0xEFCDAB89;
  Context->State[2] = 0x98BADCFE;
  Context->State[3] = 0x10325476;
}

// The round functions, written with as few operations on the critical path as they allow: F as a
// selection (d ^ (b & (c ^ d))), H as a parity, I as RFC 1321 gives it; G is folded into its step.
#define MD5_F(b, c, d) ((d) ^ ((b) & ((c) ^ (d))))
#define MD5_H(b, c, d) ((b) ^ (c) ^ (d))
#define MD5_I(b, c, d) ((c) ^ ((b) | ~(d)))

#define MD5_STEP(f, a, b, c, d, k, s, t)                                \
  do {                                                                  \
    (a) += f((b), (c), (d)) + LoadLe32(Block + 4 * (k)) + (UINT32)(t); \
    (a) = RotateLeft((a), (s)) + (b);                                   \
  } while (0)

// Round 2 splits G into its two disjoint halves, (c & ~d) + (b & d): the half without b is added
// with the message word before b is known.
#define MD5_STEP_G(a, b, c, d, k, s, t)                                        \
  do {                                                                         \
    (a) += ((c) & ~(d)) + LoadLe32(Block + 4 * (k)) + (UINT32)(t);             \
    (a) += (b) & (d);                                                          \
    (a) = RotateLeft((a), (s)) + (b);                                          \
  } while (0)

VOID Md5Transform(UINT32 State[4], CONST UINT8 Block[MD5_BLOCK_SIZE]) {
  UINT32 A = State[0];
  UINT32 B = State[1];
  UINT32 C = State[2];
  UINT32 D = State[3];

  // Round 1
  MD5_STEP(MD5_F, A, B, C, D, 0, 7, 0xD76AA478);
  MD5_STEP(MD5_F, D, A, B, C, 1, 12, 0xE8C7B756);
  MD5_STEP(MD5_F, C, D, A, B, 2, 17, 0x242070DB);
  MD5_STEP(MD5_F, B, C, D, A, 3, 22, 0xC1BDCEEE);
  MD5_STEP(MD5_F, A, B, C, D, 4, 7, 0xF57C0FAF);
  MD5_STEP(MD5_F, D, A, B, C, 5, 12, 0x4787C62A);
  MD5_STEP(MD5_F, C, D, A, B, 6, 17, 0xA8304613);
  MD5_STEP(MD5_F, B, C, D, A, 7, 22, 0xFD469501);
  MD5_STEP(MD5_F, A, B, C, D, 8, 7, 0x698098D8);
  MD5_STEP(MD5_F, D, A, B, C, 9, 12, 0x8B44F7AF);
  MD5_STEP(MD5_F, C, D, A, B, 10, 17, 0xFFFF5BB1);
  MD5_STEP(MD5_F, B, C, D, A, 11, 22, 0x895CD7BE);
  MD5_STEP(MD5_F, A, B, C, D, 12, 7, 0x6B901122);
  MD5_STEP(MD5_F, D, A, B, C, 13, 12, 0xFD987193);
  MD5_STEP(MD5_F, C, D, A, B, 14, 17, 0xA679438E);
  MD5_STEP(MD5_F, B, C, D, A, 15, 22, 0x49B40821);

  // Round 2
  MD5_STEP_G(A, B, C, D, 1, 5, 0xF61E2562);
  MD5_STEP_G(D, A, B, C, 6, 9, 0xC040B340);
  MD5_STEP_G(C, D, A, B, 11, 14, 0x265E5A51);
  MD5_STEP_G(B, C, D, A, 0, 20, 0xE9B6C7AA);
  MD5_STEP_G(A, B, C, D, 5, 5, 0xD62F105D);
  MD5_STEP_G(D, A, B, C, 10, 9, 0x02441453);
  MD5_STEP_G(C, D, A, B, 15, 14, 0xD8A1E681);
  MD5_STEP_G(B, C, D, A, 4, 20, 0xE7D3FBC8);
  MD5_STEP_G(A, B, C, D, 9, 5, 0x21E1CDE6);
  MD5_STEP_G(D, A, B, C, 14, 9, 0xC33707D6);
  MD5_STEP_G(C, D, A, B, 3, 14, 0xF4D50D87);
  MD5_STEP_G(B, C, D, A, 8, 20, 0x455A14ED);
  MD5_STEP_G(A, B, C, D, 13, 5, 0xA9E3E905);
  MD5_STEP_G(D, A, B, C, 2, 9, 0xFCEFA3F8);
  MD5_STEP_G(C, D, A, B, 7, 14, 0x676F02D9);
  MD5_STEP_G(B, C, D, A, 12, 20, 0x8D2A4C8A);

  // Round 3
  MD5_STEP(MD5_H, A, B, C, D, 5, 4, 0xFFFA3942);
  MD5_STEP(MD5_H, D, A, B, C, 8, 11, 0x8771F681);
  MD5_STEP(MD5_H, C, D, A, B, 11, 16, 0x6D9D6122);
  MD5_STEP(MD5_H, B, C, D, A, 14, 23, 0xFDE5380C);
  MD5_STEP(MD5_H, A, B, C, D, 1, 4, 0xA4BEEA44);
  MD5_STEP(MD5_H, D, A, B, C, 4, 11, 0x4BDECFA9);
  MD5_STEP(MD5_H, C, D, A, B, 7, 16, 0xF6BB4B60);
  MD5_STEP(MD5_H, B, C, D, A, 10, 23, 0xBEBFBC70);
  MD5_STEP(MD5_H, A, B, C, D, 13, 4, 0x289B7EC6);
  MD5_STEP(MD5_H, D, A, B, C, 0, 11, 0xEAA127FA);
  MD5_STEP(MD5_H, C, D, A, B, 3, 16, 0xD4EF3085);
  MD5_STEP(MD5_H, B, C, D, A, 6, 23, 0x04881D05);
  MD5_STEP(MD5_H, A, B, C, D, 9, 4, 0xD9D4D039);
  MD5_STEP(MD5_H, D, A, B, C, 12, 11, 0xE6DB99E5);
  MD5_STEP(MD5_H, C, D, A, B, 15, 16, 0x1FA27CF8);
  MD5_STEP(MD5_H, B, C, D, A, 2, 23, 0xC4AC5665);

  // Round 4
  MD5_STEP(MD5_I, A, B, C, D, 0, 6, 0xF4292244);
  MD5_STEP(MD5_I, D, A, B, C, 7, 10, 0x432AFF97);
  MD5_STEP(MD5_I, C, D, A, B, 14, 15, 0xAB9423A7);
  MD5_STEP(MD5_I, B, C, D, A, 5, 21, 0xFC93A039);
  MD5_STEP(MD5_I, A, B, C, D, 12, 6, 0x655B59C3);
  MD5_STEP(MD5_I, D, A, B, C, 3, 10, 0x8F0CCC92);
  MD5_STEP(MD5_I, C, D, A, B, 10, 15, 0xFFEFF47D);
  MD5_STEP(MD5_I, B, C, D, A, 1, 21, 0x85845DD1);
  MD5_STEP(MD5_I, A, B, C, D, 8, 6, 0x6FA87E4F);
  MD5_STEP(MD5_I, D, A, B, C, 15, 10, 0xFE2CE6E0);
  MD5_STEP(MD5_I, C, D, A, B, 6, 15, 0xA3014314);
  MD5_STEP(MD5_I, B, C, D, A, 13, 21, 0x4E0811A1);
  MD5_STEP(MD5_I, A, B, C, D, 4, 6, 0xF7537E82);
  MD5_STEP(MD5_I, D, A, B, C, 11, 10, 0xBD3AF235);
  MD5_STEP(MD5_I, C, D, A, B, 2, 15, 0x2AD7D2BB);
  MD5_STEP(MD5_I, B, C, D, A, 9, 21, 0xEB86D391);

  State[0] += A;
  State[1] += B;
  State[2] += C;
  State[3] += D;
}

VOID Md5Update(Md5Context *Context, CONST VOID *Data, INT32 Length) {
  if (Length <= 0) {
    return;
  }
  CONST UINT8 *Input = (CONST UINT8 *)Data;
  UINT32 Bytes = (UINT32)Length;
  UINT32 Index = (Context->Count[0] >> 3) & (MD5_BLOCK_SIZE - 1);

  // The bit count: Length x 8 into the low word with its carry, the bits shifted out into the high word.
  UINT32 Bits = Bytes << 3;
  Context->Count[0] += Bits;
  if (Context->Count[0] < Bits) {
    Context->Count[1]++;
  }
  Context->Count[1] += Bytes >> 29;

  // Complete a pending partial block first; with none pending, blocks come straight from Data.
  UINT32 Used = 0;
  if (Index != 0) {
    UINT32 Room = MD5_BLOCK_SIZE - Index;
    if (Bytes < Room) {
      __builtin_memcpy(&Context->Buffer[Index], Input, Bytes);
      return;
    }
    __builtin_memcpy(&Context->Buffer[Index], Input, Room);
    Md5Transform(Context->State, Context->Buffer);
    Used = Room;
  }
  if (Bytes - Used >= MD5_BLOCK_SIZE) {
    if (((UINTN)(Input + Used) & 3) == 0) {
      for (; Bytes - Used >= MD5_BLOCK_SIZE; Used += MD5_BLOCK_SIZE) {
        Md5Transform(Context->State, Input + Used);
      }
    } else {
      UINT32 Aligned[MD5_BLOCK_SIZE / sizeof(UINT32)];
      for (; Bytes - Used >= MD5_BLOCK_SIZE; Used += MD5_BLOCK_SIZE) {
        __builtin_memcpy(Aligned, Input + Used, MD5_BLOCK_SIZE);
        Md5Transform(Context->State, (CONST UINT8 *)Aligned);
      }
    }
  }
  // The rest starts a new partial block.
  if (Bytes > Used) {
    __builtin_memcpy(Context->Buffer, Input + Used, Bytes - Used);
  }
}

VOID Md5Final(Md5Context *Context, UINT8 Digest[MD5_DIGEST_SIZE]) {
  UINT8 Bits[8];
  StoreLe32(&Bits[0], Context->Count[0]);
  StoreLe32(&Bits[4], Context->Count[1]);

  // 1 to 64 padding bytes bring the length to 56 modulo 64; the count taken above fills the block.
  UINT32 Index = (Context->Count[0] >> 3) & (MD5_BLOCK_SIZE - 1);
  UINT32 PadLength = (Index < 56) ? (56 - Index) : (120 - Index);
  Md5Update(Context, mPadding, (INT32)PadLength);
  Md5Update(Context, Bits, (INT32)sizeof(Bits));

  for (UINT32 Word = 0; Word < 4; Word++) {
    StoreLe32(&Digest[4 * Word], Context->State[Word]);
  }
  __builtin_memset(Context, 0, sizeof(*Context));
}

UINT8 *Md5DigestBuffer(VOID) { return mDigestText; }

CHAR8 *Md5DigestText(VOID) {
  // From the last byte backwards, so that no digest byte is overwritten before it was read: byte i
  // becomes the characters at 2i and 2i + 1, never below i.
  mDigestText[2 * MD5_DIGEST_SIZE] = '\0';
  for (INT32 Byte = MD5_DIGEST_SIZE - 1; Byte >= 0; Byte--) {
    UINT8 Value = mDigestText[Byte];
    mDigestText[2 * Byte + 1] = (UINT8)mHexDigits[Value & 0x0F];
    mDigestText[2 * Byte] = (UINT8)mHexDigits[Value >> 4];
  }
  return (CHAR8 *)mDigestText;
}
