/*
 * IPsec's run-time switches and statistics blocks. The switches are exported variables (some
 * with sysctl nodes under net.inet.ipsec and net.inet6.ipsec6, the protocol switches only as
 * name=value start options); each block is an array of 64-bit counters that clients read whole
 * through sysctl (its size fixed below) and, for newipsecstat, the exported-statistics table.
 * Positions that nothing counts stay 0 and keep their place. Stack context; no locks.
 */
#ifndef SYS_NETIPSEC_IPSEC_VAR_H
#define SYS_NETIPSEC_IPSEC_VAR_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- switches ----------------------------------------------------------------------------- */
extern int zyxvyo_ipsec_enabled; /* the `ipsec` start option: every IPsec hook runs only with it */
extern int pfil_ipsec;           /* filters see outgoing packets before IPsec and decrypted ones after */
extern int ipsec_debug;          /* IPsec diagnostics */
extern int ip4_esp_trans_deflev, ip4_esp_net_deflev, ip4_ah_trans_deflev, ip4_ah_net_deflev;
extern int ip6_esp_trans_deflev, ip6_esp_net_deflev, ip6_ah_trans_deflev, ip6_ah_net_deflev;
extern int ah_cleartos;                          /* zero the IPv4 TOS in AH's authenticated copy */
extern int ip4_ah_offsetmask;                    /* settable, read by nothing */
extern int ip4_ipsec_dfbit;                      /* DF of an IPv4 tunnel header: 0 clear, 1 set, 2 copy */
extern int ip4_ipsec_ecn, ip6_ipsec_ecn;         /* ECN mode at tunnel decapsulation */
extern int ah_enable, esp_enable, ipcomp_enable; /* accept and produce the protocol */
extern int ipip_allow;                           /* 2: decapsulated sources of our own addresses pass */

/* ---- newipsecstat (16 counters, 128 bytes) ----------------------------------------------- */
enum {
    IPSEC_STAT_IN_POLVIOL = 0, /* inbound packets refused by policy */
    IPSEC_STAT_OUT_POLVIOL,    /* outbound packets whose policy discards */
    IPSEC_STAT_OUT_NOSA,       /* outbound requests without a usable SA */
    IPSEC_STAT_UNUSED4,
    IPSEC_STAT_UNUSED5,
    IPSEC_STAT_OUT_NOPOLICY, /* outbound lookups that found no policy */
    IPSEC_STAT_OUT_BUNDLESA, /* steps that went on to another request */
    IPSEC_STAT_MBCOALESCED,  /* mbufs coalesced by m_clone */
    IPSEC_STAT_CLCOALESCED,  /* clusters coalesced */
    IPSEC_STAT_CLCOPIED,     /* clusters copied */
    IPSEC_STAT_MBINSERTED,   /* mbufs inserted by m_makespace */
    IPSEC_STAT_SPDCACHELOOKUP,
    IPSEC_STAT_SPDCACHEMISS,
    IPSEC_STAT_INPUT_FRONT, /* m_striphdr: header at an mbuf's front */
    IPSEC_STAT_INPUT_MIDDLE,
    IPSEC_STAT_INPUT_END,
    IPSEC_NSTATS
};
extern uint64_t newipsecstat[IPSEC_NSTATS];

/* ---- ahstat (35 counters, 280 bytes) ----------------------------------------------------- */
enum {
    AH_STAT_HDROPS = 0, /* header drops */
    AH_STAT_NOPF,       /* unsupported family */
    AH_STAT_NOTDB,      /* no SA */
    AH_STAT_BADKCR,     /* completion without a packet */
    AH_STAT_BADAUTH,    /* authenticator mismatch */
    AH_STAT_NOXFORM,    /* SA without transform, crypto error */
    AH_STAT_QFULL,      /* input queue full */
    AH_STAT_WRAP,       /* sequence counter wrapped */
    AH_STAT_REPLAY,
    AH_STAT_BADAUTHL, /* bad authenticator length */
    AH_STAT_INPUT,
    AH_STAT_OUTPUT,
    AH_STAT_UNUSED13,
    AH_STAT_IBYTES,
    AH_STAT_OBYTES,
    AH_STAT_TOOBIG,
    AH_STAT_PDROPS, /* protocol switched off */
    AH_STAT_CRYPTO, /* crypto framework resources, request without a buffer */
    AH_STAT_UNUSED19,
    AH_STAT_HIST, /* 16 counters: per authentication algorithm 0 to 15 */
    AH_NSTATS = AH_STAT_HIST + 16
};
extern uint64_t ahstat[AH_NSTATS];

