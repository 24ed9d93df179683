// Media lists of drivers, SIOCGIFMEDIA and SIOCSIFMEDIA, and line speeds by media word.
#include "sys/netif/if_media.h"

#include <cerrno>
#include <cstring>

#include "sys/kern/copy.h"
#include "sys/kern/log.h"
#include "sys/kern/printf.h"
#include "sys/kern/lwp.h"
#include "sys/mem/malloc.h"
#include "sys/netif/if.h"
#include "sys/netif/if_ioctl.h"

namespace {

// Keeps a driver's media words as a tail queue in the order they were added, with one entry as the
// current choice. A driver calls ifmedia_init first, fills the list with ifmedia_add or
// ifmedia_list_add and picks a default with ifmedia_set; ifmedia_ioctl then serves reads and
// selections and calls the driver's status and change functions. Selections go through
// ifmedia_match, which ignores the bits in ifm_mask. Separately, a fixed table turns a media word
// into a line speed.
struct baudrate_entry {
    int low_byte;
    uint64_t rate;
};

// Keyed by the low 8 bits of a media word, network type plus subtype: IFM_ETHER | IFM_1000_T is
// 0x20 | 0x10 = 0x30, giving 1000000000.
constexpr baudrate_entry kBaudrates[] = {
    {0x23, 10000000ull},    {0x24, 10000000ull},    {0x25, 10000000ull},    {0x26, 100000000ull},
    {0x27, 100000000ull},   {0x28, 100000000ull},   {0x29, 100000000ull},   {0x2a, 100000000ull},
    {0x2b, 1000000000ull},  {0x2c, 10000000ull},    {0x2d, 10000000ull},    {0x2e, 1000000000ull},
    {0x2f, 1000000000ull},  {0x30, 1000000000ull},  {0x31, 1000000ull},     {0x32, 10000000000ull},
    {0x33, 10000000000ull}, {0x34, 10000000000ull}, {0x35, 10000000000ull},
};

// tqh_last holds the address of the last next pointer, or of tqh_first in an empty list, so one
// store links the entry in both cases.
void append(struct ifmedia *ifm, struct ifmedia_entry *e)
{
    e->ifm_list.tqe_next = nullptr;
    e->ifm_list.tqe_prev = ifm->ifm_entries.tqh_last;
    *ifm->ifm_entries.tqh_last = e;
    ifm->ifm_entries.tqh_last = &e->ifm_list.tqe_next;
}

int count_entries(const struct ifmedia *ifm)
{
    int n = 0;
    for (auto *e = ifm->ifm_entries.tqh_first; e != nullptr; e = e->ifm_list.tqe_next)
        n++;
    return n;
}

// Writes up to `count` media words behind the request (into the client's reply).
int write_list(struct ifmediareq *req, const struct ifmedia *ifm, int count)
{
    char *dst = reinterpret_cast<char *>(req) + sizeof *req;
    if (req->ifm_ulist != 0 && curlwp != nullptr)
        dst = static_cast<char *>(curlwp->l_ctp.msg) + req->ifm_ulist;
    int i = 0;
    for (auto *e = ifm->ifm_entries.tqh_first; e != nullptr && i < count; e = e->ifm_list.tqe_next, i++) {
        int32_t w = e->ifm_media;
        if (int err = copyout(&w, dst + i * sizeof w, sizeof w))
            return err;
    }
    return 0;
}

}  // namespace

