"""Every refused argument is a Python exception that says what is accepted;
memory and thread-start failures of the library are MemoryError and
RuntimeError, after which the module keeps working."""

import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import areaopen

IMAGE = np.zeros((8, 9), dtype=np.uint8)
ACCEPTED_DTYPES = "uint8, uint16, int16, int32, uint32, float32 or float64"


def with_nan(dtype, shape, *positions):
    """Ones with NaN at positions (the first one a NaN of the sign bit set)."""
    image = np.ones(shape, dtype=dtype)
    for k, at in enumerate(positions):
        image[at] = -np.nan if k == 0 else np.nan
    return image

VOLUME = np.zeros((4, 5, 6), dtype=np.uint16)

# id: (image, keyword arguments, exception, fragments of its message)
REFUSED = {
    "ndim_0": (np.uint8(3), {}, ValueError, ["2 dimensions", "not 0"]),
    "ndim_1": (np.zeros(5, np.uint8), {}, ValueError, ["2 dimensions", "or 3", "not 1"]),
    "ndim_4": (np.zeros((2, 2, 2, 2), np.uint8), {}, ValueError, ["not 4"]),
    "none_image": (None, {}, ValueError, ["2 dimensions"]),
    "dtype_int8": (IMAGE.astype(np.int8), {}, ValueError, [ACCEPTED_DTYPES, "not int8"]),
    "dtype_int64": (IMAGE.astype(np.int64), {}, ValueError, [ACCEPTED_DTYPES, "not int64"]),
    "dtype_int64_list": ([[1, 2, 3], [4, 5, 6]], {}, ValueError, ["not int64"]),
    "dtype_uint64": (IMAGE.astype(np.uint64), {}, ValueError, [ACCEPTED_DTYPES, "not uint64"]),
    "dtype_float16": (IMAGE.astype(np.float16), {}, ValueError, [ACCEPTED_DTYPES, "not float16"]),
    "dtype_longdouble": (IMAGE.astype(np.longdouble), {}, ValueError, ["not float128"]),
    "dtype_bool": (IMAGE.astype(bool), {}, ValueError, [ACCEPTED_DTYPES, "not bool"]),
    "dtype_complex": (IMAGE.astype(np.complex64), {}, ValueError, ["not complex64"]),
    "dtype_object": (IMAGE.astype(object), {}, ValueError, ["not object"]),
    "dtype_datetime": (IMAGE.astype("datetime64[s]"), {}, ValueError, ["not datetime64[s]"]),
    "nan_2d": (with_nan(np.float64, (5, 7), (2, 3), (4, 6)), {}, ValueError,
               ["image[2, 3] is NaN", "first NaN in C order"]),
    "nan_3d_float32": (with_nan(np.float32, (3, 4, 5), (1, 0, 4), (2, 3, 0)), {"threads": 3}, ValueError,
                       ["image[1, 0, 4] is NaN"]),
    "nan_negative_first_pixel": (with_nan(np.float64, (4, 4), (0, 0)), {}, ValueError, ["image[0, 0] is NaN"]),
    "nan_in_view": (with_nan(np.float32, (6, 8), (4, 1), (0, 0))[::-1], {}, ValueError, ["image[1, 1] is NaN"]),
    "nan_swapped_bytes": (with_nan(np.dtype(">f8"), (3, 3, 3), (2, 2, 2)), {}, ValueError, ["image[2, 2, 2] is NaN"]),
    "connectivity_0": (IMAGE, {"connectivity": 0}, ValueError, ["1 (4 neighbours) or 2 (8 neighbours)", "not 0"]),
    "connectivity_3_in_2d": (IMAGE, {"connectivity": 3}, ValueError, ["2-D", "not 3"]),
    "connectivity_4_in_3d": (VOLUME, {"connectivity": 4}, ValueError, ["1 (6 neighbours), 2 (18) or 3 (26)"]),
    "connectivity_negative": (VOLUME, {"connectivity": -1}, ValueError, ["not -1"]),
    "connectivity_huge": (IMAGE, {"connectivity": 2 ** 80}, ValueError, ["connectivity must be"]),
    "connectivity_float": (IMAGE, {"connectivity": 1.0}, TypeError, ["connectivity must be an integer", "float"]),
    "connectivity_str": (IMAGE, {"connectivity": "1"}, TypeError, ["connectivity must be an integer"]),
    "threads_0": (IMAGE, {"threads": 0}, ValueError, ["threads must be None", "1 to 128", "not 0"]),
    "threads_negative": (IMAGE, {"threads": -2}, ValueError, ["1 to 128"]),
    "threads_above_largest": (IMAGE, {"threads": 129}, ValueError, ["1 to 128", "not 129"]),
    "threads_huge": (IMAGE, {"threads": 2 ** 70}, ValueError, ["1 to 128"]),
    "threads_float": (IMAGE, {"threads": 2.0}, TypeError, ["threads must be an integer"]),
    "threads_str": (IMAGE, {"threads": "2"}, TypeError, ["threads must be an integer"]),
    "nan_order_unknown": (IMAGE, {"nan_order": "low"}, ValueError,
                          ["nan_order must be None (NaN is refused), 'lowest' or 'highest'", "not 'low'"]),
    "nan_order_capitalised": (with_nan(np.float32, (3, 3), (1, 1)), {"nan_order": "Highest"}, ValueError,
                              ["not 'Highest'"]),
    "nan_order_bytes": (IMAGE, {"nan_order": b"lowest"}, ValueError, ["not b'lowest'"]),
    "nan_order_int": (IMAGE, {"nan_order": 1}, ValueError, ["nan_order must be", "not 1"]),
    "nan_order_bool": (IMAGE, {"nan_order": True}, ValueError, ["not True"]),
    "threshold_nan": (IMAGE, {"area_threshold": float("nan")}, ValueError, ["NaN"]),
    "threshold_numpy_nan": (IMAGE, {"area_threshold": np.float32("nan")}, ValueError, ["NaN"]),
    "threshold_str": (IMAGE, {"area_threshold": "64"}, TypeError, ["area_threshold must be a real number"]),
    "threshold_none": (IMAGE, {"area_threshold": None}, TypeError, ["area_threshold must be a real number"]),
    "too_many_pixels": (np.broadcast_to(np.uint8(0), (1 << 16, 1 << 15)), {}, ValueError, ["2^31"]),
    "too_many_voxels": (np.broadcast_to(np.int16(0), (1 << 11, 1 << 10, 1 << 10)), {}, ValueError, ["2^31"]),
}


