// The text forms of IPv6 addresses: the form of log lines (ip6_sprintf) and the recommended
// form with its reader (in6_ntop, in6_pton).
#include <cstdio>
#include <cstring>

#include "sys/netinet6/in6.h"

namespace {

// Converts IPv6 addresses between their 16 network-order bytes and text. Both writers read the
// address as eight 16-bit groups: ip6_sprintf prints four digits a group into storage of its own,
// while in6_ntop drops leading zeros, shortens the longest zero run and fills the caller's buffer.
// in6_pton goes the other way in one pass over the string, leaving a dotted IPv4 tail to
// parse_dotted. It builds the result in a local array, so a rejected string leaves the caller's
// address untouched.
constexpr char kHex[] = "0123456789abcdef";

unsigned group(const struct in6_addr *a, int i) { return unsigned(a->s6_addr[2 * i]) << 8 | a->s6_addr[2 * i + 1]; }

// The longest run of two or more zero groups (the first of equal ones): its start, or -1.
int longest_zero_run(const unsigned g[8], int *lenp)
{
    int best = -1, best_len = 0;
    for (int i = 0; i < 8;) {
        if (g[i] != 0) {
            i++;
            continue;
        }
        int j = i;
        while (j < 8 && g[j] == 0)
            j++;
        // Strictly greater, so the first of equal runs wins.
        if (j - i > best_len) {
            best = i;
            best_len = j - i;
        }
        i = j;
    }
    // A lone zero group is printed as 0; *lenp is then left unset.
    if (best_len < 2)
        return -1;
    *lenp = best_len;
    return best;
}

int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// a.b.c.d with decimal octets without leading zeros, into four bytes; false otherwise.
bool parse_dotted(const char *s, uint8_t out[4])
{
    int octets = 0;
    while (octets < 4) {
        if (*s < '0' || *s > '9')
            return false;
        unsigned v = 0;
        const char *start = s;
        while (*s >= '0' && *s <= '9') {
            // A second digit after a leading 0 fails: "0" passes, "01" does not.
            if (s != start && *start == '0')
                return false;
            v = v * 10 + unsigned(*s - '0');
            // Checked after each digit, so v cannot overflow on a long digit string.
            if (v > 255)
                return false;
            s++;
        }
        out[octets++] = uint8_t(v);
        if (octets < 4) {
            if (*s != '.')
                return false;
            s++;
        }
    }
    return *s == '\0';
}

}  // namespace

extern "C" {

// The result lives in a ring of eight static buffers, so one log line can hold several addresses;
// the eighth call after this one overwrites it.
const char *ip6_sprintf(const struct in6_addr *a)
{
    static char bufs[8][48];
    static int next;
    next = (next + 1) % 8;
    char *out = bufs[next];
    char *p = out;
    bool in_run = false, run_done = false;
    for (int i = 0; i < 8; i++) {
        unsigned g = group(a, i);
        if (g != 0) {
            in_run = false;
            for (int shift = 12; shift >= 0; shift -= 4)
                *p++ = kHex[(g >> shift) & 0xf];
            *p++ = ':';
            continue;
        }
        if (in_run) {
            if (i == 7)
                *p++ = ':';
            continue;
        }
        // Shortens the first run of two or more zero groups, not the longest; later zero groups
        // print as "0:".
        if (!run_done && i < 7 && group(a, i + 1) == 0) {
            in_run = run_done = true;
            if (i == 0)
                *p++ = ':';
            *p++ = ':';
            continue;
        }
        *p++ = '0';
        *p++ = ':';
    }
    // Each group ends in a colon, so the last is one too many: fe80::1 is built as "fe80::0001:".
    // A run reaching group 7 added a spare colon for this.
    if (p > out)
        p--;
    *p = '\0';
    return out;
}

const char *in6_ntop(const struct in6_addr *a, char *buf, size_t size)
{
    unsigned g[8];
    for (int i = 0; i < 8; i++)
        g[i] = group(a, i);
    int run_len = 0;
    int run = longest_zero_run(g, &run_len);
    char text[IN6_ADDRSTRLEN];
    char *p = text;
    for (int i = 0; i < 8; i++) {
        if (i == run) {
            *p++ = ':';
            // The colon before the next group normally completes "::"; a run reaching the end has
            // no next group.
            if (i + run_len == 8)
                *p++ = ':';
            i += run_len - 1;
            continue;
        }
        if (i != 0)
            *p++ = ':';
        // An IPv4 address in its IPv4-compatible or IPv4-mapped form ends in dotted decimal.
        if (i == 6 && run == 0 && (run_len == 6 || (run_len == 5 && g[5] == 0xffff))) {
            p += std::snprintf(p, sizeof text - size_t(p - text), "%u.%u.%u.%u", a->s6_addr[12], a->s6_addr[13],
                               a->s6_addr[14], a->s6_addr[15]);
            break;
        }
        p += std::snprintf(p, sizeof text - size_t(p - text), "%x", g[i]);
    }
    *p = '\0';
    size_t n = size_t(p - text) + 1;
    // n counts the terminating NUL; a buffer too small is left unwritten.
    if (n > size)
        return nullptr;
    std::memcpy(buf, text, n);
    return buf;
}

int in6_pton(const char *s, struct in6_addr *out)
{
    uint8_t b[16] = {};
    int n = 0;         // bytes filled
    int gap = -1;      // where "::" stood, in bytes
    if (*s == ':') {
        if (s[1] != ':')
            return 0;
        // Skips one colon, so the loop meets the second with no digits and records the gap at 0.
        s++;
    }
    const char *group_start = s;
    unsigned v = 0;
    int digits = 0;
    for (;;) {
        char c = *s;
        int h = hex_value(c);
        if (h >= 0) {
            if (++digits > 4)
                return 0;
            v = v << 4 | unsigned(h);
            s++;
            continue;
        }
        if (c == ':') {
            s++;
            if (digits == 0) {
                if (gap >= 0)
                    return 0;
                gap = n;
                group_start = s;
                continue;
            }
            // A single trailing colon is refused, while "1::" passes because another colon
            // follows.
            if (*s == '\0' || n + 2 > 16)
                return 0;
            b[n++] = uint8_t(v >> 8);
            b[n++] = uint8_t(v);
            v = 0;
            digits = 0;
            group_start = s;
            continue;
        }
        // The digits before the dot were read as hex, so parse_dotted rereads them from
        // group_start.
        if (c == '.' && n + 4 <= 16) {
            if (!parse_dotted(group_start, b + n))
                return 0;
            n += 4;
            digits = 0;
            break;
        }
        if (c != '\0')
            return 0;
        break;
    }
    if (digits > 0) {
        if (n + 2 > 16)
            return 0;
        b[n++] = uint8_t(v >> 8);
        b[n++] = uint8_t(v);
    }
    if (gap >= 0) {
        // "::" must stand for at least one group.
        if (n == 16)
            return 0;
        // Moves the bytes after the gap to the end, then clears between: "1::2" has n = 4 and gap
        // = 2, so bytes 2-3 go to 14-15 and 2-13 become zero.
        std::memmove(b + 16 - (n - gap), b + gap, size_t(n - gap));
        std::memset(b + gap, 0, size_t(16 - n));
    } else if (n != 16) {
        return 0;
    }
    std::memcpy(out->s6_addr, b, 16);
    return 1;
}

}  // extern "C"
