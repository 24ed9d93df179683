// What the control blocks ask of the layers below them: the host's IPv4 addresses, the route
// cache and route announcements, and the multicast options. Kept apart so that in_pcb.cpp reads
// as the algorithms. Stack context only.
#pragma once

#include "sys/netinet/in_pcb.h"

struct rtentry;
struct ifnet;
struct ip_moptions;

// Interfaces and addresses.
bool inpcb_have_interfaces();                      // any interface attached
bool inpcb_have_addresses();                       // any IPv4 address configured
struct in_addr inpcb_first_address();              // the first of the host's list
bool inpcb_first_broadcast(struct in_addr *out);   // of the first address on a broadcast interface
bool inpcb_in_address_hash(struct in_addr a);      // one of the host's addresses
bool inpcb_is_local(struct in_addr a);             // the host's, or a broadcast address of it
struct sockaddr_in *inpcb_first_address_of(struct ifnet *ifp);
// The address whose network holds dst (limited to bindif), else the first address on an
// interface that is not a loopback (and is bindif when one is given); null when none.
struct sockaddr_in *inpcb_address_on_net(const struct sockaddr_in *dst, struct ifnet *bindif);
struct sockaddr_in *inpcb_route_address(struct rtentry *rt);
// The source-selection hook of the address src belongs to, when it has one.
struct sockaddr_in *inpcb_source_hook(struct sockaddr_in *src, const struct sockaddr_in *dst);

// Route caches and routes.
bool inpcb_cache_is_for(const struct route_cache *ro, struct in_addr dst);
void inpcb_cache_set(struct route_cache *ro, struct in_addr dst);
void inpcb_announce_losing(struct rtentry *rt);
void inpcb_delete_route(struct rtentry *rt);

// Multicast options.
struct ifnet *inpcb_moptions_ifp(struct ip_moptions *imo);
// Clears the interface when it is ifp and leaves every membership on ifp.
void inpcb_purge_moptions(struct ip_moptions *imo, struct ifnet *ifp);
