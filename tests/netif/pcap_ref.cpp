/*
 * Wraps four libpcap jobs: compiling an expression, running a program on a frame, reading a
 * capture and listing a program. Programs are kept as byte arrays and copied to or from libpcap's
 * instruction records at each call. Handles and compiled code are released before returning, so
 * callers hold only their own copies.
 */
#include "pcap_ref.h"

#include <pcap/pcap.h>

#include <cstring>
#include <sstream>

namespace pcap_ref {

namespace {

// The result points into *store, which must outlive it and must not be resized meanwhile.
struct bpf_program to_program(const Program &prog, std::vector<struct bpf_insn> *store)
{
    store->resize(prog.size());
    for (size_t i = 0; i < prog.size(); i++)
        std::memcpy(&(*store)[i], prog[i].data(), sizeof(struct bpf_insn));
    struct bpf_program p;
    p.bf_len = static_cast<u_int>(store->size());
    p.bf_insns = store->data();
    return p;
}

}  // namespace

static_assert(sizeof(struct bpf_insn) == 8, "libpcap's instructions are 8 bytes too");

bool compile(const std::string &expr, int dlt, int snaplen, bool optimize, uint32_t netmask, Program *out,
             std::string *error)
{
    pcap_t *p = pcap_open_dead(dlt, snaplen);
    if (p == nullptr) {
        *error = "pcap_open_dead failed";
        return false;
    }
    struct bpf_program prog;
    bool ok = pcap_compile(p, &prog, expr.c_str(), optimize ? 1 : 0, netmask) == 0;
    if (!ok) {
        *error = pcap_geterr(p);
    } else {
        out->resize(prog.bf_len);
        for (u_int i = 0; i < prog.bf_len; i++)
            std::memcpy((*out)[i].data(), &prog.bf_insns[i], 8);
        pcap_freecode(&prog);
    }
    pcap_close(p);
    return ok;
}

uint32_t offline_filter(const Program &prog, const Frame &f)
{
    std::vector<struct bpf_insn> store;
    struct bpf_program p = to_program(prog, &store);
    struct pcap_pkthdr h;
    std::memset(&h, 0, sizeof h);
    // A truncated frame has caplen below len; the filter may load only captured bytes, while its
    // length instruction sees the wire length.
    h.caplen = static_cast<bpf_u_int32>(f.bytes.size());
    h.len = f.wirelen;
    return static_cast<uint32_t>(pcap_offline_filter(&p, &h, f.bytes.data()));
}

bool read_file(const std::string &path, std::vector<Frame> *out, int *dlt)
{
    char err[PCAP_ERRBUF_SIZE];
    pcap_t *p = pcap_open_offline(path.c_str(), err);
    if (p == nullptr)
        return false;
    *dlt = pcap_datalink(p);
    struct pcap_pkthdr *h;
    const u_char *data;
    int n = 0;
    while (pcap_next_ex(p, &h, &data) == 1) {
        Frame f;
        // libpcap reuses its packet buffer on the next read, hence the copy.
        f.bytes.assign(data, data + h->caplen);
        f.wirelen = h->len;
        // Without a slash, npos + 1 wraps to 0 and the whole path is kept.
        f.origin = path.substr(path.find_last_of('/') + 1) + " #" + std::to_string(n++);
        out->push_back(std::move(f));
    }
    pcap_close(p);
    return true;
}

std::string dump(const Program &prog)
{
    std::vector<struct bpf_insn> store;
    struct bpf_program p = to_program(prog, &store);
    std::ostringstream os;
    for (u_int i = 0; i < p.bf_len; i++) {
        // bpf_image returns a static buffer, so each line is written out before the next call.
        char *line = bpf_image(&p.bf_insns[i], static_cast<int>(i));
        os << "  " << line << "\n";
    }
    return os.str();
}

}  // namespace pcap_ref
