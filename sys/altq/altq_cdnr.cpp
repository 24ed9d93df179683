// The diffserv traffic conditioner: received packets are classified by a filter table and run
// through a graph of elements (plain actions, a token-bucket meter, the two-rate three-colour
// marker, the time-sliding-window three-colour marker) that pass, drop or re-mark them.
//
// Elements are named by handles that index a table, never by addresses; an action that leads
// to another element holds the element's handle and a reference that keeps it alive.
#include <cerrno>
#include <cstring>

#include "plat/byteorder.h"
#include "sys/altq/altq.h"
#include "sys/altq/altq_classify.h"
#include "sys/altq/altq_clock.h"
#include "sys/altq/altq_dev.h"
#include "sys/altq/altq_wire.h"
#include "sys/kauth/kauth.h"
#include "sys/kern/arc4random.h"
#include "sys/kern/log.h"
#include "sys/mem/malloc.h"
#include "sys/mem/mbuf.h"
#include "sys/netif/if.h"
#include "sys/netinet/ip_wire.h"

extern "C" int altq_cdnr_input(struct mbuf *m, int af);

namespace {

constexpr uint8_t kGreen = 0x28;
constexpr uint8_t kYellow = 0x30;
constexpr uint8_t kRed = 0x38;
constexpr unsigned kMaxElements = 4096;
constexpr unsigned kSlotBits = 13;
constexpr uint32_t kSlotMask = (1u << kSlotBits) - 1;
// A packet passes at most this many elements (the graph has no cycles; this is a bound).
constexpr int kMaxSteps = 64;
// Averaging windows of the sliding-window marker: 1 ms to a minute.
constexpr uint32_t kMaxAvgInterval = 60000;

struct pktinfo {
    int len;
    uint8_t dscp;
};

struct cdnr_block;

struct tc_act {
    int code;
    uint32_t arg;  // DS byte, or the next element's handle (code next)
};

typedef const tc_act *(*cb_input_fn)(struct cdnr_block *cb, struct pktinfo *pi);

struct top_cdnr;

struct cdnr_block {
    struct cdnr_block *cb_next;  // in its top's element list, newest first
    int cb_type;
    int cb_ref;
    uint32_t cb_handle;
    struct top_cdnr *cb_top;
    tc_act cb_action;
    cb_input_fn cb_input;
};

struct tbucket {
    uint64_t rate, depth, token, filluptime, last;
};

struct top_cdnr {
    cdnr_block tc_block;
    struct top_cdnr *tc_next;
    struct ifq *tc_ifq;
    cdnr_block *tc_elements;
    struct acc_table tc_classifier;
    struct pktcntr tc_cnts[TCACODE_MAX + 1];
};

struct tbmeter {
    cdnr_block cdnr;
    tbucket tb;
    tc_act in_action, out_action;
    struct pktcntr in_cnt, out_cnt;
};

struct trtcm {
    cdnr_block cdnr;
    tbucket cmtd_tb, peak_tb;
    tc_act green_action, yellow_action, red_action;
    int coloraware;
    uint8_t green_dscp, yellow_dscp, red_dscp;
    struct pktcntr green_cnt, yellow_cnt, red_cnt;
};

struct tswtcm {
    cdnr_block cdnr;
    uint32_t avg_rate;
    uint64_t t_front;
    uint64_t timewin;
    uint32_t cmtd_rate, peak_rate;
    tc_act green_action, yellow_action, red_action;
    uint8_t green_dscp, yellow_dscp, red_dscp;
    struct pktcntr green_cnt, yellow_cnt, red_cnt;
};

top_cdnr *tcb_list;
cdnr_block *handle_tbl[kMaxElements];
uint32_t handle_gen[kMaxElements];

// ---- Handles ----------------------------------------------------------------------------------------

uint32_t handle_alloc(cdnr_block *cb)
{
    for (unsigned slot = 0; slot < kMaxElements; slot++) {
        if (handle_tbl[slot] != nullptr)
            continue;
        handle_gen[slot] = (handle_gen[slot] + 1) & ((1u << (32 - kSlotBits)) - 1);
        if (handle_gen[slot] == 0)
            handle_gen[slot] = 1;
        handle_tbl[slot] = cb;
        return (handle_gen[slot] << kSlotBits) | (slot + 1);
    }
    return 0;
}

cdnr_block *handle_find(uint32_t h)
{
    uint32_t slot = (h & kSlotMask);
    if (slot == 0 || slot > kMaxElements)
        return nullptr;
    cdnr_block *cb = handle_tbl[slot - 1];
    return cb != nullptr && cb->cb_handle == h ? cb : nullptr;
}

void handle_free(uint32_t h)
{
    uint32_t slot = h & kSlotMask;
    if (slot >= 1 && slot <= kMaxElements)
        handle_tbl[slot - 1] = nullptr;
}

// ---- Actions ------------------------------------------------------------------------------------------

bool verify_action(const struct tc_action &a, const top_cdnr *top)
{
    switch (a.code) {
    case TCACODE_PASS:
    case TCACODE_DROP:
    case TCACODE_MARK:
        return true;
    case TCACODE_HANDLE: {
        cdnr_block *cb = handle_find(a.arg);
        return cb != nullptr && cb->cb_top == top;
    }
    default:
        return false;
    }
}

void import_action(tc_act *dst, const struct tc_action &src)
{
    dst->code = src.code;
    dst->arg = src.arg;
    if (src.code == TCACODE_HANDLE) {
        cdnr_block *cb = handle_find(src.arg);
        if (cb == nullptr) {
            dst->code = TCACODE_NONE;
            dst->arg = 0;
        } else {
            dst->code = TCACODE_NEXT;
            cb->cb_ref++;
        }
    } else if (src.code == TCACODE_MARK) {
        dst->arg = src.arg & 0xfc;
    }
}

void invalidate_action(tc_act *a)
{
    if (a->code == TCACODE_NEXT)
        if (cdnr_block *cb = handle_find(a->arg))
            cb->cb_ref--;
    a->code = TCACODE_NONE;
    a->arg = 0;
}

uint8_t colour_dscp(const struct tc_action &a, uint8_t dflt)
{
    return a.code == TCACODE_MARK ? static_cast<uint8_t>(a.arg & 0xfc) : dflt;
}

// ---- Token buckets -------------------------------------------------------------------------------------

void tb_import_profile(tbucket *tb, const struct tb_profile_wire &p)
{
    tb->rate = (static_cast<uint64_t>(p.rate / 8) << 32) / machclk_freq;
    tb->depth = static_cast<uint64_t>(p.depth) << 32;
    tb->filluptime = tb->rate > 0 ? tb->depth / tb->rate : 0xffffffffffffffffULL;
    tb->token = tb->depth;
    tb->last = read_machclk();
}

void tb_refill(tbucket *tb, uint64_t now)
{
    uint64_t interval = now - tb->last;
    if (interval >= tb->filluptime) {
        tb->token = tb->depth;
    } else {
        tb->token += interval * tb->rate;
        if (tb->token > tb->depth)
            tb->token = tb->depth;
    }
    tb->last = now;
}

void count(struct pktcntr *c, int len)
{
    c->packets++;
    c->bytes += static_cast<uint64_t>(len);
}

// ---- Element inputs ------------------------------------------------------------------------------------

const tc_act *tbm_input(cdnr_block *cb, struct pktinfo *pi)
{
    auto *tbm = reinterpret_cast<tbmeter *>(cb);
    uint64_t len = static_cast<uint64_t>(pi->len) << 32;
    // Refilled at every packet: a bucket that was full meanwhile keeps no more than its depth
    // (refilling only when short would add the time it spent full on top).
    tb_refill(&tbm->tb, read_machclk());
    if (tbm->tb.token < len) {
        count(&tbm->out_cnt, pi->len);
        return &tbm->out_action;
    }
    tbm->tb.token -= len;
    count(&tbm->in_cnt, pi->len);
    return &tbm->in_action;
}

const tc_act *trtcm_input(cdnr_block *cb, struct pktinfo *pi)
{
    auto *tcm = reinterpret_cast<trtcm *>(cb);
    uint8_t colour = tcm->green_dscp;
    if (tcm->coloraware && (pi->dscp == tcm->yellow_dscp || pi->dscp == tcm->red_dscp))
        colour = pi->dscp;
    uint64_t len = static_cast<uint64_t>(pi->len) << 32;
    uint64_t now = read_machclk();
    tb_refill(&tcm->cmtd_tb, now);
    tb_refill(&tcm->peak_tb, now);
    if (colour == tcm->red_dscp || tcm->peak_tb.token < len) {
        pi->dscp = tcm->red_dscp;
        count(&tcm->red_cnt, pi->len);
        return &tcm->red_action;
    }
    if (colour == tcm->yellow_dscp || tcm->cmtd_tb.token < len) {
        pi->dscp = tcm->yellow_dscp;
        tcm->peak_tb.token -= len;
        count(&tcm->yellow_cnt, pi->len);
        return &tcm->yellow_action;
    }
    pi->dscp = tcm->green_dscp;
    tcm->cmtd_tb.token -= len;
    tcm->peak_tb.token -= len;
    count(&tcm->green_cnt, pi->len);
    return &tcm->green_action;
}

const tc_act *tswtcm_input(cdnr_block *cb, struct pktinfo *pi)
{
    auto *tsw = reinterpret_cast<tswtcm *>(cb);
    uint64_t now = read_machclk();
    uint64_t interval = now - tsw->t_front;
    unsigned __int128 sum = static_cast<unsigned __int128>(tsw->avg_rate) * tsw->timewin +
                            static_cast<unsigned __int128>(static_cast<uint64_t>(pi->len)) * machclk_freq;
    unsigned __int128 span = static_cast<unsigned __int128>(tsw->timewin) + interval;
    unsigned __int128 avg = span != 0 ? sum / span : tsw->avg_rate;
    tsw->avg_rate = avg > 0xffffffffu ? 0xffffffffu : static_cast<uint32_t>(avg);
    tsw->t_front = now;
    if (tsw->avg_rate > tsw->cmtd_rate) {
        uint32_t r = arc4random() % tsw->avg_rate;
        if (tsw->avg_rate > tsw->peak_rate && r < tsw->avg_rate - tsw->peak_rate) {
            pi->dscp = tsw->red_dscp;
            count(&tsw->red_cnt, pi->len);
            return &tsw->red_action;
        }
        if (r < tsw->avg_rate - tsw->cmtd_rate) {
            pi->dscp = tsw->yellow_dscp;
            count(&tsw->yellow_cnt, pi->len);
            return &tsw->yellow_action;
        }
    }
    pi->dscp = tsw->green_dscp;
    count(&tsw->green_cnt, pi->len);
    return &tsw->green_action;
}

// ---- Marking the packet --------------------------------------------------------------------------------

// The DS byte of the packet's network header, the two ECN bits kept; IPv4's header checksum
// follows the change (RFC 1624), or the next hop would drop the packet.
void mark_packet(struct mbuf *m, int af, uint8_t ds)
{
    uint8_t *h = mtod(m, uint8_t *);
    if (af == ALTQ_AF_INET) {
        if (m->m_len < IP_HDR_LEN)
            return;
        uint8_t old = iph_tos(h);
        uint8_t tos = static_cast<uint8_t>(ds | (old & 3));
        if (tos == old)
            return;
        uint16_t oldw = get_be16(h, 0);
        iph_set_tos(h, tos);
        put_be16(h, IPH_SUM, altq_cksum_adjust(iph_sum(h), oldw, get_be16(h, 0)));
        return;
    }
    if (m->m_len < 4)
        return;
    uint32_t w = get_be32(h, 0);
    uint32_t tclass = ((w >> 20) & 3) | ds;
    put_be32(h, 0, (w & ~(0xffu << 20)) | ((tclass & 0xff) << 20));
}

// ---- Elements ------------------------------------------------------------------------------------------

top_cdnr *top_of(const char *ifname)
{
    struct ifnet *ifp = ifunit(ifname);
    return ifp != nullptr ? static_cast<top_cdnr *>(ifp->if_snd.altq_cdnr) : nullptr;
}

template <class T> T *element_alloc(top_cdnr *top, int type)
{
    auto *e = static_cast<T *>(malloc_bsd(sizeof(T), M_DEVBUF, M_NOWAIT | M_ZERO));
    if (e == nullptr)
        return nullptr;
    cdnr_block *cb = &e->cdnr;
    cb->cb_handle = handle_alloc(cb);
    if (cb->cb_handle == 0) {
        free_bsd(e, M_DEVBUF);
        return nullptr;
    }
    cb->cb_type = type;
    cb->cb_top = top;
    cb->cb_next = top->tc_elements;
    top->tc_elements = cb;
    return e;
}

void element_unlink(cdnr_block *cb)
{
    top_cdnr *top = cb->cb_top;
    for (cdnr_block **pp = &top->tc_elements; *pp != nullptr; pp = &(*pp)->cb_next)
        if (*pp == cb) {
            *pp = cb->cb_next;
            break;
        }
    handle_free(cb->cb_handle);
}

// An element with an input starts with an action that leads to itself.
void self_action(cdnr_block *cb, cb_input_fn fn)
{
    cb->cb_input = fn;
    cb->cb_action = {TCACODE_NEXT, cb->cb_handle};
}

struct plain_element {
    cdnr_block cdnr;
};

void actions_of(cdnr_block *cb, void (*fn)(tc_act *))
{
    switch (cb->cb_type) {
    case TCETYPE_ELEMENT:
        fn(&cb->cb_action);
        break;
    case TCETYPE_TBMETER: {
        auto *t = reinterpret_cast<tbmeter *>(cb);
        fn(&t->in_action);
        fn(&t->out_action);
        break;
    }
    case TCETYPE_TRTCM: {
        auto *t = reinterpret_cast<trtcm *>(cb);
        fn(&t->green_action);
        fn(&t->yellow_action);
        fn(&t->red_action);
        break;
    }
    case TCETYPE_TSWTCM: {
        auto *t = reinterpret_cast<tswtcm *>(cb);
        fn(&t->green_action);
        fn(&t->yellow_action);
        fn(&t->red_action);
        break;
    }
    default:
        break;
    }
}

int element_destroy(cdnr_block *cb)
{
    if (cb->cb_ref > 0)
        return EBUSY;
    actions_of(cb, invalidate_action);
    acc_discard_filters(&cb->cb_top->tc_classifier, altq_token(cb->cb_handle), 0);
    element_unlink(cb);
    free_bsd(cb, M_DEVBUF);
    return 0;
}

bool any_conditioning()
{
    for (top_cdnr *t = tcb_list; t != nullptr; t = t->tc_next)
        if (t->tc_ifq != nullptr && (t->tc_ifq->altq_flags & ALTQF_CNDTNING))
            return true;
    return false;
}

void input_hook_update()
{
    __atomic_store_n(&altq_input, any_conditioning() ? altq_cdnr_input : nullptr, __ATOMIC_RELEASE);
}

void top_destroy(top_cdnr *top)
{
    if (top->tc_ifq != nullptr) {
        top->tc_ifq->altq_flags &= ~ALTQF_CNDTNING;
        top->tc_ifq->altq_cdnr = nullptr;
    }
    // Newest first; a referenced element waits for its referrers, which go first.
    while (top->tc_elements != nullptr) {
        bool progress = false;
        cdnr_block *cb = top->tc_elements;
        while (cb != nullptr) {
            cdnr_block *next = cb->cb_next;
            if (cb->cb_ref == 0) {
                element_destroy(cb);
                progress = true;
            }
            cb = next;
        }
        if (!progress)
            break;  // cannot happen: references only point at older elements
    }
    for (top_cdnr **pp = &tcb_list; *pp != nullptr; pp = &(*pp)->tc_next)
        if (*pp == top) {
            *pp = top->tc_next;
            break;
        }
    handle_free(top->tc_block.cb_handle);
    acc_table_fini(&top->tc_classifier);
    free_bsd(top, M_DEVBUF);
    input_hook_update();
}

void cdnr_ifgone(struct ifnet *ifp);

top_cdnr *top_create(struct ifq *ifq)
{
    auto *top = static_cast<top_cdnr *>(malloc_bsd(sizeof(top_cdnr), M_DEVBUF, M_NOWAIT | M_ZERO));
    if (top == nullptr)
        return nullptr;
    top->tc_block.cb_handle = handle_alloc(&top->tc_block);
    if (top->tc_block.cb_handle == 0) {
        free_bsd(top, M_DEVBUF);
        return nullptr;
    }
    top->tc_block.cb_type = TCETYPE_TOP;
    top->tc_block.cb_top = top;
    top->tc_block.cb_action = {TCACODE_PASS, 0};
    top->tc_ifq = ifq;
    acc_table_init(&top->tc_classifier);
    top->tc_next = tcb_list;
    tcb_list = top;
    ifq->altq_cdnr = top;
    altq_on_ifgone(ALTQT_CDNR, cdnr_ifgone);
    return top;
}

// ---- Commands ------------------------------------------------------------------------------------------

int add_element(struct cdnr_add_element *r)
{
    top_cdnr *top = top_of(altq_ifname(r->ifname));
    if (top == nullptr)
        return EBADF;
    if (!verify_action(r->action, top))
        return EINVAL;
    auto *e = element_alloc<plain_element>(top, TCETYPE_ELEMENT);
    if (e == nullptr)
        return EINVAL;
    import_action(&e->cdnr.cb_action, r->action);
    r->cdnr_handle = e->cdnr.cb_handle;
    return 0;
}

int delete_element(struct altq_handle_req *r)
{
    top_cdnr *top = top_of(altq_ifname(r->ifname));
    if (top == nullptr)
        return EBADF;
    cdnr_block *cb = handle_find(r->handle);
    if (cb == nullptr || cb->cb_top != top)
        return EINVAL;
    if (cb->cb_type == TCETYPE_TOP) {
        top_destroy(top);
        return 0;
    }
    if (cb->cb_type < TCETYPE_TOP || cb->cb_type > TCETYPE_MAX)
        return EINVAL;
    return element_destroy(cb);
}

int add_tbmeter(struct cdnr_add_tbmeter *r)
{
    top_cdnr *top = top_of(altq_ifname(r->ifname));
    if (top == nullptr)
        return EBADF;
    if (!verify_action(r->in_action, top) || !verify_action(r->out_action, top))
        return EINVAL;
    auto *tbm = element_alloc<tbmeter>(top, TCETYPE_TBMETER);
    if (tbm == nullptr)
        return EINVAL;
    self_action(&tbm->cdnr, tbm_input);
    tb_import_profile(&tbm->tb, r->profile);
    import_action(&tbm->in_action, r->in_action);
    import_action(&tbm->out_action, r->out_action);
    r->cdnr_handle = tbm->cdnr.cb_handle;
    return 0;
}

template <class T> T *typed(top_cdnr *top, uint32_t handle, int type)
{
    cdnr_block *cb = handle_find(handle);
    if (cb == nullptr || cb->cb_top != top || cb->cb_type != type)
        return nullptr;
    return reinterpret_cast<T *>(cb);
}

int add_trtcm(struct cdnr_add_trtcm *r)
{
    top_cdnr *top = top_of(altq_ifname(r->ifname));
    if (top == nullptr)
        return EBADF;
    if (!verify_action(r->green_action, top) || !verify_action(r->yellow_action, top) ||
        !verify_action(r->red_action, top))
        return EINVAL;
    auto *tcm = element_alloc<trtcm>(top, TCETYPE_TRTCM);
    if (tcm == nullptr)
        return EINVAL;
    self_action(&tcm->cdnr, trtcm_input);
    tb_import_profile(&tcm->cmtd_tb, r->cmtd_profile);
    tb_import_profile(&tcm->peak_tb, r->peak_profile);
    import_action(&tcm->green_action, r->green_action);
    import_action(&tcm->yellow_action, r->yellow_action);
    import_action(&tcm->red_action, r->red_action);
    tcm->green_dscp = colour_dscp(r->green_action, kGreen);
    tcm->yellow_dscp = colour_dscp(r->yellow_action, kYellow);
    tcm->red_dscp = colour_dscp(r->red_action, kRed);
    tcm->coloraware = r->coloraware;
    r->cdnr_handle = tcm->cdnr.cb_handle;
    return 0;
}

int tsw_rates(tswtcm *tsw, uint32_t cmtd, uint32_t peak, uint32_t interval)
{
    tsw->cmtd_rate = cmtd / 8;
    tsw->peak_rate = peak / 8;
    tsw->avg_rate = 0;
    tsw->timewin = static_cast<uint64_t>(interval) * machclk_freq / 1000;
    return 0;
}

bool tsw_params_ok(uint32_t cmtd, uint32_t peak, uint32_t interval)
{
    // An averaging window of 0 would divide by zero on two packets at one clock reading.
    return peak >= cmtd && interval >= 1 && interval <= kMaxAvgInterval;
}

int add_tswtcm(struct cdnr_add_tswtcm *r)
{
    top_cdnr *top = top_of(altq_ifname(r->ifname));
    if (top == nullptr)
        return EBADF;
    if (!tsw_params_ok(r->cmtd_rate, r->peak_rate, r->avg_interval))
        return EINVAL;
    if (!verify_action(r->green_action, top) || !verify_action(r->yellow_action, top) ||
        !verify_action(r->red_action, top))
        return EINVAL;
    auto *tsw = element_alloc<tswtcm>(top, TCETYPE_TSWTCM);
    if (tsw == nullptr)
        return EINVAL;
    self_action(&tsw->cdnr, tswtcm_input);
    tsw_rates(tsw, r->cmtd_rate, r->peak_rate, r->avg_interval);
    tsw->t_front = 0;
    import_action(&tsw->green_action, r->green_action);
    import_action(&tsw->yellow_action, r->yellow_action);
    import_action(&tsw->red_action, r->red_action);
    tsw->green_dscp = colour_dscp(r->green_action, kGreen);
    tsw->yellow_dscp = colour_dscp(r->yellow_action, kYellow);
    tsw->red_dscp = colour_dscp(r->red_action, kRed);
    r->cdnr_handle = tsw->cdnr.cb_handle;
    return 0;
}

void copy_counts(struct pktcntr *dst, const struct pktcntr &src)
{
    *dst = src;
}

int element_stats(const cdnr_block *cb, struct tce_stats *st)
{
    std::memset(st, 0, sizeof *st);
    st->tce_handle = cb->cb_handle;
    st->tce_type = cb->cb_type;
    switch (cb->cb_type) {
    case TCETYPE_TBMETER: {
        auto *t = reinterpret_cast<const tbmeter *>(cb);
        copy_counts(&st->tce_cnts[0], t->in_cnt);
        copy_counts(&st->tce_cnts[1], t->out_cnt);
        return 1;
    }
    case TCETYPE_TRTCM: {
        auto *t = reinterpret_cast<const trtcm *>(cb);
        copy_counts(&st->tce_cnts[0], t->green_cnt);
        copy_counts(&st->tce_cnts[1], t->yellow_cnt);
        copy_counts(&st->tce_cnts[2], t->red_cnt);
        return 1;
    }
    case TCETYPE_TSWTCM: {
        auto *t = reinterpret_cast<const tswtcm *>(cb);
        copy_counts(&st->tce_cnts[0], t->green_cnt);
        copy_counts(&st->tce_cnts[1], t->yellow_cnt);
        copy_counts(&st->tce_cnts[2], t->red_cnt);
        return 1;
    }
    default:
        return 0;
    }
}

int get_stats(struct cdnr_get_stats *r)
{
    top_cdnr *top = top_of(altq_ifname(r->ifname));
    if (top == nullptr)
        return EBADF;
    std::memcpy(r->cnts, top->tc_cnts, sizeof r->cnts);
    int wanted = r->nelements;
    r->nelements = 0;
    if (wanted <= 0 || r->tce_stats == 0)
        return 0;
    int skip = r->nskip > 0 ? r->nskip : 0;
    int n = 0;
    for (cdnr_block *cb = top->tc_elements; cb != nullptr && n < wanted; cb = cb->cb_next) {
        if (skip > 0) {
            skip--;
            continue;
        }
        struct tce_stats st;
        if (!element_stats(cb, &st))
            continue;
        if (int err = altq_copyout(&st, r->tce_stats + static_cast<uint32_t>(n) * sizeof st, sizeof st))
            return err;
        n++;
    }
    r->nelements = n;
    return 0;
}

void cdnr_ifgone(struct ifnet *ifp)
{
    if (auto *top = static_cast<top_cdnr *>(ifp->if_snd.altq_cdnr))
        top_destroy(top);
}

int cdnr_command(unsigned long cmd, void *data)
{
    switch (cmd) {
    case CDNR_ADD_ELEM:
        return add_element(static_cast<struct cdnr_add_element *>(data));
    case CDNR_DEL_ELEM:
        return delete_element(static_cast<struct altq_handle_req *>(data));
    case CDNR_ADD_TBM:
        return add_tbmeter(static_cast<struct cdnr_add_tbmeter *>(data));
    case CDNR_MOD_TBM: {
        auto *r = static_cast<struct cdnr_modify_tbmeter *>(data);
        top_cdnr *top = top_of(altq_ifname(r->ifname));
        if (top == nullptr)
            return EBADF;
        auto *tbm = typed<tbmeter>(top, r->cdnr_handle, TCETYPE_TBMETER);
        if (tbm == nullptr)
            return EINVAL;
        tb_import_profile(&tbm->tb, r->profile);
        return 0;
    }
    case CDNR_TBM_STATS: {
        auto *r = static_cast<struct cdnr_tbmeter_stats *>(data);
        top_cdnr *top = top_of(altq_ifname(r->ifname));
        if (top == nullptr)
            return EBADF;
        auto *tbm = typed<tbmeter>(top, r->cdnr_handle, TCETYPE_TBMETER);
        if (tbm == nullptr)
            return EINVAL;
        r->in_cnt = tbm->in_cnt;
        r->out_cnt = tbm->out_cnt;
        return 0;
    }
    case CDNR_ADD_TCM:
        return add_trtcm(static_cast<struct cdnr_add_trtcm *>(data));
    case CDNR_MOD_TCM: {
        auto *r = static_cast<struct cdnr_modify_trtcm *>(data);
        top_cdnr *top = top_of(altq_ifname(r->ifname));
        if (top == nullptr)
            return EBADF;
        auto *tcm = typed<trtcm>(top, r->cdnr_handle, TCETYPE_TRTCM);
        if (tcm == nullptr)
            return EINVAL;
        tb_import_profile(&tcm->cmtd_tb, r->cmtd_profile);
        tb_import_profile(&tcm->peak_tb, r->peak_profile);
        return 0;
    }
    case CDNR_TCM_STATS: {
        auto *r = static_cast<struct cdnr_tcm_stats *>(data);
        top_cdnr *top = top_of(altq_ifname(r->ifname));
        if (top == nullptr)
            return EBADF;
        cdnr_block *cb = handle_find(r->cdnr_handle);
        if (cb == nullptr || cb->cb_top != top)
            return EINVAL;
        struct tce_stats st;
        if (cb->cb_type != TCETYPE_TRTCM && cb->cb_type != TCETYPE_TSWTCM)
            return EINVAL;
        element_stats(cb, &st);
        r->green_cnt = st.tce_cnts[0];
        r->yellow_cnt = st.tce_cnts[1];
        r->red_cnt = st.tce_cnts[2];
        return 0;
    }
    case CDNR_ADD_TSW:
        return add_tswtcm(static_cast<struct cdnr_add_tswtcm *>(data));
    case CDNR_MOD_TSW: {
        auto *r = static_cast<struct cdnr_modify_tswtcm *>(data);
        top_cdnr *top = top_of(altq_ifname(r->ifname));
        if (top == nullptr)
            return EBADF;
        auto *tsw = typed<tswtcm>(top, r->cdnr_handle, TCETYPE_TSWTCM);
        if (tsw == nullptr || !tsw_params_ok(r->cmtd_rate, r->peak_rate, r->avg_interval))
            return EINVAL;
        return tsw_rates(tsw, r->cmtd_rate, r->peak_rate, r->avg_interval);
    }
    case CDNR_GETSTATS:
        return get_stats(static_cast<struct cdnr_get_stats *>(data));
    default:
        return EINVAL;
    }
}

}  // namespace

