// ICMPv6 node information against Linux across a TAP (the peer fixture: Linux 2001:db8::1/64
// in a namespace of the test's own, the manager's ltap0 with 2001:db8::2/64): Linux's ping -N
// asks for our name and addresses, answered as net.inet6.icmp6.nodeinfo allows; tshark decodes
// the replies; scapy's crafted queries (no-op, a query type no one knows) are answered or not
// as the switch decides.
#include <gtest/gtest.h>

#include <string>

#include "peer6_env.h"

using namespace peertest;

namespace {

using namespace peer6;

std::string ping_ni(Link6 &l, const std::string &what)
{
    std::string out;
    shell("ip netns exec " + l.p.ns() + " ping -6 -n -c 1 -W 3 -N " + what + " " + kOur6 + " 2>&1", &out);
    return out;
}

std::string crafted(Link6 &l, const std::string &query)
{
    std::string out;
    shell("ip netns exec " + l.p.ns() + " timeout -k 5 30 /usr/bin/python3 " + NI_PEER + " " + query + " " + l.p.tap() +
              " 2>&1",
          &out);
    return trim(out);
}

// The DNS form of our host name as a name reply carries it.
std::string dns_hex(const std::string &name)
{
    static const char *digits = "0123456789abcdef";
    std::string hex;
    auto byte = [&](unsigned char c) {
        hex += digits[c >> 4];
        hex += digits[c & 15];
    };
    int dots = 0;
    size_t at = 0;
    while (at <= name.size()) {
        size_t end = name.find('.', at);
        if (end == std::string::npos)
            end = name.size();
        if (end > at) {
            byte(static_cast<unsigned char>(end - at));
            for (size_t i = at; i < end; i++)
                byte(static_cast<unsigned char>(std::tolower(static_cast<unsigned char>(name[i]))));
        }
        if (end < name.size())
            dots++;
        at = end + 1;
    }
    byte(0);
    if (dots < 2)
        byte(0);
    return hex;
}

TEST(Ipv6NodeInfoPeer, PingAsksForNameAndAddresses)
{
    NEED_ROOT();
    Link6 l;
    ASSERT_TRUE(l.ok);
    Peer &p = l.p;
    ASSERT_EQ(l.linux_ping(kOur6), 0);
    std::string name = trim(tool(p, SYSCTL, {"-n", "kern.hostname"}).out);
    ASSERT_FALSE(name.empty());
    EXPECT_EQ(sysctl_value(p, "net.inet6.icmp6.nodeinfo"), 1);
    Capture cap(p);
    std::string out = ping_ni(l, "name");
    EXPECT_NE(out.find("1 received"), std::string::npos) << out;
    EXPECT_NE(out.find(name), std::string::npos) << out;
    out = ping_ni(l, "ipv6-all");
    EXPECT_NE(out.find("0 received"), std::string::npos) << "addresses are not told by default\n" << out;
    ASSERT_EQ(tool(p, SYSCTL, {"net.inet6.icmp6.nodeinfo=3"}).exit_code(), 0);
    out = ping_ni(l, "ipv6-global -N ipv6-linklocal");
    EXPECT_NE(out.find("1 received"), std::string::npos) << out;
    EXPECT_NE(out.find(kOur6), std::string::npos) << out;
    EXPECT_NE(out.find(kOurLL), std::string::npos) << out;
    std::string replies = cap.fields("icmpv6.type == 140 && eth.src == " + std::string(kOurMac),
                                     {"icmpv6.ni.qtype", "icmpv6.ni.reply.node_name", "icmpv6.ni.reply.node_address"});
    EXPECT_NE(replies.find("2 " + name), std::string::npos) << replies;
    EXPECT_NE(replies.find(std::string(kOurLL) + "," + kOur6), std::string::npos) << replies;
    EXPECT_EQ(cap.faults(), "");
}

TEST(Ipv6NodeInfoPeer, CraftedQueries)
{
    NEED_ROOT();
    Link6 l;
    ASSERT_TRUE(l.ok);
    Peer &p = l.p;
    ASSERT_EQ(l.linux_ping(kOur6), 0);
    std::string name = trim(tool(p, SYSCTL, {"-n", "kern.hostname"}).out);
    // The old-form name: a length byte and the name as it is.
    std::string old_hex;
    {
        static const char *digits = "0123456789abcdef";
        auto byte = [&](unsigned char c) {
            old_hex += digits[c >> 4];
            old_hex += digits[c & 15];
        };
        byte(static_cast<unsigned char>(name.size()));
        for (char c : name)
            byte(static_cast<unsigned char>(c));
    }
    struct Row {
        const char *nodeinfo;
        const char *query;
        std::string expect;
    };
    const Row rows[] = {
        {"1", "noop", "reply 0 0x0 "},
        {"1", "name", "reply 2 0x0 00000000" + dns_hex(name)},
        {"1", "addresses", "silent"},
        {"1", "unknown", "reply 9 0x0 00000000" + old_hex},
        {"2", "unknown", "silent"},
        {"2", "addresses",
         "reply 3 0x28 7fffffff" + std::string("fe80000000000000000000fffe000002") + "7fffffff" +
             "20010db8000000000000000000000002"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(std::string(r.query) + " with nodeinfo " + r.nodeinfo);
        ASSERT_EQ(tool(p, SYSCTL, {std::string("net.inet6.icmp6.nodeinfo=") + r.nodeinfo}).exit_code(), 0);
        EXPECT_EQ(crafted(l, r.query), trim(r.expect));
    }
}

}  // namespace
