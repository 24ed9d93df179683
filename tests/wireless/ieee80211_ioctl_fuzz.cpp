// Fuzz target: the 802.11 ioctls with arbitrary arguments, served as a client's request on a
// fake access point (with an associated station) and a fake station joined to it. The first
// input byte picks the radio and whether the caller has the superuser's privileges, the second
// the command; the rest is the message after its header: the argument and whatever its pointer
// fields (offsets into the message) name. The received buffer is exactly as large as a receive
// cluster's message area and the client behind the message is gone (every transfer to it
// fails). A result asking for re-initialisation re-initialises the radio, as its driver would.
#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fake_radio.h"
#include "plat/iomsg.h"
#include "stack_env.h"
#include "sys/kern/lwp.h"
#include "sys/kern/proc.h"
#include "sys/kern/sleep.h"
#include "sys/kern/stk_ctl.h"
#include "sys/kern/work_thread.h"
#include "sys/mem/mbuf.h"
#include "sys/netif/if_ioctl.h"
#include "sys/sysctl/nlist.h"
#include "sys/sysctl/sysctl.h"
#include "sys/wireless/ieee80211_ioctl.h"

using namespace wireless_test;

namespace {

constexpr size_t MSG_MAX = 2048 - 12;
constexpr size_t HDR = 16;

constexpr uint32_t kCommands[] = {
    SIOCS80211,        SIOCG80211,        SIOCS80211NWID,  SIOCG80211NWID,   SIOCS80211NWKEY,
    SIOCG80211NWKEY,   SIOCS80211POWER,   SIOCG80211POWER, SIOCS80211BSSID,  SIOCG80211BSSID,
    SIOCS80211CHANNEL, SIOCG80211CHANNEL, SIOCG80211STATS, SIOCG80211ZSTATS, SIOCSIFGENERIC_WI,
    SIOCGIFGENERIC_WI, SIOCSIFMTU,        SIOCGIFMEDIA,    SIOCSIFMEDIA,     DCMD_EMBED_QUERY,
};

struct work_thread wt;
std::vector<struct runq_pri> runq;
fake_radio *radios[2];
bool finished;
unsigned long results[3];  // 0, re-initialise, an error

const Mac kAp = {0x02, 0x00, 0x00, 0x00, 0xf1, 0x01};
const Mac kSta = {0x02, 0x00, 0x00, 0x00, 0xf1, 0x02};

void drop_up(struct ifnet *, struct mbuf *m)
{
    m_freem(m);
}

// The station joins the access point again (a few scan steps), wherever the fuzz left them.
void rejoin()
{
    fake_radio *ap = radios[0], *sta = radios[1];
    for (int i = 0; i < 20 && sta->ic.ic_state != IEEE80211_S_RUN; i++) {
        fake_radio_exchange(sta, ap);
        if (sta->ic.ic_state == IEEE80211_S_SCAN && (sta->ic.ic_flags & IEEE80211_F_SCAN))
            ieee80211_next_scan(&sta->ic);
    }
    ap->take_sent();
    sta->take_sent();
}

void start()
{
    socktest::hold_stack_context(&wt);
    socktest::start_stack_once();
    nlist_init();
    sysctl_init();
    socktest::start_procs(runq, 4);
    const char *names[2] = {"fzi0", "fzi1"};
    const Mac *macs[2] = {&kAp, &kSta};
    for (int i = 0; i < 2; i++) {
        fake_radio_options o;
        o.opmode = i == 0 ? IEEE80211_M_HOSTAP : IEEE80211_M_STA;
        o.ssid = "fzi";
        o.channel = i == 0 ? 6 : 0;
        o.caps |= IEEE80211_C_WME | IEEE80211_C_TXFRAG;
        radios[i] = fake_radio_attach(names[i], *macs[i], o);
        radios[i]->ifp()->if_input = drop_up;
        radios[i]->up();
    }
    rejoin();
}

struct Job {
    std::vector<char> *buf;
    size_t len;
    fake_radio *fr;
    uint32_t cmd;
    bool privileged;
    int result;
};

void run_job(void *arg)
{
    auto *job = static_cast<Job *>(arg);
    struct lwp *l = curlwp;
    socktest::gone_client_request(l, job->buf->data(), job->len, MSG_MAX);
    if (job->privileged)
        proc0_getprivs(l);
    job->result = job->fr->ifp()->if_ioctl(job->fr->ifp(), job->cmd, job->buf->data() + HDR);
    if (job->privileged)
        proc0_remprivs(l);
    kthread_exit(0);
}

}  // namespace

extern "C" void fuzz_ieee80211_ioctl_finish(void)
{
    if (finished || stk_ctl.runq == nullptr)
        return;
    finished = true;
    for (fake_radio *fr : radios)
        fr->take_sent();
    fini_procs(&stk_ctl);
    if (std::getenv("KORVAN_FUZZ_STATS") != nullptr)
        std::fprintf(stderr, "ioctls: %lu served, %lu re-initialised, %lu refused\n", results[0], results[1],
                     results[2]);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool started = false;
    if (!started) {
        start();
        started = true;
        std::atexit(fuzz_ieee80211_ioctl_finish);
    }
    if (size < 2)
        return 0;
    uint8_t sel = data[0];
    uint32_t cmd = kCommands[data[1] % (sizeof kCommands / sizeof kCommands[0])];
    size_t len = size - 2 < MSG_MAX - HDR ? size - 2 : MSG_MAX - HDR;
    std::vector<char> buf(MSG_MAX, 'S');
    std::memset(buf.data(), 0, HDR);
    std::memcpy(buf.data() + HDR, data + 2, len);
    // The argument of the command as the message front end hands it over: at least the size
    // the command encodes.
    size_t msglen = HDR + std::max<size_t>(len, IOCPARM_LEN(cmd));
    fake_radio *fr = radios[sel & 1];
    Job job = {&buf, std::min(msglen, MSG_MAX), fr, cmd, (sel & 2) != 0, 0};
    struct lwp *p = proc_take(&stk_ctl);
    if (p == nullptr)
        return 0;
    p->l_ctp.info.priority = 10;
    pcreat(p, run_job, &job);
    socktest::run_procs();
    results[job.result == 0 ? 0 : job.result == ENETRESET ? 1 : 2]++;
    if (job.result == ENETRESET && (fr->ifp()->if_flags & IFF_UP)) {
        fr->ic.ic_newstate(&fr->ic, IEEE80211_S_INIT, -1);
        fr->up();
    }
    for (fake_radio *r : radios)
        r->take_sent();
    if (radios[1]->ic.ic_state != IEEE80211_S_RUN && (sel & 0x80))
        rejoin();
    return 0;
}
