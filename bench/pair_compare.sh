#!/usr/bin/env bash
# A/B comparison of two builds of the tool run at the same time, each on
# cores of its own, so that both meet the same load of the host's other
# guests, which moves single runs by 20 % to 60 % here but moves two
# simultaneous runs alike:
#
#   bash bench/pair_compare.sh [--options "<tool options>"] <tool A> <tool B> <input> <threads> <lambda> [runs]
#
# Each pair of runs gives the ratio B/A of the two processes' user times
# (the time in the program itself: the kernel's zero-filling of fresh
# pages, which the host's reclaim also moves, is system time) and of their
# wall times; the builds swap their cores every run. Prints the medians
# and quartiles of the ratios over runs pairs (default 11), and whether
# the outputs are the same bytes. A on cores 0 to threads - 1, B on the
# next threads cores: 2 x threads must not exceed nproc.
set -euo pipefail
opts=""
if [ "${1:-}" = "--options" ]; then opts="$2"; shift 2; fi
a="$1"; b="$2"; input="$3"; threads="$4"; lam="$5"; runs="${6:-11}"
if [ $((2 * threads)) -gt "$(nproc)" ]; then
  echo "pair_compare.sh: $threads threads each need $((2 * threads)) cores, $(nproc) here" >&2
  exit 2
fi
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
ext="${input##*.}"
cores=("0-$((threads - 1))" "$threads-$((2 * threads - 1))")
TIMEFORMAT='%U %R'
timed() {  # tool, cores, output, log
  # shellcheck disable=SC2086
  { time taskset -c "$2" "$1" $opts "$threads" "$input" "$lam" "$3" >/dev/null 2>&1; } 2>>"$4" ||
    echo "$1" >>"$tmp/failed"
}
for i in $(seq "$runs"); do
  timed "$a" "${cores[$((i % 2))]}" "$tmp/a.$ext" "$tmp/a.txt" &
  timed "$b" "${cores[$(((i + 1) % 2))]}" "$tmp/b.$ext" "$tmp/b.txt" &
  wait
done
if [ -e "$tmp/failed" ]; then
  echo "pair_compare.sh: runs failed: $(sort "$tmp/failed" | uniq -c | tr -s ' ' | paste -sd ';')" >&2
  exit 1
fi
cmp -s "$tmp/a.$ext" "$tmp/b.$ext" || echo "OUTPUTS DIFFER" >&2
# Column k of the ratios B/A, sorted; then its median and quartiles.
ratios() { paste -d ' ' "$tmp/a.txt" "$tmp/b.txt" | awk -v k="$1" '{print ($k > 0 ? $(k + 2) / $k : 1)}' | sort -g; }
quantile() { awk -v q="$1" '{v[NR] = $1} END {i = int(q * (NR - 1) + 1.5); print v[i]}'; }
med() { sort -g | quantile 0.5; }
printf 'user A %.3f s  B %.3f s | B/A median %.3f (quartiles %.3f %.3f) | wall B/A median %.3f | %d pairs\n' \
  "$(cut -d ' ' -f 1 "$tmp/a.txt" | med)" "$(cut -d ' ' -f 1 "$tmp/b.txt" | med)" \
  "$(ratios 1 | quantile 0.5)" "$(ratios 1 | quantile 0.25)" "$(ratios 1 | quantile 0.75)" \
  "$(ratios 2 | quantile 0.5)" "$runs"
