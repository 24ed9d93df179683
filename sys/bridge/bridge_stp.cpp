// The spanning tree of IEEE 802.1D on a bridge's members that have the spanning-tree flag,
// under the standard's procedure names. All of it runs in the stack context: BPDUs received
// by receive threads reach it through bridgeintrq (bstp_input only queues them).
#include <cstring>

#include "sys/bridge/bpdu_wire.h"
#include "sys/bridge/bridge.h"
#include "sys/kern/clock.h"
#include "sys/kern/log.h"
#include "sys/mem/mbuf.h"
#include "sys/netif/if_ether.h"

namespace {

struct bstp_bridge &st(struct bridge_softc *sc) { return sc->sc_stp; }

bool stp_port(const struct bridge_member *bif) { return (bif->bif_flags & IFBIF_STP) != 0; }

// The successor is read before f runs, so a callback that unlinks the current member does not
// break the walk. Members without the spanning-tree flag are skipped, and order follows the member
// list.
template <class F>
void for_each_stp_port(struct bridge_softc *sc, F f)
{
    for (struct bridge_member *bif = sc->sc_iflist, *next; bif != nullptr; bif = next) {
        next = bif->bif_next.next;
        if (stp_port(bif))
            f(bif);
    }
}

// Timer values count in 1/256 second, the same unit as the times in a BPDU. The starting value is
// a parameter because received information can already have some age.
void timer_start(struct bstp_timer *t, uint16_t v)
{
    t->value = v;
    t->active = 1;
}
void timer_stop(struct bstp_timer *t)
{
    t->value = 0;
    t->active = 0;
}
// Meant to be called once a second for each timer, because each call adds 256 units. With a limit
// of 5120 (20 s), a timer started at 0 expires on the 20th call. It expires only once: it is
// stopped before returning true, so a periodic user must start it again.
bool timer_expired(struct bstp_timer *t, uint16_t limit)
{
    if (!t->active)
        return false;
    t->value = static_cast<uint16_t>(t->value + 256);
    if (t->value < limit)
        return false;
    timer_stop(t);
    return true;
}

bool running(const struct ifnet *ifp) { return (ifp->if_flags & IFF_RUNNING) != 0; }

}  // namespace

