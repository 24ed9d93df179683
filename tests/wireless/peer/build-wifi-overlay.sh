#!/usr/bin/env bash
# Builds the peer machine's 802.11 overlay in OUT (wifi-overlay.cpio.gz, unpacked over the
# peer image at boot): the mac80211_hwsim radios with cfg80211, mac80211 and rfkill from the
# peer's pinned kernel package (and /etc/wifi-modules, the order to load them in), Debian's
# hostapd, wpa_supplicant and iw with their libraries, and vmhwsim-relay (compiled statically),
# the medium that carries every radio's frames to the host over UDP and the host's frames in.
# Packages come from the package registry through apt-get download, cached beside the kernel
# package; everything is rebuilt only when this script, the relay or a package changes.
# usage: build-wifi-overlay.sh OUT
set -euo pipefail
out=$1
kver=6.1.0-59-amd64
kdeb_version=6.1.195-1
here=$(cd "$(dirname "$0")" && pwd)
pkgs=(hostapd wpasupplicant iw libnl-3-200 libnl-genl-3-200 libnl-route-3-200 libpcsclite1 libdbus-1-3
      libreadline8 libssl3)
stamp="$kver $kdeb_version ${pkgs[*]} $(cat "$0" "$here/vmhwsim-relay.c" | sha256sum | cut -c1-16)"
mkdir -p "$out"
if [ -f "$out/stamp" ] && [ "$(cat "$out/stamp")" = "$stamp" ] && [ -s "$out/wifi-overlay.cpio.gz" ]; then
  exit 0
fi
for tool in gcc cpio dpkg apt-get file ldd; do
  command -v $tool >/dev/null || { echo "build-wifi-overlay: $tool missing (scripts/setup installs it)" >&2; exit 1; }
done
[ -f /usr/lib/x86_64-linux-gnu/libc.a ] || { echo "build-wifi-overlay: libc.a missing (libc6-dev)" >&2; exit 1; }
cache=${KORVAN_PEERVM_CACHE:-/var/cache/korvan}
mkdir -p "$cache" 2>/dev/null && [ -w "$cache" ] || cache="$out"
work="$out/work"
rm -rf "$work"; mkdir -p "$work"
deb="$cache/linux-image-${kver}_${kdeb_version}_amd64.deb"
if [ ! -f "$deb" ]; then
  (cd "$cache" && apt-get download "linux-image-${kver}=${kdeb_version}" >"$work/download.log" 2>&1) || {
    cat "$work/download.log" >&2; echo "build-wifi-overlay: cannot download the kernel package" >&2; exit 1; }
fi
missing=()
for p in "${pkgs[@]}"; do ls "$cache/${p}"_*.deb >/dev/null 2>&1 || missing+=("$p"); done
if [ ${#missing[@]} -gt 0 ]; then
  (cd "$cache" && apt-get download "${missing[@]}" >"$work/download.log" 2>&1) || {
    cat "$work/download.log" >&2; echo "build-wifi-overlay: cannot download ${missing[*]}" >&2; exit 1; }
fi
root="$work/root"
mkdir -p "$root/usr/bin" "$root/etc"
for p in "${pkgs[@]}"; do dpkg -x "$(ls "$cache/${p}"_*.deb | tail -1)" "$work/stage"; done
(cd "$work/stage" && find . -path ./usr/share -prune -o -path ./lib/systemd -prune -o -path ./etc/dbus-1 -prune \
  -o -path ./etc/init.d -prune -o -print | cpio -pdm --quiet "$root")
gcc -static -O2 -o "$root/usr/bin/vmhwsim-relay" "$here/vmhwsim-relay.c"
# Libraries ldd resolves for the programs that the packages did not bring (the host's release is the guest's).
lp="$root/lib/x86_64-linux-gnu:$root/usr/lib/x86_64-linux-gnu"
for f in $(find "$root" -type f \( -perm -u+x -o -name '*.so*' \)); do
  file -b "$f" | grep -q 'ELF.*dynamic' || continue
  for lib in $(LD_LIBRARY_PATH=$lp ldd "$f" 2>/dev/null | awk '$3 ~ /^\// {print $3} $1 ~ /^\// {print $1}'); do
    [[ $lib == "$root"/* || -e $root$lib ]] && continue
    mkdir -p "$root$(dirname "$lib")"; cp -L "$lib" "$root$lib"
  done
done
# The radios' modules, from the kernel package, and the order they load in (dependencies first).
dpkg -x "$deb" "$work/kpkg"
km="$work/kpkg/lib/modules/$kver"
depmod -b "$work/kpkg" "$kver"
mods=()
add() {
  local m=$1 d
  for d in $(grep "^$m:" "$km/modules.dep" | cut -d: -f2); do add "$d"; done
  for d in "${mods[@]}"; do [ "$d" = "$m" ] && return; done
  mods+=("$m")
}
add kernel/drivers/net/wireless/mac80211_hwsim.ko
for m in "${mods[@]}"; do
  mkdir -p "$root/lib/modules/$kver/$(dirname "$m")"; cp "$km/$m" "$root/lib/modules/$kver/$m"
done
printf '%s\n' "${mods[@]}" >"$root/etc/wifi-modules"
mkdir -p "$root/run/hostapd" "$root/run/wpa_supplicant"
(cd "$root" && find . | cpio -o -H newc --quiet --owner=0:0) | gzip -6 >"$out/wifi-overlay.cpio.gz.tmp"
mv "$out/wifi-overlay.cpio.gz.tmp" "$out/wifi-overlay.cpio.gz"
rm -rf "$work"
echo "$stamp" >"$out/stamp"
