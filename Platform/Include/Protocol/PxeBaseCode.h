// PXE base code protocol: DHCP, discovery, TFTP/MTFTP and UDP for network boot, and the mode record it keeps.
#pragma once
#include <Uefi/UefiBaseType.h>

// The macro expands to a bare brace list, so it can only serve as an initialiser; code that needs
// an address to pass or compare uses the gEfiPxeBaseCodeProtocolGuid object at the end of the
// header.
#define EFI_PXE_BASE_CODE_PROTOCOL_GUID \
  {0x03C4E603, 0xAC28, 0x11D3, {0x9A, 0x2D, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}}

#define EFI_PXE_BASE_CODE_PROTOCOL_REVISION 0x00010000

// These limits are array lengths inside the records below, so they are part of the binary layout.
// Raising the ARP limit from 8 to 9, for example, would move everything after ArpCache in the mode
// record by 48 bytes and trip its assertions.
#define EFI_PXE_BASE_CODE_MAX_ARP_ENTRIES 8
#define EFI_PXE_BASE_CODE_MAX_ROUTE_ENTRIES 8
#define EFI_PXE_BASE_CODE_MAX_IPCNT 8

#define EFI_PXE_BASE_CODE_DEFAULT_TTL 16
#define EFI_PXE_BASE_CODE_DEFAULT_TOS 0

// A port is held as a plain 16-bit number, and the calls below take it by pointer so that it can
// be left out or filled in.
typedef UINT16 EFI_PXE_BASE_CODE_UDP_PORT;

// Packets are kept as raw bytes of the published size; the DHCP views give the fixed fields.
typedef struct {
  // The first 28 bytes are 4 single bytes, a 4-byte identifier, two 2-byte fields and four 4-byte
  // addresses, so no padding arises although the struct is not packed.
  UINT8 BootpOpcode;
  UINT8 BootpHwType;
  UINT8 BootpHwAddrLen;
  UINT8 BootpGateHops;
  // The multi-byte fields hold the bytes as they travel, in network order; on a little-endian CPU
  // they must be swapped before being used as numbers.
  UINT32 BootpIdent;
  UINT16 BootpSeconds;
  UINT16 BootpFlags;
  UINT8 BootpCiAddr[4];
  UINT8 BootpYiAddr[4];
  UINT8 BootpSiAddr[4];
  UINT8 BootpGiAddr[4];
  UINT8 BootpHwAddr[16];
  UINT8 BootpSrvName[64];
  UINT8 BootpBootFile[128];
  // The cookie sits at 28 + 16 + 64 + 128 = 236, and the options start right after it at 240.
  UINT32 DhcpMagik;
  // This view ends at 296 bytes, but a packet may carry more options. Code that walks them should
  // reach the rest through Raw, where 1472 - 240 = 1232 bytes are available, and stop at that
  // bound.
  UINT8 DhcpOptions[56];
} EFI_PXE_BASE_CODE_DHCPV4_PACKET;

typedef struct {
  // The two bit-fields share one 32-bit word. With low bits allocated first on a little-endian
  // target, MessageType is the first byte on the wire and TransactionId the next three, whose
  // value then reads byte-reversed.
  UINT32 MessageType : 8;
  UINT32 TransactionId : 24;
  UINT8 DhcpOptions[1024];
} EFI_PXE_BASE_CODE_DHCPV6_PACKET;

// All members start at offset 0 and describe the same bytes. Raw fixes the size at 1472, and the
// UINT32 members of the views raise the alignment to 4, which the offsets in the mode record
// depend on.
typedef union {
  UINT8 Raw[1472];
  EFI_PXE_BASE_CODE_DHCPV4_PACKET Dhcpv4;
  EFI_PXE_BASE_CODE_DHCPV6_PACKET Dhcpv6;
} EFI_PXE_BASE_CODE_PACKET;

