#!/usr/bin/env bash
# Builds both trees and runs every test: the host tree under AddressSanitizer and
# UndefinedBehaviorSanitizer, the Windows tree under Wine in a throw-away prefix.
# Exits non-zero when anything fails.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
build=${ALPHA_BUILD_DIR:-$top/build}
jobs=${ALPHA_JOBS:-$(nproc)}

phase() { printf '\n==== %s (%s)\n' "$1" "$(date -u +%H:%M:%S)"; }
started=$(date +%s)

phase "host build (sanitizers on)"
cmake -S "$top" -B "$build/host" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DALPHA_SANITIZE=ON
ninja -C "$build/host" -j "$jobs"

phase "MinGW build"
# The Windows tests reach the host tree's test origin program over loopback.
# The signed release executable of the phase below joins the import and planted-library
# tests.
cmake -S "$top" -B "$build/win" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_TOOLCHAIN_FILE="$top/cmake/mingw-w64.cmake" -DALPHA_HOST_BUILD_DIR="$build/host" \
  -DALPHA_RELEASE_EXECUTABLE="$build/release-check/NimbarocaAlpha.exe"
ninja -C "$build/win" -j "$jobs"

phase "release executable (built twice in two folders, signed, verified)"
release_started=$(date +%s)
ALPHA_BUILD_DIR="$build" ALPHA_JOBS="$jobs" bash "$top/scripts/release-check.sh"
release_secs=$(( $(date +%s) - release_started ))

phase "host tests"
host_started=$(date +%s)
ctest --test-dir "$build/host" --output-on-failure -j "$jobs"

host_secs=$(( $(date +%s) - host_started ))

phase "fuzz targets (short runs over the seed corpus)"
fuzz_started=$(date +%s)
ALPHA_BUILD_DIR="$build" ALPHA_JOBS="$jobs" bash "$top/scripts/fuzz.sh"
fuzz_secs=$(( $(date +%s) - fuzz_started ))

phase "Windows tests under Wine"
wine_started=$(date +%s)
WINEPREFIX=$(mktemp -d /tmp/alpha-wine.XXXXXX)
export WINEPREFIX WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
cleanup() { wineserver -k >/dev/null 2>&1 || true; rm -rf "$WINEPREFIX"; }
trap cleanup EXIT
wineboot --init >/dev/null 2>&1 || true
wineserver -w || true
# The window tests need a display; the rest do not mind one.
xvfb-run -a ctest --test-dir "$build/win" --output-on-failure -j "$jobs"
wine_secs=$(( $(date +%s) - wine_started ))

phase "done"
echo "release check: ${release_secs}s, host tests: ${host_secs}s, fuzz: ${fuzz_secs}s, Windows tests under Wine (with prefix creation): ${wine_secs}s, total: $(( $(date +%s) - started ))s"

