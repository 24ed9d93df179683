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
# Connections that fail: no route, refused, timed out.
korvan_unit_test(test_tcp_connect SOURCES ${CMAKE_CURRENT_LIST_DIR}/tcp_connect_test.cpp LIBS tcp_wire_env TIMEOUT 300)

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

# Against the Linux kernel across a TAP: real programs through korvan-run, tshark judging the
# manager's segments, loss from nftables in the namespace.
korvan_system_test(test_tcp_peer SOURCES ${CMAKE_CURRENT_LIST_DIR}/tcp_peer_test.cpp ${CMAKE_CURRENT_LIST_DIR}/peer_env.cpp
    LIBS korvan_manager_fixture plat TIMEOUT 1200)
target_compile_options(test_tcp_peer PRIVATE -iquote ${PROJECT_SOURCE_DIR})
target_compile_definitions(test_tcp_peer PRIVATE KORVAN_RUN="$<TARGET_FILE:korvan-run>"
  KORVAN_MODULES_DIR="${CMAKE_BINARY_DIR}/modules" NETSTAT="$<TARGET_FILE:netstat>"
  SOCAT="/usr/bin/socat" NETCAT="/bin/nc.openbsd" PYTHON3="/usr/bin/python3" CURL="/usr/bin/curl"
  TSHARK="/usr/bin/tshark" TCPDUMP="/usr/bin/tcpdump" NFT="/usr/sbin/nft" SS="/usr/bin/ss"
  VDE_SWITCH="/usr/bin/vde_switch" WIREFILTER="/usr/bin/wirefilter" PING="/usr/bin/ping"
  ETHTOOL="/usr/sbin/ethtool" NSTAT="/usr/bin/nstat" SYSCTL="$<TARGET_FILE:sysctl>" IFCONFIG="$<TARGET_FILE:ifconfig>"
  TCP_PROGRAMS="${CMAKE_CURRENT_LIST_DIR}/tcp_programs.py" TCP_HOSTILE="${CMAKE_CURRENT_LIST_DIR}/tcp_hostile.py")
add_dependencies(test_tcp_peer korvan-run korvan-preload korvan-v6-hc nmod-ltap netstat sysctl ifconfig)

# The syn cache, reassembly and the SACK scoreboard on the scripted wire.
foreach(t syncache reass_sack)
  korvan_unit_test(test_tcp_${t} SOURCES ${CMAKE_CURRENT_LIST_DIR}/tcp_${t}_test.cpp LIBS tcp_wire_env TIMEOUT 600)
endforeach()

# Floods and loss against the Linux kernel across a TAP: a spoofed SYN flood with a real client,
# one-byte segments with gaps, SACK both ways judged from tshark's fields.
korvan_system_test(test_tcp_flood SOURCES ${CMAKE_CURRENT_LIST_DIR}/tcp_flood_test.cpp ${CMAKE_CURRENT_LIST_DIR}/peer_env.cpp
    LIBS korvan_manager_fixture plat TIMEOUT 600)
target_compile_options(test_tcp_flood PRIVATE -iquote ${PROJECT_SOURCE_DIR})
target_compile_definitions(test_tcp_flood PRIVATE KORVAN_RUN="$<TARGET_FILE:korvan-run>"
  KORVAN_MODULES_DIR="${CMAKE_BINARY_DIR}/modules" NETSTAT="$<TARGET_FILE:netstat>" ROUTE="$<TARGET_FILE:route>"
  SYSCTL="$<TARGET_FILE:sysctl>" ETHTOOL="/usr/sbin/ethtool" PYTHON3="/usr/bin/python3" TSHARK="/usr/bin/tshark" TCPDUMP="/usr/bin/tcpdump" NFT="/usr/sbin/nft"
  TCP_PROGRAMS="${CMAKE_CURRENT_LIST_DIR}/tcp_programs.py" TCP_FLOOD="${CMAKE_CURRENT_LIST_DIR}/tcp_flood.py"
  TCP_SACK_JUDGE="${CMAKE_CURRENT_LIST_DIR}/tcp_sack_judge.py")
add_dependencies(test_tcp_flood korvan-run korvan-preload korvan-v6-hc nmod-ltap netstat route sysctl)

# The real-program matrix against Linux across the TAP, and Linux against Linux over a veth
# (scripts/setup installs the programs).
korvan_system_test(test_programs_matrix SOURCES ${CMAKE_CURRENT_LIST_DIR}/programs_matrix_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/peer_env.cpp LIBS korvan_manager_fixture plat TIMEOUT 900)
target_compile_options(test_programs_matrix PRIVATE -iquote ${PROJECT_SOURCE_DIR})
target_compile_definitions(test_programs_matrix PRIVATE KORVAN_RUN="$<TARGET_FILE:korvan-run>"
  KORVAN_MODULES_DIR="${CMAKE_BINARY_DIR}/modules" PYTHON3="/usr/bin/python3"
  PROGRAMS_MATRIX="${CMAKE_CURRENT_LIST_DIR}/programs_matrix.py")
add_dependencies(test_programs_matrix korvan-run korvan-preload korvan-v6-hc nmod-ltap)
