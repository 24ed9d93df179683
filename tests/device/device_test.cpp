// Device attach and detach with devices of a real module: the options the stack consumes,
// units and names, failed attaches and detaches, deactivation, removal from another thread,
// and the module closed when its last device goes (also when its own code detached it).
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "core_env.h"
#include "log_capture.h"
#include "mod_env.h"
#include "plat/irq.h"
#include "stack_child.h"
#include "sys/device/device.h"
#include "sys/device/evcnt.h"
#include "sys/kern/interrupt.h"
#include "sys/module/module_load.h"
#include "sys/kern/proc.h"
#include "sys/kern/quiesce.h"
#include "sys/kern/stk_ctl.h"
#include "testmod/tm_state.h"

using mod_test::load;
using mod_test::mapped;
using mod_test::module_var;
using stack_test::eventually;
using stack_test::in_stack;

namespace {

constexpr const char *kDrv = "nmod-tm_drv.so";

using attach_fn = int (*)(const char *, const char *, struct device **, int *);
using attach_nodetach_fn = int (*)(const char *, struct device **);
using detach_self_fn = int (*)(struct device *);

void run(const std::function<void()> &scenario, const std::vector<std::string> &args = {})
{
    mod_test::use_test_modules();
    int status = stack_test::run_stack(args, scenario, 240);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the scenario's child ended with wait status 0x" << std::hex << status;
}

// The test module, loaded, with its functions.
struct tm_module {
    tm_state *st = nullptr;
    attach_fn attach = nullptr;
    attach_nodetach_fn attach_nodetach = nullptr;
    detach_self_fn detach_self = nullptr;

    void load_it()
    {
        ASSERT_EQ(load(kDrv), 0);
        st = module_var<tm_state>(kDrv, "tm_state");
        attach = reinterpret_cast<attach_fn>(mod_test::module_sym(kDrv, "tm_attach"));
        attach_nodetach = reinterpret_cast<attach_nodetach_fn>(mod_test::module_sym(kDrv, "tm_attach_nodetach"));
        detach_self = reinterpret_cast<detach_self_fn>(mod_test::module_sym(kDrv, "tm_detach_self"));
        ASSERT_NE(st, nullptr);
        ASSERT_NE(attach, nullptr);
    }

    // In stack context: the result, the device (in: parent), whether a unit was given.
    int attach_in_stack(const char *drv, const char *options, struct device **dev, int *given = nullptr)
    {
        int err = -1;
        in_stack([&] { err = attach(drv, options, dev, given); });
        return err;
    }
};

int detach(struct device *dev, int flags = 0)
{
    int err = -1;
    in_stack([&] { err = dev_detach(dev, flags); });
    return err;
}

int ndevs()
{
    int n = 0;
    in_stack([&] {
        for (struct device *d = alldevs.first; d != nullptr; d = d->dv_next)
            n++;
    });
    return n;
}

} // namespace

