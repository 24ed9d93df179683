// capture: reads what passes one of the manager's interfaces through a capture device and
// writes it to a pcap file (or prints a line per packet).
//
//   capture -i NAME [-w FILE] [-c COUNT] [-s SNAPLEN] [-B BUFSIZE] [-t MS] [-d SECONDS]
//           [-F PROGRAM] [-p] [-Q in|inout] [-P PREFIX]
//
//   -i NAME     the interface (ltap0, lo0, vlan0 ...)
//   -w FILE     write a pcap file (link type from the device); without it one line a packet
//   -c COUNT    stop after COUNT packets
//   -s SNAPLEN  keep at most SNAPLEN bytes of each packet (a "ret #SNAPLEN" filter)
//   -B BUFSIZE  the device's buffer size (clamped by the manager; 32768 by default)
//   -t MS       the read time-out (default 200)
//   -d SECONDS  stop after that long
//   -F PROGRAM  a filter program as the numeric instruction list that `tcpdump -dd` prints
//   -p          do not put the interface into promiscuous mode
//   -Q in       only what the interface receives (inout, the default: also what it sends)
//   -P PREFIX   the manager's path prefix
//
// On its end (COUNT reached, the time up, SIGINT or SIGTERM) it prints to standard error
// "N packets captured", "N packets received by filter" and "N packets dropped by kernel"
// from the device's statistics. The device needs the manager's superuser.
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "plat/byteorder.h"
#include "plat/clib.h"
#include "sys/netif/bpf_wire.h"

