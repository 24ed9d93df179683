// /dev/crypto in its least form: an open makes a crypto file with an empty session list; no
// session can be made until the crypto framework is built. Weak: its definitions replace these.
#include "sys/cryptofw/cryptodev.h"

#include <cerrno>

#include "plat/iomsg.h"
#include "sys/kern/file.h"
#include "sys/kern/client_conn.h"
#include "sys/kern/lwp.h"
#include "sys/mem/malloc.h"

namespace {

// The sessions a crypto file holds.
struct crypto_sessions {
    void *first;
    uint32_t count;
};

int cryptof_rw(struct file *, off_t *, struct uio *, kauth_cred_t, int) { return EOPNOTSUPP; }
int cryptof_ioctl(struct file *, unsigned long, void *, struct lwp *) { return ENOTTY; }

int cryptof_close(struct file *fp, struct lwp *)
{
    free_bsd(fp->f_data, M_CRYPTO_DATA);
    fp->f_data = nullptr;
    return 0;
}

} // namespace

extern "C" {

__attribute__((weak)) void cryptoattach(int) {}

extern __attribute__((weak)) const struct fileops cryptofops = {
    cryptof_rw, cryptof_rw, cryptof_ioctl, fnullop_fcntl, fnullop_poll, fnullop_stat, cryptof_close,
    fnullop_kqfilter, nullptr,
};

__attribute__((weak)) int cryptodev_open(struct lwp *l, struct file **fpp)
{
    auto *sessions = static_cast<struct crypto_sessions *>(malloc_bsd(sizeof(struct crypto_sessions), M_CRYPTO_DATA, M_ZERO));
    if (sessions == nullptr)
        return ENOMEM;
    struct file *fp = nullptr;
    if (int err = falloc(l, &fp)) {
        free_bsd(sessions, M_CRYPTO_DATA);
        return err;
    }
    if (int err = vyo_bindit(&l->l_ctp, fp)) {
        free_bsd(sessions, M_CRYPTO_DATA);
        fp->f_usecount--;
        ffree(fp);
        return err;
    }
    uint32_t ioflag = static_cast<const io_open_t *>(l->l_ctp.msg)->ioflag;
    fp->f_data = sessions;
    fp->f_flag = static_cast<int>(ioflag & (FREAD | FWRITE));
    fp->f_type = DTYPE_CRYPTO;
    fp->f_ops = &cryptofops;
    fp->f_iflags &= ~FIF_LARVAL;
    fp->f_usecount--;
    *fpp = fp;
    return 0;
}

} // extern "C"
