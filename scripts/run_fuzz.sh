#!/usr/bin/env bash
# Builds the libFuzzer target (fuzz/) and runs it for a bounded time, starting from the committed
# seed corpus fuzz/corpus/ and keeping what it learns in fuzz/corpus-run/ (not committed).
# Three quarters of the time go to the 64-bit module, the rest to the 32-bit variant's code.
# A finding stops the run with a nonzero status and leaves the input in fuzz/corpus-run/artifacts/;
# replay it with QIV3_FUZZ_TRACE=1 build-fuzz/fuzz_mex <file> to see every call it makes.
# The seeds are written by the target itself from the model files:
#   rm fuzz/corpus/*; QIV3_FUZZ_WRITE_SEEDS=fuzz/corpus build-fuzz/fuzz_mex
# Usage: scripts/run_fuzz.sh [seconds, default 60] [build-dir, default build-fuzz]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
build=${2:-$root/build-fuzz}
"$root/scripts/install_deps.sh"
CC=clang CXX=clang++ cmake -S "$root/fuzz" -B "$build" >/dev/null
cmake --build "$build" -j"$(nproc)"

run_dir="$root/fuzz/corpus-run"
mkdir -p "$run_dir/64" "$run_dir/32" "$run_dir/artifacts"
seconds64=$(( seconds * 3 / 4 ))
seconds32=$(( seconds - seconds64 ))
# -timeout: one program (at most 48 commands) takes well under a second; a call that runs for
# many seconds is a hang in the user's session, and is reported as such.
common=(-timeout=10 -max_len=8192 -print_final_stats=1 -artifact_prefix="$run_dir/artifacts/")
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}
cd "$root"
echo "fuzz_mex (64-bit) for ${seconds64} s"
"$build/fuzz_mex" -max_total_time="$seconds64" "${common[@]}" "$run_dir/64" "$root/fuzz/corpus"
echo "fuzz_mex32 (32-bit variant) for ${seconds32} s"
"$build/fuzz_mex32" -max_total_time="$seconds32" "${common[@]}" "$run_dir/32" "$root/fuzz/corpus"
