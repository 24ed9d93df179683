// Event counters: the list of all counters, attach and detach in every order, the start-up
// table.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "sys/device/evcnt.h"

namespace {

std::vector<std::string> names()
{
    std::vector<std::string> out;
    for (struct evcnt *ev = allevents.first; ev != nullptr; ev = ev->ev_next)
        out.push_back(std::string(ev->ev_group) + "/" + ev->ev_name);
    return out;
}

// The list's back links agree with its forward links.
bool consistent()
{
    struct evcnt **expect = &allevents.first;
    for (struct evcnt *ev = allevents.first; ev != nullptr; ev = ev->ev_next) {
        if (ev->ev_prevp != expect)
            return false;
        expect = &ev->ev_next;
    }
    return allevents.lastp == expect;
}

TEST(Evcnt, StartupCountersComeFirstAndOnce)
{
    evcnt_init();
    evcnt_init();
    std::vector<std::string> want = {
        "inet/swcsum", "inet/hwcsum ok", "inet/hwcsum bad",
        "tcp/swcsum", "tcp/hwcsum data", "tcp/hwcsum ok", "tcp/hwcsum bad",
        "tcp6/swcsum", "tcp6/hwcsum data", "tcp6/hwcsum ok", "tcp6/hwcsum bad",
        "udp/swcsum", "udp/hwcsum data", "udp/hwcsum ok", "udp/hwcsum bad",
        "udp6/swcsum", "udp6/hwcsum data", "udp6/hwcsum ok", "udp6/hwcsum bad",
    };
    EXPECT_EQ(names(), want);
    EXPECT_EQ(tcp_hwcsum_data.ev_grouplen, 3);
    EXPECT_EQ(tcp_hwcsum_data.ev_namelen, 11);
    EXPECT_EQ(link_set_evcnts[0], nullptr) << "the placeholder";
    EXPECT_TRUE(consistent());
}

TEST(Evcnt, AttachAndDetachInAnyOrder)
{
    evcnt_init();
    size_t base = names().size();
    // Records that were never initialised, as a dynamic attach may be given them.
    struct evcnt a, b, c;
    std::memset(&a, 0xa5, sizeof a);
    std::memset(&b, 0x5a, sizeof b);
    std::memset(&c, 0xff, sizeof c);
    evcnt_attach_dynamic(&a, EVCNT_TYPE_INTR, nullptr, "ltap0", "rx frames");
    evcnt_attach_dynamic(&b, EVCNT_TYPE_MISC, &a, "ltap0", "rx errors");
    struct evcnt s = EVCNT_INITIALIZER(EVCNT_TYPE_MISC, nullptr, "x", "static one");
    evcnt_attach_static(&s);
    evcnt_attach_dynamic(&c, EVCNT_TYPE_MISC, nullptr, "a-group-name", "");
    EXPECT_EQ(a.ev_count, 0u) << "a dynamic attach clears the record";
    EXPECT_EQ(b.ev_count, 0u);
    EXPECT_EQ(a.ev_type, EVCNT_TYPE_INTR);
    EXPECT_EQ(b.ev_parent, &a);
    EXPECT_EQ(c.ev_grouplen, 12);
    EXPECT_EQ(c.ev_namelen, 0);
    EXPECT_EQ(s.ev_namelen, 10);
    ASSERT_EQ(names().size(), base + 4);
    EXPECT_EQ(names().back(), "a-group-name/");

    // Attaching a counter already on the list changes nothing; a dynamic attach moves it to the end.
    evcnt_attach_static(&a);
    EXPECT_EQ(names().size(), base + 4);
    evcnt_attach_dynamic(&a, EVCNT_TYPE_MISC, nullptr, "ltap0", "rx frames");
    EXPECT_EQ(names().size(), base + 4);
    EXPECT_EQ(names().back(), "ltap0/rx frames");
    EXPECT_TRUE(consistent());

    // Middle, last, first of ours; twice.
    evcnt_detach(&s);
    EXPECT_TRUE(consistent());
    evcnt_detach(&a);
    EXPECT_TRUE(consistent());
    evcnt_detach(&b);
    evcnt_detach(&b);
    evcnt_detach(&c);
    EXPECT_TRUE(consistent());
    EXPECT_EQ(names().size(), base);
    // Gone from the list, a counter can be attached again.
    evcnt_attach_static(&s);
    EXPECT_EQ(names().back(), "x/static one");
    evcnt_detach(&s);
    EXPECT_TRUE(consistent());
}

} // namespace
