// altqctl: configures the queueing disciplines of the manager's interfaces.
//
//   altqctl [-D DIR] -f FILE [-c] [-t SECONDS] [-v]
//       reads FILE (config.cpp says what it holds), checks all of it, then attaches, configures
//       and enables every discipline, regulator and conditioner it names, prints "configured",
//       and holds them until SIGINT or SIGTERM (or SECONDS): the disciplines of a device last
//       while it is open. -c only checks the file. -v prints the statistics at the end.
//   altqctl [-D DIR] -s IFNAME
//       the discipline, regulator and statistics of an interface.
//
// DIR is the devices' directory (default /dev/altq, or KORVAN_ALTQ_DIR). Exit status 0, 1 when
// the manager refused something, 2 for a bad command line or file.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

#include "apply.h"
#include "config.h"

namespace {

volatile sig_atomic_t stop = 0;

void on_signal(int)
{
    stop = 1;
}

int usage()
{
    std::fprintf(stderr,
                 "usage: altqctl [-D DIR] -f FILE [-c] [-t SECONDS] [-v]\n"
                 "       altqctl [-D DIR] -s IFNAME\n");
    return 2;
}

bool read_file(const std::string &path, std::string *out)
{
    std::ifstream in(path);
    if (!in)
        return false;
    std::ostringstream s;
    s << in.rdbuf();
    *out = s.str();
    return true;
}

}  // namespace

int main(int argc, char **argv)
{
    const char *env = std::getenv("KORVAN_ALTQ_DIR");
    std::string dir = env != nullptr && *env != '\0' ? env : "/dev/altq";
    std::string file, show;
    bool check_only = false, verbose = false;
    long seconds = -1;
    int c;
    while ((c = getopt(argc, argv, "D:f:cs:t:v")) != -1) {
        switch (c) {
        case 'D':
            dir = optarg;
            break;
        case 'f':
            file = optarg;
            break;
        case 'c':
            check_only = true;
            break;
        case 's':
            show = optarg;
            break;
        case 't': {
            char *end = nullptr;
            seconds = std::strtol(optarg, &end, 10);
            if (*end != '\0' || seconds < 0)
                return usage();
            break;
        }
        case 'v':
            verbose = true;
            break;
        default:
            return usage();
        }
    }
    if (optind != argc || (file.empty() == show.empty()))
        return usage();

    altqctl::Devices devices(dir);
    if (!show.empty()) {
        if (int e = altqctl::print_interface_stats(devices, show, stdout)) {
            std::fprintf(stderr, "altqctl: %s: %s\n", show.c_str(), std::strerror(e));
            return 1;
        }
        return 0;
    }

    std::string text, err;
    if (!read_file(file, &text)) {
        std::fprintf(stderr, "altqctl: %s: %s\n", file.c_str(), std::strerror(errno));
        return 2;
    }
    altqctl::Config config;
    if (!altqctl::parse_config(text, file, &config, &err)) {
        std::fprintf(stderr, "altqctl: %s\n", err.c_str());
        return 2;
    }
    if (check_only)
        return 0;

    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    if (!altqctl::apply_config(devices, config, &err)) {
        std::fprintf(stderr, "altqctl: %s\n", err.c_str());
        altqctl::remove_regulators(devices, config);
        return 1;
    }
    std::printf("configured\n");
    std::fflush(stdout);
    for (long waited = 0; !stop && (seconds < 0 || waited < seconds * 10); waited++)
        usleep(100000);
    if (verbose)
        altqctl::print_config_stats(devices, config, stdout);
    altqctl::remove_regulators(devices, config);
    devices.close_all();
    return 0;
}
