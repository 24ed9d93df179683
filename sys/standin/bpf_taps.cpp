// Weak stand-ins until BPF lands (owner: the BPF task): interfaces have no taps.
struct ifnet;

extern "C" {
__attribute__((weak)) void bpfattach(struct ifnet *, int, int) {}
__attribute__((weak)) void bpfdetach(struct ifnet *) {}
__attribute__((weak)) void bpf_callout(int, void *, ...) {}
}
