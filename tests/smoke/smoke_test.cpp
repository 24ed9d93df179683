// The build and the test harness work: the platform library links and its identity is there.
#include <gtest/gtest.h>
#include <cstring>

extern "C" const char plat_version[];

TEST(Smoke, PlatformLibraryLinks)
{
    EXPECT_NE(std::strstr(plat_version, "platform"), nullptr);
}
