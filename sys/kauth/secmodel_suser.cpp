// The superuser rules: what only root may do, and what anyone may.
#include <cstdint>
#include "sys/kauth/kauth.h"
#include "sys/kauth/secmodel.h"

namespace {

int root_only(kauth_cred_t cred)
{
    return kauth_cred_geteuid(cred) == 0 ? KAUTH_RESULT_ALLOW : KAUTH_RESULT_DENY;
}

int arg_int(void *arg) { return static_cast<int>(reinterpret_cast<intptr_t>(arg)); }

// Routing messages begin {u16 length, u8 version, u8 type}; type 4 only reads a route.
constexpr uint8_t rtm_get = 4;

// Raw sockets of these domains (routing, and the link layer) are open to everyone.
constexpr int af_route = 17;
constexpr int af_open_raw = 31;
constexpr int sock_raw = 3;

}  // namespace

extern "C" {

int secmodel_suser_generic_cb(kauth_cred_t cred, int action, void *, void *, void *, void *, void *)
{
    switch (action) {
    case KAUTH_GENERIC_CANSEE:
        return KAUTH_RESULT_ALLOW;
    case KAUTH_GENERIC_ISSUSER:
        return root_only(cred);
    default:
        return KAUTH_RESULT_DEFER;
    }
}

int secmodel_suser_system_cb(kauth_cred_t cred, int action, void *, void *arg0, void *, void *, void *)
{
    int req = arg_int(arg0);
    switch (action) {
    case 1:
    case 2:
    case 4:
    case 6:
    case 7:
    case 9:
    case KAUTH_SYSTEM_SYSCTL:
        return root_only(cred);
    case 11:
        if (req == 8 || req == 10 || req == 12)
            return root_only(cred);
        return KAUTH_RESULT_DEFER;
    default:
        return KAUTH_RESULT_DEFER;
    }
}

int secmodel_suser_network_cb(kauth_cred_t cred, int action, void *, void *arg0, void *arg1, void *arg2, void *)
{
    int req = arg_int(arg0);
    switch (action) {
    case KAUTH_NETWORK_ALTQ:
        return req >= 1 && req <= 12 ? root_only(cred) : KAUTH_RESULT_DEFER;
    case KAUTH_NETWORK_BIND:
        return req == KAUTH_REQ_NETWORK_BIND_PRIVPORT ? root_only(cred) : KAUTH_RESULT_ALLOW;
    case KAUTH_NETWORK_INTERFACE:
        switch (req) {
        case KAUTH_REQ_NETWORK_INTERFACE_GET:
        case KAUTH_REQ_NETWORK_INTERFACE_SET:
            return KAUTH_RESULT_ALLOW;
        case KAUTH_REQ_NETWORK_INTERFACE_GETPRIV:
        case KAUTH_REQ_NETWORK_INTERFACE_SETPRIV:
            return root_only(cred);
        default:
            return KAUTH_RESULT_DEFER;
        }
    case KAUTH_NETWORK_ROUTE: {
        // Without a message there is nothing to show it only reads: root alone.
        const auto *msg = static_cast<const uint8_t *>(arg1);
        if (msg != nullptr && msg[3] == rtm_get)
            return KAUTH_RESULT_ALLOW;
        return root_only(cred);
    }
    case KAUTH_NETWORK_SOCKET:
        switch (req) {
        case KAUTH_REQ_NETWORK_SOCKET_OPEN: {
            int domain = arg_int(arg1);
            int type = arg_int(arg2);
            if (type == sock_raw && domain != af_route && domain != af_open_raw)
                return root_only(cred);
            return KAUTH_RESULT_ALLOW;
        }
        case KAUTH_REQ_NETWORK_SOCKET_RAWSOCK:
            return root_only(cred);
        default:
            return KAUTH_RESULT_ALLOW;
        }
    default:
        return KAUTH_RESULT_DEFER;
    }
}

}  // extern "C"
