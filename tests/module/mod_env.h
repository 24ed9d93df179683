// Test support for modules: where the test modules are, what a loaded module holds, whether
// its file is mapped, and loads in stack context.
#pragma once

#include <string>

namespace mod_test {

// Puts the test modules' directory and the project's modules (the shim) on the loader's path
// of the child processes the test starts. Call it before run_stack.
void use_test_modules();

// The absolute path of a test module.
std::string tm_path(const std::string &file);

// Whether a file of that name is mapped in this process now (/proc/self/maps).
bool mapped(const std::string &file);

// A symbol of a loaded module (null when the module is not loaded).
void *module_sym(const std::string &file, const char *name);
template <typename T> T *module_var(const std::string &file, const char *name)
{
    return static_cast<T *>(module_sym(file, name));
}

// nw_dlload_module in stack context (proc0): its result.
int load(const std::string &name, const char *options = nullptr, int verbose = 0);

// Runs every stack-context callback queued before this call (a module close after a detach).
void flush_callbacks();

} // namespace mod_test
