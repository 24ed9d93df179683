# IPv4: the wire headers on byte fixtures, the checksum, identification, reassembly and the
# protocol switch as units; the stack against the Linux kernel across a TAP as system tests.
add_library(net_test_env STATIC chain.cpp net_env.cpp)
target_link_libraries(net_test_env PUBLIC mem_test_env korvan_stack GTest::gtest)
target_include_directories(net_test_env PUBLIC ${CMAKE_CURRENT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests/mem)

korvan_unit_test(test_netinet_wire SOURCES wire_test.cpp wire_c.c LIBS korvan_stack)
korvan_unit_test(test_netinet_cksum SOURCES cksum_test.cpp LIBS net_test_env)
korvan_unit_test(test_inet_family SOURCES in_family_test.cpp LIBS net_test_env)
korvan_unit_test(test_netinet_reass SOURCES reass_test.cpp LIBS net_test_env)
korvan_unit_test(test_netinet_ipid SOURCES ipid_test.cpp LIBS korvan_stack)
korvan_unit_test(test_netinet_proto SOURCES proto_test.cpp LIBS net_test_env)
korvan_unit_test(test_netinet_tso SOURCES tso_test.cpp LIBS net_test_env)

# IPv4 in running stacks with the fake interface.
add_library(inet_test_env STATIC inet_env.cpp)
target_link_libraries(inet_test_env PUBLIC korvan_fake_if korvan_stack_child korvan_core_env korvan_test_support
                      korvan_pktcheck korvan_stack GTest::gtest)
target_include_directories(inet_test_env PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
korvan_unit_test(test_netinet_addr_arp SOURCES addr_arp_test.cpp LIBS inet_test_env TIMEOUT 300)
korvan_unit_test(test_netinet_icmp_ip SOURCES icmp_ip_test.cpp LIBS inet_test_env TIMEOUT 300)

# The fuzz target of IPv4 input through the fake interface: a libFuzzer binary with
# KORVAN_FUZZ (scripts/fuzz ip_input), otherwise a driver that runs generated inputs as a test.
if(KORVAN_FUZZ)
  add_executable(fuzz_ip_input ip_fuzz.cpp)
  target_compile_options(fuzz_ip_input PRIVATE -fsanitize=fuzzer)
  target_link_options(fuzz_ip_input PRIVATE -fsanitize=fuzzer)
else()
  add_executable(fuzz_ip_input ip_fuzz.cpp ip_fuzz_driver.cpp)
  add_test(NAME fuzz_ip_input_short COMMAND fuzz_ip_input)
  set_tests_properties(fuzz_ip_input_short PROPERTIES LABELS unit TIMEOUT 600)
endif()
target_link_libraries(fuzz_ip_input PRIVATE sock_fixture korvan_fake_if korvan_stack)

# IPv4 against the Linux kernel across a TAP device in a namespace the test makes.
korvan_system_test(test_netinet_tap SOURCES tap_test.cpp LIBS korvan_mod_env korvan_stack_child korvan_test_support
                   korvan_stack TIMEOUT 300)
add_dependencies(test_netinet_tap nmod-ltap)
target_compile_definitions(test_netinet_tap PRIVATE TAP_PEER_PY="${CMAKE_CURRENT_SOURCE_DIR}/tap_peer.py")

