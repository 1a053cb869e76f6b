#!/usr/bin/env bash
# Checks the release build end to end, as CI runs it:
#   1. scripts/build-release.sh in two clones of the checkout's commit, in two folders of
#      different names and depths, must give the same bytes (executable and debug file);
#      on a difference it names the first differing offset and its PE section;
#   2. a certificate authority and a code-signing certificate made for this run sign one
#      build as PKCS#12 and the other as PEM certificate and key; `osslsigncode verify`
#      must accept both against that authority, and removing the signature must give the
#      unsigned bytes back.
# The signed executable is left in $ALPHA_BUILD_DIR/release-check (default build/) for the
# Windows tests (ALPHA_RELEASE_EXECUTABLE of the MinGW tree).
#
# Usage: scripts/release-check.sh      (ALPHA_JOBS sets the parallel compile jobs)
# It builds the committed state (HEAD), not changes that are not committed.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
out=${ALPHA_BUILD_DIR:-$top/build}/release-check
jobs=${ALPHA_JOBS:-$(nproc)}
work=$(mktemp -d /tmp/alpha-release-check.XXXXXX)
trap 'rm -rf "$work"' EXIT

# The first differing byte of two files, and the part of the PE file (section, headers,
# or what follows the sections) it lies in, by the sections of the first file.
describe_difference() {
  local a=$1 b=$2 line offset
  line=$(cmp "$a" "$b" 2>&1 || true)
  case $line in
    *"differ: byte "*) offset=$(sed -E 's/.*differ: byte ([0-9]+).*/\1/' <<<"$line"); offset=$((offset - 1)) ;;
    *"EOF on "*) offset=$(sed -E 's/.*after byte ([0-9]+).*/\1/' <<<"$line") ;;
    *) echo "$line"; return ;;
  esac
  local where
  where=$(x86_64-w64-mingw32-objdump -h "$a" | awk -v off="$offset" '
    function hex(s,   i, n) {
      n = 0; s = tolower(s)
      for (i = 1; i <= length(s); i++) n = n * 16 + index("0123456789abcdef", substr(s, i, 1)) - 1
      return n
    }
    # Sections without bytes in the file (.bss) have the offset 0.
    $1 ~ /^[0-9]+$/ && NF >= 7 && hex($6) > 0 {
      size = hex($3); start = hex($6)
      if (first == "" || start < first) first = start
      if (off >= start && off < start + size) { print "section " $2; found = 1; exit }
    }
    END {
      if (found) exit
      if (first != "" && off < first) print "the PE headers"
      else print "what follows the sections (symbols, debug link, signature)"
    }')
  printf 'first difference at offset %d (0x%x), in %s\n' "$offset" "$offset" "$where"
}

same_bytes() {
  if cmp -s "$1" "$2"; then return 0; fi
  echo "release-check: $1 and $2 differ: $(describe_difference "$1" "$2")" >&2
  return 1
}

# The build settings of a product build (values of the right form; no origin is reached).
export ALPHA_BUILD_NUMBER=4711
export ALPHA_UPDATE_KEY_HEX=3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c
export ALPHA_RELEASE_URL=https://updates.example/.release.json
export ALPHA_UPDATE_ORIGINS=https://updates.example
export ALPHA_CLIENT_SHA256=0A5E4A1A8F1C3B6D2E7F9081726354AB0C1D2E3F405162738495A6B7C8D9EAFB
export ALPHA_MODS_SHA256=
export ALPHA_COMPANY="Nimbaroca Release Check"
# Both builds take the commit's time, whatever each clone's files say.
SOURCE_DATE_EPOCH=$(git -C "$top" log -1 --format=%ct)
export SOURCE_DATE_EPOCH

echo "release-check: a certificate authority and a code-signing certificate for this run"
pki=$work/pki
mkdir -p "$pki"
openssl req -x509 -newkey rsa:3072 -nodes -days 2 -subj "/CN=Alpha Release Check CA" \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign \
  -keyout "$pki/ca.key" -out "$pki/ca.pem" 2>/dev/null
