/*
 * udp-encap-hold PORT TYPE: holds a UDP socket on PORT with the UDP_ENCAP option of TYPE (1 ESP
 * behind an 8-byte zero marker, 2 ESP right behind the UDP header), as a key daemon does, so
 * that Linux takes ESP in UDP arriving on that port. Runs until it is killed. For the peer
 * machine, built statically.
 */
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#define OPT_UDP_ENCAP 100

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: udp-encap-hold PORT TYPE\n");
        return 64;
    }
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    int type = atoi(argv[2]);
    struct sockaddr_in a = {0};
    a.sin_family = AF_INET;
    a.sin_port = htons((unsigned short)atoi(argv[1]));
    if (s < 0 || bind(s, (struct sockaddr *)&a, sizeof a) < 0 ||
        setsockopt(s, IPPROTO_UDP, OPT_UDP_ENCAP, &type, sizeof type) < 0) {
        perror("udp-encap-hold");
        return 1;
    }
    printf("holding %s\n", argv[1]);
    fflush(stdout);
    for (;;)
        pause();
}
