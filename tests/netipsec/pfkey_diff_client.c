/*
 * A small PF_KEY v2 client written as an ordinary Linux program (the host's socket families and
 * socket addresses), for the differential run: it sends one fixed sequence of messages to
 * whatever PF_KEY it gets (Linux's own in the peer machine, the manager's through korvan-run)
 * and prints every message it receives in a canonical text form, one step at a time, so that
 * the two transcripts can be compared field by field. Times print as "T", the process id as
 * "self"; everything else as it came.
 *
 *   pfkey_diff_client            the whole sequence
 *   pfkey_diff_client dump       SADB and SPD dumps in hex (to look at what another program
 *                                installed)
 *   pfkey_diff_client bench N [keep]
 *                                N SAs and N policies added, each SA read back, both dumped:
 *                                microseconds per entry of each, and of a fixed CPU workload
 *                                (to compare machines); with keep the entries stay
 *
 * Messages are built from RFC 2367's layouts; a policy request is written in the layout the
 * peer machine's kernel dumps (16 bytes: length, protocol, mode, level, 16 reserved bits, a
 * 32-bit reqid, 32 reserved bits, then the tunnel end-points).
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#ifndef PF_KEY
/* Linux's number for the family, for headers that leave it undefined. */
#define PF_KEY 15
#endif

/* Opened once in main and then shared by the code that sends and receives, so answers are read
   from the socket the request went out on. */
static int sock = -1;
/* The process id, put in the header by start() and compared in print_msg() and roundtrip(). main
   sets it before the first message is built. */
static uint32_t self;
/* start() increments before use, so the first message carries 101. print_msg() relies on this
   start value: a number above 100 prints as "S". */
static uint32_t seqno = 100;

/* PF_KEY numbers are in host order, and these helpers store them low byte first (0x1234 becomes 34
   12), so the program expects a little-endian machine. Working by bytes also frees the callers
   from alignment. */
static void le16(uint8_t *p, uint16_t v) { p[0] = (uint8_t)v; p[1] = (uint8_t)(v >> 8); }
static void le32(uint8_t *p, uint32_t v) { le16(p, (uint16_t)v); le16(p + 2, (uint16_t)(v >> 16)); }
static void le64(uint8_t *p, uint64_t v) { le32(p, (uint32_t)v); le32(p + 4, (uint32_t)(v >> 32)); }
static uint16_t rd16(const uint8_t *p) { return (uint16_t)(p[0] | p[1] << 8); }
static uint32_t rd32(const uint8_t *p) { return rd16(p) | (uint32_t)rd16(p + 2) << 16; }
static uint64_t rd64(const uint8_t *p) { return rd32(p) | (uint64_t)rd32(p + 4) << 32; }

/* ---- building ------------------------------------------------------------------------------ */

struct msg {
    /* The message is built in place, and n is both its length so far and the offset of the next
       extension. Whoever adds extensions keeps their sum within the 4096 bytes. */
    uint8_t b[4096];
    size_t n;
};

/* Clears the whole buffer before writing the 16-byte base header. The builders below depend on
   that: they leave reserved fields, unused fields and padding unwritten and count on them being
   zero. The length field stays 0 until finish(). */
static void start(struct msg *m, uint8_t type, uint8_t satype)
{
    memset(m, 0, sizeof *m);
    m->b[0] = 2;
    m->b[1] = type;
    m->b[3] = satype;
    le32(m->b + 8, ++seqno);
    le32(m->b + 12, self);
    m->n = 16;
}

/* Appends an extension and returns its first byte, so callers' offsets include the 4-byte header.
   len counts that header too and is rounded up to 8, because the length field is in 8-byte units:
   a 20-byte key asks for 8 + 20 = 28, takes 32 and stores 4. */
static uint8_t *ext(struct msg *m, uint16_t type, size_t len)
{
    len = (len + 7) & ~(size_t)7;
    uint8_t *e = m->b + m->n;
    le16(e, (uint16_t)(len / 8));
    le16(e + 2, type);
    m->n += len;
    return e;
}

/* Writes the total in 8-byte units, so it has to follow the last ext(). It touches bytes 4 and 5
   alone, leaving a header altered by a test as it is. */
static void finish(struct msg *m) { le16(m->b + 4, (uint16_t)(m->n / 8)); }

/* A host socket address: IPv4 unless the text has a colon. */
static size_t host_sa(uint8_t *out, const char *addr, uint16_t port)
{
    /* Returns the size written, 28 bytes for IPv6 and 16 for IPv4. The structure is filled locally
       and copied, since out may not be aligned for it. */
    if (strchr(addr, ':') != NULL) {
        struct sockaddr_in6 s6;
        memset(&s6, 0, sizeof s6);
        s6.sin6_family = AF_INET6;
        s6.sin6_port = htons(port);
        inet_pton(AF_INET6, addr, &s6.sin6_addr);
        memcpy(out, &s6, sizeof s6);
        return sizeof s6;
    }
    struct sockaddr_in s4;
    memset(&s4, 0, sizeof s4);
    s4.sin_family = AF_INET;
    s4.sin_port = htons(port);
    inet_pton(AF_INET, addr, &s4.sin_addr);
    memcpy(out, &s4, sizeof s4);
    return sizeof s4;
}

