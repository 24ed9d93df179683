// storwatch's view of block devices and mounts, served by usbsim: raw-device names that
// block drivers publish, their devctl, partition enumeration and the mount table.
#include "platform/periph/blkio.h"

#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <fcntl.h>
#include <unistd.h>

#include "plat/pathspace.h"
#include "platform/periph/service_call.h"

using namespace periph;

namespace {

// Access, mount and unmount ask this service with a one-off call, while an opened raw device and a
// publishing driver each keep the connection they made.
constexpr const char *kStorage = "/dev/periph/storage";

std::mutex g_mu;
std::set<int> g_raw_fds;  // descriptors that stand for an opened raw device

bool is_raw_fd(int fd) {
    std::lock_guard lk(g_mu);
    return g_raw_fds.count(fd) != 0;
}

int fail(int err) {
    errno = err;
    return -1;
}

// A nonzero result of any kind counts as "not published", an unreachable service included, so the
// caller falls back to the path space.
bool published(const char *path) {
    wire::Writer w;
    w.str(path);
    return service_call(kStorage, wire::StStat, w) == 0;
}

}  // namespace

extern "C" int periph_access(const char *path, int amode) {
    if (!path) return fail(EINVAL);
    if (published(path)) return 0;
    char host[4096];
    if (plat_path_host(path, host, sizeof host) != 0) return -1;
    return access(host, amode);
}

// For a raw device the connection itself becomes the returned descriptor, and later devctls travel
// over it. oflag matters only for the path-space fallback.
extern "C" int periph_open(const char *path, int oflag) {
    if (!path) return fail(EINVAL);
    int fd = wire::connect_seqpacket(wire::service_host_path(kStorage));
    if (fd >= 0) {
        wire::Writer w;
        w.str(path);
        if (call_on(fd, wire::StOpen, w) == 0) {
            std::lock_guard lk(g_mu);
            g_raw_fds.insert(fd);
            return fd;
        }
        close(fd);
    }
    return plat_path_open(path, oflag, 0);
}

extern "C" int periph_close(int fd) {
    {
        // The number is forgotten before the close: once closed, another thread's periph_open may
        // get the same number, and a late erase would remove that new entry.
        std::lock_guard lk(g_mu);
        g_raw_fds.erase(fd);
    }
    return close(fd);
}

extern "C" int periph_devctl(int fd, int dcmd, void *data, size_t nbytes, int *info) {
    // Errors are returned here, not put in errno. A descriptor that came from the path-space
    // fallback ends at this check.
    if (!is_raw_fd(fd)) return ENOTTY;
    wire::Writer w;
    w.u32(uint32_t(dcmd)).u32(uint32_t(nbytes));
    std::vector<uint8_t> out;
    int rc = call_on(fd, wire::StDevctl, w, &out);
    if (rc) return rc;
    wire::Reader r(out);
    auto bytes = r.bytes();
    if (!r.ok()) return EIO;
    // The shorter length wins: a 96-byte reply fills only 64 bytes of a 64-byte buffer, and a
    // short reply leaves the buffer's tail untouched.
    if (data && !bytes.empty() && nbytes) std::memcpy(data, bytes.data(), std::min(bytes.size(), nbytes));
    if (info) *info = 0;
    return 0;
}

extern "C" int periph_mount(const char *special, const char *dir, int flags, const char *type, const void *, int) {
    if (!special || !dir) return fail(EINVAL);
    wire::Writer w;
    w.str(special).str(dir).u32(uint32_t(flags)).str(type ? type : "");
    int rc = service_call(kStorage, wire::StMount, w);
    return rc ? fail(rc) : 0;
}

extern "C" int periph_umount(const char *dir, int flags) {
    if (!dir) return fail(EINVAL);
    wire::Writer w;
    w.str(dir).u32(uint32_t(flags));
    int rc = service_call(kStorage, wire::StUmount, w);
    return rc ? fail(rc) : 0;
}

namespace {
std::mutex g_pub_mu;
int g_pub_fd = -1;  // the driver's connection: its names live as long as it does
}  // namespace

extern "C" int periph_blk_publish(const char *name, const char *image, int cd, int lun, uint32_t media_flags,
                                  uint32_t media_word) {
    // Held across connect and register, so two threads cannot both connect or mix their requests
    // on the shared connection.
    std::lock_guard lk(g_pub_mu);
    // A failed connect leaves the descriptor negative, so the next call tries again.
    if (g_pub_fd < 0) {
        g_pub_fd = wire::connect_seqpacket(wire::service_host_path(kStorage));
        if (g_pub_fd < 0) return errno;
    }
    wire::Writer w;
    w.str(name).str(image ? image : "").u8(cd ? 1 : 0).u32(uint32_t(lun)).u32(media_flags).u32(media_word);
    return call_on(g_pub_fd, wire::StRegister, w);
}
