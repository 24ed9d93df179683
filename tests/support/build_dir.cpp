/*
 * Resolves the build tree from the environment, else by climbing from the running executable.
 */
#include "build_dir.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace korvan_test {

std::string build_dir()
{
    if (const char *dir = std::getenv("KORVAN_BUILD_DIR"); dir != nullptr && *dir != '\0')
        return dir;
    std::error_code ec;
    std::filesystem::path p = std::filesystem::read_symlink("/proc/self/exe", ec);
    // From /b/tests/t it tries /b/tests, then /b; the root itself is not tried, and an error ends
    // the climb.
    for (p = p.parent_path(); !ec && !p.empty() && p != p.root_path(); p = p.parent_path())
        if (std::filesystem::exists(p / "CMakeCache.txt", ec))
            return p.string();
    return ".";
}

std::string build_path(const std::string &relative)
{
    return build_dir() + "/" + relative;
}

}  // namespace korvan_test
