/*
 * udp6-dstopts-send SRC DST PORT TEXT: sends TEXT in one UDP datagram from SRC to DST:PORT over
 * IPv6 with a destination options header in front of it: an option of type 0x3e (its data may
 * change en route, so AH counts it as zeros) and a PadN. For the peer machine, built statically.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#ifndef IPV6_DSTOPTS
#define IPV6_DSTOPTS 59
#endif

int main(int argc, char **argv)
{
    if (argc != 5) {
        fprintf(stderr, "usage: udp6-dstopts-send SRC DST PORT TEXT\n");
        return 64;
    }
    struct sockaddr_in6 src = {0}, dst = {0};
    src.sin6_family = dst.sin6_family = AF_INET6;
    dst.sin6_port = htons((unsigned short)atoi(argv[3]));
    if (inet_pton(AF_INET6, argv[1], &src.sin6_addr) != 1 || inet_pton(AF_INET6, argv[2], &dst.sin6_addr) != 1) {
        fprintf(stderr, "udp6-dstopts-send: bad address\n");
        return 64;
    }
    /* next header (the kernel's), length 0 (8 bytes), option 0x3e with 2 bytes, PadN of 0 */
    const unsigned char opts[8] = {0, 0, 0x3e, 2, 0xab, 0xcd, 1, 0};
    int s = socket(AF_INET6, SOCK_DGRAM, 0);
    if (s < 0 || bind(s, (struct sockaddr *)&src, sizeof src) < 0 ||
        setsockopt(s, IPPROTO_IPV6, IPV6_DSTOPTS, opts, sizeof opts) < 0 ||
        sendto(s, argv[4], strlen(argv[4]), 0, (struct sockaddr *)&dst, sizeof dst) < 0) {
        perror("udp6-dstopts-send");
        return 1;
    }
    close(s);
    return 0;
}
