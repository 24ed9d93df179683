// /dev/crypto: each open holds a list of sessions of the crypto framework; device controls open
// and close them and run requests whose data travels in the message itself. A request runs on
// the received clusters in place (more are read from the client when the message did not fit),
// and its results go back in the reply, which the front end builds from those clusters and the
// byte count the device sets in the reply header.
#include "sys/cryptofw/cryptodev.h"

#include <cerrno>
#include <cstring>

#include "plat/iomsg.h"
#include "sys/cryptofw/crypto.h"
#include "sys/cryptofw/cryptodev_wire.h"
#include "sys/cryptofw/xform.h"
#include "sys/kern/client_conn.h"
#include "sys/kern/copy.h"
#include "sys/kern/file.h"
#include "sys/kern/lwp.h"
#include "sys/kern/sleep.h"
#include "sys/mem/malloc.h"
#include "sys/mem/mbuf.h"

namespace {

constexpr size_t HDR = sizeof(struct _io_devctl);
// Sessions one open may hold at a time.
constexpr uint32_t kMaxSessions = 64;
// The longest parameter of a key operation.
constexpr uint32_t kMaxParamBits = 16384;

// The parameter counts (in, out) of each asymmetric operation.
constexpr struct {
    uint16_t in, out;
} kKeyopCounts[CRK_ALGORITHM_MAX + 1] = {{3, 1}, {6, 1}, {5, 2}, {7, 0}, {3, 1}};

struct crypto_dev_session;

// A request of a CRYPT call, from dispatch to its collection by the caller.
struct dev_pending {
    struct cryptop *crp;
    bool done;
    bool waiting;  // the caller sleeps for it
};

struct crypto_dev_session {
    struct crypto_dev_session *next;
    struct crypto_dev_session **prevp;
    uint64_t sid;
    uint32_t ses;
    uint32_t cipher;
    const struct enc_xform *txform;
    uint32_t mac;
    const struct auth_hash *thash;
    uint8_t *key;
    uint32_t keylen;
    uint8_t iv[CRYPTO_MAX_IV_LEN];
    uint8_t *mackey;
    uint32_t mackeylen;
    struct dev_pending pending;
    int error;
};

struct crypto_file_state {
    struct crypto_dev_session *first;
    struct crypto_dev_session **lastp;
    uint32_t sesn;
    uint32_t count;
};

// ---- the message's data ---------------------------------------------------------------------

// The data of a device control (behind the header): what the message declares, what of it the
// client really sent, and where the received part is (the held chain, or the message buffer).
struct dev_data {
    struct lwp *l;
    size_t declared;  // the message's byte count
    size_t sent;      // what the client sent of it

