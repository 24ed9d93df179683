/*
 * PF_KEY version 2 messages (RFC 2367) as key-management programs write and read them on a
 * PF_KEY socket, with the extensions this key engine adds (policies, SA extension 2, NAT
 * traversal): sizes, named offsets, the numbers the engine dispatches on, byte records with
 * size asserts, and accessors. Every length, count and number is in host byte order, which on
 * this platform is little-endian; SPIs, CPIs and ports are in network order. Lengths of the
 * base header and of extensions count 8-byte units.
 *
 * A message is the 16-byte base header followed by extensions, each an 8-byte aligned record
 * that starts with its length (u16, units) and type (u16). Socket addresses inside address
 * extensions and policy requests are the platform's: a length byte, a family byte, the port
 * (network order) at 2; IPv4 (family 2, 16 bytes) has its address at 4, IPv6 (family 24,
 * 28 bytes) its flow information at 4, address at 8 and scope id at 24.
 *
 * Nothing here knows the stack's records, so it can be tested on byte fixtures and fuzzed
 * alone; plain C so that C modules can include it.
 */
#ifndef SYS_NETIPSEC_PFKEY_WIRE_H
#define SYS_NETIPSEC_PFKEY_WIRE_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include "plat/byteorder.h"

#ifdef __cplusplus
extern "C" {
#endif

#define PF_KEY_V2   2
#define PFKEY_UNIT  8                      /* lengths count units of this many bytes */
#define PFKEY_ALIGN8(n) (((n) + 7u) & ~(size_t)7u)
#define PFKEY_UNUNIT(u) ((size_t)(u) * PFKEY_UNIT)
#define PFKEY_UNITS(b)  ((uint16_t)((b) / PFKEY_UNIT))

/* ---- message types ------------------------------------------------------------------------ */
#define SADB_RESERVED        0
#define SADB_GETSPI          1
#define SADB_UPDATE          2
#define SADB_ADD             3
#define SADB_DELETE          4
#define SADB_GET             5
#define SADB_ACQUIRE         6
#define SADB_REGISTER        7
#define SADB_EXPIRE          8
#define SADB_FLUSH           9
#define SADB_DUMP            10
#define SADB_X_PROMISC       11
#define SADB_X_PCHANGE       12
#define SADB_X_SPDUPDATE     13
#define SADB_X_SPDADD        14
#define SADB_X_SPDDELETE     15   /* by selector */
#define SADB_X_SPDGET        16
#define SADB_X_SPDACQUIRE    17
#define SADB_X_SPDDUMP       18
#define SADB_X_SPDFLUSH      19
#define SADB_X_SPDSETIDX     20
#define SADB_X_SPDEXPIRE     21
#define SADB_X_SPDDELETE2    22   /* by policy id */
#define SADB_X_NAT_T_NEW_MAPPING 23
#define SADB_MAX             23

/* ---- SA types ----------------------------------------------------------------------------- */
#define SADB_SATYPE_UNSPEC   0
#define SADB_SATYPE_AH       2
#define SADB_SATYPE_ESP      3
#define SADB_SATYPE_RSVP     5
#define SADB_SATYPE_OSPFV2   6
#define SADB_SATYPE_RIPV2    7
#define SADB_SATYPE_MIP      8
#define SADB_X_SATYPE_IPCOMP 9
#define SADB_X_SATYPE_TCPSIGNATURE 11
#define SADB_SATYPE_MAX      12   /* registrations are kept for types 0 to 12 */

/* ---- extension types ---------------------------------------------------------------------- */
#define SADB_EXT_RESERVED          0
#define SADB_EXT_SA                1
#define SADB_EXT_LIFETIME_CURRENT  2
#define SADB_EXT_LIFETIME_HARD     3
#define SADB_EXT_LIFETIME_SOFT     4
#define SADB_EXT_ADDRESS_SRC       5
#define SADB_EXT_ADDRESS_DST       6
#define SADB_EXT_ADDRESS_PROXY     7
#define SADB_EXT_KEY_AUTH          8
#define SADB_EXT_KEY_ENCRYPT       9
#define SADB_EXT_IDENTITY_SRC      10
#define SADB_EXT_IDENTITY_DST      11
#define SADB_EXT_SENSITIVITY       12
#define SADB_EXT_PROPOSAL          13
#define SADB_EXT_SUPPORTED_AUTH    14
#define SADB_EXT_SUPPORTED_ENCRYPT 15
#define SADB_EXT_SPIRANGE          16
#define SADB_X_EXT_KMPRIVATE       17   /* never accepted */
#define SADB_X_EXT_POLICY          18
#define SADB_X_EXT_SA2             19
#define SADB_X_EXT_NAT_T_TYPE      20
#define SADB_X_EXT_NAT_T_SPORT     21
#define SADB_X_EXT_NAT_T_DPORT     22
#define SADB_X_EXT_NAT_T_OAI       23
#define SADB_X_EXT_NAT_T_OAR       24
#define SADB_X_EXT_NAT_T_FRAG      25
#define SADB_EXT_MAX               25

/* ---- SA states, algorithms, flags --------------------------------------------------------- */
#define SADB_SASTATE_LARVAL 0
#define SADB_SASTATE_MATURE 1
#define SADB_SASTATE_DYING  2
#define SADB_SASTATE_DEAD   3

#define SADB_AALG_NONE          0
#define SADB_AALG_MD5HMAC       2
#define SADB_AALG_SHA1HMAC      3
#define SADB_X_AALG_SHA2_256    5
#define SADB_X_AALG_SHA2_384    6
#define SADB_X_AALG_SHA2_512    7
#define SADB_X_AALG_RIPEMD160HMAC 8
#define SADB_X_AALG_AES_XCBC_MAC  9
#define SADB_X_AALG_MD5         249   /* keyed MD5 */
#define SADB_X_AALG_SHA         250   /* keyed SHA1 */
#define SADB_X_AALG_NULL        251
#define SADB_AALG_MAX           251

#define SADB_EALG_NONE          0
#define SADB_EALG_DESCBC        2
#define SADB_EALG_3DESCBC       3
#define SADB_X_EALG_CAST128CBC  6
#define SADB_X_EALG_BLOWFISHCBC 7
#define SADB_EALG_NULL          11
#define SADB_X_EALG_AESCBC      12
#define SADB_X_EALG_SKIPJACK    250
#define SADB_EALG_MAX           250

#define SADB_X_CALG_NONE    0
#define SADB_X_CALG_OUI     1
#define SADB_X_CALG_DEFLATE 2
#define SADB_X_CALG_LZS     3
#define SADB_X_CALG_MAX     4

/* SA flags (SA extension). */
#define SADB_X_EXT_OLD     0x0001u   /* old ESP/AH: no replay protection */
#define SADB_X_EXT_IV4B    0x0010u   /* 4-byte IV (old ESP) */
#define SADB_X_EXT_DERIV   0x0020u   /* derived IV */
#define SADB_X_EXT_RAWCPI  0x0080u   /* IPComp CPI taken as it is */
#define SADB_X_EXT_PMASK   0x0300u   /* ESP padding */

/* Identity types. */
#define SADB_IDENTTYPE_RESERVED 0
#define SADB_IDENTTYPE_PREFIX   1
#define SADB_IDENTTYPE_FQDN     2
#define SADB_IDENTTYPE_USERFQDN 3
#define SADB_X_IDENTTYPE_ADDR   4   /* the identity data is a socket address */

/* Policy types, directions, request modes and levels (policy extension). */
#define IPSEC_POLICY_DISCARD 0
#define IPSEC_POLICY_NONE    1
#define IPSEC_POLICY_IPSEC   2
#define IPSEC_POLICY_ENTRUST 3
#define IPSEC_POLICY_BYPASS  4
#define IPSEC_DIR_ANY        0
#define IPSEC_DIR_INBOUND    1
#define IPSEC_DIR_OUTBOUND   2
#define IPSEC_DIR_MAX        3
#define IPSEC_MODE_ANY       0
#define IPSEC_MODE_TRANSPORT 1
#define IPSEC_MODE_TUNNEL    2
#define IPSEC_LEVEL_DEFAULT  0
#define IPSEC_LEVEL_USE      1
#define IPSEC_LEVEL_REQUIRE  2
#define IPSEC_LEVEL_UNIQUE   3
#define IPSEC_MANUAL_REQID_MAX 0x3fff   /* reqids a key manager may choose: 1 to 16383 */
#define IPSEC_ULPROTO_ANY    255
#define IPSEC_PROTO_ANY      255

/* ---- the base header (16 bytes) ----------------------------------------------------------- */
#define SADB_MSG_VERSION  0   /* u8, PF_KEY_V2 */
#define SADB_MSG_TYPE     1   /* u8 */
#define SADB_MSG_ERRNO    2   /* u8 */
#define SADB_MSG_SATYPE   3   /* u8 */
#define SADB_MSG_LEN      4   /* u16 units, the whole message */
#define SADB_MSG_RESERVED 6   /* u16; in replies about a policy or SA: its reference count */
#define SADB_MSG_SEQ      8   /* u32 */
#define SADB_MSG_PID      12  /* u32 */
#define SADB_MSG_SIZE     16

struct sadb_msg {
    uint8_t sadb_msg_version;
    uint8_t sadb_msg_type;
    uint8_t sadb_msg_errno;
    uint8_t sadb_msg_satype;
    uint8_t sadb_msg_len[2];
    uint8_t sadb_msg_reserved[2];
    uint8_t sadb_msg_seq[4];
    uint8_t sadb_msg_pid[4];
};

/* ---- every extension's header ------------------------------------------------------------- */
#define SADB_EXT_LEN  0   /* u16 units, the whole extension */
#define SADB_EXT_TYPE 2   /* u16 */
#define SADB_EXT_HDR_SIZE 4

/* SA (type 1, 16 bytes). */
#define SADB_SA_SPI     4   /* u32 network order */
#define SADB_SA_REPLAY  8   /* u8 window in bytes */
#define SADB_SA_STATE   9   /* u8 */
#define SADB_SA_AUTH    10  /* u8 authentication algorithm */
#define SADB_SA_ENCRYPT 11  /* u8 encryption (or compression) algorithm */
#define SADB_SA_FLAGS   12  /* u32 */
#define SADB_SA_SIZE    16

struct sadb_sa {
    uint8_t sadb_sa_len[2];
    uint8_t sadb_sa_exttype[2];
    uint8_t sadb_sa_spi[4];
    uint8_t sadb_sa_replay;
    uint8_t sadb_sa_state;
    uint8_t sadb_sa_auth;
    uint8_t sadb_sa_encrypt;
    uint8_t sadb_sa_flags[4];
};

/* Lifetimes (types 2 current, 3 hard, 4 soft; 32 bytes). */
#define SADB_LIFETIME_ALLOCATIONS 4   /* u32 */
#define SADB_LIFETIME_BYTES       8   /* u64 */
#define SADB_LIFETIME_ADDTIME     16  /* u64 seconds */
#define SADB_LIFETIME_USETIME     24  /* u64 seconds */
#define SADB_LIFETIME_SIZE        32

struct sadb_lifetime {
    uint8_t sadb_lifetime_len[2];
    uint8_t sadb_lifetime_exttype[2];
    uint8_t sadb_lifetime_allocations[4];
    uint8_t sadb_lifetime_bytes[8];
    uint8_t sadb_lifetime_addtime[8];
    uint8_t sadb_lifetime_usetime[8];
};

/* Address (types 5, 6, 7, 23, 24): 8 bytes, then the socket address padded to 8. */
#define SADB_ADDRESS_PROTO     4   /* u8 upper-layer protocol, 255 any */
#define SADB_ADDRESS_PREFIXLEN 5   /* u8 bits */
#define SADB_ADDRESS_RESERVED  6   /* u16 */
#define SADB_ADDRESS_SIZE      8

struct sadb_address {
    uint8_t sadb_address_len[2];
    uint8_t sadb_address_exttype[2];
    uint8_t sadb_address_proto;
    uint8_t sadb_address_prefixlen;
    uint8_t sadb_address_reserved[2];
};

/* Key (types 8 authentication, 9 encryption): 8 bytes, then the key bits padded to 8. */
#define SADB_KEY_BITS     4   /* u16 */
#define SADB_KEY_RESERVED 6   /* u16 */
#define SADB_KEY_SIZE     8

struct sadb_key {
    uint8_t sadb_key_len[2];
    uint8_t sadb_key_exttype[2];
    uint8_t sadb_key_bits[2];
    uint8_t sadb_key_reserved[2];
};

/* Identity (types 10, 11): 16 bytes, then the identity data. */
#define SADB_IDENT_TYPE     4   /* u16 */
#define SADB_IDENT_RESERVED 6   /* u16 */
#define SADB_IDENT_ID       8   /* u64 */
#define SADB_IDENT_SIZE     16

/* Sensitivity (type 12): accepted and never used; 16 bytes at least. */
#define SADB_SENS_SIZE 16

/* Proposal (type 13): 8 bytes, then 72-byte combinations. */
#define SADB_PROP_REPLAY 4   /* u8 */
#define SADB_PROP_SIZE   8

#define SADB_COMB_AUTH            0   /* u8 */
#define SADB_COMB_ENCRYPT         1   /* u8 */
#define SADB_COMB_FLAGS           2   /* u16 */
#define SADB_COMB_AUTH_MINBITS    4   /* u16 */
#define SADB_COMB_AUTH_MAXBITS    6   /* u16 */
#define SADB_COMB_ENCRYPT_MINBITS 8   /* u16 */
#define SADB_COMB_ENCRYPT_MAXBITS 10  /* u16 */
#define SADB_COMB_RESERVED        12  /* u32 */
#define SADB_COMB_SOFT_ALLOC      16  /* u32 */
#define SADB_COMB_HARD_ALLOC      20  /* u32 */
#define SADB_COMB_SOFT_BYTES      24  /* u64 */
#define SADB_COMB_HARD_BYTES      32  /* u64 */
#define SADB_COMB_SOFT_ADDTIME    40  /* u64 */
#define SADB_COMB_HARD_ADDTIME    48  /* u64 */
#define SADB_COMB_SOFT_USETIME    56  /* u64 */
#define SADB_COMB_HARD_USETIME    64  /* u64 */
#define SADB_COMB_SIZE            72

/* Supported algorithms (types 14, 15): 8 bytes, then 8-byte algorithm records. */
#define SADB_SUPPORTED_SIZE 8
#define SADB_ALG_ID      0   /* u8 */
#define SADB_ALG_IVLEN   1   /* u8 */
#define SADB_ALG_MINBITS 2   /* u16 */
#define SADB_ALG_MAXBITS 4   /* u16 */
#define SADB_ALG_SIZE    8

/* SPI range (type 16, 16 bytes). */
#define SADB_SPIRANGE_MIN 4   /* u32 host order */
#define SADB_SPIRANGE_MAX 8   /* u32 host order */
#define SADB_SPIRANGE_SIZE 16

/* Policy (type 18): 16 bytes, then for an ipsec policy the request records. */
#define SADB_X_POLICY_TYPE 4   /* u16 IPSEC_POLICY_* */
#define SADB_X_POLICY_DIR  6   /* u8 IPSEC_DIR_* */
#define SADB_X_POLICY_ID   8   /* u32 */
#define SADB_X_POLICY_SIZE 16

struct sadb_x_policy {
    uint8_t sadb_x_policy_len[2];
    uint8_t sadb_x_policy_exttype[2];
    uint8_t sadb_x_policy_type[2];
    uint8_t sadb_x_policy_dir;
    uint8_t sadb_x_policy_reserved;
    uint8_t sadb_x_policy_id[4];
    uint8_t sadb_x_policy_reserved2[4];
};

/* One request of a policy: its length is in bytes (not units); tunnel end-points follow. */
#define SADB_X_IPSECREQUEST_LEN   0   /* u16 bytes, at least 8, a multiple of 8 */
#define SADB_X_IPSECREQUEST_PROTO 2   /* u16 50, 51 or 108 */
#define SADB_X_IPSECREQUEST_MODE  4   /* u8 */
#define SADB_X_IPSECREQUEST_LEVEL 5   /* u8 */
#define SADB_X_IPSECREQUEST_REQID 6   /* u16 */
#define SADB_X_IPSECREQUEST_SIZE  8

struct sadb_x_ipsecrequest {
    uint8_t sadb_x_ipsecrequest_len[2];
    uint8_t sadb_x_ipsecrequest_proto[2];
    uint8_t sadb_x_ipsecrequest_mode;
    uint8_t sadb_x_ipsecrequest_level;
    uint8_t sadb_x_ipsecrequest_reqid[2];
};

/* SA extension 2 (type 19, 16 bytes). */
#define SADB_X_SA2_MODE     4   /* u8 */
#define SADB_X_SA2_SEQUENCE 8   /* u32 */
#define SADB_X_SA2_REQID    12  /* u32 */
#define SADB_X_SA2_SIZE     16

/* NAT traversal: type (20), ports (21, 22) and fragment size (25), 8 bytes each. */
#define SADB_X_NAT_T_TYPE_TYPE 4   /* u8 */
#define SADB_X_NAT_T_PORT_PORT 4   /* u16 network order */
#define SADB_X_NAT_T_FRAG_FRAGLEN 4   /* u16 */
#define SADB_X_NAT_T_SIZE      8

/* ---- socket addresses inside messages ----------------------------------------------------- */
#define PFKEY_SA_LEN       0    /* u8 */
#define PFKEY_SA_FAMILY    1    /* u8 */
#define PFKEY_SA_PORT      2    /* u16 network order */
#define PFKEY_SIN_ADDR     4    /* 4 bytes */
#define PFKEY_SIN6_FLOWINFO 4   /* u32 */
#define PFKEY_SIN6_ADDR    8    /* 16 bytes */
#define PFKEY_SIN6_SCOPE_ID 24  /* u32 */
#define PFKEY_AF_INET      2
#define PFKEY_AF_INET6     24
#define PFKEY_SIN_LEN      16
#define PFKEY_SIN6_LEN     28
#define PFKEY_SA_MAXLEN    28   /* the engine keeps every address in a slot of this size */

/* ---- accessors ---------------------------------------------------------------------------- */

/* The base header in host form. */
struct sadb_msg_host {
    uint8_t version, type, error, satype;
    uint16_t len;        /* units */
    uint16_t reserved;
    uint32_t seq, pid;
};

static inline void sadb_msg_decode(const void *p, struct sadb_msg_host *h)
{
    const uint8_t *b = (const uint8_t *)p;
    h->version = b[SADB_MSG_VERSION];
    h->type = b[SADB_MSG_TYPE];
    h->error = b[SADB_MSG_ERRNO];
    h->satype = b[SADB_MSG_SATYPE];
    h->len = get_le16(p, SADB_MSG_LEN);
    h->reserved = get_le16(p, SADB_MSG_RESERVED);
    h->seq = get_le32(p, SADB_MSG_SEQ);
    h->pid = get_le32(p, SADB_MSG_PID);
}

static inline void sadb_msg_encode(void *p, const struct sadb_msg_host *h)
{
    uint8_t *b = (uint8_t *)p;
    b[SADB_MSG_VERSION] = h->version;
    b[SADB_MSG_TYPE] = h->type;
    b[SADB_MSG_ERRNO] = h->error;
    b[SADB_MSG_SATYPE] = h->satype;
    put_le16(p, SADB_MSG_LEN, h->len);
    put_le16(p, SADB_MSG_RESERVED, h->reserved);
    put_le32(p, SADB_MSG_SEQ, h->seq);
    put_le32(p, SADB_MSG_PID, h->pid);
}

static inline uint16_t sadb_ext_len_units(const void *ext) { return get_le16(ext, SADB_EXT_LEN); }
static inline size_t sadb_ext_len_bytes(const void *ext) { return PFKEY_UNUNIT(get_le16(ext, SADB_EXT_LEN)); }
static inline uint16_t sadb_ext_type(const void *ext) { return get_le16(ext, SADB_EXT_TYPE); }
static inline void sadb_ext_put_header(void *ext, size_t bytes, uint16_t type)
{
    put_le16(ext, SADB_EXT_LEN, PFKEY_UNITS(bytes));
    put_le16(ext, SADB_EXT_TYPE, type);
}

/* The SPI of an SA extension as it stands (network order), and in host order. */
static inline uint32_t sadb_sa_spi_net(const void *ext)
{
    uint32_t v;
    memcpy(&v, (const uint8_t *)ext + SADB_SA_SPI, 4);
    return v;
}
static inline uint32_t sadb_sa_spi_host(const void *ext) { return get_be32(ext, SADB_SA_SPI); }
static inline void sadb_sa_put_spi_net(void *ext, uint32_t spi_net)
{
    memcpy((uint8_t *)ext + SADB_SA_SPI, &spi_net, 4);
}

/* The socket address carried by an address extension, and its claimed length. */
static inline const uint8_t *sadb_address_sa(const void *ext) { return (const uint8_t *)ext + SADB_ADDRESS_SIZE; }

/* A socket address's port (host order) inside a message. */
static inline uint16_t pfkey_sa_port(const void *sa) { return get_be16(sa, PFKEY_SA_PORT); }

/*
 * Walks the extensions of a message of `len` bytes (the base header included): at `*off` (16
 * to start) gives the next extension's type and length in bytes and advances. 1 for an
 * extension, 0 at the exact end, -1 when an extension has length 0 or runs past the end (the
 * message is then malformed and nothing is given).
 */
static inline int pfkey_ext_next(const uint8_t *msg, size_t len, size_t *off, uint16_t *type, size_t *extlen)
{
    if (*off == len)
        return 0;
    if (*off + SADB_EXT_HDR_SIZE > len)
        return -1;
    size_t n = sadb_ext_len_bytes(msg + *off);
    if (n == 0 || n > len - *off)
        return -1;
    *type = sadb_ext_type(msg + *off);
    *extlen = n;
    *off += n;
    return 1;
}

#ifdef __cplusplus
}  /* extern "C" */
static_assert(sizeof(struct sadb_msg) == SADB_MSG_SIZE && alignof(struct sadb_msg) == 1, "byte fields");
static_assert(offsetof(struct sadb_msg, sadb_msg_len) == SADB_MSG_LEN &&
                  offsetof(struct sadb_msg, sadb_msg_reserved) == SADB_MSG_RESERVED &&
                  offsetof(struct sadb_msg, sadb_msg_seq) == SADB_MSG_SEQ &&
                  offsetof(struct sadb_msg, sadb_msg_pid) == SADB_MSG_PID,
              "base header offsets");
