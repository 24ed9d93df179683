// The simulated radio's options: parsed in full before anything is opened, so that a bad
// option is a clear error and nothing else.
#include "drivers/simradio/simradio_options.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "drivers/ltap/ltap_options.h"
#include "drivers/simradio/simradio_host.h"
#include "sys/wireless/ieee80211_var.h"

namespace {

// Turns the option text into a filled simradio_config or a one-line reason for refusing it. The
// parser writes defaults first, then walks a copy of the text with getsubopt and hands each value
// to a small checker for numbers, addresses, peers or modes. The first bad value stops the walk
// through fail, which formats the reason into the caller's buffer, cut to its size, and returns
// EINVAL to be passed straight up. Whether the channel fits the bands is tested after the walk,
// once both are known.
__attribute__((format(printf, 3, 4))) int fail(char *why, size_t whylen, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(why, whylen, fmt, ap);
    va_end(ap);
    return EINVAL;
}

// A whole number within [lo, hi] (decimal, or hex with 0x).
bool number(const char *s, long lo, long hi, long *out)
{
    // Without this an empty string would pass as 0, since strtol stops at once on the terminator.
    if (s == nullptr || *s == '\0')
        return false;
    char *end;
    errno = 0;
    // Base 0 goes by the prefix: 0x10 is 16, and a leading zero means octal, so 010 is 8.
    long v = std::strtol(s, &end, 0);
    // errno catches values too large for a long, and the end pointer catches trailing text such as
    // 12x.
    if (errno != 0 || *end != '\0' || v < lo || v > hi)
        return false;
    *out = v;
    return true;
}

bool ipv4(const char *s, uint32_t *out)
{
    return s != nullptr && simradio_parse_ipv4(s, out) == 0;
}

bool peer(const char *s, struct simradio_peer *p)
{
    if (s == nullptr)
        return false;
    const char *colon = std::strrchr(s, ':');
    // The longest dotted address has 15 characters, which with the terminator fills host exactly;
    // anything longer is refused before the copy.
    if (colon == nullptr || colon - s >= 16)
        return false;
    char host[16];
    std::memcpy(host, s, static_cast<size_t>(colon - s));
    host[colon - s] = '\0';
    long port;
    // Port 0 is refused here, unlike in the port option, because a datagram cannot be sent to it.
    if (!ipv4(host, &p->addr) || !number(colon + 1, 1, 65535, &port))
        return false;
    p->port = static_cast<uint16_t>(port);
    return true;
}

bool opmode(const char *s, int *out)
{
    static const struct {
        const char *name;
        int mode;
    } modes[] = {{"sta", IEEE80211_M_STA},
                 {"hostap", IEEE80211_M_HOSTAP},
                 {"adhoc", IEEE80211_M_IBSS},
                 {"ahdemo", IEEE80211_M_AHDEMO},
                 {"monitor", IEEE80211_M_MONITOR}};
    // With a null or unknown name *out is left as it was.
    for (const auto &m : modes)
        if (s != nullptr && std::strcmp(s, m.name) == 0) {
            *out = m.mode;
            return true;
        }
    return false;
}

}  // namespace