extern "C" {

void bstp_timer_start(struct bstp_timer *t, uint16_t v) { timer_start(t, v); }
void bstp_timer_stop(struct bstp_timer *t) { timer_stop(t); }
int bstp_timer_expired(struct bstp_timer *t, uint16_t v) { return timer_expired(t, v); }

void bstp_transmit_config(struct bridge_softc *sc, struct bridge_member *bif);
void bstp_transmit_tcn(struct bridge_softc *sc);
void bstp_port_state_selection(struct bridge_softc *sc);
void bstp_configuration_update(struct bridge_softc *sc);
void bstp_topology_change_detection(struct bridge_softc *sc);
void bstp_set_port_state(struct bridge_member *bif, uint8_t state);

// Lower identifiers win throughout the election, so a bridge that knows of no lower one than its
// own has itself as designated root.
int bstp_root_bridge(struct bridge_softc *sc) { return st(sc).sc_designated_root == st(sc).sc_bridge_id; }

// Both the bridge and the port must match. If two of our ports are on one segment, the losing port
// records our bridge identifier but the other port's number, and so is not designated.
int bstp_designated_port(struct bridge_softc *sc, struct bridge_member *bif)
{
    return bif->bif_designated_bridge == st(sc).sc_bridge_id && bif->bif_designated_port == bif->bif_port_id;
}

// Compares root, then cost, then sending bridge, then port; the first difference decides and the
// lower value wins. For example, the same root at cost 19 beats a stored cost of 38, whatever the
// bridge identifiers are.
int bstp_supersedes_port_info(struct bridge_softc *sc, struct bridge_member *bif, const struct bstp_config_unit *cu)
{
    if (cu->cu_rootid < bif->bif_designated_root)
        return 1;
    if (cu->cu_rootid > bif->bif_designated_root)
        return 0;
    if (cu->cu_root_path_cost < bif->bif_designated_cost)
        return 1;
    if (cu->cu_root_path_cost > bif->bif_designated_cost)
        return 0;
    if (cu->cu_bridge_id < bif->bif_designated_bridge)
        return 1;
    if (cu->cu_bridge_id > bif->bif_designated_bridge)
        return 0;
    // With everything else equal, a repeat from another bridge is accepted even if unchanged,
    // which is what keeps restarting the message age timer. Our own BPDU, heard on a second port,
    // counts only if its port identifier is not higher than the stored one.
    if (cu->cu_bridge_id != st(sc).sc_bridge_id || cu->cu_port_id <= bif->bif_designated_port)
        return 1;
    return 0;
}

void bstp_record_config_information(struct bridge_softc *, struct bridge_member *bif, const struct bstp_config_unit *cu)
{
    bif->bif_designated_root = cu->cu_rootid;
    bif->bif_designated_cost = cu->cu_root_path_cost;
    bif->bif_designated_bridge = cu->cu_bridge_id;
    bif->bif_designated_port = cu->cu_port_id;
    // The timer continues from the age the information already had. A message age of 256 against a
    // maximum of 5120 leaves 19 ticks before it expires, not 20.
    timer_start(&bif->bif_message_age_timer, cu->cu_message_age);
}

// Values received on the root port replace the working times, so the whole tree runs on the root's
// settings. The sc_bridge_ values stay untouched, for use if this bridge becomes root.
void bstp_record_config_timeout_values(struct bridge_softc *sc, const struct bstp_config_unit *cu)
{
    st(sc).sc_max_age = cu->cu_max_age;
    st(sc).sc_hello_time = cu->cu_hello_time;
    st(sc).sc_forward_delay = cu->cu_forward_delay;
    st(sc).sc_topology_change = cu->cu_topology_change;
}

// A port whose hold timer is running sends nothing now; bstp_transmit_config marks it pending
// instead.
void bstp_config_bpdu_generation(struct bridge_softc *sc)
{
    for_each_stp_port(sc, [sc](struct bridge_member *bif) {
        if (bstp_designated_port(sc, bif) && bif->bif_state != BSTP_IFSTATE_DISABLED)
            bstp_transmit_config(sc, bif);
    });
}

// Frames shorter than the Ethernet minimum are padded with zeros: the 802.3 length field
// tells the receiver where the BPDU ends.
static struct mbuf *bpdu_mbuf(struct ifnet *ifp, const uint8_t *frame, int len)
{
    // The allocation does not wait, so it can fail. Callers then skip the frame, and the protocol
    // relies on a later BPDU.
    struct mbuf *m = m_gethdr_wtp(M_DONTWAIT, MT_DATA, nw_thread_istracked_fast());
    if (m == nullptr)
        return nullptr;
    int total = len < BPDU_MIN_FRAME_LEN ? BPDU_MIN_FRAME_LEN : len;
    // The whole padded length is cleared before the copy, so the bytes after the BPDU are zeros
    // and not old buffer contents.
    std::memset(mtod(m, uint8_t *), 0, static_cast<size_t>(total));
    std::memcpy(mtod(m, uint8_t *), frame, static_cast<size_t>(len));
    m->m_pkthdr.rcvif = ifp;
    m->m_pkthdr.len = m->m_len = total;
    m->m_flags |= M_MCAST;
    return m;
}

void bstp_send_config_bpdu(struct bridge_softc *sc, struct bridge_member *bif, const struct bstp_config_unit *cu)
{
    struct ifnet *ifp = bif->bif_ifp;
    if (!running(ifp))
        return;
    // Without a link-level address there is no source address to put in the frame, so nothing is
    // sent.
    const uint8_t *src = if_lladdr_bytes(ifp);
    if (src == nullptr)
        return;
    struct bpdu_config c;
    c.root = cu->cu_rootid;
    c.cost = cu->cu_root_path_cost;
    c.bridge = cu->cu_bridge_id;
    c.port = cu->cu_port_id;
    c.message_age = cu->cu_message_age;
    c.max_age = cu->cu_max_age;
    c.hello_time = cu->cu_hello_time;
    c.forward_delay = cu->cu_forward_delay;
    c.flags = static_cast<uint8_t>((cu->cu_topology_change_acknowledgment ? BPDU_FLAG_TCA : 0) |
                                   (cu->cu_topology_change ? BPDU_FLAG_TC : 0));
    uint8_t frame[BPDU_CONFIG_FRAME_LEN];
    bpdu_config_write(frame, src, &c);
    if (struct mbuf *m = bpdu_mbuf(ifp, frame, sizeof frame))
        bridge_enqueue(sc, ifp, m, 0);
}

// Limits how often a port sends. Requests made during the hold time collapse into one pending
// flag, and the BPDU sent on expiry is built from the state at that moment, not at the time of the
// request.
void bstp_transmit_config(struct bridge_softc *sc, struct bridge_member *bif)
{
    if (bif->bif_hold_timer.active) {
        bif->bif_config_pending = 1;
        return;
    }
    struct bstp_config_unit &cu = bif->bif_config_bpdu;
    cu.cu_message_type = BPDU_TYPE_CONFIG;
    cu.cu_rootid = st(sc).sc_designated_root;
    cu.cu_root_path_cost = st(sc).sc_root_path_cost;
    cu.cu_bridge_id = st(sc).sc_bridge_id;
    cu.cu_port_id = bif->bif_port_id;
    // The root originates the information, so its age is 0. Any other bridge passes on the age at
    // its root port plus one second: 512 there goes out as 768. The null test protects the
    // dereference below.
    if (bstp_root_bridge(sc) || st(sc).sc_root_port == nullptr)
        cu.cu_message_age = 0;
    else
        cu.cu_message_age = static_cast<uint16_t>(st(sc).sc_root_port->bif_message_age_timer.value + 256);
    cu.cu_max_age = st(sc).sc_max_age;
    cu.cu_hello_time = st(sc).sc_hello_time;
    cu.cu_forward_delay = st(sc).sc_forward_delay;
    cu.cu_topology_change_acknowledgment = bif->bif_topology_change_acknowledge;
    cu.cu_topology_change = st(sc).sc_topology_change;
    // Information that has reached the maximum age is not passed on, which stops stale data from
    // circulating. With a maximum of 5120, a root port age of 4864 gives 5120 and nothing is sent;
    // the pending and acknowledge flags then stay set.
    if (cu.cu_message_age < st(sc).sc_max_age) {
        // The flag is already copied into cu, so clearing it here makes the acknowledgment go out
        // in one BPDU only.
        bif->bif_topology_change_acknowledge = 0;
        bif->bif_config_pending = 0;
        bstp_send_config_bpdu(sc, bif, &cu);
        timer_start(&bif->bif_hold_timer, 0);
    }
}

// Notifications travel towards the root, so they leave through the root port only. When this
// bridge is root there is no such port and the call does nothing.
void bstp_transmit_tcn(struct bridge_softc *sc)
{
    struct bridge_member *bif = st(sc).sc_root_port;
    if (bif == nullptr || !running(bif->bif_ifp))
        return;
    const uint8_t *src = if_lladdr_bytes(bif->bif_ifp);
    if (src == nullptr)
        return;
    uint8_t frame[BPDU_TCN_FRAME_LEN];
    bpdu_tcn_write(frame, src);
    if (struct mbuf *m = bpdu_mbuf(bif->bif_ifp, frame, sizeof frame))
        bridge_enqueue(sc, bif->bif_ifp, m, 0);
}

// Picks the port with the best path to a root better than this bridge, and sets the bridge's root,
// cost and root port from it. Ties are broken in order by root, total cost, designated bridge,
// designated port and finally our own port identifier.
void bstp_root_selection(struct bridge_softc *sc)
{
    struct bridge_member *root = nullptr;
    for_each_stp_port(sc, [sc, &root](struct bridge_member *bif) {
        // A designated port holds our own information, so it cannot lead to the root. A port that
        // reports a root no better than this bridge gives no reason to step down.
        if (bstp_designated_port(sc, bif) || bif->bif_state == BSTP_IFSTATE_DISABLED ||
            bif->bif_designated_root >= st(sc).sc_bridge_id)
            return;
        if (root == nullptr) {
            root = bif;
            return;
        }
        // The cost compared includes the receiving port's own cost: a neighbour at 0 behind a port
        // of cost 100 loses to one at 19 behind a port of cost 19, 100 against 38. The widening
        // comes before the addition to keep the comparison from wrapping.
        uint64_t c = static_cast<uint64_t>(bif->bif_designated_cost) + bif->bif_path_cost;
        uint64_t rc = static_cast<uint64_t>(root->bif_designated_cost) + root->bif_path_cost;
        if (bif->bif_designated_root != root->bif_designated_root) {
            if (bif->bif_designated_root < root->bif_designated_root)
                root = bif;
        } else if (c != rc) {
            if (c < rc)
                root = bif;
        } else if (bif->bif_designated_bridge != root->bif_designated_bridge) {
            if (bif->bif_designated_bridge < root->bif_designated_bridge)
                root = bif;
        } else if (bif->bif_designated_port != root->bif_designated_port) {
            if (bif->bif_designated_port < root->bif_designated_port)
                root = bif;
        } else if (bif->bif_port_id < root->bif_port_id) {
            root = bif;
        }
    });
    st(sc).sc_root_port = root;
    // No candidate means this bridge is the best root it knows of.
    if (root == nullptr) {
        st(sc).sc_designated_root = st(sc).sc_bridge_id;
        st(sc).sc_root_path_cost = 0;
    } else {
        st(sc).sc_designated_root = root->bif_designated_root;
        st(sc).sc_root_path_cost = root->bif_designated_cost + root->bif_path_cost;
    }
}

// Overwrites what the port had heard with the bridge's own view. Afterwards bstp_designated_port
// is true for it, so the root and cost must be up to date before the call.
void bstp_become_designated_port(struct bridge_softc *sc, struct bridge_member *bif)
{
    bif->bif_designated_root = st(sc).sc_designated_root;
    bif->bif_designated_cost = st(sc).sc_root_path_cost;
    bif->bif_designated_bridge = st(sc).sc_bridge_id;
    bif->bif_designated_port = bif->bif_port_id;
}

void bstp_designated_port_selection(struct bridge_softc *sc)
{
    for_each_stp_port(sc, [sc](struct bridge_member *bif) {
        // A port that is already designated is included so that it picks up a changed root or
        // cost. Otherwise the port takes over if its stored root is outdated, or if our offer
        // wins: at equal cost the lower bridge identifier decides, then the lower port identifier.
        bool become = bstp_designated_port(sc, bif) || bif->bif_designated_root != st(sc).sc_designated_root ||
                      st(sc).sc_root_path_cost < bif->bif_designated_cost ||
                      (st(sc).sc_root_path_cost == bif->bif_designated_cost &&
                       (st(sc).sc_bridge_id < bif->bif_designated_bridge ||
                        (st(sc).sc_bridge_id == bif->bif_designated_bridge &&
                         bif->bif_port_id <= bif->bif_designated_port)));
        if (become)
            bstp_become_designated_port(sc, bif);
    });
}

// The order matters: the designated port choice compares against the root and cost that root
// selection has just stored. Port states are not touched here; callers follow with
// bstp_port_state_selection.
void bstp_configuration_update(struct bridge_softc *sc)
{
    bstp_root_selection(sc);
    bstp_designated_port_selection(sc);
}

int bstp_designated_for_some_port(struct bridge_softc *sc)
{
    int found = 0;
    for_each_stp_port(sc, [sc, &found](struct bridge_member *bif) {
        if (bif->bif_designated_bridge == st(sc).sc_bridge_id)
            found = 1;
    });
    return found;
}

void bstp_set_port_state(struct bridge_member *bif, uint8_t state) { bif_state_set(bif, state); }

// Acts only on a blocking port, so repeated state selection does not restart a delay in progress,
// and a disabled port stays disabled. With a forward delay of 3840 (15 s), the port spends 15
// ticks listening and 15 learning before it forwards.
void bstp_make_forwarding(struct bridge_softc *, struct bridge_member *bif)
{
    if (bif->bif_state == BSTP_IFSTATE_BLOCKING) {
        bstp_set_port_state(bif, BSTP_IFSTATE_LISTENING);
        timer_start(&bif->bif_forward_delay_timer, 0);
    }
}

void bstp_make_blocking(struct bridge_softc *sc, struct bridge_member *bif)
{
    if (bif->bif_state == BSTP_IFSTATE_DISABLED || bif->bif_state == BSTP_IFSTATE_BLOCKING)
        return;
    // Only a port that was learning or forwarding can have affected where addresses are reached,
    // so leaving the listening state is not reported. The state must be tested before it is
    // overwritten below.
    if ((bif->bif_state == BSTP_IFSTATE_FORWARDING || bif->bif_state == BSTP_IFSTATE_LEARNING) &&
        bif->bif_change_detection_enabled)
        bstp_topology_change_detection(sc);
    bstp_set_port_state(bif, BSTP_IFSTATE_BLOCKING);
    timer_stop(&bif->bif_forward_delay_timer);
}

// Turns the elected roles into port states. It relies on the root port and designated fields being
// current, so it runs after the election. Ports that are neither root nor designated are blocked,
// which is what breaks loops.
void bstp_port_state_selection(struct bridge_softc *sc)
{
    for_each_stp_port(sc, [sc](struct bridge_member *bif) {
        if (bif == st(sc).sc_root_port) {
            bif->bif_config_pending = 0;
            bif->bif_topology_change_acknowledge = 0;
            bstp_make_forwarding(sc, bif);
        } else if (bstp_designated_port(sc, bif)) {
            // A designated port sends information and holds none from a neighbour, so there is
            // nothing to age out.
            timer_stop(&bif->bif_message_age_timer);
            bstp_make_forwarding(sc, bif);
        } else {
            bif->bif_config_pending = 0;
            bif->bif_topology_change_acknowledge = 0;
            bstp_make_blocking(sc, bif);
        }
    });
}

// The root announces the change in its own configuration BPDUs until the topology change timer
// ends. Any other bridge notifies towards the root and repeats on the notification timer. While a
// change is already outstanding, a non-root bridge sends no extra notification, but the root
// restarts its timer.
void bstp_topology_change_detection(struct bridge_softc *sc)
{
    if (bstp_root_bridge(sc)) {
        st(sc).sc_topology_change = 1;
        timer_start(&st(sc).sc_topology_change_timer, 0);
    } else if (!st(sc).sc_topology_change_detected) {
        bstp_transmit_tcn(sc);
        timer_start(&st(sc).sc_tcn_timer, 0);
    }
    st(sc).sc_topology_change_detected = 1;
}

// Ends the repeated notifications. Clearing the detected flag also lets the next change be
// reported again.
void bstp_topology_change_acknowledged(struct bridge_softc *sc)
{
    st(sc).sc_topology_change_detected = 0;
    timer_stop(&st(sc).sc_tcn_timer);
}

// If the hold timer is running, the flag stays set and goes out with the pending BPDU, so the
// acknowledgment is delayed and not lost.
void bstp_acknowledge_topology_change(struct bridge_softc *sc, struct bridge_member *bif)
{
    bif->bif_topology_change_acknowledge = 1;
    bstp_transmit_config(sc, bif);
}

// After a change that may have made this bridge the root.
static void become_root_handling(struct bridge_softc *sc, bool was_root)
{
    if (!bstp_root_bridge(sc) || was_root)
        return;
    st(sc).sc_max_age = st(sc).sc_bridge_max_age;
    st(sc).sc_hello_time = st(sc).sc_bridge_hello_time;
    st(sc).sc_forward_delay = st(sc).sc_bridge_forward_delay;
    bstp_topology_change_detection(sc);
    // A notification timer may still run from when this bridge was not root; a root has nobody to
    // notify.
    timer_stop(&st(sc).sc_tcn_timer);
    bstp_config_bpdu_generation(sc);
    timer_start(&st(sc).sc_hello_timer, 0);
}

void bstp_received_config_bpdu(struct bridge_softc *sc, struct bridge_member *bif, struct bstp_config_unit *cu)
{
    if (bif->bif_state == BSTP_IFSTATE_DISABLED)
        return;
    bool was_root = bstp_root_bridge(sc);
    if (bstp_supersedes_port_info(sc, bif, cu)) {
        bstp_record_config_information(sc, bif, cu);
        bstp_configuration_update(sc);
        bstp_port_state_selection(sc);
        // A bridge that loses the root role stops originating hellos. A change it was still
        // announcing as root must now be notified towards the new root instead.
        if (!bstp_root_bridge(sc) && was_root) {
            timer_stop(&st(sc).sc_hello_timer);
            if (st(sc).sc_topology_change_detected) {
                timer_stop(&st(sc).sc_topology_change_timer);
                bstp_transmit_tcn(sc);
                timer_start(&st(sc).sc_tcn_timer, 0);
            }
        }
        // Only the root port's BPDU sets the times. They are recorded before the BPDUs are
        // generated, so that the new values are passed on downstream at once.
        if (bif == st(sc).sc_root_port) {
            bstp_record_config_timeout_values(sc, cu);
            bstp_config_bpdu_generation(sc);
            if (cu->cu_topology_change_acknowledgment)
                bstp_topology_change_acknowledged(sc);
        }
    } else if (bstp_designated_port(sc, bif)) {
        bstp_transmit_config(sc, bif);
    }
}

// Only the designated port answers for its segment. Detection runs first, so that on the root the
// acknowledging BPDU also carries the topology change flag.
void bstp_received_tcn_bpdu(struct bridge_softc *sc, struct bridge_member *bif)
{
    if (bif->bif_state != BSTP_IFSTATE_DISABLED && bstp_designated_port(sc, bif)) {
        bstp_topology_change_detection(sc);
        bstp_acknowledge_topology_change(sc, bif);
    }
}

void bstp_hello_timer_expiry(struct bridge_softc *sc)
{
    bstp_config_bpdu_generation(sc);
    timer_start(&st(sc).sc_hello_timer, 0);
}

// The neighbour has gone quiet for too long. Taking over as designated discards its information,
// so the new election cannot choose this port as root port on stale data; if no other candidate
// exists, this bridge becomes root.
void bstp_message_age_timer_expiry(struct bridge_softc *sc, struct bridge_member *bif)
{
    bool was_root = bstp_root_bridge(sc);
    bstp_become_designated_port(sc, bif);
    bstp_configuration_update(sc);
    bstp_port_state_selection(sc);
    become_root_handling(sc, was_root);
}

void bstp_forward_delay_timer_expiry(struct bridge_softc *sc, struct bridge_member *bif)
{
    if (bif->bif_state == BSTP_IFSTATE_LISTENING) {
        bstp_set_port_state(bif, BSTP_IFSTATE_LEARNING);
        timer_start(&bif->bif_forward_delay_timer, 0);
    } else if (bif->bif_state == BSTP_IFSTATE_LEARNING) {
        bstp_set_port_state(bif, BSTP_IFSTATE_FORWARDING);
        // A bridge that is not designated on any port has no segment depending on it, so its port
        // starting to forward is not reported.
        if (bstp_designated_for_some_port(sc) && bif->bif_change_detection_enabled)
            bstp_topology_change_detection(sc);
    }
}

void bstp_tcn_timer_expiry(struct bridge_softc *sc)
{
    bstp_transmit_tcn(sc);
    timer_start(&st(sc).sc_tcn_timer, 0);
}

void bstp_topology_change_timer_expiry(struct bridge_softc *sc)
{
    st(sc).sc_topology_change_detected = 0;
    st(sc).sc_topology_change = 0;
}

// timer_expired has already stopped the hold timer, so the pending BPDU is not held back a second
// time.
void bstp_hold_timer_expiry(struct bridge_softc *sc, struct bridge_member *bif)
{
    if (bif->bif_config_pending)
        bstp_transmit_config(sc, bif);
}

void bstp_initialize_port(struct bridge_softc *sc, struct bridge_member *bif)
{
    bstp_become_designated_port(sc, bif);
    bstp_set_port_state(bif, BSTP_IFSTATE_BLOCKING);
    bif->bif_topology_change_acknowledge = 0;
    bif->bif_config_pending = 0;
    bif->bif_change_detection_enabled = 1;
    timer_stop(&bif->bif_message_age_timer);
    timer_stop(&bif->bif_forward_delay_timer);
    timer_stop(&bif->bif_hold_timer);
}

// Initialization leaves the port blocking and designated, so the state selection that follows
// normally moves it to listening straight away.
void bstp_enable_port(struct bridge_softc *sc, struct bridge_member *bif)
{
    bstp_initialize_port(sc, bif);
    bstp_port_state_selection(sc);
}

// The port is marked disabled before the election so that root selection passes over it. If it was
// the root port, another port takes that role or this bridge becomes root.
void bstp_disable_port(struct bridge_softc *sc, struct bridge_member *bif)
{
    bool was_root = bstp_root_bridge(sc);
    bstp_become_designated_port(sc, bif);
    bstp_set_port_state(bif, BSTP_IFSTATE_DISABLED);
    bif->bif_topology_change_acknowledge = 0;
    bif->bif_config_pending = 0;
    timer_stop(&bif->bif_message_age_timer);
    timer_stop(&bif->bif_forward_delay_timer);
    bstp_configuration_update(sc);
    bstp_port_state_selection(sc);
    become_root_handling(sc, was_root);
}

void bstp_set_bridge_priority(struct bridge_softc *sc, uint64_t new_bridge_id)
{
    bool was_root = bstp_root_bridge(sc);
    // Our designated ports are recognized by the old bridge identifier, so they must be relabelled
    // before it is replaced. Afterwards they would look as if another bridge were designated.
    for_each_stp_port(sc, [sc, new_bridge_id](struct bridge_member *bif) {
        if (bstp_designated_port(sc, bif))
            bif->bif_designated_bridge = new_bridge_id;
    });
    st(sc).sc_bridge_id = new_bridge_id;
    bstp_configuration_update(sc);
    bstp_port_state_selection(sc);
    become_root_handling(sc, was_root);
}

void bstp_set_port_priority(struct bridge_softc *sc, struct bridge_member *bif, uint16_t new_port_id)
{
    // The test compares against the old port identifier, so it has to come before the assignment
    // below.
    if (bstp_designated_port(sc, bif))
        bif->bif_designated_port = new_port_id;
    bif->bif_port_id = new_port_id;
    // True when another of our ports is designated on this segment and the new identifier beats
    // it. For example, if 0x8001 is designated and this port changes from 0x8002 to 0x7002, this
    // port takes over.
    if (st(sc).sc_bridge_id == bif->bif_designated_bridge && bif->bif_port_id < bif->bif_designated_port) {
        bstp_become_designated_port(sc, bif);
        bstp_port_state_selection(sc);
    }
}

void bstp_set_path_cost(struct bridge_softc *sc, struct bridge_member *bif, uint32_t path_cost)
{
    bif->bif_path_cost = path_cost;
    bstp_configuration_update(sc);
    bstp_port_state_selection(sc);
}

void bstp_enable_change_detection(struct bridge_member *bif) { bif->bif_change_detection_enabled = 1; }
// While this is 0, blocking the port or moving it to forwarding does not raise a topology change.
// bstp_initialize_port sets it back to 1, so the setting does not survive the port being enabled
// again.
void bstp_disable_change_detection(struct bridge_member *bif) { bif->bif_change_detection_enabled = 0; }

// Polled from bstp_tick, so a link change takes effect at the next tick. Any link state other than
// down counts as usable while the interface is up.
void bstp_ifupdstatus(struct bridge_softc *sc, struct bridge_member *bif)
{
    struct ifnet *ifp = bif->bif_ifp;
    bool disabled = bif->bif_state == BSTP_IFSTATE_DISABLED;
    if (!(ifp->if_flags & IFF_UP) || ifp->if_link_state == LINK_STATE_DOWN) {
        if (!disabled)
            bstp_disable_port(sc, bif);
    } else if (disabled) {
        bstp_enable_port(sc, bif);
    }
}

void bstp_stop(struct bridge_softc *sc)
{
    // Walks all members, including those without the spanning-tree flag, so a port whose flag has
    // been cleared is also left disabled. No election runs, as the protocol is ending.
    for (struct bridge_member *bif = sc->sc_iflist; bif != nullptr; bif = bif->bif_next.next) {
        bstp_set_port_state(bif, BSTP_IFSTATE_DISABLED);
        timer_stop(&bif->bif_hold_timer);
        timer_stop(&bif->bif_message_age_timer);
        timer_stop(&bif->bif_forward_delay_timer);
    }
    callout_stop(&sc->sc_bstpcallout);
    timer_stop(&st(sc).sc_topology_change_timer);
    timer_stop(&st(sc).sc_tcn_timer);
    timer_stop(&st(sc).sc_hello_timer);
}

// Starts the bridge as its own root and lets received BPDUs correct that. The bridge fields are
// set before any port is enabled, because enabling a port copies them into it.
void bstp_initialization(struct bridge_softc *sc)
{
    const uint8_t *lowest = nullptr;
    for_each_stp_port(sc, [&lowest](struct bridge_member *bif) {
        struct ifnet *ifp = bif->bif_ifp;
        if (ifp->if_type != IFT_ETHER)
            return;
        // Priority takes the high byte, so it outweighs the interface index: priority 128 and
        // index 5 give 0x8005.
        bif->bif_port_id = static_cast<uint16_t>((bif->bif_priority << 8) | (ifp->if_index & 0xff));
        const uint8_t *a = if_lladdr_bytes(ifp);
        // Taking the lowest member address makes the bridge identifier independent of the order in
        // which members were added.
        if (a != nullptr && (lowest == nullptr || std::memcmp(a, lowest, ETHER_ADDR_LEN) < 0))
            lowest = a;
    });
    if (lowest == nullptr) {
        bstp_stop(sc);
        return;
    }
    struct bstp_bridge &b = st(sc);
    b.sc_bridge_id = bpdu_bridge_id(b.sc_bridge_priority, lowest);
    b.sc_designated_root = b.sc_bridge_id;
    b.sc_root_path_cost = 0;
    b.sc_root_port = nullptr;
    b.sc_max_age = b.sc_bridge_max_age;
    b.sc_hello_time = b.sc_bridge_hello_time;
    b.sc_forward_delay = b.sc_bridge_forward_delay;
    // Both may be set up to 255 s: the sum is kept from wrapping.
    uint32_t tct = static_cast<uint32_t>(b.sc_bridge_max_age) + b.sc_bridge_forward_delay;
    // With a maximum age of 20 s and a forward delay of 15 s this is 5120 + 3840 = 8960, which is
    // 35 ticks.
    b.sc_topology_change_time = static_cast<uint16_t>(tct > 0xffff ? 0xffff : tct);
    b.sc_topology_change_detected = 0;
    b.sc_topology_change = 0;
    timer_stop(&b.sc_tcn_timer);
    timer_stop(&b.sc_topology_change_timer);
    // A tick that is already scheduled keeps its time, so initializing again does not postpone it.
    if (!callout_pending(&sc->sc_bstpcallout))
        callout_reset(&sc->sc_bstpcallout, hz, bstp_tick, sc);
    for (struct bridge_member *bif = sc->sc_iflist; bif != nullptr; bif = bif->bif_next.next) {
        if (stp_port(bif))
            bstp_enable_port(sc, bif);
        else
            bstp_disable_port(sc, bif);
    }
    bstp_port_state_selection(sc);
    bstp_config_bpdu_generation(sc);
    timer_start(&b.sc_hello_timer, 0);
}

// The one-second clock for all the protocol's timers. Links are checked first, so a port that has
// just gone down has its message age and forward delay timers stopped before they are advanced.
void bstp_tick(void *arg)
{
    auto *sc = static_cast<struct bridge_softc *>(arg);
    struct bstp_bridge &b = st(sc);
    for_each_stp_port(sc, [sc](struct bridge_member *bif) { bstp_ifupdstatus(sc, bif); });
    if (timer_expired(&b.sc_hello_timer, b.sc_hello_time))
        bstp_hello_timer_expiry(sc);
    // Notifications repeat at this bridge's own hello time, not at the one learned from the root.
    if (timer_expired(&b.sc_tcn_timer, b.sc_bridge_hello_time))
        bstp_tcn_timer_expiry(sc);
    if (timer_expired(&b.sc_topology_change_timer, b.sc_topology_change_time))
        bstp_topology_change_timer_expiry(sc);
    // All message ages are handled before any forward delay, so an election caused by lost
    // information can block a port before its delay would advance it. The limits are read anew for
    // each port because an expiry can make this bridge root and change them.
    for_each_stp_port(sc, [sc](struct bridge_member *bif) {
        if (timer_expired(&bif->bif_message_age_timer, st(sc).sc_max_age))
            bstp_message_age_timer_expiry(sc, bif);
    });
    for_each_stp_port(sc, [sc](struct bridge_member *bif) {
        if (timer_expired(&bif->bif_forward_delay_timer, st(sc).sc_forward_delay))
            bstp_forward_delay_timer_expiry(sc, bif);
        if (timer_expired(&bif->bif_hold_timer, st(sc).sc_hold_time))
            bstp_hold_timer_expiry(sc, bif);
    });
    // The clock ends by itself once the bridge interface is no longer running.
    if (sc->sc_if.if_flags & IFF_RUNNING)
        callout_reset(&sc->sc_bstpcallout, hz, bstp_tick, sc);
}

// In the receiving thread: a frame for the group address, on a member of ifp's bridge that
// runs the spanning tree, goes to the stack context; anything else is dropped here.
struct mbuf *bstp_input(struct ifnet *ifp, struct mbuf *m)
{
    struct work_thread *wtp = nw_thread_istracked_fast();
    auto *sc = static_cast<struct bridge_softc *>(__atomic_load_n(&ifp->if_bridge_rx, __ATOMIC_RELAXED));
    struct bridge_member *bif = nullptr;
    if (sc != nullptr) {
        defer_section d(wtp);
        bif = _bridge_lookup_member_if_self(sc, ifp, wtp);
    }
    // Covers an interface without a bridge as well, since bif then stays null. Past this point sc
    // is known to be non-null, which the drop counter below relies on.
    if (bif == nullptr || !(bif_flags_get(bif) & IFBIF_STP)) {
        m_freem_wtp(m, wtp);
        return nullptr;
    }
    m->m_pkthdr.rcvif = ifp;
    if (intrq_enqueue(&bridgeintrq, m, wtp) != 0)
        __atomic_fetch_add(&sc->sc_bpdu_drops, 1, __ATOMIC_RELAXED);
    return nullptr;
}

// In the stack context: parse and run the received-BPDU procedures; always frees m.
void bstp_intr_input(struct bridge_softc *sc, struct bridge_member *bif, struct mbuf *m)
{
    uint8_t buf[BPDU_ETHER_HDR_LEN + BPDU_CONFIG_LEN];
    int plen = m->m_pkthdr.len;
    if (plen <= BPDU_ETHER_HDR_LEN) {
        m_freem(m);
        return;
    }
    // At most one configuration BPDU is copied. Both bounds exceed the header length, so the
    // subtraction that gives avail cannot wrap.
    size_t n = static_cast<size_t>(plen) < sizeof buf ? static_cast<size_t>(plen) : sizeof buf;
    m_copydata(m, 0, static_cast<int>(n), buf);
    // The copy in buf is all that is used from here on, so the later returns have nothing to
    // release.
    m_freem(m);
    uint16_t len8023 = get_be16(buf, BPDU_LEN_OFF);
    if (len8023 <= 6)
        return;
    // The 802.3 length bounds the BPDU when it is shorter than what came (padding).
    size_t avail = n - BPDU_ETHER_HDR_LEN;
    if (len8023 < avail)
        avail = len8023;
    if (static_cast<size_t>(plen) - BPDU_ETHER_HDR_LEN < avail)
        avail = static_cast<size_t>(plen) - BPDU_ETHER_HDR_LEN;
    const uint8_t *p = buf + BPDU_ETHER_HDR_LEN;
    // The type is judged on the bounded length. A frame that is neither a configuration nor a
    // change notification is dropped without effect.
    int type = bpdu_classify(p, avail);
    if (type == BPDU_TYPE_CONFIG) {
        struct bpdu_config c;
        bpdu_config_read(p, &c);
        struct bstp_config_unit cu;
        std::memset(&cu, 0, sizeof cu);
        cu.cu_message_type = BPDU_TYPE_CONFIG;
        cu.cu_rootid = c.root;
        cu.cu_root_path_cost = c.cost;
        cu.cu_bridge_id = c.bridge;
        cu.cu_port_id = c.port;
        cu.cu_message_age = c.message_age;
        cu.cu_max_age = c.max_age;
        cu.cu_hello_time = c.hello_time;
        cu.cu_forward_delay = c.forward_delay;
        cu.cu_topology_change_acknowledgment = (c.flags & BPDU_FLAG_TCA) != 0;
        cu.cu_topology_change = (c.flags & BPDU_FLAG_TC) != 0;
        bstp_received_config_bpdu(sc, bif, &cu);
    } else if (type == BPDU_TYPE_TCN) {
        bstp_received_tcn_bpdu(sc, bif);
    }
}

}  // extern "C"
