/*
 * The records clients exchange with the queueing-discipline devices: command codes and the
 * layout of every request, fixed-width and little-endian, with their sizes and offsets
 * asserted. Pointer fields of requests hold the offset, from the start of the device-control
 * message, of the region the client placed behind the request (the embedded-pointer protocol
 * of device controls); they are never addresses. Plain C, for the tools and the tests too.
 */
#ifndef SYS_ALTQ_ALTQ_WIRE_H
#define SYS_ALTQ_ALTQ_WIRE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
/* Fixes the byte layout that the queueing devices and their clients share. A command word carries
   its record's length, so a struct, its size assertion and the length in its command macro have to
   change together. Records that name an interface put the name first, so a handler can look the
   interface up before it reads the rest. Command numbers repeat between disciplines, and some
   words are identical; which device was opened decides the meaning. */
#define ALTQ_WIRE_ASSERT(e, m) static_assert(e, m)
#else
/* C spells the keyword differently; the check and its message are the same. */
#define ALTQ_WIRE_ASSERT(e, m) _Static_assert(e, m)
#endif

/* The arguments are turned into text for the message, as in "struct altqreq is 20 bytes". */
#define ALTQ_WIRE_SIZE(t, n) ALTQ_WIRE_ASSERT(sizeof(t) == (n), #t " is " #n " bytes")
/* Pins single fields, which a size check alone would miss if two fields of equal size changed
   places. */
#define ALTQ_WIRE_AT(t, f, n) ALTQ_WIRE_ASSERT(offsetof(t, f) == (n), #t "." #f " is at " #n)

/* Command words: direction bits, the record's length from bit 16, the group, the number. */
#define ALTQ_DIR_IN    0x80000000u /* the record goes to the device */
#define ALTQ_DIR_OUT   0x40000000u /* the record comes back */
/* Fourteen bits, below the two direction bits, so a record can be at most 16383 bytes. In
   0xc0147100 the field is 0x14, which is 20. */
#define ALTQ_CMD_LEN(c) (((uint32_t)(c) >> 16) & 0x3fffu)
#define ALTQ_CMD_NUM(c) ((uint32_t)(c) & 0xffu)
/* In 0xc0147100 this is 0x71, the letter q. */
#define ALTQ_CMD_GROUP(c) (((uint32_t)(c) >> 8) & 0xffu)
/* The length is not masked, so one above 0x3fff would spill into the direction bits. IN, group Q,
   number 1 and length 16 combine as 0x80000000, 0x100000, 0x5100 and 1 to 0x80105101. */
#define ALTQ_CMD(dir, group, num, len) ((uint32_t)(dir) | ((uint32_t)(len) << 16) | ((uint32_t)(group) << 8) | (uint32_t)(num))
/* The disciplines use capital Q, 0x51, while the common device uses small q, 0x71, so their words
   cannot collide. */
#define ALTQ_IOW(n, len)  ALTQ_CMD(ALTQ_DIR_IN, 'Q', n, len)
#define ALTQ_IOWR(n, len) ALTQ_CMD(ALTQ_DIR_IN | ALTQ_DIR_OUT, 'Q', n, len)

/* Part of nearly all the layouts here; another value would shift the fields behind the name and
   trip the assertions. */
#define ALTQ_IFNAMSIZ 16

/* ---- The common device "altq" (group 'q') ---------------------------------------------------- */

struct altqreq { /* 20 */
    char ifname[ALTQ_IFNAMSIZ];
    uint32_t arg; /* the discipline type, out */
};
ALTQ_WIRE_SIZE(struct altqreq, 20);

/* Used for both setting and reading the regulator; only the direction bits and the number of the
   commands differ. */
struct tbrreq { /* 24 */
    char ifname[ALTQ_IFNAMSIZ];
    uint32_t rate;  /* bits a second; 0 removes */
    uint32_t depth; /* bytes */
};
ALTQ_WIRE_SIZE(struct tbrreq, 24);

#define ALTQGTYPE ALTQ_CMD(ALTQ_DIR_IN | ALTQ_DIR_OUT, 'q', 0, 20) /* 0xc0147100 */
#define ALTQTBRSET ALTQ_CMD(ALTQ_DIR_IN, 'q', 14, 24)             /* 0x8018710e */
/* Marked in-out because the name goes in and the rate and depth come back in the same record. */
#define ALTQTBRGET ALTQ_CMD(ALTQ_DIR_IN | ALTQ_DIR_OUT, 'q', 15, 24) /* 0xc018710f */

/* ---- Interface records shared by the disciplines ---------------------------------------------- */

struct altq_ifreq { /* 16: attach, detach, enable, disable, clear */
    char ifname[ALTQ_IFNAMSIZ];
};
ALTQ_WIRE_SIZE(struct altq_ifreq, 16);

struct altq_ifreq_arg { /* 20: the same with a word (HFSC attach, PRIQ's interface records) */
    char ifname[ALTQ_IFNAMSIZ];
    /* Moves whatever follows the name by four bytes, so the plain and extended records are not
       interchangeable. */
    uint32_t arg;
};
ALTQ_WIRE_SIZE(struct altq_ifreq_arg, 20);

/* The discipline command macros write these numbers as literals, so a change here has to be
   repeated there. Requests peculiar to one discipline start at 30. */
#define ALTQ_NUM_ATTACH  1
#define ALTQ_NUM_DETACH  2
#define ALTQ_NUM_ENABLE  3
#define ALTQ_NUM_DISABLE 4
#define ALTQ_NUM_CLEAR   5
#define ALTQ_NUM_CONFIG  6
#define ALTQ_NUM_ADDCLS  7
#define ALTQ_NUM_DELCLS  8
#define ALTQ_NUM_MODCLS  9
#define ALTQ_NUM_ADDFLT  10
#define ALTQ_NUM_DELFLT  11
/* Statistics share one number, but the length in the word differs with each discipline's reply. */
#define ALTQ_NUM_GETSTATS 12

/* ---- Flows and filters ----------------------------------------------------------------------- */

/* Flow families. */
#define ALTQ_FLOW_INET  2
/* A wire value, to be used as it is even where the host numbers its own IPv6 family differently. */
#define ALTQ_FLOW_INET6 24

