// Socket buffers: reservation against the limits, appends and compression, taking data out,
// and the buffer lock and data wait.
#include "sys/socket/sockbuf.h"
#include "sys/socket/so_user.h"

#include <cerrno>
#include <cstring>

#include "sys/kern/log.h"
#include "sys/kern/printf.h"
#include "sys/socket/sbsize.h"
#include "sys/kern/sleep.h"
#include "sys/mem/mbuf.h"
#include "sys/socket/socket.h"

extern "C" {

unsigned long sb_max = 262144;
// The largest reservation sbreserve grants. The default is 8/9 of sb_max rounded down, which is
// what sb_max_set computes when SB_MSIZE_CHARGE is an eighth of a cluster.
unsigned long sb_max_adj = 233016;
long sock_loan_thresh = -1;

}  // extern "C"

namespace {

// The most any user record may have reserved.
constexpr unsigned long SB_CHARGE_LIMIT = 2147483647ul;
// Reservations of buffers that belong to no socket.
struct uidinfo scratch_uidinfo;
// The send buffer keeps room for a full cluster and a little more.
constexpr long SOSND_EXTRA = 5120;

// sbreserve and sbrelease both find the record here, so so_uidinfo must not change between them,
// or the bytes would be given back to a record that never took them.
struct uidinfo *charge_record(struct socket *so)
{
    return so != nullptr && so->so_uidinfo != nullptr ? &so->so_uidinfo->ui_acct : &scratch_uidinfo;
}

// Links m0 as the last record.
void link_record(struct sockbuf *sb, struct mbuf *m0)
{
    // Records hang together by m_nextpkt, the mbufs of one record by m_next. sb_lastrecord is null
    // just when the buffer is empty. The callers set sb_mbtail themselves.
    if (sb->sb_lastrecord != nullptr)
        sb->sb_lastrecord->m_nextpkt = m0;
    else
        sb->sb_mb = m0;
    sb->sb_lastrecord = m0;
}

void empty_fixup(struct sockbuf *sb)
{
    // Both tail pointers would otherwise still name freed mbufs, and the next append would link
    // onto them.
    if (sb->sb_mb == nullptr) {
        sb->sb_mbtail = nullptr;
        sb->sb_lastrecord = nullptr;
    }
}

bool same_view(const struct sb_view &a, const struct sb_view &b)
{
    // Mbufs are compared by address, not content. Limits, state and error count too, so a reader
    // also notices a shutdown or an error that moved no data.
    return a.sv_mb == b.sv_mb && a.sv_mbtail == b.sv_mbtail && a.sv_hiwat == b.sv_hiwat && a.sv_cc == b.sv_cc &&
           a.sv_mbcnt == b.sv_mbcnt && a.sv_mbmax == b.sv_mbmax && a.sv_lowat == b.sv_lowat &&
           a.sv_state == b.sv_state && a.sv_error == b.sv_error;
}

// Moves an end-of-record mark from the first mbuf of a record to the next one of its chain.
void move_eor(struct mbuf *m0)
{
    // The callers hand the rest of the chain to sbcompress, which gathers marks only from what it
    // is given and puts them on the last mbuf. A record of a single mbuf keeps its mark.
    if (m0->m_next != nullptr && (m0->m_flags & M_EOR)) {
        m0->m_flags &= ~M_EOR;
        m0->m_next->m_flags |= M_EOR;
    }
}

// A buffer that may not be interrupted (a flush on the way to a close) waits whatever happens;
// any other wait is on the client's behalf, ends with an unblock and counts against the
// client's share of procs.
int wait_pri(const struct sockbuf *sb) { return (sb->sb_flags & SB_NOINTR) ? 0 : PCATCH; }

}  // namespace

