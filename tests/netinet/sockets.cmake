# Control blocks, UDP and raw IPv4 sockets in running stacks (child processes), packets made
# byte by byte through lo0; the same sockets against the Linux kernel across a TAP with real
# programs through korvan-run.
add_library(inet_sock_env STATIC sock_env.cpp)
# IPv6 blocks in the UDP table, with small versions of the IPv6 lookups (they replace the
# stand-ins in what links it).
add_library(inet_sock6_env STATIC sock6_env.cpp)
target_link_libraries(inet_sock6_env PUBLIC inet_sock_env)
# ESP taken out of UDP stops at IPsec's entry, where the tests look at it.
target_link_options(inet_sock6_env INTERFACE -Wl,--wrap=ipsec6_common_input)
target_link_libraries(inet_sock_env PUBLIC korvan_stack_child korvan_stack GTest::gtest)
target_include_directories(inet_sock_env PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
function(inet_sock_test name)
  korvan_unit_test(${name} ${ARGN})
  target_link_libraries(${name} PRIVATE inet_sock_env)
endfunction()
inet_sock_test(test_inet_pcb SOURCES pcb_test.cpp TIMEOUT 600)
target_link_libraries(test_inet_pcb PRIVATE korvan_fake_if)
inet_sock_test(test_inet_udp SOURCES udp_test.cpp TIMEOUT 300)
target_link_options(test_inet_udp PRIVATE -Wl,--wrap=ipsec4_common_input)
inet_sock_test(test_inet_udp6 SOURCES udp6_test.cpp TIMEOUT 300)
target_link_options(test_inet_udp6 PRIVATE -Wl,--wrap=ipsec4_common_input -Wl,--wrap=ipsec6_in_reject)
target_link_libraries(test_inet_udp6 PRIVATE inet_sock6_env)
inet_sock_test(test_inet_raw SOURCES raw_test.cpp TIMEOUT 300)

# The Linux kernel as the peer of a running manager across a TAP (also for the IPv6 tests).
add_library(inet_peer_env STATIC peer_env.cpp)
target_link_libraries(inet_peer_env PUBLIC korvan_manager_fixture korvan_test_support plat GTest::gtest)
target_include_directories(inet_peer_env PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_compile_options(inet_peer_env PRIVATE -iquote ${PROJECT_SOURCE_DIR})
target_compile_definitions(inet_peer_env PUBLIC KORVAN_RUN="$<TARGET_FILE:korvan-run>"
  KORVAN_MODULES_DIR="${CMAKE_BINARY_DIR}/modules")

korvan_system_test(test_inet_peer SOURCES peer_test.cpp LIBS inet_peer_env TIMEOUT 900)
target_compile_options(test_inet_peer PRIVATE -iquote ${PROJECT_SOURCE_DIR})
target_compile_definitions(test_inet_peer PRIVATE NETSTAT="$<TARGET_FILE:netstat>"
  SOCAT="/usr/bin/socat" NETCAT="/bin/nc.openbsd" PYTHON3="/usr/bin/python3" SCAPY_PY="/usr/bin/python3"
  DIG="/usr/bin/dig" DNSMASQ="/usr/sbin/dnsmasq" PING="/usr/bin/ping" TSHARK="/usr/bin/tshark"
  UDP_PROGRAMS="${CMAKE_CURRENT_SOURCE_DIR}/udp_programs.py" HOSTILE="${CMAKE_CURRENT_SOURCE_DIR}/udp_hostile.py")
add_dependencies(test_inet_peer korvan-run korvan-preload korvan-v6-hc nmod-ltap netstat)

# The fuzz target over UDP input. With KORVAN_FUZZ (clang, scripts/fuzz udp) it is a libFuzzer
# binary; otherwise its own driver runs generated inputs as a test.
add_executable(fuzz_udp udp_fuzz.cpp)
target_link_libraries(fuzz_udp PRIVATE inet_sock6_env Threads::Threads)
if(KORVAN_FUZZ)
  target_compile_definitions(fuzz_udp PRIVATE KORVAN_FUZZ=1)
  target_compile_options(fuzz_udp PRIVATE -fsanitize=fuzzer)
  target_link_options(fuzz_udp PRIVATE -fsanitize=fuzzer)
else()
  add_test(NAME fuzz_udp_short COMMAND fuzz_udp)
  set_tests_properties(fuzz_udp_short PROPERTIES LABELS unit TIMEOUT 600)
endif()