openssl req -newkey rsa:3072 -nodes -subj "/CN=Nimbaroca Release Check/O=Nimbaroca Release Check" \
  -keyout "$pki/sign.key" -out "$pki/sign.csr" 2>/dev/null
printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n' >"$pki/ext"
openssl x509 -req -days 2 -in "$pki/sign.csr" -CA "$pki/ca.pem" -CAkey "$pki/ca.key" -CAcreateserial \
  -extfile "$pki/ext" -out "$pki/sign.pem" 2>/dev/null
openssl rand -hex 16 | tr -d '\n' >"$pki/pass"
openssl pkcs12 -export -in "$pki/sign.pem" -inkey "$pki/sign.key" -certfile "$pki/ca.pem" \
  -passout "file:$pki/pass" -out "$pki/sign.p12"
openssl rsa -in "$pki/sign.key" -aes256 -passout "file:$pki/pass" -out "$pki/sign-encrypted.key" 2>/dev/null

# Two folders whose paths differ in every component and in length.
a=$work/a/nimbaroca
b=$work/second-build-folder/deeper/alpha
mkdir -p "$(dirname "$a")" "$(dirname "$b")"
git clone --quiet --no-hardlinks "$top" "$a"
git clone --quiet --no-hardlinks "$top" "$b"

started=$(date +%s)
echo "release-check: build 1 of 2 in $a (signed from PKCS#12)"
bash "$a/scripts/build-release.sh" --jobs "$jobs" --pkcs12 "$pki/sign.p12" --pass-file "$pki/pass" \
  --ca-file "$pki/ca.pem"
first=$(( $(date +%s) - started ))
echo "release-check: build 2 of 2 in $b (signed from PEM certificate and encrypted key)"
bash "$b/scripts/build-release.sh" --jobs "$jobs" --cert "$pki/sign.pem" --key "$pki/sign-encrypted.key" \
  --pass-file "$pki/pass" --ca-file "$pki/ca.pem"

da=$a/build/release/dist
db=$b/build/release/dist
failed=0
same_bytes "$da/NimbarocaAlpha.unsigned.exe" "$db/NimbarocaAlpha.unsigned.exe" || failed=1
same_bytes "$da/NimbarocaAlpha.debug" "$db/NimbarocaAlpha.debug" || failed=1

for d in "$da" "$db"; do
  osslsigncode verify -CAfile "$pki/ca.pem" -in "$d/NimbarocaAlpha.exe" >"$work/verify.log" 2>&1 ||
    { cat "$work/verify.log" >&2; echo "release-check: $d/NimbarocaAlpha.exe: the signature does not verify" >&2; failed=1; }
  osslsigncode remove-signature -in "$d/NimbarocaAlpha.exe" -out "$d/removed.exe" >/dev/null
  same_bytes "$d/removed.exe" "$d/NimbarocaAlpha.unsigned.exe" || failed=1
done
# A signature over other bytes must not verify: the check above would pass on anything.
cp "$da/NimbarocaAlpha.exe" "$work/tampered.exe"
printf 'X' | dd of="$work/tampered.exe" bs=1 seek=4096 conv=notrunc status=none
if osslsigncode verify -CAfile "$pki/ca.pem" -in "$work/tampered.exe" >/dev/null 2>&1; then
  echo "release-check: a signed executable changed after signing still verifies" >&2
  failed=1
fi
[ "$failed" = 0 ] || exit 1

mkdir -p "$out"
cp "$da/NimbarocaAlpha.exe" "$da/NimbarocaAlpha.unsigned.exe" "$da/NimbarocaAlpha.debug" "$out/"
echo "release-check: identical from two folders, signed and verified (one build: ${first}s)"
for f in NimbarocaAlpha.unsigned.exe NimbarocaAlpha.exe NimbarocaAlpha.debug; do
  printf '%10d bytes  %s  %s\n' "$(stat -c %s "$out/$f")" "$(sha256sum <"$out/$f" | cut -d' ' -f1)" "$f"
done
