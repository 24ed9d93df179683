// A server for the client library's tests that serves nothing: it records every message it is
// sent, byte for byte, and answers each with a reply the test scripted (status and bytes, or
// an error). It listens at the socket paths and at a mount-handler node of a private path space.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "plat/kernel.h"
#include "plat/resmgr.h"

namespace cltest {

using Bytes = std::vector<uint8_t>;

// Bytes from a text of hex pairs ("01 01 00 00 ..."); other characters are ignored.
inline Bytes hex(const char *s)
{
    Bytes out;
    int hi = -1;
    for (; *s; ++s) {
        int v = *s >= '0' && *s <= '9' ? *s - '0' : *s >= 'a' && *s <= 'f' ? *s - 'a' + 10 : -1;
        if (v < 0)
            continue;
        if (hi < 0) {
            hi = v;
        } else {
            out.push_back(uint8_t(hi << 4 | v));
            hi = -1;
        }
    }
    return out;
}
inline Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (auto &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}
inline Bytes text(const std::string &s, bool nul = false)
{
    Bytes b(s.begin(), s.end());
    if (nul)
        b.push_back(0);
    return b;
}
inline Bytes le32(uint32_t v) { return Bytes{uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }

struct Reply {
    long status = 0;
    int err = 0;
    Bytes data;
};

struct Received {
    Bytes msg;
    struct _msg_info info;
};

class Recorder {
public:
    Recorder()
    {
        char tmpl[] = "/tmp/korvan-cl-XXXXXX";
        if (!mkdtemp(tmpl))
            abort();
        root_ = tmpl;
        chmod(tmpl, 0755);
        setenv("KORVAN_ROOT", tmpl, 1);
        unsetenv("KORVAN_SOCK_PREFIX");
        chid_ = ChannelCreate(CHF_DISCONNECT);
        for (const char *p : {"/dev/socket/1", "/dev/socket/2", "/golden/file", RESMGR_MOUNT_DIR "/golden"})
            links_.push_back(plat_channel_listen(chid_, p, 0666, nullptr));
        thread_ = std::thread([this] { serve(); });
    }
    ~Recorder()
    {
        for (int l : links_)
            plat_channel_unlisten(l);
        ChannelDestroy(chid_);
        thread_.join();
        std::string rm = "rm -rf '" + root_ + "'";
        if (std::system(rm.c_str()) != 0)
            ADD_FAILURE() << "could not remove " << root_;
    }
    int chid() const { return chid_; }
    bool listening() const
    {
        for (int l : links_)
            if (l <= 0)
                return false;
        return chid_ > 0;
    }

    // The answer to the next message (messages without a script get status 0 and no data).
    void script(Reply r)
    {
        std::lock_guard<std::mutex> g(m_);
        scripts_.push_back(std::move(r));
    }
    // The last message received, and all of them.
    Bytes last()
    {
        std::lock_guard<std::mutex> g(m_);
        return got_.empty() ? Bytes{} : got_.back().msg;
    }
    Received last_received()
    {
        std::lock_guard<std::mutex> g(m_);
        return got_.empty() ? Received{} : got_.back();
    }
    size_t count()
    {
        std::lock_guard<std::mutex> g(m_);
        return got_.size();
    }

private:
    void serve()
    {
        std::vector<uint8_t> buf(1 << 16);
        for (;;) {
            struct _msg_info info;
            int rcvid = MsgReceive(chid_, buf.data(), buf.size(), &info);
            if (rcvid < 0)
                return;
            if (rcvid == 0) {
                struct _pulse p;
                memcpy(&p, buf.data(), sizeof p);
                if (p.code == PULSE_CODE_DISCONNECT)
                    plat_scoid_release(p.scoid);
                continue;
            }
            Received r{Bytes(buf.begin(), buf.begin() + info.msglen), info};
            if (info.srcmsglen > info.msglen) {
                r.msg.resize(info.srcmsglen);
                MsgRead(rcvid, r.msg.data() + info.msglen, info.srcmsglen - info.msglen, info.msglen);
            }
            Reply rep;
            {
                std::lock_guard<std::mutex> g(m_);
                got_.push_back(r);
                if (!scripts_.empty()) {
                    rep = scripts_.front();
                    scripts_.pop_front();
                }
            }
            if (rep.err)
                MsgError(rcvid, rep.err);
            else
                MsgReply(rcvid, rep.status, rep.data.data(), rep.data.size());
        }
    }

    std::string root_;
    int chid_ = -1;
    std::vector<int> links_;
    std::thread thread_;
    std::mutex m_;
    std::deque<Reply> scripts_;
    std::vector<Received> got_;
};

}  // namespace cltest