static void address(struct msg *m, uint16_t type, const char *addr, uint8_t prefix, uint8_t proto)
{
    /* Large enough for the 28-byte IPv6 form. That makes an extension of 8 + 28 = 36 bytes, padded
       to 40; the IPv4 one is exactly 24. */
    uint8_t sa[32];
    size_t n = host_sa(sa, addr, 0);
    uint8_t *e = ext(m, type, 8 + n);
    e[4] = proto;
    e[5] = prefix;
    memcpy(e + 8, sa, n);
}

static void pair(struct msg *m, const char *src, const char *dst)
{
    /* The source alone decides the prefix for both ends, so the two must be of one family. The
       mixed-family step calls address() directly for that reason. */
    int v6 = strchr(src, ':') != NULL;
    address(m, 5, src, v6 ? 128 : 32, 255);
    address(m, 6, dst, v6 ? 128 : 32, 255);
}

/* The SPI travels in network order, unlike the other numbers here, so it is stored high byte
   first: 0x1001 becomes 00 00 10 01. The replay window is 32, while state and flags keep the zeros
   from start(). */
static void sa_ext(struct msg *m, uint32_t spi, uint8_t auth, uint8_t enc)
{
    uint8_t *e = ext(m, 1, 16);
    e[4] = (uint8_t)(spi >> 24);
    e[5] = (uint8_t)(spi >> 16);
    e[6] = (uint8_t)(spi >> 8);
    e[7] = (uint8_t)spi;
    e[8] = 32;
    e[10] = auth;
    e[11] = enc;
}

/* Fills the key with a run of consecutive bytes, so that a shifted or truncated key shows in the
   transcript. With 20 bytes and fill 0x40 the length field says 160 bits and the key runs from 40
   to 53 hex. */
static void key(struct msg *m, uint16_t type, size_t bytes, uint8_t fill)
{
    uint8_t *e = ext(m, type, 8 + bytes);
    le16(e + 4, (uint16_t)(bytes * 8));
    for (size_t i = 0; i < bytes; i++)
        e[8 + i] = (uint8_t)(fill + i);
}

/* Allocations (offset 4) and use time (offset 24) stay zero. */
static void lifetime(struct msg *m, uint16_t type, uint64_t bytes, uint64_t addtime)
{
    uint8_t *e = ext(m, type, 32);
    le64(e + 8, bytes);
    le64(e + 16, addtime);
}

/* The sequence field at offset 8 stays zero; print_ext() reads it from there. */
static void sa2(struct msg *m, uint8_t mode, uint32_t reqid)
{
    uint8_t *e = ext(m, 19, 16);
    e[4] = mode;
    le32(e + 12, reqid);
}

/* A policy with at most one request (protocol 0: none). */
static void policy(struct msg *m, uint16_t ptype, uint8_t dir, uint32_t id, uint16_t proto, uint8_t mode,
                   uint8_t level, uint32_t reqid, const char *tsrc, const char *tdst)
{
    /* The longest request is 16 + 28 + 28 = 72 bytes, a tunnel between IPv6 end-points. */
    uint8_t req[80];
    size_t rlen = 0;
    if (proto != 0) {
        memset(req, 0, sizeof req);
        rlen = 16;
        if (tsrc != NULL) {
            rlen += host_sa(req + rlen, tsrc, 0);
            rlen += host_sa(req + rlen, tdst, 0);
        }
        /* Changes nothing for end-points of one family (16 + 16 + 16 = 48, or 72); a mixed pair of
           60 bytes would become 64. */
        rlen = (rlen + 7) & ~(size_t)7;
        /* A request's length is in bytes, not in the 8-byte units of the extension around it. The
           digest's request loop reads it the same way. */
        le16(req, (uint16_t)rlen);
        le16(req + 2, proto);
        req[4] = mode;
        req[5] = level;
        le32(req + 8, reqid);
    }
    uint8_t *e = ext(m, 18, 16 + rlen);
    le16(e + 4, ptype);
    e[6] = dir;
    le32(e + 8, id);
    /* Without a request rlen is 0, so nothing is copied from the unset buffer and the extension is
       just its 16 bytes. */
    memcpy(e + 16, req, rlen);
}

/* ---- printing ------------------------------------------------------------------------------ */

static void hex(const uint8_t *p, size_t n)
{
    for (size_t i = 0; i < n; i++)
        printf("%02x", p[i]);
}

/* Expects the Linux layout: a 16-bit family in host order, then the port in network order, hence
   its high byte first. A family it does not know is shown as 16 raw bytes, so the difference still
   reaches the transcript. */
