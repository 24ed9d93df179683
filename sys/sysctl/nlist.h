/*
 * The exported-statistics table: the stack's variables that monitoring tools read straight
 * from the manager's memory, found by name through the statistics lookup (private message
 * subtype 2). The same table serves the name=value start options, which set an exported
 * variable by name.
 *
 * A subsystem exports a variable with NLIST_EXPORT next to its definition (or in
 * sys/nlist_table.cpp); nlist_init sorts the start-up table into the list at start, and
 * nlist_add lets a module add its own. The IPsec statistics record is added only with the
 * `ipsec` option.
 */
#ifndef SYS_SYSCTL_NLIST_H
#define SYS_SYSCTL_NLIST_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct nlist_export {
    const char *n_name;           /* without a leading underscore */
    uint32_t    n_size;           /* bytes */
    void       *n_addr;
    struct nlist_export *n_next;  /* the sorted list, headed by nlist_head */
};

extern struct nlist_export *nlist_head;

/*
 * Lookup entry as clients send it, little-endian. The address is 64 bits wide (the manager's
 * addresses do not fit in 32), so an entry is 24 bytes:
 *    0  12 bytes  name, zero-terminated; may begin with one underscore
 *   12  u64       address (filled in; 0 when not found)
 *   20  u32       size (filled in; 0 when not found)
 */
#define NLIST_ENTRY_SIZE   24
#define NLIST_NAME_LEN     12
#define NLIST_ENTRY_ADDR   12
#define NLIST_ENTRY_SIZEOF 20
/* Names are compared over at most this many characters. */
#define NLIST_MATCH_LEN    11

struct nlist_entry {
    unsigned char bytes[NLIST_ENTRY_SIZE];
};

void nlist_init(void);
/* Inserts a record in ascending byte order of names; equal names go behind the others. */
void nlist_add(struct nlist_export *rec);
/* Fills `count` lookup entries in place; always 0. */
int nlist_old(struct nlist_entry *entries, int count);

/* The record a lookup of `name` finds (the rules of nlist_old), or null. */
const struct nlist_export *nlist_find(const char *name);

/*
 * A start option "name" or "name=value": the name (cut at 12 characters) must find a variable
 * of 1, 2 or 4 bytes, which takes strtol of the value (base 0; 1 without '='). 0 or ENOENT
 * (no such variable) or EINVAL (not 1, 2 or 4 bytes wide).
 */
int nlist_set_option(const char *item);

/* Start-up table entries. */
#define NLIST_SECTION_MAIN  "korvan_nlist"
#define NLIST_SECTION_IPSEC "korvan_nlist_ipsec"

#define NLIST_EXPORT_IN(section_, name_, var_)                                                  \
    static struct nlist_export NL_##name_ = {#name_, (uint32_t)sizeof(var_), (void *)&(var_), 0}; \
    __attribute__((used, section(section_)))                                                    \
    static struct nlist_export *const NL_ptr_##name_ = &NL_##name_

/* Exports `var_` under its own name. */
#define NLIST_EXPORT(var_) NLIST_EXPORT_IN(NLIST_SECTION_MAIN, var_, var_)
/* Exports `var_` under another name (names are at most 11 characters). */
#define NLIST_EXPORT_AS(name_, var_) NLIST_EXPORT_IN(NLIST_SECTION_MAIN, name_, var_)
/* Exported only when the `ipsec` option is on. */
#define NLIST_EXPORT_IPSEC(var_) NLIST_EXPORT_IN(NLIST_SECTION_IPSEC, var_, var_)

#ifdef __cplusplus
}
#endif

#endif