@pytest.mark.parametrize("operation", (areaopen.area_opening, areaopen.area_closing), ids=("opening", "closing"))
@pytest.mark.parametrize("case", REFUSED)
def test_refused_argument_raises(case, operation):
    image, kwargs, exception, fragments = REFUSED[case]
    with pytest.raises(exception) as raised:
        operation(image, **kwargs)
    for fragment in fragments:
        assert fragment in str(raised.value)


def test_threads_is_keyword_only():
    with pytest.raises(TypeError):
        areaopen.area_opening(IMAGE, 64, 1, 2)
    with pytest.raises(TypeError):
        areaopen.area_opening(IMAGE, 64, 1, thread=2)


# Accepted arguments and the plain ones they mean.
ACCEPTED = [
    ({"connectivity": np.int64(2)}, {"connectivity": 2}),
    ({"connectivity": True}, {"connectivity": 1}),
    ({"area_threshold": np.uint16(5)}, {"area_threshold": 5}),
    ({"area_threshold": np.float32(4.5)}, {"area_threshold": 4.5}),
    ({"threads": np.int32(3)}, {"threads": 3}),
    ({"threads": 128}, {"threads": 1}),
]


@pytest.mark.parametrize("given,meant", ACCEPTED, ids=str)
def test_numpy_scalars_and_limits_are_accepted(given, meant):
    image = np.arange(48, dtype=np.uint8).reshape(6, 8) % 7
    assert np.array_equal(areaopen.area_opening(image, **{"area_threshold": 5, **given}),
                          areaopen.area_opening(image, **{"area_threshold": 5, **meant}))


