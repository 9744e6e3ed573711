// USB 2.0 standard records: device requests, descriptors, class codes and the standard request codes.
// The records are wire formats, little-endian and byte-packed.
#pragma once
#include <Uefi/UefiBaseType.h>

// Interface and device class codes.
#define USB_CLASS_AUDIO 0x01
#define USB_CLASS_CDCCONTROL 0x02
#define USB_CLASS_HID 0x03
#define USB_CLASS_PHYSICAL 0x05
#define USB_CLASS_IMAGE 0x06
#define USB_CLASS_PRINTER 0x07
#define USB_CLASS_MASS_STORAGE 0x08
#define USB_CLASS_HUB 0x09
#define USB_CLASS_CDCDATA 0x0A
#define USB_CLASS_SMART_CARD 0x0B
#define USB_CLASS_VIDEO 0x0E
#define USB_CLASS_DIAGNOSTIC 0xDC
#define USB_CLASS_WIRELESS 0xE0
// With subclass 0x02 and protocol 0x01 in the device descriptor, this announces interface
// association descriptors.
#define USB_CLASS_MISC 0xEF
#define USB_CLASS_APP_SPECIFIC 0xFE
#define USB_CLASS_VENDOR 0xFF

// Mass-storage subclasses and protocols.
#define USB_MASS_STORE_RBC 0x01
#define USB_MASS_STORE_8020I 0x02
#define USB_MASS_STORE_QIC 0x03
#define USB_MASS_STORE_UFI 0x04
#define USB_MASS_STORE_8070I 0x05
#define USB_MASS_STORE_SCSI 0x06
// From here the values belong in InterfaceProtocol, those above in InterfaceSubClass, so RBC and
// CBI1 can both be 0x01. A common USB stick reports class 0x08, subclass 0x06, protocol 0x50.
#define USB_MASS_STORE_CBI0 0x00
#define USB_MASS_STORE_CBI1 0x01
#define USB_MASS_STORE_BOT 0x50

// bmRequestType: direction (bit 7), type (bits 5..6), recipient (bits 0..4).
#define USB_REQ_TYPE_DIR_OUT 0x00
#define USB_REQ_TYPE_DIR_IN 0x80
// One value of each part is ORed together: a class request that reads from an interface is 0x80 |
// 0x20 | 0x01 = 0xA1.
#define USB_REQ_TYPE_STANDARD (0x00 << 5)
#define USB_REQ_TYPE_CLASS (0x01 << 5)
#define USB_REQ_TYPE_VENDOR (0x02 << 5)
#define USB_TARGET_DEVICE 0x00
#define USB_TARGET_INTERFACE 0x01
#define USB_TARGET_ENDPOINT 0x02
#define USB_TARGET_OTHER 0x03

// Standard request codes.
#define USB_REQ_GET_STATUS 0x00
#define USB_REQ_CLEAR_FEATURE 0x01
#define USB_REQ_SET_FEATURE 0x03
#define USB_REQ_SET_ADDRESS 0x05
#define USB_REQ_GET_DESCRIPTOR 0x06
#define USB_REQ_SET_DESCRIPTOR 0x07
#define USB_REQ_GET_CONFIG 0x08
#define USB_REQ_SET_CONFIG 0x09
#define USB_REQ_GET_INTERFACE 0x0A
#define USB_REQ_SET_INTERFACE 0x0B
#define USB_REQ_SYNCH_FRAME 0x0C

// Standard feature selectors.
#define USB_FEATURE_ENDPOINT_HALT 0x00
#define USB_FEATURE_DEVICE_REMOTE_WAKEUP 0x01
#define USB_FEATURE_TEST_MODE 0x02

