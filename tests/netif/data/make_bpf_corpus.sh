#!/usr/bin/env bash
# Makes the frame corpus of the filter-machine tests (run as root, once; the files are kept in
# the tree): bpf_captured.pcap, traffic the Linux kernel sent between two namespaces (ARP, ICMP
# echo, TCP and UDP over IPv4, IPv6 neighbour discovery, ICMPv6, TCP over IPv6) captured with
# tcpdump, and bpf_crafted.pcap, frames scapy builds that no quiet link carries (802.1Q tags,
# fragments, IP options, broadcasts and multicasts, odd types, short headers).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
a=kbc$$a; b=kbc$$b; va=kbc$$va; vb=kbc$$vb
cleanup() { ip netns del "$a" 2>/dev/null || true; ip netns del "$b" 2>/dev/null || true; }
trap cleanup EXIT
ip netns add "$a"; ip netns add "$b"
ip link add "$va" type veth peer name "$vb"
ip link set "$va" netns "$a"; ip link set "$vb" netns "$b"
ip -n "$a" link set "$va" address 02:00:00:00:00:01
ip -n "$b" link set "$vb" address 02:00:00:00:00:02
ip -n "$a" addr add 192.0.2.1/24 dev "$va"; ip -n "$b" addr add 192.0.2.2/24 dev "$vb"
ip -n "$a" addr add 2001:db8::1/64 dev "$va" nodad; ip -n "$b" addr add 2001:db8::2/64 dev "$vb" nodad
ip -n "$a" link set "$va" up; ip -n "$b" link set "$vb" up
ip -n "$a" link set lo up; ip -n "$b" link set lo up
ip netns exec "$b" tcpdump -i "$vb" -U -w "$here/bpf_captured.pcap" 2>/dev/null &
dump=$!
sleep 1
ip netns exec "$b" socat -u TCP-LISTEN:80,reuseaddr OPEN:/dev/null &
ip netns exec "$b" socat -u TCP6-LISTEN:8080,reuseaddr OPEN:/dev/null &
ip netns exec "$b" socat -u UDP-RECV:53 OPEN:/dev/null &
sleep 0.5
ip netns exec "$a" busybox ping -c 3 -s 100 192.0.2.2 >/dev/null
ip netns exec "$a" busybox ping -c 2 -s 1600 192.0.2.2 >/dev/null
ip netns exec "$a" busybox ping6 -c 2 2001:db8::2 >/dev/null
printf 'GET / HTTP/1.0\r\n\r\n' | ip netns exec "$a" socat -u - TCP:192.0.2.2:80
printf 'hello over six\n' | ip netns exec "$a" socat -u - TCP6:[2001:db8::2]:8080
printf 'query' | ip netns exec "$a" socat -u - UDP:192.0.2.2:53,sourceport=1234
sleep 1
kill "$dump"; wait "$dump" 2>/dev/null || true
kill %2 %3 %4 2>/dev/null || true
/usr/bin/python3 - "$here/bpf_crafted.pcap" <<'PY'
import sys
from scapy.all import Ether, Dot1Q, IP, IPv6, TCP, UDP, ICMP, ARP, Raw, IPOption_RR, fragment, wrpcap, ICMPv6EchoRequest, GRE, LLC, SNAP, Dot3
us, peer = "02:00:00:00:00:01", "02:00:00:00:00:02"
f = []
f.append(Ether(dst=us, src=peer)/Dot1Q(vlan=5)/IP(src="192.0.2.2", dst="192.0.2.1")/UDP(sport=1234, dport=53)/Raw(b"q"*10))
f.append(Ether(dst=us, src=peer)/Dot1Q(vlan=5, prio=3)/IP(src="192.0.2.2", dst="192.0.2.1")/TCP(sport=4321, dport=80, flags="S"))
f.append(Ether(dst=us, src=peer)/Dot1Q(vlan=7)/Dot1Q(vlan=9)/IP(src="192.0.2.2", dst="192.0.2.1")/UDP(dport=2000))
f.append(Ether(dst=us, src=peer)/Dot1Q(vlan=0)/ARP(psrc="192.0.2.2", pdst="192.0.2.1"))
f.append(Ether(dst=us, src=peer)/Dot1Q(vlan=4095)/IPv6(src="2001:db8::2", dst="2001:db8::1")/TCP(dport=80))
f += fragment(Ether(dst=us, src=peer)/IP(src="192.0.2.2", dst="192.0.2.1")/UDP(sport=5, dport=1500)/Raw(b"x"*300), fragsize=128)
f.append(Ether(dst=us, src=peer)/IP(src="192.0.2.2", dst="192.0.2.1", options=[IPOption_RR()])/TCP(dport=80, flags="SA"))
f.append(Ether(dst="ff:ff:ff:ff:ff:ff", src=peer)/IP(src="192.0.2.2", dst="192.0.2.255")/UDP(dport=137))
f.append(Ether(dst="01:00:5e:01:02:03", src=peer)/IP(src="192.0.2.2", dst="224.1.2.3", ttl=1)/UDP(dport=5000))
f.append(Ether(dst="33:33:00:00:00:01", src=peer)/IPv6(src="fe80::2", dst="ff02::1")/ICMPv6EchoRequest())
f.append(Ether(dst=us, src=peer)/IP(src="198.51.100.7", dst="192.0.2.1")/GRE()/IP(src="203.0.113.1", dst="203.0.113.2")/ICMP())
f.append(Ether(dst=us, src=peer)/IP(src="192.0.2.2", dst="192.0.2.1")/ICMP(type=3, code=3)/IP(src="192.0.2.1", dst="192.0.2.2")/UDP(sport=53, dport=1234))
f.append(Ether(dst=us, src=peer)/IP(src="192.0.2.2", dst="192.0.2.1")/TCP(sport=1234, dport=80, flags="PA")/Raw(b"GET /index.html HTTP/1.1\r\n\r\n"))
f.append(Ether(dst=us, src=peer)/IP(src="192.0.2.2", dst="192.0.2.1")/TCP(sport=22, dport=40000, flags="FA"))
f.append(Ether(dst=us, src=peer)/IP(src="192.0.2.2", dst="192.0.2.1")/TCP(sport=443, dport=40001, flags="R"))
f.append(Ether(dst=us, src=peer)/IPv6(src="2001:db8::2", dst="2001:db8::1", nh=0)/Raw(bytes([6, 0, 1, 4, 0, 0, 0, 0]))/TCP(dport=80))
f.append(Ether(dst=us, src=peer, type=0x88cc)/Raw(b"\x02\x07\x04" + b"\x00" * 40))
f.append(Ether(dst="01:80:c2:00:00:02", src=peer, type=0x8809)/Raw(b"\x01\x01" + b"\x00" * 44))
f.append(Dot3(dst=us, src=peer)/LLC(dsap=0xaa, ssap=0xaa, ctrl=3)/SNAP(code=0x0800)/IP(src="192.0.2.2", dst="192.0.2.1")/ICMP())
f.append(Ether(dst=us, src=peer, type=0x8864)/Raw(bytes([0x11, 0, 0, 1, 0, 22, 0, 0x21]))/IP(src="192.0.2.2", dst="192.0.2.1")/UDP(dport=53))
f.append(Ether(dst=us, src=peer, type=0x0800)/Raw(b"\x45\x00"))
f.append(Ether(dst=us, src=peer, type=0x0800)/Raw(b"\x4f" + b"\x00" * 70))
f.append(Ether(dst=us, src=peer)/IP(src="192.0.2.2", dst="192.0.2.1", proto=47)/Raw(b"\x00" * 3))
f.append(Ether(dst=us, src=peer)/Raw(b"\x00" * 2))
wrpcap(sys.argv[1], f)
PY
echo "made $(tcpdump -r "$here/bpf_captured.pcap" 2>/dev/null | wc -l) captured and $(tcpdump -r "$here/bpf_crafted.pcap" 2>/dev/null | wc -l) crafted frames"
