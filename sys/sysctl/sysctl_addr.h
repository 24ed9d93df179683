/*
 * Addresses of the manager's records in what clients read (listings of files and sockets, the
 * exported-statistics lookup). They undo the randomisation of the manager's layout, so only a
 * client that may read the manager's memory anyway (the superuser, the manager's own user,
 * asked of the kernel for the requester) sees them; anyone else sees in their place an
 * identifier that stands for the same record in every listing (a keyed hash of the address,
 * 0 for none), so that records still pair up. Stack context only.
 */
#ifndef SYS_SYSCTL_SYSCTL_ADDR_H
#define SYS_SYSCTL_SYSCTL_ADDR_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* May the client of the running request see the manager's addresses? (The stack's own
   requests may.) */
int sysctl_may_see_addresses(void);
/* What a record shows for address p: p itself while addresses are shown, else its stand-in. */
uint64_t sysctl_shown_addr(const void *p);

#ifdef __cplusplus
}

/* Listings made inside its scope show addresses as the requester may see them. */
class sysctl_addr_scope {
public:
    sysctl_addr_scope();
    ~sysctl_addr_scope();
    sysctl_addr_scope(const sysctl_addr_scope &) = delete;
    sysctl_addr_scope &operator=(const sysctl_addr_scope &) = delete;

private:
    int saved_;
};
#endif

#endif
