// Fuzz target: arbitrary 802.11 frames handed to the layer's input on fake radios, as a
// driver's receive path hands them over. The radios: an access point with privacy (a WEP
// group key) and an associated, authorized WME station holding a CCMP pairwise key; a station
// associated with an access point, holding a TKIP pairwise key; an IBSS station; a monitor.
// The first input byte picks the radio, the signal and whether the frame comes marked as
// decrypted by the hardware; the rest is the frame. What the layer sends or hands up is
// dropped; every 64 inputs the radios' watchdogs tick a second.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fake_radio.h"
#include "stack_env.h"
#include "sys/kern/work_thread.h"
#include "sys/mem/mbuf.h"
#include "sys/sysctl/nlist.h"
#include "sys/sysctl/sysctl.h"

using namespace wireless_test;

namespace {

struct work_thread wt;
std::vector<struct runq_pri> runq;
fake_radio *radios[4];
unsigned long inputs;
bool finished;

const Mac kAp = {0x02, 0x00, 0x00, 0x00, 0xf0, 0x01};
const Mac kSta = {0x02, 0x00, 0x00, 0x00, 0xf0, 0x02};
const Mac kPeer = {0x02, 0x00, 0x00, 0x00, 0xf0, 0x03};  // the station's access point
const Mac kIbss = {0x02, 0x00, 0x00, 0x00, 0xf0, 0x04};
const Mac kMon = {0x02, 0x00, 0x00, 0x00, 0xf0, 0x05};
const Mac kClient = {0x02, 0x00, 0x00, 0x00, 0xf0, 0x06};  // the access point's station

void drop_up(struct ifnet *, struct mbuf *m)
{
    m_freem(m);
}

void key(struct ieee80211com *ic, struct ieee80211_key *k, int cipher, uint8_t fill, int len, const uint8_t *mac)
{
    if (!ieee80211_crypto_newkey(ic, cipher, IEEE80211_KEY_XMIT | IEEE80211_KEY_RECV, k))
        std::abort();
    k->wk_keylen = static_cast<uint8_t>(len);
    std::memset(k->wk_key, fill, sizeof k->wk_key);
    if (!ieee80211_crypto_setkey(ic, k, mac))
        std::abort();
}

fake_radio *make(const char *name, const Mac &mac, int opmode, const char *ssid)
{
    fake_radio_options o;
    o.opmode = opmode;
    o.ssid = ssid;
    o.channel = 6;
    o.caps |= IEEE80211_C_WME;
    fake_radio *fr = fake_radio_attach(name, mac, o);
    fr->ifp()->if_input = drop_up;
    return fr;
}

void start()
{
    socktest::hold_stack_context(&wt);
    socktest::start_stack_once();
    nlist_init();
    sysctl_init();
    socktest::start_procs(runq, 4);
    // The access point, its station associated by the layer itself (authentication and
    // association frames in), authorized, with a CCMP pairwise key; WEP as the group key.
    fake_radio *ap = radios[0] = make("fzw0", kAp, IEEE80211_M_HOSTAP, "fz");
    ap->ic.ic_flags |= IEEE80211_F_WME;
    ap->up();
    const uint8_t auth[] = {0, 0, 1, 0, 0, 0};
    ap->input(mgmt_frame(IEEE80211_FC0_SUBTYPE_AUTH, kAp, kClient, kAp, auth));
    Bytes assoc = {0x21, 0x04, 10, 0};
    assoc = assoc + ssid_ie("fz") + rates_ie({0x82, 0x84, 0x8b, 0x96, 0x0c, 0x12, 0x18, 0x24});
    assoc = assoc + Bytes{IEEE80211_ELEMID_VENDOR, 7, 0x00, 0x50, 0xf2, 0x02, 0x00, 0x01, 0x00};
    ap->input(mgmt_frame(IEEE80211_FC0_SUBTYPE_ASSOC_REQ, kAp, kClient, kAp, assoc));
    if (struct ieee80211_node *ni = ieee80211_find_node(&ap->ic.ic_sta, kClient.data())) {
        ieee80211_node_authorize(ni);
        key(&ap->ic, &ni->ni_ucastkey, IEEE80211_CIPHER_AES_CCM, 0x11, 16, kClient.data());
        ieee80211_free_node(ni);
    }
    key(&ap->ic, &ap->ic.ic_nw_keys[1], IEEE80211_CIPHER_WEP, 0x22, 13, kAp.data());
    ap->ic.ic_def_txkey = 1;
    ap->ic.ic_flags |= IEEE80211_F_PRIVACY;
    ap->take_sent();
    // The station joins an access point of its own, then holds a TKIP key for it.
    fake_radio *peer = make("fzw9", kPeer, IEEE80211_M_HOSTAP, "fzs");
    peer->up();
    fake_radio *sta = radios[1] = make("fzw1", kSta, IEEE80211_M_STA, "fzs");
    sta->up();
    for (int i = 0; i < 20 && sta->ic.ic_state != IEEE80211_S_RUN; i++) {
        fake_radio_exchange(sta, peer);
        if (sta->ic.ic_state == IEEE80211_S_SCAN)
            ieee80211_next_scan(&sta->ic);
    }
    key(&sta->ic, &sta->ic.ic_bss->ni_ucastkey, IEEE80211_CIPHER_TKIP, 0x33, 16, kPeer.data());
    sta->take_sent();
    peer->take_sent();
    radios[2] = make("fzw2", kIbss, IEEE80211_M_IBSS, "fzi");
    radios[2]->up();
    for (int i = 0; i < 20 && radios[2]->ic.ic_state != IEEE80211_S_RUN; i++)
        ieee80211_next_scan(&radios[2]->ic);
    radios[3] = make("fzw3", kMon, IEEE80211_M_MONITOR, "");
    radios[3]->up();
    for (fake_radio *fr : radios)
        fr->take_sent();
}

}  // namespace

extern "C" void fuzz_ieee80211_finish(void)
{
    if (finished)
        return;
    finished = true;
    for (fake_radio *fr : radios)
        fr->take_sent();
    if (std::getenv("KORVAN_FUZZ_STATS") != nullptr)
        for (fake_radio *fr : radios) {
            unsigned long sum = 0;
            for (uint32_t v : fr->ic.ic_stats)
                sum += v;
            std::fprintf(stderr, "%s: state %d, %lu counted drops and events, %lu inputs\n", fr->ifp()->if_xname,
                         fr->ic.ic_state, sum, inputs);
        }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool started = false;
    if (!started) {
        start();
        started = true;
        std::atexit(fuzz_ieee80211_finish);
    }
    if (size < 1)
        return 0;
    uint8_t sel = data[0];
    fake_radio *fr = radios[sel & 3];
    int rssi = (sel & 4) ? 90 : 10;
    uint32_t mflags = (sel & 8) ? M_DECRYPTED : 0;
    fr->input(std::span<const uint8_t>(data + 1, size - 1), rssi, mflags);
    fr->take_sent();
    if (++inputs % 64 == 0)
        for (fake_radio *r : radios)
            r->tick(1);
    for (fake_radio *r : radios)
        r->take_sent();
    return 0;
}
