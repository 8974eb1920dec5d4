#!/usr/bin/env bash
# Reading and writing times of the tool's file formats, apart from the
# filter. Builds in build-perf/ as run.sh does, converts the 8-bit and
# 16-bit structured 4096^2 images into P5, TIFF (uncompressed, LZW,
# Deflate) and PNG with the tool's own writers, and times the read and write
# steps in-process (io_bench); then runs the tool itself on every file and
# reports its process time outside the parallel phase.
#
#   bash bench/io_bench.sh [--runs N] [--threads T] [--big] [--levels]
#
#   --runs N     runs per file (default 5); medians are reported
#   --threads T  thread count of the tool runs (default nproc)
#   --big        also the 512^3 byte volume (128 MB, the largest output)
#   --levels     instead: the PNG and Deflate-TIFF writers' time and file
#                size at zlib levels 1, 3, 6, 9 and the libraries' default,
#                with each filter choice (io_bench --levels), against the
#                default setting
set -euo pipefail
source "$(dirname "$0")/preamble.sh"
cd "$src"

runs=5
threads=$(nproc)
big=0
levels=0
while [ $# -gt 0 ]; do
  case "$1" in
    --runs) runs="$2"; shift ;;
    --threads) threads="$2"; shift ;;
    --big) big=1 ;;
    --levels) levels=1 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
  shift
done

bench_build areaopen gen_inputs run_tool io_bench

work="$build/io"
mkdir -p "$data" "$work"
if [ "$big" = 1 ]; then bench_inputs --big; else bench_inputs; fi
fields="$data/vol256.fld $data/vol256_16.fld"
[ "$big" = 1 ] && fields="$fields $data/vol512.fld"

mem_kb=$(awk '/MemTotal/ {print $2}' /proc/meminfo)
echo "commit $(git -C "$src" rev-parse --short HEAD)$(git -C "$src" diff --quiet HEAD -- . 2>/dev/null || echo ' (with local changes)'), $(date -u '+%Y-%m-%d %H:%M UTC')"
echo "machine: $(nproc) cores ($(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//')), $((mem_kb / 1024 / 1024)) GB"
bench_memory_note
echo "file system of build-perf/io: $(df -T "$work" | awk 'NR == 2 {print $2}')"
echo "$runs runs per file"
echo

if [ "$levels" = 1 ]; then
  # Every setting against the default one of its writer and bit depth:
  # time and size as ratios, from the same interleaved rounds.
  "$build/bench/io_bench" --levels "$work" "$runs" "$data/structured_4096.pgm" "$data/structured16_4096.pgm" |
    grep '^writer=' >"$work/levels.txt"
  awk '
    function f(line, key,   m) { m = line; sub(".*" key "=", "", m); sub(" .*", "", m); return m }
    { w[NR] = f($0, "writer"); b[NR] = f($0, "bits"); l[NR] = f($0, "level"); fl[NR] = f($0, "filters")
      s[NR] = f($0, "file_bytes"); t[NR] = f($0, "write")
      if (l[NR] == -1 && (fl[NR] == "all" || fl[NR] == "horizontal")) { ds[w[NR] b[NR]] = s[NR]; dt[w[NR] b[NR]] = t[NR] } }
    END {
      printf "%-6s %4s %7s %-10s | %8s %8s | %7s %7s\n", "writer", "bits", "level", "filters", "fileMB", "write_s",
        "xsize", "xtime"
      for (i = 1; i <= NR; ++i)
        printf "%-6s %4s %7s %-10s | %8.2f %8.3f | %7.3f %7.3f\n", w[i], b[i], l[i] == -1 ? "default" : l[i], fl[i],
          s[i] / 1048576, t[i], s[i] / ds[w[i] b[i]], t[i] / dt[w[i] b[i]]
    }' "$work/levels.txt"
  echo
  echo "the structured 4096^2 images (16 MB of 8-bit, 32 MB of 16-bit samples); direct writes"
  echo "(no temporary file, no fsync), medians; xsize, xtime: over the default setting of the"
  echo "same writer and depth (PNG: level default, every filter tried on each row; TIFF:"
  echo "level default, horizontal differencing, as the tool's Deflate outputs of such inputs)."
  exit 0
fi

# shellcheck disable=SC2086
"$build/bench/io_bench" "$work" "$runs" "$data/structured_4096.pgm" "$data/structured16_4096.pgm" -- $fields |
  grep '^file=' >"$work/steps.txt"

