// The driver's options: parsed in full before anything is opened, so that a bad option is a
// clear error and nothing else.
#include "drivers/ltap/ltap_options.h"

#include <cctype>
#include <cstdarg>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sys/netif/ether_wire.h"

namespace {

// Turns the option text into a filled ltap_config, or into EINVAL with a printable reason.
// ltap_parse_options first writes a complete set of defaults for the unit, then walks a private
// copy of the text and lets each option overwrite its own field. The helpers above it check a
// single value each and keep no state. The first bad option ends the parse, so cfg may by then
// hold a mix of defaults and earlier options and is meaningful only when 0 is returned.
int hexval(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// A Linux interface name: 1 to 15 characters, none of them '/', ':', white space or control.
bool good_ifname(const char *s)
{
    size_t n = std::strlen(s);
    // The length limit leaves room for the terminating null, which the unchecked strcpy into
    // cfg->ifname relies on.
    if (n == 0 || n >= LTAP_IFNAME_SIZE || std::strcmp(s, ".") == 0 || std::strcmp(s, "..") == 0)
        return false;
    for (const char *p = s; *p; p++)
        if (*p == '/' || *p == ':' || std::isspace(static_cast<unsigned char>(*p)) ||
            std::iscntrl(static_cast<unsigned char>(*p)))
            return false;
    return true;
}

// Returns EINVAL whether or not the caller gave a buffer, so an error path can format its reason
// and return in one statement.
__attribute__((format(printf, 3, 4))) int fail(char *why, size_t whylen, const char *fmt, ...)
{
    if (why != nullptr && whylen > 0) {
        va_list ap;
        va_start(ap, fmt);
        std::vsnprintf(why, whylen, fmt, ap);
        va_end(ap);
    }
    return EINVAL;
}

}  // namespace

extern "C" {

int ltap_parse_mac(const char *text, uint8_t out[6])
{
    const char *p = text;
    for (int i = 0; i < 6; i++) {
        // The second digit is read only after the first proved valid, so text that ends early is
        // never read past its null.
        int hi = hexval(p[0]), lo = hi >= 0 ? hexval(p[1]) : -1;
        if (hi < 0 || lo < 0)
            return EINVAL;
        // out is written as the pairs are read, so a failure later in the text leaves it partly
        // changed.
        out[i] = static_cast<uint8_t>(hi << 4 | lo);
        p += 2;
        if (i < 5 && *p++ != ':')
            return EINVAL;
    }
    return *p == '\0' ? 0 : EINVAL;
}

int ltap_parse_options(const char *options, int unit, struct ltap_config *cfg, char *why, size_t whylen)
{
    std::memset(cfg, 0, sizeof *cfg);
    std::snprintf(cfg->ifname, sizeof cfg->ifname, "ltap%d", unit);
    // Unit 0 gives an address ending in 00:01, and unit 255 gives u = 256, ending in 01:00.
    unsigned u = static_cast<unsigned>(unit) + 1;
    const uint8_t mac[6] = {0x02, 0x00, 0x00, 0x00, static_cast<uint8_t>(u >> 8), static_cast<uint8_t>(u)};
    std::memcpy(cfg->mac, mac, sizeof mac);
    cfg->budget = LTAP_BUDGET_DEFAULT;
    cfg->offload = 1;
    if (options == nullptr || *options == '\0')
        return 0;

    // getsubopt cuts the text up by writing nulls into it, so it works on a copy, of at most 511
    // characters.
    char buf[512];
    if (std::strlen(options) >= sizeof buf)
        return fail(why, whylen, "options too long");
    std::strcpy(buf, options);
    static char k_ifname[] = "ifname", k_mac[] = "mac", k_promisc[] = "promisc", k_allmulti[] = "allmulti",
                k_budget[] = "budget", k_offload[] = "offload", k_nooffload[] = "nooffload",
                k_irqthread[] = "irqthread", k_txinline[] = "txinline";
    // The position of a name here is the case number in the switch below, so the two must change
    // together.
    char *const tokens[] = {k_ifname,  k_mac,       k_promisc,   k_allmulti, k_budget,
                            k_offload, k_nooffload, k_irqthread, k_txinline, nullptr};
    char *p = buf;
    while (*p != '\0') {
        char *value = nullptr;
        int which = getsubopt(&p, tokens, &value);
        switch (which) {
        case 0:
            if (value == nullptr || !good_ifname(value))
                return fail(why, whylen, "bad interface name \"%s\"", value != nullptr ? value : "");
            std::strcpy(cfg->ifname, value);
            break;
        case 1:
            if (value == nullptr || ltap_parse_mac(value, cfg->mac) != 0)
                return fail(why, whylen, "bad mac address \"%s\"", value != nullptr ? value : "");
            if (ether_is_multicast(cfg->mac) || std::memcmp(cfg->mac, "\0\0\0\0\0\0", ETHER_ADDR_LEN) == 0)
                return fail(why, whylen, "mac address %s is not a station address", value);
            break;
        case 2:
        case 3:
            if (value != nullptr)
                return fail(why, whylen, "option %s takes no value", which == 2 ? "promisc" : "allmulti");
            (which == 2 ? cfg->promisc : cfg->allmulti) = 1;
            break;
        case 4: {
            char *end = nullptr;
            // strtol reports overflow only through errno and leaves it alone on success, so an old
            // value must be cleared.
            errno = 0;
            // Base 0 accepts prefixes: 0x20 is 32 and 010 is 8.
            long v = value != nullptr ? std::strtol(value, &end, 0) : 0;
            if (value == nullptr || *value == '\0' || *end != '\0' || errno != 0 || v < 1 || v > LTAP_BUDGET_MAX)
                return fail(why, whylen, "bad budget \"%s\"", value != nullptr ? value : "");
            cfg->budget = static_cast<int>(v);
            break;
        }
        case 5:
        case 6:
            if (value != nullptr)
                return fail(why, whylen, "option %s takes no value", which == 5 ? "offload" : "nooffload");
            // The later of the two wins: "offload,nooffload" ends with 0.
            cfg->offload = which == 5;
            break;
        case 7:
            if (value != nullptr)
                return fail(why, whylen, "option irqthread takes no value");
            cfg->irq_thread = 1;
            break;
        case 8:
            if (value != nullptr)
                return fail(why, whylen, "option txinline takes no value");
            cfg->tx_inline = 1;
            break;
        default:
            // For an unknown name getsubopt leaves value at the whole item; an empty item, as
            // between two commas, is skipped.
            if (value != nullptr && *value != '\0')
                return fail(why, whylen, "unknown option \"%s\"", value);
            break;
        }
    }
    return 0;
}

}  // extern "C"
