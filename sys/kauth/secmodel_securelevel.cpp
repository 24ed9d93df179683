// The securelevel rules, and the start of the security model.
#include <cstdint>
#include "sys/kauth/kauth.h"
#include "sys/kauth/secmodel.h"

namespace {

// Each listener turns the request in arg0 back into an int and answers from the action, that
// request and the global securelevel: allow or deny where a rule applies, defer everywhere else.
// The credential is never looked at, so root gets the same answer as anyone. secmodel_start sets
// the level first, then registers these two listeners after the superuser ones.
int arg_int(void *arg) { return static_cast<int>(reinterpret_cast<intptr_t>(arg)); }

// The bound itself still passes: deny_above(0) allows at level 0 and denies from 1 on, and the
// starting level of -1 passes both bounds used here.
int deny_above(int level) { return securelevel > level ? KAUTH_RESULT_DENY : KAUTH_RESULT_ALLOW; }

}  // namespace

extern "C" {

int securelevel;

int secmodel_securelevel_system_cb(kauth_cred_t, int action, void *, void *arg0, void *, void *, void *)
{
    int req = arg_int(arg0);
    switch (action) {
    case 3:
        return req == 3 ? deny_above(0) : KAUTH_RESULT_DEFER;
    case 5:
    case 8:
        return deny_above(0);
    case KAUTH_SYSTEM_SYSCTL:
        return req >= KAUTH_REQ_SYSTEM_SYSCTL_ADD && req <= KAUTH_REQ_SYSTEM_SYSCTL_DESC ? deny_above(0)
                                                                                        : KAUTH_RESULT_DEFER;
    case 11:
        if (req == 11)
            return deny_above(0);
        // Request 9 holds out one level longer than 11: at securelevel 1 it is allowed while 11 is
        // denied.
        if (req == 9)
            return deny_above(1);
        return KAUTH_RESULT_DEFER;
    default:
        return KAUTH_RESULT_DEFER;
    }
}

int secmodel_securelevel_network_cb(kauth_cred_t, int action, void *, void *arg0, void *, void *, void *)
{
    int req = arg_int(arg0);
    switch (action) {
    case 3:
        return req == 15 || req == 16 ? deny_above(1) : KAUTH_RESULT_DEFER;
    case KAUTH_NETWORK_FORWSRCRT:
        return deny_above(0);
    default:
        return KAUTH_RESULT_DEFER;
    }
}

void secmodel_start(void)
{
    securelevel = -1;
    kauth_listen_scope(KAUTH_SCOPE_GENERIC, secmodel_suser_generic_cb);
    kauth_listen_scope(KAUTH_SCOPE_SYSTEM, secmodel_suser_system_cb);
    kauth_listen_scope(KAUTH_SCOPE_NETWORK, secmodel_suser_network_cb);
    kauth_listen_scope(KAUTH_SCOPE_SYSTEM, secmodel_securelevel_system_cb);
    kauth_listen_scope(KAUTH_SCOPE_NETWORK, secmodel_securelevel_network_cb);
}

}  // extern "C"
