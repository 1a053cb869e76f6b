#!/usr/bin/env bash
# Builds the Windows tree and says where the launcher executable is.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
build=${ALPHA_BUILD_DIR:-$top/build}

cmake -S "$top" -B "$build/win" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_TOOLCHAIN_FILE="$top/cmake/mingw-w64.cmake"
ninja -C "$build/win"

exe="$build/win/NimbarocaAlpha.exe"
if [ -f "$exe" ]; then
  echo "The launcher: $exe"
  file "$exe"
else
  echo "The Windows tree is built in $build/win; the launcher executable is not part of it yet."
  ls "$build"/win/tests/*.exe
fi
