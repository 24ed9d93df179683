/*
 * Builds mbuf chains from flat bytes and reads them back by following m_next. Cuts, given or
 * random, decide where chain_of splits the data; the caller frees the chain it gets. The reference
 * checksum works on the flat bytes, so its result cannot depend on the cuts.
 */
#include "chain.h"

#include <cstring>

namespace nettest {

Bytes hex(const std::string &s)
{
    Bytes b;
    for (size_t i = 0; i + 1 < s.size(); i += 2)
        b.push_back(static_cast<uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
    return b;
}

std::string to_hex(const Bytes &b)
{
    static const char *d = "0123456789abcdef";
    std::string s;
    for (uint8_t c : b) {
        s += d[c >> 4];
        s += d[c & 15];
    }
    return s;
}

struct mbuf *chain_of(const Bytes &data, const std::vector<Cut> &cuts)
{
    struct mbuf *top = nullptr, **mp = &top;
    size_t at = 0;
    for (const Cut &c : cuts) {
        bool first = top == nullptr;
        struct mbuf *m;
        // The first mbuf also carries the packet header, so it has its own limit, and the lead
        // counts against the room too.
        if (c.cluster || c.len + c.lead > (first ? MHLEN : MLEN))
            m = m_getcl(M_DONTWAIT, MT_DATA, first ? M_PKTHDR : 0);
        else
            m = first ? m_gethdr(M_DONTWAIT, MT_DATA) : m_get(M_DONTWAIT, MT_DATA);
        if (m == nullptr)
            return top;
        m->m_data += c.lead;
        m->m_len = c.len;
        std::memcpy(m->m_data, data.data() + at, static_cast<size_t>(c.len));
        at += static_cast<size_t>(c.len);
        *mp = m;
        mp = &m->m_next;
    }
    if (top != nullptr)
        top->m_pkthdr.len = static_cast<int32_t>(at);
    return top;
}

struct mbuf *packet_of(const Bytes &data, int lead)
{
    return chain_of(data, {{static_cast<int>(data.size()), lead}});
}

std::vector<Cut> random_cuts(std::mt19937_64 &rng, int n, int max_pieces)
{
    std::vector<Cut> cuts;
    int left = n;
    while (left > 0) {
        int pieces_left = max_pieces - static_cast<int>(cuts.size());
        int len = pieces_left <= 1 ? left : 1 + static_cast<int>(rng() % static_cast<unsigned>(left));
        // What the cap leaves over goes round again, so there can be more than max_pieces: 4000
        // bytes with a limit of 1 give 1900, 1900 and 200.
        if (len > 1900)
            len = 1900;
        Cut c{len, static_cast<int>(rng() % 8), (rng() & 1) != 0};
        cuts.push_back(c);
        left -= len;
    }
    // Zero bytes still need one empty piece, or chain_of would return null.
    if (cuts.empty())
        cuts.push_back({0});
    return cuts;
}

Bytes bytes_of(struct mbuf *m)
{
    Bytes b;
    for (; m != nullptr; m = m->m_next)
        b.insert(b.end(), reinterpret_cast<uint8_t *>(m->m_data), reinterpret_cast<uint8_t *>(m->m_data) + m->m_len);
    return b;
}

int chain_length(struct mbuf *m)
{
    int n = 0;
    for (; m != nullptr; m = m->m_next)
        n += m->m_len;
    return n;
}

uint16_t ref_sum(const Bytes &b, uint32_t initial)
{
    uint64_t s = initial;
    for (size_t i = 0; i < b.size(); i += 2) {
        // An odd last byte is the high half of a word padded with zero.
        uint32_t w = static_cast<uint32_t>(b[i]) << 8;
        if (i + 1 < b.size())
            w |= b[i + 1];
        s += w;
    }
    // Carries are added back until none remain: 0x2ddf0 becomes 0xddf0 + 2 = 0xddf2.
    while (s >> 16)
        s = (s & 0xffff) + (s >> 16);
    return static_cast<uint16_t>(s);
}

uint16_t ref_cksum(const Bytes &b, uint32_t initial)
{
    return static_cast<uint16_t>(~ref_sum(b, initial));
}

}  // namespace nettest
