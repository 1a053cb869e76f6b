#!/usr/bin/env bash
# Builds the product executable NimbarocaAlpha.exe for a release: Release mode, from a
# clean folder of its own (build/release), reproducibly (the same commit and settings
# give the same bytes in any folder at any time), stripped with its debug information
# kept beside it, and signed with Authenticode when a certificate is given.
#
# Usage: scripts/build-release.sh [options]
#
# The build settings come from the environment, under the names of the CMake settings:
#   ALPHA_BUILD_NUMBER     build number, 2..2147483647 (required)
#   ALPHA_UPDATE_KEY_HEX   Ed25519 public key of the update origin (64 hex); empty: no updates
#   ALPHA_RELEASE_URL      https URL of the origin's /.release.json
#   ALPHA_UPDATE_ORIGINS   https origins the update engine may contact, separated by ","
#   ALPHA_CLIENT_SHA256    upper-case hex SHA-256 of Nimbaroca.exe
#   ALPHA_MODS_SHA256      upper-case hex SHA-256 of nbmods.dll, or empty
#   ALPHA_COMPANY          company named in the version resource
#
# Signing (options, or the environment variables named after them):
#   --pkcs12 FILE          certificate, chain and key in one PKCS#12 file  (ALPHA_SIGN_PKCS12)
#   --cert FILE --key FILE certificate (with its chain) and key in PEM       (ALPHA_SIGN_CERT, ALPHA_SIGN_KEY)
#   --pass-file FILE       password of the PKCS#12 file or of the key        (ALPHA_SIGN_PASS_FILE)
#   --ca-file FILE         roots to check the signature against; default: the
#                          system's store                                    (ALPHA_SIGN_CA_FILE)
#   --timestamp-url URL    RFC 3161 time-stamping service, so the signature
#                          outlives the certificate                          (ALPHA_SIGN_TIMESTAMP_URL)
#   --url URL              the publisher's web site shown with the signature (ALPHA_SIGN_URL)
# Other options:
#   --jobs N               parallel compile jobs (default: all processors)
#   --help                 this text
#
# Output, in build/release/dist of the checkout:
#   NimbarocaAlpha.exe           the release executable (signed when a certificate was given)
#   NimbarocaAlpha.unsigned.exe  the same before signing (only when signed)
#   NimbarocaAlpha.debug         its debug information, named by the executable's debug link
# Prints the SHA-256 and path of each. A compiler launcher set in the environment
# (CMAKE_CXX_COMPILER_LAUNCHER=ccache) is honoured, with ccache's rewriting of paths
# (base_dir) turned off: it would compile other command lines than the build gives.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
usage() { sed -n '2,/^set -euo/{/^set -euo/d;s/^# \{0,1\}//;p}' "$0"; }
die() { echo "build-release: $*" >&2; exit 1; }

pkcs12=${ALPHA_SIGN_PKCS12:-}
cert=${ALPHA_SIGN_CERT:-}
key=${ALPHA_SIGN_KEY:-}
pass_file=${ALPHA_SIGN_PASS_FILE:-}
ca_file=${ALPHA_SIGN_CA_FILE:-}
timestamp_url=${ALPHA_SIGN_TIMESTAMP_URL:-}
site_url=${ALPHA_SIGN_URL:-}
jobs=$(nproc)
while [ $# -gt 0 ]; do
  case $1 in
    --pkcs12) pkcs12=${2:?}; shift 2 ;;
    --cert) cert=${2:?}; shift 2 ;;
    --key) key=${2:?}; shift 2 ;;
    --pass-file) pass_file=${2:?}; shift 2 ;;
    --ca-file) ca_file=${2:?}; shift 2 ;;
    --timestamp-url) timestamp_url=${2:?}; shift 2 ;;
    --url) site_url=${2:?}; shift 2 ;;
    --jobs) jobs=${2:?}; shift 2 ;;
    --help|-h) usage; exit 0 ;;
    *) usage >&2; die "unknown option $1" ;;
  esac
done

[ -n "${ALPHA_BUILD_NUMBER:-}" ] || die "ALPHA_BUILD_NUMBER is not set"
[[ $ALPHA_BUILD_NUMBER =~ ^[0-9]{1,10}$ ]] && [ "$ALPHA_BUILD_NUMBER" -ge 2 ] &&
  [ "$ALPHA_BUILD_NUMBER" -le 2147483647 ] || die "ALPHA_BUILD_NUMBER must be 2..2147483647"
sign=no
if [ -n "$pkcs12" ]; then
  [ -z "$cert$key" ] || die "give either --pkcs12 or --cert and --key"
  [ -r "$pkcs12" ] || die "cannot read $pkcs12"
  sign=pkcs12
elif [ -n "$cert$key" ]; then
  [ -n "$cert" ] && [ -n "$key" ] || die "--cert and --key go together"
  [ -r "$cert" ] && [ -r "$key" ] || die "cannot read $cert or $key"
  sign=pem
fi
[ -z "$pass_file" ] || [ -r "$pass_file" ] || die "cannot read $pass_file"
[ -z "$ca_file" ] || [ -r "$ca_file" ] || die "cannot read $ca_file"
if [ "$sign" != no ]; then command -v osslsigncode >/dev/null || die "osslsigncode is not installed"; fi

# Nothing of the machine, the folder or the clock may reach the bytes: a fixed time for
# whatever reads SOURCE_DATE_EPOCH (the commit's, so a rebuild of the commit matches),
# one locale and time zone, and no umask in archive members (ar D).
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH=$(git -C "$top" log -1 --format=%ct 2>/dev/null || echo 1)
fi
export SOURCE_DATE_EPOCH LC_ALL=C TZ=UTC
if [ -n "$(git -C "$top" status --porcelain --untracked-files=no 2>/dev/null)" ]; then
  echo "build-release: warning: the checkout has changes that are not committed; no commit rebuilds these bytes" >&2
