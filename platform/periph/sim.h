/*
 * usbsim: the simulated peripheral platform that the USB daemons run against. One process
 * holds the USB bus (devices from a fixture file, inserted and removed by the test), the
 * resource database's device numbers, and the block-device world of the stand-in block driver
 * (raw-device names that live as long as the driver's connection, partition enumeration and
 * a mount table). Tests drive it through a text control socket.
 */
#ifndef PERIPH_SIM_H
#define PERIPH_SIM_H

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/periph/device_model.h"
#include "platform/periph/usbdi.h"
#include "platform/periph/wire.h"

namespace periph::sim {

struct Conn {
    int id = 0;
    int fd = -1;
    pid_t pid = 0;
    bool callbacks = false;
    bool shared = false;
    usbd_device_ident_t filter{};
    std::mutex wmu;  // one writer at a time on the socket
    void send(uint32_t op, uint32_t tag, int status, const wire::Writer &w) {
        std::lock_guard lk(wmu);
        wire::send_msg(fd, wire::Header{op, tag, status, 0}, w.data());
    }
};

struct LiveDevice {
    DeviceSpec spec;
    uint8_t bus = 0, addr = 0;
    uint16_t generation = 0;
    uint8_t active = 0;
    int resets = 0, pipe_resets = 0;
    std::map<int, std::vector<usbd_device_instance_t>> reported;  // per connection
};

struct Attachment {
    int conn = 0;
    uint8_t bus = 0, addr = 0;
    uint16_t generation = 0;
    bool exclusive = false;
};

struct PipeRec {
    int conn = 0;
    uint32_t attachment = 0;
    uint8_t endpoint = 0;
};

// A failure the test asked for: the next `count` operations of `op` (on `addr` when >= 0) fail.
struct Injection {
    std::string op;
    int err = 0;            // errno value, or 0 with kind set (io)
    std::string kind;       // io: stall, timeout, error, sync; stat: slow
    int ms = 0;             // slow: how long each answer takes
    int count = 1;
    int addr = -1;
};

struct RawDevice {
    std::string name;          // platform path
    int owner = 0;             // driver connection
    std::string image;         // host path of the disk image
    bool cd = false;
    int lun = 0;
    uint32_t media_flags = 0, media_word = 0;
    int partition = 0;         // 1..4 for partition devices, 0 for a LUN
};

struct MountRecord {
    std::string dir, special, type;
    int flags = 0;
    int owner = 0;
};

class Sim {
public:
    std::mutex mu;
    std::vector<DeviceSpec> library;
    std::map<std::pair<int, int>, LiveDevice> devices;
    std::map<int, std::shared_ptr<Conn>> conns;
    std::map<uint32_t, Attachment> attachments;
    std::map<uint32_t, PipeRec> pipes;
    std::vector<Injection> injections;
    std::map<std::string, std::set<int>> devnos;   // resource database: name -> minors in use
    std::vector<std::string> majors;
    std::map<std::string, RawDevice> raw;
    std::map<std::string, MountRecord> mounts;
    uint32_t next_handle = 1;
    uint16_t next_generation = 1;
    int next_conn = 1;

    // Consumes a matching injection; returns it (op empty when none).
    Injection take_injection(const std::string &op, int addr);

    std::vector<usbd_device_instance_t> instances(const LiveDevice &d) const;
    void announce(LiveDevice &d, Conn &c);   // insertion events for one connection
    std::string insert(const std::string &name, int bus, int addr);
    std::string remove(int bus, int addr);
    void drop_connection(int id);
    std::string stats();
    std::string mount_list();
    std::string raw_list();
    std::string handle_control(const std::string &line);
};

Sim &sim();

void serve_bus(std::shared_ptr<Conn> c);
void serve_storage(std::shared_ptr<Conn> c);
void serve_rsrcdb(std::shared_ptr<Conn> c);

// Host path of a platform path under the path-space root.
std::string host_path(const std::string &platform_path);
void remove_tree(const std::string &host);
void copy_tree(const std::string &from, const std::string &to);

bool match_ident(const usbd_device_ident_t &f, const usbd_device_instance_t &i);
int errno_by_name(const std::string &s);

}  // namespace periph::sim

#endif
