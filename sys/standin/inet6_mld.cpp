// Weak stand-ins until the multicast listener protocol lands (owner: the MLD task): joining
// and leaving a group sends no report.
struct in6_multi;

extern "C" {
__attribute__((weak)) void mld_start_listening(struct in6_multi *) {}
__attribute__((weak)) void mld_stop_listening(struct in6_multi *) {}
}
