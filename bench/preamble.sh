# Sourced by the benchmark scripts: the source tree, the optimised build
# beside it (build-perf/), and the steps every script takes.
#   bench_build <target> ...   configures build-perf/ and builds the targets
#   bench_inputs [--big]       generates the inputs once into build-perf/inputs
src="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$src/build-perf"
data="$build/inputs"

bench_build() {
  cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=Release -DAREAOPEN_BENCH=ON -DAREAOPEN_TESTS=OFF >/dev/null
  cmake --build "$build" -j "${BENCH_JOBS:-$(nproc)}" --target "$@" >/dev/null
}

bench_inputs() {
  mkdir -p "$data"
  "$build/bench/gen_inputs" "$data" "$@"
}
