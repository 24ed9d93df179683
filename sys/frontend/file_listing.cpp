// kern.file2's lists of open files: the list of file records, and the framework's table of
// bindings for the files bound to client connections.
#include "sys/frontend/file_listing.h"

#include <cstdint>

#include "plat/kernel.h"
#include "plat/resmgr.h"
#include "sys/frontend/frontend.h"
#include "sys/kern/file.h"
#include "sys/sysctl/sysctl_file2.h"

namespace {

int walk_all_files(file2_visit_fn visit, void *ctx)
{
    for (struct file *fp = filehead; fp != nullptr; fp = fp->f_next) {
        struct file2_info fi;
        file2_info_of(fp, &fi);
        if (int error = visit(ctx, &fi))
            return error;
    }
    return 0;
}

struct BoundWalk {
    file2_visit_fn visit;
    void *ctx;
};

// The client's effective user id behind a server connection, or -1.
uint32_t client_euid(int32_t scoid)
{
    struct _client_info ci;
    if (ConnectClientInfo_r(scoid | SIDE_CHANNEL, &ci, 0) < 0 && ConnectClientInfo_r(scoid, &ci, 0) < 0)
        return UINT32_MAX;
    return static_cast<uint32_t>(ci.cred.euid);
}

// One binding of the framework's table: a file of ours bound to a client connection.
int visit_binding(void *arg, const struct _resmgr_io_entry *e)
{
    auto *w = static_cast<BoundWalk *>(arg);
    if (e->io_funcs != &nw_io_funcs || e->ocb == nullptr)
        return 0;
    auto *fp = static_cast<struct file *>(e->ocb);
    // Files still being set up, or marked 1 in their internal flags, are not listed.
    if (fp->f_iflags & (FIF_LARVAL | 1))
        return 0;
    struct file2_info fi;
    file2_info_of(fp, &fi);
    fi.by_connection = 1;
    fi.conn_word1 = e->word1;
    fi.coid = static_cast<uint32_t>(e->coid);
    fi.client_euid = client_euid(e->scoid);
    fi.conn_word2 = e->word2;
    return w->visit(w->ctx, &fi);
}

int walk_bound_files(file2_visit_fn visit, void *ctx)
{
    BoundWalk w = {visit, ctx};
    return _resmgr_io_table_walk(visit_binding, &w);
}

const struct sysctl_file2_source file_source = {walk_all_files, walk_bound_files};

}  // namespace

extern "C" void file_init(void)
{
    sysctl_file2_source = &file_source;
}
