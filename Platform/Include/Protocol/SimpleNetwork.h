// Simple network protocol: raw packet access to one network interface.
#pragma once
#include <Uefi/UefiBaseType.h>

#define EFI_SIMPLE_NETWORK_PROTOCOL_GUID \
  {0xA19832B9, 0xAC25, 0x11D3, {0x9A, 0x2D, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}}

#define EFI_SIMPLE_NETWORK_PROTOCOL_REVISION 0x00010000

// Capacity of MCastFilter in the mode record, and so part of its layout; what the device can
// really take is MaxMCastFilterCount.
#define MAX_MCAST_FILTER_CNT 16

// Start moves Stopped to Started and Initialize moves that to Initialized; Shutdown and Stop step
// back the same way. Packets flow in the last state. MaxState is a bound, so valid values are 0 to
// 2.
typedef enum {
  EfiSimpleNetworkStopped,
  EfiSimpleNetworkStarted,
  EfiSimpleNetworkInitialized,
  EfiSimpleNetworkMaxState
} EFI_SIMPLE_NETWORK_STATE;

static_assert(sizeof(EFI_SIMPLE_NETWORK_STATE) == 4, "network state is a 32-bit value");

// Receive filter bits (ReceiveFilterMask, ReceiveFilterSetting, ReceiveFilters).
#define EFI_SIMPLE_NETWORK_RECEIVE_UNICAST 0x01
// Each filter is a separate bit, so unicast plus broadcast is 0x01 | 0x04 = 0x05.
#define EFI_SIMPLE_NETWORK_RECEIVE_MULTICAST 0x02
#define EFI_SIMPLE_NETWORK_RECEIVE_BROADCAST 0x04
#define EFI_SIMPLE_NETWORK_RECEIVE_PROMISCUOUS 0x08
#define EFI_SIMPLE_NETWORK_RECEIVE_PROMISCUOUS_MULTICAST 0x10

// Interrupt status bits (GetStatus).
#define EFI_SIMPLE_NETWORK_RECEIVE_INTERRUPT 0x01
#define EFI_SIMPLE_NETWORK_TRANSMIT_INTERRUPT 0x02
#define EFI_SIMPLE_NETWORK_COMMAND_INTERRUPT 0x04
#define EFI_SIMPLE_NETWORK_SOFTWARE_INTERRUPT 0x08

typedef struct {
  // An EFI_SIMPLE_NETWORK_STATE.
  UINT32 State;
  // Number of meaningful bytes in each EFI_MAC_ADDRESS, which is 32 bytes wide whatever the
  // medium; Ethernet uses 6. Compare and copy by this length.
  UINT32 HwAddressSize;
  UINT32 MediaHeaderSize;
  // Does not include the media header, so a frame buffer needs MediaHeaderSize on top: 1500 + 14 =
  // 1514 bytes on Ethernet.
  UINT32 MaxPacketSize;
  UINT32 NvRamSize;
  UINT32 NvRamAccessSize;
  // The mask tells which filters the device supports, the setting which are on now. Bits asked of
  // ReceiveFilters must lie within the mask.
  UINT32 ReceiveFilterMask;
  UINT32 ReceiveFilterSetting;
  UINT32 MaxMCastFilterCount;
  // Entries of MCastFilter in use; those beyond it have no meaning.
  UINT32 MCastFilterCount;
  EFI_MAC_ADDRESS MCastFilter[MAX_MCAST_FILTER_CNT];
  EFI_MAC_ADDRESS CurrentAddress;
  EFI_MAC_ADDRESS BroadcastAddress;
  EFI_MAC_ADDRESS PermanentAddress;
  UINT8 IfType;
  BOOLEAN MacAddressChangeable;
  BOOLEAN MultipleTxSupported;
  BOOLEAN MediaPresentSupported;
  // Meaningful only if MediaPresentSupported is TRUE. Otherwise a missing cable cannot be told
  // from this field.
  BOOLEAN MediaPresent;
} EFI_SIMPLE_NETWORK_MODE;

// Ten 32-bit fields give 40, and 16 addresses of 32 bytes lead to 552. Three more addresses reach
// 648, where five single bytes end at 653 and padding completes 656.
static_assert(offsetof(EFI_SIMPLE_NETWORK_MODE, MCastFilter) == 40, "network mode layout");
static_assert(offsetof(EFI_SIMPLE_NETWORK_MODE, CurrentAddress) == 552, "network mode layout");
static_assert(offsetof(EFI_SIMPLE_NETWORK_MODE, BroadcastAddress) == 584, "network mode layout");
static_assert(offsetof(EFI_SIMPLE_NETWORK_MODE, PermanentAddress) == 616, "network mode layout");
static_assert(offsetof(EFI_SIMPLE_NETWORK_MODE, IfType) == 648, "network mode layout");
static_assert(offsetof(EFI_SIMPLE_NETWORK_MODE, MediaPresent) == 652, "network mode layout");
static_assert(sizeof(EFI_SIMPLE_NETWORK_MODE) == 656, "network mode layout");

