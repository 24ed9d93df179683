// Internet protocol control blocks: allocation, the three hashes, binding (explicit, anonymous
// and reserved ports), connecting with source selection, lookups for input, notification of
// errors and route changes, interface clean-up and the one-line description.
#include "sys/netinet/in_pcb.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "plat/byteorder.h"
#include "sys/kauth/kauth.h"
#include "sys/kern/arc4random.h"
#include "sys/kern/hash.h"
#include "sys/mem/malloc.h"
#include "sys/mem/mbuf.h"
#include "sys/netif/if.h"
#include "sys/netinet/in_pcb_internal.h"
#include "sys/netinet/ip_var.h"
#include "sys/socket/socket.h"
#include "sys/netinet6/in6_pcb.h"
#include "sys/netipsec/ipsec.h"

extern "C" {
// IPv4 blocks come from this pool in in_pcballoc and return to it in in_pcbdetach. In between, a
// block stays on the table's queue and on the port hash, first under port 0 and after in_pcbbind
// under its real port. in_pcbstate adds it to the bind hash while it is bound and to the connect
// hash while it is connected.
struct pool inpcb_pool;
POOL_INIT(inpcb_pool, sizeof(struct inpcb), 0, 0, 0, "inpcbpl", nullptr);
}

namespace {

// ---- Hash chains and the table's list ---------------------------------------------------------

// Which of a block's two chain links (bind or connect hash, port hash).
using LinkField = inpcb_link inpcb_hdr::*;

// le_prev holds the address of the pointer that leads to this block, either the chain's head or
// the previous block's le_next. That is why link_remove can unlink a block without knowing its
// chain.
void link_insert(struct inpcb_head *head, struct inpcb_hdr *h, LinkField field)
{
    struct inpcb_link &l = h->*field;
    l.le_next = head->lh_first;
    if (l.le_next != nullptr)
        (l.le_next->*field).le_prev = &l.le_next;
    head->lh_first = h;
    l.le_prev = &head->lh_first;
}

void link_remove(struct inpcb_hdr *h, LinkField field)
{
    struct inpcb_link &l = h->*field;
    // A null le_prev means the block is on no chain, as in a block freshly zeroed by in_pcballoc.
    // Removal restores that state, so removing twice does nothing.
    if (l.le_prev == nullptr)
        return;
    if (l.le_next != nullptr)
        (l.le_next->*field).le_prev = l.le_prev;
    *l.le_prev = l.le_next;
    l.le_next = nullptr;
    l.le_prev = nullptr;
}

// Moves an entry to the front of its chain, so that the next lookup of a busy flow is short.
void link_to_front(struct inpcb_head *head, struct inpcb_hdr *h, LinkField field)
{
    if (head->lh_first == h)
        return;
    // Bypassing hash_remove and hash_insert leaves inpt_count alone, so a lookup can never set off
    // a growth of the table.
    link_remove(h, field);
    link_insert(head, h, field);
}

uint32_t h32(struct in_addr a) { return ntoh32(a.s_addr); }
uint32_t h16(uint16_t p) { return ntoh16(p); }

// Keys are built from host-order values, so the mask picks the low bits of the port and address,
// where neighbouring values differ.
uint32_t port_key(uint16_t lport) { return h16(lport); }
// An address of value 1000 with port 80 gives key 1080, which in a hash of 128 chains is chain
// 1080 & 127 = 56.
uint32_t bind_key(struct in_addr laddr, uint16_t lport) { return h32(laddr) + h16(lport); }
// The sum may wrap, which does no harm, and different flows can share it: swapping the two ends
// gives the same key. Lookups therefore compare all four fields and never rely on the key.
uint32_t connect_key(struct in_addr faddr, uint16_t fport, struct in_addr laddr, uint16_t lport)
{
    return h32(faddr) + h16(fport) + h32(laddr) + h16(lport);
}

struct inpcb_head *porthash(struct inpcbtable *t, uint16_t lport)
{
    // inpt_porthash is the mask, the number of chains less one, not the table; inpt_bindhash and
    // inpt_connecthash are the same for their hashes. Masking reaches every chain only if the
    // number of chains is a power of two.
    return &t->inpt_porthashtbl[port_key(lport) & t->inpt_porthash];
}

struct inpcb_head *bindhash(struct inpcbtable *t, struct in_addr laddr, uint16_t lport)
{
    return &t->inpt_bindhashtbl[bind_key(laddr, lport) & t->inpt_bindhash];
}

struct inpcb_head *connecthash(struct inpcbtable *t, struct in_addr faddr, uint16_t fport, struct in_addr laddr,
                               uint16_t lport)
{
    return &t->inpt_connecthashtbl[connect_key(faddr, fport, laddr, lport) & t->inpt_connecthash];
}

// Where each hash lives in the table and which link of a block it uses.
struct HashSlot {
    struct inpcb_head *inpcbtable::*table;
    unsigned long inpcbtable::*mask;
    LinkField link;
};
// The order must agree with the INPCB_HASH_ indices, since hash_insert and hash_remove select an
// entry with them. The bind and connect hashes share inph_hash, so a block can be on only one of
// the two at a time; in_pcbstate removes it from one before inserting it in the other.
constexpr HashSlot kHashes[3] = {
    {&inpcbtable::inpt_porthashtbl, &inpcbtable::inpt_porthash, &inpcb_hdr::inph_lhash},
    {&inpcbtable::inpt_bindhashtbl, &inpcbtable::inpt_bindhash, &inpcb_hdr::inph_hash},
    {&inpcbtable::inpt_connecthashtbl, &inpcbtable::inpt_connecthash, &inpcb_hdr::inph_hash},
};

// The keys are computed from the block's current addresses and ports. Callers must therefore set
// those fields before hash_insert, which may grow the hash and refile every block by what is read
// here. False means an IPv6 block whose keys are unavailable, because the hook is unset or
// reported failure.
bool keys_of(const struct inpcb_hdr *h, struct inpcb_hashkeys *k)
{
    if (h->inph_af != AF_INET)
        return inpcb_in6_hashkeys != nullptr && inpcb_in6_hashkeys(h, k) == 0;
    // The cast relies on the common header being at the start of struct inpcb, and on the family
    // check above.
    const auto *inp = reinterpret_cast<const struct inpcb *>(h);
    k->port = port_key(inp->inp_lport);
    k->bind = bind_key(inp->inp_laddr, inp->inp_lport);
    k->connect = connect_key(inp->inp_faddr, inp->inp_fport, inp->inp_laddr, inp->inp_lport);
    return true;
}

uint32_t key_for(const struct inpcb_hashkeys &k, int which)
{
    return which == INPCB_HASH_PORT ? k.port : which == INPCB_HASH_BIND ? k.bind : k.connect;
}

// Every block of the hash has a key we can compute (IPv6 blocks need IPv6's help).
bool all_keys_known(struct inpcbtable *t, int which)
{
    const HashSlot &hs = kHashes[which];
    struct inpcb_head *tbl = t->*hs.table;
    for (unsigned long b = 0; b <= t->*hs.mask; ++b)
        for (struct inpcb_hdr *h = tbl[b].lh_first; h != nullptr; h = (h->*hs.link).le_next) {
            struct inpcb_hashkeys k;
            if (!keys_of(h, &k))
                return false;
        }
    return true;
}

// Doubles a hash. The blocks of old chain b go to new chains b and b + old size, each in the
// order it had (lookups that prefer the earliest match see no change).
void grow(struct inpcbtable *t, int which)
{
    const HashSlot &hs = kHashes[which];
    unsigned long old_size = (t->*hs.mask) + 1;
    // Growing is optional: at the size limit, with an unknown key or without memory, the old table
    // simply stays in use with longer chains. The keys are checked before any block moves, because
    // the move rewrites the links in place and could not be abandoned halfway.
    if (old_size >= INPCB_HASH_MAXCHAINS || !all_keys_known(t, which))
        return;
    unsigned long new_mask;
    auto *fresh = static_cast<struct inpcb_head *>(hashinit(unsigned(old_size * 2), HASH_LIST, M_PCB, 0, &new_mask));
    if (fresh == nullptr)
        return;
    struct inpcb_head *old = t->*hs.table;
    for (unsigned long b = 0; b < old_size; ++b) {
        // Each tail is the address of the pointer where the next block of that new chain goes.
        // Appending there, instead of inserting at the head, is what preserves the order.
        struct inpcb_hdr **tail[2] = {&fresh[b].lh_first, &fresh[b + old_size].lh_first};
        for (struct inpcb_hdr *h = old[b].lh_first, *next; h != nullptr; h = next) {
            struct inpcb_link &l = h->*hs.link;
            next = l.le_next;
            struct inpcb_hashkeys k;
            keys_of(h, &k);
            // The larger mask looks at one more bit of the key, so only two chains are possible.
            // Going from 4 to 8 chains, keys 1, 5 and 9 all sit in old chain 1; with mask 7, keys
            // 1 and 9 stay in chain 1 and key 5 goes to chain 5.
            int half = (key_for(k, which) & new_mask) == b ? 0 : 1;
            l.le_next = nullptr;
            l.le_prev = tail[half];
            *tail[half] = h;
            tail[half] = &l.le_next;
        }
    }
    // By now every block is linked into the new chains, so the old heads can go. Table and mask
    // have to change together, as every lookup combines the two.
    hashdone(old, M_PCB);
    t->*hs.table = fresh;
    t->*hs.mask = new_mask;
}

struct inpcb *as_inpcb(struct inpcb_hdr *h) { return reinterpret_cast<struct inpcb *>(h); }

void hash_insert(struct inpcbtable *t, int which, struct inpcb_hdr *h, uint32_t key)
{
    const HashSlot &hs = kHashes[which];
    link_insert(&(t->*hs.table)[key & (t->*hs.mask)], h, hs.link);
    // A hash doubles when it holds more than two blocks per chain on average: with 128 chains, the
    // 257th block starts the growth. The new block is already linked at that point and is moved
    // with the others.
    if (++t->inpt_count[which] > 2 * ((t->*hs.mask) + 1))
        grow(t, which);
}

void hash_remove(struct inpcbtable *t, int which, struct inpcb_hdr *h)
{
    // Without this test, removing a block that is on no chain would still lower the count, which
    // would then no longer match the chains.
    if ((h->*kHashes[which].link).le_prev == nullptr)
        return;
    link_remove(h, kHashes[which].link);
    t->inpt_count[which]--;
}

void queue_insert_head(struct inpcbtable *t, struct inpcb_hdr *h)
{
    // inpcbtable_end is a marker for the end of the ring, not a block. Where a neighbour equals
    // it, the link to change is the table's own inpt_queue.
    struct inpcb_hdr *end = inpcbtable_end(t);
    struct inpcb_hdr *first = t->inpt_queue.cqe_next;
    h->inph_queue.cqe_next = first;
    h->inph_queue.cqe_prev = end;
    if (first == end)
        t->inpt_queue.cqe_prev = h;
    else
        first->inph_queue.cqe_prev = h;
    t->inpt_queue.cqe_next = h;
}

void queue_remove(struct inpcbtable *t, struct inpcb_hdr *h)
{
    struct inpcb_hdr *end = inpcbtable_end(t);
    struct inpcb_hdr *next = h->inph_queue.cqe_next, *prev = h->inph_queue.cqe_prev;
    if (next == end)
        t->inpt_queue.cqe_prev = prev;
    else
        next->inph_queue.cqe_prev = prev;
    if (prev == end)
        t->inpt_queue.cqe_next = next;
    else
        prev->inph_queue.cqe_next = next;
}

// Calls f on every IPv4 block of the table; f may detach the block it is given.
template <typename F> void each_ipv4(struct inpcbtable *t, F f)
{
    struct inpcb_hdr *end = inpcbtable_end(t);
    for (struct inpcb_hdr *h = t->inpt_queue.cqe_next, *next; h != end; h = next) {
        // The successor is read before f runs, since f may free h. For the same reason f must not
        // detach the block that comes after the one it is given.
        next = h->inph_queue.cqe_next;
        if (h->inph_af == AF_INET)
            f(as_inpcb(h));
    }
}

// ---- Binding ------------------------------------------------------------------------------------

kauth_cred_t cred_of(struct lwp *l) { return l != nullptr ? l->l_cred : nullptr; }

// The client may bind a reserved port: no client is never allowed.
int privileged_port_ok(struct lwp *l, struct socket *so, const struct sockaddr_in *sin)
{
    if (l == nullptr)
        return EACCES;
    if (kauth_authorize_network(cred_of(l), KAUTH_NETWORK_BIND, KAUTH_REQ_NETWORK_BIND_PRIVPORT, so,
                                const_cast<struct sockaddr_in *>(sin), nullptr) != 0)
        return EACCES;
    return 0;
}

// The socket of an IPv6 block that holds the IPv4-mapped form of the address and port.
struct socket *ipv6_socket_on_port(struct inpcbtable *table, struct in_addr addr, uint16_t lport, int wild)
{
    uint8_t mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    std::memcpy(mapped + 12, &addr.s_addr, 4);
    void *in6p = in6_pcblookup_port(table, reinterpret_cast<const struct in6_addr *>(mapped), lport, wild);
    // The untyped result is read as an inpcb_hdr, the header that the blocks of both families
    // share.
    return in6p != nullptr ? static_cast<struct inpcb_hdr *>(in6p)->inph_socket : nullptr;
}

uint32_t owner_uid(const struct socket *so) { return so->so_uidinfo != nullptr ? so->so_uidinfo->ui_uid : 0; }

// Every IPv4 block bound to the port whose address overlaps `addr` (the same one, or either is
// 0.0.0.0), and the IPv6 block on its IPv4-mapped form, must pass the rule between users.
int other_users_on_port(struct inpcbtable *table, const struct socket *so, struct in_addr addr, uint16_t lport)
{
    for (struct inpcb_hdr *h = porthash(table, lport)->lh_first; h != nullptr; h = h->inph_lhash.le_next) {
        if (h->inph_af != AF_INET)
            continue;
        const struct inpcb *t = as_inpcb(h);
        // A chain also holds other ports whose keys agree in the masked bits, so the port is
        // compared again. Blocks of the same socket are no conflict.
        if (t->inp_lport != lport || t->inp_socket == so)
            continue;
        bool same = t->inp_laddr.s_addr == addr.s_addr;
        if (!same && !in_nullhost(t->inp_laddr) && !in_nullhost(addr))
            continue;
        if (int error = inpcb_port_user_check(so, t->inp_socket, same))
            return error;
    }
    if (struct socket *other6 = ipv6_socket_on_port(table, addr, lport, 1))
        return inpcb_port_user_check(so, other6, 0);
    return 0;
}

// May the socket take this explicit port on this address? 0 or EADDRINUSE / EACCES.
int check_port(struct inpcb *inp, const struct sockaddr_in *sin, int reuseport, struct lwp *l)
{
    struct socket *so = inp->inp_socket;
    struct inpcbtable *table = inp->inp_table;
    uint16_t lport = sin->sin_port;
    // sin_port is in network order and has to be converted before it is compared with the limit.
    if (h16(lport) < IPPORT_RESERVED)
        if (int error = privileged_port_ok(l, so, sin))
            return error;
    // Without either reuse option, any overlapping use of the port is a conflict, including
    // wildcard addresses and connected blocks. With one of them, in_pcblookup_port reports only an
    // unconnected block on the very same address.
    int wild = (so->so_options & (SO_REUSEADDR | SO_REUSEPORT)) == 0;
    if (struct socket *other6 = ipv6_socket_on_port(table, sin->sin_addr, lport, wild))
        if ((other6->so_options & reuseport) == 0)
            return EADDRINUSE;
    // Multicast addresses are exempt from the rule between users, so sockets of different users
    // can share a group's port.
    if (!in_multicast_n(sin->sin_addr.s_addr))
        if (int error = other_users_on_port(table, so, sin->sin_addr, lport))
            return error;
    struct inpcb *t = in_pcblookup_port(table, sin->sin_addr, lport, wild);
    // reuseport lists the options of which the present holder must have at least one for the port
    // to be shared. When it is 0, every holder found is a conflict.
    if (t != nullptr && (t->inp_socket->so_options & reuseport) == 0)
        return EADDRINUSE;
    return 0;
}

// An anonymous port of the range (the low one for INP_LOWPORT). 0 (stored in *lportp) or an errno.
int anonymous_port(struct inpcb *inp, struct lwp *l, uint16_t *lportp)
{
    struct inpcbtable *table = inp->inp_table;
    int min, max;
    uint16_t *cursor;
    if (inp->inp_flags & INP_LOWPORT) {
        // The port is not chosen yet, so the authorization is asked for with port 0 in the
        // address.
        struct sockaddr_in sin;
        sockaddr_in_init(&sin, inp->inp_laddr.s_addr, 0);
        if (int error = privileged_port_ok(l, inp->inp_socket, &sin))
            return error;
        min = lowportmin;
        max = lowportmax;
        cursor = &table->inpt_lastlow;
    } else {
        min = anonportmin;
        max = anonportmax;
        cursor = &table->inpt_lastport;
    }
    // Reversed limits are put in order, because otherwise n would be zero or negative and no port
    // could be tried.
    if (min > max) {
        int swap = min;
        min = max;
        max = swap;
    }
    // The ports are searched downwards from the range's cursor, or (anonportalgo) from a
    // random place in the range, as RFC 6056's first algorithm does: an onlooker who saw one
    // port learns nothing of the next.
    int n = max - min + 1;
    // With a range of 5 to 7 and the cursor at 5, the first candidate is 4, which is below the
    // range and becomes 7; then come 6 and 5. The count of n makes the search try each port once,
    // wherever it starts.
    int candidate = ip_anonportalgo ? min + int(arc4random() % uint32_t(n)) : int(*cursor) - 1;
    for (int count = n; count > 0; --count, --candidate) {
        if (candidate < min || candidate > max)
            candidate = max;
        uint16_t port = hton16(uint16_t(candidate));
        if (in_pcblookup_port(table, inp->inp_laddr, port, 1) == nullptr) {
            inp->inp_flags |= INP_ANONPORT;
            *cursor = uint16_t(candidate);
            *lportp = port;
            return 0;
        }
    }
    return EAGAIN;
}

// ---- Connecting ---------------------------------------------------------------------------------

// The destination a connect names, with 0.0.0.0 and 255.255.255.255 made concrete.
void concrete_destination(struct inpcb *inp, struct sockaddr_in *sin)
{
    if (!inpcb_have_addresses())
        return;
    if (in_nullhost(sin->sin_addr))
        sin->sin_addr = inpcb_first_address();
    else if (sin->sin_addr.s_addr == hton32(INADDR_BROADCAST) && inp->inp_bindif == nullptr)
        inpcb_first_broadcast(&sin->sin_addr);
}

}  // namespace

