// The directory a build's tests share (KORVAN_TEST_ROOT, made by ctest outside the build tree,
// open for every user to pass through), and copies there of the programs tests run as other
// users: a checkout may lie in a directory only its owner may enter, and a program run as
// another user must still be reachable by that user, and whatever it opens beside itself too.
#pragma once

#include <string>

namespace korvan_test {

// $KORVAN_TEST_ROOT, or /tmp for a test run by hand outside ctest.
std::string shared_dir();

// A copy of the program at path (a hard link where the file system and the file's mode allow)
// in a directory every user may read and enter: <shared_dir()>/bin, or, outside ctest, one of
// this process's own in /tmp, removed at its end. Each call renews the copy (the build may have
// made the program again), replacing it atomically. "" when it cannot be made, with the reason
// in *why when given.
std::string program_for_other_users(const std::string &path, std::string *why = nullptr);

}  // namespace korvan_test
