#!/usr/bin/env bash
# Builds the libFuzzer targets of the PGM, PBM/PAM, AVS, PNG, TIFF, FITS and
# NIfTI readers and of the option parser, and fuzzes each for a bounded time
# (several side by side, each on a core of its own).
#
#   scripts/fuzz.sh [seconds per target] [target ...]
#
# Targets: pgm, netpbm, avs, png, tiff, fits, nifti, options (default all eight). Default time: 15 s each. Set FUZZ_FORK=n
# to run n fuzzing processes per target. The build, the growing corpora and
# any crash inputs go to build-fuzz/ at the top of the work tree; the seed
# corpora in tests/fuzz/corpus/ are only read. The script fails when a target
# crashes, leaks, hangs, runs out of memory or trips a sanitizer: a non-zero
# exit of the fuzzer, or a crash-, leak-, timeout- or oom- input in its
# artifacts. An input that was only slow (slow-unit-, libFuzzer's record of
# an input over -report_slow_units, 10 s by default) is listed but is no
# failure.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/.." && pwd)"
out="$root/build-fuzz"
seconds="${1:-15}"
shift || true
targets=("$@")
if [ "${#targets[@]}" -eq 0 ]; then targets=(pgm netpbm avs png tiff fits nifti options); fi

case "$seconds" in
  ''|*[!0-9]*) echo "fuzz.sh: the time must be a whole number of seconds, not '$seconds'" >&2; exit 2 ;;
esac

# The targets are CMake targets of a build of their own, with clang, the
# fuzzer's instrumentation and the address and undefined-behaviour
# sanitizers (tests/fuzz/CMakeLists.txt).
build="$out/build"
for t in "${targets[@]}"; do
  case "$t" in
    pgm|netpbm|avs|png|tiff|fits|nifti|options) ;;
    *) echo "fuzz.sh: unknown target '$t' (pgm, netpbm, avs, png, tiff, fits, nifti or options)" >&2; exit 2 ;;
  esac
done
mkdir -p "$out"
echo "== building the fuzz targets in $build"
generator=()
if [ ! -f "$build/CMakeCache.txt" ] && command -v ninja >/dev/null; then generator=(-G Ninja); fi
CXX="${CXX_FUZZ:-clang++}" cmake -S "$root" -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DAREAOPEN_FUZZ=ON \
    -DAREAOPEN_SANITIZE=address,undefined -DAREAOPEN_PYTHON=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target "${targets[@]/#/fuzz_}" >/dev/null

# One target's run: its output in logs/<target>.log and the fuzzer's exit
# status in logs/<target>.rc.
fuzz_one() {
  local t="$1"
  local bin="$build/tests/fuzz/fuzz_$t"
  local work="$out/corpus/$t"
  local artifacts="$out/artifacts/$t"
  mkdir -p "$work" "$artifacts"
  rm -f "$artifacts"/crash-* "$artifacts"/leak-* "$artifacts"/timeout-* "$artifacts"/oom-* \
        "$artifacts"/slow-unit-*
  local args=(-max_total_time="$seconds" -timeout=10 -close_fd_mask=2
        # A header may declare up to 2^31 - 1 samples of two bytes; the
        # readers reserve them before reading, which is not a fault.
        -malloc_limit_mb=4200 -rss_limit_mb=2048
        -dict="$root/tests/fuzz/$t.dict" -artifact_prefix="$artifacts/" -print_final_stats=1)
  if [ -n "${FUZZ_FORK:-}" ]; then args+=(-fork="$FUZZ_FORK"); fi
  set +e
  "$bin" "${args[@]}" "$work" "$root/tests/fuzz/corpus/$t" >"$out/logs/$t.log" 2>&1
  echo $? >"$out/logs/$t.rc"
  set -e
}

# Targets fuzz side by side, each on a core of its own for its whole time:
# up to the cores there are, at most 4, and one for each 3 GB of free memory
# (a target may hold 2 GB).
jobs="$(nproc)"
[ "$jobs" -le 4 ] || jobs=4
free_gb=$(awk '/^MemAvailable:/ {print int($2 / 1048576)}' /proc/meminfo 2>/dev/null || echo 0)
[ "$((free_gb / 3))" -ge "$jobs" ] || jobs=$((free_gb / 3))
[ "$jobs" -ge 1 ] || jobs=1
[ -z "${FUZZ_FORK:-}" ] || jobs=1
mkdir -p "$out/logs"
echo "== fuzzing ${targets[*]} for $seconds s each, $jobs at a time"
running=0
for t in "${targets[@]}"; do
  fuzz_one "$t" &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then wait -n || true; running=$((running - 1)); fi
done
wait

status=0
for t in "${targets[@]}"; do
  work="$out/corpus/$t"
  artifacts="$out/artifacts/$t"
  echo "== fuzzing $t for $seconds s"
  tail -n 40 "$out/logs/$t.log"
  rc=$(cat "$out/logs/$t.rc" 2>/dev/null || echo 1)
  failed=$(find "$artifacts" -type f \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' -o -name 'oom-*' \) |
           sort | head -n 20)
  slow=$(find "$artifacts" -type f -name 'slow-unit-*' | sort | head -n 20)
  if [ -n "$slow" ]; then
    echo "== $t: slow inputs (not a failure):"
    echo "$slow"
  fi
  if [ "$rc" -ne 0 ] || [ -n "$failed" ]; then
    echo "fuzz.sh: target $t failed (exit $rc)" >&2
    if [ -n "$failed" ]; then echo "fuzz.sh: inputs kept:" >&2; echo "$failed" >&2; fi
    status=1
  else
    echo "== $t: no crash in $seconds s ($(find "$work" -type f | wc -l) inputs in $work)"
  fi
done
exit "$status"
