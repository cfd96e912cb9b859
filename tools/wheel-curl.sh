#!/usr/bin/env bash
# The libcurl that the wheel links statically; runs inside the build root.
#   tools/wheel-curl.sh      builds it when missing, prints its install prefix
#
# The distribution's libcurl brings curl's whole optional set (LDAP, SASL,
# Kerberos, SSH, QUIC, brotli, zstd, psl, idn2), some sixty libraries a
# wheel would have to carry that an HTTP/1.1 client over TLS never uses, and
# its fortified build calls memset_explicit, which only the newest glibc
# has. This builds the same curl from the distribution's source package with
# HTTP and HTTPS over OpenSSL alone, as a static library of
# position-independent code, choosing explicit_bzero over memset_explicit.
# The trusted store stays the distribution's (the CA bundle and directory of
# ca-certificates), and so does the threaded resolver.
#
# A build is kept per recipe (this file, and the versions of OpenSSL, glibc
# and the compiler) under $ZORBE_CURL_CACHE (default
# /var/cache/zorbe-wheel-curl), shared by every checkout that uses this
# build root; only the first wheel build after a change of recipe compiles
# curl. The source comes from the mirror the build root's apt uses, through
# an index of source packages kept apart from the root's own.
#   ZORBE_JOBS=N   parallel compile jobs (default: all cores)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
cache=${ZORBE_CURL_CACHE:-/var/cache/zorbe-wheel-curl}
# The recipe: this file and the packages the build compiles against.
recipe=$( { cat "$here/wheel-curl.sh"; dpkg-query -W libssl-dev libc6-dev gcc; } | sha256sum | cut -c1-16)
prefix=$cache/$recipe

log() { echo "wheel-curl: $*" >&2; }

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

# deb-src beside the root's own deb line: the same mirror and suite.
line=$(grep -m1 -E '^deb ' /etc/apt/sources.list) || { log "no deb line in the build root's /etc/apt/sources.list"; exit 1; }
echo "deb-src ${line#deb }" >sources.list
mkdir -p lists/partial apt-cache/archives/partial
apt=(-o Dir::Etc::SourceList="$work/sources.list" -o Dir::Etc::SourceParts="$work/none"
     -o Dir::State::Lists="$work/lists" -o Dir::Cache="$work/apt-cache" -o APT::Sandbox::User=root)
apt-get -qq "${apt[@]}" update

# The version of the installed libcurl first; a mirror may no longer (or not
# yet) hold its source, and then the newest one it does hold.
installed=$(dpkg-query -W -f='${source:Version}' libcurl4-openssl-dev 2>/dev/null || true)
versions=$( { [ -z "$installed" ] || echo "$installed";
              apt-cache "${apt[@]}" showsrc curl | sed -n 's/^Version: //p' | sort -u -r -V; } |
            awk '!seen[$0]++')
fetched=
for version in $versions; do
  if apt-get -qq "${apt[@]}" source --download-only "curl=$version" >fetch.log 2>&1; then
    fetched=$version
    break
  fi
  log "no source of curl $version on the mirror"
done
[ -n "$fetched" ] || { cat fetch.log >&2; log "no source of curl found"; exit 1; }
log "building curl $fetched (HTTP and HTTPS over OpenSSL, static)"
# apt has checked the files against the signed index; dpkg-source would
# only warn that it has no keyring for the .dsc's own signature.
dpkg-source -x curl_*.dsc src >unpack.log 2>&1 || { cat unpack.log >&2; exit 1; }

launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
# The distribution's hardening flags; _FORTIFY_SOURCE=2 keeps the checked
# string functions to those every glibc since 2.25 has.
cmake -S src -B build -G Ninja "${launcher[@]}" \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR=lib \
  -DCMAKE_C_FLAGS="-O2 -fstack-protector-strong -fstack-clash-protection -fcf-protection -D_FORTIFY_SOURCE=2" \
  -DCMAKE_POSITION_INDEPENDENT_CODE=ON -DBUILD_SHARED_LIBS=OFF -DBUILD_STATIC_LIBS=ON \
  -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DBUILD_EXAMPLES=OFF \
  -DBUILD_LIBCURL_DOCS=OFF -DBUILD_MISC_DOCS=OFF -DENABLE_CURL_MANUAL=OFF \
  -DHTTP_ONLY=ON -DCURL_USE_OPENSSL=ON -DENABLE_THREADED_RESOLVER=ON \
  -DUSE_NGHTTP2=OFF -DUSE_NGTCP2=OFF -DUSE_LIBIDN2=OFF -DCURL_USE_LIBPSL=OFF -DCURL_USE_LIBSSH2=OFF \
  -DCURL_USE_GSSAPI=OFF -DCURL_ZLIB=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF \
  -DCURL_CA_BUNDLE=/etc/ssl/certs/ca-certificates.crt -DCURL_CA_PATH=/etc/ssl/certs \
  -DHAVE_MEMSET_EXPLICIT=OFF \
  >configure.log 2>&1 || { tail -n 40 configure.log >&2; exit 1; }
cmake --build build -j"${ZORBE_JOBS:-$(nproc)}" >build.log 2>&1 || { tail -n 40 build.log >&2; exit 1; }
DESTDIR=$work/stage cmake --install build >/dev/null
staged=$work/stage$prefix
# The licence text that goes into the wheel with it.
install -D -m 644 src/debian/copyright "$staged/share/doc/curl/copyright"
echo "$fetched" >"$staged/.version"
rm -rf "$prefix"
mv "$staged" "$prefix"
touch "$prefix/.complete"
echo "$prefix"
