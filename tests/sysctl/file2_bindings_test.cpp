// kern.file2 by connection over the framework's real table of bindings: files bound to client
// connections with the front end's I/O table are listed with their connection's words, the
// client's id and the opener's ids; other bindings and files still being set up are not.
#include <gtest/gtest.h>

#include <climits>
#include <memory>
#include <cstring>
#include <unistd.h>
#include <vector>

#include "fixture_proto.h"
#include "plat/kernel.h"
#include "plat/resmgr.h"
#include "sock_env.h"
#include "sys/kern/file.h"
#include "sys/frontend/frontend.h"
#include "sys/kauth/kauth.h"
#include "sys/kauth/kauth_internal.h"
#include "sys/kauth/secmodel.h"
#include "sys/socket/socket.h"
#include "sys/sysctl/sysctl.h"
#include "sys/sysctl/sysctl_file2.h"
#include "sys/sysctl/sysctl_kern.h"

namespace {

// Copying with memcpy reads the word in host byte order whatever the alignment of the offset.
// There is no bounds check, so the caller must keep at + 4 within the buffer.
uint32_t u32at(const std::vector<uint8_t> &b, size_t at)
{
    uint32_t v;
    std::memcpy(&v, &b[at], 4);
    return v;
}
uint64_t u64at(const std::vector<uint8_t> &b, size_t at)
{
    uint64_t v;
    std::memcpy(&v, &b[at], 8);
    return v;
}

// Holds what a test opens, so that TearDown can release it after a failed assertion too: opened_by
// records its files, bind its connection ids, and both rest on the channel made in SetUp.
class File2Bindings : public socktest::SockTest {
protected:
    int chid = -1;
    std::vector<int> coids;
    std::vector<struct file *> files;

    void SetUp() override
    {
        socktest::SockTest::SetUp();
        // The tree outlives a single test, so it is built just when no earlier test in this
        // process has done so. The kauth state below is started afresh for each test instead.
        if (!sysctl_setup_done())
            sysctl_init();
        kauth_impl::reset();
        kauth_init();
        secmodel_start();
        chid = ChannelCreate(0);
        ASSERT_GT(chid, 0);
    }
    void TearDown() override
    {
        // Files go first, then the connections they were bound to, and the channel last, since the
        // connections are attached to it.
        for (struct file *fp : files)
            close_file(fp);
        for (int c : coids)
            ConnectDetach(c);
        ChannelDestroy(chid);
        socktest::SockTest::TearDown();
    }

    // A socket file opened by a client of that uid.
    struct file *opened_by(uint32_t uid)
    {
        struct socket *so = nullptr;
        EXPECT_EQ(socreate(fixture::AF_FX, &so, SOCK_DGRAM, 0, nullptr), 0);
        struct file *fp = file_for(so);
        kauth_cred_t c = kauth_cred_alloc();
        struct uucred u = {};
        u.cr_uid = uid;
        // The group differs from the user id, so a listing that swapped the two words would fail:
        // uid 2001 goes with gid 2002.
        u.cr_gid = uid + 1;
        kauth_uucred_to_cred(c, &u);
        // A credential the file already carries is freed before its pointer is overwritten;
        // otherwise it would leak. From here on the file refers to the new one.
        if (fp->f_cred != nullptr)
            kauth_cred_free(fp->f_cred);
        fp->f_cred = c;
        files.push_back(fp);
        return fp;
    }

    // Binds fp to a fresh connection of this process with the table; the connection's request.
    std::unique_ptr<socktest::Request> bind(struct file *fp, const resmgr_io_funcs_t *table)
    {
        // Node 0 and process 0 mean this process, so the test is its own client. That is why the
        // listing is later compared with geteuid() and getpid().
        int coid = ConnectAttach(0, 0, chid, 0, 0);
        EXPECT_GE(coid, 0);
        coids.push_back(coid);
        auto r = std::make_unique<socktest::Request>(chid, coid, "x", 4);
        resmgr_context_t ctp = {};
        ctp.rcvid = r->rcvid();
        ctp.info = r->info();
        // The binding is made from the request's receive id and message info alone; the rest of
        // the context stays zero. The request is left unanswered and handed back, because the test
        // needs its info to check the record and to unbind.
        EXPECT_EQ(resmgr_open_bind(&ctp, fp, table), 0);
        return r;
    }

