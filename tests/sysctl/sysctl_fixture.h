// Test fixture of the sysctl engine: a fresh tree and fresh authorisation per test, and clients
// whose requests travel in a message of their own, as they do through the private messages.
#pragma once

#include <gtest/gtest.h>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "sys/kauth/kauth.h"
#include "sys/kauth/kauth_internal.h"
#include "sys/kern/lwp.h"
#include "sys/mem/pool.h"
#include "sys/kauth/secmodel.h"
#include "sys/sysctl/sysctl.h"
#include "sys/sysctl/sysctl_copy.h"
#include "sys/sysctl/sysctl_internal.h"
#include "sys/kern/work_thread.h"

namespace sysctl_test {

// Frees everything below the root and makes the root as it is before sysctl_init.
inline void wipe_children(struct sysctlnode *n)
{
    for (uint32_t i = 0; i < n->sysctl_clen; i++) {
        struct sysctlnode *c = n->sysctl_child[i];
        if (SYSCTL_TYPE(c->sysctl_flags) == CTLTYPE_NODE && !(c->sysctl_flags & CTLFLAG_ALIAS))
            wipe_children(c);
        if (c->sysctl_flags & CTLFLAG_OWNDATA)
            sysctl_impl::free_data(c->sysctl_data);
        if (c->sysctl_flags & CTLFLAG_OWNDESC)
            sysctl_impl::free_data(const_cast<char *>(c->sysctl_desc));
        sysctl_impl::free_node_mem(c);
    }
    if (n->sysctl_child != nullptr)
        sysctl_impl::free_node_mem(n->sysctl_child);
    n->sysctl_child = nullptr;
    n->sysctl_clen = n->sysctl_csize = 0;
}

inline void fresh_tree()
{
    wipe_children(&sysctl_root);
    sysctl_root.sysctl_flags = SYSCTL_VERS_1 | CTLFLAG_ROOT | CTLFLAG_READWRITE | CTLTYPE_NODE;
    sysctl_root.sysctl_num = CREATE_BASE;
    sysctl_root.sysctl_ver = 0;
}

inline void finish_setup() { sysctl_root.sysctl_flags |= CTLFLAG_PERMANENT; }

inline void fresh_kauth(bool start_model = true)
{
    kauth_impl::reset();
    kauth_init();
    if (start_model)
        secmodel_start();
}

// A client's message: what it sent (name, new value, data behind the record) and the buffer
// its reply goes to. Client addresses are places in these two buffers; copies that leave
// them fail as copyin and copyout fail outside a client's message.
struct ClientMessage {
    std::vector<uint8_t> send;
    std::vector<uint8_t> reply;
    int copies_in = 0;
    int copies_out = 0;

    static ClientMessage *current;

    static bool inside(const std::vector<uint8_t> &b, const void *p, size_t len)
    {
        auto a = reinterpret_cast<uintptr_t>(p);
        auto lo = reinterpret_cast<uintptr_t>(b.data());
        return a >= lo && len <= b.size() && a - lo <= b.size() - len;
    }
    static int co_in(const void *client, void *dst, size_t len)
    {
        current->copies_in++;
        if (!inside(current->send, client, len))
            return EFAULT;
        std::memcpy(dst, client, len);
        return 0;
    }
    static int co_out(const void *src, void *client, size_t len)
    {
        current->copies_out++;
        if (!inside(current->reply, client, len))
            return EFAULT;
        std::memcpy(client, src, len);
        return 0;
    }
};
inline ClientMessage *ClientMessage::current = nullptr;
inline const sysctl_copyops client_message_ops = {ClientMessage::co_in, ClientMessage::co_out};

inline struct sysctlnode record(const char *name, int num, uint32_t type, uint32_t flags = 0)
{
    struct sysctlnode n;
    std::memset(&n, 0, sizeof(n));
    n.sysctl_flags = SYSCTL_VERS_1 | type | flags;
    n.sysctl_num = num;
    if (name != nullptr)
        std::strncpy(n.sysctl_name, name, sizeof(n.sysctl_name) - 1);
    return n;
}

// The result of a client request: the error, the old length reported and the old bytes.
struct Reply {
    int error = 0;
    size_t oldlen = 0;
    std::vector<uint8_t> old;
};

// A client with its own proc and credential. uid -1 stands for a client whose ids could not
// be fetched.
class Client {
public:
    explicit Client(int uid)
    {
        std::memset(&proc_, 0, sizeof(proc_));
        cred_ = kauth_cred_alloc();
        if (uid >= 0) {
            struct uucred u = {};
            u.cr_uid = static_cast<uint32_t>(uid);
            u.cr_gid = static_cast<uint32_t>(uid);
            kauth_uucred_to_cred(cred_, &u);
        }
        proc_.l_cred = cred_;
    }
    ~Client() { kauth_cred_free(cred_); }
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;

