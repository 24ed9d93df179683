# The IPv4 socket options, IP options of sockets and received control messages, through UDP
# and raw sockets in running stacks (the socket tests' environment).
inet_sock_test(test_inet_sockopt SOURCES sockopt_test.cpp TIMEOUT 300)
