// The node tables: node records and their reference counts, the lookups drivers and the layer
// use, association ids and the TIM bitmap, node join and leave in host-AP and ad-hoc modes,
// safe iteration, and inactivity ageing with the power-save queue ageing it drives.
#include <cerrno>
#include <algorithm>
#include <cstring>

#include "sys/kern/clock.h"
#include "sys/kern/log.h"
#include "sys/kern/printf.h"
#include "sys/mem/malloc.h"
#include "sys/netif/if_ether.h"
#include "sys/wireless/ieee80211_var.h"

namespace {

// Prepares an empty table. inact is the count that new nodes start with, maxnodes caps the number
// of nodes, and timeout is the routine that ages them.
void node_table_init(struct ieee80211com *ic, struct ieee80211_node_table *nt, const char *name, int inact,
                     int keyixmax, int maxnodes, void (*timeout)(struct ieee80211_node_table *))
{
    nt->nt_ic = ic;
    nt->nt_nodelock[0] = nt->nt_nodelock[1] = 0;
    nt->nt_node_first = nullptr;
    // The tail is kept as the address of the last next-pointer, which in an empty table is the
    // list head itself, so table_link needs no special case.
    nt->nt_node_last = &nt->nt_node_first;
    std::memset(nt->nt_hash, 0, sizeof nt->nt_hash);
    nt->nt_name = name;
    nt->nt_scanlock[0] = nt->nt_scanlock[1] = 0;
    // Starts above the 0 of a freshly zeroed node, so a new node counts as not yet visited by a
    // walk.
    nt->nt_scangen = 1;
    nt->nt_inact_timer = 0;
    nt->nt_inact_init = inact;
    nt->nt_timeout = timeout;
    nt->nt_count = 0;
    nt->nt_maxnodes = maxnodes;
    nt->nt_keyixmax = keyixmax;
    nt->nt_keyixmap = nullptr;
    // The scan table passes 0 and gets no key map, so code that uses the map must test for null.
    if (keyixmax > 0) {
        size_t size = static_cast<size_t>(keyixmax) * sizeof(struct ieee80211_node *);
        nt->nt_keyixmap = static_cast<struct ieee80211_node **>(malloc_bsd(size, M_80211_NODE, M_NOWAIT | M_ZERO));
        if (nt->nt_keyixmap == nullptr) {
            printf("Cannot allocate key index map with %u entries\n", static_cast<unsigned>(keyixmax));
            // A failed allocation is not fatal. With no map and a limit of 0, the lookups go by
            // address instead.
            nt->nt_keyixmax = 0;
        }
    }
    if (ieee80211_debug_on(ic, IEEE80211_MSG_NODE))
        ieee80211_note(ic, "%s %s table, inact %u\n", __func__, nt->nt_name, static_cast<unsigned>(inact));
}

// Adds the node at the tail of the list and the head of its hash chain. The prev fields hold the
// address of the pointer that leads to the node, not the node before it, so unlinking needs no
// search. No reference is taken: the count of 1 set by node_setup is the table's.
void table_link(struct ieee80211_node_table *nt, struct ieee80211_node *ni)
{
    ni->ni_list_next = nullptr;
    ni->ni_list_prev = nt->nt_node_last;
    *nt->nt_node_last = ni;
    nt->nt_node_last = &ni->ni_list_next;
    struct ieee80211_node **head = &nt->nt_hash[IEEE80211_NODE_HASH(ni->ni_macaddr)];
    ni->ni_hash_next = *head;
    if (*head != nullptr)
        (*head)->ni_hash_prev = &ni->ni_hash_next;
    *head = ni;
    ni->ni_hash_prev = head;
    ni->ni_table = nt;
    nt->nt_count++;
}

// Takes the node off the list and its hash chain, and needs it to be linked in nt. It drops no
// reference; the caller settles that.
void table_unlink(struct ieee80211_node_table *nt, struct ieee80211_node *ni)
{
    // If the node was the last one, the tail moves back to the pointer that led to it.
    if (ni->ni_list_next != nullptr)
        ni->ni_list_next->ni_list_prev = ni->ni_list_prev;
    else
        nt->nt_node_last = ni->ni_list_prev;
    *ni->ni_list_prev = ni->ni_list_next;
    if (ni->ni_hash_next != nullptr)
        ni->ni_hash_next->ni_hash_prev = ni->ni_hash_prev;
    *ni->ni_hash_prev = ni->ni_hash_next;
    // The cleared ni_table is what tells ieee80211_free_node and ieee80211_node_leave that the
    // node is in no table.
    ni->ni_list_next = ni->ni_hash_next = nullptr;
    ni->ni_list_prev = ni->ni_hash_prev = nullptr;
    ni->ni_table = nullptr;
    nt->nt_count--;
}

// Takes the value as stored in the node, flag bits included, and masks it down to the id. 0 means
// not associated and is ignored. Id 37, for example, is bit 5 of word 1.
void aid_clear(struct ieee80211com *ic, uint16_t associd)
{
    unsigned aid = associd & IEEE80211_AID_MASK;
    if (associd != 0 && ic->ic_aid_bitmap != nullptr && aid < ic->ic_max_aid)
        ic->ic_aid_bitmap[aid / 32] &= ~(1u << (aid % 32));
}

// Takes the bare id, without the flag bits. An id out of range, or a missing bitmap, reads as not
// in use.
bool aid_isset(const struct ieee80211com *ic, unsigned aid)
{
    return ic->ic_aid_bitmap != nullptr && aid < ic->ic_max_aid && (ic->ic_aid_bitmap[aid / 32] >> (aid % 32)) & 1;
}

// The record's common set-up (in a table or not).
void node_setup(struct ieee80211com *ic, struct ieee80211_node *ni, const uint8_t *mac, int inact)
{
    // Sets just the fields whose starting value isn't zero or must be initialized by a call. The
    // flags, association id and table pointer are left alone, so ic_node_alloc has to hand over a
    // zeroed record.
    IEEE80211_ADDR_COPY(ni->ni_macaddr, mac);
    // This one reference belongs to the table once the node is linked, or to the caller for a node
    // from ieee80211_tmp_node.
    ni->ni_refcnt = 1;
    ni->ni_ic = ic;
    ni->ni_chan = IEEE80211_CHAN_ANYC;
    ni->ni_authmode = IEEE80211_AUTH_OPEN;
    ni->ni_txpower = ic->ic_txpowlimit;
    ieee80211_crypto_resetkey(ic, &ni->ni_ucastkey, IEEE80211_KEYIX_NONE);
    ni->ni_inact = ni->ni_inact_reload = static_cast<int16_t>(inact);
    ifq_init(&ni->ni_savedq, IEEE80211_PS_MAX_QUEUE);
    ni->ni_psq_tailage = 0;
}

// Ends a node whose last reference is gone. The association id is released first because the
// default cleanup zeroes ni_associd, and the node leaves its table before ic_node_free gives the
// memory back.
void free_node_record(struct ieee80211_node *ni)
{
    struct ieee80211com *ic = ni->ni_ic;
    if (ieee80211_debug_on(ic, IEEE80211_MSG_NODE))
        ieee80211_note(ic, "%s %p<%s> in %s table\n", __func__, static_cast<void *>(ni), ether_sprintf(ni->ni_macaddr),
                       ni->ni_table != nullptr ? ni->ni_table->nt_name : "no");
    aid_clear(ic, ni->ni_associd);
    if (ni->ni_table != nullptr)
        table_unlink(ni->ni_table, ni);
    ic->ic_node_free(ni);
}

// Tells whether the key map holds a reference of its own to this node. nt may be null, for a node
// that is in no table.
bool is_keymap_entry(const struct ieee80211_node_table *nt, const struct ieee80211_node *ni)
{
    uint16_t ix = ni->ni_ucastkey.wk_rxkeyix;
    return nt != nullptr && nt->nt_keyixmap != nullptr && ix < nt->nt_keyixmax && nt->nt_keyixmap[ix] == ni;
}

// Every node of a table freed (reset, cleanup, scan start).
void free_allnodes(struct ieee80211_node_table *nt)
{
    struct ieee80211com *ic = nt->nt_ic;
    if (ieee80211_debug_on(ic, IEEE80211_MSG_NODE))
        ieee80211_note(ic, "%s: free all nodes in %s table\n", __func__, nt->nt_name);
    // Takes the head until the list is empty. The loop ends because ieee80211_node_reclaim removes
    // the node from the table even when someone else still holds a reference.
    while (struct ieee80211_node *ni = nt->nt_node_first) {
        // A node that is still referenced lives on outside the table, so the authenticator is told
        // and the id is given back here rather than when the record is freed.
        if (ni->ni_associd != 0) {
            if (ic->ic_auth != nullptr && ic->ic_auth->ia_node_leave != nullptr)
                ic->ic_auth->ia_node_leave(ic, ni);
            aid_clear(ic, ni->ni_associd);
        }
        ieee80211_node_reclaim(nt, ni);
    }
    ieee80211_reset_erp(ic);
}

// Empties the table for good. Entries left in the key map after that still hold a reference, so
// they are reported and released before the map is freed.
void table_cleanup(struct ieee80211_node_table *nt)
{
    struct ieee80211com *ic = nt->nt_ic;
    free_allnodes(nt);
    if (nt->nt_keyixmap != nullptr) {
        for (int i = 0; i < nt->nt_keyixmax; i++) {
            struct ieee80211_node *ni = nt->nt_keyixmap[i];
            if (ni == nullptr)
                continue;
            printf("%s: %s[%u] still active\n", __func__, nt->nt_name, static_cast<unsigned>(i));
            // Cleared before the release, so ieee80211_free_node no longer sees the node as a
            // key-map entry and doesn't drop that reference twice.
            nt->nt_keyixmap[i] = nullptr;
            ieee80211_free_node(ni);
        }
        free_bsd(nt->nt_keyixmap, M_80211_NODE);
        nt->nt_keyixmap = nullptr;
    }
    (void)ic;
}

// The caller must hold the table lock and must release the reference that comes with a match.
// Nodes are added at the head of a chain, so of two with the same address the newer one is found.
struct ieee80211_node *lookup_locked(struct ieee80211_node_table *nt, const uint8_t *mac)
{
    for (struct ieee80211_node *ni = nt->nt_hash[IEEE80211_NODE_HASH(mac)]; ni != nullptr; ni = ni->ni_hash_next)
        if (IEEE80211_ADDR_EQ(ni->ni_macaddr, mac)) {
            ieee80211_ref_node(ni);
            if (ieee80211_debug_on(nt->nt_ic, IEEE80211_MSG_NODE))
                ieee80211_note(nt->nt_ic, "%s %p<%s> refcnt %d\n", "find_node", static_cast<void *>(ni),
                               ether_sprintf(ni->ni_macaddr), ni->ni_refcnt);
            return ni;
        }
    return nullptr;
}

// Null is stored as the "any channel" marker. For a real channel the node also gets a copy of the
// rates of that channel's mode, so a caller that wants other rates must set them afterwards.
void set_chan(struct ieee80211com *ic, struct ieee80211_node *ni, struct ieee80211_channel *chan)
{
    if (chan == nullptr)
        chan = IEEE80211_CHAN_ANYC;
    ni->ni_chan = chan;
    if (chan != IEEE80211_CHAN_ANYC)
        ni->ni_rates = ic->ic_sup_rates[ieee80211_chan2mode(ic, chan)];
}

// The table and the address that a received frame's sender is looked up by.
struct ieee80211_node_table *rx_table(struct ieee80211com *ic)
{
    // Stations, monitors and interfaces that are scanning look senders up among the scan results;
    // the other modes use the station table.
    if (ic->ic_opmode == IEEE80211_M_STA || ic->ic_opmode == IEEE80211_M_MONITOR || (ic->ic_flags & IEEE80211_F_SCAN))
        return &ic->ic_scan;
    return &ic->ic_sta;
}

// Gives the address to look the node up by, or null when the frame is too short to hold it.
const uint8_t *rx_key_address(const void *wh, int len)
{
    const uint8_t *f = static_cast<const uint8_t *>(wh);
    // Control frames such as ACK carry just address 1, so that field is used for them. PS-Poll
    // does name its sender in address 2 and is treated like data and management frames.
    bool ctl_not_pspoll = ieee80211_fc_type(f) == IEEE80211_FC0_TYPE_CTL &&
                          ieee80211_fc_subtype(f) != IEEE80211_FC0_SUBTYPE_PS_POLL;
    if (ctl_not_pspoll)
        return len >= IEEE80211_ACK_LEN ? f + IEEE80211_ADDR1_OFF : nullptr;
    return len >= IEEE80211_MIN_LEN ? f + IEEE80211_ADDR2_OFF : nullptr;
}

void timeout_fragment(struct ieee80211_node *ni)
{
    // The signed difference stays right when the tick counter wraps. With a stamp of 1000 and hz
    // at 100, the fragment is dropped from tick 1101 on, a little over one second later.
    if (ni->ni_rxfrag[0] != nullptr && static_cast<int32_t>(hardclock_ticks - (ni->ni_rxfragstamp + hz)) > 0) {
        m_freem(ni->ni_rxfrag[0]);
        ni->ni_rxfrag[0] = nullptr;
    }
}

// Ages a node's power-save queue by one inactivity period.
void age_psq(struct ieee80211com *ic, struct ieee80211_node *ni)
{
    // Frames store their age relative to the frame ahead. With a period of 15 and stored ages of 5
    // and 40 (tail age 45), the 5 is dropped, the 40 becomes 25 and the tail age goes from 45 to
    // 40 to 25.
    struct ifq *q = &ni->ni_savedq;
    int discard = 0;
    while (struct mbuf *m = ifq_poll(q)) {
        if (M_AGE_GET(m) >= IEEE80211_INACT_WAIT)
            break;
        if (ieee80211_debug_on(ic, IEEE80211_MSG_POWER))
            ieee80211_note_mac(ic, ni->ni_macaddr, "discard frame, age %u\n", M_AGE_GET(m));
        // Removed through ieee80211_node_psq_get so that the tail age is kept in step.
        m_freem(ieee80211_node_psq_get(ni));
        discard++;
    }
    if (struct mbuf *m = ifq_poll(q)) {
        // Lowering the head alone ages the whole queue, since the frames behind it are measured
        // from it.
        M_AGE_SET(m, M_AGE_GET(m) - IEEE80211_INACT_WAIT);
        ni->ni_psq_tailage = std::max(0, ni->ni_psq_tailage - IEEE80211_INACT_WAIT);
    }
    if (discard == 0)
        return;
    if (ieee80211_debug_on(ic, IEEE80211_MSG_POWER))
        ieee80211_note_mac(ic, ni->ni_macaddr, "discard %u frames for age\n", static_cast<unsigned>(discard));
    ni->ni_stats.ns_ps_discard += static_cast<uint32_t>(discard);
    // With the last buffered frame gone, the station's TIM bit must go too, or beacons would go on
    // announcing traffic that isn't there.
    if (q->ifq_len == 0 && ic->ic_set_tim != nullptr)
        ic->ic_set_tim(ni, 0);
}

const char *preamble_text(const struct ieee80211com *ic)
{
    return (ic->ic_flags & IEEE80211_F_SHPREAMBLE) ? "short" : "long";
}
const char *slot_text(const struct ieee80211com *ic) { return (ic->ic_flags & IEEE80211_F_SHSLOT) ? "short" : "long"; }

// The 11g bookkeeping of a joining station.
void join_11g(struct ieee80211com *ic, struct ieee80211_node *ni)
{
    // Runs for a new association in 11g mode, and leave_11g undoes it. One station that can't do
    // short slot time puts the whole cell on long slots.
    if (!(ni->ni_capinfo & IEEE80211_CAPINFO_SHORT_SLOTTIME)) {
        ic->ic_longslotsta++;
        if (ieee80211_debug_on(ic, IEEE80211_MSG_ASSOC))
            ieee80211_note_mac(ic, ni->ni_macaddr, "station needs long slot time, count %d\n", ic->ic_longslotsta);
        ieee80211_set_shortslottime(ic, 0);
    }
    // ERP stations are marked and need nothing more. leave_11g reads the mark to decide whether to
    // lower ic_nonerpsta.
    if (ieee80211_iserp_rateset(ic, &ni->ni_rates)) {
        ni->ni_flags |= IEEE80211_NODE_ERP;
        return;
    }
    ic->ic_nonerpsta++;
    if (ieee80211_debug_on(ic, IEEE80211_MSG_ASSOC))
        ieee80211_note_mac(ic, ni->ni_macaddr, "station is !ERP, %d non-ERP stations associated\n", ic->ic_nonerpsta);
    if (ic->ic_protmode != 0) {
        if (ieee80211_debug_on(ic, IEEE80211_MSG_ASSOC))
            ieee80211_note(ic, "%s: enable use of protection\n", __func__);
        ic->ic_flags |= IEEE80211_F_USEPROT;
    }
    // Reached by non-ERP stations alone, so the preamble is not changed on account of an ERP
    // station.
    if (!(ni->ni_capinfo & IEEE80211_CAPINFO_SHORT_PREAMBLE)) {
        if (ieee80211_debug_on(ic, IEEE80211_MSG_ASSOC))
            ieee80211_note_mac(ic, ni->ni_macaddr, "station needs long preamble\n");
        ic->ic_flags |= IEEE80211_F_USEBARKER;
        ic->ic_flags &= ~IEEE80211_F_SHPREAMBLE;
    }
}

void leave_11g(struct ieee80211com *ic, struct ieee80211_node *ni)
{
    // Reads the same capability bit as join_11g. If the bit changed while the station was
    // associated, the count would no longer match the stations.
    if (!(ni->ni_capinfo & IEEE80211_CAPINFO_SHORT_SLOTTIME)) {
        if (ic->ic_longslotsta == 0)
            panic("bogus long slot station count %d", ic->ic_longslotsta);
        ic->ic_longslotsta--;
        if (ieee80211_debug_on(ic, IEEE80211_MSG_ASSOC))
            ieee80211_note_mac(ic, ni->ni_macaddr, "long slot time station leaves, count now %d\n",
                               ic->ic_longslotsta);
        // Short slots come back when the last long-slot station has left, provided the hardware
        // can do them and the interface isn't ad hoc.
        if (ic->ic_longslotsta == 0 && (ic->ic_caps & IEEE80211_C_SHSLOT) && ic->ic_opmode != IEEE80211_M_IBSS) {
            if (ieee80211_debug_on(ic, IEEE80211_MSG_ASSOC))
                ieee80211_note(ic, "%s: re-enable use of short slot time\n", __func__);
            ieee80211_set_shortslottime(ic, 1);
        }
    }
    if (!(ni->ni_flags & IEEE80211_NODE_ERP)) {
        if (ic->ic_nonerpsta == 0)
            panic("bogus non-ERP station count %d", ic->ic_nonerpsta);
        ic->ic_nonerpsta--;
        if (ieee80211_debug_on(ic, IEEE80211_MSG_ASSOC))
            ieee80211_note_mac(ic, ni->ni_macaddr, "non-ERP station leaves, count now %d\n", ic->ic_nonerpsta);
        // Protection and the long preamble stay while any non-ERP station remains: going from 2 to
        // 1 changes nothing, going from 1 to 0 lifts both. Short preamble returns only where the
        // hardware supports it.
        if (ic->ic_nonerpsta == 0) {
            if (ieee80211_debug_on(ic, IEEE80211_MSG_ASSOC))
                ieee80211_note(ic, "%s: disable use of protection\n", __func__);
            ic->ic_flags &= ~IEEE80211_F_USEPROT;
            if (ic->ic_caps & IEEE80211_C_SHPREAMBLE) {
                if (ieee80211_debug_on(ic, IEEE80211_MSG_ASSOC))
                    ieee80211_note(ic, "%s: re-enable use of short preamble\n", __func__);
                ic->ic_flags |= IEEE80211_F_SHPREAMBLE;
                ic->ic_flags &= ~IEEE80211_F_USEBARKER;
            }
        }
    }
}

}  // namespace