# Per byte of samples (read + write), against the 8-bit P5 file; codec: the
# read and the direct write less those of the uncompressed TIFF file of the
# same bit depth; atomic: the tool's write over the direct write, split into
# the fsync (write - nosync) and the temporary file and rename (nosync -
# direct).
awk '
  function f(line, key,   m) { m = line; sub(".*" key "=", "", m); sub(" .*", "", m); return m }
  { n[NR] = f($0, "file"); b[NR] = f($0, "sample_bytes"); fb[NR] = f($0, "file_bytes")
    r[NR] = f($0, "read"); w[NR] = f($0, "write"); s[NR] = f($0, "nosync"); d[NR] = f($0, "direct")
    idx[n[NR]] = NR }
  END {
    p = idx["p5_8.pgm"]
    ref_atomic = (r[p] + w[p]) / b[p]; ref_direct = (r[p] + d[p]) / b[p]
    printf "%-18s %6s %6s | %7s %7s %7s %7s | %6s %6s %6s %6s | %7s %7s | %6s %6s\n",
      "file", "MB", "fileMB", "read_s", "write_s", "nosync", "direct", "ns/B", "xP5", "ns/B_d", "xP5_d",
      "rcodec", "wcodec", "sync%", "temp%"
    for (i = 1; i <= NR; ++i) {
      codec_r = "-"; codec_w = "-"
      if (n[i] ~ /_(lzw|deflate)\.tif$/ || n[i] ~ /\.png$/) {
        bits = (n[i] ~ /16/) ? "16" : "8"
        u = idx["tiff" bits "_none.tif"]
        codec_r = sprintf("%.3f", r[i] - r[u]); codec_w = sprintf("%.3f", d[i] - d[u])
      }
      printf "%-18s %6.1f %6.1f | %7.3f %7.3f %7.3f %7.3f | %6.2f %6.2f %6.2f %6.2f | %7s %7s | %6.1f %6.1f\n",
        n[i], b[i] / 1048576, fb[i] / 1048576, r[i], w[i], s[i], d[i],
        (r[i] + w[i]) / b[i] * 1e9, (r[i] + w[i]) / b[i] / ref_atomic,
        (r[i] + d[i]) / b[i] * 1e9, (r[i] + d[i]) / b[i] / ref_direct,
        codec_r, codec_w, (w[i] - s[i]) / d[i] * 100, (s[i] - d[i]) / d[i] * 100
    }
  }' "$work/steps.txt"
echo
echo "read_s: the read step from the page cache; write_s: the tool's write (temporary file,"
echo "fsync, rename); nosync: without the fsync; direct: in place, no temporary file, no"
echo "fsync, no rename. ns/B, xP5: (read + write) per byte of samples and over the 8-bit"
echo "P5 file; ns/B_d, xP5_d: the same with the direct write. rcodec, wcodec: read and direct"
echo "write less those of the uncompressed TIFF file of the same depth. sync%, temp%: the"
echo "fsync (write - nosync) and the temporary file with its rename (nosync - direct), in"
echo "per cent of the direct write."

# The tool on each file: process time outside the parallel phase (read,
# allocation, write, exit), lambda 100. The 16-bit field is run without
# --full-range (its low bytes are filtered; the output has the same size).
echo
echo "the tool, $threads threads, lambda 100, medians of $runs runs:"
printf '%-18s | %7s %7s %7s\n' file proc_s phase_s outside
for f in p5_8.pgm tiff8_none.tif tiff8_lzw.tif tiff8_deflate.tif png8.png \
         p5_16.pgm tiff16_none.tif tiff16_lzw.tif tiff16_deflate.tif png16.png $fields; do
  case "$f" in /*) path=$f ;; *) path="$work/$f" ;; esac
  ext="${f##*.}"
  : >"$work/tool.txt"
  for _ in $(seq "$runs"); do
    "$build/bench/run_tool" "$build/areaopen" "$threads" "$path" 100 "$work/tool_out.$ext" >>"$work/tool.txt"
  done
  awk -v name="$(basename "$f")" '
    function f(line, key,   m) { m = line; sub(".*" key "=", "", m); sub(" .*", "", m); return m }
    { p[NR] = f($0, "process"); q[NR] = f($0, "phase"); o[NR] = p[NR] - q[NR] }
    function med(a,   i, j, t, k) { k = NR; for (i = 1; i <= k; ++i) s[i] = a[i]
      for (i = 1; i <= k; ++i) for (j = i + 1; j <= k; ++j) if (s[j] < s[i]) { t = s[i]; s[i] = s[j]; s[j] = t }
      return s[int((k + 1) / 2)] }
    END { printf "%-18s | %7.3f %7.3f %7.3f\n", name, med(p), med(q), med(o) }' "$work/tool.txt"
  rm -f "$work/tool_out.$ext"
done
echo
echo "outside: proc_s - phase_s of each run (reading, allocation, thread records, writing"
echo "with its fsync, release and exit), median."
