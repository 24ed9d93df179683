// Reading and matching devscout's configuration file.
#include "usb/devscout/devscout_config.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fnmatch.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "plat/pathspace.h"
#include "usb/devscout/line_output.h"

namespace devscout {

namespace {

std::string g_path = "/etc/devscout.conf";

// The list that parse_cfg_file hands out lives here, so a reload or a new path ends the life of
// every entry pointer taken from it.
struct Cache {
    bool loaded = false;
    bool have_list = false;
    CfgList list;
    timespec mtime{};
    off_t size = -1;
} g_cache;

// The key=value pairs after a keyword: tokens separated by '=' or ','.
std::vector<std::pair<std::string, std::string>> pairs_of(const std::string &rest) {
    // Both separators split alike and the tokens are then taken two by two: "vid=0781,did=55*"
    // gives (vid, 0781) and (did, 55*). A last token without a partner is dropped, and neither
    // character can be part of a value.
    std::vector<std::string> tokens;
    std::string cur;
    for (char ch : rest) {
        if (ch == '=' || ch == ',') tokens.push_back(cur), cur.clear();
        else cur += ch;
    }
    tokens.push_back(cur);
    std::vector<std::pair<std::string, std::string>> out;
    for (size_t k = 0; k + 1 < tokens.size(); k += 2) out.emplace_back(tokens[k], tokens[k + 1]);
    return out;
}

// find_device compares with four lowercase hex digits, so the pattern has to be lowercase as well:
// "078AB" becomes "078a".
std::string lower4(const std::string &v) {
    std::string s = v.substr(0, 4);
    for (auto &ch : s) ch = char(std::tolower(static_cast<unsigned char>(ch)));
    return s;
}

// Tags go unquoted into the space-separated 'd' line, where a space inside one would read as the
// end of the field.
bool has_space(const std::string &v) {
    for (char ch : v)
        if (std::isspace(static_cast<unsigned char>(ch))) return true;
    return false;
}

bool starts(const std::string &line, const char *kw) { return line.compare(0, std::strlen(kw), kw) == 0; }

// n must not exceed the line's length, or substr throws; callers pass the length of a keyword that
// starts() has just matched.
std::string after(const std::string &line, size_t n) {
    size_t k = n;
    while (k < line.size() && (line[k] == ' ' || line[k] == '\t')) ++k;
    return line.substr(k);
}

}  // namespace

void set_cfg_file_path(const std::string &path) {
    g_path = path;
    // Another file could have the same size and time, so the cache can't outlive a path change.
    g_cache = Cache{};
}

const std::string &cfg_file_path() { return g_path; }

bool parse_cfg_text(const std::string &text, CfgList &out) {
    out.clear();
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t nl = text.find('\n', pos);
        std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        // Moving one past the end stops the loop after a last line without a newline; a text
        // ending in a newline yields one more, empty line.
        pos = nl == std::string::npos ? text.size() + 1 : nl + 1;
        size_t b = 0;
        while (b < line.size() && std::isspace(static_cast<unsigned char>(line[b]))) ++b;
        line.erase(0, b);
        while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        if (verbosity >= 2) dump_entry('#', "usb : Parse config file content -> %s", line.c_str());
        // Taken anew for each line because emplace_back may move the entries. It is null before
        // the first Device line, and lines that refine an entry are ignored until then.
        enum_dev_cfg *last = out.empty() ? nullptr : &out.back();
        if (starts(line, "Device")) {
            out.emplace_back();
            enum_dev_cfg &e = out.back();
            for (auto &[k, v] : pairs_of(after(line, 6))) {
                if (k == "vid") e.vid = lower4(v);
                else if (k == "did") e.did = lower4(v);
                else if (k == "ser") e.ser = v;
            }
        } else if (starts(line, "Ignore")) {
            if (last) last->flags |= kIgnore;
        } else if (starts(line, "NoConfig")) {
            if (last) last->flags |= kNoConfig;
        } else if (strncasecmp(line.c_str(), "NoMSString", 10) == 0) {
            if (last) last->flags |= kNoMSString;
        } else if (starts(line, "Config")) {
            if (!last || last->nrules >= kMaxRules) continue;
            ConfigRule r;
            bool any = false;
            for (auto &[k, v] : pairs_of(after(line, 6))) {
                // num is decimal while class and subclass are hexadecimal, so class=10 means 0x10.
                // A Config line with none of the three keys adds no rule.
                if (k == "num") r.num = uint8_t(std::strtoul(v.c_str(), nullptr, 10)), r.has_num = any = true;
                else if (k == "class") r.cls = uint8_t(std::strtoul(v.c_str(), nullptr, 16)), r.has_class = any = true;
                else if (k == "subclass")
                    r.subclass = uint8_t(std::strtoul(v.c_str(), nullptr, 16)), r.has_subclass = any = true;
            }
            if (any) last->rules[last->nrules++] = r;
        } else if (starts(line, "Set")) {
            if (!last) continue;
            // Tags belong to the latest rule of the entry; ahead of its first rule they become the
            // defaults.
            ConfigRule &t = last->nrules ? last->rules[last->nrules - 1] : last->defaults;
            for (auto &[k, v] : pairs_of(after(line, 3))) {
                if (k != "usr_spec_id" && k != "inc_usr_spec_id") continue;
                if (has_space(v)) {
                    if (verbosity) dump_entry('E', "usb : Config Set value cannot contain space : '%s'", v.c_str());
                    // One tag with a space discards the whole configuration, entries already read
                    // included.
                    out.clear();
                    return false;
                }
                if (k == "usr_spec_id") t.usr_spec_id = v.substr(0, kUsrSpecIdMax), t.has_usr = true;
                else t.inc_usr_spec_id = v.substr(0, kIncUsrSpecIdMax), t.has_inc = true;
            }
        } else if (verbosity >= 2) {
            dump_entry('#', "usb : Skipped config file content -> %s", line.c_str());
        }
    }
    return true;
}

