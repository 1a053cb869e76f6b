#!/usr/bin/env bash
# Runs a Windows test program under Wine in a throw-away prefix whose display is set to
# the given DPI ("LogPixels"), and tells the program which DPI to expect through
# ALPHA_WINDOW_TEST_DPI, so a run at the wrong DPI fails instead of passing twice.
#   window_dpi.sh DPI PROGRAM [ARGUMENTS...]
set -euo pipefail

dpi=$1
shift
prefix=$(mktemp -d /tmp/alpha-wine-dpi.XXXXXX)
export WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
cleanup() { wineserver -k >/dev/null 2>&1 || true; rm -rf "$prefix"; }
trap cleanup EXIT
wineboot --init >/dev/null 2>&1 || true
wine reg add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD /d "$dpi" /f >/dev/null 2>&1
# The server writes the registry out when it ends; the program's server reads it again.
wineserver -w
ALPHA_WINDOW_TEST_DPI=$dpi wine "$@"
