#!/usr/bin/env bash
# Unpacks Debian's libsdl2 source package into a cache folder, once.
#   fetch-sdl2-source.sh <cache-dir>
# Afterwards <cache-dir>/src is the unpacked source tree (its CMakeLists.txt and include/).
# Needs dpkg-dev and a deb-src entry for the installed suites (scripts/install-deps.sh sets both up).
# Safe to run again: a complete tree is left alone; a half-finished one is fetched anew.
set -euo pipefail

cache=${1:?usage: fetch-sdl2-source.sh <cache-dir>}
mkdir -p "$cache"
cache=$(cd "$cache" && pwd)
stamp=$cache/.complete

if [ -f "$stamp" ] && [ -f "$cache/src/include/SDL.h" ]; then
  exit 0
fi

if ! command -v dpkg-source >/dev/null 2>&1; then
  echo "fetch-sdl2-source: dpkg-source is missing (install dpkg-dev)" >&2
  exit 1
fi

work=$cache/work.$$
rm -rf "$work" "$cache/src"
mkdir -p "$work"
trap 'rm -rf "$work"' EXIT

cd "$work"
if ! apt-get source --only-source -qq libsdl2 >apt-source.log 2>&1; then
  # A fresh machine may not have read the deb-src lists yet.
  if ! apt-get update -qq >>apt-source.log 2>&1 ||
     ! apt-get source --only-source -qq libsdl2 >>apt-source.log 2>&1; then
    cat apt-source.log >&2
    echo "fetch-sdl2-source: 'apt-get source libsdl2' failed; is a deb-src line for this suite configured?" >&2
    exit 1
  fi
fi

tree=$(find . -mindepth 1 -maxdepth 1 -type d -name 'libsdl2-*' | head -n1)
if [ -z "$tree" ] || [ ! -f "$tree/include/SDL.h" ]; then
  echo "fetch-sdl2-source: no unpacked libsdl2 tree found" >&2
  exit 1
fi
mv "$tree" "$cache/src"
basename "$tree" >"$stamp"
