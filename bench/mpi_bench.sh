#!/usr/bin/env bash
# Benchmark of areaopen-mpi: R ranks of T threads against areaopen with R x T
# threads on the same volume, runs interleaved, medians of the tools' own
# "wall-clock time". Prints the bytes each merge round sends (and the
# answers rank 0 sends back) against the image's size, and the phase times
# of the distributed run. Builds in build-perf/ beside the sources and
# generates the inputs there once, as bench/run.sh does.
#
#   bash bench/mpi_bench.sh [--big] [--runs N] [--configs "2x6 4x3"] [--lambda L]
#
#   --big       the 512^3 volume (about 6 GB of memory) instead of 256^3
#   --runs N    runs per configuration (default 3)
#   --configs   RxT pairs (default 2xT and 4xT with T = nproc / 4)
#   --lambda    area threshold (default 100)
set -euo pipefail
source "$(dirname "$0")/preamble.sh"
cd "$src"

big=0
runs=3
configs=""
lambda=100
while [ $# -gt 0 ]; do
  case "$1" in
    --big) big=1 ;;
    --runs) runs="$2"; shift ;;
    --configs) configs="$2"; shift ;;
    --lambda) lambda="$2"; shift ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
  shift
done
if [ -z "$configs" ]; then
  t=$(( $(nproc) / 4 ))
  [ "$t" -ge 1 ] || t=1
  configs="2x$t 4x$t"
fi

bench_build areaopen areaopen-mpi gen_inputs
mkdir -p "$build/scratch"
name=vol256
[ "$big" -eq 1 ] && name=vol512
input="$data/$name.fld"
if [ ! -f "$input" ]; then
  if [ "$big" -eq 1 ]; then bench_inputs --big >/dev/null; else bench_inputs >/dev/null; fi
fi
image_bytes=$(( $(stat -c %s "$input") ))

export OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1
mpirun_cmd=(mpirun --oversubscribe --quiet --bind-to none)
wall() { sed -n 's/^wall-clock time: \([0-9.]*\) s$/\1/p' "$1"; }
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

printf '%-7s %3s %3s | %10s %10s %6s | %s\n' input R T areaopen_s mpi_s ratio "bytes per merge round (share of the image), answers"
status=0
for config in $configs; do
  r=${config%x*}
  t=${config#*x}
  threads=$(( r * t ))
  ref="$build/scratch/mpi_bench_ref.fld"
  got="$build/scratch/mpi_bench_mpi.fld"
  : >"$build/scratch/a.times"
  : >"$build/scratch/m.times"
  for _ in $(seq "$runs"); do
    "$build/areaopen" "$threads" "$input" "$lambda" "$ref" >"$build/scratch/a.log"
    wall "$build/scratch/a.log" >>"$build/scratch/a.times"
    "${mpirun_cmd[@]}" -np "$r" "$build/areaopen-mpi" "$t" "$input" "$lambda" "$got" >"$build/scratch/m.log"
    wall "$build/scratch/m.log" >>"$build/scratch/m.times"
    if ! cmp -s "$ref" "$got"; then echo "outputs differ at $config" >&2; status=1; fi
  done
  a=$(median <"$build/scratch/a.times")
  m=$(median <"$build/scratch/m.times")
  rounds=$(awk -v total="$image_bytes" '
    /^Merge round/ { printf "%s%d B (%.2f %%)", sep, $4, 100 * $4 / total; sep = ", " }
    /^Answers/ { printf "; answers %d B (%.2f %%)", $2, 100 * $2 / total }' "$build/scratch/m.log")
  printf '%-7s %3d %3d | %10.3f %10.3f %6.2f | %s\n' "$name" "$r" "$t" "$a" "$m" "$(echo "$m / $a" | bc -l)" "$rounds"
  sed -n 's/^Phase times, slowest rank: /        last run: /p' "$build/scratch/m.log"
done
rm -f "$build/scratch/mpi_bench_ref.fld" "$build/scratch/mpi_bench_mpi.fld"
exit "$status"
