// Weak stand-ins until IPsec lands (owner: the IPsec task): no IPv6 packet has been through
// IPsec input, no inbound policy refuses one, and output hands every packet on.
struct mbuf;
struct socket;

extern "C" {
__attribute__((weak)) int ip6_ipsec_input_done(struct mbuf *) { return 0; }
__attribute__((weak)) int ip6_ipsec_input_reject(struct mbuf *) { return 0; }
__attribute__((weak)) int ip6_ipsec_output(struct mbuf **, struct socket *, int, int *) { return 0; }
}
