// USB I/O protocol: one interface of a USB device, its transfers and its descriptors.
#pragma once
#include <Uefi/UefiBaseType.h>
#include <IndustryStandard/Usb.h>

// Declares the function table through which a driver talks to one USB interface without knowing
// the host controller behind it. A driver typically reads the interface and endpoint descriptors
// first, takes the endpoint addresses from them, and passes those to the bulk, interrupt or
// isochronous calls; control requests need no endpoint argument. Synchronous calls report through
// a status word of result bits, while asynchronous ones deliver the same bits to a callback. The
// table is a binary interface, so the order of its slots is fixed.
#define EFI_USB_IO_PROTOCOL_GUID \
  {0x2B2F68D6, 0x0CD2, 0x44CF, {0x8E, 0x8B, 0xBB, 0xA2, 0x0B, 0x1B, 0x5B, 0x75}}

// The wire formats come from the USB standard header; these aliases only give them their UEFI
// names, so a layout change there changes this interface too.
typedef USB_DEVICE_REQUEST EFI_USB_DEVICE_REQUEST;
typedef USB_DEVICE_DESCRIPTOR EFI_USB_DEVICE_DESCRIPTOR;
typedef USB_CONFIG_DESCRIPTOR EFI_USB_CONFIG_DESCRIPTOR;
typedef USB_INTERFACE_DESCRIPTOR EFI_USB_INTERFACE_DESCRIPTOR;
typedef USB_ENDPOINT_DESCRIPTOR EFI_USB_ENDPOINT_DESCRIPTOR;

// Direction of the data stage of a control transfer.
typedef enum { EfiUsbDataIn, EfiUsbDataOut, EfiUsbNoData } EFI_USB_DATA_DIRECTION;

// The enum is passed by value across separately built images, so both sides must agree on its
// width.
static_assert(sizeof(EFI_USB_DATA_DIRECTION) == 4, "data direction is a 32-bit value");

// Transfer result bits, returned through the Status out-parameters and to the callbacks.
#define EFI_USB_NOERROR 0x0000
// Each error is a separate bit and several may be set at once, so test with a mask; only a
// comparison with EFI_USB_NOERROR works on the whole word.
#define EFI_USB_ERR_NOTEXECUTE 0x0001
#define EFI_USB_ERR_STALL 0x0002
#define EFI_USB_ERR_BUFFER 0x0004
#define EFI_USB_ERR_BABBLE 0x0008
#define EFI_USB_ERR_NAK 0x0010
#define EFI_USB_ERR_CRC 0x0020
#define EFI_USB_ERR_TIMEOUT 0x0040
#define EFI_USB_ERR_BITSTUFF 0x0080
#define EFI_USB_ERR_SYSTEM 0x0100

// Status holds EFI_USB_ERR_* bits, not an EFI_STATUS. Check it before using Data, since the
// callback also runs for failed transfers. Context is the pointer given when the transfer was
// submitted.
typedef EFI_STATUS(EFIAPI *EFI_ASYNC_USB_TRANSFER_CALLBACK)(VOID *Data, UINTN DataLength, VOID *Context,
                                                            UINT32 Status);

struct EFI_USB_IO_PROTOCOL;

// Timeouts are in milliseconds; zero waits without limit.
typedef EFI_STATUS(EFIAPI *EFI_USB_IO_CONTROL_TRANSFER)(struct EFI_USB_IO_PROTOCOL *This,
                                                        EFI_USB_DEVICE_REQUEST *Request,
                                                        EFI_USB_DATA_DIRECTION Direction, UINT32 Timeout,
                                                        VOID *Data, UINTN DataLength, UINT32 *Status);
// DataLength is in and out: the buffer size going in, the bytes actually moved coming back. Reset
// it before reusing the variable for another transfer, or a short one shrinks the next request.
// Bit 7 of DeviceEndpoint gives the direction, set for IN.
typedef EFI_STATUS(EFIAPI *EFI_USB_IO_BULK_TRANSFER)(struct EFI_USB_IO_PROTOCOL *This, UINT8 DeviceEndpoint,
                                                     VOID *Data, UINTN *DataLength, UINTN Timeout, UINT32 *Status);
// IsNewTransfer TRUE starts periodic polling, with PollingInterval in milliseconds; FALSE cancels
// the transfer on that endpoint. A driver must cancel before it frees Context, because the
// callback keeps firing until then.
typedef EFI_STATUS(EFIAPI *EFI_USB_IO_ASYNC_INTERRUPT_TRANSFER)(struct EFI_USB_IO_PROTOCOL *This,
                                                                UINT8 DeviceEndpoint, BOOLEAN IsNewTransfer,
                                                                UINTN PollingInterval, UINTN DataLength,
                                                                EFI_ASYNC_USB_TRANSFER_CALLBACK InterruptCallBack,
                                                                VOID *Context);
// One blocking interrupt transfer, with the same in and out DataLength as the bulk call.
typedef EFI_STATUS(EFIAPI *EFI_USB_IO_SYNC_INTERRUPT_TRANSFER)(struct EFI_USB_IO_PROTOCOL *This,
                                                               UINT8 DeviceEndpoint, VOID *Data, UINTN *DataLength,
                                                               UINTN Timeout, UINT32 *Status);
