/*
 * PPP units: interfaces ppp0, ppp1, ... whose frames travel over a serial line that a PPP
 * daemon hands to the manager through the control device /dev/socket/pppmgr. The unit record,
 * the list of units, creation through the "ppp" cloner or the control device, the attach index
 * the daemon learns, Multilink bundles (RFC 1990), the interface ioctls and the daemon's command
 * set live here (if_ppp.cpp); input and reassembly in ppp_input.cpp, output and fragment
 * scheduling in ppp_output.cpp, the asynchronous line in ppp_async.cpp, the control device in
 * ppp_dev.cpp.
 *
 * Threads: the stack context runs output, ioctls and the control device; each bound line has a
 * reader thread ("korvan ppp") that deframes and runs the whole input path. What both touch:
 * the flag word (atomic bit operations), the statistics (atomic counters), the receive
 * compressor and the receive half of the Van Jacobson record (sc_rcomp_ex), the Multilink ring
 * (the head's unit lock) and the fragment list (the bundle's lock), the daemon's input queue
 * (the stack's work-list lock). Lock order: ppp_list_mutex, a head's unit lock, its bundle lock.
 */
#ifndef SYS_PPP_IF_PPP_H
#define SYS_PPP_IF_PPP_H

#include <stdint.h>
#include <sys/types.h>

#include "sys/kern/callout.h"
#include "sys/kern/exclusion.h"
#include "sys/kern/intrq.h"
#include "sys/kern/rwlock.h"
#include "sys/netif/if.h"
#include "sys/ppp/ppp_comp.h"
#include "sys/ppp/ppp_pktq.h"
#include "sys/ppp/ppp_wire.h"
#include "sys/ppp/slcompress.h"

