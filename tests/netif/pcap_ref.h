// libpcap as the reference of the filter-machine tests, behind names of its own: its header
// defines the instruction record and opcode macros that the stack's wire header defines too, so
// only pcap_ref.cpp includes it. Programs cross as raw 8-byte instructions.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace pcap_ref {

using Insn = std::array<uint8_t, 8>;   // code (u16), jt, jf, k (u32), host order
using Program = std::vector<Insn>;

struct Frame {
    std::vector<uint8_t> bytes;   // what was captured (caplen bytes)
    uint32_t wirelen = 0;
    std::string origin;           // file and index, for messages
};

// libpcap's compiler for a link type and snap length; false with the reason in *error.
bool compile(const std::string &expr, int dlt, int snaplen, bool optimize, uint32_t netmask, Program *out,
             std::string *error);
// libpcap's own filter machine on a captured frame: the snapshot length, 0 to reject.
uint32_t offline_filter(const Program &prog, const Frame &f);
// The frames of a capture file (libpcap reads it); false when it cannot be opened.
bool read_file(const std::string &path, std::vector<Frame> *out, int *dlt);
// A readable listing of a program (libpcap's own text).
std::string dump(const Program &prog);

}  // namespace pcap_ref
