#!/usr/bin/env bash
# Installs the build at $1 into a scratch prefix, then builds and runs the
# example program against the installed package twice: through
# find_package(areaopen) and through pkg-config. The example's output is
# the opening of its image: the speck is gone, the block stays.
set -euo pipefail
build="$1"
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT

cmake --install "$build" --prefix "$scratch/prefix" >/dev/null
cmake -S "$root/examples/library" -B "$scratch/example" -DCMAKE_PREFIX_PATH="$scratch/prefix" >/dev/null
cmake --build "$scratch/example" >/dev/null
"$scratch/example/filter_example" > "$scratch/cmake.txt"

libdir=$(find "$scratch/prefix" -name areaopen.pc -printf '%h\n' | head -n 1)
PKG_CONFIG_PATH="$libdir" c++ -std=c++20 "$root/examples/library/filter_example.cpp" -o "$scratch/pc_example" \
    $(PKG_CONFIG_PATH="$libdir" pkg-config --cflags --libs areaopen)
"$scratch/pc_example" > "$scratch/pkgconfig.txt"

cat > "$scratch/expected.txt" <<'OUT'
  10  10  10  10  10  10
  10  90  90  10  10  10
  10  90  90  10  10  10
  10  10  10  10  10  10
OUT
diff "$scratch/expected.txt" "$scratch/cmake.txt"
diff "$scratch/expected.txt" "$scratch/pkgconfig.txt"
echo "installed library: find_package and pkg-config builds give the expected output"