extern "C" {

void ifmedia_init(struct ifmedia *ifm, int dontcare_mask, ifm_change_cb_t change, ifm_stat_cb_t status)
{
    ifm->ifm_entries.tqh_first = nullptr;
    // The head now points into itself, so the structure must not be copied or moved after this.
    ifm->ifm_entries.tqh_last = &ifm->ifm_entries.tqh_first;
    ifm->ifm_cur = nullptr;
    ifm->ifm_media = 0;
    ifm->ifm_mask = dontcare_mask;
    ifm->ifm_change = change;
    ifm->ifm_status = status;
}

void ifmedia_add(struct ifmedia *ifm, int mword, int data, void *aux)
{
    auto *e = static_cast<struct ifmedia_entry *>(malloc_bsd(sizeof(struct ifmedia_entry), M_IFMEDIA, M_ZERO));
    if (e == nullptr)
        panic("ifmedia_add: can't malloc entry");
    e->ifm_media = mword;
    e->ifm_data = data;
    e->ifm_aux = aux;
    append(ifm, e);
}

void ifmedia_list_add(struct ifmedia *ifm, const struct ifmedia_entry *lp, int count)
{
    for (int i = 0; i < count; i++)
        ifmedia_add(ifm, lp[i].ifm_media, lp[i].ifm_data, lp[i].ifm_aux);
}

// Returns the earliest added entry that differs from target in masked bits at most. With mask
// 0x100000, target 0x100030 matches an entry 0x30, as their XOR is 0x100000; with mask 0 it does
// not.
struct ifmedia_entry *ifmedia_match(struct ifmedia *ifm, int target, int mask)
{
    for (auto *e = ifm->ifm_entries.tqh_first; e != nullptr; e = e->ifm_list.tqe_next)
        if (((e->ifm_media ^ target) & ~mask) == 0)
            return e;
    return nullptr;
}

void ifmedia_set(struct ifmedia *ifm, int target)
{
    struct ifmedia_entry *match = ifmedia_match(ifm, target, ifm->ifm_mask);
    if (match == nullptr) {
        printf("ifmedia_set: no match for 0x%x/0x%x\n", static_cast<unsigned>(target),
               static_cast<unsigned>(~ifm->ifm_mask));
        // Keeps the network type and drops the rest: 0x100026 becomes 0x22. The entry is added if
        // the list lacks it, so ifm_cur ends up non-null.
        target = (target & IFM_NMASK) | IFM_NONE;
        match = ifmedia_match(ifm, target, ifm->ifm_mask);
        if (match == nullptr) {
            ifmedia_add(ifm, target, 0, nullptr);
            match = ifmedia_match(ifm, target, ifm->ifm_mask);
            if (match == nullptr)
                panic("ifmedia_set failed");
        }
    }
    // Neither ifm_media nor the driver's change function is involved here.
    ifm->ifm_cur = match;
}

void ifmedia_delete_instance(struct ifmedia *ifm, int inst)
{
    // pp addresses the link that leads to the current entry, so the head needs no special case.
    // After a removal it stays put, because that link already leads to the next entry.
    struct ifmedia_entry **pp = &ifm->ifm_entries.tqh_first;
    while (struct ifmedia_entry *e = *pp) {
        if (inst == IFM_INSTANCE_ANY || static_cast<int>(IFM_INST(e->ifm_media)) == inst) {
            *pp = e->ifm_list.tqe_next;
            if (*pp != nullptr)
                (*pp)->ifm_list.tqe_prev = pp;
            else
                ifm->ifm_entries.tqh_last = pp;
            if (ifm->ifm_cur == e)
                ifm->ifm_cur = nullptr;
            free_bsd(e, M_IFMEDIA);
            continue;
        }
        pp = &e->ifm_list.tqe_next;
    }
}

int ifmedia_ioctl(struct ifnet *ifp, struct ifreq *ifr, struct ifmedia *ifm, unsigned long cmd)
{
    if (ifp == nullptr || ifr == nullptr || ifm == nullptr)
        return EINVAL;
    switch (static_cast<uint32_t>(cmd)) {
    case SIOCSIFMEDIA: {
        int newmedia = ifr->ifr_media;
        struct ifmedia_entry *match = ifmedia_match(ifm, newmedia, ifm->ifm_mask);
        if (match == nullptr)
            return EINVAL;
        // Repeating the same selection does nothing, except for automatic, which calls the driver
        // again.
        if (IFM_SUBTYPE(newmedia) != IFM_AUTO && newmedia == ifm->ifm_media && match == ifm->ifm_cur)
            return 0;
        struct ifmedia_entry *oldentry = ifm->ifm_cur;
        int oldmedia = ifm->ifm_media;
        // The new choice is in place before the call so that the driver can read it.
        ifm->ifm_cur = match;
        ifm->ifm_media = newmedia;
        int error = ifm->ifm_change != nullptr ? ifm->ifm_change(ifp) : 0;
        // ENETRESET takes the new media and asks the driver to reinitialise.
        if (error != 0 && error != ENETRESET) {
            ifm->ifm_cur = oldentry;
            ifm->ifm_media = oldmedia;
        }
        return error;
    }
    case SIOCGIFMEDIA: {
        auto *req = reinterpret_cast<struct ifmediareq *>(ifr);
        if (req->ifm_count < 0)
            return EINVAL;
        int cur = ifm->ifm_cur != nullptr ? ifm->ifm_cur->ifm_media : IFM_NONE;
        req->ifm_current = req->ifm_active = cur;
        req->ifm_mask = ifm->ifm_mask;
        req->ifm_status = 0;
        if (ifm->ifm_status != nullptr)
            ifm->ifm_status(ifp, req);
        int total = count_entries(ifm);
        int error = 0;
        // With 7 entries, a count of 3 stores 3 words and gives E2BIG, while a count of 0 stores
        // none and gives 0. Both report 7, so the client can size its next request.
        if (req->ifm_count > 0) {
            int n = req->ifm_count < total ? req->ifm_count : total;
            error = write_list(req, ifm, n);
            if (error == 0 && n < total)
                error = E2BIG;
        }
        req->ifm_count = total;
        return error;
    }
    default:
        return EINVAL;
    }
}

uint64_t ifmedia_baudrate(int mword)
{
    // Options and instance play no part: 0x100030 is looked up as 0x30. An unlisted byte yields 0.
    int low = mword & 0xff;
    for (const auto &b : kBaudrates)
        if (b.low_byte == low)
            return b.rate;
    return 0;
}

}  // extern "C"