namespace {

std::atomic<bool> stop_asked{false};

void on_signal(int) { stop_asked = true; }

struct options {
    std::string ifname, file, program, prefix;
    long count = -1;
    uint32_t snaplen = 262144;
    uint32_t bufsize = 0;
    int timeout_ms = 200;
    long duration_s = -1;
    bool promisc = true;
    bool in_only = false;
};

int usage()
{
    std::fprintf(stderr, "usage: capture -i NAME [-w FILE] [-c COUNT] [-s SNAPLEN] [-B BUFSIZE] [-t MS] [-d SECONDS]\n"
                         "               [-F PROGRAM] [-p] [-Q in|inout] [-P PREFIX]\n");
    return 2;
}

int fail(const char *what)
{
    std::fprintf(stderr, "capture: %s: %s\n", what, std::strerror(errno));
    return 1;
}

// A whole number as C writes it (decimal, 0x hexadecimal, 0 octal), at most max.
bool parse_number(const std::string &text, unsigned long long max, unsigned long long *out)
{
    if (text.empty() || text[0] == '-' || text[0] == '+' || text[0] == ' ')
        return false;
    errno = 0;
    char *end = nullptr;
    unsigned long long v = std::strtoull(text.c_str(), &end, 0);
    if (errno != 0 || *end != '\0' || v > max)
        return false;
    *out = v;
    return true;
}

// "{ 0x28, 0, 0, 0x0000000c }," lines (tcpdump -dd), or four numbers a line. A word that is
// not a number of its field's size, or a last instruction cut short, is an error (said in
// *error).
bool read_program(const std::string &path, std::vector<struct bpf_insn> *out, std::string *error)
{
    std::ifstream in(path);
    if (!in) {
        *error = std::strerror(errno);
        return false;
    }
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (char &c : text)
        if (c == '{' || c == '}' || c == ',')
            c = ' ';
    std::istringstream words(text);
    std::vector<std::string> w;
    for (std::string word; words >> word;)
        w.push_back(word);
    if (w.empty() || w.size() % 4 != 0) {
        *error = w.empty() ? "no instructions" : "the last instruction is cut short";
        return false;
    }
    for (size_t i = 0; i < w.size(); i += 4) {
        unsigned long long code, jt, jf, k;
        if (!parse_number(w[i], 0xffff, &code) || !parse_number(w[i + 1], 0xff, &jt) ||
            !parse_number(w[i + 2], 0xff, &jf) || !parse_number(w[i + 3], 0xffffffffull, &k)) {
            *error = "instruction " + std::to_string(i / 4) + " is not four numbers (code, jt, jf, k)";
            return false;
        }
        out->push_back({static_cast<uint16_t>(code), static_cast<uint8_t>(jt), static_cast<uint8_t>(jf),
                        static_cast<uint32_t>(k)});
    }
    return true;
}

// The capture's filter: the program given, or "take the first SNAPLEN bytes". A given program's
// own accept values are lowered to SNAPLEN. Empty, with *error said, when the program is bad.
std::vector<struct bpf_insn> filter_of(const options &o, std::string *error)
{
    std::vector<struct bpf_insn> prog;
    if (!o.program.empty()) {
        if (!read_program(o.program, &prog, error))
            return {};
        for (struct bpf_insn &i : prog)
            if (i.code == (BPF_RET | BPF_K) && i.k > o.snaplen)
                i.k = o.snaplen;
        return prog;
    }
    prog.push_back(BPF_STMT(BPF_RET | BPF_K, o.snaplen));
    return prog;
}

// The pcap file: the global header, then a record header and the bytes of each packet.
class pcap_writer {
public:
    bool open(const std::string &path, uint32_t dlt, uint32_t snaplen)
    {
        f_ = path == "-" ? stdout : std::fopen(path.c_str(), "wb");
        if (f_ == nullptr)
            return false;
        uint8_t h[24];
        put_le32(h, 0, 0xa1b2c3d4u);
        put_le16(h, 4, 2);
        put_le16(h, 6, 4);
        put_le32(h, 8, 0);
        put_le32(h, 12, 0);
        put_le32(h, 16, snaplen);
        put_le32(h, 20, dlt);
        return std::fwrite(h, sizeof h, 1, f_) == 1;
    }
    bool write(const struct bpf_hdr &bh, const uint8_t *data)
    {
        uint8_t r[16];
        put_le32(r, 0, bh.bh_tstamp_sec);
        put_le32(r, 4, bh.bh_tstamp_usec);
        put_le32(r, 8, bh.bh_caplen);
        put_le32(r, 12, bh.bh_datalen);
        return std::fwrite(r, sizeof r, 1, f_) == 1 && std::fwrite(data, 1, bh.bh_caplen, f_) == bh.bh_caplen &&
               std::fflush(f_) == 0;
    }
    void close()
    {
        if (f_ != nullptr && f_ != stdout)
            std::fclose(f_);
        f_ = nullptr;
    }

private:
    FILE *f_ = nullptr;
};

void print_line(const struct bpf_hdr &bh, const uint8_t *p, uint32_t dlt)
{
    std::printf("%u.%06u len %u cap %u", bh.bh_tstamp_sec, bh.bh_tstamp_usec, bh.bh_datalen, bh.bh_caplen);
    if (dlt == DLT_EN10MB && bh.bh_caplen >= 14) {
        std::printf(" %02x:%02x:%02x:%02x:%02x:%02x > %02x:%02x:%02x:%02x:%02x:%02x type 0x%04x", p[6], p[7], p[8],
                    p[9], p[10], p[11], p[0], p[1], p[2], p[3], p[4], p[5], get_be16(p, 12));
    } else if (dlt == DLT_NULL && bh.bh_caplen >= 4) {
        std::printf(" family %u", get_le32(p, 0));
    }
    std::printf("\n");
    std::fflush(stdout);
}

int configure(int fd, const options &o, std::vector<struct bpf_insn> &prog, uint32_t *dlt)
{
    if (o.bufsize != 0) {
        uint32_t size = o.bufsize;
        if (clib_ioctl(fd, BIOCSBLEN, &size) < 0)
            return fail("BIOCSBLEN");
    }
    struct bpf_program bp = {static_cast<uint32_t>(prog.size()), 0};
    struct clib_embed e = {offsetof(struct bpf_program, bf_insns), prog.data(), prog.size() * sizeof prog[0]};
    if (clib_ioctl_embedded(fd, BIOCSETF, &bp, sizeof bp, &e, 1) < 0)
        return fail("BIOCSETF");
    uint32_t seesent = o.in_only ? 0 : 1;
    if (clib_ioctl(fd, BIOCSSEESENT, &seesent) < 0)
        return fail("BIOCSSEESENT");
    struct bpf_timeval tv = {o.timeout_ms / 1000, (o.timeout_ms % 1000) * 1000};
    if (clib_ioctl(fd, BIOCSRTIMEOUT, &tv) < 0)
        return fail("BIOCSRTIMEOUT");
    // Bound last, with its filter in place: nothing is captured unfiltered, and no capture is
    // lost to a filter's reset.
    uint8_t ifr[144] = {};
    std::strncpy(reinterpret_cast<char *>(ifr), o.ifname.c_str(), 15);
    if (clib_ioctl(fd, BIOCSETIF, ifr) < 0)
        return fail(o.ifname.c_str());
    if (o.promisc && clib_ioctl(fd, BIOCPROMISC, nullptr) < 0)
        return fail("BIOCPROMISC");
    if (clib_ioctl(fd, BIOCGDLT, dlt) < 0)
        return fail("BIOCGDLT");
    return 0;
}

long elapsed_s(const struct timespec &start)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec - start.tv_sec;
}