// Counters an interface keeps; one it does not keep reads as all ones.
typedef struct {
  // Position identifies a counter, so the order is fixed: ten receive counters, ten for transmit
  // in the same order, then six more, with Collisions at 8 * 20 = 160.
  UINT64 RxTotalFrames;
  UINT64 RxGoodFrames;
  UINT64 RxUndersizeFrames;
  UINT64 RxOversizeFrames;
  UINT64 RxDroppedFrames;
  UINT64 RxUnicastFrames;
  UINT64 RxBroadcastFrames;
  UINT64 RxMulticastFrames;
  UINT64 RxCrcErrorFrames;
  UINT64 RxTotalBytes;
  UINT64 TxTotalFrames;
  UINT64 TxGoodFrames;
  UINT64 TxUndersizeFrames;
  UINT64 TxOversizeFrames;
  UINT64 TxDroppedFrames;
  UINT64 TxUnicastFrames;
  UINT64 TxBroadcastFrames;
  UINT64 TxMulticastFrames;
  UINT64 TxCrcErrorFrames;
  UINT64 TxTotalBytes;
  UINT64 Collisions;
  UINT64 UnsupportedProtocol;
  UINT64 RxDuplicatedFrames;
  UINT64 RxDecryptErrorFrames;
  UINT64 TxErrorFrames;
  UINT64 TxRetryFrames;
} EFI_NETWORK_STATISTICS;

static_assert(sizeof(EFI_NETWORK_STATISTICS) == 8 * 26, "network statistics layout");

struct EFI_SIMPLE_NETWORK_PROTOCOL;

typedef EFI_STATUS(EFIAPI *EFI_SIMPLE_NETWORK_START)(struct EFI_SIMPLE_NETWORK_PROTOCOL *This);
typedef EFI_STATUS(EFIAPI *EFI_SIMPLE_NETWORK_STOP)(struct EFI_SIMPLE_NETWORK_PROTOCOL *This);
// The extra sizes ask for more receive and transmit buffering than the driver's default; 0 accepts
// the default.
typedef EFI_STATUS(EFIAPI *EFI_SIMPLE_NETWORK_INITIALIZE)(struct EFI_SIMPLE_NETWORK_PROTOCOL *This,
                                                          UINTN ExtraRxBufferSize, UINTN ExtraTxBufferSize);
typedef EFI_STATUS(EFIAPI *EFI_SIMPLE_NETWORK_RESET)(struct EFI_SIMPLE_NETWORK_PROTOCOL *This,
                                                     BOOLEAN ExtendedVerification);
typedef EFI_STATUS(EFIAPI *EFI_SIMPLE_NETWORK_SHUTDOWN)(struct EFI_SIMPLE_NETWORK_PROTOCOL *This);
// Enable is applied before Disable, so a bit in both ends up off: from 0x01, enabling 0x06 and
// disabling 0x04 leaves 0x03. ResetMCastFilter set to TRUE clears the multicast list, and the
// count and list arguments are then ignored.
typedef EFI_STATUS(EFIAPI *EFI_SIMPLE_NETWORK_RECEIVE_FILTERS)(struct EFI_SIMPLE_NETWORK_PROTOCOL *This,
                                                               UINT32 Enable, UINT32 Disable,
                                                               BOOLEAN ResetMCastFilter, UINTN MCastFilterCnt,
                                                               EFI_MAC_ADDRESS *MCastFilter);
// With Reset TRUE the permanent address is restored and New is not used.
typedef EFI_STATUS(EFIAPI *EFI_SIMPLE_NETWORK_STATION_ADDRESS)(struct EFI_SIMPLE_NETWORK_PROTOCOL *This,
                                                               BOOLEAN Reset, EFI_MAC_ADDRESS *New);
// StatisticsSize is in and out, so a caller can pass a short table and learn the full size, 208
// bytes for the struct above.
typedef EFI_STATUS(EFIAPI *EFI_SIMPLE_NETWORK_STATISTICS)(struct EFI_SIMPLE_NETWORK_PROTOCOL *This, BOOLEAN Reset,
                                                          UINTN *StatisticsSize,
                                                          EFI_NETWORK_STATISTICS *StatisticsTable);
