// A client of "/dev/storwatch": open, then devctl commands.
#ifndef STORWATCH_CONTROL_CLIENT_H
#define STORWATCH_CONTROL_CLIENT_H

#include <cstddef>
#include <cstdint>

namespace storwatch {

class ControlClient {
public:
    // Connects and opens; ok() tells whether it worked (else err()).
    explicit ControlClient(const char *path = "/dev/storwatch");
    ~ControlClient();
    ControlClient(const ControlClient &) = delete;
    ControlClient &operator=(const ControlClient &) = delete;
    bool ok() const { return coid_ >= 0 && err_ == 0; }
    int err() const { return err_; }
    // One devctl: 0 or the errno of the reply; `out` gets the reply's data behind its header.
    int devctl(uint32_t dcmd, const void *in, size_t inlen, void *out = nullptr, size_t outlen = 0);

private:
    int coid_ = -1;
    int err_ = 0;
};

}  // namespace storwatch

#endif
