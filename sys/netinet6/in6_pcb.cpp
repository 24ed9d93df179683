// IPv6 protocol control blocks: allocation, the place of a block on its table's hashes,
// binding (explicit, anonymous and reserved ports, IPv4-mapped addresses, the reuse rules and
// the users that may share a port), connecting with source selection, the lookups of input and
// of binding, notification of errors and route changes, the interface clean-up and the one-line
// description.
#include "sys/netinet6/in6_pcb.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "plat/byteorder.h"
#include "sys/kauth/kauth.h"
#include "sys/kern/arc4random.h"
#include "sys/kern/lwp.h"
#include "sys/mem/mbuf.h"
#include "sys/mem/pool.h"
#include "sys/netif/if.h"
#include "sys/netinet/icmp_var.h"
#include "sys/netinet/in_pcb_internal.h"
#include "sys/netinet/in_var.h"
#include "sys/netinet/tcp_var.h"
#include "sys/netinet/udp_var.h"
#include "sys/netinet/ip_var.h"
#include "sys/netinet6/in6_proto.h"
#include "sys/netinet6/in6_var.h"
#include "sys/netinet6/ip6_var.h"
#include "sys/netinet6/scope6_var.h"
#include "sys/route/route.h"
#include "sys/socket/domain.h"
#include "sys/socket/socket.h"
#include "sys/standin/inet6.h"
#include "sys/netipsec/ipsec.h"

extern "C" {
// Source of every block made by in6_pcballoc and returned by in6_pcbdetach. Items are reused with
// old contents, hence the memset after each pool_get.
struct pool in6pcb_pool;
POOL_INIT(in6pcb_pool, sizeof(struct in6pcb), 0, 0, 0, "in6pcbpl", nullptr);
}

