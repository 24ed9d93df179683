// Stand-in for the encapsulation tables until they land: their keys need 60 bytes.
#include "sys/route/radix.h"

extern "C" __attribute__((weak)) int encap_setkeylen(void)
{
    if (max_keylen < 60)
        max_keylen = 60;
    return max_keylen;
}
