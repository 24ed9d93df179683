// Stand-ins until memory lands (owner: mem): the page sizes, the cluster shift and the typed
// memory of packet buffers that the start options set, and the crypto framework's malloc type.
#include "sys/malloc.h"

extern "C" {
__attribute__((weak)) int pagesize = 4096;
__attribute__((weak)) int pagesize_large = 4096;
__attribute__((weak)) int mclshift = 11;
__attribute__((weak)) int pkt_typed_mem_fd = -1;
__attribute__((weak)) struct malloc_type M_CRYPTO_DATA[1] = {{0, M_MAGIC, "crypto", {}}};
}
