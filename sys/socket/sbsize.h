/* Socket-buffer size accounting against a limit. */
#ifndef SYS_SOCKET_SBSIZE_H
#define SYS_SOCKET_SBSIZE_H

#ifdef __cplusplus
extern "C" {
#endif

/* The account: a running total of the buffer sizes charged to it. */
struct uidinfo {
    unsigned long ui_sbsize;
};

/*
 * Changes *hiwat to `to`, keeping the account's total. Growing past `limit` is refused (0,
 * nothing changed); shrinking is always accepted. 1 when accepted.
 */
int chgsbsize(struct uidinfo *ui, unsigned long *hiwat, unsigned long to, unsigned long limit);

#ifdef __cplusplus
}
#endif

#endif
