// Where the sysctl program of the same build is: <build>/tools/sysctl/sysctl, found from the
// test binary's own place (<build>/tests/sysctl/).
#pragma once

#include <string>
#include <unistd.h>

namespace sysctl_test {

inline std::string tool_path()
{
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (n <= 0)
        return "sysctl";
    std::string p(self, static_cast<size_t>(n));
    for (int up = 0; up < 3; up++)
        p = p.substr(0, p.rfind('/'));
    return p + "/tools/sysctl/sysctl";
}

}  // namespace sysctl_test
