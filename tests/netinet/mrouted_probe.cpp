// A small multicast-routing daemon for the tests, a client of the manager through the client
// library: it turns routing on over a raw IGMP socket, makes one vif of each link given
// (ADDRESS[/PREFIX][:THRESHOLD], the manager's end of the link, a /24 and threshold 1 unless
// said), learns members from the IGMP reports it reads on that socket and answers each
// no-cache upcall with a forwarding entry that sends the group to the vifs with members, each
// with its link's TTL threshold. With --rp ADDRESS first it also makes a register vif (after
// the links) and gives every entry that vif and the rendezvous point, so that the manager
// sends each datagram as a PIM register to it. It tells what it did on standard output, a
// line each:
// "ready", "member G vif N", "nocache S G vif N", "mfc S G parent P ttls V:T ..." and "upcall ...".
#include <arpa/inet.h>
#include <signal.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "plat/clib.h"

namespace {

constexpr int kMrtInit = 100, kMrtAddVif = 102, kMrtAddMfc = 104, kMrtApiConfig = 110;
constexpr uint32_t kApiRp = 0x100;
constexpr uint8_t kVifRegister = 0x4;

struct Vifctl {
    uint16_t vifi;
    uint8_t flags, threshold;
    uint32_t rate;
    uint32_t lcl, rmt;
};
static_assert(sizeof(Vifctl) == 16);

std::string dotted(uint32_t n)
{
    char buf[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &n, buf, sizeof buf);
    return buf;
}

int fail(const char *what)
{
    std::printf("error %s %s\n", what, std::strerror(errno));
    std::fflush(stdout);
    return 1;
}

}  // namespace

int main(int argc, char **argv)
{
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::vector<uint32_t> vifs, masks;
    std::vector<uint8_t> thresholds;
    uint32_t rp = 0;
    int first = 1;
    if (argc > 2 && std::strcmp(argv[1], "--rp") == 0) {
        if (inet_pton(AF_INET, argv[2], &rp) != 1)
            return 2;
        first = 3;
    }
    for (int i = first; i < argc; i++) {
        std::string word = argv[i];
        unsigned prefix = 24, threshold = 1;
        size_t colon = word.find(':');
        if (colon != std::string::npos) {
            threshold = unsigned(std::atoi(word.c_str() + colon + 1));
            word.resize(colon);
        }
        size_t slash = word.find('/');
        if (slash != std::string::npos) {
            prefix = unsigned(std::atoi(word.c_str() + slash + 1));
            word.resize(slash);
        }
        uint32_t a;
        if (inet_pton(AF_INET, word.c_str(), &a) != 1 || prefix < 1 || prefix > 32 || threshold < 1 ||
            threshold > 255)
            return 2;
        vifs.push_back(a);
        masks.push_back(~0u << (32 - prefix));
        thresholds.push_back(uint8_t(threshold));
    }
    int s = clib_socket(PLAT_AF_INET, PLAT_SOCK_RAW, 2);
    if (s < 0)
        return fail("socket");
    int one = 1;
    if (clib_setsockopt(s, PLAT_IPPROTO_IP, kMrtInit, &one, sizeof one) < 0)
        return fail("MRT_INIT");
    if (rp != 0 && clib_setsockopt(s, PLAT_IPPROTO_IP, kMrtApiConfig, &kApiRp, sizeof kApiRp) < 0)
        return fail("MRT_API_CONFIG");
    for (size_t i = 0; i < vifs.size(); i++) {
        Vifctl v = {uint16_t(i), 0, 1, 0, vifs[i], 0};
        if (clib_setsockopt(s, PLAT_IPPROTO_IP, kMrtAddVif, &v, sizeof v) < 0)
            return fail("MRT_ADD_VIF");
    }
    const size_t reg_vif = vifs.size();
    if (rp != 0) {
        Vifctl v = {uint16_t(reg_vif), kVifRegister, 1, 0, vifs[0], 0};
        if (clib_setsockopt(s, PLAT_IPPROTO_IP, kMrtAddVif, &v, sizeof v) < 0)
            return fail("MRT_ADD_VIF register");
    }
    std::printf("ready\n");
    std::map<uint32_t, std::set<size_t>> members;                  // group -> vifs
    std::map<std::pair<uint32_t, uint32_t>, uint16_t> entries;     // (source, group) -> parent
    auto install = [&](uint32_t src, uint32_t grp, uint16_t parent) {
        uint8_t m[78] = {};   // the extended form (flags, rendezvous point) once API flags are on
        std::memcpy(m, &src, 4);
        std::memcpy(m + 4, &grp, 4);
        std::memcpy(m + 8, &parent, 2);
        std::string ttls;
        for (size_t v : members[grp])
            if (v != parent) {
                m[10 + v] = thresholds[v];
                ttls += " " + std::to_string(v) + ":" + std::to_string(thresholds[v]);
            }
        if (rp != 0) {
            m[10 + reg_vif] = 1;
            ttls += " " + std::to_string(reg_vif) + ":1";
            std::memcpy(m + 74, &rp, 4);
        }
        if (clib_setsockopt(s, PLAT_IPPROTO_IP, kMrtAddMfc, m, rp != 0 ? 78 : 42) < 0)
            return void(fail("MRT_ADD_MFC"));
        entries[{src, grp}] = parent;
        std::printf("mfc %s %s parent %u ttls%s\n", dotted(src).c_str(), dotted(grp).c_str(), parent, ttls.c_str());
    };
    for (;;) {
        uint8_t buf[65536];
        ssize_t n = clib_recvfrom(s, buf, sizeof buf, 0, nullptr, nullptr);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return fail("recvfrom");
        }
        if (n < 20)
            continue;
        uint32_t src, dst;
        std::memcpy(&src, buf + 12, 4);
        std::memcpy(&dst, buf + 16, 4);
        if (buf[9] == 0) {
            uint8_t type = buf[8], vif = buf[10];
            if (type == 1) {
                std::printf("nocache %s %s vif %u\n", dotted(src).c_str(), dotted(dst).c_str(), vif);
                install(src, dst, vif);
            } else {
                std::printf("upcall %u %s %s vif %u\n", type, dotted(src).c_str(), dotted(dst).c_str(), vif);
            }
            continue;
        }
        if (buf[9] != 2)
            continue;
        size_t hl = size_t(buf[0] & 0x0f) * 4;
        if (size_t(n) < hl + 8)
            continue;
        uint8_t type = buf[hl];
        if (type != 0x12 && type != 0x16)
            continue;
        uint32_t grp;
        std::memcpy(&grp, buf + hl + 4, 4);
        for (size_t v = 0; v < vifs.size(); v++) {
            if ((ntohl(src) & masks[v]) != (ntohl(vifs[v]) & masks[v]) || src == vifs[v])
                continue;
            if (members[grp].insert(v).second) {
                std::printf("member %s vif %zu\n", dotted(grp).c_str(), v);
                for (auto &[key, parent] : entries)
                    if (key.second == grp)
                        install(key.first, key.second, parent);
            }
        }
    }
}
