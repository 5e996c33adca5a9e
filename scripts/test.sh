#!/usr/bin/env bash
# Builds everything and runs every test:
#   linux  - the platform-free code natively under ASan+UBSan, and a bounded libFuzzer run;
#   win64  - every Windows test, x86_64 build, under wine64 (one Xvfb and one warm wineserver per run);
#   win32  - the i686 build that ships: the checks of its headers and exports, and every Windows test
#            under 32-bit Wine where the kernel runs 32-bit programs (elsewhere ctest reports them
#            skipped, and this script says why); then dist/ gets the very files those tests ran on.
# Installs what it needs from Debian's packages when it is missing.
set -uo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh || exit 1

jobs="$(nproc)"
failed=()

run_preset() {
  local preset="$1"
  echo "=== $preset: configure and build"
  if ! cmake --preset "$preset" -DKV_TESTS=ON >"build/configure-$preset.log" 2>&1; then
    cat "build/configure-$preset.log"; failed+=("$preset (configure)"); return
  fi
  if ! cmake --build --preset "$preset" -j "$jobs"; then
    failed+=("$preset (build)"); return
  fi
  echo "=== $preset: tests"
  if ! ctest --preset "$preset" -j "$jobs" --timeout 600; then
    failed+=("$preset (tests)")
  fi
  if [ -f "build/$preset/wine/skip" ]; then
    echo "=== $preset: Windows tests SKIPPED: $(cat "build/$preset/wine/skip")"
  fi
}

mkdir -p build
for preset in linux win64 win32; do
  run_preset "$preset"
done
if ! cmake --build --preset win32 --target dist; then
  failed+=("win32 (dist)")
fi

if [ ${#failed[@]} -gt 0 ]; then
  echo "FAILED: ${failed[*]}"
  exit 1
fi
echo "all tests passed"
