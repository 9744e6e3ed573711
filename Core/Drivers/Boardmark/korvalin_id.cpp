// Decoding of the hardware-ID straps over the TLMM GPIO protocol.
#include "korvalin_id.h"

#include <Library/DebugLib.h>
#include <Library/TimerLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/Uptime.h>

#include <Protocol/HwId.h>

UINT16 mKorvalinProductId = KORVALIN_ID_WORD('A');
UINT16 mKorvalinHardwareId = KORVALIN_ID_WORD('A');

TLMM_GPIO_PROTOCOL *mTlmmGpio = NULL;
BOOLEAN mTlmmGpioLocated = FALSE;

static TLMM_GPIO_PROTOCOL *TlmmGpio(VOID) {
  if (!mTlmmGpioLocated) {
    mTlmmGpioLocated = TRUE;
    EFI_STATUS Status = gBS->LocateProtocol(&gTlmmGpioProtocolGuid, NULL, (VOID **)&mTlmmGpio);
    if (EFI_ERROR(Status) || mTlmmGpio == NULL) {
      mTlmmGpio = NULL;
      DEBUG((DEBUG_ERROR, "Locate TLMM protocol failed!\n"));
    }
  }
  return mTlmmGpio;
}

EFI_STATUS tlmm_gpio_config(UINT32 Config) {
  TLMM_GPIO_PROTOCOL *Tlmm = TlmmGpio();
  if (Tlmm == NULL) {
    return EFI_NOT_READY;
  }
  EFI_STATUS Status = Tlmm->ConfigGpio(Config, TLMM_GPIO_ENABLE);
  if (EFI_ERROR(Status)) {
    DEBUG((DEBUG_WARN, "Config TLMM gpio failed!\n"));
  }
  return Status;
}

EFI_STATUS tlmm_gpio_in(UINT32 Config, UINT32 *Value) {
  TLMM_GPIO_PROTOCOL *Tlmm = TlmmGpio();
  if (Tlmm == NULL) {
    return EFI_NOT_READY;
  }
  EFI_STATUS Status = Tlmm->GpioIn(Config, Value);
  if (EFI_ERROR(Status)) {
    DEBUG((DEBUG_WARN, "Gpio in Failed!\n"));
  }
  return Status;
}

EFI_STATUS tlmm_gpio_out(UINT32 Config, UINT32 Value) {
  TLMM_GPIO_PROTOCOL *Tlmm = TlmmGpio();
  if (Tlmm == NULL) {
    return EFI_NOT_READY;
  }
  EFI_STATUS Status = Tlmm->GpioOut(Config, Value);
  if (EFI_ERROR(Status)) {
    DEBUG((DEBUG_WARN, "Gpio out Failed!\n"));
  }
  return Status;
}

// One decode: the pin's base word and whether a GPIO step failed so far.
typedef struct {
  UINT32 Base;
  BOOLEAN Failed;
} Decode;

static VOID ReportStep(Decode *D, EFI_STATUS Status, UINT32 Line, CONST CHAR8 *Function) {
  if (EFI_ERROR(Status)) {
    D->Failed = TRUE;
    DEBUG((DEBUG_ERROR, "Err: line:%d %a() \n", Line, Function));
  }
}

#define DECODER_STEP(D, Call) ReportStep((D), (Call), __LINE__, "decoder_decode")

// The level of the pin (1 high, 0 low) under its input word; a failed read counts as low.
static UINT32 gpio_read_in(Decode *D, UINT32 Mode) {
  UINT32 Value = 0;
  ReportStep(D, tlmm_gpio_in(D->Base | Mode, &Value), __LINE__, "gpio_read_in");
  return Value;
}

static VOID Configure(Decode *D, UINT32 Mode) { DECODER_STEP(D, tlmm_gpio_config(D->Base | Mode)); }

static VOID DriveLow(Decode *D) {
  DECODER_STEP(D, tlmm_gpio_config(D->Base | KORVALIN_GPIO_DRIVE_LOW));
  DECODER_STEP(D, tlmm_gpio_out(D->Base | KORVALIN_GPIO_DRIVE_LOW, TLMM_GPIO_LOW));
}

static VOID DriveHigh(Decode *D) {
  DECODER_STEP(D, tlmm_gpio_config(D->Base | KORVALIN_GPIO_DRIVE_HIGH));
  DECODER_STEP(D, tlmm_gpio_out(D->Base | KORVALIN_GPIO_DRIVE_HIGH, TLMM_GPIO_HIGH));
}

// Configures the input word, waits and reads.
static UINT32 Sample(Decode *D, UINT32 Mode, UINTN WaitUs) {
  Configure(D, Mode);
  MicroSecondDelay(WaitUs);
  return gpio_read_in(D, Mode);
}

