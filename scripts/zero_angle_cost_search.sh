#!/usr/bin/env bash
# The search for the costliest angles of exactly 0 (bench/zero_angle_search.cpp): random models
# at and near the loader's limits, each called at a pose with angles of exactly 0 and at the same
# pose with them non-zero, counted by callgrind. Prints the worst ratios of instructions (zero /
# non-zero), of the whole call and of the path polynomials alone, with their models.
#
# Usage: scripts/zero_angle_cost_search.sh [-m MUSCLES] [-j JOBS] FIRST_SEED LAST_SEED [MODELS_PER_SEED]
#   Each seed is one valgrind run of MODELS_PER_SEED (default 20) models; JOBS runs at once
#   (default the number of cores). A model is named SEED:INDEX; `zero_angle_search SEED COUNT`
#   rebuilds the same models.
# Environment: BUILD_DIR (default build beside the scripts directory), VALGRIND (default valgrind),
# KEEP (a file to keep every model's line in).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "${BUILD_DIR:-$here/../build}" && pwd)"
valgrind="${VALGRIND:-valgrind}"
muscles=24
jobs=$(nproc)
while getopts "m:j:h" opt; do
    case "$opt" in
        m) muscles="$OPTARG" ;;
        j) jobs="$OPTARG" ;;
        *) sed -n '2,11p' "$0"; exit 2 ;;
    esac
done
shift $((OPTIND - 1))
[ $# -ge 2 ] || { sed -n '2,11p' "$0" >&2; exit 2; }
first=$1; last=$2; per_seed=${3:-20}
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

run_seed() {
    local seed=$1 dir="$work/$1"
    mkdir -p "$dir"
    (cd "$dir" && "$valgrind" --tool=callgrind --instr-atstart=no --callgrind-out-file="$dir/dump" \
        "$build/zero_angle_search" "$seed" "$per_seed" "$muscles" > "$dir/models" 2> "$dir/log")
    # Each dump holds the instructions of one count, labelled "SEED:INDEX zero|nonzero call|path".
    for f in "$dir"/dump.*; do
        [ -e "$f" ] || continue
        awk '/^desc: Trigger: Client Request: / { label = $5 " " $6 " " $7 } /^(summary|totals):/ { total = $2 }
             END { if (label != "") print label, total }' "$f"
    done > "$dir/counts"
}
export -f run_seed
export work valgrind build per_seed muscles
seq "$first" "$last" | xargs -P "$jobs" -I{} bash -c 'run_seed {}'

cat "$work"/*/models > "$work/all_models"
cat "$work"/*/counts > "$work/all_counts"
# One line per model: call ratio, path ratio, name, the four counts, finite or not, the model.
awk 'NR == FNR { count[$1 " " $2 " " $3] = $4; next }
     { name = $1; finite = $2; $1 = ""; $2 = "";
       zc = count[name " zero call"]; nc = count[name " nonzero call"];
       zp = count[name " zero path"]; np = count[name " nonzero path"];
       if (nc > 0 && np > 0)
         printf "%.3f %.3f %s call %d/%d path %d/%d %s%s\n", zc / nc, zp / np, name, zc, nc, zp, np, finite, $0 }' \
    "$work/all_counts" "$work/all_models" > "$work/ratios"
if [ -n "${KEEP:-}" ]; then cp "$work/ratios" "$KEEP"; fi
echo "$(wc -l < "$work/ratios") models measured."
echo "The worst ratios of instructions per call (zero / non-zero), where the residual is finite at both poses:"
grep ' finite ' "$work/ratios" | sort -rn | head -8 || true
echo "The same where it is not finite at one of them (the rest of the call may take another route):"
grep ' non-finite ' "$work/ratios" | sort -rn | head -3 || true
echo "The worst ratios of the path polynomials alone (instructions for all muscles):"
sort -k2 -rn "$work/ratios" | head -8 || true
