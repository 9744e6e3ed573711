// HashLib: SHA-256 digests through the platform's Hash2 protocol (one running digest per image), and the GUID
// helpers of the partition driver.
#pragma once
#include <Uefi.h>

#define HASH_LIB_SHA256 1
#define SHA256_DIGEST_SIZE 32

BOOLEAN HashLibInit(UINT32 Algorithm);
BOOLEAN HashLibUpdate(VOID *Data, UINT32 Length);
BOOLEAN HashLibFinal(VOID *Digest, UINT32 DigestSize);
// The digest size the protocol reported at the last successful HashLibInit (0 before).
UINTN HashLibSize(VOID);
// One whole SHA-256 digest of Length bytes into Digest (32 bytes, zeroed first); FALSE when any step failed or
// the protocol's digest is not 32 bytes long, and the digest then stays zero.
BOOLEAN Sha256Digest(CONST VOID *Data, UINT32 Length, UINT8 *Digest);

BOOLEAN GuidEqual(CONST EFI_GUID *A, CONST EFI_GUID *B);
BOOLEAN IsInactiveSlotGuid(CONST EFI_GUID *Guid);
// The registry text of a GUID (36 upper-case characters and a NUL); NULL when Length is below 37.
CHAR8 *GuidToText(CONST EFI_GUID *Guid, CHAR8 *Buffer, INT32 Length);