/* ---- espstat (276 counters, 2208 bytes) -------------------------------------------------- */
enum {
    ESP_STAT_HDROPS = 0,
    ESP_STAT_NOPF,
    ESP_STAT_NOTDB,
    ESP_STAT_BADKCR,
    ESP_STAT_QFULL,
    ESP_STAT_NOXFORM,
    ESP_STAT_BADILEN, /* payload or padding length */
    ESP_STAT_UNUSED8,
    ESP_STAT_BADENC, /* padding wrong after decryption */
    ESP_STAT_BADAUTH,
    ESP_STAT_REPLAY,
    ESP_STAT_INPUT,
    ESP_STAT_OUTPUT,
    ESP_STAT_WRAP, /* refused: the sequence number would wrap */
    ESP_STAT_IBYTES,
    ESP_STAT_OBYTES,
    ESP_STAT_TOOBIG,
    ESP_STAT_PDROPS,
    ESP_STAT_CRYPTO,
    ESP_STAT_UNUSED20,
    ESP_STAT_HIST, /* 256 counters: per encryption algorithm 0 to 255 */
    ESP_NSTATS = ESP_STAT_HIST + 256
};
extern uint64_t espstat[ESP_NSTATS];

/* ---- ipcompstat (24 counters, 192 bytes) ------------------------------------------------- */
enum {
    IPCOMP_STAT_HDROPS = 0,
    IPCOMP_STAT_NOPF,
    IPCOMP_STAT_NOTDB,
    IPCOMP_STAT_BADKCR,
    IPCOMP_STAT_QFULL,
    IPCOMP_STAT_NOXFORM,
    IPCOMP_STAT_INSERTFAIL, /* the header could not be inserted */
    IPCOMP_STAT_INPUT,
    IPCOMP_STAT_OUTPUT,
    IPCOMP_STAT_UNUSED10,
    IPCOMP_STAT_UNUSED11,
    IPCOMP_STAT_OBYTES,
    IPCOMP_STAT_TOOBIG, /* too big to send, or decompressed past a datagram's size */
    IPCOMP_STAT_MINLEN, /* shorter than the compressor's minimum */
    IPCOMP_STAT_PDROPS,
    IPCOMP_STAT_CRYPTO,
    IPCOMP_STAT_HIST, /* 8 counters: per compression algorithm 0 to 7 */
    IPCOMP_NSTATS = IPCOMP_STAT_HIST + 8
};
extern uint64_t ipcompstat[IPCOMP_NSTATS];

/* ---- ipipstat (10 counters, 80 bytes) ---------------------------------------------------- */
enum {
    IPIP_STAT_IPACKETS = 0,
    IPIP_STAT_OPACKETS,
    IPIP_STAT_HDROPS,
    IPIP_STAT_QFULL,
    IPIP_STAT_IBYTES,
    IPIP_STAT_OBYTES,
    IPIP_STAT_UNUSED7,
    IPIP_STAT_SPOOF,
    IPIP_STAT_FAMILY,
    IPIP_STAT_UNSPEC,
    IPIP_NSTATS
};
extern uint64_t ipipstat[IPIP_NSTATS];

/* ---- sysctl numbers ---------------------------------------------------------------------- */
#define IPSECCTL_STATS            1
#define IPSECCTL_DEF_POLICY       2
#define IPSECCTL_DEF_ESP_TRANSLEV 3
#define IPSECCTL_DEF_ESP_NETLEV   4
#define IPSECCTL_DEF_AH_TRANSLEV  5
#define IPSECCTL_DEF_AH_NETLEV    6
#define IPSECCTL_AH_CLEARTOS      8
#define IPSECCTL_AH_OFFSETMASK    9
#define IPSECCTL_DFBIT            10
#define IPSECCTL_ECN              11
#define IPSECCTL_DEBUG            12

#ifdef __cplusplus
}
static_assert(sizeof newipsecstat == 128 && sizeof ahstat == 280 && sizeof espstat == 2208 &&
                  sizeof ipcompstat == 192 && sizeof ipipstat == 80,
              "the blocks are read whole by clients");
#endif

#endif
