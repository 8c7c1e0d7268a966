#!/usr/bin/env bash
# Cross-builds the Windows x86-64 program with MinGW-w64 (POSIX threads):
#  1. installs the cross compiler, Wine and the packaging tools if missing;
#  2. builds static libcrypto, libsodium, utf8proc and GoogleTest from Debian's
#     own source packages, of the versions the Linux build uses, into a cache
#     outside the checkout keyed by version (a second run reuses it);
#  3. builds the program and its unit tests into build-windows/;
#  4. packs dist/quro-tunel-<version>-windows-x86_64.zip.
# Run as root (it installs packages). QURO_WINDOWS_DEPS overrides the cache.
set -euo pipefail
# shellcheck source=scripts/lib.sh
. "$(dirname "$0")/lib.sh"

cache="${QURO_WINDOWS_DEPS:-/var/cache/quro-tunel/windows-deps}"
build="$quro_root/build-windows"
host=x86_64-w64-mingw32
export DEBIAN_FRONTEND=noninteractive

install_tools() {
  bash "$quro_root/scripts/install-deps.sh"
  install_packages g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 \
    wine64 dpkg-dev zip make perl autoconf automake libtool nlohmann-json3-dev libasio-dev googletest
}

# apt-get source needs a deb-src entry for the release; add one if none exists.
ensure_sources() {
  if grep -rqsE '^(deb-src|Types:.*deb-src)' /etc/apt/sources.list /etc/apt/sources.list.d/; then
    return
  fi
  note "adding deb-src entries for bookworm"
  cat >/etc/apt/sources.list.d/quro-tunel-deb-src.sources <<'EOF'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb-src
URIs: http://deb.debian.org/debian-security
Suites: bookworm-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
  apt-get update -qq
}

# The version of the Linux build's library, from its installed -dev package.
version_of() { dpkg-query -W -f='${Version}' "$1"; }

# Downloads Debian's source package SOURCE for the installed -dev package DEV
# into the cache and prints its version: the installed version where the
# archive still serves it, otherwise the newest it serves (the one a fresh
# machine installs for Linux).
source_version_of() {
  local dev="$1" source="$2" installed
  installed="$(version_of "$dev")"
  ensure_sources
  local candidates=("$installed")
  mapfile -t -O 1 candidates < <(apt-cache showsrc "$source" 2>/dev/null | sed -n 's/^Version: //p' | sort -rV)
  # A source already downloaded saves asking the archive again.
  for version in "${candidates[@]}"; do
    if [ -f "$cache/sources/$source-$version/.complete" ]; then
      echo "$version"
      return
    fi
  done
  for version in "${candidates[@]}"; do
    local dir="$cache/sources/$source-$version"
    if [ ! -f "$dir/.complete" ]; then
      rm -rf "$dir"
      mkdir -p "$dir"
      if ! (cd "$dir" && apt-get source -qq --download-only "$source=$version") >/dev/null 2>&1; then
        rm -rf "$dir"
        continue
      fi
      touch "$dir/.complete"
    fi
    [ "$version" = "$installed" ] || note "$source $installed is not served; building $version"
    echo "$version"
    return
  done
  die "no source of $source could be downloaded"
}

