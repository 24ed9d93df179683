// The local domain: family 1, "unix", with stream, datagram and sequenced-packet sockets, and
// the entry that starts the generic raw sockets at start-up (never found by type).
#include "sys/socket/domain.h"
#include "sys/socket/raw_cb.h"
#include "sys/local/uipc_usrreq.h"

extern "C" {

extern struct domain unixdomain;

struct protosw unixsw[] = {
    {SOCK_STREAM, &unixdomain, 0, PR_CONNREQUIRED | PR_WANTRCVD | PR_RIGHTS | PR_LISTEN | PR_DESCRIBE, nullptr,
     nullptr, nullptr, uipc_ctloutput, uipc_usrreq, nullptr, nullptr, nullptr, nullptr},
    {SOCK_DGRAM, &unixdomain, 0, PR_ATOMIC | PR_ADDR | PR_RIGHTS | PR_DESCRIBE, nullptr, nullptr, nullptr,
     uipc_ctloutput, uipc_usrreq, nullptr, nullptr, nullptr, nullptr},
    {SOCK_SEQPACKET, &unixdomain, 0,
     PR_ATOMIC | PR_CONNREQUIRED | PR_WANTRCVD | PR_RIGHTS | PR_LISTEN | PR_DESCRIBE, nullptr, nullptr, nullptr,
     uipc_ctloutput, uipc_usrreq, nullptr, nullptr, nullptr, nullptr},
    {0, nullptr, 0, 0, raw_input, nullptr, raw_ctlinput, nullptr, raw_usrreq, raw_init, nullptr, nullptr, nullptr},
};

struct domain unixdomain = {
    AF_LOCAL, "unix", nullptr, unp_externalize, unp_dispose, unixsw, unixsw + sizeof unixsw / sizeof unixsw[0],
    nullptr, 0, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, {nullptr, nullptr}, nullptr, 0, 0,
    {nullptr}};

}  // extern "C"

DOMAIN_DEFINE(unixdomain);