int run(const options &o)
{
    std::string error;
    std::vector<struct bpf_insn> prog = filter_of(o, &error);
    if (prog.empty()) {
        std::fprintf(stderr, "capture: %s: %s\n", o.program.c_str(), error.c_str());
        return 1;
    }
    std::string path = o.prefix + "/dev/bpf";
    int fd = clib_open(path.c_str(), PLAT_O_RDWR);
    if (fd < 0)
        return fail(path.c_str());
    uint32_t dlt = 0;
    if (int r = configure(fd, o, prog, &dlt)) {
        clib_close(fd);
        return r;
    }
    uint32_t bufsize = 0;
    if (clib_ioctl(fd, BIOCGBLEN, &bufsize) < 0)
        return fail("BIOCGBLEN");
    pcap_writer out;
    if (!o.file.empty() && !out.open(o.file, dlt, o.snaplen))
        return fail(o.file.c_str());
    std::vector<uint8_t> buf(bufsize);
    long taken = 0;
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    int status = 0;
    while (!stop_asked && (o.count < 0 || taken < o.count) && (o.duration_s < 0 || elapsed_s(start) < o.duration_s)) {
        ssize_t n = clib_read(fd, buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            status = fail("read");
            break;
        }
        // Records start on 4-byte boundaries; each says how long its header and its data are.
        for (size_t off = 0; off + SIZEOF_BPF_HDR <= static_cast<size_t>(n);) {
            struct bpf_hdr bh;
            std::memcpy(&bh, buf.data() + off, sizeof bh);
            if (bh.bh_hdrlen < SIZEOF_BPF_HDR || off + bh.bh_hdrlen + bh.bh_caplen > static_cast<size_t>(n)) {
                std::fprintf(stderr, "capture: a record at %zu runs past the %zd bytes read\n", off, n);
                status = 1;
                break;
            }
            const uint8_t *data = buf.data() + off + bh.bh_hdrlen;
            if (!o.file.empty()) {
                if (!out.write(bh, data)) {
                    status = fail(o.file.c_str());
                    break;
                }
            } else {
                print_line(bh, data, dlt);
            }
            off += BPF_WORDALIGN(bh.bh_hdrlen + bh.bh_caplen);
            if (++taken == o.count)
                break;
        }
        if (status != 0)
            break;
    }
    struct bpf_stat_ext st = {};
    if (clib_ioctl(fd, BIOCGSTATS, &st) == 0)
        std::fprintf(stderr, "%ld packets captured\n%llu packets received by filter\n%llu packets dropped by kernel\n",
                     taken, static_cast<unsigned long long>(st.bs_recv), static_cast<unsigned long long>(st.bs_drop));
    out.close();
    clib_close(fd);
    return status;
}

}  // namespace

int main(int argc, char **argv)
{
    options o;
    int c;
    unsigned long long v = 0;
    // A numeric option's value, wholly a number of its range, or the usage.
    auto number = [&](char opt, unsigned long long min, unsigned long long max) {
        if (parse_number(optarg, max, &v) && v >= min)
            return true;
        std::fprintf(stderr, "capture: -%c: not a number from %llu to %llu: %s\n", opt, min, max, optarg);
        return false;
    };
    while ((c = getopt(argc, argv, "i:w:c:s:B:t:d:F:pQ:P:")) != -1) {
        switch (c) {
        case 'i':
            o.ifname = optarg;
            break;
        case 'w':
            o.file = optarg;
            break;
        case 'c':
            if (!number('c', 0, LONG_MAX))
                return usage();
            o.count = static_cast<long>(v);
            break;
        case 's':
            if (!number('s', 1, UINT32_MAX))
                return usage();
            o.snaplen = static_cast<uint32_t>(v);
            break;
        case 'B':
            if (!number('B', 1, UINT32_MAX))
                return usage();
            o.bufsize = static_cast<uint32_t>(v);
            break;
        case 't':
            if (!number('t', 0, INT_MAX))
                return usage();
            o.timeout_ms = static_cast<int>(v);
            break;
        case 'd':
            if (!number('d', 0, LONG_MAX))
                return usage();
            o.duration_s = static_cast<long>(v);
            break;
        case 'F':
            o.program = optarg;
            break;
        case 'p':
            o.promisc = false;
            break;
        case 'Q':
            if (std::strcmp(optarg, "in") == 0)
                o.in_only = true;
            else if (std::strcmp(optarg, "inout") != 0)
                return usage();
            break;
        case 'P':
            o.prefix = optarg;
            break;
        default:
            return usage();
        }
    }
    if (o.ifname.empty() || optind != argc)
        return usage();
    struct sigaction sa = {};
    sa.sa_handler = on_signal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    return run(o);
}