    size_t chain_length() const
    {
        size_t n = 0;
        for (struct mbuf *m = l->l_held; m != nullptr; m = m->m_next)
            n += static_cast<size_t>(m->m_len);
        return n;
    }
    // Bytes received into the message buffer when there is no held chain.
    size_t buffered() const
    {
        size_t msglen = l->l_ctp.info.msglen < l->l_ctp.msg_max_size ? l->l_ctp.info.msglen : l->l_ctp.msg_max_size;
        size_t have = msglen > HDR ? msglen - HDR : 0;
        return have < sent ? have : sent;
    }
    size_t received() const { return l->l_held != nullptr ? chain_length() : buffered(); }
};

dev_data data_of(struct lwp *l)
{
    auto *hdr = static_cast<const struct _io_devctl *>(l->l_ctp.msg);
    dev_data d{l, hdr->nbytes > 0 ? static_cast<size_t>(hdr->nbytes) : 0, 0};
    size_t src = l->l_ctp.info.srcmsglen;
    d.sent = src > HDR ? src - HDR : 0;
    if (d.sent > d.declared)
        d.sent = d.declared;
    return d;
}

// The held chain ends where the client's data ends: clusters the receive took beyond it hold
// nothing of this client's. The first stays with at least the record (the message lies in it,
// and the front end zeroed what the client did not send of it).
void trim_held(const dev_data &d, size_t record)
{
    struct mbuf *m = d.l->l_held;
    size_t left = d.sent > record ? d.sent : record;
    for (; m != nullptr; m = m->m_next) {
        if (static_cast<size_t>(m->m_len) > left)
            m->m_len = static_cast<int32_t>(left);
        left -= static_cast<size_t>(m->m_len);
        if (left == 0)
            break;
    }
    if (m != nullptr && m->m_next != nullptr) {
        m_freem(m->m_next);
        m->m_next = nullptr;
    }
}

// A request's buffer is an mbuf chain: the received clusters, or a copy of the message buffer
// when the message did not arrive in clusters of its own.
int hold_data(const dev_data &d)
{
    struct lwp *l = d.l;
    if (l->l_held != nullptr)
        return 0;
    size_t have = d.buffered();
    const auto *src = static_cast<const uint8_t *>(l->l_ctp.msg) + HDR;
    struct mbuf *head = nullptr, **tailp = &head;
    size_t at = 0;
    do {
        struct mbuf *m = m_getcl(M_DONTWAIT, MT_DATA, 0);
        if (m == nullptr) {
            m_freem(head);
            return ENOMEM;
        }
        size_t n = have - at < static_cast<size_t>(mclbytes) ? have - at : static_cast<size_t>(mclbytes);
        std::memcpy(mtod(m, uint8_t *), src + at, n);
        m->m_len = static_cast<int32_t>(n);
        *tailp = m;
        tailp = &m->m_next;
        at += n;
    } while (at < have);
    l->l_held = head;
    return 0;
}

// Copies bytes of the data out: what was received from where it is, the rest from the client.
int read_data(const dev_data &d, size_t off, void *dst, size_t n)
{
    if (off > d.declared || n > d.declared - off)
        return EINVAL;
    size_t have = d.received();
    size_t local = off < have ? (have - off < n ? have - off : n) : 0;
    if (local > 0) {
        if (d.l->l_held != nullptr)
            m_copydata(d.l->l_held, static_cast<int>(off), static_cast<int>(local), dst);
        else
            std::memcpy(dst, static_cast<const uint8_t *>(d.l->l_ctp.msg) + HDR + off, local);
    }
    if (local == n)
        return 0;
    ssize_t got = MsgRead_r(d.l->l_ctp.rcvid, static_cast<uint8_t *>(dst) + local, n - local, HDR + off + local);
    if (got < 0)
        return static_cast<int>(-got);
    return static_cast<size_t>(got) == n - local ? 0 : EMSGSIZE;
}

// The reply's byte count behind the header.
void set_reply_count(struct lwp *l, size_t n)
{
    static_cast<struct _io_devctl_reply *>(l->l_ctp.msg)->nbytes = static_cast<int32_t>(n);
}

// ---- sessions -------------------------------------------------------------------------------

struct crypto_dev_session *find_session(struct crypto_file_state *fcr, uint32_t ses)
{
    for (struct crypto_dev_session *cse = fcr->first; cse != nullptr; cse = cse->next)
        if (cse->ses == ses)
            return cse;
    return nullptr;
}

void free_key(uint8_t *&key, uint32_t len)
{
    if (key == nullptr)
        return;
    std::memset(key, 0, len);
    free_bsd(key, M_XDATA);
    key = nullptr;
}

// A request still out when its session goes: its callback frees it and its buffer.
void orphan_pending(struct crypto_dev_session *cse)
{
    struct cryptop *crp = cse->pending.crp;
    if (crp == nullptr)
        return;
    crp->crp_opaque = nullptr;
    cse->pending = {};
}

int free_session(struct crypto_file_state *fcr, struct crypto_dev_session *cse)
{
    *cse->prevp = cse->next;
    if (cse->next != nullptr)
        cse->next->prevp = cse->prevp;
    else
        fcr->lastp = cse->prevp;
    fcr->count--;
    orphan_pending(cse);
    int err = crypto_freesession(cse->sid);
    free_key(cse->key, cse->keylen);
    free_key(cse->mackey, cse->mackeylen);
    free_bsd(cse, M_XDATA);
    return err;
}

// A key of the NEW_SESSION message: at the message offset its pointer names, or right behind
// what precedes it when the pointer is 0.
int copy_key(const dev_data &d, uint32_t ptr, size_t fallback_off, uint32_t len, uint8_t **out)
{
    *out = nullptr;
    if (len == 0)
        return 0;
    size_t off = fallback_off;
    if (ptr != 0) {
        if (ptr < HDR + CSA_LEN)
            return EINVAL;
        off = ptr - HDR;
    }
    auto *key = static_cast<uint8_t *>(malloc_bsd(len, M_XDATA, 0));
    if (key == nullptr)
        return ENOMEM;
    if (int err = read_data(d, off, key, len)) {
        free_key(key, len);
        return err == EMSGSIZE ? EMSGSIZE : EINVAL;
    }
    *out = key;
    return 0;
}

int mac_descriptor(uint32_t mac, uint32_t mackeylen, const struct auth_hash **out)
{
    *out = nullptr;
    switch (mac) {
    case 0:
        return 0;
    case CRYPTO_MD5_HMAC:
    case CRYPTO_SHA1_HMAC:
    case CRYPTO_RIPEMD160_HMAC:
    case CRYPTO_MD5:
    case CRYPTO_SHA1:
    case CRYPTO_NULL_HMAC:
    case CRYPTO_AES_XCBC_MAC_96:
    case CRYPTO_SHA2_HMAC:
        *out = auth_hash_lookup(mac, mackeylen);
        return *out != nullptr ? 0 : EINVAL;
    default:
        return EINVAL;
    }
}

int cipher_descriptor(uint32_t cipher, const struct enc_xform **out)
{
    *out = cipher != 0 ? enc_xform_lookup(cipher) : nullptr;
    return cipher == 0 || *out != nullptr ? 0 : EINVAL;
}

int new_session(struct crypto_file_state *fcr, const dev_data &d, uint8_t *rec)
{
    set_reply_count(d.l, CSA_LEN);
    uint32_t cipher = get_le32(rec, CSA_CIPHER), mac = get_le32(rec, CSA_MAC);
    uint32_t keylen = get_le32(rec, CSA_KEYLEN), mackeylen = get_le32(rec, CSA_MACKEYLEN);
    const struct enc_xform *txform;
    const struct auth_hash *thash;
    if (cipher_descriptor(cipher, &txform) != 0 || mac_descriptor(mac, mackeylen, &thash) != 0)
        return EINVAL;
    if (txform == nullptr && thash == nullptr)
        return EINVAL;
    if (txform != nullptr && (keylen < txform->minkey || keylen > txform->maxkey))
        return EINVAL;
    if (txform == nullptr)
        keylen = 0;
    if (thash != nullptr && mackeylen != thash->keysize)
        return EINVAL;
    if (thash == nullptr)
        mackeylen = 0;
    if (fcr->count >= kMaxSessions)
        return ENOBUFS;
    uint8_t *key = nullptr, *mackey = nullptr;
    if (int err = copy_key(d, get_le32(rec, CSA_KEY), CSA_LEN, keylen, &key))
        return err;
    if (int err = copy_key(d, get_le32(rec, CSA_MACKEY), CSA_LEN + keylen, mackeylen, &mackey)) {
        free_key(key, keylen);
        return err;
    }
    struct crypto_session_init crie = {}, cria = {};
    crie.cri_alg = cipher;
    crie.cri_klen = static_cast<int32_t>(keylen * 8);
    crie.cri_key = key;
    cria.cri_alg = mac;
    cria.cri_klen = static_cast<int32_t>(mackeylen * 8);
    cria.cri_key = mackey;
    if (txform != nullptr && thash != nullptr)
        crie.cri_next = &cria;
    uint64_t sid = 0;
    int err = crypto_newsession(&sid, txform != nullptr ? &crie : &cria, crypto_devallowsoft);
    if (err != 0) {
        free_key(key, keylen);
        free_key(mackey, mackeylen);
        return err;
    }
    auto *cse =
        static_cast<struct crypto_dev_session *>(malloc_bsd(sizeof(struct crypto_dev_session), M_XDATA, M_ZERO));
    if (cse == nullptr) {
        (void)crypto_freesession(sid);
        free_key(key, keylen);
        free_key(mackey, mackeylen);
        return EINVAL;
    }
    cse->sid = sid;
    cse->cipher = cipher;
    cse->txform = txform;
    cse->mac = mac;
    cse->thash = thash;
    cse->key = key;
    cse->keylen = keylen;
    cse->mackey = mackey;
    cse->mackeylen = mackeylen;
    cse->ses = fcr->sesn++;
    cse->prevp = fcr->lastp;
    *fcr->lastp = cse;
    fcr->lastp = &cse->next;
    fcr->count++;
    put_le32(rec, CSA_SES, cse->ses);
    uint32_t sizes = txform != nullptr ? static_cast<uint32_t>(txform->blocksize) << 16 : 0;
    if (thash != nullptr)
        sizes |= thash->authsize;
    put_le32(rec, CSA_SIZES, sizes);
    return 0;
}

// ---- CRYPT ----------------------------------------------------------------------------------

int cryptodev_cb(struct cryptop *crp);

// The missing bytes of a request's data, read from the client into clusters chained behind
// what was received. At most `max_pieces` pieces in all.
int read_missing(const dev_data &d, size_t need, size_t max_pieces)
{
    size_t have = d.received();
    if (have >= need)
        return 0;
    size_t missing = need - have, cl = static_cast<size_t>(mclbytes);
    size_t pieces = 0;
    for (struct mbuf *m = d.l->l_held; m != nullptr; m = m->m_next)
        pieces++;
    size_t more = (missing + cl - 1) / cl;
    if (pieces + more > max_pieces)
        return EMSGSIZE;
    struct mbuf *head = nullptr, **tailp = &head;
    iov_t iov[CRYPTODEV_MAX_PAYLOAD / 2048 + 2];
    if (more > sizeof iov / sizeof iov[0])
        return EMSGSIZE;
    for (size_t i = 0; i < more; i++) {
        struct mbuf *m = m_getcl(M_DONTWAIT, MT_DATA, 0);
        if (m == nullptr) {
            m_freem(head);
            return ENOMEM;
        }
        size_t n = i + 1 < more ? cl : missing - cl * (more - 1);
        m->m_len = static_cast<int32_t>(n);
        iov[i] = {mtod(m, void *), n};
        *tailp = m;
        tailp = &m->m_next;
    }
    ssize_t got = MsgReadv_r(d.l->l_ctp.rcvid, iov, static_cast<int>(more), HDR + have);
    if (got < 0 || static_cast<size_t>(got) != missing) {
        m_freem(head);
        return got < 0 ? static_cast<int>(-got) : EMSGSIZE;
    }
    struct mbuf *last = d.l->l_held;
    while (last->m_next != nullptr)
        last = last->m_next;
    last->m_next = head;
    return 0;
}

// Waits for the session's request; an interrupted wait leaves it with the session.
int wait_pending(struct crypto_dev_session *cse)
{
    while (cse->pending.crp != nullptr && !cse->pending.done) {
        cse->pending.waiting = true;
        int err = ltsleep_file(&cse->pending, PCATCH, "crydev", 0);
        cse->pending.waiting = false;
        if (err != 0)
            return err;
    }
    return 0;
}

struct data_layout {
    size_t ivlen, maclen, iv_off, mac_off, pay_off, need;
};

int layout_of(const struct crypto_dev_session *cse, const uint8_t *rec, data_layout *lay)
{
    uint32_t len = get_le32(rec, COP_LEN);
    bool has_iv = get_le32(rec, COP_IV) != 0, has_mac = get_le32(rec, COP_MAC) != 0;
    if (has_iv && (cse->txform == nullptr || cse->cipher == CRYPTO_ARC4))
        return EINVAL;
    if (has_mac != (cse->thash != nullptr))
        return EINVAL;
    lay->ivlen = has_iv ? cse->txform->blocksize : 0;
    lay->maclen = has_mac ? cse->thash->authsize : 0;
    lay->iv_off = COP_LEN_RECORD;
    lay->mac_off = lay->iv_off + lay->ivlen;
    lay->pay_off = lay->mac_off + lay->maclen;
    lay->need = lay->pay_off + len;
    return 0;
}

// The request's descriptors: the MAC over the payload first, then the cipher.
void fill_descriptors(struct crypto_dev_session *cse, struct cryptop *crp, const uint8_t *rec, const data_layout &lay,
                      struct mbuf *chain)
{
    auto len = static_cast<int32_t>(get_le32(rec, COP_LEN));
    struct cryptodesc *crd = crp->crp_desc;
    if (cse->thash != nullptr) {
        crd->crd_alg = cse->mac;
        crd->crd_skip = static_cast<int32_t>(lay.pay_off);
        crd->crd_len = len;
        crd->crd_inject = static_cast<int32_t>(lay.mac_off);
        crd->crd_key = cse->mackey;
        crd->crd_klen = static_cast<int32_t>(cse->mackeylen * 8);
        crd = crd->crd_next;
    }
    if (cse->txform != nullptr) {
        crd->crd_alg = cse->cipher;
        crd->crd_key = cse->key;
        crd->crd_klen = static_cast<int32_t>(cse->keylen * 8);
        crd->crd_flags = get_le16(rec, COP_OP) == COP_ENCRYPT ? CRD_F_ENCRYPT : 0;
        crd->crd_skip = static_cast<int32_t>(lay.pay_off);
        crd->crd_len = len;
        crd->crd_inject = static_cast<int32_t>(lay.pay_off);
        if (lay.ivlen != 0) {
            m_copydata(chain, static_cast<int>(lay.iv_off), static_cast<int>(lay.ivlen), cse->iv);
            std::memcpy(crd->crd_iv, cse->iv, lay.ivlen);
            crd->crd_flags |= CRD_F_IV_EXPLICIT | CRD_F_IV_PRESENT;
        } else if (cse->cipher != CRYPTO_ARC4) {
            // The payload's first block is the IV: a decryption reads it there, an encryption
            // draws a fresh one and writes it there, so that the client gets it back.
            auto blk = static_cast<int32_t>(cse->txform->blocksize);
            crd->crd_skip += blk;
            crd->crd_len -= blk;
        }
    }
    crp->crp_ilen = len;
    crp->crp_flags = CRYPTO_F_IMBUF | CRYPTO_F_CRYPTODEV | (get_le16(rec, COP_FLAGS) & CRYPTO_F_BATCH);
    crp->crp_buf = chain;
    crp->crp_callback = cryptodev_cb;
    crp->crp_sid = cse->sid;
    crp->crp_opaque = cse;
}

int crypt(struct crypto_file_state *fcr, const dev_data &d, uint8_t *rec)
{
    struct crypto_dev_session *cse = find_session(fcr, get_le32(rec, COP_SES));
    if (cse == nullptr)
        return EINVAL;
    uint32_t len = get_le32(rec, COP_LEN);
    if (len > CRYPTODEV_MAX_PAYLOAD)
        return E2BIG;
    if (cse->txform != nullptr && (len == 0 || len % cse->txform->blocksize != 0))
        return EINVAL;
    data_layout lay;
    if (int err = layout_of(cse, rec, &lay))
        return err;
    if (lay.need > d.declared)
        return EINVAL;  // the message is shorter than its record says
    size_t max_pieces = (CRYPTODEV_MAX_PAYLOAD + 4) / static_cast<size_t>(mclbytes) + 1;
    if (int err = wait_pending(cse))
        return err;
    if (cse->pending.crp != nullptr) {
        // An earlier call was interrupted and its request finished since: it goes now.
        m_freem(static_cast<struct mbuf *>(cse->pending.crp->crp_buf));
        crypto_freereq(cse->pending.crp);
        cse->pending = {};
    }
    if (int err = read_missing(d, lay.need, max_pieces))
        return err;
    struct cryptop *crp = crypto_getreq((cse->txform != nullptr) + (cse->thash != nullptr));
    if (crp == nullptr)
        return ENOMEM;
    struct mbuf *chain = d.l->l_held;
    fill_descriptors(cse, crp, rec, lay, chain);
    cse->pending = {crp, false, false};
    if (int err = crypto_dispatch(crp)) {
        cse->pending = {};
        crypto_freereq(crp);
        return err;
    }
    if (int err = wait_pending(cse)) {
        // The request keeps the data; its callback frees both.
        d.l->l_held = nullptr;
        return err;
    }
    int err = crp->crp_etype;
    cse->pending = {};
    crypto_freereq(crp);
    if (err != 0)
        return err;
    // The record, the IV given, the MAC and (with a cipher) the payload go back in place.
    size_t count = COP_LEN_RECORD + lay.ivlen + lay.maclen + (cse->txform != nullptr ? len : 0);
    set_reply_count(d.l, count);
    return 0;
}

int cryptodev_cb(struct cryptop *crp)
{
    auto *cse = static_cast<struct crypto_dev_session *>(crp->crp_opaque);
    if (cse == nullptr) {
        // Its session or open went while the request was out.
        m_freem(static_cast<struct mbuf *>(crp->crp_buf));
        crypto_freereq(crp);
        return 0;
    }
    cse->error = crp->crp_etype;
    if (crp->crp_etype == EAGAIN) {
        // The session moved to another driver: the session keeps the new one from now on.
        cse->sid = crp->crp_sid;
        crp->crp_etype = 0;
        int err = crypto_dispatch(crp);
        if (err == 0)
            return 0;
        crp->crp_etype = err;
    }
    cse->pending.done = true;
    if (cse->pending.waiting) {
        wakeup(&cse->pending);
        return 0;
    }
    // Nobody waits: the caller was interrupted, and its request goes.
    m_freem(static_cast<struct mbuf *>(crp->crp_buf));
    crypto_freereq(crp);
    cse->pending = {};
    return 0;
}

// ---- KEY_OP ---------------------------------------------------------------------------------

// A key request with what its caller waits on; the callback frees it when nobody waits.
struct dev_keyop {
    struct crypto_keyop krp;  // first: the framework hands this back
    bool done;
    bool waiting;
    bool abandoned;
};

void free_keyop(struct dev_keyop *kop)
{
    for (auto &p : kop->krp.krp_param)
        if (p.crp_p != nullptr) {
            std::memset(p.crp_p, 0, (p.crp_nbits + 7) / 8);
            free_bsd(p.crp_p, M_XDATA);
        }
    free_bsd(kop, M_XDATA);
}

int cryptodevkey_cb(struct crypto_keyop *krp)
{
    auto *kop = reinterpret_cast<struct dev_keyop *>(krp);
    kop->done = true;
    if (kop->abandoned)
        free_keyop(kop);
    else if (kop->waiting)
        wakeup(kop);
    return 0;
}

int key_op(const dev_data &d, uint8_t *rec)
{
    set_reply_count(d.l, CKO_LEN);
    uint32_t op = get_le32(rec, CKO_OP);
    uint16_t in = get_le16(rec, CKO_IPARAMS), out = get_le16(rec, CKO_OPARAMS);
    if (in + out > CKO_NPARAMS)
        return EFBIG;
    if (op > CRK_ALGORITHM_MAX || kKeyopCounts[op].in != in || kKeyopCounts[op].out != out)
        return EINVAL;
    // Every parameter bounded, the inputs inside the message, the outputs inside its reply.
    size_t inbytes = 0, outbytes = 0;
    for (int i = 0; i < in + out; i++) {
        uint32_t bits = get_le32(rec, CKO_PARAM + CKO_PARAM_SLOT * i + CKO_PARAM_NBITS);
        if (bits == 0 || bits > kMaxParamBits)
            return EINVAL;
        (i < in ? inbytes : outbytes) += (bits + 7) / 8;
    }
    if (CKO_LEN + inbytes + outbytes > d.declared)
        return EINVAL;
    auto *kop = static_cast<struct dev_keyop *>(malloc_bsd(sizeof(struct dev_keyop), M_XDATA, M_ZERO));
    if (kop == nullptr)
        return ENOMEM;
    struct crypto_keyop *krp = &kop->krp;
    krp->krp_op = op;
    krp->krp_iparams = in;
    krp->krp_oparams = out;
    krp->krp_callback = cryptodevkey_cb;
    size_t at = CKO_LEN;
    for (int i = 0; i < in + out; i++) {
        uint32_t bits = get_le32(rec, CKO_PARAM + CKO_PARAM_SLOT * i + CKO_PARAM_NBITS);
        size_t n = (bits + 7) / 8;
        krp->krp_param[i].crp_nbits = bits;
        krp->krp_param[i].crp_p = static_cast<uint8_t *>(malloc_bsd(n, M_XDATA, M_ZERO));
        if (krp->krp_param[i].crp_p == nullptr) {
            free_keyop(kop);
            return ENOMEM;
        }
        if (i < in) {
            if (int err = read_data(d, at, krp->krp_param[i].crp_p, n)) {
                free_keyop(kop);
                return err;
            }
            at += n;
        }
    }
    int err = crypto_kdispatch(krp);
    while (err == 0 && !kop->done) {
        kop->waiting = true;
        err = ltsleep_file(kop, PCATCH, "crydev", 0);
        kop->waiting = false;
    }
    if (err != 0 && !kop->done) {
        kop->abandoned = true;  // still out: its callback frees it
        return err;
    }
    if (err == 0 && krp->krp_status == 0) {
        size_t off = HDR + CKO_LEN + inbytes;
        for (int i = in; i < in + out && err == 0; i++) {
            size_t n = (krp->krp_param[i].crp_nbits + 7) / 8;
            ssize_t w = MsgWrite_r(d.l->l_ctp.rcvid, krp->krp_param[i].crp_p, n, off);
            err = w < 0 ? static_cast<int>(-w) : 0;
            off += n;
        }
    }
    put_le32(rec, CKO_STATUS, static_cast<uint32_t>(krp->krp_status));
    free_keyop(kop);
    return err;
}

// ---- the query and the dispatch of commands -------------------------------------------------

int embed_query(const dev_data &d, const uint8_t *q)
{
    if (get_le32(q, CEQ_DCMD) != CRYPTO_DEV_NEW_SESSION)
        return EOPNOTSUPP;
    uint32_t n = get_le32(q, CEQ_NPAIRS);
    if (n < 2)
        return EINVAL;
    // The answer pairs and the record behind them lie inside the message.
    if (n > (d.declared - CEQ_PAIRS) / CEQ_PAIR_LEN || CEQ_PAIRS + CEQ_PAIR_LEN * size_t(n) + CSA_LEN > d.declared)
        return EINVAL;
    uint8_t rec[CSA_LEN];
    if (int err = read_data(d, CEQ_PAIRS + CEQ_PAIR_LEN * n, rec, CSA_LEN))
        return err;
    void *msg = d.l->l_ctp.msg;
    if (int err = ioctl_getoneptrembed(msg, get_le32(rec, CSA_KEY), get_le32(rec, CSA_KEYLEN), 0))
        return err;
    if (int err = ioctl_getoneptrembed(msg, get_le32(rec, CSA_MACKEY), get_le32(rec, CSA_MACKEYLEN), 1))
        return err;
    for (uint32_t slot = 2; slot < n; slot++)
        if (int err = ioctl_getoneptrembed(msg, 0, 0, static_cast<int>(slot)))
            return err;
    return 0;
}

int cryptof_ioctl(struct file *fp, unsigned long cmd, void *data, struct lwp *l)
{
    auto *fcr = static_cast<struct crypto_file_state *>(fp->f_data);
    dev_data d = data_of(l);
    trim_held(d, DEVCTL_LEN(cmd));
    auto *rec = static_cast<uint8_t *>(data);
    // A record that goes in lies whole in the first cluster (the front end refused any that
    // would not fit there), and must have come whole.
    if ((cmd & DEVDIR_TO) && d.sent < DEVCTL_LEN(cmd))
        return EINVAL;
    switch (static_cast<uint32_t>(cmd)) {
    case CRYPTO_DEV_NEW_SESSION:
        return new_session(fcr, d, rec);
    case CRYPTO_DEV_FREE_SESSION: {
        struct crypto_dev_session *cse = find_session(fcr, get_le32(rec, 0));
        return cse != nullptr ? free_session(fcr, cse) : EINVAL;
    }
    case CRYPTO_DEV_CRYPT:
        if (int err = hold_data(d))
            return err;
        return crypt(fcr, d, mtod(l->l_held, uint8_t *));
    case CRYPTO_DEV_KEY_OP:
        return key_op(d, rec);
    case CRYPTO_DEV_ASYM_FEATURES: {
        int feat = 0;
        (void)crypto_getfeat(&feat);
        put_le32(rec, 0, static_cast<uint32_t>(feat));
        set_reply_count(l, 4);
        return 0;
    }
    case CRYPTO_DEV_EMBED_QUERY:
        return embed_query(d, rec);
    default:
        return EINVAL;
    }
}

int cryptof_rw(struct file *, off_t *, struct uio *, kauth_cred_t, int)
{
    return EIO;
}

int cryptof_close(struct file *fp, struct lwp *)
{
    auto *fcr = static_cast<struct crypto_file_state *>(fp->f_data);
    if (fcr == nullptr)
        return 0;
    while (fcr->first != nullptr)
        (void)free_session(fcr, fcr->first);
    free_bsd(fcr, M_XDATA);
    fp->f_data = nullptr;
    return 0;
}

}  // namespace

