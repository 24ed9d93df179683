// A driver for the discipline devices' fuzz target where libFuzzer is not linked: mutations of
// well-formed sequences (each discipline attached, given classes, filters or a configuration,
// enabled, fed, drained and asked for statistics; the regulator; the conditioner with a meter),
// then random bytes, and any input files named on the command line.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

#include "altq_harness.h"

// Writes inputs in the target's own byte format and runs them through it one after another in this
// process. seeds() composes them with cmd() and traffic(), which put down an operation byte and
// then the bytes the target's reader takes for that operation; a miscounted record would shift all
// that follows into other operations. main() replays files, or cycles through the seeds, first as
// they are and then edited. Device and command numbers must keep the order of the target's table.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);
extern "C" void fuzz_altq_finish(void);

namespace {

using Input = std::vector<uint8_t>;
using altq_test::rec;

// Device and command numbers of the target's tables.
enum {
    D_ALTQ,
    D_CBQ,
    D_WFQ,
    D_AFM,
    D_FIFOQ,
    D_RED,
    D_RIO,
    D_HFSC,
    D_CDNR,
    D_BLUE,
    D_PRIQ
};
enum {
    // These positions hold for the disciplines and the conditioner; the lists of D_ALTQ and D_AFM
    // start with other commands.
    ATTACH,
    DETACH,
    ENABLE,
    DISABLE
};

// Operation 0. The size of the record has to equal the length encoded in the command, since the
// target reads that many bytes. An index below 0x80 picks from the device's list. In naming, 0x40
// has the target write the last returned handle at byte 16 of the record, and 0x20 at byte 20.
template <class T>
void cmd(Input &v, int dev, int index, const T &record, uint8_t naming = 0)
{
    v.insert(v.end(), {0, static_cast<uint8_t>(dev), static_cast<uint8_t>(index), naming});
    const auto *p = reinterpret_cast<const uint8_t *>(&record);
    v.insert(v.end(), p, p + sizeof record);
}

// Shapes 0 and 4 alternate UDP and TCP over IPv4. The target makes the length 48 + 6 * the last
// byte: 288 for i = 0, 1548 for i = 30, then 54 for i = 31, where 40 + 217 wraps to 1.
void traffic(Input &v, int link, int packets, uint8_t tos = 0)
{
    for (int i = 0; i < packets; i++)
        v.insert(v.end(), {1, static_cast<uint8_t>(link), static_cast<uint8_t>((i % 2) * 4), static_cast<uint8_t>(i),
                           static_cast<uint8_t>(i / 2), tos, static_cast<uint8_t>(40 + i * 7)});
    // Moves the clock on 50 microseconds, then asks for half as many packets as were sent, so the
    // queue can still hold some at the next command.
    v.insert(v.end(), {3, 0, 50});
    v.insert(v.end(), {2, static_cast<uint8_t>(link), static_cast<uint8_t>(packets / 2)});
}

template <class T>
T named()
{
    return rec<T>("fz0");
}

// Both lengths must be those of the commands' records. The configuration comes after the enable,
// so it meets a discipline in use. Detaching is left to the target, which closes every device
// after an input.
Input simple(int dev, int config_index, const void *conf, size_t conf_len, int stats_index, size_t stats_len)
{
    Input v;
    auto a = named<altq_ifreq>();
    cmd(v, dev, ATTACH, a);
    cmd(v, dev, ENABLE, a);
    v.insert(v.end(), {0, static_cast<uint8_t>(dev), static_cast<uint8_t>(config_index), 0});
    const auto *p = static_cast<const uint8_t *>(conf);
    v.insert(v.end(), p, p + conf_len);
    traffic(v, 0, 30, 0x28);
    v.insert(v.end(), {0, static_cast<uint8_t>(dev), static_cast<uint8_t>(stats_index), 0});
    v.resize(v.size() + stats_len);
    cmd(v, dev, DISABLE, a);
    return v;
}

std::vector<Input> seeds()
{
    std::vector<Input> s;
    {
        // CBQ: a root, a default and a control class, one filtered class with RED.
        Input v;
        cmd(v, D_CBQ, ATTACH, named<altq_ifreq>());
        auto c = named<cbq_add_class>();
        c.spec = {0, 800, 30, 200, -100, 100, 0, 0, 1000, CBQCLF_ROOTCLASS | CBQCLF_WRR};
        cmd(v, D_CBQ, 5, c);
        c.spec = {1, 8000, 30, 200, -100, 100, 1, 1, 1000, CBQCLF_DEFCLASS};
        cmd(v, D_CBQ, 5, c);
        c.spec = {6, 8000, 30, 200, -100, 100, 1, 1, 1000, CBQCLF_CTLCLASS};
        cmd(v, D_CBQ, 5, c);
        c.spec = {2, 2000, 30, 200, -100, 100, 1, 1, 1000, CBQCLF_RED};
        cmd(v, D_CBQ, 5, c);
        auto f = named<altq_add_filter>();
        f.filter = altq_test::filter4("", 32, "", 32, 3000);
        // Port 3000 is what traffic() leads to when i / 2 % 4 is 1, which is 10 of the 40 packets.
        cmd(v, D_CBQ, 8, f, 0x40);
        cmd(v, D_CBQ, ENABLE, named<altq_ifreq>());
        traffic(v, 0, 40);
        auto g = named<cbq_getstats>();
        g.nclasses = 8;
        cmd(v, D_CBQ, 10, g);
        s.push_back(v);
    }
    {
        // HFSC: a root, a real-time default class given link sharing and an upper limit.
        Input v;
        auto a = named<altq_ifreq_arg>();
        a.arg = 10000000;
        cmd(v, D_HFSC, ATTACH, a);
        auto c = named<hfsc_add_class>();
        cmd(v, D_HFSC, 5, c);
        c.parent_handle = 1;
        c.service_curve = {2000000, 20, 500000};
        c.flags = HFCF_DEFAULTCLASS;
        cmd(v, D_HFSC, 5, c);
        auto m = named<hfsc_modify_class>();
        m.service_curve = {0, 0, 5000000};
        m.sctype = HFSC_LINKSHARINGSC;
        cmd(v, D_HFSC, 7, m, 0x40);
        m.sctype = HFSC_UPPERLIMITSC;
        cmd(v, D_HFSC, 7, m, 0x40);
        cmd(v, D_HFSC, ENABLE, named<altq_ifreq>());
        traffic(v, 0, 40);
        auto g = named<hfsc_class_stats>();
        g.nclasses = 4;
        cmd(v, D_HFSC, 10, g);
        s.push_back(v);
    }
    {
        // PRIQ: a default class and a high one that takes a TOS, with RIO.
        Input v;
        auto a = named<altq_ifreq_arg>();
        cmd(v, D_PRIQ, ATTACH, a);
        auto c = named<priq_add_class>();
        c.pri = 1;
        c.flags = PRCF_DEFAULTCLASS;
        cmd(v, D_PRIQ, 5, c);
        c.pri = 9;
        c.flags = PRCF_RIO;
        cmd(v, D_PRIQ, 5, c);
        auto f = named<priq_add_filter>();
        f.filter = altq_test::filter4("", 32, "", 32, 0, 0, 0, 0xb8, 0xfc);
        // The handle belongs at byte 20 of this record, hence 0x20 where the CBQ filter has 0x40.
        cmd(v, D_PRIQ, 8, f, 0x20);
        cmd(v, D_PRIQ, ENABLE, a);
        traffic(v, 0, 40, 0xb8);
        cmd(v, D_PRIQ, 10, named<priq_class_stats>());
        s.push_back(v);
    }
    {
        auto c = named<red_conf>();
        c.red_limit = 30;
        c.red_flags = REDF_ECN | REDF_FLOWVALVE;
        // Positions 4 and 5 are configuration and statistics on all five devices used here.
        s.push_back(simple(D_RED, 4, &c, sizeof c, 5, sizeof(red_stats)));
        auto r = named<rio_conf>();
        r.rio_limit = 40;
        s.push_back(simple(D_RIO, 4, &r, sizeof r, 5, sizeof(rio_stats)));
        auto b = named<blue_conf>();
        b.blue_limit = 20;
        b.blue_flags = BLUEF_ECN;
        s.push_back(simple(D_BLUE, 4, &b, sizeof b, 5, sizeof(blue_stats)));
        auto w = named<wfq_conf>();
        w.nqueues = 16;
        s.push_back(simple(D_WFQ, 4, &w, sizeof w, 5, sizeof(wfq_getstats)));
        auto q = named<fifoq_conf>();
        q.fifoq_limit = 5;
        s.push_back(simple(D_FIFOQ, 4, &q, sizeof q, 5, sizeof(fifoq_getstats)));
    }
    {
        // A regulator under the plain queue, then taken away.
        Input v;
        auto t = named<tbrreq>();
        t.rate = 1000000;
        t.depth = 3000;
        cmd(v, D_ALTQ, 1, t);
        traffic(v, 0, 20);
        // Reads the regulator back, then asks for the queue type. The target's cleanup is what
        // sets the zero profile afterwards.
        cmd(v, D_ALTQ, 2, t);
        cmd(v, D_ALTQ, 0, named<altqreq>());
        s.push_back(v);
    }
    {
        // The conditioner: a meter marking what it lets in, every packet to it.
        Input v;
        auto a = named<altq_ifreq>();
        cmd(v, D_CDNR, ATTACH, a);
        auto t = named<cdnr_add_tbmeter>();
        t.profile = {100000, 3000};
        t.in_action = {TCACODE_MARK, 0x28};
        t.out_action = {TCACODE_DROP, 0};
        cmd(v, D_CDNR, 9, t);
        auto f = named<altq_add_filter>();
        f.filter = altq_test::filter4();
        cmd(v, D_CDNR, 4, f, 0x40);
        cmd(v, D_CDNR, ENABLE, a);
        // Each round is a received 648-byte packet (48 + 6 * 100) with TOS i, then 10
        // microseconds: 12960 bytes in all against a depth of 3000.
        for (int i = 0; i < 20; i++)
            v.insert(v.end(), {4, 0, 0, 0, 0, static_cast<uint8_t>(i), 100, 3, 0, 10});
        auto g = named<cdnr_get_stats>();
        g.nelements = 4;
        cmd(v, D_CDNR, 6, g);
        s.push_back(v);
    }
    return s;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc > 1) {
        for (int i = 1; i < argc; i++) {
            std::ifstream in(argv[i], std::ios::binary);
            Input v((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            LLVMFuzzerTestOneInput(v.data(), v.size());
        }
        // The target also registers this as an exit handler; its finished flag makes the second
        // call do nothing.
        fuzz_altq_finish();
        return 0;
    }
    std::vector<Input> base = seeds();
    // The fixed seed lets the same build repeat a run, so a failure at some i comes back.
    std::mt19937 rng(5150);
    long runs = std::getenv("KORVAN_FUZZ_RUNS") ? std::atol(std::getenv("KORVAN_FUZZ_RUNS")) : 100000;
    for (long i = 0; i < runs; i++) {
        Input v = base[static_cast<size_t>(i) % base.size()];
        // The first pass runs each of the 10 seeds unedited; from i = 10 on, seed i % 10 is edited
        // one to eight times.
        if (i >= static_cast<long>(base.size())) {
            int edits = 1 + static_cast<int>(rng() % 8);
            for (int e = 0; e < edits; e++) {
                switch (rng() % 5) {
                case 0:
                case 1:
                    v[rng() % v.size()] = static_cast<uint8_t>(rng());
                    break;
                case 2: {
                    // A word of the records: a count, a rate, a handle or a flag.
                    size_t at = rng() % v.size();
                    // Zero, all ones and a number below 300 are equally likely. The low byte goes
                    // first, and a word that starts near the end is cut short there.
                    uint32_t w = rng() % 3 == 0 ? 0u : rng() % 2 ? 0xffffffffu : rng() % 300;
                    for (int b = 0; b < 4 && at + b < v.size(); b++)
                        v[at + b] = static_cast<uint8_t>(w >> (8 * b));
                    break;
                }
                case 3:
                    // Cuts the tail, possibly to nothing; the target reads zeros past the end, so
                    // a cut record is still completed.
                    v.resize(rng() % (v.size() + 1));
                    break;
                default:
                    v.resize(v.size() + rng() % 200, static_cast<uint8_t>(rng()));
                }
                // The next edit takes a remainder by the size, which must not be zero.
                if (v.empty())
                    v.push_back(0);
            }
        }
        LLVMFuzzerTestOneInput(v.data(), v.size());
    }
    fuzz_altq_finish();
    return 0;
}
