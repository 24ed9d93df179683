// The preamble and end of a message handler that works on a file: credentials, current file
// and the receive cluster the message lies in.
#include "sys/devctl.h"
#include "sys/file.h"
#include "sys/kauth.h"
#include "sys/lwp.h"
#include "sys/socket/mbuf.h"
#include "sys/stk_ctl.h"

namespace {

kauth_cred_t hold(kauth_cred_t cred)
{
    return cred != nullptr && !KAUTH_CRED_RESERVED(cred) ? kauth_cred_hold(cred) : cred;
}

void drop(kauth_cred_t cred)
{
    if (cred != nullptr && !KAUTH_CRED_RESERVED(cred))
        kauth_cred_free(cred);
}

// The cluster the proc's message was received into becomes the proc's, so that the next
// receive does not reuse it while this request runs or sleeps.
void claim_cluster(struct lwp *l)
{
    struct stk_ctl *sc = &stk_ctl;
    if (l->l_held != nullptr || sc->recv_mbuf == nullptr || sc->recv_avail <= 0)
        return;
    struct mbuf *m = sc->recv_mbuf[sc->recv_start];
    if (m == nullptr || mtod(m, void *) != l->l_ctp.msg)
        return;
    m->m_next = nullptr;
    sc->recv_mbuf[sc->recv_start] = nullptr;
    sc->recv_start++;
    sc->recv_avail--;
    l->l_held = m;
}

}  // namespace

extern "C" {

void tcpip_request_begin(resmgr_context_t *ctp, struct file *fp, int claim)
{
    struct lwp *l = lwp_from_ctp(ctp);
    l->l_cred = hold(fp->f_cred);
    l->l_cred2 = hold(fp->f_cred);
    l->l_fp = fp;
    if (claim)
        claim_cluster(l);
}

void tcpip_request_end(resmgr_context_t *ctp)
{
    struct lwp *l = lwp_from_ctp(ctp);
    drop(l->l_cred);
    drop(l->l_cred2);
    l->l_cred = nullptr;
    l->l_cred2 = nullptr;
}

}  // extern "C"
