// The platform's TLMM GPIO protocol: configures, reads and drives the pins of the top-level mode multiplexer.
// No operation takes the interface pointer. A pin is named by a configuration word that carries its number
// and the configuration to apply or assume:
//
//   bits 0-3    function select (0: plain GPIO)
//   bits 4-13   GPIO number
//   bit 14      direction: 1 output, 0 input
//   bits 15-16  pull: 0 none, 1 pull-down, 2 keeper, 3 pull-up
//   bits 17-20  drive-strength code (0: 2 mA ... 7: 16 mA)
//   bit 21      the level an output starts at: 1 high, 0 low
//   bit 22      bit 21 applies: the output is driven at that level as soon as it is configured
#pragma once
#include <Uefi/UefiBaseType.h>

#define TLMM_GPIO_PROTOCOL_GUID \
  {0xAD9AEC18, 0x7BF0, 0x4809, {0x9E, 0x96, 0x30, 0x12, 0x30, 0x9F, 0x3D, 0xF7}}
#define TLMM_GPIO_PROTOCOL_REVISION 0x00010000

#define TLMM_GPIO_FUNCTION_MASK 0xFu
#define TLMM_GPIO_NUMBER_SHIFT 4
#define TLMM_GPIO_NUMBER_MASK 0x3FFu
#define TLMM_GPIO_OUTPUT (1u << 14)
#define TLMM_GPIO_PULL_SHIFT 15
#define TLMM_GPIO_PULL_MASK 0x3u
#define TLMM_GPIO_NO_PULL 0u
#define TLMM_GPIO_PULL_DOWN 1u
#define TLMM_GPIO_KEEPER 2u
#define TLMM_GPIO_PULL_UP 3u
#define TLMM_GPIO_DRIVE_SHIFT 17
#define TLMM_GPIO_DRIVE_MASK 0xFu
#define TLMM_GPIO_OUTPUT_HIGH (1u << 21)
#define TLMM_GPIO_OUTPUT_PRESET (1u << 22)

// The word of a plain GPIO with the given direction bit, pull and drive-strength code.
#define TLMM_GPIO_CONFIG(Gpio, Direction, Pull, Drive)                                              \
  ((((UINT32)(Gpio) & TLMM_GPIO_NUMBER_MASK) << TLMM_GPIO_NUMBER_SHIFT) | (UINT32)(Direction) |   \
   (((UINT32)(Pull) & TLMM_GPIO_PULL_MASK) << TLMM_GPIO_PULL_SHIFT) |                              \
   (((UINT32)(Drive) & TLMM_GPIO_DRIVE_MASK) << TLMM_GPIO_DRIVE_SHIFT))
#define TLMM_GPIO_NUMBER(Config) (((UINT32)(Config) >> TLMM_GPIO_NUMBER_SHIFT) & TLMM_GPIO_NUMBER_MASK)
#define TLMM_GPIO_PULL(Config) (((UINT32)(Config) >> TLMM_GPIO_PULL_SHIFT) & TLMM_GPIO_PULL_MASK)

#define TLMM_GPIO_ENABLE 1
#define TLMM_GPIO_DISABLE 0
#define TLMM_GPIO_LOW 0
#define TLMM_GPIO_HIGH 1

typedef struct {
  UINT64 Revision;
  // Applies the configuration (Enable 1) or parks the pin in its low-power configuration (Enable 0).
  EFI_STATUS (*ConfigGpio)(UINT32 Config, UINT32 Enable);  // 1
  // Sets the configuration the pin takes while its power domain is off.
  EFI_STATUS (*ConfigGpioInactive)(UINT32 Config, UINT32 Enable);  // 2
  // *Value = 1 when the pin's level is high, 0 when it is low.
  EFI_STATUS (*GpioIn)(UINT32 Config, UINT32 *Value);  // 3
  // Drives an output at Value (0 low, 1 high).
  EFI_STATUS (*GpioOut)(UINT32 Config, UINT32 Value);  // 4
} TLMM_GPIO_PROTOCOL;

static_assert(offsetof(TLMM_GPIO_PROTOCOL, ConfigGpio) == 8 * 1, "slot 1");
static_assert(offsetof(TLMM_GPIO_PROTOCOL, ConfigGpioInactive) == 8 * 2, "slot 2");
static_assert(offsetof(TLMM_GPIO_PROTOCOL, GpioIn) == 8 * 3, "slot 3");
static_assert(offsetof(TLMM_GPIO_PROTOCOL, GpioOut) == 8 * 4, "slot 4");

inline constinit EFI_GUID gTlmmGpioProtocolGuid = TLMM_GPIO_PROTOCOL_GUID;
