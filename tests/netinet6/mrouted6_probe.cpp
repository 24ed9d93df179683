// A small IPv6 multicast-routing daemon for the tests, a client of the manager through the
// client library: it turns routing on over a raw ICMPv6 socket, makes one mif of each
// interface named (in order: mif 0, 1, ...), learns listeners from the MLD reports (version 1
// and 2) it reads on that socket and answers each no-cache upcall with a forwarding entry that
// sends the group to the mifs with listeners. With --rp ADDRESS SOURCE first it also makes a
// register mif (after the interfaces), adds it to every entry, and sends each whole packet the
// manager hands it as a PIM register from SOURCE to the rendezvous point. It tells what it did
// on standard output, a line each: "ready", "member G mif N", "nocache S G mif N",
// "mfc S G parent P out M ...", "register S G to RP" and "upcall T S G mif N".
#include <arpa/inet.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "plat/byteorder.h"
#include "plat/clib.h"

namespace {

constexpr int kInit = 108, kAddMif = 102, kAddMfc = 104;
constexpr uint32_t kGifconf = 0xc0086926u;
constexpr size_t kIfreq = 144, kNameLen = 16;
constexpr int kPim = 103;

using Addr = std::array<uint8_t, 16>;

std::string text(const Addr &a)
{
    char buf[INET6_ADDRSTRLEN];
    inet_ntop(AF_INET6, a.data(), buf, sizeof buf);
    return buf;
}

Addr addr_at(const uint8_t *p)
{
    Addr a;
    std::memcpy(a.data(), p, 16);
    return a;
}

int fail(const char *what)
{
    std::printf("error %s %s\n", what, std::strerror(errno));
    std::fflush(stdout);
    return 1;
}

// The manager's interface indexes by name (its list of link-level addresses).
std::map<std::string, uint16_t> interface_indexes(int s)
{
    std::map<std::string, uint16_t> out;
    std::vector<uint8_t> buf(64 * kIfreq);
    struct {
        int32_t len;
        uint32_t buf;
    } ifc = {int32_t(buf.size()), 0};
    struct clib_embed e = {4, buf.data(), buf.size()};
    if (clib_ioctl_embedded(s, kGifconf, &ifc, sizeof ifc, &e, 1) != 0)
        return out;
    for (size_t off = 0; off + kIfreq <= size_t(ifc.len) && off + kIfreq <= buf.size(); off += kIfreq) {
        const uint8_t *r = buf.data() + off;
        const uint8_t *sa = r + kNameLen;
        if (sa[1] == PLAT_AF_LINK && sa[0] >= 4)
            out[std::string(reinterpret_cast<const char *>(r), strnlen(reinterpret_cast<const char *>(r), kNameLen))] =
                uint16_t(get_le16(sa, 2));
    }
    return out;
}

uint16_t checksum(const uint8_t *p, size_t n, uint32_t sum = 0)
{
    for (size_t i = 0; i + 1 < n; i += 2)
        sum += uint32_t(p[i] << 8 | p[i + 1]);
    if (n % 2)
        sum += uint32_t(p[n - 1] << 8);
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return uint16_t(~sum);
}

// A PIM register around the packet; the checksum covers the pseudo-header and the 8 bytes of
// the register's own headers.
std::vector<uint8_t> pim_register(const Addr &src, const Addr &dst, const uint8_t *pkt, size_t len)
{
    std::vector<uint8_t> m = {0x21, 0, 0, 0, 0, 0, 0, 0};
    m.insert(m.end(), pkt, pkt + len);
    uint8_t pseudo[40 + 8];
    std::memcpy(pseudo, src.data(), 16);
    std::memcpy(pseudo + 16, dst.data(), 16);
    put_be32(pseudo, 32, 8);
    put_be32(pseudo, 36, kPim);
    std::memcpy(pseudo + 40, m.data(), 8);
    put_be16(m.data(), 2, checksum(pseudo, sizeof pseudo));
    return m;
}

}  // namespace

