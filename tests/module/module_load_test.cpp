// The module loader with real modules: file-name forms, entry records and their checks, the
// messages of failed loads, an init that fails after registering things, older drivers through
// the shim, loads from a request proc on the main thread. Each scenario runs the stack in a
// child process of its own.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "core_env.h"
#include "log_capture.h"
#include "mod_env.h"
#include "stack_child.h"
#include "sys/device/device.h"
#include "sys/device/evcnt.h"
#include "sys/kern/interrupt.h"
#include "sys/kern/korvan_self.h"
#include "sys/mem/malloc.h"
#include "sys/module/module_load.h"
#include "sys/kern/proc.h"
#include "testmod/tm_state.h"

using mod_test::load;
using mod_test::mapped;
using mod_test::module_var;
using stack_test::eventually;
using stack_test::in_stack;

namespace {

// The directories have to be in the environment before the child starts, because the dynamic
// loader reads LD_LIBRARY_PATH once, at program start. A child killed by a signal fails the test
// just as a non-zero exit does.
void run(const std::vector<std::string> &args, const std::function<void()> &scenario)
{
    mod_test::use_test_modules();
    int status = stack_test::run_stack(args, scenario, 240);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the scenario's child ended with wait status 0x" << std::hex << status;
}

// Walks the next_all chain; a null head gives 0. Callers run it through in_stack, so the walk
// happens in stack context rather than on the scenario's thread.
int count_list(struct ient *e)
{
    int n = 0;
    for (; e != nullptr; e = e->next_all)
        n++;
    return n;
}

int count_devs()
{
    int n = 0;
    for (struct device *d = alldevs.first; d != nullptr; d = d->dv_next)
        n++;
    return n;
}

// Counters without a group are passed over, since strcmp must not be given a null pointer.
bool has_evcnt_group(const char *group)
{
    for (struct evcnt *ev = allevents.first; ev != nullptr; ev = ev->ev_next)
        if (ev->ev_group != nullptr && std::strcmp(ev->ev_group, group) == 0)
            return true;
    return false;
}

// What standard error receives while fn runs.
std::string stderr_of(const std::function<void()> &fn)
{
    // Redirects descriptor 2 itself rather than a C or C++ stream, so output from other threads of
    // the process, such as the one doing the load, is caught too. mkstemp replaces the X's in
    // place, which is why tmpl can serve later as the file's name.
    char tmpl[] = "/tmp/korvan-mod-err-XXXXXX";
    int fd = mkstemp(tmpl);
    int saved = dup(2);
    dup2(fd, 2);
    fn();
    // Standard error is put back before anything is read, so later output does not land in the
    // temporary file.
    dup2(saved, 2);
    close(saved);
    close(fd);
    // Opened again by name to read from the start: fd shares its offset with the redirected
    // descriptor 2 and would stand at the end of what was written. The unlink must therefore come
    // after the read.
    std::ifstream in(tmpl);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    unlink(tmpl);
    return text;
}

} // namespace

