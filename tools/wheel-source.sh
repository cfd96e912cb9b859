# A library that the wheel links statically, built from the distribution's
# source package; sourced by tools/wheel-curl.sh and tools/wheel-icu.sh,
# inside the build root.
#
# A build is kept per recipe (the building script, this file, and the
# versions of the packages it names) under $ZORBE_<NAME>_CACHE (default
# /var/cache/zorbe-wheel-<name>), shared by every checkout that uses this
# build root; only the first wheel build after a change of recipe compiles
# the library. The source comes from the mirror the build root's apt uses,
# through an index of source packages kept apart from the root's own.
#
#   wheel_begin NAME PACKAGE...  prints the kept build's prefix and exits
#                                when there is one; else takes the cache's
#                                lock and enters a scratch directory, with
#                                $prefix the install prefix to build for
#   wheel_source SOURCE BINARY   the source package SOURCE unpacked into
#                                src/, of the version of the installed
#                                package BINARY if the mirror has it
#   wheel_finish STAGED DOC...   the build staged at STAGED (installed for
#                                $prefix) with the licence texts DOC... (the
#                                Debian copyright file first) becomes the
#                                kept build; prints its prefix

wheel_log() { echo "$wheel_name: $*" >&2; }

wheel_begin() {
  wheel_name=wheel-$1
  local variable=ZORBE_${1^^}_CACHE
  shift
  cache=${!variable:-/var/cache/zorbe-$wheel_name}
  local recipe
  recipe=$( { cat "$0" "${BASH_SOURCE[0]}"; dpkg-query -W "$@"; } | sha256sum | cut -c1-16)
  prefix=$cache/$recipe
  mkdir -p "$cache"
  exec 9>"$cache/.lock"
  flock 9
  if [ -f "$prefix/.complete" ]; then
    echo "$prefix"
    exit 0
  fi
  work=$(mktemp -d "$cache/.build.XXXXXX")
  trap 'rm -rf "$work"' EXIT
  cd "$work"
  # The compiler cache then serves a build of a new recipe from the same
  # source, whatever its scratch directory.
  export CCACHE_BASEDIR=$work CCACHE_NOHASHDIR=1
}

wheel_source() {
  local source=$1 binary=$2 line
  # deb-src beside the root's own deb line: the same mirror and suite.
  line=$(grep -m1 -E '^deb ' /etc/apt/sources.list) || { wheel_log "no deb line in the build root's /etc/apt/sources.list"; exit 1; }
  echo "deb-src ${line#deb }" >sources.list
  mkdir -p lists/partial apt-cache/archives/partial
  local apt=(-o Dir::Etc::SourceList="$work/sources.list" -o Dir::Etc::SourceParts="$work/none"
             -o Dir::State::Lists="$work/lists" -o Dir::Cache="$work/apt-cache" -o APT::Sandbox::User=root)
  apt-get -qq "${apt[@]}" update

  # The version of the installed package first; a mirror may no longer (or
  # not yet) hold its source, and then the newest one it does hold.
  local installed versions version
  installed=$(dpkg-query -W -f='${source:Version}' "$binary" 2>/dev/null || true)
  versions=$( { [ -z "$installed" ] || echo "$installed";
                apt-cache "${apt[@]}" showsrc "$source" | sed -n 's/^Version: //p' | sort -u -r -V; } |
              awk '!seen[$0]++')
  fetched=
  for version in $versions; do
    if apt-get -qq "${apt[@]}" source --download-only "$source=$version" >fetch.log 2>&1; then
      fetched=$version
      break
    fi
    wheel_log "no source of $source $version on the mirror"
  done
  [ -n "$fetched" ] || { cat fetch.log >&2; wheel_log "no source of $source found"; exit 1; }
  # apt has checked the files against the signed index; dpkg-source would
  # only warn that it has no keyring for the .dsc's own signature.
  dpkg-source -x "${source}"_*.dsc src >unpack.log 2>&1 || { cat unpack.log >&2; exit 1; }
}

wheel_finish() {
  local staged=$1 doc
  shift
  # The licence texts that go into the wheel with it.
  for doc in "$@"; do
    install -D -m 644 "$doc" "$staged/share/doc/${wheel_name#wheel-}/$(basename "$doc")"
  done
  echo "$fetched" >"$staged/.version"
  rm -rf "$prefix"
  mv "$staged" "$prefix"
  touch "$prefix/.complete"
  echo "$prefix"
}
