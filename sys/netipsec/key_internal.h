// What the key engine's own files share: the parsed message every handler receives, the reply
// builder, delivery, the intrusive lists of the databases and the debug trace. Not for use
// outside sys/netipsec: IPsec uses key.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "sys/netipsec/key.h"
#include "sys/netipsec/key_var.h"
#include "sys/netipsec/pfkey_wire.h"

struct mbuf;
struct socket;

// ---- the parsed message ----------------------------------------------------------------------

// Slot 0 is the base header itself; slot t the extension of type t, when present.
struct key_msghdr {
    uint8_t *msg;                        // the contiguous message
    uint8_t *ext[SADB_EXT_MAX + 1];
    int extoff[SADB_EXT_MAX + 1];
    int extlen[SADB_EXT_MAX + 1];        // bytes
    // Present and at least `min` bytes long.
    bool has(int type, int min = 0) const { return ext[type] != nullptr && extlen[type] >= min; }
    uint8_t type() const { return msg[SADB_MSG_TYPE]; }
    uint8_t satype() const { return msg[SADB_MSG_SATYPE]; }
    uint32_t seq() const { return get_le32(msg, SADB_MSG_SEQ); }
    uint32_t pid() const { return get_le32(msg, SADB_MSG_PID); }
    int total() const { return static_cast<int>(get_le16(msg, SADB_MSG_LEN)) * PFKEY_UNIT; }
};

// A handler of one message type; it owns the message.
using key_handler = int (*)(struct socket *so, struct mbuf *m, const key_msghdr *mhp);

// ---- building messages -----------------------------------------------------------------------

// A message built flat, extension by extension, then handed over as a packet chain. A failed
// allocation sticks: later puts give nothing and the result is none.
class key_buf {
public:
    key_buf() = default;
    key_buf(const key_buf &) = delete;
    key_buf &operator=(const key_buf &) = delete;
    ~key_buf();
    // `n` zeroed bytes at the end (n is rounded up to 8), or none.
    uint8_t *put(size_t n);
    bool ok() const { return !failed_; }
    size_t len() const { return len_; }
    uint8_t *data() { return data_; }
    // Drops what was put after `len` bytes.
    void truncate(size_t len) { len_ = len < len_ ? len : len_; }
    // Sets the header's length (and errno 0) and copies the message into a packet chain;
    // none when any step failed.
    struct mbuf *to_mbuf();

private:
    uint8_t *data_ = nullptr;
    size_t len_ = 0;
    size_t cap_ = 0;
    bool failed_ = false;
};

void key_setsadbmsg(key_buf &b, uint8_t type, uint8_t satype, uint32_t seq, uint32_t pid, uint16_t reserved);
void key_setsadbaddr(key_buf &b, uint16_t exttype, const struct sockaddr *sa, uint8_t prefixlen, uint16_t ul_proto);
void key_setsadbsa(key_buf &b, const struct secasv *sav);
void key_setsadbxsa2(key_buf &b, uint8_t mode, uint32_t seq, uint32_t reqid);
void key_setsadbxport(key_buf &b, uint16_t port_net, uint16_t exttype);
void key_setsadbxtype(key_buf &b, uint8_t type);
void key_setsadblifetime(key_buf &b, uint16_t exttype, const struct sadb_lifetime_rec *lt);
void key_setsadbkey(key_buf &b, uint16_t exttype, const struct seckey *key);
void key_setsadbxpolicy(key_buf &b, uint16_t type, uint8_t dir, uint32_t id);
// The listed parts of a request in that order: 0 the base header, any other type that
// extension when present.
void key_gather(key_buf &b, const key_msghdr *mhp, std::initializer_list<int> types);
// A packet chain holding a copy of len bytes (first buffer 200 bytes, then 224-byte buffers,
// clusters for whole clusters' worth), or none.
struct mbuf *key_mbuf_from(const uint8_t *p, size_t len);

