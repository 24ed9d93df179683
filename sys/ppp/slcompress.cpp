// Van Jacobson TCP/IPv4 header compression: the sender's state ring and compressor, the
// receiver's states and decompressor.
#include "sys/ppp/slcompress.h"

#include <cstring>

#include "plat/byteorder.h"
#include "sys/mem/mbuf.h"
#include "sys/netinet/in_cksum.h"
#include "sys/netinet/ip_wire.h"
#include "sys/netinet/tcp_wire.h"

namespace {

// Marks "no connection" in last_recv and last_xmit. It equals no ring id, so the first compressed
// packet after a reset has to name its connection.
constexpr uint8_t kNoId = 255;
// Larger sequence or acknowledgement steps are not sent as deltas; the packet then goes out with
// its full header.
constexpr unsigned kMaxDelta = 0xffff;
constexpr size_t kMinHeaders = IP_HDR_LEN + TCP_HDR_LEN;

// The ring of transmit states 0 to top: each points to the one below, state 0 to the top one.
void build_ring(struct slcompress *comp, int top)
{
    // With top = 2 the links run 2 to 1 to 0 and back to 2. Since last_cs is state 0, state 2
    // counts as the newest and state 0 is the first to be reused. With top = 0 the single state
    // points to itself.
    for (int i = top; i > 0; i--) {
        comp->tstate[i].cs_id = static_cast<uint8_t>(i);
        comp->tstate[i].cs_next = &comp->tstate[i - 1];
    }
    comp->tstate[0].cs_id = 0;
    comp->tstate[0].cs_next = &comp->tstate[top];
    comp->last_cs = &comp->tstate[0];
    comp->last_recv = comp->last_xmit = kNoId;
    // The receiver starts out tossing, because a packet without a connection id has no earlier one
    // to refer to.
    comp->flags = SLF_TOSS;
}

// The saved connection key: addresses and the two ports.
bool same_connection(const uint8_t *ip, const uint8_t *th, const struct cstate *cs)
{
    // The saved header's own length locates the saved ports. A slot not yet used is all zeros, so
    // it matches only zero addresses and ports.
    const uint8_t *sip = cs->cs_hdr;
    if (std::memcmp(ip + IPH_SRC, sip + IPH_SRC, 8) != 0)
        return false;
    return std::memcmp(th, sip + iph_hlen(sip), 4) == 0;
}

uint16_t be16(const uint8_t *p, size_t off) { return get_be16(p, off); }
uint32_t be32(const uint8_t *p, size_t off) { return get_be32(p, off); }

// Fields other than the ones compression carries that must equal the saved copy.
bool unchanged_fields(const uint8_t *ip, const uint8_t *th, const uint8_t *sip, const uint8_t *sth,
                      unsigned iphl, unsigned thl)
{
    // Once these first two bytes are equal, both IP headers have the same length, so iphl also
    // bounds the saved options below. The IP checksum is left out because the receiver computes it
    // again.
    if (std::memcmp(ip, sip, 2) != 0 ||                 // version, header length, type of service
        std::memcmp(ip + IPH_OFF, sip + IPH_OFF, 4) != 0 ||  // fragment word, TTL, protocol
        tcph_hlen(th) != tcph_hlen(sth))
        return false;
    if (iphl > IP_HDR_LEN && std::memcmp(ip + IP_HDR_LEN, sip + IP_HDR_LEN, iphl - IP_HDR_LEN) != 0)
        return false;
    // TCP options have no delta form, so a single changed option byte, such as a new timestamp,
    // sends the whole header.
    return thl <= TCP_HDR_LEN || std::memcmp(th + TCP_HDR_LEN, sth + TCP_HDR_LEN, thl - TCP_HDR_LEN) == 0;
}

// Finds the state of the packet's connection and moves it to the front, or takes the oldest
// (false: a miss).
bool find_state(struct slcompress *comp, const uint8_t *ip, const uint8_t *th, struct cstate **csp)
{
    struct cstate *lastcs = comp->last_cs;
    struct cstate *cs = lastcs->cs_next;
    // The newest state is tried first, so a run of packets on one connection costs one comparison
    // and leaves the ring alone.
    if (same_connection(ip, th, cs)) {
        *csp = cs;
        return true;
    }
    struct cstate *lcs;
    do {
        lcs = cs;
        cs = cs->cs_next;
        comp->stats.vjs_searches++;
        if (same_connection(ip, th, cs)) {
            // The ring's tail already stands just before the newest entry. Moving last_cs back one
            // step makes it the newest without relinking.
            if (cs == lastcs) {
                comp->last_cs = lcs;
            } else {
                // The state is unlinked before its own link is overwritten. In a ring A, B, C with
                // C last, a hit on B gives A to C, B to A and C to B, so the order becomes B, A,
                // C.
                lcs->cs_next = cs->cs_next;
                cs->cs_next = lastcs->cs_next;
                lastcs->cs_next = cs;
            }
            *csp = cs;
            return true;
        }
    } while (cs != lastcs);
    // The oldest state (the ring's tail) is used again and becomes the newest.
    comp->stats.vjs_misses++;
    // The loop ended with cs at the tail and lcs just before it, so this step alone makes cs the
    // newest. Its old header stays until the caller saves a new one.
    comp->last_cs = lcs;
    *csp = cs;
    return false;
}

unsigned send_uncompressed(struct slcompress *comp, struct cstate *cs, uint8_t *ip, unsigned hlen)
{
    // The copy comes before the protocol byte is replaced, so the saved header keeps the real
    // protocol and later comparisons with it still work. The IP checksum is not adjusted and is
    // right again once the receiver puts the protocol back.
    std::memcpy(cs->cs_hdr, ip, hlen);
    ip[IPH_P] = cs->cs_id;
    comp->last_xmit = cs->cs_id;
    return TYPE_UNCOMPRESSED_TCP;
}

void recompute_ip_sum(uint8_t *ip)
{
    // The checksum field counts as zero while the sum is taken. The result is stored as it comes,
    // without a byte swap.
    ip[IPH_SUM] = ip[IPH_SUM + 1] = 0;
    uint16_t sum = in_cksum_buf(ip, iph_hlen(ip));
    std::memcpy(ip + IPH_SUM, &sum, sizeof sum);
}

int uncompress_bad(struct slcompress *comp)
{
    // After an error the saved header may no longer match the sender's, so packets that name no
    // connection are dropped until one with an id arrives.
    comp->flags |= SLF_TOSS;
    comp->stats.vjs_errorin++;
    return -1;
}

int restore_uncompressed(const uint8_t *buf, int buflen, struct slcompress *comp, const uint8_t **hdrp,
                         unsigned *hlenp)
{
    // The protocol byte holds the connection id here, and it must be a valid index before it
    // selects a receive state.
    if (buflen < static_cast<int>(kMinHeaders) || buf[IPH_P] >= VJ_MAX_STATES)
        return uncompress_bad(comp);
    unsigned iphl = iph_hlen(buf);
    if (iphl < IP_HDR_LEN || iphl + TCP_HDR_LEN > static_cast<unsigned>(buflen))
        return uncompress_bad(comp);
    // The IP length was checked first because the TCP length is read from behind it. The two
    // together must fit both the received bytes and VJ_MAX_HDR before anything is copied.
    unsigned thl = tcph_hlen(buf + iphl);
    unsigned hlen = iphl + thl;
    if (thl < TCP_HDR_LEN || hlen > VJ_MAX_HDR || hlen > static_cast<unsigned>(buflen))
        return uncompress_bad(comp);
    // The current connection changes only after all checks have passed, so a malformed packet
    // cannot redirect later ones that carry no id.
    comp->last_recv = buf[IPH_P];
    comp->flags &= static_cast<uint16_t>(~SLF_TOSS);
    struct cstate *cs = &comp->rstate[comp->last_recv];
    std::memcpy(cs->cs_hdr, buf, hlen);
    // Protocol 6 is TCP. Only the saved copy is repaired here; the caller's buffer still holds the
    // id.
    cs->cs_hdr[IPH_P] = 6;
    cs->cs_hlen = static_cast<uint16_t>(hlen);
    comp->stats.vjs_uncompressedin++;
    *hdrp = cs->cs_hdr;
    *hlenp = hlen;
    return 0;
}

// Applies a delta to a big-endian field of the saved header; false when the bytes end first.
bool add_delta16(const uint8_t *buf, size_t end, size_t *pos, uint8_t *field)
{
    uint32_t v;
    if (!vj_decode_delta(buf, end, pos, &v))
        return false;
    // The sum wraps at 16 bits, which is how a decrease travels: a window going from 8192 to 8000
    // is sent as 65344.
    put_be16(field, 0, static_cast<uint16_t>(get_be16(field, 0) + v));
    return true;
}

bool add_delta32(const uint8_t *buf, size_t end, size_t *pos, uint8_t *field)
{
    uint32_t v;
    if (!vj_decode_delta(buf, end, pos, &v))
        return false;
    put_be32(field, 0, get_be32(field, 0) + v);
    return true;
}

int restore_compressed(const uint8_t *buf, int buflen, int total_len, struct slcompress *comp,
                       const uint8_t **hdrp, unsigned *hlenp)
{
    comp->stats.vjs_compressedin++;
    size_t end = static_cast<size_t>(buflen);
    size_t pos = 0;
    if (end < 1)
        return uncompress_bad(comp);
    // The change byte comes first, then the optional connection id, the two bytes of TCP checksum
    // and the deltas in the order urgent, window, ack, sequence, IP id. The sender appends them in
    // the same order.
    uint8_t changes = buf[pos++];
    if (changes & NEW_C) {
        if (pos >= end || buf[pos] >= VJ_MAX_STATES)
            return uncompress_bad(comp);
        comp->flags &= static_cast<uint16_t>(~SLF_TOSS);
        comp->last_recv = buf[pos++];
    } else if (comp->flags & SLF_TOSS) {
        comp->stats.vjs_tossed++;
        return -1;
    }
    // Keeps the "none" value 255 from being used as an index into rstate.
    if (comp->last_recv >= VJ_MAX_STATES)
        return uncompress_bad(comp);
    struct cstate *cs = &comp->rstate[comp->last_recv];
    // Only a state that an uncompressed packet filled can be rebuilt from.
    if (cs->cs_hlen == 0)
        return uncompress_bad(comp);
    uint8_t *ip = cs->cs_hdr;
    uint8_t *th = ip + iph_hlen(ip);
    if (end - pos < 2)
        return uncompress_bad(comp);
    // The TCP checksum travels unchanged from the original packet, so TCP can still detect a
    // header that was rebuilt wrongly.
    th[TCPH_SUM] = buf[pos];
    th[TCPH_SUM + 1] = buf[pos + 1];
    pos += 2;
    if (changes & NEW_P)
        th[TCPH_FLAGS] |= TH_PUSH;
    else
        th[TCPH_FLAGS] &= static_cast<uint8_t>(~TH_PUSH);
    // This is the data length of the previous packet, since the saved total length is not replaced
    // until further down. A saved total of 41 with a 40-byte header gives 1.
    uint32_t data_len = static_cast<uint32_t>(iph_len(ip) - cs->cs_hlen);
    bool ok = true;
    switch (changes & SPECIALS_MASK) {
    // Both numbers advanced by exactly the previous data length, as with echoed typing, so no
    // deltas follow for them.
    case SPECIAL_I:
        put_be32(th, TCPH_ACK, tcph_ack(th) + data_len);
        put_be32(th, TCPH_SEQ, tcph_seq(th) + data_len);
        break;
    // Only the sequence number advanced, by the previous data length, as in a one-way transfer.
    case SPECIAL_D:
        put_be32(th, TCPH_SEQ, tcph_seq(th) + data_len);
        break;
    default:
        if (changes & NEW_U) {
            th[TCPH_FLAGS] |= TH_URG;
            uint32_t v = 0;
            ok = vj_decode_delta(buf, end, &pos, &v);
            // The urgent pointer is sent as its full value, not as a difference, so it replaces
            // the saved one.
            put_be16(th, TCPH_URP, static_cast<uint16_t>(v));
        } else {
            th[TCPH_FLAGS] &= static_cast<uint8_t>(~TH_URG);
        }
        if (ok && (changes & NEW_W))
            ok = add_delta16(buf, end, &pos, th + TCPH_WIN);
        if (ok && (changes & NEW_A))
            ok = add_delta32(buf, end, &pos, th + TCPH_ACK);
        if (ok && (changes & NEW_S))
            ok = add_delta32(buf, end, &pos, th + TCPH_SEQ);
        break;
    }
    // The IP id usually grows by one, so a delta is present only when it did not.
    if (ok && (changes & NEW_I))
        ok = add_delta16(buf, end, &pos, ip + IPH_ID);
    else if (ok)
        put_be16(ip, IPH_ID, static_cast<uint16_t>(iph_id(ip) + 1));
    if (!ok)
        return uncompress_bad(comp);
    int vjlen = static_cast<int>(pos);
    // The compressed bytes are exchanged for the full header: 6 bytes received, 5 of them
    // compressed header, with a 40-byte saved header make 41. A result below the header length
    // means more was consumed than the packet holds.
    int len = total_len + cs->cs_hlen - vjlen;
    if (len < cs->cs_hlen || len > 0xffff)
        return uncompress_bad(comp);
    put_be16(ip, IPH_LEN, static_cast<uint16_t>(len));
    recompute_ip_sum(ip);
    *hdrp = cs->cs_hdr;
    *hlenp = cs->cs_hlen;
    return vjlen;
}

}  // namespace