static void print_sa(const uint8_t *sa)
{
    uint16_t family = rd16(sa);
    char text[64] = "?";
    if (family == AF_INET) {
        inet_ntop(AF_INET, sa + 4, text, sizeof text);
        printf("%s:%u", text, (unsigned)(sa[2] << 8 | sa[3]));
    } else if (family == AF_INET6) {
        inet_ntop(AF_INET6, sa + 8, text, sizeof text);
        printf("[%s]:%u", text, (unsigned)(sa[2] << 8 | sa[3]));
    } else {
        printf("family%u:", family);
        hex(sa, 16);
    }
}

/* Clock values differ from run to run, so what remains is whether a time is set. Lifetime limits
   pass through here as well: an add time of 600 prints as "T". */
static const char *when(uint64_t t) { return t == 0 ? "0" : "T"; }

/* e points at the extension's own header and len is its full size in bytes, already checked by
   print_msg() to lie inside the message. Types without a case are printed in hex rather than
   dropped. */
static void print_ext(uint16_t type, const uint8_t *e, size_t len)
{
    switch (type) {
    case 1:
        /* rd32() reads the network-order bytes 00 00 10 01 as 0x01100000, and ntohl() turns that
           back into 0x1001. */
        printf(" SA(spi=0x%x replay=%u state=%u auth=%u enc=%u flags=0x%x)", rd32(e + 4) == 0 ? 0 : (unsigned)ntohl(rd32(e + 4)),
               e[8], e[9], e[10], e[11], rd32(e + 12));
        break;
    case 2:
    case 3:
    case 4:
        printf(" %s(alloc=%u bytes=%llu add=%s use=%s)", type == 2 ? "CUR" : type == 3 ? "HARD" : "SOFT", rd32(e + 4),
               (unsigned long long)rd64(e + 8), when(rd64(e + 16)), when(rd64(e + 24)));
        break;
    case 5:
    case 6:
    case 7:
        printf(" %s(proto=%u prefix=%u ", type == 5 ? "SRC" : type == 6 ? "DST" : "PROXY", e[4], e[5]);
        print_sa(e + 8);
        /* The extension's size is printed too, so engines that pad or size the socket address
           differently can be told apart. */
        printf(" len=%zu)", len);
        break;
    case 8:
    case 9:
        printf(" %s(bits=%u ", type == 8 ? "AKEY" : "EKEY", rd16(e + 4));
        /* Prints up to the end of the extension, padding included: a 20-byte key shows as 24
           bytes. The digest stops at the key's bit length instead. */
        hex(e + 8, len - 8);
        printf(")");
        break;
    case 13:
        printf(" PROP(replay=%u", e[4]);
        /* Proposals are 72-byte records behind an 8-byte header; a trailing partial record is not
           read. With two of them len is 152 and off takes the values 8 and 80. */
        for (size_t off = 8; off + 72 <= len; off += 72)
            printf(" %u/%u:%u-%u:%u-%u", e[off], e[off + 1], rd16(e + off + 4), rd16(e + off + 6), rd16(e + off + 8),
                   rd16(e + off + 10));
        printf(")");
        break;
    case 14:
    case 15:
        printf(" %s(", type == 14 ? "SUPAUTH" : "SUPENC");
        for (size_t off = 8; off + 8 <= len; off += 8)
            printf("%s%u:%u:%u-%u", off == 8 ? "" : " ", e[off], e[off + 1], rd16(e + off + 2), rd16(e + off + 4));
        printf(")");
        break;
    case 16:
        printf(" SPIRANGE(%u-%u)", rd32(e + 4), rd32(e + 8));
        break;
    case 18:
        /* The engine picks policy ids, so the text keeps just zero or non-zero. */
        printf(" POLICY(type=%u dir=%u id=%s req=", rd16(e + 4), e[6], rd32(e + 8) == 0 ? "0" : "N");
        hex(e + 16, len - 16);
        printf(")");
        break;
    case 19:
        printf(" SA2(mode=%u seq=%u reqid=%u)", e[4], rd32(e + 8), rd32(e + 12));
        break;
    default:
        printf(" EXT%u(", type);
        hex(e + 4, len - 4);
        printf(")");
        break;
    }
}

/* Sequence numbers and process ids are reduced to classes to make two runs comparable. "S" means a
   number in this program's range, not a match with the request just sent; other non-zero numbers
   print as "n". */
