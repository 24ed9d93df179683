// The interface side of the synchronous PPP layer: attach and detach, input (PPP, Cisco HDLC,
// or the protocol alone when the lower layer frames), output with its fast queue, the queues
// the lower layer drains, the 10-second keepalive and idle timer over every interface, Cisco's
// keepalive, and the interface commands with the authentication record.
#include <cerrno>
#include <cstring>

#include "sys/kauth/kauth.h"
#include "sys/kern/arc4random.h"
#include "sys/kern/callout.h"
#include "sys/kern/clock.h"
#include "sys/kern/copy.h"
#include "sys/kern/intrq.h"
#include "sys/kern/kern_time.h"
#include "sys/kern/log.h"
#include "sys/kern/lwp.h"
#include "sys/kern/work_thread.h"
#include "sys/mem/malloc.h"
#include "sys/mem/mbuf.h"
#include "sys/netif/if.h"
#include "sys/netif/if_ioctl.h"
#include "sys/netif/ifq.h"
#include "sys/netinet/in.h"
#include "sys/netinet/ip_var.h"
#include "sys/netinet/ip_wire.h"
#include "sys/ppp/ppp_wire.h"
#include "sys/ppp/sppp_var.h"
#include "sys/socket/socket_defs.h"
#include "sys/netinet6/ip6_var.h"

