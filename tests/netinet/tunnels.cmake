# Tunnels: the encapsulation table and ECN at tunnel ends as units; gif and gre interfaces in
# running stacks with the fake interface; and a manager's tunnels (over IPv4 and IPv6) against
# the tunnels of a Linux peer machine (qemu) across a bridge in a namespace of the test's own.
korvan_unit_test(test_netinet_encap SOURCES encap_test.cpp ecn_test.cpp LIBS net_test_env)
korvan_unit_test(test_netinet_gif SOURCES gif_test.cpp LIBS inet_test_env TIMEOUT 300)
korvan_unit_test(test_netinet_gre SOURCES gre_test.cpp LIBS inet_test_env TIMEOUT 300)

korvan_system_test(test_tunnel_peer SOURCES tunnel_peer_test.cpp LIBS korvan_manager_fixture korvan_peervm plat
                   OpenSSL::Crypto
                   TIMEOUT 900)
target_compile_options(test_tunnel_peer PRIVATE -iquote ${PROJECT_SOURCE_DIR})
target_compile_definitions(test_tunnel_peer PRIVATE KORVAN_RUN="$<TARGET_FILE:korvan-run>"
  KORVAN_MODULES_DIR="${CMAKE_BINARY_DIR}/modules" IFCONFIG="$<TARGET_FILE:ifconfig>" PING="/usr/bin/ping"
  TSHARK="/usr/bin/tshark" SCAPY_PY="/usr/bin/python3" TUNNEL_PEER_PY="${CMAKE_CURRENT_SOURCE_DIR}/tunnel_peer.py")
add_dependencies(test_tunnel_peer korvan-run korvan-preload korvan-v6-hc nmod-ltap ifconfig)
