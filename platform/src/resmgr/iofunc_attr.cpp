// Attribute records: initialisation, time marks, stat, and the access check against the
// client's credentials (which come from the kernel, never from the message).
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <unistd.h>

#include "plat/iofunc.h"

namespace {

// Numbering starts at 1, and the atomic add gives threads initialising records at the same time
// different inode numbers.
std::atomic<uint64_t> g_next_inode{1};

uint32_t now() { return uint32_t(time(nullptr)); }

// Membership means the effective group or one of the supplementary groups.
bool in_group(const struct _client_info &info, uint32_t gid)
{
    if (info.cred.egid == gid)
        return true;
    // The reported count is cut to the maximum that iofunc_client_info asks for, so a larger count
    // cannot drive the loop beyond it.
    uint32_t n = info.cred.ngroups < CLIENT_INFO_NGROUPS_MAX ? info.cred.ngroups : CLIENT_INFO_NGROUPS_MAX;
    for (uint32_t i = 0; i < n; ++i)
        if (info.cred.grouplist[i] == gid)
            return true;
    return false;
}

}  // namespace

extern "C" {

void iofunc_attr_init(iofunc_attr_t *attr, uint32_t mode, const iofunc_attr_t *dattr, const struct _client_info *info)
{
    if (!attr)
        return;
    // This wipes the mutex too, so the record must not be in use; the lock is set up only after
    // the wipe.
    memset(attr, 0, sizeof *attr);
    pthread_mutex_init(&attr->lock, nullptr);
    attr->mode = mode;
    // The owner comes from the client if given, else from dattr, else from the server process
    // itself. Only the ids are taken from dattr.
    if (info) {
        attr->uid = info->cred.euid;
        attr->gid = info->cred.egid;
    } else if (dattr) {
        attr->uid = dattr->uid;
        attr->gid = dattr->gid;
    } else {
        attr->uid = geteuid();
        attr->gid = getegid();
    }
    attr->mtime = attr->atime = attr->ctime = now();
    attr->nlink = 1;
    attr->inode = g_next_inode.fetch_add(1);
}

int iofunc_attr_lock(iofunc_attr_t *attr) { return attr ? pthread_mutex_lock(&attr->lock) : EINVAL; }
int iofunc_attr_unlock(iofunc_attr_t *attr) { return attr ? pthread_mutex_unlock(&attr->lock) : EINVAL; }

// Handlers only set flags when something changes; this turns pending flags into times and clears
// them, so a second call moves nothing. One clock reading keeps marks set together equal.
int iofunc_time_update(iofunc_attr_t *attr)
{
    if (!attr)
        return EINVAL;
    uint32_t t = now();
    if (attr->flags & IOFUNC_ATTR_MTIME)
        attr->mtime = t;
    if (attr->flags & IOFUNC_ATTR_ATIME)
        attr->atime = t;
    if (attr->flags & IOFUNC_ATTR_CTIME)
        attr->ctime = t;
    attr->flags &= ~IOFUNC_ATTR_TIMES;
    return 0;
}

int iofunc_stat(resmgr_context_t *, const iofunc_attr_t *attr, struct plat_stat *st)
{
    if (!attr || !st)
        return EINVAL;
    memset(st, 0, sizeof *st);
    // The fallback also keeps the divisor below from being zero.
    uint32_t bs = attr->mount && attr->mount->blocksize ? attr->mount->blocksize : 512;
    st->ino = attr->inode;
    st->size = attr->nbytes;
    st->dev = attr->mount ? attr->mount->dev : uint32_t(getpid());
    st->rdev = attr->rdev;
    st->uid = attr->uid;
    st->gid = attr->gid;
    st->mtime = attr->mtime;
    st->atime = attr->atime;
    st->ctime = attr->ctime;
    st->mode = attr->mode;
    st->nlink = attr->nlink;
    st->blocksize = bs;
    uint64_t size = attr->nbytes > 0 ? uint64_t(attr->nbytes) : 0;
    // Both counts round up: 1000 bytes with a block size of 4096 give nblocks 1, while blocks, in
    // 512-byte units, is 2.
    st->nblocks = uint32_t((size + bs - 1) / bs);
    st->blksize = bs;
    st->blocks = (size + 511) / 512;
    return 0;
}

int iofunc_client_info(resmgr_context_t *ctp, int, struct _client_info *info)
{
    if (!ctp || !info)
        return EINVAL;
    // The _r call returns a negative error number, which is turned positive for the handlers.
    int r = ConnectClientInfo_r(ctp->info.scoid, info, CLIENT_INFO_NGROUPS_MAX);
    return r < 0 ? -r : 0;
}

int iofunc_check_access(resmgr_context_t *ctp, const iofunc_attr_t *attr, uint32_t check,
                        const struct _client_info *info)
{
    if (!attr)
        return EINVAL;
    struct _client_info local;
    if (!info) {
        if (int r = iofunc_client_info(ctp, 0, &local))
            return r;
        info = &local;
    }
    uint32_t uid = info->cred.euid;
    // This bit asks for ownership rather than permission bits, and any other bits in check are
    // then ignored.
    if (check & S_ISUID_ACC)
        return uid == 0 || uid == attr->uid ? 0 : EPERM;
    if (uid == 0)
        return 0;
    uint32_t perm;
    // Exactly one class applies, with no fall-through: under mode 0077 the owner is refused
    // although others are allowed.
    if (uid == attr->uid)
        perm = (attr->mode >> 6) & 7;
    else if (in_group(*info, attr->gid))
        perm = (attr->mode >> 3) & 7;
    else
        perm = attr->mode & 7;
    // The wanted bits sit in the owner position. With mode 0640, a group member asking for 0200
    // has perm 4 and want 2, so the result is EACCES.
    uint32_t want = (check >> 6) & 7;
    return (perm & want) == want ? 0 : EACCES;
}

}  // extern "C"
