/*
 * Wraps the platform's Hash2 protocol into SHA-256 digests and adds small GUID helpers.
 * HashLibInit opens a digest, HashLibUpdate feeds it, and HashLibFinal closes it and copies the
 * result out; Sha256Digest runs that whole sequence for one buffer. The protocol pointer,
 * algorithm and digest size are file statics, so only one digest can run at a time and an init
 * must succeed before data is fed.
 */
#include "HashLib.h"

#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>
#include <Library/PrintLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/Uptime.h>
#include <Protocol/Hash2.h>

// Located at the first init and then kept; while it is NULL, HashLibUpdate and HashLibFinal refuse
// to run.
static EFI_HASH2_PROTOCOL *mHash2;
static UINT8 mAlgorithm;
static UINTN mHashSize;

// The do/while wrapper makes the two prints one statement, so the macro also works under an if
// without braces.
#define HASH_ERROR(...)                                                      \
  do {                                                                       \
    DEBUG((DEBUG_ERROR, "[%8u] ", static_cast<UINT32>(BootTimeMs())));       \
    DEBUG((DEBUG_ERROR, __VA_ARGS__));                                       \
  } while (0)

BOOLEAN HashLibInit(UINT32 Algorithm) {
  if (Algorithm != HASH_LIB_SHA256) {
    DEBUG((DEBUG_INFO, "[%8u] ", static_cast<UINT32>(BootTimeMs())));
    DEBUG((DEBUG_INFO, "unsupported hash algo %d\n", Algorithm));
    return FALSE;
  }
  mAlgorithm = HASH_LIB_SHA256;
  if (mHash2 == NULL) {
    EFI_STATUS Status = gBS->LocateProtocol(&gEfiHash2ProtocolGuid, NULL, reinterpret_cast<VOID **>(&mHash2));
    if (EFI_ERROR(Status) || mHash2 == NULL) {
      // Clearing the pointer keeps the NULL guards elsewhere valid and lets the next init repeat
      // the lookup.
      mHash2 = NULL;
      HASH_ERROR("LocateProtocol gEfiHash2ProtocolGuid unsuccessful! status: %d\n", static_cast<INT32>(Status));
      return FALSE;
    }
  }
  EFI_STATUS Status = mHash2->HashInit(mHash2, &gEfiHashAlgorithmSha256Guid);
  if (Status == EFI_ALREADY_STARTED) {
    // A digest that an earlier failure left open: end it and start again.
    EFI_HASH2_OUTPUT Stale;
    mHash2->HashFinal(mHash2, &Stale);
    Status = mHash2->HashInit(mHash2, &gEfiHashAlgorithmSha256Guid);
  }
  if (EFI_ERROR(Status)) {
    HASH_ERROR("HashInit unsuccessful! status: %d\n", static_cast<INT32>(Status));
    return FALSE;
  }
  Status = mHash2->GetHashSize(mHash2, &gEfiHashAlgorithmSha256Guid, &mHashSize);
  if (EFI_ERROR(Status)) {
    HASH_ERROR("GetHashSize unsuccessful! status: %d\n", static_cast<INT32>(Status));
    // Close the digest just opened: left open, it would refuse every later init.
    EFI_HASH2_OUTPUT Scratch;
    mHash2->HashFinal(mHash2, &Scratch);
    return FALSE;
  }
  return TRUE;
}

BOOLEAN HashLibUpdate(VOID *Data, UINT32 Length) {
  if (Data == NULL) {
    HASH_ERROR("Wrong argument\n");
    return FALSE;
  }
  if (mHash2 == NULL) {
    HASH_ERROR("Hash lib not initialized\n");
    return FALSE;
  }
  EFI_STATUS Status = mHash2->HashUpdate(mHash2, static_cast<CONST UINT8 *>(Data), Length);
  if (EFI_ERROR(Status)) {
    HASH_ERROR("HashUpdate unsuccessful! status: %d\n", static_cast<INT32>(Status));
    return FALSE;
  }
  return TRUE;
}