// Each row: a module name, its options, the result, the message logged (none when empty), and
// whether the file stays mapped.
TEST(ModuleLoad, FormsEntriesAndTheirMessages)
{
    run({}, [] {
        // The rows share one child, so a module loaded by an earlier row is still there for later
        // ones. That is why the two relative paths to lsm-tm_good.so leave file empty: the first
        // row already keeps that file mapped. The nmod-tm_absent.so row expects an omod- name in
        // its message, because the older form is tried when the nmod- file is missing. The last
        // name has PATH_MAX characters, one too many once the terminating null is added.
        struct row {
            std::string name;
            const char *options;
            int err;
            std::string message;
            std::string file;      // the file that stays mapped or must not be
            bool stays;
        } rows[] = {
            {"lsm-tm_good.so", "a=1,b", 0, "", "lsm-tm_good.so", true},
            {"nmod-tm_v2.so", nullptr, EINVAL, "Driver variant mismatch.", "nmod-tm_v2.so", false},
            {"lsm-tm_variant1.so", nullptr, EINVAL, "lsm variant mismatch.", "lsm-tm_variant1.so", false},
            {"nmod-tm_noentry.so", nullptr, ENXIO, "Unable to load nmod-tm_noentry.so: ", "nmod-tm_noentry.so", false},
            {"nmod-tm_absent.so", nullptr, ENXIO, "Unable to load omod-tm_absent.so: omod-tm_absent.so: cannot open",
             "omod-tm_absent.so", false},
            {"lsm-tm_absent.so", nullptr, ENXIO, "Unable to load lsm-tm_absent.so: lsm-tm_absent.so: cannot open",
             "lsm-tm_absent.so", false},
            {"nmod-", nullptr, ENXIO, "Unable to load nmod-: ", "nmod-", false},
            {"mods/lsm-tm_good.so", nullptr, EINVAL,
             "Unable to load mods/lsm-tm_good.so: neither a module file name nor an absolute path", "", false},
            {"../lsm-tm_good.so", nullptr, EINVAL, "neither a module file name nor an absolute path", "", false},
            {mod_test::tm_path("nmod-tm_drv.so"), "x", 0, "", "nmod-tm_drv.so", true},
            {std::string(PATH_MAX, 'a'), nullptr, EINVAL, ": name too long", "", false},
        };
        for (const row &r : rows) {
            // Cuts the PATH_MAX-long name down to something readable in a failure report.
            SCOPED_TRACE(r.name.substr(0, 60));
            // A new capture for each row, so the counts below cover that row's load alone.
            korvan_test::LogCapture cap;
            EXPECT_EQ(load(r.name, r.options), r.err);
            if (!r.message.empty()) {
                EXPECT_EQ(cap.count(r.message), 1) << "logged once";
            } else {
                EXPECT_EQ(cap.count("Unable to"), 0);
            }
            if (!r.file.empty()) {
                EXPECT_EQ(mapped(r.file), r.stays);
            }
        }
        // An empty name is refused without a word.
        korvan_test::LogCapture cap;
        EXPECT_EQ(load(""), EINVAL);
        EXPECT_TRUE(cap.lines().empty());
        // A null name cannot go through load(), whose std::string parameter must not be built from
        // a null pointer, so the loader is called directly in stack context.
        int err = 0;
        in_stack([&] { err = nw_dlload_module(0, nullptr, nullptr); });
        EXPECT_EQ(err, EINVAL);
        // Called straight from the scenario's thread. The name is one that loaded in the first
        // row, so the context is what earns the refusal.
        EXPECT_EQ(nw_dlload_module(0, "lsm-tm_good.so", nullptr), EPERM) << "outside stack context";
    });
}

TEST(ModuleLoad, InitGetsItsHandleTheSelfRecordAndACopyOfTheOptions)
{
    run({}, [] {
        static char options[] = "a=1,b";
        ASSERT_EQ(load("lsm-tm_good.so", options), 0);
        // Points into the module's own data, so it stays usable for as long as the module is
        // loaded; the checks after the second load rely on that.
        auto *st = module_var<tm_state>("lsm-tm_good.so", "tm_state");
        ASSERT_NE(st, nullptr);
        EXPECT_EQ(st->inits, 1);
        EXPECT_EQ(st->selfp, korvan_selfp);
        EXPECT_EQ(st->init_in_stack, 1);
        EXPECT_STREQ(st->options, "a=1,b");
        // RTLD_NOLOAD yields the handle of the copy already loaded and adds a reference to it,
        // which the dlclose below gives back.
        void *h = dlopen("lsm-tm_good.so", RTLD_NOW | RTLD_NOLOAD);
        EXPECT_EQ(st->handle, h);
        dlclose(h);
        // On Linux the main thread's id equals the process id, so a different value means that
        // another thread ran the module's constructor.
        EXPECT_NE(st->ctor_tid, getpid()) << "at proc0's request the receive thread loads it";

        // The same file again by its path: the same module, a second init; no options.
        ASSERT_EQ(load(mod_test::tm_path("lsm-tm_good.so")), 0);
        // The count rises in the same tm_state, which shows that the path led to the copy already
        // mapped and not to a second one.
        EXPECT_EQ(st->inits, 2);
        EXPECT_EQ(st->options_null, 1);
        in_stack([] { EXPECT_EQ(module_count(), 1); });
    });
}