namespace {

// The low 20 bits in host order; in6p_flowinfo is in network order, so the mask goes through
// hton32 before it is applied there.
constexpr uint32_t kFlowLabelMask = 0x000fffffu;
// States of an own address in which bind_address refuses it as a local address.
constexpr int kNotBindable = IN6_IFF_ANYCAST | IN6_IFF_NOTREADY | IN6_IFF_DETACHED;

// ---- Addresses ----------------------------------------------------------------------------------

bool unspecified(const struct in6_addr &a)
{
    return ip6_addr_is_unspecified(a.s6_addr) != 0;
}
bool mapped(const struct in6_addr &a)
{
    return ip6_addr_is_v4mapped(a.s6_addr) != 0;
}
bool same(const struct in6_addr &a, const struct in6_addr &b)
{
    return in6_are_addr_equal(&a, &b) != 0;
}

uint32_t v4_part(const struct in6_addr &a)
{
    // The last four bytes, kept in network order as in_addr holds them, so the result can go
    // straight into a sockaddr_in. memcpy avoids assuming that the address is aligned for a 32-bit
    // load.
    uint32_t v;
    std::memcpy(&v, a.s6_addr + 12, 4);
    return v;
}

// ::ffff:0.0.0.0, the local address of a block that sends IPv4 from a source chosen per
// connection.
bool mapped_any(const struct in6_addr &a)
{
    return mapped(a) && v4_part(a) == 0;
}

struct in6_addr mapped_of(uint32_t v4)
{
    struct in6_addr a = {};
    a.s6_addr[10] = a.s6_addr[11] = 0xff;
    std::memcpy(a.s6_addr + 12, &v4, 4);
    return a;
}

bool v6only(const struct in6pcb *p)
{
    return (p->in6p_flags & IN6P_IPV6_V6ONLY) != 0;
}

// Valid only for a header whose inph_af is AF_INET6: the tables hold blocks of both families, so
// callers test the family first.
struct in6pcb *as_in6pcb(struct inpcb_hdr *h)
{
    return reinterpret_cast<struct in6pcb *>(h);
}

// An own IPv6 address that is usable as a local address (not anycast, ready and attached).
bool usable_own_address(const struct in6_addr &a, int refused)
{
    struct sockaddr_in6 sa;
    sockaddr_in6_init(&sa, &a);
    struct ifaddr *ifa = ifa_ifwithaddr(reinterpret_cast<const struct sockaddr *>(&sa), nullptr);
    return ifa != nullptr && (ifatoia6(ifa)->ia6_flags & refused) == 0;
}

bool own_ipv4_address(uint32_t v4)
{
    struct sockaddr_in sin;
    sockaddr_in_init(&sin, v4, 0);
    return ifa_ifwithaddr(sintosa(&sin), nullptr) != nullptr;
}

// ---- Hashes -------------------------------------------------------------------------------------

uint32_t words(const struct in6_addr &a)
{
    // The words are taken in the machine's own byte order, which is enough for a hash that stays
    // in memory.
    uint32_t w[4];
    std::memcpy(w, a.s6_addr, sizeof w);
    return w[0] ^ w[1] ^ w[2] ^ w[3];
}

uint32_t port_key(uint16_t lport)
{
    return ntoh16(lport);
}
uint32_t bind_key(const struct in6_addr &laddr, uint16_t lport)
{
    // For port 8080 on :: the address adds 0 and the key is 8080; with a mask of 127, chain()
    // picks slot 8080 & 127 = 16.
    return words(laddr) + ntoh16(lport);
}
uint32_t connect_key(const struct in6_addr &faddr, uint16_t fport, const struct in6_addr &laddr, uint16_t lport)
{
    return words(faddr) + ntoh16(fport) + words(laddr) + ntoh16(lport);
}

// A block's key on the bind hash: its bound address and port, or its connection.
uint32_t hash_key_of(const struct in6pcb *p)
{
    // The state decides which key applies, so the state, addresses and ports must agree whenever
    // this is called. A connected block sits on the same hash as the bound ones, under a key made
    // of both ends.
    if (p->in6p_state == INP_CONNECTED)
        return connect_key(p->in6p_faddr, p->in6p_fport, p->in6p_laddr, p->in6p_lport);
    return bind_key(p->in6p_laddr, p->in6p_lport);
}

struct inpcb_head *chain(struct inpcbtable *t, uint32_t key)
{
    return &t->inpt_bindhashtbl[key & t->inpt_bindhash];
}

int hashkeys(const struct inpcb_hdr *h, struct inpcb_hashkeys *k)
{
    const auto *p = reinterpret_cast<const struct in6pcb *>(h);
    k->port = port_key(p->in6p_lport);
    // Both keys are the same value because IPv6 blocks use inpt_bindhashtbl for bound and
    // connected states alike, and hash_key_of already picks by state.
    k->bind = k->connect = hash_key_of(p);
    return 0;
}

void put_sin6(unsigned char *field, const struct in6_addr &a, uint16_t port)
{
    struct sockaddr_in6 sa;
    sockaddr_in6_init(&sa, &a);
    sa.sin6_port = port;
    (void)sa6_recoverscope(&sa);
    // The embedded zone has been moved back to sin6_scope_id by now. The field is a plain byte
    // pointer, so the address is copied in rather than built in place; it needs room for a whole
    // sockaddr_in6.
    std::memcpy(field, &sa, sizeof sa);
}

void pcblist_fields(const struct inpcb_hdr *h, unsigned char *flags, unsigned char *laddr, unsigned char *faddr)
{
    const auto *p = reinterpret_cast<const struct in6pcb *>(h);
    put_le32(flags, 0, static_cast<uint32_t>(p->in6p_flags));
    put_sin6(laddr, p->in6p_laddr, p->in6p_lport);
    // For a block that is not connected the foreign field is left as the caller prepared it.
    if (h->inph_state == INP_CONNECTED)
        put_sin6(faddr, p->in6p_faddr, p->in6p_fport);
}

// The table's hashes find IPv6 blocks through these.
void install_hooks()
{
    // Both in6_pcbinit and in6_pcballoc call this; setting the same pointers again changes
    // nothing.
    inpcb_in6_hashkeys = hashkeys;
    inpcblist_in6_addresses = pcblist_fields;
}

void move_to_port(struct in6pcb *p, uint16_t lport)
{
    // Touches the port hash only. The bind hash key depends on the port too, so callers follow up
    // with in6_pcbstate. The new port is stored before the insertion, so that a key asked of the
    // block meanwhile agrees with the one passed.
    p->in6p_lport = lport;
    inpcb_hash_remove(p->in6p_table, INPCB_HASH_PORT, &p->in6p_head);
    inpcb_hash_insert(p->in6p_table, INPCB_HASH_PORT, &p->in6p_head, port_key(lport));
}

// Calls f on every IPv6 block of the table; f may detach the block it is given.
template <typename F>
void each_ipv6(struct inpcbtable *t, F f)
{
    struct inpcb_hdr *end = inpcbtable_end(t);
    for (struct inpcb_hdr *h = inpcbtable_first(t), *next; h != end; h = next) {
        // The successor is read before f runs because f may free h. That covers only the block f
        // is given: f must not detach the next one.
        next = h->inph_queue.cqe_next;
        if (h->inph_af == AF_INET6)
            f(as_in6pcb(h));
    }
}

// ---- Binding ------------------------------------------------------------------------------------

bool privileged(struct lwp *l)
{
    // A null lwp counts as unprivileged, so requests without a calling thread get no reserved
    // ports.
    return l != nullptr && kauth_authorize_generic(l->l_cred, KAUTH_GENERIC_ISSUSER, nullptr) == 0;
}

// Whether lookups while binding may match wildcards: not for a socket that allows reuse, nor
// for a listening socket of a connection protocol.
bool wildcard_lookups(const struct socket *so)
{
    if (so->so_options & (SO_REUSEADDR | SO_REUSEPORT))
        return false;
    return !((so->so_proto->pr_flags & PR_CONNREQUIRED) && (so->so_options & SO_ACCEPTCONN));
}

// The socket of the block of either family that holds lport on the address (the IPv4 tables
// for an IPv4-mapped one), or null.
struct socket *holder(struct inpcbtable *t, const struct in6_addr &a, uint16_t lport, int wild)
{
    if (mapped(a)) {
        struct in_addr v4 = {v4_part(a)};
        struct inpcb *inp = in_pcblookup_port(t, v4, lport, wild);
        return inp != nullptr ? inp->inp_socket : nullptr;
    }
    struct in6pcb *p = in6_pcblookup_port(t, &a, lport, wild);
    return p != nullptr ? p->in6p_socket : nullptr;
}

// Whether an IPv6 block's local address overlaps the asked one (the same address, or either is
// the unspecified one; an IPv6-only block meets no IPv4-mapped address). *exact: the very same.
bool overlaps6(const struct in6pcb *q, const struct in6_addr &a, bool *exact)
{
    const struct in6_addr &b = q->in6p_laddr;
    *exact = same(b, a);
    // *exact is set even when the answer is false, so it means something only together with a true
    // result.
    if (mapped(a) && v6only(q))
        return false;
    if (*exact || unspecified(a) || unspecified(b))
        return true;
    // ::ffff:0.0.0.0 is the wildcard of the IPv4-mapped addresses.
    return mapped(a) && mapped(b) && (v4_part(a) == 0 || v4_part(b) == 0);
}

// Whether an IPv4 block's local address overlaps the asked one: its mapped form, or the
// unspecified address of a dual-stack socket.
bool overlaps4(const struct inpcb *inp, const struct in6_addr &a, bool dual, bool *exact)
{
    if (!mapped(a) && !(unspecified(a) && dual))
        return false;
    uint32_t v4 = mapped(a) ? v4_part(a) : 0;
    *exact = inp->inp_laddr.s_addr == v4;
    return *exact || v4 == 0 || in_nullhost(inp->inp_laddr);
}

// Every block of either family on the port whose address overlaps the asked one must pass the
// rule between users (inpcb_port_user_check): a port is never shared between users, a
// multicast group's port excepted.
int other_users_on_port(struct in6pcb *p, const struct in6_addr &a, uint16_t lport)
{
    if (ip6_addr_is_multicast(a.s6_addr))
        return 0;
    struct socket *so = p->in6p_socket;
    struct inpcbtable *t = p->in6p_table;
    // The chain is chosen by the masked port, so other ports can share it and each block's own
    // port is compared below. Both families are on this chain.
    struct inpcb_head *head = &t->inpt_porthashtbl[port_key(lport) & t->inpt_porthash];
    for (struct inpcb_hdr *h = head->lh_first; h != nullptr; h = h->inph_lhash.le_next) {
        // The block may already be in the table under this socket, and a user does not conflict
        // with himself.
        if (h->inph_socket == so)
            continue;
        bool exact = false, overlap = false;
        if (h->inph_af == AF_INET6) {
            const struct in6pcb *q = as_in6pcb(h);
            overlap = q->in6p_lport == lport && overlaps6(q, a, &exact);
        } else if (h->inph_af == AF_INET) {
            const auto *inp = reinterpret_cast<const struct inpcb *>(h);
            overlap = inp->inp_lport == lport && overlaps4(inp, a, !v6only(p), &exact);
        }
        if (overlap)
            if (int error = inpcb_port_user_check(so, h->inph_socket, exact))
                return error;
    }
    return 0;
}

// May the block take this explicit port on this address? 0, EACCES or EADDRINUSE.
int check_port(struct in6pcb *p, const struct in6_addr &a, uint16_t lport, int reuse, struct lwp *l)
{
    struct socket *so = p->in6p_socket;
    struct inpcbtable *t = p->in6p_table;
    // The port is in network order and must be converted before it is compared with the reserved
    // limit.
    if (ntoh16(lport) < IPPORT_RESERVED && !privileged(l))
        return EACCES;
    int wild = wildcard_lookups(so);
    if (mapped(a)) {
        struct in_addr v4 = {v4_part(a)};
        struct inpcb *inp = in_pcblookup_port(t, v4, lport, wild);
        // With reuse 0 the test holds for any block found, so the port is refused. Otherwise the
        // holder must itself have set one of the options in reuse: sharing takes the consent of
        // both sockets.
        if (inp != nullptr && (inp->inp_socket->so_options & reuse) == 0)
            return EADDRINUSE;
    }
    // Done for an IPv4-mapped address as well, because IPv6 blocks bound to mapped addresses or to
    // :: can hold the port besides the IPv4 ones found above.
    struct in6pcb *q = in6_pcblookup_port(t, &a, lport, wild);
    if (q != nullptr && (q->in6p_socket->so_options & reuse) == 0)
        return EADDRINUSE;
    return other_users_on_port(p, a, lport);
}

// The address part of a bind: 0 with the address to store (zone embedded) and the port asked
// for, or an errno. *reuse grows for a multicast address.
int bind_address(struct in6pcb *p, const struct mbuf *nam, struct in6_addr *out, uint16_t *lport, int *reuse)
{
    if (nam->m_len != static_cast<int>(sizeof(struct sockaddr_in6)))
        return EINVAL;
    struct sockaddr_in6 sin6;
    std::memcpy(&sin6, mtod(nam, const void *), sizeof sin6);
    if (sin6.sin6_family != AF_INET6)
        return EAFNOSUPPORT;
    // Stored addresses carry their zone inside, so the zone must be embedded before the address is
    // looked up, compared or kept.
    if (int error = sa6_embedscope(&sin6, ip6_use_defzone))
        return error;
    *lport = sin6.sin6_port;
    const struct in6_addr &a = sin6.sin6_addr;
    if (ip6_addr_is_multicast(a.s6_addr)) {
        // For a group, SO_REUSEADDR is treated like SO_REUSEPORT, so check_port accepts a holder
        // that has set either of them.
        if (p->in6p_socket->so_options & SO_REUSEADDR)
            *reuse = SO_REUSEADDR | SO_REUSEPORT;
    } else if (mapped(a)) {
        if (v6only(p))
            return EINVAL;
        if (v4_part(a) != 0 && !own_ipv4_address(v4_part(a)))
            return EADDRNOTAVAIL;
    } else if (!unspecified(a)) {
        // IN6P_FAITH lets a socket take an address that is not the host's own.
        if (!(p->in6p_flags & IN6P_FAITH) && !usable_own_address(a, kNotBindable))
            return EADDRNOTAVAIL;
    }
    *out = a;
    return 0;
}

// Is a candidate port free for the block (the lookups of its local address's family)?
bool port_free(struct in6pcb *p, const struct in6_addr &laddr, uint16_t port, int wild)
{
    if (holder(p->in6p_table, laddr, port, wild) != nullptr)
        return false;
    // The first lookup stops at any holder, whatever its reuse options: a port picked by the
    // system is not meant to be shared. The second adds the rule between users.
    return other_users_on_port(p, laddr, port) == 0;
}

// ---- Connecting ---------------------------------------------------------------------------------

// The IPv4 source of a connection to an IPv4-mapped destination, as ::ffff:a.b.c.d.
int mapped_source(struct in6pcb *p, const struct sockaddr_in6 &dst, struct in6_addr *src)
{
    struct sockaddr_in sin;
    sockaddr_in_init(&sin, v4_part(dst.sin6_addr), dst.sin6_port);
    int error = 0;
    // Source selection may leave an IPv4 route in the block's route cache, which is why
    // in6_pcbrtentry checks the family of the cached destination.
    struct sockaddr_in *s = in_selectsrc(&sin, &p->in6p_route, p->in6p_socket->so_options, nullptr, &error, nullptr);
    // A null source is a failure even when no error was set, so it must not be returned as 0.
    if (s == nullptr)
        return error != 0 ? error : EADDRNOTAVAIL;
    *src = mapped_of(s->sin_addr.s_addr);
    return 0;
}

// The IPv6 source of a connection; the destination's zone is set on the interface the source
// selection chose when the client left it open.
int native_source(struct in6pcb *p, struct sockaddr_in6 *dst, bool ambiguous, struct in6_addr *src, struct ifnet **ifpp)
{
    int error = 0;
    const struct in6_addr *s =
        in6_selectsrc(dst, p->in6p_outputopts, p->in6p_moptions, &p->in6p_route, &p->in6p_laddr, ifpp, &error);
    if (s == nullptr)
        return error != 0 ? error : EADDRNOTAVAIL;
    // If the client named no zone, the one of the chosen interface is embedded in dst.
    // in6_pcbconnect then looks up and stores that address, so dst is changed for the caller.
    if (*ifpp != nullptr && ambiguous)
        if ((error = in6_setscope(&dst->sin6_addr, *ifpp, nullptr)) != 0)
            return error;
    *src = *s;
    return 0;
}

// ---- Description --------------------------------------------------------------------------------

void end_text(const struct in6_addr &addr, uint16_t port, int with_ports, char *out, size_t room)
{
    size_t n;
    if (unspecified(addr)) {
        std::snprintf(out, room, "*");
        n = 1;
    } else {
        struct in6_addr a = addr;
        unsigned zone = 0;
        // A link-local address carries its zone in the second 16-bit word: fe80:3::1 is fe80::1 in
        // zone 3. It is cleared before printing and shown as a suffix, such as fe80::1%eth0 if
        // interface 3 has that name.
        if (ip6_addr_is_linklocal(a.s6_addr)) {
            zone = ip6_addr_zone_word(a.s6_addr);
            in6_clearscope(&a);
        }
        char text[IN6_ADDRSTRLEN];
        in6_ntop(&a, text, sizeof text);
        // The index is held against if_indexlim before if_byindex gets it; a zone without an
        // interface is left out of the text.
        struct ifnet *ifp = zone != 0 && static_cast<int>(zone) < if_indexlim ? if_byindex(zone) : nullptr;
        if (ifp != nullptr)
            std::snprintf(out, room, "%s%%%s", text, ifp->if_xname);
        else
            std::snprintf(out, room, "%s", text);
        n = std::strlen(out);
    }
    // n is the length of the text so far, so the port is appended in the room left: \".*\" for
    // none, \".443\" for port 443.
    if (with_ports && n < room) {
        if (port == 0)
            std::snprintf(out + n, room - n, ".*");
        else
            std::snprintf(out + n, room - n, ".%hu", static_cast<unsigned short>(ntoh16(port)));
    }
}

}  // namespace

