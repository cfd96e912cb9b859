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
# Kept once built (tools/wheel-source.sh).
#   ZORBE_JOBS=N   parallel compile jobs (default: all cores)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/wheel-source.sh"
# The recipe: this script and the packages the build compiles against.
wheel_begin curl libssl-dev libc6-dev gcc
wheel_source curl libcurl4-openssl-dev
wheel_log "building curl $fetched (HTTP and HTTPS over OpenSSL, static)"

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
wheel_finish "$work/stage$prefix" src/debian/copyright
