// Helpers of the socket calls (not an interface of the layer).
#ifndef SYS_SOCKET_SOCKET_CALLS_INTERNAL_H
#define SYS_SOCKET_SOCKET_CALLS_INTERNAL_H

#include <cstddef>
#include <cstdint>

struct lwp;
struct file;
struct mbuf;
struct socket;
struct sockaddr;

namespace so_calls {

// The socket of the proc's current file: 0, EBADF or ENOTSOCK.
int getsock(struct lwp *l, struct socket **sop);

// Raises the current file's use count for the duration of a call.
class FileUse {
public:
    explicit FileUse(struct lwp *l);
    ~FileUse();
    FileUse(const FileUse &) = delete;
    FileUse &operator=(const FileUse &) = delete;

private:
    struct file *fp_;
};

// Runs f(socket) on the socket of the proc's current file, its use count raised meanwhile.
template <typename F>
int with_socket(struct lwp *l, F f)
{
    FileUse use(l);
    struct socket *so;
    if (int error = getsock(l, &so))
        return error;
    return f(so);
}

// The client's option value in an option mbuf (a cluster above the inline room): 0 or errno.
int option_mbuf(struct mbuf **mp, const void *val, size_t len, int how);

// A local or peer address (PRU_SOCKADDR, PRU_PEERADDR) copied out up to *alen bytes; *alen
// becomes the bytes copied.
int copy_name_out(struct socket *so, int req, struct sockaddr *asa, uint32_t *alen, struct lwp *l);

}  // namespace so_calls

#endif
