#!/usr/bin/env bash
# Builds the peer machine's boot files in OUT: a Debian kernel (vmlinuz) and a small initramfs
# (initrd.cpio.gz) with busybox as init and shell, the host's iproute2 `ip`, and the kernel
# modules the peer needs for what this host's kernel lacks: IP-in-IP, GRE, sit, 802.1Q, the
# bridge, ESP/AH/IPComp with PF_KEY and xfrm, PPP, and queueing disciplines.
# The kernel package comes from the package registry (one pinned version); everything is cached
# in OUT and rebuilt only when this script or the package changes.
# usage: build-image.sh OUT
set -euo pipefail
out=$1
kver=6.1.0-59-amd64
kdeb_version=6.1.195-1
here=$(cd "$(dirname "$0")" && pwd)
stamp="$kver $kdeb_version $(sha256sum "$0" | cut -c1-16)"
mkdir -p "$out"
if [ -f "$out/stamp" ] && [ "$(cat "$out/stamp")" = "$stamp" ] && [ -f "$out/vmlinuz" ] && [ -f "$out/initrd.cpio.gz" ]; then
  exit 0
fi
for tool in busybox cpio depmod dpkg apt-get; do
  command -v $tool >/dev/null || [ -x /bin/$tool ] || { echo "build-image: $tool missing (scripts/setup installs it)" >&2; exit 1; }
done
busybox=$(command -v busybox || echo /bin/busybox)
file "$busybox" 2>/dev/null | grep -q 'statically linked' || busybox=/bin/busybox
work="$out/work"
rm -rf "$work"; mkdir -p "$work"
# The package itself is kept beside apt's own downloads, so that fresh checkouts do not fetch it again.
cache=${KORVAN_PEERVM_CACHE:-/var/cache/korvan}
mkdir -p "$cache" 2>/dev/null && [ -w "$cache" ] || cache="$out"
deb="$cache/linux-image-${kver}_${kdeb_version}_amd64.deb"
if [ ! -f "$deb" ]; then
  (cd "$cache" && apt-get download "linux-image-${kver}=${kdeb_version}" >"$work/download.log" 2>&1) || {
    cat "$work/download.log" >&2; echo "build-image: cannot download linux-image-${kver} ${kdeb_version}" >&2; exit 1; }
fi
dpkg -x "$deb" "$work/pkg"
src="$work/pkg/lib/modules/$kver"
root="$work/root"
mkdir -p "$root"/{bin,sbin,etc/init.d,proc,sys,dev,tmp,run,root,lib64,usr/lib,usr/sbin,var/run}
cp "$busybox" "$root/bin/busybox"
for applet in sh ash mount umount modprobe insmod lsmod ping ping6 poweroff reboot sleep cat echo ls \
              stty ifconfig nc tcpdump sysctl dmesg grep sed awk head tail wc cut tr hexdump od md5sum \
              sha256sum dd seq kill ps true false printf test mkdir rm cp mv ln chmod date uname telnet \
              udhcpc arp route vconfig brctl tunctl timeout env xargs find sort uniq nslookup setsid base64; do
  ln -sf /bin/busybox "$root/bin/$applet"
done
ln -sf /bin/busybox "$root/sbin/modprobe"
ln -sf /bin/busybox "$root/init"
# iproute2 from the host, with its libraries and loader; called by full path (busybox has an ip applet).
ipbin=$(command -v ip)
mkdir -p "$root/usr/sbin"
cp "$ipbin" "$root/usr/sbin/ip"
for lib in $(ldd "$ipbin" | awk '/=>/ {print $3} /ld-linux/ {print $1}'); do
  mkdir -p "$root$(dirname "$lib")"; cp -L "$lib" "$root$lib"
done
mkdir -p "$root/lib64"; cp -L /lib64/ld-linux-x86-64.so.2 "$root/lib64/"
cp /etc/protocols "$root/etc/protocols"
[ -d /usr/lib/iproute2 ] && mkdir -p "$root/usr/lib" && cp -r /usr/lib/iproute2 "$root/usr/lib/" || true
# Kernel modules: only the folders the peer needs, then the kernel's own dependency index.
dst="$root/lib/modules/$kver"
mkdir -p "$dst/kernel"
for d in crypto arch/x86/crypto lib net/xfrm net/key net/ipv4 net/ipv6 net/8021q net/802 net/llc \
         net/bridge drivers/net/ppp drivers/net/slip drivers/virtio; do
  [ -d "$src/kernel/$d" ] || continue
  mkdir -p "$dst/kernel/$d"
  (cd "$src/kernel/$d" && find . -name netfilter -prune -o -type f -print | cpio -pdm --quiet "$dst/kernel/$d")