#ifdef __cplusplus
extern "C" {
#endif

struct tty;
struct lwp;
struct uio;
struct serial_line;
struct pppmgr_ocb;

/* sc_flags: bits the set-flags command may change, and those it keeps. */
#define SC_COMP_PROT    0x00000001u  /* compress the protocol field on output */
#define SC_COMP_AC      0x00000002u  /* compress address and control on output */
#define SC_COMP_TCP     0x00000004u  /* Van Jacobson compression on output */
#define SC_NO_TCP_CCID  0x00000008u  /* no connection-id compression in VJ output */
#define SC_REJ_COMP_AC  0x00000010u  /* input must start with 0xff */
#define SC_REJ_COMP_TCP 0x00000020u  /* refuse VJ compressed input */
#define SC_CCP_OPEN     0x00000040u  /* watch CCP packets */
#define SC_CCP_UP       0x00000080u  /* compressed packets may go and come */
#define SC_VJ_RESET     0x00000800u  /* VJ state must be reset before the next input */
#define SC_COMP_RUN     0x00001000u  /* compressor initialised */
#define SC_DECOMP_RUN   0x00002000u  /* decompressor initialised */
#define SC_DC_ERROR     0x00004000u  /* non-fatal decompression error */
#define SC_DC_FERROR    0x00008000u  /* fatal decompression error */
#define SC_DEBUG        0x00010000u
#define SC_LOG_INPKT    0x00020000u
#define SC_LOG_OUTPKT   0x00040000u
#define SC_LOG_RAWIN    0x00080000u
#define SC_MP_SHORTSEQ_REQ 0x00100000u /* Multilink short sequence numbers, both directions */
#define SC_RCV_B7_0     0x01000000u
#define SC_RCV_B7_1     0x02000000u
#define SC_RCV_EVNP     0x04000000u
#define SC_RCV_ODDP     0x08000000u
#define SC_TBUSY        0x10000000u
#define SC_PKTLOST      0x20000000u
#define SC_FLUSH        0x40000000u  /* discard input up to the next flag */
#define SC_ESCAPED      0x80000000u
#define SC_MASK         0x0fff00ffu
#define SC_KEEP         0xf000ff00u

/* sc_mpflags. */
#define SC_MP_ENABLED   0x00000002u
#define SC_MP_SHORTSEQ  0x00000008u
#define SC_MP_MEMBER    0x00000020u
#define SC_MP_LINKDOWN  0x00000200u
#define SC_MP_NOLINK    0x00000800u
#define SC_MP_EOF       0x00400000u
#define SC_MP_ATTACHED  0x01000000u

/* Protocol modes: what happens to IPv4 (index 0) and IPv6 (index 1) packets. */
#define NPMODE_PASS  0
#define NPMODE_DROP  1
#define NPMODE_ERROR 2
#define NPMODE_QUEUE 3
#define NP_IP   0
#define NP_IPV6 1
#define NUM_NP  2

/* Packet mark: high priority (interactive output). */
#define M_HIGHPRI M_LINK2
/* Input packet mark: packets were lost just before this one. */
#define M_ERRMARK M_LINK1
/* A line event the reader posts to the stack (end of file, room to write): no data. */
#define M_PPP_MARKER M_PROTO1

/* Reader commands. */
#define PPP_RCMD_NONE    0
#define PPP_RCMD_QUIESCE 1
#define PPP_RCMD_END     3

#define PPP_QUEUE_MAX     256
#define PPP_FASTQ_QUOTA   2
#define PPP_MP_MAXFRAGS   128
#define PPP_MTU           1500
#define PPP_MRU           1500
#define PPP_MINMTU        64
#define PPP_MAXMTU        65529
#define PPP_MINMRU        128
#define PPP_MAXMRU        65000
#define PPP_RAWIN_RING    63
#define PPP_COPT_MAX      64     /* option bytes a set-compressor command reads */

/* The unit's own six counters. */
struct pppstat {
    uint32_t ppp_ibytes;
    uint32_t ppp_ipackets;
    uint32_t ppp_ierrors;
    uint32_t ppp_obytes;
    uint32_t ppp_opackets;
    uint32_t ppp_oerrors;
};

/* The statistics records the interface ioctls return after the 16-byte name. */
struct ppp_stats {
    struct pppstat p;
    struct vjstat vj;
};
struct ppp_comp_stats {
    struct compstat c;   /* transmit compressor */
    struct compstat d;   /* receive compressor */
};
#ifdef __cplusplus
static_assert(sizeof(struct ppp_stats) == 56, "ppp_stats is a client record");
static_assert(sizeof(struct ppp_comp_stats) == 56, "ppp_comp_stats is a client record");
#endif

/* A Multilink bundle, owned by its head. */
struct ppp_mpbundle {
    ex_lock_t mb_ex;                /* guards the fragment list and the numbers below */
    struct mbuf *mb_frags;          /* sorted by sequence number */
    struct mbuf *mb_fragtail;
    int32_t mb_nfrags;
    int32_t mb_maxfrags;
    uint32_t mb_min_seq;            /* M: the lowest number every live member has reached */
    uint32_t mb_next_expected;      /* the first number not yet delivered or dropped */
    uint8_t  mb_started;            /* a frame was delivered or dropped: mb_next_expected holds */
    uint32_t mb_xmit_seq;
    uint8_t  mb_intr_flags;         /* B/E of the fragment being written */
    /* Output (stack context): the packet being cut into fragments, and the fragment being
     * written on one member's line. A line carries one thing at a time: that member's own
     * frame in progress (its sc_outm) or the bundle's fragment. */
    struct mbuf *mb_outm;
    struct ppp_softc *mb_frag_member; /* the line the fragment is on, or null */
    uint8_t  mb_frag_state;         /* MPF_* */
    uint32_t mb_frag_payload;       /* payload bytes written in it */
    uint16_t mb_frag_fcs;           /* its check sequence so far */
};
#define MPF_IN_FRAG  0x1   /* its flag and header are written */
#define MPF_FCS_DONE 0x2   /* the buffer being written is in the check sequence */
#define MPF_TRAILER  0x4   /* only the check sequence and the closing flag are left */
#define MPF_CUT      0x8   /* it ends at a cut: the rest of the packet forms the next one */

struct ppp_softc {
    struct ifnet sc_if;                 /* first: the unit is its own interface softc */
    int32_t sc_attindex;                /* -1 while not attached */
    struct pppmgr_ocb *sc_ctl;          /* the control record that owns the unit, or null */
    struct serial_line *sc_line;        /* the bound line, or null */
    int32_t sc_rcmd;                    /* PPP_RCMD_* (atomic) */
    pid_t   sc_serpid;                  /* the serial driver's process (0 here: the host's) */
    int32_t sc_reader_tid;              /* -1 none */
    uint8_t *sc_rawin;                  /* the reader's buffer: 2 x MRU + 26 bytes */
    int32_t sc_rawin_size;
    uint32_t sc_mpflags;
    nw_rwlock_t sc_mplock;              /* the unit lock: ring, head, bundle, last numbers */
    struct ppp_softc *sc_mpnext;
    struct ppp_softc *sc_mphead;
    uint32_t sc_mplastseq;
    struct ppp_mpbundle *sc_mpbundle;
    int32_t sc_unit;
    uint32_t sc_flags;                  /* SC_*: changed only through ppp_flags_* */
    struct tty *sc_devp;
    void (*sc_start)(struct ppp_softc *sc);
    void (*sc_relinq)(struct ppp_softc *sc);
    uint16_t sc_mru;
    /* The transfer mark: the next open by this process (same pid and user, within the
     * grace period) gets the unit with its state. */
    pid_t    sc_xfer;
    uint32_t sc_xfer_uid;
    uint32_t sc_xfer_expiry;            /* mono_time seconds */
    struct intrq sc_inq;                /* control packets from the reader, limit 256 */
    struct ppp_pktq sc_rcvq;            /* control packets waiting for the daemon's read */
    struct ppp_pktq sc_fastq;
    struct ppp_pktq sc_npq;             /* held while a protocol's mode is queue */
    struct pppstat sc_stats;            /* atomic counters */
    int32_t sc_npmode[NUM_NP];
    const struct compressor *sc_xcomp;
    void *sc_xc_state;
    const struct compressor *sc_rcomp;
    void *sc_rc_state;
    ex_lock_t sc_rcomp_ex;              /* the receive compressor and VJ's receive half */
    uint32_t sc_last_sent;              /* TIME seconds */
    uint32_t sc_last_recv;
    struct slcompress *sc_comp;
    uint32_t sc_asyncmap[PPP_XMAP_WORDS];
    uint32_t sc_rasyncmap;
    struct mbuf *sc_outm;               /* the unit's own frame partly written on its line */
    struct ppp_pktq sc_ownq;            /* a bundle head's daemon frames for its own line */
    uint16_t sc_outfcs;
    uint8_t  sc_out_trailer;            /* the packet in progress waits only for its trailer */
    /* Deframer (reader thread only). */
    struct mbuf *sc_m;                  /* input chain */
    struct mbuf *sc_mc;                 /* current buffer */
    uint8_t *sc_mp;                     /* write position */
    uint16_t sc_ilen;
    uint16_t sc_fcs;
    uint16_t sc_fastq_quota;
    uint8_t  sc_fastq_run;
    uint8_t  sc_rawin_start;
    uint8_t  sc_rawin_ring[PPP_RAWIN_RING];
    uint8_t  sc_rawin_count;
    /* A start asked for from the reader (the line can take bytes again) is on its way. */
    int32_t  sc_restart_pending;
    /* A packet was held for demand dialling: the daemon's next read reports it (atomic). */
    int32_t  sc_wake_pending;
    struct callout sc_xfer_ch;          /* ends a transfer nobody claimed */
    struct ppp_softc *sc_next;          /* ppp_softc_list, sorted by unit */
    struct ppp_softc **sc_prevp;
};

static inline struct ppp_softc *ppp_of(struct ifnet *ifp) { return (struct ppp_softc *)ifp->if_softc; }

/* Flag-word changes (any thread). */
static inline uint32_t ppp_flags(const struct ppp_softc *sc) { return __atomic_load_n(&sc->sc_flags, __ATOMIC_ACQUIRE); }
static inline void ppp_flags_set(struct ppp_softc *sc, uint32_t b) { __atomic_fetch_or(&sc->sc_flags, b, __ATOMIC_ACQ_REL); }
static inline void ppp_flags_clear(struct ppp_softc *sc, uint32_t b) { __atomic_fetch_and(&sc->sc_flags, ~b, __ATOMIC_ACQ_REL); }
static inline uint32_t ppp_mpflags(const struct ppp_softc *sc) { return __atomic_load_n(&sc->sc_mpflags, __ATOMIC_ACQUIRE); }
static inline void ppp_mpflags_set(struct ppp_softc *sc, uint32_t b) { __atomic_fetch_or(&sc->sc_mpflags, b, __ATOMIC_ACQ_REL); }
static inline void ppp_mpflags_clear(struct ppp_softc *sc, uint32_t b) { __atomic_fetch_and(&sc->sc_mpflags, ~b, __ATOMIC_ACQ_REL); }
static inline void ppp_count(uint32_t *c, uint32_t n) { __atomic_fetch_add(c, n, __ATOMIC_RELAXED); }

/* The unit list, sorted by unit number, and its lock. */
extern struct ppp_softc *ppp_softc_list;
extern nw_rwlock_t ppp_list_mutex;
extern struct if_clone ppp_cloner;

/* ---- Units (if_ppp.cpp) ---------------------------------------------------------------- */

void pppattach(void);
struct ppp_softc *ppp_create(const char *name, int unit);
int  ppp_clone_create(struct if_clone *ifc, int unit);
int  ppp_clone_destroy(struct ifnet *ifp);
/* A unit for a new line: the one the caller marked for transfer, else a free or new one. */
struct ppp_softc *pppalloc(pid_t pid, uint32_t uid);
void zyx_ifattach(struct ppp_softc *sc);
void zyx_ifdetach(struct ppp_softc *sc);
void pppdealloc(struct ppp_softc *sc);
int  pppsioctl(struct ifnet *ifp, unsigned long cmd, void *data);
/* The daemon's commands: an errno, or -4 for one it does not know. */
int  pppioctl(struct ppp_softc *sc, unsigned long cmd, void *data, int flag, struct lwp *l);
/* Frees both compressor states (CCP closed). */
void ppp_ccp_closed(struct ppp_softc *sc);
/* Unit lookup by attach index under the list lock's read side held by the caller. */
struct ppp_softc *ppp_find_attindex(int index);
/* True while sc is in the unit list (caller holds the list lock). */
int  ppp_listed(const struct ppp_softc *sc);
/* A bundle head that its members still carry (it outlives its own line). */
int  ppp_head_carried(const struct ppp_softc *sc);
/* At the close of its control record: true when the unit waits for its transfer (the mark is
 * valid); it then goes by itself when nobody claims it in time. */
int  ppp_xfer_parked(struct ppp_softc *sc);

/* ---- Input (ppp_input.cpp; the reader thread) -------------------------------------------- */

void ppppktin(struct ppp_softc *sc, struct mbuf *m, int lost);
void ppp_inproc(struct ppp_softc *sc, struct mbuf *m);
void ppp_ccp(struct ppp_softc *sc, struct mbuf *m, int rcvd);
void pppdumpm(struct mbuf *m0);
/* Frees every queued fragment of a bundle (its lock held or no other user). */
void ppp_mp_purge(struct ppp_mpbundle *b);
/* Control packets that arrived on sc_inq: moved to the daemon's queue (stack context). */
void ppp_ctl_arrived(struct mbuf *m);

/* ---- Output (ppp_output.cpp; the stack context) ------------------------------------------ */

int  pppoutput(struct ifnet *ifp, struct mbuf *m, const struct sockaddr *dst, struct rtentry *rt);
void ppp_ifstart(struct ifnet *ifp);
void ppp_restart(struct ppp_softc *sc);
struct mbuf *ppp_dequeue(struct ppp_softc *sc);
void pppasyncstart(struct ppp_softc *sc);

/* ---- The asynchronous line (ppp_async.cpp) ----------------------------------------------- */

/* The line discipline record. */
struct linesw {
    const char *l_name;
    void *l_list;
    int l_refcount;
    int l_no;
    int (*l_open)(struct ppp_softc *sc, struct tty *tp, struct serial_line *line);
    int (*l_close)(struct tty *tp, int flag);
    int (*l_read)(struct tty *tp, struct uio *uio, int flag);
    int (*l_write)(struct tty *tp, struct uio *uio, int flag);
    int (*l_ioctl)(struct tty *tp, unsigned long cmd, void *data, int flag, struct lwp *l);
    int (*l_rint)(int c, struct tty *tp);
    int (*l_start)(struct tty *tp);
};
extern const struct linesw ppp_disc;
extern uint64_t tk_nin;

/* The tty-attach record of the control device (80 bytes). */
struct ppp_ttyattach {
    uint16_t type;          /* 2 */
    uint8_t  reserved[6];
    uint32_t nd;
    uint32_t pid;
    uint32_t chid;
    uint8_t  openmsg[60];
};
#ifdef __cplusplus
static_assert(sizeof(struct ppp_ttyattach) == 80, "the tty-attach record is 80 bytes");
#endif
#define PPP_TTYATTACH_TYPE 2

int  pppopen(struct ppp_softc *sc, struct tty *tp, struct serial_line *line);
int  pppclose(struct tty *tp, int flag);
int  pppread(struct tty *tp, struct uio *uio, int flag);
int  pppwrite(struct tty *tp, struct uio *uio, int flag);
int  ppptioctl(struct tty *tp, unsigned long cmd, void *data, int flag, struct lwp *l);
int  pppinput(int c, struct tty *tp);
int  pppstart(struct tty *tp);
void zyxppp_ttydetach(struct ppp_softc *sc, int freetty);
int  zyxppp_scrawbuf(struct ppp_softc *sc, int which);
void zyx_pppframeinput(const uint8_t *buf, int count, struct tty *tp, int from_rint);
void pppgetm(struct ppp_softc *sc);
void zyxtty_output(struct tty *tp);
void pppasyncrelinq(struct ppp_softc *sc);
/* The reader's report that the line takes bytes again, and its events for the stack. */
void ppp_line_writable(void *arg);
void ppp_post_line_event(struct ppp_softc *sc);
/* A received packet handed in by a caller inside the manager ('t' 69): 0. */
int  ppp_inject(struct ppp_softc *sc, struct mbuf *m);
/* A frame of n bytes copied from a client's write (sizes checked by the caller), or null. */
struct mbuf *ppp_frame_from_uio(struct uio *uio, size_t n);
/* Encodes packets into the tty's list while it holds less than the window (output path);
 * false when it could write nothing. */
int  ppp_async_encode(struct ppp_softc *sc, struct tty *tp);
/* Frames of the unit's own line wait: in the fast or send queue, or for a bundle head its
 * daemon frames. */
int  ppp_output_pending(struct ppp_softc *sc);
/* The next frame of the unit's own line: a bundle head's daemon frames, any other unit's
 * next packet. */
struct mbuf *ppp_own_next(struct ppp_softc *sc);
/* A daemon frame: output that leaves on the unit's own line as a plain frame. */
int  ppp_output_ownline(struct ppp_softc *sc, struct mbuf *m, const struct sockaddr *dst);

/* ---- Commands --------------------------------------------------------------------------- */

#define PPPIOCXFERUNIT  0x0000744eu     /* 't' 78 */
#define PPPIOCCONNECT   0x8004743au     /* 't' 58: join a bundle */
#define PPPIOCDISCONN   0x8004743bu     /* 't' 59 */
#define PPPIOCDETACH    0x8004743cu     /* 't' 60 */
#define PPPIOCGMPFLAGS  0x40047436u     /* 't' 54 */
#define PPPIOCGCHAN     0x40047437u     /* 't' 55 */
#define PPPIOCATTACH    0xc004743fu     /* 't' 63 */
#define PPPIOCSMTU      0x80047448u     /* 't' 72 */
#define PPPIOCGMTU      0x40047449u     /* 't' 73 */
#define PPPIOCGIDLE     0x4008744au     /* 't' 74 */
#define PPPIOCSNPMODE   0x8008744bu     /* 't' 75 */
#define PPPIOCGNPMODE   0xc008744cu     /* 't' 76 */
#define PPPIOCSCOMPRESS 0x800c744du     /* 't' 77 */
#define PPPIOCSMAXCID   0x80047451u     /* 't' 81 */
#define PPPIOCSMRU      0x80047452u     /* 't' 82 */
#define PPPIOCGMRU      0x40047453u     /* 't' 83 */
#define PPPIOCGUNIT     0x40047456u     /* 't' 86 */
#define PPPIOCSFLAGS    0x80047459u     /* 't' 89 */
#define PPPIOCGFLAGS    0x4004745au     /* 't' 90 */
#define PPPIOCGRAWIN    0x4040745bu     /* 't' 91 */
#define PPP_FIONREAD    0x4004667fu
/* Line commands. */
#define PPPIOCGASYNCMAP  0x40047458u    /* 't' 88 */
#define PPPIOCSASYNCMAP  0x80047457u    /* 't' 87 */
#define PPPIOCGXASYNCMAP 0x40207450u    /* 't' 80 */
#define PPPIOCSXASYNCMAP 0x8020744fu    /* 't' 79 */
#define PPPIOCGRASYNCMAP 0x40047455u    /* 't' 85 */
#define PPPIOCSRASYNCMAP 0x80047454u    /* 't' 84 */
#define PPPIOCINJECT     0x80047445u    /* 't' 69: manager-internal */
#define PPPIOCTTYATTACH  0x8050743du    /* 't' 61 */
/* Interface ioctls of the unit. */
#define SIOCGPPPSTATS    0xc048697bu
#define SIOCGPPPCSTATS   0xc048697au
/* The answer to a command this layer does not know. */
#define PPP_EPASSTHROUGH (-4)

/* The record of the set-compressor command (12 bytes, then up to 64 option bytes). */
struct ppp_option_data {
    uint32_t ptr;           /* ignored */
    uint32_t length;
    int32_t  transmit;
};
#ifdef __cplusplus
static_assert(sizeof(struct ppp_option_data) == 12, "the set-compressor record is 12 bytes");
#endif

/* Arguments of the protocol-mode commands. */
struct npioctl {
    int32_t protocol;
    int32_t mode;
};

#ifdef __cplusplus
}
#endif

#endif