/* A flow, 48 bytes; addresses, ports, SPI and flow label in network byte order. */
struct flowinfo {
    uint8_t fi_len; /* 48 */
    uint8_t fi_family;
    uint8_t fi_proto;
    uint8_t fi_tos; /* TOS or traffic class */
    /* Its meaning depends on fi_family: copy the whole record into flowinfo_in or flowinfo_in6 to
       read it. */
    uint8_t fi_rest[44];
};
ALTQ_WIRE_SIZE(struct flowinfo, 48);

/* The first four bytes match struct flowinfo, so the family can be checked before this view is
   chosen. */
struct flowinfo_in {
    uint8_t fi_len;
    uint8_t fi_family;
    uint8_t fi_proto;
    uint8_t fi_tos;
    uint32_t fi_dst;
    uint32_t fi_src;
    uint16_t fi_dport;
    uint16_t fi_sport;
    uint32_t fi_gpi; /* IPsec SPI */
    /* The fields end at byte 20; 28 more bring the record to the common 48. */
    uint8_t fi_pad[28];
};
ALTQ_WIRE_SIZE(struct flowinfo_in, 48);
ALTQ_WIRE_AT(struct flowinfo_in, fi_dst, 4);
ALTQ_WIRE_AT(struct flowinfo_in, fi_src, 8);
ALTQ_WIRE_AT(struct flowinfo_in, fi_dport, 12);
ALTQ_WIRE_AT(struct flowinfo_in, fi_sport, 14);
ALTQ_WIRE_AT(struct flowinfo_in, fi_gpi, 16);

/* Fills the 48 bytes without padding. Its ports lie at 8 and 10, not at 12 and 14 as in
   flowinfo_in, so the wrong view would read other fields as ports. */
struct flowinfo_in6 {
    uint8_t fi6_len;
    uint8_t fi6_family;
    uint8_t fi6_proto;
    uint8_t fi6_tclass;
    uint32_t fi6_flowlabel; /* low 20 bits, network order */
    uint16_t fi6_dport;
    uint16_t fi6_sport;
    uint32_t fi6_gpi;
    uint8_t fi6_dst[16];
    uint8_t fi6_src[16];
};
ALTQ_WIRE_SIZE(struct flowinfo_in6, 48);
ALTQ_WIRE_AT(struct flowinfo_in6, fi6_flowlabel, 4);
ALTQ_WIRE_AT(struct flowinfo_in6, fi6_dport, 8);
ALTQ_WIRE_AT(struct flowinfo_in6, fi6_gpi, 12);
ALTQ_WIRE_AT(struct flowinfo_in6, fi6_dst, 16);
ALTQ_WIRE_AT(struct flowinfo_in6, fi6_src, 32);

/* A filter, 88 bytes: a rule number, a flow, masks. Zero fields match anything. */
struct flow_filter {
    /* Four bytes long, which puts the flow at offset 4 and its family byte at 5. */
    int32_t ff_ruleno;
    struct flowinfo_in ff_flow;
    uint32_t ff_mask_dst;
    uint32_t ff_mask_src;
    uint8_t ff_mask_tos;
    /* The IPv4 masks end at byte 61; the padding brings the filter to the 88 bytes of the IPv6
       form. */
    uint8_t ff_pad[27];
};
ALTQ_WIRE_SIZE(struct flow_filter, 88);
ALTQ_WIRE_AT(struct flow_filter, ff_flow, 4);
ALTQ_WIRE_AT(struct flow_filter, ff_mask_dst, 52);
ALTQ_WIRE_AT(struct flow_filter, ff_mask_src, 56);
ALTQ_WIRE_AT(struct flow_filter, ff_mask_tos, 60);

/* Carries whole 16-byte address masks, so its mask offsets differ from flow_filter although the
   flow starts at 4 in both. */
struct flow_filter6 {
    int32_t ff_ruleno;
    struct flowinfo_in6 ff_flow6;
    uint8_t ff_mask_dst6[16];
    uint8_t ff_mask_src6[16];
    uint8_t ff_mask_tclass;
    uint8_t ff_pad6[3];
};
ALTQ_WIRE_SIZE(struct flow_filter6, 88);
ALTQ_WIRE_AT(struct flow_filter6, ff_mask_dst6, 52);
ALTQ_WIRE_AT(struct flow_filter6, ff_mask_src6, 68);
ALTQ_WIRE_AT(struct flow_filter6, ff_mask_tclass, 84);

/* Either filter; its flow's family byte (offset 5) says which. */
union altq_filter {
    struct flow_filter v4;
    struct flow_filter6 v6;
    /* Gives access to the record as raw bytes before the family has been looked at. */
    uint8_t bytes[88];
};
ALTQ_WIRE_SIZE(union altq_filter, 88);

/* Field bits of a filter. */
#define FIMB4_PROTO 0x0001
#define FIMB4_TOS   0x0002
#define FIMB4_DADDR 0x0004
#define FIMB4_SADDR 0x0008
#define FIMB4_DPORT 0x0010
#define FIMB4_SPORT 0x0020
#define FIMB4_GPI   0x0040
/* The seven IPv4 bits together: 0x01 through 0x40 add up to 0x7f. */
#define FIMB4_ALL   0x007f
/* The IPv6 bits are the IPv4 ones moved up by eight, so one word can hold a choice for both
   families. WFQ's FIMB4_DADDR with FIMB6_FLABEL is 0x8004. */
#define FIMB6_PROTO 0x0100
#define FIMB6_TCLASS 0x0200
#define FIMB6_DADDR 0x0400
#define FIMB6_SADDR 0x0800
#define FIMB6_DPORT 0x1000
#define FIMB6_SPORT 0x2000
#define FIMB6_GPI   0x4000
/* The one bit without an IPv4 counterpart, which is why FIMB6_ALL has eight bits and FIMB4_ALL
   seven. */
#define FIMB6_FLABEL 0x8000
#define FIMB6_ALL   0xff00
#define FIMB_ALL    0xffff

/* The shared add-filter record (CBQ, HFSC, the conditioner), and delete-filter. */
struct altq_add_filter { /* 112 */
    char ifname[ALTQ_IFNAMSIZ];
    uint32_t handle; /* the class (or element) */
    /* Starts at 20 without a gap, because nothing in the union needs more than 4-byte alignment. */
    union altq_filter filter;
    /* Keep this value: deleting the filter takes a handle, not the filter's contents. */
    uint32_t filter_handle; /* out */
};
ALTQ_WIRE_SIZE(struct altq_add_filter, 112);
ALTQ_WIRE_AT(struct altq_add_filter, filter, 20);
ALTQ_WIRE_AT(struct altq_add_filter, filter_handle, 108);