extern "C" {

// Room is the smaller of what the byte limit and the storage limit leave. It is signed because a
// buffer can be over its limit: sb_hiwat 1000 with sb_cc 1200 gives -200.
long sbspace(const struct sockbuf *sb)
{
    long data = static_cast<long>(sb->sb_hiwat) - static_cast<long>(sb->sb_cc);
    long store = static_cast<long>(sb->sb_mbmax) - static_cast<long>(sb->sb_mbcnt);
    return data < store ? data : store;
}

void sballoc(struct sockbuf *sb, struct mbuf *m)
{
    // The charge is for storage held, not for bytes used, so a cluster with one byte in it counts
    // in full. sbfree must find the same external size to take the same amount off again.
    uint32_t charge = SB_MSIZE_CHARGE + ((m->m_flags & M_EXT) ? static_cast<uint32_t>(m->m_ext.ext_size) : 0);
    sb->sb_cc += static_cast<uint32_t>(m->m_len);
    sb->sb_mbcnt += charge;
    if (sb->sb_user != nullptr)
        so_user_charge(sb->sb_user, static_cast<long>(charge));
}

void sbfree(struct sockbuf *sb, struct mbuf *m)
{
    uint32_t charge = SB_MSIZE_CHARGE + ((m->m_flags & M_EXT) ? static_cast<uint32_t>(m->m_ext.ext_size) : 0);
    // This takes off the present m_len, so code that changes the length of an mbuf in the buffer
    // has to adjust sb_cc by the same amount, as sbcompress and sbdrop do.
    sb->sb_cc -= static_cast<uint32_t>(m->m_len);
    sb->sb_mbcnt -= charge;
    if (sb->sb_user != nullptr)
        so_user_charge(sb->sb_user, -static_cast<long>(charge));
}

int sb_max_set(unsigned long n)
{
    if (n < 16384)
        return EINVAL;
    unsigned long cl = static_cast<unsigned long>(mclbytes);
    sb_max = n;
    // The product is formed in 64 bits since it may not fit a 32-bit long; with clusters of 2048
    // bytes that happens from n = 2097152 on.
    sb_max_adj = static_cast<unsigned long>(static_cast<unsigned long long>(n) * cl / (cl + SB_MSIZE_CHARGE));
    return 0;
}

// Returns 1 when the reservation was made and 0 when it was refused, unlike the functions here
// that return an errno.
int sbreserve(struct sockbuf *sb, unsigned long cc, struct socket *so)
{
    if (cc == 0 || cc > sb_max_adj)
        return 0;
    if (!chgsbsize(charge_record(so), &sb->sb_hiwat, cc, SB_CHARGE_LIMIT))
        return 0;
    // Storage may reach twice the data limit, but not more than sb_max: with the default limits
    // 65536 gives 131072, and 200000 gives 262144.
    unsigned long mbmax = cc * 2 < sb_max ? cc * 2 : sb_max;
    sb->sb_mbmax = static_cast<uint32_t>(mbmax);
    // A low-water mark above the limit could never be reached, and whoever waits for it would not
    // be woken.
    if (sb->sb_lowat > static_cast<long>(sb->sb_hiwat))
        sb->sb_lowat = static_cast<int32_t>(sb->sb_hiwat);
    return 1;
}

int soreserve(struct socket *so, unsigned long sndcc, unsigned long rcvcc)
{
    // With the default threshold of -1 the cluster size decides. The send buffer gets at least
    // this much plus SOSND_EXTRA, whatever the caller asked for.
    long m = sock_loan_thresh > mclbytes ? sock_loan_thresh : mclbytes;
    unsigned long snd_min = static_cast<unsigned long>(m + SOSND_EXTRA);
    if (!sbreserve(&so->so_snd, sndcc > snd_min ? sndcc : snd_min, so))
        return ENOBUFS;
    if (!sbreserve(&so->so_rcv, rcvcc, so)) {
        // Either both buffers are reserved or neither: the send side is given back, which also
        // flushes it.
        sbrelease(&so->so_snd, so);
        return ENOBUFS;
    }
    // Marks that were set before are kept; only zero is replaced by a default.
    if (so->so_rcv.sb_lowat == 0)
        so->so_rcv.sb_lowat = 1;
    if (so->so_snd.sb_lowat == 0)
        so->so_snd.sb_lowat = static_cast<int32_t>(m);
    if (so->so_snd.sb_lowat > static_cast<long>(so->so_snd.sb_hiwat))
        so->so_snd.sb_lowat = static_cast<int32_t>(so->so_snd.sb_hiwat);
    return 0;
}

void sbrelease(struct sockbuf *sb, struct socket *so)
{
    // The flush comes first so that the storage charged to the user is returned; then the
    // reservation goes back to its record. With both limits at 0 nothing more fits.
    sbflush(sb);
    (void)chgsbsize(charge_record(so), &sb->sb_hiwat, 0, SB_CHARGE_LIMIT);
    sb->sb_mbmax = 0;
}

// Appends the chain m behind n, or as the start of the buffer when n is null. Each mbuf is dropped
// if empty, copied into n if small, or else linked and charged. The chain belongs to the buffer
// afterwards, and the caller must not use m again, since it may have been freed.
void sbcompress(struct sockbuf *sb, struct mbuf *m, struct mbuf *n)
{
    // The tail moves only when the chain grows at the buffer's end (an out-of-band record
    // inserted in front of others leaves it where it is).
    bool at_tail = n == nullptr || n == sb->sb_mbtail;
    struct mbuf *last = nullptr;
    uint32_t eor = 0;
    while (m != nullptr) {
        eor |= m->m_flags & M_EOR;
        if (m->m_len == 0) {
            struct mbuf *o = m->m_next != nullptr ? m->m_next : n;
            // An empty mbuf may go unless it is needed to carry an end-of-record mark. With a mark
            // pending, a neighbour of the same type must be there to take it over.
            if (eor == 0 || (o != nullptr && o->m_type == m->m_type)) {
                // sbappend makes the head of the chain the last record before calling here, so the
                // pointer has to follow when that head is freed.
                if (sb->sb_lastrecord == m)
                    sb->sb_lastrecord = m->m_next;
                m = m_free(m);
                continue;
            }
        }
        // Small pieces share storage instead of each holding an mbuf. With clusters of 2048 bytes,
        // up to 512 bytes are copied, if they fit behind n. Data never joins an mbuf that ends a
        // record or has another type.
        if (n != nullptr && (n->m_flags & M_EOR) == 0 && m->m_len <= mclbytes / 4 &&
            m->m_len <= M_TRAILINGSPACE(n) && n->m_type == m->m_type) {
            std::memcpy(mtod(n, char *) + n->m_len, mtod(m, char *), static_cast<size_t>(m->m_len));
            n->m_len += m->m_len;
            // Only the byte count grows: the storage of n is charged already, and m was never
            // charged.
            sb->sb_cc += static_cast<uint32_t>(m->m_len);
            m = m_free(m);
            continue;
        }
        if (n != nullptr)
            n->m_next = m;
        else
            sb->sb_mb = m;
        sballoc(sb, m);
        n = m;
        last = m;
        m->m_flags &= ~M_EOR;
        m = m->m_next;
        // The link to the rest is cut after m has moved on, so the buffer's chain ends properly
        // even if all that follows is merged or dropped.
        n->m_next = nullptr;
    }
    // When everything was merged or dropped, last is null and the old tail is still right.
    if (at_tail && last != nullptr)
        sb->sb_mbtail = last;
    if (eor) {
        if (n != nullptr)
            n->m_flags |= eor;
        else
            printf("semi-panic: sbcompress\n");
    }
}

void sbappend(struct sockbuf *sb, struct mbuf *m)
{
    if (m == nullptr)
        return;
    struct mbuf *n = sb->sb_lastrecord;
    if (n != nullptr) {
        for (;;) {
            // A mark anywhere in the last record means it is complete, so the data starts a record
            // of its own. Otherwise the walk ends at the last mbuf, where sbcompress goes on.
            if (n->m_flags & M_EOR) {
                sbappendrecord(sb, m);
                return;
            }
            if (n->m_next == nullptr)
                break;
            n = n->m_next;
        }
    } else {
        sb->sb_lastrecord = m;
    }
    sbcompress(sb, m, n);
}

// Saves the walk of sbappend by going straight to sb_mbtail. This holds only for a buffer kept as
// one single record, which is why the first record is also the last.
void sbappendstream(struct sockbuf *sb, struct mbuf *m)
{
    if (m == nullptr)
        return;
    sbcompress(sb, m, sb->sb_mbtail);
    sb->sb_lastrecord = sb->sb_mb;
}

void sbappendrecord(struct sockbuf *sb, struct mbuf *m0)
{
    if (m0 == nullptr)
        return;
    // The first mbuf goes on as it is: this permits records of zero length.
    sballoc(sb, m0);
    link_record(sb, m0);
    // Set before sbcompress, which moves the tail only if it is given the present tail; otherwise
    // sb_mbtail would stay on the record before.
    sb->sb_mbtail = m0;
    move_eor(m0);
    struct mbuf *m = m0->m_next;
    m0->m_next = nullptr;
    sbcompress(sb, m, m0);
}

void sbinsertoob(struct sockbuf *sb, struct mbuf *m0)
{
    if (m0 == nullptr)
        return;
    // In front of the first record whose first data mbuf is not out-of-band data.
    struct mbuf **mp;
    // mp points at the link to change, so inserting at the head needs no case of its own. Control
    // mbufs are skipped since they precede the data, and earlier out-of-band records stay in front
    // of the new one.
    for (mp = &sb->sb_mb; *mp != nullptr; mp = &(*mp)->m_nextpkt) {
        struct mbuf *m = *mp;
        while (m != nullptr && m->m_type == MT_CONTROL)
            m = m->m_next;
        if (m == nullptr || m->m_type != MT_OOBDATA)
            break;
    }
    sballoc(sb, m0);
    m0->m_nextpkt = *mp;
    bool last = *mp == nullptr;
    *mp = m0;
    // With no record behind it, m0 is the new end, and sbcompress will advance the tail from
    // there. Otherwise the tail belongs to a later record and must not move.
    if (last) {
        sb->sb_lastrecord = m0;
        sb->sb_mbtail = m0;
    }
    move_eor(m0);
    struct mbuf *m = m0->m_next;
    m0->m_next = nullptr;
    sbcompress(sb, m, m0);
}

// Appends one record made of address, control and data, in that order. It returns 1 when the
// buffer took the chains; on 0 nothing was linked and both still belong to the caller.
int sbappendaddr(struct sockbuf *sb, const struct sockaddr *asa, struct mbuf *m0, struct mbuf *control)
{
    if (m0 != nullptr && (m0->m_flags & M_PKTHDR) == 0)
        panic("sbappendaddr");
    long space = asa->sa_len;
    if (m0 != nullptr)
        space += m0->m_pkthdr.len;
    struct mbuf *lastctl = nullptr;
    for (struct mbuf *n = control; n != nullptr; n = n->m_next) {
        space += n->m_len;
        lastctl = n;
    }
    // A full buffer, or one of a user who holds its share of storage already: the caller
    // drops the datagram and counts it.
    if (space > sbspace(sb) || so_user_may_receive(sb) != 0)
        return 0;
    struct mbuf *m = m_get(M_DONTWAIT, MT_SONAME);
    if (m == nullptr)
        return 0;
    if (asa->sa_len > MLEN) {
        m_extmalloc(m, asa->sa_len, M_DONTWAIT);
        if ((m->m_flags & M_EXT) == 0) {
            m_free(m);
            return 0;
        }
    }
    m->m_len = asa->sa_len;
    std::memcpy(mtod(m, void *), asa, asa->sa_len);
    // The chains are joined only after the last step that can fail, so a caller who gets 0 can
    // still free control and m0 separately.
    if (lastctl != nullptr)
        lastctl->m_next = m0;
    else
        control = m0;
    m->m_next = control;
    struct mbuf *n = m;
    // The loop stops at the last mbuf instead of running past it, since n becomes the buffer's
    // tail; that one is charged after the loop.
    for (; n->m_next != nullptr; n = n->m_next)
        sballoc(sb, n);
    sballoc(sb, n);
    link_record(sb, m);
    sb->sb_mbtail = n;
    return 1;
}

int sbappendaddrchain(struct sockbuf *sb, const struct sockaddr *asa, struct mbuf *m0, int)
{
    if (m0 == nullptr || (m0->m_flags & M_PKTHDR) == 0)
        panic("sbappendaddrchain");
    // Every record gets its address first; only when all could be had are they appended, so
    // that a failure leaves the buffer and the packets as they were.
    struct mbuf *first = nullptr, **tailp = &first;
    // The packets keep their m_nextpkt links during this pass, so on failure the caller's list is
    // still whole.
    for (struct mbuf *pkt = m0; pkt != nullptr; pkt = pkt->m_nextpkt) {
        struct mbuf *np = m_gethdr(M_DONTWAIT, MT_SONAME);
        if (np != nullptr && asa->sa_len > MHLEN) {
            m_extmalloc(np, asa->sa_len, M_DONTWAIT);
            if ((np->m_flags & M_EXT) == 0) {
                m_free(np);
                np = nullptr;
            }
        }
        if (np == nullptr) {
            while (first != nullptr) {
                struct mbuf *next = first->m_nextpkt;
                // Only the address mbuf is freed; the packet behind it is detached and stays the
                // caller's.
                first->m_next = nullptr;
                m_free(first);
                first = next;
            }
            return 0;
        }
        np->m_len = asa->sa_len;
        std::memcpy(mtod(np, void *), asa, asa->sa_len);
        // The header now covers the address as well: 16 bytes of address before a packet of 100
        // make 116.
        np->m_pkthdr.len = asa->sa_len + ((pkt->m_flags & M_PKTHDR) ? pkt->m_pkthdr.len : pkt->m_len);
        np->m_next = pkt;
        *tailp = np;
        tailp = &np->m_nextpkt;
    }
    for (struct mbuf *rec = first; rec != nullptr;) {
        struct mbuf *next = rec->m_nextpkt;
        rec->m_nextpkt = nullptr;
        // Records are linked by their first mbuf, which is now the address. The packet's old link
        // would otherwise still lead to the next packet from inside a record.
        rec->m_next->m_nextpkt = nullptr;
        struct mbuf *n = rec;
        for (; n->m_next != nullptr; n = n->m_next)
            sballoc(sb, n);
        sballoc(sb, n);
        link_record(sb, rec);
        sb->sb_mbtail = n;
        rec = next;
    }
    return 1;
}

int sbappendcontrol(struct sockbuf *sb, struct mbuf *m0, struct mbuf *control)
{
    if (control == nullptr)
        panic("sbappendcontrol");
    long space = 0;
    struct mbuf *lastctl = control;
    for (struct mbuf *m = control; m != nullptr; m = m->m_next) {
        space += m->m_len;
        lastctl = m;
    }
    for (struct mbuf *m = m0; m != nullptr; m = m->m_next)
        space += m->m_len;
    // Checked before the chains are joined, so a refusal leaves both to the caller as they were.
    if (space > sbspace(sb))
        return 0;
    lastctl->m_next = m0;
    struct mbuf *m = control;
    for (; m->m_next != nullptr; m = m->m_next)
        sballoc(sb, m);
    sballoc(sb, m);
    link_record(sb, control);
    sb->sb_mbtail = m;
    return 1;
}

struct mbuf *sbcreatecontrol(const void *p, int size, int type, int level)
{
    if (size < 0)
        return nullptr;
    size_t space = CMSG_SPACE(static_cast<size_t>(size));
    // The whole message has to lie in one piece of storage, so a cluster is the limit.
    if (space > static_cast<size_t>(mclbytes)) {
        printf("sbcreatecontrol: message too large %d\n", size);
        return nullptr;
    }
    struct mbuf *m = m_get(M_DONTWAIT, MT_CONTROL);
    if (m == nullptr)
        return nullptr;
    if (space > MLEN) {
        m_clget(m, M_DONTWAIT);
        if ((m->m_flags & M_EXT) == 0) {
            m_free(m);
            return nullptr;
        }
    }
    auto *cp = mtod(m, struct cmsghdr *);
    // Clears the padding too, which is counted in m_len and would otherwise carry old memory
    // contents to the reader.
    std::memset(cp, 0, space);
    if (size > 0)
        std::memcpy(CMSG_DATA(cp), p, static_cast<size_t>(size));
    // The mbuf's length includes the alignment padding, while cmsg_len leaves out the padding
    // after the data.
    m->m_len = static_cast<int32_t>(space);
    cp->cmsg_len = static_cast<uint32_t>(CMSG_LEN(static_cast<size_t>(size)));
    cp->cmsg_level = level;
    cp->cmsg_type = type;
    return m;
}

// Takes len bytes off the front, across records if need be; asking for more than is there panics.
// With mbufs of 100 and 200 bytes, dropping 150 frees the first and leaves the second with 150
// bytes, its data pointer moved by 50.
void sbdrop(struct sockbuf *sb, int len)
{
    struct mbuf *m = sb->sb_mb;
    struct mbuf *next = m != nullptr ? m->m_nextpkt : nullptr;
    while (len > 0) {
        if (m == nullptr) {
            if (next == nullptr)
                panic("sbdrop");
            m = next;
            next = m->m_nextpkt;
            continue;
        }
        if (m->m_len > len) {
            m->m_len -= len;
            m->m_data += len;
            // The storage charge stays until the whole mbuf is freed, because its memory is still
            // held.
            sb->sb_cc -= static_cast<uint32_t>(len);
            break;
        }
        len -= m->m_len;
        sbfree(sb, m);
        m = m_free(m);
    }
    // Empty mbufs left at the front are freed as well, so their storage does not stay charged with
    // no data to drop.
    while (m != nullptr && m->m_len == 0) {
        sbfree(sb, m);
        m = m_free(m);
    }
    // The first mbuf of a record carries the link to the next record, so a new head has to take it
    // over.
    if (m != nullptr) {
        sb->sb_mb = m;
        m->m_nextpkt = next;
    } else {
        sb->sb_mb = next;
    }
    m = sb->sb_mb;
    if (m == nullptr) {
        sb->sb_mbtail = nullptr;
        sb->sb_lastrecord = nullptr;
    } else if (m->m_nextpkt == nullptr) {
        sb->sb_lastrecord = m;
    }
}

void sbdroprecord(struct sockbuf *sb)
{
    struct mbuf *m = sb->sb_mb;
    if (m != nullptr) {
        // The next record is read before the loop, which frees the mbuf that holds the link.
        sb->sb_mb = m->m_nextpkt;
        do {
            sbfree(sb, m);
            m = m_free(m);
        } while (m != nullptr);
    }
    empty_fixup(sb);
}

void sbflush(struct sockbuf *sb)
{
    // Going record by record lets sbfree return each charge to the user's record too; clearing the
    // two counts alone would not.
    while (sb->sb_mb != nullptr)
        sbdroprecord(sb);
    sb->sb_cc = 0;
    sb->sb_mbcnt = 0;
}

// For callers that took mbufs off the first record themselves: sb_mb is what remains of it, and
// nextrecord the link they saved. It is put on the new head, or becomes the head if nothing
// remains.
void sbsync(struct sockbuf *sb, struct mbuf *nextrecord)
{
    if (sb->sb_mb != nullptr)
        sb->sb_mb->m_nextpkt = nextrecord;
    else
        sb->sb_mb = nextrecord;
    if (sb->sb_mb == nullptr) {
        sb->sb_mbtail = nullptr;
        sb->sb_lastrecord = nullptr;
    } else if (sb->sb_mb->m_nextpkt == nullptr) {
        sb->sb_lastrecord = sb->sb_mb;
    }
}

int sb_lock(struct sockbuf *sb)
{
    // The flag is tested again after each sleep, since another waiter may have taken the lock
    // first. On an error the caller does not hold the lock.
    while (sb->sb_flags & SB_LOCK) {
        sb->sb_flags |= SB_WANT;
        int error = ltsleep_file(&sb->sb_flags, wait_pri(sb), "netlck", 0);
        // A buffer that may not be interrupted keeps waiting through an unblock request.
        if (error == EINTR && (sb->sb_flags & SB_NOINTR))
            continue;
        if (error != 0)
            return error;
    }
    sb->sb_flags |= SB_LOCK;
    return 0;
}

void sbunlock(struct sockbuf *sb)
{
    sb->sb_flags &= ~SB_LOCK;
    if (sb->sb_flags & SB_WANT) {
        // Cleared before the wakeup; waiters that lose the race set it again in sb_lock.
        sb->sb_flags &= ~SB_WANT;
        wakeup(&sb->sb_flags);
    }
}

// A return of 0 says only that the sleep ended, so the caller must look at the buffer again. When
// an uninterruptible wait is resumed, its timeout starts anew.
int sbwait(struct sockbuf *sb)
{
    for (;;) {
        sb->sb_flags |= SB_WAIT;
        int error = ltsleep_file(&sb->sb_cc, wait_pri(sb), "netio", sb->sb_timeo);
        if (error == EINTR && (sb->sb_flags & SB_NOINTR))
            continue;
        return error;
    }
}

void sb_view_take(struct sb_view *v, const struct socket *so, const struct sockbuf *sb)
{
    v->sv_mb = sb->sb_mb;
    v->sv_mbtail = sb->sb_mbtail;
    v->sv_hiwat = sb->sb_hiwat;
    v->sv_cc = sb->sb_cc;
    v->sv_mbcnt = sb->sb_mbcnt;
    v->sv_mbmax = sb->sb_mbmax;
    v->sv_lowat = sb->sb_lowat;
    v->sv_state = so->so_state;
    v->sv_error = so->so_error;
}

int sbwait_unchanged(struct sockbuf *sb, const struct socket *so, const struct sb_view *seen)
{
    struct sb_view now;
    sb_view_take(&now, so, sb);
    // If anything changed since the view was taken, it returns 0 at once, as after a wakeup;
    // sleeping then could miss the wakeup that went with the change.
    return same_view(now, *seen) ? sbwait(sb) : 0;
}

int sbunlock_wait(struct sockbuf *sb, const struct socket *so)
{
    struct sb_view seen;
    // The view is taken while the lock is still held, so a change made once it is released is
    // noticed before sleeping. The lock is not taken again on return.
    sb_view_take(&seen, so, sb);
    sbunlock(sb);
    return sbwait_unchanged(sb, so, &seen);
}

}  // extern "C"

