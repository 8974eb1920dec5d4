#!/usr/bin/env bash
# From a fresh clone: installs what is missing, builds every target (areaopen,
# areaopen-mpi, the tests, the Python module) and filters the bundled example
# image with 4 threads and lambda 100 into build/. The configure and build
# logs go to build/setup.log and are shown only when a step fails. JOBS sets
# the build's parallel jobs (default: the number of processors).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

bash scripts/install_deps.sh
mkdir -p build
log=build/setup.log
: >"$log"
step() {  # what, then the command
  local what="$1"; shift
  echo "== $what"
  if ! "$@" >>"$log" 2>&1; then
    tail -n 40 "$log" >&2
    echo "run_example.sh: $what failed; the whole log is $log" >&2
    exit 1
  fi
}
step "configuring (Release)" cmake -S . -B build -DCMAKE_BUILD_TYPE=Release
step "building every target" cmake --build build -j"${JOBS:-$(nproc)}"
./build/areaopen --version
./build/areaopen 4 examples/blobs.pgm 100 build/blobs_filtered.pgm
echo "Input: examples/blobs.pgm   Output: build/blobs_filtered.pgm"
