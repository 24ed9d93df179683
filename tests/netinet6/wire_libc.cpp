// The C library's IPv6 text forms, kept apart from the stack's own address records.
#include <arpa/inet.h>

#include <cstdint>
#include <string>

int libc_pton6(const char *text, uint8_t out[16])
{
    return inet_pton(AF_INET6, text, out);
}

std::string libc_ntop6(const uint8_t a[16])
{
    char buf[INET6_ADDRSTRLEN];
    return inet_ntop(AF_INET6, a, buf, sizeof buf) != nullptr ? buf : "";
}