const CfgList *parse_cfg_file() {
    int fd = plat_path_open(g_path.c_str(), O_RDONLY | O_CLOEXEC, 0);
    struct stat st{};
    if (fd < 0 || fstat(fd, &st) != 0) {
        // Saved first, as close may overwrite errno.
        int err = errno;
        if (fd >= 0) close(fd);
        if (verbosity) dump_entry('#', "usb : could not stat config file : %d", err);
        g_cache = Cache{};
        return nullptr;
    }
    if (g_cache.loaded && st.st_size == g_cache.size && st.st_mtim.tv_sec == g_cache.mtime.tv_sec &&
        st.st_mtim.tv_nsec == g_cache.mtime.tv_nsec) {
        close(fd);
        // A text that was rejected is not parsed again while the file stays unchanged; the answer
        // remains null.
        return g_cache.have_list ? &g_cache.list : nullptr;
    }
    g_cache = Cache{};
    g_cache.loaded = true;
    g_cache.mtime = st.st_mtim;
    g_cache.size = st.st_size;
    if (verbosity) dump_entry('#', "usb : Load updated config file");
    std::string text(size_t(st.st_size), '\0');
    ssize_t got = 0;
    while (got < st.st_size) {
        ssize_t n = read(fd, text.data() + got, size_t(st.st_size - got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += n;
    }
    char extra;
    // One more read must hit the end of the file: if it grew or shrank since fstat, the text is
    // not the one that the size describes.
    bool exact = got == st.st_size && read(fd, &extra, 1) == 0;
    int err = got < 0 ? errno : EIO;
    close(fd);
    if (!exact) {
        if (verbosity) dump_entry('E', "usb : could not open cfg file : %d", err);
        // No file has size -1, so the next call misses the cache and reads again.
        g_cache.size = -1;
        g_cache.mtime = {};
        return nullptr;
    }
    g_cache.have_list = parse_cfg_text(text, g_cache.list);
    return g_cache.have_list ? &g_cache.list : nullptr;
}

const enum_dev_cfg *find_device(const CfgList *list, uint16_t device_id, uint16_t vendor_id, const char *serial) {
    if (!list) return nullptr;
    // Sixteen bits print as exactly four digits: 0x781 becomes "0781", which the pattern "07*"
    // matches.
    char vid[5], did[5];
    std::snprintf(vid, sizeof vid, "%4.4x", vendor_id);
    std::snprintf(did, sizeof did, "%4.4x", device_id);
    // The first match wins, so the order in the file counts. An empty pattern accepts any value,
    // and with a null serial the ser pattern is not tested.
    for (auto &e : *list) {
        if (!e.vid.empty() && fnmatch(e.vid.c_str(), vid, 0) != 0) continue;
        if (!e.did.empty() && fnmatch(e.did.c_str(), did, 0) != 0) continue;
        if (!e.ser.empty() && serial && fnmatch(e.ser.c_str(), serial, 0) != 0) continue;
        return &e;
    }
    return nullptr;
}

}  // namespace devscout
