// Stand-ins until IPv4 and UDP are built (owner: the IPv4 task): the settings that the start
// options `forward`, `fastforward` and `reuseport_unicast` set, at their start values.
extern "C" {
__attribute__((weak)) int ipforwarding = 0;
__attribute__((weak)) int reuseport_unicast = 0;
}
