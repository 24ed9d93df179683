// IPv4 and IPv6 addresses to and from text with the host C library's conversions, kept apart
// from the manager's headers (whose family numbers differ from the host's).
#include "tools/route/inet_text.h"

#include <arpa/inet.h>

namespace rtmsg {

bool inet4_from_text(const std::string &text, uint8_t out[4]) { return inet_pton(AF_INET, text.c_str(), out) == 1; }
bool inet6_from_text(const std::string &text, uint8_t out[16]) { return inet_pton(AF_INET6, text.c_str(), out) == 1; }

std::string inet6_text(const uint8_t a[16])
{
    char buf[INET6_ADDRSTRLEN];
    return inet_ntop(AF_INET6, a, buf, sizeof buf) != nullptr ? buf : "?";
}

}  // namespace rtmsg
