#!/usr/bin/env bash
# PNG screenshots of the launcher's window in every state of its status model, at 96 DPI
# (100%) and 144 DPI (150%), into build/shots/<state>-<dpi>.png. The window runs alone
# ("--window-state NAME" of the test variant NimbarocaAlphaTest.exe) under Wine, on a
# virtual X display; each DPI gets a throw-away Wine prefix with its "LogPixels" setting.
# A tool for looking at the window, not a CI step.
#   scripts/window-shots.sh [STATE...]      (default: every state)
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
build=${ALPHA_BUILD_DIR:-$top/build}
jobs=${ALPHA_JOBS:-$(nproc)}
out=$build/shots
exe=$build/win/tests/NimbarocaAlphaTest.exe
title="Nimbaroca Rirev"

all_states=(checking updating installing credentials invalid enrolling starting launching running
  failed failed-final closing)

# Inside the virtual display: one prefix per DPI, one process per state.
if [ "${1:-}" = "--on-display" ]; then
  shift
  states=("$@")
  mkdir -p "$out"
  for dpi in 96 144; do
    prefix=$(mktemp -d /tmp/alpha-shots.XXXXXX)
    export WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
    wineboot --init >/dev/null 2>&1 || true
    wine reg add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD /d "$dpi" /f >/dev/null 2>&1
    # Wine draws the caption and frame itself: there is no window manager on the display.
    wine reg add 'HKCU\Software\Wine\X11 Driver' /v Decorated /t REG_SZ /d N /f >/dev/null 2>&1
    wine reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /t REG_SZ /d N /f >/dev/null 2>&1
    wineserver -w
    for state in "${states[@]}"; do
      shot=$out/$state-$dpi.png
      rm -f "$shot"
      log=$prefix/$state.log
      wine "$exe" --window-state "$state" 2>"$log" &
      pid=$!
      # The window says when it is shown; a moment more lets every control paint. (Asking
      # the display for the window before that would disturb its creation.)
      for _ in $(seq 1 300); do
        if grep -q "window-state $state: shown" "$log"; then break; fi
        sleep 0.2
      done
      sleep 1
      import -window "$title" "$shot"
      kill "$pid" 2>/dev/null || true
      wait "$pid" 2>/dev/null || true
      echo "$shot"
    done
    wineserver -k >/dev/null 2>&1 || true
    rm -rf "$prefix"
  done
  exit 0
fi

states=("$@")
if [ ${#states[@]} -eq 0 ]; then states=("${all_states[@]}"); fi

# The test variant is built in the Windows tree, configured as scripts/test-all.sh does.
if [ ! -f "$build/win/build.ninja" ]; then
  cmake -S "$top" -B "$build/win" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_TOOLCHAIN_FILE="$top/cmake/mingw-w64.cmake" -DALPHA_HOST_BUILD_DIR="$build/host"
fi
ninja -C "$build/win" -j "$jobs" NimbarocaAlphaTest

xvfb-run -a -s "-screen 0 1600x1200x24" bash "$0" --on-display "${states[@]}"
echo "screenshots in $out"
