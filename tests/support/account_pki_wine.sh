#!/usr/bin/env bash
# Runs the "pki" trust tests of a Windows test program under Wine against the test account
# service, with the service's CA trusted by that Wine run alone.
#   account_pki_wine.sh SERVICE_DIR PROGRAM [ARGUMENTS...]
#
# Wine's crypt32 reads the host's roots from the system bundle (the first of its known
# places that holds any: /etc/ssl/certs/ca-certificates.crt on Debian) when a process of a
# wineserver session first opens the Root store, and keeps them for that session. So the
# program runs in namespaces of its own: a mount namespace in which a temporary bundle (the
# system's plus the service's CA) is bound over the system bundle, and a PID namespace whose
# first process is this script, with a throw-away prefix whose wineserver starts and ends
# in there. The machine's store is never written: the binding is seen by the processes of
# the namespace only, and the kernel ends them and the namespace with this script however
# it ends (a kill, a time-out), so nothing is left to undo but a folder in /tmp.
#
# Exits 77, which the test reports as skipped, where no such namespace can be made.
set -euo pipefail

readonly skipped=77
readonly system_bundle=/etc/ssl/certs/ca-certificates.crt

if [[ ${1-} == --in-namespace ]]; then
  # The first process of the namespaces, in the work folder the script made outside.
  work=$2 service_dir=$3
  shift 3
  trap 'wineserver -k >/dev/null 2>&1 || true' EXIT
  mount --bind "$work/bundle.crt" "$system_bundle"
  export WINEPREFIX=$work/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  wineboot --init >/dev/null 2>&1 || true
  wineserver -w
  ALPHA_TEST_ACCOUNT_DIR=$service_dir ALPHA_ACCOUNT_PKI_TRUSTED=1 wine "$@"
  exit
fi

service_dir=$1
shift
skip() {
  echo "skipped: $*"
  exit "$skipped"
}
[[ -f $system_bundle ]] || skip "no system bundle at $system_bundle to bind a private one over"
command -v unshare >/dev/null && command -v setpriv >/dev/null || skip "unshare or setpriv is not installed"
# Root makes the namespaces itself; another user needs a user namespace to own them in.
namespaces=(--mount --propagation private --pid --fork --mount-proc --kill-child)
if [[ $(id -u) -ne 0 ]]; then namespaces=(--user --map-root-user "${namespaces[@]}"); fi
unshare "${namespaces[@]}" true 2>/dev/null || skip "no private mount namespace can be made here (unshare ${namespaces[*]})"

# However the script ends, the namespaces end first (unshare ignores TERM and INT while it
# waits, and its end kills their first process, which takes the others with it), then the
# work folder goes. A KILL of the script leaves the folder: unshare then gets one too.
work='' pid=''
finish() {
  local status=$? first
  if [[ -n $pid ]]; then
    first=$(pgrep -P "$pid" || true)
    kill -KILL "$pid" 2>/dev/null || true
    # The first process is gone (or a zombie) once every other in its namespace is.
    while [[ -n $first && -r /proc/$first/stat && $(cut -d' ' -f3 "/proc/$first/stat") != Z ]]; do sleep 0.1; done
  fi
  [[ -z $work ]] || rm -rf "$work"
  exit "$status"
}
trap finish EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

work=$(mktemp -d /tmp/alpha-wine-pki.XXXXXX)
cat "$system_bundle" "$service_dir/ca.pem" >"$work/bundle.crt"
mkdir "$work/prefix"
setpriv --pdeathsig KILL unshare "${namespaces[@]}" bash "$0" --in-namespace "$work" "$service_dir" "$@" &
pid=$!
status=0
wait "$pid" || status=$?
pid=''
exit "$status"