static void print_msg(const uint8_t *p, size_t n)
{
    if (n < 16) {
        printf("  short message of %zu bytes\n", n);
        return;
    }
    uint32_t pid = rd32(p + 12);
    printf("  type=%u errno=%u satype=%u len=%u seq=%s pid=%s res=%u", p[1], p[2], p[3], rd16(p + 4),
           rd32(p + 8) > 100 ? "S" : rd32(p + 8) == 0 ? "0" : "n", pid == self ? "self" : pid == 0 ? "0" : "other",
           rd16(p + 6));
    size_t off = 16;
    while (off + 4 <= n) {
        size_t len = (size_t)rd16(p + off) * 8;
        /* A zero length would keep the loop on the same spot for ever, and one past the end would
           send print_ext() outside the message. */
        if (len == 0 || off + len > n) {
            printf(" BADEXT");
            break;
        }
        print_ext(rd16(p + off + 2), p + off, len);
        off += len;
    }
    /* Compares the length the header claims with the bytes received. */
    if ((size_t)rd16(p + 4) * 8 != n)
        printf(" LENGTH-MISMATCH(%zu)", n);
    printf("\n");
}

/*
 * A message's digest: what two engines must agree on whatever else they add: type and errno,
 * the SA's SPI and algorithms, keys, addresses with prefixes, mode and reqid, a policy's type,
 * direction and requests. A step's digest is the sorted set of its messages' digests.
 */
static char digests[64][512];
/* Entries in use. digest() adds to them while a step's messages arrive, and print_digest() sets
   the count back to 0 for the next step. */
static int ndigests;

/* Leaves out the port, the protocol and the extension's size, which the full text shows. An
   unknown family gives "?". */
static void addr_digest(char *out, size_t room, const uint8_t *e)
{
    char text[64] = "?";
    const uint8_t *sa = e + 8;
    if (rd16(sa) == AF_INET)
        inet_ntop(AF_INET, sa + 4, text, sizeof text);
    else if (rd16(sa) == AF_INET6)
        inet_ntop(AF_INET6, sa + 8, text, sizeof text);
    snprintf(out, room, "%s/%u", text, e[5]);
}

/* The elements sorted here are pointers, so qsort() hands over pointers to pointers. by_text()
   below sorts the character arrays themselves and needs no such step. */
static int by_ptr_text(const void *a, const void *b) { return strcmp(*(char *const *)a, *(char *const *)b); }

/* Writes the chosen fields to d as words separated by spaces, sorts the words and stores the
   result unless it is already there. An added SA with both keys ends up as "3/0 a=.. ak=.. d=..
   e=.. ek=.. s=.. sa2=.. spi=..". Extensions without a case are passed over, so an engine may send
   more without changing the digest. */
static void digest(const uint8_t *p, size_t n)
{
    char d[512];
    size_t at = 0;
    at += (size_t)snprintf(d + at, sizeof d - at, "%u/%u", p[1], p[2]);
    for (size_t off = 16; off + 4 <= n && at < sizeof d - 80;) {
        size_t len = (size_t)rd16(p + off) * 8;
        if (len == 0 || off + len > n)
            break;
        const uint8_t *e = p + off;
        char a[64];
        switch (rd16(e + 2)) {
        case 1:
            at += (size_t)snprintf(d + at, sizeof d - at, " spi=%x a=%u e=%u", (unsigned)ntohl(rd32(e + 4)), e[10], e[11]);
            break;
        case 5:
        case 6:
            addr_digest(a, sizeof a, e);
            at += (size_t)snprintf(d + at, sizeof d - at, " %c=%s", rd16(e + 2) == 5 ? 's' : 'd', a);
            break;
        case 8:
        case 9:
            at += (size_t)snprintf(d + at, sizeof d - at, " %s=%u:", rd16(e + 2) == 8 ? "ak" : "ek", rd16(e + 4));
            /* Takes as many bytes as the bit length says, leaving padding out: 160 bits give i
               from 8 to 27. The check against len matters when the bit length claims more than the
               extension holds. */
            for (size_t i = 8; i < 8 + rd16(e + 4) / 8u && i < len && at < sizeof d - 4; i++)
                at += (size_t)snprintf(d + at, sizeof d - at, "%02x", e[i]);
            break;
        case 18: {
            at += (size_t)snprintf(d + at, sizeof d - at, " pol=%u/%u", rd16(e + 4), e[6]);
            /* Requests follow the policy's 16-byte header. A length under 16 ends the walk, as a
               zero would otherwise repeat the same record without end. */
            for (size_t r = 16; r + 16 <= len;) {
                size_t rl = rd16(e + r);
                if (rl < 16 || r + rl > len)
                    break;
                at += (size_t)snprintf(d + at, sizeof d - at, " r=%u/%u/%u:%u", rd16(e + r + 2), e[r + 4], e[r + 5],
                                       rd32(e + r + 8));
                /* Anything behind the 16 fixed bytes is the tunnel's end-points. Two IPv4
                   addresses of 16 bytes are decoded; for another family both texts stay "?". */
                if (rl > 16) {
                    char t1[64] = "?", t2[64] = "?";
                    const uint8_t *sa = e + r + 16;
                    if (rd16(sa) == AF_INET) {
                        inet_ntop(AF_INET, sa + 4, t1, sizeof t1);
                        inet_ntop(AF_INET, sa + 16 + 4, t2, sizeof t2);
                    }
                    at += (size_t)snprintf(d + at, sizeof d - at, "/%s-%s", t1, t2);
                }
                r += rl;
            }
            break;
        }
        case 19:
            at += (size_t)snprintf(d + at, sizeof d - at, " sa2=%u/%u", e[4], rd32(e + 12));
            break;
        default:
            break;
        }
        off += len;
    }
    /* The fields in a fixed order, whatever order the extensions came in. */
    char *tok[32];
    int nt = 0;
    /* strtok() cuts d in place and tok points into it, so d has to stay untouched until the words
       are joined again. */
    for (char *t = strtok(d, " "); t != NULL && nt < 32; t = strtok(NULL, " "))
        tok[nt++] = t;
    /* Sorting starts at the second word, which keeps type/errno in front. */
    if (nt > 1)
        qsort(tok + 1, (size_t)nt - 1, sizeof tok[0], by_ptr_text);
    char sorted[512];
    size_t at2 = 0;
    for (int i = 0; i < nt; i++)
        at2 += (size_t)snprintf(sorted + at2, sizeof sorted - at2, "%s%s", i ? " " : "", tok[i]);
    /* A message seen before in this step is not stored again, so two engines that deliver
       different numbers of copies still give the same digest. */
    for (int i = 0; i < ndigests; i++)
        if (strcmp(digests[i], sorted) == 0)
            return;
    if (ndigests < 64)
        strcpy(digests[ndigests++], sorted);
}

