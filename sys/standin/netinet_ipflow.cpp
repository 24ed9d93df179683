// Stand-in until the fast-forward flow cache lands (owner: the fast-forward task): it never
// takes a packet, so every IPv4 packet goes through the input queue.
struct mbuf;

extern "C" __attribute__((weak)) int ipflow_fastforward(struct mbuf *) { return 0; }