struct altq_handle_req { /* 20: delete class, delete filter, delete element */
    char ifname[ALTQ_IFNAMSIZ];
    /* What it names depends on the command, since classes, filters and elements are all deleted
       with this record. */
    uint32_t handle;
};
ALTQ_WIRE_SIZE(struct altq_handle_req, 20);

/* ---- RED statistics, embedded in the class statistics of CBQ, HFSC, PRIQ and in RIO's ------- */

struct redstats { /* 56 */
    /* An average of 5 is reported as 5 * 4096 = 20480. */
    int32_t q_avg; /* scaled by 2^12 */
    /* Written out so that the 64-bit counters start at 8 on any compiler. */
    uint32_t pad;
    uint64_t xmit_packets;
    uint64_t xmit_bytes;
    uint64_t drop_packets;
    uint64_t drop_bytes;
    uint32_t drop_forced;
    uint32_t drop_unforced;
    uint32_t marked_packets;
    /* Rounds 52 up to 56, a multiple of 8, so the records can be packed in arrays. */
    uint32_t pad2;
};
ALTQ_WIRE_SIZE(struct redstats, 56);
ALTQ_WIRE_AT(struct redstats, xmit_packets, 8);
ALTQ_WIRE_AT(struct redstats, drop_forced, 40);
ALTQ_WIRE_AT(struct redstats, marked_packets, 48);

/* ---- CBQ --------------------------------------------------------------------------------------- */

/* Class flags. */
#define CBQCLF_RED       0x0001
/* RED, ECN, RIO and CLEARDSCP have the same values in the CBQ, HFSC and PRIQ flags; the higher
   bits differ. */
#define CBQCLF_ECN       0x0002
#define CBQCLF_RIO       0x0004
#define CBQCLF_FLOWVALVE 0x0008
#define CBQCLF_CLEARDSCP 0x0010
#define CBQCLF_BORROW    0x0020
#define CBQCLF_WRR       0x0100
#define CBQCLF_EFFICIENT 0x0200
#define CBQCLF_ROOTCLASS 0x1000
#define CBQCLF_DEFCLASS  0x2000
#define CBQCLF_CTLCLASS  0x4000
/* Covers the four top bits, one more than the three class kinds named above. */
#define CBQCLF_CLASSMASK 0xf000

struct cbq_class_spec { /* 40 */
    uint32_t priority;
    /* A rate expressed as time per byte: 8 megabits a second is 1000 nanoseconds a byte. */
    uint32_t nano_sec_per_byte;
    uint32_t maxq;
    uint32_t maxidle;
    /* Signed, unlike maxidle and offtime beside it. */
    int32_t minidle;
    uint32_t offtime;
    uint32_t parent_class_handle;
    uint32_t borrow_class_handle;
    uint32_t pktsize;
    int32_t flags;
};
ALTQ_WIRE_SIZE(struct cbq_class_spec, 40);

struct cbq_add_class { /* 60: add and modify */
    char ifname[ALTQ_IFNAMSIZ];
    struct cbq_class_spec spec;
    /* At 56, right behind the 40-byte specification. Both commands using the record are in-out, so
       it can carry a handle either way. */
    uint32_t class_handle;
};
ALTQ_WIRE_SIZE(struct cbq_add_class, 60);
ALTQ_WIRE_AT(struct cbq_add_class, class_handle, 56);

struct cbq_getstats { /* 24 */
    char ifname[ALTQ_IFNAMSIZ];
    int32_t nclasses; /* in: room; out: copied */
    /* An offset into the request message, as for the other embedded pointers, so it stays 32 bits
       wide whatever the client's pointer size. */
    uint32_t stats;   /* the array of class_stats */
};
ALTQ_WIRE_SIZE(struct cbq_getstats, 24);

/* One element of the array behind cbq_getstats. The two leading words put the 64-bit counters at
   8, and ten 32-bit values from priority on end at 96, where the RED records begin. */
struct cbq_classstats { /* 264 */
    uint32_t handle;
    uint32_t depth;
    uint64_t xmit_packets;
    uint64_t xmit_bytes;
    uint64_t drop_packets;
    uint64_t drop_bytes;
    uint32_t over;
    uint32_t borrows;
    uint32_t overactions;
    uint32_t delays;
    int32_t priority;
    int32_t maxidle;
    int32_t minidle;
    int32_t offtime;
    int32_t qmax;
    int32_t ns_per_byte;
    int32_t wrr_allot;
    int32_t qcnt;
    int32_t avgidle;
    int32_t qtype;
    /* Room for three is always present, whatever qtype says, so array elements keep one size: 96 +
       3 * 56 = 264. */
    struct redstats red[3];
};
ALTQ_WIRE_SIZE(struct cbq_classstats, 264);
ALTQ_WIRE_AT(struct cbq_classstats, over, 40);
ALTQ_WIRE_AT(struct cbq_classstats, priority, 56);
ALTQ_WIRE_AT(struct cbq_classstats, qtype, 92);
ALTQ_WIRE_AT(struct cbq_classstats, red, 96);

#define CBQ_IF_ATTACH   ALTQ_IOW(1, 16)   /* 0x80105101 */
#define CBQ_IF_DETACH   ALTQ_IOW(2, 16)
#define CBQ_ENABLE      ALTQ_IOW(3, 16)
#define CBQ_DISABLE     ALTQ_IOW(4, 16)
#define CBQ_CLEAR_HIERARCHY ALTQ_IOW(5, 16)
/* In-out, so the handle at the end of the record can be returned; deletion sends its record one
   way only. */
#define CBQ_ADD_CLASS   ALTQ_IOWR(7, 60)  /* 0xc03c5107 */
#define CBQ_DEL_CLASS   ALTQ_IOW(8, 20)   /* 0x80145108 */
#define CBQ_MODIFY_CLASS ALTQ_IOWR(9, 60) /* 0xc03c5109 */
#define CBQ_ADD_FILTER  ALTQ_IOWR(10, 112) /* 0xc070510a */
#define CBQ_DEL_FILTER  ALTQ_IOW(11, 20)  /* 0x8014510b */
#define CBQ_GETSTATS    ALTQ_IOWR(12, 24) /* 0xc018510c */

