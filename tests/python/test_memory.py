"""A thousand calls leave the resident memory where the first ones left it:
no result, input copy, library array or exception is kept."""

import resource

import numpy as np
import pytest

import areaopen
from images import structured_image

CALLS = 1000
# A leak of one result per call would add CALLS * 64 KB; one of the
# library's per-pixel arrays far more.
ALLOWED_GROWTH = 16 << 20


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * resource.getpagesize()


def test_resident_memory_is_stable_over_many_calls():
    image = structured_image((128, 256), np.uint16, seed=4)
    variants = [
        lambda: areaopen.area_opening(image, 50, threads=2),
        lambda: areaopen.area_closing(image[::-1, ::2], 50, 2, threads=1),
        # copied first: non-native byte order, misaligned samples
        lambda: areaopen.area_opening(swapped, 50),
        lambda: areaopen.area_opening(misaligned, 50, threads=2),
        lambda: areaopen.area_opening(image.astype(np.int16), 20),
        # ranked through the values: straight from the array, and from a copy
        lambda: areaopen.area_closing(values, 20, threads=2),
        lambda: areaopen.area_opening(values[::-1].astype(np.float64), 20),
    ]
    values = image.astype(np.float32)
    swapped = image.astype(image.dtype.newbyteorder("S"))
    buffer = np.zeros(image.nbytes + 1, dtype=np.uint8)
    misaligned = np.frombuffer(buffer.data, dtype=np.uint16, count=image.size, offset=1).reshape(image.shape)
    misaligned[...] = image

    def refused():
        with pytest.raises(ValueError):
            areaopen.area_opening(image, 50, connectivity=7)

    with_nan = values.copy()
    with_nan[100, 7] = np.nan

    def refused_nan():
        with pytest.raises(ValueError):
            areaopen.area_opening(with_nan, 50)

    variants += [refused, refused_nan]
    for k in range(60):
        variants[k % len(variants)]()
    before = resident_bytes()
    for k in range(CALLS):
        variants[k % len(variants)]()
    growth = resident_bytes() - before
    assert growth < ALLOWED_GROWTH, f"resident memory grew by {growth / 2 ** 20:.1f} MB over {CALLS} calls"
