// net.local.stream.pcblist and net.local.dgram.pcblist: one 640-byte record per local
// control block of the node's socket type, for listing tools.
#include <cerrno>
#include <climits>
#include <cstring>

#include "sys/sysctl/sysctl.h"
#include "sys/sysctl/sysctl_addr.h"
#include "plat/byteorder.h"
#include "sys/socket/socket.h"
#include "sys/local/uipc_internal.h"

using namespace uipc;

namespace {

// A listing without a buffer asks for room for this many more records than exist now.
constexpr uint64_t PCBLIST_SLACK = 20;
constexpr size_t ADDR_FIELD = 264;

uint64_t addr(const void *p) { return sysctl_shown_addr(p); }

// An address field: length, family and the path (cut to fit, terminated).
void put_address(unsigned char *field, const char *sun)
{
    if (sun == nullptr || static_cast<uint8_t>(sun[0]) <= 2) {
        field[0] = 2;
        field[1] = AF_LOCAL;
        return;
    }
    size_t n = strnlen(sun + 2, ADDR_FIELD - 3);
    field[0] = static_cast<unsigned char>(2 + n);
    field[1] = AF_LOCAL;
    std::memcpy(field + 2, sun + 2, n);
}

void record_of(const struct unpcb *unp, unsigned char rec[UNP_PCBLIST_RECORD])
{
    const struct socket *so = unp->unp_socket;
    std::memset(rec, 0, UNP_PCBLIST_RECORD);
    put_le64(rec, 0, addr(unp));
    put_le64(rec, 16, addr(so));
    put_le32(rec, 24, AF_LOCAL);
    put_le32(rec, 28, static_cast<uint32_t>(so->so_proto->pr_type));
    put_le32(rec, 32, static_cast<uint32_t>(static_cast<uint16_t>(so->so_proto->pr_protocol)));
    put_le32(rec, 36, static_cast<uint32_t>(unp->unp_flags));
    put_le32(rec, 40, so->so_state);
    put_le64(rec, 56, so->so_rcv.sb_cc);
    put_le64(rec, 64, so->so_snd.sb_cc);
    put_address(rec + 72, unp->unp_addr);
    if (unp->unp_conn != nullptr)
        put_address(rec + 336, unp->unp_conn->unp_addr);
    put_le64(rec, 600, unp->unp_ino);
    put_le64(rec, 608, addr(unp->unp_vnode));
    put_le64(rec, 616, addr(unp->unp_conn));
    put_le64(rec, 624, addr(unp->unp_refs));
    put_le64(rec, 632, addr(unp->unp_nextref));
}

}  // namespace

extern "C" int sysctl_unpcblist(SYSCTLFN_ARGS)
{
    if (namelen == 1 && name[0] == CTL_QUERY)
        return sysctl_query(SYSCTLFN_CALL(rnode));
    if (namelen != 4)
        return EINVAL;
    int elem_size = name[2], elem_count = name[3];
    if (oldp != nullptr && elem_size != UNP_PCBLIST_RECORD)
        return EINVAL;
    if (elem_size <= 0 || elem_count < 0)
        return EINVAL;
    if (rnode == nullptr || rnode->sysctl_parent == nullptr)
        return EINVAL;
    int type = rnode->sysctl_parent->sysctl_num;
    auto dp = reinterpret_cast<uintptr_t>(oldp);
    uint64_t room = oldp != nullptr && oldlenp != nullptr ? *oldlenp : 0;
    uint64_t needed = 0;
    sysctl_addr_scope shown;
    for (struct unp_link *lk = unbtable.ul_next; lk != &unbtable && elem_count > 0; lk = lk->ul_next) {
        struct unpcb *unp = unp_of(lk);
        if (unp->unp_socket->so_type != type)
            continue;
        if (oldp != nullptr && room >= UNP_PCBLIST_RECORD) {
            unsigned char rec[UNP_PCBLIST_RECORD];
            record_of(unp, rec);
            if (int error = sysctl_copyout(l, rec, reinterpret_cast<void *>(dp), UNP_PCBLIST_RECORD))
                return error;
            dp += UNP_PCBLIST_RECORD;
            room -= UNP_PCBLIST_RECORD;
        }
        // In the listing's own records, whatever size a probe named: the caller sizes its
        // buffer from the probe and then fetches 640-byte records.
        needed += UNP_PCBLIST_RECORD;
        if (elem_count != INT_MAX)
            elem_count--;
    }
    if (oldp == nullptr)
        needed += PCBLIST_SLACK * uint64_t{UNP_PCBLIST_RECORD};
    if (oldlenp != nullptr)
        *oldlenp = static_cast<size_t>(needed);
    return 0;
}
