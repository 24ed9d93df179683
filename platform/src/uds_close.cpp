// Closes of descriptors the manager held in flight, on a thread of the layer: a close can block
// (a socket lingering over unsent data, a file on a slow file system), and whoever hands a
// descriptor over must never wait for that.
#include "plat/uds.h"
#include "quiet_thread.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <unistd.h>

namespace {

class Closer {
public:
    static Closer &get()
    {
        static Closer *c = new Closer;
        return *c;
    }

    void add(int fd)
    {
        std::unique_lock<std::mutex> g(m_);
        if (!started_)
            start();
        if (!running_) {
            g.unlock();
            close(fd);
            return;
        }
        queue_.push_back(fd);
        cv_.notify_all();
    }

    void drain()
    {
        std::unique_lock<std::mutex> g(m_);
        idle_.wait(g, [&] { return queue_.empty() && busy_ == 0; });
    }

private:
    // Called with m_ held.
    void start()
    {
        started_ = true;
        running_ = plat::start_quiet_thread(run, this, "korvan closer") == 0;
    }

    static void *run(void *self)
    {
        static_cast<Closer *>(self)->loop();
        return nullptr;
    }

    void loop()
    {
        std::unique_lock<std::mutex> g(m_);
        for (;;) {
            cv_.wait(g, [&] { return !queue_.empty(); });
            int fd = queue_.front();
            queue_.pop_front();
            busy_++;
            g.unlock();
            close(fd);
            g.lock();
            busy_--;
            if (queue_.empty() && busy_ == 0)
                idle_.notify_all();
        }
    }

    std::mutex m_;
    std::condition_variable cv_, idle_;
    std::deque<int> queue_;
    int busy_ = 0;
    bool started_ = false;
    bool running_ = false;
};

}  // namespace

extern "C" {

void plat_uds_close(int fd)
{
    if (fd >= 0)
        Closer::get().add(fd);
}

void plat_uds_close_drain(void)
{
    Closer::get().drain();
}

}  // extern "C"
