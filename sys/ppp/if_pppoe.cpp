// PPP over Ethernet (RFC 2516): the cloner's units, discovery as a client and as a concentrator
// with its timers, the session stage's encapsulation, the unit commands, and the reaction to
// the Ethernet interface going away.
#include "sys/ppp/if_pppoe.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "sys/kauth/kauth.h"
#include "sys/kern/arc4random.h"
#include "sys/kern/clock.h"
#include "sys/kern/log.h"
#include "sys/kern/lwp.h"
#include "sys/kern/work_thread.h"
#include "sys/mem/malloc.h"
#include "sys/mem/mbuf.h"
#include "sys/netif/bpf.h"
#include "sys/netif/ether_wire.h"
#include "sys/netif/if.h"
#include "sys/netif/if_ioctl.h"
#include "sys/netif/ifq.h"
#include "sys/netif/pfil.h"
#include "sys/ppp/sppp_var.h"
#include "sys/socket/socket_defs.h"
#include "sys/sysctl/sysctl.h"
#include "sys/sysctl/sysctl_kern.h"

extern "C" {
// Both queues get their handler and length limit in pppoeattach: disc_input drains this one and
// data_input drains ppoeinq.
struct intrq ppoediscinq;
struct intrq ppoeinq;
// Counters that the input handlers raise and that sysctl_net_pppoe_setup publishes by address, so
// a reader sees the live values.
struct pppoe_drops pppoe_drops;
}