static int by_text(const void *a, const void *b) { return strcmp((const char *)a, (const char *)b); }

/* A failed write takes the first place in the line, before the messages, and alone it still yields
   a line. The separator is left out only before a first digest with no write error ahead of it. */
static void print_digest(const char *write_error)
{
    qsort(digests, (size_t)ndigests, sizeof digests[0], by_text);
    printf("  D: %s", write_error != NULL ? write_error : "");
    for (int i = 0; i < ndigests; i++)
        printf("%s%s", i == 0 && write_error == NULL ? "" : " | ", digests[i]);
    printf("\n");
    ndigests = 0;
}

/* Everything that arrives within ms milliseconds of the last message. */
static void collect(int ms)
{
    uint8_t buf[65536];
    struct pollfd pf = {sock, POLLIN, 0};
    /* The wait starts afresh after a message, so a step ends after ms milliseconds of silence
       rather than ms in total. Each step therefore costs at least that long. */
    while (poll(&pf, 1, ms) == 1) {
        ssize_t n = recv(sock, buf, sizeof buf, 0);
        if (n < 0)
            break;
        print_msg(buf, (size_t)n);
        /* digest() reads header fields without checking for them, so shorter messages are printed
           but go no further. */
        if (n >= 16)
            digest(buf, (size_t)n);
    }
}

static void send_step(const char *name, struct msg *m, int finish_it)
{
    /* Steps that set their own length pass 0, as finish() would overwrite it with the true one. */
    if (finish_it)
        finish(m);
    printf("== %s\n", name);
    ssize_t w = write(sock, m->b, m->n);
    char werr[64];
    const char *wtext = NULL;
    if (w < 0) {
        /* The name of the errno goes into the transcript, so a refusal by write() can be compared
           like an answer. */
        snprintf(werr, sizeof werr, "write=%s", strerrorname_np(errno));
        printf("  write: %s\n", strerrorname_np(errno));
        wtext = werr;
    } else if ((size_t)w != m->n) {
        printf("  write: short %zd\n", w);
    }
    /* Also done after a failed write, because messages may have arrived all the same. */
    collect(400);
    print_digest(wtext);
}

/* ---- the sequence ------------------------------------------------------------------------- */

#define A "192.0.2.1"
/* A and B are the two ends of the sequence's SAs. They come from a block reserved for
   documentation. */
#define B "192.0.2.2"

/* The SPI and the encryption key's size are what the steps vary; the rest is fixed, so calling it
   twice with the same values gives the same SA under a new sequence number. Hard and soft add
   times are 600 and 480. */
static void esp_sa(struct msg *m, uint8_t type, uint32_t spi, size_t enckey)
{
    start(m, type, 3);
    sa_ext(m, spi, 3, 12);
    sa2(m, 1, 0);
    lifetime(m, 3, 0, 600);
    lifetime(m, 4, 0, 480);
    pair(m, A, B);
    key(m, 8, 20, 0x40);
    key(m, 9, enckey, 0x10);
}

/* The order of the steps is part of the test, as later ones meet the state left by earlier ones:
   0x1001 is added, added again, read, dumped, deleted and then asked for once more. One buffer
   serves them all because start() clears it. A step added or moved changes what the following
   dumps show. */
