/*
 * The USB driver-interface library (libperiph) as the USB daemons use it, carried on Linux
 * over the simulated bus of usbsim: connections to a stack manager with insertion and removal
 * callbacks, attach and detach, descriptors, configuration selection, bus topology, pipes and
 * control transfers.
 *
 * Conventions: calls return 0 or an errno value (the host's numbers), descriptor look-ups return
 * a pointer or NULL. Records passed to callbacks and kept by the daemons have fixed layouts.
 */
#ifndef PERIPH_USBDI_H
#define PERIPH_USBDI_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define USBD_CONNECT_DEFAULT_PATH "halvo"   /* stack manager used when no path is given */
#define USB_VERSION_110  0x110
#define USBD_VERSION_101 0x101
#define USBD_CONNECT_WAIT_DEFAULT 60

#define USBD_CONNECT_ANY 0xffffffffu        /* identity filter: any value matches */

#define USBD_CONNECT_NONEXCLUSIVE 0x1u      /* attaches of this connection share the device */

/* Identity filter of a connection and the identity of a device instance. */
typedef struct usbd_device_ident {
    uint32_t vendor;
    uint32_t device;
    uint32_t dclass;
    uint32_t subclass;
    uint32_t protocol;
} usbd_device_ident_t;

/* One interface of a device as the stack reports it in callbacks. */
typedef struct usbd_device_instance {
    uint8_t             path;        /* bus number */
    uint8_t             devno;       /* device address */
    uint16_t            generation;
    usbd_device_ident_t ident;
    uint32_t            config;      /* active configuration value (0: not configured) */
    uint32_t            iface;
    uint32_t            alternate;
} usbd_device_instance_t;

struct usbd_connection;
struct usbd_device;
struct usbd_pipe;
struct usbd_urb;
struct usbd_desc_node;

typedef void (*usbd_callback_t)(struct usbd_connection *, usbd_device_instance_t *);

#define USBDI_NFUNCS 3
typedef struct usbd_funcs {
    uint32_t        nentries;
    usbd_callback_t insertion;
    usbd_callback_t removal;
    void          (*event)(struct usbd_connection *, usbd_device_instance_t *, uint16_t type);
} usbd_funcs_t;

typedef struct usbd_connect_parm {
    const char          *path;          /* stack manager; NULL: USBD_CONNECT_DEFAULT_PATH */
    uint16_t             vusb;          /* USB_VERSION_110 */
    uint16_t             vusbd;         /* USBD_VERSION_101 */
    uint32_t             flags;         /* USBD_CONNECT_* */
    int                  argc;
    char               **argv;
    uint32_t             evtbufsz;
    usbd_device_ident_t *ident;         /* NULL: everything */
    usbd_funcs_t        *funcs;         /* NULL: no callbacks */
    uint16_t             connect_wait;  /* seconds to wait for the stack manager to appear */
} usbd_connect_parm_t;

/* ---- Standard descriptors (USB 2.0 chapter 9 layouts) ------------------------------------ */

#define USB_DESC_DEVICE        1
#define USB_DESC_CONFIGURATION 2
#define USB_DESC_STRING        3
#define USB_DESC_INTERFACE     4
#define USB_DESC_ENDPOINT      5

typedef struct __attribute__((packed)) usbd_device_descriptor {
    uint8_t  bLength, bDescriptorType;
    uint16_t bcdUSB;
    uint8_t  bDeviceClass, bDeviceSubClass, bDeviceProtocol, bMaxPacketSize0;
    uint16_t idVendor, idProduct, bcdDevice;
    uint8_t  iManufacturer, iProduct, iSerialNumber, bNumConfigurations;
} usbd_device_descriptor_t;

typedef struct __attribute__((packed)) usbd_configuration_descriptor {
    uint8_t  bLength, bDescriptorType;
    uint16_t wTotalLength;
    uint8_t  bNumInterfaces, bConfigurationValue, iConfiguration, bmAttributes, MaxPower;
} usbd_configuration_descriptor_t;

typedef struct __attribute__((packed)) usbd_interface_descriptor {
    uint8_t bLength, bDescriptorType, bInterfaceNumber, bAlternateSetting, bNumEndpoints;
    uint8_t bInterfaceClass, bInterfaceSubClass, bInterfaceProtocol, iInterface;
} usbd_interface_descriptor_t;

typedef struct __attribute__((packed)) usbd_endpoint_descriptor {
    uint8_t  bLength, bDescriptorType, bEndpointAddress, bmAttributes;
    uint16_t wMaxPacketSize;
    uint8_t  bInterval;
} usbd_endpoint_descriptor_t;

typedef struct __attribute__((packed)) usbd_descriptor_generic {
    uint8_t bLength, bDescriptorType;
} usbd_descriptor_generic_t;

