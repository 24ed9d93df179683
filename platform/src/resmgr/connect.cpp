// Connect messages (open, unlink, mount ...): the first message of a client connection. The
// whole message is checked (path and extra block within what the client sent, the path one
// NUL-terminated string of bounded length, a mount request's three texts) before the attach's
// connect function sees it.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "plat/resmgr.h"
#include "registry.h"

namespace plat::rm {
namespace {

// A NUL-terminated text of exactly len bytes (with its zero), without a zero inside.
bool is_text(const char *s, size_t len) { return len >= 1 && s[len - 1] == '\0' && strlen(s) == len - 1; }

bool parse_mount(const unsigned char *extra, size_t len, io_mount_extra_t *out)
{
    struct _io_connect_mount m;
    if (len < sizeof m)
        return false;
    memcpy(&m, extra, sizeof m);
    size_t texts = size_t(m.type_len) + m.special_len + m.options_len;
    if (sizeof m + texts > len || m.type_len > _IO_MOUNT_TEXT_MAX || m.special_len > _IO_MOUNT_TEXT_MAX ||
        m.options_len > _IO_MOUNT_TEXT_MAX)
        return false;
    const char *type = reinterpret_cast<const char *>(extra) + sizeof m;
    const char *special = type + m.type_len;
    const char *options = special + m.special_len;
    if (!is_text(type, m.type_len) || !is_text(special, m.special_len) || !is_text(options, m.options_len))
        return false;
    *out = io_mount_extra_t{m.flags, type, special, options};
    return true;
}

// A path's attach serves that path alone (a directory's, the names below it too): a connect
// naming another path (the client's mistake, or a lie) finds nothing there. *rest: for a
// directory, what follows its path.
bool path_matches(const AttachView &a, const char *path, const char **rest)
{
    *rest = nullptr;
    if (!a.has_path)
        return true;
    char attached[_IO_CONNECT_PATH_MAX];
    if (resmgr_pathname(a.id, 0, attached, sizeof attached) <= 0)
        return false;
    if (a.flags & _RESMGR_FLAG_DIR)
        return path_below(attached, path, rest);
    return same_path(attached, path);
}

// A directory's open function sees the path below it, in place of the whole path.
void path_to_rest(struct _io_connect *msg, char *path, const char *rest)
{
    size_t n = strlen(rest);
    while (n > 0 && rest[n - 1] == '/')
        --n;
    memmove(path, rest, n);
    path[n] = '\0';
    msg->path_len = uint16_t(n + 1);
}

int bad(resmgr_context_t *ctp)
{
    count(kBadMessages);
    reply_result(ctp, EBADMSG);
    return 0;
}

// The connect function for the subtype, called; ENOSYS when the table has none.
int call_connect(const AttachView &a, resmgr_context_t *ctp, struct _io_connect *msg, void *extra,
                 io_mount_extra_t *mount)
{
    const resmgr_connect_funcs_t *f = a.cfuncs;
    auto has = [f](unsigned slot) { return f && slot < f->nfuncs; };
    int r = ENOSYS;
    switch (msg->subtype) {
    case _IO_CONNECT_OPEN:
        if (has(0) && f->open)
            r = f->open(ctp, msg, a.handle, extra);
        break;
    case _IO_CONNECT_UNLINK:
        if (has(1) && f->unlink)
            r = f->unlink(ctp, msg, a.handle, nullptr);
        break;
    case _IO_CONNECT_RENAME:
        if (has(2) && f->rename)
            r = f->rename(ctp, msg, a.handle, extra);
        break;
    case _IO_CONNECT_MKNOD:
        if (has(3) && f->mknod)
            r = f->mknod(ctp, msg, a.handle, nullptr);
        break;
    case _IO_CONNECT_READLINK:
        if (has(4) && f->readlink)
            r = f->readlink(ctp, msg, a.handle, nullptr);
        break;
    case _IO_CONNECT_LINK:
        if (has(5) && f->link)
            r = f->link(ctp, msg, a.handle, extra);
        break;
    case _IO_CONNECT_MOUNT:
        if (has(7) && f->mount)
            r = f->mount(ctp, msg, a.handle, mount);
        break;
    default:
        count(kUnknownTypes);
        break;
    }
    return r == _RESMGR_DEFAULT ? ENOSYS : r;
}

}  // namespace

int serve_connect(resmgr_context_t *ctp)
{
    count(kConnects);
    size_t have = received(ctp);
    size_t sent = ctp->info.srcmsglen ? ctp->info.srcmsglen : have;
    struct _io_connect hdr;
    if (have < sizeof hdr)
        return bad(ctp);
    memcpy(&hdr, ctp->msg, sizeof hdr);
    if (hdr.path_len > _IO_CONNECT_PATH_MAX) {
        reply_result(ctp, ENAMETOOLONG);
        return 0;
    }
    size_t need = _IO_CONNECT_EXTRA_OFF(hdr.path_len) + hdr.extra_len;
    if (hdr.path_len < 1 || hdr.extra_len > _IO_CONNECT_EXTRA_MAX || need > sent)
        return bad(ctp);

    // The rest of a message longer than what was received is read from the client.
    unsigned char *buf = static_cast<unsigned char *>(ctp->msg);
    unsigned char *copy = nullptr;
    if (need > have) {
        copy = static_cast<unsigned char *>(malloc(need));
        if (!copy) {
            reply_result(ctp, ENOMEM);
            return 0;
        }
        memcpy(copy, ctp->msg, have);
        ssize_t n = MsgRead_r(ctp->rcvid, copy + have, need - have, have);
        if (n != ssize_t(need - have)) {
            free(copy);
            return bad(ctp);
        }
        buf = copy;
    }
    auto *msg = reinterpret_cast<struct _io_connect *>(buf);
    const char *path = reinterpret_cast<const char *>(buf) + sizeof hdr;
    void *extra = hdr.extra_len ? buf + _IO_CONNECT_EXTRA_OFF(hdr.path_len) : nullptr;

    int r;
    AttachView a;
    const char *rest = nullptr;
    io_mount_extra_t mount{};
    if (!is_text(path, hdr.path_len)) {
        free(copy);
        return bad(ctp);
    } else if (hdr.subtype == _IO_CONNECT_MOUNT &&
               (hdr.extra_type != _IO_CONNECT_EXTRA_MOUNT || !extra ||
                !parse_mount(static_cast<unsigned char *>(extra), hdr.extra_len, &mount))) {
        free(copy);
        return bad(ctp);
    } else if (!attach_of_connection(ctp->dpp, ctp->info.scoid, path, &a) || !path_matches(a, path, &rest)) {
        r = ENOENT;
    } else if (binding_exists(ctp->info.scoid, ctp->info.coid)) {
        r = EBUSY;   // a connection is opened once
    } else if ((a.flags & _RESMGR_FLAG_FTYPEONLY) && int(hdr.file_type) != a.file_type) {
        r = ENOSYS;
    } else if (hdr.subtype == _IO_CONNECT_MOUNT && !(a.flags & _RESMGR_FLAG_MOUNT)) {
        r = ENOSYS;
    } else if (hdr.subtype == _IO_CONNECT_OPEN && extra && !(a.flags & _RESMGR_FLAG_EXTRA)) {
        r = ENOSYS;
    } else {
        ctp->id = a.id;
        if (rest != nullptr)
            path_to_rest(msg, const_cast<char *>(path), rest);
        r = call_connect(a, ctp, msg, extra, &mount);
    }
    reply_result(ctp, r);
    free(copy);
    return 0;
}

}  // namespace plat::rm
