// gif's IPv6 outer side while IPv6 is absent: no IPv6 tunnel can be set, and nothing is sent
// over one. Weak: the IPv6 subsystem replaces them.
#include <cerrno>

#include "sys/mem/mbuf.h"
#include "sys/netif/if_gif.h"

extern "C" {

__attribute__((weak)) int in6_gif_attach(struct gif_softc *)
{
    return EAFNOSUPPORT;
}

__attribute__((weak)) int in6_gif_detach(struct gif_softc *sc)
{
    return sc->encap_cookie6 == nullptr ? ENOENT : 0;
}

__attribute__((weak)) int in6_gif_output(struct ifnet *, int, struct mbuf *m)
{
    m_freem(m);
    return EAFNOSUPPORT;
}
}
