# The fast-forward flow cache: its header arithmetic alone; the cache in running stacks with
# fake interfaces (the per-thread tables under receive threads and changing routes also under
# ThreadSanitizer); forwarding between two Linux namespaces with the cache on and off.
korvan_unit_test(test_ipflow_header SOURCES flow_unit_test.cpp LIBS korvan_pktcheck korvan_stack)

add_library(flow_test_env STATIC flow_env.cpp)
target_link_libraries(flow_test_env PUBLIC inet_test_env)
target_include_directories(flow_test_env PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
korvan_unit_test(test_ipflow SOURCES flow_test.cpp LIBS flow_test_env TIMEOUT 300)
korvan_unit_test(test_ipflow_stress SOURCES flow_stress_test.cpp LIBS flow_test_env TSAN TIMEOUT 300)
