#!/usr/bin/env bash
# Builds the module and runs the example simulation in Octave.
# Usage: scripts/run_example.sh [build-dir]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
"$root/scripts/install_deps.sh"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j"$(nproc)" --target qiv3_mex
cd "$root/examples"
QIV3_MEX_DIR="$build/mex" octave-cli --no-gui --norc --quiet --no-history run_example.m
