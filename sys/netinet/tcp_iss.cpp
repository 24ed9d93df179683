// Initial send sequence numbers: 24 random bits over a counter that steps by 2^24 per
// connection and per slow tick, or (iss_hash) a keyed MD5 of the connection's addresses and
// ports over the same counter, as RFC 1948 describes.
#include <cstring>

#include <openssl/evp.h>

#include "sys/kern/log.h"
#include "sys/kern/rnd.h"
#include "sys/netinet/in_pcb.h"
#include "sys/netinet/tcp_internal.h"
#include "sys/netinet/tcp_var.h"

extern "C" {

uint32_t tcp_iss_seq;
uint8_t tcp_iss_secret[16];

}  // extern "C"

namespace {

bool secret_drawn;

uint32_t random_word()
{
    uint32_t r;
    rnd_extract_data(&r, sizeof r);
    return r;
}

uint32_t keyed_hash(const void *laddr, const void *faddr, uint16_t lport, uint16_t fport, size_t addrlen)
{
    // Addresses as they stand (network order), ports in network order, then the secret.
    uint8_t buf[16 + 2 + 16 + 2 + sizeof tcp_iss_secret];
    size_t n = 0;
    std::memcpy(buf + n, laddr, addrlen);
    n += addrlen;
    buf[n++] = static_cast<uint8_t>(lport >> 8);
    buf[n++] = static_cast<uint8_t>(lport);
    std::memcpy(buf + n, faddr, addrlen);
    n += addrlen;
    buf[n++] = static_cast<uint8_t>(fport >> 8);
    buf[n++] = static_cast<uint8_t>(fport);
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

}  // namespace

extern "C" {

tcp_seq tcp_new_iss1(const void *laddr, const void *faddr, uint16_t lport, uint16_t fport, size_t addrlen,
                     tcp_seq addin)
{
    if (!secret_drawn) {
        rnd_extract_data(tcp_iss_secret, sizeof tcp_iss_secret);
        secret_drawn = true;
    }
    tcp_seq iss;
    if (tcp_do_rfc1948) {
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
    struct inpcb_hdr *pcb = tcp_pcb(tp);
    if (pcb == nullptr)
        panic("tcp_new_iss");
    struct inet_ends e;
    inet_family_of(pcb)->pcb_ends(pcb, &e);
    return tcp_new_iss1(&e.src, &e.dst, ntoh16(e.sport), ntoh16(e.dport), inet_addrlen(e.family), addin);
}

}  // extern "C"
