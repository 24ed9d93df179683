/*
 * devscout's configuration file: devices to ignore, devices whose configuration stays as it
 * is, rules for choosing a configuration, tags to report and devices not to ask for their MS
 * descriptors. Read again whenever its modification time or size changes.
 */
#ifndef DEVSCOUT_CONFIG_H
#define DEVSCOUT_CONFIG_H

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

namespace devscout {

constexpr uint32_t kIgnore = 0x1, kNoConfig = 0x4, kNoMSString = 0x10;
constexpr int kMaxRules = 4;
constexpr size_t kUsrSpecIdMax = 40, kIncUsrSpecIdMax = 256;

struct ConfigRule {
    uint8_t num = 0, cls = 0, subclass = 0;
    bool has_num = false, has_class = false, has_subclass = false;
    std::string usr_spec_id, inc_usr_spec_id;
    bool has_usr = false, has_inc = false;
};

struct enum_dev_cfg {
    std::string vid, did;   // patterns, up to 4 characters, lowercase
    std::string ser;        // serial-number pattern
    uint32_t flags = 0;
    int nrules = 0;
    ConfigRule rules[kMaxRules];
    ConfigRule defaults;    // the default tags
};

using CfgList = std::vector<enum_dev_cfg>;

// Parses the file's text; false when the whole configuration is discarded.
bool parse_cfg_text(const std::string &text, CfgList &out);

// The entries of the configuration file (cached by modification time and size), or null.
const CfgList *parse_cfg_file();
void set_cfg_file_path(const std::string &path);
const std::string &cfg_file_path();

// The first entry matching the ids (and the serial number when both sides give one).
const enum_dev_cfg *find_device(const CfgList *list, uint16_t device_id, uint16_t vendor_id, const char *serial);

}  // namespace devscout

#endif
