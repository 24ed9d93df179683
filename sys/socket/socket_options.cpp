// Socket-level options (level SOL_SOCKET) and the hand-over of other levels to the protocol.
#include <cerrno>
#include <climits>
#include <cstring>

#include "sys/kern/clock.h"
#include "sys/mem/mbuf.h"
#include "sys/socket/so_dgring.h"
#include "sys/socket/socket.h"

namespace {

// The clock the time-out values are converted with: ticks per second and microseconds per tick.
constexpr int64_t TIMEO_HZ = 119;
constexpr int64_t TIMEO_US_PER_TICK = 8388;
// Reporting back: milli-ticks per second (119.209 ticks a second, times 1000).
constexpr int64_t TIMEO_MTICKS_PER_S = 119209;
// Two ticks more are stored so that a wait never ends early; one tick at least.
constexpr int32_t TIMEO_SLACK = 2;
constexpr int32_t TIMEO_SHORTEST = 3;
// INT32_MAX less the slack, so that adding TIMEO_SLACK still fits an int32_t.
constexpr int64_t TIMEO_MAX_TICKS = 2147483645;

constexpr int BOOL_OPTIONS = SO_DEBUG | SO_REUSEADDR | SO_KEEPALIVE | SO_DONTROUTE | SO_BROADCAST |
                             SO_USELOOPBACK | SO_OOBINLINE | SO_REUSEPORT | SO_TIMESTAMP;

bool is_bool_option(int optname)
{
    // Exactly one bit may be set. 0x000c (SO_REUSEADDR with SO_KEEPALIVE) overlaps the mask, but
    // 0x000c & 0x000b leaves 0x0008, so it is refused.
    return optname > 0 && optname < 0x1000 && (optname & (optname - 1)) == 0 && (optname & BOOL_OPTIONS);
}

// Fails on a missing or short mbuf. A longer one passes and only its front is read, so callers
// that need an exact size check m_len themselves.
template <typename T>
bool read_value(const struct mbuf *m, T *out)
{
    if (m == nullptr || m->m_len < static_cast<int32_t>(sizeof(T)))
        return false;
    std::memcpy(out, mtod(m, const void *), sizeof(T));
    return true;
}

template <typename T>
void write_value(struct mbuf *m, const T &v)
{
    std::memcpy(mtod(m, void *), &v, sizeof(T));
    m->m_len = static_cast<int32_t>(sizeof(T));
}

// Returns -1 when the protocol has no handler, which differs from 0 and from any errno value. The
// mbuf then still belongs to the caller.
int ctloutput(struct socket *so, int op, int level, int optname, struct mbuf **mp)
{
    if (so->so_proto == nullptr || so->so_proto->pr_ctloutput == nullptr)
        return -1;
    return so->so_proto->pr_ctloutput(op, so, level, optname, mp);
}

// Applies one option to the socket itself. It does not free m, which stays with sosetopt on
// success and on failure.
int set_socket_level(struct socket *so, int optname, struct mbuf *m)
{
    if (m == nullptr)
        return EINVAL;
    if (optname == SO_LINGER) {
        struct linger lg;
        if (m->m_len != static_cast<int32_t>(sizeof lg))
            return EINVAL;
        std::memcpy(&lg, mtod(m, const void *), sizeof lg);
        int rate = hz > 0 ? hz : 1;
        // Bounds the seconds so that multiplying them by hz cannot overflow an int: at hz 1000 the
        // most is 2147483. The fallback rate of 1 avoids dividing by zero.
        if (lg.l_linger < 0 || lg.l_linger > INT_MAX / rate)
            return EDOM;
        so->so_linger = lg.l_linger;
        if (lg.l_onoff)
            so->so_options |= SO_LINGER;
        else
            so->so_options &= ~SO_LINGER;
        return 0;
    }
    if (is_bool_option(optname)) {
        int32_t v;
        if (!read_value(m, &v))
            return EINVAL;
        if (v)
            so->so_options |= static_cast<int16_t>(optname);
        else
            so->so_options &= static_cast<int16_t>(~optname);
        return 0;
    }
    switch (optname) {
    case SO_SNDBUF:
    case SO_RCVBUF:
    case SO_SNDLOWAT:
    case SO_RCVLOWAT: {
        int32_t v;
        if (!read_value(m, &v))
            return EINVAL;
        // Also keeps a negative value from turning into a huge size in the unsigned casts below.
        if (v < 1)
            return EINVAL;
        struct sockbuf *sb = optname == SO_SNDBUF || optname == SO_SNDLOWAT ? &so->so_snd : &so->so_rcv;
        if (optname == SO_SNDBUF || optname == SO_RCVBUF)
            return sbreserve(sb, static_cast<unsigned long>(v), so) ? 0 : ENOBUFS;
        // A low mark above the buffer's limit could not be reached by data, so it is capped: 50000
        // with sb_hiwat 32768 stores 32768.
        sb->sb_lowat = static_cast<unsigned long>(v) > sb->sb_hiwat ? static_cast<int32_t>(sb->sb_hiwat) : v;
        return 0;
    }
    case SO_SNDTIMEO:
    case SO_RCVTIMEO: {
        // Exactly the platform's 8 bytes: a longer value is another layout (a host's 16-byte
        // one would be read as a different time), never one to read the front of.
        struct so_timeval tv;
        if (m == nullptr || m->m_len != static_cast<int32_t>(sizeof tv) || !read_value(m, &tv))
            return EINVAL;
        int32_t ticks;
        if (int error = so_timeo_from_tv(&tv, &ticks))
            return error;
        (optname == SO_SNDTIMEO ? so->so_snd : so->so_rcv).sb_timeo = ticks;
        return 0;
    }
    default:
        return ENOPROTOOPT;
    }
}

}  // namespace

