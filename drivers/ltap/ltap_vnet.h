/*
 * The TAP driver's offloads, in the stack's terms: what a received frame's virtio header says
 * of its checksum and segmentation as packet-header marks, and the virtio header of a frame to
 * send from the marks output left on it. Both work on the frame's first bytes alone (no mbuf),
 * so that they are tested on byte fixtures.
 *
 * Received frames (the Linux side offers checksums and TCP segmentation towards us):
 * - a checksum Linux left to the hardware (NEEDS_CSUM) is marked as sound for input (the data
 *   never left the host) and M_CSUM_PARTIAL, with csum_data locating the field as output does
 *   (network header length above, the field's offset in the transport header below);
 * - a checksum Linux left to the hardware that is not the plain transport checksum behind the
 *   network header (the inner one of an encapsulated packet, say) is to be completed by the
 *   driver in software (finish_start, finish_off), and the packet is not marked;
 * - a checksum Linux checked (DATA_VALID) is not marked (the stack checks it again);
 * - TCP segments Linux joined into one frame (or never cut) are marked M_CSUM_TSOv4 or
 *   M_CSUM_TSOv6 with their segment size.
 */
#ifndef DRIVERS_LTAP_LTAP_VNET_H
#define DRIVERS_LTAP_LTAP_VNET_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct ltap_rx_marks {
    uint32_t csum_flags;
    uint32_t csum_data;
    uint32_t segsz;
    uint32_t finish_start; /* nonzero: sum from here to the end ... */
    uint32_t finish_off;   /* ... and store it this far behind finish_start */
};

/*
 * The marks of a received frame of len bytes, from its virtio header vh and its first `have`
 * bytes (at least the Ethernet, network and transport headers, or the whole frame). 0, or
 * EINVAL for a header that does not describe the frame (the frame is dropped).
 */
int ltap_vnet_rx_marks(const uint8_t *vh, const uint8_t *frame, size_t have, size_t len, struct ltap_rx_marks *out);

/*
 * The virtio header vh of a frame to send (len bytes, `have` of them in hdr, which holds at
 * least the Ethernet, network and TCP or UDP headers), from the marks output left: the
 * checksums left to the interface and segmentation. The checksum fields Linux completes are
 * seeded in hdr (the IPv4 header checksum of a segmentation frame, the transport checksum's
 * pseudo-header sum). Returns how many leading bytes of hdr changed (0 for none), to be put
 * back into the frame, or -1 for marks the frame's headers contradict (it is dropped).
 */
int ltap_vnet_tx_header(uint8_t *vh, uint8_t *hdr, size_t have, size_t len, uint32_t csum_flags, uint32_t csum_data,
                        uint32_t segsz);

/* The bytes of a frame either function needs in front: Ethernet with a tag, IPv6 with some
 * extension headers, TCP with options. */
#define LTAP_VNET_PEEK 256

/*
 * The ones'-complement sum of n bytes at p that lie at offset `at` of the summed sequence
 * (an odd offset swaps the bytes' halves), added to sum; ltap_sum_fold gives the 16-bit
 * result as it is stored (complemented, in memory order).
 */
uint32_t ltap_sum_add(uint32_t sum, const uint8_t *p, size_t n, size_t at);
uint16_t ltap_sum_fold(uint32_t sum);

#ifdef __cplusplus
}
#endif

#endif
