// Credentials of local sockets: the credentials message a receiver asked for, built from what
// the kernel says about the sending client (never from anything the client wrote), and the
// options of level 0.
#include <cerrno>
#include <cstring>

#include "plat/kernel.h"
#include "plat/uds.h"
#include "sys/socket/domain.h"
#include "sys/mem/mbuf.h"
#include "sys/socket/socket.h"
#include "sys/kern/lwp.h"
#include "sys/local/uipc_internal.h"

using namespace uipc;

namespace {

// Serves level 0 options and builds the credentials control message for local sockets. Option
// requests enter at uipc_ctloutput, which hands a get to get_option, where the answer goes into a
// fresh mbuf, and any other operation to set_option, which changes bits in unp_flags. The
// credentials path is separate: it asks the kernel about a connection id and appends the result to
// a control chain.
struct mbuf *int_option(int32_t v)
{
    struct mbuf *m = m_get(M_WAIT, MT_SOOPTS);
    if (m == nullptr)
        return nullptr;
    std::memcpy(mtod(m, void *), &v, sizeof v);
    m->m_len = sizeof v;
    return m;
}

int get_option(struct unpcb *unp, int optname, struct mbuf **mp)
{
    // The caller's mbuf goes first, so on an error return *mp is null and there is nothing left to
    // free.
    if (*mp != nullptr) {
        m_freem(*mp);
        *mp = nullptr;
    }
    switch (optname) {
    case LOCAL_CREDS:
        *mp = int_option((unp->unp_flags & UNP_WANTCRED) ? 1 : 0);
        return *mp != nullptr ? 0 : ENOBUFS;
    case LOCAL_PEEREID: {
        // unp_connect sets this flag when it fills unp_connid; a socket that is only bound has
        // UNP_EIDSBIND instead and gets EINVAL.
        if ((unp->unp_flags & UNP_EIDSVALID) == 0)
            return EINVAL;
        struct mbuf *m = m_get(M_WAIT, MT_SOOPTS);
        if (m == nullptr)
            return ENOBUFS;
        std::memcpy(mtod(m, void *), &unp->unp_connid, sizeof unp->unp_connid);
        m->m_len = sizeof unp->unp_connid;
        *mp = m;
        return 0;
    }
    default:
        return ENOPROTOOPT;
    }
}

int set_option(struct unpcb *unp, int optname, const struct mbuf *m)
{
    int32_t flag;
    switch (optname) {
    case LOCAL_CREDS:
        flag = UNP_WANTCRED;
        break;
    case LOCAL_CONNWAIT:
        flag = UNP_CONNWAIT;
        break;
    default:
        return ENOPROTOOPT;
    }
    int32_t v;
    // The length must be exactly 4 bytes, and is checked before the flags are touched.
    if (m == nullptr || m->m_len != static_cast<int32_t>(sizeof v))
        return EINVAL;
    std::memcpy(&v, mtod(m, const void *), sizeof v);
    // Any nonzero value turns the option on: LOCAL_CREDS set to 2 reads back as 1.
    if (v != 0)
        unp->unp_flags |= flag;
    else
        unp->unp_flags &= ~flag;
    return 0;
}

}  // namespace

extern "C" {

struct mbuf *unp_addsockcred(struct lwp *l, struct mbuf *control)
{
    return l != nullptr ? unp_addsockcred_of(l->l_ctp.info.scoid, control) : control;
}

// Failure is silent: the chain comes back as it was, without credentials. Callers must use the
// returned pointer, since a null control is replaced by the new message.
struct mbuf *unp_addsockcred_of(int scoid, struct mbuf *control)
{
    struct _client_info ci;
    if (ConnectClientInfo_r(scoid, &ci, CLIENT_INFO_NGROUPS_MAX) < 0)
        return control;
    // The clamp keeps the copy below inside buf, which has room for CLIENT_INFO_NGROUPS_MAX
    // groups.
    uint32_t n = ci.cred.ngroups < CLIENT_INFO_NGROUPS_MAX ? ci.cred.ngroups : CLIENT_INFO_NGROUPS_MAX;
    unsigned char buf[sizeof(struct plat_sockcred) + CLIENT_INFO_NGROUPS_MAX * sizeof(uint32_t)];
    auto *sc = reinterpret_cast<struct plat_sockcred *>(buf);
    sc->sc_uid = ci.cred.ruid;
    sc->sc_euid = ci.cred.euid;
    sc->sc_gid = ci.cred.rgid;
    sc->sc_egid = ci.cred.egid;
    sc->sc_ngroups = n;
    for (uint32_t i = 0; i < n; i++)
        sc->sc_groups[i] = ci.cred.grouplist[i];
    // Only the filled part is sent: with 3 groups, the header plus 12 bytes.
    struct mbuf *m = sbcreatecontrol(buf, static_cast<int>(sizeof(struct plat_sockcred) + n * sizeof(uint32_t)),
                                     SCM_CREDS, SOL_SOCKET);
    if (m == nullptr)
        return control;
    if (control == nullptr)
        return m;
    struct mbuf *last = control;
    while (last->m_next != nullptr)
        last = last->m_next;
    last->m_next = m;
    return control;
}

int uipc_ctloutput(int op, struct socket *so, int level, int optname, struct mbuf **mp)
{
    struct unpcb *unp = sotounpcb(so);
    if (level != 0 || unp == nullptr) {
        if (op == PRCO_SETOPT && *mp != nullptr) {
            m_freem(*mp);
            *mp = nullptr;
        }
        return EINVAL;
    }
    if (op == PRCO_GETOPT)
        return get_option(unp, optname, mp);
    int error = set_option(unp, optname, *mp);
    // set_option only reads the mbuf, so it is freed here whether or not the option was accepted.
    if (*mp != nullptr) {
        m_freem(*mp);
        *mp = nullptr;
    }
    return error;
}

}  // extern "C"
