// ifconfig's tunnel words: outer addresses of gif and gre interfaces and the link flags that
// select their modes.
#pragma once

#include <string>

namespace ifconfig_tunnel {

// A word this file serves.
bool is_tunnel_word(const std::string &word);
// Runs the word at argv[i] and its arguments: 0, or the exit status of a failure; *used gets
// the number of words taken.
int configure(int sock, const std::string &name, int argc, char **argv, int i, int *used);
// The "tunnel inet A --> B" line of an interface that has outer addresses.
void show(int sock, const std::string &name);
// The usage lines.
extern const char *const kUsage;

}  // namespace ifconfig_tunnel
