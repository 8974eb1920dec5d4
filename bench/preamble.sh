# Sourced by the benchmark scripts: the source tree, the optimised build
# beside it (build-perf/), and the steps every script takes.
#   bench_build <target> ...   configures build-perf/ and builds the targets
#   bench_inputs [--big]       generates the inputs once into build-perf/inputs
#   bench_memory_note          a line on the guest's free page reporting, if any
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

# In a virtual machine with free page reporting (virtio-balloon), memory that
# stays free for page_reporting_delay_ms is handed back to the host, and the
# next process to touch it waits while the host backs it again (in the guest:
# time in the page allocator's zeroing, at a few hundred MB/s against tens of
# GB/s for memory just freed). A run that needs more memory than the run
# before it freed pays for the difference (see bench/README.md, "Memory handed back
# to the host").
bench_memory_note() {
  local p=/sys/module/page_reporting/parameters
  [ -r "$p/page_reporting_delay_ms" ] || return 0
  echo "free page reporting: blocks of 2^$(cat "$p/page_reporting_order") pages free for $(cat "$p/page_reporting_delay_ms") ms go back to the host"
}
