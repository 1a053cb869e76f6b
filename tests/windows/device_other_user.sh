#!/bin/bash
# A device credential sealed by the user running the tests opens for that user and not
# for another one. Wine's DPAPI binds sealed data to the user name a Wine process starts
# with, and a process started by a Windows program keeps its parent's, so each helper
# of device_windows_test is started from here, the last one under another user name.
# Usage: device_other_user.sh DEVICE_WINDOWS_TEST_EXE
set -eu
program=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
windows() { echo "Z:${1//\//\\}"; }

ALPHA_DEVICE_SEAL_FILE=$(windows "$dir/credential") \
  wine "$program" --gtest_filter=DeviceOtherUser.SealsTheNamedFile
test -s "$dir/credential" || { echo "no credential was sealed"; exit 1; }

open_as() {
  local user=$1 result=$dir/result-$1
  USER=$user LOGNAME=$user ALPHA_DEVICE_OPEN_FILE=$(windows "$dir/credential") \
    ALPHA_DEVICE_RESULT_FILE=$(windows "$result") \
    wine "$program" --gtest_filter=DeviceOtherUser.OpensTheNamedFile >/dev/null
  cat "$result"
}

same=$(open_as "$(id -un)")
other=$(open_as otroperfil)
echo "as $(id -un): $same; as otroperfil: $other"
[ "$same" = "opened" ] || { echo "the sealing user could not open the credential"; exit 1; }
[ "$other" = "profile error" ] || { echo "another user was not refused with the profile error"; exit 1; }
