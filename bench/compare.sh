#!/usr/bin/env bash
# A/B comparison of two builds of the tool, runs interleaved so that both see
# the same machine state:
#
#   bash bench/compare.sh [--options "<tool options>"] <tool A> <tool B> <input> <threads> <lambda> [runs]
#
# --options gives both tools the same options (for example "--closing" or
# "--full-range --connectivity 26"); runs defaults to 7. Prints the median
# parallel-phase and whole-process times of each and B/A.
# Needs run_tool from a bench build (build-perf/, made by run.sh).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
runner="$here/../build-perf/bench/run_tool"
opts=""
if [ "${1:-}" = "--options" ]; then opts="$2"; shift 2; fi
a="$1"; b="$2"; input="$3"; threads="$4"; lam="$5"; runs="${6:-7}"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
ext="${input##*.}"
for _ in $(seq "$runs"); do
  # shellcheck disable=SC2086
  "$runner" "$a" $opts "$threads" "$input" "$lam" "$tmp/a.$ext" >>"$tmp/a.txt"
  # shellcheck disable=SC2086
  "$runner" "$b" $opts "$threads" "$input" "$lam" "$tmp/b.$ext" >>"$tmp/b.txt"
done
cmp -s "$tmp/a.$ext" "$tmp/b.$ext" || echo "OUTPUTS DIFFER" >&2
med() { sed -n "s/.*$1=\([^ ]*\).*/\1/p" "$2" | sort -g | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }
pa=$(med phase "$tmp/a.txt"); pb=$(med phase "$tmp/b.txt")
qa=$(med process "$tmp/a.txt"); qb=$(med process "$tmp/b.txt")
ca=$(med cpu "$tmp/a.txt"); cb=$(med cpu "$tmp/b.txt")
ra=$(med rss_kb "$tmp/a.txt"); rb=$(med rss_kb "$tmp/b.txt")
awk -v pa="$pa" -v pb="$pb" -v qa="$qa" -v qb="$qb" -v ra="$ra" -v rb="$rb" -v ca="$ca" -v cb="$cb" 'BEGIN {
  printf "phase A %.3f s  B %.3f s  B/A %.3f | process B/A %.3f | cpu A %.3f  B %.3f  B/A %.3f | rss B/A %.3f\n",
    pa, pb, pb / pa, qb / qa, ca, cb, cb / ca, rb / ra }'
