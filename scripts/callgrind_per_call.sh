#!/usr/bin/env bash
# Instructions per call of a native program, counted by callgrind.
#
# Usage:
#   scripts/callgrind_per_call.sh [-n N] [-f FUNCTION] PROGRAM [ARGS...]
#   scripts/callgrind_per_call.sh [-n N] [-f FUNCTION] CASE
#
# PROGRAM must make a number of calls given on its command line: write {N} among ARGS where
# that number goes. Without -f the program runs twice, with N and with 2N calls, and the
# script prints (Ir(2N) - Ir(N)) / N, so start-up and one-time work cancel. With
# -f FUNCTION it runs once with N calls, counting only inside FUNCTION (callgrind
# --toggle-collect, a mangled-name pattern such as '*multibody_dynamics*'), and prints Ir / N.
#
# CASE names a known driver in the build directory (BUILD_DIR, default build-mb beside the
# scripts directory):
#   multibody   mb_callgrind {N}      one multibody_dynamics call
#   dynamics    dynamics_callgrind {N} 7   one "Dynamics" call with 7 outputs (host included)
#   dynamics_residual  dynamics_callgrind {N} 1   the same with the residual alone
#   dynamics_raised    dynamics_callgrind {N} 7 raised   7 outputs at the raised pose, one angle 0
#   dynamics_raised_residual  dynamics_callgrind {N} 1 raised   the same with the residual alone
#   worst_*            dynamics_callgrind {N} 4 worst_*   4 outputs on a model at the loader's
#                      limits, in the case of that name (the table dynamics_bench::worst_cases in
#                      bench/dynamics_state.hpp: worst_nonzero, worst_one_zero, ...); 2 calls by
#                      default, not 200
# Other drivers follow the same pattern: add a line to the case table below.
#
# Options: -n N calls (default 200, 2 for the worst-case cases).
# Environment: BUILD_DIR, VALGRIND (default valgrind).
# Example: scripts/callgrind_per_call.sh multibody
#          scripts/callgrind_per_call.sh -n 100 build/mb_callgrind {N}
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
build="${BUILD_DIR:-$here/../build-mb}"
valgrind="${VALGRIND:-valgrind}"
calls=""
function_pattern=""

while getopts "n:f:h" opt; do
    case "$opt" in
        n) calls="$OPTARG" ;;
        f) function_pattern="$OPTARG" ;;
        h) sed -n '2,32p' "$0"; exit 0 ;;
        *) sed -n '2,32p' "$0" >&2; exit 2 ;;
    esac
done
shift $((OPTIND - 1))
[ $# -ge 1 ] || { sed -n '2,32p' "$0" >&2; exit 2; }

case "$1" in
    multibody) set -- "$build/mb_callgrind" "{N}" ;;
    dynamics) set -- "$build/dynamics_callgrind" "{N}" 7 ;;
    dynamics_residual) set -- "$build/dynamics_callgrind" "{N}" 1 ;;
    dynamics_raised) set -- "$build/dynamics_callgrind" "{N}" 7 raised ;;
    dynamics_raised_residual) set -- "$build/dynamics_callgrind" "{N}" 1 raised ;;
    worst_*)
        calls="${calls:-2}"
        set -- "$build/dynamics_callgrind" "{N}" 4 "$1" ;;
esac
calls="${calls:-200}"

# Runs the program with {N} replaced by $1 and prints the instruction total.
count() {
    local n="$1"; shift
    local args=() a
    for a in "$@"; do args+=("${a//\{N\}/$n}"); done
    local out
    out="$(mktemp)"
    local extra=()
    if [ -n "$function_pattern" ]; then
        extra=(--collect-atstart=no "--toggle-collect=$function_pattern")
    fi
    "$valgrind" --tool=callgrind "${extra[@]}" --callgrind-out-file="$out" "${args[@]}" \
        > /dev/null 2>&1
    awk '/^(summary|totals):/ { print $2; exit }' "$out"
    rm -f "$out"
}

if [ -n "$function_pattern" ]; then
    total="$(count "$calls" "$@")"
    echo "$(( total / calls )) instructions per call ($total in $calls calls inside $function_pattern)"
else
    one="$(count "$calls" "$@")"
    two="$(count "$((2 * calls))" "$@")"
    echo "$(( (two - one) / calls )) instructions per call (Ir $one for $calls calls, $two for $((2 * calls)))"
fi
