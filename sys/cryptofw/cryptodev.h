/*
 * /dev/crypto: client processes open sessions of the crypto framework and run requests on
 * them through device controls on the open.
 */
#ifndef SYS_CRYPTOFW_CRYPTODEV_H
#define SYS_CRYPTOFW_CRYPTODEV_H

#ifdef __cplusplus
extern "C" {
#endif

struct lwp;
struct file;
struct fileops;

/* The device's start-up hook: nothing to do. */
void cryptoattach(int n);
/* Opens /dev/crypto for the requesting proc: 0 with the new file stored, or an errno. */
int cryptodev_open(struct lwp *l, struct file **fpp);
extern const struct fileops cryptofops;
/* Makes fp a crypto file with no sessions (the open does it for a client's new file): 0 or
   ENOMEM. */
int cryptodev_file_init(struct file *fp);

#ifdef __cplusplus
}
#endif

#endif
