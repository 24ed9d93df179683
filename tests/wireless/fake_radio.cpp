// The fake radio of the 802.11 tests: an instance on the real layer whose start routine
// collects what would go on the air.
#include "fake_radio.h"

#include <cstring>

#include "sys/kern/work_thread.h"
#include "sys/mem/malloc.h"
#include "sys/mem/mbuf.h"
#include "sys/netif/if_ioctl.h"

namespace wireless_test {

namespace {

// Works because fake_radio_attach stores the radio itself in if_softc; every interface callback
// gets back to its fake_radio this way.
fake_radio *radio_of(struct ifnet *ifp)
{
    return static_cast<fake_radio *>(ifp->if_softc);
}
// Goes by way of ic_ifp, so the layer hooks find the radio only once attach has set both ic_ifp
// and if_softc.
fake_radio *radio_of(struct ieee80211com *ic)
{
    return radio_of(ic->ic_ifp);
}

// The packet header length covers the whole mbuf chain, and m_copydata walks that chain, so a
// frame spread over several mbufs is recorded as one contiguous run of bytes. The mbuf is left to
// the caller.
Bytes flat(struct mbuf *m)
{
    Bytes b(static_cast<size_t>(m->m_pkthdr.len));
    m_copydata(m, 0, m->m_pkthdr.len, b.data());
    return b;
}

// Onto the "air": protected when marked, recorded, freed.
void emit(fake_radio *fr, struct mbuf *m, struct ieee80211_node *ni)
{
    const uint8_t *wh = mtod(m, const uint8_t *);
    // A marked frame whose encryption fails is freed without being recorded, so sent holds only
    // frames that got through this step. The node is just borrowed here; both callers release
    // their own reference afterwards.
    if ((wh[1] & IEEE80211_FC1_PROTECTED) && ieee80211_crypto_encap(&fr->ic, ni, m) == nullptr) {
        m_freem(m);
        return;
    }
    fr->sent.push_back(flat(m));
    m_freem(m);
}

// Consumes the mbuf on every path and releases the node reference from ieee80211_find_txnode on
// every path that obtained one.
void send_data(fake_radio *fr, struct mbuf *m)
{
    struct ieee80211com *ic = &fr->ic;
    struct ieee80211_node *ni = ieee80211_find_txnode(ic, mtod(m, const uint8_t *));
    if (ni == nullptr) {
        m_freem(m);
        return;
    }
    // An access point hands frames for a sleeping station to ieee80211_pwrsave, which takes the
    // mbuf over, hence no free here. Frames carrying M_PWR_SAV go on to be sent; without that test
    // they would be queued again instead of going out.
    if (ic->ic_opmode == IEEE80211_M_HOSTAP && (ni->ni_flags & IEEE80211_NODE_PWR_MGT) && !(m->m_flags & M_PWR_SAV)) {
        ieee80211_pwrsave(ic, ni, m);
        ieee80211_free_node(ni);
        return;
    }
    // Classification comes before encapsulation, which builds the 802.11 header from the class
    // chosen here.
    if (ieee80211_classify(ic, m, ni) != 0) {
        m_freem(m);
        ieee80211_free_node(ni);
        return;
    }
    // The old mbuf belongs to ieee80211_encap from here on; a null result means there is nothing
    // left to free.
    m = ieee80211_encap(ic, m, ni);
    if (m != nullptr)
        emit(fr, m, ni);
    ieee80211_free_node(ni);
}

// Entered with the send queue's serializer held and returns with it released. Each pass takes one
// frame, management queue first, so data is dequeued only when no management frame waits.
void fake_start(struct ifnet *ifp)
{
    fake_radio *fr = radio_of(ifp);
    struct work_thread *wtp = nw_thread_istracked_fast();
    // Tested again on each pass, so a test that sets hold_output leaves both queues as they are.
    while (!fr->hold_output) {
        struct mbuf *m = ifq_get(&fr->ic.ic_mgtq);
        if (m != nullptr) {
            // The serializer is let go around emit and send_data, which call back into the layer,
            // and is taken again before the queues are looked at.
            if_snd_leave(ifp, wtp);
            // The node comes out of the mbuf before rcvif is cleared, and its reference is dropped
            // only after emit has used it for encryption.
            struct ieee80211_node *ni = ieee80211_mgt_node(m);
            m->m_pkthdr.rcvif = nullptr;
            emit(fr, m, ni);
            ieee80211_free_node(ni);
            if_snd_enter(ifp, wtp);
            continue;
        }
        // Outside RUN only management frames go out; data stays in the interface queue until a
        // later start call.
        if (fr->ic.ic_state != IEEE80211_S_RUN)
            break;
        m = if_snd_dequeue(ifp);
        if (m == nullptr)
            break;
        if_snd_leave(ifp, wtp);
        send_data(fr, m);
        if_snd_enter(ifp, wtp);
    }
    if_snd_leave(ifp, wtp);
}

int fake_init(struct ifnet *ifp)
{
    if_flags_set(ifp, IFF_RUNNING);
    return 0;
}

// Uses the ic_newstate hook, so the move to INIT also shows up in states.
void fake_stop(struct ifnet *ifp, int)
{
    fake_radio *fr = radio_of(ifp);
    fr->ic.ic_newstate(&fr->ic, IEEE80211_S_INIT, -1);
    if_flags_clear(ifp, IFF_RUNNING);
}

int fake_ioctl(struct ifnet *ifp, unsigned long cmd, void *data)
{
    fake_radio *fr = radio_of(ifp);
    // Interface flag changes go to the Ethernet code and all else to the 802.11 layer. The cast
    // compares just the low 32 bits of the command.
    if (static_cast<uint32_t>(cmd) == SIOCSIFFLAGS)
        return ether_ioctl(ifp, cmd, data);
    return ieee80211_ioctl(&fr->ic, cmd, data);
}

int record_send_mgmt(struct ieee80211com *ic, struct ieee80211_node *ni, int subtype, int arg)
{
    fake_radio *fr = radio_of(ic);
    // The address is copied by value, so the record outlives the node. It is stored before the
    // layer's own routine runs, so a call that then fails is still recorded.
    mgmt_call c{subtype, arg, {}};
    std::memcpy(c.to.data(), ni->ni_macaddr, 6);
    fr->mgmt_calls.push_back(c);
    return fr->layer_send_mgmt(ic, ni, subtype, arg);
}

// Recorded before the layer acts, so if one transition triggers another, the outer one stands
// first in states.
int record_newstate(struct ieee80211com *ic, enum ieee80211_state nstate, int arg)
{
    fake_radio *fr = radio_of(ic);
    fr->states.emplace_back(nstate, arg);
    return fr->layer_newstate(ic, nstate, arg);
}

int wme_update(struct ieee80211com *)
{
    return 0;
}

// Hardware key slots: each key gets a free one, for transmit and receive alike.
int slot_alloc(struct ieee80211com *ic, const struct ieee80211_key *, uint16_t *keyix, uint16_t *rxkeyix)
{
    // Takes the lowest free slot: with slots 0 and 1 used and 2 free, both indexes become 2 and 1
    // is returned. When all are taken it returns 0 and leaves the indexes untouched.
    fake_radio *fr = radio_of(ic);
    for (size_t i = 0; i < fr->slots.size(); i++)
        if (!fr->slots[i]) {
            fr->slots[i] = true;
            *keyix = *rxkeyix = static_cast<uint16_t>(i);
            return 1;
        }
    return 0;
}

int slot_delete(struct ieee80211com *ic, const struct ieee80211_key *k)
{
    fake_radio *fr = radio_of(ic);
    // A key index beyond the table has no slot here, so it is passed over and the call still
    // reports success.
    if (k->wk_keyix < fr->slots.size())
        fr->slots[k->wk_keyix] = false;
    return 1;
}

void fill_channels(struct ieee80211com *ic, const fake_radio_options &o)
{
    // Rates count in units of 500 kbit/s, so 2 is 1 Mbit/s, 11 is 5.5 and 108 is 54. The 0x80 bit
    // in the 11a table marks a basic rate: 12 | 0x80 is a mandatory 6 Mbit/s.
    static const uint8_t r11b[] = {2, 4, 11, 22};
    static const uint8_t r11g[] = {2, 4, 11, 22, 12, 18, 24, 36, 48, 72, 96, 108};
    static const uint8_t r11a[] = {12 | 0x80, 18, 24 | 0x80, 36, 48 | 0x80, 72, 96, 108};
    if (o.band_bg || o.cck_only) {
        for (unsigned c = 1; c <= 14; c++) {
            ic->ic_channels[c].ic_freq = static_cast<uint16_t>(ieee80211_ieee2mhz(c, IEEE80211_CHAN_2GHZ));
            // Channel 14 stays CCK only even on an 11g radio, and cck_only does the same for all
            // fourteen.
            ic->ic_channels[c].ic_flags =
                (o.cck_only || c == 14) ? IEEE80211_CHAN_B : (IEEE80211_CHAN_B | IEEE80211_CHAN_G);
        }
        ic->ic_sup_rates[IEEE80211_MODE_11B].rs_nrates = sizeof r11b;
        std::memcpy(ic->ic_sup_rates[IEEE80211_MODE_11B].rs_rates, r11b, sizeof r11b);
        if (!o.cck_only) {
            ic->ic_sup_rates[IEEE80211_MODE_11G].rs_nrates = sizeof r11g;
            std::memcpy(ic->ic_sup_rates[IEEE80211_MODE_11G].rs_rates, r11g, sizeof r11g);
        }
    }
    if (o.band_a) {
        // 20 MHz channels are four numbers apart, giving 36, 40, 44 and 48.
        for (unsigned c = 36; c <= 48; c += 4) {
            ic->ic_channels[c].ic_freq = static_cast<uint16_t>(ieee80211_ieee2mhz(c, IEEE80211_CHAN_5GHZ));
            ic->ic_channels[c].ic_flags = IEEE80211_CHAN_A;
        }
        ic->ic_sup_rates[IEEE80211_MODE_11A].rs_nrates = sizeof r11a;
        std::memcpy(ic->ic_sup_rates[IEEE80211_MODE_11A].rs_rates, r11a, sizeof r11a);
    }
}

void put_mac(Bytes &b, const Mac &m)
{
    b.insert(b.end(), m.begin(), m.end());
}

}  // namespace

int fake_radio::input(std::span<const uint8_t> frame, int rssi, uint32_t mflags)
{
    // m_devget copies the bytes into a new mbuf, so the const_cast only satisfies its signature.
    // The -2 below means no mbuf was available and the layer never saw the frame.
    struct mbuf *m = m_devget(reinterpret_cast<char *>(const_cast<uint8_t *>(frame.data())),
                              static_cast<int>(frame.size()), 0, ifp(), nullptr);
    if (m == nullptr)
        return -2;
    // Set before the layer looks at the frame, as a driver would do for marks such as M_DECRYPTED.
    m->m_flags |= mflags;
    struct ieee80211_node *ni = ieee80211_find_rxnode(&ic, mtod(m, const uint8_t *), m->m_len);
    int r = ieee80211_input(&ic, m, ni, rssi, 0);
    ieee80211_free_node(ni);
    return r;
}

std::vector<Bytes> fake_radio::take_sent()
{
    // Swapping with an empty vector hands the frames over without copying and leaves sent empty
    // for the next step.
    std::vector<Bytes> out;
    out.swap(sent);
    return out;
}

std::vector<Bytes> fake_radio::take_sent_mgmt(int subtype)
{
    // Splits sent in one pass and keeps the order in both halves; frames that don't match go back.
    // The subtype is compared in place within the first byte, so pass the IEEE80211_FC0_SUBTYPE_
    // constants, not a shifted-down number.
    std::vector<Bytes> out, rest;
    for (auto &f : sent)
        if (f.size() >= 2 && (f[0] & IEEE80211_FC0_TYPE_MASK) == IEEE80211_FC0_TYPE_MGT &&
            (f[0] & IEEE80211_FC0_SUBTYPE_MASK) == subtype)
            out.push_back(std::move(f));
        else
            rest.push_back(std::move(f));
    sent.swap(rest);
    return out;
}

void fake_radio::tick(int seconds)
{
    for (int i = 0; i < seconds; i++)
        ieee80211_watchdog(&ic);
}

void fake_radio::up()
{
    if_flags_set(ifp(), IFF_UP | IFF_RUNNING);
    // A monitor has no network to look for, so it skips scanning.
    if (ic.ic_opmode == IEEE80211_M_MONITOR)
        ic.ic_newstate(&ic, IEEE80211_S_RUN, -1);
    else
        ic.ic_newstate(&ic, IEEE80211_S_SCAN, -1);
}

fake_radio *fake_radio_attach(const std::string &name, const Mac &mac, const fake_radio_options &opts)
{
    auto *fr = new fake_radio();
    // Only the two C structures are cleared; a memset over the whole radio would destroy its
    // vectors.
    std::memset(&fr->ec, 0, sizeof fr->ec);
    std::memset(&fr->ic, 0, sizeof fr->ic);
    fr->mac = mac;
    struct ifnet *ifp = fr->ifp();
    std::snprintf(ifp->if_xname, sizeof ifp->if_xname, "%s", name.c_str());
    // The softc and callbacks are in place before if_attach makes the interface known to the
    // stack.
    ifp->if_softc = fr;
    if_flags_assign(ifp, IFF_BROADCAST | IFF_SIMPLEX | IFF_MULTICAST);
    ifp->if_start = fake_start;
    ifp->if_init = fake_init;
    ifp->if_stop = fake_stop;
    ifp->if_ioctl = fake_ioctl;
    ifp->if_snd.ifq_maxlen = 256;
    if_attach(ifp);
    struct ieee80211com *ic = &fr->ic;
    ic->ic_ifp = ifp;
    std::memcpy(ic->ic_myaddr, mac.data(), 6);
    ic->ic_opmode = opts.opmode;
    ic->ic_caps = opts.caps;
    ic->ic_phytype = IEEE80211_T_DS;
    // Channels and rates must be filled in before ieee80211_ifattach, which derives the supported
    // modes from them.
    fill_channels(ic, opts);
    ieee80211_ifattach(ic);
    // ieee80211_ifattach has just installed the layer's own routines. They are saved first and
    // then replaced, since the recording hooks forward to the saved pointers; hooking earlier
    // would save null.
    fr->layer_send_mgmt = ic->ic_send_mgmt;
    ic->ic_send_mgmt = record_send_mgmt;
    fr->layer_newstate = ic->ic_newstate;
    ic->ic_newstate = record_newstate;
    ic->ic_wme.wme_update = wme_update;
    ic->ic_max_aid = static_cast<uint16_t>(opts.max_aid);
    // With keymax 0 the layer's own key allocation stays in place and slots remains empty.
    if (opts.keymax > 0) {
        fr->slots.assign(static_cast<size_t>(opts.keymax), false);
        ic->ic_keymax = static_cast<uint16_t>(opts.keymax);
        ic->ic_crypto_key_alloc = slot_alloc;
        ic->ic_crypto_key_delete = slot_delete;
    }
    if (opts.opmode == IEEE80211_M_IBSS)
        ic->ic_flags |= IEEE80211_F_IBSSON;
    ieee80211_media_init(ic, ieee80211_media_change, ieee80211_media_status);
    if (!opts.ssid.empty()) {
        ic->ic_des_esslen = static_cast<int>(opts.ssid.size());
        std::memcpy(ic->ic_des_essid, opts.ssid.data(), opts.ssid.size());
    }
    if (opts.channel != 0) {
        // The channel number indexes ic_channels directly, so it should be one that fill_channels
        // set up for the chosen bands.
        ic->ic_des_chan = &ic->ic_channels[opts.channel];
        ic->ic_ibss_chan = ic->ic_des_chan;
        ic->ic_curchan = ic->ic_des_chan;
    }
    return fr;
}

void fake_radio_detach(fake_radio *fr)
{
    struct ifnet *ifp = fr->ifp();
    // The layer goes to INIT while everything is still attached. The delete comes last because the
    // interface and the layer state both live inside the radio.
    fr->ic.ic_newstate(&fr->ic, IEEE80211_S_INIT, -1);
    ieee80211_ifdetach(&fr->ic);
    if_detach(ifp);
    delete fr;
}

void fake_radio_exchange(fake_radio *a, fake_radio *b, int rounds)
{
    for (int r = 0; r < rounds; r++) {
        // Both outputs are taken before either is delivered, so answers wait for the next round: a
        // request crosses in one round, its response in the next. Frames still unsent to the other
        // side when the rounds run out stay in sent.
        auto fa = a->take_sent(), fb = b->take_sent();
        if (fa.empty() && fb.empty())
            return;
        for (auto &f : fa)
            b->input(f);
        for (auto &f : fb)
            a->input(f);
    }
}

Bytes mgmt_frame(uint8_t subtype, const Mac &a1, const Mac &a2, const Mac &a3, std::span<const uint8_t> body,
                 uint16_t seq, uint8_t fc1)
{
    // The header comes to 24 bytes: two of frame control, a zero duration, three addresses and the
    // sequence field. That field is written raw, low byte first, with the fragment number in its
    // low four bits, so sequence number 1 is passed as 0x10.
    Bytes f = {static_cast<uint8_t>(IEEE80211_FC0_TYPE_MGT | subtype), fc1, 0, 0};
    put_mac(f, a1);
    put_mac(f, a2);
    put_mac(f, a3);
    f.push_back(static_cast<uint8_t>(seq));
    f.push_back(static_cast<uint8_t>(seq >> 8));
    f.insert(f.end(), body.begin(), body.end());
    return f;
}

Bytes data_frame(uint8_t fc1, const Mac &a1, const Mac &a2, const Mac &a3, std::span<const uint8_t> body, uint16_t seq,
                 int qos_tid)
{
    // A negative qos_tid gives a plain 24-byte header. With qos_tid 5 the QoS subtype is set and
    // the bytes 05 00 follow the sequence field, making 26. No fourth address is written.
    uint8_t fc0 = IEEE80211_FC0_TYPE_DATA | (qos_tid >= 0 ? IEEE80211_FC0_SUBTYPE_QOS : 0);
    Bytes f = {fc0, fc1, 0, 0};
    put_mac(f, a1);
    put_mac(f, a2);
    put_mac(f, a3);
    f.push_back(static_cast<uint8_t>(seq));
    f.push_back(static_cast<uint8_t>(seq >> 8));
    if (qos_tid >= 0) {
        f.push_back(static_cast<uint8_t>(qos_tid));
        f.push_back(0);
    }
    f.insert(f.end(), body.begin(), body.end());
    return f;
}

Bytes ie(uint8_t id, std::span<const uint8_t> body)
{
    // The length field is one byte, so it matches the body only up to 255 bytes.
    Bytes b = {id, static_cast<uint8_t>(body.size())};
    b.insert(b.end(), body.begin(), body.end());
    return b;
}

Bytes ssid_ie(const std::string &ssid)
{
    return ie(IEEE80211_ELEMID_SSID,
              std::span<const uint8_t>(reinterpret_cast<const uint8_t *>(ssid.data()), ssid.size()));
}

Bytes rates_ie(std::initializer_list<uint8_t> rates)
{
    Bytes r(rates);
    return ie(IEEE80211_ELEMID_RATES, r);
}

// Takes the left side by value, so a chain of additions keeps extending one buffer. Bytes is an
// alias of a std type, so callers outside this namespace need a using directive to find the
// operator.
Bytes operator+(Bytes a, const Bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes beacon_body(uint16_t bintval, uint16_t capinfo, const Bytes &elements)
{
    // Eight zero bytes of time stamp, then interval and capability low byte first: an interval of
    // 100 becomes 64 00 in hex.
    Bytes b(8, 0);
    b.push_back(static_cast<uint8_t>(bintval));
    b.push_back(static_cast<uint8_t>(bintval >> 8));
    b.push_back(static_cast<uint8_t>(capinfo));
    b.push_back(static_cast<uint8_t>(capinfo >> 8));
    return b + elements;
}

Bytes snap(uint16_t type, std::span<const uint8_t> payload)
{
    // The Ethernet type goes high byte first, unlike the 802.11 fields above: 0x0800 is stored as
    // 08 00.
    Bytes b = {0xaa, 0xaa, 0x03, 0, 0, 0, static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type)};
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

}  // namespace wireless_test
