#!/usr/bin/env bash
# Benchmark of areaopen-mpi: R ranks of T threads against areaopen with R x T
# threads on the same volume, runs interleaved, medians of the tools' own
# "wall-clock time", on the 256^3 volume of bytes and the same volume in
# float32 (nearly every voxel a value of its own; each rank ranks its slab's
# values). Prints the bytes each merge round sends (and the
# answers sent back down the merge tree) against the image's size, and the
# phase times of the distributed run. Builds in build-perf/ beside the
# sources and generates the inputs there once, as bench/run.sh does.
#
#   bash bench/mpi_bench.sh [--big] [--runs N] [--configs "2x6 4x3"] [--inputs "vol256 vol256_f32"] [--lambda L]
#   bash bench/mpi_bench.sh --scaling [--runs N] [--ranks "1 2 4 8 16 32"] [--series "weak strong strong16"] [--lambda L]
#
#   --big       the 512^3 volume (about 6 GB of memory) instead of 256^3
#   --inputs    the volumes (default vol256 vol256_f32; with --big vol512)
#   --runs N    runs per configuration (default 3)
#   --configs   RxT pairs (default 2xT and 4xT with T = nproc / 4)
#   --lambda    area threshold (default 100)
#
# --scaling runs the rank join alone at one thread a rank under mpirun
# --oversubscribe: weak scaling (256 x 256 planes, 16 planes a rank: the
# first 16 R planes of one volume deep enough for the most ranks), strong
# scaling (256^3 bytes, and the same volume at 16 bits with --full-range),
# at each rank count of --ranks. For each run it prints the tool's
# wall-clock time and slowest-rank phase times, rank 0's and the largest
# peak boundary memory of a rank and the most bytes a rank sent (from
# --stats), and the bytes of each merge round and of the answers; every
# output is compared with areaopen's. Then it fits memory, bytes and join
# time against log2 R on the weak series and carries the fit to a 2048^3
# volume on 64 and 512 nodes (see bench/README.md).
set -euo pipefail
source "$(dirname "$0")/preamble.sh"
cd "$src"

big=0
runs=3
configs=""
inputs=""
lambda=100
scaling=0
rank_counts="1 2 4 8 16 32"
series_list="weak strong strong16"
while [ $# -gt 0 ]; do
  case "$1" in
    --big) big=1 ;;
    --runs) runs="$2"; shift ;;
    --configs) configs="$2"; shift ;;
    --inputs) inputs="$2"; shift ;;
    --lambda) lambda="$2"; shift ;;
    --scaling) scaling=1 ;;
    --ranks) rank_counts="$2"; shift ;;
    --series) series_list="$2"; shift ;;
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
export OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1
mpirun_cmd=(mpirun --oversubscribe --quiet --bind-to none)

