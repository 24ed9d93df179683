// Test support: the fixture protocol family of the socket tests, attached to a stack running in
// this (child) process with a socket path of its own, "/dev/socket/31", and raw clients that
// open sockets on it and speak hand-made frames.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "frames.h"

struct file;

namespace fe_test {

// The fixture family's number and its socket path.
constexpr int kFxFamily = 31;
extern const char *const kFxPath;
// Socket types of the platform.
constexpr uint16_t kStream = 1, kDgram = 2;

// In stack context (or from the scenario thread, which runs it there): the family and its path.
void fx_attach();

// A raw client with an open socket of the fixture family: the open's status is in `open`.
struct fx_socket {
    std::unique_ptr<raw_client> c;
    long open = -1;
};
fx_socket fx_open(uint16_t type);

// The server's view of a client connection: (pid, scoid, coid) as dup and openfd name it.
struct conn_id {
    int32_t pid, scoid, coid;
};
conn_id conn_of(const raw_client &c);

// The file bound to a client connection (looked up in stack context), or null: of a raw client,
// or by the server's connection ids (scoid, coid) of another process's connection.
struct file *file_of(const raw_client &c);
struct file *file_at(int scoid, int coid);
// How many request procs wait on the file (looked up in stack context).
int blocked_on(struct file *fp);

// Runs the scenario in a stack in a child process ("-t 2") with the fixture family attached and
// its send and receive space set; the test fails when the child does.
void with_fixture_stack(const std::function<void()> &scenario, unsigned long space, int timeout_s);

// A devctl frame: the command, then the argument bytes.
frame devctl_frame(uint32_t cmd, const std::vector<uint8_t> &arg);
// Devctl frames of the socket calls that the tests use.
frame bind_frame(const std::string &name);       // DCMD_SOCK_BIND with a fixture address
frame connect_frame(const std::string &name);    // DCMD_SOCK_CONNECT
frame listen_frame(int backlog);
// The fixture address of a name: length byte, family byte, a zero, the name.
std::vector<uint8_t> fx_addr(const std::string &name);

} // namespace fe_test
