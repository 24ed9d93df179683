// kern.file2: the open files as records for listing tools.
#include <cerrno>
#include <climits>
#include <cstring>
#include "sys/kern/file.h"
#include "sys/kauth/kauth.h"
#include "sys/kern/lwp.h"
#include "sys/sysctl/sysctl.h"
#include "plat/byteorder.h"
#include "sys/sysctl/sysctl_addr.h"
#include "sys/sysctl/sysctl_file2.h"
#include "sys/sysctl/sysctl_internal.h"
#include "sys/sysctl/sysctl_kern.h"

namespace {

// Answers kern.file2 by walking the open files and copying out one record for each.
// sysctl_kern_file2 checks the name, takes a walk function from sysctl_file2_source and runs it
// with list_one, and the two share a listing that holds the output position, the space left and
// the bytes needed. file2_info_of describes a struct file, and file2_record lays such a
// description out as bytes. Addresses in a record go through sysctl_shown_addr.
uint64_t addr(const void *p) { return sysctl_shown_addr(p); }

struct listing {
    struct lwp *l;
    char *dp;          // where the next record goes (a client address with a proc)
    uint64_t room;     // what is left of the offered space
    uint64_t needed;   // bytes the whole listing takes
    int elem_size;
    // Files still to be listed; INT_MAX means no limit and is never counted down.
    int elem_count;
};

int list_one(void *ctx, const struct file2_info *fi)
{
    auto *ls = static_cast<listing *>(ctx);
    // Returning 0 lets the walk run on without effect; any other value would end it and become the
    // result of the request.
    if (ls->elem_count <= 0)
        return 0;
    // Files the requester may not see are left out (the stack's own requests see all).
    if (ls->l != nullptr && kauth_authorize_generic(ls->l->l_cred, KAUTH_GENERIC_CANSEE, fi->cred) != 0)
        return 0;
    auto size = static_cast<uint64_t>(ls->elem_size);
    // The space shrinks only when a record is copied and all have one size, so after the first
    // that does not fit none is copied, and only needed goes on growing.
    if (ls->dp != nullptr && ls->room >= size) {
        unsigned char rec[KERN_FILE2_RECORD];
        file2_record(fi, rec);
        // With a size of 200, 128 bytes are written and the next record starts 200 further on, the
        // 72 between left untouched. With a size of 64 the client gets the first 64 bytes.
        size_t n = size < KERN_FILE2_RECORD ? static_cast<size_t>(size) : KERN_FILE2_RECORD;
        int error = sysctl_copyout(ls->l, rec, ls->dp, n);
        if (error != 0)
            return error;
        ls->dp = static_cast<char *>(sysctl_impl::client_addr(ls->dp, size));
        ls->room -= size;
    }
    ls->needed += size;
    if (ls->elem_count != INT_MAX)
        ls->elem_count--;
    return 0;
}

}  // namespace

extern "C" {

const struct sysctl_file2_source *sysctl_file2_source;

void file2_info_of(const struct file *fp, struct file2_info *fi)
{
    std::memset(fi, 0, sizeof(*fi));
    fi->fp = fp;
    fi->flag = static_cast<uint32_t>(fp->f_flag);
    fi->iflags = static_cast<uint32_t>(fp->f_iflags);
    fi->kind = static_cast<uint32_t>(fp->f_type);
    fi->count = fp->f_count;
    fi->usecount = static_cast<uint32_t>(fp->f_usecount);
    fi->cred = fp->f_cred;
    fi->ops = fp->f_ops;
    fi->offset = fp->f_offset;
    fi->data = fp->f_data;
}

void file2_record(const struct file2_info *fi, unsigned char rec[KERN_FILE2_RECORD])
{
    // The fields below leave gaps, and the connection words are often not set; clearing first
    // makes those bytes 0 instead of old stack contents.
    std::memset(rec, 0, KERN_FILE2_RECORD);
    put_le64(rec, 0, addr(fi->fp));
    put_le32(rec, 8, fi->flag);
    put_le32(rec, 12, fi->iflags);
    put_le32(rec, 16, fi->kind);
    put_le32(rec, 20, fi->count);
    put_le32(rec, 28, fi->usecount);
    put_le64(rec, 32, addr(fi->cred));
    put_le32(rec, 40, kauth_cred_geteuid(fi->cred));
    put_le32(rec, 44, kauth_cred_getegid(fi->cred));
    put_le64(rec, 48, addr(fi->ops));
    put_le64(rec, 56, static_cast<uint64_t>(fi->offset));
    put_le64(rec, 64, addr(fi->data));
    if (fi->by_connection) {
        put_le32(rec, 104, fi->conn_word1);
        put_le32(rec, 108, fi->coid);
        put_le32(rec, 116, fi->client_euid);
        put_le32(rec, 120, fi->conn_word2);
    }
}

int sysctl_kern_file2(SYSCTLFN_ARGS)
{
    // A query for the nodes below comes with one number, a listing with four, so this must come
    // before the length check.
    if (namelen == 1 && name[0] == CTL_QUERY)
        return sysctl_query(SYSCTLFN_CALL(rnode));
    if (namelen != 4)
        return EINVAL;
    int op = name[0], arg = name[1];
    listing ls = {l, nullptr, 0, 0, name[2], name[3]};
    if (ls.elem_size <= 0 || ls.elem_count < 0)
        return EINVAL;
    // Without a buffer dp stays null and list_one only adds up the size.
    if (oldp != nullptr) {
        ls.dp = static_cast<char *>(oldp);
        ls.room = oldlenp != nullptr ? *oldlenp : 0;
    }
    int (*walk)(file2_visit_fn, void *) = nullptr;
    switch (op) {
    case KERN_FILE_BYFILE:
        if (arg != 0)
            return EINVAL;
        if (sysctl_file2_source != nullptr)
            walk = sysctl_file2_source->all_files;
        break;
    case KERN_FILE_BYPID:
        if (arg < -1)
            return EINVAL;
        if (sysctl_file2_source != nullptr)
            walk = sysctl_file2_source->bound_files;
        break;
    default:
        return EINVAL;
    }
    // Without the file layer there is no list to give, and no listing is better than a
    // listing that claims there are no files.
    if (walk == nullptr)
        return EOPNOTSUPP;
    sysctl_addr_scope shown;
    int error = walk(list_one, &ls);
    if (error != 0)
        return error;
    // Leaves room for files opened before the client asks again: 3 files at 128 bytes give 384,
    // plus 10 times 128, so 1664 is reported.
    if (oldp == nullptr)
        ls.needed += KERN_FILE2_SLACK * static_cast<uint64_t>(ls.elem_size);
    // This can be more than was offered; the request still succeeds with the records that fitted.
    if (oldlenp != nullptr)
        *oldlenp = static_cast<size_t>(ls.needed);
    return 0;
}

}  // extern "C"