// Rows run in order against one module, so that earlier devices decide later units.
TEST(DeviceAttach, OptionsUnitsAndNames)
{
    run([] {
        tm_module m;
        m.load_it();
        korvan_test::LogCapture cap;
        struct row {
            const char *drv;
            const char *options;
            int err;
            const char *xname;       // of a device that attached
            const char *left;        // options left for the driver
            int unit_given;
        } rows[] = {
            {"wm", nullptr, 0, "wm0", "(none)", 0},
            {"wm", "", 0, "wm1", "(none)", 0},
            {"wm", "unit=0", EBUSY, nullptr, nullptr, 0},
            {"wm", "lan=3,speed=100", 0, "wm3", "speed=100", 1},
            {"wm", "speed=100,unit=0x5,duplex", 0, "wm5", "speed=100,duplex", 1},
            {"wm", "unit=-1,mtu=9000", 0, "wm2", "mtu=9000", 1},
            {"wm", ",,speed=10,,lan,", 0, "wm4", "speed=10", 0},
            {"wm", "name=ethx", 0, "ethx0", "(none)", 0},
            {"wm", "name=ethx,unit=7,mac=02:00:00:00:00:01", 0, "ethx7", "mac=02:00:00:00:00:01", 1},
            {"abcdefghijklmn", nullptr, 0, "abcdefghijklmn0", "(none)", 0},
            {"abcdefghijklmno", nullptr, ENAMETOOLONG, nullptr, nullptr, 0},
            {"abcdefghijklm", "unit=100", ENAMETOOLONG, nullptr, nullptr, 0},
            {"wm", "name=averyveryverylongname", ENAMETOOLONG, nullptr, nullptr, 0},
            {"wm", "unit=abc", EINVAL, nullptr, nullptr, 0},
            {"wm", "lan=", EINVAL, nullptr, nullptr, 0},
            {"wm", "unit=3x", EINVAL, nullptr, nullptr, 0},
            {"wm", "unit=99999999999999999999", EINVAL, nullptr, nullptr, 0},
            {"wm", "name=", EINVAL, nullptr, nullptr, 0},
            {"", nullptr, EINVAL, nullptr, nullptr, 0},
        };
        std::vector<struct device *> devs;
        for (const row &r : rows) {
            SCOPED_TRACE(std::string(r.drv) + " " + (r.options != nullptr ? r.options : "(null)"));
            int before = ndevs();
            struct device *dev = nullptr;
            int given = -1;
            EXPECT_EQ(m.attach_in_stack(r.drv, r.options, &dev, &given), r.err);
            if (r.err != 0) {
                EXPECT_EQ(dev, nullptr);
                EXPECT_EQ(ndevs(), before) << "a refused attach keeps nothing";
                continue;
            }
            ASSERT_NE(dev, nullptr);
            devs.push_back(dev);
            in_stack([&] {
                EXPECT_STREQ(device_xname(dev), r.xname);
                EXPECT_EQ(device_find_by_xname(r.xname), dev);
                EXPECT_EQ(device_class(dev), DV_IFNET);
                EXPECT_EQ(device_is_active(dev), 1);
                EXPECT_EQ(device_parent(dev), nullptr);
                EXPECT_EQ(device_cfattach(dev)->ca_name, std::string("tm"));
            });
            EXPECT_STREQ(m.st->last_options, r.left);
            EXPECT_EQ(given, r.unit_given);
            EXPECT_EQ(cap.count(std::string(r.xname) + ": test device"), 1) << "the attach line";
        }
        // A child names its parent in its line.
        struct device *child = devs[0];
        ASSERT_EQ(m.attach_in_stack("ch", nullptr, &child), 0);
        EXPECT_EQ(cap.count("ch0 at wm0: test device"), 1);
        in_stack([&] { EXPECT_EQ(device_parent(child), devs[0]); });
        devs.insert(devs.begin(), child);

        // Everything goes; the option-given names are freed (the sanitizer build would see a leak).
        // The module goes with its last device: its counts are read before.
        for (size_t i = 0; i + 1 < devs.size(); i++)
            EXPECT_EQ(detach(devs[i]), 0);
        EXPECT_EQ(m.st->detaches, static_cast<int>(devs.size()) - 1);
        EXPECT_EQ(detach(devs.back()), 0);
        EXPECT_EQ(ndevs(), 0);
    });
}

TEST(DeviceAttach, RefusedAttachFreesEverythingAndTheUnitStaysFree)
{
    run([] {
        tm_module m;
        m.load_it();
        m.st->fail_attach = ENXIO;
        struct device *dev = nullptr;
        EXPECT_EQ(m.attach_in_stack("wm", "name=ethy,speed=1", &dev), ENXIO);
        EXPECT_EQ(dev, nullptr);
        EXPECT_EQ(ndevs(), 0);
        ASSERT_EQ(m.attach_in_stack("ethy", nullptr, &dev), 0);
        in_stack([&] { EXPECT_STREQ(device_xname(dev), "ethy0"); });
        // Outside the stack context nothing attaches or detaches.
        struct device *other = nullptr;
        EXPECT_EQ(m.attach("wm", nullptr, &other, nullptr), EPERM);
        EXPECT_EQ(dev_detach(dev, 0), EPERM);
        EXPECT_EQ(dev_detach_name("ethy0", 0), EPERM);
        EXPECT_EQ(detach(dev), 0);
    });
}