typedef union usbd_descriptors {
    usbd_descriptor_generic_t       generic;
    usbd_device_descriptor_t        device;
    usbd_configuration_descriptor_t configuration;
    usbd_interface_descriptor_t     interface;
    usbd_endpoint_descriptor_t      endpoint;
} usbd_descriptors_t;

#define USB_ATTRIB_CONTROL 0x00   /* endpoint attributes: control transfer type */

/* ---- Topology ---------------------------------------------------------------------------- */

/* One 8-byte record per device address: upstream hub address, upstream port, speed, reserved. */
typedef struct usbd_port_attachment_ext {
    uint8_t upstream_devno;
    uint8_t upstream_port;
    uint8_t upstream_port_speed;
    uint8_t upstream_hc;
    uint8_t reserved[4];
} usbd_port_attachment_ext_t;

#define USBD_MAX_DEVICES 128
typedef struct usbd_bus_topology_ext {
    usbd_port_attachment_ext_t ports[USBD_MAX_DEVICES];
} usbd_bus_topology_ext_t;

/* ---- URB status ---------------------------------------------------------------------------- */

#define USBD_USB_STATUS_MASK   0x00ffffffu   /* completion code */
#define USBD_STATUS_CMP        0u
#define USBD_STATUS_STALL      4u
#define USBD_STATUS_DNR        15u           /* the device did not respond */
#define USBD_STATUS_CMP_ERR    0x2000000u
#define USBD_STATUS_TIMEOUT    0x4000000u

#define URB_DIR_IN   0x1u
#define URB_DIR_OUT  0x2u
#define URB_SYNC_IO  0x20004u   /* added to the flags of a transfer run through usbdi_sync_io */

/* ---- Operations ---------------------------------------------------------------------------- */

int usbd_connect(usbd_connect_parm_t *parm, struct usbd_connection **connection);
int usbd_disconnect(struct usbd_connection *connection);

int usbd_attach(struct usbd_connection *connection, usbd_device_instance_t *instance, size_t extra,
                struct usbd_device **device);
int usbd_detach(struct usbd_device *device);

usbd_device_descriptor_t *usbd_device_descriptor(struct usbd_device *device, struct usbd_desc_node **node);
usbd_configuration_descriptor_t *usbd_configuration_descriptor(struct usbd_device *device, uint8_t cfg,
                                                               struct usbd_desc_node **node);
usbd_interface_descriptor_t *usbd_interface_descriptor(struct usbd_device *device, uint8_t cfg, uint8_t iface,
                                                       uint8_t alt, struct usbd_desc_node **node);
/* The index-th descriptor of `type` below `root` (NULL: the device), or NULL. */
usbd_descriptors_t *usbd_parse_descriptors(struct usbd_device *device, struct usbd_desc_node *root, uint8_t type,
                                           int index, struct usbd_desc_node **node);
/* The string as text, valid until the device is detached; NULL when there is none. */
char *usbd_string(struct usbd_device *device, uint8_t index, int langid);

int usbd_select_config(struct usbd_device *device, uint8_t cfg);
int usbd_topology_ext(struct usbd_connection *connection, uint8_t bus, usbd_bus_topology_ext_t *table);

int usbd_open_pipe(struct usbd_device *device, usbd_descriptors_t *desc, struct usbd_pipe **pipe);
int usbd_close_pipe(struct usbd_pipe *pipe);
int usbd_reset_pipe(struct usbd_pipe *pipe);
int usbd_reset_device(struct usbd_device *device);

void *usbd_alloc(size_t size);
void  usbd_free(void *ptr);
uint64_t usbd_mphys(const void *ptr);
struct usbd_urb *usbd_alloc_urb(struct usbd_urb *link);
struct usbd_urb *usbd_free_urb(struct usbd_urb *urb);
int usbd_setup_vendor(struct usbd_urb *urb, uint32_t flags, uint16_t request, uint16_t rtype, uint16_t value,
                      uint16_t index, void *addr, uint32_t len);
/*
 * Runs the transfer; without a callback it completes before returning. 0: done (see
 * usbd_urb_status); EBADF: this pipe takes only the synchronous entry, usbdi_sync_io; other
 * errno values: not run.
 */
int usbd_io(struct usbd_urb *urb, struct usbd_pipe *pipe, void (*cb)(struct usbd_urb *, struct usbd_pipe *, void *),
            void *handle, uint32_t timeout);
int usbdi_sync_io(struct usbd_urb *urb, struct usbd_pipe *pipe, uint32_t flags, uint64_t paddr);
/* 0 when the transfer completed without error; otherwise EIO, with the completion status in *status. */
int usbd_urb_status(struct usbd_urb *urb, uint32_t *status, uint32_t *len);

#ifdef __cplusplus
}
#endif

#endif
