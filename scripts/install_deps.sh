#!/usr/bin/env bash
# Installs, from Debian's packages, whatever the build, the tests and the example need and the
# machine lacks. Safe to run again: it installs nothing that is already there.
set -euo pipefail
packages=(
  build-essential cmake pkg-config
  octave octave-dev                       # the real host and its mex.h
  libgtest-dev libbenchmark-dev           # C++ tests and benchmarks
  nlohmann-json3-dev                      # model files in the C++ tests
  gnuplot-nox fonts-freefont-otf ghostscript   # headless PNG plots from Octave
  clang libclang-rt-14-dev                # fuzzing (libFuzzer) and sanitizers
  gcc-multilib g++-multilib               # the 32-bit variant as a 32-bit program
  valgrind                                # instruction counts
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  sudo_cmd=""
  [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo_cmd apt-get update -qq
  $sudo_cmd apt-get install -y -qq "${missing[@]}" >/dev/null
fi
