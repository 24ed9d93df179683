// Fuzz target: PPPoE discovery and session frames from the Ethernet side, to a client unit
// (pppoe0) and a concentrator unit (pppoe1, passive) on the fake interface, both taken through
// the input queues' handlers in this thread, the synchronous PPP layer behind them. The first
// byte picks the Ethernet type (discovery or session), the sender (the units' peers or a
// stranger), whether both units are first brought into a session (the harness answers their
// discovery with the random values it must echo), and whether the frame's session id is set
// to a unit's own; the rest is the PPPoE header and what follows it.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fake_if.h"
#include "plat/byteorder.h"
#include "stack_env.h"
#include "sys/kern/stk_ctl.h"
#include "sys/kern/work_thread.h"
#include "sys/mem/mbuf.h"
#include "sys/netif/if.h"
#include "sys/netif/if_ioctl.h"
#include "sys/netinet/ip_var.h"
#include "sys/ppp/if_pppoe.h"
#include "sys/standin/inet6.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Mac = std::array<uint8_t, 6>;

constexpr Mac kOurs = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
constexpr Mac kSenders[4] = {{0x02, 0, 0, 0, 0, 0x0a},  // pppoe0's concentrator
                             {0x02, 0, 0, 0, 0, 0x0b},  // pppoe1's client
                             {0x02, 0, 0, 0, 0, 0x0c},  // a stranger
                             {0xff, 0xff, 0xff, 0xff, 0xff, 0xff}};

struct work_thread wt;
korvan_test::fake_if *fif;
struct pppoe_softc *client, *concentrator;

struct pppoe_softc *unit(const char *name, bool passive)
{
    if (if_clone_create(name) != 0)
        std::abort();
    struct ifnet *ifp = ifunit(name);
    struct pppoediscparms p = {};
    std::memcpy(p.eth_ifname, "pf0", 3);
    if (ifp == nullptr || ifp->if_ioctl(ifp, PPPOESETPARMS, &p) != 0)
        std::abort();
    struct ifreq ifr = {};
    ifp->if_flags |= IFF_UP | (passive ? IFF_LINK0 : 0);
    (void)ifp->if_ioctl(ifp, SIOCSIFFLAGS, &ifr);
    return static_cast<struct pppoe_softc *>(ifp->if_softc);
}

// Every queued PPPoE frame through its handler; what the units pass up, and the other
// queues, freed (no stack runs here to take them).
void run_queues()
{
    for (struct intrq *q : {&ppoediscinq, &ppoeinq, &ipintrq, &arpintrq, &ip6intrq, &linkstate_intrq}) {
        while (struct mbuf *m = q->head) {
            q->head = m->m_nextpkt;
            m->m_nextpkt = nullptr;
            q->len--;
            if (q == &ppoediscinq || q == &ppoeinq)
                q->handler(m);
            else
                m_freem(m);
        }
        q->tail = nullptr;
        q->len = 0;
        q->next = q;
        q->prevp = nullptr;
    }
    stk_ctl.pkt_worklist = nullptr;
}

void inject(const Mac &src, uint16_t type, const Bytes &payload)
{
    Bytes f(kOurs.begin(), kOurs.end());
    f.insert(f.end(), src.begin(), src.end());
    f.push_back(static_cast<uint8_t>(type >> 8));
    f.push_back(static_cast<uint8_t>(type));
    f.insert(f.end(), payload.begin(), payload.end());
    fif->inject(f);
    // Twice: a unit's answer may queue more input (nothing loops back here, but the queues
    // are left empty for the next input either way).
    run_queues();
    run_queues();
}

Bytes discovery(uint8_t code, uint16_t session, std::initializer_list<std::pair<uint16_t, Bytes>> tags)
{
    Bytes p(PPPOE_HEADERLEN);
    for (const auto &[type, v] : tags) {
        uint8_t h[PPPOE_TAG_HDRLEN];
        pppoe_tag_put(h, type, static_cast<uint16_t>(v.size()));
        p.insert(p.end(), h, h + PPPOE_TAG_HDRLEN);
        p.insert(p.end(), v.begin(), v.end());
    }
    pppoeh_put(p.data(), code, session, static_cast<uint16_t>(p.size() - PPPOE_HEADERLEN));
    return p;
}

// Both units into a session: the client's discovery answered from kSenders[0] with its own
// Host-Uniq, the concentrator's offer taken up by kSenders[1] with the cookie it sent.
void establish()
{
    if (client->sc_state == PPPOE_STATE_PADI_SENT) {
        Bytes hu(client->sc_ident, client->sc_ident + PPPOE_IDENT_LEN);
        inject(kSenders[0], ETHERTYPE_PPPOEDISC,
               discovery(PPPOE_CODE_PADO, 0, {{PPPOE_TAG_ACNAME, {'a'}}, {PPPOE_TAG_HUNIQUE, hu}}));
        inject(kSenders[0], ETHERTYPE_PPPOEDISC, discovery(PPPOE_CODE_PADS, 0x42, {{PPPOE_TAG_HUNIQUE, hu}}));
    }
    if (concentrator->sc_state == PPPOE_STATE_INITIAL)
        inject(kSenders[1], ETHERTYPE_PPPOEDISC, discovery(PPPOE_CODE_PADI, 0, {{PPPOE_TAG_SNAME, {}}}));
    if (concentrator->sc_state == PPPOE_STATE_PADI_SENT) {
        Bytes cookie(concentrator->sc_ident, concentrator->sc_ident + PPPOE_IDENT_LEN);
        inject(kSenders[1], ETHERTYPE_PPPOEDISC,
               discovery(PPPOE_CODE_PADR, 0, {{PPPOE_TAG_SNAME, {}}, {PPPOE_TAG_ACCOOKIE, cookie}}));
    }
}

void start()
{
    socktest::hold_stack_context(&wt);
    socktest::start_stack_once();
    pppoeattach(1);
    fif = korvan_test::fake_if_attach("pf0", kOurs);
    client = unit("pppoe0", false);
    concentrator = unit("pppoe1", true);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool started = false;
    if (!started) {
        start();
        started = true;
    }
    if (size < 1)
        return 0;
    uint8_t sel = data[0];
    if (sel & 0x08)
        establish();
    Bytes payload(data + 1, data + size);
    if ((sel & 0x10) && payload.size() >= 4) {
        uint16_t s = (sel & 0x20) ? concentrator->sc_session : client->sc_session;
        put_be16(payload.data(), PPPOEH_SESSION, s);
    }
    inject(kSenders[(sel >> 1) & 3], (sel & 1) ? ETHERTYPE_PPPOE : ETHERTYPE_PPPOEDISC, payload);
    (void)fif->take_sent();
    return 0;
}
