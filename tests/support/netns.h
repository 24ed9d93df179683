// Network namespaces of the tests' own: named after the test process, so that parallel tests never
// meet, and removed when the test ends. A test killed by its time-out cannot remove its own, so
// making one first removes those of the same prefix whose process has gone.
#pragma once

#include <string>

namespace korvan_test {

class Netns {
public:
    // Makes the namespace <prefix>-<pid>x<n> (n counts this process's namespaces of that prefix).
    explicit Netns(const std::string &prefix);
    ~Netns();
    Netns(const Netns &) = delete;
    Netns &operator=(const Netns &) = delete;

    bool ok() const { return ok_; }
    const std::string &name() const { return name_; }
    // A command line run inside the namespace.
    std::string in(const std::string &command) const { return "ip netns exec " + name_ + " " + command; }

private:
    std::string name_;
    bool ok_ = false;
};

// Removes the namespaces named <prefix>-<pid>x... whose process is gone (not those of a longer
// prefix that begins with this one); how many it removed.
int sweep_stale_netns(const std::string &prefix);

}  // namespace korvan_test
