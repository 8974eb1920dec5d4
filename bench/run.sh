#!/usr/bin/env bash
# Benchmark of the areaopen tool. Builds the tool and the bench programs in
# build-perf/ beside the sources, generates the inputs there (deterministic,
# generated once), runs the tool at 1, 2, 4, ... threads up to nproc for
# lambda 100 and 10000 and prints a table of medians.
#
#   bash bench/run.sh [--big] [--runs N] [--threads "1 2 4"] [--inputs "a b"]
#
#   --big       also run the 512^3 volume (about 4.8 GB of memory)
#   --runs N    runs per configuration (default 5); the median is reported
#   --threads   thread counts to run (default 1 2 4 ... and nproc)
#   --inputs    subset of: structured noise vol256 vol512
set -euo pipefail
cd "$(dirname "$0")/.."
src=$(pwd)
build="$src/build-perf"

big=0
runs=5
threads=""
inputs=""
while [ $# -gt 0 ]; do
  case "$1" in
    --big) big=1 ;;
    --runs) runs="$2"; shift ;;
    --threads) threads="$2"; shift ;;
    --inputs) inputs="$2"; shift ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
  shift
done

cores=$(nproc)
if [ -z "$threads" ]; then
  t=1
  while [ "$t" -lt "$cores" ]; do threads="$threads $t"; t=$((t * 2)); done
  threads="$threads $cores"
fi
if [ -z "$inputs" ]; then
  inputs="structured noise vol256"
  [ "$big" = 1 ] && inputs="$inputs vol512"
fi
case " $inputs " in *" vol512 "*) big=1 ;; esac

cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=Release -DAREAOPEN_BENCH=ON -DAREAOPEN_TESTS=OFF >/dev/null
cmake --build "$build" -j "$cores" --target areaopen gen_inputs stream_bound run_tool >/dev/null

data="$build/inputs"
scratch="$build/scratch"
mkdir -p "$data" "$scratch"
if [ "$big" = 1 ]; then "$build/bench/gen_inputs" "$data" --big; else "$build/bench/gen_inputs" "$data"; fi

input_file() {
  case "$1" in
    structured) echo "$data/structured_4096.pgm" ;;
    noise) echo "$data/noise_4096.pgm" ;;
    vol256) echo "$data/vol256.fld" ;;
    vol512) echo "$data/vol512.fld" ;;
  esac
}
input_pixels() {
  case "$1" in
    structured|noise) echo $((4096 * 4096)) ;;
    vol256) echo $((256 * 256 * 256)) ;;
    vol512) echo $((512 * 512 * 512)) ;;
  esac
}
out_ext() { case "$1" in vol*) echo fld ;; *) echo pgm ;; esac; }

median() { sort -g | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }
field() { sed -n "s/.*$1=\([^ ]*\).*/\1/p"; }

echo "machine: $cores cores ($(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//')), $runs runs per row"
echo

# The streaming floor is measured inside each row, one floor run after each
# tool run, so that both see the same state of the (possibly shared) machine.
declare -A bound_rss

printf '%-10s %6s %3s | %8s %8s %8s | %7s %7s | %6s %5s | %7s %6s | %7s %6s\n' \
  input lambda thr "ticks_s" "phase_s" "proc_s" "MPx/s" "speedup" "B/px" "xRSS" "bound_s" "xbound" "bnd_2M" "x2M"
status=0
for name in $inputs; do
  file=$(input_file "$name")
  px=$(input_pixels "$name")
  ext=$(out_ext "$name")
  for lam in 100 10000; do
    one=""
    reference="$scratch/ref_${name}_${lam}.$ext"
    for t in $threads; do
      output="$scratch/out_${name}_${lam}_$t.$ext"
      : >"$scratch/runs.txt"
      : >"$scratch/floor.txt"
      : >"$scratch/floor_huge.txt"
      for _ in $(seq "$runs"); do
        "$build/bench/run_tool" "$build/areaopen" "$t" "$file" "$lam" "$output" >>"$scratch/runs.txt"
        "$build/bench/stream_bound" "$px" "$t" 1 >>"$scratch/floor.txt"
        "$build/bench/stream_bound" "$px" "$t" 1 huge >>"$scratch/floor_huge.txt"
      done
      bound_rss[$px]=$(field rss_bytes_per_pixel <"$scratch/floor.txt" | median)
      ticks=$(field ticks <"$scratch/runs.txt" | median)
      phase=$(field phase <"$scratch/runs.txt" | median)
      proc=$(field process <"$scratch/runs.txt" | median)
      rss=$(field rss_kb <"$scratch/runs.txt" | sort -n | tail -1)
      [ -z "$one" ] && one=$phase
      if [ "$t" = "$(echo $threads | cut -d' ' -f1)" ]; then
        mv "$output" "$reference"
      elif ! cmp -s "$output" "$reference"; then
        echo "OUTPUT DIFFERS: $name lambda $lam at $t threads" >&2
        status=1
      else
        rm -f "$output"
      fi
      b=$(field seconds <"$scratch/floor.txt" | median)
      bh=$(field seconds <"$scratch/floor_huge.txt" | median)
      awk -v n="$name" -v l="$lam" -v t="$t" -v ticks="$ticks" -v ph="$phase" -v pr="$proc" \
          -v one="$one" -v rss="$rss" -v px="$px" -v b="$b" -v bh="$bh" -v brss="${bound_rss[$px]}" 'BEGIN {
        bpp = rss * 1024 / px
        printf "%-10s %6s %3s | %8.3f %8.3f %8.3f | %7.1f %7.2f | %6.2f %5.2f | %7.3f %6.2f | %7.3f %6.2f\n",
          n, l, t, ticks, ph, pr, px / 1e6 / ph, one / ph, bpp, bpp / brss, b, ph / b, bh, ph / bh }'
    done
  done
done
echo
echo "ticks_s: the tool's own wall-clock line (10 ms ticks); phase_s: the same interval"
echo "timed on its output lines; proc_s: whole process (reading and writing included);"
echo "speedup: phase_s at the first thread count over phase_s; B/px: peak RSS per pixel;"
echo "xRSS: over the floor program's peak RSS per pixel ($(for p in "${!bound_rss[@]}"; do printf '%s ' "${bound_rss[$p]}"; done)B/px);"
echo "bound_s: median of the streaming floor at that thread count, 4 KB pages, run after"
echo "each tool run; xbound: phase_s over bound_s; bnd_2M, x2M: the same with the floor's"
echo "arrays advised to huge pages, as the tool advises its own."
exit $status