TEST(DeviceDetach, RefusalsAndDeactivation)
{
    run([] {
        tm_module m;
        m.load_it();
        struct device *keep = nullptr, *a = nullptr, *b = nullptr;
        ASSERT_EQ(m.attach_in_stack("keep", nullptr, &keep), 0);   // holds the module
        int err = -1;
        in_stack([&] { err = m.attach_nodetach("nd", &a); });
        ASSERT_EQ(err, 0);
        EXPECT_EQ(detach(a), EOPNOTSUPP);
        in_stack([&] { EXPECT_EQ(config_deactivate(a), EOPNOTSUPP); });

        ASSERT_EQ(m.attach_in_stack("wm", nullptr, &b), 0);
        // A failing activate leaves the device active.
        m.st->fail_activate = EIO;
        in_stack([&] {
            EXPECT_EQ(config_deactivate(b), EIO);
            EXPECT_EQ(device_is_active(b), 1);
        });
        m.st->fail_activate = 0;
        // A failing detach keeps the device (deactivated first).
        m.st->fail_detach = EBUSY;
        EXPECT_EQ(detach(b), EBUSY);
        in_stack([&] {
            EXPECT_EQ(device_find_by_xname("wm0"), b);
            EXPECT_EQ(device_is_active(b), 0);
            EXPECT_EQ(config_deactivate(b), 0) << "an inactive device is left as it is";
        });
        m.st->fail_detach = 0;
        int name_err = -1, unknown_err = -1, stale_err = -1;
        in_stack([&] {
            name_err = dev_detach_name("wm0", 0);
            unknown_err = dev_detach_name("wm0", 0);
            stale_err = dev_detach(b, 0);
        });
        EXPECT_EQ(name_err, 0);
        EXPECT_EQ(unknown_err, ENXIO);
        EXPECT_EQ(stale_err, ENXIO) << "a device no longer attached";
        EXPECT_EQ(m.st->deactivates, 2);
        in_stack([&] { EXPECT_EQ(dev_detach(nullptr, 0), ENXIO); });
    });
}

TEST(DeviceDetach, TheLastDeviceOfAModuleClosesIt)
{
    run([] {
        tm_module m;
        m.load_it();
        struct device *a = nullptr, *b = nullptr;
        ASSERT_EQ(m.attach_in_stack("wm", nullptr, &a), 0);
        ASSERT_EQ(m.attach_in_stack("wm", nullptr, &b), 0);
        EXPECT_EQ(detach(a), 0);
        mod_test::flush_callbacks();
        EXPECT_TRUE(mapped(kDrv)) << "one device of the module is left";
        EXPECT_EQ(detach(b), 0);
        mod_test::flush_callbacks();
        EXPECT_FALSE(mapped(kDrv));
        in_stack([] { EXPECT_EQ(module_count(), 0); });

        // Loaded again: the module's own code detaches its last device and returns into code
        // that is still there; the module goes after that.
        m.load_it();
        a = nullptr;
        ASSERT_EQ(m.attach_in_stack("wm", nullptr, &a), 0);
        int err = -1;
        in_stack([&] {
            err = m.detach_self(a);
            EXPECT_TRUE(mapped(kDrv)) << "not while its code runs";
        });
        EXPECT_EQ(err, 0);
        mod_test::flush_callbacks();
        EXPECT_FALSE(mapped(kDrv));

        // Detached by a request proc (an unmount): the close does not sleep in that proc with
        // the others quiesced; it follows in stack context once the proc has finished.
        m.load_it();
        static struct device *last;
        static std::atomic<int> proc_err{-1};
        last = nullptr;
        ASSERT_EQ(m.attach_in_stack("wm", nullptr, &last), 0);
        in_stack([] {
            struct lwp *p = nullptr;
            ASSERT_EQ(kthread_create1(
                          [](void *) {
                              proc_err = dev_detach(last, 0);
                              kthread_exit(0);
                          },
                          nullptr, &p),
                      0);
        });
        ASSERT_TRUE(eventually([] { return proc_err.load() != -1; }));
        EXPECT_EQ(proc_err.load(), 0);
        ASSERT_TRUE(eventually([] { return !mapped(kDrv); }));
        in_stack([] {
            EXPECT_EQ(module_count(), 0);
            EXPECT_EQ(quiesce_depth(), 0);
        });
    });
}