// Tied high, open, discharge timing (E-L, D) or charge timing (M-P, B). Waits are in microseconds; the waits of
// each timing run accumulate, so the pin is sampled 220, 920, 3320 and 12120 us after it was released or began
// to charge.
CHAR8 decoder_decode_checked(UINT32 Gpio, BOOLEAN *Failed) {
  static CONST UINTN kWaits[] = {220, 700, 2400, 8800};
  Decode D = {KORVALIN_GPIO_BASE(Gpio), FALSE};
  CHAR8 Letter = 0;

  DriveLow(&D);
  MicroSecondDelay(12000);
  if (Sample(&D, KORVALIN_GPIO_PULL_DOWN, 5) != 0) {
    Letter = 'C';  // tied high
  } else if (Sample(&D, KORVALIN_GPIO_PULL_UP, 20) != 0) {
    Letter = 'A';  // open
  } else {
    // The pin is held low.
    DriveLow(&D);
    MicroSecondDelay(12000);
    DriveHigh(&D);
    MicroSecondDelay(10);
    if (Sample(&D, KORVALIN_GPIO_NO_PULL, 20) != 0) {
      // Discharge timing: after being driven high, then after being driven low.
      DriveHigh(&D);
      MicroSecondDelay(10);
      Configure(&D, KORVALIN_GPIO_NO_PULL);
      for (UINTN i = 0; i < ARRAY_SIZE(kWaits) && Letter == 0; i++) {
        MicroSecondDelay(kWaits[i]);
        if (gpio_read_in(&D, KORVALIN_GPIO_NO_PULL) == 0) {
          Letter = (CHAR8)('E' + i);
        }
      }
      if (Letter == 0) {
        DriveLow(&D);
        MicroSecondDelay(10);
        Configure(&D, KORVALIN_GPIO_NO_PULL);
        for (UINTN i = 0; i < ARRAY_SIZE(kWaits) && Letter == 0; i++) {
          MicroSecondDelay(kWaits[i]);
          if (gpio_read_in(&D, KORVALIN_GPIO_NO_PULL) != 0) {
            Letter = (CHAR8)('I' + i);
          }
        }
      }
      if (Letter == 0) {
        Letter = 'D';
      }
    } else {
      // Charge timing: the pin charges while it is driven high.
      DriveLow(&D);
      MicroSecondDelay(12000);
      for (UINTN i = 0; i < ARRAY_SIZE(kWaits) && Letter == 0; i++) {
        DriveHigh(&D);
        MicroSecondDelay(kWaits[i]);
        if (Sample(&D, KORVALIN_GPIO_NO_PULL, 20) != 0) {
          Letter = (CHAR8)('M' + i);
        }
      }
      if (Letter == 0) {
        Letter = 'B';
      }
    }
  }
  if (Failed != NULL) {
    *Failed = D.Failed;
  }
  return Letter;
}

CHAR8 decoder_decode(UINT32 Gpio) { return decoder_decode_checked(Gpio, NULL); }

// The letter of a pin, or no ID when its decode could not rely on the GPIOs.
static UINT16 DecodePin(CONST CHAR8 *Role, UINT32 Gpio, CHAR8 *Letter) {
  BOOLEAN Failed = FALSE;
  *Letter = decoder_decode_checked(Gpio, &Failed);
  if (!Failed) {
    return KORVALIN_ID_WORD(*Letter);
  }
  PrintUptimePrefix(DEBUG_ERROR);
  DEBUG((DEBUG_ERROR, "%a: %a ID GPIO %d could not be read, the %a ID is unknown\n", "korvalin_id_init", Role, Gpio,
         Role));
  *Letter = '?';
  return KORVALIN_ID_NONE;
}

VOID korvalin_id_init(UINT32 ProductGpio, UINT32 HardwareGpio) {
  PrintUptimePrefix(DEBUG_ERROR);
  DEBUG((DEBUG_ERROR, "korvalin_id_init, Start \n"));
  CHAR8 Product;
  CHAR8 Hardware;
  mKorvalinProductId = DecodePin("product", ProductGpio, &Product);
  mKorvalinHardwareId = DecodePin("hardware", HardwareGpio, &Hardware);
  PrintUptimePrefix(DEBUG_ERROR);
  DEBUG((DEBUG_ERROR, "product ID = %c, hardware ID = %c \n", Product, Hardware));
}

CHAR8 korvalin_id_letter(UINT16 Word) {
  UINT8 Letter = (UINT8)(Word & 0xFF);
  if ((UINT8)(Word >> 8) != (UINT8)(Letter ^ 0xFF) || Letter < HWID_FIRST_LETTER || Letter > HWID_LAST_LETTER) {
    return 0;
  }
  return (CHAR8)Letter;
}

CHAR8 GetProductId(VOID) { return korvalin_id_letter(mKorvalinProductId); }

CHAR8 GetHardwareId(VOID) { return korvalin_id_letter(mKorvalinHardwareId); }
