// ifconfig's wireless words over the 802.11 ioctls of the manager.
#include "wireless.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "plat/clib.h"
#include "sys/netif/if_ioctl.h"
#include "sys/netif/if_media.h"
#include "sys/wireless/ieee80211_ioctl.h"
#include "sys/wireless/ieee80211_media.h"

namespace ifconfig_wireless {

// Carries out the 802.11 words of the command line and prints the wireless part of an interface's
// listing. configure picks a setter or a list function by word, and each of them builds a zeroed
// request holding the interface name and sends it on the caller's socket. Data that a request
// points to goes along as clib_embed entries, which give the pointer's offset, the buffer and its
// size. Settings that share a structure with others are read first, changed and written back.
// Failed ioctls return 1 and bad arguments 2, with the message already on standard error.
const char *const kUsage = "       ifconfig name ssid NAME | nwkey [N:]KEY[,KEY...] | -nwkey | channel N|any\n"
                           "       ifconfig name mediaopt hostap|adhoc|monitor | -mediaopt hostap|adhoc|monitor\n"
                           "       ifconfig name powersave | -powersave\n"
                           "       ifconfig name list scan | list sta\n";

namespace {

// Offset of the data pointer in struct ifreq, right behind the 16-byte interface name. The nwid
// requests use it to say where their buffer belongs.
constexpr uint32_t kIfreqData = 16;
// A request, its argument and its data travel in one message of the manager's receive buffer
// (a cluster): the lists ask for what fits.
constexpr size_t kListRoom = 1536;

// Uses errno, so nothing that may change it can come between the failed call and this one.
int fail(const char *what, const std::string &name)
{
    std::fprintf(stderr, "ifconfig: %s: %s: %s\n", name.c_str(), what, std::strerror(errno));
    return 1;
}

int usage_error(const std::string &what)
{
    std::fprintf(stderr, "ifconfig: %s\n", what.c_str());
    return 2;
}

// Works for plain request structures that begin with a 16-byte interface name. At most 15 bytes
// are copied over the zeroed memory, so the name stays terminated and a longer one is cut. The
// other fields start at 0, and callers rely on that for those they don't set.
template <typename T>
T named(const std::string &name)
{
    T r;
    std::memset(&r, 0, sizeof r);
    std::memcpy(reinterpret_cast<char *>(&r), name.c_str(), std::min<size_t>(name.size(), 15));
    return r;
}

struct ifreq ifreq_of(const std::string &name)
{
    return named<struct ifreq>(name);
}

std::string mac_text(const uint8_t *m)
{
    // Six pairs of digits, five colons and the terminator make exactly 18 bytes.
    char b[18];
    std::snprintf(b, sizeof b, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
    return b;
}

std::string printable(const uint8_t *p, size_t n)
{
    std::string s;
    for (size_t i = 0; i < n; i++)
        s += (p[i] >= 0x20 && p[i] < 0x7f) ? static_cast<char>(p[i]) : '?';
    return s;
}

// A key: 0x and hex digits, or the text itself. Empty on a bad key.
std::vector<uint8_t> parse_key(const std::string &text)
{
    std::vector<uint8_t> key;
    // "0x" with nothing behind it is too short for the hex form and is taken as a two-character
    // text key. "0x6162636465" and "abcde" give the same five bytes.
    if (text.size() > 2 && (text.compare(0, 2, "0x") == 0 || text.compare(0, 2, "0X") == 0)) {
        std::string hex = text.substr(2);
        if (hex.size() % 2 != 0)
            return {};
        for (size_t i = 0; i < hex.size(); i += 2) {
            char *end;
            std::string byte = hex.substr(i, 2);
            long v = std::strtol(byte.c_str(), &end, 16);
            // strtol stops at the first character that is not a hex digit, so a pair such as "4g"
            // leaves end on the 'g' and the whole key is refused.
            if (*end != '\0')
                return {};
            key.push_back(static_cast<uint8_t>(v));
        }
        return key;
    }
    return std::vector<uint8_t>(text.begin(), text.end());
}

int set_ssid(int sock, const std::string &name, const std::string &ssid)
{
    // The size is checked before the copy because i_nwid is a fixed array. An empty name passes
    // and is sent with length 0.
    if (ssid.size() > IEEE80211_IOC_NWID_LEN)
        return usage_error("ssid: at most 32 bytes");
    struct ieee80211_nwid nwid {};
    nwid.i_len = static_cast<uint8_t>(ssid.size());
    std::memcpy(nwid.i_nwid, ssid.data(), ssid.size());
    struct ifreq r = ifreq_of(name);
    struct clib_embed e = {kIfreqData, &nwid, sizeof nwid};
    if (clib_ioctl_embedded(sock, SIOCS80211NWID, &r, sizeof r, &e, 1) < 0)
        return fail("SIOCS80211NWID", name);
    return 0;
}

// A null arg is the "-nwkey" word. Otherwise arg may start with the default key's number and lists
// keys by position: "2:abcde,,0x0102030405" makes key 2 the default, fills the first and third
// keys with five bytes each and leaves the second and fourth at length 0.
int set_nwkey(int sock, const std::string &name, const char *arg)
{
    struct ieee80211_nwkey nk = named<struct ieee80211_nwkey>(name);
    std::vector<uint8_t> keys[IEEE80211_IOC_NWKEYS];
    struct clib_embed e[IEEE80211_IOC_NWKEYS];
    nk.i_defkid = 1;
    if (arg == nullptr) {
        nk.i_wepon = IEEE80211_NWKEY_OPEN;
        for (auto &k : nk.i_key)
            k.i_keylen = -1;  // keys kept, privacy off
    } else {
        std::string text = arg;
        // The prefix counts only with something after it, so "1:" alone is a text key. A text key
        // that itself begins like "1:" needs a number in front, as in "1:1:abc".
        if (text.size() > 2 && text[1] == ':' && text[0] >= '1' && text[0] <= '4') {
            nk.i_defkid = text[0] - '0';
            text = text.substr(2);
        }
        nk.i_wepon = IEEE80211_NWKEY_WEP;
        size_t start = 0;
        // start may equal the text's size after a trailing comma; substr then yields an empty
        // string, which leaves that key empty, and the search for another comma ends the loop.
        for (int i = 0; i < IEEE80211_IOC_NWKEYS && start <= text.size(); i++) {
            size_t comma = text.find(',', start);
            std::string one = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
            if (!one.empty()) {
                keys[i] = parse_key(one);
                if (keys[i].empty())
                    return usage_error("nwkey: bad key " + one);
            }
            if (comma == std::string::npos)
                break;
            start = comma + 1;
        }
    }
    for (int i = 0; i < IEEE80211_IOC_NWKEYS; i++) {
        // With "-nwkey" the lengths of -1 set above must survive, so they are not replaced by the
        // sizes of the empty vectors.
        if (arg != nullptr)
            nk.i_key[i].i_keylen = static_cast<int32_t>(keys[i].size());
        nk.i_key[i].i_keydat = 0;
        // Each entry names the place of one key's pointer inside nk: the start of the array, plus
        // i whole elements, plus the pointer's offset in an element. The pointer field itself is
        // left 0, as the buffer is handed over separately.
        e[i] = {static_cast<uint32_t>(offsetof(struct ieee80211_nwkey, i_key) + i * sizeof(struct ieee80211_nwkey_key) +
                                      offsetof(struct ieee80211_nwkey_key, i_keydat)),
                keys[i].data(), keys[i].size()};
    }
    int rc = clib_ioctl_embedded(sock, SIOCS80211NWKEY, &nk, sizeof nk, e, IEEE80211_IOC_NWKEYS);
    for (auto &k : keys)
        std::fill(k.begin(), k.end(), 0);
    if (rc < 0)
        return fail("SIOCS80211NWKEY", name);
    return 0;
}

int set_channel(int sock, const std::string &name, const std::string &arg)
{
    struct ieee80211chanreq c = named<struct ieee80211chanreq>(name);
    if (arg == "any" || arg == "-") {
        c.i_channel = IEEE80211_CHAN_ANY_IOC;
    } else {
        char *end;
        long v = std::strtol(arg.c_str(), &end, 10);
        // The empty string needs its own test, since strtol would return 0 with end on the
        // terminator, just as for a valid number. The check on *end refuses input like "6a".
        if (arg.empty() || *end != '\0' || v < 0 || v > 255)
            return usage_error("channel: " + arg + ": a channel number or any");
        c.i_channel = static_cast<uint16_t>(v);
    }
    if (clib_ioctl(sock, SIOCS80211CHANNEL, &c) < 0)
        return fail("SIOCS80211CHANNEL", name);
    return 0;
}

// Power save on or off; the longest sleep (listen interval) stays as it is.
int set_powersave(int sock, const std::string &name, bool on)
{
    struct ieee80211_power p = named<struct ieee80211_power>(name);
    // The set request carries the whole structure, so without this read the sleep interval would
    // be sent as 0.
    if (clib_ioctl(sock, SIOCG80211POWER, &p) < 0)
        return fail("SIOCG80211POWER", name);
    p.i_enabled = on ? 1 : 0;
    if (clib_ioctl(sock, SIOCS80211POWER, &p) < 0)
        return fail("SIOCS80211POWER", name);
    return 0;
}

// Returns 0 for an unknown word, which set_mediaopt reports as a usage error. "ibss" is accepted
// as another name for "adhoc".
int media_option(const std::string &word)
{
    if (word == "hostap")
        return IFM_IEEE80211_HOSTAP;
    if (word == "adhoc" || word == "ibss")
        return IFM_IEEE80211_ADHOC;
    if (word == "monitor")
        return IFM_IEEE80211_MONITOR;
    return 0;
}

int set_mediaopt(int sock, const std::string &name, const std::string &arg, bool on)
{
    int opt = media_option(arg);
    if (opt == 0)
        return usage_error("mediaopt: " + arg + ": hostap, adhoc or monitor");
    struct ifmediareq m = named<struct ifmediareq>(name);
    if (clib_ioctl(sock, SIOCGIFMEDIA, &m) < 0)
        return fail("SIOCGIFMEDIA", name);
    int word = m.ifm_current;
    // The three modes exclude each other, so turning one on first clears them all. Turning one off
    // clears just its own bit: "-mediaopt adhoc" on a hostap interface leaves hostap set. The
    // media type, subtype and remaining bits are kept from the current word.
    if (on)
        word = (word & ~(IFM_IEEE80211_HOSTAP | IFM_IEEE80211_ADHOC | IFM_IEEE80211_MONITOR)) | opt;
    else
        word &= ~opt;
    struct ifreq r = ifreq_of(name);
    r.ifr_media = word;
    if (clib_ioctl(sock, SIOCSIFMEDIA, &r) < 0)
        return fail("SIOCSIFMEDIA", name);
    return 0;
}

// A get request whose data is `buf`; its length on return (or -1 with errno).
int get_list(int sock, const std::string &name, int type, std::vector<uint8_t> *buf)
{
    struct ieee80211req req = named<struct ieee80211req>(name);
    req.i_type = static_cast<uint16_t>(type);
    // The field is a signed 16-bit count, so the buffer must not exceed 32767 bytes; kListRoom is
    // well below that. After the call the same field holds the length of the data returned.
    req.i_len = static_cast<int16_t>(buf->size());
    struct clib_embed e = {offsetof(struct ieee80211req, i_data), buf->data(), buf->size()};
    if (clib_ioctl_embedded(sock, SIOCG80211, &req, sizeof req, &e, 1) < 0)
        return -1;
    return req.i_len;
}

std::string rates_text(const uint8_t *rates, size_t n)
{
    int best = 0;
    // Rates are in units of 500 kb/s, and the top bit is a marker, not part of the number. 0x8b
    // gives 11 and prints as "5.5M"; 0x6c gives 108 and prints as "54M". With no rates the result
    // is "0M".
    for (size_t i = 0; i < n; i++)
        best = std::max(best, rates[i] & 0x7f);
    return std::to_string(best / 2) + ((best & 1) ? ".5M" : "M");
}

int list_scan(int sock, const std::string &name)
{
    std::vector<uint8_t> buf(kListRoom);
    int len = get_list(sock, name, IEEE80211_IOC_SCAN_RESULTS, &buf);
    if (len < 0)
        return fail("list scan", name);
    std::printf("%-32s %-17s %4s %5s %4s %4s %s\n", "SSID", "BSSID", "CHAN", "RATE", "SIG", "INT", "CAPS");
    // Records vary in length and are packed one after another, so each gives the step to the next.
    // The condition makes sure a whole fixed part is there before it is read.
    for (size_t off = 0; off + sizeof(struct ieee80211req_scan_result) <= static_cast<size_t>(len);) {
        struct ieee80211req_scan_result sr;
        // Copied out because a record may start at an address that does not suit the structure's
        // alignment.
        std::memcpy(&sr, buf.data() + off, sizeof sr);
        // A length below the fixed part would stall the loop, at 0 forever, and one beyond the
        // data would run past its end. Either ends the listing, with the rows already printed left
        // standing.
        if (sr.isr_len < sizeof sr || off + sr.isr_len > static_cast<size_t>(len))
            break;
        std::string ssid = printable(buf.data() + off + sizeof sr, sr.isr_ssid_len);
        // Channels lie 5 MHz apart: 2412 gives 1, 2472 gives 13 and 5180 gives 36. Channel 14 at
        // 2484 is off that grid, as the formula would make it 15, so it is handled first.
        unsigned chan = sr.isr_freq == 2484  ? 14
                        : sr.isr_freq < 2484 ? (sr.isr_freq - 2407u) / 5
                                             : (sr.isr_freq - 5000u) / 5;
        // One letter for each capability bit that is set, in a fixed order: 0x11 prints "EP".
        std::string caps;
        caps += (sr.isr_capinfo & 0x01) ? "E" : "";
        caps += (sr.isr_capinfo & 0x02) ? "I" : "";
        caps += (sr.isr_capinfo & 0x10) ? "P" : "";
        caps += (sr.isr_capinfo & 0x20) ? "S" : "";
        std::printf("%-32s %-17s %4u %5s %4u %4u %s\n", ssid.c_str(), mac_text(sr.isr_bssid).c_str(), chan,
                    rates_text(sr.isr_rates, sr.isr_nrates).c_str(), sr.isr_rssi, sr.isr_intval, caps.c_str());
        off += sr.isr_len;
    }
    return 0;
}

// Walks the reply as list_scan does, with the same length checks and the same frequency
// arithmetic, but over station records.
int list_sta(int sock, const std::string &name)
{
    std::vector<uint8_t> buf(kListRoom);
    int len = get_list(sock, name, IEEE80211_IOC_STA_INFO, &buf);
    if (len < 0)
        return fail("list sta", name);
    std::printf("%-17s %4s %4s %5s %4s %4s %s\n", "ADDR", "AID", "CHAN", "RATE", "SIG", "IDLE", "FLAGS");
    for (size_t off = 0; off + sizeof(struct ieee80211req_sta_info) <= static_cast<size_t>(len);) {
        struct ieee80211req_sta_info si;
        std::memcpy(&si, buf.data() + off, sizeof si);
        if (si.isi_len < sizeof si || off + si.isi_len > static_cast<size_t>(len))
            break;
        unsigned chan = si.isi_freq == 2484  ? 14
                        : si.isi_freq < 2484 ? (si.isi_freq - 2407u) / 5
                                             : (si.isi_freq - 5000u) / 5;
        // isi_txrate is an index into the station's rate list, not a rate. An index outside the
        // list counts as rate 0 instead of reading beyond the valid entries.
        int rate = si.isi_txrate < si.isi_nrates ? si.isi_rates[si.isi_txrate] & 0x7f : 0;
        std::string flags;
        flags += (si.isi_state & 0x01) ? "A" : "";
        flags += (si.isi_state & 0x02) ? "Q" : "";
        flags += (si.isi_state & 0x04) ? "E" : "";
        flags += (si.isi_state & 0x10) ? "P" : "";
        // The association ID is the low 14 bits; 802.11 sends it with the two top bits set, so
        // 0xc001 is shown as 1.
        std::printf("%-17s %4u %4u %4d%s %4u %4u %s\n", mac_text(si.isi_macaddr).c_str(), si.isi_associd & 0x3fffu,
                    chan, rate / 2, (rate & 1) ? ".5" : "M", si.isi_rssi, si.isi_inact, flags.c_str());
        off += si.isi_len;
    }
    return 0;
}

}  // namespace

// Keep this in step with configure, which treats a word it does not match as "list".
bool is_wireless_word(const std::string &word)
{
    return word == "ssid" || word == "nwid" || word == "nwkey" || word == "-nwkey" || word == "channel" ||
           word == "mediaopt" || word == "-mediaopt" || word == "powersave" || word == "-powersave" || word == "list";
}

int configure(int sock, const std::string &name, int argc, char **argv, int i, int *used)
{
    std::string word = argv[i];
    // The words without an argument are handled before the check for one; otherwise "-nwkey" or
    // "powersave" at the end of the command line would be refused.
    if (word == "-nwkey") {
        *used = 1;
        return set_nwkey(sock, name, nullptr);
    }
    if (word == "powersave" || word == "-powersave") {
        *used = 1;
        return set_powersave(sock, name, word == "powersave");
    }
    if (i + 1 >= argc)
        return usage_error(word + ": needs an argument");
    *used = 2;
    std::string arg = argv[i + 1];
    if (word == "ssid" || word == "nwid")
        return set_ssid(sock, name, arg);
    if (word == "nwkey")
        return set_nwkey(sock, name, argv[i + 1]);
    if (word == "channel")
        return set_channel(sock, name, arg);
    if (word == "mediaopt" || word == "-mediaopt")
        return set_mediaopt(sock, name, arg, word == "mediaopt");
    // Of the words is_wireless_word accepts, "list" is the one left here, so arg names the list
    // wanted.
    if (arg == "scan")
        return list_scan(sock, name);
    if (arg == "sta")
        return list_sta(sock, name);
    return usage_error("list: scan or sta");
}

void show(int sock, const std::string &name)
{
    struct ieee80211_nwid nwid {};
    struct ifreq r = ifreq_of(name);
    struct clib_embed e = {kIfreqData, &nwid, sizeof nwid};
    if (clib_ioctl_embedded(sock, SIOCG80211NWID, &r, sizeof r, &e, 1) < 0)
        return;  // not a wireless interface
    // The reported length is capped at the array's size, so a larger value cannot make printable
    // read beyond i_nwid.
    std::string line = "\tssid \"" + printable(nwid.i_nwid, std::min<size_t>(nwid.i_len, sizeof nwid.i_nwid)) + "\"";
    struct ieee80211chanreq c = named<struct ieee80211chanreq>(name);
    // From here on each query is optional: when one fails, its part of the listing is left out and
    // the rest still appears.
    if (clib_ioctl(sock, SIOCG80211CHANNEL, &c) == 0)
        line += c.i_channel == IEEE80211_CHAN_ANY_IOC ? " channel any" : " channel " + std::to_string(c.i_channel);
    struct ieee80211_bssid b = named<struct ieee80211_bssid>(name);
    if (clib_ioctl(sock, SIOCG80211BSSID, &b) == 0)
        line += " bssid " + mac_text(b.i_bssid);
    std::printf("%s\n", line.c_str());
    struct ieee80211_nwkey nk = named<struct ieee80211_nwkey>(name);
    // Shows whether WEP is on and which key is the default, but not the keys themselves.
    if (clib_ioctl(sock, SIOCG80211NWKEY, &nk) == 0)
        std::printf("\tnwkey %s (default key %d)\n", nk.i_wepon ? "on" : "off", nk.i_defkid);
    struct ieee80211_power p = named<struct ieee80211_power>(name);
    if (clib_ioctl(sock, SIOCG80211POWER, &p) == 0 && p.i_enabled)
        std::printf("\tpowersave on (listen interval %d)\n", p.i_maxsleep);
}

std::string media_text(int word)
{
    // The tables and flags below have meaning for the 802.11 type alone; the same bits stand for
    // other things in other media types.
    if (IFM_TYPE(word) != IFM_IEEE80211)
        return "";
    // Indexed by the subtype number, so the order must follow the IFM_IEEE80211 subtype constants;
    // an entry put in the middle would rename those after it. The 19 entries cover 0 to 18, and
    // subtype 19 would print as "subtype 19".
    static const char *const kSubtypes[] = {"autoselect",  "manual",      "none",        "FH/1Mbps",    "FH/2Mbps",
                                            "DS/2Mbps",    "DS/5.5Mbps",  "DS/11Mbps",   "DS/1Mbps",    "DS/22Mbps",
                                            "OFDM/6Mbps",  "OFDM/9Mbps",  "OFDM/12Mbps", "OFDM/18Mbps", "OFDM/24Mbps",
                                            "OFDM/36Mbps", "OFDM/48Mbps", "OFDM/54Mbps", "OFDM/72Mbps"};
    unsigned sub = static_cast<unsigned>(IFM_SUBTYPE(word));
    std::string s = "IEEE802.11 ";
    s += sub < sizeof kSubtypes / sizeof kSubtypes[0] ? kSubtypes[sub] : "subtype " + std::to_string(sub);
    // The mode is a single value in its own field, so at most one is named, and an unset or
    // unknown one adds nothing. The operating modes below are separate bits, each tested by
    // itself. Subtype 17 with 11g and hostap gives "IEEE802.11 OFDM/54Mbps mode 11g hostap".
    switch (IFM_MODE(word)) {
    case IFM_IEEE80211_11A:
        s += " mode 11a";
        break;
    case IFM_IEEE80211_11B:
        s += " mode 11b";
        break;
    case IFM_IEEE80211_11G:
        s += " mode 11g";
        break;
    case IFM_IEEE80211_FH:
        s += " mode fh";
        break;
    default:
        break;
    }
    if (word & IFM_IEEE80211_HOSTAP)
        s += " hostap";
    if (word & IFM_IEEE80211_ADHOC)
        s += " adhoc";
    if (word & IFM_IEEE80211_MONITOR)
        s += " monitor";
    return s;
}

}  // namespace ifconfig_wireless
