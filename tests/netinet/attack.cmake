# The manager under attack from an unprivileged local user (nobody, through korvan-run) and
# from a hostile host on the link: request procs, ports, receive buffers, the numbers an
# onlooker sees, the control-block listings, ARP.
korvan_system_test(test_inet_attack SOURCES ${CMAKE_CURRENT_LIST_DIR}/attack_test.cpp ${CMAKE_CURRENT_LIST_DIR}/peer_env.cpp
    LIBS korvan_manager_fixture korvan_test_support plat TIMEOUT 900)
target_compile_options(test_inet_attack PRIVATE -iquote ${PROJECT_SOURCE_DIR})
target_compile_definitions(test_inet_attack PRIVATE KORVAN_RUN="$<TARGET_FILE:korvan-run>"
  PRELOAD_LIBRARY="$<TARGET_FILE:korvan-preload>" KORVAN_MODULES_DIR="${CMAKE_BINARY_DIR}/modules"
  NETSTAT="$<TARGET_FILE:netstat>" SYSCTL="$<TARGET_FILE:sysctl>" ARP="$<TARGET_FILE:arp>"
  PYTHON3="/usr/bin/python3" TSHARK="/usr/bin/tshark" TCPDUMP="/usr/bin/tcpdump" PING="/usr/bin/ping"
  ATTACK_CLIENT="${CMAKE_CURRENT_LIST_DIR}/attack_client.py")
add_dependencies(test_inet_attack korvan-run korvan-preload korvan-v6-hc nmod-ltap netstat sysctl arp)
