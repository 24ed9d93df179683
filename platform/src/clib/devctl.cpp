// Device control: devctl in place, ioctls by their encoded argument length, and ioctls whose
// argument holds pointers (the embedded-pointer query first, then the regions behind the
// argument, each pointer field holding its region's offset in the message).
#include <cstring>
#include <sys/ioctl.h>
#include <vector>

#include "core.h"
#include "plat/byteorder.h"

using namespace plat::clib;

namespace {

bool ignores_retval(uint32_t dcmd) { return DCMD_RETVAL_IGNORED(dcmd); }

size_t align8(size_t n) { return (n + 7) & ~size_t(7); }


}  // namespace

extern "C" {

int clib_devctl(int fd, int dcmd, void *data, size_t nbytes, int *ret)
{
    if (!fd_ours(fd))
        return EBADF;
    if (nbytes > size_t(INT32_MAX) || (nbytes && !data))
        return EINVAL;
    uint32_t cmd = uint32_t(dcmd);
    uint8_t hdr[16], rhdr[16] = {};
    iov_t s[2] = {{hdr, wire::devctl(hdr, cmd, int32_t(nbytes))}, {data, (cmd & DEVDIR_TO) ? nbytes : 0}};
    iov_t r[2] = {{rhdr, sizeof rhdr}, {data, (cmd & DEVDIR_FROM) ? nbytes : 0}};
    if (send(fd, s, 2, r, 2) < 0)
        return errno;
    if (ret)
        *ret = ignores_retval(cmd) ? 0 : wire::parse_devctl_ret(rhdr);
    return 0;
}

int clib_ioctl(int fd, unsigned long cmd, void *arg)
{
    if (!fd_ours(fd))
        return ::ioctl(fd, cmd, arg);
    uint32_t c = uint32_t(cmd);
    size_t len = (c & DEVDIR_MASK) ? DEVCTL_LEN(c) : 0;
    int ret = 0;
    int r = clib_devctl(fd, int(c), len ? arg : nullptr, len, &ret);
    return r ? fail(r) : ret;
}

int clib_ioctl_embedded(int fd, uint32_t cmd, void *arg, size_t arglen, const struct clib_embed *ptrs, int nptrs)
{
    if (!fd_ours(fd))
        return fail(EBADF);
    if (!arg || nptrs < 0 || nptrs > 64 || arglen > 0x3fff || (nptrs && !ptrs))
        return fail(EINVAL);
    for (int i = 0; i < nptrs; ++i)
        if (ptrs[i].field + 4 > arglen)
            return fail(EINVAL);

    // 1. Which regions, how long: the argument goes with a token in each pointer field.
    std::vector<uint8_t> q(16 + 16 + 8 * size_t(nptrs) + arglen);
    size_t qh = wire::embed_query(q.data(), q.size(), cmd, uint32_t(arglen), uint32_t(nptrs));
    memcpy(q.data() + qh, arg, arglen);
    for (int i = 0; i < nptrs; ++i)
        put_le32(q.data() + qh, ptrs[i].field, uint32_t(i + 1));
    if (send1(fd, q.data(), q.size(), q.data(), q.size()) < 0)
        return -1;
    std::vector<size_t> len(size_t(nptrs), 0);
    for (int j = 0; j < nptrs; ++j) {
        wire::EmbedPair p = wire::parse_embed_pair(q.data(), uint32_t(j));
        if (p.ptr >= 1 && p.ptr <= uint32_t(nptrs)) {
            size_t i = p.ptr - 1;
            len[i] = p.len < ptrs[i].len ? p.len : ptrs[i].len;
        }
    }

    // 2. The command itself: the argument with offsets in its pointer fields, the regions behind it.
    size_t at = 16 + align8(arglen);
    std::vector<size_t> off(static_cast<size_t>(nptrs), 0);
    for (int i = 0; i < nptrs; ++i) {
        off[size_t(i)] = at;
        at += align8(len[size_t(i)]);
    }
    if (at - 16 > size_t(INT32_MAX))
        return fail(EINVAL);
    std::vector<uint8_t> m(at, 0);
    wire::devctl(m.data(), cmd, int32_t(at - 16));
    memcpy(m.data() + 16, arg, arglen);
    for (int i = 0; i < nptrs; ++i) {
        put_le32(m.data() + 16, ptrs[i].field, len[size_t(i)] ? uint32_t(off[size_t(i)]) : 0);
        if (len[size_t(i)])
            memcpy(m.data() + off[size_t(i)], ptrs[i].addr, len[size_t(i)]);
    }
    if (send1(fd, m.data(), m.size(), m.data(), m.size()) < 0)
        return -1;
    int ret = wire::parse_devctl_ret(m.data());

    // 3. Results back where the caller has them; the pointer fields keep the caller's values.
    if (cmd & DEVDIR_FROM) {
        std::vector<uint8_t> saved(size_t(nptrs) * 4);
        for (int i = 0; i < nptrs; ++i)
            memcpy(&saved[size_t(i) * 4], static_cast<uint8_t *>(arg) + ptrs[i].field, 4);
        memcpy(arg, m.data() + 16, arglen);
        for (int i = 0; i < nptrs; ++i)
            memcpy(static_cast<uint8_t *>(arg) + ptrs[i].field, &saved[size_t(i) * 4], 4);
    }
    for (int i = 0; i < nptrs; ++i)
        if (len[size_t(i)])
            memcpy(ptrs[i].addr, m.data() + off[size_t(i)], len[size_t(i)]);
    return ret;
}

}  // extern "C"