extern "C" {

const struct fileops cryptofops = {
    cryptof_rw,   cryptof_rw,    cryptof_ioctl,    fnullop_fcntl, fnullop_poll,
    fnullop_stat, cryptof_close, fnullop_kqfilter, nullptr,
};

void cryptoattach(int) {}

int cryptodev_file_init(struct file *fp)
{
    auto *fcr = static_cast<struct crypto_file_state *>(malloc_bsd(sizeof(struct crypto_file_state), M_XDATA, M_ZERO));
    if (fcr == nullptr)
        return ENOMEM;
    fcr->lastp = &fcr->first;
    fp->f_data = fcr;
    fp->f_type = DTYPE_CRYPTO;
    fp->f_ops = &cryptofops;
    return 0;
}

int cryptodev_open(struct lwp *l, struct file **fpp)
{
    struct file *fp = nullptr;
    if (int err = falloc(l, &fp))
        return err;
    int err = cryptodev_file_init(fp);
    if (err == 0)
        err = vyo_bindit(&l->l_ctp, fp);
    if (err != 0) {
        free_bsd(fp->f_data, M_XDATA);
        fp->f_usecount--;
        ffree(fp);
        return err;
    }
    uint32_t ioflag = static_cast<const io_open_t *>(l->l_ctp.msg)->ioflag;
    fp->f_flag = static_cast<int>(ioflag & (FREAD | FWRITE));
    fp->f_iflags &= ~FIF_LARVAL;
    fp->f_usecount--;
    *fpp = fp;
    return 0;
}

}  // extern "C"
