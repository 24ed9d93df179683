#include <gtest/gtest.h>
#include "sys/sysctl.h"
TEST(SysctlEngine, Builds) { EXPECT_EQ(sizeof(sysctlnode), 96u); }
