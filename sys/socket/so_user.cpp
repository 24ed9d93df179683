// Buffer storage per user, with a share of the cluster pool for each unprivileged one.
#include "sys/socket/so_user.h"

#include <cerrno>
#include <unordered_map>

#include "plat/kernel.h"
#include "sys/mem/mbuf.h"
#include "sys/socket/sockbuf.h"
#include "sys/socket/socket.h"

namespace {

// Stack context only: no lock. Outlives static destructors (sockets may go at exit).
std::unordered_map<uint32_t, so_user *> &users = *new std::unordered_map<uint32_t, so_user *>;
uint64_t unprivileged_storage;

uint64_t pool_bytes() { return uint64_t(nmbclusters) * uint64_t(mclbytes); }

}  // namespace

extern "C" {

uint64_t so_user_share(void) { return pool_bytes() / 4; }
uint64_t so_user_share_all(void) { return pool_bytes() / 2; }

void so_user_attach(struct socket *so, uint32_t uid)
{
    so_user *&u = users[uid];
    if (u == nullptr)
        u = new so_user{uid, 0, 0, uid == 0 || uid == plat_self_euid()};
    u->su_refs++;
    so->so_snd.sb_user = u;
    so->so_rcv.sb_user = u;
}

void so_user_detach(struct socket *so)
{
    so_user *u = so->so_rcv.sb_user;
    so->so_snd.sb_user = so->so_rcv.sb_user = nullptr;
    if (u == nullptr || --u->su_refs != 0)
        return;
    if (u->su_storage == 0) {
        users.erase(u->su_uid);
        delete u;
    }
}

void so_user_charge(struct so_user *u, long bytes)
{
    u->su_storage = bytes < 0 && uint64_t(-bytes) > u->su_storage ? 0 : u->su_storage + uint64_t(bytes);
    if (!u->su_privileged)
        unprivileged_storage = bytes < 0 && uint64_t(-bytes) > unprivileged_storage
                                   ? 0
                                   : unprivileged_storage + uint64_t(bytes);
    // A record whose sockets went keeps its charge only until the last buffer let go of it.
    if (u->su_refs == 0 && u->su_storage == 0) {
        users.erase(u->su_uid);
        delete u;
    }
}

int so_user_may_send(const struct socket *so) { return so_user_may_receive(&so->so_snd); }

int so_user_may_receive(const struct sockbuf *sb)
{
    const so_user *u = sb->sb_user;
    if (u == nullptr || u->su_privileged)
        return 0;
    // What the unprivileged users may still take together; one user never holds as much.
    uint64_t all = so_user_share_all();
    uint64_t left = unprivileged_storage < all ? all - unprivileged_storage : 0;
    return u->su_storage >= so_user_share() || u->su_storage >= left ? ENOBUFS : 0;
}

}  // extern "C"
