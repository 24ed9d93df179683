// The key engine against an independent one: Linux's PF_KEY in the peer machine (its af_key
// module) and the manager's, each given the same sequence of messages by one small client of
// ours written as an ordinary Linux program (pfkey_diff_client.c), run in the machine and on
// the host through korvan-run. The transcripts are compared step by step; a step may differ
// only as documented below (docs/pfkey.md lists the same differences with their reasons).
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "build_dir.h"
#include "child_run.h"
#include "manager.h"
#include "peer_vm.h"

using korvan_test::PeerVm;

namespace {

int sh(const std::string &cmd)
{
    int st = std::system(cmd.c_str());
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// A transcript cut into its steps: step name -> the digest line of what it received (or, with
// full, every line).
std::map<std::string, std::string> steps_of(const std::string &text, std::vector<std::string> *order,
                                            bool full = false)
{
    std::map<std::string, std::string> out;
    std::istringstream in(text);
    std::string line, cur;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.rfind("== ", 0) == 0) {
            cur = line.substr(3);
            order->push_back(cur);
            out[cur];
        } else if (!cur.empty() && (full ? line.rfind("  ", 0) == 0 : line.rfind("  D: ", 0) == 0)) {
            out[cur] += line + "\n";
        }
    }
    return out;
}

struct Namespace {
    std::string ns, tap;
    Namespace()
    {
        ns = "kpk" + std::to_string(getpid() % 100000);
        tap = ns + "t";
        sh("ip netns del " + ns + " 2>/dev/null");
        sh("ip netns add " + ns + " && ip -n " + ns + " tuntap add dev " + tap + " mode tap");
    }
    ~Namespace() { sh("ip netns del " + ns + " 2>/dev/null"); }
};

// The steps whose digests differ, and why. Each is a rule of our key engine, or of RFC 2367 where
// Linux departs from it; a step that differs and is not here, or is here and no longer differs,
// fails the test.
const std::map<std::string, std::string> kDocumented = {
    {"add esp", "Linux answers ADD with the SA's keys, to every PF_KEY socket; the manager answers with the request "
                "without its keys (RFC 2367's reply to ADD and UPDATE carries none)"},
    {"update the reserved spi", "as for ADD: Linux's answer carries the keys"},
    {"delete esp", "Linux answers DELETE with the whole SA, keys included; the manager with base, SA and addresses"},
    {"getspi one spi", "Linux's GETSPI answer adds an SA extension 2 (mode transport) and lifetimes; the manager's is "
                       "base, SA and addresses"},
    {"dump", "Linux gives a larval SA mode transport where the manager keeps mode any; Linux keeps the AH SA with "
             "SPI 255 and a larval SA of SPI 0 left behind by the GETSPI it refused"},
    {"add ah with spi 255", "the manager refuses AH and ESP SPIs below 256 (reserved, RFC 4302 and 4303); Linux takes them"},
    {"get deleted esp", "no such SA: Linux ESRCH, the manager ENOENT"},
    {"get without sa type", "Linux looks through every SA type (ESRCH); the manager requires an SA type (EINVAL)"},
    {"delete all between a pair", "Linux requires the SA extension (EINVAL); the manager deletes every SA between the "
                                  "pair"},
    {"a 12-byte write", "a write shorter than a header: Linux EMSGSIZE, the manager EINVAL"},
    {"a length field that lies", "a length field unlike the write's: Linux EMSGSIZE, the manager EINVAL"},
    {"a duplicate source address", "Linux answers with EINVAL; the manager fails the write (a structural fault)"},
    {"an extension of type 17", "Linux answers with EINVAL; the manager fails the write (a structural fault)"},
    {"version 1", "Linux fails the write; the manager answers with EINVAL"},
    {"an expire from a program", "Linux EOPNOTSUPP, the manager EINVAL (no handler for the type)"},
    {"spdadd in esp tunnel unique", "automatic reqids: Linux's first is 16384, the manager's 16385"},
    {"spddump", "the automatic reqid as above"},
    {"spdadd request protocol 4", "Linux EINVAL, the manager EPROTONOSUPPORT"},
    {"spddelete by selector", "Linux answers with the deleted policy, the manager with the request's policy "
                              "extension (its id filled in)"},
    {"spddelete it again", "no such policy: Linux ENOENT, the manager EINVAL"},
};

