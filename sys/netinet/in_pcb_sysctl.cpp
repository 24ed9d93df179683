// The "pcblist" nodes of the inet trees: one 640-byte record per control block of a table,
// for listing tools. The same handler serves the UDP, raw and TCP tables (and their IPv6
// forms, whose blocks share the tables).
#include <cerrno>
#include <climits>
#include <cstring>

#include "plat/byteorder.h"
#include "sys/kauth/kauth.h"
#include "sys/netinet/in_pcb.h"
#include "sys/socket/socket.h"
#include "sys/sysctl/sysctl.h"
#include "sys/sysctl/sysctl_addr.h"

extern "C" {
// While this is null, record_of leaves the state and flags words of TCP records zero.
void (*inpcblist_tcp_fields)(const void *ppcb, uint32_t *state, uint32_t *flags) = nullptr;
}

namespace {

// Extra records added to the answer of a size probe, 20 * 640 = 12800 bytes, leaving room for
// blocks that appear before the fetch.
constexpr uint64_t kSlack = 20;

// The address of a record as the requester may see it (sysctl_addr_scope of the listing).
uint64_t addr(const void *p) { return sysctl_shown_addr(p); }

// Port and address are copied as they stand, already in network order. The rest of the field is
// not written, so the caller must have zeroed it.
void put_sin(unsigned char *field, struct in_addr a, uint16_t port)
{
    field[0] = sizeof(struct sockaddr_in);
    field[1] = AF_INET;
    std::memcpy(field + 2, &port, 2);
    std::memcpy(field + 4, &a.s_addr, 4);
}

void record_of(struct inpcb_hdr *h, int protocol, unsigned char rec[INPCB_PCBLIST_RECORD])
{
    const struct socket *so = h->inph_socket;
    // Zeroing first makes gaps and skipped fields read as zero and keeps stale stack bytes out of
    // the copy to the requester.
    std::memset(rec, 0, INPCB_PCBLIST_RECORD);
    put_le64(rec, 0, addr(h));
    put_le64(rec, 8, addr(h->inph_ppcb));
    put_le64(rec, 16, addr(so));
    put_le32(rec, 24, uint32_t(so->so_proto->pr_domain->dom_family));
    put_le32(rec, 28, uint32_t(so->so_proto->pr_type));
    put_le32(rec, 32, uint32_t(uint16_t(so->so_proto->pr_protocol)));
    put_le32(rec, 40, so->so_state);
    put_le32(rec, 44, uint32_t(h->inph_state));
    // The protocol comes from the sysctl tree; without this test another protocol's block could
    // reach TCP's callback.
    if (protocol == IPPROTO_TCP && h->inph_ppcb != nullptr && inpcblist_tcp_fields != nullptr) {
        uint32_t state = 0, flags = 0;
        inpcblist_tcp_fields(h->inph_ppcb, &state, &flags);
        put_le32(rec, 48, state);
        put_le32(rec, 52, flags);
    }
    put_le64(rec, 56, so->so_rcv.sb_cc);
    put_le64(rec, 64, so->so_snd.sb_cc);
    if (h->inph_af == AF_INET) {
        auto *inp = reinterpret_cast<struct inpcb *>(h);
        put_le32(rec, 36, uint32_t(inp->inp_flags));
        put_sin(rec + 72, inp->inp_laddr, inp->inp_lport);
        // Unless connected, the whole foreign field stays zero, its family byte included.
        if (h->inph_state == INP_CONNECTED)
            put_sin(rec + 336, inp->inp_faddr, inp->inp_fport);
    } else if (inpcblist_in6_addresses != nullptr) {
        inpcblist_in6_addresses(h, rec + 36, rec + 72, rec + 336);
    }
}

bool may_see(struct lwp *l, struct socket *so)
{
    if (l == nullptr)
        return true;
    return kauth_authorize_network(l->l_cred, KAUTH_NETWORK_SOCKET, KAUTH_REQ_NETWORK_SOCKET_CANSEE, so, nullptr,
                                   nullptr) == 0;
}

}  // namespace

extern "C" {

void (*inpcblist_in6_addresses)(const struct inpcb_hdr *h, unsigned char *flags, unsigned char *laddr,
                                unsigned char *faddr) = nullptr;

// Serves both size probe (null oldp) and fetch in one walk. Of the four name components, the third
// is the record size and the fourth the record limit; the first two are not examined.
int sysctl_inpcblist(SYSCTLFN_ARGS)
{
    if (namelen == 1 && name[0] == CTL_QUERY)
        return sysctl_query(SYSCTLFN_CALL(rnode));
    if (namelen != 4)
        return EINVAL;
    int elem_size = name[2], elem_count = name[3];
    // Only a fetch must name the exact record size; a probe may give any positive one.
    if (oldp != nullptr && elem_size != INPCB_PCBLIST_RECORD)
        return EINVAL;
    if (elem_size <= 0 || elem_count < 0)
        return EINVAL;
    const struct sysctlnode *proto = rnode != nullptr ? rnode->sysctl_parent : nullptr;
    const struct sysctlnode *fam = proto != nullptr ? proto->sysctl_parent : nullptr;
    const struct sysctlnode *top = fam != nullptr ? fam->sysctl_parent : nullptr;
    // Accepts the node only at depth net.family.protocol.pcblist, where top's parent is the root.
    // At another depth the two numbers read below would come from the wrong levels.
    if (top == nullptr || top->sysctl_parent == nullptr || top->sysctl_parent->sysctl_parent != nullptr)
        return EINVAL;
    int family = fam->sysctl_num, protocol = proto->sysctl_num;
    auto *table = static_cast<struct inpcbtable *>(rnode->sysctl_data);
    if (table == nullptr)
        return EINVAL;
    auto dp = reinterpret_cast<uintptr_t>(oldp);
    uint64_t room = oldp != nullptr && oldlenp != nullptr ? *oldlenp : 0;
    uint64_t needed = 0;
    // Has to stay in scope for the whole walk, because record_of's addr() depends on it.
    sysctl_addr_scope shown;
    struct inpcb_hdr *end = inpcbtable_end(table);
    for (struct inpcb_hdr *h = inpcbtable_first(table); h != end && elem_count > 0; h = h->inph_queue.cqe_next) {
        // Blocks skipped here, of the other family or hidden from the requester, do not use up
        // elem_count.
        if (h->inph_af != family || !may_see(l, h->inph_socket))
            continue;
        // Once the room runs out, copying stops but counting goes on. With room 1500 and three
        // visible blocks, two records are copied, 220 bytes stay unused, and *oldlenp becomes 1920
        // with return value 0.
        if (oldp != nullptr && room >= INPCB_PCBLIST_RECORD) {
            unsigned char rec[INPCB_PCBLIST_RECORD];
            record_of(h, protocol, rec);
            if (int error = sysctl_copyout(l, rec, reinterpret_cast<void *>(dp), INPCB_PCBLIST_RECORD))
                return error;
            dp += INPCB_PCBLIST_RECORD;
            room -= INPCB_PCBLIST_RECORD;
        }
        // Lengths are in the listing's own records, whatever size a probe named: a caller
        // sizes its buffer from the probe and then fetches records of that size.
        needed += INPCB_PCBLIST_RECORD;
        // INT_MAX stands for no limit, so it is never counted down.
        if (elem_count != INT_MAX)
            elem_count--;
    }
    if (oldp == nullptr)
        needed += kSlack * INPCB_PCBLIST_RECORD;
    if (oldlenp != nullptr)
        *oldlenp = size_t(needed);
    return 0;
}

}  // extern "C"
