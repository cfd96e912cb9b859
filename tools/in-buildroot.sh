#!/usr/bin/env bash
# Runs a command inside the build root with the repository mounted at the
# same path, in a private mount namespace so nothing stays mounted after it.
# The command sees a cleared environment: only the variables passed below
# (ZORBE_JOBS, and CCACHE_MAXSIZE when set, among them) reach it.
#
#   tools/in-buildroot.sh COMMAND [ARG...]
set -euo pipefail

root=${ZORBE_BUILDROOT:-/var/cache/zorbe-buildroot}
repo=$(cd "$(dirname "$0")/.." && pwd)
[ -f "$root/.zorbe-packages" ] || { echo "in-buildroot: no build root at $root; run tools/buildroot.sh" >&2; exit 1; }

exec unshare -m --propagation private bash -euo pipefail -c '
  root=$1 repo=$2; shift 2
  mount -t proc proc "$root/proc"
  mount --rbind /dev "$root/dev"
  mount -t tmpfs tmpfs "$root/dev/shm" 2>/dev/null || true
  mount -t sysfs sysfs "$root/sys" 2>/dev/null || true
  mkdir -p "$root$repo"
  mount --bind "$repo" "$root$repo"
  cp /etc/resolv.conf "$root/etc/resolv.conf" 2>/dev/null || true
  cd "$root$repo"
  exec chroot "$root" /usr/bin/env -i \
    HOME=/root PATH=/usr/local/bin:/usr/bin:/bin:/usr/local/sbin:/usr/sbin:/sbin \
    LANG=C.UTF-8 TERM="${TERM:-dumb}" CI="${CI:-}" ZORBE_JOBS="${ZORBE_JOBS:-}" \
    ${CCACHE_MAXSIZE:+"CCACHE_MAXSIZE=$CCACHE_MAXSIZE"} \
    bash -c "cd \"\$0\" && exec \"\$@\"" "$repo" "$@"
' _ "$root" "$repo" "$@"
