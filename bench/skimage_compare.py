#!/usr/bin/python3
"""The tool against scikit-image's area_opening on the same float32 arrays:
the benchmark's float32 structured image and volume (build-perf/inputs,
made by gen_inputs). For each, scikit-image filters the array in-process
(one thread: its max-tree has no threads), the tool filters the file at 1
thread and at all threads; the outputs must be identical, bit for bit.
Prints the times (scikit-image's call alone; the tool's parallel phase from
its wall-clock line, which counts ranking the values, building, merging,
filtering and mapping back) and their ratios.

    /usr/bin/python3 bench/skimage_compare.py [lambda] [runs] [input ...]

The inputs: structured_f32_4096 and vol256_f32 (default both).
"""
import os
import re
import subprocess
import sys
import time

import numpy as np
import tifffile
from skimage.morphology import area_opening

here = os.path.dirname(os.path.abspath(__file__))
build = os.path.join(here, "..", "build-perf")
data = os.path.join(build, "inputs")
scratch = os.path.join(build, "scratch")
tool = os.path.join(build, "areaopen")


def read_field(path):
    raw = open(path, "rb").read()
    start = raw.index(b"\f\f") + 2
    fields = dict(line.replace(" ", "").split("=", 1) for line in raw[:start].decode().splitlines() if "=" in line)
    dims = [int(fields["dim%d" % k]) for k in (1, 2, 3)]
    return np.frombuffer(raw[start:], dtype="<f4").reshape(dims[::-1]).copy()


def tool_run(path, threads, lam, out):
    r = subprocess.run([tool, str(threads), path, str(lam), out], capture_output=True, text=True, check=True)
    phase = float(re.search(r"wall-clock time: ([0-9.]+) s", r.stdout).group(1))
    return phase


def main():
    lam = int(sys.argv[1]) if len(sys.argv) > 1 else 100
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    wanted = sys.argv[3:] or ["structured_f32_4096", "vol256_f32"]
    threads = os.cpu_count()
    os.makedirs(scratch, exist_ok=True)
    print("lambda %d, medians of %d runs, %d threads" % (lam, runs, threads))
    print("%-22s %10s %10s %10s %9s %9s %s" % ("input", "skimage_s", "tool_1_s", "tool_N_s", "sk/1", "sk/N", "identical"))
    status = 0
    for name, path, reader, conn in (
            ("structured_f32_4096", os.path.join(data, "structured_f32_4096.tif"), tifffile.imread, 1),
            ("vol256_f32", os.path.join(data, "vol256_f32.fld"), read_field, 1)):
        if name not in wanted:
            continue
        array = np.ascontiguousarray(reader(path))
        times = []
        for _ in range(runs):
            start = time.perf_counter()
            reference = area_opening(array, area_threshold=lam, connectivity=conn)
            times.append(time.perf_counter() - start)
        sk = float(np.median(times))
        ext = ".tif" if path.endswith(".tif") else ".fld"
        results = {}
        same = True
        for t in (1, threads):
            out = os.path.join(scratch, "skimage_cmp_%s_%d%s" % (name, t, ext))
            results[t] = float(np.median([tool_run(path, t, lam, out) for _ in range(runs)]))
            got = tifffile.imread(out) if ext == ".tif" else read_field(out)
            same = same and got.dtype == reference.dtype and np.array_equal(got.view(np.uint32),
                                                                            reference.view(np.uint32))
            os.remove(out)
        if not same:
            status = 1
        print("%-22s %10.3f %10.3f %10.3f %9.1f %9.1f %s" % (name, sk, results[1], results[threads], sk / results[1],
                                                            sk / results[threads], "yes" if same else "NO"))
    return status


if __name__ == "__main__":
    sys.exit(main())
