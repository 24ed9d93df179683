// A marker file that a child of the test writes from a shutdown hook; its path travels to the
// child in the environment.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace stack_test {

// A shutdown hook: may run in a fault handler, so it uses only calls that are safe there.
inline void mark_from_hook(void *)
{
    const char *path = std::getenv("KORVAN_CORE_MARK");
    if (path == nullptr)
        return;
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd >= 0) {
        static const char text[] = "hook ran\n";
        ssize_t n = write(fd, text, sizeof text - 1);
        (void)n;
        close(fd);
    }
}

struct marker {
    marker()
    {
        // The child runs the same test body: it uses the parent's marker.
        if (std::getenv("KORVAN_CORE_CHILD") != nullptr) {
            const char *p = std::getenv("KORVAN_CORE_MARK");
            path = p != nullptr ? p : "";
            return;
        }
        char tmpl[] = "/tmp/korvan-core-mark-XXXXXX";
        int fd = mkstemp(tmpl);
        if (fd >= 0)
            close(fd);
        path = tmpl;
        std::remove(path.c_str());
        setenv("KORVAN_CORE_MARK", path.c_str(), 1);
        owner = true;
    }
    ~marker()
    {
        if (!owner)
            return;
        unsetenv("KORVAN_CORE_MARK");
        std::remove(path.c_str());
    }
    bool present() const { return access(path.c_str(), F_OK) == 0; }
    std::string path;
    bool owner = false;
};

} // namespace stack_test
