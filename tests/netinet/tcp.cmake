# TCP: the wire format on byte fixtures.
korvan_unit_test(test_tcp_wire SOURCES ${CMAKE_CURRENT_LIST_DIR}/tcp_wire_test.cpp ${CMAKE_CURRENT_LIST_DIR}/tcp_wire_c.c
    LIBS korvan_pktcheck)
target_compile_options(test_tcp_wire PRIVATE -iquote ${PROJECT_SOURCE_DIR})

# Congestion control and TCP's arithmetic on a control block, without the network; output is
# watched through the linker's wrapping of tcp_output.
foreach(t congctl rules)
  korvan_unit_test(test_tcp_${t} SOURCES ${CMAKE_CURRENT_LIST_DIR}/tcp_${t}_test.cpp LIBS sock_fixture)
  target_link_options(test_tcp_${t} PRIVATE -Wl,--wrap=tcp_output)
endforeach()

# The scripted wire: the test plays the peer of a running stack (a child process) with hand-built
# segments on the fake interface and a hand-stepped clock.
add_library(tcp_wire_env STATIC ${CMAKE_CURRENT_LIST_DIR}/tcp_wire_env.cpp)
target_link_libraries(tcp_wire_env PUBLIC korvan_fake_if korvan_pktcheck korvan_stack_child korvan_core_env
    korvan_test_support korvan_stack)
target_include_directories(tcp_wire_env PUBLIC ${CMAKE_CURRENT_LIST_DIR})
korvan_unit_test(test_tcp_segment SOURCES ${CMAKE_CURRENT_LIST_DIR}/tcp_segment_test.cpp LIBS tcp_wire_env TIMEOUT 600)

# The fuzz target over TCP input: a listener, an established connection and a closed port on
# the fake interface. With KORVAN_FUZZ (scripts/fuzz tcp) a libFuzzer binary; otherwise a
# driver of generated inputs that runs as a test.
if(KORVAN_FUZZ)
  add_executable(fuzz_tcp ${CMAKE_CURRENT_LIST_DIR}/tcp_fuzz.cpp)
  target_compile_definitions(fuzz_tcp PRIVATE KORVAN_FUZZ=1)
  target_compile_options(fuzz_tcp PRIVATE -fsanitize=fuzzer)
  target_link_options(fuzz_tcp PRIVATE -fsanitize=fuzzer)
else()
  add_executable(fuzz_tcp ${CMAKE_CURRENT_LIST_DIR}/tcp_fuzz.cpp)
  add_test(NAME fuzz_tcp_short COMMAND fuzz_tcp)
  set_tests_properties(fuzz_tcp_short PROPERTIES LABELS unit TIMEOUT 600)
endif()
target_link_libraries(fuzz_tcp PRIVATE korvan_fake_if korvan_pktcheck korvan_stack_child korvan_test_support korvan_stack)
