// altqctl's side of the discipline devices: opening them, driving a configuration into the
// manager, and reading statistics back.
#pragma once

#include <cstdio>
#include <string>

#include "config.h"

namespace altqctl {

class Devices {
public:
    explicit Devices(std::string dir) : dir_(std::move(dir)) {}
    ~Devices();
    Devices(const Devices &) = delete;
    Devices &operator=(const Devices &) = delete;

    // The device's descriptor, opened on first use; -1 with errno.
    int fd(const std::string &name);
    // One command: 0, or the errno the device or the transport gave.
    int command(const std::string &dev, uint32_t cmd, void *rec, size_t len);
    // A command whose record points at a region (statistics arrays).
    int command_with_region(const std::string &dev, uint32_t cmd, void *rec, size_t len, uint32_t field, void *region,
                            size_t region_len);
    void close_all();

private:
    std::string dir_;
    std::vector<std::pair<std::string, int>> open_;
};

// Attaches, configures and enables everything the configuration names; false with a message.
bool apply_config(Devices &d, Config &c, std::string *err);
// Takes the regulators away again (the devices' last close removes the disciplines).
void remove_regulators(Devices &d, const Config &c);
// Statistics of a configured interface, with the configuration's names.
void print_config_stats(Devices &d, const Config &c, FILE *out);
// Statistics of whatever runs on an interface (handles only).
int print_interface_stats(Devices &d, const std::string &ifname, FILE *out);

}  // namespace altqctl
