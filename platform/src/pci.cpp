// The PCI server: attaching works and gives a handle; there are no devices behind it.
#include "plat/pci.h"

#include <atomic>
#include <cerrno>

namespace {

std::atomic<int> attached{0};

}

extern "C" int pci_attach(unsigned)
{
    attached.fetch_add(1);
    return 1;  // the one server handle of this process
}

extern "C" int pci_detach(unsigned handle)
{
    int n = attached.load();
    do {
        if (handle != 1 || n <= 0) {
            errno = EINVAL;
            return -1;
        }
    } while (!attached.compare_exchange_weak(n, n - 1));
    return 0;
}
