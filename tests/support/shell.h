// Shell command lines that system tests run to make and inspect their peers (namespaces, TAP
// devices, Linux's addresses and counters, captures).
#pragma once

#include <string>

namespace korvan_test {

// Runs a command line with /bin/sh: its exit status, or -1 when it did not exit (a signal).
int sh(const std::string &cmd);
// What a command line writes to its standard output, and its exit status in *status when
// asked (-1 when it did not exit); empty when it cannot be started.
std::string out_of(const std::string &cmd, int *status = nullptr);

}  // namespace korvan_test
