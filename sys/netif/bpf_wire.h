/*
 * The records that capture clients and the stack exchange: filter instructions and programs,
 * the capture record at the head of every captured packet in a read buffer, the statistics,
 * version, read time-out and link-type list arguments of the descriptor ioctls, and the peer
 * record of net.bpf.peers. Host byte order throughout (little-endian on this platform). Also
 * the classic instruction set's opcode fields.
 *
 * No stack types: the machine and the devices are elsewhere; this header alone can be tested on
 * byte fixtures and included by C programs (tools/capture).
 */
#ifndef SYS_NETIF_BPF_WIRE_H
#define SYS_NETIF_BPF_WIRE_H

#include <assert.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Instructions -------------------------------------------------------------------------- */

/* One instruction: 8 bytes in host order. */
struct bpf_insn {
    uint16_t code;
    uint8_t  jt;
    uint8_t  jf;
    uint32_t k;
};
static_assert(sizeof(struct bpf_insn) == 8, "an instruction is 8 bytes");
static_assert(offsetof(struct bpf_insn, jt) == 2 && offsetof(struct bpf_insn, k) == 4, "instruction layout");

#define BPF_MAXINSNS 512   /* the longest program a descriptor takes */
#define BPF_MEMWORDS 16    /* scratch words */

/* Instruction classes (code & 0x07). */
#define BPF_CLASS(c) ((c) & 0x07)
#define BPF_LD   0x00
#define BPF_LDX  0x01
#define BPF_ST   0x02
#define BPF_STX  0x03
#define BPF_ALU  0x04
#define BPF_JMP  0x05
#define BPF_RET  0x06
#define BPF_MISC 0x07

/* Load sizes (code & 0x18). */
#define BPF_SIZE(c) ((c) & 0x18)
#define BPF_W 0x00
#define BPF_H 0x08
#define BPF_B 0x10

/* Load modes (code & 0xe0). */
#define BPF_MODE(c) ((c) & 0xe0)
#define BPF_IMM 0x00
#define BPF_ABS 0x20
#define BPF_IND 0x40
#define BPF_MEM 0x60
#define BPF_LEN 0x80
#define BPF_MSH 0xa0

/* Arithmetic and jump operations (code & 0xf0). */
#define BPF_OP(c) ((c) & 0xf0)
#define BPF_ADD 0x00
#define BPF_SUB 0x10
#define BPF_MUL 0x20
#define BPF_DIV 0x30
#define BPF_OR  0x40
#define BPF_AND 0x50
#define BPF_LSH 0x60
#define BPF_RSH 0x70
#define BPF_NEG 0x80
#define BPF_JA   0x00
#define BPF_JEQ  0x10
#define BPF_JGT  0x20
#define BPF_JGE  0x30
#define BPF_JSET 0x40

/* Operand source (code & 0x08): the constant or X. */
#define BPF_SRC(c) ((c) & 0x08)
#define BPF_K 0x00
#define BPF_X 0x08

/* Return value (code & 0x18): the constant, X or A. */
#define BPF_RVAL(c) ((c) & 0x18)
#define BPF_A 0x10

/* Register transfers (code & 0xf8 of the misc class). */
#define BPF_MISCOP(c) ((c) & 0xf8)
#define BPF_TAX 0x00
#define BPF_TXA 0x80

#define BPF_STMT(code, k) {(uint16_t)(code), 0, 0, (uint32_t)(k)}
#define BPF_JUMP(code, k, jt, jf) {(uint16_t)(code), (uint8_t)(jt), (uint8_t)(jf), (uint32_t)(k)}

/*
 * The set-filter argument (8 bytes): the instruction count, then the client's pointer field for
 * the instructions, which travel as embedded data behind the record.
 */
struct bpf_program {
    uint32_t bf_len;
    uint32_t bf_insns;
};
static_assert(sizeof(struct bpf_program) == 8, "the program record is 8 bytes");