// The init registers a device, an interrupt entry, a descriptor source, an event counter and a
// shutdown hook, then fails with ENOMEM. Each must be taken back, with one message apiece, before
// the file is unmapped, since what stayed registered would point into memory that is gone.
TEST(ModuleLoad, FailedInitIsClosedAndLeavesNothingBehind)
{
    run({}, [] {
        // Counts taken before the load. The stack has entries and devices of its own, so the
        // checks compare with these numbers and not with zero.
        int entries = 0, devs = 0, cores = 0;
        in_stack([&] {
            entries = count_list(inter_all);
            devs = count_devs();
        });
        cores = stk_ctl.ncore;
        korvan_test::LogCapture cap;
        EXPECT_EQ(load("nmod-tm_initfail.so", "opt"), ENOMEM);
        EXPECT_EQ(cap.count("Unable to init nmod-tm_initfail.so: Cannot allocate memory"), 1);
        EXPECT_EQ(cap.count("module left device tmfail0 attached: detached"), 1);
        EXPECT_EQ(cap.count("module left an interrupt entry registered: removed"), 1);
        EXPECT_EQ(cap.count("module left 1 descriptor source(s) attached: detached"), 1);
        EXPECT_EQ(cap.count("module left event counter tm left behind attached: detached"), 1);
        EXPECT_EQ(cap.count("module left 1 shutdown hook(s) established: removed"), 1);
        EXPECT_FALSE(mapped("nmod-tm_initfail.so"));
        in_stack([&] {
            EXPECT_EQ(count_list(inter_all), entries);
            EXPECT_EQ(count_devs(), devs);
            EXPECT_FALSE(has_evcnt_group("tm"));
            EXPECT_EQ(module_count(), 0);
        });
        EXPECT_GE(stk_ctl.ncore, cores);
        // The orderly end runs the shutdown hooks: one left behind would call unmapped code.
    });
}

// What cannot be removed keeps the module loaded: a device whose detach fails still has code
// in it that could run.
TEST(ModuleLoad, FailedInitWithADeviceThatStaysKeepsTheModule)
{
    run({}, [] {
        korvan_test::LogCapture cap;
        // The caller still gets the init's own error, although the module stays in memory.
        EXPECT_EQ(load("nmod-tm_initstuck.so"), ENOMEM);
        EXPECT_EQ(cap.count("module left device tmfail0 attached: Device or resource busy"), 1);
        EXPECT_EQ(cap.count("Unable to init nmod-tm_initstuck.so: kept loaded"), 1);
        EXPECT_TRUE(mapped("nmod-tm_initstuck.so"));
        auto *st = module_var<tm_state>("nmod-tm_initstuck.so", "tm_state");
        ASSERT_NE(st, nullptr);
        // Once it lets go, the device detaches; the module stays (its loader no longer owns it).
        st->fail_detach = 0;
        int err = -1;
        in_stack([&] { err = dev_detach_name("tmfail0", 0); });
        EXPECT_EQ(err, 0);
        // A close of the module would be queued as a callback after the detach. Without this flush
        // the file could still be mapped merely because that callback had not run yet, and the
        // next check would prove nothing.
        mod_test::flush_callbacks();
        EXPECT_TRUE(mapped("nmod-tm_initstuck.so"));
    });
}

