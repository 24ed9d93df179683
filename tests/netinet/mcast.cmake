# IGMP and multicast routing: the wire headers on byte fixtures; hosts and routers in running
# stacks with fake interfaces and the daemon's raw socket; against Linux across TAP devices.
korvan_unit_test(test_netinet_mcast_wire SOURCES mcast_wire_test.cpp mcast_wire_c.c LIBS korvan_pktcheck korvan_stack)
korvan_unit_test(test_netinet_igmp SOURCES igmp_test.cpp LIBS inet_test_env inet_sock_env TIMEOUT 300)
korvan_unit_test(test_netinet_mroute SOURCES mroute_test.cpp LIBS inet_test_env inet_sock_env TIMEOUT 300)
