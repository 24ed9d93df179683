// Frame input: a table of crafted frames with the counter each must move or the frame it must
// deliver; duplicates (with the sequence wrap); reassembly in order, out of order, across
// sequence numbers and past the largest MSDU; decapsulation of SNAP and 802.3 frames; the
// 802.1X port and cleartext while privacy is on; host-AP answers to strangers; PS-Poll; and
// bridging inside the BSS within the send queue's bound.
#include <gtest/gtest.h>

#include "wireless_env.h"

using namespace wireless_test;

namespace {

// A second station beside kStaMac, for tests where the two must be in different states or one must
// send to the other.
const Mac kSta2 = {0x02, 0x00, 0x00, 0x00, 0x05, 0x02};

// Only the SNAP type makes this IPv4; the n bytes behind it are filler, not a valid IP header. The
// body is n + 8 bytes long.
Bytes ipv4_payload(size_t n, uint8_t fill = 0x45)
{
    return snap(0x0800, Bytes(n, fill));
}

// A data frame from an associated station to the AP (to the DS, for dst).
Bytes from_sta(const Mac &sta, const Mac &dst, const Bytes &body, uint16_t seqctl, uint8_t extra_fc1 = 0)
{
    // To the DS the addresses are BSSID, source, destination. extra_fc1 adds flags such as retry,
    // more-fragments or protected to the direction bits.
    return data_frame(IEEE80211_FC1_DIR_TODS | extra_fc1, kApMac, sta, dst, body, seqctl);
}

// The sequence takes the upper 12 bits and the fragment the lower 4: (100, 0) is 0x0640. Keep seq
// at 4095 or below and frag at 15 or below, since a larger fragment number would change the
// sequence.
uint16_t seqctl(unsigned seq, unsigned frag)
{
    return static_cast<uint16_t>(seq << 4 | frag);
}

// The rows go one after another into the same access point, so each is judged by how far its
// counter moves, not by its value. Valid data comes first, to show that the station's frames do
// get through before the refusals are checked.
TEST(Ieee80211Input, CraftedFramesEachCountedOrDelivered)
{
    in_fresh_stack([] {
        fake_radio *ap = make_ap("wt0");
        up_capture up(ap);
        // The station needs its association and an open port; otherwise the data rows would be
        // refused for that and not for the fault they carry.
        associate_authorized(ap, kStaMac);
        struct ieee80211com *ic = &ap->ic;
        struct row {
            const char *what;
            Bytes frame;
            int stat;  // the statistic that moves, or -1 when the frame goes up
        } rows[] = {
            {"data from an associated station", from_sta(kStaMac, kOtherMac, ipv4_payload(20), seqctl(1, 0)), -1},
            {"15 bytes", Bytes(15, 0x08), IEEE80211_STAT_RX_TOOSHORT},
            {"version 1",
             [] {
                 Bytes f = from_sta(kStaMac, kOtherMac, ipv4_payload(20), seqctl(2, 0));
                 // The protocol version is the low two bits of the first byte, so this turns 0
                 // into 1 and leaves type and subtype alone.
                 f[0] |= 1;
                 return f;
             }(),
             IEEE80211_STAT_RX_BADVERSION},
            {"for another BSS", data_frame(IEEE80211_FC1_DIR_TODS, kOtherMac, kStaMac, kOtherMac, ipv4_payload(20)),
             IEEE80211_STAT_RX_WRONGBSS},
            {"from the DS to an AP", data_frame(IEEE80211_FC1_DIR_FROMDS, kApMac, kStaMac, kApMac, ipv4_payload(20)),
             IEEE80211_STAT_RX_WRONGDIR},
            {"a management frame with direction bits",
             mgmt_frame(IEEE80211_FC0_SUBTYPE_PROBE_REQ, kApMac, kStaMac, kApMac, Bytes{}, 0, IEEE80211_FC1_DIR_TODS),
             IEEE80211_STAT_RX_WRONGDIR},
            {"an RTS",
             [] {
                 Bytes f = data_frame(0, kApMac, kStaMac, kApMac, {});
                 // Only the first byte changes, which makes the frame a control frame; the data
                 // header behind it stays, so it is long enough not to count as too short.
                 f[0] = 0xb4;
                 return f;
             }(),
             IEEE80211_STAT_RX_CTL},
            {"protected while privacy is off",
             from_sta(kStaMac, kOtherMac, Bytes(40, 0x11), seqctl(3, 0), IEEE80211_FC1_PROTECTED),
             IEEE80211_STAT_RX_NOPRIVACY},
            {"a header without its LLC", from_sta(kStaMac, kOtherMac, Bytes{0xaa, 0xaa}, seqctl(4, 0)),
             IEEE80211_STAT_RX_DECAP},
            {"an unknown management subtype", mgmt_frame(0x70, kApMac, kStaMac, kApMac, Bytes{1, 2}),
             IEEE80211_STAT_RX_BADSUBTYPE},
        };
        for (const auto &r : rows) {
            uint32_t before[IEEE80211_STAT_COUNT];
            // Taken anew for each row, because the association and the earlier rows have already
            // moved counters.
            std::memcpy(before, ic->ic_stats, sizeof before);
            ap->input(r.frame);
            // Collected after each frame, so that a delivery is charged to the row that caused it.
            auto delivered = up.take();
            if (r.stat < 0) {
                EXPECT_EQ(delivered.size(), 1u) << r.what;
            } else {
                EXPECT_TRUE(delivered.empty()) << r.what;
                // Only the named counter is compared; a row that also moves another one still
                // passes.
                EXPECT_EQ(ic->ic_stats[r.stat], before[r.stat] + 1) << r.what;
            }
        }
        fake_radio_detach(ap);
    });
}

// A frame is dropped only if it has the retry bit and its sequence control is not newer than the
// last one accepted. The rows build on each other, so their order matters: each accepted frame is
// what the next retry is compared with. Newer is meant modulo 4096: after 4095, sequence 0 is one
// step ahead, and after 0, 4095 lies behind again.
TEST(Ieee80211Input, DuplicatesAndTheSequenceWrap)
{
    in_fresh_stack([] {
        fake_radio *ap = make_ap("wt0");
        up_capture up(ap);
        associate_authorized(ap, kStaMac);
        struct row {
            const char *what;
            uint16_t sc;
            bool retry;
            bool delivered;
        } rows[] = {
            {"sequence 100", seqctl(100, 0), false, true},
            {"its retry", seqctl(100, 0), true, false},
            {"the same without retry", seqctl(100, 0), false, true},
            {"an older retry", seqctl(90, 0), true, false},
            {"a newer retry", seqctl(101, 0), true, true},
            {"4095", seqctl(4095, 0), false, true},
            {"a retry past the wrap is new", seqctl(0, 0), true, true},
            {"and 4095 again is old", seqctl(4095, 0), true, false},
        };
        for (const auto &r : rows) {
            ap->input(from_sta(kStaMac, kOtherMac, ipv4_payload(20), r.sc, r.retry ? IEEE80211_FC1_RETRY : 0));
            EXPECT_EQ(up.take().size(), r.delivered ? 1u : 0u) << r.what;
        }
        // The three drops are the retries of 100, 90 and the final 4095, counted for the interface
        // and for the station's node alike.
        EXPECT_EQ(ap->ic.ic_stats[IEEE80211_STAT_RX_DUP], 3u);
        EXPECT_EQ(sta_node(ap, kStaMac)->ni_stats.ns_rx_dup, 3u);
        fake_radio_detach(ap);
    });
}

// Three pieces of one MSDU of `total` bytes.
std::vector<Bytes> fragments(unsigned seq, const Bytes &msdu, size_t piece)
{
    // Cuts the body into fragments that share one sequence number and are numbered from 0, with
    // more-fragments set on all but the last. The SNAP header travels only in the first. With 600
    // bytes and a piece of 200 this gives three. The number field has four bits, so piece must be
    // large enough for at most 16.
    std::vector<Bytes> out;
    for (size_t off = 0, frag = 0; off < msdu.size(); off += piece, frag++) {
        // The minimum lets the last piece be shorter when the size is not a multiple of piece.
        Bytes part(msdu.begin() + static_cast<long>(off),
                   msdu.begin() + static_cast<long>(std::min(msdu.size(), off + piece)));
        bool more = off + piece < msdu.size();
        out.push_back(from_sta(kStaMac, kOtherMac, part, seqctl(seq, static_cast<unsigned>(frag)),
                               more ? IEEE80211_FC1_MORE_FRAG : 0));
    }
    return out;
}

TEST(Ieee80211Input, Reassembly)
{
    in_fresh_stack([] {
        fake_radio *ap = make_ap("wt0");
        up_capture up(ap);
        associate_authorized(ap, kStaMac);
        struct ieee80211_node *ni = sta_node(ap, kStaMac);
        // 592 bytes and the 8-byte SNAP header make 600.
        const Bytes msdu = ipv4_payload(592);
        auto f = fragments(10, msdu, 200);
        ASSERT_EQ(f.size(), 3u);
        for (const Bytes &x : f)
            ap->input(x);
        auto got = up.take();
        ASSERT_EQ(got.size(), 1u) << "three fragments in order make one frame";
        // The Ethernet header takes the place of the SNAP header: 14 + 600 - 8 = 606 bytes.
        EXPECT_EQ(got[0].size(), 14 + msdu.size() - 8);
        EXPECT_EQ(Bytes(got[0].begin() + 14, got[0].end()), Bytes(msdu.begin() + 8, msdu.end()));

        f = fragments(11, msdu, 200);
        ap->input(f[0]);
        // Skipping fragment 1 ends the reassembly at once; the held part is not kept to wait for
        // the gap to be filled.
        ap->input(f[2]);
        EXPECT_EQ(ni->ni_rxfrag[0], nullptr) << "the partial frame is freed";
        // Comes too late: the first fragment is gone, so this one has nothing to join. It and f[2]
        // are the two failures counted below.
        ap->input(f[1]);
        EXPECT_TRUE(up.take().empty());
        EXPECT_GE(ni->ni_stats.ns_rx_defrag, 2u);

        // Fragment 15 of one sequence and fragment 0 of the next are not one frame.
        Bytes body(16, 0x33);
        // All sixteen announce more fragments, so the frame stays incomplete. The last one has
        // sequence control 0x014f and the frame after the loop 0x0150, so a check that merely adds
        // one to the whole field would take them as neighbours.
        for (unsigned frag = 0; frag < 16; frag++)
            ap->input(from_sta(kStaMac, kOtherMac, frag == 0 ? snap(0x0800, body) : body, seqctl(20, frag),
                               IEEE80211_FC1_MORE_FRAG));
        ap->input(from_sta(kStaMac, kOtherMac, snap(0x0800, body), seqctl(21, 0), 0));
        got = up.take();
        ASSERT_EQ(got.size(), 1u);
        // 14 + 16 bytes; any part of sequence 20 left in the frame would make it longer.
        EXPECT_EQ(got[0].size(), 14u + body.size()) << "only the new sequence's own frame";

        // A held frame never grows past the largest MSDU.
        Bytes big(1000, 0x44);
        ap->input(from_sta(kStaMac, kOtherMac, snap(0x0800, big), seqctl(30, 0), IEEE80211_FC1_MORE_FRAG));
        ap->input(from_sta(kStaMac, kOtherMac, big, seqctl(30, 1), IEEE80211_FC1_MORE_FRAG));
        // The first two fragments make 1008 + 1000 = 2008 bytes, below the 2304 that 802.11 allows
        // in an MSDU. This one would make 3008, so the held frame is given up.
        ap->input(from_sta(kStaMac, kOtherMac, big, seqctl(30, 2), IEEE80211_FC1_MORE_FRAG));
        EXPECT_EQ(ni->ni_rxfrag[0], nullptr);
        // The closing fragment must not bring up a frame without its beginning.
        ap->input(from_sta(kStaMac, kOtherMac, big, seqctl(30, 3), 0));
        EXPECT_TRUE(up.take().empty());
        fake_radio_detach(ap);
    });
}

TEST(Ieee80211Input, DecapsulationSnapAnd8023)
{
    in_fresh_stack([] {
        fake_radio *ap = make_ap("wt0");
        up_capture up(ap);
        associate_authorized(ap, kStaMac);
        ap->input(from_sta(kStaMac, kOtherMac, ipv4_payload(30), seqctl(1, 0)));
        // An LLC header that is not SNAP, 12 bytes in all. There is no EtherType to lift out, so
        // the whole body is kept and the Ethernet type field holds its length.
        Bytes other_llc = {0x42, 0x42, 0x03, 1, 2, 3, 4, 5, 6, 7, 8, 9};
        ap->input(from_sta(kStaMac, kOtherMac, other_llc, seqctl(2, 0)));
        auto got = up.take();
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(mac_at(got[0], 0), kOtherMac) << "to the DS: the destination is address 3";
        EXPECT_EQ(mac_at(got[0], 6), kStaMac);
        // The two type bytes come from the SNAP header, which is itself removed: 30 bytes of
        // payload remain behind the 14 of the header.
        EXPECT_EQ(got[0][12], 0x08);
        EXPECT_EQ(got[0][13], 0x00);
        EXPECT_EQ(got[0].size(), 14u + 30u);
        EXPECT_EQ(got[1].size(), 14 + other_llc.size());
        EXPECT_EQ(got[1][12] << 8 | got[1][13], static_cast<int>(other_llc.size())) << "an 802.3 length";
        EXPECT_EQ(Bytes(got[1].begin() + 14, got[1].end()), other_llc);
        fake_radio_detach(ap);
    });
}

// Walks one station through four states: port closed, privacy with a key, privacy without a key,
// and drop-unencrypted. The sequence numbers rise from 1 to 7, so no frame can be taken for a
// duplicate. Where data and EAPOL are sent as a pair, a delivery count of one together with the
// counter shows that only the data was refused.
TEST(Ieee80211Input, PortAndCleartextWhilePrivacyIsOn)
{
    in_fresh_stack([] {
        fake_radio *ap = make_ap("wt0");
        up_capture up(ap);
        struct ieee80211com *ic = &ap->ic;
        ASSERT_EQ(associate(ap, kStaMac), 0);
        struct ieee80211_node *ni = sta_node(ap, kStaMac);
        // Closes the port explicitly, so the test does not depend on how associate leaves it.
        ieee80211_node_unauthorize(ni);
        ap->input(from_sta(kStaMac, kOtherMac, snap(ETHERTYPE_PAE, Bytes(20, 1)), seqctl(1, 0)));
        ap->input(from_sta(kStaMac, kOtherMac, ipv4_payload(20), seqctl(2, 0)));
        EXPECT_EQ(up.take().size(), 1u) << "only EAPOL through an unauthorized port";
        EXPECT_EQ(ic->ic_stats[IEEE80211_STAT_RX_UNAUTH], 1u);
        ieee80211_node_authorize(ni);
        // Privacy on with a key, drop-unencrypted off: cleartext data is refused all the same;
        // EAPOL still passes.
        ic->ic_flags |= IEEE80211_F_PRIVACY;
        struct ieee80211_key *k = &ic->ic_nw_keys[0];
        ASSERT_EQ(ieee80211_crypto_newkey(ic, IEEE80211_CIPHER_WEP, IEEE80211_KEY_XMIT | IEEE80211_KEY_RECV, k), 1);
        // The length has to be in place before setkey installs the key; 5 bytes is the short WEP
        // key.
        k->wk_keylen = 5;
        ASSERT_EQ(ieee80211_crypto_setkey(ic, k, ic->ic_myaddr), 1);
        ap->input(from_sta(kStaMac, kOtherMac, ipv4_payload(20), seqctl(3, 0)));
        ap->input(from_sta(kStaMac, kOtherMac, snap(ETHERTYPE_PAE, Bytes(20, 1)), seqctl(4, 0)));
        EXPECT_EQ(up.take().size(), 1u);
        EXPECT_EQ(ic->ic_stats[IEEE80211_STAT_RX_UNENCRYPTED], 1u);
        // Privacy on without any key: nothing to check against, so cleartext passes; with
        // drop-unencrypted it does not.
        ieee80211_crypto_delkey(ic, k);
        ap->input(from_sta(kStaMac, kOtherMac, ipv4_payload(20), seqctl(5, 0)));
        EXPECT_EQ(up.take().size(), 1u);
        ic->ic_flags |= IEEE80211_F_DROPUNENC;
        ap->input(from_sta(kStaMac, kOtherMac, ipv4_payload(20), seqctl(6, 0)));
        ap->input(from_sta(kStaMac, kOtherMac, snap(ETHERTYPE_PAE, Bytes(20, 1)), seqctl(7, 0)));
        EXPECT_EQ(up.take().size(), 1u) << "EAPOL in clear still passes";
        // The earlier refusal is included. The frame that passed without a key added nothing.
        EXPECT_EQ(ic->ic_stats[IEEE80211_STAT_RX_UNENCRYPTED], 2u);
        fake_radio_detach(ap);
    });
}

// The reason of the one deauthentication or disassociation ap sent to `to`.
int answer(fake_radio *ap, uint8_t subtype, const Mac &to)
{
    // Stays -1 if no frame of that subtype went to this station, which matches no reason code. If
    // there were several, the last one counts.
    int reason = -1;
    for (const Bytes &f : ap->take_sent_mgmt(subtype))
        if (mac_at(f, IEEE80211_ADDR1_OFF) == to)
            reason = le16_at(f, IEEE80211_HDR_LEN);
    // Throws away the other frames sent so far, so the next call sees only new answers.
    ap->take_sent();
    return reason;
}

// What the access point answers depends on how far the sender has come: without a node it is told
// to authenticate again, with one but no association only to associate. Both cases move the same
// counter, hence the 2 at the end.
TEST(Ieee80211Input, HostApAnswersStrangers)
{
    in_fresh_stack([] {
        fake_radio *ap = make_ap("wt0");
        up_capture up(ap);
        ap->input(from_sta(kStaMac, kOtherMac, ipv4_payload(20), seqctl(1, 0)));
        EXPECT_EQ(answer(ap, IEEE80211_FC0_SUBTYPE_DEAUTH, kStaMac), IEEE80211_REASON_NOT_AUTHED)
            << "no node: deauthentication, reason 6";
        // Creates a node for the second station and stops there, without an association request.
        ap->input(mgmt_frame(IEEE80211_FC0_SUBTYPE_AUTH, ap->mac, kSta2, ap->mac, auth_body(0, 1, 0)));
        ap->take_sent();
        ap->input(from_sta(kSta2, kOtherMac, ipv4_payload(20), seqctl(2, 0)));
        EXPECT_EQ(answer(ap, IEEE80211_FC0_SUBTYPE_DISASSOC, kSta2), IEEE80211_REASON_NOT_ASSOCED)
            << "authenticated but not associated: disassociation, reason 7";
        EXPECT_EQ(ap->ic.ic_stats[IEEE80211_STAT_RX_NOTASSOC], 2u);
        EXPECT_TRUE(up.take().empty());
        fake_radio_detach(ap);
    });
}

// A PS-Poll is 16 bytes: frame control, the association id where other frames have their duration,
// the BSSID and the sender. The id goes low byte first, and 0x10 in the second byte is the power
// management bit.
Bytes pspoll(const Mac &from, uint16_t aid)
{
    Bytes f = {IEEE80211_FC0_TYPE_CTL | IEEE80211_FC0_SUBTYPE_PS_POLL, 0x10, static_cast<uint8_t>(aid),
               static_cast<uint8_t>(aid >> 8)};
    f.insert(f.end(), kApMac.begin(), kApMac.end());
    f.insert(f.end(), from.begin(), from.end());
    return f;
}

TEST(Ieee80211Input, PsPollCases)
{
    in_fresh_stack([] {
        fake_radio *ap = make_ap("wt0");
        struct ieee80211com *ic = &ap->ic;
        associate_authorized(ap, kStaMac);
        uint16_t aid = sta_node(ap, kStaMac)->ni_associd;
        ap->input(mgmt_frame(IEEE80211_FC0_SUBTYPE_AUTH, ap->mac, kSta2, ap->mac, auth_body(0, 1, 0)));
        ap->take_sent();
        // Id 5 with the two top bits set, as the standard has it on the air. The value does not
        // matter here, since the station has no association to compare it with.
        ap->input(pspoll(kSta2, 0xc005));
        EXPECT_EQ(answer(ap, IEEE80211_FC0_SUBTYPE_DEAUTH, kSta2), IEEE80211_REASON_NOT_ASSOCED);
        EXPECT_EQ(ic->ic_stats[IEEE80211_STAT_PS_UNASSOC], 1u);
        // A wrong id from an associated station gets the same reason as above but its own counter.
        // The association survives, as the correct poll that follows is still served.
        ap->input(pspoll(kStaMac, static_cast<uint16_t>(aid + 1)));
        EXPECT_EQ(answer(ap, IEEE80211_FC0_SUBTYPE_DEAUTH, kStaMac), IEEE80211_REASON_NOT_ASSOCED);
        EXPECT_EQ(ic->ic_stats[IEEE80211_STAT_PS_BADAID], 1u);
        ap->input(pspoll(kStaMac, aid));
        auto sent = ap->take_sent();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(fc_subtype(sent[0]), IEEE80211_FC0_SUBTYPE_NODATA) << "an empty queue answers with null data";
        EXPECT_EQ(ic->ic_stats[IEEE80211_STAT_PS_QEMPTY], 1u);
        // The two refused polls are counted as control frames as well.
        EXPECT_EQ(ic->ic_stats[IEEE80211_STAT_RX_CTL], 3u);
        fake_radio_detach(ap);
    });
}

TEST(Ieee80211Input, BridgingInsideTheBssIsBounded)
{
    in_fresh_stack([] {
        fake_radio *ap = make_ap("wt0");
        up_capture up(ap);
        associate_authorized(ap, kStaMac);
        associate_authorized(ap, kSta2);
        // Removes the replies from the two associations, so that what is sent next comes from
        // bridging.
        ap->take_sent();
        ap->input(from_sta(kStaMac, kSta2, ipv4_payload(20), seqctl(1, 0)));
        EXPECT_TRUE(up.take().empty()) << "a frame for another station goes back out, not up";
        auto out = ap->take_sent();
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(mac_at(out[0], IEEE80211_ADDR1_OFF), kSta2);
        EXPECT_EQ(mac_at(out[0], IEEE80211_ADDR3_OFF), kStaMac) << "from the DS: the source is address 3";
        // One copy goes to the host and one back out, since a group address includes the access
        // point itself and its other stations.
        ap->input(from_sta(kStaMac, kBroadcast, ipv4_payload(20), seqctl(2, 0)));
        EXPECT_EQ(up.take().size(), 1u);
        EXPECT_EQ(ap->take_sent().size(), 1u) << "a group frame goes both ways";
        // A flooding station fills the send queue to its bound, never beyond.
        ap->hold_output = true;
        struct ifnet *ifp = ap->ifp();
        for (unsigned i = 0; i < 1000; i++)
            ap->input(from_sta(kStaMac, kSta2, ipv4_payload(20), seqctl(10 + i, 0)));
        EXPECT_EQ(ifp->if_snd.ifq_len, ifp->if_snd.ifq_maxlen);
        // Every one of the 1000 frames is either queued or counted as dropped. This holds because
        // the queue and its drop counter start at zero and the bound is below 1000.
        EXPECT_EQ(ifp->if_snd.ifq_drops, static_cast<int32_t>(1000 - ifp->if_snd.ifq_maxlen));
        ap->hold_output = false;
        // The held frames have to go before the next step, or they could be sent and taken for
        // bridged ones.
        if_purge_snd(ifp);
        ap->ic.ic_flags |= IEEE80211_F_NOBRIDGE;
        ap->take_sent();
        up.take();
        // With bridging off, the same kind of frame that went back out at the start is handed to
        // the host, although it is addressed to another station.
        ap->input(from_sta(kStaMac, kSta2, ipv4_payload(20), seqctl(4001, 0)));
        EXPECT_TRUE(ap->take_sent().empty());
        EXPECT_EQ(up.take().size(), 1u) << "with bridging off it goes up";
        fake_radio_detach(ap);
    });
}

}  // namespace
