/* The PF_KEY wire header compiles as C too, for modules written in C. */
#include "sys/netipsec/pfkey_wire.h"

int pfkey_wire_c_count(const uint8_t *msg, size_t len);

/* The number of extensions of a message, or -1 when it is malformed. */
int pfkey_wire_c_count(const uint8_t *msg, size_t len)
{
    size_t off = SADB_MSG_SIZE;
    uint16_t type;
    size_t extlen;
    int n = 0, r;
    while ((r = pfkey_ext_next(msg, len, &off, &type, &extlen)) > 0)
        n++;
    return r < 0 ? -1 : n;
}