/* CBQ options inside the packet-filter module's queue record (offset 84). */
struct cbq_opts { /* 40 */
    uint32_t minburst;
    uint32_t maxburst;
    uint32_t pktsize;
    uint32_t maxpktsize;
    uint32_t ns_per_byte;
    uint32_t maxidle;
    int32_t minidle;
    uint32_t offtime;
    int32_t flags;
    /* Brings the block to the 40 bytes lying between options at 84 and qid at 124 in
       pf_queue_spec. */
    uint32_t unused;
};
ALTQ_WIRE_SIZE(struct cbq_opts, 40);

/* ---- HFSC -------------------------------------------------------------------------------------- */

#define HFCF_RED       0x0001
#define HFCF_ECN       0x0002
#define HFCF_RIO       0x0004
#define HFCF_CLEARDSCP 0x0010
#define HFCF_DEFAULTCLASS 0x1000

/* Separate bits, so one sctype value can name several curves at once. */
#define HFSC_REALTIMESC  1
#define HFSC_LINKSHARINGSC 2
#define HFSC_UPPERLIMITSC 4
/* Real-time and link-sharing together, 1 | 2 = 3; the upper limit has to be asked for by itself. */
#define HFSC_DEFAULTSC   (HFSC_REALTIMESC | HFSC_LINKSHARINGSC)

/* A two-piece rate: m1 for the first d milliseconds, then m2. With m1 at 8,000,000 and d at 10,
   the first piece covers 80,000 bits, or 10,000 bytes. */
struct service_curve { /* 12 */
    uint32_t m1; /* bits a second */
    uint32_t d;  /* milliseconds */
    uint32_t m2; /* bits a second */
};
ALTQ_WIRE_SIZE(struct service_curve, 12);

struct hfsc_add_class { /* 44 */
    char ifname[ALTQ_IFNAMSIZ];
    uint32_t parent_handle;
    /* Only one curve fits in this record; hfsc_modify_class adds a selector for naming which
       curves it is about. */
    struct service_curve service_curve;
    int32_t qlimit;
    int32_t flags;
    uint32_t class_handle;
};
ALTQ_WIRE_SIZE(struct hfsc_add_class, 44);
ALTQ_WIRE_AT(struct hfsc_add_class, service_curve, 20);
ALTQ_WIRE_AT(struct hfsc_add_class, qlimit, 32);
ALTQ_WIRE_AT(struct hfsc_add_class, class_handle, 40);

struct hfsc_modify_class { /* 36 */
    char ifname[ALTQ_IFNAMSIZ];
    uint32_t class_handle;
    struct service_curve service_curve;
    /* Takes the HFSC_REALTIMESC, HFSC_LINKSHARINGSC and HFSC_UPPERLIMITSC bits. */
    int32_t sctype;
};
ALTQ_WIRE_SIZE(struct hfsc_modify_class, 36);

/* The request header; the similarly named hfsc_classstats is the 408-byte record for one class. */
struct hfsc_class_stats { /* 48 */
    char ifname[ALTQ_IFNAMSIZ];
    /* With nclasses this lets a client read a long class list in several requests. */
    int32_t nskip;
    int32_t nclasses;
    uint64_t cur_time;
    uint32_t machclk_freq;
    uint32_t hif_classes;
    uint32_t hif_packets;
    /* The offset of the region that holds the hfsc_classstats records. */
    uint32_t stats;
};
ALTQ_WIRE_SIZE(struct hfsc_class_stats, 48);
ALTQ_WIRE_AT(struct hfsc_class_stats, cur_time, 24);
ALTQ_WIRE_AT(struct hfsc_class_stats, stats, 44);

struct hfsc_classstats { /* 408 */
    uint32_t class_id;
    uint32_t class_handle;
    struct service_curve rsc;
    struct service_curve fsc;
    struct service_curve usc;
    /* The three curves end at 44; this moves total to a multiple of 8. The pad fields of this
       record are named after their offsets. */
    uint32_t pad44;
    uint64_t total;
    uint64_t cumul;
    uint64_t d;
    uint64_t e;
    uint64_t vt;
    uint64_t f;
    uint64_t initvt;
    uint64_t vtoff;
    uint64_t cvtmax;
    uint64_t myf;
    uint64_t cfmin;
    uint64_t cvtmin;
    uint64_t myfadj;
    uint64_t vtadj;
    uint64_t cur_time;
    /* Sent along with the clock value, so a client can convert ticks to time without asking
       elsewhere. */
    uint32_t machclk_freq;
    uint32_t qlength;
    uint32_t qlimit;
    uint32_t pad180;
    uint64_t xmit_packets;
    uint64_t xmit_bytes;
    uint64_t drop_packets;
    uint64_t drop_bytes;
    uint32_t period;
    uint32_t vtperiod;
    uint32_t parentperiod;
    int32_t nactive;
    int32_t qtype;
    /* Aligns the RED records at 240; three of them end the record at 408. */
    uint32_t pad236;
    struct redstats red[3];
};
ALTQ_WIRE_SIZE(struct hfsc_classstats, 408);
ALTQ_WIRE_AT(struct hfsc_classstats, total, 48);
ALTQ_WIRE_AT(struct hfsc_classstats, cur_time, 160);
ALTQ_WIRE_AT(struct hfsc_classstats, xmit_packets, 184);
ALTQ_WIRE_AT(struct hfsc_classstats, period, 216);
ALTQ_WIRE_AT(struct hfsc_classstats, red, 240);

/* The same word as PRIQ_IF_ATTACH, since number and length agree; only the device tells them
   apart. */
#define HFSC_IF_ATTACH  ALTQ_IOW(1, 20)   /* 0x80145101 */
#define HFSC_IF_DETACH  ALTQ_IOW(2, 16)
#define HFSC_ENABLE     ALTQ_IOW(3, 16)
#define HFSC_DISABLE    ALTQ_IOW(4, 16)
#define HFSC_CLEAR_HIERARCHY ALTQ_IOW(5, 16)
#define HFSC_ADD_CLASS  ALTQ_IOWR(7, 44)  /* 0xc02c5107 */
#define HFSC_DEL_CLASS  ALTQ_IOW(8, 20)
#define HFSC_MOD_CLASS  ALTQ_IOW(9, 36)   /* 0x80245109 */
#define HFSC_ADD_FILTER ALTQ_IOWR(10, 112)
#define HFSC_DEL_FILTER ALTQ_IOW(11, 20)
#define HFSC_GETSTATS   ALTQ_IOWR(12, 48) /* 0xc030510c */

/* Three 12-byte curves and the flags make 40 bytes, the same as cbq_opts, so either fits the
   options area. */