// DataLength is passed by value here, so a short transfer cannot be seen from it.
typedef EFI_STATUS(EFIAPI *EFI_USB_IO_ISOCHRONOUS_TRANSFER)(struct EFI_USB_IO_PROTOCOL *This, UINT8 DeviceEndpoint,
                                                            VOID *Data, UINTN DataLength, UINT32 *Status);
// Returns once the transfer is queued, so Data and Context must stay valid until the callback has
// run.
typedef EFI_STATUS(EFIAPI *EFI_USB_IO_ASYNC_ISOCHRONOUS_TRANSFER)(
    struct EFI_USB_IO_PROTOCOL *This, UINT8 DeviceEndpoint, VOID *Data, UINTN DataLength,
    EFI_ASYNC_USB_TRANSFER_CALLBACK IsochronousCallBack, VOID *Context);
typedef EFI_STATUS(EFIAPI *EFI_USB_IO_GET_DEVICE_DESCRIPTOR)(struct EFI_USB_IO_PROTOCOL *This,
                                                             EFI_USB_DEVICE_DESCRIPTOR *DeviceDescriptor);
// Yields just the fixed configuration descriptor, not the interface and endpoint descriptors that
// follow it on the wire.
typedef EFI_STATUS(EFIAPI *EFI_USB_IO_GET_CONFIG_DESCRIPTOR)(struct EFI_USB_IO_PROTOCOL *This,
                                                             EFI_USB_CONFIG_DESCRIPTOR *ConfigurationDescriptor);
typedef EFI_STATUS(EFIAPI *EFI_USB_IO_GET_INTERFACE_DESCRIPTOR)(struct EFI_USB_IO_PROTOCOL *This,
                                                                EFI_USB_INTERFACE_DESCRIPTOR *InterfaceDescriptor);
// EndpointIndex counts from zero up to the interface's endpoint count less one. It is not an
// endpoint address; that is in the descriptor returned, and is what the transfer calls take as
// DeviceEndpoint.
typedef EFI_STATUS(EFIAPI *EFI_USB_IO_GET_ENDPOINT_DESCRIPTOR)(struct EFI_USB_IO_PROTOCOL *This,
                                                               UINT8 EndpointIndex,
                                                               EFI_USB_ENDPOINT_DESCRIPTOR *EndpointDescriptor);
// The caller frees *String.
typedef EFI_STATUS(EFIAPI *EFI_USB_IO_GET_STRING_DESCRIPTOR)(struct EFI_USB_IO_PROTOCOL *This, UINT16 LangID,
                                                             UINT8 StringID, CHAR16 **String);
// *TableSize is in bytes.
typedef EFI_STATUS(EFIAPI *EFI_USB_IO_GET_SUPPORTED_LANGUAGE)(struct EFI_USB_IO_PROTOCOL *This,
                                                              UINT16 **LangIDTable, UINT16 *TableSize);
// Resets the whole device, so its other interfaces are affected as well.
typedef EFI_STATUS(EFIAPI *EFI_USB_IO_PORT_RESET)(struct EFI_USB_IO_PROTOCOL *This);

typedef struct EFI_USB_IO_PROTOCOL {
  EFI_USB_IO_CONTROL_TRANSFER UsbControlTransfer;
  EFI_USB_IO_BULK_TRANSFER UsbBulkTransfer;
  EFI_USB_IO_ASYNC_INTERRUPT_TRANSFER UsbAsyncInterruptTransfer;
  EFI_USB_IO_SYNC_INTERRUPT_TRANSFER UsbSyncInterruptTransfer;
  EFI_USB_IO_ISOCHRONOUS_TRANSFER UsbIsochronousTransfer;
  EFI_USB_IO_ASYNC_ISOCHRONOUS_TRANSFER UsbAsyncIsochronousTransfer;
  EFI_USB_IO_GET_DEVICE_DESCRIPTOR UsbGetDeviceDescriptor;
  EFI_USB_IO_GET_CONFIG_DESCRIPTOR UsbGetConfigDescriptor;
  EFI_USB_IO_GET_INTERFACE_DESCRIPTOR UsbGetInterfaceDescriptor;
  EFI_USB_IO_GET_ENDPOINT_DESCRIPTOR UsbGetEndpointDescriptor;
  EFI_USB_IO_GET_STRING_DESCRIPTOR UsbGetStringDescriptor;
  EFI_USB_IO_GET_SUPPORTED_LANGUAGE UsbGetSupportedLanguages;
  EFI_USB_IO_PORT_RESET UsbPortReset;
} EFI_USB_IO_PROTOCOL;

// Six 8-byte pointers precede this slot, so it lies at byte 48; a transfer slot added or dropped
// above fails here.
static_assert(offsetof(EFI_USB_IO_PROTOCOL, UsbGetDeviceDescriptor) == 8 * 6, "USB I/O table layout");
static_assert(offsetof(EFI_USB_IO_PROTOCOL, UsbPortReset) == 8 * 12, "USB I/O table layout");
static_assert(sizeof(EFI_USB_IO_PROTOCOL) == 8 * 13, "USB I/O table layout");

inline constinit EFI_GUID gEfiUsbIoProtocolGuid = EFI_USB_IO_PROTOCOL_GUID;