/* ---- The capture record -------------------------------------------------------------------- */

/*
 * At the start of each record of a read buffer, on a 4-byte boundary: the time stamp, the bytes
 * captured, the packet's length on the wire, and the header length, after which (padding
 * between) the captured bytes begin with the link header.
 */
#define BPF_HDR_TSTAMP_SEC_OFF  0
#define BPF_HDR_TSTAMP_USEC_OFF 4
#define BPF_HDR_CAPLEN_OFF      8
#define BPF_HDR_DATALEN_OFF     12
#define BPF_HDR_HDRLEN_OFF      16
#define SIZEOF_BPF_HDR          18   /* the fields, without padding */
#define BPF_ALIGNMENT           4    /* records start on multiples of this */
#define BPF_WORDALIGN(x) (((x) + (BPF_ALIGNMENT - 1)) & ~(uint32_t)(BPF_ALIGNMENT - 1))

struct bpf_hdr {
    uint32_t bh_tstamp_sec;
    uint32_t bh_tstamp_usec;
    uint32_t bh_caplen;
    uint32_t bh_datalen;
    uint16_t bh_hdrlen;
} __attribute__((packed));
static_assert(sizeof(struct bpf_hdr) == SIZEOF_BPF_HDR, "the capture record's fields are 18 bytes");
static_assert(offsetof(struct bpf_hdr, bh_caplen) == BPF_HDR_CAPLEN_OFF, "caplen at 8");
static_assert(offsetof(struct bpf_hdr, bh_datalen) == BPF_HDR_DATALEN_OFF, "datalen at 12");
static_assert(offsetof(struct bpf_hdr, bh_hdrlen) == BPF_HDR_HDRLEN_OFF, "hdrlen at 16");

/*
 * The capture header length of a tap whose link header is `linkhdr` bytes long: the capture
 * record plus the link header end on a 4-byte boundary, so that the network header behind them
 * is aligned (18 for Ethernet, 20 for a 4-byte family word).
 */
static inline uint32_t bpf_hdrlen_for(uint32_t linkhdr)
{
    return BPF_WORDALIGN(linkhdr + SIZEOF_BPF_HDR) - linkhdr;
}

/* ---- Ioctl arguments ----------------------------------------------------------------------- */

/* Short statistics: received and dropped. */
struct bpf_stat {
    uint32_t bs_recv;
    uint32_t bs_drop;
};
static_assert(sizeof(struct bpf_stat) == 8, "short statistics are 8 bytes");

/* Long statistics: the first 24 bytes of a 128-byte record. */
#define BPF_STAT_EXT_LEN 128
struct bpf_stat_ext {
    uint64_t bs_recv;
    uint64_t bs_drop;
    uint64_t bs_capt;
    uint64_t bs_padding[13];
};
static_assert(sizeof(struct bpf_stat_ext) == BPF_STAT_EXT_LEN, "long statistics are 128 bytes");

/* The version the devices speak. */
#define BPF_MAJOR_VERSION 1
#define BPF_MINOR_VERSION 1
struct bpf_version {
    uint16_t bv_major;
    uint16_t bv_minor;
};
static_assert(sizeof(struct bpf_version) == 4, "the version is 4 bytes");

/* The read time-out: seconds and microseconds, 32 bits each. */
struct bpf_timeval {
    int32_t tv_sec;
    int32_t tv_usec;
};
static_assert(sizeof(struct bpf_timeval) == 8, "the time-out is 8 bytes");

/* The link-type list argument: the list's length, then the pointer field of the list (u32 each). */
struct bpf_dltlist {
    uint32_t bfl_len;
    uint32_t bfl_list;
};
static_assert(sizeof(struct bpf_dltlist) == 8, "the link-type list record is 8 bytes");

/* The global statistics (net.bpf.stats): examined, dropped, captured in the first 24 bytes. */
#define BPF_GSTATS_LEN 128

/* ---- The peer record of net.bpf.peers (72 bytes) ------------------------------------------- */