struct hfsc_opts { /* 40 */
    struct service_curve rtsc;
    struct service_curve lssc;
    struct service_curve ulsc;
    int32_t flags;
};
ALTQ_WIRE_SIZE(struct hfsc_opts, 40);

/* ---- PRIQ -------------------------------------------------------------------------------------- */

#define PRCF_RED       0x0001
#define PRCF_ECN       0x0002
#define PRCF_RIO       0x0004
#define PRCF_CLEARDSCP 0x0010
#define PRCF_DEFAULTCLASS 0x1000
#define PRIQ_MAXPRI 16

struct priq_add_class { /* 36 */
    char ifname[ALTQ_IFNAMSIZ];
    /* PRIQ's records keep this word behind the name, so their own fields start at 20 where other
       disciplines start at 16. */
    uint32_t arg;
    int32_t pri;
    int32_t qlimit;
    int32_t flags;
    uint32_t class_handle;
};
ALTQ_WIRE_SIZE(struct priq_add_class, 36);

/* Four bytes longer than altq_handle_req because of arg, so the shared record cannot stand in for
   it. */
struct priq_delete_class { /* 24: delete class, delete filter */
    char ifname[ALTQ_IFNAMSIZ];
    uint32_t arg;
    uint32_t handle;
};
ALTQ_WIRE_SIZE(struct priq_delete_class, 24);

/* As long as priq_add_class, but the handle comes before the priority here and last there; a size
   check would not notice a mix-up. */
struct priq_modify_class { /* 36 */
    char ifname[ALTQ_IFNAMSIZ];
    uint32_t arg;
    uint32_t class_handle;
    int32_t pri;
    int32_t qlimit;
    int32_t flags;
};
ALTQ_WIRE_SIZE(struct priq_modify_class, 36);

/* Like altq_add_filter with one extra word, which moves the filter from 20 to 24. */
struct priq_add_filter { /* 116 */
    char ifname[ALTQ_IFNAMSIZ];
    uint32_t arg;
    uint32_t class_handle;
    union altq_filter filter;
    uint32_t filter_handle;
};
ALTQ_WIRE_SIZE(struct priq_add_filter, 116);
ALTQ_WIRE_AT(struct priq_add_filter, filter, 24);
ALTQ_WIRE_AT(struct priq_add_filter, filter_handle, 112);

struct priq_class_stats { /* 28 */
    char ifname[ALTQ_IFNAMSIZ];
    uint32_t arg;
    int32_t maxpri; /* out */
    /* A message offset; the region behind it needs (maxpri + 1) * 224 bytes, for example 3584 when
       maxpri is 15. */
    uint32_t stats; /* maxpri + 1 records */
};
ALTQ_WIRE_SIZE(struct priq_class_stats, 28);

struct priq_classstats { /* 224 */
    uint32_t class_handle;
    uint32_t qlength;
    uint32_t qlimit;
    uint32_t period;
    uint64_t xmit_packets;
    uint64_t xmit_bytes;
    uint64_t drop_packets;
    uint64_t drop_bytes;
    int32_t qtype;
    /* Keeps the RED records on an 8-byte boundary, at 56. */
    uint32_t pad52;
    struct redstats red[3];
};
ALTQ_WIRE_SIZE(struct priq_classstats, 224);
ALTQ_WIRE_AT(struct priq_classstats, qtype, 48);
ALTQ_WIRE_AT(struct priq_classstats, red, 56);

#define PRIQ_IF_ATTACH  ALTQ_IOW(1, 20)   /* 0x80145101 */
/* Detach, enable, disable and clear also carry 20 bytes here, against 16 for the other
   disciplines. */
#define PRIQ_IF_DETACH  ALTQ_IOW(2, 20)
#define PRIQ_ENABLE     ALTQ_IOW(3, 20)
#define PRIQ_DISABLE    ALTQ_IOW(4, 20)
#define PRIQ_CLEAR      ALTQ_IOW(5, 20)
#define PRIQ_ADD_CLASS  ALTQ_IOWR(7, 36)  /* 0xc0245107 */
#define PRIQ_DEL_CLASS  ALTQ_IOW(8, 24)   /* 0x80185108 */
#define PRIQ_MOD_CLASS  ALTQ_IOW(9, 36)   /* 0x80245109 */
#define PRIQ_ADD_FILTER ALTQ_IOWR(10, 116) /* 0xc074510a */
#define PRIQ_DEL_FILTER ALTQ_IOW(11, 24)  /* 0x8018510b */
#define PRIQ_GETSTATS   ALTQ_IOWR(12, 28) /* 0xc01c510c */

/* ---- RED --------------------------------------------------------------------------------------- */

#define REDF_ECN4      0x01
#define REDF_ECN6      0x02
/* ECN has one bit for each IP version, so marking can be enabled for IPv4 and IPv6 separately. */
#define REDF_ECN       (REDF_ECN4 | REDF_ECN6)
#define REDF_FLOWVALVE 0x04
/* Not the 0x0010 that the class flags use for clearing the code point, so the flag sets must not
   be mixed. */
#define RIOF_CLEARDSCP 0x200

struct red_conf { /* 44 */
    char ifname[ALTQ_IFNAMSIZ];
    int32_t red_weight;
    /* The inverse of a probability: 10 stands for one in ten, and a larger number means fewer
       drops. */
    int32_t red_inv_pmax; /* in/out */
    int32_t red_thmin;    /* in/out */
    int32_t red_thmax;    /* in/out */
    int32_t red_limit;    /* in/out */
    int32_t red_pkttime;
    int32_t red_flags;
};
ALTQ_WIRE_SIZE(struct red_conf, 44);

/* Combines counters with the settings in force. The 64-bit counters run from 24 to 56, and the
   five fv_ words end at 108, leaving four bytes of padding. */
struct red_stats { /* 112 */
    char ifname[ALTQ_IFNAMSIZ];
    int32_t q_len;
    int32_t q_avg;
    uint64_t xmit_packets;
    uint64_t xmit_bytes;
    uint64_t drop_packets;
    uint64_t drop_bytes;
    uint32_t drop_forced;
    uint32_t drop_unforced;
    uint32_t marked_packets;
    int32_t q_limit;
    int32_t weight;
    int32_t inv_pmax;
    int32_t th_min;
    int32_t th_max;
    uint32_t fv_flows;
    uint32_t fv_pass;
    uint32_t fv_predrop;
    uint32_t fv_alloc;
    uint32_t fv_escape;
    uint32_t pad;
};
ALTQ_WIRE_SIZE(struct red_stats, 112);
ALTQ_WIRE_AT(struct red_stats, xmit_packets, 24);
ALTQ_WIRE_AT(struct red_stats, drop_forced, 56);
ALTQ_WIRE_AT(struct red_stats, q_limit, 68);
ALTQ_WIRE_AT(struct red_stats, fv_flows, 88);

