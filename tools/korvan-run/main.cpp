// korvan-run: runs an unmodified Linux program as a client of a networking manager. The program
// gets the preloadable client library (LD_PRELOAD, before whatever it preloads already) and the
// settings that choose the manager: the path space it serves (KORVAN_ROOT), the prefix it was
// started with (KORVAN_SOCK_PREFIX), the families that go to it (KORVAN_PRELOAD_FAMILIES).
//
//   korvan-run [-r root] [-p prefix] [-f families] [-l library] [-v] [--] program [argument...]
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

void usage()
{
    fprintf(stderr,
            "usage: korvan-run [-r root] [-p prefix] [-f families] [-l library] [-v] [--] program [argument...]\n"
            "  -r root      the path space of the manager to use (default: $KORVAN_ROOT, else the platform's default)\n"
            "  -p prefix    the prefix the manager was started with (its socket paths are <prefix>/dev/socket/N)\n"
            "  -f families  the families that go to the manager: \"served\" (default: every family it serves),\n"
            "               \"none\", or a list such as \"local,inet\"\n"
            "  -l library   the preloadable library (default: the one built beside this tool)\n"
            "  -v           the library traces its decisions on standard error\n");
}

bool readable_file(const std::string &p)
{
    struct stat st;
    return stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(p.c_str(), R_OK) == 0;
}

// The library: as built with this tool, else beside it in an installed tree (../lib).
std::string default_library()
{
    if (readable_file(KORVAN_PRELOAD_BUILT))
        return KORVAN_PRELOAD_BUILT;
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) {
        std::string dir(self, size_t(n));
        dir = dir.substr(0, dir.rfind('/'));
        for (const char *rel : {"/libkorvan-preload.so", "/../lib/libkorvan-preload.so"})
            if (readable_file(dir + rel))
                return dir + rel;
    }
    return "";
}

}  // namespace

int main(int argc, char **argv)
{
    std::string root, prefix, families, library;
    bool trace = false;
    int opt;
    while ((opt = getopt(argc, argv, "+r:p:f:l:vh")) != -1) {
        switch (opt) {
        case 'r': root = optarg; break;
        case 'p': prefix = optarg; break;
        case 'f': families = optarg; break;
        case 'l': library = optarg; break;
        case 'v': trace = true; break;
        case 'h': usage(); return 0;
        default: usage(); return 2;
        }
    }
    if (optind >= argc) {
        usage();
        return 2;
    }
    if (library.empty())
        library = default_library();
    if (library.empty() || !readable_file(library)) {
        fprintf(stderr, "korvan-run: no preloadable library%s%s\n", library.empty() ? "" : " at ", library.c_str());
        return 127;
    }
    if (library[0] != '/') {
        char cwd[4096];
        if (getcwd(cwd, sizeof cwd))
            library = std::string(cwd) + "/" + library;
    }
    if (!prefix.empty() && (prefix[0] != '/' || prefix.find("..") != std::string::npos)) {
        fprintf(stderr, "korvan-run: the prefix must be an absolute platform path\n");
        return 2;
    }
    if (!root.empty()) {
        struct stat st;
        if (stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            fprintf(stderr, "korvan-run: %s: not a directory\n", root.c_str());
            return 2;
        }
        setenv("KORVAN_ROOT", root.c_str(), 1);
    }
    if (!prefix.empty())
        setenv("KORVAN_SOCK_PREFIX", prefix.c_str(), 1);
    if (!families.empty())
        setenv("KORVAN_PRELOAD_FAMILIES", families.c_str(), 1);
    if (trace)
        setenv("KORVAN_PRELOAD_DEBUG", "1", 1);
    // Ours first, so that its socket calls are the ones the program's libraries meet.
    std::string preload = library;
    if (const char *old = getenv("LD_PRELOAD"); old && *old)
        preload += std::string(":") + old;
    setenv("LD_PRELOAD", preload.c_str(), 1);
    execvp(argv[optind], argv + optind);
    fprintf(stderr, "korvan-run: %s: %s\n", argv[optind], strerror(errno));
    return errno == ENOENT ? 127 : 126;
}
