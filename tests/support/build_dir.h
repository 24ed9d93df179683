// Where a test finds what the build made (the manager, tools, modules, helper programs): below
// the build tree that ctest names in KORVAN_BUILD_DIR, or, for a test run by hand, the build
// tree the test program itself lies in.
#pragma once

#include <string>

namespace korvan_test {

// The build tree: $KORVAN_BUILD_DIR, else the nearest directory above this test program that
// holds a CMakeCache.txt.
std::string build_dir();

// A path below it: build_path("sys/korvan-v6-hc"), build_path("tools/sysctl/sysctl").
std::string build_path(const std::string &relative);

}  // namespace korvan_test
