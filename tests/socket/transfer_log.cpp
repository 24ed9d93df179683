/*
 * Logs each client transfer and passes it on unchanged: the linker sends calls of the wrapped
 * names to __wrap_ and binds __real_ to the originals.
 */
#include "transfer_log.h"

#include "plat/kernel.h"

namespace socktest {
std::vector<Transfer> client_reads;
std::vector<Transfer> client_writes;
}  // namespace socktest

namespace {
size_t total(const iov_t *iov, int parts)
{
    size_t n = 0;
    for (int i = 0; i < parts; i++)
        n += iov[i].iov_len;
    return n;
}
}  // namespace

extern "C" ssize_t __real_MsgReadv_r(int rcvid, const iov_t *iov, int parts, size_t offset);
extern "C" ssize_t __real_MsgWritev_r(int rcvid, const iov_t *iov, int parts, size_t offset);

extern "C" ssize_t __wrap_MsgReadv_r(int rcvid, const iov_t *iov, int parts, size_t offset)
{
    // Logged before the call, so bytes is what was asked for, even if the transfer fails or falls
    // short: pieces of 2048 and 100 give 2148.
    socktest::client_reads.push_back({parts, offset, total(iov, parts)});
    return __real_MsgReadv_r(rcvid, iov, parts, offset);
}

extern "C" ssize_t __wrap_MsgWritev_r(int rcvid, const iov_t *iov, int parts, size_t offset)
{
    socktest::client_writes.push_back({parts, offset, total(iov, parts)});
    return __real_MsgWritev_r(rcvid, iov, parts, offset);
}
