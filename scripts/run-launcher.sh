#!/usr/bin/env bash
# Builds the Windows tree and runs the launcher's main job on a local default: a build
# without an update key started with no arguments in a prepared game folder (fixture
# mode, server 127.0.0.1). The game client there is the test stand-in, which exits with
# 0 at once; the launcher checks the game, prepares its configuration, starts the client
# elevated, follows it for the 10-second quiet window and ends. Runs under Wine.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
build=${ALPHA_BUILD_DIR:-$top/build}

cmake -S "$top" -B "$build/win" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_TOOLCHAIN_FILE="$top/cmake/mingw-w64.cmake"
ninja -C "$build/win"

echo "The launcher (product build): $build/win/NimbarocaAlpha.exe"
file "$build/win/NimbarocaAlpha.exe"

# The product build expects the real game's digests; the demonstration uses the
# variant built for the stand-in client (same code, the stub's digest as clientSHA256).
demo="$build/demo"
rm -rf "$demo"
mkdir -p "$demo/game/zormel" "$demo/sys/SysWOW64" \
  "$demo/sys/WinSxS/x86_microsoft.vc80.crt_1fc8b3b9a1e18e3b_8.0.50727.6195_none_d09154e044272b9a"
cp "$build/win/tests/NimbarocaAlphaTest.exe" "$demo/game/NimbarocaAlpha.exe"
cp "$build/win/tests/stub_game.exe" "$demo/game/Nimbaroca.exe"
: > "$demo/game/stub.txt"
printf '[alpha]\nmode=fixture\nserver_ip=127.0.0.1\n' > "$demo/game/alpha.ini"
printf 'u' > "$demo/game/zormel/update.u"
printf '[url]\r\nURL1=http://10.0.0.1/a/\r\nURL2=http://10.0.0.1/b/\r\n' > "$demo/game/zormel/config.ini"
printf 'q' > "$demo/game/qmt.dll"
printf 'd' > "$demo/game/d3dx9_31.dll"
for f in msvcr80.dll msvcp80.dll; do printf 'x' > "$demo/sys/WinSxS/x86_microsoft.vc80.crt_1fc8b3b9a1e18e3b_8.0.50727.6195_none_d09154e044272b9a/$f"; done
for n in $(seq 24 43); do printf 'x' > "$demo/sys/SysWOW64/d3dx9_$n.dll"; done

export WINEPREFIX=${WINEPREFIX:-$demo/wineprefix} WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
wineboot --init >/dev/null 2>&1 || true
# Wine gives every process its own SystemRoot; the stand-in variant reads this instead.
export ALPHA_TEST_SYSTEMROOT=$(winepath -w "$demo/sys")
export ALPHA_TEST_MESSAGE_FILE=$(winepath -w "$demo/messages.txt")

echo "Running the launcher in $demo/game (about 10 s)..."
set +e
(cd "$demo/game" && wine NimbarocaAlpha.exe)
status=$?
set -e
wineserver -w || true

log=$(find "$WINEPREFIX/drive_c/users" -path '*NimbarocaAlpha/launcher.log' 2>/dev/null | head -n 1)
echo "exit status: $status"
[ -n "$log" ] && { echo "launcher.log ($log):"; cat "$log"; }
[ -f "$demo/messages.txt" ] && { echo "message box:"; cat "$demo/messages.txt"; echo; }
echo "client command line recorded by the stand-in:"
cat "$demo/game/stub-log.txt" 2>/dev/null || echo "(the client was not started)"
echo "zormel/config.ini now:"
cat "$demo/game/zormel/config.ini"