done
for f in drivers/net/virtio_net.ko drivers/net/net_failover.ko net/core/failover.ko drivers/net/dummy.ko \
         drivers/net/veth.ko $(cd "$src/kernel" && ls net/sched/sch_*.ko); do
  [ -f "$src/kernel/$f" ] && { mkdir -p "$dst/kernel/$(dirname "$f")"; cp "$src/kernel/$f" "$dst/kernel/$f"; }
done
cp "$src"/modules.order "$src"/modules.builtin "$src"/modules.builtin.modinfo "$dst/"
depmod -b "$root" "$kver"
# Every module's dependencies (from the full package's index) must be in the image.
depmod -b "$work/pkg" "$kver"
missing=0
for m in $(cd "$dst" && find kernel -name '*.ko*'); do
  for dep in $(grep "^$m:" "$work/pkg/lib/modules/$kver/modules.dep" | cut -d: -f2); do
    [ -f "$dst/$dep" ] || { echo "build-image: $m needs $dep" >&2; missing=1; }
  done
done
[ $missing -eq 0 ] || exit 1
# The PPP peers: pppd with its PPPoE plugins and the PPPoE server (one pinned version of each
# package), with the libraries they need taken from this host (the same release).
ppp_pkgs="ppp=2.4.9-1+1.1+b1 pppoe=3.15-2"
mkdir -p "$work/pppdebs"
for p in $ppp_pkgs; do
  name=${p%%=*}
  deb=$(ls "$cache/${name}_${p#*=}_amd64.deb" 2>/dev/null || true)
  if [ -z "$deb" ]; then
    (cd "$cache" && apt-get download "$p" >>"$work/download.log" 2>&1) || {
      cat "$work/download.log" >&2; echo "build-image: cannot download $p" >&2; exit 1; }
    deb=$(ls "$cache/${name}_${p#*=}_amd64.deb")
  fi
  dpkg -x "$deb" "$work/pppdebs"
done
for b in pppd pppoe-server pppoe; do cp -a "$work/pppdebs/usr/sbin/$b" "$root/usr/sbin/$b"; done
mkdir -p "$root/usr/lib/pppd" "$root/etc/ppp" "$root/var/lock"
cp -a "$work/pppdebs/usr/lib/pppd/." "$root/usr/lib/pppd/"
for f in "$root"/usr/sbin/pppd "$root"/usr/sbin/pppoe-server "$root"/usr/sbin/pppoe $(find "$root/usr/lib/pppd" -name '*.so'); do
  for lib in $(ldd "$f" 2>/dev/null | awk '/=>/ {print $3}'); do
    [ -e "$root$lib" ] || { mkdir -p "$root$(dirname "$lib")"; cp -L "$lib" "$root$lib"; }
  done
done
cat >"$root/etc/inittab" <<'TAB'
::sysinit:/etc/init.d/rcS
ttyS0::respawn:-/bin/sh
::shutdown:/bin/umount -a -r
TAB
cat >"$root/etc/init.d/rcS" <<'RCS'
#!/bin/sh
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mkdir -p /dev/pts && mount -t devpts devpts /dev/pts
echo /sbin/modprobe > /proc/sys/kernel/modprobe
modprobe virtio_pci
modprobe virtio_net
/usr/sbin/ip link set lo up
echo PEERVM-READY > /dev/ttyS0
RCS
chmod +x "$root/etc/init.d/rcS"
echo 'root:x:0:0:root:/root:/bin/sh' >"$root/etc/passwd"
echo 'root:x:0:' >"$root/etc/group"
(cd "$root" && find . | cpio -o -H newc --quiet | gzip -6) >"$out/initrd.cpio.gz.tmp"
mv "$out/initrd.cpio.gz.tmp" "$out/initrd.cpio.gz"
cp "$work/pkg/boot/vmlinuz-$kver" "$out/vmlinuz"
rm -rf "$work"
echo "$stamp" >"$out/stamp"