// The caller asks for the nmod- name, but the driver exists under the omod- one. The shim is
// loaded and receives a single text, the file name followed by a space and the options, from which
// the driver's init gets its options back.
TEST(ModuleLoad, OlderDriverRunsThroughTheShimWithItsText)
{
    run({}, [] {
        korvan_test::LogCapture cap;
        ASSERT_EQ(load("nmod-tm_old.so", "opts,x=1"), 0);
        EXPECT_EQ(cap.count("shim: omod-tm_old.so opts,x=1"), 1);
        EXPECT_TRUE(mapped("nmod-shim.so"));
        auto *st = module_var<tm_state>("omod-tm_old.so", "tm_state");
        ASSERT_NE(st, nullptr) << "the older driver stays loaded";
        EXPECT_EQ(st->inits, 1);
        EXPECT_STREQ(st->options, "opts,x=1");

        // Without options the text is the file name alone.
        ASSERT_EQ(load("nmod-tm_old.so"), 0);
        // The capture spans both loads and counts lines containing the text. The first load's
        // line, which goes on with its options, matches as well: one from each load makes 2.
        EXPECT_EQ(cap.count("shim: omod-tm_old.so"), 2);
        EXPECT_EQ(st->inits, 2);
        EXPECT_EQ(st->options_null, 1);
    });
}

// Opening a FIFO for reading normally blocks until a writer appears, and none ever does here. The
// file's type must thus be found out before the file is opened, or the load would never return.
TEST(ModuleLoad, FilesThatAreNotRegularAreRefusedWithoutHanging)
{
    run({}, [] {
        char dir[] = "/tmp/korvan-mod-fifo-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        std::string fifo = std::string(dir) + "/nmod-fifo.so";
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        struct row {
            std::string path;
            std::string message;
        } rows[] = {
            {fifo, fifo + ": not a regular file"},
            {dir, std::string(dir) + ": not a regular file"},
            {std::string(dir) + "/absent.so", "absent.so: No such file or directory"},
        };
        for (const row &r : rows) {
            korvan_test::LogCapture cap;
            EXPECT_EQ(load(r.path), ENXIO) << r.path;
            EXPECT_EQ(cap.count(r.message), 1) << r.path;
        }
        // The FIFO goes first, since rmdir removes only an empty directory.
        unlink(fifo.c_str());
        rmdir(dir);
    });
}

// Both loads fail in the same way and differ only in the verbose argument, so a difference on
// standard error comes from that flag.
TEST(ModuleLoad, VerboseLoadsReportOnTheConsoleToo)
{
    run({}, [] {
        std::string quiet = stderr_of([] { EXPECT_EQ(load("nmod-tm_absent.so", nullptr, 0), ENXIO); });
        EXPECT_EQ(quiet.find("Unable to load"), std::string::npos) << quiet;
        std::string loud = stderr_of([] { EXPECT_EQ(load("nmod-tm_absent.so", nullptr, 1), ENXIO); });
        EXPECT_NE(loud.find("Unable to load omod-tm_absent.so: "), std::string::npos) << loud;
    });
}

