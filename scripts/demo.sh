#!/usr/bin/env bash
# Installs the dependencies, builds torvik and runs one program in a jail
# (mode ONCE). Run as root. Another program can be given as arguments:
#   sudo bash scripts/demo.sh /bin/ls -l /
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$(nproc)" --target torvik

# The jail: the host's root bound read-only as its root, its own procfs, a
# host name of its own; every namespace but the network is new.
config=$(mktemp)
trap 'rm -f "$config"' EXIT
cat >"$config" <<'CFG'
hostname: "torvik-demo"
mount { src: "/" dst: "/" is_bind: true is_dir: true }
mount { dst: "/tmp" fstype: "tmpfs" rw: true is_dir: true }
mount_proc: true
clone_newnet: false
CFG

if [ "$#" -eq 0 ]; then
  set -- /bin/sh -c 'echo hello from the jail; id; hostname'
fi
exec build/torvik/torvik -C "$config" -M o -- "$@"