// These checks pin the views to wire offsets, so a reordered or resized field stops the build
// instead of misreading packets.
static_assert(offsetof(EFI_PXE_BASE_CODE_DHCPV4_PACKET, BootpHwAddr) == 28, "DHCPv4 packet layout");
static_assert(offsetof(EFI_PXE_BASE_CODE_DHCPV4_PACKET, DhcpMagik) == 236, "DHCPv4 packet layout");
static_assert(sizeof(EFI_PXE_BASE_CODE_DHCPV4_PACKET) == 296, "DHCPv4 packet layout");
static_assert(sizeof(EFI_PXE_BASE_CODE_DHCPV6_PACKET) == 1028, "DHCPv6 packet layout");
static_assert(sizeof(EFI_PXE_BASE_CODE_PACKET) == 1472 && alignof(EFI_PXE_BASE_CODE_PACKET) == 4,
              "PXE packet layout");

typedef struct {
  UINT8 Type;
  UINT8 Code;
  UINT16 Checksum;
  // What these four bytes mean depends on Type and Code, so check those before choosing a member;
  // every choice keeps Data at offset 8.
  union {
    UINT32 reserved;
    UINT32 Mtu;
    UINT32 Pointer;
    struct {
      UINT16 Identifier;
      UINT16 Sequence;
    } Echo;
  } u;
  // 8 + 494 gives 502 bytes, and the 4-byte alignment of the union rounds the struct up to 504.
  // The last two bytes are padding, not message data.
  UINT8 Data[494];
} EFI_PXE_BASE_CODE_ICMP_ERROR;

typedef struct {
  UINT8 ErrorCode;
  // The array has room for 126 characters and a terminator; bound any read by 127 rather than
  // relying on the terminator being there.
  CHAR8 ErrorString[127];
} EFI_PXE_BASE_CODE_TFTP_ERROR;

static_assert(offsetof(EFI_PXE_BASE_CODE_ICMP_ERROR, Data) == 8, "ICMP error layout");
static_assert(sizeof(EFI_PXE_BASE_CODE_ICMP_ERROR) == 504, "ICMP error layout");
static_assert(sizeof(EFI_PXE_BASE_CODE_TFTP_ERROR) == 128, "TFTP error layout");

// The bits combine by OR and all lie below 0x10, so they fit the 8-bit Filters field although they
// are written with four digits.
#define EFI_PXE_BASE_CODE_IP_FILTER_STATION_IP 0x0001
#define EFI_PXE_BASE_CODE_IP_FILTER_BROADCAST 0x0002
#define EFI_PXE_BASE_CODE_IP_FILTER_PROMISCUOUS 0x0004
#define EFI_PXE_BASE_CODE_IP_FILTER_PROMISCUOUS_MULTICAST 0x0008

typedef struct {
  UINT8 Filters;
  // Number of leading IpList entries in use, from 0 to EFI_PXE_BASE_CODE_MAX_IPCNT; later entries
  // carry no meaning.
  UINT8 IpCnt;
  UINT16 reserved;
  EFI_IP_ADDRESS IpList[EFI_PXE_BASE_CODE_MAX_IPCNT];
} EFI_PXE_BASE_CODE_IP_FILTER;

typedef struct {
  EFI_IP_ADDRESS IpAddr;
  EFI_MAC_ADDRESS MacAddr;
} EFI_PXE_BASE_CODE_ARP_ENTRY;

// Three 16-byte addresses. An IPv4 address uses the first 4 bytes of its slot, so UsingIpv6 in the
// mode record decides how much of each is read.
typedef struct {
  EFI_IP_ADDRESS IpAddr;
  EFI_IP_ADDRESS SubnetMask;
  EFI_IP_ADDRESS GwAddr;
} EFI_PXE_BASE_CODE_ROUTE_ENTRY;

static_assert(sizeof(EFI_PXE_BASE_CODE_IP_FILTER) == 132, "IP filter layout");
static_assert(sizeof(EFI_PXE_BASE_CODE_ARP_ENTRY) == 48, "ARP entry layout");
static_assert(sizeof(EFI_PXE_BASE_CODE_ROUTE_ENTRY) == 48, "route entry layout");

// UDP operation flags.
#define EFI_PXE_BASE_CODE_UDP_OPFLAGS_ANY_SRC_IP 0x0001
// Each flag has its own bit, so they combine by OR: accepting any source address and any source
// port is 0x0001 | 0x0002 = 0x0003. The ANY flags relax the match on a received packet, and then
// the matching pointer argument can report the value found.
#define EFI_PXE_BASE_CODE_UDP_OPFLAGS_ANY_SRC_PORT 0x0002
#define EFI_PXE_BASE_CODE_UDP_OPFLAGS_ANY_DEST_IP 0x0004
#define EFI_PXE_BASE_CODE_UDP_OPFLAGS_ANY_DEST_PORT 0x0008
#define EFI_PXE_BASE_CODE_UDP_OPFLAGS_USE_FILTER 0x0010
#define EFI_PXE_BASE_CODE_UDP_OPFLAGS_MAY_FRAGMENT 0x0020