extern "C" {

// Computes the keys of an IPv6 block and returns 0 on success. While it is null, a single IPv6
// block on a hash is enough to keep that hash from growing.
int (*inpcb_in6_hashkeys)(const struct inpcb_hdr *h, struct inpcb_hashkeys *keys) = nullptr;

// Equal uids always pass. Uid 0 binding beside uid 1000's wildcard block passes with same_addr 0,
// but uid 1000 beside uid 0's block gets EADDRINUSE, so the order of the two sockets matters.
int inpcb_port_user_check(const struct socket *so, const struct socket *other, int same_addr)
{
    uint32_t mine = owner_uid(so), theirs = owner_uid(other);
    if (mine == theirs)
        return 0;
    // The superuser may still bind an address of its own beside another user's wildcard
    // block, but joins no other user's port on the very same address.
    return mine != 0 || same_addr ? EADDRINUSE : 0;
}

void inpcb_hash_insert(struct inpcbtable *t, int which, struct inpcb_hdr *h, uint32_t key)
{
    hash_insert(t, which, h, key);
}

void inpcb_hash_remove(struct inpcbtable *t, int which, struct inpcb_hdr *h) { hash_remove(t, which, h); }

void inpcb_queue_insert_head(struct inpcbtable *t, struct inpcb_hdr *h) { queue_insert_head(t, h); }

void inpcb_queue_remove(struct inpcbtable *t, struct inpcb_hdr *h) { queue_remove(t, h); }

void in_pcbinit(struct inpcbtable *table, int bindhashsize, int connecthashsize)
{
    // An empty queue points at its own end marker in both directions; queue_insert_head and
    // each_ipv4 depend on this.
    table->inpt_queue.cqe_next = inpcbtable_end(table);
    table->inpt_queue.cqe_prev = inpcbtable_end(table);
    table->inpt_porthashtbl = static_cast<struct inpcb_head *>(
        hashinit(unsigned(bindhashsize), HASH_LIST, M_PCB, PR_WAITOK, &table->inpt_porthash));
    table->inpt_bindhashtbl = static_cast<struct inpcb_head *>(
        hashinit(unsigned(bindhashsize), HASH_LIST, M_PCB, PR_WAITOK, &table->inpt_bindhash));
    table->inpt_connecthashtbl = static_cast<struct inpcb_head *>(
        hashinit(unsigned(connecthashsize), HASH_LIST, M_PCB, PR_WAITOK, &table->inpt_connecthash));
    table->inpt_count[0] = table->inpt_count[1] = table->inpt_count[2] = 0;
    // Sequential searches start one below the cursor, so the first anonymous port tried is
    // anonportmax - 1, and anonportmax itself is reached only after wrapping round.
    table->inpt_lastlow = IPPORT_RESERVED - 1;
    table->inpt_lastport = uint16_t(anonportmax);
}

int in_pcballoc(struct socket *so, struct inpcbtable *table)
{
    auto *inp = static_cast<struct inpcb *>(pool_get(&inpcb_pool, 0));
    if (inp == nullptr)
        return ENOBUFS;
    std::memset(inp, 0, sizeof *inp);
    inp->inp_af = AF_INET;
    inp->inp_table = table;
    inp->inp_socket = so;
    inp->inp_errormtu = -1;
    // The policy is set up before the block is linked anywhere, so on failure it is enough to give
    // the block back to the pool.
    if (zyxvyo_ipsec_enabled) {
        if (int error = ipsec_init_policy(so, &inp->inp_sp)) {
            pool_put(&inpcb_pool, inp);
            return error;
        }
    }
    so->so_pcb = inp;
    queue_insert_head(table, &inp->inp_head);
    // An unbound block is filed under port 0, which matches its zeroed inp_lport, so a growth of
    // the port hash refiles it correctly. It is on neither the bind nor the connect hash until
    // in_pcbstate puts it there.
    hash_insert(table, INPCB_HASH_PORT, &inp->inp_head, port_key(0));
    inp->inp_state = INP_ATTACHED;
    return 0;
}

int in_pcbbind(struct inpcb *inp, struct mbuf *nam, struct lwp *l)
{
    if (inp->inp_af != AF_INET)
        return EINVAL;
    if (!inpcb_have_addresses())
        return EADDRNOTAVAIL;
    // A block is bound once: a port or an address already set refuses a second bind.
    if (inp->inp_lport != 0 || !in_nullhost(inp->inp_laddr))
        return EINVAL;
    struct socket *so = inp->inp_socket;
    int reuseport = so->so_options & SO_REUSEPORT;
    struct sockaddr_in sin;
    sockaddr_in_init(&sin, 0, 0);
    if (nam != nullptr) {
        if (nam->m_len != int(sizeof sin))
            return EINVAL;
        std::memcpy(&sin, mtod(nam, const void *), sizeof sin);
        if (sin.sin_family != AF_INET)
            return EAFNOSUPPORT;
        // On a multicast address SO_REUSEADDR counts like SO_REUSEPORT: the port can then be
        // shared with a holder that has either option. Such an address is not looked for among the
        // local ones.
        if (in_multicast_n(sin.sin_addr.s_addr)) {
            if (so->so_options & SO_REUSEADDR)
                reuseport = SO_REUSEADDR | SO_REUSEPORT;
        } else if (!in_nullhost(sin.sin_addr)) {
            if (!inpcb_is_local(sin.sin_addr))
                return EADDRNOTAVAIL;
        }
        if (sin.sin_port != 0)
            if (int error = check_port(inp, &sin, reuseport, l))
                return error;
    }
    // The address is stored first because anonymous_port searches with inp_laddr. If no port is
    // found it is cleared again, or the check at the top would refuse every later bind of this
    // block.
    inp->inp_laddr = sin.sin_addr;
    uint16_t lport = sin.sin_port;
    if (lport == 0) {
        if (int error = anonymous_port(inp, l, &lport)) {
            inp->inp_laddr.s_addr = 0;
            return error;
        }
    }
    inp->inp_lport = lport;
    // The block moves from the chain of port 0 to that of its new port. inp_lport is already set,
    // so if the insertion grows the hash, the block is refiled under the new key.
    hash_remove(inp->inp_table, INPCB_HASH_PORT, &inp->inp_head);
    hash_insert(inp->inp_table, INPCB_HASH_PORT, &inp->inp_head, port_key(lport));
    in_pcbstate(inp, INP_BOUND);
    return 0;
}

int in_pcbconnect(struct inpcb *inp, struct mbuf *nam, struct lwp *l)
{
    struct sockaddr_in sin;
    if (inp->inp_af != AF_INET || nam == nullptr || nam->m_len != int(sizeof sin))
        return EINVAL;
    std::memcpy(&sin, mtod(nam, const void *), sizeof sin);
    if (sin.sin_family != AF_INET)
        return EAFNOSUPPORT;
    if (sin.sin_port == 0)
        return EADDRNOTAVAIL;
    concrete_destination(inp, &sin);
    // The chosen source stays in a local variable until nothing can fail any more, so a refused
    // connect does not leave the block with an address.
    struct in_addr laddr = inp->inp_laddr;
    struct socket *so = inp->inp_socket;
    if (in_nullhost(inp->inp_laddr)) {
        int error = 0;
        struct sockaddr_in *src =
            in_selectsrc(&sin, &inp->inp_route, so->so_options, inp->inp_moptions, &error, inp->inp_bindif);
        // in_selectsrc ends by returning what inpcb_source_hook gives and sets no error there, so
        // a null result with error still 0 is turned into EADDRNOTAVAIL.
        if (src == nullptr)
            return error != 0 ? error : EADDRNOTAVAIL;
        if (!inpcb_in_address_hash(src->sin_addr))
            return EADDRNOTAVAIL;
        laddr = src->sin_addr;
    }
    // Two blocks with the same four values could not be told apart on input. A block without a
    // port is looked up with port 0 here; the bind below then gives it a port that no other IPv4
    // block of the table uses.
    if (in_pcblookup_connect(inp->inp_table, sin.sin_addr, sin.sin_port, laddr, inp->inp_lport) != nullptr)
        return EADDRINUSE;
    if (in_nullhost(inp->inp_laddr)) {
        if (inp->inp_lport == 0)
            if (int error = in_pcbbind(inp, nullptr, l))
                return error;
        inp->inp_laddr = laddr;
    }
    // The peer must be stored before in_pcbstate, which computes the connect key from the block's
    // fields.
    inp->inp_faddr = sin.sin_addr;
    inp->inp_fport = sin.sin_port;
    in_pcbstate(inp, INP_CONNECTED);
    if (zyxvyo_ipsec_enabled && !pfil_ipsec && so->so_type == SOCK_STREAM)
        ipsec_pcbconn(inp->inp_sp);
    return 0;
}

void in_pcbdisconnect(struct inpcb *inp)
{
    // The local address and port are kept, so a source address chosen by in_pcbconnect stays with
    // the block as if it had been bound explicitly.
    inp->inp_faddr.s_addr = 0;
    inp->inp_fport = 0;
    in_pcbstate(inp, INP_BOUND);
    if (zyxvyo_ipsec_enabled)
        ipsec_pcbdisconn(inp->inp_sp);
    // When no descriptor refers to the socket any more, the block is freed here. Callers must not
    // touch inp after this function unless they know that SS_NOFDREF was clear.
    if (inp->inp_socket->so_state & SS_NOFDREF)
        in_pcbdetach(inp);
}

void in_pcbdetach(struct inpcb *inp)
{
    struct socket *so = inp->inp_socket;
    if (zyxvyo_ipsec_enabled)
        ipsec4_delete_pcbpolicy(inp);
    // The socket's pointer to the block is cleared before sofree, after which the socket may be
    // gone. Everything that follows works from inp alone.
    so->so_pcb = nullptr;
    sofree(so);
    if (inp->inp_options != nullptr)
        m_free(inp->inp_options);
    if (inp->inp_route.ro_rt != nullptr)
        rtfree(inp->inp_route.ro_rt);
    ip_freemoptions(inp->inp_moptions);
    // inp_state tells which hash holds the block, so that the right count goes down. An
    // INP_ATTACHED block is on neither the bind nor the connect hash.
    if (inp->inp_state != INP_ATTACHED)
        hash_remove(inp->inp_table, inp->inp_state == INP_BOUND ? INPCB_HASH_BIND : INPCB_HASH_CONNECT, &inp->inp_head);
    hash_remove(inp->inp_table, INPCB_HASH_PORT, &inp->inp_head);
    queue_remove(inp->inp_table, &inp->inp_head);
    pool_put(&inpcb_pool, inp);
}

void in_pcbstate(struct inpcb *inp, int state)
{
    struct inpcbtable *t = inp->inp_table;
    // The old state must still be in inp_state here, as it selects the hash to leave. Both hashes
    // use the same link, so inserting before removing would corrupt the old chain.
    if (inp->inp_state > INP_ATTACHED)
        hash_remove(t, inp->inp_state == INP_BOUND ? INPCB_HASH_BIND : INPCB_HASH_CONNECT, &inp->inp_head);
    if (state == INP_BOUND)
        hash_insert(t, INPCB_HASH_BIND, &inp->inp_head, bind_key(inp->inp_laddr, inp->inp_lport));
    else if (state == INP_CONNECTED)
        hash_insert(t, INPCB_HASH_CONNECT, &inp->inp_head,
                    connect_key(inp->inp_faddr, inp->inp_fport, inp->inp_laddr, inp->inp_lport));
    inp->inp_state = state;
}

void in_setsockaddr(struct inpcb *inp, struct mbuf *nam)
{
    nam->m_len = int(sizeof(struct sockaddr_in));
    // The address is written straight into the mbuf's data, which must have room for a
    // sockaddr_in. Address and port stay in network order.
    sockaddr_in_init(mtod(nam, struct sockaddr_in *), inp->inp_laddr.s_addr, inp->inp_lport);
}

void in_setpeeraddr(struct inpcb *inp, struct mbuf *nam)
{
    nam->m_len = int(sizeof(struct sockaddr_in));
    sockaddr_in_init(mtod(nam, struct sockaddr_in *), inp->inp_faddr.s_addr, inp->inp_fport);
}

struct inpcb *in_pcblookup_port(struct inpcbtable *table, struct in_addr laddr, uint16_t lport, int lookup_wildcard)
{
    struct inpcb *match = nullptr;
    // Scores run from 0 to 2, so 3 is worse than any real match. A point is added for a connected
    // block and another when just one of the two local addresses is 0.0.0.0.
    int matchwild = 3;
    for (struct inpcb_hdr *h = porthash(table, lport)->lh_first; h != nullptr; h = h->inph_lhash.le_next) {
        if (h->inph_af != AF_INET)
            continue;
        struct inpcb *inp = as_inpcb(h);
        if (inp->inp_lport != lport)
            continue;
        int wildcard = in_nullhost(inp->inp_faddr) ? 0 : 1;
        if (!in_nullhost(inp->inp_laddr)) {
            if (in_nullhost(laddr))
                wildcard++;
            else if (!in_hosteq(inp->inp_laddr, laddr))
                continue;
        } else if (!in_nullhost(laddr)) {
            wildcard++;
        }
        if (wildcard == 0)
            return inp;
        // Only a strictly better score replaces the match, so among equals the first on the chain
        // wins. This hash is not reordered by lookups, which makes that the block inserted last.
        if (lookup_wildcard && wildcard < matchwild) {
            match = inp;
            matchwild = wildcard;
        }
    }
    return match;
}

struct inpcb *in_pcblookup_bind(struct inpcbtable *table, struct in_addr laddr, uint16_t lport)
{
    struct in_addr tries[2] = {laddr, {0}};
    for (int i = 0; i < (in_nullhost(laddr) ? 1 : 2); ++i) {
        struct inpcb_head *head = bindhash(table, tries[i], lport);
        for (struct inpcb_hdr *h = head->lh_first; h != nullptr; h = h->inph_hash.le_next) {
            if (h->inph_af != AF_INET)
                continue;
            struct inpcb *inp = as_inpcb(h);
            if (inp->inp_lport == lport && in_hosteq(inp->inp_laddr, tries[i])) {
                link_to_front(head, h, &inpcb_hdr::inph_hash);
                return inp;
            }
        }
    }
    return nullptr;
}

struct inpcb *in_pcblookup_connect(struct inpcbtable *table, struct in_addr faddr, uint16_t fport,
                                   struct in_addr laddr, uint16_t lport)
{
    struct inpcb_head *head = connecthash(table, faddr, fport, laddr, lport);
    for (struct inpcb_hdr *h = head->lh_first; h != nullptr; h = h->inph_hash.le_next) {
        if (h->inph_af != AF_INET)
            continue;
        struct inpcb *inp = as_inpcb(h);
        if (in_hosteq(inp->inp_faddr, faddr) && inp->inp_fport == fport && inp->inp_lport == lport &&
            in_hosteq(inp->inp_laddr, laddr)) {
            // Reordering the chain during the walk is fine only because the function returns at
            // once.
            link_to_front(head, h, &inpcb_hdr::inph_hash);
            return inp;
        }
    }
    return nullptr;
}

int in_pcbnotify(struct inpcbtable *table, struct in_addr faddr, uint16_t fport, struct in_addr laddr,
                 uint16_t lport, int error, in_pcb_notify_fn notify)
{
    if (in_nullhost(faddr) || notify == nullptr)
        return 0;
    int count = 0;
    struct inpcb_head *head = connecthash(table, faddr, fport, laddr, lport);
    for (struct inpcb_hdr *h = head->lh_first, *next; h != nullptr; h = next) {
        // The callback may detach the block, so the next one is taken first. The walk also goes on
        // after a match, and the result counts every block that was notified.
        next = h->inph_hash.le_next;
        if (h->inph_af != AF_INET)
            continue;
        struct inpcb *inp = as_inpcb(h);
        if (in_hosteq(inp->inp_faddr, faddr) && inp->inp_fport == fport && inp->inp_lport == lport &&
            in_hosteq(inp->inp_laddr, laddr)) {
            (*notify)(inp, error);
            count++;
        }
    }
    return count;
}

void in_pcbnotifyall(struct inpcbtable *table, struct in_addr faddr, int error, in_pcb_notify_fn notify)
{
    if (in_nullhost(faddr) || notify == nullptr)
        return;
    // The whole queue is walked, because the connect hash can be searched only with all four
    // values and here just the foreign address is known.
    each_ipv4(table, [&](struct inpcb *inp) {
        if (in_hosteq(inp->inp_faddr, faddr))
            (*notify)(inp, error);
    });
}

void in_rtchange(struct inpcb *inp, int)
{
    if (inp->inp_route.ro_rt != nullptr) {
        rtfree(inp->inp_route.ro_rt);
        inp->inp_route.ro_rt = nullptr;
    }
}

void in_losing(struct inpcb *inp)
{
    struct rtentry *rt = inp->inp_route.ro_rt;
    if (rt == nullptr)
        return;
    // The block gives up its pointer before the route is announced and removed, so the next
    // in_pcbrtentry looks for another one. Only a dynamic route is deleted from the table; for
    // others, just this reference is released.
    inp->inp_route.ro_rt = nullptr;
    inpcb_announce_losing(rt);
    if (rt->rt_flags & RTF_DYNAMIC)
        inpcb_delete_route(rt);
    else
        rtfree(rt);
}

struct rtentry *in_pcbrtentry(struct inpcb *inp)
{
    struct route_cache *ro = &inp->inp_route;
    // A cached route serves only while it is up and belongs to the current foreign address. The
    // pointer returned stays owned by the block's cache, so callers must not free it, and it is
    // null when a lookup fails.
    if (ro->ro_rt != nullptr &&
        ((ro->ro_rt->rt_flags & RTF_UP) == 0 || !inpcb_cache_is_for(ro, inp->inp_faddr))) {
        rtfree(ro->ro_rt);
        ro->ro_rt = nullptr;
    }
    if (ro->ro_rt == nullptr && !in_nullhost(inp->inp_faddr)) {
        inpcb_cache_set(ro, inp->inp_faddr);
        rtalloc(ro, inp->inp_bindif);
    }
    return ro->ro_rt;
}

struct sockaddr_in *in_selectsrc(struct sockaddr_in *dst, struct route_cache *ro, int soopts,
                                 struct ip_moptions *mopts, int *errorp, struct ifnet *bindif)
{
    // SO_DONTROUTE gives up even a matching route, and the lookup below is then skipped too. The
    // source must in that case come from an address on the destination's own network.
    if (ro->ro_rt != nullptr && ((soopts & SO_DONTROUTE) || !inpcb_cache_is_for(ro, dst->sin_addr))) {
        rtfree(ro->ro_rt);
        ro->ro_rt = nullptr;
    }
    if ((soopts & SO_DONTROUTE) == 0 && (ro->ro_rt == nullptr || ro->ro_rt->rt_ifp == nullptr)) {
        inpcb_cache_set(ro, dst->sin_addr);
        rtalloc(ro, bindif);
    }
    struct sockaddr_in *src = nullptr;
    // The address of a loopback interface would be a poor source for a packet that leaves the
    // host, so such a route counts as giving none and inpcb_address_on_net decides.
    if (ro->ro_rt != nullptr && ro->ro_rt->rt_ifp != nullptr && !(ro->ro_rt->rt_ifp->if_flags & IFF_LOOPBACK))
        src = inpcb_route_address(ro->ro_rt);
    if (src == nullptr) {
        src = inpcb_address_on_net(dst, bindif);
        if (src == nullptr) {
            *errorp = EADDRNOTAVAIL;
            return nullptr;
        }
    }
    // For a multicast destination, the interface chosen in the socket's multicast options
    // overrides the source found by routing. If that interface has no address the call fails
    // instead of falling back.
    if (in_multicast_n(dst->sin_addr.s_addr) && mopts != nullptr) {
        struct ifnet *mifp = inpcb_moptions_ifp(mopts);
        if (mifp != nullptr) {
            src = inpcb_first_address_of(mifp);
            if (src == nullptr) {
                *errorp = EADDRNOTAVAIL;
                return nullptr;
            }
        }
    }
    return inpcb_source_hook(src, dst);
}

void in_pcbpurgeif0(struct inpcbtable *table, struct ifnet *ifp)
{
    // Only the multicast options are dealt with here; cached routes and bound interfaces are left
    // to in_pcbpurgeif.
    each_ipv4(table, [&](struct inpcb *inp) {
        if (inp->inp_moptions != nullptr)
            inpcb_purge_moptions(inp->inp_moptions, ifp);
    });
}

void in_pcbpurgeif(struct inpcbtable *table, struct ifnet *ifp)
{
    each_ipv4(table, [&](struct inpcb *inp) {
        // Both ways a block can refer to the interface are cleared, so that no pointer to it is
        // left behind. A block that was tied to the interface stays open and is no longer
        // restricted to one.
        struct rtentry *rt = inp->inp_route.ro_rt;
        if (rt != nullptr && rt->rt_ifp == ifp)
            in_rtchange(inp, 0);
        if (inp->inp_bindif == ifp)
            inp->inp_bindif = nullptr;
    });
}

int in_pcbformat(struct inpcb *inp, const char *name, const char *state, int with_ports, char *buf, int *len)
{
    // The longest text, four three-digit numbers and a five-digit port, takes 15 + 1 + 5 = 21
    // characters and a terminator, so 24 bytes suffice. Both texts stay empty when inp is null,
    // which leaves the columns blank.
    char addrs[2][24] = {"", ""};
    if (inp != nullptr) {
        const struct in_addr a[2] = {inp->inp_laddr, inp->inp_faddr};
        const uint16_t p[2] = {inp->inp_lport, inp->inp_fport};
        for (int i = 0; i < 2; ++i) {
            size_t n;
            if (in_nullhost(a[i])) {
                std::strcpy(addrs[i], "*");
                n = 1;
            } else {
                uint32_t v = h32(a[i]);
                n = size_t(std::snprintf(addrs[i], sizeof addrs[i], "%u.%u.%u.%u", v >> 24, (v >> 16) & 0xff,
                                         (v >> 8) & 0xff, v & 0xff));
            }
            if (with_ports) {
                if (p[i] == 0)
                    std::snprintf(addrs[i] + n, sizeof addrs[i] - n, ".*");
                else
                    std::snprintf(addrs[i] + n, sizeof addrs[i] - n, ".%hu", uint16_t(h16(p[i])));
            }
        }
    }
    // len goes in as the size of buf and comes out as the bytes used, terminator included. With no
    // room at all, buf is not touched.
    if (*len <= 0)
        return 0;
    // A negative width pads on the right, so both addresses fill 21 columns. With a name of up to
    // 4 characters and the state LISTEN, the line has 51 + 6 = 57 characters and *len becomes 58.
    int n = std::snprintf(buf, size_t(*len), "I4%-4s %*s %*s %s", name, -21, addrs[0], -21, addrs[1],
                          state != nullptr ? state : "");
    if (n < 0)
        return EINVAL;
    // snprintf returns the length the full text would have had, so n >= *len means it was cut;
    // *len then keeps the buffer size, all of which is used.
    if (n >= *len)
        buf[*len - 1] = '\0';
    else
        *len = n + 1;
    return 0;
}

}  // extern "C"