#define BPF_PEER_BUFSIZE_OFF 0
#define BPF_PEER_PROMISC_OFF 4
#define BPF_PEER_STATE_OFF   5
#define BPF_PEER_IMMED_OFF   6
#define BPF_PEER_HDRCMPLT_OFF 8
#define BPF_PEER_SEESENT_OFF 12
#define BPF_PEER_PID_OFF     16
#define BPF_PEER_RCOUNT_OFF  24
#define BPF_PEER_DCOUNT_OFF  32
#define BPF_PEER_CCOUNT_OFF  40
#define BPF_PEER_IFNAME_OFF  48
#define BPF_PEER_ND_OFF      64
#define BPF_PEER_LEN         72

struct bpf_d_ext {
    int32_t  bde_bufsize;
    uint8_t  bde_promisc;
    uint8_t  bde_state;
    uint8_t  bde_immediate;
    uint8_t  bde__pad1;
    int32_t  bde_hdrcmplt;
    int32_t  bde_seesent;
    int32_t  bde_pid;
    int32_t  bde__pad2;
    uint64_t bde_rcount;
    uint64_t bde_dcount;
    uint64_t bde_ccount;
    char     bde_ifname[16];
    uint32_t bde_nd;
    uint32_t bde__pad3;
};
static_assert(sizeof(struct bpf_d_ext) == BPF_PEER_LEN, "the peer record is 72 bytes");
static_assert(offsetof(struct bpf_d_ext, bde_promisc) == BPF_PEER_PROMISC_OFF, "promiscuous at 4");
static_assert(offsetof(struct bpf_d_ext, bde_hdrcmplt) == BPF_PEER_HDRCMPLT_OFF, "header complete at 8");
static_assert(offsetof(struct bpf_d_ext, bde_pid) == BPF_PEER_PID_OFF, "pid at 16");
static_assert(offsetof(struct bpf_d_ext, bde_rcount) == BPF_PEER_RCOUNT_OFF, "counts from 24");
static_assert(offsetof(struct bpf_d_ext, bde_ifname) == BPF_PEER_IFNAME_OFF, "name at 48");
static_assert(offsetof(struct bpf_d_ext, bde_nd) == BPF_PEER_ND_OFF, "node descriptor at 64");

/* ---- Data-link types ------------------------------------------------------------------------ */

#define DLT_NULL       0     /* a 4-byte address family in host order */
#define DLT_EN10MB     1     /* Ethernet */
#define DLT_SLIP       8
#define DLT_PPP        9
#define DLT_IEEE802_11 105

/* ---- Ioctl commands of the BPF devices ----------------------------------------------------- */

#define BIOCGBLEN       0x40044266u
#define BIOCSBLEN       0xc0044266u
#define BIOCSETF        0x80084267u
#define BIOCFLUSH       0x00004268u
#define BIOCPROMISC     0x00004269u
#define BIOCGDLT        0x4004426au
#define BIOCGETIF_OLD   0x4020426bu   /* the 32-byte interface request */
#define BIOCGETIF       0x4090426bu   /* the 144-byte interface request */
#define BIOCSETIF_OLD   0x8020426cu
#define BIOCSETIF       0x8090426cu
#define BIOCSRTIMEOUT   0x8008426du
#define BIOCGRTIMEOUT   0x4008426eu
#define BIOCGSTATSOLD   0x4008426fu
#define BIOCGSTATS      0x4080426fu
#define BIOCIMMEDIATE   0x80044270u
#define BIOCVERSION     0x40044271u
#define BIOCGHDRCMPLT   0x40044274u
#define BIOCSHDRCMPLT   0x80044275u
#define BIOCSDLT        0x80044276u
#define BIOCGDLTLIST    0xc0084277u
#define BIOCGSEESENT    0x40044278u
#define BIOCSSEESENT    0x80044279u

#ifdef __cplusplus
}
#endif

#endif
