// altqctl's configuration: what a file says about each interface, read and checked before the
// manager is asked anything.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "sys/altq/altq_wire.h"

namespace altqctl {

struct Curve {
    uint32_t m1 = 0, d = 0, m2 = 0;
    bool present() const { return m1 != 0 || m2 != 0; }
};

struct Action {
    int code = TCACODE_PASS;
    uint8_t ds = 0;        // mark
    std::string next;      // next: an element's name
};

struct ClassConf {
    std::string name;
    std::string parent;  // empty for the root
    int line = 0;
    // CBQ and PRIQ
    int priority = 1;
    uint64_t rate = 0;  // bits a second (CBQ)
    double percent = 0; // of the interface (CBQ), when given so
    int maxburst = 16, minburst = 2, packetsize = 1500;
    int qlimit = 0;
    int flags = 0;  // the discipline's class flags (RED, ECN, default ...)
    // HFSC
    Curve rt, ls, ul;
    uint32_t handle = 0;  // the manager's, once made
};

struct FilterConf {
    std::string cls;  // a class or a conditioner element
    int line = 0;
    union altq_filter filter;
    FilterConf() { std::memset(&filter, 0, sizeof filter); }
};

struct ElementConf {
    std::string name;
    int type = TCETYPE_ELEMENT;
    int line = 0;
    Action action, in, out, green, yellow, red;
    uint32_t rate = 0, depth = 0, prate = 0, pdepth = 0, interval = 0;
    bool coloraware = false;
    uint32_t handle = 0;
};

struct IfConf {
    std::string name;
    int line = 0;
    uint64_t bandwidth = 0;  // bits a second
    uint32_t tbr_rate = 0, tbr_depth = 0;
    std::string disc;        // cbq hfsc priq red rio blue fifoq wfq, or empty
    // discipline options
    int weight = 0, inv_pmax = 0, thmin = 0, thmax = 0, qlimit = 0, pkttime = 0, flags = 0;
    struct redparams rio[3] = {};
    int maxpmark = 0, holdtime = 0;
    int hash = 0, nqueues = 0;
    std::vector<std::pair<int, int>> wfq_weights;
    std::vector<ClassConf> classes;
    std::vector<FilterConf> filters;
    bool conditioner = false;
    std::vector<ElementConf> elements;
    std::vector<FilterConf> cfilters;
};

struct Config {
    std::vector<IfConf> ifs;
};

// Reads a configuration; false with a message ("FILE:LINE: ...") in *err.
bool parse_config(const std::string &text, const std::string &file, Config *out, std::string *err);

// Values of the file's words (exported for the tool's own checks).
bool parse_rate(const std::string &w, uint64_t *bits);
bool parse_dscp(const std::string &w, uint8_t *ds);

}  // namespace altqctl