namespace {

constexpr int kKeepaliveSeconds = 10;
constexpr uint8_t CISCO_MULTICAST = 0x8f, CISCO_UNICAST = 0x0f;
constexpr uint16_t CISCO_KEEPALIVE = 0x8035;
constexpr uint16_t ETHERTYPE_IPV4 = 0x0800, ETHERTYPE_IPV6_ = 0x86dd;
constexpr uint32_t CISCO_ADDR_REQ = 0, CISCO_ADDR_REPLY = 1, CISCO_KEEPALIVE_REQ = 2;
// Counts the bytes after the 4-byte header: three 32-bit words, then three 16-bit ones, so 12 + 6
// = 18.
constexpr int kCiscoPacketLen = 18;
constexpr int kFastQueueMax = 32, kControlQueueMax = 20;
// An interactive port p is one whose entry at p AND 7 is p itself; port 0 is never one.
const uint16_t interactive_ports[8] = {0, 513, 0, 0, 0, 21, 0, 23};

// Head of the list of attached interfaces, linked through pp_next. sppp_attach pushes at the front
// and sppp_detach unlinks.
struct sppp *spppq;
struct callout keepalive_ch;
// Keeps a second sppp_attach from initialising a callout that is already pending.
bool keepalive_armed;

// Carrier reports from other threads, run in the stack context.
struct intrq carrier_q;
bool carrier_q_ready;

struct work_thread *self() { return nw_thread_istracked_fast(); }

const char *xname(const struct sppp *sp) { return sp->pp_if.if_xname; }

// The low three bits pick the slot: 23 & 7 = 7 finds 23, while 29 & 7 = 5 finds 21 and fails. Port
// 0 needs its own test, since slot 0 holds 0 and would match it.
bool interactive(uint16_t port) { return port != 0 && interactive_ports[port & 7] == port; }

void keepalive(void *);

// The callout fires once per call, so keepalive() has to call this again at the end of its pass.
void arm_keepalive()
{
    callout_reset(&keepalive_ch, kKeepaliveSeconds * hz, keepalive, nullptr);
    keepalive_armed = true;
}

int authorize(struct ifnet *ifp, int req, unsigned long cmd)
{
    struct lwp *l = curlwp;
    if (l == nullptr || l->l_cred == nullptr)
        return 0;   // the manager's own callers
    return kauth_authorize_network(l->l_cred, KAUTH_NETWORK_INTERFACE, req, ifp,
                                   reinterpret_cast<void *>(static_cast<uintptr_t>(cmd)), nullptr);
}

// Reads m by copy and neither frees nor keeps it; sppp_input does the freeing. The header is
// already trimmed, so offsets here are four less than in sppp_cisco_send.
void cisco_input(struct sppp *sp, struct mbuf *m)
{
    struct ifnet *ifp = &sp->pp_if;
    if (m->m_pkthdr.len < kCiscoPacketLen) {
        if (sppp_debugging(sp))
            log(LOG_DEBUG, "%s: cisco invalid packet length: %d bytes\n", xname(sp), m->m_pkthdr.len);
        return;
    }
    uint8_t h[kCiscoPacketLen];
    m_copydata(m, 0, kCiscoPacketLen, h);
    uint32_t type = get_be32(h, 0), par1 = get_be32(h, 4), par2 = get_be32(h, 8);
    uint16_t rel = get_be16(h, 12);
    uint16_t t1 = get_be16(h, 14), t0 = get_be16(h, 16);
    if (sppp_debugging(sp))
        log(LOG_DEBUG, "%s: cisco input: %d bytes <0x%x 0x%x 0x%x 0x%x 0x%x-0x%x>\n", xname(sp), m->m_pkthdr.len,
            type, par1, par2, rel, t1, t0);
    switch (type) {
    case CISCO_ADDR_REPLY:
        break;
    case CISCO_ADDR_REQ: {
        uint32_t me = 0, mymask = 0;
        sppp_get_ip_addrs(sp, &me, nullptr, &mymask);
        if (me != 0)
            sppp_cisco_send(sp, CISCO_ADDR_REPLY, me, mymask);
        break;
    }
    case CISCO_KEEPALIVE_REQ:
        // An arriving keepalive clears the count that keepalive() raises. par1, the sender's
        // sequence, is stored so that our next keepalive can return it as par2.
        sp->pp_alivecnt = 0;
        sp->pp_rseq[IDX_LCP] = par1;
        if (sp->pp_seq[IDX_LCP] == sp->pp_rseq[IDX_LCP]) {
            // Our own sequence coming back: a looped line.
            if (sp->pp_loopcnt >= 3) {
                // Matches one to three raise pp_loopcnt to 3 and the fourth gets here. The
                // increment below then leaves 1, not 0, so an unbroken loop is logged again on the
                // seventh.
                log(LOG_INFO, "%s: loopback\n", xname(sp));
                sp->pp_loopcnt = 0;
                if (ifp->if_flags & IFF_UP) {
                    if_down(ifp);
                    ppp_pktq_purge(&sp->pp_cpq);
                }
            }
            sp->pp_loopcnt++;
            // A fresh random sequence separates chance from a loop: a real peer that happened to
            // hold our number is most unlikely to match again, while a looped line returns the new
            // one.
            sp->pp_seq[IDX_LCP] = arc4random();
            break;
        }
        sp->pp_loopcnt = 0;
        // A sequence other than ours means a peer is there, so a running interface that
        // keepalive() or the loop check took down comes back up here.
        if (!(ifp->if_flags & IFF_UP) && (ifp->if_flags & IFF_RUNNING))
            if_up(ifp);
        break;
    default:
        if (sppp_debugging(sp))
            log(LOG_DEBUG, "%s: cisco unknown packet type: 0x%x\n", xname(sp), type);
        break;
    }
}

// A protocol's packet to its input queue, or a drop counted.
void queue_input(struct sppp *sp, struct intrq *q, struct mbuf *m)
{
    struct ifnet *ifp = &sp->pp_if;
    if (!(ifp->if_flags & IFF_UP)) {
        ifp->if_ierrors++;
        ifp->if_iqdrops++;
        m_freem(m);
        return;
    }
    if (intrq_enqueue(q, m, self()) != 0) {
        ifp->if_ierrors++;
        ifp->if_iqdrops++;
        if (sppp_debugging(sp))
            log(LOG_DEBUG, "%s: protocol queue overflow\n", xname(sp));
    }
}

void drop(struct ifnet *ifp, struct mbuf *m)
{
    ifp->if_ierrors++;
    ifp->if_iqdrops++;
    m_freem(m);
}

// The TCP ports of an IPv4 packet whose headers are in its first buffer.
bool tcp_ports(const struct mbuf *m, uint16_t *sport, uint16_t *dport)
{
    // The caller must have checked that the first buffer holds IP_HDR_LEN bytes, as sppp_output
    // does, because the protocol and header length are read directly.
    const uint8_t *ip = mtod(m, const uint8_t *);
    if (iph_p(ip) != IPPROTO_TCP)
        return false;
    size_t hl = iph_hlen(ip);
    // IP options move the ports: a 24-byte header needs 28 contiguous bytes. A packet that falls
    // short is treated as having no ports.
    if (hl < IP_HDR_LEN || static_cast<size_t>(m->m_len) < hl + 4)
        return false;
    *sport = get_be16(ip, hl);
    *dport = get_be16(ip, hl + 2);
    return true;
}

// For each interface the idle limit is tested first, then whether a probe is due, then whether too
// many went unanswered, and last the probe is sent. Leaving a step with continue still gives the
// other interfaces their turn.
void keepalive(void *)
{
    uint32_t now = sppp_uptime();
    for (struct sppp *sp = spppq; sp != nullptr; sp = sp->pp_next) {
        struct ifnet *ifp = &sp->pp_if;
        // A limit of 0 turns the idle check off. It is tested once a pass, so a limit of 60
        // seconds closes the link between 60 and about 70 seconds after the last activity.
        if (sp->pp_idle_timeout != 0 && (ifp->if_flags & IFF_RUNNING) && sp->pp_phase == PHASE_NETWORK &&
            now - sp->pp_last_activity >= static_cast<uint32_t>(sp->pp_idle_timeout)) {
            if (sppp_debugging(sp))
                log(LOG_DEBUG, "%s: no activity for %lu seconds\n", xname(sp),
                    static_cast<unsigned long>(now - sp->pp_last_activity));
            cp_lcp.Close(sp);
            continue;
        }
        if (!(sp->pp_flags & PP_KEEPALIVE) || !(ifp->if_flags & IFF_RUNNING))
            continue;
        bool cisco = (sp->pp_flags & PP_CISCO) != 0;
        if (!cisco && sp->pp_phase < PHASE_AUTHENTICATE)
            continue;
        // Recent input makes an LCP echo needless; Cisco's keepalives are an exchange that both
        // ends keep up every period (the peer checks that ours echo its sequence), so they go
        // whatever arrived.
        if (!cisco && now - sp->pp_last_receive < static_cast<uint32_t>(sp->pp_max_noreceive)) {
            sp->pp_alivecnt = 0;
            continue;
        }
        // With the defaults of 3 probes and 15 seconds, and a peer silent from second 0, the pass
        // at 10 resets the count, those at 20, 30 and 40 send echoes and raise it to 3, and the
        // one at 50 gets here. Testing before the increment gives the last echo a full period to
        // be answered.
        if (sp->pp_alivecnt >= sp->pp_maxalive) {
            if_down(ifp);
            ppp_pktq_purge(&sp->pp_cpq);
            // Cisco mode goes on below and keeps sending although the interface is down, since it
            // is the peer's keepalive that lets cisco_input raise it again.
            if (!cisco) {
                log(LOG_INFO, "%s: LCP keepalive timed out, going to restart the connection\n", xname(sp));
                sp->pp_alivecnt = 0;
                cp_lcp.Close(sp);
                // The state is set to STOPPED here rather than left to whatever Close chose.
                // pp_tlf, if there is one, runs last and so finds that state in place.
                sppp_cp_change_state(&cp_lcp, sp, STATE_STOPPED);
                if (sp->pp_tlf != nullptr)
                    sp->pp_tlf(sp);
                continue;
            }
        }
        // The count stops at pp_maxalive, so a long Cisco outage holds it at the limit instead of
        // letting it climb.
        if (sp->pp_alivecnt < sp->pp_maxalive)
            sp->pp_alivecnt++;
        if (cisco) {
            // Sends our next sequence with the last one heard: after sending 7 and hearing 4, it
            // sends 8 and 4.
            sppp_cisco_send(sp, CISCO_KEEPALIVE_REQ, ++sp->pp_seq[IDX_LCP], sp->pp_rseq[IDX_LCP]);
        } else if (sp->pp_phase >= PHASE_AUTHENTICATE) {
            uint8_t data[4];
            put_be32(data, 0, sp->lcp.magic);
            // The identifier is one byte, so the low byte of the counter is used: sequence 256
            // goes out as 0.
            sp->lcp.echoid = static_cast<uint8_t>(++sp->pp_seq[IDX_LCP]);
            sppp_cp_send(sp, PPP_LCP, CP_ECHO_REQ, sp->lcp.echoid, sizeof data, data);
        }
    }
    // With the list empty there is nothing to time, and clearing the flag lets the next
    // sppp_attach start the timer again.
    if (spppq != nullptr)
        arm_keepalive();
    else
        keepalive_armed = false;
}

// Handles the reports that sppp_carrier queued. The mbuf has no payload: rcvif holds the interface
// and csum_data the direction, both read before it is freed.
void carrier_event(struct mbuf *m)
{
    // The cast requires pp_if to lie at the very start of struct sppp.
    auto *sp = reinterpret_cast<struct sppp *>(m->m_pkthdr.rcvif);
    int up = m->m_pkthdr.csum_data != 0;
    m_freem(m);
    // The interface may have been detached while the report waited, so sp is merely compared with
    // the list entries and not dereferenced until it is found there.
    for (struct sppp *s = spppq; s != nullptr; s = s->pp_next) {
        if (s != sp)
            continue;
        if (up)
            sp->pp_up(sp);
        else
            sp->pp_down(sp);
        return;
    }
}

// The authentication record's commands.
int set_auth(struct sppp *sp, struct spppauthcfg *cfg)
{
    // Works in two passes over four strings: the first finds and checks them inside the record,
    // the second replaces the stored ones.
    struct sppp_auth *my = &sp->myauth, *his = &sp->hisauth;
    // Every length is checked before anything stored changes: a refused record leaves the
    // configuration as it was.
    struct want {
        // Zero means the client supplies no such string. Another value just marks it as given,
        // since the bytes come from the inline part of the record.
        uint32_t presence_field;
        uint32_t length;
        // Serves both as the bit in the record's presence word and as the tag byte in front of the
        // string.
        uint32_t tag;
        // Stays null for a string not supplied, which the second loop skips.
        const uint8_t *text;
    } w[4] = {
        {cfg->hisname, cfg->hisname_length, SPPP_INLINE_HISNAME, nullptr},
        {cfg->hissecret, cfg->hissecret_length, SPPP_INLINE_HISSECRET, nullptr},
        {cfg->myname, cfg->myname_length, SPPP_INLINE_MYNAME, nullptr},
        {cfg->mysecret, cfg->mysecret_length, SPPP_INLINE_MYSECRET, nullptr},
    };
    for (want &x : w) {
        if (x.presence_field == 0 || x.length == 0)
            continue;
        // A length counts the terminating zero; what the wire carries is at most 255 bytes.
        if (x.length > AUTHNAMELEN_MAX + 1 || x.length >= static_cast<uint32_t>(mclbytes))
            return ENAMETOOLONG;
        size_t avail = 0;
        // avail runs to the end of the record, not of the entry, so comparing it with the length
        // keeps the later copy inside the record.
        x.text = zyxpppoegetp(cfg, x.tag, SPPP_AUTHCFG_SIZE, &avail);
        if (x.text == nullptr || avail < x.length)
            return EINVAL;
    }
    // The old strings go first, so one that the client leaves out is not carried over from the
    // previous setting.
    sppp_auth_free(my);
    sppp_auth_free(his);
    // The order must match w, his before mine, because the loop pairs them by index. A length of 6
    // for a five-letter name is stored as 5.
    char **dst[4] = {&his->name, &his->secret, &my->name, &my->secret};
    uint8_t *dlen[4] = {&his->name_len, &his->secret_len, &my->name_len, &my->secret_len};
    for (int i = 0; i < 4; i++) {
        if (w[i].text == nullptr)
            continue;
        // The last byte is the terminating zero whatever the client put there.
        if (int err = sppp_auth_set(dst[i], dlen[i], w[i].text, w[i].length - 1))
            return err;
    }
    my->flags = static_cast<uint16_t>(cfg->myauthflags);
    his->flags = static_cast<uint16_t>(cfg->hisauthflags);
    // SPPP_AUTHPROTO_NONE writes nothing and leaves proto as it stands after sppp_auth_free. Any
    // other value that is not PAP selects CHAP.
    if (cfg->myauth != SPPP_AUTHPROTO_NONE)
        my->proto = cfg->myauth == SPPP_AUTHPROTO_PAP ? PPP_PAP : PPP_CHAP;
    if (cfg->hisauth != SPPP_AUTHPROTO_NONE)
        his->proto = cfg->hisauth == SPPP_AUTHPROTO_PAP ? PPP_PAP : PPP_CHAP;
    sp->pp_auth_failures = 0;
    // The option makes LCP ask the peer to authenticate, so it follows his->proto and not
    // my->proto.
    if (his->proto != 0)
        sp->lcp.opts |= LCP_OPT_BIT_AUTH;
    else
        sp->lcp.opts &= ~LCP_OPT_BIT_AUTH;
    return 0;
}

uint32_t wire_proto(uint16_t proto)
{
    return proto == PPP_PAP ? SPPP_AUTHPROTO_PAP : proto == PPP_CHAP ? SPPP_AUTHPROTO_CHAP : SPPP_AUTHPROTO_NONE;
}

// One name for the get command: the length asked, the stored one, and the client's buffer.
int get_name(const char *name, uint8_t name_len, uint32_t *len, uint32_t where)
{
    // A client can call twice: a length of 0 returns the room needed, 6 for a five-letter name,
    // and the second call supplies a buffer of that size. With no stored name the answer is 0.
    if (*len == 0) {
        *len = name != nullptr ? static_cast<uint32_t>(name_len) + 1 : 0;
        return 0;
    }
    if (name == nullptr) {
        *len = 0;
        return 0;
    }
    // The room must cover the terminating zero. When the copy succeeds, *len keeps the client's
    // buffer size rather than the string's.
    if (*len < static_cast<uint32_t>(name_len) + 1)
        return ENAMETOOLONG;
    void *dst = client_addr(where);
    if (dst == nullptr)
        return EFAULT;
    // One byte past name_len is copied, so the stored string must have its terminating zero there.
    return copyout(name, dst, static_cast<size_t>(name_len) + 1);
}

// The two names follow get_name's convention separately, so one call can ask the size of one and
// fetch the other.
int get_auth(struct sppp *sp, struct spppauthcfg *cfg)
{
    cfg->myauthflags = sp->myauth.flags;
    cfg->hisauthflags = sp->hisauth.flags;
    std::memcpy(cfg->ifname, sp->pp_if.if_xname, sizeof cfg->ifname);
    cfg->myauth = wire_proto(sp->myauth.proto);
    cfg->hisauth = wire_proto(sp->hisauth.proto);
    if (int err = get_name(sp->myauth.name, sp->myauth.name_len, &cfg->myname_length, cfg->myname))
        return err;
    if (int err = get_name(sp->hisauth.name, sp->hisauth.name_len, &cfg->hisname_length, cfg->hisname))
        return err;
    // Secrets are never returned.
    cfg->mysecret_length = cfg->hissecret_length = 0;
    return 0;
}

int params(struct sppp *sp, unsigned long cmd, void *data)
{
    // Apart from the authentication record, the argument is a name of IFNAMSIZ bytes followed by
    // 32-bit words, so word 1 lies at IFNAMSIZ + 4. Going through memcpy avoids assuming
    // alignment.
    auto *p = static_cast<uint8_t *>(data) + IFNAMSIZ;
    auto put = [&](int i, uint32_t v) { std::memcpy(p + 4 * i, &v, 4); };
    auto get = [&](int i) {
        uint32_t v;
        std::memcpy(&v, p + 4 * i, 4);
        return v;
    };
    switch (static_cast<uint32_t>(cmd)) {
    case SPPPGETAUTHCFG:
        return get_auth(sp, static_cast<struct spppauthcfg *>(data));
    case SPPPSETAUTHCFG:
        return set_auth(sp, static_cast<struct spppauthcfg *>(data));
    case SPPPGETLCPCFG:
        put(0, static_cast<uint32_t>(sp->lcp.timeout));
        return 0;
    case SPPPSETLCPCFG: {
        int32_t t = static_cast<int32_t>(get(0));
        if (t <= 0)
            return EINVAL;   // a restart timer of no time would spin
        sp->lcp.timeout = t;
        return 0;
    }
    case SPPPGETSTATUS:
        put(0, static_cast<uint32_t>(sp->pp_phase));
        return 0;
    case SPPPGETSTATUSNCP:
        put(0, static_cast<uint32_t>(sp->pp_phase));
        put(1, static_cast<uint32_t>(sppp_ncp_check(sp)));
        return 0;
    case SPPPGETIDLETO:
        put(0, static_cast<uint32_t>(sp->pp_idle_timeout));
        return 0;
    case SPPPSETIDLETO:
        // Zero disables the limit; a new value takes effect at the next pass of keepalive().
        sp->pp_idle_timeout = static_cast<int32_t>(get(0));
        return 0;
    case SPPPGETAUTHFAILURES:
        put(0, static_cast<uint32_t>(sp->pp_auth_failures));
        put(1, static_cast<uint32_t>(sp->pp_max_auth_fail));
        return 0;
    case SPPPSETAUTHFAILURE:
        sp->pp_max_auth_fail = static_cast<int32_t>(get(0));
        // Changing the limit also forgets the failures counted so far.
        sp->pp_auth_failures = 0;
        return 0;
    case SPPPSETDNSOPTS:
        // Keeps the low two bits, so 7 is stored as 3.
        sp->query_dns = static_cast<int>(get(0) & 3);
        return 0;
    case SPPPGETDNSOPTS:
        put(0, static_cast<uint32_t>(sp->query_dns));
        return 0;
    case SPPPGETDNSADDRS:
        put(0, sp->dns_addrs[0]);
        put(1, sp->dns_addrs[1]);
        return 0;
    case SPPPSETKEEPALIVE:
        // Word 0 is how many unanswered probes keepalive() tolerates, word 1 the seconds of
        // silence before it sends LCP echoes.
        sp->pp_maxalive = get(0);
        sp->pp_max_noreceive = static_cast<int32_t>(get(1));
        return 0;
    case SPPPGETKEEPALIVE:
        put(0, sp->pp_maxalive);
        put(1, static_cast<uint32_t>(sp->pp_max_noreceive));
        return 0;
    default:
        return EINVAL;
    }
}

// sppp_ioctl asks this before calling params(), which does no authorisation itself. A new setter
// has to be added here to require the SETPRIV right.
bool is_set_command(uint32_t c)
{
    return c == SPPPSETAUTHCFG || c == SPPPSETLCPCFG || c == SPPPSETIDLETO || c == SPPPSETAUTHFAILURE ||
           c == SPPPSETDNSOPTS || c == SPPPSETKEEPALIVE;
}

// Getters not named here, such as those for status and DNS, are answered without an authorisation
// check, so one that exposes authentication settings belongs in this list.
bool is_private_get(uint32_t c) { return c == SPPPGETAUTHCFG || c == SPPPGETLCPCFG || c == SPPPGETAUTHFAILURES; }

}  // namespace