    std::vector<uint8_t> list(size_t *len)
    {
        // There is room for 16 records of 128 bytes, prefilled with 0xa5. The vector keeps its
        // full size on return, so callers must go by *len to know how much of it is listing.
        std::vector<uint8_t> out(16 * 128, 0xa5);
        *len = out.size();
        // By connection, argument -1, records of 128 bytes, and no practical limit on their count.
        int name[] = {CTL_KERN, KERN_FILE2, KERN_FILE_BYPID, -1, 128, INT_MAX};
        EXPECT_EQ(sysctl_dispatch(name, 6, out.data(), len, nullptr, 0, name, nullptr, nullptr), 0);
        return out;
    }
};

TEST_F(File2Bindings, BoundFilesWithTheirConnections)
{
    struct file *a = opened_by(2001);
    struct file *b = opened_by(2002);
    struct file *other = opened_by(2003);
    struct file *larval = opened_by(2004);
    // Marked before it is bound: bind still has to succeed, and it is the listing that must leave
    // the file out.
    larval->f_iflags |= FIF_LARVAL;
    auto ra = bind(a, &nw_io_funcs);
    auto rb = bind(b, &nw_io_funcs);
    // A valid binding, but with a table other than nw_io_funcs, which is enough to keep the file
    // out of the listing.
    auto ro = bind(other, &keep_stat_happy);
    auto rl = bind(larval, &nw_io_funcs);

    size_t len = 0;
    std::vector<uint8_t> out = list(&len);
    ASSERT_EQ(len, 2u * 128) << "two files bound with the front end's table and set up";
    struct Want {
        struct file *fp;
        const socktest::Request *r;
        uint32_t uid;
    } want[] = {{a, ra.get(), 2001}, {b, rb.get(), 2002}};
    for (const Want &w : want) {
        size_t at = 0;
        // Records may come in any order, so the file's address in the first 8 bytes is searched
        // for in steps of 128. Testing at < len first keeps the read inside the listing, and at
        // reaching len means not found.
        while (at < len && u64at(out, at) != reinterpret_cast<uintptr_t>(w.fp))
            at += 128;
        ASSERT_LT(at, len) << "file of uid " << w.uid << " not listed";
        EXPECT_EQ(u32at(out, at + 40), w.uid) << "the opener's euid";
        EXPECT_EQ(u32at(out, at + 44), w.uid + 1) << "the opener's egid";
        EXPECT_EQ(u32at(out, at + 108), static_cast<uint32_t>(w.r->info().coid));
        EXPECT_EQ(u32at(out, at + 116), static_cast<uint32_t>(geteuid())) << "the connection's client";
        EXPECT_EQ(u32at(out, at + 120), static_cast<uint32_t>(getpid())) << "the framework's second word";
        EXPECT_EQ(u64at(out, at + 64), reinterpret_cast<uintptr_t>(w.fp->f_data));
    }
    // All four are unbound, including the two that were not listed, and then their requests are
    // answered. The files themselves stay open until TearDown, so the empty listing below shows
    // that it follows bindings and not open files.
    for (auto *r : {ra.get(), rb.get(), ro.get(), rl.get()}) {
        struct _msg_info info = r->info();
        _resmgr_unbind(&info);
        r->error(0);
    }
    // Nothing bound any more: an empty listing (and with no buffer, only the slack).
    out = list(&len);
    EXPECT_EQ(len, 0u);
}

}  // namespace
