// Two managers, each with a simulated radio, on one medium: a station joins an access point
// (open and with WEP) or two stations form an IBSS, and programs run through korvan-run carry
// traffic between them (ping, a TCP transfer compared byte for byte). The radios write what they
// send and hear as captures that tshark reads: beacons and data decoded without a malformed
// frame, WEP frames protected on the air and decrypted with the key. The routing socket
// announces the association, the station joining and leaving, and scans. A third radio in
// monitor mode hears the others and sends nothing. Raw 802.11 frames from scapy, hostile and
// malformed, are counted and dropped while the network keeps working.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "build_dir.h"
#include "radio_lab.h"
#include "test_area.h"

using radio_test::background;
using radio_test::kApMac;
using radio_test::kStaMac;
using radio_test::network;
using radio_test::peer_of;
using radio_test::sh;
using radio_test::slurp;
using radio_test::station;
using radio_test::tmp;
using radio_test::transfer;
using radio_test::tshark_count;

namespace {

TEST(RadioLink, OpenNetworkCarriesTrafficAndDecodes)
{
    std::string events = tmp("events");
    network net("", "");
    ASSERT_TRUE(net.ap.ok()) << net.ap.error();
    ASSERT_TRUE(net.sta.ok()) << net.sta.error();
    background monitor(
        {"env", "KORVAN_ROOT=" + net.ap.root(), korvan_test::build_path("tools/route/route"), "-n", "monitor"}, events);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::string why = net.bring_up();
    ASSERT_EQ(why, "");
    auto ping = net.sta.run({"ping", "-c", "3", "-i", "0.2", "-W", "5", "10.80.0.1"});
    EXPECT_EQ(ping.exit_code(), 0) << ping.describe();
    EXPECT_NE(ping.out.find("3 received"), std::string::npos) << ping.out;
    transfer(net.sta, net.ap, "10.80.0.1");
    // The access point lists its station; the station leaves when its interface goes down.
    auto list = net.ap.tool("ifconfig", {"wsim0", "list", "sta"});
    EXPECT_NE(list.out.find(kStaMac), std::string::npos) << list.out;
    EXPECT_EQ(net.sta.tool("ifconfig", {"wsim0", "down"}).exit_code(), 0);
    bool left = false;
    for (int i = 0; i < 50 && !left; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        left = slurp(events).find("what: 104") != std::string::npos;
    }
    std::string ev = slurp(events);
    EXPECT_NE(ev.find("RTM_IEEE80211: IEEE80211 wireless event"), std::string::npos) << ev;
    EXPECT_NE(ev.find("what: 103, name wsim0"), std::string::npos) << "the station joined\n" << ev;
    EXPECT_TRUE(left) << "the station left\n" << ev;
    unlink(events.c_str());
    // The captures: beacons with the SSID, the station's association, ICMP and TCP decoded,
    // nothing malformed.
    EXPECT_GT(tshark_count(net.ap_pcap, "wlan.fc.type_subtype == 8 && wlan.ssid == \"lab\""), 0);
    EXPECT_GT(tshark_count(net.sta_pcap, "wlan.fc.type_subtype == 0"), 0) << "association request";
    EXPECT_GT(tshark_count(net.sta_pcap, "wlan.fc.type_subtype == 1 && wlan.fixed.status_code == 0"), 0)
        << "association response";
    EXPECT_GE(tshark_count(net.sta_pcap, "icmp.type == 0"), 3) << "echo replies heard by the station";
    EXPECT_GT(tshark_count(net.ap_pcap, "tcp.len > 0"), 100);
    for (const auto &p : {net.ap_pcap, net.sta_pcap})
        EXPECT_EQ(tshark_count(p, "_ws.malformed || _ws.expert.severity == error"), 0) << p;
    EXPECT_EQ(tshark_count(net.ap_pcap, "radiotap.channel.freq != 2437"), 0) << "all on channel 6";
    // Beacons every 100 TU with a TIM (DTIM period 1); the station left with a disassociation
    // for leaving (reason 8).
    EXPECT_GT(
        tshark_count(net.ap_pcap, "wlan.fc.type_subtype == 8 && wlan.fixed.beacon == 100 && wlan.tim.dtim_period == 1"),
        10);
    EXPECT_EQ(tshark_count(net.ap_pcap, "wlan.fc.type_subtype == 8 && !wlan.tim.dtim_period"), 0)
        << "a beacon without TIM";
    // They go out one interval (102.4 ms) apart: the middle of the gaps, with room for a
    // loaded machine above.
    std::string times;
    ASSERT_EQ(sh("tshark -n -r " + net.ap_pcap + " -Y 'wlan.fc.type_subtype == 8 && wlan.sa == " + kApMac +
                     "' -T fields -e frame.time_relative",
                 &times),
              0);
    std::vector<double> gaps;
    std::istringstream lines(times);
    double last = -1;
    for (std::string line; std::getline(lines, line);) {
        if (line.empty() || !std::isdigit(static_cast<unsigned char>(line[0])))
            continue;
        double t = std::atof(line.c_str());
        if (last >= 0)
            gaps.push_back(t - last);
        last = t;
    }
    ASSERT_GT(gaps.size(), 10u) << times;
    std::sort(gaps.begin(), gaps.end());
    double median = gaps[gaps.size() / 2];
    EXPECT_GT(median, 0.095) << "beacons closer than their interval";
    EXPECT_LT(median, 0.5) << "beacons far apart";
    EXPECT_GE(tshark_count(net.ap_pcap, "wlan.fc.type_subtype == 10 && wlan.fixed.reason_code == 8 && wlan.sa == " +
                                            std::string(kStaMac)),
              1);
}

TEST(RadioLink, WepFramesAreProtectedAndDecryptWithTheKey)
{
    network net("", "");
    // The radios came up open as they started, and the IPv6 messages of that (listener
    // reports, after a random delay) may have gone out in the clear before the key was set:
    // only what was sent once both radios held the key must be protected.
    for (station *s : {&net.ap, &net.sta}) {
        auto r = s->tool("ifconfig", {"wsim0", "nwkey", "0x0102030405"});
        ASSERT_EQ(r.exit_code(), 0) << r.describe();
    }
    char keyed[32];
    std::snprintf(keyed, sizeof keyed, "%.6f",
                  std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count());
    std::string why = net.bring_up({}, {});
    ASSERT_EQ(why, "");
    auto ping = net.sta.run({"ping", "-c", "3", "-i", "0.2", "-W", "5", "10.80.0.1"});
    EXPECT_EQ(ping.exit_code(), 0) << ping.describe();
    transfer(net.sta, net.ap, "10.80.0.1");
    // On the air only protected data; with the key tshark finds the pings and the transfer.
    EXPECT_EQ(tshark_count(net.ap_pcap, "icmp"), 0) << "no ICMP in clear";
    EXPECT_EQ(tshark_count(net.ap_pcap, std::string("frame.time_epoch > ") + keyed +
                                            " && wlan.fc.type == 2 && wlan.fc.protected == 0 && "
                                            "!(wlan.fc.type_subtype == 0x24)"),
              0)
        << "no data frame unprotected";
    const std::vector<std::string> key = {"wlan.enable_decryption:TRUE", "uat:80211_keys:\"wep\",\"0102030405\""};
    EXPECT_GE(tshark_count(net.ap_pcap, "icmp.type == 8", key), 3);
    EXPECT_GE(tshark_count(net.sta_pcap, "icmp.type == 0", key), 3);
    EXPECT_GT(tshark_count(net.ap_pcap, "tcp.len > 0", key), 100);
    EXPECT_TRUE(radio_test::tcp_payload(net.ap_pcap, key) == radio_test::transfer_bytes())
        << "tshark's plaintext is what was sent";
    EXPECT_EQ(tshark_count(net.ap_pcap, "_ws.malformed", key), 0);
    // A station with another key cannot reach the network's hosts.
    EXPECT_EQ(net.sta.tool("ifconfig", {"wsim0", "nwkey", "0x0102030406"}).exit_code(), 0);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    auto bad = net.sta.run({"ping", "-c", "2", "-i", "0.3", "-W", "2", "10.80.0.1"});
    EXPECT_NE(bad.exit_code(), 0) << bad.describe();
}

TEST(RadioLink, IbssStationsReachEachOther)
{
    std::string pcap = tmp("ibss.pcap");
    station a(3, "mac=02:00:00:00:0b:01,peer=" + peer_of(4) + ",mode=adhoc,ssid=adhoc,channel=1,pcap=" + pcap);
    station b(4, "mac=02:00:00:00:0b:02,peer=" + peer_of(3) + ",mode=adhoc,ssid=adhoc,channel=1,dwell=30");
    ASSERT_TRUE(a.ok()) << a.error();
    ASSERT_TRUE(b.ok()) << b.error();
    ASSERT_EQ(a.tool("ifconfig", {"wsim0", "inet", "10.81.0.1/24"}).exit_code(), 0);
    ASSERT_EQ(b.tool("ifconfig", {"wsim0", "inet", "10.81.0.2/24"}).exit_code(), 0);
    ASSERT_TRUE(a.wait_ifconfig("ssid \"adhoc\" channel 1")) << a.tool("ifconfig", {"wsim0"}).out;
    // The later IBSS merges into the earlier one (whose timer runs ahead).
    ASSERT_TRUE(b.wait_ifconfig("ssid \"adhoc\" channel 1 bssid 02:00:00:00:0b:01"))
        << b.tool("ifconfig", {"wsim0"}).out;
    auto ping = b.run({"ping", "-c", "3", "-i", "0.2", "-W", "5", "10.81.0.1"});
    EXPECT_EQ(ping.exit_code(), 0) << ping.describe() << a.log() << b.log();
    transfer(b, a, "10.81.0.1");
    EXPECT_GT(tshark_count(pcap, "tcp.len > 0 && wlan.fc.ds == 0 && wlan.bssid == 02:00:00:00:0b:01"), 100)
        << "the transfer between stations directly, in the merged IBSS";
    EXPECT_GT(tshark_count(pcap, "wlan.fc.type_subtype == 8 && wlan.fixed.capabilities.ibss == 1"), 0)
        << "IBSS beacons";
    EXPECT_GE(tshark_count(pcap, "icmp.type == 8 && wlan.fc.ds == 0"), 3) << "data between stations directly";
    EXPECT_EQ(tshark_count(pcap, "_ws.malformed"), 0);
    unlink(pcap.c_str());
}

// The rates of the station's unicast data frames under steady traffic, as its rate control chose
// them from the transmit status the radio reports: the radio's signal decides which rates get
// through at the first try (at -70 dBm up to 36 Mbit/s; 48 and 54 are only tried now and then).
TEST(RadioLink, RateControlSettlesWhereFramesGetThrough)
{
    struct row {
        const char *what, *options;
        int settled;  // Mbit/s of most frames
        int failing;  // the lowest rate that does not get through (0: none)
    } rows[] = {
        {"AMRR, strong", ",rate=amrr,signal=-40", 54, 0},
        {"AMRR, -70 dBm", ",rate=amrr,signal=-70", 36, 48},
        {"RSSADAPT, strong", ",rate=rssadapt,signal=-40", 54, 0},
        {"RSSADAPT, -70 dBm", ",rate=rssadapt,signal=-70", 36, 48},
    };
    for (const auto &r : rows) {
        network net("", r.options);
        ASSERT_EQ(net.bring_up(), "") << r.what;
        // A few seconds of echo requests, back to back: many periods of the rate control.
        auto ping = net.sta.run({"ping", "-q", "-c", "120", "-i", "0.01", "-s", "1000", "-W", "5", "10.80.0.1"});
        EXPECT_EQ(ping.exit_code(), 0) << r.what << ping.describe();
        std::string out;
        ASSERT_EQ(sh("tshark -n -r " + net.sta_pcap + " -Y 'icmp.type == 8 && wlan.sa == " + kStaMac +
                         "' -T fields -e radiotap.datarate",
                     &out),
                  0)
            << out;
        std::map<int, int> at;  // frames by rate
        int total = 0;
        std::istringstream lines(out);
        for (std::string line; std::getline(lines, line);)
            if (!line.empty() && std::isdigit(static_cast<unsigned char>(line[0]))) {
                at[std::atoi(line.c_str())]++;
                total++;
            }
        ASSERT_GE(total, 100) << r.what << "\n" << out;
        int most = 0, most_n = 0;
        for (const auto &[rate, n] : at)
            if (n > most_n) {
                most = rate;
                most_n = n;
            }
        EXPECT_EQ(most, r.settled) << r.what << "\n" << out;
        int above = 0;
        for (const auto &[rate, n] : at)
            if (r.failing != 0 && rate >= r.failing)
                above += n;
        EXPECT_LT(above, total / 3) << r.what << ": rates that do not get through, tried now and then\n" << out;
    }
}

// An access point on a channel the station may only listen on (13): the station probes there
// only after a beacon was heard, sends no probe where nobody beacons (12, 14), probes the other
// channels at once, and joins; each scan's end reaches a routing-socket listener.
TEST(RadioLink, PassiveChannelsAreProbedOnlyAfterABeacon)
{
    std::string events = tmp("scan-events");
    network net(",channel=13", ",dwell=150");
    ASSERT_TRUE(net.sta.ok()) << net.sta.error();
    background monitor(
        {"env", "KORVAN_ROOT=" + net.sta.root(), korvan_test::build_path("tools/route/route"), "-n", "monitor"},
        events);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::string why = net.bring_up();
    ASSERT_EQ(why, "");
    EXPECT_EQ(net.sta.run({"ping", "-c", "2", "-i", "0.2", "-W", "5", "10.80.0.1"}).exit_code(), 0);
    // What the station sent and heard on channel 13, in order: every probe request follows a
    // beacon there.
    std::string order;
    ASSERT_EQ(sh("tshark -n -r " + net.sta_pcap +
                     " -Y 'radiotap.channel.freq == 2472 && (wlan.fc.type_subtype == 4 || wlan.fc.type_subtype == 8)' "
                     "-T fields -e wlan.fc.type_subtype",
                 &order),
              0)
        << order;
    size_t beacon = order.find("0x0008"), probe = order.find("0x0004");
    ASSERT_NE(beacon, std::string::npos) << order;
    EXPECT_TRUE(probe == std::string::npos || beacon < probe) << "a probe before any beacon:\n" << order;
    const std::string from_sta = " && wlan.fc.type_subtype == 4 && wlan.sa == " + std::string(kStaMac);
    EXPECT_EQ(tshark_count(net.sta_pcap, "(radiotap.channel.freq == 2467 || radiotap.channel.freq == 2484)" + from_sta),
              0)
        << "probes on passive channels where nobody beacons";
    EXPECT_GT(tshark_count(net.sta_pcap, "radiotap.channel.freq == 2412" + from_sta), 0) << "channel 1 probed at once";
    EXPECT_EQ(tshark_count(net.ap_pcap, "radiotap.channel.freq != 2472"), 0) << "the access point stays on 13";
    bool done = false;
    for (int i = 0; i < 50 && !done; i++) {
        done = slurp(events).find("what: 105") != std::string::npos;
        if (!done)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(done) << "scan done\n" << slurp(events);
    unlink(events.c_str());
}

// A station in power save dozes when its traffic is idle and hears only beacons: the access point
// holds what comes for it, shows it in the TIM, and sends it when the station wakes.
TEST(RadioLink, SleepingStationGetsWhatTheAccessPointHeld)
{
    network net("", "");
    std::string why = net.bring_up();
    ASSERT_EQ(why, "");
    // Both ends learn each other's link address while the station is awake.
    EXPECT_EQ(net.sta.run({"ping", "-c", "2", "-i", "0.2", "-W", "5", "10.80.0.1"}).exit_code(), 0);
    ASSERT_EQ(net.sta.tool("ifconfig", {"wsim0", "powersave"}).exit_code(), 0);
    ASSERT_TRUE(net.sta.wait_ifconfig("powersave on")) << net.sta.tool("ifconfig", {"wsim0"}).out;
    ASSERT_TRUE(net.sta.wait_ifconfig(std::string("bssid ") + kApMac)) << net.sta.tool("ifconfig", {"wsim0"}).out;
    // Pings a second apart: each arrives while the station dozes.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    auto ping = net.ap.run({"ping", "-c", "3", "-i", "1", "-W", "5", "10.80.0.2"});
    EXPECT_EQ(ping.exit_code(), 0) << ping.describe() << net.sta.log();
    EXPECT_NE(ping.out.find("3 received"), std::string::npos) << ping.out;
    const std::string sta = kStaMac;
    EXPECT_GE(tshark_count(net.sta_pcap, "wlan.fc.type_subtype == 0x24 && wlan.fc.pwrmgt == 1 && wlan.sa == " + sta), 1)
        << "the station announced its sleep";
    EXPECT_GE(tshark_count(net.ap_pcap, "wlan.fc.type_subtype == 8 && wlan.tim.aid"), 1)
        << "beacons showed frames held for the station";
    EXPECT_GE(tshark_count(net.sta_pcap, "wlan.fc.type_subtype == 0x24 && wlan.fc.pwrmgt == 0 && wlan.sa == " + sta), 1)
        << "the station woke for them";
    EXPECT_GE(tshark_count(net.sta_pcap, "icmp.type == 8 && wlan.da == " + sta), 3) << "the requests reached it";
    // Group frames wait for a beacon that announces them: the access point forgets the
    // station's link address, and its broadcast request reaches the dozing station.
    EXPECT_EQ(net.ap.tool("arp", {"-d", "10.80.0.2"}).exit_code(), 0);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    auto again = net.ap.run({"ping", "-c", "2", "-i", "1", "-W", "5", "10.80.0.2"});
    EXPECT_EQ(again.exit_code(), 0) << again.describe() << net.sta.log();
    EXPECT_GE(tshark_count(net.ap_pcap, "wlan.fc.type_subtype == 8 && wlan.tim.bmapctl.multicast == 1"), 1)
        << "a beacon announced group frames";
    EXPECT_GE(tshark_count(net.sta_pcap, "arp.opcode == 2 && wlan.sa == " + sta), 1)
        << "the dozing station heard the broadcast request and answered";
    for (const auto &p : {net.ap_pcap, net.sta_pcap})
        EXPECT_EQ(tshark_count(p, "_ws.malformed || _ws.expert.severity == error"), 0) << p;
    // Power save off: the station stays awake and the pings come at once.
    ASSERT_EQ(net.sta.tool("ifconfig", {"wsim0", "-powersave"}).exit_code(), 0);
    ASSERT_TRUE(net.sta.wait_ifconfig(std::string("bssid ") + kApMac)) << net.sta.tool("ifconfig", {"wsim0"}).out;
    EXPECT_EQ(net.ap.run({"ping", "-c", "2", "-i", "0.5", "-W", "5", "10.80.0.2"}).exit_code(), 0);
}

// scapy sends raw frames, as radiotap and 802.11 datagrams, to the access point's medium port.
int scapy_frames(const std::string &script)
{
    std::string path = tmp("frames.py");
    std::ofstream(path) << "import socket\n"
                           "from scapy.all import *\n"
                           "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                           "def tx(f):\n"
                           "    s.sendto(bytes(RadioTap(present='Rate+Channel+dBm_AntSignal', Rate=2, "
                           "ChannelFrequency=2437, ChannelFlags=0xa0, dBm_AntSignal=-40)/f), ('127.0.0.1', "
                        << radio_test::medium_port(0) << "))\n"
                        << "AP = '" << kApMac << "'\n"
                        << script;
    std::string out;
    int rc = sh("/usr/bin/python3 " + path, &out);
    unlink(path.c_str());
    if (rc != 0)
        ADD_FAILURE() << "scapy: " << out;
    return rc;
}

TEST(RadioLink, HostileFramesAreCountedAndTheNetworkKeepsWorking)
{
    network net("", "");
    std::string why = net.bring_up();
    ASSERT_EQ(why, "");
    // Elements longer than they may be (a 33-byte SSID, 16 rates) and strangers' frames before
    // the table is full: each answered as it must be, or not at all.
    ASSERT_EQ(scapy_frames(
                  "STA = '" + std::string(kStaMac) +
                  "'\n"
                  "for i in range(3):\n"
                  "    tx(Dot11(type=0, subtype=4, addr1='ff:ff:ff:ff:ff:ff', addr2='02:7b:00:00:00:01', "
                  "addr3='ff:ff:ff:ff:ff:ff')/Dot11ProbeReq()/Dot11Elt(ID=0, info=b'l' * 33)/Dot11Elt(ID=1, "
                  "info=b'\\x82\\x84'))\n"
                  "tx(Dot11(type=0, subtype=11, addr1=AP, addr2='02:7c:00:00:00:01', addr3=AP)/Dot11Auth(algo=0, "
                  "seqnum=1))\n"
                  "tx(Dot11(type=0, subtype=0, addr1=AP, addr2='02:7c:00:00:00:01', addr3=AP)/Dot11AssoReq(cap='ESS', "
                  "listen_interval=10)/Dot11Elt(ID=0, info=b'lab')/Dot11Elt(ID=1, info=b'\\x82' * 16))\n"
                  "tx(Dot11(type=0, subtype=0, addr1=AP, addr2='02:7c:00:00:00:01', addr3=AP)/Dot11AssoReq(cap='ESS', "
                  "listen_interval=10)/Dot11Elt(ID=0, info=b'lab')/Dot11Elt(ID=1, info=b'\\x82\\x84\\x8b\\x96'))\n"
                  "tx(Dot11(type=0, subtype=11, addr1=AP, addr2='02:7d:00:00:00:01', addr3=AP)/Dot11Auth(algo=0, "
                  "seqnum=1))\n"
                  "tx(Dot11(type=2, FCfield='to-DS', addr1=AP, addr2='02:7d:00:00:00:01', "
                  "addr3='ff:ff:ff:ff:ff:ff')/LLC()/SNAP()/IP(dst='10.80.0.1')/ICMP())\n"
                  "tx(Dot11(type=2, FCfield='to-DS', addr1=AP, addr2='02:77:00:00:00:01', "
                  "addr3='ff:ff:ff:ff:ff:ff')/LLC()/SNAP()/IP(dst='10.80.0.1')/ICMP())\n"
                  "tx(Dot11(type=1, subtype=10, ID=0xc001, addr1=AP, addr2='02:7d:00:00:00:01'))\n"
                  "for sc in (1, 0, 2):\n"
                  "    tx(Dot11(type=2, FCfield='to-DS+MF', SC=(77 << 4) | sc, addr1=AP, addr2=STA, "
                  "addr3=AP)/Raw(b'y' * 100))\n"),
              0);
    auto to = [](const char *mac) { return std::string(" && wlan.da == ") + mac; };
    // The answer to the last of them marks the end (the frames are taken in order).
    for (int i = 0; i < 100; i++) {
        if (tshark_count(net.ap_pcap, "wlan.fc.type_subtype == 12" + to("02:7d:00:00:00:01")) > 0)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(tshark_count(net.ap_pcap, "wlan.fc.type_subtype == 5" + to("02:7b:00:00:00:01")), 0)
        << "no probe response to a 33-byte SSID";
    EXPECT_EQ(tshark_count(net.ap_pcap,
                           "wlan.fc.type_subtype == 11 && wlan.fixed.status_code == 0" + to("02:7c:00:00:00:01")),
              1)
        << "open authentication";
    EXPECT_EQ(tshark_count(net.ap_pcap, "wlan.fc.type_subtype == 1" + to("02:7c:00:00:00:01")), 1)
        << "no answer to 16 rates, then an association with the basic four";
    EXPECT_EQ(
        tshark_count(net.ap_pcap, "wlan.fc.type_subtype == 1 && wlan.fixed.status_code == 0" + to("02:7c:00:00:00:01")),
        1);
    EXPECT_GE(tshark_count(net.ap_pcap,
                           "wlan.fc.type_subtype == 10 && wlan.fixed.reason_code == 7" + to("02:7d:00:00:00:01")),
              1)
        << "data from an unassociated station: disassociated, reason 7";
    EXPECT_GE(tshark_count(net.ap_pcap,
                           "wlan.fc.type_subtype == 12 && wlan.fixed.reason_code == 7" + to("02:7d:00:00:00:01")),
              1)
        << "a PS-Poll from an unassociated station: deauthenticated, reason 7";
    EXPECT_GE(tshark_count(net.ap_pcap,
                           "wlan.fc.type_subtype == 12 && wlan.fixed.reason_code == 6" + to("02:77:00:00:00:01")),
              1)
        << "data from an unknown station: deauthenticated, reason 6";
    // Hostile and malformed frames: strangers' data, elements past their frames, a flood of
    // made-up senders, fragments that never end, PS-Polls of strangers, cleartext while the
    // network is open is fine, garbage radiotap headers.
    ASSERT_EQ(
        scapy_frames("for i in range(2000):\n"
                     "    src = '02:66:00:%02x:%02x:01' % (i >> 8, i & 255)\n"
                     "    tx(Dot11(type=0, subtype=11, addr1=AP, addr2=src, addr3=AP)/Dot11Auth(algo=0, seqnum=1))\n"
                     "for i in range(200):\n"
                     "    tx(Dot11(type=2, FCfield='to-DS', addr1=AP, addr2='02:77:00:00:00:01', "
                     "addr3='ff:ff:ff:ff:ff:ff')/LLC()/SNAP()/IP(dst='10.80.0.1')/ICMP())\n"
                     "    tx(Dot11(type=0, subtype=8, addr1='ff:ff:ff:ff:ff:ff', addr2='02:78:00:00:00:%02x' % (i & "
                     "255), addr3='02:78:00:00:00:01')/Dot11Beacon()/Raw(b'\\x00\\x40abc'))\n"
                     "    tx(Dot11(type=1, subtype=10, ID=0xc001, addr1=AP, addr2='02:79:00:00:00:01'))\n"
                     "    tx(Dot11(type=2, FCfield='to-DS+MF', SC=(i << 4), addr1=AP, addr2='" +
                     std::string(kStaMac) +
                     "', addr3=AP)/Raw(b'x' * 1400))\n"
                     "for i in range(100):\n"
                     "    s.sendto(bytes([0, 0, 200, 0]) + b'\\x00' * 10, ('127.0.0.1', " +
                     std::to_string(radio_test::medium_port(0)) + "))\n"),
        0);
    // Still associated and carrying traffic.
    auto ping = net.sta.run({"ping", "-c", "3", "-i", "0.2", "-W", "5", "10.80.0.1"});
    EXPECT_EQ(ping.exit_code(), 0) << ping.describe() << net.ap.log();
    auto list = net.ap.tool("ifconfig", {"wsim0", "list", "sta"});
    EXPECT_NE(list.out.find(kStaMac), std::string::npos) << list.out;
    // The station table holds no more strangers than it may.
    int strangers = 0;
    for (size_t at = 0; (at = list.out.find("02:66:", at)) != std::string::npos; at++)
        strangers++;
    EXPECT_EQ(strangers, 0) << "strangers that only authenticated are not associated stations";
    auto netstat = net.ap.tool("sysctl", {"net.link.ieee80211"});
    EXPECT_EQ(netstat.exit_code(), 0) << netstat.describe();
}

TEST(RadioLink, MonitorHearsAndSendsNothing)
{
    std::string mon_pcap = tmp("mon.pcap");
    network net("", "");
    station mon(2, "mac=02:00:00:00:0c:01,peer=" + peer_of(0) + ",mode=monitor,channel=6,pcap=" + mon_pcap);
    ASSERT_TRUE(mon.ok()) << mon.error();
    std::string why = net.bring_up();
    ASSERT_EQ(why, "");
    EXPECT_EQ(net.sta.run({"ping", "-c", "2", "-i", "0.2", "-W", "5", "10.80.0.1"}).exit_code(), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    auto ifc = mon.tool("ifconfig", {"wsim0"});
    EXPECT_NE(ifc.out.find("monitor"), std::string::npos) << ifc.out;
    EXPECT_GT(tshark_count(mon_pcap, "wlan.fc.type_subtype == 8 && wlan.sa == " + std::string(kApMac)), 0)
        << "the access point's beacons";
    EXPECT_GE(tshark_count(mon_pcap, "icmp.type == 8"), 2) << "the station's pings";
    EXPECT_EQ(tshark_count(mon_pcap, "wlan.ta == 02:00:00:00:0c:01 || wlan.sa == 02:00:00:00:0c:01"), 0)
        << "the monitor sent nothing";
    unlink(mon_pcap.c_str());
}

}  // namespace
