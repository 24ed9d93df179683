/*
 * Tests enter through with_fixture_stack, which attaches the family and sets its buffer space
 * before the scenario opens sockets. Lookups first turn a client connection into the server's ids,
 * then read the stack's own records through in_stack, handing results back in captured locals.
 */
#include "fx_env.h"

#include <gtest/gtest.h>

#include <cstring>

#include "stack_child.h"
#include "fixture_proto.h"
#include "plat/kernel.h"
#include "plat/resmgr.h"
#include "sys/kern/file.h"
#include "sys/kern/lwp.h"
#include "sys/kern/served_paths.h"
#include "sys/socket/domain.h"
#include "sys/kern/stk_ctl.h"

namespace fe_test {

const char *const kFxPath = "/dev/socket/31";

namespace {

struct path_info fx_info;
bool attached;

} // namespace

void fx_attach()
{
    stack_test::in_stack([] {
        // Makes repeated calls harmless. The flag is set last, so a failed path_attach, which
        // leaves only this lambda, does not count as attached.
        if (attached)
            return;
        domain_attach(&fixture::fxdomain);
        path_prepare(&fx_info, PLAT_S_IFSOCK | 0666, kFxFamily, PATH_KIND_SOCKET, 0);
        char buf[64] = "";
        ASSERT_EQ(path_attach(&stk_ctl, &fx_info, buf, 0, kFxPath), 0);
        attached = true;
    });
}

fx_socket fx_open(uint16_t type)
{
    fx_socket s;
    s.c = std::make_unique<raw_client>(kFxPath);
    open_form f;
    f.file_type = 7;
    f.extra_type = 5;
    f.extra = socket_extra(type, 0);
    // The open's result is stored unchecked; callers must test it before using the socket.
    s.open = s.c->send(open_frame(kFxPath, f));
    return s;
}

conn_id conn_of(const raw_client &c)
{
    struct _server_info si{};
    // A failed lookup fails the test but does not stop it; the ids then come from the zeroed
    // struct.
    EXPECT_EQ(ConnectServerInfo(0, c.coid(), &si), c.coid());
    return conn_id{getpid(), si.scoid, si.coid};
}

struct file *file_of(const raw_client &c)
{
    conn_id id = conn_of(c);
    return file_at(id.scoid, id.coid);
}

struct file *file_at(int scoid, int coid)
{
    struct file *fp = nullptr;
    stack_test::in_stack([&] {
        struct _msg_info info{};
        // The lookup gets a made-up message context in which only these two ids are set.
        info.scoid = scoid;
        info.coid = coid;
        const resmgr_io_funcs_t *t = nullptr;
        fp = static_cast<struct file *>(_resmgr_handle(&info, &t));
    });
    return fp;
}

int blocked_on(struct file *fp)
{
    int n = 0;
    stack_test::in_stack([&] {
        // The count is a snapshot; procs may block or wake once in_stack returns.
        for (struct lwp *p = *file_blocked_head(fp); p != nullptr; p = p->l_run_next)
            n++;
    });
    return n;
}

void with_fixture_stack(const std::function<void()> &scenario, unsigned long space, int timeout_s)
{
    int status = stack_test::run_stack({"-t", "2"}, [&] {
        fx_attach();
        stack_test::in_stack([space] { fixture::knobs.sendspace = fixture::knobs.recvspace = space; });
        scenario();
    }, timeout_s);
    EXPECT_EQ(status, 0);
}

std::vector<uint8_t> fx_addr(const std::string &name)
{
    std::vector<uint8_t> a(3 + name.size(), 0);
    // The length counts the 3 header bytes: "ab" gives 5, 31, 0, 'a', 'b'. Being one byte, it
    // holds for names up to 252 characters.
    a[0] = uint8_t(a.size());
    a[1] = uint8_t(kFxFamily);
    std::memcpy(a.data() + 3, name.data(), name.size());
    return a;
}

frame devctl_frame(uint32_t cmd, const std::vector<uint8_t> &arg)
{
    frame m;
    m.u16(0x106).u16(0).u32(cmd).u32(uint32_t(arg.size())).u32(0);
    m.bytes(arg.data(), arg.size());
    return m;
}

frame bind_frame(const std::string &name) { return devctl_frame(0x80100601u, fx_addr(name)); }
frame connect_frame(const std::string &name) { return devctl_frame(0x80100603u, fx_addr(name)); }
frame listen_frame(int backlog)
{
    std::vector<uint8_t> arg(4);
    std::memcpy(arg.data(), &backlog, 4);
    return devctl_frame(0x80040604u, arg);
}

} // namespace fe_test