    struct lwp *proc() { return &proc_; }

    // sysctl(name, old room, new value, data behind it): the message holds the name, then the
    // new value, which is `newv` followed by `behind` (a record and the data it names); a zero
    // room passes no old buffer.
    Reply call(const std::vector<int> &name, size_t room, const void *newv = nullptr, size_t newlen = 0,
               const std::vector<uint8_t> &behind = {})
    {
        ClientMessage m;
        size_t name_bytes = name.size() * sizeof(int);
        m.send.resize(name_bytes + newlen + behind.size());
        if (name_bytes != 0)
            std::memcpy(m.send.data(), name.data(), name_bytes);
        if (newlen != 0)
            std::memcpy(m.send.data() + name_bytes, newv, newlen);
        if (!behind.empty())
            std::memcpy(m.send.data() + name_bytes + newlen, behind.data(), behind.size());
        m.reply.assign(room, 0xa5);
        ClientMessage::current = &m;
        sysctl_client_copy = &client_message_ops;
        Reply r;
        r.oldlen = room;
        struct sys___sysctl_args a = {};
        a.name = reinterpret_cast<const int *>(m.send.data());
        a.namelen = static_cast<unsigned>(name.size());
        a.oldv = room != 0 ? m.reply.data() : nullptr;
        a.oldlenp = &r.oldlen;
        size_t total = newlen + behind.size();
        a.newv = total != 0 ? m.send.data() + name_bytes : nullptr;
        a.newlen = total;
        r.error = sys___sysctl(&proc_, &a);
        sysctl_client_copy_reset();
        ClientMessage::current = nullptr;
        r.old = m.reply;
        return r;
    }

    template <typename T>
    Reply write(const std::vector<int> &name, const T &value)
    {
        return call(name, 0, &value, sizeof(value));
    }

    Reply create(const std::vector<int> &parent, const struct sysctlnode &n, const std::vector<uint8_t> &behind = {})
    {
        std::vector<int> name = parent;
        name.push_back(CTL_CREATE);
        return call(name, SYSCTL_NODE_SIZE, &n, sizeof(n), behind);
    }

    Reply destroy(const std::vector<int> &parent, int num)
    {
        std::vector<int> name = parent;
        name.push_back(CTL_DESTROY);
        struct sysctlnode n = record(nullptr, num, 0);
        return call(name, SYSCTL_NODE_SIZE, &n, sizeof(n));
    }

