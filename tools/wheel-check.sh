#!/usr/bin/env bash
# The install path as a user meets it; runs inside the build root.
#   tools/wheel-check.sh
#
# Builds the wheel with pip, offline and out of the source tree, linking
# the libcurl of tools/wheel-curl.sh and the ICU common library of
# tools/wheel-icu.sh (without ICU's data library); repairs it so that the libraries it
# loads travel inside it, under the oldest manylinux tag they allow (at most
# the one below); adds their licence texts, and those of the root
# certificates built into the module, and checks them and the glibc
# that its objects need against the tag (tools/wheel_contents.py); installs
# it into a fresh virtual environment and then, from a
# directory outside the checkout and with nothing of the build tree on the
# import path, imports both modules, checks that every library they bring
# in comes from the wheel or is one a manylinux wheel may expect of the
# system, and runs demo/demo.py against the installed package (the fakes it
# talks to run from the checkout, in processes of their own).
#   ZORBE_JOBS=N   parallel compile jobs (default: all cores)
set -euo pipefail
# The oldest systems the wheel is for: glibc 2.39 with the libstdc++ of
# GCC 14 (Ubuntu 24.04, RHEL 10; Debian 13 has more). auditwheel chooses the
# tag from what the objects need; one beyond this fails the check instead of
# narrowing the wheel's reach unnoticed.
reach=manylinux_2_39_x86_64
repo=$PWD
# The CMake build directory sits beside build/, at the same depth, so that
# the compiler cache (paths taken relative to the checkout) serves both.
build=$repo/build-wheel
out=$build/check
mkdir -p "$build"
exec 8>"$build/.lock"
if ! flock -n 8; then
  echo "wheel-check: waiting for another wheel check of this checkout to finish" >&2
  flock 8
fi
rm -rf "$out"
mkdir -p "$out"

# The compilers CMake picks for tools/build.sh, not the ones Python was built
# with, which scikit-build-core would choose: the cache tells them apart.
export CCACHE_BASEDIR=$repo CCACHE_NOHASHDIR=1 CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-8G} CC=cc CXX=c++
export CMAKE_BUILD_PARALLEL_LEVEL=${ZORBE_JOBS:-$(nproc)}
# libcurl with HTTP and TLS only, linked statically (built once, then kept).
curl=$(tools/wheel-curl.sh)
# ICU's common library, linked statically with an empty data package.
icu=$(tools/wheel-icu.sh)
python3 -m pip wheel --no-build-isolation --no-deps --no-index --wheel-dir "$out/dist" \
  -C build-dir="$build" \
  -C cmake.define.CMAKE_CXX_COMPILER_LAUNCHER=ccache -C cmake.define.CMAKE_C_COMPILER_LAUNCHER=ccache \
  -C cmake.define.ZORBE_STATIC_CURL="$curl" -C cmake.define.ZORBE_STATIC_ICU="$icu" \
  "$repo"
python3 tools/repair_wheel.py repair --plat auto --wheel-dir "$out/wheelhouse" "$out"/dist/*.whl
wheel=$(echo "$out"/wheelhouse/*.whl)
tag=$(python3 tools/repair_wheel.py show "$wheel" 2>/dev/null | tr -s ' \n' ' ' |
      sed -n 's/.*consistent with the following platform tag: "\([^"]*\)".*/\1/p')
[ -n "$tag" ] || { echo "wheel-check: auditwheel show named no platform tag" >&2; exit 1; }
# What the extension links statically, or has built in (the root
# certificates of ca-certificates, MPL-2.0), travels in it: their licence
# texts go with the ones of the libraries the wheel carries.
linked=(--linked "$curl/lib/libcurl.a" --linked "$icu/lib/libicuuc.a"
        --linked "$(realpath "$(c++ -print-file-name=libstdc++.a)")"
        --embedded "root certificates=ca-certificates")
python3 tools/wheel_contents.py add-licences "$wheel" "${linked[@]}"
python3 tools/wheel_contents.py check "$wheel" --tag "$tag" --reach "$reach" "${linked[@]}"
# The mirror may hold an older source than the build root's packages (see
# tools/wheel-source.sh); LIBRARIES in the wheel names the same versions.
echo "wheel-check: curl $(cat "$curl/.version") and ICU $(cat "$icu/.version") built from source" \
  "(the build root has curl $(dpkg-query -W -f='${source:Version}' libcurl4-openssl-dev)" \
  "and ICU $(dpkg-query -W -f='${source:Version}' libicu-dev))"

python3.14 -m venv "$out/venv"
"$out/venv/bin/python" -m pip install --no-index --quiet "$wheel"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cp "$repo/demo/demo.py" "$scratch/"
cd "$scratch"
env -u PYTHONPATH "$out/venv/bin/python" - "$out/venv" <<'EOF'
import os, sys

def mapped():
    with open("/proc/self/maps") as f:
        return {line.split()[-1] for line in f if ".so" in line}

before = mapped()
import zorbecompute._native
import _volume_native

venv = os.path.realpath(sys.argv[1])
for module in (zorbecompute._native, _volume_native):
    assert os.path.realpath(module.__file__).startswith(venv + "/"), module.__file__
assert _volume_native.VolumeRpcError is zorbecompute._native.VolumeRpcError
# ICU without its data library still knows Unicode white space: the
# level's is trimmed, or this raises ValueError.
zorbecompute._native.configure_volume_client_logging("\u3000debug\u2029")
# What a manylinux wheel may take from the system; all else must be its own.
system = ("libc.so.6", "libm.so.6", "libstdc++.so.6", "libgcc_s.so.1", "libpthread.so.0", "libdl.so.2",
          "librt.so.1", "libresolv.so.2", "libz.so.1", "libatomic.so.1")
foreign = sorted(p for p in mapped() - before
                 if not os.path.realpath(p).startswith(venv + "/") and not os.path.basename(p).startswith(system))
assert not foreign, "loaded from outside the wheel: %s" % foreign
print("wheel-check: both modules import from %s, loading %d shared objects of the wheel"
      % (venv, sum(os.path.realpath(p).startswith(venv + "/") for p in mapped() - before)))
EOF
env -u PYTHONPATH python3 "$repo/tools/run_fakes.py" --grpc-port 0 --volume-port 0 -- \
  "$out/venv/bin/python" demo.py