/* Carries no interface name, so a handler of RED_SETDEFAULTS must not read one from it. */
struct redparams { /* 12 */
    int32_t th_min;
    int32_t th_max;
    int32_t inv_pmax;
};
ALTQ_WIRE_SIZE(struct redparams, 12);

#define RED_IF_ATTACH ALTQ_IOW(1, 16)
#define RED_IF_DETACH ALTQ_IOW(2, 16)
#define RED_ENABLE    ALTQ_IOW(3, 16)
#define RED_DISABLE   ALTQ_IOW(4, 16)
#define RED_CONFIG    ALTQ_IOWR(6, 44)  /* 0xc02c5106 */
#define RED_GETSTATS  ALTQ_IOWR(12, 112) /* 0xc070510c */
/* The length 12 is that of struct redparams alone. */
#define RED_SETDEFAULTS ALTQ_IOW(30, 12) /* 0x800c511e */

/* ---- RIO --------------------------------------------------------------------------------------- */

struct rio_conf { /* 68 */
    char ifname[ALTQ_IFNAMSIZ];
    /* Three sets of 12 bytes put rio_weight at 52. */
    struct redparams q_params[3];
    int32_t rio_weight;
    int32_t rio_limit; /* in/out */
    int32_t rio_pkttime;
    int32_t rio_flags;
};
ALTQ_WIRE_SIZE(struct rio_conf, 68);
ALTQ_WIRE_AT(struct rio_conf, rio_weight, 52);

struct rio_stats { /* 248 */
    char ifname[ALTQ_IFNAMSIZ];
    int32_t q_len[3];
    /* Three lengths end at 28, and the 8-byte aligned statistics have to start at 32. */
    uint32_t pad;
    struct redstats q_stats[3];
    int32_t q_limit;
    int32_t weight;
    int32_t flags;
    /* The same three sets as in rio_conf, so a client can compare what it asked for with what is
       in force. */
    struct redparams q_params[3];
};
ALTQ_WIRE_SIZE(struct rio_stats, 248);
ALTQ_WIRE_AT(struct rio_stats, q_stats, 32);
ALTQ_WIRE_AT(struct rio_stats, q_limit, 200);
ALTQ_WIRE_AT(struct rio_stats, q_params, 212);

#define RIO_IF_ATTACH ALTQ_IOW(1, 16)
#define RIO_IF_DETACH ALTQ_IOW(2, 16)
#define RIO_ENABLE    ALTQ_IOW(3, 16)
#define RIO_DISABLE   ALTQ_IOW(4, 16)
#define RIO_CONFIG    ALTQ_IOWR(6, 68)  /* 0xc0445106 */
#define RIO_GETSTATS  ALTQ_IOWR(12, 248) /* 0xc0f8510c */
/* The length 36 is three redparams of 12 bytes, again without an interface name. */
#define RIO_SETDEFAULTS ALTQ_IOW(30, 36) /* 0x8024511e */

/* ---- BLUE -------------------------------------------------------------------------------------- */

#define BLUEF_ECN4 0x01
#define BLUEF_ECN6 0x02
#define BLUEF_ECN  (BLUEF_ECN4 | BLUEF_ECN6)

struct blue_conf { /* 36 */
    char ifname[ALTQ_IFNAMSIZ];
    int32_t blue_limit; /* in/out */
    int32_t blue_max_pmark;
    int32_t blue_hold_time;
    int32_t blue_pkttime;
    int32_t blue_flags;
};
ALTQ_WIRE_SIZE(struct blue_conf, 36);

/* Forced and unforced drops are 64 bits wide here, whereas the RED records count them in 32, so
   the tails of the two layouts differ. */
struct blue_stats { /* 88 */
    char ifname[ALTQ_IFNAMSIZ];
    int32_t q_len;
    int32_t q_limit;
    int32_t q_pmark;
    uint32_t pad;
    uint64_t xmit_packets;
    uint64_t xmit_bytes;
    uint64_t drop_packets;
    uint64_t drop_bytes;
    uint64_t drop_forced;
    uint64_t drop_unforced;
    uint64_t marked_packets;
};
ALTQ_WIRE_SIZE(struct blue_stats, 88);
ALTQ_WIRE_AT(struct blue_stats, xmit_packets, 32);

#define BLUE_IF_ATTACH ALTQ_IOW(1, 16)
#define BLUE_IF_DETACH ALTQ_IOW(2, 16)
#define BLUE_ENABLE    ALTQ_IOW(3, 16)
#define BLUE_DISABLE   ALTQ_IOW(4, 16)
#define BLUE_CONFIG    ALTQ_IOWR(6, 36)  /* 0xc0245106 */
#define BLUE_GETSTATS  ALTQ_IOWR(12, 88) /* 0xc058510c */

/* ---- WFQ --------------------------------------------------------------------------------------- */

#define WFQ_HASH_DSTADDR 0
/* For IPv6 this one hashes the source port, while the other two policies both go by the flow
   label. */
#define WFQ_HASH_SRCPORT 1
#define WFQ_HASH_FULL    2

struct wfq_conf { /* 28 */
    char ifname[ALTQ_IFNAMSIZ];
    int32_t hash_policy;
    /* A count outside 1 to 2048 comes back as 256. Changing the count drops the packets waiting
       and resets the weights. */
    int32_t nqueues; /* in/out */
    int32_t qlimit;  /* the high-water mark in bytes; 0 keeps it */
};
ALTQ_WIRE_SIZE(struct wfq_conf, 28);

struct wfq_getstats { /* 64 */
    char ifname[ALTQ_IFNAMSIZ];
    /* A queue index from 0, as WFQ_GET_QID returns it. */
    int32_t qid;
    uint32_t pad;
    /* Bytes waiting in this one queue, narrowed to 32 bits for the record. */
    uint32_t bytes;
    uint32_t weight;
    uint64_t xmit_packets;
    uint64_t xmit_bytes;
    uint64_t drop_packets;
    uint64_t drop_bytes;
};
ALTQ_WIRE_SIZE(struct wfq_getstats, 64);
ALTQ_WIRE_AT(struct wfq_getstats, bytes, 24);
ALTQ_WIRE_AT(struct wfq_getstats, xmit_packets, 32);

