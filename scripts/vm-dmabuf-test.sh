#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The OpenGL ES render tests and the virtual camera's dma-buf tests on real udmabufs: Debian
# 12's backports kernel (CONFIG_UDMABUF=y) boots under qemu-system-x86_64 with software
# emulation (no KVM needed), from a small initrd that mounts the machine's root read-only over
# 9p and the build folder writable, and runs the tests of an existing build there. The guest's
# exit status does not come back through qemu: the result lines are read from its console.
# The checkout and the build may lie anywhere, /tmp included (the guest has a /tmp of its own).
#
#   scripts/vm-dmabuf-test.sh [BUILD]   (default: build/release, configured with
#                                        TESSRA_GLES_MESA, as scripts/test.sh does)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd -P)

# In the guest (the initrd's init calls this): the tests, each suite's verdict on the console.
if [ "${1:-}" = --guest ]; then
  build=$2
  export G_DEBUG=fatal-criticals EGL_PLATFORM=surfaceless
  verdict() {
    if "${@:2}"; then echo "TESSRA-VM: $1 passed"; else echo "TESSRA-VM: $1 failed"; fi
  }
  [ -e /dev/udmabuf ] || echo "TESSRA-VM: no /dev/udmabuf in the guest"
  # The render tests, now on udmabufs (the camera hands them out where /dev/udmabuf opens).
  verdict render ctest --test-dir "$build" -L gles-mesa -R GlesRender --output-on-failure -j"$(nproc)"
  verdict dmabuf ctest --test-dir "$build" -R '^DmabufTest\.BuffersAreDmabufsOfTheShownMemory$' \
    --output-on-failure
  exit 0
fi

build=$(realpath "${1:-$root/build/release}")
vm="$root/build/vm"
[ -f "$build/CMakeCache.txt" ] || {
  echo "vm-dmabuf-test.sh: $build is not a CMake build folder" >&2
  exit 1
}
cached() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
mesa=$(cached TESSRA_GLES_MESA)
[ -n "$mesa" ] || {
  echo "vm-dmabuf-test.sh: $build is not configured with TESSRA_GLES_MESA" >&2
  exit 1
}
# The build's tests name it by the path it was configured at; reached by another (a bind mount
# of it), the guest sees it, writable, at both.
configured=$(cached CMAKE_CACHEFILE_DIR)
[ "$configured/CMakeCache.txt" -ef "$build/CMakeCache.txt" ] || {
  echo "vm-dmabuf-test.sh: $build was configured as $configured: configure it again" >&2
  exit 1
}
configured=$(realpath "$configured")
# What else the guest must see: this script's checkout, the build's sources (its tests run
# scripts from there) and its Mesa; each by its physical path.
visible=()
for p in "$root" "$(cached CMAKE_HOME_DIRECTORY)" "$mesa"; do
  visible+=("$(realpath "$p")")
done
# A path in the guest's init, quoted for its shell.
quoted() { printf "'%s'" "${1//\'/\'\\\'\'}"; }

