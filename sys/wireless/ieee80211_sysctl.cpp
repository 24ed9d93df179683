// The layer's ties to the rest of the manager: its one-time start-up, the net.link.ieee80211
// sysctl subtree (global and per instance, with the listing of every known station), the
// routing-socket events supplicants and authenticators watch, module requests, random bytes.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "sys/kern/arc4random.h"
#include "sys/kern/printf.h"
#include "sys/kern/run_once.h"
#include "sys/netif/if_ether.h"
#include "sys/route/rtsock.h"
#include "sys/sysctl/sysctl.h"
#include "sys/sysctl/sysctl_kern.h"
#include "sys/wireless/ieee80211_var.h"

extern "C" {
// Backs the global debug node that sysctl_ieee80211 creates, so a write to that node changes this
// variable directly, with no handler in between.
int ieee80211_debug;
}

namespace {

int ieee80211_node_num;   // the number of net.link.ieee80211

// One past the last byte that node_record writes, rec[107]. Moving or adding a field there means
// changing this length too, and readers in user space see the new layout.
constexpr size_t kNodeRecordLen = 108;

// Run through _run_once from ieee80211_init, so the three ciphers and the external authenticator
// are registered a single time however many callers ask for start-up.
int init0()
{
    ccmp_register();
    tkip_register();
    wep_register();
    ieee80211_external_auth_setup();
    return 0;
}

const char kTopDesc[] = "IEEE 802.11 WLAN statistics and controls";

// net, net.link and net.link.ieee80211, made once (by the sysctl start-up) and found after.
int treetop(struct sysctllog **log, const struct sysctlnode **top)
{
    // The results of creating "net" and "link" are not checked. If either is absent, creating the
    // child below them fails and that error is the one returned.
    sysctl_createv(log, 0, nullptr, nullptr, CTLFLAG_PERMANENT, CTLTYPE_NODE, "net", nullptr, nullptr, 0, nullptr, 0,
                   CTL_NET, CTL_EOL);
    sysctl_createv(log, 0, nullptr, nullptr, CTLFLAG_PERMANENT, CTLTYPE_NODE, "link", nullptr, nullptr, 0, nullptr, 0,
                   CTL_NET, AF_LINK, CTL_EOL);
    // While ieee80211_node_num is zero the kernel is asked to choose a number with CTL_CREATE.
    // Later calls pass the remembered number, so they reach the same node instead of asking for
    // another one.
    int err = sysctl_createv(log, 0, nullptr, top, CTLFLAG_PERMANENT, CTLTYPE_NODE, "ieee80211", kTopDesc, nullptr, 0,
                             nullptr, 0, CTL_NET, AF_LINK, ieee80211_node_num != 0 ? ieee80211_node_num : CTL_CREATE,
                             CTL_EOL);
    if (err == 0 && *top != nullptr)
        ieee80211_node_num = (*top)->sysctl_num;
    return err;
}

// The inactivity settings: seconds outside, 15-second units inside.
int sysctl_inact(SYSCTLFN_ARGS)
{
    // The lookup works on a copy of the node whose data points at the local seconds value, so the
    // stored field is neither shown nor overwritten in raw units. With 2 stored, a reader sees 30.
    // Writing 50 stores 50 / 15 = 3, which then reads back as 45, because the division drops the
    // remainder.
    int *stored = static_cast<int *>(rnode->sysctl_data);
    int seconds = *stored * IEEE80211_INACT_WAIT;
    struct sysctlnode node = *rnode;
    node.sysctl_data = &seconds;
    int err = sysctl_lookup(SYSCTLFN_CALL(&node));
    // A null newp means a plain read, which must leave the stored value alone.
    if (err != 0 || newp == nullptr)
        return err;
    *stored = seconds / IEEE80211_INACT_WAIT;
    return 0;
}

// Fills offsets 20 to 25 of a node record. For the "any" channel or a null one it writes nothing,
// so those bytes keep the zeros node_record put there.
void put_chan(uint8_t *rec, struct ieee80211com *ic, const struct ieee80211_channel *c)
{
    if (c == IEEE80211_CHAN_ANYC || c == nullptr)
        return;
    put_le16(rec, 20, c->ic_freq);
    put_le16(rec, 22, c->ic_flags);
    put_le16(rec, 24, static_cast<uint16_t>(ieee80211_chan2ieee(ic, c)));
}

// Lays a node out at fixed offsets, with integers in little-endian order through the put_le
// helpers, so the result does not depend on struct padding. The caller passes a whole
// kNodeRecordLen buffer even when it will copy out less.
void node_record(struct ieee80211com *ic, const struct ieee80211_node *ni, uint32_t flags, uint8_t rec[kNodeRecordLen])
{
    // The buffer arrives uninitialised from the caller's stack. Clearing it keeps stale stack
    // bytes out of the gaps, such as the unused tail of the network name, before the record goes
    // to user space.
    std::memset(rec, 0, kNodeRecordLen);
    put_le16(rec, 0, ic->ic_ifp->if_index);
    std::memcpy(rec + 2, ni->ni_macaddr, 6);
    std::memcpy(rec + 8, ni->ni_bssid, 6);
    put_le16(rec, 14, ni->ni_capinfo);
    put_le32(rec, 16, flags);
    put_chan(rec, ic, ni->ni_chan);
    rec[26] = ic->ic_node_getrssi(ni);
    rec[27] = ni->ni_esslen;
    // The name has room from offset 28 up to the ERP byte at 61, so ni_esslen must not exceed 33.
    std::memcpy(rec + 28, ni->ni_essid, ni->ni_esslen);
    rec[61] = ni->ni_erp;
    put_le16(rec, 62, ni->ni_associd);
    // Converted to seconds like the inactivity settings: a count of 4 is reported as 60.
    put_le32(rec, 64, static_cast<uint32_t>(ni->ni_inact * IEEE80211_INACT_WAIT));
    put_le32(rec, 68, ni->ni_rstamp);
    // Sixteen raw bytes of the rate set, ending just before offset 88. Its in-memory layout is
    // therefore part of what readers see.
    std::memcpy(rec + 72, &ni->ni_rates, 16);
    put_le16(rec, 88, static_cast<uint16_t>(ni->ni_txrate));
    put_le16(rec, 90, ni->ni_intval);
    std::memcpy(rec + 92, ni->ni_tstamp, 8);
    put_le16(rec, 100, ni->ni_txseqs[0]);
    put_le16(rec, 102, ni->ni_rxseqs[0]);
    put_le16(rec, 104, ni->ni_fhdwell);
    rec[106] = ni->ni_fhindex;
    rec[107] = static_cast<uint8_t>(ni->ni_fails);
}

// Running state of one listing request, carried across all matching interfaces: where the next
// record goes, how much room and how many records remain, and the first copy error.
struct listing {
    struct lwp *l;
    uint8_t *dp;        /* the caller's buffer, or null */
    size_t left;
    size_t recsize;
    // Records still allowed. INT_MAX stands for no limit and is never counted down.
    int count;
    size_t total;
    int err;
    void add(struct ieee80211com *ic, const struct ieee80211_node *ni, uint32_t flags)
    {
        // Counted before the checks, so the total covers every node even when the buffer is null,
        // full or at its record limit.
        total += recsize;
        if (err != 0 || dp == nullptr || count <= 0 || left < recsize)
            return;
        uint8_t rec[kNodeRecordLen];
        node_record(ic, ni, flags, rec);
        // The caller chooses the record size. With 64 it gets the first 64 bytes of each record.
        // With 128 it gets 108 bytes and the last 20 of each slot are left untouched, since dp
        // still moves by 128.
        size_t n = recsize < kNodeRecordLen ? recsize : kNodeRecordLen;
        err = sysctl_copyout(l, rec, dp, n);
        dp += recsize;
        left -= recsize;
        if (count != INT_MAX)
            count--;
    }
};

// Walks the station and scan tables of each selected interface and feeds every node to
// listing::add. The six name components include an interface index at 0, where zero selects all
// interfaces, the record size at 4, which must be positive, and the record limit at 5.
int sysctl_nodes(SYSCTLFN_ARGS)
{
    if (namelen == 1 && name[0] == CTL_QUERY)
        return sysctl_query(SYSCTLFN_CALL(rnode));
    if (namelen != 6 || name[4] <= 0 || name[5] < 0)
        return EINVAL;
    int ifindex = name[0];
    listing ls{l, static_cast<uint8_t *>(oldp), oldp != nullptr ? *oldlenp : 0, static_cast<size_t>(name[4]),
               name[5], 0, 0};
    int interfaces = 0;
    for (struct ieee80211com *ic = ieee80211com_head; ic != nullptr; ic = ic->ic_all_next) {
        if (ifindex != 0 && ic->ic_ifp->if_index != ifindex)
            continue;
        interfaces++;
        // Tracks whether the current BSS node turned up in either table. If it did not, it is
        // added on its own after the loops with only the BSS flag.
        bool bss_listed = false;
        struct ieee80211_node *ni;
        IEEE80211_NODE_FOREACH(ni, &ic->ic_sta)
        {
            bool bss = ni == ic->ic_bss;
            bss_listed = bss_listed || bss;
            // Flag bits in the record: 0x1 marks the current BSS node, 0x2 a node from the station
            // table and 0x4 one from the scan table. A BSS node in the station table thus carries
            // 0x3.
            ls.add(ic, ni, 0x2 | (bss ? 0x1 : 0));
        }
        IEEE80211_NODE_FOREACH(ni, &ic->ic_scan)
        {
            bool bss = ni == ic->ic_bss;
            bss_listed = bss_listed || bss;
            ls.add(ic, ni, 0x4 | (bss ? 0x1 : 0));
        }
        if (!bss_listed && ic->ic_bss != nullptr)
            ls.add(ic, ic->ic_bss, 0x1);
    }
    // A failed copy returns before *oldlenp is updated. A size query with no buffer gets room for
    // five extra records per interface, as nodes may appear before the real read: 3 nodes on one
    // interface at 108 bytes report 324 + 540 = 864.
    if (ls.err != 0)
        return ls.err;
    *oldlenp = oldp != nullptr ? ls.total : ls.total + 5u * ls.recsize * static_cast<size_t>(interfaces);
    return 0;
}

void rtmsg(struct ieee80211com *ic, int type, const void *data, size_t len)
{
    rt_ieee80211msg(ic->ic_ifp, type, data, len);
}

}  // namespace