// The loader's own allocations failing (the heap hook refuses one odd size, which nothing
// else asks for meanwhile): the messages for no memory, ENOMEM, and nothing left loaded.
TEST(ModuleLoad, NoMemoryForTheLoadersOwnBlocks)
{
    run({}, [] {
        // Static because the hook below is a plain function pointer: its lambda can capture
        // nothing, yet must see the size chosen for the current row.
        static size_t fail_size;
        struct row {
            std::string name;
            std::string options;
            size_t fail;                 // the size of the block refused
            std::string message;
            std::vector<std::string> not_mapped;
        };
        // 5 + 166 + 3 characters make 174, and the terminating null makes 175. The nmod- and omod-
        // prefixes are equally long, so absent.size() + 1 is also the size of the omod- name.
        std::string absent = "nmod-" + std::string(166, 'q') + ".so";       // "omod-..." needs 175 bytes
        std::string opts = std::string(210, 'o');                              // its copy needs 211
        // "omod-tm_old.so " is 15 characters, so the joined text takes 15 + 223 + 1 = 239 bytes.
        std::string older_opts = std::string(223, 'p');          // "omod-tm_old.so " + options: 239
        row rows[] = {
            {absent, "", absent.size() + 1, "Unable to load " + absent + ": nomem", {}},
            {"lsm-tm_good.so", opts, opts.size() + 1, "Unable to load lsm-tm_good.so: no mem", {"lsm-tm_good.so"}},
            {"nmod-tm_old.so", older_opts, std::strlen("omod-tm_old.so ") + older_opts.size() + 1,
             "Unable to load omod-tm_old.so: no mem", {"omod-tm_old.so", "nmod-shim.so"}},
        };
        for (const row &r : rows) {
            SCOPED_TRACE(r.message.substr(0, 80));
            korvan_test::LogCapture cap;
            fail_size = r.fail;
            // Stands in for the allocator: a null block asks for new memory, size 0 frees,
            // anything else resizes. Freeing is handled apart because what realloc does with size
            // 0 varies between implementations. Only a new block of exactly fail_size bytes is
            // refused; growing an existing block to that size goes through.
            malloc_bsd_heap_hook = [](void *block, size_t size) -> void * {
                if (block != nullptr && size == 0) {
                    std::free(block);
                    return nullptr;
                }
                return block == nullptr && size == fail_size ? nullptr : std::realloc(block, size);
            };
            int err = load(r.name, r.options.empty() ? nullptr : r.options.c_str());
            // Taken out before the checks, so that they and the next row's setup allocate
            // normally.
            malloc_bsd_heap_hook = nullptr;
            EXPECT_EQ(err, ENOMEM);
            EXPECT_EQ(cap.count(r.message), 1);
            for (const std::string &f : r.not_mapped)
                EXPECT_FALSE(mapped(f)) << f;
            in_stack([] { EXPECT_EQ(module_count(), 0); });
        }
    });
}

// A load asked for by a request proc runs on the main thread, which is also where the host's
// error text arises: the message still carries it.
TEST(ModuleLoad, LoadFromARequestProcRunsOnTheMainThread)
{
    run({}, [] {
        // Written by the proc and read by the scenario's thread, hence atomic; static so that the
        // captureless lambda given to kthread_create1 can reach them. -1 means that no result has
        // come yet.
        static std::atomic<int> result{-1}, failed{-1};
        korvan_test::LogCapture cap;
        in_stack([] {
            struct lwp *p = nullptr;
            ASSERT_EQ(kthread_create1(
                          [](void *) {
                              // Stored before result, so once the wait below sees result change,
                              // failed holds its final value too.
                              failed = nw_dlload_module(0, "lsm-tm_absent.so", nullptr);
                              result = nw_dlload_module(0, "nmod-tm_drv.so", "from a proc");
                              kthread_exit(0);
                          },
                          nullptr, &p),
                      0);
        });
        ASSERT_TRUE(eventually([] { return result.load() != -1; }));
        EXPECT_EQ(failed.load(), ENXIO);
        EXPECT_EQ(cap.count("Unable to load lsm-tm_absent.so: lsm-tm_absent.so: cannot open shared object file"), 1);
        EXPECT_EQ(result.load(), 0);
        auto *st = module_var<tm_state>("nmod-tm_drv.so", "tm_state");
        ASSERT_NE(st, nullptr);
        // The opposite of a load asked for at proc0's request, where the constructor's thread id
        // differs from the process id.
        EXPECT_EQ(st->ctor_tid, getpid()) << "loaded by the main thread";
        EXPECT_EQ(st->init_in_stack, 1);
        EXPECT_STREQ(st->options, "from a proc");
    });
}