static void run_sequence(void)
{
    struct msg m;
    start(&m, 7, 3);
    send_step("register esp", &m, 1);
    start(&m, 7, 3);
    send_step("register esp again", &m, 1);
    start(&m, 7, 2);
    send_step("register ah", &m, 1);

    esp_sa(&m, 3, 0x1001, 16);
    send_step("add esp", &m, 1);
    esp_sa(&m, 3, 0x1001, 16);
    send_step("add esp again", &m, 1);
    start(&m, 5, 3);
    sa_ext(&m, 0x1001, 0, 0);
    pair(&m, A, B);
    send_step("get esp", &m, 1);
    /* 7 bytes are 56 bits. The SPI is a new one, so the answer cannot be about a duplicate of
       0x1001. */
    esp_sa(&m, 3, 0x1002, 7);
    send_step("add esp with a 7-byte AES key", &m, 1);
    start(&m, 3, 3);
    sa_ext(&m, 0x1003, 3, 12);
    pair(&m, A, B);
    key(&m, 8, 20, 0x40);
    send_step("add esp without its encryption key", &m, 1);
    start(&m, 3, 2);
    sa_ext(&m, 255, 2, 0);
    pair(&m, A, B);
    key(&m, 8, 16, 0x30);
    send_step("add ah with spi 255", &m, 1);
    start(&m, 3, 3);
    sa_ext(&m, 0x1004, 3, 12);
    pair(&m, A, B);
    key(&m, 8, 20, 0x40);
    {
        /* Built by hand because key() derives the bit length from the bytes. Here 1024 bits claim
           128 bytes where 16 are present. */
        uint8_t *e = ext(&m, 9, 8 + 16);
        le16(e + 4, 1024);   /* bits beyond the bytes */
    }
    send_step("add esp whose key bits exceed its bytes", &m, 1);

    start(&m, 1, 3);
    pair(&m, B, A);
    {
        /* Minimum and maximum are equal, so the SPI handed out is known in advance and the update
           step can name it. Range values are in host order, unlike the SPI in sa_ext(). */
        uint8_t *e = ext(&m, 16, 16);
        le32(e + 4, 0x2000);
        le32(e + 8, 0x2000);
    }
    send_step("getspi one spi", &m, 1);
    start(&m, 1, 3);
    pair(&m, B, A);
    {
        uint8_t *e = ext(&m, 16, 16);
        le32(e + 4, 0x3000);
        le32(e + 8, 0x2000);
    }
    send_step("getspi reversed range", &m, 1);
    /* Uses the SPI, SA type and direction (B to A) of the getspi step above, so it has to come
       after it. */
    start(&m, 2, 3);
    sa_ext(&m, 0x2000, 3, 12);
    pair(&m, B, A);
    key(&m, 8, 20, 0x40);
    key(&m, 9, 16, 0x10);
    send_step("update the reserved spi", &m, 1);

    start(&m, 10, 0);
    send_step("dump", &m, 1);
    start(&m, 4, 3);
    sa_ext(&m, 0x1001, 0, 0);
    pair(&m, A, B);
    send_step("delete esp", &m, 1);
    start(&m, 5, 3);
    sa_ext(&m, 0x1001, 0, 0);
    pair(&m, A, B);
    send_step("get deleted esp", &m, 1);
    start(&m, 5, 0);
    sa_ext(&m, 0x1001, 0, 0);
    pair(&m, A, B);
    send_step("get without sa type", &m, 1);
    start(&m, 4, 3);
    pair(&m, B, A);
    send_step("delete all between a pair", &m, 1);

    /* malformed */
    start(&m, 5, 3);
    /* Cuts the 16-byte header short while its length field says 2 units, that is 16 bytes. */
    m.n = 12;
    le16(m.b + 4, 2);
    send_step("a 12-byte write", &m, 0);
    start(&m, 5, 3);
    sa_ext(&m, 0x1001, 0, 0);
    pair(&m, A, B);
    address(&m, 5, A, 32, 255);
    send_step("a duplicate source address", &m, 1);
    start(&m, 5, 3);
    sa_ext(&m, 0x1001, 0, 0);
    ext(&m, 17, 8);
    send_step("an extension of type 17", &m, 1);
    start(&m, 5, 3);
    sa_ext(&m, 0x1001, 0, 0);
    pair(&m, A, B);
    /* Patched after building; finish() leaves the version byte alone. */
    m.b[0] = 1;
    send_step("version 1", &m, 1);
    start(&m, 5, 3);
    sa_ext(&m, 0x1001, 0, 0);
    address(&m, 5, A, 32, 255);
    address(&m, 6, "2001:db8::2", 128, 255);
    send_step("an IPv4 source with an IPv6 destination", &m, 1);
    start(&m, 8, 3);
    send_step("an expire from a program", &m, 1);
    start(&m, 5, 3);
    sa_ext(&m, 0x1001, 0, 0);
    pair(&m, A, B);
    /* Claims 3 units, 24 bytes, for a message of 16 + 16 + 24 + 24 = 80. */
    le16(m.b + 4, 3);
    send_step("a length field that lies", &m, 0);

    /* policies */
    start(&m, 14, 0);
    policy(&m, 2, 2, 0, 50, 1, 2, 0, NULL, NULL);
    address(&m, 5, "192.0.2.0", 24, 255);
    address(&m, 6, "198.51.100.0", 24, 255);
    send_step("spdadd out esp transport require", &m, 1);
    start(&m, 14, 0);
    policy(&m, 2, 2, 0, 50, 1, 2, 0, NULL, NULL);
    address(&m, 5, "192.0.2.0", 24, 255);
    address(&m, 6, "198.51.100.0", 24, 255);
    send_step("spdadd the same selector", &m, 1);
    start(&m, 13, 0);
    policy(&m, 2, 2, 0, 50, 1, 2, 0, NULL, NULL);
    address(&m, 5, "192.0.2.0", 24, 255);
    address(&m, 6, "198.51.100.0", 24, 255);
    send_step("spdupdate it", &m, 1);
    start(&m, 14, 0);
    /* The request carries both end-points, 48 bytes in all, so the policy extension is 64 bytes
       long. */
    policy(&m, 2, 1, 0, 50, 2, 3, 0, B, A);
    address(&m, 5, "198.51.100.0", 24, 255);
    address(&m, 6, "192.0.2.0", 24, 255);
    send_step("spdadd in esp tunnel unique", &m, 1);
    start(&m, 14, 0);
    policy(&m, 0, 1, 0, 0, 0, 0, 0, NULL, NULL);
    address(&m, 5, "203.0.113.0", 24, 6);
    address(&m, 6, "192.0.2.0", 24, 6);
    send_step("spdadd in discard tcp", &m, 1);
    start(&m, 14, 0);
    policy(&m, 2, 0, 0, 50, 1, 2, 0, NULL, NULL);
    address(&m, 5, "203.0.113.0", 24, 255);
    address(&m, 6, "192.0.2.0", 24, 255);
    send_step("spdadd direction 0", &m, 1);
    start(&m, 14, 0);
    policy(&m, 2, 2, 0, 4, 1, 2, 0, NULL, NULL);
    address(&m, 5, "203.0.113.0", 24, 255);
    address(&m, 6, "192.0.2.0", 24, 255);
    send_step("spdadd request protocol 4", &m, 1);
    start(&m, 18, 0);
    send_step("spddump", &m, 1);
    start(&m, 15, 0);
    /* Addresses, protocol and direction repeat those of the discard policy; the policy type
       differs, 2 here against 0 there. */
    policy(&m, 2, 1, 0, 0, 0, 0, 0, NULL, NULL);
    address(&m, 5, "203.0.113.0", 24, 6);
    address(&m, 6, "192.0.2.0", 24, 6);
    send_step("spddelete by selector", &m, 1);
    start(&m, 15, 0);
    policy(&m, 2, 1, 0, 0, 0, 0, 0, NULL, NULL);
    address(&m, 5, "203.0.113.0", 24, 6);
    address(&m, 6, "192.0.2.0", 24, 6);
    send_step("spddelete it again", &m, 1);
    start(&m, 19, 0);
    send_step("spdflush", &m, 1);
    start(&m, 18, 0);
    send_step("spddump empty", &m, 1);

    start(&m, 9, 0);
    send_step("flush", &m, 1);
    start(&m, 10, 0);
    send_step("dump empty", &m, 1);
}