int main(int argc, char **argv)
{
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    Addr rp{}, rp_src{};
    bool with_rp = false;
    int first = 1;
    if (argc > 3 && std::strcmp(argv[1], "--rp") == 0) {
        if (inet_pton(AF_INET6, argv[2], rp.data()) != 1 || inet_pton(AF_INET6, argv[3], rp_src.data()) != 1)
            return 2;
        with_rp = true;
        first = 4;
    }
    int s = clib_socket(PLAT_AF_INET6, PLAT_SOCK_RAW, PLAT_IPPROTO_ICMPV6);
    if (s < 0)
        return fail("socket");
    std::map<std::string, uint16_t> indexes = interface_indexes(s);
    std::vector<uint16_t> mifs;  // mif -> interface index
    for (int i = first; i < argc; i++) {
        auto it = indexes.find(argv[i]);
        if (it == indexes.end()) {
            std::printf("error no interface %s\n", argv[i]);
            return 1;
        }
        mifs.push_back(it->second);
    }
    int one = 1;
    if (clib_setsockopt(s, PLAT_IPPROTO_IPV6, kInit, &one, sizeof one) < 0)
        return fail("MRT6_INIT");
    for (size_t i = 0; i < mifs.size(); i++) {
        uint8_t rec[6] = {};
        uint16_t mifi = uint16_t(i);
        std::memcpy(rec, &mifi, 2);
        std::memcpy(rec + 4, &mifs[i], 2);
        if (clib_setsockopt(s, PLAT_IPPROTO_IPV6, kAddMif, rec, sizeof rec) < 0)
            return fail("MRT6_ADD_MIF");
    }
    const uint16_t reg_mif = uint16_t(mifs.size());
    int pim = -1;
    if (with_rp) {
        uint8_t rec[6] = {};
        std::memcpy(rec, &reg_mif, 2);
        rec[2] = 0x1;
        std::memcpy(rec + 4, &mifs[0], 2);
        if (clib_setsockopt(s, PLAT_IPPROTO_IPV6, kAddMif, rec, sizeof rec) < 0)
            return fail("MRT6_ADD_MIF register");
        pim = clib_socket(PLAT_AF_INET6, PLAT_SOCK_RAW, kPim);
        struct plat_sockaddr_in6 me = {};
        me.sin6_len = sizeof me;
        me.sin6_family = PLAT_AF_INET6;
        std::memcpy(me.sin6_addr, rp_src.data(), 16);
        if (pim < 0 || clib_bind(pim, &me, sizeof me) < 0)
            return fail("PIM socket");
    }
    std::printf("ready\n");
    std::map<Addr, std::set<uint16_t>> members;         // group -> mifs
    std::map<std::pair<Addr, Addr>, uint16_t> entries;  // (source, group) -> parent
    auto install = [&](const Addr &src, const Addr &grp, uint16_t parent) {
        uint8_t m[92] = {};
        for (int k : {0, 28}) {
            m[k] = 28;
            m[k + 1] = PLAT_AF_INET6;
        }
        std::memcpy(m + 8, src.data(), 16);
        std::memcpy(m + 28 + 8, grp.data(), 16);
        std::memcpy(m + 56, &parent, 2);
        std::string out;
        auto add = [&](uint16_t v) {
            uint32_t word;
            std::memcpy(&word, m + 60 + 4 * (v / 32), 4);
            word |= 1u << (v % 32);
            std::memcpy(m + 60 + 4 * (v / 32), &word, 4);
            out += " " + std::to_string(v);
        };
        for (uint16_t v : members[grp])
            if (v != parent)
                add(v);
        if (with_rp && parent != reg_mif)
            add(reg_mif);
        if (clib_setsockopt(s, PLAT_IPPROTO_IPV6, kAddMfc, m, sizeof m) < 0)
            return void(fail("MRT6_ADD_MFC"));
        entries[{src, grp}] = parent;
        std::printf("mfc %s %s parent %u out%s\n", text(src).c_str(), text(grp).c_str(), parent, out.c_str());
    };
    auto member = [&](const Addr &grp, uint32_t ifindex) {
        for (uint16_t v = 0; v < mifs.size(); v++) {
            if (mifs[v] != ifindex || !members[grp].insert(v).second)
                continue;
            std::printf("member %s mif %u\n", text(grp).c_str(), v);
            for (auto &[key, parent] : entries)
                if (key.second == grp)
                    install(key.first, key.second, parent);
        }
    };
    for (;;) {
        uint8_t buf[65536];
        struct plat_sockaddr_in6 from = {};
        uint32_t fromlen = sizeof from;
        ssize_t n = clib_recvfrom(s, buf, sizeof buf, 0, &from, &fromlen);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return fail("recvfrom");
        }
        if (n >= 40 && buf[0] == 0) {
            // An upcall: the packet's header with type and mif in its first four bytes.
            uint16_t mif;
            std::memcpy(&mif, buf + 2, 2);
            Addr src = addr_at(buf + 8), grp = addr_at(buf + 24);
            if (buf[1] == 1) {
                std::printf("nocache %s %s mif %u\n", text(src).c_str(), text(grp).c_str(), mif);
                install(src, grp, mif);
            } else if (buf[1] == 3 && pim >= 0) {
                std::vector<uint8_t> reg = pim_register(rp_src, rp, buf + 40, size_t(n) - 40);
                struct plat_sockaddr_in6 to = {};
                to.sin6_len = sizeof to;
                to.sin6_family = PLAT_AF_INET6;
                std::memcpy(to.sin6_addr, rp.data(), 16);
                if (clib_sendto(pim, reg.data(), reg.size(), 0, &to, sizeof to) < 0)
                    fail("register");
                else
                    std::printf("register %s %s to %s\n", text(src).c_str(), text(grp).c_str(), text(rp).c_str());
            } else {
                std::printf("upcall %u %s %s mif %u\n", buf[1], text(src).c_str(), text(grp).c_str(), mif);
            }
            continue;
        }
        if (n >= 24 && buf[0] == 131) {
            member(addr_at(buf + 8), from.sin6_scope_id);
        } else if (n >= 8 && buf[0] == 143) {
            // Version 2: records of (type, aux length, sources, group); a listener in exclude
            // mode (records 2 and 4) takes the whole group.
            size_t records = get_be16(buf, 6), at = 8;
            for (size_t r = 0; r < records && at + 20 <= size_t(n); r++) {
                uint8_t type = buf[at];
                size_t len = 20 + size_t(get_be16(buf, at + 2)) * 16 + size_t(buf[at + 1]) * 4;
                if (type == 2 || type == 4)
                    member(addr_at(buf + at + 4), from.sin6_scope_id);
                at += len;
            }
        }
    }
}
