// The preamble and end of a message handler that works on a file: credentials, current file
// and the receive cluster the message lies in.
#include "sys/frontend/devctl.h"
#include "sys/kern/file.h"
#include "sys/frontend/frontend.h"
#include "sys/kauth/kauth.h"
#include "sys/kern/lwp.h"
#include "sys/socket/so_dgring.h"
#include "sys/socket/so_ring.h"
#include "sys/socket/so_rxring.h"
#include "sys/socket/socket.h"

namespace {

struct socket *ring_socket(const struct file *fp)
{
    if (fp == nullptr || fp->f_type != DTYPE_SOCKET)
        return nullptr;
    auto *so = static_cast<struct socket *>(fp->f_data);
    return so != nullptr && (so->so_ring != nullptr || so->so_rxring != nullptr || so->so_dgring != nullptr) ? so
                                                                                                              : nullptr;
}

kauth_cred_t hold(kauth_cred_t cred)
{
    return cred != nullptr && !KAUTH_CRED_RESERVED(cred) ? kauth_cred_hold(cred) : cred;
}

void drop(kauth_cred_t cred)
{
    if (cred != nullptr && !KAUTH_CRED_RESERVED(cred))
        kauth_cred_free(cred);
}

}  // namespace

extern "C" {

void tcpip_request_begin(resmgr_context_t *ctp, struct file *fp, int claim)
{
    struct lwp *l = lwp_from_ctp(ctp);
    l->l_cred = hold(fp->f_cred);
    l->l_cred2 = hold(fp->f_cred);
    l->l_fp = fp;
    // The request uses the file until its end: a close meanwhile (its client went) leaves it
    // to this request to free it.
    fp->f_usecount++;
    if (claim)
        (void)request_claim_cluster(l);
    // What the client wrote into its send ring comes before whatever this request does.
    // What the client took from its receive ring is no longer in the socket.
    if (struct socket *so = ring_socket(fp)) {
        so_ring_take(so);
        so_rxring_sync(so, 0);
        so_dgring_begin(so);
    }
}

void tcpip_request_end(resmgr_context_t *ctp)
{
    struct lwp *l = lwp_from_ctp(ctp);
    drop(l->l_cred);
    drop(l->l_cred2);
    l->l_cred = nullptr;
    l->l_cred2 = nullptr;
    if (struct file *fp = l->l_fp) {
        // The request may have filled the send buffer or ended the socket's sending.
        // and have taken bytes from the receive buffer or moved its low-water mark.
        if (struct socket *so = ring_socket(fp)) {
            so_ring_space(so);
            so_rxring_sync(so, 1);
            so_dgring_update(so);
        }
        (void)file_unuse(fp, l);
    }
}

}  // extern "C"