/* Prints one message per line, unparsed, until 400 ms pass without one. If the request cannot be
   written, nothing is printed. */
static void dump_hex(uint8_t type)
{
    struct msg m;
    start(&m, type, 0);
    finish(&m);
    if (write(sock, m.b, m.n) < 0)
        return;
    uint8_t buf[65536];
    struct pollfd pf = {sock, POLLIN, 0};
    while (poll(&pf, 1, 400) == 1) {
        ssize_t n = recv(sock, buf, sizeof buf, 0);
        if (n < 0)
            break;
        hex(buf, (size_t)n);
        printf("\n");
    }
}

/* ---- the benchmark ------------------------------------------------------------------------ */

#include <time.h>

static double now_us(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1e6 + ts.tv_nsec / 1e3;
}

/* Sends and waits for the answer of that type and sequence (or, for dumps, the last record):
   the records read. */
static long roundtrip(struct msg *m, int dump)
{
    /* The header is complete from here on; type and sequence are taken from it to recognise the
       answer. */
    finish(m);
    uint8_t type = m->b[1];
    uint32_t seq = rd32(m->b + 8);
    if (write(sock, m->b, m->n) < 0)
        return -1;
    static uint8_t buf[65536];
    long records = 0;
    struct pollfd pf = {sock, POLLIN, 0};
    /* The 20 seconds apply to one wait, and messages skipped below start them again. */
    while (poll(&pf, 1, 20000) == 1) {
        ssize_t n = recv(sock, buf, sizeof buf, 0);
        if (n < 16)
            return -1;
        /* Passes over messages of other types and those that carry another process's id. */
        if (buf[1] != type || rd32(buf + 12) != self)
            continue;
        records++;
        if (buf[2] != 0)
            return records;
        if (!dump && rd32(buf + 8) == seq)
            return records;
        /* The last record of a dump is known by sequence number 0. */
        if (dump && rd32(buf + 8) == 0)
            return records;
    }
    return -1;
}

