// The sorted list of exported variables and the lookup by name.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include "sys/sysctl/nlist.h"
#include "plat/byteorder.h"

// Keeps exported variables in one linked list sorted by name, which serves both client lookups and
// start options. nlist_init rebuilds the list from pointer tables gathered in linker sections, and
// nlist_find relies on the order kept by nlist_add to stop early. The IPsec switch must have its
// final value before nlist_init runs, since it is read only there.
extern "C" int zyxvyo_ipsec_enabled;

// The linker defines these bounds for a section named like a C identifier. Being weak, they are
// null when nothing was placed in the section, which add_table checks.
extern "C" struct nlist_export *const __start_korvan_nlist[] __attribute__((weak));
extern "C" struct nlist_export *const __stop_korvan_nlist[] __attribute__((weak));
extern "C" struct nlist_export *const __start_korvan_nlist_ipsec[] __attribute__((weak));
extern "C" struct nlist_export *const __stop_korvan_nlist_ipsec[] __attribute__((weak));

static_assert(sizeof(struct nlist_entry) == NLIST_ENTRY_SIZE);

namespace {

void add_table(struct nlist_export *const *b, struct nlist_export *const *e)
{
    if (b == nullptr || e == nullptr)
        return;
    for (auto p = b; p != e; ++p)
        nlist_add(*p);
}

}  // namespace

extern "C" {

struct nlist_export *nlist_head;

void nlist_add(struct nlist_export *rec)
{
    // A record already listed stays where it is; linking it twice would make a loop.
    for (struct nlist_export *r = nlist_head; r != nullptr; r = r->n_next)
        if (r == rec)
            return;
    struct nlist_export **pp = &nlist_head;
    while (*pp != nullptr && std::strcmp((*pp)->n_name, rec->n_name) <= 0)
        pp = &(*pp)->n_next;
    rec->n_next = *pp;
    *pp = rec;
}

void nlist_init(void)
{
    // Emptying the head also drops records added earlier through nlist_add; they must be added
    // again.
    nlist_head = nullptr;
    add_table(__start_korvan_nlist, __stop_korvan_nlist);
    if (zyxvyo_ipsec_enabled)
        add_table(__start_korvan_nlist_ipsec, __stop_korvan_nlist_ipsec);
}

const struct nlist_export *nlist_find(const char *name)
{
    if (name[0] == '_')
        name++;
    for (const struct nlist_export *r = nlist_head; r != nullptr; r = r->n_next) {
        int c = std::strncmp(r->n_name, name, NLIST_MATCH_LEN);
        // The list ascends, so the first name greater than the wanted one proves that no match
        // follows. Names sharing their first 11 characters compare equal, and the earliest in the
        // list wins.
        if (c > 0)
            return nullptr;
        if (c == 0)
            return r;
    }
    return nullptr;
}

int nlist_old(struct nlist_entry *entries, int count)
{
    for (int i = 0; i < count; i++) {
        unsigned char *e = entries[i].bytes;
        // The name field may lack its zero: it is read as the 12 bytes it has, no further.
        char name[NLIST_NAME_LEN + 1];
        std::memcpy(name, e, NLIST_NAME_LEN);
        name[NLIST_NAME_LEN] = '\0';
        const struct nlist_export *r = nlist_find(name);
        put_le64(e, NLIST_ENTRY_ADDR, r != nullptr ? static_cast<uint64_t>(reinterpret_cast<uintptr_t>(r->n_addr)) : 0);
        put_le32(e, NLIST_ENTRY_SIZEOF, r != nullptr ? r->n_size : 0);
    }
    return 0;
}

int nlist_set_option(const char *item)
{
    char name[NLIST_NAME_LEN + 1];
    const char *eq = std::strchr(item, '=');
    size_t n = eq != nullptr ? static_cast<size_t>(eq - item) : std::strlen(item);
    if (n > NLIST_NAME_LEN)
        n = NLIST_NAME_LEN;
    std::memcpy(name, item, n);
    name[n] = '\0';
    const struct nlist_export *r = nlist_find(name);
    if (r == nullptr)
        return ENOENT;
    // Base 0 takes 0x10 as 16 and 010 as 8; "name=" gives 0.
    long v = eq != nullptr ? std::strtol(eq + 1, nullptr, 0) : 1;
    // The value is cut to the variable's width without a range check: 300 stored in one byte
    // becomes 44.
    switch (r->n_size) {
    case 1: {
        auto b = static_cast<uint8_t>(v);
        std::memcpy(r->n_addr, &b, 1);
        return 0;
    }
    case 2: {
        auto h = static_cast<uint16_t>(v);
        std::memcpy(r->n_addr, &h, 2);
        return 0;
    }
    case 4: {
        auto w = static_cast<uint32_t>(v);
        std::memcpy(r->n_addr, &w, 4);
        return 0;
    }
    default:
        return EINVAL;
    }
}

}  // extern "C"
