// Weak stand-ins until the interface layer lands (owner: the interfaces task): no interface
// exists, so interface ioctls find none.
#include <cerrno>

struct socket;
struct lwp;
struct ifnet;

extern "C" {
__attribute__((weak)) int ifioctl(struct socket *, unsigned long, void *, struct lwp *) { return ENXIO; }
__attribute__((weak)) struct ifnet *ifunit(const char *) { return nullptr; }
}
