#!/usr/bin/env bash
# Counted A/B of two builds of the tool: instructions and simulated cache
# misses (valgrind's cachegrind), which the load of other guests on a shared
# host does not move, for changes too small for the timed comparisons
# (compare.sh) to tell from the noise:
#
#   bash bench/count_compare.sh [--ll BYTES] [--threads T] [--lambda L] <tool A> <tool B> [input ...]
#
# Without inputs it counts crops of the benchmark inputs (count_inputs.py:
# the first 1536 x 1536 pixels of the float32 structured image, of the
# float32 noise and of the 16-bit structured image, the first 48 planes of
# the float32 volume; cachegrind runs about 50 times slower than the tool). --ll sets the simulated last-level cache
# (default 8 MiB, smaller than the crops' arrays, as a core's share of a
# shared cache would be); the tools run with T threads (default 1) at
# lambda L (default 100). Prints, for each input, A's and B's counts and
# B/A, and whether the outputs are the same bytes. Each run's per-function
# counts stay in build-perf/counts/ for cg_annotate.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
ll=8388608 threads=1 lam=100
while [ $# -gt 0 ]; do
  case "$1" in
    --ll) ll="$2"; shift 2 ;;
    --threads) threads="$2"; shift 2 ;;
    --lambda) lam="$2"; shift 2 ;;
    *) break ;;
  esac
done
a="$1"; b="$2"; shift 2
command -v valgrind >/dev/null || apt-get install -y valgrind >/dev/null
out="$here/../build-perf/counts"
mkdir -p "$out"
inputs=("$@")
if [ ${#inputs[@]} -eq 0 ]; then
  /usr/bin/python3 "$here/count_inputs.py" "$here/../build-perf/inputs" "$out"
  inputs=("$out/structured_f32_1536.tif" "$out/noise_f32_1536.tif" "$out/vol256x48_f32.fld" "$out/structured16_1536.pgm")
fi

count() {  # tool tag input
  local name ext
  name="$(basename "$3")"; ext="${3##*.}"
  valgrind --tool=cachegrind --cache-sim=yes --LL="$ll,16,64" --cachegrind-out-file="$out/$2.$name.cg" \
    "$1" --quiet "$threads" "$3" "$lam" "$out/$2.$name.out.$ext" >"$out/$2.$name.log" 2>&1
}
for input in "${inputs[@]}"; do
  count "$a" a "$input" &
  count "$b" b "$input" &
done
wait

# The totals of a run: instructions, first-level data misses, last-level
# data misses (reads and writes).
totals() {
  sed 's/,//g' "$1" | awk '
    /I *refs:/ { i = $NF }
    /D1  misses:/ { d1 = $4 }
    /LLd misses:/ { ll = $4 }
    END { print i, d1, ll }'
}
printf '%-26s %16s %16s %7s | %12s %12s %7s | %11s %11s %7s | same\n' input A_instr B_instr B/A A_D1miss B_D1miss B/A \
  A_LLmiss B_LLmiss B/A
for input in "${inputs[@]}"; do
  name="$(basename "$input")"; ext="${input##*.}"
  read -r ia da la <<<"$(totals "$out/a.$name.log")"
  read -r ib db lb <<<"$(totals "$out/b.$name.log")"
  same=no
  cmp -s "$out/a.$name.out.$ext" "$out/b.$name.out.$ext" && same=yes
  awk -v n="$name" -v ia="$ia" -v ib="$ib" -v da="$da" -v db="$db" -v la="$la" -v lb="$lb" -v s="$same" 'BEGIN {
    printf "%-26s %16d %16d %7.4f | %12d %12d %7.4f | %11d %11d %7.4f | %s\n", n, ia, ib, ib / ia, da, db, db / da,
      la, lb, lb / la, s }'
done