// The detach operation runs while every other receive thread is parked, so that none runs the
// driver meanwhile; a device that asks for it is detached without that.
TEST(DeviceDetach, RunsWithTheOtherThreadsQuiescedUnlessTheDeviceAsksNot)
{
    run(
        [] {
            tm_module m;
            m.load_it();
            ASSERT_EQ(stk_ctl.ncore, 3);
            struct device *keep = nullptr, *a = nullptr, *b = nullptr;
            ASSERT_EQ(m.attach_in_stack("keep", nullptr, &keep), 0);
            ASSERT_EQ(m.attach_in_stack("wm", nullptr, &a), 0);
            ASSERT_EQ(m.attach_in_stack("wm", nullptr, &b), 0);
            m.st->detach_quiesce_depth = -1;
            EXPECT_EQ(detach(a), 0);
            EXPECT_EQ(m.st->detach_quiesce_depth, 1);
            EXPECT_GE(m.st->detach_parked, 2) << "the two other receive threads";
            in_stack([] { EXPECT_EQ(quiesce_depth(), 0) << "resumed after the detach"; });

            in_stack([&] { b->dv_flags |= DVF_NOQUIESCE; });
            m.st->detach_quiesce_depth = -1;
            EXPECT_EQ(detach(b), 0);
            EXPECT_EQ(m.st->detach_quiesce_depth, 0);
            // A removal from another thread quiesces too.
            struct device *r = nullptr;
            ASSERT_EQ(m.attach_in_stack("wm", nullptr, &r), 0);
            m.st->detach_quiesce_depth = -1;
            std::thread t([r] { dev_remove(r); });
            t.join();
            mod_test::flush_callbacks();
            EXPECT_EQ(m.st->detaches, 3);
            EXPECT_EQ(m.st->detach_quiesce_depth, 1);
            EXPECT_EQ(detach(keep), 0);
            mod_test::flush_callbacks();
            EXPECT_FALSE(mapped(kDrv));
        },
        {"-t", "3"});
}

