#!/usr/bin/env bash
# Benchmark of the areaopen tool. Builds the tool and the bench programs in
# build-perf/ beside the sources, generates the inputs there (deterministic,
# generated once), runs the tool at 1, 2, 4, ... threads up to nproc for
# each lambda and prints a table of medians; then the ratios between modes,
# each from runs of its two rows interleaved.
#
#   bash bench/run.sh [--big] [--runs N] [--threads "1 2 4"] [--inputs "a b"]
#                     [--modes "open closing conn"] [--lambdas "100 10000"]
#                     [--ratio-runs N] [--ratio-threads "1 15"] [--no-ratios] [--wide]
#
#   --big            also run the 512^3 volume (about 4.8 GB of memory)
#   --runs N         runs per row (default 5); the median is reported
#   --threads        thread counts of the table (default 1 2 4 ... and nproc)
#   --inputs         subset of: structured noise vol256 structured16 noise16
#                    vol256_16 structured_f32 noise_f32 vol256_f32 vol512
#                    (default all but vol512)
#   --modes          subset of: open (every input), closing and conn (the
#                    8-bit structured inputs: --closing, and --connectivity 8
#                    on the image, 26 on the volumes); default all three
#   --lambdas        lambdas of the table (default 100 10000)
#   --ratio-runs N   interleaved runs of each row of a ratio (default: --runs)
#   --ratio-threads  thread counts of the ratios (default 1 and nproc)
#   --no-ratios      the table only
#   --wide           run areaopen_wide, the tool on the 64-bit path of images
#                    of 2^31 pixels or more (MaxNode records, 64-bit queue
#                    slots) whatever the image's size
set -euo pipefail
source "$(dirname "$0")/preamble.sh"
cd "$src"

big=0
runs=5
threads=""
inputs=""
modes="open closing conn"
lambdas="100 10000"
ratio_runs=""
ratio_threads=""
ratios=1
tool=areaopen
while [ $# -gt 0 ]; do
  case "$1" in
    --big) big=1 ;;
    --runs) runs="$2"; shift ;;
    --threads) threads="$2"; shift ;;
    --inputs) inputs="$2"; shift ;;
    --modes) modes="$2"; shift ;;
    --lambdas) lambdas="$2"; shift ;;
    --ratio-runs) ratio_runs="$2"; shift ;;
    --ratio-threads) ratio_threads="$2"; shift ;;
    --no-ratios) ratios=0 ;;
    --wide) tool=areaopen_wide ;;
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
[ -z "$ratio_threads" ] && ratio_threads="1 $cores"
[ -z "$ratio_runs" ] && ratio_runs=$runs
if [ -z "$inputs" ]; then
  inputs="structured noise vol256 structured16 noise16 vol256_16 structured_f32 noise_f32 vol256_f32"
  [ "$big" = 1 ] && inputs="$inputs vol512"
fi
for name in $inputs; do
  case "$name" in
    structured|noise|vol256|structured16|noise16|vol256_16|structured_f32|noise_f32|vol256_f32|vol512) ;;
    *) echo "unknown input $name" >&2; exit 2 ;;
  esac
done
for mode in $modes; do
  case "$mode" in open|closing|conn) ;; *) echo "unknown mode $mode" >&2; exit 2 ;; esac
done
case " $inputs " in *" vol512 "*) big=1 ;; esac

bench_build "$tool" gen_inputs stream_bound run_tool

scratch="$build/scratch"
mkdir -p "$data" "$scratch"
if [ "$big" = 1 ]; then bench_inputs --big; else bench_inputs; fi

