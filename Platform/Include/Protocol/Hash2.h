// Hash 2 protocol: one-shot and incremental digests by algorithm GUID, and its service binding GUID.
#pragma once
#include <Uefi/UefiBaseType.h>

// Computes message digests with an algorithm chosen by GUID. A caller uses the service binding to
// create its own child instance, then either hashes a whole message with Hash or feeds it in
// pieces through HashInit, HashUpdate and HashFinal. The incremental state belongs to the
// instance, which is why users should not share one, and results go into a caller-supplied union
// large enough for each listed digest.
#define EFI_HASH2_SERVICE_BINDING_PROTOCOL_GUID \
  {0xDA836F8D, 0x217F, 0x4CA0, {0x99, 0xC2, 0x1C, 0xA4, 0xE1, 0x60, 0x77, 0xEA}}
#define EFI_HASH2_PROTOCOL_GUID \
  {0x55B1D734, 0xC5E1, 0x49DB, {0x96, 0x47, 0xB1, 0x6A, 0xFB, 0x0E, 0x30, 0x5B}}

// Algorithm GUIDs; each call pads the message as its algorithm defines.
#define EFI_HASH_ALGORITHM_SHA1_GUID \
  {0x2AE9D80F, 0x3FB2, 0x4095, {0xB7, 0xB1, 0xE9, 0x31, 0x57, 0xB9, 0x46, 0xB6}}
#define EFI_HASH_ALGORITHM_SHA256_GUID \
  {0x51AA59DE, 0xFDF2, 0x4EA3, {0xBC, 0x63, 0x87, 0x5F, 0xB7, 0x84, 0x2E, 0xE9}}
#define EFI_HASH_ALGORITHM_SHA384_GUID \
  {0xEFA96432, 0xDE33, 0x4DD2, {0xAE, 0xE6, 0x32, 0x8C, 0x33, 0xDF, 0x77, 0x7A}}
#define EFI_HASH_ALGORITHM_SHA512_GUID \
  {0xCAA4381E, 0x750C, 0x4770, {0xB8, 0x70, 0x7A, 0x23, 0xB4, 0xE4, 0x21, 0x30}}

// Array sizes are digest lengths in bytes: SHA-256 yields 256 bits, hence 32. MD5 and SHA-224 have
// output types here although no algorithm GUID for them is defined above.
typedef UINT8 EFI_MD5_HASH2[16];
typedef UINT8 EFI_SHA1_HASH2[20];
typedef UINT8 EFI_SHA224_HASH2[28];
typedef UINT8 EFI_SHA256_HASH2[32];
typedef UINT8 EFI_SHA384_HASH2[48];
typedef UINT8 EFI_SHA512_HASH2[64];

// All members start at offset 0, so the algorithm used decides which one is valid. After SHA-256
// only the first 32 of the 64 bytes are digest; comparing or copying the full union would include
// unrelated bytes.
typedef union {
  EFI_MD5_HASH2 Md5Hash;
  EFI_SHA1_HASH2 Sha1Hash;
  EFI_SHA224_HASH2 Sha224Hash;
  EFI_SHA256_HASH2 Sha256Hash;
  EFI_SHA384_HASH2 Sha384Hash;
  EFI_SHA512_HASH2 Sha512Hash;
} EFI_HASH2_OUTPUT;

static_assert(sizeof(EFI_HASH2_OUTPUT) == 64, "hash output layout");

struct EFI_HASH2_PROTOCOL;

// Reports the digest length in bytes for an algorithm, such as 48 for SHA-384, which tells generic
// code how much of the output union to use.
typedef EFI_STATUS(EFIAPI *EFI_HASH2_GET_HASH_SIZE)(CONST struct EFI_HASH2_PROTOCOL *This,
                                                    CONST EFI_GUID *HashAlgorithm, UINTN *HashSize);
typedef EFI_STATUS(EFIAPI *EFI_HASH2_HASH)(CONST struct EFI_HASH2_PROTOCOL *This, CONST EFI_GUID *HashAlgorithm,
                                           CONST UINT8 *Message, UINTN MessageSize, EFI_HASH2_OUTPUT *Hash);
// HashInit, any number of HashUpdate calls, then HashFinal; one such sequence at a time per instance.
typedef EFI_STATUS(EFIAPI *EFI_HASH2_HASH_INIT)(CONST struct EFI_HASH2_PROTOCOL *This,
                                                CONST EFI_GUID *HashAlgorithm);
// Pieces must arrive in message order. Where the message is split does not matter: "ab" then "c"
// gives the same digest as "abc". The algorithm is not passed again because HashInit fixed it.
typedef EFI_STATUS(EFIAPI *EFI_HASH2_HASH_UPDATE)(CONST struct EFI_HASH2_PROTOCOL *This, CONST UINT8 *Message,
                                                  UINTN MessageSize);
typedef EFI_STATUS(EFIAPI *EFI_HASH2_HASH_FINAL)(CONST struct EFI_HASH2_PROTOCOL *This, EFI_HASH2_OUTPUT *Hash);

typedef struct EFI_HASH2_PROTOCOL {
  EFI_HASH2_GET_HASH_SIZE GetHashSize;
  EFI_HASH2_HASH Hash;
  EFI_HASH2_HASH_INIT HashInit;
  EFI_HASH2_HASH_UPDATE HashUpdate;
  EFI_HASH2_HASH_FINAL HashFinal;
} EFI_HASH2_PROTOCOL;

// Four 8-byte pointers precede HashFinal, which puts it at 32.
static_assert(offsetof(EFI_HASH2_PROTOCOL, HashFinal) == 32, "hash 2 table layout");
static_assert(sizeof(EFI_HASH2_PROTOCOL) == 40, "hash 2 table layout");

inline constinit EFI_GUID gEfiHash2ServiceBindingProtocolGuid = EFI_HASH2_SERVICE_BINDING_PROTOCOL_GUID;
inline constinit EFI_GUID gEfiHash2ProtocolGuid = EFI_HASH2_PROTOCOL_GUID;
inline constinit EFI_GUID gEfiHashAlgorithmSha1Guid = EFI_HASH_ALGORITHM_SHA1_GUID;
inline constinit EFI_GUID gEfiHashAlgorithmSha256Guid = EFI_HASH_ALGORITHM_SHA256_GUID;
inline constinit EFI_GUID gEfiHashAlgorithmSha384Guid = EFI_HASH_ALGORITHM_SHA384_GUID;
inline constinit EFI_GUID gEfiHashAlgorithmSha512Guid = EFI_HASH_ALGORITHM_SHA512_GUID;