// A module whose last device goes while it still has an interrupt entry, a descriptor source,
// an event counter and a shutdown hook registered: they go before its code is unmapped, so
// that a ready descriptor, a counter report or the orderly end never reaches that code.
TEST(DeviceDetach, WhatTheModuleLeftRegisteredGoesBeforeItsClose)
{
    run([] {
        tm_module m;
        m.load_it();
        using start_fn = int (*)(int, unsigned);
        using fd_fn = int (*)(int);
        using leave_fn = void (*)();
        auto start = reinterpret_cast<start_fn>(mod_test::module_sym(kDrv, "tm_ient_start"));
        auto fd_of = reinterpret_cast<fd_fn>(mod_test::module_sym(kDrv, "tm_ient_fd"));
        auto leave = reinterpret_cast<leave_fn>(mod_test::module_sym(kDrv, "tm_leave_behind"));
        ASSERT_NE(start, nullptr);
        ASSERT_NE(fd_of, nullptr);
        ASSERT_NE(leave, nullptr);
        int entries = 0, err = -1;
        in_stack([&] {
            for (struct ient *e = inter_all; e != nullptr; e = e->next_all)
                entries++;
            err = start(1, 0);
            leave();
        });
        ASSERT_EQ(err, 0);
        int efd = fd_of(0);
        struct device *dev = nullptr;
        ASSERT_EQ(m.attach_in_stack("wm", nullptr, &dev), 0);

        korvan_test::LogCapture cap;
        EXPECT_EQ(detach(dev), 0);
        mod_test::flush_callbacks();
        EXPECT_FALSE(mapped(kDrv));
        EXPECT_EQ(cap.count("module left an interrupt entry registered: removed"), 1);
        EXPECT_EQ(cap.count("module left 1 descriptor source(s) attached: detached"), 1);
        EXPECT_EQ(cap.count("module left event counter tm left behind attached: detached"), 1);
        EXPECT_EQ(cap.count("module left 1 shutdown hook(s) established: removed"), 1);
        in_stack([&] {
            int now = 0;
            for (struct ient *e = inter_all; e != nullptr; e = e->next_all)
                now++;
            EXPECT_EQ(now, entries);
            for (struct evcnt *ev = allevents.first; ev != nullptr; ev = ev->ev_next)
                EXPECT_NE(std::string(ev->ev_group), "tm");
        });

        // The module's descriptor is no longer watched: it can be watched anew, and becoming
        // readable runs only the new handler.
        static std::atomic<int> fired{0};
        int id = plat_irq_attach_fd(
            efd, PLAT_IRQ_READ,
            [](void *, int) -> const struct plat_event * {
                fired++;
                return nullptr;
            },
            nullptr, 0);
        ASSERT_GT(id, 0) << "still attached to the module's source: " << std::strerror(errno);
        uint64_t one = 1;
        ASSERT_EQ(write(efd, &one, sizeof one), static_cast<ssize_t>(sizeof one));
        EXPECT_TRUE(eventually([] { return fired.load() == 1; }));
        EXPECT_EQ(plat_irq_detach(id), 0);
        close(efd);
        // The scenario's orderly end runs the shutdown hooks: one left behind would call
        // unmapped code.
    });
}

TEST(DeviceRemove, FromAnotherThreadDetachesLaterInStackContext)
{
    run([] {
        tm_module m;
        m.load_it();
        struct device *keep = nullptr, *a = nullptr, *b = nullptr;
        ASSERT_EQ(m.attach_in_stack("keep", nullptr, &keep), 0);
        ASSERT_EQ(m.attach_in_stack("wm", nullptr, &a), 0);
        // Twice from an untracked thread: one detach.
        std::thread t([a] {
            dev_remove(a);
            dev_remove(a);
        });
        t.join();
        ASSERT_TRUE(eventually([&] { return m.st->detaches == 1; }));
        mod_test::flush_callbacks();
        EXPECT_EQ(m.st->detaches, 1);
        EXPECT_EQ(m.st->detach_in_stack, 1);
        EXPECT_EQ(m.st->detach_privs, 1) << "with proc0's privileges";
        in_stack([] { EXPECT_EQ(device_find_by_xname("wm0"), nullptr); });

        // Detached directly while its removal is on its way: the removal finds it gone.
        ASSERT_EQ(m.attach_in_stack("wm", nullptr, &b), 0);
        in_stack([&] {
            dev_remove(b);
            EXPECT_EQ(dev_detach(b, 0), 0);
        });
        mod_test::flush_callbacks();
        EXPECT_EQ(m.st->detaches, 2);

        // Nothing to do for no device, or one that cannot be detached.
        struct device *nd = nullptr;
        int err = -1;
        in_stack([&] { err = m.attach_nodetach("nd", &nd); });
        ASSERT_EQ(err, 0);
        dev_remove(nullptr);
        dev_remove(nd);
        mod_test::flush_callbacks();
        in_stack([&] { EXPECT_EQ(device_find_by_xname("nd0"), nd); });
        EXPECT_EQ(detach(keep), 0);
    });
}
