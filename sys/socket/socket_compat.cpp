// Old 32-byte interface requests: their commands map to the current 144-byte ones, and their
// addresses between the old layout (a 16-bit family) and the current one (length, family).
#include <cerrno>
#include <cstring>

#include "plat/iomsg.h"
#include "sys/socket/socket.h"
#include "sys/socket/socket_calls.h"

extern "C" struct ifnet *ifunit(const char *name);

namespace {

constexpr size_t IFNAMSIZ = 16;
constexpr size_t OLD_IFREQ = 32;
constexpr size_t IFREQ = 144;
constexpr uint32_t OLD_SIZE = 32;
constexpr uint32_t CUR_SIZE = 144;
constexpr uint8_t OLD_FAMILY_MAX = 15;
constexpr uint8_t OLD_ADDR_LEN = 16;

// The interface commands that exist in an old form, compared with the size field masked.
constexpr uint32_t OLD_IF_CMDS[] = {
    0x4000426b, 0x40006500, 0x8000426c, 0x8000690c, 0x8000690e, 0x80006910, 0x80006913, 0x80006916, 0x80006918,
    0x80006919, 0x80006931, 0x80006932, 0x80006939, 0x80006949, 0x80006965, 0x80006966, 0x80006969, 0x8000696b,
    0x8000696c, 0x80006979, 0x8000697a, 0x8000697f, 0xc0006911, 0xc0006917, 0xc0006921, 0xc0006922, 0xc0006923,
    0xc0006925, 0xc0006935, 0xc000693a, 0xc0006947, 0xc0006948, 0xc0006961, 0xc0006962, 0xc0006967, 0xc0006968,
    0xc000696a, 0xc0006977, 0xc000697e, 0xc0006982, 0xc0006983, 0xc00069e6, 0xc00069e7, 0xc00069f6, 0xc00069f7,
};
static_assert(sizeof OLD_IF_CMDS / sizeof OLD_IF_CMDS[0] == 45);

constexpr uint32_t OLD_SET_ADDR[] = {0x8020690c, 0x8020690e, 0x80206913, 0x80206916};
constexpr struct {
    uint32_t old_cmd, new_cmd;
} OLD_GET_ADDR[] = {
    {0xc020690d, 0xc0906921}, {0xc020690f, 0xc0906922}, {0xc0206912, 0xc0906923}, {0xc0206915, 0xc0906925}};

bool is_old_set(uint32_t cmd)
{
    for (uint32_t c : OLD_SET_ADDR)
        if (c == cmd)
            return true;
    return false;
}

uint32_t current_of_old_get(uint32_t cmd)
{
    for (const auto &c : OLD_GET_ADDR)
        if (c.old_cmd == cmd)
            return c.new_cmd;
    return 0;
}

}  // namespace

extern "C" {

unsigned long compat_cvtcmd(unsigned long cmd)
{
    auto c = static_cast<uint32_t>(cmd);
    if (IOCPARM_LEN(c) != OLD_SIZE)
        return cmd;
    uint32_t base = c & 0xc000ffffu;
    for (uint32_t k : OLD_IF_CMDS)
        if (k == base)
            return (c & ~(IOCPARM_MASK << IOCPARM_SHIFT)) | (CUR_SIZE << IOCPARM_SHIFT);
    return cmd;
}

int compat_ifioctl(struct socket *so, unsigned long ocmd, unsigned long cmd, void *data, struct lwp *l)
{
    // The request: the argument itself, or the one behind a wrapper's answer pairs.
    char *req = static_cast<char *>(data);
    if (static_cast<uint32_t>(cmd) == DCMD_EMBED_QUERY) {
        uint32_t npairs;
        std::memcpy(&npairs, req + 8, sizeof npairs);
        if (npairs > 64)
            return EINVAL;
        req += sizeof(struct _io_embed_query) + npairs * sizeof(struct _io_embed_pair);
    }
    char name[IFNAMSIZ + 1] = {};
    std::memcpy(name, req, IFNAMSIZ);
    struct ifnet *ifp = ifunit(name);
    if (ifp == nullptr)
        return ENXIO;
    // The protocol works on a current request: the old one is carried in one of those.
    unsigned char ifr[IFREQ] = {};
    std::memcpy(ifr, req, OLD_IFREQ);
    auto oc = static_cast<uint32_t>(ocmd);
    unsigned char *sa = ifr + IFNAMSIZ;
    if (is_old_set(oc) && sa[1] == 0 && sa[0] <= OLD_FAMILY_MAX) {
        sa[1] = sa[0];
        sa[0] = OLD_ADDR_LEN;
    }
    uint32_t issued = current_of_old_get(oc);
    if (issued == 0)
        issued = static_cast<uint32_t>(compat_cvtcmd(oc));
    int error = so->so_proto->pr_usrreq(so, PRU_CONTROL, reinterpret_cast<struct mbuf *>(static_cast<uintptr_t>(issued)),
                                        reinterpret_cast<struct mbuf *>(ifr), reinterpret_cast<struct mbuf *>(ifp), l);
    if (error != 0)
        return error;
    if (current_of_old_get(oc) != 0) {
        // Back to the old layout: the family as 16 bits in the first two bytes.
        uint8_t family = sa[1];
        sa[0] = family;
        sa[1] = 0;
    }
    std::memcpy(req, ifr, OLD_IFREQ);
    return 0;
}

}  // extern "C"