extern "C" {

// Gives whole seconds: 3,700,000,000 nanoseconds become 3. The activity and receive stamps use
// this same clock, which is what lets keepalive() subtract them.
uint32_t sppp_uptime(void) { return static_cast<uint32_t>(currtime_vyo(0) / 1000000000ull); }

void spppattach(int)
{
    // Must run before reports from other threads can be delivered, as sppp_carrier discards them
    // until the flag below is set. The keepalive timer is left to the first sppp_attach.
    callout_init(&keepalive_ch);
    intrq_init(&carrier_q, carrier_event, 64);
    carrier_q_ready = true;
}

int sppp_count(void)
{
    int n = 0;
    for (struct sppp *sp = spppq; sp != nullptr; sp = sp->pp_next)
        n++;
    return n;
}

// Links the interface in and sets the values from which negotiation starts, but opens nothing:
// that is left to SIOCSIFFLAGS or, in AUTO mode, to sppp_output.
void sppp_attach(struct ifnet *ifp)
{
    struct sppp *sp = sppp_of(ifp);
    if (!keepalive_armed) {
        callout_init(&keepalive_ch);
        arm_keepalive();
    }
    sp->pp_next = spppq;
    spppq = sp;
    ifp->if_type = IFT_PPP;
    ifp->if_output = sppp_output;
    ppp_pktq_init(&sp->pp_fastq, kFastQueueMax);
    ppp_pktq_init(&sp->pp_cpq, kControlQueueMax);
    sp->pp_alivecnt = sp->pp_loopcnt = 0;
    sp->pp_maxalive = 3;
    sp->pp_max_noreceive = 15;
    sp->pp_idle_timeout = 0;
    std::memset(sp->pp_seq, 0, sizeof sp->pp_seq);
    std::memset(sp->pp_rseq, 0, sizeof sp->pp_rseq);
    sp->pp_auth_failures = 0;
    sp->pp_max_auth_fail = 5;
    sp->pp_phase = PHASE_DEAD;
    // sppp_carrier calls through these two pointers. A lower layer that wants handlers of its own
    // must set them after this call, which overwrites them.
    sp->pp_up = cp_lcp.Up;
    sp->pp_down = cp_lcp.Down;
    if_alloc_sadl(ifp);
    std::memset(&sp->myauth, 0, sizeof sp->myauth);
    std::memset(&sp->hisauth, 0, sizeof sp->hisauth);
    sp->pp_auth_wait = 0;
    sppp_lcp_defaults(sp);
    sp->ipcp.opts = sp->ipcp.flags = 0;
    sp->ipv6cp.opts = sp->ipv6cp.flags = 0;
    sp->state[IDX_IPCP] = sp->state[IDX_IPV6CP] = STATE_INITIAL;
    sp->state[IDX_PAP] = sp->state[IDX_CHAP] = STATE_CLOSED;
    for (int i = 0; i < IDX_COUNT; i++) {
        // Timers are initialised even for protocols that may not run, because sppp_detach stops
        // them without asking.
        callout_init(&sp->ch[i]);
        sp->fail_counter[i] = 0;
    }
    callout_init(&sp->pap_my_to_ch);
}

// Unlinks first, so that neither keepalive() nor a queued carrier report can find sp, then stops
// its timers, and last frees the credentials and queued packets. sp itself is not freed here.
void sppp_detach(struct ifnet *ifp)
{
    struct sppp *sp = sppp_of(ifp);
    // q points at the link itself, so removing the first entry needs no special case.
    for (struct sppp **q = &spppq; *q != nullptr; q = &(*q)->pp_next)
        if (*q == sp) {
            *q = sp->pp_next;
            break;
        }
    if (spppq == nullptr && keepalive_armed) {
        callout_stop(&keepalive_ch);
        keepalive_armed = false;
    }
    for (int i = 0; i < IDX_COUNT; i++)
        callout_stop(&sp->ch[i]);
    callout_stop(&sp->pap_my_to_ch);
    sppp_auth_free(&sp->myauth);
    sppp_auth_free(&sp->hisauth);
    ppp_pktq_purge(&sp->pp_cpq);
    ppp_pktq_purge(&sp->pp_fastq);
}

// In the stack context the handler runs at once; another thread posts a message for carrier_event
// instead. Such a report is lost without notice if the queue is not ready or no mbuf is free.
void sppp_carrier(struct sppp *sp, int up)
{
    if (wtp_in_stack(self())) {
        if (up)
            sp->pp_up(sp);
        else
            sp->pp_down(sp);
        return;
    }
    if (!carrier_q_ready)
        return;
    struct mbuf *m = m_gethdr(M_DONTWAIT, MT_DATA);
    if (m == nullptr)
        return;
    m->m_len = m->m_pkthdr.len = 0;
    m->m_pkthdr.rcvif = &sp->pp_if;
    m->m_pkthdr.csum_data = up ? 1 : 0;
    (void)intrq_enqueue(&carrier_q, m, self());
}

// Takes over m, which the caller must not touch again. The first half strips the framing, so the
// switch on protocol sees a packet that begins at its payload.
void sppp_input(struct ifnet *ifp, struct mbuf *m)
{
    struct sppp *sp = sppp_of(ifp);
    bool debug = sppp_debugging(sp);
    if (ifp->if_flags & IFF_UP) {
        // Counted before the header is trimmed, so the link header is included.
        ifp->if_ibytes += static_cast<uint64_t>(m->m_pkthdr.len) + sp->pp_framebytes;
        sp->pp_last_receive = sppp_uptime();
    }
    // At least 5 bytes remain after this test, enough for the 4-byte header or the 2-byte protocol
    // to be copied without a further check.
    if (m->m_pkthdr.len <= 4) {
        if (debug)
            log(LOG_DEBUG, "%s: input packet is too small, %d bytes\n", xname(sp), m->m_pkthdr.len);
        drop(ifp, m);
        return;
    }
    uint16_t protocol;
    if (sp->pp_flags & PP_NOFRAMING) {
        uint8_t two[2];
        m_copydata(m, 0, 2, two);
        protocol = get_be16(two, 0);
        m_adj(m, 2);
    } else {
        uint8_t h[PPP_HDRLEN];
        m_copydata(m, 0, PPP_HDRLEN, h);
        m_adj(m, PPP_HDRLEN);
        uint8_t address = ppph_address(h), control = ppph_control(h);
        protocol = ppph_protocol(h);
        // The address byte tells the two framings apart. A frame of the kind the interface is not
        // set for is dropped rather than interpreted.
        if (address == PPP_ALLSTATIONS && control == PPP_UI) {
            if (sp->pp_flags & PP_CISCO) {
                if (debug)
                    log(LOG_DEBUG, "%s: PPP packet in Cisco mode <addr=0x%x ctrl=0x%x proto=0x%x>\n", xname(sp),
                        address, control, protocol);
                drop(ifp, m);
                return;
            }
        } else if (address == CISCO_MULTICAST || address == CISCO_UNICAST) {
            if (!(sp->pp_flags & PP_CISCO)) {
                if (debug)
                    log(LOG_DEBUG, "%s: Cisco packet in PPP mode <addr=0x%x ctrl=0x%x proto=0x%x>\n", xname(sp),
                        address, control, protocol);
                drop(ifp, m);
                return;
            }
            switch (protocol) {
            case CISCO_KEEPALIVE:
                cisco_input(sp, m);
                m_freem(m);
                return;
            case ETHERTYPE_IPV4:
                // IP traffic counts as activity for the idle limit. Keepalives do not, or they
                // would hold an unused link open.
                sp->pp_last_activity = sppp_uptime();
                queue_input(sp, &ipintrq, m);
                return;
            case ETHERTYPE_IPV6_:
                sp->pp_last_activity = sppp_uptime();
                queue_input(sp, &ip6intrq, m);
                return;
            default:
                ifp->if_noproto++;
                if (debug)
                    log(LOG_DEBUG, "%s: invalid input packet <addr=0x%x ctrl=0x%x proto=0x%x>\n", xname(sp),
                        address, control, protocol);
                drop(ifp, m);
                return;
            }
        } else {
            if (debug)
                log(LOG_DEBUG, "%s: invalid input packet <addr=0x%x ctrl=0x%x proto=0x%x>\n", xname(sp), address,
                    control, protocol);
            drop(ifp, m);
            return;
        }
    }
    switch (protocol) {
    case PPP_LCP:
        // sppp_cp_input takes the packet over, whereas the PAP and CHAP handlers below leave the
        // freeing to this function.
        sppp_cp_input(&cp_lcp, sp, m);
        return;
    case PPP_PAP:
        if (sp->pp_phase >= PHASE_AUTHENTICATE)
            sppp_pap_input(sp, m);
        m_freem(m);
        return;
    case PPP_CHAP:
        if (sp->pp_phase >= PHASE_AUTHENTICATE)
            sppp_chap_input(sp, m);
        m_freem(m);
        return;
    case PPP_IPCP:
        // RFC 1661 has such packets discarded silently before the network phase, so no error is
        // counted.
        if (sp->pp_phase == PHASE_NETWORK) {
            sppp_cp_input(&cp_ipcp, sp, m);
            return;
        }
        m_freem(m);
        return;
    case PPP_IPV6CP:
        if (sp->pp_phase == PHASE_NETWORK) {
            sppp_cp_input(&cp_ipv6cp, sp, m);
            return;
        }
        m_freem(m);
        return;
    case PPP_IP:
        // Being in the network phase is not enough, since IPv6CP may be the one that opened. Early
        // data is counted as dropped.
        if (sp->state[IDX_IPCP] == STATE_OPENED) {
            sp->pp_last_activity = sppp_uptime();
            queue_input(sp, &ipintrq, m);
            return;
        }
        drop(ifp, m);
        return;
    case PPP_IPV6:
        if (sp->state[IDX_IPV6CP] == STATE_OPENED) {
            sp->pp_last_activity = sppp_uptime();
            queue_input(sp, &ip6intrq, m);
            return;
        }
        drop(ifp, m);
        return;
    default:
        if (sp->state[IDX_LCP] == STATE_OPENED) {
            // RFC 1661: the rejected protocol, then the packet after its header.
            uint8_t buf[200];
            put_be16(buf, 0, protocol);
            // The copy is cut to what fits after the 2-byte protocol: a 1,000-byte packet
            // contributes 198 bytes, 200 in total.
            size_t n = static_cast<size_t>(m->m_pkthdr.len);
            if (n > sizeof buf - 2)
                n = sizeof buf - 2;
            m_copydata(m, 0, static_cast<int>(n), buf + 2);
            sppp_cp_send(sp, PPP_LCP, CP_PROTO_REJ, static_cast<uint8_t>(++sp->pp_seq[IDX_LCP]), n + 2, buf);
        }
        if (debug)
            log(LOG_DEBUG, "%s: invalid input protocol <proto=0x%x>\n", xname(sp), protocol);
        ifp->if_noproto++;
        drop(ifp, m);
        return;
    }
}

// Classification and the choice of queue read the network header, so they come before the link
// header is put in front of it. The caller must not use m afterwards, whatever is returned.
int sppp_output(struct ifnet *ifp, struct mbuf *m, const struct sockaddr *dst, struct rtentry *)
{
    struct sppp *sp = sppp_of(ifp);
    // Stamped ahead of the checks, so even a packet refused below postpones the idle close.
    sp->pp_last_activity = sppp_uptime();
    if (!(ifp->if_flags & IFF_UP) || !(ifp->if_flags & (IFF_RUNNING | IFF_AUTO))) {
        m_freem(m);
        return ENETDOWN;
    }
    if ((ifp->if_flags & (IFF_AUTO | IFF_RUNNING)) == IFF_AUTO) {
        // Dial on demand.
        ifp->if_flags |= IFF_RUNNING;
        // IFF_RUNNING is already set, so later packets do not open LCP again. This packet goes on
        // to a queue, where sppp_dequeue holds it until a network protocol is up.
        cp_lcp.Open(sp);
    }
    struct altq_pktattr pktattr = {};
    if (ifq_wants_attributes(&ifp->if_snd))
        ifq_classify(&ifp->if_snd, m, dst->sa_family, &pktattr);
    struct ppp_pktq *fast = nullptr;
    if (dst->sa_family == AF_INET && m->m_len >= IP_HDR_LEN) {
        const uint8_t *ip = mtod(m, const uint8_t *);
        if (iph_src(ip) == 0) {
            // Not configured yet: a TCP connection hears of it, anything else is dropped.
            bool tcp = iph_p(ip) == IPPROTO_TCP;
            m_freem(m);
            return tcp ? EADDRNOTAVAIL : 0;
        }
        uint16_t sport = 0, dport = 0;
        // When the fast queue is full, an interactive packet takes the ordinary queue instead of
        // being lost.
        if (!ppp_pktq_full(&sp->pp_fastq) &&
            ((iph_tos(ip) & IPTOS_LOWDELAY) || (tcp_ports(m, &sport, &dport) && (interactive(sport) || interactive(dport)))))
            fast = &sp->pp_fastq;
    }
    uint16_t proto;
    bool cisco = (sp->pp_flags & PP_CISCO) != 0;
    switch (dst->sa_family) {
    case AF_INET:
        proto = cisco ? ETHERTYPE_IPV4 : PPP_IP;
        break;
    case AF_INET6:
        proto = cisco ? ETHERTYPE_IPV6_ : PPP_IPV6;
        break;
    default:
        m_freem(m);
        ifp->if_oerrors++;
        return EAFNOSUPPORT;
    }
    size_t hl = (sp->pp_flags & PP_NOFRAMING) ? 2 : PPP_HDRLEN;
    // m_prepend frees the packet when it fails, so the error path has nothing to free.
    m = m_prepend(m, static_cast<int>(hl), M_DONTWAIT);
    if (m == nullptr) {
        if (sppp_debugging(sp))
            log(LOG_DEBUG, "%s: no memory for transmit header\n", xname(sp));
        ifp->if_oerrors++;
        return ENOBUFS;
    }
    m->m_pkthdr.len += static_cast<int32_t>(hl);   // m_prepend leaves the packet length to us
    uint8_t *h = mtod(m, uint8_t *);
    if (hl == 2) {
        put_be16(h, 0, proto);
    } else {
        h[0] = cisco ? CISCO_UNICAST : PPP_ALLSTATIONS;
        h[1] = cisco ? 0 : PPP_UI;
        put_be16(h, 2, proto);
    }
    // Read now because a queued packet may be sent and freed before the byte count below.
    uint32_t len = static_cast<uint32_t>(m->m_pkthdr.len);
    struct work_thread *wtp = self();
    if_snd_enter(ifp, wtp);
    int error;
    if (fast != nullptr) {
        // The queue may have filled since the earlier test, which ran before if_snd_enter. A
        // refused packet stays ours to free.
        error = ppp_pktq_put(fast, m);
        if (error != 0)
            m_freem(m);
    } else {
        error = ifq_enqueue2(ifp, nullptr, m, &pktattr);
    }
    // The section ends before output is started, since sppp_dequeue enters it itself.
    if_snd_leave(ifp, wtp);
    if (error != 0) {
        ifp->if_oerrors++;
        return error;
    }
    sppp_start_output(sp);
    ifp->if_obytes += len + sp->pp_framebytes;
    return 0;
}

// Control packets go first and unconditionally, because negotiation has to finish before data may
// flow. Null can mean that data is being held back, not that the queues are empty.
struct mbuf *sppp_dequeue(struct ifnet *ifp)
{
    struct sppp *sp = sppp_of(ifp);
    struct work_thread *wtp = self();
    if_snd_enter(ifp, wtp);
    struct mbuf *m = ppp_pktq_get(&sp->pp_cpq);
    // Data waits until a network protocol is up (in Cisco mode there is none to wait for).
    if (m == nullptr && (sppp_ncp_check(sp) || (sp->pp_flags & PP_CISCO))) {
        m = ppp_pktq_get(&sp->pp_fastq);
        if (m == nullptr)
            m = if_snd_dequeue(ifp);
    }
    if_snd_leave(ifp, wtp);
    return m;
}

// Counts data that sppp_dequeue is still holding back, so an answer of not empty does not promise
// that a dequeue yields a packet.
int sppp_isempty(struct ifnet *ifp)
{
    struct sppp *sp = sppp_of(ifp);
    struct work_thread *wtp = self();
    if_snd_enter(ifp, wtp);
    int empty = sp->pp_cpq.len == 0 && sp->pp_fastq.len == 0 && ifp->if_snd.ifq_len == 0;
    if_snd_leave(ifp, wtp);
    return empty;
}

void sppp_flush(struct ifnet *ifp)
{
    struct sppp *sp = sppp_of(ifp);
    struct work_thread *wtp = self();
    if_snd_enter(ifp, wtp);
    ifq_purge(&ifp->if_snd);
    ppp_pktq_purge(&sp->pp_fastq);
    ppp_pktq_purge(&sp->pp_cpq);
    if_snd_leave(ifp, wtp);
}

// Lays out 22 bytes: the 4-byte header, type at 4, par1 at 8, par2 at 12, a fixed value at 16, and
// the uptime in milliseconds split over 18 and 20.
void sppp_cisco_send(struct sppp *sp, uint32_t type, uint32_t par1, uint32_t par2)
{
    struct mbuf *m = m_gethdr(M_DONTWAIT, MT_DATA);
    if (m == nullptr)
        return;
    uint8_t *p = mtod(m, uint8_t *);
    p[0] = CISCO_MULTICAST;
    p[1] = 0;
    put_be16(p, 2, CISCO_KEEPALIVE);
    // At 70 seconds this is 70000, or 0x11170, sent as 0x0001 and 0x1170. It wraps after about
    // 49.7 days, which cisco_input does not mind, as it just logs the time.
    uint32_t t = sppp_uptime() * 1000u;
    put_be32(p, 4, type);
    put_be32(p, 8, par1);
    put_be32(p, 12, par2);
    put_be16(p, 16, 0xffff);
    put_be16(p, 18, static_cast<uint16_t>(t >> 16));
    put_be16(p, 20, static_cast<uint16_t>(t));
    m->m_len = m->m_pkthdr.len = 4 + kCiscoPacketLen;
    m->m_pkthdr.rcvif = nullptr;
    if (sppp_debugging(sp))
        log(LOG_DEBUG, "%s: cisco output: <0x%x 0x%x 0x%x 0x%x 0x%x-0x%x>\n", xname(sp), type, par1, par2, 0xffff,
            t >> 16, t & 0xffff);
    (void)sppp_queue_control(sp, m, sp->pp_framebytes);
}

int sppp_ioctl(struct ifnet *ifp, unsigned long cmd, void *data)
{
    struct sppp *sp = sppp_of(ifp);
    auto *ifr = static_cast<struct ifreq *>(data);
    uint32_t c = static_cast<uint32_t>(cmd);
    switch (c) {
    case SIOCSIFADDR:
    case SIOCSIFDSTADDR:
    case SIOCAIFADDR:
    case SIOCADDMULTI:
    case SIOCDELMULTI:
        return 0;
    case SIOCSIFFLAGS: {
        // The flags already hold the wanted IFF_UP, and IFF_RUNNING tells what is in effect, so a
        // difference between them marks a change. If they agree, LCP is neither opened nor closed.
        int going_up = (ifp->if_flags & IFF_UP) && !(ifp->if_flags & IFF_RUNNING);
        int going_down = !(ifp->if_flags & IFF_UP) && (ifp->if_flags & IFF_RUNNING);
        if ((ifp->if_flags & (IFF_PASSIVE | IFF_AUTO)) == (IFF_PASSIVE | IFF_AUTO))
            ifp->if_flags &= ~IFF_AUTO;
        // Closing on the way up too means that the Open below does not start on top of an earlier
        // session.
        if (going_up || going_down)
            cp_lcp.Close(sp);
        // PASSIVE and AUTO interfaces do not get IFF_RUNNING here; for AUTO, sppp_output sets it.
        // Cisco mode has no LCP to open, so the flag alone lets keepalive() start probing if
        // PP_KEEPALIVE is set.
        if (going_up && !(ifp->if_flags & (IFF_PASSIVE | IFF_AUTO))) {
            ifp->if_flags |= IFF_RUNNING;
            if (!(sp->pp_flags & PP_CISCO))
                cp_lcp.Open(sp);
        } else if (going_down) {
            sppp_flush(ifp);
            ifp->if_flags &= ~IFF_RUNNING;
        }
        return 0;
    }
    case SIOCSIFMTU: {
        if (int err = authorize(ifp, KAUTH_REQ_NETWORK_INTERFACE_SETPRIV, cmd))
            return err;
        int mtu = ifr->ifr_mtu;
        // The upper bound is what the peer accepts: with their_mru at 1492, an MTU of 1500 is
        // refused.
        if (mtu < 128 || mtu > sp->lcp.their_mru)
            return EINVAL;
        ifp->if_mtu = static_cast<uint64_t>(mtu);
        return 0;
    }
    case SIOCGIFMTU:
        ifr->ifr_mtu = static_cast<int32_t>(ifp->if_mtu);
        return 0;
    case SPPPGETAUTHCFG:
    case SPPPSETAUTHCFG:
    case SPPPGETLCPCFG:
    case SPPPSETLCPCFG:
    case SPPPGETSTATUS:
    case SPPPGETSTATUSNCP:
    case SPPPGETIDLETO:
    case SPPPSETIDLETO:
    case SPPPGETAUTHFAILURES:
    case SPPPSETAUTHFAILURE:
    case SPPPSETDNSOPTS:
    case SPPPGETDNSOPTS:
    case SPPPGETDNSADDRS:
    case SPPPSETKEEPALIVE:
    case SPPPGETKEEPALIVE:
        // A command added to params() needs a case label above as well, or it ends in ENOTTY.
        if (is_set_command(c)) {
            if (int err = authorize(ifp, KAUTH_REQ_NETWORK_INTERFACE_SETPRIV, cmd))
                return err;
        } else if (is_private_get(c)) {
            if (int err = authorize(ifp, KAUTH_REQ_NETWORK_INTERFACE_GETPRIV, cmd))
                return err;
        }
        return params(sp, cmd, data);
    default:
        return ENOTTY;
    }
}

// Finds one inline string by walking the entries in fixed order, skipping those whose presence bit
// is clear. With my name (length 6) and his name present, the first tag is at SPPP_AUTHCFG_INLINE,
// the second 7 bytes on, and his string 8 bytes on. Null means absent or malformed, and *avail is
// then not written.
const uint8_t *zyxpppoegetp(const struct spppauthcfg *cfg, uint32_t tag, size_t len, size_t *avail)
{
    static const uint32_t order[4] = {SPPP_INLINE_MYNAME, SPPP_INLINE_MYSECRET, SPPP_INLINE_HISNAME,
                                      SPPP_INLINE_HISSECRET};
    const uint32_t lens[4] = {cfg->myname_length, cfg->mysecret_length, cfg->hisname_length, cfg->hissecret_length};
    const auto *base = reinterpret_cast<const uint8_t *>(cfg);
    size_t end = len < SPPP_AUTHCFG_SIZE ? len : SPPP_AUTHCFG_SIZE;
    uint32_t presence = cfg->presence;
    size_t off = SPPP_AUTHCFG_INLINE;
    for (int i = 0; i < 4; i++) {
        if (!(presence & order[i]))
            continue;
        // Each entry is its tag byte and its string, all within the record.
        if (off >= end || base[off] != order[i])
            return nullptr;
        if (order[i] == tag) {
            *avail = end - off - 1;
            return base + off + 1;
        }
        // off is below end here, so the subtraction cannot wrap, whereas adding a client's 32-bit
        // length first might. A length that exactly fills the record is allowed and leaves off
        // equal to end, which the check at the next present entry refuses.
        if (lens[i] > end - off - 1)
            return nullptr;
        off += 1 + lens[i];
    }
    return nullptr;
}

}  // extern "C"