// Discover: boot server types (only the generic ones) and layers.
#define EFI_PXE_BASE_CODE_BOOT_TYPE_BOOTSTRAP 0
#define EFI_PXE_BASE_CODE_BOOT_TYPE_PXETEST 65535
// Masks off the top bit of a layer value to leave the layer number: 0x8001 & 0x7FFF = 1.
#define EFI_PXE_BASE_CODE_BOOT_LAYER_MASK 0x7FFF
#define EFI_PXE_BASE_CODE_BOOT_LAYER_INITIAL 0x0000

typedef struct {
  UINT16 Type;
  // When TRUE, a reply from any server of this Type is accepted and IpAddr is not used for
  // matching.
  BOOLEAN AcceptAnyResponse;
  UINT8 Reserved;
  EFI_IP_ADDRESS IpAddr;
} EFI_PXE_BASE_CODE_SRVLIST;

// IpCnt entries of SrvList follow in place.
typedef struct {
  // The three flags choose the ways a request is sent and can be set together.
  BOOLEAN UseMCast;
  BOOLEAN UseBCast;
  BOOLEAN UseUCast;
  // TRUE restricts discovery to servers in SrvList, so the list has to be filled in before the
  // call.
  BOOLEAN MustUseList;
  EFI_IP_ADDRESS ServerMCastIp;
  UINT16 IpCnt;
  // Declared with one element but used with IpCnt of them, so sizeof is wrong for other counts.
  // Allocate offsetof(SrvList) + IpCnt * 20 bytes: three servers take 24 + 60 = 84.
  EFI_PXE_BASE_CODE_SRVLIST SrvList[1];
} EFI_PXE_BASE_CODE_DISCOVER_INFO;

static_assert(sizeof(EFI_PXE_BASE_CODE_SRVLIST) == 20, "server list layout");
static_assert(offsetof(EFI_PXE_BASE_CODE_DISCOVER_INFO, IpCnt) == 20, "discover info layout");
// IpCnt ends at 22, and two padding bytes bring the list to its 4-byte boundary at 24.
static_assert(offsetof(EFI_PXE_BASE_CODE_DISCOVER_INFO, SrvList) == 24, "discover info layout");

// FIRST and LAST are bounds, not operations. Valid opcodes are those strictly between them, 1 to
// 7, and the multicast ones start at 5. The values cross the binary interface, so the order must
// not change.
typedef enum {
  EFI_PXE_BASE_CODE_TFTP_FIRST,
  EFI_PXE_BASE_CODE_TFTP_GET_FILE_SIZE,
  EFI_PXE_BASE_CODE_TFTP_READ_FILE,
  EFI_PXE_BASE_CODE_TFTP_WRITE_FILE,
  EFI_PXE_BASE_CODE_TFTP_READ_DIRECTORY,
  EFI_PXE_BASE_CODE_MTFTP_GET_FILE_SIZE,
  EFI_PXE_BASE_CODE_MTFTP_READ_FILE,
  EFI_PXE_BASE_CODE_MTFTP_READ_DIRECTORY,
  EFI_PXE_BASE_CODE_MTFTP_LAST
} EFI_PXE_BASE_CODE_TFTP_OPCODE;

static_assert(sizeof(EFI_PXE_BASE_CODE_TFTP_OPCODE) == 4, "TFTP opcode is a 32-bit value");

// Needed by the MTFTP opcodes, which listen on a multicast address; the plain TFTP opcodes do not
// use it. The timeouts are in seconds.
typedef struct {
  EFI_IP_ADDRESS MCastIp;
  EFI_PXE_BASE_CODE_UDP_PORT CPort;
  EFI_PXE_BASE_CODE_UDP_PORT SPort;
  UINT16 ListenTimeout;
  UINT16 TransmitTimeout;
} EFI_PXE_BASE_CODE_MTFTP_INFO;