// ---- delivery --------------------------------------------------------------------------------
#define KEY_SENDUP_ONE        0
#define KEY_SENDUP_ALL        1
#define KEY_SENDUP_REGISTERED 2
extern "C" int key_sendup_mbuf(struct socket *so, struct mbuf *m, int target);
extern "C" int key_sendup(struct socket *so, const uint8_t *msg, size_t len, int target);
// The request comes back to its sender with errno set; the write itself succeeds.
int key_senderror(struct socket *so, struct mbuf *m, int code);
// Builds the reply and sends it, or answers ENOBUFS.
int key_reply(struct socket *so, struct mbuf *request, key_buf &b, int target);
// Appends a whole chain of records to the sender's receive buffer (dumps).
int key_sendup_records(struct socket *so, struct mbuf *records);
// Free room in the socket's receive buffer.
long key_recv_space(struct socket *so);
// The socket's registration count goes up by one.
void key_count_registration(struct socket *so);

// ---- the message path ------------------------------------------------------------------------
extern "C" int key_parse(struct mbuf *m, struct socket *so);
extern "C" int key_output(struct mbuf *m, ...);

// Handlers.
int key_getspi(struct socket *, struct mbuf *, const key_msghdr *);
int key_update(struct socket *, struct mbuf *, const key_msghdr *);
int key_add(struct socket *, struct mbuf *, const key_msghdr *);
int key_delete(struct socket *, struct mbuf *, const key_msghdr *);
int key_get(struct socket *, struct mbuf *, const key_msghdr *);
int key_acquire2(struct socket *, struct mbuf *, const key_msghdr *);
int key_register(struct socket *, struct mbuf *, const key_msghdr *);
int key_flush(struct socket *, struct mbuf *, const key_msghdr *);
int key_dump(struct socket *, struct mbuf *, const key_msghdr *);
int key_promisc(struct socket *, struct mbuf *, const key_msghdr *);
int key_spdadd(struct socket *, struct mbuf *, const key_msghdr *);
int key_spddelete(struct socket *, struct mbuf *, const key_msghdr *);
int key_spddelete2(struct socket *, struct mbuf *, const key_msghdr *);
int key_spdget(struct socket *, struct mbuf *, const key_msghdr *);
int key_spddump(struct socket *, struct mbuf *, const key_msghdr *);
int key_spdflush(struct socket *, struct mbuf *, const key_msghdr *);
int key_nat_map(struct socket *, struct mbuf *, const key_msghdr *);

// ---- shared pieces of the handlers -----------------------------------------------------------
// The SA index of a message: protocol, mode and reqid (from SA extension 2 unless told not
// to), addresses. EINVAL for an address that is not IPv4 or IPv6 of its length.
int key_setsecasidx(const key_msghdr *mhp, uint16_t proto, bool use_sa2, struct secasindex *saidx);
// Applies the NAT-T ports of a message to an index: 0, or EINVAL for short extensions.
int key_set_natt_ports(const key_msghdr *mhp, struct secasindex *saidx);
// The head for an index (reqid mode, not dead), or none.
struct sah *key_getsah(const struct secasindex *saidx);
// An alive SA with that SPI in the head (mature, dying, larval), or none.
struct secasv *key_getsavbyspi(struct sah *sah, uint32_t spi_net);
// SPI already used towards one of this node's addresses.
bool key_checkspidup(const struct secasindex *saidx, uint32_t spi_net);
// The list's reference of an SA that went dead.
void key_sa_release(struct secasv *sav);
// One SA described (GET, DUMP, dumpsa); none when it cannot be built.
struct mbuf *key_setdumpsa(struct secasv *sav, uint8_t type, uint8_t satype, uint32_t seq, uint32_t pid);
struct mbuf *key_setdumpsp(struct secpolicy *sp, uint8_t type, uint32_t seq, uint32_t pid);
// Acquire for an index, with the policy that needs it (or none).
int key_acquire(const struct secasindex *saidx, struct secpolicy *sp);
int key_expire(struct secasv *sav);
// A copy of the message's base header as a new reply start.
void key_copy_header(key_buf &b, const key_msghdr *mhp);
// The next acquire record with that sequence number, or none.
struct acq *key_getacqbyseq(uint32_t seq);
struct spacq *key_getspacq(const struct secpolicyindex *spidx);
// Policy dead, off its list, the list's reference released.
void key_sp_kill(struct secpolicy *sp);
// The dump messages of one SA type concatenated (net.key.dumpsa).
int key_dumpsa_flat(uint8_t satype, uint32_t pid, key_buf &out);
// Every policy's dump message in list order, the last with sequence 0.
struct mbuf *key_spd_records(uint8_t type, uint32_t pid, int *errp);
// Key sizes in bytes an authenticator takes.
void key_getsizes_ah(const struct auth_hash *ah, int alg, uint16_t *min, uint16_t *max);
// The running average of SPI tries (statistics only).
extern int keystat_getspi_count;
// The last policy id given.
extern uint32_t key_policy_id;
// The last automatic reqid given.
extern uint32_t key_reqid_last;
// The last acquire sequence number.
extern uint32_t key_acq_seq;
// Seconds of the coarse clock.
uint64_t key_now();
// Drops heads that are dead and empty (the timer, and flushes in tests).
void key_sah_reap(struct sah *sah);
// The engine's records are freed with their last reference.
void key_delsah(struct sah *sah);
// Drops every registration of a socket that goes.
void key_freereg(struct socket *so);
// Reseeds the pseudo-random fallback (the timer).
void key_random_reseed();
// Timer callout.
extern "C" void key_timehandler(void *arg);
void key_timer_start();

