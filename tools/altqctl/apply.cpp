// Driving a configuration through the discipline devices, and their statistics.
#include "apply.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <vector>

#include "plat/clib.h"
#include "plat/iomsg.h"

namespace altqctl {

namespace {

constexpr double kNsPerSecond = 1e9;
// Must agree with the weight of the engine's own average, or the idle credit worked out in
// cbq_params would allow a different burst from the one configured.
constexpr double kFilterGain = 31.0 / 32.0;  // the engine's estimator keeps 31/32 a packet

// Makes the start of a request: all bytes zero, padding included, and the interface name cut to
// ALTQ_IFNAMSIZ - 1 so that a terminator remains. Fields a caller does not set therefore reach the
// device as 0. T has to be a plain record with an ifname array.
template <class T> T record_for(const std::string &ifname)
{
    T r;
    std::memset(&r, 0, sizeof r);
    std::memcpy(r.ifname, ifname.data(), ifname.size() < ALTQ_IFNAMSIZ ? ifname.size() : ALTQ_IFNAMSIZ - 1);
    return r;
}

// The result is false in all cases, so that an apply function can set the message and leave in one
// statement.
bool failed(std::string *err, const std::string &what, int e)
{
    *err = what + ": " + std::strerror(e);
    return false;
}

const char *type_name(uint32_t t)
{
    // The position in the table is the discipline's number, so the order must not change.
    // print_interface_stats also picks the statistics routine by these names, and a number past
    // the end gives a question mark.
    static const char *const names[] = {"none", "cbq", "wfq", "afm", "fifoq", "red", "rio", "localq",
                                        "hfsc", "cdnr", "blue", "priq", "noq"};
    return t < sizeof names / sizeof names[0] ? names[t] : "?";
}

// ---- CBQ: the engine's parameters of a class from its share of the link ---------------------------

struct CbqParams {
    // npb is the class's time per byte in nanoseconds. The other three are worked out in
    // microseconds and then scaled by npb, so they mean something only together with it.
    uint32_t npb, maxidle, offtime;
    int32_t minidle;
};

// Rounds up, so that a small positive value does not vanish: 0.8 becomes 1. Negative values become
// 0 and large ones stop at 4000000000, within 32 bits.
uint32_t clamp_u32(double v)
{
    if (v < 0)
        return 0;
    if (v > 4e9)
        return 4000000000u;
    return static_cast<uint32_t>(std::ceil(v));
}

// Worked example: a link of 100 Mbit/s, a class of 10 Mbit/s, 1000-byte packets, maxburst 16 and
// minburst 2. npb is 800 against 80 for the link, so a packet takes 80 us at link speed and 800 us
// at the class's. That gives maxidle 153, minidle -8 and offtime 512. Both rates are in bits per
// second and are divisors, so neither may be 0.
CbqParams cbq_params(uint64_t link, uint64_t rate, const ClassConf &cl)
{
    CbqParams p{};
    double npb = 8 * kNsPerSecond / static_cast<double>(rate);
    p.npb = clamp_u32(npb);
    // npb divides the three values below, so it must not be 0.
    if (p.npb == 0)
        p.npb = 1;
    // The share of the link, held to 1 so that 1 / f - 1 below cannot turn negative. A class with
    // the whole link gets a maxidle of 0.
    double f = static_cast<double>(rate) / static_cast<double>(link);
    if (f > 1)
        f = 1;
    double s = cl.packetsize;
    double link_npb = 8 * kNsPerSecond / static_cast<double>(link);
    double t_link_us = s * link_npb / 1000;
    double t_class_us = s * npb / 1000;
    // Idle credit for a burst of maxburst packets back to back at the link's speed.
    double gn = std::pow(kFilterGain, cl.maxburst);
    // In the example gn is (31/32)^16, about 0.602, so (1 - gn) / gn is about 0.662 and the credit
    // 32 * 80 * 9 * 0.662, about 15250 us. Scaled by 8 / 800 this is 152.5, rounded up to 153. A
    // larger maxburst makes gn smaller and the credit larger.
    double maxidle_us = 32 * t_link_us * (1 / f - 1) * (1 - gn) / gn;
    p.maxidle = clamp_u32(maxidle_us * 8 / p.npb);
    // One packet time of the class, negated. Since npb is also a factor of that time it nearly
    // cancels out, leaving about 8 per 1000 bytes of packet size.
    p.minidle = -static_cast<int32_t>(clamp_u32(t_class_us * 8 / p.npb));
    p.offtime = clamp_u32(t_class_us * cl.minburst * 256 / p.npb);
    return p;
}

// Handles are known once the device has returned them, and the apply functions store them class by
// class. A parent must therefore come before its children in f.classes. An unknown name gives 0.
uint32_t handle_of(const IfConf &f, const std::string &name)
{
    for (const ClassConf &c : f.classes)
        if (c.name == name)
            return c.handle;
    return 0;
}

// Attaches, adds the classes, then the filters that refer to them, and enables last, when the
// device can check that the set of classes is complete. Each class's handle is written back into
// f, where later classes, the filters and the statistics look it up.
bool apply_cbq(Devices &d, IfConf &f, std::string *err)
{
    auto ir = record_for<altq_ifreq>(f.name);
    if (int e = d.command("cbq", CBQ_IF_ATTACH, &ir, sizeof ir))
        return failed(err, "cbq attach " + f.name, e);
    for (ClassConf &cl : f.classes) {
        // A rate given outright wins over a percentage. Otherwise 10 percent of a 45 Mbit/s link
        // gives 4500000, and a result of 0 is raised to 1 because cbq_params divides by it.
        uint64_t rate = cl.rate != 0 ? cl.rate : static_cast<uint64_t>(static_cast<double>(f.bandwidth) * cl.percent / 100);
        if (rate == 0)
            rate = 1;
        auto r = record_for<cbq_add_class>(f.name);
        CbqParams p = cbq_params(f.bandwidth, rate, cl);
        struct cbq_class_spec &s = r.spec;
        s.priority = static_cast<uint32_t>(cl.priority);
        s.nano_sec_per_byte = p.npb;
        s.maxq = static_cast<uint32_t>(cl.qlimit > 0 ? cl.qlimit : 30);
        s.maxidle = p.maxidle;
        s.minidle = p.minidle;
        s.offtime = p.offtime;
        s.pktsize = static_cast<uint32_t>(cl.packetsize);
        // Two of the configuration's flags are not passed on as they are. 0x10000 is used here
        // alone, to keep a root class from getting CBQCLF_WRR, and CBQCLF_BORROW is expressed by
        // naming the parent as the class to borrow from.
        int flags = cl.flags & ~0x10000 & ~CBQCLF_BORROW;
        if (cl.parent.empty()) {
            flags |= CBQCLF_ROOTCLASS;
            if (!(cl.flags & 0x10000))
                flags |= CBQCLF_WRR;
        } else {
            s.parent_class_handle = handle_of(f, cl.parent);
            if (cl.flags & CBQCLF_BORROW)
                s.borrow_class_handle = s.parent_class_handle;
        }
        s.flags = flags;
        if (int e = d.command("cbq", CBQ_ADD_CLASS, &r, sizeof r))
            return failed(err, "cbq class " + cl.name, e);
        // Must be stored before the next class is added, as that may name this one as its parent.
        cl.handle = r.class_handle;
    }
    for (FilterConf &fc : f.filters) {
        auto r = record_for<altq_add_filter>(f.name);
        r.handle = handle_of(f, fc.cls);
        r.filter = fc.filter;
        if (int e = d.command("cbq", CBQ_ADD_FILTER, &r, sizeof r))
            return failed(err, "cbq filter for " + fc.cls, e);
    }
    if (int e = d.command("cbq", CBQ_ENABLE, &ir, sizeof ir))
        return failed(err, "cbq enable " + f.name + " (a root, a default and a control class are needed)", e);
    return true;
}

// Replaces one curve of a class that already exists; which selects the curve. cl.handle must have
// been filled in by HFSC_ADD_CLASS.
bool hfsc_modify(Devices &d, const IfConf &f, const ClassConf &cl, const Curve &c, int which, std::string *err)
{
    auto r = record_for<hfsc_modify_class>(f.name);
    r.class_handle = cl.handle;
    r.service_curve = {c.m1, c.d, c.m2};
    r.sctype = which;
    if (int e = d.command("hfsc", HFSC_MOD_CLASS, &r, sizeof r))
        return failed(err, "hfsc curves of " + cl.name, e);
    return true;
}

bool apply_hfsc(Devices &d, IfConf &f, std::string *err)
{
    auto ar = record_for<altq_ifreq_arg>(f.name);
    // The record's field has 32 bits, so a faster link is entered as 4294967295 instead of
    // wrapping: 10 Gbit/s would otherwise turn into about 1.41 Gbit/s.
    ar.arg = static_cast<uint32_t>(f.bandwidth > 0xffffffffu ? 0xffffffffu : f.bandwidth);
    if (int e = d.command("hfsc", HFSC_IF_ATTACH, &ar, sizeof ar))
        return failed(err, "hfsc attach " + f.name, e);
    for (ClassConf &cl : f.classes) {
        auto r = record_for<hfsc_add_class>(f.name);
        r.parent_handle = cl.parent.empty() ? 0 : handle_of(f, cl.parent);
        // The add request has room for one curve, the real-time one. The link-sharing and
        // upper-limit curves follow as changes to the new class, which is why its handle is stored
        // first.
        r.service_curve = {cl.rt.m1, cl.rt.d, cl.rt.m2};
        r.qlimit = cl.qlimit;
        r.flags = cl.flags;
        if (int e = d.command("hfsc", HFSC_ADD_CLASS, &r, sizeof r))
            return failed(err, "hfsc class " + cl.name, e);
        cl.handle = r.class_handle;
        // The root shares the whole link unless told otherwise.
        Curve ls = cl.ls;
        if (cl.parent.empty() && !ls.present())
            ls.m2 = static_cast<uint32_t>(f.bandwidth > 0xffffffffu ? 0xffffffffu : f.bandwidth);
        if (ls.present() && !hfsc_modify(d, f, cl, ls, HFSC_LINKSHARINGSC, err))
            return false;
        if (cl.ul.present() && !hfsc_modify(d, f, cl, cl.ul, HFSC_UPPERLIMITSC, err))
            return false;
    }
    for (FilterConf &fc : f.filters) {
        auto r = record_for<altq_add_filter>(f.name);
        r.handle = handle_of(f, fc.cls);
        r.filter = fc.filter;
        if (int e = d.command("hfsc", HFSC_ADD_FILTER, &r, sizeof r))
            return failed(err, "hfsc filter for " + fc.cls, e);
    }
    auto ir = record_for<altq_ifreq>(f.name);
    if (int e = d.command("hfsc", HFSC_ENABLE, &ir, sizeof ir))
        return failed(err, "hfsc enable " + f.name, e);
    return true;
}

// The classes here are flat: they are told apart by priority and name no parent, so their order in
// the configuration does not matter to the handles. Filters have a record of their own, with the
// handle in class_handle.
bool apply_priq(Devices &d, IfConf &f, std::string *err)
{
    auto ar = record_for<altq_ifreq_arg>(f.name);
    ar.arg = static_cast<uint32_t>(f.bandwidth > 0xffffffffu ? 0xffffffffu : f.bandwidth);
    if (int e = d.command("priq", PRIQ_IF_ATTACH, &ar, sizeof ar))
        return failed(err, "priq attach " + f.name, e);
    for (ClassConf &cl : f.classes) {
        auto r = record_for<priq_add_class>(f.name);
        r.pri = cl.priority;
        r.qlimit = cl.qlimit;
        r.flags = cl.flags;
        if (int e = d.command("priq", PRIQ_ADD_CLASS, &r, sizeof r))
            return failed(err, "priq class " + cl.name, e);
        cl.handle = r.class_handle;
    }
    for (FilterConf &fc : f.filters) {
        auto r = record_for<priq_add_filter>(f.name);
        r.class_handle = handle_of(f, fc.cls);
        r.filter = fc.filter;
        if (int e = d.command("priq", PRIQ_ADD_FILTER, &r, sizeof r))
            return failed(err, "priq filter for " + fc.cls, e);
    }
    if (int e = d.command("priq", PRIQ_ENABLE, &ar, sizeof ar))
        return failed(err, "priq enable " + f.name, e);
    return true;
}

// For the disciplines without classes, where f.disc is both the device's name and the choice of
// settings. Attach and enable are built from the command numbers the devices share, and the
// settings go in between. A discipline with no branch here is attached and enabled as it is.
bool apply_single(Devices &d, IfConf &f, std::string *err)
{
    const std::string &dev = f.disc;
    auto ir = record_for<altq_ifreq>(f.name);
    if (int e = d.command(dev, ALTQ_IOW(ALTQ_NUM_ATTACH, 16), &ir, sizeof ir))
        return failed(err, dev + " attach " + f.name, e);
    int e = 0;
    if (dev == "red") {
        auto r = record_for<red_conf>(f.name);
        r.red_weight = f.weight;
        r.red_inv_pmax = f.inv_pmax;
        r.red_thmin = f.thmin;
        r.red_thmax = f.thmax;
        r.red_limit = f.qlimit;
        r.red_pkttime = f.pkttime;
        // Here and in the branches below, the mask lets through the flags that the discipline in
        // question understands, since f.flags is one field for all of them.
        r.red_flags = f.flags & (REDF_ECN | REDF_FLOWVALVE);
        e = d.command(dev, RED_CONFIG, &r, sizeof r);
    } else if (dev == "rio") {
        auto r = record_for<rio_conf>(f.name);
        // Copied as a block, so f.rio must have the same layout as the record's q_params and be at
        // least as large.
        std::memcpy(r.q_params, f.rio, sizeof r.q_params);
        r.rio_weight = f.weight;
        r.rio_limit = f.qlimit;
        r.rio_pkttime = f.pkttime;
        r.rio_flags = f.flags & (REDF_ECN | RIOF_CLEARDSCP);
        e = d.command(dev, RIO_CONFIG, &r, sizeof r);
    } else if (dev == "blue") {
        auto r = record_for<blue_conf>(f.name);
        // A limit that is not set becomes 200 here and 50 for fifoq. The red, rio and wfq branches
        // pass on the limit as it stands, even 0.
        r.blue_limit = f.qlimit > 0 ? f.qlimit : 200;
        r.blue_max_pmark = f.maxpmark;
        r.blue_hold_time = f.holdtime;
        r.blue_pkttime = f.pkttime;
        r.blue_flags = f.flags & BLUEF_ECN;
        e = d.command(dev, BLUE_CONFIG, &r, sizeof r);
    } else if (dev == "fifoq") {
        auto r = record_for<fifoq_conf>(f.name);
        r.fifoq_limit = f.qlimit > 0 ? f.qlimit : 50;
        e = d.command(dev, FIFOQ_CONFIG, &r, sizeof r);
    } else if (dev == "wfq") {
        auto r = record_for<wfq_conf>(f.name);
        r.hash_policy = f.hash;
        r.nqueues = f.nqueues;
        r.qlimit = f.qlimit;
        e = d.command(dev, WFQ_CONFIG, &r, sizeof r);
        // The weights come after WFQ_CONFIG, which sets the number of queues they refer to. The
        // first error, from the configuration or from a weight, ends the loop and is reported
        // below.
        for (auto [q, w] : f.wfq_weights) {
            if (e != 0)
                break;
            auto sw = record_for<wfq_setweight>(f.name);
            sw.qid = q;
            sw.weight = w;
            e = d.command(dev, WFQ_SET_WEIGHT, &sw, sizeof sw);
        }
    }
    if (e != 0)
        return failed(err, dev + " configure " + f.name, e);
    if (int e2 = d.command(dev, ALTQ_IOW(ALTQ_NUM_ENABLE, 16), &ir, sizeof ir))
        return failed(err, dev + " enable " + f.name, e2);
    return true;
}

// The counterpart of handle_of for conditioner elements, with 0 for an unknown name.
uint32_t element_handle(const IfConf &f, const std::string &name)
{
    for (const ElementConf &e : f.elements)
        if (e.name == name)
            return e.handle;
    return 0;
}

// Turns a configured action into the device's form. The argument is the value to mark with, or the
// handle of the element to go on to; other codes leave it 0. An element must thus be listed after
// those its actions lead to, since their handles have to be known by then.
struct tc_action wire_action(const IfConf &f, const Action &a)
{
    struct tc_action w{};
    w.code = a.code;
    if (a.code == TCACODE_MARK)
        w.arg = a.ds;
    else if (a.code == TCACODE_HANDLE)
        w.arg = element_handle(f, a.next);
    return w;
}

// Elements go first and filters last, as the filters name elements by the handles the device
// returned. The conditioner has its own list, f.cfilters, apart from the discipline's filters, and
// each handle is kept in f for the later elements and for stats_conditioner.
bool apply_conditioner(Devices &d, IfConf &f, std::string *err)
{
    auto ir = record_for<altq_ifreq>(f.name);
    if (int e = d.command("cdnr", CDNR_IF_ATTACH, &ir, sizeof ir))
        return failed(err, "conditioner attach " + f.name, e);
    for (ElementConf &el : f.elements) {
        int e = 0;
        if (el.type == TCETYPE_ELEMENT) {
            auto r = record_for<cdnr_add_element>(f.name);
            r.action = wire_action(f, el.action);
            e = d.command("cdnr", CDNR_ADD_ELEM, &r, sizeof r);
            el.handle = r.cdnr_handle;
        } else if (el.type == TCETYPE_TBMETER) {
            auto r = record_for<cdnr_add_tbmeter>(f.name);
            r.profile = {el.rate, el.depth};
            r.in_action = wire_action(f, el.in);
            r.out_action = wire_action(f, el.out);
            e = d.command("cdnr", CDNR_ADD_TBM, &r, sizeof r);
            el.handle = r.cdnr_handle;
        } else if (el.type == TCETYPE_TRTCM) {
            auto r = record_for<cdnr_add_trtcm>(f.name);
            // A profile is a rate with its bucket depth. The committed one comes from rate and
            // depth, the peak one from prate and pdepth.
            r.cmtd_profile = {el.rate, el.depth};
            r.peak_profile = {el.prate, el.pdepth};
            r.green_action = wire_action(f, el.green);
            r.yellow_action = wire_action(f, el.yellow);
            r.red_action = wire_action(f, el.red);
            r.coloraware = el.coloraware ? 1 : 0;
            e = d.command("cdnr", CDNR_ADD_TCM, &r, sizeof r);
            el.handle = r.cdnr_handle;
        } else {
            // Takes whatever type the three tests above left over, so a new element type needs a
            // branch before this one. This meter works with an averaging interval in place of
            // bucket depths.
            auto r = record_for<cdnr_add_tswtcm>(f.name);
            r.cmtd_rate = el.rate;
            r.peak_rate = el.prate;
            r.avg_interval = el.interval;
            r.green_action = wire_action(f, el.green);
            r.yellow_action = wire_action(f, el.yellow);
            r.red_action = wire_action(f, el.red);
            e = d.command("cdnr", CDNR_ADD_TSW, &r, sizeof r);
            el.handle = r.cdnr_handle;
        }
        if (e != 0)
            return failed(err, "conditioner element " + el.name, e);
    }
    for (FilterConf &fc : f.cfilters) {
        auto r = record_for<altq_add_filter>(f.name);
        r.handle = element_handle(f, fc.cls);
        r.filter = fc.filter;
        if (int e = d.command("cdnr", CDNR_ADD_FILTER, &r, sizeof r))
            return failed(err, "conditioner filter for " + fc.cls, e);
    }
    if (int e = d.command("cdnr", CDNR_ENABLE, &ir, sizeof ir))
        return failed(err, "conditioner enable " + f.name, e);
    return true;
}

void print_red(FILE *out, const char *indent, const struct redstats &r)
{
    // q_avg is a fixed-point number with 12 fraction bits, hence the division by 4096: 6144 prints
    // as 1.50.
    std::fprintf(out, "%sred: avg %.2f forced %u early %u marked %u\n", indent, r.q_avg / 4096.0, r.drop_forced,
                 r.drop_unforced, r.marked_packets);
}

void print_counts(FILE *out, const char *what, uint64_t pk, uint64_t by, uint64_t dpk, uint64_t dby)
{
    // The casts are there because uint64_t is unsigned long on some platforms and would not match
    // the format.
    std::fprintf(out, "%s: sent %llu packets %llu bytes, dropped %llu packets %llu bytes\n", what,
                 static_cast<unsigned long long>(pk), static_cast<unsigned long long>(by),
                 static_cast<unsigned long long>(dpk), static_cast<unsigned long long>(dby));
}

// f is null when statistics are asked for by interface name without a configuration, and the class
// is then shown by its number. The same happens for a handle the configuration does not know.
std::string name_or_handle(const IfConf *f, uint32_t h)
{
    if (f != nullptr)
        for (const ClassConf &c : f->classes)
            if (c.handle == h)
                return c.name;
    return "class " + std::to_string(h);
}

void stats_cbq(Devices &d, const std::string &ifname, const IfConf *f, FILE *out)
{
    auto r = record_for<cbq_getstats>(ifname);
    std::vector<struct cbq_classstats> st(256);
    // On the way in this is the room in st, in records, and on return the number that was filled.
    // It must stay equal to the size of the vector.
    r.nclasses = 256;
    // stats is a pointer field inside the request. Its offset, with the address and size of st,
    // tells command_with_region where the class records are to go.
    if (int e = d.command_with_region("cbq", CBQ_GETSTATS, &r, sizeof r, offsetof(struct cbq_getstats, stats),
                                      st.data(), st.size() * sizeof st[0])) {
        std::fprintf(out, "%s: cbq statistics: %s\n", ifname.c_str(), std::strerror(e));
        return;
    }
    for (int i = 0; i < r.nclasses; i++) {
        const struct cbq_classstats &s = st[static_cast<size_t>(i)];
        std::string what = ifname + " " + name_or_handle(f, s.handle);
        print_counts(out, what.c_str(), s.xmit_packets, s.xmit_bytes, s.drop_packets, s.drop_bytes);
        std::fprintf(out, "  priority %d depth %u qlen %d/%d over %u borrows %u delays %u avgidle %d\n", s.priority,
                     s.depth, s.qcnt, s.qmax, s.over, s.borrows, s.delays, s.avgidle);
        if (s.qtype == 1)
            print_red(out, "  ", s.red[0]);
    }
}

void stats_hfsc(Devices &d, const std::string &ifname, const IfConf *f, FILE *out)
{
    auto r = record_for<hfsc_class_stats>(ifname);
    std::vector<struct hfsc_classstats> st(64);
    // Works as in stats_cbq: the room on the way in, the number of classes on return. The value
    // must match the size of st.
    r.nclasses = 64;
    if (int e = d.command_with_region("hfsc", HFSC_GETSTATS, &r, sizeof r, offsetof(struct hfsc_class_stats, stats),
                                      st.data(), st.size() * sizeof st[0])) {
        std::fprintf(out, "%s: hfsc statistics: %s\n", ifname.c_str(), std::strerror(e));
        return;
    }
    for (int i = 0; i < r.nclasses; i++) {
        const struct hfsc_classstats &s = st[static_cast<size_t>(i)];
        std::string what = ifname + " " + name_or_handle(f, s.class_handle);
        print_counts(out, what.c_str(), s.xmit_packets, s.xmit_bytes, s.drop_packets, s.drop_bytes);
        std::fprintf(out, "  qlen %u/%u periods %u total %llu cumul %llu\n", s.qlength, s.qlimit, s.period,
                     static_cast<unsigned long long>(s.total), static_cast<unsigned long long>(s.cumul));
    }
}

void stats_priq(Devices &d, const std::string &ifname, const IfConf *f, FILE *out)
{
    auto r = record_for<priq_class_stats>(ifname);
    std::vector<struct priq_classstats> st(PRIQ_MAXPRI);
    if (int e = d.command_with_region("priq", PRIQ_GETSTATS, &r, sizeof r, offsetof(struct priq_class_stats, stats),
                                      st.data(), st.size() * sizeof st[0])) {
        std::fprintf(out, "%s: priq statistics: %s\n", ifname.c_str(), std::strerror(e));
        return;
    }
    // The records are indexed by priority and not packed, so p is also the priority printed.
    // maxpri is included in the range, and the second test keeps the index within st.
    for (int p = 0; p <= r.maxpri && p < PRIQ_MAXPRI; p++) {
        const struct priq_classstats &s = st[static_cast<size_t>(p)];
        // A handle of 0 marks a priority that has no class.
        if (s.class_handle == 0)
            continue;
        std::string what = ifname + " " + name_or_handle(f, s.class_handle);
        print_counts(out, what.c_str(), s.xmit_packets, s.xmit_bytes, s.drop_packets, s.drop_bytes);
        std::fprintf(out, "  priority %d qlen %u/%u periods %u\n", p, s.qlength, s.qlimit, s.period);
    }
}

// Prints nothing when the device refuses the request, unlike the class-based routines above, which
// report the error. Names without a branch here also print nothing.
void stats_single(Devices &d, const std::string &ifname, const std::string &disc, FILE *out)
{
    if (disc == "red") {
        auto r = record_for<red_stats>(ifname);
        if (d.command(disc, RED_GETSTATS, &r, sizeof r) == 0) {
            print_counts(out, (ifname + " red").c_str(), r.xmit_packets, r.xmit_bytes, r.drop_packets, r.drop_bytes);
            std::fprintf(out, "  qlen %d/%d avg %.2f forced %u early %u marked %u\n", r.q_len, r.q_limit,
                         r.q_avg / 4096.0, r.drop_forced, r.drop_unforced, r.marked_packets);
        }
    } else if (disc == "rio") {
        auto r = record_for<rio_stats>(ifname);
        if (d.command(disc, RIO_GETSTATS, &r, sizeof r) == 0)
            for (int i = 0; i < 3; i++) {
                const struct redstats &s = r.q_stats[i];
                std::string what = ifname + " rio precedence " + std::to_string(i);
                print_counts(out, what.c_str(), s.xmit_packets, s.xmit_bytes, s.drop_packets, s.drop_bytes);
                print_red(out, "  ", s);
            }
    } else if (disc == "blue") {
        auto r = record_for<blue_stats>(ifname);
        if (d.command(disc, BLUE_GETSTATS, &r, sizeof r) == 0) {
            print_counts(out, (ifname + " blue").c_str(), r.xmit_packets, r.xmit_bytes, r.drop_packets, r.drop_bytes);
            std::fprintf(out, "  qlen %d/%d pmark %d forced %llu early %llu marked %llu\n", r.q_len, r.q_limit,
                         r.q_pmark, static_cast<unsigned long long>(r.drop_forced),
                         static_cast<unsigned long long>(r.drop_unforced),
                         static_cast<unsigned long long>(r.marked_packets));
        }
    } else if (disc == "fifoq") {
        auto r = record_for<fifoq_getstats>(ifname);
        if (d.command(disc, FIFOQ_GETSTATS, &r, sizeof r) == 0) {
            print_counts(out, (ifname + " fifoq").c_str(), r.xmit_packets, r.xmit_bytes, r.drop_packets, r.drop_bytes);
            std::fprintf(out, "  qlen %d/%d periods %u\n", r.q_len, r.q_limit, r.period);
        }
    } else if (disc == "wfq") {
        // The number of queues is not known here, so the loop asks until the device refuses a
        // queue, with 2048 as the upper bound. Queues that have neither sent nor dropped a packet
        // are left out of the listing.
        for (int q = 0; q < 2048; q++) {
            auto r = record_for<wfq_getstats>(ifname);
            r.qid = q;
            if (d.command(disc, WFQ_GET_STATS, &r, sizeof r) != 0)
                break;
            if (r.xmit_packets == 0 && r.drop_packets == 0)
                continue;
            std::string what = ifname + " wfq queue " + std::to_string(q);
            print_counts(out, what.c_str(), r.xmit_packets, r.xmit_bytes, r.drop_packets, r.drop_bytes);
        }
    }
}

void stats_conditioner(Devices &d, const IfConf &f, FILE *out)
{
    auto r = record_for<cdnr_get_stats>(f.name);
    // One record more than there are elements, so the region is not empty even for a conditioner
    // without any.
    std::vector<struct tce_stats> st(f.elements.size() + 1);
    r.nelements = static_cast<int32_t>(st.size());
    if (d.command_with_region("cdnr", CDNR_GETSTATS, &r, sizeof r, offsetof(struct cdnr_get_stats, tce_stats),
                              st.data(), st.size() * sizeof st[0]) != 0)
        return;
    // Indexed by action code, so it needs a name for every code from 0 to TCACODE_MAX, in that
    // order.
    static const char *const codes[] = {"none", "pass", "drop", "return", "mark", "handle", "next"};
    for (int i = 0; i <= TCACODE_MAX; i++)
        if (r.cnts[i].packets != 0)
            std::fprintf(out, "%s conditioner %s: %llu packets %llu bytes\n", f.name.c_str(), codes[i],
                         static_cast<unsigned long long>(r.cnts[i].packets),
                         static_cast<unsigned long long>(r.cnts[i].bytes));
    for (int i = 0; i < r.nelements; i++) {
        const struct tce_stats &s = st[static_cast<size_t>(i)];
        // Used when no configured element has this handle; a match below replaces it with the
        // configured name.
        std::string name = "element " + std::to_string(s.tce_handle);
        for (const ElementConf &e : f.elements)
            if (e.handle == s.tce_handle)
                name = e.name;
        std::fprintf(out, "%s %s:", f.name.c_str(), name.c_str());
        // One packets/bytes pair for each counter of the element, in the device's order and
        // without labels.
        for (const struct pktcntr &c : s.tce_cnts)
            std::fprintf(out, " %llu/%llu", static_cast<unsigned long long>(c.packets),
                         static_cast<unsigned long long>(c.bytes));
        std::fprintf(out, "\n");
    }
}

}  // namespace

Devices::~Devices()
{
    close_all();
}

// Opens a device at its first use and keeps the descriptor, so all later commands to that device
// go through the same one until close_all. A failed open is not remembered: the next call tries
// again, and errno tells the caller why.
int Devices::fd(const std::string &name)
{
    for (auto &[n, f] : open_)
        if (n == name)
            return f;
    std::string path = dir_ + "/" + name;
    int f = clib_open(path.c_str(), PLAT_O_RDONLY);
    if (f < 0)
        return -1;
    open_.push_back({name, f});
    return f;
}

// Returns 0 for success and an error number otherwise, which the callers pass to strerror. The
// device's own result arrives in ret and counts when the call itself went through. rec is both
// input and output: handles and statistics come back in it.
int Devices::command(const std::string &dev, uint32_t cmd, void *rec, size_t len)
{
    int f = fd(dev);
    if (f < 0)
        return errno;
    int ret = 0;
    int e = clib_devctl(f, static_cast<int>(cmd), rec, len, &ret);
    return e != 0 ? e : ret;
}

// For requests with a pointer in the record: field is the offset of that pointer, and region is
// the memory it stands for. The result follows the same convention as command, with 0 for success.
int Devices::command_with_region(const std::string &dev, uint32_t cmd, void *rec, size_t len, uint32_t field,
                                 void *region, size_t region_len)
{
    int f = fd(dev);
    if (f < 0)
        return errno;
    struct clib_embed e{field, region, region_len};
    int r = clib_ioctl_embedded(f, cmd, rec, len, &e, 1);
    return r < 0 ? errno : r;
}

void Devices::close_all()
{
    for (auto &[n, f] : open_)
        clib_close(f);
    // Emptying the list keeps the destructor from closing the descriptors a second time, and a
    // later command opens its device afresh.
    open_.clear();
}

// Takes the interfaces in order and stops at the first failure, with the reason in err. Each gets
// its regulator, then its discipline, then its conditioner. The configuration is not const because
// the handles the devices assign are stored in it; print_config_stats needs the same object to
// show names.
bool apply_config(Devices &d, Config &c, std::string *err)
{
    for (IfConf &f : c.ifs) {
        if (f.tbr_rate != 0) {
            auto r = record_for<tbrreq>(f.name);
            r.rate = f.tbr_rate;
            r.depth = f.tbr_depth;
            if (int e = d.command("altq", ALTQTBRSET, &r, sizeof r))
                return failed(err, "regulator on " + f.name, e);
        }
        bool ok = true;
        if (f.disc == "cbq")
            ok = apply_cbq(d, f, err);
        else if (f.disc == "hfsc")
            ok = apply_hfsc(d, f, err);
        else if (f.disc == "priq")
            ok = apply_priq(d, f, err);
        else if (!f.disc.empty())
            ok = apply_single(d, f, err);
        // A conditioner does not depend on a discipline: with an empty f.disc ok is still true and
        // the conditioner is set up alone.
        if (ok && f.conditioner)
            ok = apply_conditioner(d, f, err);
        if (!ok)
            return false;
    }
    return true;
}

void remove_regulators(Devices &d, const Config &c)
{
    for (const IfConf &f : c.ifs)
        if (f.tbr_rate != 0) {
            // A request with rate and depth left at 0, sent for the interfaces whose configuration
            // set a regulator, so others keep theirs. The result is not looked at, and a failure
            // on one interface does not keep the rest from being handled.
            auto r = record_for<tbrreq>(f.name);
            d.command("altq", ALTQTBRSET, &r, sizeof r);
        }
}

void print_config_stats(Devices &d, const Config &c, FILE *out)
{
    for (const IfConf &f : c.ifs) {
        if (f.disc == "cbq")
            stats_cbq(d, f.name, &f, out);
        else if (f.disc == "hfsc")
            stats_hfsc(d, f.name, &f, out);
        else if (f.disc == "priq")
            stats_priq(d, f.name, &f, out);
        else if (!f.disc.empty())
            stats_single(d, f.name, f.disc, out);
        // Independent of the chain above, so an interface with both a discipline and a conditioner
        // prints both.
        if (f.conditioner)
            stats_conditioner(d, f, out);
    }
    std::fflush(out);
}

// Works from the interface name alone, asking the device which discipline is attached. With no
// configuration at hand the classes appear by handle. An error from that first question is
// returned; later failures still end in 0.
int print_interface_stats(Devices &d, const std::string &ifname, FILE *out)
{
    auto r = record_for<altqreq>(ifname);
    if (int e = d.command("altq", ALTQGTYPE, &r, sizeof r))
        return e;
    auto t = record_for<tbrreq>(ifname);
    // A rate of 0 means that no regulator is set, and this line is then left out.
    if (d.command("altq", ALTQTBRGET, &t, sizeof t) == 0 && t.rate != 0)
        std::fprintf(out, "%s: regulator %u bit/s, %u bytes\n", ifname.c_str(), t.rate, t.depth);
    std::fprintf(out, "%s: %s\n", ifname.c_str(), type_name(r.arg));
    std::string disc = type_name(r.arg);
    if (disc == "cbq")
        stats_cbq(d, ifname, nullptr, out);
    else if (disc == "hfsc")
        stats_hfsc(d, ifname, nullptr, out);
    else if (disc == "priq")
        stats_priq(d, ifname, nullptr, out);
    else if (disc != "none")
        stats_single(d, ifname, disc, out);
    std::fflush(out);
    return 0;
}

}  // namespace altqctl