namespace {

constexpr int kDltPppEther = 51;
constexpr int kHeaderLen = 20;  // Ethernet and PPPoE headers and the protocol
constexpr int kQueueMax = 256;
// Base of the discovery waits: timeout, tls and the PADO handling multiply it by hz and by a retry
// count.
constexpr int kDiscTimeout = 5;  // seconds
// The wait between PADIs once the short retries are used up, for a unit without IFF_AUTO.
constexpr int kDiscReconnect = 60;
constexpr int kPadiRetries = 3;
// Counts the PADRs sent to one concentrator: the first goes out on the PADO, one more after the
// first timeout, and the second timeout gives up.
constexpr int kPadrRetries = 2;
constexpr int kPadrWait = 10;  // a concentrator's unit waits this long for the PADR
const uint8_t kBroadcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

// Head of the list of units. A unit's sc_prevp holds the address of the pointer that leads to it
// (this head or the previous unit's sc_next), so it can be unlinked without a walk.
struct pppoe_softc *pppoe_softc_list;
// Keeps ifnet_hook registered once however many units exist: the first create sets it, the destroy
// that empties the list clears it.
bool hook_installed;

int pppoe_clone_create(struct if_clone *ifc, int unit);
int pppoe_clone_destroy(struct ifnet *ifp);
struct if_clone pppoe_cloner = IF_CLONE_INITIALIZER("pppoe", pppoe_clone_create, pppoe_clone_destroy);

struct pppoe_softc *softc_of(struct ifnet *ifp)
{
    return static_cast<struct pppoe_softc *>(ifp->if_softc);
}
const char *xname(const struct pppoe_softc *sc)
{
    return sc->sc_sppp.pp_if.if_xname;
}
bool debugging(const struct pppoe_softc *sc)
{
    return (sc->sc_sppp.pp_if.if_flags & IFF_DEBUG) != 0;
}

// The low bit of the first byte marks a group address: 0xff & 0x01 is 1, so broadcast gives false.
// Discovery checks a sender with this before adopting its address as sc_dest.
bool unicast(const uint8_t *mac)
{
    return !(mac[0] & 0x01);
}

// Puts the unit back to having no peer. A PADI must go to everyone, so the paths that return to
// discovery or to the initial state call this.
void set_broadcast(struct pppoe_softc *sc)
{
    std::memcpy(sc->sc_dest, kBroadcast, 6);
}

// Text from the peer (an AC-Name, an error tag's message) for a log line: its bytes within
// their length, control and other unprintable bytes escaped.
struct peer_text {
    // Room for four output characters per input byte, plus the terminator.
    char s[4 * PPPOE_NAME_MAX + 1];
};
// Returned by value, so the text lives until the end of the log call that uses it. Input beyond
// PPPOE_NAME_MAX bytes is cut.
peer_text text_of(const uint8_t *p, size_t len)
{
    peer_text t;
    sppp_safe_text(reinterpret_cast<const char *>(p), len > PPPOE_NAME_MAX ? PPPOE_NAME_MAX : len, t.s, sizeof t.s);
    return t;
}

// A fresh identity for the unit's Host-Uniq (or AC-Cookie): random, and unlike every other
// unit's.
void new_ident(struct pppoe_softc *sc)
{
    // The candidate is written into the unit first and then compared with the others. The unit
    // itself is skipped, since it may already be on the list; any clash draws again.
    for (;;) {
        uint32_t r = arc4random();
        std::memcpy(sc->sc_ident, &r, PPPOE_IDENT_LEN);
        bool taken = false;
        for (struct pppoe_softc *o = pppoe_softc_list; o != nullptr; o = o->sc_next)
            if (o != sc && std::memcmp(o->sc_ident, sc->sc_ident, PPPOE_IDENT_LEN) == 0)
                taken = true;
        if (!taken)
            return;
    }
}

// Pointer and length are cleared together, so a second call does nothing and a stored length
// cannot outlive its buffer.
void free_bytes(uint8_t **p, int *len)
{
    if (*p != nullptr)
        free_bsd(*p, M_DEVBUF);
    *p = nullptr;
    *len = 0;
}

// Replaces a stored tag value with a private copy of n bytes. The old value goes first, so a
// failed allocation leaves the field empty and not stale. With n == 0 it succeeds with a null
// pointer, and src may then be null.
bool keep_bytes(uint8_t **p, int *len, const uint8_t *src, int n)
{
    free_bytes(p, len);
    if (n == 0)
        return true;
    *p = static_cast<uint8_t *>(malloc_bsd(static_cast<size_t>(n), M_DEVBUF, M_NOWAIT));
    if (*p == nullptr)
        return false;
    std::memcpy(*p, src, static_cast<size_t>(n));
    *len = n;
    return true;
}

// A discovery or session frame with room for the Ethernet header in front.
struct mbuf *get_mbuf(size_t len)
{
    // The Ethernet header counts towards the choice between a plain header mbuf and a cluster,
    // because it will be put in front later.
    struct mbuf *m = ETHER_HDR_LEN + len > static_cast<size_t>(MHLEN) ? m_getcl(M_DONTWAIT, MT_DATA, M_PKTHDR)
                                                                      : m_gethdr(M_DONTWAIT, MT_DATA);
    if (m == nullptr)
        return nullptr;
    // A cluster can still be too small for a long set of tags; the caller then sees the same null
    // as for lack of memory.
    if (ETHER_HDR_LEN + len > m_buf_size(m)) {
        m_freem(m);
        return nullptr;
    }
    // Leaves the front of the buffer free for the link header. The lengths set next cover only the
    // PPPoE part.
    m->m_data += ETHER_HDR_LEN;
    m->m_len = m->m_pkthdr.len = static_cast<int32_t>(len);
    m->m_pkthdr.rcvif = nullptr;
    return m;
}

// A frame to the peer: discovery frames (a concentrator's PADS among them, sent as its session
// begins) go as 0x8863, session frames as 0x8864.
int output(struct pppoe_softc *sc, struct mbuf *m, uint16_t ethertype)
{
    // Takes ownership of m on every path: it is either freed here or handed to if_output, so
    // callers must not touch it afterwards.
    struct ifnet *eth = sc->sc_eth_if;
    // ifnet_hook clears this pointer when the Ethernet interface goes away, and it is also null
    // until PPPOESETPARMS names one.
    if (eth == nullptr) {
        m_freem(m);
        return EIO;
    }
    m->m_flags &= ~(M_BCAST | M_MCAST);
    // Counted before the result of if_output is known, so a frame the interface refuses is
    // included.
    sc->sc_sppp.pp_if.if_opackets++;
    // With AF_UNSPEC the address carries a link header instead of a protocol address: destination
    // in bytes 0 to 5, type in bytes 12 and 13. The source bytes stay zero.
    struct sockaddr dst = {};
    dst.sa_len = sizeof dst;
    dst.sa_family = AF_UNSPEC;
    auto *eh = reinterpret_cast<uint8_t *>(dst.sa_data);
    std::memcpy(eh, sc->sc_dest, ETHER_ADDR_LEN);
    put_be16(eh, 12, ethertype);
    return eth->if_output(eth, m, &dst, nullptr);
}

// Discovery frames: the header and the tags, each tag's value given.
struct tag {
    // The value is borrowed, not owned: it has to stay valid until send_discovery has copied it
    // into the frame.
    uint16_t type;
    const void *data;
    size_t len;
};

int send_discovery(struct pppoe_softc *sc, uint8_t code, uint16_t session, std::initializer_list<tag> tags)
{
    // Two passes over the tags: the first adds up the payload so the mbuf and the header's length
    // field are right, the second writes. A 3-byte service name adds 4 + 3 = 7 bytes; a PADT
    // without tags has payload 0.
    size_t plen = 0;
    for (const tag &t : tags)
        plen += PPPOE_TAG_HDRLEN + t.len;
    struct mbuf *m = get_mbuf(PPPOE_HEADERLEN + plen);
    if (m == nullptr)
        return ENOBUFS;
    uint8_t *p = mtod(m, uint8_t *);
    pppoeh_put(p, code, session, static_cast<uint16_t>(plen));
    size_t off = PPPOE_HEADERLEN;
    for (const tag &t : tags) {
        pppoe_tag_put(p + off, t.type, static_cast<uint16_t>(t.len));
        // An empty tag may come with a null pointer, which must not reach memcpy. Its header is
        // still written.
        if (t.len > 0)
            std::memcpy(p + off + PPPOE_TAG_HDRLEN, t.data, t.len);
        off += PPPOE_TAG_HDRLEN + t.len;
    }
    return output(sc, m, ETHERTYPE_PPPOEDISC);
}

int send_padi(struct pppoe_softc *sc)
{
    // Relies on the numeric order of the states: anything past PADI_SENT already has a peer or a
    // session. Callers must therefore set the state before calling.
    if (sc->sc_state > PPPOE_STATE_PADI_SENT)
        panic("pppoe_send_padi in state %d", sc->sc_state);
    // The AC-Name tag goes out only when a name was configured. The service name tag is present
    // either way, with length 0 when none is set.
    if (sc->sc_concentrator_name != nullptr)
        return send_discovery(sc, PPPOE_CODE_PADI, 0,
                              {{PPPOE_TAG_SNAME, sc->sc_service_name, sc->sc_service_name_len},
                               {PPPOE_TAG_ACNAME, sc->sc_concentrator_name, sc->sc_concentrator_name_len},
                               {PPPOE_TAG_HUNIQUE, sc->sc_ident, PPPOE_IDENT_LEN}});
    return send_discovery(sc, PPPOE_CODE_PADI, 0,
                          {{PPPOE_TAG_SNAME, sc->sc_service_name, sc->sc_service_name_len},
                           {PPPOE_TAG_HUNIQUE, sc->sc_ident, PPPOE_IDENT_LEN}});
}

int send_padr(struct pppoe_softc *sc)
{
    // The state must already be PADR_SENT, so the PADO handling changes it before calling here.
    if (sc->sc_state != PPPOE_STATE_PADR_SENT)
        return EIO;
    // Echoes the cookie from the PADO. An offer with no cookie, or an empty one, was stored as
    // null and is answered without the tag.
    if (sc->sc_ac_cookie != nullptr)
        return send_discovery(sc, PPPOE_CODE_PADR, 0,
                              {{PPPOE_TAG_SNAME, sc->sc_service_name, sc->sc_service_name_len},
                               {PPPOE_TAG_ACCOOKIE, sc->sc_ac_cookie, static_cast<size_t>(sc->sc_ac_cookie_len)},
                               {PPPOE_TAG_HUNIQUE, sc->sc_ident, PPPOE_IDENT_LEN}});
    return send_discovery(sc, PPPOE_CODE_PADR, 0,
                          {{PPPOE_TAG_SNAME, sc->sc_service_name, sc->sc_service_name_len},
                           {PPPOE_TAG_HUNIQUE, sc->sc_ident, PPPOE_IDENT_LEN}});
}

// An offer names the concentrator (the AC-Name set for the unit, else the unit's own name)
// and the service: clients ignore offers without an AC-Name (RFC 2516 requires both tags).
int send_pado(struct pppoe_softc *sc)
{
    // The cookie in the offer is sc_ident, by which disc_input finds this unit again when the PADR
    // returns it. new_ident must therefore have run, and the client's Host-Uniq must be stored,
    // before this is called.
    const char *acname = sc->sc_concentrator_name != nullptr ? sc->sc_concentrator_name : xname(sc);
    size_t acname_len = sc->sc_concentrator_name != nullptr ? sc->sc_concentrator_name_len : std::strlen(acname);
    return send_discovery(sc, PPPOE_CODE_PADO, 0,
                          {{PPPOE_TAG_ACNAME, acname, acname_len},
                           {PPPOE_TAG_SNAME, sc->sc_service_name, sc->sc_service_name_len},
                           {PPPOE_TAG_ACCOOKIE, sc->sc_ident, PPPOE_IDENT_LEN},
                           {PPPOE_TAG_HUNIQUE, sc->sc_hunique, static_cast<size_t>(sc->sc_hunique_len)}});
}

int send_pads(struct pppoe_softc *sc)
{
    // Needs sc_session assigned already, as this frame is how the client learns the id.
    return send_discovery(sc, PPPOE_CODE_PADS, sc->sc_session,
                          {{PPPOE_TAG_SNAME, sc->sc_service_name, sc->sc_service_name_len},
                           {PPPOE_TAG_HUNIQUE, sc->sc_hunique, static_cast<size_t>(sc->sc_hunique_len)}});
}

// Declared ahead because arm passes it to the callout while timeout itself calls arm.
void timeout(void *arg);

// A unit has a single callout, and arming replaces a pending one. What its expiry means is decided
// by sc_state at that moment.
void arm(struct pppoe_softc *sc, int ticks)
{
    callout_reset(&sc->sc_timeout, ticks, timeout, sc);
}

void clear_softc(struct pppoe_softc *sc, const char *message)
{
    // Stopped first, so a timer meant for the old state cannot run against the reset unit.
    callout_stop(&sc->sc_timeout);
    // Logged before the reset, while sc_session still holds the id.
    if (debugging(sc))
        log(LOG_DEBUG, "%s: session 0x%x terminated, %s\n", xname(sc), sc->sc_session, message);
    // Set before PPP is told, because tls dials only from INITIAL.
    sc->sc_state = PPPOE_STATE_INITIAL;
    sc->sc_sppp.pp_down(&sc->sc_sppp);
    set_broadcast(sc);
    free_bytes(&sc->sc_ac_cookie, &sc->sc_ac_cookie_len);
    sc->sc_session = 0;
}

void timeout(void *arg)
{
    auto *sc = static_cast<struct pppoe_softc *>(arg);
    // The one timer serves discovery retries, the concentrator's wait for a PADR and the delayed
    // hang-up.
    switch (sc->sc_state) {
    case PPPOE_STATE_PADI_SENT: {
        if (sc->sc_sppp.pp_if.if_flags & IFF_PASSIVE) {
            // A concentrator's unit whose PADO went unanswered is free again.
            sc->sc_state = PPPOE_STATE_INITIAL;
            set_broadcast(sc);
            free_bytes(&sc->sc_hunique, &sc->sc_hunique_len);
            return;
        }
        // Starting from a count of 0, successive expiries resend the PADI and wait 5, 10 and 15
        // seconds. The fourth reaches kPadiRetries + 1 = 4: an IFF_AUTO unit gives up there,
        // others go on with a PADI every 60 seconds.
        int wait = kDiscTimeout * hz;
        sc->sc_padi_retried++;
        if (sc->sc_padi_retried >= kPadiRetries + 1) {
            if (sc->sc_sppp.pp_if.if_flags & IFF_AUTO) {
                log(LOG_INFO, "%s: could not establish connection\n", xname(sc));
                // Holding CLOSING during pp_down makes tls ignore a call that arrives meanwhile,
                // as it starts only from INITIAL. The unit becomes INITIAL, ready for a new dial,
                // once PPP has been told.
                sc->sc_state = PPPOE_STATE_CLOSING;
                sc->sc_sppp.pp_down(&sc->sc_sppp);
                set_broadcast(sc);
                sc->sc_state = PPPOE_STATE_INITIAL;
                return;
            }
            wait = kDiscReconnect * hz;
        } else {
            wait = kDiscTimeout * hz * sc->sc_padi_retried;
        }
        if (int err = send_padi(sc)) {
            // A PADI that could not be sent does not count as a try, but the timer is armed all
            // the same, so discovery goes on.
            sc->sc_padi_retried--;
            if (debugging(sc))
                log(LOG_DEBUG, "%s: failed to transmit PADI, error=%d\n", xname(sc), err);
        }
        arm(sc, wait);
        break;
    }
    case PPPOE_STATE_PADR_SENT:
        sc->sc_padr_retried++;
        if (sc->sc_padr_retried >= kPadrRetries) {
            // This concentrator is given up: discovery starts again.
            set_broadcast(sc);
            // Must come before send_padi, which panics in a state later than PADI_SENT.
            sc->sc_state = PPPOE_STATE_PADI_SENT;
            sc->sc_padr_retried = 0;
            if (int err = send_padi(sc))
                if (debugging(sc))
                    log(LOG_DEBUG, "%s: failed to send PADI, error=%d\n", xname(sc), err);
            // The PADI count is kept across a failed concentrator, so the wait grows with it:
            // count 0 gives 5 seconds, count 2 gives 15.
            arm(sc, kDiscTimeout * hz * (sc->sc_padi_retried + 1));
            return;
        }
        // A failed send is taken off the count again, as for the PADI. After a first resend that
        // worked the wait is 5 * (1 + 1) = 10 seconds.
        if (int err = send_padr(sc)) {
            sc->sc_padr_retried--;
            if (debugging(sc))
                log(LOG_DEBUG, "%s: failed to send PADR, error=%d\n", xname(sc), err);
        }
        arm(sc, kDiscTimeout * hz * (sc->sc_padr_retried + 1));
        break;
    case PPPOE_STATE_CLOSING:
        if (debugging(sc))
            log(LOG_DEBUG, "%s: disconnecting\n", xname(sc));
        // The PADT needs the peer's address and the session id, so it has to go before the lines
        // below erase them.
        if (sc->sc_eth_if != nullptr)
            (void)send_discovery(sc, PPPOE_CODE_PADT, sc->sc_session, {});
        sc->sc_state = PPPOE_STATE_INITIAL;
        set_broadcast(sc);
        free_bytes(&sc->sc_ac_cookie, &sc->sc_ac_cookie_len);
        free_bytes(&sc->sc_hunique, &sc->sc_hunique_len);
        sc->sc_session = 0;
        // Called last, when the unit is fully reset and INITIAL.
        sc->sc_sppp.pp_down(&sc->sc_sppp);
        break;
    default:
        break;
    }
}

// The unit a reply's Host-Uniq names: ours, in discovery, on the receiving interface.
struct pppoe_softc *find_by_hunique(const uint8_t *token, size_t len, struct ifnet *rcvif)
{
    // Checked before the memcmp below, which reads PPPOE_IDENT_LEN bytes of the token whatever its
    // length.
    if (len != PPPOE_IDENT_LEN)
        return nullptr;
    for (struct pppoe_softc *sc = pppoe_softc_list; sc != nullptr; sc = sc->sc_next) {
        if (std::memcmp(sc->sc_ident, token, PPPOE_IDENT_LEN) != 0)
            continue;
        // new_ident keeps identities distinct, so the first match settles it: a wrong state or
        // interface ends the search and does not move on to another unit.
        if (sc->sc_state != PPPOE_STATE_PADI_SENT && sc->sc_state != PPPOE_STATE_PADR_SENT) {
            log(LOG_DEBUG, "%s: host unique tag found, but it belongs to a connection in state %d\n", xname(sc),
                sc->sc_state);
            return nullptr;
        }
        if (sc->sc_eth_if != rcvif) {
            log(LOG_DEBUG, "%s: wrong interface, not accepting host unique\n", xname(sc));
            return nullptr;
        }
        return sc;
    }
    return nullptr;
}

// The session a frame belongs to: its id, its interface and its peer's address.
struct pppoe_softc *find_session(uint16_t session, struct ifnet *rcvif, const uint8_t *src)
{
    // Id 0 stands for no session; units outside a session hold it, and discovery frames before the
    // PADS carry it.
    if (session == 0)
        return nullptr;
    // Different concentrators may hand out the same id, so id alone is not enough. A unit in
    // CLOSING does not match, so frames arriving after the hang-up began are dropped.
    for (struct pppoe_softc *sc = pppoe_softc_list; sc != nullptr; sc = sc->sc_next)
        if (sc->sc_state == PPPOE_STATE_SESSION && sc->sc_session == session && sc->sc_eth_if == rcvif &&
            std::memcmp(sc->sc_dest, src, ETHER_ADDR_LEN) == 0)
            return sc;
    return nullptr;
}

// A session id no unit on this interface uses: non-zero, never 0xffff.
uint16_t new_session_id(struct ifnet *eth)
{
    for (;;) {
        // The remainder is 0 to 0xfffd, so the id lies between 1 and 0xfffe.
        uint16_t id = static_cast<uint16_t>(1 + arc4random() % 0xfffe);
        bool taken = false;
        // Ids of units in CLOSING count as taken, since their PADT has yet to go out. The sc_state
        // test leaves out units still in discovery.
        for (struct pppoe_softc *sc = pppoe_softc_list; sc != nullptr; sc = sc->sc_next)
            if (sc->sc_eth_if == eth && sc->sc_session == id && sc->sc_state >= PPPOE_STATE_SESSION)
                taken = true;
        if (!taken)
            return id;
    }
}

// disc_input calls this for its three error tag types; the default branch serves
// PPPOE_TAG_GENERIC_ERR.
const char *error_label(uint16_t t)
{
    switch (t) {
    case PPPOE_TAG_SNAME_ERR:
        return "SERVICE NAME ERROR";
    case PPPOE_TAG_ACSYS_ERR:
        return "AC SYSTEM ERROR";
    default:
        return "GENERIC ERROR";
    }
}

void disc_input(struct mbuf *m)
{
    // The receiving interface is part of every match below, so a frame without one is dropped at
    // once.
    struct ifnet *rcvif = m->m_pkthdr.rcvif;
    if (pppoe_softc_list == nullptr || rcvif == nullptr) {
        pppoe_drops.unmatched++;
        m_freem(m);
        return;
    }
    int total = m->m_pkthdr.len;
    // A discovery frame may carry no tags (a PADT), and links that do not pad short frames
    // (TAPs, veth) deliver it in 20 bytes.
    if (total < ETHER_HDR_LEN + PPPOE_HEADERLEN) {
        log(LOG_DEBUG, "pppoe: packet too short: %d\n", total);
        pppoe_drops.short_frames++;
        m_freem(m);
        return;
    }
    // The frame in one piece (discovery frames are small; a larger one is refused).
    uint8_t buf[ETHER_HDR_LEN + 1500];
    // A longer frame is cut to 14 + 1500 bytes. The check of plen against avail then refuses it if
    // its stated payload exceeds the 1494 bytes left after both headers.
    if (total > static_cast<int>(sizeof buf))
        total = static_cast<int>(sizeof buf);
    // From here on the code works on the stack copy and the mbuf is gone, so the returns below
    // free nothing. The tag pointers lead into buf, and values that must outlast the call are
    // copied with keep_bytes.
    m_copydata(m, 0, total, buf);
    m_freem(m);
    uint8_t src[ETHER_ADDR_LEN];
    std::memcpy(src, ether_shost(buf), ETHER_ADDR_LEN);
    const uint8_t *ph = buf + ETHER_HDR_LEN;
    if (pppoeh_vertype(ph) != PPPOE_VERTYPE) {
        log(LOG_DEBUG, "pppoe: unknown version/type packet: 0x%x\n", pppoeh_vertype(ph));
        pppoe_drops.short_frames++;
        return;
    }
    // avail may exceed plen because of Ethernet padding: a 60-byte frame has 60 - 14 - 6 = 40
    // bytes here even if the tags take 12. The walk below goes by plen and ignores the padding.
    int avail = total - ETHER_HDR_LEN - PPPOE_HEADERLEN;
    int plen = pppoeh_plen(ph);
    if (plen > avail) {
        log(LOG_DEBUG, "pppoe: packet content does not fit: data available = %d, packet size = %u\n", avail,
            static_cast<unsigned>(plen));
        pppoe_drops.short_frames++;
        return;
    }
    uint8_t code = pppoeh_code(ph);
    uint16_t session = pppoeh_session(ph);
    const uint8_t *tags = ph + PPPOE_HEADERLEN;
    struct pppoe_softc *sc = nullptr;
    const uint8_t *ac_cookie = nullptr, *hunique = nullptr, *acname = nullptr;
    size_t ac_cookie_len = 0, hunique_len = 0, acname_len = 0;
    bool hunique_seen = false;
    size_t off = 0;
    // Goes on while a whole tag header fits. The check inside then makes sure the value fits too,
    // before anything reads it.
    while (off + PPPOE_TAG_HDRLEN <= static_cast<size_t>(plen)) {
        uint16_t type = pppoe_tag_type(tags + off), len = pppoe_tag_len(tags + off);
        if (off + PPPOE_TAG_HDRLEN + len > static_cast<size_t>(plen)) {
            log(LOG_DEBUG, "pppoe: tag 0x%x len 0x%x is too long\n", type, len);
            pppoe_drops.bad_tags++;
            return;
        }
        const uint8_t *v = tags + off + PPPOE_TAG_HDRLEN;
        if (type == PPPOE_TAG_EOL)
            break;
        switch (type) {
        case PPPOE_TAG_ACNAME:
            acname = v;
            acname_len = len;
            break;
        case PPPOE_TAG_HUNIQUE:
            // The first Host-Uniq counts and repeats are ignored. In a PADI or PADR it is the
            // client's own token, to be echoed; in the other codes it should be ours, so it is
            // looked up.
            if (!hunique_seen) {
                hunique_seen = true;
                hunique = v;
                hunique_len = len;
                if (code != PPPOE_CODE_PADI && code != PPPOE_CODE_PADR)
                    sc = find_by_hunique(v, len, rcvif);
            }
            break;
        case PPPOE_TAG_ACCOOKIE:
            // The first cookie is kept, while for AC-Name the last one wins.
            if (ac_cookie == nullptr) {
                ac_cookie = v;
                ac_cookie_len = len;
            }
            break;
        case PPPOE_TAG_SNAME_ERR:
        case PPPOE_TAG_ACSYS_ERR:
        case PPPOE_TAG_GENERIC_ERR:
            // The unit's name appears only if its Host-Uniq came earlier in the frame, because sc
            // is set while the tags are walked.
            if (len > 0)
                log(LOG_INFO, "%s: %s: %s\n", sc != nullptr ? xname(sc) : "pppoe", error_label(type),
                    text_of(v, len).s);
            else
                log(LOG_INFO, "%s: %s\n", sc != nullptr ? xname(sc) : "pppoe", error_label(type));
            pppoe_drops.error_tags++;
            // A hang-up may say why; it still ends its session.
            if (code != PPPOE_CODE_PADT)
                return;
            break;
        default:
            break;
        }
        off += PPPOE_TAG_HDRLEN + len;
    }
    if (acname != nullptr && sc != nullptr && acname_len > 0) {
        log(LOG_INFO, "%s: connected to %s\n", xname(sc), text_of(acname, acname_len).s);
    }
    switch (code) {
    case PPPOE_CODE_PADO:
        if (sc == nullptr) {
            log(LOG_DEBUG, "pppoe: received PADO but could not find request for it\n");
            pppoe_drops.unmatched++;
            return;
        }
        // The sender's address becomes our destination, so it must not be a group address. After
        // the first accepted offer the state has moved on, and later offers end up here.
        if (sc->sc_state != PPPOE_STATE_PADI_SENT || !unicast(src)) {
            log(LOG_DEBUG, "%s: received unexpected PADO\n", xname(sc));
            pppoe_drops.unexpected++;
            return;
        }
        // If the cookie is too long or cannot be stored, the offer is dropped with state and timer
        // untouched, so the next expiry sends another PADI.
        if (ac_cookie_len > PPPOE_COOKIE_MAX ||
            !keep_bytes(&sc->sc_ac_cookie, &sc->sc_ac_cookie_len, ac_cookie, static_cast<int>(ac_cookie_len)))
            return;
        // From here frames go to this concentrator and no longer to broadcast; the PADS is checked
        // against the same address.
        std::memcpy(sc->sc_dest, src, ETHER_ADDR_LEN);
        callout_stop(&sc->sc_timeout);
        sc->sc_padr_retried = 0;
        // send_padr refuses to send in any other state.
        sc->sc_state = PPPOE_STATE_PADR_SENT;
        if (int err = send_padr(sc))
            if (debugging(sc))
                log(LOG_DEBUG, "%s: failed to send PADR, error=%d\n", xname(sc), err);
        // The count is 0 here, so the wait is 5 seconds. Armed even when the send failed, which
        // lets the timer try again.
        arm(sc, kDiscTimeout * hz * (sc->sc_padr_retried + 1));
        return;
    case PPPOE_CODE_PADS:
        if (sc == nullptr) {
            pppoe_drops.unmatched++;
            return;
        }
        // Only the concentrator our PADR went to, and only as the answer to it.
        if (sc->sc_state != PPPOE_STATE_PADR_SENT || std::memcmp(src, sc->sc_dest, ETHER_ADDR_LEN) != 0 ||
            session == 0) {
            log(LOG_DEBUG, "%s: received unexpected PADS\n", xname(sc));
            pppoe_drops.wrong_source++;
            return;
        }
        // Id and state are both in place before pp_up, because start stamps the id on outgoing
        // frames and flushes the queue in any state but SESSION.
        sc->sc_session = session;
        callout_stop(&sc->sc_timeout);
        if (debugging(sc))
            log(LOG_DEBUG, "%s: session 0x%x connected\n", xname(sc), session);
        sc->sc_state = PPPOE_STATE_SESSION;
        sc->sc_sppp.pp_up(&sc->sc_sppp);
        return;
    case PPPOE_CODE_PADT: {
        // A hang-up names the session: its id from its peer on its interface.
        struct pppoe_softc *s = find_session(session, rcvif, src);
        // A unit still in discovery is not found by find_session, so its Host-Uniq together with
        // the chosen concentrator's address identifies it.
        if (s == nullptr && sc != nullptr && std::memcmp(src, sc->sc_dest, ETHER_ADDR_LEN) == 0)
            s = sc;  // during discovery, from the concentrator we talk to
        if (s == nullptr) {
            pppoe_drops.unmatched++;
            return;
        }
        clear_softc(s, "received PADT");
        return;
    }
    case PPPOE_CODE_PADI: {
        // The PADO goes back to this address, so a group address cannot be answered.
        if (!unicast(src))
            return;
        struct pppoe_softc *a = nullptr;
        // Takes the first unit that is up, passive, idle and bound to the receiving interface. One
        // unit serves one client, so when none is free the PADI goes unanswered.
        for (struct pppoe_softc *u = pppoe_softc_list; u != nullptr; u = u->sc_next) {
            struct ifnet *ifp = &u->sc_sppp.pp_if;
            if ((ifp->if_flags & IFF_UP) && (ifp->if_flags & IFF_PASSIVE) && u->sc_state == PPPOE_STATE_INITIAL &&
                u->sc_eth_if == rcvif) {
                a = u;
                break;
            }
        }
        if (a == nullptr) {
            pppoe_drops.unmatched++;
            return;
        }
        // Done before the unit changes state: on failure it stays INITIAL and can take the next
        // PADI.
        if (hunique_len > PPPOE_HUNIQUE_MAX ||
            !keep_bytes(&a->sc_hunique, &a->sc_hunique_len, hunique, static_cast<int>(hunique_len)))
            return;
        std::memcpy(a->sc_dest, src, ETHER_ADDR_LEN);
        // A fresh cookie per offer, so a PADR that echoes the cookie of an earlier offer matches
        // no unit.
        new_ident(a);
        // On a passive unit this state means that a PADO is out and a PADR is awaited; timeout
        // tells the two uses apart by IFF_PASSIVE.
        a->sc_state = PPPOE_STATE_PADI_SENT;
        (void)send_pado(a);
        arm(a, kPadrWait * hz);
        return;
    }
    case PPPOE_CODE_PADR: {
        if (ac_cookie == nullptr) {
            log(LOG_DEBUG, "pppoe: received PADR but not includes ac_cookie\n");
            pppoe_drops.unmatched++;
            return;
        }
        struct pppoe_softc *a = nullptr;
        // The length is checked first because the comparison reads PPPOE_IDENT_LEN bytes of the
        // cookie.
        if (ac_cookie_len == PPPOE_IDENT_LEN)
            for (struct pppoe_softc *u = pppoe_softc_list; u != nullptr; u = u->sc_next)
                if ((u->sc_sppp.pp_if.if_flags & IFF_PASSIVE) &&
                    std::memcmp(u->sc_ident, ac_cookie, PPPOE_IDENT_LEN) == 0)
                    a = u;
        if (a == nullptr) {
            log(LOG_DEBUG, "pppoe: received PADR but could not find request for it\n");
            pppoe_drops.unmatched++;
            return;
        }
        // The client our PADO went to, on the interface it came from.
        if (a->sc_state != PPPOE_STATE_PADI_SENT || a->sc_eth_if != rcvif ||
            std::memcmp(src, a->sc_dest, ETHER_ADDR_LEN) != 0) {
            log(LOG_DEBUG, "%s: received unexpected PADR\n", xname(a));
            pppoe_drops.unexpected++;
            return;
        }
        // A PADR without a Host-Uniq keeps the one stored from the PADI, which the PADS then
        // echoes.
        if (hunique != nullptr) {
            if (hunique_len > PPPOE_HUNIQUE_MAX ||
                !keep_bytes(&a->sc_hunique, &a->sc_hunique_len, hunique, static_cast<int>(hunique_len)))
                return;
        }
        callout_stop(&a->sc_timeout);
        // The PADS goes out before pp_up, so the client has the session id before PPP starts
        // sending frames under it.
        a->sc_session = new_session_id(rcvif);
        a->sc_state = PPPOE_STATE_SESSION;
        (void)send_pads(a);
        a->sc_sppp.pp_up(&a->sc_sppp);
        return;
    }
    default:
        log(LOG_DEBUG, "%s: unknown code (0x%04x) session = 0x%04x\n", sc != nullptr ? xname(sc) : "pppoe", code,
            session);
        pppoe_drops.unexpected++;
        return;
    }
}

void data_input(struct mbuf *m)
{
    struct ifnet *rcvif = m->m_pkthdr.rcvif;
    if (pppoe_softc_list == nullptr || rcvif == nullptr || m->m_pkthdr.len < ETHER_HDR_LEN) {
        pppoe_drops.unmatched++;
        m_freem(m);
        return;
    }
    uint8_t src[ETHER_ADDR_LEN];
    // The source address follows the destination, at offset 6. It must be read before the Ethernet
    // header is trimmed, as find_session needs it.
    m_copydata(m, ETHER_ADDR_LEN, ETHER_ADDR_LEN, src);
    m_adj(m, ETHER_HDR_LEN);
    // A header with no payload is dropped as well, hence <= and not <.
    if (m->m_pkthdr.len <= PPPOE_HEADERLEN) {
        log(LOG_DEBUG, "pppoe (data): dropping too short packet: %d bytes\n", m->m_pkthdr.len);
        pppoe_drops.short_frames++;
        m_freem(m);
        return;
    }
    // The header has to be contiguous before it is read through a pointer. m_pullup frees the
    // chain when it fails, so this path must not free it again.
    if (m->m_len < PPPOE_HEADERLEN && (m = m_pullup(m, PPPOE_HEADERLEN)) == nullptr) {
        log(LOG_DEBUG, "pppoe: could not get PPPoE header\n");
        return;
    }
    const uint8_t *ph = mtod(m, const uint8_t *);
    if (pppoeh_vertype(ph) != PPPOE_VERTYPE) {
        log(LOG_DEBUG, "pppoe (data): unknown version/type packet: 0x%x\n", pppoeh_vertype(ph));
        pppoe_drops.short_frames++;
        m_freem(m);
        return;
    }
    uint16_t session = pppoeh_session(ph);
    if (pppoeh_code(ph) != PPPOE_CODE_SESSION || session == 0) {
        m_freem(m);
        return;
    }
    struct pppoe_softc *sc = find_session(session, rcvif, src);
    if (sc == nullptr) {
        pppoe_drops.unmatched++;
        m_freem(m);
        return;
    }
    struct ifnet *ifp = &sc->sc_sppp.pp_if;
    // Listeners on the unit see the packet with its PPPoE header, as they do for output in start.
    bpf_callout(BPF_TAP_MBUF, &ifp->if_bpf, m);
    // Read before the trim below takes the header off the packet.
    int plen = pppoeh_plen(ph);
    m_adj(m, PPPOE_HEADERLEN);
    if (m->m_pkthdr.len < plen) {
        m_freem(m);
        return;
    }
    // From here the packet counts as received on the PPP unit, not on the Ethernet interface.
    m->m_pkthdr.rcvif = ifp;
    ifp->if_ipackets++;
    sppp_input(ifp, m);
}

void start(struct ifnet *ifp)
{
    struct pppoe_softc *sc = softc_of(ifp);
    // Entered with the send-queue lock taken once: the queues below take it themselves.
    if_snd_leave(ifp, nw_thread_istracked_fast());
    if (sppp_isempty(ifp))
        return;
    // Packets queued without a session are thrown away, so old traffic does not burst out when one
    // is set up later.
    if (sc->sc_state != PPPOE_STATE_SESSION) {
        sppp_flush(ifp);
        return;
    }
    while (struct mbuf *m = sppp_dequeue(ifp)) {
        // Taken before the header goes on, because the PPPoE length field excludes the header
        // itself: a 100-byte PPP packet becomes 106 bytes with 100 in the field.
        int len = m->m_pkthdr.len;
        m = m_prepend(m, PPPOE_HEADERLEN, M_DONTWAIT);
        // m_prepend has already freed the packet on failure, so it is only counted and the loop
        // takes the next one.
        if (m == nullptr) {
            ifp->if_oerrors++;
            continue;
        }
        m->m_pkthdr.len += PPPOE_HEADERLEN;  // m_prepend leaves the packet length to us
        pppoeh_put(mtod(m, uint8_t *), PPPOE_CODE_SESSION, sc->sc_session, static_cast<uint16_t>(len));
        bpf_callout(BPF_TAP_MBUF, &ifp->if_bpf, m);
        (void)output(sc, m, ETHERTYPE_PPPOE);
    }
}

void tls(struct sppp *sp)
{
    struct pppoe_softc *sc = softc_of(&sp->pp_if);
    // Dials only from rest, so a repeated call during discovery or a session changes nothing. A
    // passive unit waits for a client's PADI.
    if (sc->sc_state != PPPOE_STATE_INITIAL || (sp->pp_if.if_flags & IFF_PASSIVE))
        return;
    // With a new Host-Uniq, late replies to an earlier attempt no longer match this unit.
    new_ident(sc);
    sc->sc_state = PPPOE_STATE_PADI_SENT;
    sc->sc_padr_retried = 0;
    if (int err = send_padi(sc))
        if (debugging(sc))
            log(LOG_DEBUG, "%s: failed to send PADI, error=%d\n", xname(sc), err);
    // Armed whether or not the PADI went out; timeout does the resending.
    arm(sc, kDiscTimeout * hz);
}

void tlf(struct sppp *sp)
{
    struct pppoe_softc *sc = softc_of(&sp->pp_if);
    // Relies on SESSION and CLOSING being the highest states. During discovery there is no session
    // to end and the timer keeps running.
    if (sc->sc_state < PPPOE_STATE_SESSION)
        return;
    // The PADT goes from the timer, after what LCP still sends.
    sc->sc_state = PPPOE_STATE_CLOSING;
    // About 20 ms: 2 ticks at hz = 100. At hz = 10 the division gives 0, so at least one tick is
    // used. The CLOSING case of timeout then sends the PADT and resets the unit.
    arm(sc, hz / 50 > 0 ? hz / 50 : 1);
}

int ifnet_hook(void *, struct mbuf **mp, struct ifnet *ifp, int)
{
    // For PFIL_IFNET hooks this argument carries an event code in place of an mbuf pointer, so it
    // is compared as a number and not dereferenced.
    if (reinterpret_cast<uintptr_t>(mp) != PFIL_IFNET_DETACH)
        return 0;
    // Several units may sit on the same Ethernet interface, so the walk does not stop at the first
    // match.
    for (struct pppoe_softc *sc = pppoe_softc_list; sc != nullptr; sc = sc->sc_next) {
        if (sc->sc_eth_if != ifp)
            continue;
        struct ifnet *pifp = &sc->sc_sppp.pp_if;
        if (pifp->if_flags & IFF_UP) {
            pifp->if_flags &= ~(IFF_UP | IFF_RUNNING);
            log(LOG_INFO, "%s: ethernet interface detached, going down\n", pifp->if_xname);
        }
        // Cleared before clear_softc tells PPP: anything sent in response is then freed in output
        // with EIO and does not reach the departing interface.
        sc->sc_eth_if = nullptr;
        clear_softc(sc, "ethernet interface detached");
    }
    return 0;
}

int authorize_set(struct ifnet *ifp, unsigned long cmd)
{
    struct lwp *l = curlwp;
    // With no current lwp or credentials there is nobody to ask kauth about, and the result is 0.
    // Otherwise any refusal becomes EPERM.
    if (l == nullptr || l->l_cred == nullptr)
        return 0;
    return kauth_authorize_network(l->l_cred, KAUTH_NETWORK_INTERFACE, KAUTH_REQ_NETWORK_INTERFACE_SETPRIV, ifp,
                                   reinterpret_cast<void *>(static_cast<uintptr_t>(cmd)), nullptr) != 0
               ? EPERM
               : 0;
}

// A name of the parameter record: its stated length within the text field, the text no
// longer than it.
int take_name(const char *text, uint32_t len, char **dst, uint8_t *dst_len)
{
    if (len > PPPOE_NAME_MAX)
        return ENAMETOOLONG;
    // Callers pass a zeroed 257-byte copy of the 256-byte field, so the text is terminated even
    // when the field is full.
    size_t actual = strnlen(text, 256);
    // With a stated length of 3, "abc" passes, "ab" and "abcd" give EINVAL, and "abcde" gives
    // ENAMETOOLONG.
    if (actual > len + 1)
        return ENAMETOOLONG;
    if (actual != len)
        return EINVAL;
    // The new copy exists before the old name is freed, so running out of memory leaves the old
    // name in place.
    auto *p = static_cast<char *>(malloc_bsd(len + 1, M_DEVBUF, M_NOWAIT));
    if (p == nullptr)
        return ENOMEM;
    std::memcpy(p, text, len);
    p[len] = '\0';
    if (*dst != nullptr)
        free_bsd(*dst, M_DEVBUF);
    *dst = p;
    *dst_len = static_cast<uint8_t>(len);
    return 0;
}

int ioctl(struct ifnet *ifp, unsigned long cmd, void *data)
{
    struct pppoe_softc *sc = softc_of(ifp);
    switch (static_cast<uint32_t>(cmd)) {
    case PPPOESETPARMS: {
        if (int err = authorize_set(ifp, cmd))
            return err;
        auto *p = static_cast<struct pppoediscparms *>(data);
        char eth[17] = {};
        std::memcpy(eth, p->eth_ifname, 16);
        // An empty interface name leaves the current binding as it is, so the names can be changed
        // alone.
        if (eth[0] != '\0') {
            struct ifnet *e = ifunit(eth);
            if (e == nullptr || e->if_dlt != 1) {
                // A name that fails the lookup or the type check also drops the binding the unit
                // had.
                sc->sc_eth_if = nullptr;
                return ENXIO;
            }
            // Guards the unsigned subtraction against wrapping on a tiny MTU. The unit's MTU is
            // only lowered here: on a 1500-byte Ethernet anything above 1492 becomes 1492, and a
            // smaller value stays.
            uint64_t room = e->if_mtu > PPPOE_OVERHEAD ? e->if_mtu - PPPOE_OVERHEAD : 0;
            if (ifp->if_mtu > room)
                ifp->if_mtu = room;
            sc->sc_eth_if = e;
        }
        // Both names checked before either changes.
        char ac[257] = {}, svc[257] = {};
        std::memcpy(ac, p->ac_name, 256);
        std::memcpy(svc, p->service_name, 256);
        // A length of 0 means the name is not being set, so the stored one remains.
        if (p->ac_name_len != 0)
            if (int err = take_name(ac, p->ac_name_len, &sc->sc_concentrator_name, &sc->sc_concentrator_name_len))
                return err;
        if (p->service_name_len != 0)
            if (int err = take_name(svc, p->service_name_len, &sc->sc_service_name, &sc->sc_service_name_len))
                return err;
        return 0;
    }
    case PPPOEGETPARMS: {
        auto *p = static_cast<struct pppoediscparms *>(data);
        // Clears the whole record, so a caller gets zeros for everything but the interface name,
        // and for that too when the unit is unbound.
        std::memset(p, 0, sizeof *p);
        if (sc->sc_eth_if != nullptr)
            std::memcpy(p->ifname, sc->sc_eth_if->if_xname, sizeof p->ifname);
        return 0;
    }
    case PPPOEGETSESSION: {
        auto *st = static_cast<struct pppoeconnectionstate *>(data);
        st->state = static_cast<uint32_t>(sc->sc_state);
        st->session_id = sc->sc_session;
        st->padi_retry_no = static_cast<uint32_t>(sc->sc_padi_retried);
        st->padr_retry_no = static_cast<uint32_t>(sc->sc_padr_retried);
        return 0;
    }
    case SIOCSIFFLAGS:
        // Taking the unit down in mid-discovery ends the attempt here: no session exists, so no
        // PADT is due. An open session is left to sppp_ioctl below.
        if (!(ifp->if_flags & IFF_UP) &&
            (sc->sc_state == PPPOE_STATE_PADI_SENT || sc->sc_state == PPPOE_STATE_PADR_SENT)) {
            callout_stop(&sc->sc_timeout);
            sc->sc_state = PPPOE_STATE_INITIAL;
            sc->sc_padi_retried = sc->sc_padr_retried = 0;
            set_broadcast(sc);
        }
        return sppp_ioctl(ifp, cmd, data);
    case SIOCSIFMTU: {
        auto *ifr = static_cast<struct ifreq *>(data);
        // The limit follows the Ethernet interface, less the PPPoE overhead; an unbound unit is
        // held to 1492, the figure for a 1500-byte Ethernet.
        uint64_t room = sc->sc_eth_if != nullptr ? sc->sc_eth_if->if_mtu - PPPOE_OVERHEAD : 1492;
        if (ifr->ifr_mtu < 0 || static_cast<uint64_t>(ifr->ifr_mtu) > room)
            return EINVAL;
        return sppp_ioctl(ifp, cmd, data);
    }
    default:
        return sppp_ioctl(ifp, cmd, data);
    }
}

int pppoe_clone_create(struct if_clone *ifc, int unit)
{
    // Zeroed memory matters: the names, cookie and Host-Uniq start as null with length 0, which
    // free_bytes and the senders take as not set.
    auto *sc = static_cast<struct pppoe_softc *>(malloc_bsd(sizeof(struct pppoe_softc), M_DEVBUF, M_NOWAIT | M_ZERO));
    if (sc == nullptr)
        return ENOMEM;
    struct ifnet *ifp = &sc->sc_sppp.pp_if;
    if_initname(ifp, ifc->ifc_name, unit);
    ifp->if_softc = sc;
    ifp->if_mtu = 1500 - PPPOE_OVERHEAD;
    ifp->if_flags = IFF_POINTOPOINT | IFF_SIMPLEX | IFF_MULTICAST;
    ifp->if_type = IFT_PPP;
    ifp->if_hdrlen = kHeaderLen;
    ifp->if_dlt = kDltPppEther;
    sc->sc_sppp.pp_flags |= PP_KEEPALIVE | PP_NOFRAMING;
    sc->sc_sppp.pp_framebytes = PPPOE_HEADERLEN;
    ifq_init(&ifp->if_snd, kQueueMax);
    ifp->if_snd.altq_flags |= ALTQF_READY;
    ifp->if_ioctl = ioctl;
    ifp->if_start = start;
    sc->sc_sppp.pp_tls = tls;
    sc->sc_sppp.pp_tlf = tlf;
    set_broadcast(sc);
    // Done before the unit can be reached from outside, since arm and callout_stop work on this
    // callout.
    callout_init(&sc->sc_timeout);
    if_attach(ifp);
    sppp_attach(ifp);
    bpfattach(ifp, kDltPppEther, 0);
    // The first unit installs the detach hook, before it joins the list that the hook walks.
    if (pppoe_softc_list == nullptr && !hook_installed) {
        (void)pfil_add_hook(ifnet_hook, nullptr, PFIL_IFNET, &if_pfil);
        hook_installed = true;
    }
    // Inserts at the head: the old first unit's back pointer moves to this unit's sc_next, and
    // this unit's points at the list head.
    sc->sc_next = pppoe_softc_list;
    if (pppoe_softc_list != nullptr)
        pppoe_softc_list->sc_prevp = &sc->sc_next;
    sc->sc_prevp = &pppoe_softc_list;
    pppoe_softc_list = sc;
    new_ident(sc);
    return 0;
}

int pppoe_clone_destroy(struct ifnet *ifp)
{
    struct pppoe_softc *sc = softc_of(ifp);
    // The callout holds a pointer to the unit, so it is stopped before the unit is unlinked and
    // freed.
    callout_stop(&sc->sc_timeout);
    *sc->sc_prevp = sc->sc_next;
    // The successor takes over the back pointer, which keeps later unlinking correct.
    if (sc->sc_next != nullptr)
        sc->sc_next->sc_prevp = sc->sc_prevp;
    if (pppoe_softc_list == nullptr && hook_installed) {
        (void)pfil_remove_hook(ifnet_hook, nullptr, PFIL_IFNET, &if_pfil);
        hook_installed = false;
    }
    // The detaches run in the reverse of the order in pppoe_clone_create, and the memory goes last
    // because the interface structure lives inside the unit.
    bpfdetach(ifp);
    sppp_detach(ifp);
    if_detach(ifp);
    if (sc->sc_concentrator_name != nullptr)
        free_bsd(sc->sc_concentrator_name, M_DEVBUF);
    if (sc->sc_service_name != nullptr)
        free_bsd(sc->sc_service_name, M_DEVBUF);
    free_bytes(&sc->sc_ac_cookie, &sc->sc_ac_cookie_len);
    free_bytes(&sc->sc_hunique, &sc->sc_hunique_len);
    free_bsd(sc, M_DEVBUF);
    return 0;
}

}  // namespace