// The digest goes into a local record first, so Digest is untouched on every failure. The size
// checks follow the protocol call, so a buffer that is too small still ends the running digest.
BOOLEAN HashLibFinal(VOID *Digest, UINT32 DigestSize) {
  if (Digest == NULL) {
    HASH_ERROR("Wrong argument\n");
    return FALSE;
  }
  if (mHash2 == NULL) {
    HASH_ERROR("Hash lib not initialized\n");
    return FALSE;
  }
  EFI_HASH2_OUTPUT Output;
  ZeroMem(&Output, sizeof(Output));
  EFI_STATUS Status = mHash2->HashFinal(mHash2, &Output);
  if (EFI_ERROR(Status)) {
    HASH_ERROR("HashFinal unsuccessful! status = %d\n", static_cast<INT32>(Status));
    return FALSE;
  }
  // A size beyond the output record cannot be copied from it either.
  if (mHashSize > DigestSize || mHashSize > sizeof(Output)) {
    HASH_ERROR("buffer size not enough\n");
    return FALSE;
  }
  if (mAlgorithm != HASH_LIB_SHA256) {
    HASH_ERROR("unsupported hash algo %d\n", mAlgorithm);
    return FALSE;
  }
  CopyMem(Digest, &Output, mHashSize);
  return TRUE;
}

UINTN HashLibSize(VOID) { return mHashSize; }

BOOLEAN Sha256Digest(CONST VOID *Data, UINT32 Length, UINT8 *Digest) {
  ZeroMem(Digest, SHA256_DIGEST_SIZE);
  if (!HashLibInit(HASH_LIB_SHA256)) return FALSE;
  BOOLEAN Ok = HashLibUpdate(const_cast<VOID *>(Data), Length);
  // Final also closes the digest in the protocol after a failed update.
  UINT8 Result[SHA256_DIGEST_SIZE];
  ZeroMem(Result, sizeof(Result));
  // HashLibFinal stands left of && so that it runs even when Ok is already FALSE; swapped,
  // short-circuiting would skip it.
  Ok = HashLibFinal(Result, sizeof(Result)) && Ok;
  // HashLibFinal accepts a digest shorter than the buffer, which would leave zeros at the end of
  // Result, so the exact size is checked here.
  if (!Ok || HashLibSize() != SHA256_DIGEST_SIZE) return FALSE;
  CopyMem(Digest, Result, SHA256_DIGEST_SIZE);
  return TRUE;
}

// A NULL on either side gives FALSE, even when both are NULL.
BOOLEAN GuidEqual(CONST EFI_GUID *A, CONST EFI_GUID *B) {
  return A != NULL && B != NULL && CompareMem(A, B, sizeof(EFI_GUID)) == 0;
}

BOOLEAN IsInactiveSlotGuid(CONST EFI_GUID *Guid) {
  static CONST EFI_GUID InactiveSlot = {0x77036CD4, 0x03D5, 0x42BB, {0x8E, 0xD1, 0x37, 0xE5, 0xA8, 0x8B, 0xAA, 0x34}};
  return GuidEqual(Guid, &InactiveSlot);
}

// The 37 bytes are 32 hex digits, 4 hyphens and the NUL. Data1 to Data3 print as numbers, so on a
// little-endian machine the memory bytes D4 6C 03 77 appear as 77036CD4.
CHAR8 *GuidToText(CONST EFI_GUID *Guid, CHAR8 *Buffer, INT32 Length) {
  if (Guid == NULL || Buffer == NULL || Length < 37) return NULL;
  AsciiSPrint(Buffer, static_cast<UINTN>(Length), "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", Guid->Data1,
              Guid->Data2, Guid->Data3, Guid->Data4[0], Guid->Data4[1], Guid->Data4[2], Guid->Data4[3],
              Guid->Data4[4], Guid->Data4[5], Guid->Data4[6], Guid->Data4[7]);
  return Buffer;
}
