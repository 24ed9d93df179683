#include "test_area.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

namespace korvan_test {

namespace {

constexpr mode_t kOpenToAll = 0755;

std::string fail(std::string *why, const std::string &what)
{
    if (why != nullptr)
        *why = what + ": " + std::strerror(errno);
    return "";
}

// The directory of this process's own, for runs outside ctest: removed when the process ends.
class OwnBinDir {
public:
    OwnBinDir()
    {
        char tmpl[] = "/tmp/korvan-bin-XXXXXX";
        if (mkdtemp(tmpl) != nullptr && chmod(tmpl, kOpenToAll) == 0)
            path_ = tmpl;
    }
    ~OwnBinDir()
    {
        std::error_code ec;
        if (!path_.empty())
            std::filesystem::remove_all(path_, ec);
    }
    OwnBinDir(const OwnBinDir &) = delete;
    OwnBinDir &operator=(const OwnBinDir &) = delete;
    const std::string &path() const { return path_; }

private:
    std::string path_;
};

// <shared>/bin, made open to all users; "" with the reason when it cannot be.
std::string bin_dir(std::string *why)
{
    const char *shared = getenv("KORVAN_TEST_ROOT");
    if (shared == nullptr || *shared == '\0') {
        static OwnBinDir own;
        if (own.path().empty())
            return fail(why, "cannot make a directory for programs in /tmp");
        return own.path();
    }
    std::string dir = std::string(shared) + "/bin";
    if (mkdir(shared, kOpenToAll) != 0 && errno != EEXIST)
        return fail(why, std::string("cannot make ") + shared);
    if (mkdir(dir.c_str(), kOpenToAll) != 0 && errno != EEXIST)
        return fail(why, "cannot make " + dir);
    if (chmod(dir.c_str(), kOpenToAll) != 0)
        return fail(why, "cannot open " + dir + " to other users");
    return dir;
}

// A name beside the copy that no other thread or process uses at the same time.
std::string scratch_name(const std::string &dir, const std::string &base)
{
    static std::atomic<unsigned> next{0};
    return dir + "/." + base + "." + std::to_string(getpid()) + "." + std::to_string(next++);
}

bool readable_and_runnable_by_all(const struct stat &st)
{
    return (st.st_mode & (S_IROTH | S_IXOTH)) == (S_IROTH | S_IXOTH);
}

// Copies the bytes of from into a new file at to, of mode 0755.
bool copy_file(const std::string &from, const std::string &to, off_t size)
{
    int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return false;
    int out = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kOpenToAll);
    bool ok = out >= 0;
    for (off_t done = 0; ok && done < size;) {
        ssize_t n = sendfile(out, in, nullptr, size_t(size - done));
        ok = n > 0;
        done += ok ? n : 0;
    }
    ok = ok && fchmod(out, kOpenToAll) == 0;
    if (out >= 0 && close(out) != 0)
        ok = false;
    int err = errno;
    close(in);
    if (!ok)
        unlink(to.c_str());
    errno = err;
    return ok;
}

}  // namespace

std::string shared_dir()
{
    const char *shared = getenv("KORVAN_TEST_ROOT");
    return shared != nullptr && *shared != '\0' ? shared : "/tmp";
}

std::string program_for_other_users(const std::string &path, std::string *why)
{
    std::string dir = bin_dir(why);
    if (dir.empty())
        return "";
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return fail(why, "no program at " + path);
    std::string base = path.substr(path.rfind('/') + 1);
    std::string scratch = scratch_name(dir, base);
    // A hard link shares the file's mode: only one every user may read and run will do.
    bool linked = readable_and_runnable_by_all(st) && link(path.c_str(), scratch.c_str()) == 0;
    if (!linked && !copy_file(path, scratch, st.st_size))
        return fail(why, "cannot copy " + path + " to " + scratch);
    std::string copy = dir + "/" + base;
    if (rename(scratch.c_str(), copy.c_str()) != 0) {
        unlink(scratch.c_str());
        return fail(why, "cannot put the copy of " + path + " at " + copy);
    }
    return copy;
}

}  // namespace korvan_test
