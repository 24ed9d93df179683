// Fuzz target: the discipline devices' commands, in sequences with traffic between them. An
// input is a list of operations: a command to one of the devices (a known command or any code,
// its record from the input, the interface name one of ours or the input's bytes), a packet put
// on a send queue (made to order with fields from the input, or raw bytes), dequeues and polls,
// the machine clock moved on, a received packet handed to the conditioner, a device closed.
// Every device is closed after each input, which detaches and destroys whatever it left, and
// the send queues are emptied: an input starts from bare interfaces.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "altq_harness.h"
#include "stack_env.h"
#include "sys/altq/altq_clock.h"
#include "sys/kern/work_thread.h"
#include "sys/mem/mbuf.h"
#include "sys/netif/if.h"

using namespace altq_test;

namespace {

struct device {
    altq_ioctl_fn ioctl;
    altq_close_fn close;
    std::vector<uint32_t> commands;
};

// Never destroyed: the exit handler closes the devices after static objects are gone.
const std::vector<device> &devices()
{
    static const auto *d = new std::vector<device>{
        {altqioctl, altqclose, {ALTQGTYPE, ALTQTBRSET, ALTQTBRGET}},
        {cbqioctl,
         cbqclose,
         {CBQ_IF_ATTACH, CBQ_IF_DETACH, CBQ_ENABLE, CBQ_DISABLE, CBQ_CLEAR_HIERARCHY, CBQ_ADD_CLASS, CBQ_DEL_CLASS,
          CBQ_MODIFY_CLASS, CBQ_ADD_FILTER, CBQ_DEL_FILTER, CBQ_GETSTATS}},
        {wfqioctl,
         wfqclose,
         {WFQ_IF_ATTACH, WFQ_IF_DETACH, WFQ_ENABLE, WFQ_DISABLE, WFQ_CONFIG, WFQ_GET_STATS, WFQ_GET_QID,
          WFQ_SET_WEIGHT}},
        {afmioctl, afmclose, {AFM_CLEANFMAP, AFM_GETFMAP}},
        {fifoqioctl,
         fifoqclose,
         {FIFOQ_IF_ATTACH, FIFOQ_IF_DETACH, FIFOQ_ENABLE, FIFOQ_DISABLE, FIFOQ_CONFIG, FIFOQ_GETSTATS}},
        {redioctl,
         redclose,
         {RED_IF_ATTACH, RED_IF_DETACH, RED_ENABLE, RED_DISABLE, RED_CONFIG, RED_GETSTATS, RED_SETDEFAULTS}},
        {rioioctl,
         rioclose,
         {RIO_IF_ATTACH, RIO_IF_DETACH, RIO_ENABLE, RIO_DISABLE, RIO_CONFIG, RIO_GETSTATS, RIO_SETDEFAULTS}},
        {hfscioctl,
         hfscclose,
         {HFSC_IF_ATTACH, HFSC_IF_DETACH, HFSC_ENABLE, HFSC_DISABLE, HFSC_CLEAR_HIERARCHY, HFSC_ADD_CLASS,
          HFSC_DEL_CLASS, HFSC_MOD_CLASS, HFSC_ADD_FILTER, HFSC_DEL_FILTER, HFSC_GETSTATS}},
        {cdnrioctl,
         cdnrclose,
         {CDNR_IF_ATTACH, CDNR_IF_DETACH, CDNR_ENABLE, CDNR_DISABLE, CDNR_ADD_FILTER, CDNR_DEL_FILTER, CDNR_GETSTATS,
          CDNR_ADD_ELEM, CDNR_DEL_ELEM, CDNR_ADD_TBM, CDNR_MOD_TBM, CDNR_TBM_STATS, CDNR_ADD_TCM, CDNR_MOD_TCM,
          CDNR_TCM_STATS, CDNR_ADD_TSW, CDNR_MOD_TSW}},
        {blueioctl, blueclose, {BLUE_IF_ATTACH, BLUE_IF_DETACH, BLUE_ENABLE, BLUE_DISABLE, BLUE_CONFIG, BLUE_GETSTATS}},
        {priqioctl,
         priqclose,
         {PRIQ_IF_ATTACH, PRIQ_IF_DETACH, PRIQ_ENABLE, PRIQ_DISABLE, PRIQ_CLEAR, PRIQ_ADD_CLASS, PRIQ_DEL_CLASS,
          PRIQ_MOD_CLASS, PRIQ_ADD_FILTER, PRIQ_DEL_FILTER, PRIQ_GETSTATS}},
    };
    return *d;
}

struct work_thread wt;
vlink *links[2];
const char *const kNames[2] = {"fz0", "fz1"};
// Where the statistics commands write their arrays (record pointer fields are offsets here).
uint8_t copy_area[64 * 1024];
bool finished;
// The last word of the last command's returned record: records that return a handle end in it.
uint32_t last_handle;

// Reads the input a byte at a time; past its end, zeros.
struct reader {
    const uint8_t *p;
    size_t left;
    bool more() const { return left > 0; }
    uint8_t byte()
    {
        if (left == 0)
            return 0;
        left--;
        return *p++;
    }
    uint32_t word()
    {
        uint32_t v = 0;
        for (int i = 0; i < 4; i++)
            v = v << 8 | byte();
        return v;
    }
    void bytes(void *out, size_t n)
    {
        if (n == 0)
            return;
        size_t k = n < left ? n : left;
        if (k > 0)
            std::memcpy(out, p, k);
        std::memset(static_cast<uint8_t *>(out) + k, 0, n - k);
        p += k;
        left -= k;
    }
};

void run_command(reader &in)
{
    const device &d = devices()[in.byte() % devices().size()];
    uint8_t sel = in.byte();
    uint8_t naming = in.byte();
    uint32_t cmd = d.commands[sel % d.commands.size()];
    if (sel & 0x80) {
        // Any code, with a record no longer than a page.
        cmd = in.word();
        cmd = (cmd & ~(0x3fffu << 16)) | (ALTQ_CMD_LEN(cmd) & 0xfff) << 16;
    }
    size_t len = ALTQ_CMD_LEN(cmd);
    std::vector<uint8_t> record(len > 0 ? len : 1);
    in.bytes(record.data(), len);
    if (len >= 16 && (naming & 2) == 0) {
        std::memset(record.data(), 0, 16);
        std::memcpy(record.data(), kNames[naming & 1], 3);
    }
    // A handle an earlier command returned, where most records name their class or element.
    if ((naming & 0x40) && len >= 20)
        std::memcpy(record.data() + 16, &last_handle, 4);
    if ((naming & 0x20) && len >= 24)
        std::memcpy(record.data() + 20, &last_handle, 4);
    int err = command(d.ioctl, cmd, record.data(), naming & 0x80 ? nobody_proc() : root_proc());
    if (err == 0 && (cmd & ALTQ_DIR_OUT) && len >= 20)
        std::memcpy(&last_handle, record.data() + len - 4, 4);
}

struct mbuf *packet_from(reader &in, int *af)
{
    uint8_t shape = in.byte();
    std::vector<uint8_t> bytes;
    if (shape & 1) {
        bytes.resize(in.byte() * 6u);
        in.bytes(bytes.data(), bytes.size());
        *af = shape & 2 ? AF_INET6 : AF_INET;
    } else {
        pkt_spec s;
        s.family = shape & 2 ? 6 : 4;
        s.proto = (shape & 4) ? 6 : (shape & 8) ? 50 : 17;
        s.sport = static_cast<uint16_t>(1000 + in.byte() % 4);
        s.dport = static_cast<uint16_t>(2000 + in.byte() % 4 * 1000);
        s.tos = in.byte();
        s.len = 48 + in.byte() * 6;
        s.frag = shape & 16 ? static_cast<uint16_t>(in.byte() << 8 | in.byte()) : 0;
        bytes = packet_bytes(s);
        *af = s.family == 4 ? AF_INET : AF_INET6;
    }
    return make_packet_bytes(bytes, shape & 32 ? 1 + (shape >> 6) * 7 : 0);
}

void send_packet(reader &in)
{
    vlink *v = links[in.byte() & 1];
    int af = AF_INET;
    struct mbuf *m = packet_from(in, &af);
    if (m != nullptr)
        v->send(m, af);
}

void take_packets(reader &in)
{
    vlink *v = links[in.byte() & 1];
    int n = in.byte() % 64;
    for (int i = 0; i < n; i++) {
        if (i % 4 == 0)
            v->poll();
        if (struct mbuf *m = v->take())
            m_freem(m);
    }
}

// As IPv4 and IPv6 input hand a received packet to the conditioner.
void receive_packet(reader &in)
{
    vlink *v = links[in.byte() & 1];
    int af = AF_INET;
    struct mbuf *m = packet_from(in, &af);
    if (m == nullptr)
        return;
    m->m_pkthdr.rcvif = v->ifp();
    int (*input)(struct mbuf *, int) = __atomic_load_n(&altq_input, __ATOMIC_ACQUIRE);
    if (input == nullptr || input(m, af) != 0)
        m_freem(m);
}

void close_everything()
{
    for (const device &d : devices())
        d.close(0, 0, 0, root_proc());
    for (vlink *v : links) {
        struct tb_profile none = {0, 0};
        tbr_set(v->ifq(), &none);
        while (struct mbuf *m = v->take())
            m_freem(m);
    }
}

void start()
{
    socktest::hold_stack_context(&wt);
    socktest::start_stack_once();
    clock_install();
    links[0] = new vlink(kNames[0], 10000000);
    links[1] = new vlink(kNames[1], 64000, 9000);
    altq_copy_area_set(copy_area, sizeof copy_area);
}

}  // namespace

extern "C" void fuzz_altq_finish(void)
{
    if (finished)
        return;
    finished = true;
    close_everything();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool started = false;
    if (!started) {
        start();
        started = true;
        std::atexit(fuzz_altq_finish);
    }
    reader in{data, size};
    for (int ops = 0; in.more() && ops < 256; ops++) {
        switch (in.byte() % 6) {
        case 0:
            run_command(in);
            break;
        case 1:
            send_packet(in);
            break;
        case 2:
            take_packets(in);
            break;
        case 3:
            clock_advance(static_cast<uint64_t>(in.byte() << 8 | in.byte()) * 1000);
            break;
        case 4:
            receive_packet(in);
            break;
        default: {
            const device &d = devices()[in.byte() % devices().size()];
            d.close(0, 0, 0, root_proc());
        }
        }
    }
    close_everything();
    last_handle = 0;
    return 0;
}