# A row is an input and a mode: "structured", "structured+closing",
# "structured+conn8", "vol256+conn26", ...
input_of() { echo "${1%%+*}"; }
input_file() {
  case "$(input_of "$1")" in
    structured) echo "$data/structured_4096.pgm" ;;
    noise) echo "$data/noise_4096.pgm" ;;
    vol256) echo "$data/vol256.fld" ;;
    structured16) echo "$data/structured16_4096.pgm" ;;
    noise16) echo "$data/noise16_4096.pgm" ;;
    vol256_16) echo "$data/vol256_16.fld" ;;
    structured_f32) echo "$data/structured_f32_4096.tif" ;;
    noise_f32) echo "$data/noise_f32_4096.tif" ;;
    vol256_f32) echo "$data/vol256_f32.fld" ;;
    vol512) echo "$data/vol512.fld" ;;
  esac
}
input_pixels() {
  case "$(input_of "$1")" in
    structured*|noise*) echo $((4096 * 4096)) ;;
    vol256*) echo $((256 * 256 * 256)) ;;
    vol512) echo $((512 * 512 * 512)) ;;
  esac
}
out_ext() { case "$1" in vol*) echo fld ;; *_f32*) echo tif ;; *) echo pgm ;; esac; }
# The tool's options for a row.
row_options() {
  local opts=""
  case "$(input_of "$1")" in vol256_16) opts="--full-range" ;; esac
  case "$1" in
    *+closing) opts="$opts --closing" ;;
    *+conn*) opts="$opts --connectivity ${1##*+conn}" ;;
  esac
  echo "$opts"
}

rows=""
for name in $inputs; do
  for mode in $modes; do
    case "$mode" in
      open) rows="$rows $name" ;;
      closing) case "$name" in structured|vol256|vol512) rows="$rows $name+closing" ;; esac ;;
      conn)
        case "$name" in
          structured) rows="$rows $name+conn8" ;;
          vol256|vol512) rows="$rows $name+conn26" ;;
        esac ;;
    esac
  done
done

median() { sort -g | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }
field() { sed -n "s/.*$1=\([^ ]*\).*/\1/p"; }

# One run of the tool on a row; appends run_tool's line to $4.
run_row() {
  local row=$1 t=$2 lam=$3 log=$4 output=$5
  # shellcheck disable=SC2046
  "$build/bench/run_tool" "$build/$tool" $(row_options "$row") "$t" "$(input_file "$row")" "$lam" "$output" >>"$log"
}

mem_kb=$(awk '/MemTotal/ {print $2}' /proc/meminfo)
echo "commit $(git -C "$src" rev-parse --short HEAD)$(git -C "$src" diff --quiet HEAD -- . 2>/dev/null || echo ' (with local changes)'), $(date -u '+%Y-%m-%d %H:%M UTC')"
echo "machine: $cores cores ($(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//')), $((mem_kb / 1024 / 1024)) GB, $(uname -r)"
bench_memory_note
echo "$tool, $runs runs per row, lambdas $lambdas"
echo

# The streaming floor is measured inside each row, one floor run after each
# tool run, so that both see the same state of the (possibly shared) machine.
declare -A bound_rss

printf '%-18s %6s %3s | %8s %8s %8s | %7s %7s | %6s %5s | %7s %6s | %7s %6s\n' \
  row lambda thr "ticks_s" "phase_s" "proc_s" "MPx/s" "speedup" "B/px" "xRSS" "bound_s" "xbound" "bnd_2M" "x2M"
status=0
for row in $rows; do
  px=$(input_pixels "$row")
  ext=$(out_ext "$row")
  for lam in $lambdas; do
    one=""
    reference="$scratch/ref_${row}_${lam}.$ext"
    for t in $threads; do
      output="$scratch/out_${row}_${lam}_$t.$ext"
      : >"$scratch/runs.txt"
      : >"$scratch/floor.txt"
      : >"$scratch/floor_huge.txt"
      for _ in $(seq "$runs"); do
        run_row "$row" "$t" "$lam" "$scratch/runs.txt" "$output"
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
        echo "OUTPUT DIFFERS: $row lambda $lam at $t threads" >&2
        status=1
      else
        rm -f "$output"
      fi
      b=$(field seconds <"$scratch/floor.txt" | median)
      bh=$(field seconds <"$scratch/floor_huge.txt" | median)
      awk -v n="$row" -v l="$lam" -v t="$t" -v ticks="$ticks" -v ph="$phase" -v pr="$proc" \
          -v one="$one" -v rss="$rss" -v px="$px" -v b="$b" -v bh="$bh" -v brss="${bound_rss[$px]}" 'BEGIN {
        bpp = rss * 1024 / px
        printf "%-18s %6s %3s | %8.3f %8.3f %8.3f | %7.1f %7.2f | %6.2f %5.2f | %7.3f %6.2f | %7.3f %6.2f\n",
          n, l, t, ticks, ph, pr, px / 1e6 / ph, one / ph, bpp, bpp / brss, b, ph / b, bh, ph / bh }'
    done
    rm -f "$reference"
  done