TEST(PfkeyPeer, TheSameMessagesToLinuxAndToTheManager)
{
    std::string why = PeerVm::unavailable();
    if (!why.empty())
        GTEST_SKIP() << why;
    Namespace n;
    std::string overlay = "/tmp/korvan-pfkey-peer-" + std::to_string(getpid()) + ".cpio.gz";
    ASSERT_TRUE(PeerVm::make_overlay({{korvan_test::build_path("tests/netipsec/pfkey_diff_client_static"),
                                        "/usr/bin/pfkey-diff"}},
                                     overlay, &why))
        << why;
    PeerVm vm;
    korvan_test::PeerVmOptions o;
    o.netns = n.ns;
    o.tap = n.tap;
    o.overlays = {overlay};
    ASSERT_TRUE(vm.start(o, &why)) << why;
    unlink(overlay.c_str());
    ASSERT_EQ(vm.run("modprobe af_key").status, 0);
    korvan_test::PeerResult linux_run = vm.run("/usr/bin/pfkey-diff", 120000);
    ASSERT_TRUE(linux_run.done) << linux_run.out;
    // A policy another program installs reads back in the request layout the preload library
    // translates from: 16-byte request headers with a 32-bit reqid at byte 8.
    korvan_test::PeerResult probe =
        vm.run("/usr/sbin/ip xfrm policy add src 192.0.2.0/24 dst 198.51.100.0/24 dir out tmpl src 192.0.2.9 dst "
               "192.0.2.10 proto esp mode tunnel reqid 5 level required && /usr/bin/pfkey-diff dump");
    EXPECT_NE(probe.out.find("300032000203000005000000000000000200"), std::string::npos) << probe.out;
    std::printf("---- Linux\n%s\n", linux_run.out.c_str());

    init_test::root_dir root;
    init_test::manager mgr(root, {"-p", "tcpip", "ipsec"});
    ASSERT_TRUE(mgr.wait_path("/dev/socket/29"));
    korvan_test::ChildOptions co;
    co.merge_stderr = true;
    co.timeout_ms = 60000;
    korvan_test::ChildRun ours = korvan_test::run_child(
        {korvan_test::build_path("tools/korvan-run/korvan-run"), "-r", root.path(), "-f", "key",
         korvan_test::build_path("tests/netipsec/pfkey_diff_client")},
        co);
    std::printf("---- manager\n%s\n", ours.out.c_str());
    ASSERT_EQ(ours.exit_code(), 0) << ours.describe();

    std::vector<std::string> lorder, morder, unused;
    auto lsteps = steps_of(linux_run.out, &lorder);
    auto msteps = steps_of(ours.out, &morder);
    auto lfull = steps_of(linux_run.out, &unused, true);
    auto mfull = steps_of(ours.out, &unused, true);
    EXPECT_EQ(lorder, morder);
    for (const std::string &step : lorder) {
        bool differs = lsteps[step] != msteps[step];
        auto doc = kDocumented.find(step);
        if (differs && doc != kDocumented.end()) {
            std::printf("documented difference '%s': %s\n", step.c_str(), doc->second.c_str());
            continue;
        }
        if (differs)
            ADD_FAILURE() << "step '" << step << "' differs\nLinux:\n"
                          << lfull[step] << lsteps[step] << "manager:\n"
                          << mfull[step] << msteps[step];
        else if (doc != kDocumented.end())
            ADD_FAILURE() << "step '" << step << "' no longer differs: " << doc->second;
    }
}

}  // namespace
