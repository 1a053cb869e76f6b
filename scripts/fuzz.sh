#!/usr/bin/env bash
# Builds the fuzz tree (clang-16, libFuzzer with AddressSanitizer and UBSan, host only)
# and runs every target over its seed corpus tests/fuzz/corpus/<target>/ for a fixed
# number of runs. Exits non-zero on a finding; the input that caused it is kept in
# $ALPHA_FUZZ_OUT (default: a folder under /tmp, printed at the end).
#
#   ALPHA_FUZZ_RUNS   runs per target (default 20000)
#   ALPHA_FUZZ_ONLY   run only these targets (names without _fuzz, space-separated)
# What a run discovers stays out of the tree: the targets write new inputs into a scratch
# folder, never into the seed corpus.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
build=${ALPHA_BUILD_DIR:-$top/build}/fuzz
jobs=${ALPHA_JOBS:-$(nproc)}
runs=${ALPHA_FUZZ_RUNS:-20000}
out=${ALPHA_FUZZ_OUT:-$(mktemp -d /tmp/alpha-fuzz.XXXXXX)}

cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DALPHA_FUZZ=ON \
  -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 >/dev/null
ninja -C "$build" -j "$jobs"

targets=${ALPHA_FUZZ_ONLY:-$(cd "$top/tests/fuzz" && ls *_fuzz.cpp | sed 's/_fuzz\.cpp$//')}
failed=()
for t in $targets; do
  mkdir -p "$out/$t/corpus" "$out/$t/findings"
  started=$(date +%s)
  if "$build/tests/fuzz/${t}_fuzz" -runs="$runs" -artifact_prefix="$out/$t/findings/" -print_final_stats=1 \
      "$out/$t/corpus" "$top/tests/fuzz/corpus/$t" >"$out/$t/log" 2>&1; then
    stats=$(grep -E '^stat::number_of_executed_units' "$out/$t/log" | awk '{print $2}')
    printf '%-14s ok: %s runs in %ss\n' "$t" "${stats:-?}" "$(( $(date +%s) - started ))"
  else
    printf '%-14s FINDING (log: %s)\n' "$t" "$out/$t/log"
    grep -E 'ERROR|property failed|SUMMARY|Test unit written' "$out/$t/log" | head -5 || true
    failed+=("$t")
  fi
done
if (( ${#failed[@]} )); then
  echo "fuzz findings in: ${failed[*]} (inputs in $out/<target>/findings/)"
  exit 1
fi
[[ -n ${ALPHA_FUZZ_OUT:-} ]] || rm -rf "$out"
