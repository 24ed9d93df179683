/*
 * Intrusive doubly linked lists of the pool records: each entry has {next, prevp} links, where
 * prevp points at the word that points to the entry (the list head or the previous next).
 * Private to the memory code.
 */
#ifndef SYS_MEM_POOL_LIST_H
#define SYS_MEM_POOL_LIST_H

#include <stddef.h>

namespace mem {

template <auto Member, class T>
void list_insert_head(T **first, T *e)
{
    auto &l = e->*Member;
    l.next = *first;
    if (*first)
        ((*first)->*Member).prevp = &l.next;
    *first = e;
    l.prevp = first;
}

template <auto Member, class T>
void list_remove(T *e)
{
    auto &l = e->*Member;
    if (l.next)
        (l.next->*Member).prevp = l.prevp;
    *l.prevp = l.next;
    l.next = nullptr;
    l.prevp = nullptr;
}

/* Appends at the end of the list (a walk: for short lists changed rarely). */
template <auto Member, class T>
void list_insert_tail(T **first, T *e)
{
    T **pp = first;
    while (*pp)
        pp = &((*pp)->*Member).next;
    auto &l = e->*Member;
    l.next = nullptr;
    l.prevp = pp;
    *pp = e;
}

} // namespace mem

#endif
