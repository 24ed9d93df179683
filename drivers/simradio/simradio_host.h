/*
 * The Linux side of the simulated radio: the medium's datagram socket (in a network namespace
 * when asked), sending to the peers, receiving, and the capture file.
 */
#ifndef DRIVERS_SIMRADIO_SIMRADIO_HOST_H
#define DRIVERS_SIMRADIO_SIMRADIO_HOST_H

#include <stddef.h>
#include <stdint.h>

#include "drivers/simradio/simradio_options.h"

/* A non-blocking datagram socket bound to the configuration's address and port (in its
 * namespace): 0 with the descriptor, or an errno. */
int simradio_open_medium(const struct simradio_config *cfg, int *fdp);
/* The port the socket is bound to. */
uint16_t simradio_bound_port(int fd);
/* One datagram to every peer; how many took it. */
int simradio_send(int fd, const struct simradio_config *cfg, const uint8_t *buf, size_t len);
/* One datagram, or -1 (EAGAIN: none waiting). */
long simradio_recv(int fd, uint8_t *buf, size_t cap);
/* A new capture file (radiotap link type): the descriptor, or -1 with errno. */
int simradio_pcap_open(const char *path);
/* A record of one datagram, written whole (O_APPEND keeps records from two threads apart). */
void simradio_pcap_write(int fd, const uint8_t *buf, size_t len);
void simradio_close(int fd);
/* A dotted IPv4 address in network order; 0 or -1. */
int simradio_parse_ipv4(const char *text, uint32_t *addr);
/* The host's monotonic clock in microseconds (the radio's time-synchronisation timer). */
uint64_t simradio_now_us(void);

#endif