static_assert(sizeof(EFI_PXE_BASE_CODE_MTFTP_INFO) == 24, "MTFTP info layout");

// The driver owns this record and callers read it through the protocol's Mode pointer; changes go
// through the protocol functions, which keep the record and the driver's behaviour in step.
typedef struct {
  BOOLEAN Started;
  BOOLEAN Ipv6Available;
  BOOLEAN Ipv6Supported;
  BOOLEAN UsingIpv6;
  BOOLEAN BisSupported;
  BOOLEAN BisDetected;
  BOOLEAN AutoArp;
  BOOLEAN SendGUID;
  // Each Valid or Received flag guards one packet buffer below. Test the flag first, since the
  // buffer has no meaning while it is FALSE.
  BOOLEAN DhcpDiscoverValid;
  BOOLEAN DhcpAckReceived;
  BOOLEAN ProxyOfferReceived;
  BOOLEAN PxeDiscoverValid;
  BOOLEAN PxeReplyReceived;
  BOOLEAN PxeBisReplyReceived;
  // The two error flags likewise guard IcmpError and TftpError at the end of the record.
  BOOLEAN IcmpErrorReceived;
  BOOLEAN TftpErrorReceived;
  BOOLEAN MakeCallbacks;
  UINT8 TTL;
  UINT8 ToS;
  // The 17 BOOLEANs, TTL and ToS fill bytes 0 to 18, and one padding byte puts this address at 20.
  EFI_IP_ADDRESS StationIp;
  EFI_IP_ADDRESS SubnetMask;
  EFI_PXE_BASE_CODE_PACKET DhcpDiscover;
  EFI_PXE_BASE_CODE_PACKET DhcpAck;
  EFI_PXE_BASE_CODE_PACKET ProxyOffer;
  EFI_PXE_BASE_CODE_PACKET PxeDiscover;
  EFI_PXE_BASE_CODE_PACKET PxeReply;
  EFI_PXE_BASE_CODE_PACKET PxeBisReply;
  EFI_PXE_BASE_CODE_IP_FILTER IpFilter;
  // Count of ArpCache entries in use; loops must stop here and not at the array's length.
  // RouteTableEntries does the same for RouteTable.
  UINT32 ArpCacheEntries;
  EFI_PXE_BASE_CODE_ARP_ENTRY ArpCache[EFI_PXE_BASE_CODE_MAX_ARP_ENTRIES];
  UINT32 RouteTableEntries;
  EFI_PXE_BASE_CODE_ROUTE_ENTRY RouteTable[EFI_PXE_BASE_CODE_MAX_ROUTE_ENTRIES];
  EFI_PXE_BASE_CODE_ICMP_ERROR IcmpError;
  EFI_PXE_BASE_CODE_TFTP_ERROR TftpError;
} EFI_PXE_BASE_CODE_MODE;

static_assert(offsetof(EFI_PXE_BASE_CODE_MODE, ToS) == 18, "PXE mode layout");
static_assert(offsetof(EFI_PXE_BASE_CODE_MODE, StationIp) == 20, "PXE mode layout");
static_assert(offsetof(EFI_PXE_BASE_CODE_MODE, DhcpDiscover) == 52, "PXE mode layout");
// The six packets run from 52 to 52 + 8832 = 8884. The filter's 132 bytes then lead to 9016, and
// each 8-entry table adds 4 + 384 bytes: 9404, then 9792.
static_assert(offsetof(EFI_PXE_BASE_CODE_MODE, IpFilter) == 52 + 6 * 1472, "PXE mode layout");
static_assert(offsetof(EFI_PXE_BASE_CODE_MODE, ArpCacheEntries) == 9016, "PXE mode layout");
static_assert(offsetof(EFI_PXE_BASE_CODE_MODE, RouteTableEntries) == 9404, "PXE mode layout");
static_assert(offsetof(EFI_PXE_BASE_CODE_MODE, IcmpError) == 9792, "PXE mode layout");
static_assert(offsetof(EFI_PXE_BASE_CODE_MODE, TftpError) == 10296, "PXE mode layout");
static_assert(sizeof(EFI_PXE_BASE_CODE_MODE) == 10424, "PXE mode layout");

