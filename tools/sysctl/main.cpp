// sysctl: lists, reads and writes the networking manager's run-time parameters.
#include <cerrno>
#include <iostream>

#include "plat/clib.h"
#include "tools/sysctl/sysctl_tree.h"

// Gives the tree one callback around clib_sysctl, which turns a failed call into errno, or EIO if
// errno is zero, so failure never reads as success, then hands over to run.
int main(int argc, char **argv)
{
    sysctl_tool::Tree tree([](const sysctl_tool::Name &name, void *oldp, size_t *oldlenp, const void *newp,
                              size_t newlen) {
        if (clib_sysctl(name.data(), static_cast<unsigned>(name.size()), oldp, oldlenp, newp, newlen) == 0)
            return 0;
        return errno != 0 ? errno : EIO;
    });
    return sysctl_tool::run(tree, argc, argv, std::cout, std::cerr);
}
