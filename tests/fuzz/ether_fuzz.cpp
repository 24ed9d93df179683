// Fuzz target: arbitrary frames handed to Ethernet input on the fake interface, as a driver's
// receive work hands them over. The first byte picks the interface (plain, promiscuous, not
// SIMPLEX, NOARP) and the frame's shape (frame check sequence present, header split over two
// mbufs); the rest is the frame. The protocol input queues are drained after each frame.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "fake_if.h"
#include "stack_env.h"
#include "sys/kern/receive_loop.h"
#include "sys/kern/stk_ctl.h"
#include "sys/kern/work_thread.h"
#include "sys/mem/mbuf.h"
#include "sys/netif/if_ether.h"
#include "sys/standin/inet6.h"
#include "sys/ppp/pppoe_queues.h"

namespace {

struct work_thread wt;
korvan_test::fake_if *ifs[4];
bool finished;

// The protocol input queues emptied (their packets freed) and taken off the work list: no
// stack runs here to drain them.
void drain()
{
    for (struct intrq *q : {&ipintrq, &arpintrq, &ip6intrq, &ppoeinq, &ppoediscinq, &linkstate_intrq}) {
        while (struct mbuf *m = q->head) {
            q->head = m->m_nextpkt;
            m->m_nextpkt = nullptr;
            m_freem(m);
        }
        q->tail = nullptr;
        q->len = 0;
        q->next = q;
        q->prevp = nullptr;
    }
    stk_ctl.pkt_worklist = nullptr;
}

void start()
{
    socktest::hold_stack_context(&wt);
    socktest::start_stack_once();
    const std::array<uint8_t, 6> mac = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
    ifs[0] = korvan_test::fake_if_attach("fz0", mac);
    ifs[1] = korvan_test::fake_if_attach("fz1", mac);
    ifs[1]->ifp()->if_flags |= IFF_PROMISC;
    ifs[2] = korvan_test::fake_if_attach("fz2", mac, IFF_BROADCAST | IFF_MULTICAST);
    ifs[3] = korvan_test::fake_if_attach("fz3", mac, IFF_BROADCAST | IFF_SIMPLEX | IFF_NOARP);
}

}  // namespace

extern "C" void fuzz_ether_finish(void)
{
    if (finished)
        return;
    finished = true;
    // The interfaces stay attached (reachable) to the end: removing one quiesces threads,
    // and no receive loop runs here.
    drain();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool started = false;
    if (!started) {
        start();
        started = true;
        std::atexit(fuzz_ether_finish);
    }
    if (size < 1)
        return 0;
    uint8_t sel = data[0];
    korvan_test::fake_if *fif = ifs[sel & 3];
    uint32_t flags = (sel & 4) ? M_HASFCS : 0;
    size_t split = (sel & 8) ? 1 + (sel >> 4) : 0;
    fif->inject(std::span<const uint8_t>(data + 1, size - 1), flags, split);
    drain();
    return 0;
}
