// Where the sysctl program of the same build is.
#pragma once

#include <string>

#include "build_dir.h"

namespace sysctl_test {

inline std::string tool_path()
{
    return korvan_test::build_path("tools/sysctl/sysctl");
}

}  // namespace sysctl_test
