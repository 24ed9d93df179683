# The fast-forward flow cache: its header arithmetic alone; the cache in running stacks with
# fake interfaces (the per-thread tables under receive threads and changing routes also under
# ThreadSanitizer); forwarding between two Linux namespaces with the cache on and off.
korvan_unit_test(test_ipflow_header SOURCES flow_unit_test.cpp LIBS korvan_pktcheck korvan_stack)

add_library(flow_test_env STATIC flow_env.cpp)
target_link_libraries(flow_test_env PUBLIC inet_test_env)
target_include_directories(flow_test_env PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
korvan_unit_test(test_ipflow SOURCES flow_test.cpp LIBS flow_test_env TIMEOUT 300)
korvan_unit_test(test_ipflow_stress SOURCES flow_stress_test.cpp LIBS flow_test_env TSAN TIMEOUT 300)

# The manager as a router between two Linux namespaces (root, tshark, scapy, traceroute,
# tracepath and socat from scripts/setup); the lab is also the benchmark's.
add_library(fwd_lab STATIC fwd_lab.cpp)
target_include_directories(fwd_lab PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(fwd_lab PUBLIC korvan_manager_fixture korvan_test_support plat GTest::gtest)
target_compile_options(fwd_lab PRIVATE -iquote ${PROJECT_SOURCE_DIR})
korvan_system_test(test_ipflow_linux SOURCES forward_test.cpp LIBS fwd_lab TIMEOUT 400)
target_compile_definitions(test_ipflow_linux PRIVATE FORWARD_PEER_PY="${CMAKE_CURRENT_SOURCE_DIR}/forward_peer.py")
add_dependencies(test_ipflow_linux korvan-v6-hc nmod-ltap route ifconfig)
