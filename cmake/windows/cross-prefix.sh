#!/usr/bin/env bash
# The Windows builds of Qt and QCoro that Fenbridge's Windows build links against, made once
# per machine from Debian's own sources of the versions installed here, cross compiled with
# MinGW-w64. They land in a cache folder outside any build tree, named by a hash of this
# recipe, the toolchain file and the source versions: a changed recipe builds a new prefix,
# an unchanged one is reused.
#   cross-prefix.sh path     prints the prefix's folder (whether it is built or not)
#   cross-prefix.sh build    builds it unless it is there, then prints its folder
# FENBRIDGE_WINDOWS_CACHE overrides the cache's root; FENBRIDGE_QT_JOBS the parallel compiles.
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
TOOLCHAIN=$HERE/mingw-w64-x86_64.cmake
CACHE_ROOT=${FENBRIDGE_WINDOWS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/fenbridge}
JOBS=${FENBRIDGE_QT_JOBS:-6}
SOURCES=(qt6-base qt6-websockets qt6-httpserver qcoro)
# Which binary package names each source's installed version.
declare -A INSTALLED_AS=([qt6-base]=qt6-base-dev [qt6-websockets]=qt6-websockets-dev
                         [qt6-httpserver]=qt6-httpserver-dev [qcoro]=qcoro-qt6-dev)

say() { printf '%s\n' "$*" >&2; }

source_version() { # source
  dpkg-query -W -f='${source:Version}' "${INSTALLED_AS[$1]}"
}

prefix_dir() {
  local versions="" s
  for s in "${SOURCES[@]}"; do versions+="$s=$(source_version "$s");"; done
  local hash
  hash=$( (cat "$0" "$TOOLCHAIN"; printf '%s' "$versions") | sha256sum | cut -c1-12)
  printf '%s/windows-%s\n' "$CACHE_ROOT" "$hash"
}

# apt-get source through a list of its own: the deb-src twins of the machine's deb entries
# (the same archive as the installed packages), without touching the system's apt setup.
fetch_sources() { # work-dir
  local work=$1 apt=$1/apt
  mkdir -p "$apt/sources.list.d" "$apt/lists/partial" "$apt/cache/archives/partial"
  local n=0 f
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    sed -n '/^Types:/{s/^Types:.*/Types: deb-src/};p' "$f" >"$apt/sources.list.d/src$n.sources"
    n=$((n + 1))
  done
  if [ -f /etc/apt/sources.list ]; then
    sed -n 's/^deb \(.*\)/deb-src \1/p' /etc/apt/sources.list >"$apt/sources.list.d/src.list"
  fi
  local opts=(-o "Dir::Etc::SourceList=/dev/null" -o "Dir::Etc::SourceParts=$apt/sources.list.d"
              -o "Dir::State::Lists=$apt/lists" -o "Dir::Cache=$apt/cache" -o "Debug::NoLocking=1")
  apt-get "${opts[@]}" update >&2
  local s
  for s in "${SOURCES[@]}"; do
    (cd "$work" && apt-get "${opts[@]}" source --only-source "$s=$(source_version "$s")" >&2)
  done
}

source_dir() { # work-dir source
  find "$1" -mindepth 1 -maxdepth 1 -type d -name "$2-*" | head -n 1
}

build_prefix() { # prefix
  local prefix=$1 work=$1.work
  rm -rf "$work" "$prefix"
  mkdir -p "$work"
  fetch_sources "$work"
  export FENBRIDGE_WINDOWS_PREFIX=$prefix
  local common=(-G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix"
                -DQT_HOST_PATH=/usr -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake)
  # Tablet events need wintab.h, which Debian's source leaves out. OpenGL stays (dynamic):
  # the Windows platform plugin does not build without it. TLS is Windows' own (Schannel).
  # Qt's bundled third-party code, since the host's libraries are Linux builds; no SQL (Debian's
  # source leaves SQLite out, and Fenbridge keeps no database).
  cmake -S "$(source_dir "$work" qt6-base)" -B "$work/build-qtbase" "${common[@]}" \
    -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" -DQT_BUILD_EXAMPLES=OFF -DQT_BUILD_TESTS=OFF \
    -DFEATURE_tabletevent=OFF -DFEATURE_opengl_dynamic=ON -DFEATURE_openssl=OFF \
    -DFEATURE_schannel=ON -DFEATURE_dbus=OFF -DFEATURE_icu=OFF -DFEATURE_glib=OFF \
    -DFEATURE_zstd=OFF -DFEATURE_system_zlib=OFF -DFEATURE_system_pcre2=OFF \
    -DFEATURE_system_freetype=OFF -DFEATURE_system_harfbuzz=OFF -DFEATURE_system_png=OFF \
    -DFEATURE_system_jpeg=OFF -DFEATURE_system_doubleconversion=OFF \
    -DFEATURE_sql=OFF >&2
  cmake --build "$work/build-qtbase" -j "$JOBS" >&2
  cmake --install "$work/build-qtbase" >&2
  local qt_toolchain=$prefix/lib/cmake/Qt6/qt.toolchain.cmake m
  for m in qt6-websockets qt6-httpserver; do
    cmake -S "$(source_dir "$work" "$m")" -B "$work/build-$m" "${common[@]}" \
      -DCMAKE_TOOLCHAIN_FILE="$qt_toolchain" -DQT_BUILD_EXAMPLES=OFF -DQT_BUILD_TESTS=OFF >&2
    cmake --build "$work/build-$m" -j "$JOBS" >&2
    cmake --install "$work/build-$m" >&2
  done
  cmake -S "$(source_dir "$work" qcoro)" -B "$work/build-qcoro" "${common[@]}" \
    -DCMAKE_TOOLCHAIN_FILE="$qt_toolchain" -DUSE_QT_VERSION=6 -DBUILD_TESTING=OFF \
    -DQCORO_BUILD_EXAMPLES=OFF -DQCORO_WITH_QTDBUS=OFF -DQCORO_WITH_QML=OFF \
    -DQCORO_WITH_QTQUICK=OFF -DQCORO_WITH_QTWEBSOCKETS=OFF >&2
  cmake --build "$work/build-qcoro" -j "$JOBS" >&2
  cmake --install "$work/build-qcoro" >&2
  # nlohmann/json is headers only: Debian's, copied in (the host's /usr/include must not be
  # on a cross build's path).
  mkdir -p "$prefix/include" "$prefix/share/cmake"
  cp -r /usr/include/nlohmann "$prefix/include/"
  cp -r /usr/share/cmake/nlohmann_json "$prefix/share/cmake/"
  rm -rf "$work"
}

case "${1:-}" in
  path) prefix_dir ;;
  build)
    prefix=$(prefix_dir)
    if [ ! -f "$prefix/.complete" ]; then
      mkdir -p "$CACHE_ROOT"
      exec 9>"$CACHE_ROOT/.lock"
      flock 9
      if [ ! -f "$prefix/.complete" ]; then
        say "Building Qt and QCoro for Windows into $prefix (once; about 10 minutes on 6 cores)"
        started=$(date +%s)
        build_prefix "$prefix"
        touch "$prefix/.complete"
        say "Qt and QCoro for Windows built in $(($(date +%s) - started)) s"
      fi
    fi
    printf '%s\n' "$prefix"
    ;;
  *) say "usage: $0 path|build"; exit 2 ;;
esac
