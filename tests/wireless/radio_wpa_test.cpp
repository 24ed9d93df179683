// WPA with pre-shared keys between two managers' simulated radios: the test authenticator
// and supplicant (client programs: EAPOL through a capture descriptor, keys through the ioctls)
// run the four-way handshake (and WPA's group handshake), the station is authorized, and ping
// and a TCP transfer go through TKIP (WPA) and CCMP (WPA2). On the air every data frame after
// the handshake is protected, and tshark, given the passphrase and the captured handshake,
// decrypts them to the traffic that was sent. A station with the wrong passphrase never gets
// through.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "build_dir.h"
#include "radio_lab.h"

using namespace radio_test;

namespace {

std::string wpa_peer()
{
    return korvan_test::build_path("tests/wireless/wpa_peer");
}

// A wpa_peer of the given role against a station's manager, its output in a file.
struct handshaker {
    std::string out;
    background proc;
    handshaker(station &s, const std::string &role, const std::string &passphrase, const std::string &proto,
               const std::string &cipher)
        : out(tmp(role + ".out")), proc({"env", "KORVAN_ROOT=" + s.root(), wpa_peer(), role, "-i", "wsim0", "-s", "lab",
                                         "-p", passphrase, "-w", proto, "-c", cipher},
                                        out)
    {}
    ~handshaker() { unlink(out.c_str()); }
    bool wait_for(const std::string &text, int timeout_s = 30)
    {
        for (int i = 0; i < timeout_s * 10; i++) {
            if (slurp(out).find(text) != std::string::npos)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }
};

struct row {
    const char *proto, *cipher;
};

class RadioWpa : public ::testing::TestWithParam<row> {};

TEST_P(RadioWpa, HandshakeKeysAndTrafficTsharkDecrypts)
{
    const row r = GetParam();
    network net("", "");
    ASSERT_EQ(net.bring_up({}, {}, false), "");
    handshaker auth(net.ap, "authenticator", "correct horse", r.proto, r.cipher);
    ASSERT_TRUE(auth.wait_for("authenticator ready")) << slurp(auth.out) << net.ap.log();
    handshaker supp(net.sta, "supplicant", "correct horse", r.proto, r.cipher);
    ASSERT_TRUE(auth.wait_for("station authorized " + std::string(kStaMac)))
        << "authenticator:\n"
        << slurp(auth.out) << "supplicant:\n"
        << slurp(supp.out) << net.ap.log() << net.sta.log();
    ASSERT_TRUE(supp.wait_for("group key installed")) << slurp(supp.out);
    auto ping = net.sta.run({"ping", "-c", "3", "-i", "0.2", "-W", "5", "10.80.0.1"});
    EXPECT_EQ(ping.exit_code(), 0) << ping.describe();
    transfer(net.sta, net.ap, "10.80.0.1");
    // On the air: the handshake in clear, everything else protected.
    EXPECT_GE(tshark_count(net.ap_pcap, "eapol.keydes.type"), 4);
    EXPECT_EQ(tshark_count(net.ap_pcap, "icmp || tcp"), 0) << "no traffic in clear";
    EXPECT_GT(
        tshark_count(net.ap_pcap, std::string(r.cipher) == std::string("ccmp") ? "wlan.ccmp.extiv" : "wlan.tkip.extiv"),
        0);
    // tshark decrypts with the passphrase and the captured handshake.
    const std::vector<std::string> key = {"wlan.enable_decryption:TRUE",
                                          "uat:80211_keys:\"wpa-pwd\",\"correct horse:lab\""};
    EXPECT_GE(tshark_count(net.ap_pcap, "icmp.type == 8", key), 3);
    EXPECT_GE(tshark_count(net.sta_pcap, "icmp.type == 0", key), 3);
    EXPECT_GT(tshark_count(net.ap_pcap, "tcp.len > 0", key), 100);
    EXPECT_TRUE(tcp_payload(net.ap_pcap, key) == transfer_bytes()) << "tshark's plaintext is what was sent";
    EXPECT_EQ(tshark_count(net.ap_pcap, "_ws.malformed", key), 0);
}

INSTANTIATE_TEST_SUITE_P(Ciphers, RadioWpa, ::testing::Values(row{"wpa", "tkip"}, row{"rsn", "ccmp"}),
                         [](const ::testing::TestParamInfo<row> &i) { return std::string(i.param.cipher); });

TEST(RadioWpaRefusal, AWrongPassphraseNeverGetsThrough)
{
    network net("", "");
    ASSERT_EQ(net.bring_up({}, {}, false), "");
    handshaker auth(net.ap, "authenticator", "correct horse", "rsn", "ccmp");
    ASSERT_TRUE(auth.wait_for("authenticator ready")) << slurp(auth.out);
    handshaker supp(net.sta, "supplicant", "wrong horse!", "rsn", "ccmp");
    EXPECT_TRUE(auth.wait_for("handshake failed: message 2 MIC")) << slurp(auth.out);
    auto ping = net.sta.run({"ping", "-c", "2", "-i", "0.3", "-W", "2", "10.80.0.1"});
    EXPECT_NE(ping.exit_code(), 0) << ping.describe();
    EXPECT_EQ(slurp(auth.out).find("station authorized"), std::string::npos);
    EXPECT_EQ(tshark_count(net.ap_pcap, "icmp"), 0) << "nothing in clear";
}

}  // namespace