    // The children's records, as a listing tool gets them.
    std::vector<struct sysctlnode> query(const std::vector<int> &parent, int *error = nullptr)
    {
        std::vector<int> name = parent;
        name.push_back(CTL_QUERY);
        struct sysctlnode q = record(nullptr, 0, 0);
        Reply probe = call(name, 0, &q, sizeof(q));
        std::vector<struct sysctlnode> out;
        if (error != nullptr)
            *error = probe.error;
        if (probe.error != 0 || probe.oldlen == 0)
            return out;
        Reply r = call(name, probe.oldlen, &q, sizeof(q));
        if (error != nullptr)
            *error = r.error;
        out.resize(r.oldlen / sizeof(struct sysctlnode));
        if (!out.empty())
            std::memcpy(out.data(), r.old.data(), out.size() * sizeof(struct sysctlnode));
        return out;
    }

private:
    struct lwp proc_;
    kauth_cred_t cred_;
};

// Programmatic creation in the form the subsystems use, returning the node.
inline const struct sysctlnode *make(struct sysctllog **log, const std::vector<int> &path, const char *name,
                                     int type, int flags = 0, void *data = nullptr, size_t size = 0,
                                     uint64_t qv = 0, sysctlfn fn = nullptr, const char *desc = nullptr,
                                     int *errorp = nullptr)
{
    const struct sysctlnode *node = nullptr;
    int p[CTL_MAXNAME + 1];
    size_t i = 0;
    for (; i < path.size() && i < CTL_MAXNAME; i++)
        p[i] = path[i];
    int error = 0;
    // The variadic path: pass up to 12 numbers then the end.
    switch (path.size()) {
#define K_CASE(n, ...) \
    case n:            \
        error = sysctl_createv(log, 0, nullptr, &node, flags, type, name, desc, fn, qv, data, size, __VA_ARGS__); \
        break;
        K_CASE(1, p[0], CTL_EOL)
        K_CASE(2, p[0], p[1], CTL_EOL)
        K_CASE(3, p[0], p[1], p[2], CTL_EOL)
        K_CASE(4, p[0], p[1], p[2], p[3], CTL_EOL)
        K_CASE(5, p[0], p[1], p[2], p[3], p[4], CTL_EOL)
        K_CASE(6, p[0], p[1], p[2], p[3], p[4], p[5], CTL_EOL)
        K_CASE(7, p[0], p[1], p[2], p[3], p[4], p[5], p[6], CTL_EOL)
        K_CASE(8, p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7], CTL_EOL)
        K_CASE(9, p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7], p[8], CTL_EOL)
        K_CASE(10, p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7], p[8], p[9], CTL_EOL)
        K_CASE(11, p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7], p[8], p[9], p[10], CTL_EOL)
        K_CASE(12, p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7], p[8], p[9], p[10], p[11], CTL_EOL)
#undef K_CASE
    default:
        error = EINVAL;
    }
    if (errorp != nullptr)
        *errorp = error;
    return error == 0 ? node : nullptr;
}

// Reads a value as the stack itself does (no proc).
inline int read_internal(const std::vector<int> &name, void *old, size_t *oldlen)
{
    return sysctl_dispatch(name.data(), static_cast<unsigned>(name.size()), old, oldlen, nullptr, 0, name.data(),
                           nullptr, nullptr);
}

// The test thread holds the stack context, as the engine's callers do, and the pools of the
// start-up table (the credentials' among them) are set up.
class StackContext {
public:
    StackContext()
    {
        std::memset(&wt_, 0, sizeof(wt_));
        wt_.tidx = -1;
        wt_.qidx = -1;
        wt_.own_qidx = -1;
        wt_.stk_context = 1;
        wt_.intr_ready = 1;
        prev_ = nw_wtp_self;
        nw_wtp_self = &wt_;
        // Once per process: a pool is set up only once.
        static bool pools = false;
        if (!pools) {
            pool_subsystem_init();
            pools = true;
        }
    }
    ~StackContext() { nw_wtp_self = prev_; }
    StackContext(const StackContext &) = delete;
    StackContext &operator=(const StackContext &) = delete;

private:
    struct work_thread wt_;
    struct work_thread *prev_;
};

class SysctlTest : public ::testing::Test {
protected:
    StackContext stack_;

    void SetUp() override
    {
        fresh_tree();
        fresh_kauth();
    }
    void TearDown() override
    {
        sysctl_client_copy_reset();
        fresh_tree();
        kauth_impl::reset();
    }
};

}  // namespace sysctl_test