def run_python(code, **environment):
    """Runs code in a new interpreter with the module on its path; returns
    its standard output."""
    env = dict(os.environ, **environment)
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=env, capture_output=True, text=True,
                          timeout=300)
    assert done.returncode == 0, f"exit status {done.returncode}\n{done.stdout}\n{done.stderr}"
    return done.stdout


@pytest.mark.parametrize("dtype", ("uint8", "uint16"))
def test_out_of_memory_is_memory_error(dtype):
    """Under an address-space limit that leaves room for the input and the
    result but not for the filter's arrays; then the limit is lifted and the
    same call succeeds."""
    out = run_python(f"""
        import resource
        import numpy as np
        import areaopen

        rng = np.random.default_rng(0)
        image = rng.integers(0, 200, size=(4096, 2048)).astype(np.{dtype})
        small = image[:40, :50].copy()
        expected = areaopen.area_opening(small, 10, threads=1)

        def mapped_bytes():
            with open("/proc/self/statm") as statm:
                return int(statm.read().split()[0]) * resource.getpagesize()

        soft, hard = resource.getrlimit(resource.RLIMIT_AS)
        resource.setrlimit(resource.RLIMIT_AS, (mapped_bytes() + (64 << 20), hard))
        try:
            areaopen.area_opening(image, 100, threads=1)
        except MemoryError as error:
            print("MemoryError:", error)
        finally:
            resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
        assert np.array_equal(areaopen.area_opening(small, 10, threads=1), expected)
        assert areaopen.area_opening(image, 100, threads=1).shape == image.shape
        print("ok")
        """)
    assert "MemoryError: not enough memory" in out
    assert out.rstrip().endswith("ok")


# (dtype, threads, the start that fails): a float32 call of 4 threads starts
# 4 to rank, 4 to filter and 4 to map the ranks back to values.
THREAD_FAILURES = [("uint8", 1, 1), ("uint8", 4, 1), ("uint8", 4, 3), ("float32", 4, 2), ("float32", 4, 6),
                   ("float32", 4, 12)]


@pytest.mark.parametrize("dtype,threads,failing_start", THREAD_FAILURES)
def test_thread_start_failure_is_runtime_error(thread_shim, dtype, threads, failing_start):
    """The preloaded shim fails one thread start of the call; a later call
    gives the right result or RuntimeError again, never a wrong result."""
    out = run_python(f"""
        import ctypes
        import os
        import numpy as np
        import areaopen

        shim = ctypes.CDLL(os.environ["AREAOPEN_TEST_THREAD_SHIM"])
        image = (np.arange(64 * 64, dtype=np.uint32).reshape(64, 64) * 2654435761 % 251).astype(np.{dtype})
        expected = areaopen.area_opening(image, 10, threads={threads})
        os.environ["AREAOPEN_TEST_FAIL_THREAD_START"] = str(shim.areaopen_test_thread_starts() + {failing_start})
        try:
            areaopen.area_opening(image, 10, threads={threads})
        except RuntimeError as error:
            print("RuntimeError:", error)
        del os.environ["AREAOPEN_TEST_FAIL_THREAD_START"]
        try:
            assert np.array_equal(areaopen.area_opening(image, 10, threads={threads}), expected)
            print("later call: filtered")
        except RuntimeError as error:
            print("later call: RuntimeError:", error)
        print("ok")
        """, LD_PRELOAD=thread_shim)
    assert "RuntimeError: a worker thread could not be started" in out
    assert out.rstrip().endswith("ok")
