"""Benchmark of the Python module, all figures from one run:

(a) areaopen.area_opening on the benchmark's inputs (the 4096^2 structured
    image and the 256^3 volume of gen_inputs, in bytes and in float32)
    against the command-line tool's parallel phase on the same files, at 1
    thread and at every CPU: the binding's overhead (argument checks, the
    library's copies in and out, which its workers make slab by slab,
    allocation and release of its arrays, the result) as a fraction of the
    tool's filter time;
(b) areaopen.area_opening against skimage.morphology.area_opening on the
    same arrays, at 1 thread and at every CPU; scikit-image takes 3 to 5
    us a pixel in 2-D and 6 to 8 us a voxel in 3-D on bytes (about twice
    and five times that on float32), so this comparison uses crops of the
    inputs (--crop2d, --crop3d) unless --full-skimage.

The runs of the two sides of each ratio are interleaved (A, B, A, B, ...);
medians are reported. Builds the tool, gen_inputs, run_tool and the module in
build-perf/ (as bench/run.sh does) unless --no-build.

    /usr/bin/python3 bench/python_bench.py [--runs 5] [--skimage-runs 2] [--lambda 100]
        [--threads "1 15"] [--inputs "structured_4096 vol256 structured_f32_4096 vol256_f32"]
        [--crop2d 2048] [--crop3d 128] [--full-skimage] [--no-build]

Run it with the interpreter that has NumPy and scikit-image (Debian's
/usr/bin/python3); the module is built for that interpreter.
"""

import argparse
import os
import re
import statistics
import subprocess
import sys
import time

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
FILES = {"structured_4096": "structured_4096.pgm", "vol256": "vol256.fld",
         "structured_f32_4096": "structured_f32_4096.tif", "vol256_f32": "vol256_f32.fld"}


def parse_args():
    cpus = len(os.sched_getaffinity(0))
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--runs", type=int, default=5, help="runs of each side of (a) and of ours in (b)")
    p.add_argument("--skimage-runs", type=int, default=2, help="runs of scikit-image in (b)")
    p.add_argument("--lambda", dest="lam", type=float, default=100, help="area threshold")
    p.add_argument("--threads", default=f"1 {cpus}", help="thread counts")
    p.add_argument("--inputs", default=" ".join(FILES), help="inputs, of " + " ".join(FILES))
    p.add_argument("--crop2d", type=int, default=2048, help="side of the 2-D crop of (b)")
    p.add_argument("--crop3d", type=int, default=128, help="side of the 3-D crop of (b)")
    p.add_argument("--full-skimage", action="store_true", help="(b) on the whole inputs")
    p.add_argument("--build", default=os.path.join(ROOT, "build-perf"), help="build folder")
    p.add_argument("--no-build", action="store_true", help="use the build folder as it is")
    return p.parse_args()


def build(folder):
    subprocess.run(["cmake", "-S", ROOT, "-B", folder, "-DCMAKE_BUILD_TYPE=Release", "-DAREAOPEN_BENCH=ON",
                    "-DAREAOPEN_TESTS=OFF", f"-DPython3_EXECUTABLE={sys.executable}"],
                   check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", folder, "--parallel", str(min(8, len(os.sched_getaffinity(0)))), "--target",
                    "areaopen", "gen_inputs", "run_tool", "areaopen_python"], check=True, stdout=subprocess.DEVNULL)


def read_pgm(path):
    with open(path, "rb") as f:
        data = f.read()
    tokens, pos = [], 2
    while len(tokens) < 3:
        while data[pos:pos + 1].isspace():
            pos += 1
        if data[pos:pos + 1] == b"#":
            pos = data.index(b"\n", pos)
            continue
        end = pos
        while not data[end:end + 1].isspace():
            end += 1
        tokens.append(int(data[pos:end]))
        pos = end
    width, height, maxval = tokens
    dtype = np.uint8 if maxval < 256 else np.dtype(">u2")
    return np.frombuffer(data, dtype=dtype, count=width * height, offset=pos + 1).reshape(height, width)


def read_field(path):
    with open(path, "rb") as f:
        data = f.read()
    end = data.index(b"\f\f")
    header = data[:end].decode()
    dims = [int(re.search(rf"dim{k}\s*=\s*(\d+)", header).group(1)) for k in (1, 2, 3)]
    kind = re.search(r"data\s*=\s*(\w+)", header).group(1)
    dtype = {"byte": np.uint8, "short": np.int16, "float": np.float32}[kind]
    return np.frombuffer(data, dtype=dtype, count=dims[0] * dims[1] * dims[2], offset=end + 2).reshape(
        dims[2], dims[1], dims[0])


def tool_phase(folder, path, threads, lam, output):
    """The tool's parallel phase, from run_tool's line."""
    done = subprocess.run([os.path.join(folder, "bench", "run_tool"), os.path.join(folder, "areaopen"), str(threads),
                           path, repr(lam), output], check=True, capture_output=True, text=True)
    return float(re.search(r"phase=([0-9.]+)", done.stdout).group(1))


