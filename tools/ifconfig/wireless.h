// ifconfig's wireless words: the network name, WEP keys, the channel, the operating mode as a
// media option, and the lists of networks heard and of stations; the wireless lines of an
// interface's listing.
#pragma once

#include <string>

namespace ifconfig_wireless {

bool is_wireless_word(const std::string &word);
// Runs the word at argv[i] and its arguments over the inet socket `sock`: 0, or the exit
// status of a failure; *used gets the number of words taken.
int configure(int sock, const std::string &name, int argc, char **argv, int i, int *used);
// The "ssid ... channel ... bssid ..." lines of a wireless interface (nothing for others).
void show(int sock, const std::string &name);
// A media word of type 802.11 as text, or "" for other types.
std::string media_text(int word);
extern const char *const kUsage;

}  // namespace ifconfig_wireless
