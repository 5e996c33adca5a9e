# Sourced by the Wine scripts: the environment every Windows test runs in.
# $KV_WINE_DIR is the build tree's Wine folder (prefix, display number, logs); $KV_WINE_ARCH is the
# build's architecture, x86_64 or i686 (x86_64 when unset).
export WINEPREFIX="$KV_WINE_DIR/prefix"
# Both builds use a 64-bit prefix: an i686 program then runs as it does on 64-bit Windows (WoW64).
export WINEARCH=win64
export WINEDEBUG=-all
# No Mono/Gecko prompts, no menu entries, and no debugger: a crashing test must fail, never hang or pass.
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d;winedbg.exe=d"
export WINESERVER=/usr/lib/wine/wineserver64
[ -x "$WINESERVER" ] || WINESERVER=/usr/lib/wine/wineserver
# wine64 boots the prefix and runs x86_64 programs; i686 programs run under 32-bit Wine (Debian's wine32).
KV_WINE64=/usr/lib/wine/wine64
KV_WINE32=/usr/lib/wine/wine
case "${KV_WINE_ARCH:-x86_64}" in
  i686) KV_WINE_LOADER=$KV_WINE32 ;;
  *) KV_WINE_LOADER=$KV_WINE64 ;;
esac
# Written by "wine-session.sh start" when this machine cannot run 32-bit programs: the reason, one line.
KV_WINE_SKIP_FILE="$KV_WINE_DIR/skip"
# Exit status of a test that could not run here; ctest reports it as skipped (SKIP_RETURN_CODE).
KV_WINE_SKIP_STATUS=77
if [ -f "$KV_WINE_DIR/display" ]; then
  DISPLAY="$(cat "$KV_WINE_DIR/display")"
  export DISPLAY
fi