// Descriptor types (the high byte of wValue in GET_DESCRIPTOR).
#define USB_DESC_TYPE_DEVICE 0x01
// The low byte of wValue is the descriptor index, so configuration 0 is 0x0200 and string 2 is
// 0x0302.
#define USB_DESC_TYPE_CONFIG 0x02
#define USB_DESC_TYPE_STRING 0x03
#define USB_DESC_TYPE_INTERFACE 0x04
#define USB_DESC_TYPE_ENDPOINT 0x05
#define USB_DESC_TYPE_DEVICE_QUALIFIER 0x06
#define USB_DESC_TYPE_OTHER_SPEED_CONFIG 0x07
#define USB_DESC_TYPE_INTERFACE_POWER 0x08
#define USB_DESC_TYPE_INTERFACE_ASSOCIATION 0x0B
#define USB_DESC_TYPE_BOS 0x0F
#define USB_DESC_TYPE_DEVICE_CAPABILITY 0x10
#define USB_DESC_TYPE_HID 0x21
#define USB_DESC_TYPE_REPORT 0x22
// The class-specific types are the standard ones with 0x20 added: 0x04 becomes 0x24 and 0x05
// becomes 0x25.
#define USB_DESC_TYPE_CS_INTERFACE 0x24
#define USB_DESC_TYPE_CS_ENDPOINT 0x25

// Endpoint address: number in bits 0..3, direction in bit 7. Attributes: transfer type in bits 0..1.
#define USB_ENDPOINT_ADDR_MASK 0x0F
// Address 0x81 is endpoint 1 IN; 0x01 is endpoint 1 OUT, a separate endpoint with the same number.
#define USB_ENDPOINT_DIR_IN 0x80
#define USB_ENDPOINT_TYPE_MASK 0x03
#define USB_ENDPOINT_CONTROL 0x00
#define USB_ENDPOINT_ISO 0x01
#define USB_ENDPOINT_BULK 0x02
#define USB_ENDPOINT_INTERRUPT 0x03

// Configuration attributes.
#define USB_CONFIG_ATTR_SELF_POWERED 0x40
// Test single bits, not the whole byte: bit 7 is reserved and set, so a self-powered device with
// remote wakeup reports 0xE0.
#define USB_CONFIG_ATTR_REMOTE_WAKEUP 0x20

#pragma pack(push, 1)

// The setup packet of a control transfer. Reading the device descriptor sends the bytes 80 06 00
// 01 00 00 12 00.
typedef struct {
  UINT8 RequestType;
  UINT8 Request;
  UINT16 Value;
  UINT16 Index;
  // Size of the data stage; 0 means there is none, and a device may return less than was asked
  // for.
  UINT16 Length;
} USB_DEVICE_REQUEST;

typedef struct {
  // Length and DescriptorType open every descriptor, so a parser can step over types it does not
  // know. It must reject a Length below 2, or the walk may never advance.
  UINT8 Length;
  UINT8 DescriptorType;
  // Binary-coded decimal: 0x0200 is USB 2.0 and 0x0110 is USB 1.1.
  UINT16 BcdUSB;
  // Zero means that each interface states its own class.
  UINT8 DeviceClass;
  UINT8 DeviceSubClass;
  UINT8 DeviceProtocol;
  // At offset 7, so a first read of 8 bytes already yields the packet size needed to read the
  // rest.
  UINT8 MaxPacketSize0;
  UINT16 IdVendor;
  UINT16 IdProduct;
  UINT16 BcdDevice;
  // This and the next two are string descriptor indexes; 0 means no string.
  UINT8 StrManufacturer;
  UINT8 StrProduct;
  UINT8 StrSerialNumber;
  UINT8 NumConfigurations;
} USB_DEVICE_DESCRIPTOR;

// Describes how a high-speed capable device would look at its other speed.
typedef struct {
  UINT8 Length;
  UINT8 DescriptorType;
  UINT16 BcdUSB;
  UINT8 DeviceClass;
  UINT8 DeviceSubClass;
  UINT8 DeviceProtocol;
  UINT8 MaxPacketSize0;
  UINT8 NumConfigurations;
  UINT8 Reserved;
} USB_DEVICE_QUALIFIER_DESCRIPTOR;

