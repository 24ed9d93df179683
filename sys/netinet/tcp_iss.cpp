// Initial send sequence numbers and timestamp offsets.
//
// By default (iss_rfc6528) an initial sequence number is RFC 6528's M + F(local address,
// local port, foreign address, foreign port, secret): M a clock of 4 microsecond steps, F a
// keyed hash (SipHash-2-4 under a secret drawn once) of the connection's four values. A blind
// onlooker learns nothing of one connection's number from another's, and a connection of the
// same four values that follows an earlier one starts above where the earlier one started.
// With iss_rfc6528 off, the older forms: 24 random bits over a counter that steps by 2^24 per
// connection and per slow tick, or (iss_hash) a keyed MD5 of the four values over the same
// counter, as RFC 1948 describes.
//
// Timestamps (RFC 7323) start at an offset of the same kind (timestamp_offset): a keyed hash
// of the four values, so that one connection's timestamps tell nothing of the manager's uptime
// or of the clock of another connection, while the connections of one four-tuple keep one
// clock. With timestamp_offset off every connection's timestamps start at 0.
#include <cstring>

#include <openssl/evp.h>

#include "sys/kern/kern_time.h"
#include "sys/kern/log.h"
#include "sys/kern/rnd.h"
#include "sys/kern/siphash.h"
#include "sys/netinet/in_pcb.h"
#include "sys/netinet/tcp_internal.h"
#include "sys/netinet/tcp_var.h"

extern "C" {

uint32_t tcp_iss_seq;
uint8_t tcp_iss_secret[16];
int tcp_iss_rfc6528 = 1;
int tcp_do_ts_offset = 1;

}  // extern "C"

namespace {

bool secret_drawn;

void draw_secret()
{
    if (!secret_drawn) {
        rnd_extract_data(tcp_iss_secret, sizeof tcp_iss_secret);
        secret_drawn = true;
    }
}

uint32_t random_word()
{
    uint32_t r;
    rnd_extract_data(&r, sizeof r);
    return r;
}

// The four values at out: addresses as they stand (network order), each followed by its port
// in network order. The bytes written.
size_t put_four(uint8_t *out, const void *laddr, const void *faddr, uint16_t lport, uint16_t fport, size_t addrlen)
{
    size_t n = 0;
    std::memcpy(out + n, laddr, addrlen);
    n += addrlen;
    out[n++] = static_cast<uint8_t>(lport >> 8);
    out[n++] = static_cast<uint8_t>(lport);
    std::memcpy(out + n, faddr, addrlen);
    n += addrlen;
    out[n++] = static_cast<uint8_t>(fport >> 8);
    out[n++] = static_cast<uint8_t>(fport);
    return n;
}

uint32_t keyed_hash(const void *laddr, const void *faddr, uint16_t lport, uint16_t fport, size_t addrlen)
{
    // The four values, then the secret.
    uint8_t buf[16 + 2 + 16 + 2 + sizeof tcp_iss_secret];
    size_t n = put_four(buf, laddr, faddr, lport, fport, addrlen);
    std::memcpy(buf + n, tcp_iss_secret, sizeof tcp_iss_secret);
    n += sizeof tcp_iss_secret;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int dlen = 0;
    if (EVP_Digest(buf, n, digest, &dlen, EVP_md5(), nullptr) != 1 || dlen < 4)
        panic("tcp_new_iss");
    uint32_t h;
    std::memcpy(&h, digest, sizeof h);
    return h;
}

// The keyed hash F of the four values, for one use (what): the sequence numbers and the
// timestamp offsets draw on the one secret without telling anything of each other.
uint32_t four_tuple_prf(char what, const void *laddr, const void *faddr, uint16_t lport, uint16_t fport,
                        size_t addrlen)
{
    draw_secret();
    uint8_t buf[1 + 16 + 2 + 16 + 2];
    buf[0] = static_cast<uint8_t>(what);
    size_t n = 1 + put_four(buf + 1, laddr, faddr, lport, fport, addrlen);
    uint64_t key[2];
    std::memcpy(key, tcp_iss_secret, sizeof key);
    return static_cast<uint32_t>(siphash24(key, buf, n));
}

// RFC 6528's M: the uptime in steps of 4 microseconds.
uint32_t four_microsecond_clock() { return static_cast<uint32_t>(currtime_vyo(0) / 4000); }

// The four values of a control block, as tcp_new_iss1 and tcp_ts_offset take them.
template <typename F> auto with_ends(struct tcpcb *tp, F f)
{
    struct inpcb_hdr *pcb = tcp_pcb(tp);
    if (pcb == nullptr)
        panic("tcp_new_iss");
    struct inet_ends e;
    inet_family_of(pcb)->pcb_ends(pcb, &e);
    return f(&e.src, &e.dst, ntoh16(e.sport), ntoh16(e.dport), inet_addrlen(e.family));
}

}  // namespace

extern "C" {

tcp_seq tcp_new_iss1(const void *laddr, const void *faddr, uint16_t lport, uint16_t fport, size_t addrlen,
                     tcp_seq addin)
{
    draw_secret();
    tcp_seq iss;
    if (tcp_iss_rfc6528) {
        uint32_t f = four_tuple_prf('I', laddr, faddr, lport, fport, addrlen);
        iss = addin != 0 ? addin + TCP_ISSINCR + (f & 0xffffffu) : four_microsecond_clock() + f;
    } else if (tcp_do_rfc1948) {
        uint32_t h = keyed_hash(laddr, faddr, lport, fport, addrlen);
        tcp_iss_seq += TCP_ISSINCR;
        iss = h + tcp_iss_seq + addin;
    } else {
        uint32_t r = random_word() & 0xffffffu;
        if (addin != 0) {
            iss = r + addin + TCP_ISSINCR;
        } else {
            iss = r + tcp_iss_seq;
            tcp_iss_seq += TCP_ISSINCR;
        }
    }
    if (tcp_compat_42)
        iss &= 0x7fffffffu;
    return iss;
}

tcp_seq tcp_new_iss(struct tcpcb *tp, tcp_seq addin)
{
    return with_ends(tp, [addin](const void *l, const void *f, uint16_t lp, uint16_t fp, size_t len) {
        return tcp_new_iss1(l, f, lp, fp, len, addin);
    });
}

uint32_t tcp_ts_offset1(const void *laddr, const void *faddr, uint16_t lport, uint16_t fport, size_t addrlen)
{
    return tcp_do_ts_offset ? four_tuple_prf('T', laddr, faddr, lport, fport, addrlen) : 0;
}

uint32_t tcp_ts_offset(struct tcpcb *tp) { return with_ends(tp, tcp_ts_offset1); }

}  // extern "C"
