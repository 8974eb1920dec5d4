#!/usr/bin/env bash
# ITK's area opening against the tool's library on the benchmark's float32
# arrays (see bench/itk_compare.cpp). Installs Debian's ITK package when it
# is missing (only this script needs it), builds itk_compare in build-perf/
# and runs it; the arguments are itk_compare's:
#
#   bash bench/itk_compare.sh [lambda] [runs] [threads] [--full] [input ...]
set -euo pipefail
source "$(dirname "$0")/preamble.sh"
bash "$src/scripts/install_deps.sh" libinsighttoolkit5-dev
cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=Release -DAREAOPEN_BENCH=ON -DAREAOPEN_TESTS=OFF \
  -DAREAOPEN_ITK_COMPARE=ON >/dev/null
cmake --build "$build" -j "$(( $(nproc) < 8 ? $(nproc) : 8 ))" --target itk_compare >/dev/null
echo "commit $(git -C "$src" rev-parse --short HEAD), $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores ($(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//')), load $(cut -d' ' -f1-3 /proc/loadavg)"
"$build/bench/itk_compare" "$@"
