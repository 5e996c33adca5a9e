# Sourced by the Wine scripts: the environment every Windows test runs in.
# $KV_WINE_DIR is the build tree's Wine folder (prefix, display number, logs).
export WINEPREFIX="$KV_WINE_DIR/prefix"
export WINEARCH=win64
export WINEDEBUG=-all
# No Mono/Gecko prompts, no menu entries, and no debugger: a crashing test must fail, never hang or pass.
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d;winedbg.exe=d"
export WINESERVER=/usr/lib/wine/wineserver64
[ -x "$WINESERVER" ] || WINESERVER=/usr/lib/wine/wineserver
KV_WINE64=/usr/lib/wine/wine64
if [ -f "$KV_WINE_DIR/display" ]; then
  DISPLAY="$(cat "$KV_WINE_DIR/display")"
  export DISPLAY
fi
