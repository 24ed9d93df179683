// UDP flows at set rates, and their receiver, for comparing queueing disciplines: the same
// program runs in the peer machine (built statically; it has no libraries of its own) and on
// the host through korvan-run against the manager.
//
//   udp_flows send ADDR SECONDS LENGTH PORT:BITS_PER_SECOND[:PRIORITY] ...
//     paces each flow to its rate from the clock; PRIORITY is the socket's priority, which
//     Linux's classful disciplines read as a class id. Prints "sent PORT PACKETS" for each.
//   udp_flows recv SECONDS SKIP MEASURE PORT ...
//     counts what arrives on each port for SECONDS; from SKIP seconds after the first
//     datagram, for MEASURE seconds, it also counts the bytes of each port. Prints
//     "port PORT PACKETS BITS_PER_SECOND" for each.
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <arpa/inet.h>
#include <unistd.h>

#define MAX_FLOWS 8

static double now_s(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

struct flow {
    int fd;
    int port;
    double bps;
    long sent;
};

static int send_flows(const char *addr, double seconds, int length, int n, char **specs)
{
    struct flow flows[MAX_FLOWS];
    struct sockaddr_in to;
    memset(&to, 0, sizeof to);
    to.sin_family = AF_INET;
    if (inet_pton(AF_INET, addr, &to.sin_addr) != 1 || length < 16 || length > 9000 || n > MAX_FLOWS) {
        fprintf(stderr, "udp_flows: bad arguments\n");
        return 2;
    }
    for (int i = 0; i < n; i++) {
        int prio = 0;
        if (sscanf(specs[i], "%d:%lf:%i", &flows[i].port, &flows[i].bps, &prio) < 2) {
            fprintf(stderr, "udp_flows: bad flow %s\n", specs[i]);
            return 2;
        }
        flows[i].fd = socket(AF_INET, SOCK_DGRAM, 0);
        if (flows[i].fd < 0) {
            perror("udp_flows: socket");
            return 1;
        }
        if (prio != 0 && setsockopt(flows[i].fd, SOL_SOCKET, SO_PRIORITY, &prio, sizeof prio) != 0) {
            perror("udp_flows: SO_PRIORITY");
            return 1;
        }
        flows[i].sent = 0;
    }
    char buf[9000];
    memset(buf, 0x5a, sizeof buf);
    double start = now_s();
    for (;;) {
        double t = now_s() - start;
        if (t >= seconds)
            break;
        for (int i = 0; i < n; i++) {
            long due = (long)(flows[i].bps * t / 8 / length);
            // A sender held up (a loaded host, an emulated machine) catches up at most a few
            // datagrams at once instead of bursting its whole debt.
            if (due - flows[i].sent > 8)
                flows[i].sent = due - 8;
            while (flows[i].sent < due) {
                to.sin_port = htons((unsigned short)flows[i].port);
                ssize_t w = sendto(flows[i].fd, buf, (size_t)length, MSG_DONTWAIT, (struct sockaddr *)&to, sizeof to);
                if (w < 0 && errno != ENOBUFS && errno != EAGAIN) {
                    perror("udp_flows: sendto");
                    return 1;
                }
                if (w < 0 && errno == EAGAIN)
                    break;
                flows[i].sent++;
            }
        }
        usleep(1000);
    }
    for (int i = 0; i < n; i++)
        printf("sent %d %ld\n", flows[i].port, flows[i].sent);
    return 0;
}

static int receive_flows(double seconds, double skip, double measure, int n, char **ports)
{
    struct pollfd fds[MAX_FLOWS];
    int port[MAX_FLOWS];
    long packets[MAX_FLOWS], bytes[MAX_FLOWS];
    if (n > MAX_FLOWS)
        return 2;
    for (int i = 0; i < n; i++) {
        port[i] = atoi(ports[i]);
        packets[i] = bytes[i] = 0;
        fds[i].fd = socket(AF_INET, SOCK_DGRAM, 0);
        fds[i].events = POLLIN;
        int room = 4 << 20;
        setsockopt(fds[i].fd, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
        struct sockaddr_in at;
        memset(&at, 0, sizeof at);
        at.sin_family = AF_INET;
        at.sin_port = htons((unsigned short)port[i]);
        if (fds[i].fd < 0 || bind(fds[i].fd, (struct sockaddr *)&at, sizeof at) != 0) {
            perror("udp_flows: bind");
            return 1;
        }
    }
    printf("listening\n");
    fflush(stdout);
    double end = now_s() + seconds, first = 0;
    char buf[9000];
    for (double t; (t = now_s()) < end;) {
        if (poll(fds, (nfds_t)n, 100) <= 0)
            continue;
        for (int i = 0; i < n; i++) {
            if (!(fds[i].revents & POLLIN))
                continue;
            ssize_t got = recv(fds[i].fd, buf, sizeof buf, MSG_DONTWAIT);
            if (got <= 0)
                continue;
            t = now_s();
            if (first == 0)
                first = t;
            packets[i]++;
            if (t >= first + skip && t < first + skip + measure)
                bytes[i] += got;
        }
    }
    for (int i = 0; i < n; i++)
        printf("port %d %ld %.0f\n", port[i], packets[i], (double)bytes[i] * 8 / measure);
    return 0;
}

int main(int argc, char **argv)
{
    setvbuf(stdout, NULL, _IOLBF, 0);
    if (argc >= 6 && strcmp(argv[1], "send") == 0)
        return send_flows(argv[2], atof(argv[3]), atoi(argv[4]), argc - 5, argv + 5);
    if (argc >= 6 && strcmp(argv[1], "recv") == 0)
        return receive_flows(atof(argv[2]), atof(argv[3]), atof(argv[4]), argc - 5, argv + 5);
    fprintf(stderr, "usage: udp_flows send ADDR SECONDS LENGTH PORT:BPS[:PRIO]...\n"
                    "       udp_flows recv SECONDS SKIP MEASURE PORT...\n");
    return 2;
}
