"""Calls from several Python threads at once give the results of the same
calls made one after the other; the filter runs with the GIL released; the
worker count never changes a result."""

import os
import subprocess
import sys
import textwrap
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest

import areaopen
from images import DTYPES, random_image, structured_image

OPERATIONS = (areaopen.area_opening, areaopen.area_closing)


def call_table():
    """(function, image, threshold, connectivity, threads) of mixed dtypes,
    dimensions, operations and thread counts; some images shared by many
    calls."""
    shared = structured_image((64, 80), np.uint16, seed=21)
    shared.setflags(write=False)
    calls = []
    for i in range(48):
        dtype = DTYPES[i % len(DTYPES)]
        shape = (48, 57) if i % 2 else (10, 12, 14)
        image = shared if i % 4 == 0 else structured_image(shape, dtype, seed=i)
        connectivity = 1 + i % image.ndim
        threads = (1, 2, 3, None)[i % 4]
        calls.append((OPERATIONS[i % 2], image, (5, 40, 300)[i % 3], connectivity, threads))
    return calls


def test_concurrent_calls_equal_serial_calls():
    calls = call_table()
    serial = [f(image, t, c, threads=n) for f, image, t, c, n in calls]
    for workers in (2, 8):
        with ThreadPoolExecutor(max_workers=workers) as pool:
            futures = [pool.submit(f, image, t, c, threads=n) for f, image, t, c, n in calls]
            results = [future.result() for future in futures]
        for k, (result, expected) in enumerate(zip(results, serial)):
            assert np.array_equal(result, expected), f"call {k} with {workers} Python threads"


def test_concurrent_errors_do_not_disturb_other_calls():
    good = structured_image((40, 40), np.uint8, seed=2)
    expected = areaopen.area_opening(good, 30)

    def call(k):
        if k % 3 == 0:
            with pytest.raises(ValueError):
                areaopen.area_opening(good, 30, connectivity=5)
            return None
        return areaopen.area_opening(good, 30, threads=1 + k % 4)

    with ThreadPoolExecutor(max_workers=6) as pool:
        for result in pool.map(call, range(60)):
            assert result is None or np.array_equal(result, expected)


@pytest.mark.parametrize("dtype", DTYPES, ids=[np.dtype(d).name for d in DTYPES])
def test_thread_count_above_planes_is_lowered(dtype):
    """More workers than planes (rows of a 2-D image), up to the largest
    count: the result of one worker."""
    for shape in ((3, 50), (2, 20, 20), (1, 30, 30)):
        image = random_image(shape, dtype, levels=9, seed=3)
        expected = areaopen.area_opening(image, 12, threads=1)
        for threads in (2, 7, 128):
            assert np.array_equal(areaopen.area_opening(image, 12, threads=threads), expected)


def run_with_shim(thread_shim, code):
    """Runs code in a new interpreter with the thread-start shim preloaded;
    returns its standard output."""
    env = dict(os.environ, LD_PRELOAD=thread_shim)
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=env, capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr
    return done.stdout


SHIM_PRELUDE = """
import ctypes
import os
import numpy as np
import areaopen

shim = ctypes.CDLL(os.environ["AREAOPEN_TEST_THREAD_SHIM"])

def starts_during(call):
    before = shim.areaopen_test_thread_starts(), shim.areaopen_test_thread_starts_holding_gil()
    call()
    after = shim.areaopen_test_thread_starts(), shim.areaopen_test_thread_starts_holding_gil()
    return after[0] - before[0], after[1] - before[1]
"""


def test_gil_is_released_while_filtering(thread_shim):
    """The preloaded shim sees the library's worker threads start while the
    calling thread does not hold the GIL."""
    out = run_with_shim(thread_shim, SHIM_PRELUDE + """
image = np.zeros((64, 64), dtype=np.uint8)
print(*starts_during(lambda: areaopen.area_opening(image, 10, threads=2)))
print(*starts_during(lambda: areaopen.area_closing(image.astype(np.int16), 10, threads=3)))
""")
    for line in out.splitlines():
        starts, holding_gil = map(int, line.split())
        if starts == 0:
            pytest.skip("the library started no thread during the call (a pool made earlier)")
        assert holding_gil == 0, f"{holding_gil} of {starts} worker starts with the GIL held"


def test_default_threads_are_the_cpus_the_process_may_run_on(thread_shim):
    """threads=None starts one worker per CPU of the affinity mask (here
    masks of one and two CPUs), the same result as one worker."""
    if len(os.sched_getaffinity(0)) < 2:
        pytest.skip("needs two CPUs")
    out = run_with_shim(thread_shim, SHIM_PRELUDE + """
image = (np.arange(64 * 64, dtype=np.uint32).reshape(64, 64) * 2654435761 % 251).astype(np.uint8)
expected = areaopen.area_opening(image, 30, threads=1)
cpus = sorted(os.sched_getaffinity(0))
print(starts_during(lambda: areaopen.area_opening(image, 30, threads=3))[0])
for mask in ({cpus[0]}, set(cpus[:2])):
    os.sched_setaffinity(0, mask)
    result = []
    print(starts_during(lambda: result.append(areaopen.area_opening(image, 30)))[0])
    assert np.array_equal(result[0], expected)
""")
    explicit, one_cpu, two_cpus = map(int, out.split())
    if explicit == 0:
        pytest.skip("the library started no thread during the call (a pool made earlier)")
    assert explicit == 3
    assert (one_cpu, two_cpus) == (1, 2)