extern "C" {

void in6_pcbinit(struct inpcbtable *table, int bindhashsize, int connecthashsize)
{
    install_hooks();
    in_pcbinit(table, bindhashsize, connecthashsize);
    // Set after in_pcbinit so that the IPv6 range decides where the search starts. in6_pcbsetport
    // begins one below the cursor: with a top of 65535 the first sequential try is 65534.
    table->inpt_lastport = static_cast<uint16_t>(ip6_anonportmax);
}

int in6_pcballoc(struct socket *so, struct inpcbtable *table)
{
    install_hooks();
    auto *p = static_cast<struct in6pcb *>(pool_get(&in6pcb_pool, 0));
    if (p == nullptr)
        return ENOBUFS;
    std::memset(p, 0, sizeof *p);
    p->in6p_af = AF_INET6;
    p->in6p_table = table;
    p->in6p_socket = so;
    // -1 stands for not set in both fields; the memset's 0 would be a real hop limit and a real
    // checksum offset.
    p->in6p_hops = -1;
    p->in6p_cksum = -1;
    if (zyxvyo_ipsec_enabled) {
        // Done before the block joins the table, so that a failure only has to return it to the
        // pool.
        if (int error = ipsec_init_policy(so, &p->in6p_sp)) {
            pool_put(&in6pcb_pool, p);
            return error;
        }
    }
    inpcb_queue_insert_head(table, &p->in6p_head);
    // An unbound block is on the port hash under port 0, so move_to_port can remove it without a
    // special case. It joins the bind hash only when in6_pcbstate makes it bound or connected.
    inpcb_hash_insert(table, INPCB_HASH_PORT, &p->in6p_head, port_key(0));
    p->in6p_state = INP_ATTACHED;
    if (ip6_v6only)
        p->in6p_flags |= IN6P_IPV6_V6ONLY;
    so->so_pcb = p;
    return 0;
}

void in6_pcbstate(struct in6pcb *p, int state)
{
    if (p->in6p_af != AF_INET6)
        return;
    struct inpcbtable *t = p->in6p_table;
    // A state above INP_ATTACHED means that the block is on the bind hash. Callers must have
    // stored the addresses and ports of the new state already, because the insertion below
    // computes the key from them.
    if (p->in6p_state > INP_ATTACHED)
        inpcb_hash_remove(t, INPCB_HASH_BIND, &p->in6p_head);
    // The state first: a hash that grows while the block goes on asks it for its key.
    p->in6p_state = state;
    if (state == INP_BOUND || state == INP_CONNECTED)
        inpcb_hash_insert(t, INPCB_HASH_BIND, &p->in6p_head, hash_key_of(p));
}

int in6_pcbsetport(const struct in6_addr *laddr, struct in6pcb *p, struct lwp *l)
{
    struct inpcbtable *t = p->in6p_table;
    int wild = wildcard_lookups(p->in6p_socket);
    int min, max;
    uint16_t *cursor;
    if (p->in6p_flags & IN6P_LOWPORT) {
        // Checked before the search, so a refusal leaves the block and the cursor as they were.
        if (!privileged(l))
            return EACCES;
        min = ip6_lowportmin;
        max = ip6_lowportmax;
        cursor = &t->inpt_lastlow;
    } else {
        min = ip6_anonportmin;
        max = ip6_anonportmax;
        cursor = &t->inpt_lastport;
    }
    // The limits are settings and may be the wrong way round; swapped, they keep n positive for
    // the modulo and the loop.
    if (min > max) {
        int swap = min;
        min = max;
        max = swap;
    }
    // Searched downwards from the range's cursor, or (net.inet.ip.anonportalgo, as IPv4 does)
    // from a random place in the range: an onlooker who saw one port learns nothing of the next.
    int n = max - min + 1;
    int candidate = ip_anonportalgo ? min + static_cast<int>(arc4random() % static_cast<uint32_t>(n))
                                    : static_cast<int>(*cursor) - 1;
    // Tries each port of the range once. For a range of 10 to 13 with the cursor at 12 the order
    // is 11, 10, 13, 12.
    for (int count = n; count > 0; --count, --candidate) {
        // Besides the wrap at the bottom, this catches a cursor outside the range, for instance
        // after the limits were changed: the search then starts at the top.
        if (candidate < min || candidate > max)
            candidate = max;
        uint16_t port = hton16(static_cast<uint16_t>(candidate));
        if (!port_free(p, *laddr, port, wild))
            continue;
        p->in6p_flags |= IN6P_ANONPORT;
        *cursor = static_cast<uint16_t>(candidate);
        // The port first, then the state, as the bind key contains the port. It also contains
        // in6p_laddr, not the laddr argument, so the caller must have stored the address in the
        // block before.
        move_to_port(p, port);
        in6_pcbstate(p, INP_BOUND);
        return 0;
    }
    // The whole range is taken; neither the block nor the cursor has changed.
    return EAGAIN;
}

int in6_pcbbind(struct in6pcb *p, struct mbuf *nam, struct lwp *l)
{
    // A block is bound once: one that already has a port is refused.
    if (p->in6p_af != AF_INET6 || p->in6p_lport != 0)
        return EINVAL;
    // A connect towards IPv4 leaves ::ffff:0.0.0.0 in place before it asks for a port.
    if (!unspecified(p->in6p_laddr) && !(nam == nullptr && mapped_any(p->in6p_laddr)))
        return EINVAL;
    if (nam == nullptr) {
        // Without a name the address stays as it is and only a port is chosen.
        struct in6_addr local = p->in6p_laddr;
        return in6_pcbsetport(&local, p, l);
    }
    // SO_REUSEADDR is left out here; it affects the bind through wildcard_lookups, and through
    // bind_address for a multicast group.
    int reuse = p->in6p_socket->so_options & SO_REUSEPORT;
    struct in6_addr a;
    uint16_t lport = 0;
    if (int error = bind_address(p, nam, &a, &lport, &reuse))
        return error;
    if (lport != 0) {
        // Nothing is stored until the checks have passed, so a refused bind leaves the block
        // unbound and it can be tried again.
        if (int error = check_port(p, a, lport, reuse, l))
            return error;
        p->in6p_laddr = a;
        move_to_port(p, lport);
        in6_pcbstate(p, INP_BOUND);
        return 0;
    }
    // Stored first because in6_pcbsetport hashes the block under in6p_laddr. On failure it goes
    // back to ::, or the test at the top would refuse the next bind.
    p->in6p_laddr = a;
    if (int error = in6_pcbsetport(&a, p, l)) {
        p->in6p_laddr = in6addr_any;
        return error;
    }
    return 0;
}

int in6_pcbconnect(struct in6pcb *p, struct mbuf *nam, struct lwp *l)
{
    if (p->in6p_af != AF_INET6 || nam == nullptr || nam->m_len != static_cast<int>(sizeof(struct sockaddr_in6)))
        return EINVAL;
    struct sockaddr_in6 dst;
    std::memcpy(&dst, mtod(nam, const void *), sizeof dst);
    if (dst.sin6_family != AF_INET6)
        return EAFNOSUPPORT;
    if (dst.sin6_port == 0)
        return EADDRNOTAVAIL;
    // Noted before the zone is embedded, since native_source needs to know whether the client
    // itself left the zone open.
    bool ambiguous = dst.sin6_scope_id == 0 && !ip6_use_defzone;
    if (int error = sa6_embedscope(&dst, ip6_use_defzone))
        return error;
    struct in6_addr local = p->in6p_laddr;
    if (mapped(dst.sin6_addr)) {
        if (v6only(p))
            return EINVAL;
        if (unspecified(local))
            local = mapped_of(0);
        else if (!mapped(local))
            return EINVAL;
    } else if (mapped(local)) {
        return EINVAL;
    }
    // True if the source comes from selection and has to be stored below; an address the client
    // bound is kept.
    bool choose = unspecified(local) || mapped_any(local);
    struct in6_addr src = local;
    struct ifnet *ifp = nullptr;
    if (mapped_any(local)) {
        if (int error = mapped_source(p, dst, &src))
            return error;
    } else if (int error = native_source(p, &dst, ambiguous, &src, &ifp)) {
        return error;
    }
    // mapped_source reports no interface, and native_source may not either; the cached route's
    // interface then serves for the hop limit.
    if (ifp == nullptr && p->in6p_route.ro_rt != nullptr)
        ifp = p->in6p_route.ro_rt->rt_ifp;
    p->in6p_ip6.ip6_hlim = static_cast<uint8_t>(in6_selecthlim(p, ifp));
    // The same pair of ends may exist only once, or input could not tell the two apart. Checked
    // before either end is stored in the block.
    if (in6_pcblookup_connect(p->in6p_table, &dst.sin6_addr, dst.sin6_port, &src, p->in6p_lport) != nullptr)
        return EADDRINUSE;
    if (choose) {
        if (p->in6p_lport == 0) {
            struct in6_addr was = p->in6p_laddr;
            p->in6p_laddr = local;
            int error = in6_pcbbind(p, nullptr, l);
            p->in6p_laddr = was;
            if (error != 0)
                return error;
        }
        p->in6p_laddr = src;
    }
    p->in6p_faddr = dst.sin6_addr;
    p->in6p_fport = dst.sin6_port;
    // Both ends are stored by now, as the connected key is computed from them; this moves the
    // block from its bound key to the connected one.
    in6_pcbstate(p, INP_CONNECTED);
    // Clears the label alone; the traffic class bits of in6p_flowinfo stay.
    p->in6p_flowinfo &= ~hton32(kFlowLabelMask);
    if (ip6_auto_flowlabel)
        p->in6p_flowinfo |= hton32(ip6_randomflowlabel() & kFlowLabelMask);
    struct socket *so = p->in6p_socket;
    if (zyxvyo_ipsec_enabled && !pfil_ipsec && so->so_type == SOCK_STREAM)
        ipsec_pcbconn(p->in6p_sp);
    return 0;
}

void in6_pcbdisconnect(struct in6pcb *p)
{
    if (p->in6p_af != AF_INET6)
        return;
    // The foreign end is cleared before the state changes. The local address and port stay, so the
    // block goes back on the hash as a bound one.
    p->in6p_faddr = in6addr_any;
    p->in6p_fport = 0;
    in6_pcbstate(p, INP_BOUND);
    p->in6p_flowinfo &= ~hton32(kFlowLabelMask);
    if (zyxvyo_ipsec_enabled)
        ipsec_pcbdisconn(p->in6p_sp);
    // No descriptor refers to the socket any more, so the block is freed here. Callers must not
    // use p after this function.
    if (p->in6p_socket->so_state & SS_NOFDREF)
        in6_pcbdetach(p);
}

void in6_pcbdetach(struct in6pcb *p)
{
    if (p->in6p_af != AF_INET6)
        return;
    struct socket *so = p->in6p_socket;
    if (zyxvyo_ipsec_enabled)
        ipsec6_delete_pcbpolicy(p);
    // Cleared before sofree, so the socket no longer points at a block that is about to go. The
    // socket may be gone after sofree and is not used below.
    so->so_pcb = nullptr;
    sofree(so);
    if (p->in6p_inputopts != nullptr)
        m_freem(p->in6p_inputopts);
    ip6_freepcbopts(p->in6p_outputopts);
    if (p->in6p_route.ro_rt != nullptr)
        rtfree(p->in6p_route.ro_rt);
    ip6_freemoptions(p->in6p_moptions);
    struct inpcbtable *t = p->in6p_table;
    // Both hashes and the queue must let go of the block before pool_put, or a later lookup would
    // walk into a reused item.
    if (p->in6p_state > INP_ATTACHED)
        inpcb_hash_remove(t, INPCB_HASH_BIND, &p->in6p_head);
    p->in6p_state = INP_ATTACHED;
    inpcb_hash_remove(t, INPCB_HASH_PORT, &p->in6p_head);
    inpcb_queue_remove(t, &p->in6p_head);
    pool_put(&in6pcb_pool, p);
}

struct in6pcb *in6_pcblookup_port(struct inpcbtable *table, const struct in6_addr *laddr, uint16_t lport,
                                  int lookup_wildcard)
{
    struct in6pcb *match = nullptr;
    // The score counts the ways a match is inexact: one if the block is connected, one if just one
    // of the two local addresses is a wildcard. It reaches 2 at most, so 3 lets the first
    // candidate in.
    int matchwild = 3;
    const struct in6_addr &asked = *laddr;
    bool asked_mapped = mapped(asked);
    struct inpcb_head *head = &table->inpt_porthashtbl[port_key(lport) & table->inpt_porthash];
    for (struct inpcb_hdr *h = head->lh_first; h != nullptr; h = h->inph_lhash.le_next) {
        if (h->inph_af != AF_INET6)
            continue;
        struct in6pcb *p = as_in6pcb(h);
        if (p->in6p_lport != lport)
            continue;
        // An IPv6-only block does not take part in IPv4 traffic.
        if (mapped(p->in6p_faddr) && v6only(p))
            continue;
        int wildcard = unspecified(p->in6p_faddr) ? 0 : 1;
        if (mapped(p->in6p_laddr)) {
            if (v6only(p) || !asked_mapped)
                continue;
            wildcard = mapped(p->in6p_faddr) && v4_part(p->in6p_faddr) != 0 ? 1 : 0;
            if (v4_part(p->in6p_laddr) == 0) {
                if (v4_part(asked) != 0)
                    wildcard++;
            } else if (v4_part(asked) == 0) {
                wildcard++;
            } else if (v4_part(asked) != v4_part(p->in6p_laddr)) {
                continue;
            }
        } else if (unspecified(p->in6p_laddr)) {
            // A block on :: holds the port for IPv4 too, unless it is IPv6-only.
            if (asked_mapped && v6only(p))
                continue;
            if (!unspecified(asked))
                wildcard++;
        } else {
            if (asked_mapped && v6only(p))
                continue;
            if (unspecified(asked))
                wildcard++;
            else if (!same(p->in6p_laddr, asked))
                continue;
        }
        if (wildcard != 0 && !lookup_wildcard)
            continue;
        // Nothing can beat an exact match, so the search ends. Among inexact ones the lowest score
        // wins, and the earlier in the chain on a tie.
        if (wildcard == 0)
            return p;
        if (wildcard < matchwild) {
            match = p;
            matchwild = wildcard;
        }
    }
    return match;
}

struct in6pcb *in6_pcblookup_connect(struct inpcbtable *table, const struct in6_addr *faddr, uint16_t fport,
                                     const struct in6_addr *laddr, uint16_t lport)
{
    bool any_mapped = mapped(*faddr) || mapped(*laddr);
    // This chain also holds bound blocks, IPv4 blocks and other connections whose keys fall in the
    // same slot, so the family, both ports and both addresses are compared below.
    struct inpcb_head *head = chain(table, connect_key(*faddr, fport, *laddr, lport));
    for (struct inpcb_hdr *h = head->lh_first; h != nullptr; h = h->inph_hash.le_next) {
        if (h->inph_af != AF_INET6)
            continue;
        struct in6pcb *p = as_in6pcb(h);
        if (p->in6p_fport != fport || p->in6p_lport != lport)
            continue;
        // A block that is only bound has :: as its foreign address and is passed over, even if the
        // caller asks for ::.
        if (unspecified(p->in6p_faddr) || !same(p->in6p_faddr, *faddr))
            continue;
        if (unspecified(p->in6p_laddr) || !same(p->in6p_laddr, *laddr))
            continue;
        if (v6only(p) && any_mapped)
            continue;
        return p;
    }
    return nullptr;
}

struct in6pcb *in6_pcblookup_bind(struct inpcbtable *table, const struct in6_addr *laddr, uint16_t lport,
                                  int translated_only)
{
    bool asked_mapped = mapped(*laddr);
    struct in6_addr tries[3] = {*laddr, mapped_of(0), in6addr_any};
    for (int i = 0; i < 3; ++i) {
        if (i == 1 && !asked_mapped)
            continue;
        const struct in6_addr &want = tries[i];
        struct inpcb_head *head = chain(table, bind_key(want, lport));
        for (struct inpcb_hdr *h = head->lh_first; h != nullptr; h = h->inph_hash.le_next) {
            if (h->inph_af != AF_INET6)
                continue;
            struct in6pcb *p = as_in6pcb(h);
            // A foreign port means a connected block, which is for in6_pcblookup_connect to find.
            if (p->in6p_fport != 0 || p->in6p_lport != lport || !same(p->in6p_laddr, want))
                continue;
            if (translated_only && !(p->in6p_flags & IN6P_FAITH))
                continue;
            if (v6only(p) && asked_mapped)
                continue;
            // The front of the chain, for the next datagram of a busy socket.
            if (head->lh_first != h) {
                // Relinking in the middle of the walk is harmless because the function returns
                // right after. The key is computed afresh from the unchanged block, so it goes
                // back on the same chain.
                inpcb_hash_remove(table, INPCB_HASH_BIND, h);
                inpcb_hash_insert(table, INPCB_HASH_BIND, h, hash_key_of(p));
            }
            return p;
        }
    }
    return nullptr;
}

int in6_pcbnotify(struct inpcbtable *table, const struct sockaddr *dst, uint16_t fport, const struct sockaddr *src,
                  uint16_t lport, int cmd, void *cmdarg, in6_pcb_notify_fn notify)
{
    // The range test protects the index into inet6ctlerrmap below.
    if (cmd < 0 || cmd >= PRC6_NCMDS || dst == nullptr || dst->sa_family != AF_INET6)
        return 0;
    struct sockaddr_in6 sa6_dst = *csatosin6(dst);
    if (unspecified(sa6_dst.sin6_addr))
        return 0;
    struct sockaddr_in6 sa6_src;
    std::memset(&sa6_src, 0, sizeof sa6_src);
    if (src != nullptr && src->sa_family == AF_INET6)
        sa6_src = *csatosin6(src);
    uint32_t flowinfo = sa6_src.sin6_flowinfo & hton32(kFlowLabelMask);
    bool route_news = PRC_IS_REDIRECT(cmd) || cmd == PRC_HOSTDEAD;
    if (route_news) {
        // News about a route concerns every connection to the destination, so ports and source are
        // widened to match anything. A redirect also replaces the caller's function by
        // in6_rtchange; a dead host keeps it.
        fport = lport = 0;
        sa6_src.sin6_addr = in6addr_any;
        if (cmd != PRC_HOSTDEAD)
            notify = in6_rtchange;
    }
    int error = inet6ctlerrmap[cmd];
    int count = 0;
    auto fire = [&](struct in6pcb *p) {
        // The result counts calls made, so with a null notify it is 0 even if blocks matched.
        if (notify != nullptr) {
            notify(p, error);
            count++;
        }
    };
    each_ipv6(table, [&](struct in6pcb *p) {
        struct rtentry *rt = p->in6p_route.ro_rt;
        // A block without a local address can still have a cached route to this destination. It is
        // told as well, unless the route is a host route.
        if (route_news && unspecified(p->in6p_laddr) && rt != nullptr && !(rt->rt_flags & RTF_HOST) &&
            same(reinterpret_cast<const struct sockaddr_in6 *>(&p->in6p_route.ro_dst)->sin6_addr, sa6_dst.sin6_addr)) {
            fire(p);
            return;
        }
        // Path-MTU news goes to sockets that asked for it, connected to the destination or to
        // none. There is no return here, so the same block may also get the ordinary notification
        // below.
        if (cmd == PRC_MSGSIZE && (static_cast<uint32_t>(p->in6p_flags) & IN6P_MTU) &&
            (unspecified(p->in6p_faddr) || same(p->in6p_faddr, sa6_dst.sin6_addr)))
            ip6_notify_pmtu(p, &sa6_dst, static_cast<const uint32_t *>(cmdarg));
        // With no ports to go by, a nonzero flow label together with the local address identifies
        // the connection.
        if (fport == 0 && lport == 0 && flowinfo != 0 && p->in6p_socket != nullptr &&
            (p->in6p_flowinfo & hton32(kFlowLabelMask)) == flowinfo && same(p->in6p_laddr, sa6_src.sin6_addr)) {
            fire(p);
            return;
        }
        if (!same(p->in6p_faddr, sa6_dst.sin6_addr) || p->in6p_socket == nullptr)
            return;
        // A port of 0 matches any, and so does an unspecified source below.
        if ((lport != 0 && p->in6p_lport != lport) || (fport != 0 && p->in6p_fport != fport))
            return;
        if (!unspecified(sa6_src.sin6_addr) && !same(p->in6p_laddr, sa6_src.sin6_addr))
            return;
        fire(p);
    });
    return count;
}

// Has the signature of a notify function and ignores the error, so in6_pcbnotify can use it
// directly. The next in6_pcbrtentry looks the route up again.
void in6_rtchange(struct in6pcb *p, int)
{
    if (p->in6p_af != AF_INET6)
        return;
    if (p->in6p_route.ro_rt != nullptr) {
        rtfree(p->in6p_route.ro_rt);
        // Without this the reference just given back would be released a second time on detach.
        p->in6p_route.ro_rt = nullptr;
    }
}

struct rtentry *in6_pcbrtentry(struct in6pcb *p)
{
    if (p->in6p_af != AF_INET6)
        return nullptr;
    struct route_cache *ro = &p->in6p_route;
    struct rtentry *rt = ro->ro_rt;
    if (rt != nullptr) {
        // A cached route is kept only if it is up and was looked up for the present foreign
        // address in the matching family, as one cache serves both IPv4 and IPv6 destinations.
        bool fresh = (rt->rt_flags & RTF_UP) != 0;
        if (fresh && mapped(p->in6p_faddr))
            fresh = ro->ro_dst.sa_family == AF_INET && csatosin(&ro->ro_dst)->sin_addr.s_addr == v4_part(p->in6p_faddr);
        else if (fresh)
            fresh = ro->ro_dst.sa_family == AF_INET6 &&
                    same(reinterpret_cast<const struct sockaddr_in6 *>(&ro->ro_dst)->sin6_addr, p->in6p_faddr);
        if (fresh)
            return rt;
        rtfree(rt);
        ro->ro_rt = nullptr;
    }
    if (mapped(p->in6p_faddr)) {
        // A sockaddr_in is shorter than a sockaddr_in6, so the rest of an earlier IPv6 destination
        // would stay behind it.
        std::memset(&ro->ro_dst_space, 0, sizeof ro->ro_dst_space);
        sockaddr_in_init(satosin(&ro->ro_dst), v4_part(p->in6p_faddr), 0);
        rtalloc(ro, nullptr);
    } else if (!unspecified(p->in6p_faddr)) {
        sockaddr_in6_init(reinterpret_cast<struct sockaddr_in6 *>(&ro->ro_dst), &p->in6p_faddr);
        rtalloc(ro, nullptr);
    }
    // Null if the block has no foreign address or no route exists. The reference belongs to the
    // block, so the caller must not free it.
    return ro->ro_rt;
}

void in6_losing(struct in6pcb *p)
{
    if (p->in6p_af != AF_INET6)
        return;
    struct rtentry *rt = p->in6p_route.ro_rt;
    if (rt == nullptr)
        return;
    // The block's reference passes to rt, so the cache no longer points at a route that may be
    // deleted below.
    p->in6p_route.ro_rt = nullptr;
    inpcb_announce_losing(rt);
    // A dynamic route, as made by a redirect, is deleted so that the next lookup can find another
    // way; other routes just lose this block's reference.
    if (rt->rt_flags & RTF_DYNAMIC)
        inpcb_delete_route(rt);
    else
        rtfree(rt);
}

void in6_pcbpurgeif(struct inpcbtable *table, struct ifnet *ifp)
{
    each_ipv6(table, [&](struct in6pcb *p) {
        struct rtentry *rt = p->in6p_route.ro_rt;
        // Blocks with a route through another interface keep it.
        if (rt != nullptr && rt->rt_ifp == ifp)
            in6_rtchange(p, 0);
    });
}

void in6_pcbpurgeif0_all(struct ifnet *ifp)
{
    for (struct inpcbtable *t : {&udbtable, &tcbtable, &raw6cbtable})
        if (t->inpt_porthashtbl != nullptr)
            in6_pcbpurgeif0(t, ifp);
}

void in6_pcbsetlocal(struct in6pcb *p, const struct in6_addr *laddr, uint16_t lport)
{
    // Makes no checks on address or port: that is up to the caller. Both are stored before
    // in6_pcbstate computes the bind key.
    p->in6p_laddr = *laddr;
    move_to_port(p, lport);
    in6_pcbstate(p, INP_BOUND);
}

void in6_pcbpurgeif0(struct inpcbtable *table, struct ifnet *ifp)
{
    each_ipv6(table, [&](struct in6pcb *p) {
        struct ip6_moptions *im6o = p->in6p_moptions;
        if (im6o == nullptr)
            return;
        if (im6o->im6o_multicast_ifp == ifp)
            im6o->im6o_multicast_ifp = nullptr;
        for (struct in6_multi_mship *imm = im6o->im6o_memberships.lh_first, *next; imm != nullptr; imm = next) {
            // Read first because in6_leavegroup frees imm; for the same reason the entry is
            // unlinked before the call. This has to run before in6_purgemulti, which frees the
            // group records whatever their count, while the memberships still point to them.
            next = imm->i6mm_chain.le_next;
            if (imm->i6mm_maddr->in6m_ifp != ifp)
                continue;
            *imm->i6mm_chain.le_prev = next;
            if (next != nullptr)
                next->i6mm_chain.le_prev = imm->i6mm_chain.le_prev;
            in6_leavegroup(imm);
        }
    });
}

int in6_setsockaddr(struct in6pcb *p, struct mbuf *nam)
{
    if (p->in6p_af != AF_INET6)
        return 0;
    // nam must have room for a sockaddr_in6. For a block of another family it is left untouched
    // and the result is still 0.
    auto *sin6 = mtod(nam, struct sockaddr_in6 *);
    sockaddr_in6_init(sin6, &p->in6p_laddr);
    sin6->sin6_port = p->in6p_lport;
    nam->m_len = sizeof *sin6;
    return sa6_recoverscope(sin6);
}

int in6_setpeeraddr(struct in6pcb *p, struct mbuf *nam)
{
    if (p->in6p_af != AF_INET6)
        return 0;
    auto *sin6 = mtod(nam, struct sockaddr_in6 *);
    // A block that is not connected yields :: and port 0, not an error.
    sockaddr_in6_init(sin6, &p->in6p_faddr);
    sin6->sin6_port = p->in6p_fport;
    nam->m_len = sizeof *sin6;
    return sa6_recoverscope(sin6);
}

int in6_pcbformat(struct in6pcb *p, const char *name, const char *state, int with_ports, char *buf, int *len)
{
    char ends[2][72] = {"", ""};
    // A null block is allowed and leaves both ends as empty columns.
    if (p != nullptr) {
        end_text(p->in6p_laddr, p->in6p_lport, with_ports, ends[0], sizeof ends[0]);
        end_text(p->in6p_faddr, p->in6p_fport, with_ports, ends[1], sizeof ends[1]);
    }
    if (*len <= 0)
        return 0;
    // The width -21 pads each end on the right to 21 characters; a longer address is printed whole
    // and shifts the rest of the line.
    int n = std::snprintf(buf, static_cast<size_t>(*len), "I6%-4s %*s %*s %s", name, -21, ends[0], -21, ends[1],
                          state != nullptr ? state : "");
    if (n < 0)
        return EINVAL;
    // *len is the room on entry and the size with the final NUL on return: a text of 60 characters
    // in a buffer of 100 sets it to 61. A text that was cut short leaves it at the full room.
    if (n >= *len)
        buf[*len - 1] = '\0';
    else
        *len = n + 1;
    return 0;
}

}  // extern "C"
