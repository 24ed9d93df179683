/*
 * Harness for socket tests: it runs test closures as cooperative procs, steps a manual clock, and
 * plays the client of a real message channel. SetUp records how many mbufs, clusters, sockets and
 * files are out, and TearDown expects the same numbers back. A Request sends from its own thread,
 * is bound to a proc so that stack code can work on its message, and ends with a reply or an
 * error. Procs advance only when the run queue is driven, through run, spawn or ticks.
 */
#include "sock_env.h"

#include <openssl/sha.h>

#include <cstring>

#include "sys/kern/callout.h"
#include "sys/kern/clock.h"
#include "sys/kern/kern_time.h"
#include "sys/mem/pool.h"
#include "sys/kern/proc.h"
#include "sys/kern/sleep.h"
#include "sys/socket/domain.h"
#include "sys/socket/socketops.h"
#include "sys/kern/uio.h"
#include "fixture_proto.h"
#include "stack_env.h"

namespace socktest {

namespace {


// Each loop ends only because the allocation lowers the count in wt and the free, given no work
// thread, does not raise it again.
void drain_caches(struct work_thread *wt)
{
    while (wt->pkt_cache_cnt > 0)
        m_free_wtp(m_getcl_wtp(M_DONTWAIT, MT_DATA, 0, wt), nullptr);
    while (wt->mbuf_cache_cnt > 0)
        m_free_wtp(m_get_wtp(M_DONTWAIT, MT_DATA, wt), nullptr);
}

long pool_out(const struct pool &pp) { return static_cast<long>(pp.pr_nout); }

}  // namespace

// Items parked in the pool cache still count in pr_nout, so they are subtracted: 10 out with 4
// cached gives 6.
long mbufs_out()
{
    return static_cast<long>(mbpool.pr_nout) - static_cast<long>(mbpool_cache.pc_nitems);
}

long clusters_out()
{
    return static_cast<long>(mclpool.pr_nout) - static_cast<long>(mclpool_cache.pc_nitems);
}

void ensure_started()
{
    start_stack_once();
}

Request::Request(int chid, int coid, std::string send, size_t room, size_t recv)
    : send_(std::move(send)), reply_(room, '#'), buf_(MSG_MAX, 'S')
{
    // MsgSendv blocks until the reply, so it needs its own thread. The lambda captures this, so
    // the object must stay in place until finish joins.
    client_ = std::thread([this, coid] {
        iov_t s, r;
        SETIOV(&s, send_.data(), send_.size());
        SETIOV(&r, reply_.data(), reply_.size());
        status_ = MsgSendv(coid, &s, 1, &r, 1);
        // errno is per thread, so it has to be copied here, not in the test's thread.
        if (status_ < 0)
            errno_ = errno;
    });
    rcvid_ = MsgReceive(chid, buf_.data(), recv < MSG_MAX ? recv : MSG_MAX, &info_);
    EXPECT_GT(rcvid_, 0);
}

// An unanswered client would stay blocked in MsgSendv and the join would hang, so it is released
// with EIO first.
Request::~Request()
{
    if (!replied_ && rcvid_ > 0)
        MsgError(rcvid_, EIO);
    finish();
}

void Request::finish()
{
    replied_ = true;
    if (client_.joinable())
        client_.join();
}

void Request::bind(struct lwp *l)
{
    resmgr_context_t *ctp = &l->l_ctp;
    ctp->rcvid = rcvid_;
    ctp->info = info_;
    ctp->msg = buf_.data();
    ctp->msg_max_size = MSG_MAX;
    ctp->size = info_.msglen;
    ctp->offset = 0;
    ctp->status = 0;
    l->l_self = l;
    l->l_segflg = LSEG_CLIENT;
    l->l_offset = 0;
    // As the start of a request proc marks it: the proc serves this client's message (whose
    // ids the stack then asks the kernel for).
    uint16_t type = 0;
    // A message shorter than two bytes leaves the type 0.
    if (info_.msglen >= sizeof type)
        std::memcpy(&type, buf_.data(), sizeof type);
    l->l_msgtype = type;
}

// Returns the whole reply buffer, so bytes nobody wrote show as '#': room 8 with reply "abc" gives
// "abc#####".
std::string Request::reply(long status, const iov_t *iov, int n)
{
    EXPECT_FALSE(replied_);
    EXPECT_EQ(MsgReplyv(rcvid_, status, iov, n), 0);
    finish();
    return std::string(reply_.begin(), reply_.end());
}

// For a request answered by other code; the join blocks until that answer arrives.
std::string Request::replied_elsewhere()
{
    finish();
    return std::string(reply_.begin(), reply_.end());
}

std::string Request::error(int err)
{
    EXPECT_FALSE(replied_);
    MsgError(rcvid_, err);
    finish();
    return std::string(reply_.begin(), reply_.end());
}

void SockTest::SetUp()
{
    saved_wtp_ = nw_wtp_self;
    hold_stack_context(&wt_);
    ensure_started();
    fixture::reset();
    stk_ctl.recv_mbuf = nullptr;
    stk_ctl.recv_avail = 0;
    clock_source_manual(1ull << 40);
    hardclock_ticks = static_cast<uint32_t>((1ull << 40) >> TICK_SHIFT);
    ASSERT_EQ(start_procs(runq_, 16), 0);
    chid_ = ChannelCreate(0);
    ASSERT_GT(chid_, 0);
    coid_ = ConnectAttach(0, 0, chid_, SIDE_CHANNEL, 0);
    ASSERT_GT(coid_, 0);
    // The caches are emptied before the baselines are read, and again in TearDown, so cached
    // buffers don't look like leaks.
    drain_caches(&wt_);
    mbufs_ = mbufs_out();
    clusters_ = clusters_out();
    sockets_ = pool_out(socket_pool);
    files_ = nfiles;
}

void SockTest::TearDown()
{
    EXPECT_EQ(live_, 0) << "procs still sleeping at the end";
    drain_caches(&wt_);
    EXPECT_EQ(mbufs_out(), mbufs_) << "mbufs left allocated";
    EXPECT_EQ(clusters_out(), clusters_) << "clusters left allocated";
    EXPECT_EQ(pool_out(socket_pool), sockets_) << "sockets left allocated";
    EXPECT_EQ(nfiles, files_) << "files left open";
    ConnectDetach(coid_);
    ChannelDestroy(chid_);
    fini_procs(&stk_ctl);
    stk_ctl.runq = nullptr;
    clock_source_platform();
    // Closures outlive fini_procs because a proc still asleep in trampoline is running one of
    // them.
    for (auto *f : fns_)
        delete f;
    fns_.clear();
    nw_wtp_self = saved_wtp_;
}

struct Started {
    SockTest *t;
    std::function<void()> *fn;
    int *live;
};

void SockTest::trampoline(void *arg)
{
    auto *s = static_cast<Started *>(arg);
    std::function<void()> *fn = s->fn;
    int *live = s->live;
    // Freed before the closure runs, since a closure that sleeps forever would never get back
    // here. The closure itself stays owned by fns_.
    delete s;
    (*fn)();
    (*live)--;
    curlwp->l_msgtype = 0;
    kthread_exit(0);
}

struct lwp *SockTest::spawn(std::function<void()> fn, int prio)
{
    struct lwp *p = start(std::move(fn), prio);
    run();
    return p;
}

// Makes the proc but does not drive the queue; spawn does both. With no proc left it returns null
// and live_ is unchanged.
struct lwp *SockTest::start(std::function<void()> fn, int prio)
{
    struct lwp *p = proc_take(&stk_ctl);
    EXPECT_NE(p, nullptr);
    if (p == nullptr)
        return nullptr;
    auto *f = new std::function<void()>(std::move(fn));
    fns_.push_back(f);
    p->l_ctp.info.priority = static_cast<int16_t>(prio);
    p->l_self = p;
    p->l_segflg = LSEG_CLIENT;
    live_++;
    pcreat(p, trampoline, new Started{this, f, &live_});
    return p;
}

void SockTest::run()
{
    run_procs();
}

void SockTest::ticks(int n)
{
    for (int i = 0; i < n; i++) {
        clock_source_step(1ull << TICK_SHIFT);
        hardclock(&stk_ctl);
        // Running after each tick lets procs woken by it act before time moves on.
        run();
    }
}

struct file *SockTest::file_for(struct socket *so)
{
    struct file *fp = socket_file(so);
    EXPECT_NE(fp, nullptr);
    return fp;
}

void SockTest::close_file(struct file *fp)
{
    // closef gives up one use reference, so one is taken for it here.
    fp->f_usecount++;
    closef(fp, nullptr);
}

ClientUio::ClientUio(struct lwp *l, size_t n, enum uio_rw rw)
{
    // Only the length matters here: the base is null. uio points at this object's own iov, so a
    // copy would still refer to the original.
    SETIOV(&iov, nullptr, n);
    uio = {};
    uio.uio_iov = &iov;
    uio.uio_iovcnt = 1;
    uio.uio_resid = n;
    uio.uio_rw = rw;
    uio.uio_vmspace = &l->l_vm;
}

ReplyVector::ReplyVector(struct lwp *l, int cap) : iov(static_cast<size_t>(cap)), count(cap)
{
    // Hands over the addresses of this object's members, so it must stay in place while they are
    // in use. count goes in as the capacity, and joined reads it as the number of entries.
    so_reply_set(l, &chain, &count, iov.data());
}

ReplyVector::~ReplyVector()
{
    if (chain != nullptr)
        m_freem(chain);
}

std::string ReplyVector::joined() const
{
    std::string s;
    for (int i = 0; i < count; i++)
        s.append(static_cast<const char *>(iov[static_cast<size_t>(i)].iov_base), iov[static_cast<size_t>(i)].iov_len);
    return s;
}

// The same seed gives the same text, and a shorter one is a prefix of a longer. Seed 0 starts at x
// = 1, steps to 1103527590, whose upper half 16838 leaves 16 modulo 26: 'q'.
std::string pattern(size_t n, unsigned seed)
{
    std::string s(n, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; i++) {
        x = x * 1103515245u + 12345u;
        s[i] = static_cast<char>('a' + (x >> 16) % 26);
    }
    return s;
}

std::string sha256(const std::string &s)
{
    unsigned char d[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char *>(s.data()), s.size(), d);
    static const char hex[] = "0123456789abcdef";
    std::string out;
    // High half first, so byte 0x3f becomes "3f" and the result is 64 characters.
    for (unsigned char c : d) {
        out += hex[c >> 4];
        out += hex[c & 15];
    }
    return out;
}

}  // namespace socktest
