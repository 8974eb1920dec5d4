#!/usr/bin/env bash
# From a fresh clone: installs what is missing, builds the tool and filters
# the bundled example image with 4 threads and lambda 100.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

bash scripts/install_deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release
cmake --build build -j"$(nproc)" --target areaopen
./build/areaopen 4 examples/blobs.pgm 100 build/blobs_filtered.pgm
echo "Input: examples/blobs.pgm   Output: build/blobs_filtered.pgm"
