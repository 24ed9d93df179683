/*
 * The Linux side of the TAP driver, apart from the stack's headers (the host's interface
 * headers define names of their own for the same things).
 */
#ifndef DRIVERS_LTAP_LTAP_HOST_H
#define DRIVERS_LTAP_LTAP_HOST_H

#ifdef __cplusplus
extern "C" {
#endif

/* Opens the TAP device by name, non-blocking (made when it does not exist and the manager
 * may): 0 with the descriptor in *fdp, or an errno. */
int ltap_open_tap(const char *ifname, int *fdp);

#ifdef __cplusplus
}
#endif

#endif
