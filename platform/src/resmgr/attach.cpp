// Attaches: paths served by a dispatch handle, and the path-less attach that takes mount
// requests. Attach ids are ours, never reused; a connection finds its attach through the
// cookie its link carries, so a detached path is never mistaken for a later attach.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <unistd.h>

#include "plat/iofunc.h"
#include "plat/kernel.h"
#include "registry.h"

namespace plat::rm {
namespace {

// Made with calloc and released with free, so its members must need no constructor or destructor.
// It owns path, a copy of the caller's string; the function tables and the handle in view remain
// the caller's and must outlive the attach.
struct Attach {
    AttachView view;
    char *path;          // as attached ("" for none)
    int link;            // the layer's link, 0 when nothing listens
};

// Guards g_attaches and g_next_id. It is not recursive, so no function that takes it may be called
// while it is held.
std::mutex g_mutex;
std::map<int, Attach *> g_attaches;
// Starts at 1, which leaves 0 free to mean no attach in detach_all_of.
int g_next_id = 1;

// Callers get a copy, since the Attach itself may be freed by resmgr_detach as soon as the lock is
// dropped.
void view_of(const Attach *a, AttachView *out) { *out = a->view; }

// Permission bits of the node: who may connect at all. A class that the record grants read or
// write gets both on the node (connecting needs write); the open function decides the rest.
unsigned node_mode(const void *handle)
{
    if (!handle)
        return 0666;
    // A handle that is not null is read as an iofunc_attr_t, so it must begin with one. For mode
    // 0640 the owner's 6 and the group's 4 both give 06 and the others' 0 gives nothing: the node
    // gets 0660.
    uint32_t mode = static_cast<const iofunc_attr_t *>(handle)->mode;
    unsigned out = 0;
    for (unsigned shift : {6u, 3u, 0u})
        if ((mode >> shift) & 06)
            out |= 06u << shift;
    return out;
}

// A null path is valid and means a path-less attach. An empty string, the bare root and a relative
// path are refused.
bool valid_path(const char *path)
{
    if (!path)
        return true;
    size_t n = strnlen(path, _IO_CONNECT_PATH_MAX);
    return n > 1 && n < _IO_CONNECT_PATH_MAX && path[0] == '/';
}

}  // namespace

// Compares two paths with repeated slashes taken as one and a trailing slash ignored:
// "/dev//ser1/" equals "/dev/ser1".
bool same_path(const char *a, const char *b)
{
    for (;;) {
        while (*a == '/' && a[1] == '/')
            ++a;
        while (*b == '/' && b[1] == '/')
            ++b;
        // A last lone slash counts as the end, so the paths match only if both end here together.
        bool ea = !*a || (*a == '/' && !a[1]), eb = !*b || (*b == '/' && !b[1]);
        if (ea || eb)
            return ea && eb;
        if (*a != *b)
            return false;
        ++a;
        ++b;
    }
}

// Tells whether path is dir or lies below it, by whole components. For dir "/dev/ser",
// "/dev/ser/1" gives rest "1" and "/dev/ser" gives an empty rest, but "/dev/serial" fails. rest
// points into path and lives no longer than it.
bool path_below(const char *dir, const char *path, const char **rest)
{
    for (;;) {
        while (*dir == '/')
            ++dir;
        while (*path == '/')
            ++path;
        if (!*dir) {
            *rest = path;
            return true;
        }
        // One component of dir against one of path.
        while (*dir && *dir != '/') {
            if (*dir != *path)
                return false;
            ++dir;
            ++path;
        }
        if (*path && *path != '/')
            return false;
    }
}

bool attach_by_id(int id, AttachView *out)
{
    std::lock_guard<std::mutex> g(g_mutex);
    auto it = g_attaches.find(id);
    if (it == g_attaches.end())
        return false;
    view_of(it->second, out);
    return true;
}

// A positive link settles the matter by the id in its cookie, and path is not used; an id detached
// since then finds nothing. Link 0 is a connection within the process, which is looked up by path.
// A null dpp accepts the attach of any dispatch.
bool attach_of_connection(dispatch_t *dpp, int scoid, const char *path, AttachView *out)
{
    void *cookie = nullptr;
    int link = plat_scoid_link_r(scoid, &cookie);
    if (link > 0)
        return attach_by_id(int(reinterpret_cast<intptr_t>(cookie)), out) && (!dpp || out->dpp == dpp);
    if (link < 0)
        return false;
    // In-process: the attach of this dispatch with that path, else its path-less mount attach.
    std::lock_guard<std::mutex> g(g_mutex);
    const Attach *pathless = nullptr;
    // The map runs in ascending id, so among several matches the oldest attach wins.
    for (auto &[id, a] : g_attaches) {
        if (dpp && a->view.dpp != dpp)
            continue;
        const char *rest = nullptr;
        bool dir = (a->view.flags & _RESMGR_FLAG_DIR) && path && path_below(a->path, path, &rest);
        // The test of a->path[0] is needed because path_below takes an empty path as lying above
        // everything.
        if (path && a->path[0] && (same_path(a->path, path) || dir)) {
            view_of(a, out);
            return true;
        }
        if (!a->path[0] && (a->view.flags & _RESMGR_FLAG_MOUNT) && !pathless)
            pathless = a;
    }
    if (!pathless)
        return false;
    view_of(pathless, out);
    return true;
}

void detach_all_of(dispatch_t *dpp)
{
    // Each pass finds one id under the lock and detaches it after the lock is dropped, as
    // resmgr_detach takes the same lock. A failed detach ends the loop, which would otherwise find
    // the same id again.
    for (;;) {
        int id = 0;
        {
            std::lock_guard<std::mutex> g(g_mutex);
            for (auto &[i, a] : g_attaches)
                if (a->view.dpp == dpp) {
                    id = i;
                    break;
                }
        }
        if (!id || resmgr_detach(dpp, id, 0) != 0)
            return;
    }
}

}  // namespace plat::rm