// Declared ahead of its definition because the function types take a pointer to the table, and the
// table in turn is built from those types.
struct EFI_PXE_BASE_CODE_PROTOCOL;

// Start comes before the other operations and picks the IP version for the session; Stop ends it.
// Started and UsingIpv6 in the mode record show the result.
typedef EFI_STATUS(EFIAPI *EFI_PXE_BASE_CODE_START)(struct EFI_PXE_BASE_CODE_PROTOCOL *This, BOOLEAN UseIpv6);
typedef EFI_STATUS(EFIAPI *EFI_PXE_BASE_CODE_STOP)(struct EFI_PXE_BASE_CODE_PROTOCOL *This);
typedef EFI_STATUS(EFIAPI *EFI_PXE_BASE_CODE_DHCP)(struct EFI_PXE_BASE_CODE_PROTOCOL *This, BOOLEAN SortOffers);
// Layer is read and written: it carries the requested layer in and the one the server answered
// with out. Info may be NULL, in which case the discovery settings come from the DHCP packets
// already received.
typedef EFI_STATUS(EFIAPI *EFI_PXE_BASE_CODE_DISCOVER)(struct EFI_PXE_BASE_CODE_PROTOCOL *This, UINT16 Type,
                                                       UINT16 *Layer, BOOLEAN UseBis,
                                                       EFI_PXE_BASE_CODE_DISCOVER_INFO *Info);
// One entry point serves all the opcodes, so which arguments matter depends on Operation.
// BufferSize is in and out: the room available going in, the bytes transferred or the file size
// coming back.
typedef EFI_STATUS(EFIAPI *EFI_PXE_BASE_CODE_MTFTP)(struct EFI_PXE_BASE_CODE_PROTOCOL *This,
                                                    EFI_PXE_BASE_CODE_TFTP_OPCODE Operation, VOID *BufferPtr,
                                                    BOOLEAN Overwrite, UINT64 *BufferSize, UINTN *BlockSize,
                                                    EFI_IP_ADDRESS *ServerIp, UINT8 *Filename,
                                                    EFI_PXE_BASE_CODE_MTFTP_INFO *Info, BOOLEAN DontUseBuffer);
// HeaderSize and HeaderPtr describe an optional first piece sent ahead of BufferPtr in the same
// datagram, so a caller need not join header and data in one buffer.
typedef EFI_STATUS(EFIAPI *EFI_PXE_BASE_CODE_UDP_WRITE)(struct EFI_PXE_BASE_CODE_PROTOCOL *This, UINT16 OpFlags,
                                                        EFI_IP_ADDRESS *DestIp,
                                                        EFI_PXE_BASE_CODE_UDP_PORT *DestPort,
                                                        EFI_IP_ADDRESS *GatewayIp, EFI_IP_ADDRESS *SrcIp,
                                                        EFI_PXE_BASE_CODE_UDP_PORT *SrcPort, UINTN *HeaderSize,
                                                        VOID *HeaderPtr, UINTN *BufferSize, VOID *BufferPtr);
// Both sizes are in and out: capacities going in, bytes stored coming back. Reset them before each
// call, or the next read sees the previous packet's length as its capacity.
typedef EFI_STATUS(EFIAPI *EFI_PXE_BASE_CODE_UDP_READ)(struct EFI_PXE_BASE_CODE_PROTOCOL *This, UINT16 OpFlags,
                                                       EFI_IP_ADDRESS *DestIp, EFI_PXE_BASE_CODE_UDP_PORT *DestPort,
                                                       EFI_IP_ADDRESS *SrcIp, EFI_PXE_BASE_CODE_UDP_PORT *SrcPort,
                                                       UINTN *HeaderSize, VOID *HeaderPtr, UINTN *BufferSize,
                                                       VOID *BufferPtr);
typedef EFI_STATUS(EFIAPI *EFI_PXE_BASE_CODE_SET_IP_FILTER)(struct EFI_PXE_BASE_CODE_PROTOCOL *This,
                                                            EFI_PXE_BASE_CODE_IP_FILTER *NewFilter);
typedef EFI_STATUS(EFIAPI *EFI_PXE_BASE_CODE_ARP)(struct EFI_PXE_BASE_CODE_PROTOCOL *This, EFI_IP_ADDRESS *IpAddr,
                                                  EFI_MAC_ADDRESS *MacAddr);