// TotalLength covers this descriptor and all the interface, endpoint and class descriptors after it.
typedef struct {
  UINT8 Length;
  UINT8 DescriptorType;
  // Read the 9-byte descriptor first, then read again with this length to get the whole set.
  UINT16 TotalLength;
  UINT8 NumInterfaces;
  // The value to pass to USB_REQ_SET_CONFIG, which need not equal the index used to fetch the
  // descriptor.
  UINT8 ConfigurationValue;
  UINT8 Configuration;
  UINT8 Attributes;
  // In units of 2 mA.
  UINT8 MaxPower;
} USB_CONFIG_DESCRIPTOR;

typedef struct {
  UINT8 Length;
  UINT8 DescriptorType;
  // Groups consecutive interfaces into one function: first 2 with count 2 covers interfaces 2 and
  // 3.
  UINT8 FirstInterface;
  UINT8 InterfaceCount;
  UINT8 FunctionClass;
  UINT8 FunctionSubClass;
  UINT8 FunctionProtocol;
  UINT8 FunctionDescriptionStringIndex;
} USB_INTERFACE_ASSOCIATION_DESCRIPTOR;

typedef struct {
  UINT8 Length;
  UINT8 DescriptorType;
  UINT8 InterfaceNumber;
  // Each alternate setting has its own descriptor with the same InterfaceNumber, so there may be
  // more descriptors than NumInterfaces.
  UINT8 AlternateSetting;
  // Endpoint 0 is not counted.
  UINT8 NumEndpoints;
  UINT8 InterfaceClass;
  UINT8 InterfaceSubClass;
  UINT8 InterfaceProtocol;
  UINT8 Interface;
} USB_INTERFACE_DESCRIPTOR;

typedef struct {
  UINT8 Length;
  UINT8 DescriptorType;
  UINT8 EndpointAddress;
  UINT8 Attributes;
  // Bits 0..10 are the size; at high speed bits 11..12 add transactions per microframe, so 0x1400
  // is 1024 bytes, three times.
  UINT16 MaxPacketSize;
  UINT8 Interval;
} USB_ENDPOINT_DESCRIPTOR;

// String descriptor: UTF-16LE text, not null-terminated; Length counts the two header bytes.
// String 0 holds the supported language IDs instead.
typedef struct {
  UINT8 Length;
  UINT8 DescriptorType;
  // Holds (Length - 2) / 2 characters: a Length of 10 means 4.
  CHAR16 String[1];
} EFI_USB_STRING_DESCRIPTOR;

#pragma pack(pop)

static_assert(sizeof(USB_DEVICE_REQUEST) == 8, "USB device request layout");
static_assert(offsetof(USB_DEVICE_REQUEST, Value) == 2, "USB device request layout");
static_assert(offsetof(USB_DEVICE_REQUEST, Length) == 6, "USB device request layout");
static_assert(sizeof(USB_DEVICE_DESCRIPTOR) == 18, "USB device descriptor layout");
static_assert(offsetof(USB_DEVICE_DESCRIPTOR, IdVendor) == 8, "USB device descriptor layout");
static_assert(offsetof(USB_DEVICE_DESCRIPTOR, NumConfigurations) == 17, "USB device descriptor layout");
static_assert(sizeof(USB_DEVICE_QUALIFIER_DESCRIPTOR) == 10, "USB device qualifier layout");
static_assert(sizeof(USB_CONFIG_DESCRIPTOR) == 9, "USB configuration descriptor layout");
static_assert(sizeof(USB_INTERFACE_ASSOCIATION_DESCRIPTOR) == 8, "USB interface association layout");
static_assert(sizeof(USB_INTERFACE_DESCRIPTOR) == 9, "USB interface descriptor layout");
// Without packing this would be 8 bytes, and stepping through the wire data by sizeof would drift.
static_assert(sizeof(USB_ENDPOINT_DESCRIPTOR) == 7, "USB endpoint descriptor layout");
static_assert(offsetof(USB_ENDPOINT_DESCRIPTOR, MaxPacketSize) == 4, "USB endpoint descriptor layout");
static_assert(offsetof(EFI_USB_STRING_DESCRIPTOR, String) == 2, "USB string descriptor layout");