extern "C" {

void ieee80211_init(void)
{
    static int once;
    _run_once(&once, init0);
}

// Each step runs only if the one before succeeded, because both children hang off the top node
// that treetop fills in.
void sysctl_ieee80211(struct sysctllog **log)
{
    const struct sysctlnode *top = nullptr;
    int rc = treetop(log, &top);
    if (rc == 0)
        rc = sysctl_createv(log, 0, &top, nullptr, CTLFLAG_PERMANENT, CTLTYPE_NODE, "nodes", "client/peer stations",
                            sysctl_nodes, 0, nullptr, 0, CTL_CREATE, CTL_EOL);
    if (rc == 0)
        rc = sysctl_createv(log, 0, &top, nullptr, CTLFLAG_PERMANENT | CTLFLAG_READWRITE, CTLTYPE_INT, "debug",
                            "debugging printfs", nullptr, 0, &ieee80211_debug, 0, CTL_CREATE, CTL_EOL);
    if (rc != 0)
        printf("%s: sysctl_createv failed (rc = %d)\n", __func__, rc);
}

// Creates a node such as "vap0" and its settings below it. The entries point straight into ic and
// its interface, so ieee80211_sysctl_detach must run before either is freed.
int ieee80211_sysctl_attach(struct ieee80211com *ic)
{
    const struct sysctlnode *top = nullptr, *vap = nullptr;
    char name[16];
    std::snprintf(name, sizeof name, "vap%u", static_cast<unsigned>(ic->ic_vap));
    // The tree top belongs to the start-up, not to this instance's log (its teardown must not
    // reach it).
    int rc = treetop(nullptr, &top);
    if (rc == 0)
        rc = sysctl_createv(&ic->ic_sysctllog, 0, &top, &vap, CTLFLAG_PERMANENT, CTLTYPE_NODE, name, nullptr, nullptr,
                            0, nullptr, 0, CTL_CREATE, CTL_EOL);
    struct entry {
        int type;
        const char *name;
        const char *desc;
        sysctlfn fn;
        void *data;
        size_t size;
        bool rw;
    };
    const entry entries[] = {
        {CTLTYPE_STRING, "parent", "parent device", nullptr, ic->ic_ifp->if_xname, IFNAMSIZ, false},
        {CTLTYPE_INT, "debug", "control debugging printfs", nullptr, &ic->ic_debug, 0, true},
        {CTLTYPE_INT, "inact_run", "station inactivity timeout (sec)", sysctl_inact, &ic->ic_inact_run, 0, true},
        {CTLTYPE_INT, "inact_probe", "station inactivity probe timeout (sec)", sysctl_inact, &ic->ic_inact_probe, 0,
         true},
        {CTLTYPE_INT, "inact_auth", "station authentication timeout (sec)", sysctl_inact, &ic->ic_inact_auth, 0, true},
        {CTLTYPE_INT, "inact_init", "station initial state timeout (sec)", sysctl_inact, &ic->ic_inact_init, 0, true},
        {CTLTYPE_INT, "driver_caps", "driver capabilities", nullptr, &ic->ic_caps, 0, true},
        {CTLTYPE_INT, "bmiss_max", "consecutive beacon misses before scanning", nullptr, &ic->ic_bmiss_max, 0, true},
    };
    // The first failure stops the loop. It is printed but the function still returns 0, so the
    // instance carries on with whatever nodes were made.
    for (const entry &e : entries) {
        if (rc != 0)
            break;
        int flags = CTLFLAG_PERMANENT | (e.rw ? CTLFLAG_READWRITE : 0);
        rc = sysctl_createv(&ic->ic_sysctllog, 0, &vap, nullptr, flags, e.type, e.name, e.desc, e.fn, 0, e.data, e.size,
                            CTL_CREATE, CTL_EOL);
    }
    if (rc != 0)
        printf("%s: sysctl_createv failed, rc = %d\n", __func__, rc);
    return 0;
}

// Removes what was recorded in this instance's log, the vap node and its entries. The shared top
// was made with a null log and stays.
void ieee80211_sysctl_detach(struct ieee80211com *ic) { sysctl_teardown(&ic->ic_sysctllog); }

// Joining our own BSS reports an association or reassociation and raises the link state. For
// another station only a new association is announced; a repeat one sends no message.
void ieee80211_notify_node_join(struct ieee80211com *ic, struct ieee80211_node *ni, int newassoc)
{
    struct ifnet *ifp = ic->ic_ifp;
    bool bss = ni == ic->ic_bss;
    if (ieee80211_debug_on(ic, IEEE80211_MSG_NODE))
        ieee80211_note(ic, "%s: %snode %s join\n", __func__, bss ? "bss " : "", ether_sprintf(ni->ni_macaddr));
    if (bss) {
        rtmsg(ic, newassoc ? RTM_IEEE80211_ASSOC : RTM_IEEE80211_REASSOC, ni->ni_bssid, IEEE80211_ADDR_LEN);
        if_link_state_change(ifp, LINK_STATE_UP);
    } else if (newassoc)
        rtmsg(ic, RTM_IEEE80211_JOIN, ni->ni_macaddr, IEEE80211_ADDR_LEN);
}

// The counterpart of the join notice: losing the BSS node takes the link down and sends no
// address, while any other station's departure carries its address.
void ieee80211_notify_node_leave(struct ieee80211com *ic, struct ieee80211_node *ni)
{
    struct ifnet *ifp = ic->ic_ifp;
    bool bss = ni == ic->ic_bss;
    if (ieee80211_debug_on(ic, IEEE80211_MSG_NODE))
        ieee80211_note(ic, "%s: %snode %s leave\n", __func__, bss ? "bss " : "", ether_sprintf(ni->ni_macaddr));
    if (bss) {
        rtmsg(ic, RTM_IEEE80211_DISASSOC, nullptr, 0);
        if_link_state_change(ifp, LINK_STATE_DOWN);
    } else
        rtmsg(ic, RTM_IEEE80211_LEAVE, ni->ni_macaddr, IEEE80211_ADDR_LEN);
}

void ieee80211_notify_scan_done(struct ieee80211com *ic)
{
    if (ieee80211_debug_on(ic, IEEE80211_MSG_SCAN))
        ieee80211_note(ic, "%s: notify scan done\n", __func__);
    rtmsg(ic, RTM_IEEE80211_SCAN, nullptr, 0);
}

// Builds a 32-byte event: transmitter address at 0, receiver address at 6, cipher at 12, key index
// at 13, the key's stored counter at 16 and the received one at 24. Bytes 14 and 15 stay zero.
void ieee80211_notify_replay_failure(struct ieee80211com *ic, const void *frame, const struct ieee80211_key *k,
                                     uint64_t rsc)
{
    const uint8_t *wh = static_cast<const uint8_t *>(frame);
    // Receive counters are kept per traffic identifier. Frames without QoS data use slot 0.
    int tid = ieee80211_is_qosdata(wh) ? ieee80211_qos_tid(wh) : 0;
    if (ieee80211_debug_on(ic, IEEE80211_MSG_CRYPTO))
        ieee80211_note_mac(ic, wh + IEEE80211_ADDR2_OFF, "%s replay detected <rsc %ju, csc %ju, keyix %u rxkeyix %u>\n",
                           k->wk_cipher->ic_name, static_cast<uintmax_t>(k->wk_keyrsc[tid]),
                           static_cast<uintmax_t>(rsc), k->wk_keyix, k->wk_rxkeyix);
    uint8_t ev[32] = {};
    std::memcpy(ev, wh + IEEE80211_ADDR2_OFF, 6);
    std::memcpy(ev + 6, wh + IEEE80211_ADDR1_OFF, 6);
    ev[12] = static_cast<uint8_t>(k->wk_cipher->ic_cipher);
    // The separate receive index is preferred when the key has one; otherwise the ordinary key
    // index is sent.
    ev[13] = static_cast<uint8_t>(k->wk_rxkeyix != IEEE80211_KEYIX_NONE ? k->wk_rxkeyix : k->wk_keyix);
    put_le64(ev, 16, k->wk_keyrsc[tid]);
    put_le64(ev, 24, rsc);
    rtmsg(ic, RTM_IEEE80211_REPLAY, ev, sizeof ev);
}

// The event has the same first 14 bytes as the replay event, with the cipher fixed to TKIP. The
// statistic is raised whether or not debugging is on.
void ieee80211_notify_michael_failure(struct ieee80211com *ic, const void *frame, unsigned keyix)
{
    const uint8_t *wh = static_cast<const uint8_t *>(frame);
    if (ieee80211_debug_on(ic, IEEE80211_MSG_CRYPTO))
        ieee80211_note_mac(ic, wh + IEEE80211_ADDR2_OFF, "michael MIC verification failed <keyix %u>\n", keyix);
    IEEE80211_STAT(ic, IEEE80211_STAT_RX_TKIPMIC);
    uint8_t ev[14];
    std::memcpy(ev, wh + IEEE80211_ADDR2_OFF, 6);
    std::memcpy(ev + 6, wh + IEEE80211_ADDR1_OFF, 6);
    ev[12] = IEEE80211_CIPHER_TKIP;
    ev[13] = static_cast<uint8_t>(keyix);
    rtmsg(ic, RTM_IEEE80211_MICHAEL, ev, sizeof ev);
}

// Only prints a request; nothing has been loaded when it returns.
void ieee80211_load_module(const char *name) { printf("%s: load the %s module by hand for now.\n", __func__, name); }

// Takes 32 bits at a time and uses just part of the last word when n is not a multiple of four: 10
// bytes are filled as 4, 4 and 2. A length of zero writes nothing.
void get_random_bytes(void *p, size_t n)
{
    auto *dp = static_cast<uint8_t *>(p);
    while (n > 0) {
        uint32_t v = arc4random();
        size_t take = n < sizeof v ? n : sizeof v;
        std::memcpy(dp, &v, take);
        dp += take;
        n -= take;
    }
}

void m_align(struct mbuf *m, int len) { m_align_end(m, len); }

}  // extern "C"

SYSCTL_SETUP(sysctl_ieee80211);