struct wfq_setweight { /* 24 */
    char ifname[ALTQ_IFNAMSIZ];
    int32_t qid;
    /* A percentage of the default quota, accepted from 1 to 100000. */
    int32_t weight; /* in; the previous one out */
};
ALTQ_WIRE_SIZE(struct wfq_setweight, 24);

struct wfq_getqid { /* 68 */
    char ifname[ALTQ_IFNAMSIZ];
    /* Filled in by the client and hashed as it stands, so unused fields should be zero to match
       what classification sees. */
    struct flowinfo flow;
    uint32_t qid;
};
ALTQ_WIRE_SIZE(struct wfq_getqid, 68);

#define WFQ_IF_ATTACH ALTQ_IOW(1, 16)
#define WFQ_IF_DETACH ALTQ_IOW(2, 16)
#define WFQ_ENABLE    ALTQ_IOW(3, 16)
#define WFQ_DISABLE   ALTQ_IOW(4, 16)
#define WFQ_CONFIG    ALTQ_IOWR(6, 28)  /* 0xc01c5106 */
/* The same word as FIFOQ_GETSTATS, as both replies are 64 bytes long; the layouts differ. */
#define WFQ_GET_STATS ALTQ_IOWR(12, 64) /* 0xc040510c */
#define WFQ_GET_QID   ALTQ_IOWR(30, 68) /* 0xc044511e */
/* In-out because the record returns with the previous weight in place of the new one. */
#define WFQ_SET_WEIGHT ALTQ_IOWR(31, 24) /* 0xc018511f */

/* ---- FIFO queue -------------------------------------------------------------------------------- */

struct fifoq_conf { /* 20 */
    char ifname[ALTQ_IFNAMSIZ];
    int32_t fifoq_limit; /* in/out */
};
ALTQ_WIRE_SIZE(struct fifoq_conf, 20);

struct fifoq_getstats { /* 64 */
    char ifname[ALTQ_IFNAMSIZ];
    int32_t q_len;
    int32_t q_limit;
    uint64_t xmit_packets;
    uint64_t xmit_bytes;
    uint64_t drop_packets;
    uint64_t drop_bytes;
    uint32_t period;
    /* Completes the last 8 bytes, so the size is 64 wherever 64-bit fields are 8-byte aligned. */
    uint32_t pad;
};
ALTQ_WIRE_SIZE(struct fifoq_getstats, 64);
ALTQ_WIRE_AT(struct fifoq_getstats, period, 56);

#define FIFOQ_IF_ATTACH ALTQ_IOW(1, 16)
#define FIFOQ_IF_DETACH ALTQ_IOW(2, 16)
#define FIFOQ_ENABLE    ALTQ_IOW(3, 16)
#define FIFOQ_DISABLE   ALTQ_IOW(4, 16)
#define FIFOQ_CONFIG    ALTQ_IOWR(6, 20)  /* 0xc0145106 */
#define FIFOQ_GETSTATS  ALTQ_IOWR(12, 64) /* 0xc040510c */

/* ---- The diffserv conditioner ------------------------------------------------------------------ */

#define TCACODE_NONE   0
#define TCACODE_PASS   1
#define TCACODE_DROP   2
#define TCACODE_RETURN 3
#define TCACODE_MARK   4
#define TCACODE_HANDLE 5
#define TCACODE_NEXT   6
/* Sizes the counter array in cdnr_get_stats. A new code raises it and thereby moves the fields
   behind the array and changes the command's length. */
#define TCACODE_MAX    6

#define TCETYPE_NONE    0
#define TCETYPE_TOP     1
#define TCETYPE_ELEMENT 2
#define TCETYPE_TBMETER 3
#define TCETYPE_TRTCM   4
#define TCETYPE_TSWTCM  5
/* Has to follow the highest element type when one is added. */
#define TCETYPE_MAX     5

/* The code decides how arg is read, so the two have to be set together. */
struct tc_action { /* 8 */
    int32_t code;
    uint32_t arg; /* DS byte in its low byte, or an element handle */
};
ALTQ_WIRE_SIZE(struct tc_action, 8);

struct tb_profile_wire { /* 8 */
    uint32_t rate;  /* bits a second */
    uint32_t depth; /* bytes */
};
ALTQ_WIRE_SIZE(struct tb_profile_wire, 8);

struct pktcntr { /* 16 */
    uint64_t packets;
    uint64_t bytes;
};
ALTQ_WIRE_SIZE(struct pktcntr, 16);

struct cdnr_get_stats { /* 144 */
    char ifname[ALTQ_IFNAMSIZ];
    /* One counter per action code, 0 to 6: seven of 16 bytes fill 16 to 128. */
    struct pktcntr cnts[TCACODE_MAX + 1];
    int32_t nskip;
    int32_t nelements; /* in: wanted; out: copied */
    /* The message offset of an array of struct tce_stats, 56 bytes for each element copied. */
    uint32_t tce_stats;
    uint32_t pad;
};
ALTQ_WIRE_SIZE(struct cdnr_get_stats, 144);
ALTQ_WIRE_AT(struct cdnr_get_stats, nskip, 128);
ALTQ_WIRE_AT(struct cdnr_get_stats, tce_stats, 136);

struct cdnr_add_element { /* 28 */
    char ifname[ALTQ_IFNAMSIZ];
    struct tc_action action;
    /* Identifies the new element in later requests, and can be the arg of another element's
       action. */
    uint32_t cdnr_handle; /* out */
};
ALTQ_WIRE_SIZE(struct cdnr_add_element, 28);

struct cdnr_add_tbmeter { /* 44 */
    char ifname[ALTQ_IFNAMSIZ];
    struct tb_profile_wire profile;
    struct tc_action in_action;
    struct tc_action out_action;
    uint32_t cdnr_handle;
};
ALTQ_WIRE_SIZE(struct cdnr_add_tbmeter, 44);

/* Has no room for actions, so a modification can only carry a new rate and depth. */
struct cdnr_modify_tbmeter { /* 28 */
    char ifname[ALTQ_IFNAMSIZ];
    uint32_t cdnr_handle;
    struct tb_profile_wire profile;
};
ALTQ_WIRE_SIZE(struct cdnr_modify_tbmeter, 28);