extern "C" {

// Converts a time-out to ticks, or returns EDOM and leaves *ticks alone. For 1.5 s, 500000 / 8388
// gives 59, plus 119 makes 178, and the slack brings it to 180.
int so_timeo_from_tv(const struct so_timeval *tv, int32_t *ticks)
{
    if (tv->tv_sec < 0 || tv->tv_usec < 0 || tv->tv_usec >= 1000000)
        return EDOM;
    int64_t usec_ticks = tv->tv_usec / TIMEO_US_PER_TICK;
    // Dividing the limit tests the range before the multiplication, and keeps t within INT32_MAX;
    // the next check leaves room for the slack.
    if (tv->tv_sec > (INT32_MAX - usec_ticks) / TIMEO_HZ)
        return EDOM;
    int64_t t = tv->tv_sec * TIMEO_HZ + usec_ticks;
    if (t > TIMEO_MAX_TICKS)
        return EDOM;
    // Only a zero time is stored as 0. A time under one tick, such as 5000 microseconds, becomes
    // TIMEO_SHORTEST so that it is not mistaken for it.
    if (tv->tv_sec == 0 && tv->tv_usec == 0)
        *ticks = 0;
    else if (t == 0)
        *ticks = TIMEO_SHORTEST;
    else
        *ticks = static_cast<int32_t>(t) + TIMEO_SLACK;
    return 0;
}

// Takes the slack off and converts at the finer rate, so a value does not read back exactly: 1.5 s
// is stored as 180, and 178 ticks come back as 1 s and 493175 microseconds.
void so_timeo_to_tv(int32_t ticks, struct so_timeval *tv)
{
    int64_t t = ticks > TIMEO_SLACK ? ticks - TIMEO_SLACK : 0;
    int64_t mt = t * 1000;
    tv->tv_sec = static_cast<int32_t>(mt / TIMEO_MTICKS_PER_S);
    // The remainder times 1000000 can pass 10^11, which needs the 64-bit type.
    tv->tv_usec = static_cast<int32_t>((mt % TIMEO_MTICKS_PER_S) * 1000000 / TIMEO_MTICKS_PER_S);
}

// Uses up m0 on every path: either the protocol takes it or it is freed here, so the caller must
// not touch it afterwards.
int sosetopt(struct socket *so, int level, int optname, struct mbuf *m0)
{
    // An address a datagram ring's client found good may not be under the new option.
    so_dgring_option(so);
    if (level != SOL_SOCKET) {
        int error = ctloutput(so, PRCO_SETOPT, level, optname, &m0);
        if (error >= 0)
            return error;   // the protocol took the mbuf
        if (m0 != nullptr)
            m_freem(m0);
        return ENOPROTOOPT;
    }
    // Goes straight to the protocol, whose answer is the result, unlike the options below.
    if (optname == SO_BINDTODEVICE) {
        int error = ctloutput(so, PRCO_SETOPT, level, optname, &m0);
        if (error >= 0)
            return error;
        if (m0 != nullptr)
            m_freem(m0);
        return ENOPROTOOPT;
    }
    int error = set_socket_level(so, optname, m0);
    // The protocol hears only of values the socket accepted. Without a handler the mbuf is still
    // ours and is freed below.
    if (error == 0 && ctloutput(so, PRCO_SETOPT, level, optname, &m0) >= 0)
        return 0;   // told the protocol, which took the mbuf; its answer does not matter
    if (m0 != nullptr)
        m_freem(m0);
    return error;
}

// On success at the socket level *mp is a new mbuf that the caller must free; on failure there it
// is null.
int sogetopt(struct socket *so, int level, int optname, struct mbuf **mp)
{
    if (level != SOL_SOCKET) {
        int error = ctloutput(so, PRCO_GETOPT, level, optname, mp);
        return error >= 0 ? error : ENOPROTOOPT;
    }
    // Socket-level options take no input value.
    if (*mp != nullptr) {
        m_freem(*mp);
        *mp = nullptr;
    }
    struct mbuf *m = m_get(M_WAIT, MT_SOOPTS);
    if (m == nullptr)
        return ENOBUFS;
    if (optname == SO_LINGER) {
        struct linger lg = {so->so_options & SO_LINGER, so->so_linger};
        write_value(m, lg);
    } else if (is_bool_option(optname)) {
        // The answer is the option's bit, not 1: SO_KEEPALIVE reads back as 8 when on. The same
        // holds for l_onoff above, which gives 128.
        write_value(m, static_cast<int32_t>(so->so_options & optname));
    } else {
        switch (optname) {
        case SO_TYPE:
            write_value(m, static_cast<int32_t>(so->so_type));
            break;
        case SO_ERROR:
            write_value(m, static_cast<int32_t>(so->so_error));
            // Reading the error clears it, so it is reported once and no longer makes the socket
            // count as ready.
            so->so_error = 0;
            break;
        case SO_SNDBUF:
            write_value(m, static_cast<int32_t>(so->so_snd.sb_hiwat));
            break;
        case SO_RCVBUF:
            write_value(m, static_cast<int32_t>(so->so_rcv.sb_hiwat));
            break;
        case SO_SNDLOWAT:
            write_value(m, so->so_snd.sb_lowat);
            break;
        case SO_RCVLOWAT:
            write_value(m, so->so_rcv.sb_lowat);
            break;
        case SO_OVERFLOWED:
            write_value(m, so->so_rcv.sb_overflowed);
            break;
        case SO_SNDTIMEO:
        case SO_RCVTIMEO: {
            struct so_timeval tv;
            so_timeo_to_tv((optname == SO_SNDTIMEO ? so->so_snd : so->so_rcv).sb_timeo, &tv);
            write_value(m, tv);
            break;
        }
        default:
            // The new mbuf is not in *mp yet, so nobody else would free it.
            m_free(m);
            return ENOPROTOOPT;
        }
    }
    *mp = m;
    return 0;
}

}  // extern "C"
