/* The capture records' header stays valid C (tools and C modules include it). */
#include "sys/netif/bpf_wire.h"

uint32_t bpf_wire_c_hdrlen(uint32_t linkhdr);

uint32_t bpf_wire_c_hdrlen(uint32_t linkhdr)
{
    struct bpf_insn prog[] = {BPF_STMT(BPF_RET | BPF_K, 0)};
    return bpf_hdrlen_for(linkhdr) + prog[0].k;
}
