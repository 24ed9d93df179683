// Our radios against Linux's 802.11: the peer machine's mac80211_hwsim radios, hostapd and
// wpa_supplicant, with vmhwsim-relay carrying every frame between the machine's medium and our
// simulated radio (in the namespace that reaches the machine). Our station joins hostapd's
// networks (open, WEP-104, WPA/TKIP and WPA2/CCMP with our test supplicant) and carries ping and
// a TCP transfer, the bytes compared by their SHA-256 on the machine; Linux's wpa_supplicant
// joins our access point (open, and WPA2/CCMP with our test authenticator) and pings it. tshark
// decrypts what Linux encrypted, from our radio's capture, with the key or the passphrase.
// One boot of the machine for the whole program.
#include <gtest/gtest.h>

#include <openssl/sha.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "build_dir.h"
#include "netns.h"
#include "peer_vm.h"
#include "radio_lab.h"

using korvan_test::PeerVm;
using namespace radio_test;

namespace {

const char *const kHostIp = "192.168.77.1";
const char *const kGuestIp = "192.168.77.2";
const char *const kOurMac = "02:00:00:00:5a:01";
const char *const kHostapdMac = "02:00:00:00:00:00";  // hwsim's first radio
constexpr int kGuestPort = 5600;

std::string hex_sha256(const std::string &data)
{
    uint8_t d[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const uint8_t *>(data.data()), data.size(), d);
    char out[2 * SHA256_DIGEST_LENGTH + 1];
    for (int i = 0; i < SHA256_DIGEST_LENGTH; i++)
        std::snprintf(out + 2 * i, 3, "%02x", d[i]);
    return out;
}

// Until a background program's output file holds the text (what it says once it is ready).
bool file_says(const std::string &path, const std::string &text, int timeout_s)
{
    for (int i = 0; i < timeout_s * 10; i++) {
        if (slurp(path).find(text) != std::string::npos)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

class RadioPeer : public ::testing::Test {
protected:
    static PeerVm *vm;
    static korvan_test::Netns *netns;
    static std::string tap, start_error;

    static std::string overlay()
    {
        std::string dir = PeerVm::image_dir();
        std::string script = std::string(KORVAN_WIRELESS_SOURCE_DIR) + "/peer/build-wifi-overlay.sh";
        if (sh("mkdir -p '" + dir + "' && flock '" + dir + "/.wifi-lock' '" + script + "' '" + dir + "/wifi'") != 0)
            return "";
        return dir + "/wifi/wifi-overlay.cpio.gz";
    }

    static void SetUpTestSuite()
    {
        if (!PeerVm::unavailable().empty())
            return;
        std::string ov = overlay();
        if (ov.empty()) {
            start_error = "building the 802.11 overlay failed";
            return;
        }
        netns = new korvan_test::Netns("kwp");
        tap = "kwp" + std::to_string(getpid()) + "t";
        sh("ip -n " + netns->name() + " tuntap add dev " + tap + " mode tap");
        sh("ip -n " + netns->name() + " addr add " + kHostIp + "/24 dev " + tap);
        sh("ip -n " + netns->name() + " link set " + tap + " up");
        vm = new PeerVm;
        korvan_test::PeerVmOptions o;
        o.netns = netns->name();
        o.tap = tap;
        o.memory_mb = 384;
        o.overlays = {ov};
        if (!vm->start(o, &start_error)) {
            delete vm;
            vm = nullptr;
            return;
        }
        std::string relay = std::string("vmhwsim-relay -r 2 -p ") + kHostIp + ":" + std::to_string(medium_port(5)) +
                            " -l " + std::to_string(kGuestPort) + " -f 2437 >/tmp/relay.log 2>&1 &";
        // The relay says where it listens once it has asked to be the medium and bound its port
        // (a minute at most; a subshell, so that its exit leaves the console's shell standing).
        const std::string relay_ready = "(for n in $(seq 600); do grep -q 'local port' /tmp/relay.log 2>/dev/null && "
                                        "exit 0; sleep 0.1; done; exit 1)";
        auto r = vm->run("for m in $(cat /etc/wifi-modules); do case $m in *hwsim*) a=radios=2;; *) a=;; esac; "
                         "insmod /lib/modules/$(uname -r)/$m $a 2>/dev/null; done; "
                         "/usr/sbin/ip addr add " +
                             std::string(kGuestIp) + "/24 dev eth0 && /usr/sbin/ip link set eth0 up && " + relay + " " +
                             relay_ready + "; /usr/sbin/ip link show wlan1",
                         120000);
        if (!r.done || r.status != 0) {
            start_error = "the radios did not come up: " + r.out;
            delete vm;
            vm = nullptr;
        }
    }
    static void TearDownTestSuite()
    {
        delete vm;
        vm = nullptr;
        delete netns;
        netns = nullptr;
    }
    void SetUp() override
    {
        std::string why = PeerVm::unavailable();
        if (!why.empty())
            GTEST_SKIP() << why;
        ASSERT_NE(vm, nullptr) << start_error;
    }

    // Our radio in a manager of its own, its medium socket in the namespace that reaches the machine.
    std::unique_ptr<station> our_radio(const std::string &options)
    {
        return std::make_unique<station>(
            5, std::string("mac=") + kOurMac + ",netns=" + netns->name() + ",bind=" + kHostIp + ",peer=" + kGuestIp +
                   ":" + std::to_string(kGuestPort) + ",channel=6,pcap=" + tmp("peer.pcap") + "," + options);
    }

    // A command line on the machine.
    korvan_test::PeerResult guest(const std::string &cmd, int timeout_ms = 90000) { return vm->run(cmd, timeout_ms); }

    // A file on the machine, written by printf from one console line (no quote, percent sign or
    // backslash in the text).
    void write_guest_file(const std::string &path, const std::string &text)
    {
        std::string fmt;
        for (char ch : text)
            fmt += ch == '\n' ? std::string("\\n") : std::string(1, ch);
        auto r = guest("printf '" + fmt + "' > " + path);
        ASSERT_TRUE(r.done && r.status == 0) << r.out;
    }

    // Traffic from our station (10.90.0.2) to the machine's address: ping, then a quarter
    // mebibyte over TCP, compared by SHA-256 on the machine.
    void traffic_to_guest(station &s, const std::string &guest_ip)
    {
        auto ping = s.run({"ping", "-c", "3", "-i", "0.3", "-W", "5", guest_ip});
        EXPECT_EQ(ping.exit_code(), 0) << ping.describe();
        std::string in = tmp("peer-in");
        std::string data(256 << 10, '\0');
        std::mt19937 rng(11);
        for (char &c : data)
            c = static_cast<char>(rng());
        std::ofstream(in, std::ios::binary) << data;
        // The machine's listener, waited for in its socket tables.
        auto l = guest("rm -f /tmp/rx; (nc -l -p 5001 > /tmp/rx &) ; " + korvan_test::tcp_listening_command(5001));
        ASSERT_TRUE(l.done && l.status == 0) << "no listener on the machine's port 5001: " << l.out;
        auto tx = s.run({"socat", "-u", "OPEN:" + in, "TCP:" + guest_ip + ":5001,connect-timeout=10"}, 180000);
        EXPECT_EQ(tx.exit_code(), 0) << tx.describe();
        // Until nc has written all of it (a minute at most).
        const std::string want = hex_sha256(data);
        auto sum = guest("for i in $(seq 600); do sha256sum /tmp/rx | grep -q " + want +
                             " && break; sleep 0.1; done; sha256sum /tmp/rx",
                         90000);
        EXPECT_NE(sum.out.find(want), std::string::npos) << sum.out << "\n"
                                                         << guest("cat /tmp/relay.log | tail -5").out;
        unlink(in.c_str());
    }
};

PeerVm *RadioPeer::vm = nullptr;
korvan_test::Netns *RadioPeer::netns = nullptr;
std::string RadioPeer::tap, RadioPeer::start_error;

struct hostapd_case {
    const char *name;
    const char *security;        // hostapd.conf lines
    const char *our_ifconfig;    // the station's ifconfig words ("" none)
    const char *proto, *cipher;  // for our supplicant ("" none)
    std::vector<std::string> tshark_key;
};

TEST_F(RadioPeer, OurStationJoinsHostapd)
{
    const hostapd_case cases[] = {
        {"open", "", "", "", "", {}},
        {"WEP-104",
         "wep_default_key=0\nwep_key0=0102030405060708090a0b0c0d\nauth_algs=1\n",
         "0x0102030405060708090a0b0c0d",
         "",
         "",
         {"wlan.enable_decryption:TRUE", "uat:80211_keys:\"wep\",\"0102030405060708090a0b0c0d\""}},
        {"WPA/TKIP",
         "wpa=1\nwpa_passphrase=correct horse\nwpa_key_mgmt=WPA-PSK\nwpa_pairwise=TKIP\n",
         "",
         "wpa",
         "tkip",
         {"wlan.enable_decryption:TRUE", "uat:80211_keys:\"wpa-pwd\",\"correct horse:peer\""}},
        {"WPA2/CCMP",
         "wpa=2\nwpa_passphrase=correct horse\nwpa_key_mgmt=WPA-PSK\nrsn_pairwise=CCMP\n",
         "",
         "rsn",
         "ccmp",
         {"wlan.enable_decryption:TRUE", "uat:80211_keys:\"wpa-pwd\",\"correct horse:peer\""}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        write_guest_file("/tmp/hostapd.conf", std::string("interface=wlan0\ndriver=nl80211\nssid=peer\nhw_mode=g\n"
                                                          "channel=6\nctrl_interface=/run/hostapd\n") +
                                                  c.security);
        auto h = guest("killall hostapd 2>/dev/null; sleep 1; rm -f /tmp/hostapd.log; hostapd -B -f /tmp/hostapd.log "
                       "/tmp/hostapd.conf && "
                       "/usr/sbin/ip addr flush dev wlan0 && /usr/sbin/ip addr add 10.90.0.1/24 dev wlan0");
        ASSERT_TRUE(h.done && h.status == 0) << h.out << guest("cat /tmp/hostapd.log").out;
        auto s = our_radio("ssid=peer");
        ASSERT_TRUE(s->ok()) << s->error();
        ASSERT_EQ(s->tool("ifconfig", {"wsim0", "inet", "10.90.0.2/24"}).exit_code(), 0);
        if (*c.our_ifconfig != '\0') {
            ASSERT_EQ(s->tool("ifconfig", {"wsim0", "nwkey", c.our_ifconfig}).exit_code(), 0);
        }
        std::unique_ptr<background> supp;
        std::string supp_out = tmp("peer-supp.out");
        if (*c.proto != '\0')
            supp = std::make_unique<background>(
                std::vector<std::string>{"env", "KORVAN_ROOT=" + s->root(),
                                         korvan_test::build_path("tests/wireless/wpa_peer"), "supplicant", "-i",
                                         "wsim0", "-s", "peer", "-p", "correct horse", "-w", c.proto, "-c", c.cipher},
                supp_out);
        ASSERT_TRUE(s->wait_ifconfig(std::string("bssid ") + kHostapdMac, 60))
            << s->tool("ifconfig", {"wsim0"}).out << guest("cat /tmp/hostapd.log").out << s->log();
        if (supp != nullptr) {
            ASSERT_TRUE(file_says(supp_out, "group key installed", 30))
                << slurp(supp_out) << guest("cat /tmp/hostapd.log").out;
        }
        // Our station takes the association (or the keys) as done when the frames reach it;
        // hostapd on the slower machine lets the station's frames through only once it has
        // authorized it, and until then drops them (the first ARP request with them).
        const std::string connected = std::string("AP-STA-CONNECTED ") + kOurMac;
        auto up = guest("for i in $(seq 60); do grep -q '" + connected +
                            "' /tmp/hostapd.log && break; sleep 1; done; " + "cat /tmp/hostapd.log",
                        120000);
        ASSERT_NE(up.out.find(connected), std::string::npos) << up.out;
        traffic_to_guest(*s, "10.90.0.1");
        if (c.tshark_key.empty()) {
            // A host behind the access point: the test's own end of the machine's wired link,
            // through the machine's forwarding.
            auto f = guest("echo 1 > /proc/sys/net/ipv4/ip_forward");
            EXPECT_TRUE(f.done && f.status == 0) << f.out;
            EXPECT_EQ(sh("ip -n " + netns->name() + " route replace 10.90.0.0/24 via " + kGuestIp), 0);
            EXPECT_EQ(s->tool("route", {"add", "-net", "192.168.77.0/24", "10.90.0.1"}).exit_code(), 0);
            auto ping = s->run({"ping", "-c", "3", "-i", "0.3", "-W", "5", kHostIp});
            EXPECT_EQ(ping.exit_code(), 0) << ping.describe();
        }
        // hostapd saw one clean association (and, with WPA, both handshakes done), nothing undone.
        std::string hlog = guest("cat /tmp/hostapd.log").out;
        const std::string ours = kOurMac;
        EXPECT_NE(hlog.find("AP-STA-CONNECTED " + ours), std::string::npos) << hlog;
        EXPECT_EQ(hlog.find("AP-STA-DISCONNECTED"), std::string::npos) << hlog;
        if (*c.proto != '\0') {
            EXPECT_NE(hlog.find("EAPOL-4WAY-HS-COMPLETED " + ours), std::string::npos) << hlog;
        }
        std::string pcap = tmp("peer.pcap");
        s.reset();
        supp.reset();
        // Linux's frames, decrypted by tshark from our radio's capture.
        if (!c.tshark_key.empty()) {
            EXPECT_EQ(tshark_count(pcap, "icmp"), 0) << "nothing in clear";
            EXPECT_GE(tshark_count(pcap, "icmp.type == 0 && wlan.sa == " + std::string(kHostapdMac), c.tshark_key), 3);
        } else {
            EXPECT_GE(tshark_count(pcap, "icmp.type == 0 && wlan.sa == " + std::string(kHostapdMac)), 3);
        }
        EXPECT_EQ(tshark_count(pcap, "_ws.malformed", c.tshark_key), 0);
        unlink(pcap.c_str());
        unlink(supp_out.c_str());
    }
    guest("killall hostapd 2>/dev/null; /usr/sbin/ip addr flush dev wlan0");
}

TEST_F(RadioPeer, WpaSupplicantJoinsOurAccessPoint)
{
    struct wpa_case {
        const char *name;
        const char *network;                // wpa_supplicant.conf network block body
        bool ours_wpa;                      // run our authenticator
        const char *proto, *cipher, *keys;  // its words, and the keys wpa_supplicant reports
    } cases[] = {
        {"open", "ssid=\"ours\"\n key_mgmt=NONE\n", false, "", "", ""},
        {"WPA2/CCMP",
         "ssid=\"ours\"\n key_mgmt=WPA-PSK\n proto=RSN\n pairwise=CCMP\n group=CCMP\n psk=\"correct horse\"\n", true,
         "rsn", "ccmp", "[PTK=CCMP GTK=CCMP]"},
        {"WPA/TKIP",
         "ssid=\"ours\"\n key_mgmt=WPA-PSK\n proto=WPA\n pairwise=TKIP\n group=TKIP\n psk=\"correct horse\"\n", true,
         "wpa", "tkip", "[PTK=TKIP GTK=TKIP]"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto s = our_radio("mode=hostap,ssid=ours");
        ASSERT_TRUE(s->ok()) << s->error();
        ASSERT_EQ(s->tool("ifconfig", {"wsim0", "inet", "10.90.0.2/24"}).exit_code(), 0);
        std::unique_ptr<background> auth;
        std::string auth_out = tmp("peer-auth.out");
        if (c.ours_wpa) {
            auth = std::make_unique<background>(
                std::vector<std::string>{"env", "KORVAN_ROOT=" + s->root(),
                                         korvan_test::build_path("tests/wireless/wpa_peer"), "authenticator", "-i",
                                         "wsim0", "-s", "ours", "-p", "correct horse", "-w", c.proto, "-c", c.cipher},
                auth_out);
            ASSERT_TRUE(file_says(auth_out, "authenticator ready", 60)) << slurp(auth_out);
        }
        write_guest_file("/tmp/wpa.conf",
                         std::string("ctrl_interface=/run/wpa_supplicant\nnetwork={\n ") + c.network + "}\n");
        auto w = guest("killall wpa_supplicant 2>/dev/null; sleep 1; rm -f /tmp/wpa.log; wpa_supplicant -B -i wlan1 -c "
                       "/tmp/wpa.conf "
                       "-f /tmp/wpa.log && /usr/sbin/ip addr flush dev wlan1 && "
                       "/usr/sbin/ip addr add 10.90.0.3/24 dev wlan1");
        ASSERT_TRUE(w.done && w.status == 0) << w.out;
        std::string done = c.ours_wpa ? "Key negotiation completed" : "CTRL-EVENT-CONNECTED";
        auto st = guest("for i in $(seq 60); do grep -q '" + done +
                            "' /tmp/wpa.log && break; sleep 1; done; "
                            "cat /tmp/wpa.log",
                        120000);
        EXPECT_NE(st.out.find("CTRL-EVENT-CONNECTED - Connection to 02:00:00:00:5a:01 completed"), std::string::npos)
            << st.out << slurp(auth_out) << s->log();
        if (c.ours_wpa) {
            EXPECT_NE(st.out.find(std::string("WPA: Key negotiation completed with 02:00:00:00:5a:01 ") + c.keys),
                      std::string::npos)
                << st.out;
        }
        auto ping = guest("ping -c 3 -W 5 10.90.0.2", 60000);
        EXPECT_TRUE(ping.done && ping.status == 0) << ping.out;
        auto list = s->tool("ifconfig", {"wsim0", "list", "sta"});
        EXPECT_NE(list.out.find("02:00:00:00:01:00"), std::string::npos) << list.out;
        guest("killall wpa_supplicant 2>/dev/null; /usr/sbin/ip addr flush dev wlan1");
        std::string pcap = tmp("peer.pcap");
        auth.reset();
        s.reset();
        if (c.ours_wpa) {
            const std::vector<std::string> key = {"wlan.enable_decryption:TRUE",
                                                  "uat:80211_keys:\"wpa-pwd\",\"correct horse:ours\""};
            EXPECT_EQ(tshark_count(pcap, "icmp"), 0) << "nothing in clear";
            EXPECT_GE(tshark_count(pcap, "icmp.type == 8 && wlan.sa == 02:00:00:00:01:00", key), 3)
                << "wpa_supplicant's pings, as Linux encrypted them";
        }
        unlink(pcap.c_str());
        unlink(auth_out.c_str());
    }
}

}  // namespace