extern "C" {

void sl_compress_init(struct slcompress *comp)
{
    // Zeroing sets each cs_hlen to 0, which makes the receiver refuse compressed packets for a
    // connection until an uncompressed one fills its state.
    std::memset(comp, 0, sizeof *comp);
    build_ring(comp, VJ_MAX_STATES - 1);
}

int sl_compress_setup(struct slcompress *comp, int max_state)
{
    if (max_state < -1 || max_state >= VJ_MAX_STATES)
        return -1;
    if (max_state == -1) {
        sl_compress_init(comp);
        return 0;
    }
    // Both directions lose their saved headers, so neither the output nor the input path may be
    // using the record during this call.
    std::memset(comp->tstate, 0, sizeof comp->tstate);
    std::memset(comp->rstate, 0, sizeof comp->rstate);
    build_ring(comp, max_state);
    return 0;
}

unsigned sl_compress_tcp(struct mbuf *m, uint8_t *ip, struct slcompress *comp, int compress_cid)
{
    // The headers must lie in this buffer, after whatever stands in front of them.
    long avail = m->m_len - (ip - mtod(m, uint8_t *));
    // Fragments go out unchanged; the don't-fragment bit alone does not prevent compression.
    if ((iph_off(ip) & (IP_MF | IP_OFFMASK)) != 0 || avail < static_cast<long>(kMinHeaders))
        return TYPE_IP;
    unsigned iphl = iph_hlen(ip);
    if (iphl < IP_HDR_LEN || iphl + TCP_HDR_LEN > static_cast<unsigned long>(avail))
        return TYPE_IP;
    uint8_t *th = ip + iphl;
    // The change byte can express only PUSH and URG, so a packet with SYN, FIN or RST, or without
    // ACK, is sent as it is and does not touch the ring.
    if ((tcph_flags(th) & (TH_SYN | TH_FIN | TH_RST | TH_ACK)) != TH_ACK)
        return TYPE_IP;
    comp->stats.vjs_packets++;
    struct cstate *cs;
    bool found = find_state(comp, ip, th, &cs);
    unsigned thl = tcph_hlen(th);
    unsigned hlen = iphl + thl;
    if (thl < TCP_HDR_LEN || hlen > static_cast<unsigned long>(avail) || hlen > VJ_MAX_HDR)
        return TYPE_IP;
    if (!found)
        return send_uncompressed(comp, cs, ip, hlen);

    const uint8_t *sip = cs->cs_hdr;
    const uint8_t *sth = sip + iph_hlen(sip);
    if (!unchanged_fields(ip, th, sip, sth, iphl, thl))
        return send_uncompressed(comp, cs, ip, hlen);

    uint8_t deltas[VJ_MAX_COMPRESSED];
    size_t dlen = 0;
    unsigned changes = 0;
    if (tcph_flags(th) & TH_URG) {
        dlen += vj_encode_delta(deltas + dlen, tcph_urp(th));
        // Without URG the receiver keeps its saved urgent pointer, so a differing value can only
        // be conveyed by the full header.
        changes |= NEW_U;
    } else if (tcph_urp(th) != be16(sth, TCPH_URP)) {
        return send_uncompressed(comp, cs, ip, hlen);
    }
    uint16_t dwin = static_cast<uint16_t>(tcph_win(th) - be16(sth, TCPH_WIN));
    if (dwin != 0) {
        dlen += vj_encode_delta(deltas + dlen, dwin);
        changes |= NEW_W;
    }
    uint32_t dack = tcph_ack(th) - be32(sth, TCPH_ACK);
    if (dack != 0) {
        // The subtraction is unsigned, so a number that moved backwards becomes huge and also
        // takes this path: 1000 to 900 gives 4294967196.
        if (dack > kMaxDelta)
            return send_uncompressed(comp, cs, ip, hlen);
        dlen += vj_encode_delta(deltas + dlen, dack);
        changes |= NEW_A;
    }
    uint32_t dseq = tcph_seq(th) - be32(sth, TCPH_SEQ);
    if (dseq != 0) {
        if (dseq > kMaxDelta)
            return send_uncompressed(comp, cs, ip, hlen);
        dlen += vj_encode_delta(deltas + dlen, dseq);
        changes |= NEW_S;
    }
    uint32_t saved_len = iph_len(sip);
    switch (changes) {
    case 0:
        // Data after an ack (interactive traffic) compresses; a retransmission, a repeated
        // ack or a window probe goes uncompressed in case the peer missed the last one.
        if (iph_len(ip) != saved_len && saved_len == hlen)
            break;
        return send_uncompressed(comp, cs, ip, hlen);
    // Real changes that happen to form one of the two reserved patterns would be read as the
    // special case, so the full header is sent.
    case SPECIAL_I:
    case SPECIAL_D:
        return send_uncompressed(comp, cs, ip, hlen);
    case NEW_S | NEW_A:
        // The header lengths were found equal, so saved_len - hlen is the previous packet's data
        // length. With 41 saved and 40 of header, a step of 1 in both numbers needs no delta bytes
        // at all.
        if (dseq == dack && dseq == saved_len - hlen) {
            changes = SPECIAL_I;
            dlen = 0;
        }
        break;
    case NEW_S:
        if (dseq == saved_len - hlen) {
            changes = SPECIAL_D;
            dlen = 0;
        }
        break;
    default:
        break;
    }
    uint16_t did = static_cast<uint16_t>(iph_id(ip) - be16(sip, IPH_ID));
    if (did != 1) {
        dlen += vj_encode_delta(deltas + dlen, did);
        changes |= NEW_I;
    }
    if (tcph_flags(th) & TH_PUSH)
        changes |= NEW_P;
    // The checksum is read and the header saved first, because the compressed header is written
    // over the end of the old one.
    uint16_t sum = tcph_sum(th);
    std::memcpy(cs->cs_hdr, ip, hlen);

    // The id may be left out only when compress_cid allows it and the previous packet sent by this
    // record belonged to the same connection.
    bool with_id = compress_cid == 0 || comp->last_xmit != cs->cs_id;
    size_t clen = dlen + (with_id ? 4 : 3);
    // The compressed header is placed to end where the data begins, so the data does not move. A
    // 40-byte header compressed to 5 starts 35 bytes further on.
    uint8_t *cp = ip + hlen - clen;
    uint8_t *p = cp;
    if (with_id) {
        comp->last_xmit = cs->cs_id;
        *p++ = static_cast<uint8_t>(changes | NEW_C);
        *p++ = cs->cs_id;
    } else {
        *p++ = static_cast<uint8_t>(changes);
    }
    *p++ = static_cast<uint8_t>(sum >> 8);
    *p++ = static_cast<uint8_t>(sum);
    std::memcpy(p, deltas, dlen);
    // The cut is measured from the start of the buffer, so anything that stood in front of the IP
    // header is dropped too.
    size_t cut = static_cast<size_t>(cp - mtod(m, uint8_t *));
    m->m_data += cut;
    m->m_len -= static_cast<int32_t>(cut);
    comp->stats.vjs_compressed++;
    return TYPE_COMPRESSED_TCP;
}

int sl_uncompress_tcp_core(const uint8_t *buf, int buflen, int total_len, unsigned type,
                           struct slcompress *comp, const uint8_t **hdrp, unsigned *hlenp)
{
    if (buf == nullptr || buflen < 0)
        return uncompress_bad(comp);
    switch (type) {
    case TYPE_UNCOMPRESSED_TCP:
        return restore_uncompressed(buf, buflen, comp, hdrp, hlenp);
    case TYPE_COMPRESSED_TCP:
        return restore_compressed(buf, buflen, total_len, comp, hdrp, hlenp);
    default:
        return uncompress_bad(comp);
    }
}

unsigned sl_uncompress_tcp(uint8_t **bufp, int len, unsigned type, struct slcompress *comp)
{
    if (bufp == nullptr || *bufp == nullptr || type == TYPE_ERROR) {
        (void)uncompress_bad(comp);
        return 0;
    }
    const uint8_t *hdr;
    unsigned hlen;
    // The packet lies in one piece here, so the same length serves as the contiguous and the total
    // length.
    int vjlen = sl_uncompress_tcp_core(*bufp, len, len, type, comp, &hdr, &hlen);
    if (vjlen < 0)
        return 0;
    // The full header is already in place and only its protocol byte needs restoring, so neither
    // the start nor the length changes.
    if (type == TYPE_UNCOMPRESSED_TCP) {
        (*bufp)[IPH_P] = 6;
        return static_cast<unsigned>(len);
    }
    uint8_t *data = *bufp + vjlen;
    int rest = len - vjlen;
    uint8_t *start = data - hlen;
    // The header keeps its 4-byte alignment: the data moves down when the start would not.
    if (reinterpret_cast<uintptr_t>(start) & 3) {
        // Rounding down moves the start by at most 3 bytes, which is why the room in front must
        // exceed the header by 3. A start at 0x1002 becomes 0x1000 and the data moves down by 2.
        uint8_t *aligned = reinterpret_cast<uint8_t *>(reinterpret_cast<uintptr_t>(start) & ~uintptr_t(3));
        std::memmove(aligned + hlen, data, static_cast<size_t>(rest));
        start = aligned;
    }
    // The header is copied from the saved state, not from the buffer, so moving the data first
    // cannot damage it.
    std::memcpy(start, hdr, hlen);
    *bufp = start;
    return static_cast<unsigned>(rest) + hlen;
}

}  // extern "C"
