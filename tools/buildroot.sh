#!/usr/bin/env bash
# Creates (when missing) and updates the Debian unstable build root in which
# the project is built and tested. Cheap when nothing changed.
#
#   tools/buildroot.sh            make sure the root exists and is current
#   ZORBE_BUILDROOT=/path ...     use another location
#   ZORBE_MIRROR=URL ...          create the root from this Debian mirror
#                                 instead of the one the host's apt uses
#                                 (a root keeps its mirror in its own
#                                 /etc/apt/sources.list)
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=${ZORBE_BUILDROOT:-/var/cache/zorbe-buildroot}
list="$here/buildroot/packages.txt"
stamp="$root/.zorbe-packages"

log() { echo "buildroot: $*" >&2; }

# The Debian mirror the host already uses; no host name is kept in the repo.
host_mirror() {
  local uri
  uri=$( { grep -hs '^URIs:' /etc/apt/sources.list.d/*.sources | awk '{print $2}';
           grep -hs '^deb ' /etc/apt/sources.list /etc/apt/sources.list.d/*.list |
             sed -E 's/^deb +(\[[^]]*\] +)?//' | awk '{print $1}'; } |
         grep -v -- '-security' | grep -E '/debian/?$' | head -n1)
  [ -n "$uri" ] || { log "no Debian mirror found in the host's apt configuration; name one with ZORBE_MIRROR=URL"; exit 1; }
  echo "${uri%/}"
}

with_apt_lock_retry() {
  local i
  for i in 1 2 3; do "$@" && return 0; log "retrying: $*"; sleep 5; done
  "$@"
}

wanted_packages() { grep -Ev '^\s*(#|$)' "$list" | tr '\n' ' '; }

# One run at a time per root: make targets started together in several
# terminals (or checkouts) must not bootstrap or install into it at once.
mkdir -p "$(dirname "$root")"
exec 9>"$root.lock"
if ! flock -n 9; then
  log "waiting for another run on $root to finish"
  flock 9
fi

if [ ! -x "$root/usr/bin/apt-get" ] || [ ! -f "$root/.zorbe-bootstrapped" ]; then
  if ! command -v debootstrap >/dev/null; then
    log "installing debootstrap on the host"
    with_apt_lock_retry apt-get update -qq
    DEBIAN_FRONTEND=noninteractive with_apt_lock_retry apt-get install -y -qq debootstrap >/dev/null
  fi
  mirror=${ZORBE_MIRROR:-$(host_mirror)}
  mirror=${mirror%/}
  log "creating Debian unstable root in $root"
  rm -rf "$root"
  mkdir -p "$root"
  debootstrap --variant=minbase --include=ca-certificates unstable "$root" "$mirror" >"$root.debootstrap.log" 2>&1 ||
    { tail -n 30 "$root.debootstrap.log" >&2; exit 1; }
  echo "deb $mirror unstable main" >"$root/etc/apt/sources.list"
  # The host may use a frozen snapshot of the archive, whose Release files
  # are past their validity date; signatures are still checked.
  echo 'Acquire::Check-Valid-Until "false";' >"$root/etc/apt/apt.conf.d/99zorbe"
  touch "$root/.zorbe-bootstrapped"
fi

want=$(sha256sum "$list" | cut -d' ' -f1)
# Several checkouts may share one root with lists that differ only by
# packages already there: then only the stamp needs writing.
all_installed() {
  local p
  for p in $(wanted_packages); do
    chroot "$root" dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || return 1
  done
}
if [ "$(cat "$stamp" 2>/dev/null)" != "$want" ] && [ -x "$root/usr/bin/dpkg-query" ] && all_installed; then
  echo "$want" >"$stamp"
fi
if [ "$(cat "$stamp" 2>/dev/null)" != "$want" ]; then
  log "installing packages"
  cp /etc/resolv.conf "$root/etc/resolv.conf" 2>/dev/null || true
  # Services must not start inside the root while packages are installed.
  printf '#!/bin/sh\nexit 101\n' >"$root/usr/sbin/policy-rc.d"
  chmod +x "$root/usr/sbin/policy-rc.d"
  pkgs=$(wanted_packages)
  unshare -m --propagation private bash -euo pipefail -c '
    root=$1; shift
    mount -t proc proc "$root/proc"
    mount --rbind /dev "$root/dev"
    chroot "$root" /usr/bin/env DEBIAN_FRONTEND=noninteractive bash -c "
      apt-get update -qq || exit 1
      apt-get install -y -qq --no-install-recommends $* >/tmp/apt.log 2>&1 || { tail -n 40 /tmp/apt.log; exit 1; }"
  ' _ "$root" $pkgs
  echo "$want" >"$stamp"
  log "packages installed"
fi
