// A client process for the front-end tests: opens a socket of the given type on a socket path,
// reports how the server names its connection, and then closes or quits as its standard input
// asks ("close", "quit"), one answer line each.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "frames.h"
#include "plat/kernel.h"

int main(int argc, char **argv)
{
    if (argc < 3)
        return 2;
    fe_test::raw_client c(argv[1]);
    fe_test::open_form f;
    f.file_type = 7;
    f.extra_type = 5;
    f.extra = fe_test::socket_extra(uint16_t(std::atoi(argv[2])), 0);
    long open = c.connected() ? c.send(fe_test::open_frame(argv[1], f)) : -1;
    struct _server_info si{};
    ConnectServerInfo(0, c.coid(), &si);
    std::printf("ids %d %d %d %ld\n", int(getpid()), si.scoid, si.coid, open);
    std::fflush(stdout);
    char line[64];
    while (std::fgets(line, sizeof line, stdin) != nullptr) {
        if (std::strncmp(line, "close", 5) == 0) {
            std::printf("close %ld\n", c.send(fe_test::close_frame()));
            std::fflush(stdout);
        } else {
            break;
        }
    }
    return 0;
}