# Unpacks the downloaded source SOURCE-VERSION into ./src and prints its path.
fetch_source() {
  local source="$1" version="$2"
  local descriptions=("$cache/sources/$source-$version"/*.dsc)
  dpkg-source --no-check -x "${descriptions[0]}" src >/dev/null
  echo "$PWD/src"
}

# Runs BUILDER SOURCE-DIR PREFIX once for DIR = cache/NAME-VERSION.
cached() {
  local name="$1" version="$2" builder="$3" source="$4"
  local prefix="$cache/$name-$version"
  if [ -f "$prefix/.complete" ]; then
    echo "$prefix"
    return
  fi
  note "building $name $version (first time; cached in $prefix)"
  local work
  work="$(mktemp -d)"
  rm -rf "$prefix"
  mkdir -p "$prefix/licences"
  # errexit holds inside the subshell only while it is not part of a test.
  local status=0
  set +e
  (
    set -e
    cd "$work"
    dir="/usr/src/googletest"
    [ "$source" = "-" ] || dir="$(fetch_source "$source" "$version")"
    "$builder" "$dir" "$prefix"
  ) >"$work.log" 2>&1
  status=$?
  set -e
  if [ "$status" -ne 0 ]; then
    tail -n 40 "$work.log" >&2
    die "building $name failed (log: $work.log)"
  fi
  rm -rf "$work" "$work.log"
  touch "$prefix/.complete"
  echo "$prefix"
}

build_openssl() {
  local dir="$1" prefix="$2"
  cd "$dir"
  # 3.0 has no no-apps/no-docs switches: building the libcrypto.a target alone
  # leaves the programs and documents unbuilt all the same.
  ./Configure mingw64 no-shared no-tests no-module no-engine no-dso \
    --cross-compile-prefix="$host-" --prefix="$prefix" --libdir=lib
  make -j"$quro_jobs" build_generated
  make -j"$quro_jobs" libcrypto.a
  mkdir -p "$prefix/lib" "$prefix/include"
  cp libcrypto.a "$prefix/lib/"
  cp -r include/openssl "$prefix/include/"
  cp LICENSE.txt "$prefix/licences/openssl-LICENSE.txt"
  cp debian/copyright "$prefix/licences/openssl-copyright.txt" 2>/dev/null || true
}

build_sodium() {
  local dir="$1" prefix="$2"
  cd "$dir"
  [ -x configure ] || autoreconf -fi
  CC="$host-gcc-posix" ./configure --host="$host" --prefix="$prefix" --disable-shared \
    --enable-static --disable-pie --disable-dependency-tracking
  make -j"$quro_jobs"
  make install
  cp LICENSE "$prefix/licences/libsodium-LICENSE.txt"
  cp debian/copyright "$prefix/licences/libsodium-copyright.txt" 2>/dev/null || true
}

build_utf8proc() {
  local dir="$1" prefix="$2"
  cd "$dir"
  "$host-gcc-posix" -O2 -DUTF8PROC_STATIC -c utf8proc.c -o utf8proc.o
  mkdir -p "$prefix/lib/pkgconfig" "$prefix/include"
  "$host-ar" rcs "$prefix/lib/libutf8proc.a" utf8proc.o
  cp utf8proc.h "$prefix/include/"
  cat >"$prefix/lib/pkgconfig/libutf8proc.pc" <<EOF
prefix=$prefix
Name: libutf8proc
Description: UTF-8 processing (static)
Version: ${UTF8PROC_VERSION}
Cflags: -I\${prefix}/include -DUTF8PROC_STATIC
Libs: -L\${prefix}/lib -lutf8proc
EOF
  cp LICENSE.md "$prefix/licences/utf8proc-LICENSE.md"
  cp debian/copyright "$prefix/licences/utf8proc-copyright.txt" 2>/dev/null || true
}

build_googletest() {
  local dir="$1" prefix="$2"
  cmake -S "$dir" -B gtest-build -DCMAKE_TOOLCHAIN_FILE="$quro_root/cmake/mingw-w64-x86_64.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -Dgtest_disable_pthreads=OFF
  cmake --build gtest-build -j"$quro_jobs"
  cmake --install gtest-build
}

# Header-only libraries: Debian's headers, copied so that the cross build never
# searches the host's /usr/include.
copy_headers() {
  local versions
  versions="json$(version_of nlohmann-json3-dev)-asio$(version_of libasio-dev)"
  # No ':' (a version's epoch) in a path that goes into colon-separated lists.
  local prefix="$cache/headers-${versions//:/_}"
  if [ ! -f "$prefix/.complete" ]; then
    rm -rf "$prefix"
    mkdir -p "$prefix/include" "$prefix/licences"
    cp -r /usr/include/nlohmann "$prefix/include/"
    cp -r /usr/include/asio /usr/include/asio.hpp "$prefix/include/"
    mkdir -p "$prefix/share/cmake"
    cp -r /usr/share/cmake/nlohmann_json "$prefix/share/cmake/"
    cp /usr/share/doc/nlohmann-json3-dev/copyright "$prefix/licences/nlohmann-json-copyright.txt"
    cp /usr/share/doc/libasio-dev/copyright "$prefix/licences/asio-copyright.txt"
    touch "$prefix/.complete"
  fi
  echo "$prefix"
}

build_dependencies() {
  mkdir -p "$cache"
  export UTF8PROC_VERSION
  UTF8PROC_VERSION="$(source_version_of libutf8proc-dev utf8proc)"
  OPENSSL_PREFIX="$(cached openssl "$(source_version_of libssl-dev openssl)" build_openssl openssl)"
  SODIUM_PREFIX="$(cached libsodium "$(source_version_of libsodium-dev libsodium)" build_sodium libsodium)"
  UTF8PROC_PREFIX="$(cached utf8proc "$UTF8PROC_VERSION" build_utf8proc utf8proc)"
  GTEST_PREFIX="$(cached googletest "$(version_of googletest)" build_googletest -)"
  HEADERS_PREFIX="$(copy_headers)"
}

build_program() {
  cmake -S "$quro_root" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$quro_root/cmake/mingw-w64-x86_64.cmake" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQURO_BENCHMARKS=OFF -DQURO_SYSTEM_TESTS=OFF \
    -DQURO_WINDOWS_DEPS="$OPENSSL_PREFIX;$SODIUM_PREFIX;$UTF8PROC_PREFIX;$GTEST_PREFIX;$HEADERS_PREFIX" \
    -DOPENSSL_ROOT_DIR="$OPENSSL_PREFIX" -DOPENSSL_USE_STATIC_LIBS=TRUE >/dev/null
  cmake --build "$build" -j"$quro_jobs" ${QURO_WINDOWS_TARGETS:+--target $QURO_WINDOWS_TARGETS}
}

package() {
  local version
  version="$(sed -n 's/^project(quro-tunel VERSION \([0-9.]*\).*/\1/p' "$quro_root/CMakeLists.txt")"
  local name="quro-tunel-$version-windows-x86_64"
  local stage
  stage="$(mktemp -d)"
  mkdir -p "$stage/$name/licences" "$quro_root/dist"
  # The same optimised program the tests ran, without its debugging symbols.
  "$host-strip" -o "$stage/$name/quro-tunel.exe" "$build/quro-tunel.exe"
  cp "$quro_root/packaging/windows/README.txt" "$stage/$name/"
  for prefix in "$OPENSSL_PREFIX" "$SODIUM_PREFIX" "$UTF8PROC_PREFIX" "$HEADERS_PREFIX"; do
    cp "$prefix"/licences/* "$stage/$name/licences/"
  done
  # The C/C++ runtime and thread library linked into the .exe.
  for doc in mingw-w64-common gcc-mingw-w64-base; do
    [ -f "/usr/share/doc/$doc/copyright" ] && cp "/usr/share/doc/$doc/copyright" "$stage/$name/licences/$doc-copyright.txt"
  done
  rm -f "$quro_root/dist/$name.zip"
  (cd "$stage" && zip -qr "$quro_root/dist/$name.zip" "$name")
  rm -rf "$stage"
  note "packed dist/$name.zip"
}

install_tools
build_dependencies
if [ "${1:-}" = "--deps-only" ]; then exit 0; fi
build_program
package