fi
export CCACHE_BASEDIR=

build=$top/build/release
dist=$build/dist
# Always from scratch: nothing of an earlier build (other settings, other sources) can
# end up in a release.
rm -rf "$build"
mkdir -p "$dist"

echo "build-release: configuring $build (build $ALPHA_BUILD_NUMBER)"
cmake -S "$top" -B "$build" -G Ninja -Wno-dev \
  -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$top/cmake/mingw-w64.cmake" \
  -DCMAKE_C_FLAGS=-g -DCMAKE_CXX_FLAGS=-g \
  -DALPHA_REPRODUCIBLE=ON \
  "-DALPHA_BUILD_NUMBER=$ALPHA_BUILD_NUMBER" \
  "-DALPHA_UPDATE_KEY_HEX=${ALPHA_UPDATE_KEY_HEX:-}" \
  "-DALPHA_RELEASE_URL=${ALPHA_RELEASE_URL:-}" \
  "-DALPHA_UPDATE_ORIGINS=${ALPHA_UPDATE_ORIGINS:-}" \
  "-DALPHA_CLIENT_SHA256=${ALPHA_CLIENT_SHA256:-}" \
  "-DALPHA_MODS_SHA256=${ALPHA_MODS_SHA256:-}" \
  "-DALPHA_COMPANY=${ALPHA_COMPANY:-}" >"$build/configure.log" ||
  { cat "$build/configure.log" >&2; die "cmake failed"; }
ninja -C "$build" -j "$jobs" NimbarocaAlpha

objcopy=x86_64-w64-mingw32-objcopy
exe=$dist/NimbarocaAlpha.exe
debug=$dist/NimbarocaAlpha.debug
unsigned=$dist/NimbarocaAlpha.unsigned.exe
# The debug link holds the debug file's name and CRC, so a debugger finds it beside the
# executable (or in a symbol store) and knows it belongs to these bytes.
$objcopy --only-keep-debug "$build/NimbarocaAlpha.exe" "$debug"
(cd "$dist" && $objcopy --strip-all --add-gnu-debuglink=NimbarocaAlpha.debug "$build/NimbarocaAlpha.exe" "$exe")

# The PE checksum (0 from the linker), and a length that is a multiple of 8: what
# Authenticode signing sets and pads, so that removing a signature gives these bytes
# back, and the signed file differs from them only by the signature.
finish_pe() {
  local f=$1 pe size sum
  size=$(stat -c %s "$f")
  if [ $((size % 8)) -ne 0 ]; then
    head -c $((8 - size % 8)) /dev/zero >>"$f"
    size=$(stat -c %s "$f")
  fi
  pe=$(od -An -v -tu4 -j 60 -N 4 "$f" | tr -d ' ')
  # The 16-bit words of the file summed with their carries folded in, the checksum
  # field itself (offset 88 of the PE header) counted as zero, plus the length.
  sum=$(od -An -v -tu2 "$f" | awk -v skip=$(((pe + 88) / 2)) -v size="$size" '
    { for (i = 1; i <= NF; i++) { if (n != skip && n != skip + 1) { s += $i; if (s >= 65536) s = s % 65536 + int(s / 65536) } n++ } }
    END { printf "%d\n", s % 65536 + size }')
  printf "$(printf '\\%03o\\%03o\\%03o\\%03o' $((sum & 255)) $((sum >> 8 & 255)) $((sum >> 16 & 255)) $((sum >> 24 & 255)))" |
    dd of="$f" bs=1 seek=$((pe + 88)) conv=notrunc status=none
}
finish_pe "$exe"

if [ "$sign" = no ]; then
  echo "build-release: no certificate given: NimbarocaAlpha.exe is NOT signed"
else
  mv "$exe" "$unsigned"
  args=(sign -h sha256 -n "Nimbaroca Alpha")
  if [ "$sign" = pkcs12 ]; then args+=(-pkcs12 "$pkcs12"); else args+=(-certs "$cert" -key "$key"); fi
  [ -z "$pass_file" ] || args+=(-readpass "$pass_file")
  [ -z "$site_url" ] || args+=(-i "$site_url")
  [ -z "$timestamp_url" ] || args+=(-ts "$timestamp_url")
  osslsigncode "${args[@]}" -in "$unsigned" -out "$exe" >"$build/sign.log" 2>&1 ||
    { cat "$build/sign.log" >&2; rm -f "$exe"; die "signing failed"; }
  verify=(verify -in "$exe")
  [ -z "$ca_file" ] || verify+=(-CAfile "$ca_file")
  if ! osslsigncode "${verify[@]}" >"$build/verify.log" 2>&1; then
    cat "$build/verify.log" >&2
    rm -f "$exe"
    die "the signature does not verify$([ -n "$ca_file" ] || echo ' against the system roots (--ca-file names others)')"
  fi
  echo "build-release: signed and verified ($(grep -m1 -i 'subject:' "$build/verify.log" | sed 's/^[[:space:]]*//'))"
fi

echo "build-release: SHA-256 and path"
(cd "$dist" && for f in NimbarocaAlpha.exe NimbarocaAlpha.unsigned.exe NimbarocaAlpha.debug; do
  if [ -f "$f" ]; then printf '%s  %s\n' "$(sha256sum <"$f" | cut -d' ' -f1)" "$dist/$f"; fi
done)
