# The IPv4 socket options, IP options of sockets and received control messages, through UDP
# and raw sockets in running stacks (the socket tests' environment).
inet_sock_test(test_inet_sockopt SOURCES sockopt_test.cpp TIMEOUT 300)

# ifconfig, arp, route monitor, netstat -r and -s and ping against the Linux kernel across a TAP
# (the peer fixture).
korvan_system_test(test_ip_tools SOURCES ip_tools_test.cpp peer_env.cpp LIBS korvan_manager_fixture plat TIMEOUT 300)
target_compile_options(test_ip_tools PRIVATE -iquote ${PROJECT_SOURCE_DIR})
target_compile_definitions(test_ip_tools PRIVATE KORVAN_RUN="$<TARGET_FILE:korvan-run>"
  KORVAN_MODULES_DIR="${CMAKE_BINARY_DIR}/modules" IFCONFIG="$<TARGET_FILE:ifconfig>" NETSTAT="$<TARGET_FILE:netstat>"
  ARP="$<TARGET_FILE:arp>" ROUTE="$<TARGET_FILE:route>" PING="/usr/bin/ping"
  SYSCTL="$<TARGET_FILE:sysctl>" ARP_FLOOD="${CMAKE_CURRENT_SOURCE_DIR}/arp_flood.py")
add_dependencies(test_ip_tools korvan-run korvan-preload korvan-v6-hc nmod-ltap netstat ifconfig arp route sysctl)

# The Linux peer fixture (peer_env.h) as a library, for the tests of other folders (IPv6).
add_library(korvan_peer_env STATIC peer_env.cpp)
target_link_libraries(korvan_peer_env PUBLIC korvan_manager_fixture plat GTest::gtest)
target_include_directories(korvan_peer_env PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_compile_definitions(korvan_peer_env PRIVATE KORVAN_RUN="$<TARGET_FILE:korvan-run>"
  KORVAN_MODULES_DIR="${CMAKE_BINARY_DIR}/modules")