// ---- intrusive lists -------------------------------------------------------------------------
// Heads with a tail pointer (insertion order), records with next and back pointers.
template <typename T, T *T::*Next, T **T::*Prev, typename Head>
struct tail_list {
    static void init(Head *h)
    {
        h->first = nullptr;
        h->lastp = &h->first;
    }
    static void append(Head *h, T *e)
    {
        e->*Next = nullptr;
        e->*Prev = h->lastp;
        *h->lastp = e;
        h->lastp = &(e->*Next);
    }
    static void push_front(Head *h, T *e)
    {
        e->*Next = h->first;
        if (h->first != nullptr)
            h->first->*Prev = &(e->*Next);
        else
            h->lastp = &(e->*Next);
        h->first = e;
        e->*Prev = &h->first;
    }
    static void remove(Head *h, T *e)
    {
        if (e->*Prev == nullptr)
            return;
        if (e->*Next != nullptr)
            e->*Next->*Prev = e->*Prev;
        else
            h->lastp = e->*Prev;
        *(e->*Prev) = e->*Next;
        e->*Next = nullptr;
        e->*Prev = nullptr;
    }
};
using sp_tailq = tail_list<secpolicy, &secpolicy::sp_next, &secpolicy::sp_prevp, sp_list>;
using sav_tailq = tail_list<secasv, &secasv::sav_next, &secasv::sav_prevp, secasv_list>;

// Head-only lists (newest first).
template <typename T, T *T::*Next, T **T::*Prev>
struct head_list {
    static void push_front(T **head, T *e)
    {
        e->*Next = *head;
        if (*head != nullptr)
            (*head)->*Prev = &(e->*Next);
        *head = e;
        e->*Prev = head;
    }
    static void remove(T *e)
    {
        if (e->*Prev == nullptr)
            return;
        if (e->*Next != nullptr)
            e->*Next->*Prev = e->*Prev;
        *(e->*Prev) = e->*Next;
        e->*Next = nullptr;
        e->*Prev = nullptr;
    }
};
using sah_list = head_list<sah, &sah::sah_next, &sah::sah_prevp>;
using acq_list = head_list<acq, &acq::acq_next, &acq::acq_prevp>;
using spacq_list = head_list<spacq, &spacq::spacq_next, &spacq::spacq_prevp>;
using reg_list = head_list<reg, &reg::reg_next, &reg::reg_prevp>;

// ---- debug trace -----------------------------------------------------------------------------
extern "C" int ipsec_debug;
// Debug lines of the engine: logged only with IPsec debugging on.
void key_dprintf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
