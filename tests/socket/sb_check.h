// Structural checks of a socket buffer: byte and storage counts match its mbufs, the last-record
// and tail pointers are right, records and their contents as strings.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sys/mem/mbuf.h"
#include "sys/socket/sockbuf.h"

namespace socktest {

inline ::testing::AssertionResult sb_consistent(const struct sockbuf *sb)
{
    uint32_t cc = 0, mbcnt = 0;
    const struct mbuf *lastrec = nullptr, *tail = nullptr;
    for (const struct mbuf *rec = sb->sb_mb; rec != nullptr; rec = rec->m_nextpkt) {
        lastrec = rec;
        for (const struct mbuf *m = rec; m != nullptr; m = m->m_next) {
            if (m != rec && m->m_nextpkt != nullptr)
                return ::testing::AssertionFailure() << "record link inside a record";
            cc += static_cast<uint32_t>(m->m_len);
            mbcnt += SB_MSIZE_CHARGE + ((m->m_flags & M_EXT) ? static_cast<uint32_t>(m->m_ext.ext_size) : 0);
            tail = m;
        }
    }
    if (cc != sb->sb_cc)
        return ::testing::AssertionFailure() << "sb_cc " << sb->sb_cc << " but mbufs hold " << cc;
    if (mbcnt != sb->sb_mbcnt)
        return ::testing::AssertionFailure() << "sb_mbcnt " << sb->sb_mbcnt << " but mbufs charge " << mbcnt;
    if (lastrec != sb->sb_lastrecord)
        return ::testing::AssertionFailure() << "last-record pointer is off";
    if (tail != sb->sb_mbtail)
        return ::testing::AssertionFailure() << "tail pointer is off";
    return ::testing::AssertionSuccess();
}

// The records, each as its types and bytes: "n:<name>|c|d:<data>" with E after an EOR mbuf.
inline std::vector<std::string> sb_records(const struct sockbuf *sb)
{
    std::vector<std::string> out;
    for (const struct mbuf *rec = sb->sb_mb; rec != nullptr; rec = rec->m_nextpkt) {
        std::string s;
        for (const struct mbuf *m = rec; m != nullptr; m = m->m_next) {
            switch (m->m_type) {
            case MT_SONAME: s += "n"; break;
            case MT_CONTROL: s += "c"; break;
            case MT_OOBDATA: s += "o:" + std::string(mtod(m, const char *), static_cast<size_t>(m->m_len)); break;
            default: s += std::string(mtod(m, const char *), static_cast<size_t>(m->m_len)); break;
            }
            if (m->m_flags & M_EOR)
                s += "E";
            if (m->m_next != nullptr)
                s += "|";
        }
        out.push_back(s);
    }
    return out;
}

// A chain of mbufs holding the given pieces (the first with a packet header).
inline struct mbuf *chain_of(std::initializer_list<std::string> pieces, int type = MT_DATA)
{
    struct mbuf *top = nullptr, **mp = &top;
    int total = 0;
    for (const std::string &p : pieces) {
        struct mbuf *m = top == nullptr ? m_gethdr(M_WAIT, type) : m_get(M_WAIT, type);
        if (p.size() > (top == nullptr ? static_cast<size_t>(MHLEN) : static_cast<size_t>(MLEN)))
            m_clget(m, M_WAIT);
        std::memcpy(mtod(m, char *), p.data(), p.size());
        m->m_len = static_cast<int32_t>(p.size());
        total += m->m_len;
        *mp = m;
        mp = &m->m_next;
    }
    if (top != nullptr)
        top->m_pkthdr.len = total;
    return top;
}

}  // namespace socktest
