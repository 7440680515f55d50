#!/usr/bin/env bash
# The 32-bit build variant: no handF input, the hand bearing its own weight, exF along the
# thorax's Y axis, 32-bit sparse indices. Configures, builds and runs its C++ tests (the Octave
# module and the benchmarks are left out). It is built as a 32-bit program (-m32) when the
# compiler can make one that runs here, otherwise as a 64-bit program with the variant switched
# on, against the stand-in host whose index type is then 32 bits wide.
# Usage: scripts/run_variant32_tests.sh [build-dir]     (QIV3_JOBS overrides the job count)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-variant32}
"$root/scripts/install_deps.sh"
jobs=${QIV3_JOBS:-$(nproc)}

probe_dir=$(mktemp -d)
trap 'rm -rf "$probe_dir"' EXIT
cat >"$probe_dir/probe.cpp" <<'CPP'
#include <iostream>
#include <vector>
int main() {
    std::vector<void*> v(1);
    std::cout << sizeof v[0] << "\n";
    return sizeof v[0] == 4 ? 0 : 1;
}
CPP
if "${CXX:-c++}" -m32 -std=c++17 "$probe_dir/probe.cpp" -o "$probe_dir/probe" >/dev/null 2>&1 &&
   "$probe_dir/probe" >/dev/null 2>&1; then
  echo "32-bit variant: built as a 32-bit program (-m32)"
  variant=(-DQIV3_M32=ON -DQIV3_32BIT=ON)
else
  echo "32-bit variant: -m32 unavailable here; built as a 64-bit program with QIV3_32BIT"
  variant=(-DQIV3_M32=OFF -DQIV3_32BIT=ON)
fi

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release "${variant[@]}" \
      -DQIV3_OCTAVE=OFF -DQIV3_BENCH=OFF >/dev/null
cmake --build "$build" -j"$jobs"
ctest --test-dir "$build" -j"$jobs" --output-on-failure
