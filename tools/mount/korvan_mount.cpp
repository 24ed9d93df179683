// korvan-mount: asks a running networking manager to load a driver or protocol module, as if
// it had been named on the manager's command line.
//
//   korvan-mount [-T type] [-o options] [-u] [-f flags] module [mount-point]
//
// The type names the manager: "tcpip" (the default), or "korvan<N>" / "dravel<N>" for the
// manager started with -i N. -u asks for an unmount (which the manager refuses), -f adds mount
// flags. The module is a file name ("nmod-x.so", found where the manager finds libraries) or an
// absolute path. The manager loads it only for root.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "plat/clib.h"
#include "plat/iomsg.h"

namespace {

void usage(const char *prog)
{
    std::fprintf(stderr, "usage: %s [-T type] [-o options] [-u] [-f flags] module [mount-point]\n", prog);
}

} // namespace

int main(int argc, char **argv)
{
    const char *type = "tcpip";
    const char *options = nullptr;
    uint32_t flags = 0;
    int c;
    while ((c = getopt(argc, argv, "T:o:uf:")) != -1) {
        switch (c) {
        case 'T':
            type = optarg;
            break;
        case 'o':
            options = optarg;
            break;
        case 'u':
            flags |= _MOUNT_UNMOUNT;
            break;
        case 'f': {
            char *end = nullptr;
            errno = 0;
            unsigned long v = std::strtoul(optarg, &end, 0);
            if (*optarg == '\0' || *end != '\0' || errno != 0 || v > 0xffffffffUL) {
                std::fprintf(stderr, "%s: bad flags \"%s\"\n", argv[0], optarg);
                return 2;
            }
            flags |= static_cast<uint32_t>(v);
            break;
        }
        default:
            usage(argv[0]);
            return 2;
        }
    }
    if (optind >= argc || argc - optind > 2) {
        usage(argv[0]);
        return 2;
    }
    const char *module = argv[optind];
    const char *dir = optind + 1 < argc ? argv[optind + 1] : "";
    if (clib_mount(module, dir, flags, type, options) != 0) {
        int err = errno;
        std::fprintf(stderr, "%s: %s: %s\n", argv[0], module, std::strerror(err));
        return 1;
    }
    return 0;
}