// Every setting is passed by pointer so that NULL can mean unchanged, which a plain BOOLEAN or
// UINT8 could not express.
typedef EFI_STATUS(EFIAPI *EFI_PXE_BASE_CODE_SET_PARAMETERS)(struct EFI_PXE_BASE_CODE_PROTOCOL *This,
                                                             BOOLEAN *NewAutoArp, BOOLEAN *NewSendGUID,
                                                             UINT8 *NewTTL, UINT8 *NewToS,
                                                             BOOLEAN *NewMakeCallback);
typedef EFI_STATUS(EFIAPI *EFI_PXE_BASE_CODE_SET_STATION_IP)(struct EFI_PXE_BASE_CODE_PROTOCOL *This,
                                                             EFI_IP_ADDRESS *NewStationIp,
                                                             EFI_IP_ADDRESS *NewSubnetMask);
// The first six pointers set the flags and the last six the packets, in the same order as in the
// mode record. NULL leaves an item as it is, so replacing a packet whose flag is FALSE means
// passing both.
typedef EFI_STATUS(EFIAPI *EFI_PXE_BASE_CODE_SET_PACKETS)(
    struct EFI_PXE_BASE_CODE_PROTOCOL *This, BOOLEAN *NewDhcpDiscoverValid, BOOLEAN *NewDhcpAckReceived,
    BOOLEAN *NewProxyOfferReceived, BOOLEAN *NewPxeDiscoverValid, BOOLEAN *NewPxeReplyReceived,
    BOOLEAN *NewPxeBisReplyReceived, EFI_PXE_BASE_CODE_PACKET *NewDhcpDiscover, EFI_PXE_BASE_CODE_PACKET *NewDhcpAck,
    EFI_PXE_BASE_CODE_PACKET *NewProxyOffer, EFI_PXE_BASE_CODE_PACKET *NewPxeDiscover,
    EFI_PXE_BASE_CODE_PACKET *NewPxeReply, EFI_PXE_BASE_CODE_PACKET *NewPxeBisReply);

// The order is the binary contract with the driver: callers reach a function by its slot, so
// members cannot be moved. Slot 0 is the revision, 1 to 12 are functions, and 13 points to the
// mode record.
typedef struct EFI_PXE_BASE_CODE_PROTOCOL {
  UINT64 Revision;
  EFI_PXE_BASE_CODE_START Start;
  EFI_PXE_BASE_CODE_STOP Stop;
  EFI_PXE_BASE_CODE_DHCP Dhcp;
  EFI_PXE_BASE_CODE_DISCOVER Discover;
  EFI_PXE_BASE_CODE_MTFTP Mtftp;
  EFI_PXE_BASE_CODE_UDP_WRITE UdpWrite;
  EFI_PXE_BASE_CODE_UDP_READ UdpRead;
  EFI_PXE_BASE_CODE_SET_IP_FILTER SetIpFilter;
  EFI_PXE_BASE_CODE_ARP Arp;
  EFI_PXE_BASE_CODE_SET_PARAMETERS SetParameters;
  EFI_PXE_BASE_CODE_SET_STATION_IP SetStationIp;
  EFI_PXE_BASE_CODE_SET_PACKETS SetPackets;
  EFI_PXE_BASE_CODE_MODE *Mode;
} EFI_PXE_BASE_CODE_PROTOCOL;

// Checking SetPackets at slot 12 catches a function added or dropped before it; two members of
// equal size swapped with each other would still pass.
static_assert(offsetof(EFI_PXE_BASE_CODE_PROTOCOL, SetPackets) == 8 * 12, "PXE base code table layout");
static_assert(offsetof(EFI_PXE_BASE_CODE_PROTOCOL, Mode) == 8 * 13, "PXE base code table layout");
static_assert(sizeof(EFI_PXE_BASE_CODE_PROTOCOL) == 8 * 14, "PXE base code table layout");

// Being inline, this is one object shared by every source file that includes the header, and
// constinit has it initialised at compile time. It is not const, so its address passes as EFI_GUID
// * without a cast.
inline constinit EFI_GUID gEfiPxeBaseCodeProtocolGuid = EFI_PXE_BASE_CODE_PROTOCOL_GUID;