using namespace plat::rm;

extern "C" {

int resmgr_attach(dispatch_t *dpp, resmgr_attr_t *attr, const char *path, int file_type, unsigned flags,
                  const resmgr_connect_funcs_t *connect_funcs, const resmgr_io_funcs_t *io_funcs, void *handle)
{
    if (!dpp || !valid_path(path)) {
        errno = (path && strnlen(path, _IO_CONNECT_PATH_MAX) >= _IO_CONNECT_PATH_MAX) ? ENAMETOOLONG : EINVAL;
        return -1;
    }
    if (attr) {
        // The dispatch's limits only grow, so an attach with small needs does not shrink what an
        // earlier one asked for.
        if (attr->nparts_max > dpp->nparts_max)
            dpp->nparts_max = attr->nparts_max;
        if (attr->msg_max_size > dpp->msg_max_size)
            dpp->msg_max_size = attr->msg_max_size;
    }
    auto *a = static_cast<Attach *>(calloc(1, sizeof(Attach)));
    char *copy = strdup(path ? path : "");
    if (!a || !copy) {
        // Either allocation may have failed; free accepts the null one.
        free(a);
        free(copy);
        errno = ENOMEM;
        return -1;
    }
    a->path = copy;
    a->view.dpp = dpp;
    a->view.file_type = file_type;
    a->view.flags = flags;
    a->view.cfuncs = connect_funcs;
    a->view.iofuncs = io_funcs;
    a->view.handle = handle;
    a->view.other_func = attr ? attr->other_func : nullptr;
    a->view.has_path = path != nullptr;
    {
        std::lock_guard<std::mutex> g(g_mutex);
        a->view.id = g_next_id++;
    }

    // Where clients reach it: the path, the mount directory, or nowhere (sizes only).
    char where[128];
    const char *listen_at = path;
    unsigned mode = node_mode(handle);
    // The name joins process id and attach id, so 4242 and 7 give a node "4242.7" in the mount
    // directory, distinct for each such attach.
    if (!path && (flags & _RESMGR_FLAG_MOUNT)) {
        snprintf(where, sizeof where, "%s/%d.%d", RESMGR_MOUNT_DIR, int(getpid()), a->view.id);
        listen_at = where;
        mode = 0666;
    }
    if (listen_at) {
        int link = plat_channel_listen_r(dpp->chid, listen_at, mode,
                                         reinterpret_cast<void *>(static_cast<intptr_t>(a->view.id)));
        if (link < 0) {
            free(a->path);
            free(a);
            errno = -link;
            return -1;
        }
        a->link = link;
    }
    std::lock_guard<std::mutex> g(g_mutex);
    g_attaches[a->view.id] = a;
    return a->view.id;
}

// The entry leaves the map under the lock, so of two detaches of one id only one gets the pointer
// to free. An id that belongs to another dispatch is refused as if unknown.
int resmgr_detach(dispatch_t *dpp, int id, unsigned)
{
    Attach *a = nullptr;
    {
        std::lock_guard<std::mutex> g(g_mutex);
        auto it = g_attaches.find(id);
        if (it != g_attaches.end() && it->second->view.dpp == dpp) {
            a = it->second;
            g_attaches.erase(it);
        }
    }
    if (!a) {
        errno = EINVAL;
        return -1;
    }
    if (a->link > 0)
        plat_channel_unlisten_r(a->link);
    free(a->path);
    free(a);
    return 0;
}

// Returns the size the whole path needs, with its terminator, even when the buffer is smaller. For
// "/dev/x" and maxbuf 4 it stores "/de" and returns 7; maxbuf 0 only asks for the size and allows
// a null path.
int resmgr_pathname(int id, unsigned, char *path, int maxbuf)
{
    std::lock_guard<std::mutex> g(g_mutex);
    auto it = g_attaches.find(id);
    if (it == g_attaches.end() || maxbuf < 0 || (maxbuf > 0 && !path)) {
        errno = EINVAL;
        return -1;
    }
    const char *p = it->second->path;
    size_t need = strlen(p) + 1;
    if (maxbuf > 0) {
        size_t n = need <= size_t(maxbuf) ? need - 1 : size_t(maxbuf) - 1;
        memcpy(path, p, n);
        path[n] = '\0';
    }
    return int(need);
}

}  // extern "C"
