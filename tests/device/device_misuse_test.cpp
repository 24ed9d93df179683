// Broken invariants of device detach stop the process with their message.
#include <gtest/gtest.h>

#include "core_env.h"
#include "sys/device/device.h"

using core_test::run_as_holder;

namespace {

int attach_ok(struct device *, struct device *, void *) { return 0; }
// Reports success, so the expected stop cannot stem from a driver refusing the detach.
int detach_ok(struct device *, int) { return 0; }
struct cfattach ca = {"dt", nullptr, nullptr, sizeof(struct device), nullptr, attach_ok, detach_ok, nullptr};

TEST(DeviceMisuse, DetachingAParentBeforeItsChildren)
{
    // This style re-executes the test binary for the death statement, so env_init runs in that
    // child too.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    core_test::env_init(2);
    EXPECT_DEATH(run_as_holder([] {
                     struct device *parent = nullptr, *child = nullptr;
                     ASSERT_EQ(dev_attach("dt", nullptr, &ca, nullptr, nullptr, &parent, nullptr), 0);
                     // dev_attach reads the parent from this argument and then stores the new
                     // device there.
                     child = parent;
                     ASSERT_EQ(dev_attach("dt", nullptr, &ca, nullptr, nullptr, &child, nullptr), 0);
                     dev_detach(parent, 0);
                 }),
                 "detached device has undetached children \\(sys/device_zyx line 317\\)");
}

} // namespace
