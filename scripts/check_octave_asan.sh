#!/usr/bin/env bash
# Development check: the real qiv3.mex built with AddressSanitizer (and UBSan), run through the
# Octave test suite in the real host. A read past an array that Octave handed in, or past one the
# module created, stops Octave with a report.
#
# Octave itself is not instrumented, so the ASan runtime has to be loaded first (LD_PRELOAD);
# leak detection is off because it would report Octave's own allocations. The preload is applied
# to octave-cli alone, through a wrapper that the build's OCTAVE_CLI points at, so that cmake and
# ctest run as usual.
# Usage: scripts/check_octave_asan.sh [build-dir, default build-octave-asan] [ctest -R regex, default octave]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-octave-asan}
tests=${2:-octave}
"$root/scripts/install_deps.sh"

libasan=$(gcc -print-file-name=libasan.so)
if [ ! -e "$libasan" ]; then
  echo "libasan.so not found (gcc -print-file-name=libasan.so gave '$libasan')" >&2
  exit 1
fi
mkdir -p "$build"
wrapper="$build/octave-cli-asan"
cat > "$wrapper" <<WRAP
#!/bin/sh
LD_PRELOAD="$libasan\${LD_PRELOAD:+:\$LD_PRELOAD}" \\
ASAN_OPTIONS="\${ASAN_OPTIONS:-detect_leaks=0}" \\
UBSAN_OPTIONS="\${UBSAN_OPTIONS:-print_stacktrace=1}" \\
exec "$(command -v octave-cli)" "\$@"
WRAP
chmod +x "$wrapper"

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Debug -DQIV3_SANITIZE=ON -DQIV3_OCTAVE=ON \
      -DQIV3_BENCH=OFF -DOCTAVE_CLI="$wrapper" >/dev/null
cmake --build "$build" -j"$(nproc)" --target qiv3_mex
# The module must really carry the sanitizer, or the run below proves nothing.
if ! nm -D "$build/mex/qiv3.mex" | grep -q "__asan_"; then
  echo "$build/mex/qiv3.mex is not instrumented with AddressSanitizer" >&2
  exit 1
fi
ctest --test-dir "$build" -R "$tests" -j"$(nproc)" --output-on-failure
