// The start-up table of domains: every family attached once, the route family last whatever
// its place in the table, and the protocol timers armed for the next tick. A binary of its
// own: its families stay attached.
#include <gtest/gtest.h>

#include <vector>

#include "sock_env.h"
#include "sys/socket/domain.h"

namespace {

std::vector<int> attached;
void route_init() { attached.push_back(AF_ROUTE); }
void other_init() { attached.push_back(AF_COIP); }
int fast_calls;
void fast() { fast_calls++; }

struct protosw other_sw[] = {
    {SOCK_DGRAM, nullptr, 0, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, fast, nullptr, nullptr},
};
struct domain route_dom = {AF_ROUTE, "route (test)", route_init, nullptr, nullptr, nullptr, nullptr, nullptr, 0, 0,
                           nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, {nullptr, nullptr}, nullptr, 0, 0,
                           {nullptr}};
struct domain other_dom = {AF_COIP, "other (test)", other_init, nullptr, nullptr, other_sw, other_sw + 1, nullptr, 0,
                           0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, {nullptr, nullptr}, nullptr, 0, 0,
                           {nullptr}};
// Listed route first.
DOMAIN_DEFINE(route_dom);
DOMAIN_DEFINE(other_dom);

class DomainStart : public socktest::SockTest {};

TEST_F(DomainStart, RouteFamilyGoesLastAndTimersStart)
{
    domaininit();
    ASSERT_GE(attached.size(), 2u);
    EXPECT_EQ(attached.back(), AF_ROUTE);
    struct domain *last = domains;
    while (last->dom_next != nullptr)
        last = last->dom_next;
    EXPECT_EQ(last->dom_family, AF_ROUTE);
    EXPECT_EQ(fast_calls, 0);
    ticks(1);
    EXPECT_EQ(fast_calls, 1) << "the fast timer runs at the first tick";
    ticks(23);
    EXPECT_EQ(fast_calls, 2);
}

}  // namespace
