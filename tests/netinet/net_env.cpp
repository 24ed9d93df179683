/*
 * Brings the stack up for the first test that asks and leaves it up for the rest of the process,
 * and turns an Ip4 description into the bytes of a packet, header checksum included.
 */
#include "net_env.h"

#include "plat/byteorder.h"
#include "sys/mem/pool.h"
#include "sys/netinet/in_cksum.h"
#include "sys/netinet/ip_var.h"
#include "sys/netinet/ip_wire.h"
#include "sys/netinet6/in6_proto.h"
#include "sys/socket/domain.h"

namespace nettest {

void start_inet_once()
{
    static bool started = false;
    if (started)
        return;
    started = true;
    memtest::ThreadRecord rec(true);
    memtest::ensure_mbinit();
    pool_subsystem_init();
    domain_attach(&inetdomain);
    // What no tunnel takes of IPv6 goes to raw IPv6 input, over its table.
    rip6_init();
}

Bytes Ip4::build() const
{
    Bytes opts = options;
    // The header length field counts 32-bit words, so the options are filled up first: 5 bytes of
    // them become 8, which makes hlen 28.
    while (opts.size() % 4 != 0)
        opts.push_back(IPOPT_EOL);
    size_t hlen = IP_HDR_LEN + opts.size();
    Bytes h(hlen, 0);
    iph_set_vhl(h.data(), static_cast<unsigned>(hlen));
    iph_set_tos(h.data(), tos);
    iph_set_len(h.data(), len != 0 ? len : static_cast<uint16_t>(hlen + payload.size()));
    iph_set_id(h.data(), id);
    iph_set_off(h.data(), off);
    iph_set_ttl(h.data(), ttl);
    iph_set_p(h.data(), p);
    put_be32(h.data(), IPH_SRC, src);
    put_be32(h.data(), IPH_DST, dst);
    std::copy(opts.begin(), opts.end(), h.begin() + IP_HDR_LEN);
    // Summed while the checksum field is still zero, as h starts zeroed.
    uint16_t sum = in_cksum_buf(h.data(), hlen);
    if (bad_sum)
        sum = static_cast<uint16_t>(sum ^ 0x0101);
    iph_set_sum_raw(h.data(), sum);
    h.insert(h.end(), payload.begin(), payload.end());
    return h;
}

}  // namespace nettest
