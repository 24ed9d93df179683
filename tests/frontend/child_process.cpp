/*
 * Spawns a program and talks to it over two pipes, one for each direction. The constructor keeps
 * the parent's ends as stdio streams: say() writes to one, read_line() and words() block on the
 * other, and wait() closes both before collecting the status. If no pipe can be made, the streams
 * stay null and the later calls do nothing.
 */
#include "child_process.h"

#include <gtest/gtest.h>

#include "build_dir.h"
#include "child_run.h"

#include <cstdlib>
#include <spawn.h>
#include <sstream>
#include <unistd.h>

namespace fe_test {
namespace {


}  // namespace

child_process::child_process(const std::string &program, const std::vector<std::string> &args,
                             const std::vector<std::string> &env)
{
    std::string exe = korvan_test::build_path(program);
    int in[2], out[2];
    if (pipe(in) != 0)
        return;
    if (pipe(out) != 0) {
        close(in[0]);
        close(in[1]);
        return;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    // Nothing else of this process: the program must see the end of its input.
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    posix_spawnattr_t at;
    posix_spawnattr_init(&at);
    korvan_test::fresh_signals(&at);
    // These vectors own the strings that argv and envp point into, so they must live until
    // posix_spawn returns.
    std::vector<std::string> words = args, envw = korvan_test::environment_with(env);
    std::vector<char *> argv{exe.data()}, envp;
    for (auto &w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    for (auto &w : envw)
        envp.push_back(w.data());
    envp.push_back(nullptr);
    if (posix_spawn(&pid_, exe.c_str(), &fa, &at, argv.data(), envp.data()) != 0)
        pid_ = -1;
    posix_spawnattr_destroy(&at);
    posix_spawn_file_actions_destroy(&fa);
    // The child has its own copies. If the parent kept out[1] open, read_line() would never see
    // the end of the output.
    close(in[0]);
    close(out[1]);
    to_ = fdopen(in[1], "w");
    from_ = fdopen(out[0], "r");
}

void child_process::say(const std::string &line)
{
    if (to_ == nullptr)
        return;
    std::fputs((line + "\n").c_str(), to_);
    std::fflush(to_);
}

bool child_process::read_line(std::string *line)
{
    char *l = nullptr;
    size_t cap = 0;
    ssize_t n = from_ != nullptr ? getline(&l, &cap, from_) : -1;
    // Three bytes ending in a newline give two characters; a last line without one is kept whole.
    if (n > 0)
        line->assign(l, size_t(n) - (l[n - 1] == '\n' ? 1 : 0));
    std::free(l);
    return n > 0;
}

std::vector<std::string> child_process::words()
{
    std::vector<std::string> out;
    std::string line;
    if (read_line(&line)) {
        std::istringstream in(line);
        for (std::string w; in >> w;)
            out.push_back(w);
    }
    return out;
}

int child_process::wait()
{
    // The input is closed before the wait, since a program reading to its end would not finish
    // otherwise. Clearing the pointers and pid_ lets the destructor call this again after an
    // explicit wait().
    if (to_ != nullptr) {
        fclose(to_);
        to_ = nullptr;
    }
    if (from_ != nullptr) {
        fclose(from_);
        from_ = nullptr;
    }
    if (pid_ > 0) {
        // Bounded: a program still blocked in the stack is ended.
        if (!korvan_test::wait_bounded(pid_, 30000, &status_))
            ADD_FAILURE() << "client process " << pid_ << " did not end";
        pid_ = -1;
    }
    return status_;
}

}  // namespace fe_test
