// Address text for the harness, apart from the stack's headers (whose socket definitions are
// the platform's, not the host's).
#include <arpa/inet.h>

#include <string>

namespace altq_test {

bool addr_from_text(int family, const std::string &text, void *out)
{
    return inet_pton(family == 6 ? AF_INET6 : AF_INET, text.c_str(), out) == 1;
}

}  // namespace altq_test
