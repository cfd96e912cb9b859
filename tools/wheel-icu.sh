#!/usr/bin/env bash
# ICU's common library as the wheel links it; runs inside the build root.
#   tools/wheel-icu.sh      builds it when missing, prints its install prefix
#
# The distribution's ICU is the common library and a data library of some
# 30 MB (locales, collation, converters) that the Unicode properties the
# code asks for never read; its libicuuc.a is built for executables, whose
# code reaches glibc's tzname and timezone directly, and cannot go into a
# shared object. This builds the same ICU from the distribution's source
# package, the common library alone, as a static library of
# position-independent code with each function and datum in a section of
# its own, so that the extension's link keeps only what it reaches. The
# wheel links an empty data package in place of the data library
# (platform/icu). ICU is configured as the distribution's (its data
# directory under /usr/share/icu), without the loading of plugins.
#
# Kept once built (tools/wheel-source.sh).
#   ZORBE_JOBS=N   parallel compile jobs (default: all cores)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/wheel-source.sh"
# The recipe: this script and the packages the build compiles against.
wheel_begin icu libicu-dev libc6-dev g++
wheel_source icu libicu-dev
wheel_log "building ICU $fetched (the common library, static)"

compilers=(CC=cc CXX=c++)
if command -v ccache >/dev/null; then
  compilers=(CC="ccache cc" CXX="ccache c++")
fi
# The distribution's hardening flags; _FORTIFY_SOURCE=2 keeps the checked
# string functions to those every glibc since 2.25 has.
flags="-O2 -fPIC -ffunction-sections -fdata-sections -fstack-protector-strong -fstack-clash-protection"
flags+=" -fcf-protection -D_FORTIFY_SOURCE=2"
mkdir build
(cd build && "$work/src/source/configure" "${compilers[@]}" CFLAGS="$flags" CXXFLAGS="$flags" \
   --prefix=/usr --enable-static --disable-shared --disable-dyload --disable-extras --disable-icuio \
   --disable-layoutex --disable-tools --disable-tests --disable-samples --disable-icu-config) \
  >configure.log 2>&1 || { tail -n 40 configure.log >&2; exit 1; }
mkdir -p build/lib
make -C build/common -j"${ZORBE_JOBS:-$(nproc)}" >build.log 2>&1 || { tail -n 40 build.log >&2; exit 1; }
# Headers and library only, as ICU's common library installs them for /usr.
make -C build/common install DESTDIR="$work/stage" >install.log 2>&1 || { tail -n 40 install.log >&2; exit 1; }
mkdir -p "$work/stage$prefix"
mv "$work/stage/usr/include" "$work/stage/usr/lib" "$work/stage$prefix/"
wheel_finish "$work/stage$prefix" src/debian/copyright src/LICENSE