done
echo
echo "ticks_s: the tool's own wall-clock line (10 ms ticks); phase_s: the same interval"
echo "timed on its output lines; proc_s: whole process (reading and writing included);"
echo "speedup: phase_s at the first thread count over phase_s; B/px: peak RSS per pixel;"
echo "xRSS: over the floor program's peak RSS per pixel ($(for p in "${!bound_rss[@]}"; do printf '%s ' "${bound_rss[$p]}"; done)B/px);"
echo "bound_s: median of the streaming floor at that thread count, 4 KB pages, run after"
echo "each tool run; xbound: phase_s over bound_s; bnd_2M, x2M: the same with the floor's"
echo "arrays advised to huge pages, as the tool advises its own. The floor holds one byte"
echo "of input and one of output a pixel, also for the 16-bit rows (two of each)."

[ "$ratios" = 1 ] || exit $status

# Ratios B/A of the median parallel phase (and of the whole process), the
# runs of A and B interleaved, at the first lambda. Each pair is run when
# both of its rows are in the table; the target is a bound on B/A ("~5%"
# for within 5 % either way, "-" for reported only).
lam=$(echo $lambdas | cut -d' ' -f1)
pairs="structured:structured16:1.5 vol256:vol256_16:1.5 noise:noise16:- \
structured16:structured_f32:2.5 vol256_16:vol256_f32:2.5 noise16:noise_f32:- \
structured:structured+conn8:1.6 vol256:vol256+conn26:3 \
structured:structured+closing:~5% vol256:vol256+closing:~5% vol512:vol512+closing:~5%"
echo
echo "ratios at lambda $lam, $ratio_runs interleaved runs of each row:"
printf '%-18s %-18s %3s | %8s %8s %6s | %6s | %s\n' A B thr "A_phase" "B_phase" "B/A" "proc" target
for pair in $pairs; do
  a=${pair%%:*}; rest=${pair#*:}; b=${rest%%:*}; target=${rest#*:}
  case " $rows " in *" $a "*) ;; *) continue ;; esac
  case " $rows " in *" $b "*) ;; *) continue ;; esac
  for t in $ratio_threads; do
    : >"$scratch/a.txt"
    : >"$scratch/b.txt"
    # A then B, then B then A: neither row always follows the other. A run
    # that touches more memory than the run before it freed pays for the
    # difference where the host takes free memory back (bench_memory_note).
    for i in $(seq "$ratio_runs"); do
      order="a b"
      [ $((i % 2)) = 1 ] || order="b a"
      for k in $order; do
        row=$a
        [ "$k" = b ] && row=$b
        run_row "$row" "$t" "$lam" "$scratch/$k.txt" "$scratch/ratio_$k.$(out_ext "$row")"
      done
    done
    pa=$(field phase <"$scratch/a.txt" | median); pb=$(field phase <"$scratch/b.txt" | median)
    qa=$(field process <"$scratch/a.txt" | median); qb=$(field process <"$scratch/b.txt" | median)
    awk -v a="$a" -v b="$b" -v t="$t" -v pa="$pa" -v pb="$pb" -v qa="$qa" -v qb="$qb" -v target="$target" 'BEGIN {
      r = pb / pa
      if (target == "-") verdict = "reported"
      else if (target == "~5%") verdict = (r >= 0.95 && r <= 1.05) ? "within 5 %: met" : "within 5 %: not met"
      else verdict = (r <= target) ? "<= " target ": met" : "<= " target ": not met"
      printf "%-18s %-18s %3s | %8.3f %8.3f %6.3f | %6.3f | %s\n", a, b, t, pa, pb, r, qb / qa, verdict }'
  done
done
rm -f "$scratch"/ratio_a.* "$scratch"/ratio_b.*
exit $status
