// Credentials: reference-counted, with the ids of the client that opened the file or socket,
// fixed when the credential was made.
#include <cerrno>
#include <cstring>
#include "plat/kernel.h"
#include "sys/kauth/kauth.h"
#include "sys/kauth/kauth_internal.h"
#include "sys/kern/lwp.h"

namespace {

void set_ids(kauth_cred_t cred, uint32_t ruid, uint32_t euid, uint32_t rgid, uint32_t egid)
{
    cred->cr_uid = ruid;
    cred->cr_euid = euid;
    cred->cr_svuid = euid;
    cred->cr_gid = rgid;
    cred->cr_egid = egid;
    cred->cr_svgid = egid;
    cred->cr_idsvalid = 1;
}

// The server connection of the client whose request the running proc serves, if any. A proc
// that is idle, runs a pulse or runs the stack's own work has none: its last client is never
// taken for the current one.
bool current_client(int *scoid)
{
    struct lwp *l = curlwp;
    if (l == nullptr || l->l_msgtype == 0 || l->l_ctp.rcvid <= 0)
        return false;
    *scoid = l->l_ctp.info.scoid;
    return true;
}

// The ids of a credential whose opener could not be asked read as 999, never as root; the
// reserved credentials are the stack's own.
uint32_t id_of(kauth_cred_t cred, uint32_t kauth_cred::*field)
{
    if (KAUTH_CRED_RESERVED(cred))
        return 0;
    return cred != nullptr && cred->cr_idsvalid ? cred->*field : KAUTH_NOBODY_ID;
}

}  // namespace

extern "C" {

kauth_cred_t kauth_cred_alloc(void)
{
    kauth_cred_t cred = kauth_impl::cred_get();
    if (cred == nullptr)
        return nullptr;
    std::memset(cred, 0, sizeof(*cred));
    cred->cr_refcnt = 1;
    int scoid;
    if (current_client(&scoid))
        kauth_cred_setclient(cred, scoid);
    return cred;
}

int kauth_cred_setclient(kauth_cred_t cred, int scoid)
{
    struct _client_info info;
    int r = ConnectClientInfo_r(scoid, &info, 0);
    if (r < 0) {
        cred->cr_idsvalid = 0;
        return -r;
    }
    set_ids(cred, info.cred.ruid, info.cred.euid, info.cred.rgid, info.cred.egid);
    cred->cr_svuid = info.cred.suid;
    cred->cr_svgid = info.cred.sgid;
    return 0;
}

kauth_cred_t kauth_cred_hold(kauth_cred_t cred)
{
    if (!KAUTH_CRED_RESERVED(cred) && cred != nullptr)
        cred->cr_refcnt++;
    return cred;
}

void kauth_cred_free(kauth_cred_t cred)
{
    if (KAUTH_CRED_RESERVED(cred) || cred == nullptr)
        return;
    if (--cred->cr_refcnt == 0)
        kauth_impl::cred_put(cred);
}

uint32_t kauth_cred_getrefcnt(kauth_cred_t cred)
{
    return KAUTH_CRED_RESERVED(cred) || cred == nullptr ? 0 : cred->cr_refcnt;
}

kauth_cred_t kauth_cred_get(void) { return curlwp != nullptr ? curlwp->l_cred : nullptr; }

uint32_t kauth_cred_geteuid(kauth_cred_t cred) { return id_of(cred, &kauth_cred::cr_euid); }
uint32_t kauth_cred_getegid(kauth_cred_t cred) { return id_of(cred, &kauth_cred::cr_egid); }
uint32_t kauth_cred_getuid(kauth_cred_t cred) { return id_of(cred, &kauth_cred::cr_uid); }
uint32_t kauth_cred_getgid(kauth_cred_t cred) { return id_of(cred, &kauth_cred::cr_gid); }

kauth_cred_t kauth_uucred_to_cred(kauth_cred_t cred, const struct uucred *uuc)
{
    cred->cr_refcnt = 1;
    set_ids(cred, uuc->cr_uid, uuc->cr_uid, uuc->cr_gid, uuc->cr_gid);
    return cred;
}

}  // extern "C"