extern "C" {

int altq_cdnr_input(struct mbuf *m, int af)
{
    struct ifnet *ifp = m->m_pkthdr.rcvif;
    if (ifp == nullptr || !(ifp->if_snd.altq_flags & ALTQF_CNDTNING))
        return 1;
    auto *top = static_cast<top_cdnr *>(ifp->if_snd.altq_cdnr);
    if (top == nullptr)
        return 1;
    struct pktinfo pi{m->m_pkthdr.len, 0};
    const uint8_t *h = mtod(m, const uint8_t *);
    if (af == ALTQ_AF_INET && m->m_len >= IP_HDR_LEN)
        pi.dscp = iph_tos(h) & 0xfc;
    else if (af == ALTQ_AF_INET6 && m->m_len >= 4)
        pi.dscp = static_cast<uint8_t>((get_be32(h, 0) >> 20) & 0xfc);
    const tc_act *action = &top->tc_block.cb_action;
    if (cdnr_block *cb = handle_find(altq_token_handle(acc_classify(&top->tc_classifier, m, af))))
        action = &cb->cb_action;
    for (int step = 0; step < kMaxSteps; step++) {
        int code = action->code >= 0 && action->code <= TCACODE_MAX ? action->code : TCACODE_NONE;
        count(&top->tc_cnts[code], pi.len);
        switch (code) {
        case TCACODE_PASS:
            return 1;
        case TCACODE_DROP:
        case TCACODE_RETURN:
            m_freem(m);
            return 0;
        case TCACODE_MARK:
            mark_packet(m, af, static_cast<uint8_t>(action->arg));
            return 1;
        case TCACODE_NEXT: {
            cdnr_block *cb = handle_find(action->arg);
            if (cb == nullptr)
                return 1;
            // An element without an input (a plain one) goes on with its own action.
            if (cb->cb_input == nullptr) {
                if (&cb->cb_action == action)
                    return 1;
                action = &cb->cb_action;
            } else {
                action = cb->cb_input(cb, &pi);
            }
            break;
        }
        default:
            return 1;
        }
    }
    return 1;
}

int cdnropen(uint32_t, int, int, struct lwp *)
{
    if (machclk_freq == 0)
        init_machclk();
    if (machclk_freq == 0) {
        log(LOG_ERR, "cdnr: no CPU clock available!\n");
        return ENXIO;
    }
    altq_on_ifgone(ALTQT_CDNR, cdnr_ifgone);
    return 0;
}

int cdnrclose(uint32_t, int, int, struct lwp *)
{
    while (tcb_list != nullptr)
        top_destroy(tcb_list);
    __atomic_store_n(&altq_input, nullptr, __ATOMIC_RELEASE);
    return 0;
}

int cdnrioctl(uint32_t, unsigned long cmd, void *data, int, struct lwp *l)
{
    if (cmd != CDNR_GETSTATS)
        if (int err = altq_auth(l, KAUTH_REQ_NETWORK_ALTQ_CDNR))
            return err;
    switch (cmd) {
    case CDNR_IF_ATTACH: {
        struct ifnet *ifp = ifunit(altq_ifname(static_cast<struct altq_ifreq *>(data)->ifname));
        if (ifp == nullptr)
            return EBADF;
        if (ifp->if_snd.altq_cdnr != nullptr)
            return EBUSY;
        return top_create(&ifp->if_snd) != nullptr ? 0 : ENOMEM;
    }
    case CDNR_IF_DETACH:
    case CDNR_ENABLE:
    case CDNR_DISABLE: {
        const char *name = altq_ifname(static_cast<struct altq_ifreq *>(data)->ifname);
        top_cdnr *top = top_of(name);
        if (top == nullptr)
            return EBADF;
        if (cmd == CDNR_IF_DETACH) {
            top_destroy(top);
            return 0;
        }
        if (cmd == CDNR_ENABLE)
            __atomic_or_fetch(&top->tc_ifq->altq_flags, ALTQF_CNDTNING, __ATOMIC_RELEASE);
        else
            __atomic_and_fetch(&top->tc_ifq->altq_flags, ~ALTQF_CNDTNING, __ATOMIC_RELEASE);
        input_hook_update();
        return 0;
    }
    case CDNR_ADD_FILTER: {
        auto *r = static_cast<struct altq_add_filter *>(data);
        top_cdnr *top = top_of(altq_ifname(r->ifname));
        if (top == nullptr)
            return EBADF;
        cdnr_block *cb = handle_find(r->handle);
        if (cb == nullptr || cb->cb_top != top)
            return EINVAL;
        return acc_add_filter(&top->tc_classifier, &r->filter, altq_token(cb->cb_handle), &r->filter_handle);
    }
    case CDNR_DEL_FILTER: {
        auto *r = static_cast<struct altq_handle_req *>(data);
        top_cdnr *top = top_of(altq_ifname(r->ifname));
        if (top == nullptr)
            return EBADF;
        return acc_delete_filter(&top->tc_classifier, r->handle);
    }
    default:
        return cdnr_command(cmd, data);
    }
}

}  // extern "C"
