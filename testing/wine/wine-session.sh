#!/usr/bin/env bash
# wine-session.sh start|stop <wine-dir> [x86_64|i686]
# start: one Xvfb and one warm wineserver for a whole test run, and a prefix inside the build tree
#        (made on first use) with Wine's crash dialog and debugger off. For i686 it first checks that
#        the kernel runs 32-bit programs: where it does not, it writes the reason to <wine-dir>/skip
#        (every i686 test then reports itself skipped) and exits with the skip status; where it does,
#        32-bit Wine must start a program, or the start fails.
# stop:  ends both.
set -euo pipefail
action="$1"
KV_WINE_DIR="$2"
KV_WINE_ARCH="${3:-x86_64}"
mkdir -p "$KV_WINE_DIR"
KV_WINE_DIR="$(cd "$KV_WINE_DIR" && pwd)"
here="$(cd "$(dirname "$0")" && pwd)"
. "$here/wine-env.sh"

xvfb_alive() {
  [ -f "$KV_WINE_DIR/xvfb.pid" ] && kill -0 "$(cat "$KV_WINE_DIR/xvfb.pid")" 2>/dev/null
}

start_xvfb() {
  if xvfb_alive && [ -n "${DISPLAY:-}" ] && [ -S "/tmp/.X11-unix/X${DISPLAY#:}" ]; then
    return 0
  fi
  local n
  for n in $(seq 90 190); do
    if [ ! -e "/tmp/.X${n}-lock" ] && [ ! -e "/tmp/.X11-unix/X${n}" ]; then
      # setsid and redirections: the daemon must not hold ctest's output pipes.
      setsid Xvfb ":$n" -screen 0 1280x1024x24 -nolisten tcp -ac >"$KV_WINE_DIR/xvfb.log" 2>&1 < /dev/null &
      echo $! > "$KV_WINE_DIR/xvfb.pid"
      local i
      for i in $(seq 1 100); do
        if [ -S "/tmp/.X11-unix/X${n}" ]; then
          echo ":$n" > "$KV_WINE_DIR/display"
          export DISPLAY=":$n"
          return 0
        fi
        if ! kill -0 "$(cat "$KV_WINE_DIR/xvfb.pid")" 2>/dev/null; then break; fi
        sleep 0.1
      done
      kill "$(cat "$KV_WINE_DIR/xvfb.pid")" 2>/dev/null || true
    fi
  done
  echo "wine-session: could not start Xvfb" >&2
  cat "$KV_WINE_DIR/xvfb.log" >&2 || true
  return 1
}

init_prefix() {
  if [ -f "$WINEPREFIX/.kv-ready" ]; then return 0; fi
  rm -rf "$WINEPREFIX"
  "$KV_WINE64" wineboot.exe --init >"$KV_WINE_DIR/wineboot.log" 2>&1 < /dev/null
  "$WINESERVER" -w
  "$KV_WINE64" reg.exe add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f \
    >>"$KV_WINE_DIR/wineboot.log" 2>&1 < /dev/null
  "$WINESERVER" -w
  # The prefix's Desktop, Documents... are symlinks to $HOME: make them folders inside the prefix so
  # that tests never write outside the build tree.
  local user_dir
  for user_dir in "$WINEPREFIX"/drive_c/users/*; do
    [ -d "$user_dir" ] || continue
    local entry
    for entry in "$user_dir"/*; do
      if [ -L "$entry" ]; then rm -f "$entry"; mkdir -p "$entry"; fi
    done
  done
  touch "$WINEPREFIX/.kv-ready"
}

# Where the kernel cannot start 32-bit programs, the i686 tests cannot run at all: say so, once.
check_i686() {
  rm -f "$KV_WINE_SKIP_FILE"
  local reason status=0
  reason="$("$here/probe-i386.sh" "$KV_WINE_DIR")" || status=$?
  case $status in
    0) ;;
    1)
      echo "$reason" > "$KV_WINE_SKIP_FILE"
      echo "SKIPPED: i686 Windows tests: $reason"
      exit "$KV_WINE_SKIP_STATUS"
      ;;
    *)
      echo "$reason" >&2
      exit 1
      ;;
  esac
  if [ ! -x "$KV_WINE32" ]; then
    echo "wine-session: this kernel runs 32-bit programs but 32-bit Wine ($KV_WINE32) is missing;" \
         "scripts/install-deps.sh installs it (Debian's wine32)" >&2
    exit 1
  fi
}

case "$action" in
  start)
    if [ "$KV_WINE_ARCH" = i686 ]; then check_i686; fi
    start_xvfb
    # A wineserver bound to an earlier display keeps a display-less desktop: start afresh.
    "$WINESERVER" -k 2>/dev/null || true
    init_prefix
    setsid "$WINESERVER" -p >"$KV_WINE_DIR/wineserver.log" 2>&1 < /dev/null &
    # Warm the server (and the desktop process) so the first test doesn't pay for it. This is also
    # the check that the build's own Wine starts a program: for i686, 32-bit Wine.
    if ! "$KV_WINE_LOADER" cmd.exe /c exit 0 >"$KV_WINE_DIR/warm-up.log" 2>&1 < /dev/null; then
      if [ "$KV_WINE_ARCH" = i686 ]; then
        echo "wine-session: 32-bit Wine ($KV_WINE_LOADER) could not start cmd.exe:" >&2
        cat "$KV_WINE_DIR/warm-up.log" >&2
        exit 1
      fi
    fi
    echo "wine session ready: DISPLAY=$DISPLAY WINEPREFIX=$WINEPREFIX"
    ;;
  stop)
    "$WINESERVER" -k 2>/dev/null || true
    if xvfb_alive; then kill "$(cat "$KV_WINE_DIR/xvfb.pid")" 2>/dev/null || true; fi
    rm -f "$KV_WINE_DIR/xvfb.pid" "$KV_WINE_DIR/display"
    echo "wine session stopped"
    ;;
  *)
    echo "usage: $0 start|stop <wine-dir>" >&2
    exit 2
    ;;
esac
