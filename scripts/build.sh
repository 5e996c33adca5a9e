#!/usr/bin/env bash
# Builds the 32-bit deliverables (i686 MinGW-w64, statically linked) into dist/.
# Installs what the build needs from Debian's packages when it is missing.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset win32 -DKV_TESTS=OFF
cmake --build --preset win32
cmake --build --preset win32 --target dist
ls -l dist/
