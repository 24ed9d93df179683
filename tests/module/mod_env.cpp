#include "mod_env.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <dlfcn.h>
#include <fstream>

#include "stack_child.h"
#include "sys/module/module_load.h"
#include "build_dir.h"

namespace mod_test {

void use_test_modules()
{
    std::string path = korvan_test::build_path("tests/module/mods") + ":" + korvan_test::build_path("modules");
    if (const char *old = std::getenv("LD_LIBRARY_PATH"); old != nullptr && *old != '\0')
        path += std::string(":") + old;
    setenv("LD_LIBRARY_PATH", path.c_str(), 1);
}

std::string tm_path(const std::string &file) { return korvan_test::build_path("tests/module/mods") + "/" + file; }

bool mapped(const std::string &file)
{
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);)
        if (line.size() > file.size() && line.compare(line.size() - file.size() - 1, std::string::npos, "/" + file) == 0)
            return true;
    return false;
}

void *module_sym(const std::string &file, const char *name)
{
    void *h = dlopen(file.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (h == nullptr)
        return nullptr;
    void *p = dlsym(h, name);
    dlclose(h);     // the loader's own reference keeps it loaded
    return p;
}

int load(const std::string &name, const char *options, int verbose)
{
    int err = -1;
    stack_test::in_stack([&] { err = nw_dlload_module(verbose, name.c_str(), options); });
    return err;
}

void flush_callbacks()
{
    // Callbacks run in the order they were queued, at one priority: an empty one queued now
    // runs after every earlier one, and whatever those queued in turn runs before a second.
    stack_test::in_stack([] {});
    stack_test::in_stack([] {});
}

} // namespace mod_test
