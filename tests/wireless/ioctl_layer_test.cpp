// The 802.11 ioctls at the layer (the stack's own calls, no client data): which settings ask
// the driver to re-initialise (only while the interface runs and roaming is automatic), the
// ranges of the value-only set requests, unknown request types, and the channel commands on an
// associated station. Requests with client data are tested through the client library.
#include <gtest/gtest.h>

#include <cstring>

#include "sys/kern/lwp.h"
#include "sys/kern/proc.h"
#include "sys/wireless/ieee80211_ioctl.h"
#include "wireless_env.h"

using namespace wireless_test;

namespace {

// The stack's own privileges for the scope (the layer is called as the stack itself).
struct stack_privileges {
    // Each test body declares this before anything else, so it is destroyed last, after the radios
    // have been detached under the same privileges.
    stack_privileges() { EXPECT_EQ(proc0_getprivs(curlwp), 0); }
    // A failed ASSERT returns from the body early, and the destructor still runs then, so the
    // privileges do not outlive the body.
    ~stack_privileges() { proc0_remprivs(curlwp); }
};

// Sends one value-only request and hands back the layer's error untouched, ENETRESET included,
// because no driver stands between the test and the layer to act on it. The request starts zeroed,
// so it carries neither an interface name nor a data pointer.
int set(fake_radio *fr, int type, int val, int len = 0)
{
    struct ieee80211req req {};
    (void)fr->ifp();  // the layer is called directly: the name is the driver's business
    req.i_type = static_cast<uint16_t>(type);
    // The field has 16 signed bits. Both -1 (no default key) and 2347 fit, so a refusal is about
    // the value in the row and not about a wrapped one.
    req.i_val = static_cast<int16_t>(val);
    req.i_len = static_cast<int16_t>(len);
    return ieee80211_ioctl(&fr->ic, SIOCS80211, &req);
}

// The counterpart of set for reading. *val is written on failure too and then holds whatever the
// request was left with, so the error has to be checked before the value means anything.
int get(fake_radio *fr, int type, int16_t *val, int len = 0)
{
    struct ieee80211req req {};
    req.i_type = static_cast<uint16_t>(type);
    req.i_len = static_cast<int16_t>(len);
    int err = ieee80211_ioctl(&fr->ic, SIOCG80211, &req);
    *val = req.i_val;
    return err;
}

TEST(Ieee80211IoctlLayer, ValueRangesAndRestarts)
{
    // The rows run in order on one access point and each starts from what the earlier ones left.
    // WPA has to be on before the CCMP cipher set is accepted, and that set has to be in place
    // before the single-cipher rows: with only CCMP in it, TKIP is outside and CCMP inside. Moving
    // or inserting a row can change the answers of those after it.
    struct row {
        const char *what;
        int type, val;
        // Refusals are the same whether the interface runs or not, so one column serves both
        // passes; only ENETRESET is translated in the second one.
        int err;  // with the interface running (ENETRESET: the driver re-initialises)
    } rows[] = {
        {"RTS threshold 2346", IEEE80211_IOC_RTSTHRESHOLD, 2346, ENETRESET},
        {"RTS threshold 2347", IEEE80211_IOC_RTSTHRESHOLD, 2347, EINVAL},
        {"RTS threshold 0", IEEE80211_IOC_RTSTHRESHOLD, 0, EINVAL},
        {"protection 2", IEEE80211_IOC_PROTMODE, 2, ENETRESET},
        {"protection 3", IEEE80211_IOC_PROTMODE, 3, EINVAL},
        {"transmit power 99", IEEE80211_IOC_TXPOWER, 99, ENETRESET},
        {"transmit power 100", IEEE80211_IOC_TXPOWER, 100, EINVAL},
        {"WEP mixed", IEEE80211_IOC_WEP, IEEE80211_WEP_MIXED, ENETRESET},
        {"WEP 3", IEEE80211_IOC_WEP, 3, EINVAL},
        {"default key 3", IEEE80211_IOC_WEPTXKEY, 3, ENETRESET},
        {"default key 4", IEEE80211_IOC_WEPTXKEY, 4, EINVAL},
        {"no default key", IEEE80211_IOC_WEPTXKEY, -1, ENETRESET},
        {"authentication mode 0", IEEE80211_IOC_AUTHMODE, 0, EINVAL},
        {"authentication mode 6", IEEE80211_IOC_AUTHMODE, 6, EINVAL},
        {"shared key", IEEE80211_IOC_AUTHMODE, IEEE80211_AUTH_SHARED, ENETRESET},
        {"roaming 3", IEEE80211_IOC_ROAMING, 3, EINVAL},
        {"countermeasures without WPA", IEEE80211_IOC_COUNTERMEASURES, 1, EINVAL},
        {"WPA 4", IEEE80211_IOC_WPA, 4, EINVAL},
        {"WPA2", IEEE80211_IOC_WPA, 2, ENETRESET},
        {"DTIM period 16", IEEE80211_IOC_DTIM_PERIOD, 16, EINVAL},
        {"DTIM period 3", IEEE80211_IOC_DTIM_PERIOD, 3, ENETRESET},
        {"beacon interval 24", IEEE80211_IOC_BEACON_INTERVAL, 24, EINVAL},
        {"beacon interval 1000", IEEE80211_IOC_BEACON_INTERVAL, 1000, ENETRESET},
        {"fragmentation without the capability", IEEE80211_IOC_FRAGTHRESHOLD, 512, EINVAL},
        {"fragmentation at 2346", IEEE80211_IOC_FRAGTHRESHOLD, 2346, ENETRESET},
        {"multicast cipher 7", IEEE80211_IOC_MCASTCIPHER, 7, EINVAL},
        {"group key length 16", IEEE80211_IOC_MCASTKEYLEN, 16, EINVAL},
        {"unicast ciphers: WEP alone", IEEE80211_IOC_UCASTCIPHERS, 1 << IEEE80211_CIPHER_WEP, EINVAL},
        {"unicast ciphers: CCMP (WPA is on)", IEEE80211_IOC_UCASTCIPHERS, 1 << IEEE80211_CIPHER_AES_CCM, ENETRESET},
        {"unicast cipher outside the set", IEEE80211_IOC_UCASTCIPHER, IEEE80211_CIPHER_TKIP, EINVAL},
        {"unicast cipher in the set", IEEE80211_IOC_UCASTCIPHER, IEEE80211_CIPHER_AES_CCM, 0},
        {"a type the layer lacks", 8, 0, EINVAL},
        {"a type past the last", IEEE80211_IOC_FRAGTHRESHOLD + 1, 0, EINVAL},
    };
    in_fresh_stack([&] {
        stack_privileges privs;
        fake_radio *ap = make_ap("wt0");
        // ENETRESET is expected only of a running interface. If this did not hold, every accepting
        // row would fail for a reason that has nothing to do with its value.
        ASSERT_EQ(ap->ifp()->if_flags & (IFF_UP | IFF_RUNNING), IFF_UP | IFF_RUNNING);
        for (const auto &r : rows)
            EXPECT_EQ(set(ap, r.type, r.val), r.err) << r.what;
        int16_t v;
        // Reading back shows that a refused value leaves the old one alone: 2346 was taken first,
        // then 2347 and 0 were refused, and 2346 is still there.
        EXPECT_EQ(get(ap, IEEE80211_IOC_RTSTHRESHOLD, &v), 0);
        EXPECT_EQ(v, 2346);
        EXPECT_EQ(get(ap, IEEE80211_IOC_DTIM_PERIOD, &v), 0);
        // Here the refusal came first: 16 was turned down and 3 then taken.
        EXPECT_EQ(v, 3);
        EXPECT_EQ(get(ap, IEEE80211_IOC_WEPTXKEY, &v), 0);
        // Three rows touch the default key: 3 is taken, 4 refused, and -1 taken last, which is
        // what must come back through the signed field.
        EXPECT_EQ(v, -1);
        EXPECT_EQ(get(ap, IEEE80211_IOC_WEP, &v), 0);
        EXPECT_EQ(v, IEEE80211_WEP_MIXED);
        EXPECT_EQ(get(ap, IEEE80211_IOC_WPA, &v), 0);
        EXPECT_EQ(v, 2);
        // A type the layer lacks is refused on the reading side as well, and v means nothing after
        // it.
        EXPECT_EQ(get(ap, 8, &v), EINVAL);
        // Manual roaming: nothing restarts.
        EXPECT_EQ(set(ap, IEEE80211_IOC_ROAMING, IEEE80211_ROAMING_MANUAL), 0);
        // The interface is still up and running here, so the 0 can only be due to the roaming mode
        // set just before.
        EXPECT_EQ(set(ap, IEEE80211_IOC_HIDESSID, 1), 0);
        // Roaming goes back to automatic before the interface is taken down, so that the zeros of
        // the next pass come from the interface state alone.
        EXPECT_EQ(set(ap, IEEE80211_IOC_ROAMING, IEEE80211_ROAMING_AUTO), 0);
        // Down: every restart is 0, the value still taken.
        if_flags_clear(ap->ifp(), IFF_UP | IFF_RUNNING);
        // The second pass starts from the settings the first one left, WPA 2 included, and every
        // refusal must come out the same.
        for (const auto &r : rows)
            EXPECT_EQ(set(ap, r.type, r.val), r.err == ENETRESET ? 0 : r.err) << r.what << " (down)";
        EXPECT_EQ(get(ap, IEEE80211_IOC_BEACON_INTERVAL, &v), 0);
        EXPECT_EQ(ap->ic.ic_bintval, 1000);
        fake_radio_detach(ap);
    });
}

// The WEP key request with no key bytes to read (lengths -1 keep a key, 0 delete it): the
// default key index arrives as any 32-bit value; outside 1..4 it is refused when privacy is
// asked for and ignored when it is not.
TEST(Ieee80211IoctlLayer, WepKeyRequestDefaultIndexes)
{
    // The order matters at "index 3 again": the first request moves the default key and asks for a
    // restart, the second changes nothing and returns 0. The refused and ignored rows before them
    // must leave the default key alone for that to work.
    struct row {
        const char *what;
        // The extremes are there for the step from a 1-based index to a 0-based one: INT32_MIN
        // less 1 does not fit in 32 bits, so the range has to be checked before the subtraction.
        int32_t wepon, defkid, keylen;
        int err;  // with the interface running
    } rows[] = {
        {"privacy, index 0", IEEE80211_NWKEY_WEP, 0, -1, EINVAL},
        {"privacy, index 5", IEEE80211_NWKEY_WEP, 5, -1, EINVAL},
        {"privacy, the lowest index", IEEE80211_NWKEY_WEP, INT32_MIN, -1, EINVAL},
        {"privacy, the highest index", IEEE80211_NWKEY_WEP, INT32_MAX, -1, EINVAL},
        {"privacy, key 2 kept but never set", IEEE80211_NWKEY_WEP, 2, -1, EINVAL},
        {"privacy, key 2 deleted", IEEE80211_NWKEY_WEP, 2, 0, EINVAL},
        {"privacy off, the lowest index", IEEE80211_NWKEY_OPEN, INT32_MIN, -1, 0},
        {"privacy off, the highest index", IEEE80211_NWKEY_OPEN, INT32_MAX, 0, 0},
        {"privacy off, index 3", IEEE80211_NWKEY_OPEN, 3, -1, ENETRESET},
        {"privacy off, index 3 again", IEEE80211_NWKEY_OPEN, 3, -1, 0},
        {"a key length of 4", IEEE80211_NWKEY_OPEN, 1, 4, EINVAL},
        {"a negative key length", IEEE80211_NWKEY_OPEN, 1, INT32_MIN, EINVAL},
    };
    in_fresh_stack([&] {
        stack_privileges privs;
        fake_radio *ap = make_ap("wt0");
        for (const auto &r : rows) {
            // The zeroed request has no key data behind it, so the EINVAL for a length of 4 is a
            // verdict on the length alone.
            struct ieee80211_nwkey nk {};
            nk.i_wepon = r.wepon;
            nk.i_defkid = r.defkid;
            // All key slots get the same length, so the slot named by the default index is covered
            // whichever it is.
            for (auto &k : nk.i_key)
                k.i_keylen = r.keylen;
            EXPECT_EQ(ieee80211_ioctl(&ap->ic, SIOCS80211NWKEY, &nk), r.err) << r.what;
            // Checked after the refused rows too: a request that asks for privacy and fails must
            // not leave the flag switched on.
            EXPECT_EQ(ap->ic.ic_flags & IEEE80211_F_PRIVACY, 0u) << r.what;
        }
        // The last two rows name index 1, which would be 0 inside; finding 2 here also shows that
        // those refused requests did not move the default key.
        EXPECT_EQ(ap->ic.ic_def_txkey, 2) << "index 3 is key 2 inside";
        fake_radio_detach(ap);
    });
}

TEST(Ieee80211IoctlLayer, ChannelOfAnAssociatedStation)
{
    in_fresh_stack([] {
        stack_privileges privs;
        fake_radio *ap = make_ap("wt0");
        fake_radio_options o;
        // The station looks for the name the access point made by make_ap uses; with another one
        // the two would not join.
        o.ssid = "wt";
        fake_radio *sta = fake_radio_attach("wt1", kStaMac, o);
        scan_until_joined(sta, ap);
        // The answers below are those of a joined station, so the test stops here if the join did
        // not happen.
        ASSERT_EQ(sta->ic.ic_state, IEEE80211_S_RUN);
        struct ieee80211chanreq c {};
        EXPECT_EQ(ieee80211_ioctl(&sta->ic, SIOCG80211CHANNEL, &c), 0);
        EXPECT_EQ(c.i_channel, 6);
        // 256 and 200 fail for different reasons: 256 is beyond the channel table, while 200 is an
        // entry of the table that this radio does not support. 11 is supported and differs from
        // the current 6, so it alone asks for a restart.
        struct row {
            const char *what;
            unsigned chan;
            int err;
        } rows[] = {
            {"the channel it is on", 6, 0},
            {"any channel", IEEE80211_CHAN_ANY_IOC, 0},
            {"another channel", 11, ENETRESET},
            {"a channel past the table", 256, EINVAL},
            {"a channel the radio lacks", 200, EINVAL},
        };
        for (const auto &r : rows) {
            // The field must be wider than 8 bits for the 256 row, which would otherwise arrive as
            // 0.
            c.i_channel = static_cast<uint16_t>(r.chan);
            EXPECT_EQ(ieee80211_ioctl(&sta->ic, SIOCS80211CHANNEL, &c), r.err) << r.what;
        }
        int16_t v;
        EXPECT_EQ(get(sta, IEEE80211_IOC_CHANNEL, &v), 0);
        EXPECT_EQ(v, 6) << "still on its channel until the driver re-initialises";
        struct ieee80211_bssid b {};
        EXPECT_EQ(ieee80211_ioctl(&sta->ic, SIOCG80211BSSID, &b), 0);
        EXPECT_TRUE(IEEE80211_ADDR_EQ(b.i_bssid, kApMac.data()));
        struct ieee80211_power p {};
        p.i_enabled = 1;
        p.i_maxsleep = 7;
        // The same request is sent twice: the first changes the power settings and asks for a
        // restart, the second finds them already in place.
        EXPECT_EQ(ieee80211_ioctl(&sta->ic, SIOCS80211POWER, &p), ENETRESET);
        EXPECT_EQ(ieee80211_ioctl(&sta->ic, SIOCS80211POWER, &p), 0) << "no change";
        // Cleared so that the 1 and 7 read back below can only have come from the layer and not
        // from the request just sent.
        std::memset(&p, 0, sizeof p);
        EXPECT_EQ(ieee80211_ioctl(&sta->ic, SIOCG80211POWER, &p), 0);
        EXPECT_EQ(p.i_enabled, 1);
        EXPECT_EQ(p.i_maxsleep, 7);
        fake_radio_detach(sta);
        fake_radio_detach(ap);
    });
}

}  // namespace
