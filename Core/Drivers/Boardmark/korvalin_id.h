// The hardware-ID straps: each of the two letters (product and hardware) is strapped on one GPIO, tied high, left
// open, tied low or wired to an RC network whose charge or discharge time selects the letter. korvalin_id_init
// decodes both pins once, at Boardmark's entry, and keeps the letters as stored ID words.
#pragma once
#include <Uefi.h>
#include <Protocol/TlmmGpio.h>

// GPIO configuration words of the decoder (the TLMM layout): the pin's number shifted left by 4, with a mode.
#define KORVALIN_GPIO_BASE(Gpio) (((UINT32)(Gpio) & TLMM_GPIO_NUMBER_MASK) << TLMM_GPIO_NUMBER_SHIFT)
#define KORVALIN_GPIO_DRIVE_LOW (TLMM_GPIO_OUTPUT | (7u << TLMM_GPIO_DRIVE_SHIFT) | TLMM_GPIO_OUTPUT_PRESET)
#define KORVALIN_GPIO_DRIVE_HIGH (KORVALIN_GPIO_DRIVE_LOW | TLMM_GPIO_OUTPUT_HIGH)
#define KORVALIN_GPIO_PULL_DOWN (TLMM_GPIO_PULL_DOWN << TLMM_GPIO_PULL_SHIFT)
#define KORVALIN_GPIO_PULL_UP (TLMM_GPIO_PULL_UP << TLMM_GPIO_PULL_SHIFT)
#define KORVALIN_GPIO_NO_PULL 0u

static_assert(KORVALIN_GPIO_DRIVE_LOW == 0x4E4000 && KORVALIN_GPIO_DRIVE_HIGH == 0x6E4000 &&
                  KORVALIN_GPIO_PULL_DOWN == 0x8000 && KORVALIN_GPIO_PULL_UP == 0x18000,
              "the decoder's configuration words");

// Stored ID word of a letter: the letter in the low byte, its complement (letter XOR 0xFF) in the high byte.
#define KORVALIN_ID_WORD(Letter) ((UINT16)(((UINT8)(Letter)) | ((UINT16)((UINT8)(Letter) ^ 0xFF) << 8)))
// What a pin that could not be decoded leaves: a word that fails its check, so it reads as no ID.
#define KORVALIN_ID_NONE ((UINT16)0)

// The stored ID words; both start as 'A', which is what remains when no GPIOs are configured.
extern UINT16 mKorvalinProductId;
extern UINT16 mKorvalinHardwareId;

// The TLMM GPIO protocol, located at the first GPIO step and kept; NULL when the lookup failed, which is not
// retried (mTlmmGpioLocated).
extern TLMM_GPIO_PROTOCOL *mTlmmGpio;
extern BOOLEAN mTlmmGpioLocated;

// The TLMM steps. Each fails without the protocol; a failure of the protocol itself prints its warning.
EFI_STATUS tlmm_gpio_config(UINT32 Config);
EFI_STATUS tlmm_gpio_in(UINT32 Config, UINT32 *Value);
EFI_STATUS tlmm_gpio_out(UINT32 Config, UINT32 Value);

// Decodes the strap on Gpio into a letter 'A' to 'P'. Failed GPIO steps print their error and decoding goes on
// (a failed read counts as low). *Failed (optional) is TRUE when any GPIO step of the decode failed.
CHAR8 decoder_decode(UINT32 Gpio);
CHAR8 decoder_decode_checked(UINT32 Gpio, BOOLEAN *Failed);

// Decodes the product pin, then the hardware pin, and stores both letters. A pin whose decode had a failed GPIO
// step is stored as no ID, with an error message: its letter is not known.
VOID korvalin_id_init(UINT32 ProductGpio, UINT32 HardwareGpio);

// The letter a stored ID word holds, 0 when the word fails its check or holds no letter 'A' to 'P'.
CHAR8 korvalin_id_letter(UINT16 Word);
CHAR8 GetProductId(VOID);
CHAR8 GetHardwareId(VOID);
