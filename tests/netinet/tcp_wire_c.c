/* The wire header compiles as C too, for driver modules written in C. */
#include "sys/netinet/tcp_wire.h"

unsigned tcp_wire_c_hlen(const void *th);
int tcp_wire_c_mss(const uint8_t *opts, size_t len);

unsigned tcp_wire_c_hlen(const void *th)
{
    return tcph_hlen(th);
}

int tcp_wire_c_mss(const uint8_t *opts, size_t len)
{
    struct tcp_opts o;
    tcp_opts_parse(opts, len, &o);
    return (o.present & TCPOF_MSS) ? o.mss : -1;
}
