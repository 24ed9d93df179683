# IGMP and multicast routing: the wire headers on byte fixtures; hosts and routers in running
# stacks with fake interfaces and the daemon's raw socket; against Linux across TAP devices.
korvan_unit_test(test_netinet_mcast_wire SOURCES mcast_wire_test.cpp mcast_wire_c.c LIBS korvan_pktcheck korvan_stack)
korvan_unit_test(test_netinet_igmp SOURCES igmp_test.cpp LIBS inet_test_env inet_sock_env TIMEOUT 300)
korvan_unit_test(test_netinet_mroute SOURCES mroute_test.cpp LIBS inet_test_env inet_sock_env TIMEOUT 300)

# The test daemon, a client of the manager, and multicast routing between Linux namespaces.
add_executable(mrouted_probe mrouted_probe.cpp)
target_link_libraries(mrouted_probe PRIVATE plat)
korvan_system_test(test_netinet_mroute_peer SOURCES mroute_peer_test.cpp peer_env.cpp
                   LIBS korvan_manager_fixture korvan_test_support plat TIMEOUT 300)
target_compile_options(test_netinet_mroute_peer PRIVATE -iquote ${PROJECT_SOURCE_DIR})
target_compile_definitions(test_netinet_mroute_peer PRIVATE KORVAN_RUN="$<TARGET_FILE:korvan-run>"
  KORVAN_MODULES_DIR="${CMAKE_BINARY_DIR}/modules" MROUTED_PROBE="$<TARGET_FILE:mrouted_probe>")
add_dependencies(test_netinet_mroute_peer korvan-v6-hc nmod-ltap mrouted_probe korvan-run)

# IGMP against the Linux side of a TAP: tshark judges what we send, scapy queries.
korvan_system_test(test_netinet_igmp_peer SOURCES igmp_peer_test.cpp peer_env.cpp
                   LIBS korvan_manager_fixture plat TIMEOUT 300)
target_compile_options(test_netinet_igmp_peer PRIVATE -iquote ${PROJECT_SOURCE_DIR})
target_compile_definitions(test_netinet_igmp_peer PRIVATE KORVAN_RUN="$<TARGET_FILE:korvan-run>"
  KORVAN_MODULES_DIR="${CMAKE_BINARY_DIR}/modules" SCAPY_PY="/usr/bin/python3"
  IGMP_PEER="${CMAKE_CURRENT_SOURCE_DIR}/igmp_peer.py")
add_dependencies(test_netinet_igmp_peer korvan-v6-hc nmod-ltap)
