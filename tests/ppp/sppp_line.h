// A fake synchronous line under the synchronous PPP layer, in this process: a unit record as a
// driver module lays it out (the layer's record first, the interface inside it), whose start
// routine collects every frame the layer hands down, and whose received frames the test feeds
// to the layer's input. The thread that starts it holds the stack context; the stack's clock
// is frozen and stepped by hand one tick at a time, so the restart timers and the keepalive
// run exactly when their ticks come.
//
//   sppp_test::start();
//   auto *line = sppp_test::attach("sync", 0);   // PP_CISCO, PP_KEEPALIVE ... in pp_flags
//   line->feed(sppp_test::frame(PPP_LCP, sppp_test::packet(CP_CONF_REQ, 1, {})));
//   auto sent = line->take();
//   sppp_test::step_ticks(hz);
//   sppp_test::detach(line);
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "sys/ppp/if_sppp.h"

namespace sppp_test {

using Bytes = std::vector<uint8_t>;

struct sync_line {
    struct sppp sp;              // first: the interface's if_softc points at the record
    std::vector<Bytes> sent;     // frames the layer gave the line, oldest first
    std::vector<Bytes> history;  // all of them, never taken
    int tls_calls = 0, tlf_calls = 0;
    std::vector<int> phases;    // every phase change the layer reported
    std::FILE *pcap = nullptr;  // when set, every frame either way is written to it

    struct ifnet *ifp() { return &sp.pp_if; }
    // One received frame to the layer's input (with its PPP or Cisco header).
    void feed(const Bytes &frame);
    // The frames sent so far, removed.
    std::vector<Bytes> take();
};

// Once per process: the stack with the calling thread holding its context, IPv4 and the
// routing domain, the callout wheel, the synchronous layer; the clock frozen.
void start();
// A line with its interface attached, up and running, the layer's mode flags set.
sync_line *attach(const char *name, uint32_t pp_flags);
void detach(sync_line *line);
// A point-to-point IPv4 address pair on the line's interface (host order); 0 or an errno.
int set_address(sync_line *line, uint32_t local, uint32_t remote);
// A link-local IPv6 address on the line's interface; its interface identifier (ours) in
// `ifid`. 0 or -1.
int add_link_local(sync_line *line, Bytes *ifid);
// The interface's first IPv4 address pair (host order).
void addresses(sync_line *line, uint32_t *local, uint32_t *remote);

// The lower layer's carrier came or went.
void carrier(sync_line *line, bool up);
// The link brought up as far as LCP: carrier, our request acknowledged, the peer's request
// (its options) taken. The LCP packets the layer sent meanwhile are returned.
std::vector<Bytes> open_lcp(sync_line *line, const Bytes &peer_options = {});
// The last request of `proto` the layer sent acknowledged by the peer, options as they were.
void ack_last_request(sync_line *line, const std::vector<Bytes> &sent, uint16_t proto);
void ack_request(sync_line *line, uint16_t proto);
// IPCP brought up: our request acknowledged, the peer's (offering `peer_addr`) taken.
std::vector<Bytes> open_ipcp(sync_line *line, uint32_t peer_addr);

// The clock moves on tick by tick, each tick's callouts run.
void step_ticks(uint32_t ticks);
void step_seconds(uint32_t seconds);

// A control packet (code, identifier, length, data) and a PPP frame (address, control,
// protocol, payload).
Bytes packet(uint8_t code, uint8_t id, const Bytes &data);
Bytes frame(uint16_t proto, const Bytes &payload);
// The protocol of a sent PPP frame and its payload after the header.
uint16_t frame_proto(const Bytes &f);
Bytes frame_payload(const Bytes &f);
// The frames of one protocol among those sent.
std::vector<Bytes> of_proto(const std::vector<Bytes> &frames, uint16_t proto);

// A capture file for the line's frames: link type 104 (Cisco HDLC) or 9 (PPP).
std::FILE *pcap_open(const std::string &path, uint32_t linktype);
void pcap_write(std::FILE *f, const Bytes &frame);

}  // namespace sppp_test