struct cdnr_tbmeter_stats { /* 56 */
    char ifname[ALTQ_IFNAMSIZ];
    uint32_t cdnr_handle;
    /* Fills 20 to 24, so the counters are aligned. */
    uint32_t pad;
    struct pktcntr in_cnt;
    struct pktcntr out_cnt;
};
ALTQ_WIRE_SIZE(struct cdnr_tbmeter_stats, 56);
ALTQ_WIRE_AT(struct cdnr_tbmeter_stats, in_cnt, 24);

/* The two profiles occupy 16 to 32 and the three actions 32 to 56, one action for each colour. */
struct cdnr_add_trtcm { /* 64 */
    char ifname[ALTQ_IFNAMSIZ];
    struct tb_profile_wire cmtd_profile;
    struct tb_profile_wire peak_profile;
    struct tc_action green_action;
    struct tc_action yellow_action;
    struct tc_action red_action;
    int32_t coloraware;
    uint32_t cdnr_handle;
};
ALTQ_WIRE_SIZE(struct cdnr_add_trtcm, 64);
ALTQ_WIRE_AT(struct cdnr_add_trtcm, green_action, 32);
ALTQ_WIRE_AT(struct cdnr_add_trtcm, coloraware, 56);

struct cdnr_modify_trtcm { /* 40 */
    char ifname[ALTQ_IFNAMSIZ];
    uint32_t cdnr_handle;
    struct tb_profile_wire cmtd_profile;
    struct tb_profile_wire peak_profile;
    int32_t coloraware; /* not applied */
};
ALTQ_WIRE_SIZE(struct cdnr_modify_trtcm, 40);

struct cdnr_tcm_stats { /* 72 */
    char ifname[ALTQ_IFNAMSIZ];
    uint32_t cdnr_handle;
    uint32_t pad;
    struct pktcntr green_cnt;
    struct pktcntr yellow_cnt;
    struct pktcntr red_cnt;
};
ALTQ_WIRE_SIZE(struct cdnr_tcm_stats, 72);

/* Describes the meter by two rates and an averaging time in place of token-bucket profiles, so the
   actions start at 28 and not at 32. */
struct cdnr_add_tswtcm { /* 56 */
    char ifname[ALTQ_IFNAMSIZ];
    uint32_t cmtd_rate;    /* bits a second */
    uint32_t peak_rate;    /* bits a second */
    uint32_t avg_interval; /* milliseconds */
    struct tc_action green_action;
    struct tc_action yellow_action;
    struct tc_action red_action;
    uint32_t cdnr_handle;
};
ALTQ_WIRE_SIZE(struct cdnr_add_tswtcm, 56);
ALTQ_WIRE_AT(struct cdnr_add_tswtcm, green_action, 28);
ALTQ_WIRE_AT(struct cdnr_add_tswtcm, cdnr_handle, 52);

/* Carries the rates and the interval but no actions, which can be given only when the element is
   added. */
struct cdnr_modify_tswtcm { /* 32 */
    char ifname[ALTQ_IFNAMSIZ];
    uint32_t cdnr_handle;
    uint32_t cmtd_rate;
    uint32_t peak_rate;
    uint32_t avg_interval;
};
ALTQ_WIRE_SIZE(struct cdnr_modify_tswtcm, 32);

struct tce_stats { /* 56 */
    uint32_t tce_handle;
    int32_t tce_type;
    /* Three places serve the three-colour meters; a token-bucket meter has only two outcomes, in
       and out. */
    struct pktcntr tce_cnts[3];
};
ALTQ_WIRE_SIZE(struct tce_stats, 56);

#define CDNR_IF_ATTACH  ALTQ_IOW(1, 16)
#define CDNR_IF_DETACH  ALTQ_IOW(2, 16)
#define CDNR_ENABLE     ALTQ_IOW(3, 16)
#define CDNR_DISABLE    ALTQ_IOW(4, 16)
#define CDNR_ADD_FILTER ALTQ_IOWR(10, 112)
#define CDNR_DEL_FILTER ALTQ_IOW(11, 20)
#define CDNR_GETSTATS   ALTQ_IOWR(12, 144) /* 0xc090510c */
#define CDNR_ADD_ELEM   ALTQ_IOWR(30, 28)  /* 0xc01c511e */
#define CDNR_DEL_ELEM   ALTQ_IOW(31, 20)   /* 0x8014511f */
#define CDNR_ADD_TBM    ALTQ_IOWR(32, 44)  /* 0xc02c5120 */
/* Sent one way, while the two other modify commands are in-out; the direction bits are part of the
   word a client has to send. */
#define CDNR_MOD_TBM    ALTQ_IOW(33, 28)   /* 0x801c5121 */
#define CDNR_TBM_STATS  ALTQ_IOWR(34, 56)  /* 0xc0385122 */
#define CDNR_ADD_TCM    ALTQ_IOWR(35, 64)  /* 0xc0405123 */
#define CDNR_MOD_TCM    ALTQ_IOWR(36, 40)  /* 0xc0285124 */
#define CDNR_TCM_STATS  ALTQ_IOWR(37, 72)  /* 0xc0485125 */
#define CDNR_ADD_TSW    ALTQ_IOWR(38, 56)  /* 0xc0385126 */
#define CDNR_MOD_TSW    ALTQ_IOWR(39, 32)  /* 0xc0205127 */

/* ---- The flow-to-queue map (group 'F') ---------------------------------------------------------- */

struct atm_flowmap { /* 80 */
    char ifname[ALTQ_IFNAMSIZ];
    uint16_t vpi;
    uint16_t vci;
    /* Keeps the flow at 24; the number in the name is the field's offset. */
    uint32_t unused20;
    struct flowinfo flow;
    uint8_t unused72[8];
};
ALTQ_WIRE_SIZE(struct atm_flowmap, 80);
ALTQ_WIRE_AT(struct atm_flowmap, flow, 24);

/* Group F is 0x46 and number 32 is 0x20; with the length 80, or 0x50, this gives 0xc0504620. */
#define AFM_CLEANFMAP ALTQ_CMD(ALTQ_DIR_IN | ALTQ_DIR_OUT, 'F', 32, 80) /* 0xc0504620 */
#define AFM_GETFMAP   ALTQ_CMD(ALTQ_DIR_IN | ALTQ_DIR_OUT, 'F', 33, 80) /* 0xc0504621 */

#ifdef __cplusplus
}
#endif

#endif
