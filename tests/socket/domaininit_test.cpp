// The start-up table of domains: every family attached once, the route family last whatever
// its place in the table (its start-up gives every family attached before it a routing table),
// and the protocol timers armed for the next tick. A binary of its own: its families stay attached.
#include <gtest/gtest.h>

#include <vector>

#include "sock_env.h"
#include "sys/socket/domain.h"

namespace {

std::vector<int> attached;
std::vector<int> tables_made;
void other_init() { attached.push_back(AF_COIP); }
int other_rtattach(void **, int off)
{
    tables_made.push_back(off);
    return 1;
}
int fast_calls;
void fast() { fast_calls++; }

struct protosw other_sw[] = {
    {SOCK_DGRAM, nullptr, 0, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, fast, nullptr, nullptr},
};
struct domain other_dom = {AF_COIP, "other (test)", other_init, nullptr, nullptr, other_sw, other_sw + 1,
                           other_rtattach, 32, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                           {nullptr, nullptr}, nullptr, 0, 0, {nullptr}};
DOMAIN_DEFINE(other_dom);

class DomainStart : public socktest::SockTest {};

TEST_F(DomainStart, RouteFamilyGoesLastAndTimersStart)
{
    domaininit();
    ASSERT_EQ(attached.size(), 1u);
    EXPECT_EQ(tables_made, std::vector<int>{32}) << "the route domain's start-up ran after this family was attached";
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
