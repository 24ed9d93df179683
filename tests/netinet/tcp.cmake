# TCP: the wire format on byte fixtures.
korvan_unit_test(test_tcp_wire SOURCES ${CMAKE_CURRENT_LIST_DIR}/tcp_wire_test.cpp ${CMAKE_CURRENT_LIST_DIR}/tcp_wire_c.c
    LIBS korvan_pktcheck)
target_compile_options(test_tcp_wire PRIVATE -iquote ${PROJECT_SOURCE_DIR})