def seconds(call):
    start = time.perf_counter()
    result = call()
    return time.perf_counter() - start, result


def main():
    args = parse_args()
    folder = os.path.abspath(args.build)
    if not args.no_build:
        build(folder)
    sys.path.insert(0, os.path.join(folder, "python"))
    import areaopen
    from skimage import morphology

    inputs = os.path.join(folder, "inputs")
    os.makedirs(inputs, exist_ok=True)
    subprocess.run([os.path.join(folder, "bench", "gen_inputs"), inputs], check=True, stdout=subprocess.DEVNULL)
    scratch = os.path.join(folder, "scratch")
    os.makedirs(scratch, exist_ok=True)
    threads = [int(t) for t in args.threads.split()]
    lam = args.lam
    arrays = {}
    for name in args.inputs.split():
        path = os.path.join(inputs, FILES[name])
        if path.endswith(".pgm"):
            arrays[name] = (path, read_pgm(path))
        elif path.endswith(".tif"):
            import tifffile
            arrays[name] = (path, tifffile.imread(path))
        else:
            arrays[name] = (path, read_field(path))

    commit = subprocess.run(["git", "-C", ROOT, "rev-parse", "--short", "HEAD"], capture_output=True,
                            text=True).stdout.strip()
    model = next((line.split(":", 1)[1].strip() for line in open("/proc/cpuinfo") if line.startswith("model name")),
                 "?")
    print(f"commit {commit}, {time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}")
    print(f"machine: {len(os.sched_getaffinity(0))} CPUs ({model}); Python {sys.version.split()[0]}, "
          f"NumPy {np.__version__}, scikit-image {__import__('skimage').__version__}")
    print(f"lambda {lam:g}, connectivity 4 / 6, opening; " +
          ", ".join(f"{name} {image.dtype}" for name, (_, image) in arrays.items()))
    print()
    print(f"(a) Python call against the tool's parallel phase, {args.runs} interleaved runs, medians")
    print(f"{'input':19} {'thr':>3} | {'tool_s':>8} {'python_s':>8} | {'py/tool':>7} {'overhead':>8} {'extra_s':>8}")
    for name, (path, image) in arrays.items():
        output = os.path.join(scratch, "python_bench" + os.path.splitext(path)[1])
        for t in threads:
            tool, ours = [], []
            for _ in range(args.runs):
                tool.append(tool_phase(folder, path, t, lam, output))
                ours.append(seconds(lambda: areaopen.area_opening(image, lam, threads=t))[0])
            a, b = statistics.median(tool), statistics.median(ours)
            print(f"{name:19} {t:3} | {a:8.3f} {b:8.3f} | {b / a:7.3f} {100 * (b - a) / a:7.1f}% {b - a:8.3f}")
        os.remove(output)
    print()

    crops = {name: (slice(0, args.crop2d),) * 2 if image.ndim == 2 else (slice(0, args.crop3d),) * 3
             for name, (_, image) in arrays.items()}
    print(f"(b) Python call against scikit-image on the same array, {args.runs} runs of ours, "
          f"{args.skimage_runs} of scikit-image, interleaved, medians")
    print(f"{'array':30} {'thr':>3} | {'skimage_s':>9} {'python_s':>8} | {'skimage/py':>10}")
    for name, (_, image) in arrays.items():
        array = image if args.full_skimage else np.ascontiguousarray(image[crops[name]])
        label = f"{name}" if args.full_skimage else f"{name}[{'x'.join(str(n) for n in array.shape)}]"
        theirs = []
        ours = {t: [] for t in threads}
        expected = None
        for r in range(max(args.runs, args.skimage_runs)):
            if r < args.skimage_runs:
                elapsed, expected = seconds(lambda: morphology.area_opening(array, lam, 1))
                theirs.append(elapsed)
            if r < args.runs:
                for t in threads:
                    elapsed, result = seconds(lambda: areaopen.area_opening(array, lam, 1, threads=t))
                    ours[t].append(elapsed)
                    if not np.array_equal(result, expected):
                        print(f"RESULTS DIFFER: {label} at {t} threads", file=sys.stderr)
                        sys.exit(1)
        s = statistics.median(theirs)
        for t in threads:
            b = statistics.median(ours[t])
            print(f"{label:30} {t:3} | {s:9.3f} {b:8.3f} | {s / b:10.1f}")
    print()
    print("py/tool: the Python call's time over the tool's parallel phase (phase_s of bench/run.sh: the tool's")
    print("arrays are allocated before it and released after it); overhead: the difference, in per cent of the")
    print("phase; extra_s: the difference in seconds. skimage/py: how many times faster the Python call is than")
    print("scikit-image, whose results it equals.")


if __name__ == "__main__":
    main()