int simradio_parse_options(const char *options, int unit, struct simradio_config *cfg, char *why, size_t whylen)
{
    // Zero is itself the default for many fields: any free port, no peers, no SSID, no channel, no
    // capture, AMRR and no WME.
    std::memset(cfg, 0, sizeof *cfg);
    unsigned u = static_cast<unsigned>(unit) + 1;
    // The 0x02 bit marks a locally administered address. The fifth byte keeps the low 8 bits of
    // unit + 1: unit 0 gives 1, unit 254 gives 255, and unit 256 gives 1 again.
    const uint8_t mac[6] = {0x02, 0x00, 0x00, 0x00, static_cast<uint8_t>(u), 0x00};
    std::memcpy(cfg->mac, mac, sizeof mac);
    const uint8_t loopback[4] = {127, 0, 0, 1};
    // Copied byte by byte, so the address is in network order whatever the host's byte order.
    std::memcpy(&cfg->bind_addr, loopback, sizeof loopback);
    cfg->opmode = IEEE80211_M_STA;
    cfg->signal = -50;
    cfg->dwell_ms = 60;
    cfg->band_bg = 1;
    cfg->budget = 32;
    if (options == nullptr || *options == '\0')
        return 0;
    char buf[1024];
    if (std::strlen(options) >= sizeof buf)
        return fail(why, whylen, "options too long");
    // getsubopt writes terminators into the text it splits, so it works on a copy and the caller's
    // options stay whole.
    std::strcpy(buf, options);
    static char k0[] = "mac", k1[] = "port", k2[] = "bind", k3[] = "peer", k4[] = "netns", k5[] = "pcap", k6[] = "mode",
                k7[] = "ssid", k8[] = "channel", k9[] = "signal", k10[] = "dwell", k11[] = "bands", k12[] = "rate",
                k13[] = "wme", k14[] = "debug", k15[] = "budget";
    // The position of a name is the number getsubopt returns, and so the case label below: a new
    // option goes before the null and gets the next case.
    char *const tokens[] = {k0, k1, k2, k3, k4, k5, k6, k7, k8, k9, k10, k11, k12, k13, k14, k15, nullptr};
    char *p = buf;
    while (*p != '\0') {
        char *value = nullptr;
        // For "wme,channel=6" the first call returns 13 with a null value and the second returns 8
        // with "6". A comma ends a value, so none can contain one.
        int which = getsubopt(&p, tokens, &value);
        const char *v = value != nullptr ? value : "";
        long n;
        switch (which) {
        case 0:
            // The lowest bit of the first byte marks a group address, which a station cannot have
            // as its own.
            if (ltap_parse_mac(v, cfg->mac) != 0 || (cfg->mac[0] & 1) != 0)
                return fail(why, whylen, "bad mac address \"%s\"", v);
            break;
        case 1:
            if (!number(value, 0, 65535, &n))
                return fail(why, whylen, "bad port \"%s\"", v);
            cfg->port = static_cast<uint16_t>(n);
            break;
        case 2:
            if (!ipv4(value, &cfg->bind_addr))
                return fail(why, whylen, "bad bind address \"%s\"", v);
            break;
        case 3:
            // Tested before peers is indexed. Peers add up when the option is repeated, while for
            // the other options the last one given wins.
            if (cfg->npeers == SIMRADIO_MAX_PEERS)
                return fail(why, whylen, "more than %d peers", SIMRADIO_MAX_PEERS);
            if (!peer(value, &cfg->peers[cfg->npeers]))
                return fail(why, whylen, "bad peer \"%s\" (A.B.C.D:PORT)", v);
            cfg->npeers++;
            break;
        case 4:
            // The name is put after /run/netns/ to make a path. Refusing slashes, "." and ".."
            // keeps it a plain entry of that directory, and 63 characters at most fit both netns
            // and that path buffer.
            if (*v == '\0' || std::strlen(v) >= sizeof cfg->netns || std::strchr(v, '/') != nullptr ||
                std::strcmp(v, ".") == 0 || std::strcmp(v, "..") == 0)
                return fail(why, whylen, "bad namespace \"%s\"", v);
            std::strcpy(cfg->netns, v);
            break;
        case 5:
            if (v[0] != '/' || std::strlen(v) >= sizeof cfg->pcap)
                return fail(why, whylen, "bad capture path \"%s\" (an absolute path)", v);
            std::strcpy(cfg->pcap, v);
            break;
        case 6:
            if (!opmode(value, &cfg->opmode))
                return fail(why, whylen, "bad mode \"%s\"", v);
            break;
        case 7:
            // The limit counts bytes; 32 of them and the terminator fill ssid exactly.
            if (std::strlen(v) > IEEE80211_NWID_LEN)
                return fail(why, whylen, "ssid longer than %d bytes", IEEE80211_NWID_LEN);
            std::strcpy(cfg->ssid, v);
            cfg->ssid_len = static_cast<int>(std::strlen(v));
            break;
        case 8:
            // A rough range only, because a bands option may still follow; the exact test comes
            // after the loop.
            if (!number(value, 1, 196, &n))
                return fail(why, whylen, "bad channel \"%s\"", v);
            cfg->channel = static_cast<int>(n);
            break;
        case 9:
            if (!number(value, -100, 0, &n))
                return fail(why, whylen, "bad signal \"%s\" (dBm, -100 to 0)", v);
            cfg->signal = static_cast<int>(n);
            break;
        case 10:
            if (!number(value, 10, 5000, &n))
                return fail(why, whylen, "bad dwell \"%s\" (ms, 10 to 5000)", v);
            cfg->dwell_ms = static_cast<int>(n);
            break;
        case 11:
            // Both flags are written in each case, so an earlier bands option leaves nothing
            // behind.
            if (std::strcmp(v, "bg") == 0)
                cfg->band_bg = 1, cfg->band_a = 0;
            else if (std::strcmp(v, "a") == 0)
                cfg->band_bg = 0, cfg->band_a = 1;
            else if (std::strcmp(v, "abg") == 0)
                cfg->band_bg = 1, cfg->band_a = 1;
            else
                return fail(why, whylen, "bad bands \"%s\" (bg, a or abg)", v);
            break;
        case 12:
            if (std::strcmp(v, "amrr") == 0)
                cfg->ratectl = SIMRADIO_AMRR;
            else if (std::strcmp(v, "rssadapt") == 0)
                cfg->ratectl = SIMRADIO_RSSADAPT;
            else
                return fail(why, whylen, "bad rate control \"%s\" (amrr or rssadapt)", v);
            break;
        case 13:
            cfg->wme = 1;
            break;
        case 14:
            if (!number(value, 0, 0xffffffffL, &n))
                return fail(why, whylen, "bad debug mask \"%s\"", v);
            cfg->debug = static_cast<uint32_t>(n);
            break;
        case 15:
            if (!number(value, 1, 1024, &n))
                return fail(why, whylen, "bad budget \"%s\" (1 to 1024)", v);
            cfg->budget = static_cast<int>(n);
            break;
        default:
            // getsubopt returns -1 for a name it does not know and leaves value pointing at that
            // text, which is why value can be printed here.
            return fail(why, whylen, "unknown option \"%s\"", value != nullptr ? value : "?");
        }
    }
    // Mirrors the table fill_channels builds, so a channel that passes has a filled entry. Channel
    // 40 passes with bands=a or abg but not with bg, and 38 fails because it is not a multiple of
    // 4.
    if (cfg->channel != 0) {
        bool ok = (cfg->band_bg && cfg->channel <= 14) ||
                  (cfg->band_a && cfg->channel >= 36 && cfg->channel <= 48 && cfg->channel % 4 == 0);
        if (!ok)
            return fail(why, whylen, "channel %d is not in the radio's bands", cfg->channel);
    }
    return 0;
}
