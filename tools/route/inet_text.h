// Address text of the host C library, without its family numbers in sight.
#pragma once

#include <cstdint>
#include <string>

namespace rtmsg {

bool inet4_from_text(const std::string &text, uint8_t out[4]);
bool inet6_from_text(const std::string &text, uint8_t out[16]);
std::string inet6_text(const uint8_t a[16]);

}  // namespace rtmsg