if [ "$scaling" -eq 1 ]; then
  mkdir -p "$data"
  scratch="$build/scratch"
  figures="$scratch/scaling.tsv"
  : >"$figures"
  plane=256
  per_rank=16
  # The weak runs' volumes are the first planes of one volume, so that every
  # slab has the same kind of structure: as deep as the most ranks need.
  weak_depth=$per_rank
  for r in $rank_counts; do [ $(( per_rank * r )) -le "$weak_depth" ] || weak_depth=$(( per_rank * r )); done
  wall() { sed -n 's/^wall-clock time: \([0-9.]*\) s$/\1/p' "$1"; }
  median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
  printf '%-8s %3s %5s | %7s %7s %7s %7s %7s | %11s %11s | %10s %10s | %s\n' series R planes wall_s local_s join_s \
    work0_s filter_s "rank0_peak" "max_peak" "max_sent" "mean_sent" "bytes per merge round; answers"
  status=0
  for series in $series_list; do
    for r in $rank_counts; do
      case "$series" in
        weak) depth=$(( per_rank * r )); input="$data/vol${plane}_${weak_depth}_${depth}.fld"; opts=() ;;
        strong) depth=256; input="$data/vol${plane}_${depth}.fld"; opts=() ;;
        strong16) depth=256; input="$data/vol${plane}_${depth}_16.fld"; opts=(--full-range) ;;
      esac
      if [ ! -f "$input" ]; then
        case "$series" in
          weak) "$build/bench/gen_inputs" "$data" --volume "$plane" "$weak_depth" "$depth" >/dev/null ;;
          strong) "$build/bench/gen_inputs" "$data" --volume "$plane" "$depth" >/dev/null ;;
          strong16) "$build/bench/gen_inputs" "$data" --volume16 "$plane" "$depth" >/dev/null ;;
        esac
      fi
      threads=$r
      [ "$threads" -le "$(nproc)" ] || threads=$(nproc)
      "$build/areaopen" "${opts[@]}" "$threads" "$input" "$lambda" "$scratch/scaling_ref.fld" >/dev/null
      : >"$scratch/s.times"
      for _ in $(seq "$runs"); do
        "${mpirun_cmd[@]}" -np "$r" "$build/areaopen-mpi" --stats "${opts[@]}" 1 "$input" "$lambda" \
          "$scratch/scaling_mpi.fld" >"$scratch/s.log"
        wall "$scratch/s.log" >>"$scratch/s.times"
        if ! cmp -s "$scratch/scaling_ref.fld" "$scratch/scaling_mpi.fld"; then
          echo "outputs differ: $series at $r ranks" >&2
          status=1
        fi
      done
      w=$(median <"$scratch/s.times")
      # Figures of the last run: phase times, each rank's peak, bytes and
      # join work, the rounds' and the answers' bytes.
      awk -v series="$series" -v r="$r" -v depth="$depth" -v w="$w" -v out="$figures" '
        /^Phase times/ { gsub(/,/, ""); local = $7; join = $16; filter = $22 }
        /^Rank [0-9]+: boundary memory peak/ {
          gsub(/,/, "")
          k = $2 + 0; peak = $6; sent = $9
          if (k == 0) { peak0 = peak; sent0 = sent; received0 = $12; work0 = $16 }
          if (peak > maxpeak) maxpeak = peak
          if (sent > maxsent) maxsent = sent
          total += sent; n++
        }
        /^Merge round/ { rounds = rounds sep $4; sep = " " }
        /^Answers/ { answers = $2 }
        END {
          mean = n ? total / n : 0
          printf "%-8s %3d %5d | %7.3f %7.3f %7.3f %7.3f %7.3f | %11d %11d | %10d %10d | %s; %s\n", series, r, depth, w,
                 local, join, work0, filter, peak0, maxpeak, maxsent, mean, (rounds == "" ? "-" : rounds), answers
          printf "%s\t%d\t%d\t%s\t%s\t%s\t%d\t%d\t%d\t%d\t%s\t%s\t%d\t%d\n", series, r, depth, w, local, join,
                 peak0, maxpeak, maxsent, mean, rounds, work0, sent0, received0 >> out
        }' "$scratch/s.log"
    done
  done
  rm -f "$scratch/scaling_ref.fld" "$scratch/scaling_mpi.fld"

  # The fit: y = a + b log2 R over the weak runs of 2 ranks and more, for
  # rank 0's peak boundary memory, the most bytes a rank sent, rank 0's join
  # work (merging, pruning, answering and coding, without the waits) and
  # the bytes rank 0 receives and sends; and the bytes of one merge (a
  # round's bytes over its merges) averaged over the rounds. Boundary
  # figures grow with the plane: a 2048^2 plane has 64 times the pixels of
  # a 256^2 one. Rank 0 lies on the critical path of every round, up and
  # down: the join time of the model is its work, scaled, and its bytes over
  # a link of bandwidth bytes a second, the other ranks' work overlapping.
  awk -F '\t' -v plane="$plane" -v bandwidth=1.25e9 '
    function fit(xs, ys, m,    i, sx, sy, sxx, sxy) {
      sx = sy = sxx = sxy = 0
      for (i = 1; i <= m; i++) { sx += xs[i]; sy += ys[i]; sxx += xs[i] * xs[i]; sxy += xs[i] * ys[i] }
      fb = (m * sxy - sx * sy) / (m * sxx - sx * sx); fa = (sy - fb * sx) / m
    }
    $1 == "weak" && $2 >= 2 {
      m++; x[m] = log($2) / log(2); mem[m] = $7; most[m] = $8; sent[m] = $9; work[m] = $12; io[m] = $13 + $14
      nr = split($11, b, " ")
      for (k = 1; k <= nr; k++) {
        merges = int(($2 - 2 ^ (k - 1) - 1) / 2 ^ k) + 1
        permerge += b[k] / merges; nmerge++
      }
    }
    END {
      if (m < 2) exit
      scale = (2048 * 2048) / (plane * plane)
      fit(x, mem, m); ma = fa; mb = fb
      fit(x, most, m); xa = fa; xb = fb
      fit(x, sent, m); sa = fa; sb = fb
      fit(x, work, m); wa = fa; wb = fb
      fit(x, io, m); ia = fa; ib = fb
      pm = permerge / nmerge
      printf "\nfit over the weak runs, R >= 2 (256^2 planes, 16 a rank):\n"
      printf "  rank 0 peak boundary memory  %.0f + %.0f log2 R bytes (%.1f + %.1f log2 R bytes a plane pixel)\n", ma, mb, ma / (plane * plane), mb / (plane * plane)
      printf "  largest peak of a rank        %.0f + %.0f log2 R bytes (%.1f + %.1f log2 R bytes a plane pixel)\n", xa, xb, xa / (plane * plane), xb / (plane * plane)
      printf "  most bytes a rank sent        %.0f + %.0f log2 R bytes (%.2f + %.2f log2 R a plane pixel)\n", sa, sb, sa / (plane * plane), sb / (plane * plane)
      printf "  rank 0 bytes in and out       %.0f + %.0f log2 R bytes\n", ia, ib
      printf "  rank 0 join work              %.4f + %.4f log2 R s\n", wa, wb
      printf "  bytes of one merge            %.0f (%.2f a plane pixel)\n", pm, pm / (plane * plane)
      printf "model, 2048^3 bytes (boundary figures x %d, links of %.2f GB/s):\n", scale, bandwidth / 1e9
      for (i = 0; i < 2; i++) {
        R = i == 0 ? 64 : 512; l = log(R) / log(2)
        compute = scale * (wa + wb * l); transfer = scale * (ia + ib * l) / bandwidth
        printf "  %3d nodes, %2d planes a node: boundary memory %.0f MB on rank 0, %.0f MB at most; most sent by a rank %.0f MB; round k: %d / 2^k merges of %.0f MB; join %.2f s (work %.2f s, transfers %.2f s)\n",
          R, 2048 / R, scale * (ma + mb * l) / 1e6, scale * (xa + xb * l) / 1e6, scale * (sa + sb * l) / 1e6, R / 2,
          scale * pm / 1e6, compute + transfer, compute, transfer
      }
    }' "$figures"
  exit "$status"
fi

if [ -z "$inputs" ]; then
  inputs="vol256 vol256_f32"
  [ "$big" -eq 1 ] && inputs=vol512
fi

wall() { sed -n 's/^wall-clock time: \([0-9.]*\) s$/\1/p' "$1"; }
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

printf '%-10s %3s %3s | %10s %10s %6s | %s\n' input R T areaopen_s mpi_s ratio "bytes per merge round (share of the image), answers"
status=0
for name in $inputs; do
input="$data/$name.fld"
if [ ! -f "$input" ]; then
  if [ "$big" -eq 1 ]; then bench_inputs --big >/dev/null; else bench_inputs >/dev/null; fi
fi
image_bytes=$(( $(stat -c %s "$input") ))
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
  printf '%-10s %3d %3d | %10.3f %10.3f %6.2f | %s\n' "$name" "$r" "$t" "$a" "$m" "$(echo "$m / $a" | bc -l)" "$rounds"
  sed -n 's/^Phase times, slowest rank: /        last run: /p' "$build/scratch/m.log"
done
done
rm -f "$build/scratch/mpi_bench_ref.fld" "$build/scratch/mpi_bench_mpi.fld"
exit "$status"