typedef EFI_STATUS(EFIAPI *EFI_SIMPLE_NETWORK_MCAST_IP_TO_MAC)(struct EFI_SIMPLE_NETWORK_PROTOCOL *This,
                                                               BOOLEAN IPv6, EFI_IP_ADDRESS *IP,
                                                               EFI_MAC_ADDRESS *MAC);
// ReadWrite is TRUE for a read and FALSE for a write. Offset and BufferSize must be multiples of
// NvRamAccessSize and stay within NvRamSize.
typedef EFI_STATUS(EFIAPI *EFI_SIMPLE_NETWORK_NVDATA)(struct EFI_SIMPLE_NETWORK_PROTOCOL *This, BOOLEAN ReadWrite,
                                                      UINTN Offset, UINTN BufferSize, VOID *Buffer);
// Reading the interrupt status clears it, so keep the value if several places need it. TxBuf hands
// back one finished transmit buffer per call, or NULL if none is ready.
typedef EFI_STATUS(EFIAPI *EFI_SIMPLE_NETWORK_GET_STATUS)(struct EFI_SIMPLE_NETWORK_PROTOCOL *This,
                                                          UINT32 *InterruptStatus, VOID **TxBuf);
// With HeaderSize nonzero the interface fills in the media header from SrcAddr, DestAddr and Protocol.
typedef EFI_STATUS(EFIAPI *EFI_SIMPLE_NETWORK_TRANSMIT)(struct EFI_SIMPLE_NETWORK_PROTOCOL *This, UINTN HeaderSize,
                                                        UINTN BufferSize, VOID *Buffer, EFI_MAC_ADDRESS *SrcAddr,
                                                        EFI_MAC_ADDRESS *DestAddr, UINT16 *Protocol);
// Does not wait: EFI_NOT_READY means no packet is queued. BufferSize is the capacity going in and
// the packet length coming back, so set it again before each call. The address and protocol
// pointers are optional.
typedef EFI_STATUS(EFIAPI *EFI_SIMPLE_NETWORK_RECEIVE)(struct EFI_SIMPLE_NETWORK_PROTOCOL *This, UINTN *HeaderSize,
                                                       UINTN *BufferSize, VOID *Buffer, EFI_MAC_ADDRESS *SrcAddr,
                                                       EFI_MAC_ADDRESS *DestAddr, UINT16 *Protocol);

// Transmit only queues a packet. Its buffer belongs to the interface until GetStatus returns the
// same pointer through TxBuf, and reusing or freeing it sooner can corrupt the frame being sent.
typedef struct EFI_SIMPLE_NETWORK_PROTOCOL {
  UINT64 Revision;
  EFI_SIMPLE_NETWORK_START Start;
  EFI_SIMPLE_NETWORK_STOP Stop;
  EFI_SIMPLE_NETWORK_INITIALIZE Initialize;
  EFI_SIMPLE_NETWORK_RESET Reset;
  EFI_SIMPLE_NETWORK_SHUTDOWN Shutdown;
  EFI_SIMPLE_NETWORK_RECEIVE_FILTERS ReceiveFilters;
  EFI_SIMPLE_NETWORK_STATION_ADDRESS StationAddress;
  EFI_SIMPLE_NETWORK_STATISTICS Statistics;
  EFI_SIMPLE_NETWORK_MCAST_IP_TO_MAC MCastIpToMac;
  EFI_SIMPLE_NETWORK_NVDATA NvData;
  EFI_SIMPLE_NETWORK_GET_STATUS GetStatus;
  EFI_SIMPLE_NETWORK_TRANSMIT Transmit;
  EFI_SIMPLE_NETWORK_RECEIVE Receive;
  // Signalled while a packet is waiting to be received.
  EFI_EVENT WaitForPacket;
  // The driver keeps this record up to date and callers treat it as read-only. MediaPresent can be
  // stale until a call such as GetStatus refreshes it.
  EFI_SIMPLE_NETWORK_MODE *Mode;
} EFI_SIMPLE_NETWORK_PROTOCOL;

// Thirteen functions follow the revision, which puts Receive at slot 13 and the two data members
// at 14 and 15.
static_assert(offsetof(EFI_SIMPLE_NETWORK_PROTOCOL, Receive) == 8 * 13, "simple network table layout");
static_assert(offsetof(EFI_SIMPLE_NETWORK_PROTOCOL, WaitForPacket) == 8 * 14, "simple network table layout");
static_assert(offsetof(EFI_SIMPLE_NETWORK_PROTOCOL, Mode) == 8 * 15, "simple network table layout");
static_assert(sizeof(EFI_SIMPLE_NETWORK_PROTOCOL) == 8 * 16, "simple network table layout");

inline constinit EFI_GUID gEfiSimpleNetworkProtocolGuid = EFI_SIMPLE_NETWORK_PROTOCOL_GUID;