extern "C" {

// A depth count, not a wait: code that already holds the table may lock it again, and the table is
// free once every lock has been matched by an unlock.
void ieee80211_node_lock(struct ieee80211_node_table *nt)
{
    if (nt->nt_nodelock[0]++ == 0)
        nt->nt_nodelock[1] = 0;
}

void ieee80211_node_unlock(struct ieee80211_node_table *nt) { nt->nt_nodelock[0]--; }

// Panics, naming the caller, when the table isn't locked.
void ieee80211_node_lock_assert(const struct ieee80211_node_table *nt, const char *func)
{
    if (nt->nt_nodelock[0] <= 0)
        panic("%s: IEEE80211_LOCK not held", func);
}

// Zeroing matters because node_setup leaves many fields untouched. The allocation doesn't wait and
// may return null, which the callers count as a failed allocation.
struct ieee80211_node *ieee80211_node_alloc_default(struct ieee80211_node_table *)
{
    return static_cast<struct ieee80211_node *>(
        malloc_bsd(sizeof(struct ieee80211_node), M_80211_NODE, M_NOWAIT | M_ZERO));
}

// Strips a node of what it gathered while in use but keeps the record itself.
// ieee80211_node_free_default reaches it through the ic_node_cleanup hook, so a driver's
// replacement runs in its place.
void ieee80211_node_cleanup_default(struct ieee80211_node *ni)
{
    struct ieee80211com *ic = ni->ni_ic;
    if (ni->ni_flags & IEEE80211_NODE_PWR_MGT) {
        // A station interface doesn't keep a count of sleeping peers, so it has nothing to lower.
        if (ic->ic_opmode != IEEE80211_M_STA && ic->ic_ps_sta > 0)
            ic->ic_ps_sta--;
        ni->ni_flags &= ~IEEE80211_NODE_PWR_MGT;
        if (ieee80211_debug_on(ic, IEEE80211_MSG_POWER))
            ieee80211_note_mac(ic, ni->ni_macaddr, "power save mode off, %u sta's in ps mode\n", ic->ic_ps_sta);
    }
    ni->ni_flags &= ~IEEE80211_NODE_AREF;
    // Must come before ni_associd is zeroed, because ic_set_tim works out which bit to clear from
    // that id.
    if (ieee80211_node_psq_drain(ni) != 0 && ic->ic_set_tim != nullptr)
        ic->ic_set_tim(ni, 0);
    ni->ni_associd = 0;
    if (ni->ni_challenge != nullptr) {
        free_bsd(ni->ni_challenge, M_DEVBUF);
        ni->ni_challenge = nullptr;
    }
    // The loop variable is a reference, so the null goes into the node and a second cleanup finds
    // nothing to free.
    for (struct mbuf *&frag : ni->ni_rxfrag) {
        m_freem(frag);
        frag = nullptr;
    }
    // Also gives back the reference that the key map held for this key, if there was one.
    ieee80211_node_delucastkey(ni);
}

// The cleanup goes first, while the record is whole; then the saved information elements are
// freed, and the record last.
void ieee80211_node_free_default(struct ieee80211_node *ni)
{
    struct ieee80211com *ic = ni->ni_ic;
    ic->ic_node_cleanup(ni);
    if (ni->ni_wpa_ie != nullptr)
        free_bsd(ni->ni_wpa_ie, M_DEVBUF);
    if (ni->ni_wme_ie != nullptr)
        free_bsd(ni->ni_wme_ie, M_DEVBUF);
    free_bsd(ni, M_80211_NODE);
}

uint8_t ieee80211_node_getrssi_default(const struct ieee80211_node *ni) { return ni->ni_rssi; }

// The length is read before the purge empties the queue. A nonzero result tells the caller that a
// TIM bit may need clearing.
int ieee80211_node_psq_drain(struct ieee80211_node *ni)
{
    int n = ni->ni_savedq.ifq_len;
    ifq_purge(&ni->ni_savedq);
    ni->ni_psq_tailage = 0;
    return n;
}

// Takes the head frame and subtracts its stored age from the tail age: with stored ages of 5 and
// 40, the tail age goes from 45 to 40. An empty queue starts again from 0.
struct mbuf *ieee80211_node_psq_get(struct ieee80211_node *ni)
{
    struct mbuf *m = ifq_get(&ni->ni_savedq);
    if (m != nullptr)
        ni->ni_psq_tailage = ni->ni_savedq.ifq_len == 0 ? 0 : ni->ni_psq_tailage - static_cast<int>(M_AGE_GET(m));
    return m;
}

// A frame stores what it outlives the frame before it by, so the ageing only ever looks at
// the head; the tail's own age is kept with the queue.
int ieee80211_node_psq_put(struct ieee80211_node *ni, struct mbuf *m, int age)
{
    // With a tail age of 40, a frame of age 60 stores 20 and moves the tail to 60. A frame of age
    // 30 stores 0 and so lasts as long as the frame ahead of it.
    int tail = ni->ni_psq_tailage;
    M_AGE_SET(m, age > tail ? age - tail : 0);
    // The tail age is updated after the frame is queued, so a refused frame leaves the accounting
    // unchanged. The result is 1 for queued and 0 for refused.
    if (ifq_put(&ni->ni_savedq, m, nullptr) != 0)
        return 0;
    ni->ni_psq_tailage = std::max(age, tail);
    return 1;
}

// Installs the default hooks and limits. They are plain fields, so a driver can replace them
// before ieee80211_node_lateattach uses them to size the bitmaps and set up the tables.
void ieee80211_node_attach(struct ieee80211com *ic)
{
    ic->ic_node_alloc = ieee80211_node_alloc_default;
    ic->ic_node_free = ieee80211_node_free_default;
    ic->ic_node_cleanup = ieee80211_node_cleanup_default;
    ic->ic_node_getrssi = ieee80211_node_getrssi_default;
    ic->ic_set_tim = ieee80211_set_tim;
    // The inactivity limits count timeout passes, not seconds: ieee80211_timeout_stations lowers
    // ni_inact by one in a pass.
    ic->ic_inact_init = 2;
    ic->ic_inact_auth = 12;
    ic->ic_inact_run = 20;
    ic->ic_inact_probe = 2;
    ic->ic_max_aid = 128;
}

// The order matters: the id limit is settled first because it sizes the bitmaps and the station
// table, the tables must exist before ieee80211_reset_bss allocates from one, and the security
// defaults are written into the BSS node it creates.
void ieee80211_node_lateattach(struct ieee80211com *ic)
{
    if (ic->ic_max_aid > IEEE80211_AID_MAX)
        ic->ic_max_aid = IEEE80211_AID_MAX;
    // Rounds up to whole 32-bit words: 128 ids take (128 + 31) / 32 = 4 words.
    size_t words = (ic->ic_max_aid + 31u) / 32u;
    ic->ic_aid_bitmap = static_cast<uint32_t *>(malloc_bsd(words * sizeof(uint32_t), M_DEVBUF, M_NOWAIT | M_ZERO));
    if (ic->ic_aid_bitmap == nullptr) {
        printf("%s: no memory for AID bitmap!\n", __func__);
        // With no ids to give out, ieee80211_node_join turns new stations away, and the TIM length
        // below comes to 0 as well.
        ic->ic_max_aid = 0;
    }
    // One bit per id, rounded up to bytes: 128 ids need 16 bytes.
    ic->ic_tim_len = static_cast<uint16_t>((ic->ic_max_aid + 7u) / 8u);
    ic->ic_tim_bitmap = nullptr;
    if (ic->ic_tim_len != 0) {
        ic->ic_tim_bitmap = static_cast<uint8_t *>(malloc_bsd(ic->ic_tim_len, M_DEVBUF, M_NOWAIT | M_ZERO));
        if (ic->ic_tim_bitmap == nullptr) {
            printf("%s: no memory for TIM bitmap!\n", __func__);
            ic->ic_tim_len = 0;
        }
    }
    // The cap leaves some room above the number of association ids, for nodes that hold no id.
    node_table_init(ic, &ic->ic_sta, "station", ic->ic_inact_init, ic->ic_keymax,
                    ic->ic_max_aid + IEEE80211_STA_TABLE_SPARE, ieee80211_timeout_stations);
    node_table_init(ic, &ic->ic_scan, "scan", ic->ic_inact_run, 0, IEEE80211_SCAN_TABLE_MAX,
                    ieee80211_timeout_scan_candidates);
    ieee80211_reset_bss(ic);
    // Later resets copy ni_rsn from the old BSS node to the new one, so setting the defaults once
    // is enough.
    struct ieee80211_rsnparms *rsn = &ic->ic_bss->ni_rsn;
    rsn->rsn_mcastcipher = IEEE80211_CIPHER_TKIP;
    rsn->rsn_mcastkeylen = 128 / 8;
    rsn->rsn_ucastcipherset =
        (1u << IEEE80211_CIPHER_WEP) | (1u << IEEE80211_CIPHER_TKIP) | (1u << IEEE80211_CIPHER_AES_CCM);
    if (ic->ic_caps & IEEE80211_C_AES)
        rsn->rsn_ucastcipherset |= 1u << IEEE80211_CIPHER_AES_OCB;
    if (ic->ic_caps & IEEE80211_C_CKIP)
        rsn->rsn_ucastcipherset |= 1u << IEEE80211_CIPHER_CKIP;
    rsn->rsn_ucastcipher = IEEE80211_CIPHER_WEP;
    // Key lengths are kept in bytes: 104 bits are 13 bytes here, and 128 bits were 16 above.
    rsn->rsn_ucastkeylen = 104 / 8;
    rsn->rsn_keymgmtset = WPA_ASE_8021X | WPA_ASE_PSK;
    rsn->rsn_keymgmt = WPA_ASE_PSK;
    ic->ic_auth = ieee80211_authenticator_get(ic->ic_bss->ni_authmode);
}

// The BSS reference goes first, so that the table's own reference is what remains on that node.
// The bitmaps go last because freeing nodes still clears bits in ic_aid_bitmap.
void ieee80211_node_detach(struct ieee80211com *ic)
{
    if (ic->ic_bss != nullptr) {
        ieee80211_free_node(ic->ic_bss);
        ic->ic_bss = nullptr;
    }
    // nt_ic stays null until node_table_init has run, so a table that was never set up is skipped.
    if (ic->ic_scan.nt_ic != nullptr)
        table_cleanup(&ic->ic_scan);
    if (ic->ic_sta.nt_ic != nullptr)
        table_cleanup(&ic->ic_sta);
    if (ic->ic_aid_bitmap != nullptr) {
        free_bsd(ic->ic_aid_bitmap, M_DEVBUF);
        ic->ic_aid_bitmap = nullptr;
    }
    if (ic->ic_tim_bitmap != nullptr) {
        free_bsd(ic->ic_tim_bitmap, M_DEVBUF);
        ic->ic_tim_bitmap = nullptr;
    }
}

void ieee80211_node_table_reset(struct ieee80211_node_table *nt)
{
    if (ieee80211_debug_on(nt->nt_ic, IEEE80211_MSG_NODE))
        ieee80211_note(nt->nt_ic, "%s %s table\n", __func__, nt->nt_name);
    ieee80211_node_table_guard guard(nt);
    nt->nt_inact_timer = 0;
    free_allnodes(nt);
}

// Empties both tables and puts a fresh BSS node, with this interface's own address, in the scan
// table. Pointers to nodes that the caller holds without a reference are no good after this.
void ieee80211_reset_bss(struct ieee80211com *ic)
{
    ieee80211_node_table_reset(&ic->ic_scan);
    ieee80211_node_table_reset(&ic->ic_sta);
    struct ieee80211_node *ni = ieee80211_alloc_node(&ic->ic_scan, ic->ic_myaddr);
    if (ni == nullptr)
        panic("unable to setup inital BSS node");
    // The old BSS node is out of its table by now, but the reference in ic_bss has kept it alive,
    // so its settings can still be copied before it is released.
    struct ieee80211_node *obss = ic->ic_bss;
    // A second reference, next to the table's: the BSS node survives being purged from the scan
    // table.
    ic->ic_bss = ieee80211_ref_node(ni);
    if (obss != nullptr) {
        ni->ni_authmode = obss->ni_authmode;
        ni->ni_txpower = obss->ni_txpower;
        ni->ni_vlan = obss->ni_vlan;
        ni->ni_rsn = obss->ni_rsn;
        ieee80211_free_node(obss);
    }
    ni->ni_intval = ic->ic_bintval;
}

// Makes a node and links it into nt. The returned pointer carries no reference for the caller,
// since the one reference is the table's; a caller that keeps the node takes its own.
struct ieee80211_node *ieee80211_alloc_node(struct ieee80211_node_table *nt, const uint8_t *mac)
{
    struct ieee80211com *ic = nt->nt_ic;
    // A limit of 0 or less means no cap. A full table is counted in the same statistic as a failed
    // allocation.
    if (nt->nt_maxnodes > 0 && nt->nt_count >= nt->nt_maxnodes) {
        IEEE80211_STAT(ic, IEEE80211_STAT_RX_NODEALLOC);
        return nullptr;
    }
    struct ieee80211_node *ni = ic->ic_node_alloc(nt);
    if (ni == nullptr) {
        IEEE80211_STAT(ic, IEEE80211_STAT_RX_NODEALLOC);
        return nullptr;
    }
    node_setup(ic, ni, mac, nt->nt_inact_init);
    {
        ieee80211_node_table_guard guard(nt);
        table_link(nt, ni);
    }
    if (ieee80211_debug_on(ic, IEEE80211_MSG_NODE))
        ieee80211_note(ic, "%s %p<%s> in %s table\n", __func__, static_cast<void *>(ni), ether_sprintf(mac),
                       nt->nt_name);
    return ni;
}

// Makes a node that is in no table, for dealing with a peer that has no record. The caller owns
// the single reference, and ieee80211_free_node on it frees the node.
struct ieee80211_node *ieee80211_tmp_node(struct ieee80211com *ic, const uint8_t *mac)
{
    struct ieee80211_node *ni = ic->ic_node_alloc(&ic->ic_sta);
    if (ni == nullptr) {
        IEEE80211_STAT(ic, IEEE80211_STAT_RX_NODEALLOC);
        return nullptr;
    }
    node_setup(ic, ni, mac, ic->ic_inact_init);
    ni->ni_table = nullptr;
    // Takes the BSS address, power and channel when there is a BSS, so that frames sent to this
    // node look as if they come from it.
    if (ic->ic_bss != nullptr) {
        IEEE80211_ADDR_COPY(ni->ni_bssid, ic->ic_bss->ni_bssid);
        ni->ni_txpower = ic->ic_bss->ni_txpower;
        set_chan(ic, ni, ic->ic_bss->ni_chan);
    }
    if (ieee80211_debug_on(ic, IEEE80211_MSG_NODE))
        ieee80211_note(ic, "%s %p<%s>\n", __func__, static_cast<void *>(ni), ether_sprintf(mac));
    return ni;
}

// Makes a table node that starts out with the BSS's settings. It needs ic_bss to be set, and like
// ieee80211_alloc_node it returns the pointer without a reference for the caller.
struct ieee80211_node *ieee80211_dup_bss(struct ieee80211_node_table *nt, const uint8_t *mac)
{
    struct ieee80211com *ic = nt->nt_ic;
    struct ieee80211_node *ni = ieee80211_alloc_node(nt, mac);
    if (ni == nullptr)
        return nullptr;
    struct ieee80211_node *bss = ic->ic_bss;
    ni->ni_authmode = bss->ni_authmode;
    ni->ni_txpower = bss->ni_txpower;
    ni->ni_vlan = bss->ni_vlan;
    IEEE80211_ADDR_COPY(ni->ni_bssid, bss->ni_bssid);
    set_chan(ic, ni, bss->ni_chan);
    ni->ni_rsn = bss->ni_rsn;
    return ni;
}

// Ad-hoc peers send no association request, so a node is made up from the BSS's settings and
// authorized straight away.
struct ieee80211_node *ieee80211_fakeup_adhoc_node(struct ieee80211_node_table *nt, const uint8_t *mac)
{
    struct ieee80211com *ic = nt->nt_ic;
    struct ieee80211_node *ni = ieee80211_dup_bss(nt, mac);
    if (ni == nullptr)
        return nullptr;
    // Replaces the full rate set of the channel's mode that ieee80211_dup_bss put in, and does so
    // before the driver's hook looks at the node.
    ni->ni_rates = ic->ic_bss->ni_rates;
    if (ic->ic_newassoc != nullptr)
        ic->ic_newassoc(ni, 1);
    ieee80211_node_authorize(ni);
    return ni;
}

struct ieee80211_node *ieee80211_find_node(struct ieee80211_node_table *nt, const uint8_t *mac)
{
    ieee80211_node_table_guard guard(nt);
    return lookup_locked(nt, mac);
}

// Finds the sender of a received frame. An unknown sender, or a frame too short to name one, gives
// the BSS node instead; either way the caller has one reference to release.
struct ieee80211_node *ieee80211_find_rxnode(struct ieee80211com *ic, const void *wh, int len)
{
    const uint8_t *key = rx_key_address(wh, len);
    struct ieee80211_node *ni = key != nullptr ? ieee80211_find_node(rx_table(ic), key) : nullptr;
    return ni != nullptr ? ni : ieee80211_ref_node(ic->ic_bss);
}

// Tries the key index reported with the frame first, which avoids the address lookup. On a miss it
// looks up by address and records the node under its receive key index, so that the next frame
// takes the short way.
struct ieee80211_node *ieee80211_find_rxnode_withkey(struct ieee80211com *ic, const void *wh, int len, uint16_t keyix)
{
    struct ieee80211_node_table *nt = &ic->ic_sta;
    struct ieee80211_node *ni = nullptr;
    if (nt->nt_keyixmap != nullptr && keyix < nt->nt_keyixmax && nt->nt_keyixmap[keyix] != nullptr)
        ni = ieee80211_ref_node(nt->nt_keyixmap[keyix]);
    if (ni != nullptr)
        return ni;
    const uint8_t *key = rx_key_address(wh, len);
    struct ieee80211_node_table *table = rx_table(ic);
    ni = key != nullptr ? ieee80211_find_node(table, key) : nullptr;
    if (ni == nullptr)
        return ieee80211_ref_node(ic->ic_bss);
    uint16_t ix = ni->ni_ucastkey.wk_rxkeyix;
    // The map belongs to the station table, so nodes found in the scan table are not entered, and
    // an occupied slot is left as it is.
    if (table == nt && nt->nt_keyixmap != nullptr && ix < nt->nt_keyixmax && nt->nt_keyixmap[ix] == nullptr) {
        if (ieee80211_debug_on(ic, IEEE80211_MSG_NODE))
            ieee80211_note(ic, "%s: add key map entry %p<%s> refcnt %d\n", __func__, static_cast<void *>(ni),
                           ether_sprintf(ni->ni_macaddr), ni->ni_refcnt + 1);
        // The map takes its own reference. A node just entered has three: the table's, the map's
        // and the one returned to the caller.
        nt->nt_keyixmap[ix] = ieee80211_ref_node(ni);
    }
    return ni;
}

// Picks the node to send to and returns it with a reference for the caller, or null when the frame
// has to be dropped. A station sends through its access point, so it gets the BSS node whatever
// the destination; so does multicast.
struct ieee80211_node *ieee80211_find_txnode(struct ieee80211com *ic, const uint8_t *mac)
{
    if (ic->ic_opmode == IEEE80211_M_STA || ieee80211_is_multicast(mac))
        return ieee80211_ref_node(ic->ic_bss);
    struct ieee80211_node *ni = ieee80211_find_node(&ic->ic_sta, mac);
    if (ni != nullptr)
        return ni;
    if (ic->ic_opmode == IEEE80211_M_IBSS || ic->ic_opmode == IEEE80211_M_AHDEMO) {
        // An unknown ad-hoc peer gets a node on the spot. The one reference on a new node is the
        // table's, so another is taken for the caller.
        ni = ieee80211_fakeup_adhoc_node(&ic->ic_sta, mac);
        return ni != nullptr ? ieee80211_ref_node(ni) : nullptr;
    }
    if (ieee80211_debug_on(ic, IEEE80211_MSG_OUTPUT))
        ieee80211_note_mac(ic, mac, "no node, discard frame (%s)\n", __func__);
    IEEE80211_STAT(ic, IEEE80211_STAT_TX_NONODE);
    return nullptr;
}

// For tables where one address may appear on several channels. The channel is compared by pointer,
// so chan must be the same entry that the node holds.
struct ieee80211_node *ieee80211_find_node_with_channel(struct ieee80211_node_table *nt, const uint8_t *mac,
                                                        struct ieee80211_channel *chan)
{
    ieee80211_node_table_guard guard(nt);
    for (struct ieee80211_node *ni = nt->nt_hash[IEEE80211_NODE_HASH(mac)]; ni != nullptr; ni = ni->ni_hash_next)
        if (IEEE80211_ADDR_EQ(ni->ni_macaddr, mac) && ni->ni_chan == chan)
            return ieee80211_ref_node(ni);
    return nullptr;
}

// Finds a node by address and SSID together, since one address may announce several names. An
// all-zero address means any: the whole list is searched, and the first match in the order of
// adding is returned.
struct ieee80211_node *ieee80211_find_node_with_ssid(struct ieee80211_node_table *nt, const uint8_t *mac,
                                                     unsigned ssidlen, const uint8_t *ssid)
{
    static const uint8_t zero[IEEE80211_ADDR_LEN] = {};
    ieee80211_node_table_guard guard(nt);
    auto matches = [&](const struct ieee80211_node *ni) {
        return ni->ni_esslen == ssidlen && std::memcmp(ni->ni_essid, ssid, ssidlen) == 0;
    };
    if (IEEE80211_ADDR_EQ(mac, zero)) {
        struct ieee80211_node *ni;
        IEEE80211_NODE_FOREACH(ni, nt)
        if (matches(ni))
            return ieee80211_ref_node(ni);
        return nullptr;
    }
    for (struct ieee80211_node *ni = nt->nt_hash[IEEE80211_NODE_HASH(mac)]; ni != nullptr; ni = ni->ni_hash_next)
        if (IEEE80211_ADDR_EQ(ni->ni_macaddr, mac) && matches(ni))
            return ieee80211_ref_node(ni);
    return nullptr;
}

// Drops a reference and returns 1 when it was the last. The count then goes back to 1, so that a
// hook which takes and releases a reference during the freeing goes from 1 to 2 and back instead
// of starting a second free.
int ieee80211_node_dectestref(struct ieee80211_node *ni)
{
    if (--ni->ni_refcnt == 0) {
        ni->ni_refcnt = 1;
        return 1;
    }
    return 0;
}

// Releases one reference and frees the record with the last one. Null is accepted. The caller must
// not touch ni afterwards.
void ieee80211_free_node(struct ieee80211_node *ni)
{
    if (ni == nullptr)
        return;
    struct ieee80211_node_table *nt = ni->ni_table;
    if (ieee80211_node_dectestref(ni)) {
        free_node_record(ni);
        return;
    }
    // A node held only by its key-map entry goes with that entry.
    if (ni->ni_refcnt == 1 && is_keymap_entry(nt, ni)) {
        if (ieee80211_debug_on(ni->ni_ic, IEEE80211_MSG_NODE))
            ieee80211_note(ni->ni_ic, "%s: %p<%s> clear key map entry\n", __func__, static_cast<void *>(ni),
                           ether_sprintf(ni->ni_macaddr));
        // The entry must be gone before the record is freed: the cleanup calls
        // ieee80211_node_delucastkey, which would otherwise find the node in the map and release
        // it again.
        nt->nt_keyixmap[ni->ni_ucastkey.wk_rxkeyix] = nullptr;
        ieee80211_node_dectestref(ni);
        free_node_record(ni);
    }
}

// Removes a node from its table by giving up the references the table side holds: first the key
// map's, if there is one, then the table's own.
void ieee80211_node_reclaim(struct ieee80211_node_table *nt, struct ieee80211_node *ni)
{
    struct ieee80211com *ic = nt->nt_ic;
    if (ieee80211_debug_on(ic, IEEE80211_MSG_NODE))
        ieee80211_note(ic, "%s: remove %p<%s> from %s table, refcnt %d\n", __func__, static_cast<void *>(ni),
                       ether_sprintf(ni->ni_macaddr), nt->nt_name, ni->ni_refcnt - 1);
    if (is_keymap_entry(nt, ni)) {
        nt->nt_keyixmap[ni->ni_ucastkey.wk_rxkeyix] = nullptr;
        // True when the map's reference was the last, in which case there is no table reference
        // left to drop.
        if (ieee80211_node_dectestref(ni)) {
            free_node_record(ni);
            return;
        }
    }
    // If others still hold the node it is just unlinked. Lookups no longer find it, and the record
    // is freed when the last holder calls ieee80211_free_node.
    if (ieee80211_node_dectestref(ni))
        free_node_record(ni);
    else if (ni->ni_table == nt)
        table_unlink(nt, ni);
}

// Deletes the node's own key and takes the node out of the key map, returning the result of the
// key deletion. Dropping the map's reference can free the node when nobody else holds one.
int ieee80211_node_delucastkey(struct ieee80211_node *ni)
{
    struct ieee80211com *ic = ni->ni_ic;
    struct ieee80211_node_table *nt = &ic->ic_sta;
    struct ieee80211_node *nikey = nullptr;
    int status;
    {
        ieee80211_node_table_guard guard(nt);
        // Saved before the key is deleted, because the deletion may change the index stored in the
        // key.
        uint16_t keyix = ni->ni_ucastkey.wk_rxkeyix;
        status = ieee80211_crypto_delkey(ic, &ni->ni_ucastkey);
        if (nt->nt_keyixmap != nullptr && keyix < nt->nt_keyixmax) {
            nikey = nt->nt_keyixmap[keyix];
            nt->nt_keyixmap[keyix] = nullptr;
        }
    }
    // The slot was emptied under the lock and the reference is dropped after it. A different node
    // in the slot would mean the map is corrupt, hence the panic.
    if (nikey != nullptr) {
        if (nikey != ni)
            panic("key map out of sync, ni %p nikey %p", static_cast<void *>(ni), static_cast<void *>(nikey));
        ieee80211_free_node(nikey);
    }
    return status;
}

void ieee80211_node_authorize(struct ieee80211_node *ni)
{
    ni->ni_flags |= IEEE80211_NODE_AUTH;
    // Changes the reload value alone. The count now running in ni_inact is left as it is.
    ni->ni_inact_reload = static_cast<uint16_t>(ni->ni_ic->ic_inact_run);
}

void ieee80211_node_unauthorize(struct ieee80211_node *ni) { ni->ni_flags &= ~IEEE80211_NODE_AUTH; }

// Completes an association or reassociation: finds an id, tells the driver, answers the station
// and then tells the authenticator. resp is the subtype of the answering frame.
void ieee80211_node_join(struct ieee80211com *ic, struct ieee80211_node *ni, int resp)
{
    int newassoc = 0;
    // A station that already has an id is reassociating. It keeps the id and isn't counted again.
    if (ni->ni_associd == 0) {
        unsigned aid = 0;
        // The lowest free id is taken. The search starts at 1 because 0 stands for not associated,
        // so a limit of 128 allows ids 1 to 127.
        if (ic->ic_max_aid >= 2 && ic->ic_aid_bitmap != nullptr)
            for (unsigned a = 1; a < ic->ic_max_aid; a++)
                if (!aid_isset(ic, a)) {
                    aid = a;
                    break;
                }
        // The refusal is sent while the node still exists. ieee80211_node_leave may free it, so
        // nothing may touch ni after that call.
        if (aid == 0) {
            ic->ic_send_mgmt(ic, ni, resp, IEEE80211_STATUS_TOO_MANY_STATIONS);
            ieee80211_node_leave(ic, ni);
            return;
        }
        // Stored with the flag bits of the on-air form, so readers must mask with
        // IEEE80211_AID_MASK. The bitmap uses the bare id: 37 sets bit 5 of word 1.
        ni->ni_associd = static_cast<uint16_t>(aid | IEEE80211_AID_FLAGS);
        ic->ic_aid_bitmap[aid / 32] |= 1u << (aid % 32);
        ic->ic_sta_assoc++;
        newassoc = 1;
        // Done for new associations alone, to match the single leave_11g when the station goes;
        // doing it again on a reassociation would count the station twice.
        if (ic->ic_curmode == IEEE80211_MODE_11G)
            join_11g(ic, ni);
    }
    if (ieee80211_debug_on(ic, IEEE80211_MSG_ASSOC | IEEE80211_MSG_DEBUG))
        ieee80211_note_mac(ic, ni->ni_macaddr, "station %sassociated at aid %d: %s preamble, %s slot time%s%s\n",
                           newassoc ? "" : "re", ni->ni_associd & IEEE80211_AID_MASK, preamble_text(ic),
                           slot_text(ic), (ic->ic_flags & IEEE80211_F_USEPROT) ? ", protection" : "",
                           (ni->ni_flags & IEEE80211_NODE_QOS) ? ", QoS" : "");
    if (ic->ic_newassoc != nullptr)
        ic->ic_newassoc(ni, newassoc);
    // The station starts with the authentication limit, 12 passes by default.
    ni->ni_inact = ni->ni_inact_reload = static_cast<int16_t>(ic->ic_inact_auth);
    // The answer goes out before ia_node_join runs, so the station knows it is associated before
    // the authenticator starts on it.
    ic->ic_send_mgmt(ic, ni, resp, IEEE80211_STATUS_SUCCESS);
    if (ic->ic_auth != nullptr && ic->ic_auth->ia_node_join != nullptr)
        ic->ic_auth->ia_node_join(ic, ni);
    ieee80211_notify_node_join(ic, ni, newassoc);
}

// Undoes ieee80211_node_join and removes the node from its table. ni may be freed by the time this
// returns. Calling it in a mode other than ad hoc or host AP panics.
void ieee80211_node_leave(struct ieee80211com *ic, struct ieee80211_node *ni)
{
    if (ic->ic_opmode != IEEE80211_M_IBSS && ic->ic_opmode != IEEE80211_M_AHDEMO &&
        ic->ic_opmode != IEEE80211_M_HOSTAP)
        panic("unexpected operating mode %u", static_cast<unsigned>(ic->ic_opmode));
    if (ieee80211_debug_on(ic, IEEE80211_MSG_ASSOC | IEEE80211_MSG_DEBUG))
        ieee80211_note_mac(ic, ni->ni_macaddr, "station with aid %d leaves\n", ni->ni_associd & IEEE80211_AID_MASK);
    if (ni->ni_associd != 0) {
        if (ic->ic_auth != nullptr && ic->ic_auth->ia_node_leave != nullptr)
            ic->ic_auth->ia_node_leave(ic, ni);
        aid_clear(ic, ni->ni_associd);
        // Zeroed once the id is given back, so that freeing the record later doesn't clear a bit
        // that another station may own by then.
        ni->ni_associd = 0;
        if (ic->ic_sta_assoc > 0)
            ic->ic_sta_assoc--;
        if (ic->ic_curmode == IEEE80211_MODE_11G)
            leave_11g(ic, ni);
    }
    // Still needs a live node, so it comes before the references are dropped.
    ieee80211_sta_leave(ic, ni);
    // A node from ieee80211_tmp_node, or one already unlinked, has no table; releasing its
    // reference is then all there is to do.
    struct ieee80211_node_table *nt = ni->ni_table;
    if (nt != nullptr) {
        ieee80211_node_table_guard guard(nt);
        ieee80211_node_reclaim(nt, ni);
    } else
        ieee80211_free_node(ni);
}

// Sets or clears the station's bit in the traffic map that beacons carry.
void ieee80211_set_tim(struct ieee80211_node *ni, int set)
{
    struct ieee80211com *ic = ni->ni_ic;
    if (ic->ic_opmode != IEEE80211_M_HOSTAP && ic->ic_opmode != IEEE80211_M_IBSS)
        panic("operating mode %u", static_cast<unsigned>(ic->ic_opmode));
    unsigned aid = ni->ni_associd & IEEE80211_AID_MASK;
    if (aid >= ic->ic_max_aid)
        panic("bogus aid %u, max %u", aid, ic->ic_max_aid);
    if (ic->ic_tim_bitmap == nullptr)
        return;
    ieee80211_beacon_lock(ic);
    // Id 10, for example, is bit 2 of byte 1.
    bool isset = (ic->ic_tim_bitmap[aid / 8] >> (aid % 8)) & 1;
    // Acts on a real change alone, which keeps ic_ps_pending equal to the number of bits set even
    // when a caller sets or clears the same bit twice.
    if (isset != (set != 0)) {
        if (set) {
            ic->ic_tim_bitmap[aid / 8] |= static_cast<uint8_t>(1u << (aid % 8));
            ic->ic_ps_pending++;
        } else {
            ic->ic_tim_bitmap[aid / 8] &= static_cast<uint8_t>(~(1u << (aid % 8)));
            if (ic->ic_ps_pending > 0)
                ic->ic_ps_pending--;
        }
        // Marks the beacon's copy of the map as out of date. It is set under the beacon lock,
        // together with the bitmap and the count.
        ic->ic_flags |= IEEE80211_F_TIMUPDATE;
    }
    ieee80211_beacon_unlock(ic);
}

// Calls f on the nodes without holding the table lock, so f may itself add, remove or look up
// nodes. A node is marked with this walk's generation number before f sees it.
void ieee80211_iterate_nodes(struct ieee80211_node_table *nt, ieee80211_iter_func *f, void *arg)
{
    nt->nt_scanlock[0]++;
    uint32_t gen = ++nt->nt_scangen;
    for (;;) {
        struct ieee80211_node *ni = nullptr;
        {
            ieee80211_node_table_guard guard(nt);
            // Starts from the head again after every callback, because f may have changed the list
            // and a saved next-pointer could be stale. Marked nodes are skipped, and nodes added
            // meanwhile are still picked up.
            for (struct ieee80211_node *n = nt->nt_node_first; n != nullptr; n = n->ni_list_next)
                if (n->ni_scangen != gen) {
                    n->ni_scangen = gen;
                    // Keeps the node alive while f runs, even if f removes it from the table.
                    ni = ieee80211_ref_node(n);
                    break;
                }
        }
        if (ni == nullptr)
            break;
        f(arg, ni);
        ieee80211_free_node(ni);
    }
    nt->nt_scanlock[0]--;
}

// One ageing pass over the scan table. The BSS node's pending fragment is checked as well.
void ieee80211_timeout_scan_candidates(struct ieee80211_node_table *nt)
{
    struct ieee80211com *ic = nt->nt_ic;
    if (ic->ic_bss != nullptr)
        timeout_fragment(ic->ic_bss);
    {
        ieee80211_node_table_guard guard(nt);
        struct ieee80211_node *next;
        for (struct ieee80211_node *ni = nt->nt_node_first; ni != nullptr; ni = next) {
            // Read before the node can be reclaimed, since its links are cleared or its memory
            // freed by then.
            next = ni->ni_list_next;
            // A count of 0 means the node isn't aged. Otherwise it loses one per pass and is
            // purged on reaching 0, so a candidate that starts at 20 goes on the twentieth pass.
            if (ni->ni_inact == 0 || --ni->ni_inact != 0)
                continue;
            if (ieee80211_debug_on(ic, IEEE80211_MSG_SCAN))
                ieee80211_note_mac(ic, ni->ni_macaddr, "scan candidate purged from cache (refcnt %u)\n",
                                   static_cast<unsigned>(ni->ni_refcnt));
            // The current BSS node has a reference in ic_bss, so for that node this is an
            // unlinking and not a free.
            ieee80211_node_reclaim(nt, ni);
        }
    }
    nt->nt_inact_timer = IEEE80211_INACT_WAIT;
}

// One ageing pass over the station table: drops stale fragments and old power-save frames, probes
// stations that have gone quiet and removes those whose count has run out.
void ieee80211_timeout_stations(struct ieee80211_node_table *nt)
{
    struct ieee80211com *ic = nt->nt_ic;
    nt->nt_scanlock[0]++;
    uint32_t gen = ++nt->nt_scangen;
    if (ieee80211_debug_on(ic, IEEE80211_MSG_INACT))
        ieee80211_note(ic, "%s: %s scangen %u\n", __func__, nt->nt_name, gen);
// The lock is let go for sending and removing, and the list may change in that time, so the walk
// starts over from the head. The generation mark keeps a node from being aged twice in one pass.
restart:
    {
        ieee80211_node_table_guard guard(nt);
        for (struct ieee80211_node *ni = nt->nt_node_first; ni != nullptr; ni = ni->ni_list_next) {
            if (ni->ni_scangen == gen)
                continue;
            ni->ni_scangen = gen;
            // In host-AP mode, nodes without this flag are not aged here.
            if (ic->ic_opmode == IEEE80211_M_HOSTAP && !(ni->ni_flags & IEEE80211_NODE_AREF))
                continue;
            timeout_fragment(ni);
            // The BSS node has its fragments checked but is never timed out.
            if (ni == ic->ic_bss)
                continue;
            ni->ni_inact--;
            // Frames are queued for associated stations and for ad-hoc peers, which have no
            // association id.
            if (ni->ni_associd != 0 || ic->ic_opmode == IEEE80211_M_IBSS || ic->ic_opmode == IEEE80211_M_AHDEMO)
                age_psq(ic, ni);
            // With the default ic_inact_probe of 2, a null frame is sent when the count stands at
            // 2 and again at 1. If nothing refills the count, the next pass brings it to 0 and the
            // station goes.
            if (ni->ni_inact > 0 && ni->ni_inact <= ic->ic_inact_probe) {
                if (ieee80211_debug_on(ic, IEEE80211_MSG_INACT | IEEE80211_MSG_NODE))
                    ieee80211_note_mac(ic, ni->ni_macaddr, "%s\n", "probe station due to inactivity");
                // Taken before the lock is released, so the node can't vanish before the frame is
                // sent.
                ieee80211_ref_node(ni);
                guard.release();
                ieee80211_send_nulldata(ni);
                goto restart;
            }
            if (ni->ni_inact <= 0) {
                if (ieee80211_debug_on(ic, IEEE80211_MSG_INACT | IEEE80211_MSG_NODE))
                    ieee80211_note_mac(ic, ni->ni_macaddr, "station timed out due to inactivity (refcnt %u)\n",
                                       static_cast<unsigned>(ni->ni_refcnt));
                guard.release();
                // The deauthentication has to go out first: ieee80211_node_leave clears the
                // association id and may free the node.
                if (ni->ni_associd != 0)
                    ic->ic_send_mgmt(ic, ni, IEEE80211_FC0_SUBTYPE_DEAUTH, IEEE80211_REASON_AUTH_EXPIRE);
                ieee80211_node_leave(ic, ni);
                IEEE80211_STAT(ic, IEEE80211_STAT_NODE_TIMEOUT);
                goto restart;
            }
        }
    }
    nt->nt_scanlock[0]--;
    nt->nt_inact_timer = IEEE80211_INACT_WAIT;
}

// Gives one signal figure for the interface: the BSS node's for a station or monitor, otherwise
// the average over the peers that count in the mode. In host-AP mode those are the associated
// stations.
int ieee80211_getrssi(struct ieee80211com *ic)
{
    long sum = 0;
    int count = 0;
    struct ieee80211_node *ni;
    switch (ic->ic_opmode) {
    case IEEE80211_M_STA:
    case IEEE80211_M_MONITOR:
        return ic->ic_bss != nullptr ? ic->ic_node_getrssi(ic->ic_bss) : 0;
    case IEEE80211_M_IBSS:
        IEEE80211_NODE_FOREACH(ni, &ic->ic_sta)
        if (ni->ni_capinfo & IEEE80211_CAPINFO_IBSS) {
            sum += ic->ic_node_getrssi(ni);
            count++;
        }
        break;
    case IEEE80211_M_AHDEMO:
        IEEE80211_NODE_FOREACH(ni, &ic->ic_sta)
        {
            sum += ic->ic_node_getrssi(ni);
            count++;
        }
        break;
    case IEEE80211_M_HOSTAP:
        IEEE80211_NODE_FOREACH(ni, &ic->ic_sta)
        if (ni->ni_associd != 0) {
            sum += ic->ic_node_getrssi(ni);
            count++;
        }
        break;
    default:
        break;
    }
    // Dividing by 1 when no node counted gives 0 instead of a division by zero. Readings of 30 and
    // 41 give 71 / 2 = 35.
    return static_cast<int>(sum / (count == 0 ? 1 : count));
}

// Picks the transmit rate in 500 kb/s steps, without the basic flag. The choices, in order, are
// the fixed rate if the peer has it, the peer's current rate in RUN state, its first basic rate
// and its first rate; an empty set gives 0.
int ieee80211_get_rate(struct ieee80211_node *ni)
{
    struct ieee80211com *ic = ni->ni_ic;
    const struct ieee80211_rateset *rs = &ni->ni_rates;
    if (ic->ic_fixed_rate != -1) {
        // ic_fixed_rate indexes the interface's rate set and not the peer's, so the rate is
        // compared by value. A fixed 108 (54 Mb/s) for a peer that stops at 22 falls through to
        // the choices below.
        int fixed = ic->ic_sup_rates[ic->ic_curmode].rs_rates[ic->ic_fixed_rate] & IEEE80211_RATE_VAL;
        for (int i = 0; i < rs->rs_nrates; i++)
            if ((rs->rs_rates[i] & IEEE80211_RATE_VAL) == fixed)
                return fixed;
        // The odd half step is printed as .5: a rate of 11 shows as 5.5.
        if (ieee80211_debug_on(ic, IEEE80211_MSG_XRATE))
            ieee80211_note(ic, "%s: fixed rate %d (%d.%d Mb/s) not in rate set", __func__, fixed, fixed / 2,
                           (fixed & 1) * 5);
    }
    // ni_txrate is checked against the peer's set before use, as the set may be shorter than the
    // index.
    if (ic->ic_state == IEEE80211_S_RUN && ni->ni_txrate >= 0 && ni->ni_txrate < rs->rs_nrates)
        return rs->rs_rates[ni->ni_txrate] & IEEE80211_RATE_VAL;
    for (int i = 0; i < rs->rs_nrates; i++)
        if (rs->rs_rates[i] & IEEE80211_RATE_BASIC)
            return rs->rs_rates[i] & IEEE80211_RATE_VAL;
    return rs->rs_nrates > 0 ? rs->rs_rates[0] & IEEE80211_RATE_VAL : 0;
}

void ieee80211_dump_node(struct ieee80211_node_table *, struct ieee80211_node *ni)
{
    struct ieee80211com *ic = ni->ni_ic;
    // The sequence field packs two numbers: the fragment number in the low bits and the frame's
    // sequence number above it.
    uint16_t rxseq = ni->ni_rxseqs[0];
    printf("0x%p: mac %s refcnt %d\n", static_cast<void *>(ni), ether_sprintf(ni->ni_macaddr), ni->ni_refcnt);
    printf("\tscangen %u authmode %u flags 0x%x\n", ni->ni_scangen, ni->ni_authmode, ni->ni_flags);
    printf("\tassocid 0x%x txpower %u vlan %u\n", ni->ni_associd, ni->ni_txpower, ni->ni_vlan);
    printf("\ttxseq %u rxseq %u fragno %u rxfragstamp %u\n", ni->ni_txseqs[0], rxseq >> IEEE80211_SEQ_SEQ_SHIFT,
           rxseq & IEEE80211_SEQ_FRAG_MASK, ni->ni_rxfragstamp);
    printf("\trstamp %u rssi %u intval %u capinfo 0x%x\n", ni->ni_rstamp, ni->ni_rssi, ni->ni_intval, ni->ni_capinfo);
    // The SSID isn't null-terminated, so its length limits the print. The "any channel" marker is
    // tested for because it isn't a channel entry whose fields can be read.
    printf("\tbssid %s essid \"%.*s\" channel %u:0x%x\n", ether_sprintf(ni->ni_bssid), ni->ni_esslen, ni->ni_essid,
           ni->ni_chan != IEEE80211_CHAN_ANYC ? ni->ni_chan->ic_freq : IEEE80211_CHAN_ANY,
           ni->ni_chan != IEEE80211_CHAN_ANYC ? ni->ni_chan->ic_flags : 0);
    printf("\tfails %u inact %u txrate %u\n", ni->ni_fails, ni->ni_inact, ni->ni_txrate);
    (void)ic;
}

void ieee80211_dump_nodes(struct ieee80211_node_table *nt)
{
    struct ieee80211_node *ni;
    IEEE80211_NODE_FOREACH(ni, nt)
    ieee80211_dump_node(nt, ni);
}

}  // extern "C"