/* Derives the address and the SPI from i, so a later get finds the SA that an add with the same i
   made: 300 gives final octets 1 and 44 and SPI 0x1012c. Octets stay valid up to i = 65535.
   Algorithms and keys are sent for type 3 alone. */
static void bench_sa(struct msg *m, uint8_t type, int i)
{
    char src[32];
    snprintf(src, sizeof src, "10.0.%d.%d", i >> 8, i & 255);
    start(m, type, 3);
    sa_ext(m, 0x10000u + (uint32_t)i, type == 3 ? 3 : 0, type == 3 ? 12 : 0);
    pair(m, src, "10.1.0.1");
    if (type == 3) {
        key(m, 8, 20, 0x40);
        key(m, 9, 16, 0x10);
    }
}

static void bench(int n, int keep)
{
    struct msg m;
    /* Empties both databases first, so entries from before the run do not enter the timings. */
    start(&m, 9, 0);
    roundtrip(&m, 0);
    start(&m, 19, 0);
    roundtrip(&m, 0);
    /* volatile makes the compiler keep the loop, whose result is not used. */
    volatile uint32_t x = 1;
    double t0 = now_us();
    for (uint32_t i = 0; i < 50000000u; i++)
        x = x * 1664525u + 1013904223u;
    printf("calib_us %.0f\n", now_us() - t0);
    t0 = now_us();
    for (int i = 0; i < n; i++) {
        bench_sa(&m, 3, i);
        if (roundtrip(&m, 0) != 1) {
            printf("add %d failed\n", i);
            return;
        }
    }
    printf("add_us %.2f\n", (now_us() - t0) / n);
    t0 = now_us();
    for (int i = 0; i < n; i++) {
        char src[32];
        snprintf(src, sizeof src, "10.0.%d.%d", i >> 8, i & 255);
        start(&m, 14, 0);
        /* The policies differ in their source address, one host per i, so no selector is repeated. */
        policy(&m, 2, 2, 0, 50, 1, 2, 0, NULL, NULL);
        address(&m, 5, src, 32, 255);
        address(&m, 6, "10.1.0.0", 16, 255);
        if (roundtrip(&m, 0) != 1) {
            printf("spdadd %d failed\n", i);
            return;
        }
    }
    printf("spdadd_us %.2f\n", (now_us() - t0) / n);
    t0 = now_us();
    for (int i = 0; i < n; i++) {
        /* Reads the entries out of the order they were added in. As 7919 is prime, the indexes
           cover 0 to n-1 once unless n is a multiple of it: with n = 10 they run 0, 9, 8 and so
           on. */
        bench_sa(&m, 5, (i * 7919) % n);
        if (roundtrip(&m, 0) != 1) {
            printf("get %d failed\n", i);
            return;
        }
    }
    printf("get_us %.2f\n", (now_us() - t0) / n);
    start(&m, 10, 3);
    t0 = now_us();
    long got = roundtrip(&m, 1);
    /* The time is divided by the n entries added, not by the records received, which are printed
       beside it. */
    printf("dump_us %.3f records %ld\n", (now_us() - t0) / n, got);
    start(&m, 18, 0);
    t0 = now_us();
    got = roundtrip(&m, 1);
    printf("spddump_us %.3f records %ld\n", (now_us() - t0) / n, got);
    if (!keep) {
        start(&m, 9, 0);
        roundtrip(&m, 0);
        start(&m, 19, 0);
        roundtrip(&m, 0);
    }
}

int main(int argc, char **argv)
{
    /* Line buffering, even into a pipe or a file, so finished lines are out if the program is
       stopped midway. */
    setvbuf(stdout, NULL, _IOLBF, 0);
    self = (uint32_t)getpid();
    /* The protocol argument 2 is the PF_KEY version, the same number start() puts in the header. */
    sock = socket(PF_KEY, SOCK_RAW, 2);
    if (sock < 0) {
        printf("socket: %s\n", strerrorname_np(errno));
        return 1;
    }
    /* Needs the count as well: "bench" alone falls through to the whole sequence. */
    if (argc > 2 && strcmp(argv[1], "bench") == 0) {
        bench(atoi(argv[2]), argc > 3 && strcmp(argv[3], "keep") == 0);
        return 0;
    }
    if (argc > 1 && strcmp(argv[1], "dump") == 0) {
        dump_hex(10);
        dump_hex(18);
        return 0;
    }
    run_sequence();
    /* Marks a transcript that ran to its end, as opposed to one cut off. */
    printf("== end\n");
    return 0;
}
