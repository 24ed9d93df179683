/*
 * Plays the part of a protocol under the socket layer: there is no network, and a send appends its
 * mbufs straight to the receive buffer of the peer socket. PRU_ATTACH gives a socket its pcb, a
 * bind enters that pcb in the list where connects and addressed datagrams look names up, and
 * connecting links pcbs through their peer pointers. Sockets of the connection-type entries have
 * their send counts copied from the receiver's buffer, after a send and again when the reader has
 * taken bytes. Detaching must clear all links to a pcb before it is freed. Knobs, records and
 * lists are plain globals without a lock; reset() restores the knobs and most records but leaves
 * live pcbs alone.
 */
#include "fixture_proto.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "plat/iomsg.h"
#include "sys/mem/mbuf.h"
#include "sys/socket/so_name.h"

namespace fixture {

Knobs knobs;
unsigned long if_cmd;
unsigned char if_req[144];
void *if_ifp;
unsigned char if_addr[16];
std::vector<Call> calls;
int externalized;
int disposed;
int last_externalize_mode;

namespace {

// Stream peers point at each other. A datagram pcb may point at one that does not point back, so a
// peer link says nothing about the other side.
struct pcb {
    struct socket *so = nullptr;
    pcb *peer = nullptr;
    struct sockaddr_storage name = {};
    bool bound = false;
    // -1 means none is waiting. The byte is stored unsigned, so 0xff is kept as 255 and is not
    // mistaken for -1.
    int oob = -1;            // a pending out-of-band byte
};

std::vector<pcb *> bound_pcbs;
// Holds unbound pcbs too, because detach must find one-way links that the dying pcb itself knows
// nothing of.
std::vector<pcb *> all_pcbs;

pcb *of(struct socket *so) { return static_cast<pcb *>(so->so_pcb); }

// Names match when length, family and all bytes agree, so "ab" does not find "abc". The result is
// null when nothing is bound to the name.
pcb *lookup(const struct sockaddr *sa)
{
    for (pcb *p : bound_pcbs)
        if (p->name.ss_len == sa->sa_len && std::memcmp(&p->name, sa, sa->sa_len) == 0)
            return p;
    return nullptr;
}

void unbind(pcb *p)
{
    for (auto it = bound_pcbs.begin(); it != bound_pcbs.end(); ++it)
        if (*it == p) {
            // The erase invalidates the iterator, so the loop must stop here. A pcb that was never
            // bound just falls through.
            bound_pcbs.erase(it);
            break;
        }
    p->bound = false;
}

const struct sockaddr *name_of(pcb *p)
{
    // A bare two-byte header, length and family. It stands in for a missing or unbound pcb, so
    // callers can copy the result without a null check.
    static struct sockaddr unnamed = {2, static_cast<uint8_t>(AF_FX), {}};
    return p != nullptr && p->bound ? reinterpret_cast<const struct sockaddr *>(&p->name) : &unnamed;
}

// A stream sender's buffer mirrors what waits in the receiver's buffer, so that the send
// space is the room left at the receiver.
void mirror(pcb *sender)
{
    if (sender == nullptr || sender->peer == nullptr)
        return;
    struct sockbuf *snd = &sender->so->so_snd, *rcv = &sender->peer->so->so_rcv;
    // The counts are overwritten, not added to, which works because sends never queue data in the
    // sender's own buffer. With a limit of 8192 and 3000 bytes unread at the peer, 5192 bytes of
    // room remain by this count.
    snd->sb_cc = rcv->sb_cc;
    snd->sb_mbcnt = rcv->sb_mbcnt;
}

// With both false, b learns nothing of the link, which is how datagram sockets connect. The links
// are set before soisconnected, since that call can wake a thread that uses the connection at
// once.
void connect_pair(pcb *a, pcb *b, bool both)
{
    a->peer = b;
    if (both)
        b->peer = a;
    soisconnected(a->so);
    if (both)
        soisconnected(b->so);
    if (a->so->so_type == SOCK_STREAM) {
        mirror(a);
        mirror(b);
    }
}

void disconnect(pcb *p)
{
    pcb *q = p->peer;
    // A peer is told only if it points back. If A is connected to B and B to C, disconnecting A
    // leaves B's link to C as it was.
    if (q != nullptr && q->peer == p) {
        q->peer = nullptr;
        soisdisconnected(q->so);
    }
    p->peer = nullptr;
    soisdisconnected(p->so);
}

// Shared by PRU_DETACH and PRU_ABORT. A socket without a pcb is left alone, and so_pcb is cleared
// before sofree, which keeps a socket whose protocol still holds it.
void detach(struct socket *so)
{
    pcb *p = of(so);
    if (p == nullptr)
        return;
    disconnect(p);
    unbind(p);
    // Datagram sockets connected to this one forget it.
    for (auto it = all_pcbs.begin(); it != all_pcbs.end();) {
        // Without this, a datagram socket connected one way to p would keep a pointer to freed
        // memory and send through it.
        if ((*it)->peer == p)
            (*it)->peer = nullptr;
        if (*it == p)
            it = all_pcbs.erase(it);
        else
            ++it;
    }
    so->so_pcb = nullptr;
    delete p;
    sofree(so);
}

// A bound name may be longer than the plain mbuf the socket layer hands in (up to 255 bytes):
// the mbuf takes external storage then, as the stack's own families do.
int copy_name(struct mbuf *nam, const struct sockaddr *sa)
{
    return so_name_set(nam, sa);
}

// Takes over m and control on each path: they end up in the peer's buffer or are freed here, so
// the caller must not touch them afterwards.
int send_stream(struct socket *so, pcb *p, struct mbuf *m, struct mbuf *control, bool oob)
{
    if (p->peer == nullptr) {
        m_freem(m);
        if (control != nullptr)
            m_freem(control);
        // A sender that has shut down its writing side gets EPIPE; one that simply has no peer
        // gets ENOTCONN.
        return (so->so_state & SS_CANTSENDMORE) ? EPIPE : ENOTCONN;
    }
    struct socket *so2 = p->peer->so;
    if (oob && m != nullptr) {
        int len = m->m_pkthdr.len;
        char last = 0;
        m_copydata(m, len - 1, 1, &last);
        p->peer->oob = static_cast<unsigned char>(last);
        // The last byte sent is the urgent one, and the mark is its place in the receiver's unread
        // data. With 10 bytes waiting and 4 sent, the mark is 13. It is worked out before the
        // append, which would raise sb_cc. The byte stays in the stream as well.
        so2->so_oobmark = static_cast<int32_t>(so2->so_rcv.sb_cc) + len - 1;
    }
    if (control != nullptr) {
        // A refused append leaves both chains with the caller, hence the two frees.
        if (!sbappendcontrol(&so2->so_rcv, m, control)) {
            m_freem(m);
            m_freem(control);
            return ENOBUFS;
        }
    } else if (so->so_type == SOCK_SEQPACKET) {
        // A record of its own keeps the packet boundary, where the stream append below may join
        // the data to what is already there.
        sbappendrecord(&so2->so_rcv, m);
    } else {
        sbappendstream(&so2->so_rcv, m);
    }
    mirror(p);
    if (oob)
        sohasoutofband(so2);
    sorwakeup(so2);
    return 0;
}

int send_dgram(struct socket *so, pcb *p, struct mbuf *m, struct mbuf *nam, struct mbuf *control)
{
    // A destination given with the send wins over the connected peer. It also decides the error
    // below: ECONNREFUSED for an unknown name, ENOTCONN when there was neither name nor peer.
    pcb *to = nam != nullptr ? lookup(mtod(nam, const struct sockaddr *)) : p->peer;
    if (to == nullptr) {
        m_freem(m);
        if (control != nullptr)
            m_freem(control);
        return nam != nullptr ? ECONNREFUSED : ENOTCONN;
    }
    (void)so;
    if (!sbappendaddr(&to->so->so_rcv, name_of(p), m, control)) {
        // The drop is counted at the receiver, while the sender is told with ENOBUFS.
        to->so->so_rcv.sb_overflowed++;
        m_freem(m);
        if (control != nullptr)
            m_freem(control);
        return ENOBUFS;
    }
    sorwakeup(to->so);
    return 0;
}

int describe(struct socket *so, char *text, const struct pru_text *pair)
{
    pcb *p = of(so);
    // Text longer than pair->len is cut by snprintf and still counts as success. The name starts
    // one byte into ss_pad, where address() puts it; types other than stream show as D.
    int n = std::snprintf(text, static_cast<size_t>(pair->len), "FX %c %s", so->so_type == SOCK_STREAM ? 'S' : 'D',
                          p != nullptr && p->bound ? p->name.ss_pad + 1 : "");
    return n < 0 ? EINVAL : 0;
}

// What m, nam and control hold depends on the request: mbufs for sends, but a command, a data
// pointer and an interface for PRU_CONTROL, and a socket in nam for PRU_CONNECT2.
int fx_usrreq(struct socket *so, int req, struct mbuf *m, struct mbuf *nam, struct mbuf *control, struct lwp *)
{
    Call c{req};
    if (req == PRU_CONTROL)
        c.cmd = reinterpret_cast<unsigned long>(m);
    // Recorded before any check, so refused requests show up in calls too.
    calls.push_back(c);
    pcb *p = of(so);
    if (p == nullptr && req != PRU_ATTACH) {
        // A send owns its mbufs even when it fails, so they are freed before the error goes back.
        if (req == PRU_SEND || req == PRU_SENDOOB) {
            m_freem(m);
            if (control != nullptr)
                m_freem(control);
        }
        return EINVAL;
    }
    switch (req) {
    case PRU_ATTACH: {
        if (p != nullptr)
            return EISCONN;
        if (knobs.fail_attach)
            return ENOBUFS;
        // Buffers that already have sizes keep them. If either is still zero, both are reserved
        // from the knobs, before the pcb exists, so a failure leaves nothing to undo.
        if (so->so_snd.sb_hiwat == 0 || so->so_rcv.sb_hiwat == 0)
            if (int error = soreserve(so, knobs.sendspace, knobs.recvspace))
                return error;
        p = new pcb;
        p->so = so;
        so->so_pcb = p;
        all_pcbs.push_back(p);
        return 0;
    }
    case PRU_DETACH:
        detach(so);
        return 0;
    case PRU_BIND: {
        const auto *sa = mtod(nam, const struct sockaddr *);
        if (nam->m_len < 2 || sa->sa_family != AF_FX)
            return EAFNOSUPPORT;
        if (lookup(sa) != nullptr)
            return EADDRINUSE;
        std::memcpy(&p->name, sa, sa->sa_len);
        p->bound = true;
        bound_pcbs.push_back(p);
        return 0;
    }
    case PRU_LISTEN:
        return knobs.refuse_listen || !p->bound ? EINVAL : 0;
    case PRU_CONNECT: {
        const auto *sa = mtod(nam, const struct sockaddr *);
        if (sa->sa_family == AF_UNSPEC && so->so_type == SOCK_DGRAM) {
            disconnect(p);
            return 0;
        }
        pcb *to = lookup(sa);
        if (to == nullptr)
            return ECONNREFUSED;
        if (so->so_type == SOCK_DGRAM) {
            connect_pair(p, to, false);
            return 0;
        }
        // Checked after the lookup, so even a connect that is to stay pending needs a bound name
        // to aim at.
        if (knobs.connect_pending) {
            soisconnecting(so);
            return 0;
        }
        if ((to->so->so_options & SO_ACCEPTCONN) == 0)
            return ECONNREFUSED;
        // sonewconn attaches the new socket through PRU_ATTACH, so this function is entered again
        // and so3 has a pcb by the time it is linked. With fail_attach set, the connect ends as
        // ECONNREFUSED.
        struct socket *so3 = sonewconn(to->so, 0);
        if (so3 == nullptr)
            return ECONNREFUSED;
        connect_pair(p, of(so3), true);
        return 0;
    }
    case PRU_CONNECT2:
        connect_pair(p, of(reinterpret_cast<struct socket *>(nam)), so->so_type != SOCK_DGRAM);
        return 0;
    case PRU_DISCONNECT:
        if (knobs.slow_disconnect) {
            soisdisconnecting(so);
            return 0;
        }
        disconnect(p);
        return 0;
    case PRU_ACCEPT:
        return copy_name(nam, name_of(p->peer));
    case PRU_SHUTDOWN:
        socantsendmore(so);
        if (p->peer != nullptr && so->so_type != SOCK_DGRAM)
            socantrcvmore(p->peer->so);
        return 0;
    case PRU_RCVD:
        if (p->peer != nullptr) {
            // The counts go down before the writer is woken; otherwise it would still see a full
            // buffer and go back to sleep.
            mirror(p->peer);
            sowwakeup(p->peer->so);
        }
        return 0;
    case PRU_SEND:
    case PRU_SENDOOB:
        if (so->so_type == SOCK_DGRAM)
            return send_dgram(so, p, m, nam, control);
        return send_stream(so, p, m, control, req == PRU_SENDOOB);
    case PRU_ABORT:
        detach(so);
        return 0;
    case PRU_CONTROL:
        if (IOCGROUP(reinterpret_cast<unsigned long>(m)) == 'i') {
            if_cmd = reinterpret_cast<unsigned long>(m);
            // Copied before the answer is written, so if_req holds the request as it came in. The
            // caller's data must be at least 144 bytes long.
            std::memcpy(if_req, nam, sizeof if_req);
            if_ifp = control;
            if (if_cmd == 0xc0906921u)
                std::memcpy(reinterpret_cast<char *>(nam) + 16, if_addr, sizeof if_addr);
            return 0;
        }
        if (reinterpret_cast<unsigned long>(m) == FX_IOCTL) {
            int32_t v = 0x5a5a5a5a;
            std::memcpy(nam, &v, sizeof v);
            return 0;
        }
        return EOPNOTSUPP;
    case PRU_SENSE:
        // Two forms of one request: with nam set, m is a text buffer to describe the socket in;
        // without it, m is a stat record.
        if (nam != nullptr)
            return describe(so, reinterpret_cast<char *>(m), reinterpret_cast<const struct pru_text *>(nam));
        reinterpret_cast<struct plat_stat *>(m)->blksize = static_cast<uint32_t>(so->so_snd.sb_hiwat);
        return 0;
    case PRU_RCVOOB: {
        if (p->oob < 0)
            return EINVAL;
        *mtod(m, char *) = static_cast<char>(p->oob);
        m->m_len = 1;
        // nam carries the receive flags here. A peek leaves the byte for the next call, a plain
        // read uses it up.
        if ((reinterpret_cast<intptr_t>(nam) & MSG_PEEK) == 0)
            p->oob = -1;
        return 0;
    }
    case PRU_SOCKADDR:
        return copy_name(nam, name_of(p));
    case PRU_PEERADDR:
        if (p->peer == nullptr)
            return ENOTCONN;
        return copy_name(nam, name_of(p->peer));
    default:
        return EOPNOTSUPP;
    }
}

int fx_option = 0;

// Recorded with req -1, which requests() leaves out. Any op other than PRCO_SETOPT is served as a
// get.
int fx_ctloutput(int op, struct socket *, int level, int optname, struct mbuf **mp)
{
    Call c{-1, level, optname, op};
    calls.push_back(c);
    if (op == PRCO_SETOPT) {
        int error = 0;
        // A value under 4 bytes is refused with ENOPROTOOPT like an unknown option, while options
        // of SOL_SOCKET are accepted without effect. The mbuf is freed either way.
        if (level == FX_LEVEL && optname == FX_OPT && *mp != nullptr && (*mp)->m_len >= 4)
            std::memcpy(&fx_option, mtod(*mp, void *), 4);
        else if (level != SOL_SOCKET)
            error = ENOPROTOOPT;
        if (*mp != nullptr)
            m_freem(*mp);
        *mp = nullptr;
        return error;
    }
    if (level == FX_LEVEL && optname == FX_OPT) {
        if (*mp != nullptr)
            m_freem(*mp);
        *mp = m_get(M_WAIT, MT_SOOPTS);
        std::memcpy(mtod(*mp, void *), &fx_option, 4);
        (*mp)->m_len = 4;
        return 0;
    }
    return ENOPROTOOPT;
}

int fx_externalize(struct mbuf *, struct lwp *, int mode)
{
    externalized++;
    last_externalize_mode = mode;
    return 0;
}

void fx_dispose(struct mbuf *)
{
    disposed++;
}

int placeholder_inits;
void placeholder_init() { placeholder_inits++; }

// PR_WANTRCVD makes the socket layer send PRU_RCVD after reads, which the mirrored send counts
// depend on.
constexpr uint16_t STREAM_FLAGS = PR_CONNREQUIRED | PR_WANTRCVD | PR_RIGHTS | PR_LISTEN | PR_ABRTACPTDIS | PR_DESCRIBE;
constexpr uint16_t DGRAM_FLAGS = PR_ATOMIC | PR_ADDR | PR_RIGHTS | PR_DESCRIBE;
constexpr uint16_t SEQ_FLAGS = PR_ATOMIC | PR_CONNREQUIRED | PR_WANTRCVD | PR_LISTEN;

// The raw entries differ only in protocol number and have no option handler, so option calls on
// them are not recorded here.
struct protosw fxsw[] = {
    {SOCK_STREAM, &fxdomain, 0, STREAM_FLAGS, nullptr, nullptr, nullptr, fx_ctloutput, fx_usrreq, nullptr, nullptr,
     nullptr, nullptr},
    {SOCK_DGRAM, &fxdomain, 0, DGRAM_FLAGS, nullptr, nullptr, nullptr, fx_ctloutput, fx_usrreq, nullptr, nullptr,
     nullptr, nullptr},
    {SOCK_SEQPACKET, &fxdomain, 0, SEQ_FLAGS, nullptr, nullptr, nullptr, fx_ctloutput, fx_usrreq, nullptr, nullptr,
     nullptr, nullptr},
    {SOCK_RAW, &fxdomain, FX_RAWPROTO, PR_ATOMIC | PR_ADDR, nullptr, nullptr, nullptr, nullptr, fx_usrreq, nullptr,
     nullptr, nullptr, nullptr},
    {SOCK_RAW, &fxdomain, 0, PR_ATOMIC | PR_ADDR, nullptr, nullptr, nullptr, nullptr, fx_usrreq, nullptr, nullptr,
     nullptr, nullptr},
    {SOCK_RDM, &fxdomain, 0, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
    {0, nullptr, 0, 0, nullptr, nullptr, nullptr, nullptr, nullptr, placeholder_init, nullptr, nullptr, nullptr},
};

}  // namespace

struct domain fxdomain = {
    AF_FX, "fixture", nullptr, fx_externalize, fx_dispose, fxsw, fxsw + sizeof fxsw / sizeof fxsw[0],
    nullptr, 0, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, {nullptr, nullptr}, nullptr, 0, 0,
    {nullptr},
};

std::vector<int> requests()
{
    std::vector<int> out;
    for (const Call &c : calls)
        if (c.req >= 0)
            out.push_back(c.req);
    return out;
}

struct sockaddr_storage address(const std::string &n)
{
    struct sockaddr_storage ss = {};
    // "abc" gives 2 + 1 + 3 = 6. The length is one byte, so n may have at most 252 characters.
    ss.ss_len = static_cast<uint8_t>(2 + 1 + n.size());
    ss.ss_family = static_cast<uint8_t>(AF_FX);
    std::memcpy(ss.ss_pad + 1, n.data(), n.size());
    return ss;
}

struct socket *make(int type, int proto)
{
    struct socket *so = nullptr;
    if (socreate(AF_FX, &so, type, proto, nullptr) != 0)
        return nullptr;
    return so;
}

void pair(struct socket *a, struct socket *b)
{
    soconnect2(a, b);
    // PRU_CONNECT2 links datagram sockets one way, so the second call makes the way back.
    if (a->so_type == SOCK_DGRAM)
        soconnect2(b, a);
}

void reset()
{
    knobs = Knobs{};
    calls.clear();
    externalized = disposed = last_externalize_mode = 0;
    fx_option = 0;
    if_cmd = 0;
    if_ifp = nullptr;
}

}  // namespace fixture
