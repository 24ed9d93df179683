// The option walk every control protocol's Configure packets go through: options of 2 bytes
// and more are taken one after the other to the packet's end; an option whose length byte is 0
// or 1 (which would never move the walk on) or that runs past the packet makes the packet
// malicious, wherever it stands.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sys/ppp/sppp_var.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The walk over the whole packet: the (type, length) pairs taken, then the walk's last result.
std::string walk(const Bytes &p)
{
    std::string out;
    size_t off = 0;
    uint8_t type = 0, len = 0;
    int r;
    for (int steps = 0; (r = sppp_option_next(p.data(), p.size(), &off, &type, &len)) == 1; steps++) {
        if (steps > 64)
            return out + "endless";
        out += std::to_string(type) + "/" + std::to_string(len) + " ";
    }
    return out + (r == 0 ? "end" : "malicious");
}

TEST(SpppOptionWalk, LengthsBelowTwoAndOverrunsAreMalicious)
{
    struct row {
        const char *what;
        Bytes packet;
        const char *want;
    } rows[] = {
        {"nothing", {}, "end"},
        {"MRU and magic", {1, 4, 0x05, 0xdc, 5, 6, 1, 2, 3, 4}, "1/4 5/6 end"},
        {"an option of just its header", {7, 2}, "7/2 end"},
        {"length 0 first", {1, 0, 5, 6, 1, 2, 3, 4}, "malicious"},
        {"length 1 after a good one", {1, 4, 0x05, 0xdc, 3, 1}, "1/4 malicious"},
        {"length 0 last", {5, 6, 1, 2, 3, 4, 2, 0}, "5/6 malicious"},
        {"past the packet by one", {1, 5, 0x05, 0xdc}, "malicious"},
        {"a lone type byte at the end", {1, 4, 0x05, 0xdc, 3}, "1/4 malicious"},
        {"28 options of 9 bytes", Bytes(252, 9),
         "9/9 9/9 9/9 9/9 9/9 9/9 9/9 9/9 9/9 9/9 9/9 9/9 9/9 9/9 9/9 9/9 9/9 9/9 "
         "9/9 9/9 9/9 9/9 9/9 9/9 9/9 9/9 9/9 9/9 end"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(walk(r.packet), r.want);
    }
    Bytes one = {3, 255};
    one.resize(255, 0xaa);
    EXPECT_EQ(walk(one), "3/255 end") << "an option of 255 bytes filling the packet";
}

}  // namespace
