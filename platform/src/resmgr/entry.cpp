// _resmgr_handler: one received message or pulse, served and answered. Everything a client
// sends is checked before any handler sees it: a short message, an unknown type or a length
// past the message gets an error reply and is counted. (An object of its own, so that a test
// may put a _resmgr_handler of its own in place of the framework's.)
#include <cerrno>
#include <cstring>

#include "plat/resmgr.h"
#include "registry.h"

using namespace plat::rm;

extern "C" {

int _resmgr_handler(resmgr_context_t *ctp)
{
    if (!ctp)
        return -1;
    if (ctp->rcvid == 0)
        return serve_pulse(ctp);
    if (ctp->rcvid < 0 || !ctp->msg)
        return -1;
    ctp->status = 0;
    ctp->offset = 0;
    if (received(ctp) < sizeof(struct _io_hdr)) {
        count(kBadMessages);
        MsgError_r(ctp->rcvid, EBADMSG);
        return 0;
    }
    uint16_t type;
    memcpy(&type, ctp->msg, sizeof type);
    if (type == _IO_CONNECT)
        return serve_connect(ctp);
    return serve_io(ctp, type);
}

int resmgr_handler(resmgr_context_t *ctp) { return _resmgr_handler(ctp); }

}  // extern "C"