need=()
command -v qemu-system-x86_64 >/dev/null || need+=(qemu-system-x86)
[ -x /bin/busybox ] || need+=(busybox-static)
if [ ${#need[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${need[@]}"
fi

# The kernel: the newest 6.12 of the backports, unpacked once.
mkdir -p "$vm/debs"
if ! ls "$vm"/kernel/boot/vmlinuz-* >/dev/null 2>&1; then
  # shellcheck source=backports-apt.sh
  . "$root/scripts/backports-apt.sh"
  backports_apt "$vm"
  image=$(apt-cache depends linux-image-amd64 | awk '/Depends: linux-image-[0-9]/ { print $2; exit }')
  (cd "$vm/debs" && rm -f ./*.deb && apt-get -qq download "$image")
  rm -rf "$vm/kernel.new"
  dpkg-deb -x "$vm"/debs/linux-image-*.deb "$vm/kernel.new"
  mv "$vm/kernel.new" "$vm/kernel"
fi
vmlinuz=$(ls "$vm"/kernel/boot/vmlinuz-*)
release=${vmlinuz##*/vmlinuz-}
modules="$vm/kernel/lib/modules/$release/kernel"

# The initrd: busybox, the 9p modules and an init that mounts, runs and powers off.
initrd="$vm/initrd"
rm -rf "$initrd" && mkdir -p "$initrd"/{bin,proc,sys,dev,mnt,modules}
cp /bin/busybox "$initrd/bin/"
for m in fs/netfs/netfs net/9p/9pnet net/9p/9pnet_virtio fs/9p/9p; do
  xz -dc "$modules/$m.ko.xz" >"$initrd/modules/${m##*/}.ko"
done
cat >"$initrd/init" <<INIT
#!/bin/busybox sh
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
for m in netfs 9pnet 9pnet_virtio 9p; do insmod /modules/\$m.ko; done
h=/host
r=/mnt
mkdir -p \$h
mount -t 9p -o trans=virtio,version=9p2000.L,ro,msize=512000,cache=loose hostroot \$h
mount -o bind \$h \$r
mount -t proc proc \$r/proc
mount -t sysfs sys \$r/sys
mount -t devtmpfs dev \$r/dev
mkdir -p \$r/dev/shm \$r/dev/pts
mount -t tmpfs tmp \$r/dev/shm
mount -t tmpfs tmp \$r/tmp
mount -t tmpfs run \$r/run
# The guest's own /tmp and /run hide the host's: what the tests need comes back on top of them
# from the host's root as it is (\$h), wherever it lies; then the build, writable, over all.
for p in $(for p in "${visible[@]}"; do quoted "$p" && printf ' '; done); do
  [ -d "\$r\$p" ] || mkdir -p "\$r\$p"
  mount -o bind "\$h\$p" "\$r\$p"
done
[ -d "\$r"$(quoted "$build") ] || mkdir -p "\$r"$(quoted "$build")
mount -t 9p -o trans=virtio,version=9p2000.L,msize=512000 build "\$r"$(quoted "$build")
b=$(quoted "$build") c=$(quoted "$configured")
if [ "\$b" != "\$c" ]; then
  [ -d "\$r\$c" ] || mkdir -p "\$r\$c"
  mount -o bind "\$r\$b" "\$r\$c"
fi
echo "TESSRA-VM: booted, udmabuf: \$(ls /dev/udmabuf 2>&1)"
chroot \$r /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/tmp /bin/bash \
  $(quoted "$root/scripts/vm-dmabuf-test.sh") --guest $(quoted "$build")
echo "TESSRA-VM: done"
poweroff -f
INIT
chmod +x "$initrd/init"
(cd "$initrd" && find . | /bin/busybox cpio -o -H newc 2>/dev/null) | gzip -1 >"$vm/initrd.gz"

# Boot: as many emulated processors as this process may use host processors (at most four),
# each on a host thread of its own; more than that has crashed the guest's kernel while it
# patched its own code. The guest powers off when done.
console="$vm/console.log"
cpus=$(nproc)
[ "$cpus" -le 4 ] || cpus=4
boot() {
  rm -f "$console"
  timeout "${VM_TIMEOUT:-1200}" qemu-system-x86_64 -accel tcg,thread=multi -smp "$cpus" -m 2048 \
    -cpu max -nodefaults -no-reboot -display none -monitor none -serial "file:$console" \
    -kernel "$vmlinuz" -initrd "$vm/initrd.gz" \
    -append "console=ttyS0 rdinit=/init panic=-1 quiet loglevel=3 tsc=unstable" \
    -virtfs "local,path=/,mount_tag=hostroot,security_model=none,readonly=on,multidevs=remap" \
    -virtfs "local,path=${build//,/,,},mount_tag=build,security_model=none,multidevs=remap" || true
}
# Under multi-threaded emulation the guest's kernel now and then crashes while it boots (an
# Oops at a breakpoint it set to patch its own code, about one boot in ten here). Such a boot
# never reached the tests and is tried again, twice at most, its console kept; a crash after
# the guest has booted, or any test's failure, is a failure.
start=$(date +%s)
for attempt in 1 2 3; do
  boot
  grep -aq '^TESSRA-VM: booted' "$console" && break
  grep -aqE 'Oops|Kernel panic' "$console" || break
  cp "$console" "$vm/console-crashed-$attempt.log"
  echo "vm-dmabuf-test.sh: the guest's kernel crashed while booting (attempt $attempt):" >&2
  grep -aE -m 3 'Oops|Kernel panic|RIP:' "$console" >&2
done
echo "vm-dmabuf-test.sh: the guest ran $(($(date +%s) - start)) s; its console: $console"

# The verdict, from the console alone.
grep -a '^TESSRA-VM:' "$console" || true
for suite in render dmabuf; do
  if ! grep -aq "^TESSRA-VM: $suite passed" "$console"; then
    echo "vm-dmabuf-test.sh: the $suite tests did not pass in the guest" >&2
    tail -n 60 "$console" >&2
    exit 1
  fi
done
echo "vm-dmabuf-test.sh: passed on real udmabufs"
