// Client memory: copies between stack memory and positions in a client's message, the part the
// received buffer holds used in place, the rest moved to or from the client, and the copy flags.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "plat/errno.h"
#include "sock_env.h"
#include "sys/kern/copy.h"

namespace {

using namespace socktest;

class Copies : public SockTest {
protected:
    // Runs fn in a proc serving a client whose message is `send` (the buffer first held 'S'
    // bytes of an earlier client) and whose reply buffer has `room` bytes; replies with the
    // buffer's first `reply_len` bytes. What the client's reply buffer holds afterwards.
    std::string serve(const std::string &send, size_t room, size_t reply_len,
                      const std::function<void(struct lwp *, char *)> &fn)
    {
        Request req(chid_, coid_, send, room);
        spawn([&] {
            req.bind(curlwp);
            fn(curlwp, req.msg());
        });
        EXPECT_EQ(live(), 0);
        iov_t iov;
        SETIOV(&iov, req.msg(), reply_len);
        return req.reply(0, &iov, reply_len != 0 ? 1 : 0);
    }
};

TEST_F(Copies, CopyoutFillsTheBufferAndWritesTheRestToTheClient)
{
    std::string src = pattern(300, 1);
    std::string client = serve(std::string(100, 'm'), 4096, MSG_MAX, [&](struct lwp *l, char *msg) {
        EXPECT_EQ(copyout(src.data(), msg + MSG_MAX - 100, 300), 0);
        EXPECT_EQ(l->l_offset, MSG_MAX + 200) << "the running offset is the end of the copy";
        EXPECT_EQ(std::string(msg + MSG_MAX - 100, 100), src.substr(0, 100));
    });
    EXPECT_EQ(client.substr(MSG_MAX - 100, 300), src) << "buffer part in the reply, the rest written";
}

TEST_F(Copies, CopyoutErrorsAndFlags)
{
    std::string src = pattern(64, 2);
    std::string client = serve(std::string(100, 'm'), 256, 0, [&](struct lwp *l, char *msg) {
        EXPECT_EQ(copyout(src.data(), msg - 1, 4), EFAULT) << "below the message";
        l->l_segflg |= LCOPY_BOUNDED;
        EXPECT_EQ(copyout(src.data(), msg + 250, 8), EMSGOVERRUN) << "past the client's reply buffer";
        EXPECT_FALSE(l->l_segflg & LCOPY_BOUNDED) << "the flag is taken by that copy";
        EXPECT_EQ(std::string(msg + 250, 8), std::string(8, 'S')) << "nothing written";
        EXPECT_EQ(copyout(src.data(), msg + 250, 8), 0) << "unbounded, the copy goes into the buffer";
        EXPECT_EQ(std::string(msg + 250, 8), src.substr(0, 8));
        char local[8] = {};
        l->l_segflg |= LCOPY_PLAIN;
        EXPECT_EQ(copyout(src.data(), local, 8), 0) << "a plain copy between stack addresses";
        EXPECT_EQ(std::string(local, 8), src.substr(0, 8));
        EXPECT_FALSE(l->l_segflg & LCOPY_PLAIN);
        l->l_segflg |= LCOPY_NOLOCAL;
        EXPECT_EQ(copyout(src.data(), msg + 10, 20), 0);
        EXPECT_EQ(copyout(src.data(), msg + 40, 4), 0);
        EXPECT_TRUE(l->l_segflg & LCOPY_NOLOCAL) << "kept for every copy until cleared";
        l->l_segflg &= ~LCOPY_NOLOCAL;
        EXPECT_EQ(std::string(msg + 10, 20), std::string(20, 'm')) << "the buffer is untouched";
    });
    EXPECT_EQ(client.substr(10, 20), src.substr(0, 20)) << "written to the client instead";
}

TEST_F(Copies, CopyinReadsOnlyThisRequestsBytesFromTheBuffer)
{
    std::string send = pattern(3000, 3);
    serve(send, 16, 0, [&](struct lwp *, char *msg) {
        char out[500];
        EXPECT_EQ(copyin(msg + 2000, out, 500), 0) << "split between the buffer and the client";
        EXPECT_EQ(std::string(out, 500), send.substr(2000, 500));
    });
    std::string short_send(100, 'q');
    serve(short_send, 16, 0, [&](struct lwp *l, char *msg) {
        char out[100];
        std::memset(out, 'x', sizeof out);
        EXPECT_EQ(copyin(msg + 50, out, 100), 0);
        EXPECT_EQ(std::string(out, 50), std::string(50, 'q'));
        EXPECT_EQ(std::string(out + 50, 50), std::string(50, '\0')) << "past the client's message: zeros, never "
                                                                       "an earlier client's bytes";
        EXPECT_EQ(copyin(msg - 4, out, 4), EFAULT);
        l->l_segflg |= LCOPY_BOUNDED;
        EXPECT_EQ(copyin(msg + 90, out, 20), EMSGOVERRUN) << "past the client's send";
        // What a copyout wrote is this request's own and is read back from the buffer.
        EXPECT_EQ(copyout("written", msg + 100, 7), 0);
        EXPECT_EQ(copyin(msg + 100, out, 7), 0);
        EXPECT_EQ(std::string(out, 7), "written");
    });
}

}  // namespace
