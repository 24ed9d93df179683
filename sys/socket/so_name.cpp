// Socket addresses into name mbufs.
#include "sys/socket/so_name.h"

#include <cerrno>
#include <cstring>

#include "sys/mem/mbuf.h"

extern "C" int so_name_set(struct mbuf *nam, const struct sockaddr *sa)
{
    size_t len = sa->sa_len;
    // Emptied first, so the whole storage counts as trailing space and both ENOBUFS returns leave
    // the mbuf empty.
    nam->m_len = 0;
    if (len > static_cast<size_t>(M_TRAILINGSPACE(nam))) {
        if (nam->m_flags & M_EXT)
            return ENOBUFS;
        m_extmalloc(nam, len, M_DONTWAIT);
        // With M_DONTWAIT the allocation may fail, which shows as M_EXT still clear.
        if ((nam->m_flags & M_EXT) == 0)
            return ENOBUFS;
    }
    std::memcpy(mtod(nam, void *), sa, len);
    nam->m_len = static_cast<int32_t>(len);
    return 0;
}