extern "C" {

SYSCTL_SETUP(sysctl_net_pppoe_setup);

// net.pppoe.drops.*: what discovery and session input refused, by reason (read-only).
void sysctl_net_pppoe_setup(struct sysctllog **log)
{
    // The numbers of these two nodes are assigned at creation through CTL_CREATE, so the returned
    // nodes are needed to build the paths of their children. If either is missing there is nowhere
    // to hang the counters, and setup stops.
    const struct sysctlnode *node = nullptr, *drops = nullptr;
    sysctl_createv(log, 0, nullptr, nullptr, CTLFLAG_PERMANENT, CTLTYPE_NODE, "net", nullptr, nullptr, 0, nullptr, 0,
                   CTL_NET, CTL_EOL);
    sysctl_createv(log, 0, nullptr, &node, CTLFLAG_PERMANENT, CTLTYPE_NODE, "pppoe", "PPP over Ethernet", nullptr, 0,
                   nullptr, 0, CTL_NET, CTL_CREATE, CTL_EOL);
    if (node == nullptr)
        return;
    sysctl_createv(log, 0, nullptr, &drops, CTLFLAG_PERMANENT, CTLTYPE_NODE, "drops", "Frames PPPoE refused", nullptr,
                   0, nullptr, 0, CTL_NET, node->sysctl_num, CTL_CREATE, CTL_EOL);
    if (drops == nullptr)
        return;
    const struct {
        const char *name, *what;
        uint64_t *counter;
    } leaves[] = {
        {"short_frames", "Too short, of another version, or content past the frame", &pppoe_drops.short_frames},
        {"bad_tags", "A tag running past the payload", &pppoe_drops.bad_tags},
        {"unmatched", "No unit: unknown Host-Uniq, session or cookie", &pppoe_drops.unmatched},
        {"wrong_source", "From another address than the unit's peer", &pppoe_drops.wrong_source},
        {"unexpected", "A code the unit's state does not take", &pppoe_drops.unexpected},
        {"error_tags", "Error tags", &pppoe_drops.error_tags},
    };
    // Each leaf points at its 64-bit counter, so the table's order decides nothing but the order
    // of creation.
    for (const auto &l : leaves)
        sysctl_createv(log, 0, nullptr, nullptr, CTLFLAG_PERMANENT | CTLFLAG_READONLY, CTLTYPE_QUAD, l.name, l.what,
                       nullptr, 0, l.counter, sizeof *l.counter, CTL_NET, node->sysctl_num, drops->sysctl_num,
                       CTL_CREATE, CTL_EOL);
    // Discovery frames refused before they were looked at: a flood that outruns the stack.
    sysctl_createv(log, 0, nullptr, nullptr, CTLFLAG_PERMANENT | CTLFLAG_READONLY, CTLTYPE_INT, "queue_full",
                   "Discovery frames the full input queue refused", nullptr, 0, &ppoediscinq.drops,
                   sizeof ppoediscinq.drops, CTL_NET, node->sysctl_num, drops->sysctl_num, CTL_CREATE, CTL_EOL);
}

void pppoeattach(int)
{
    // The list starts empty before the cloner can create units and before the queues can deliver
    // frames to handlers that walk it.
    pppoe_softc_list = nullptr;
    spppattach(0);
    if_clone_attach(&pppoe_cloner);
    intrq_init(&ppoediscinq, disc_input, PPPOE_INTRQ_MAXLEN);
    intrq_init(&ppoeinq, data_input, PPPOE_INTRQ_MAXLEN);
}

}  // extern "C"
