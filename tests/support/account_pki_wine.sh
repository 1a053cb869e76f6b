#!/usr/bin/env bash
# Runs the "pki" trust tests of a Windows test program under Wine against the test account
# service: Wine trusts the certificate authorities of the host's store as they were when
# its prefix was made, so the service's CA goes into the host's store, a throw-away prefix
# is made, the program runs in it with ALPHA_ACCOUNT_PKI_TRUSTED set, and the CA leaves
# the host's store again on every way out.
#   account_pki_wine.sh SERVICE_DIR PROGRAM [ARGUMENTS...]
set -euo pipefail

service_dir=$1
shift
anchors=/usr/local/share/ca-certificates
if [[ ! -w $anchors ]] || ! command -v update-ca-certificates >/dev/null; then
  echo "the host's certificate store cannot be changed here; nothing run"
  exit 0
fi
ca=$anchors/alpha-account-test-$$.crt
prefix=$(mktemp -d /tmp/alpha-wine-pki.XXXXXX)
export WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
cleanup() {
  wineserver -k >/dev/null 2>&1 || true
  rm -rf "$prefix"
  rm -f "$ca"
  # The store keeps the links to a local certificate that went: remove them by name.
  local links=/etc/ssl/certs name
  name=$(basename "$ca" .crt).pem
  find "$links" -maxdepth 1 -lname "$name" -delete 2>/dev/null || true
  rm -f "$links/$name"
  update-ca-certificates >/dev/null 2>&1 || true
}
trap cleanup EXIT
cp "$service_dir/ca.pem" "$ca"
update-ca-certificates >/dev/null 2>&1
wineboot --init >/dev/null 2>&1 || true
wineserver -w
ALPHA_TEST_ACCOUNT_DIR=$service_dir ALPHA_ACCOUNT_PKI_TRUSTED=1 wine "$@"