static_assert(sizeof(struct sadb_sa) == SADB_SA_SIZE && offsetof(struct sadb_sa, sadb_sa_spi) == SADB_SA_SPI &&
                  offsetof(struct sadb_sa, sadb_sa_replay) == SADB_SA_REPLAY &&
                  offsetof(struct sadb_sa, sadb_sa_encrypt) == SADB_SA_ENCRYPT &&
                  offsetof(struct sadb_sa, sadb_sa_flags) == SADB_SA_FLAGS,
              "SA extension offsets");
static_assert(sizeof(struct sadb_lifetime) == SADB_LIFETIME_SIZE &&
                  offsetof(struct sadb_lifetime, sadb_lifetime_bytes) == SADB_LIFETIME_BYTES &&
                  offsetof(struct sadb_lifetime, sadb_lifetime_addtime) == SADB_LIFETIME_ADDTIME &&
                  offsetof(struct sadb_lifetime, sadb_lifetime_usetime) == SADB_LIFETIME_USETIME,
              "lifetime offsets");
static_assert(sizeof(struct sadb_address) == SADB_ADDRESS_SIZE &&
                  offsetof(struct sadb_address, sadb_address_prefixlen) == SADB_ADDRESS_PREFIXLEN,
              "address extension offsets");
static_assert(sizeof(struct sadb_key) == SADB_KEY_SIZE && offsetof(struct sadb_key, sadb_key_bits) == SADB_KEY_BITS,
              "key extension offsets");
static_assert(sizeof(struct sadb_x_policy) == SADB_X_POLICY_SIZE &&
                  offsetof(struct sadb_x_policy, sadb_x_policy_dir) == SADB_X_POLICY_DIR &&
                  offsetof(struct sadb_x_policy, sadb_x_policy_id) == SADB_X_POLICY_ID,
              "policy extension offsets");
static_assert(sizeof(struct sadb_x_ipsecrequest) == SADB_X_IPSECREQUEST_SIZE &&
                  offsetof(struct sadb_x_ipsecrequest, sadb_x_ipsecrequest_level) == SADB_X_IPSECREQUEST_LEVEL &&
                  offsetof(struct sadb_x_ipsecrequest, sadb_x_ipsecrequest_reqid) == SADB_X_IPSECREQUEST_REQID,
              "policy request offsets");
static_assert(SADB_COMB_HARD_USETIME + 8 == SADB_COMB_SIZE, "a combination is 72 bytes");
#endif

#endif
