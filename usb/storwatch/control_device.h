/*
 * storwatch's control device "/dev/storwatch": its clients, their event queues and the devctl
 * commands, with the reply layouts clients read.
 *
 * The handlers take what the resource-manager framework hands a server (the client's
 * credentials from the kernel, the devctl message as received, with its real length) and
 * answer through a reply function, at once or later for a parked wait. The framework's glue
 * (control_resmgr.cpp) calls them for "/dev/storwatch"; unit tests call them directly.
 */
#ifndef STORWATCH_CONTROL_DEVICE_H
#define STORWATCH_CONTROL_DEVICE_H

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>
#include <sys/types.h>

#include "plat/iomsg.h"

namespace storwatch {

// Devctl commands (class 5).
constexpr uint32_t DCMD_STORWATCH_WAIT = 0x400C0501, DCMD_STORWATCH_POLL = 0x400C0506,
                   DCMD_STORWATCH_DEVINFO = 0xC0B80502, DCMD_STORWATCH_MOUNTINFO = 0xC1B00503,
                   DCMD_STORWATCH_RELEARN = 0x80040504, DCMD_STORWATCH_REMOUNT = 0x80380505;

// Events.
constexpr uint32_t kEventRemoved = 0, kEventInserted = 1, kEventMedia = 2, kEventDriverDied = 8;
constexpr size_t kMaxQueuedEvents = 19;

// A request is a struct _io_devctl and its data; a reply a struct _io_devctl_reply and its data.
constexpr size_t kDevctlHeader = sizeof(struct _io_devctl);

struct StorwatchEvent {
    uint32_t type, bus, devno;
};
static_assert(sizeof(StorwatchEvent) == 12);

constexpr size_t kStringField = 50;

struct StorwatchDeviceInfo {
    uint32_t bus, devno, lun_count;
    uint32_t topology[3];
    uint32_t vendor, device;
    char manufacturer[kStringField], product[kStringField], serial[kStringField];
    char pad[2];
};
static_assert(sizeof(StorwatchDeviceInfo) == 184);

struct StorwatchMountEntry {
    uint32_t flags;
    char raw[kStringField];
    char mountpoint[kStringField];
};
static_assert(sizeof(StorwatchMountEntry) == 104);

struct StorwatchMountInfo {
    uint32_t bus, devno, lun, count;
    StorwatchMountEntry entries[4];
};
static_assert(sizeof(StorwatchMountInfo) == 432);

struct StorwatchRemount {
    char mountpoint[52];
    uint32_t flags;
};
static_assert(sizeof(StorwatchRemount) == 56);

struct ClientCredentials {
    pid_t pid = 0;
    uid_t euid = 0;
    gid_t egid = 0;
};

// Answers one request: the status and, with status 0, the reply bytes (header and data).
using ReplyFn = std::function<void(int status, const std::vector<uint8_t> &reply)>;

class ControlDevice {
public:
    // A new client (open); returns its id, or -errno. `extra` is the size of extra open data.
    int open(const ClientCredentials &cred, size_t extra = 0);
    void close(int client);
    // One devctl request: `msg` is the whole message as received (header and data).
    void devctl(int client, const std::vector<uint8_t> &msg, ReplyFn reply);
    // The client was interrupted while parked.
    void unblock(int client);
    // An event for every client (umass_resmgr_state_change); the caller holds the device lock.
    void state_change(uint32_t type, uint32_t bus, uint32_t devno);

    size_t queued(int client);
    size_t parked_clients();

private:
    struct Client {
        std::mutex mu;
        std::deque<StorwatchEvent> events;
        ClientCredentials cred;
        bool parked = false;
        struct _io_devctl parked_header{};
        ReplyFn parked_reply;
    };
    void notify_client(Client &c, const StorwatchEvent &ev);
    std::shared_ptr<Client> find(int client);

    std::mutex mu_;   // the client list
    std::map<int, std::shared_ptr<Client>> clients_;
    int next_ = 1;
};

// The control device of the running daemon (null until started with -r or -c).
extern ControlDevice *g_control;

// Sends an event to every client when the control device runs.
void umass_resmgr_state_change(uint32_t type, uint32_t bus, uint32_t devno);

}  // namespace storwatch

#endif
