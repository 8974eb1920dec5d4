"""Values of the 32-bit and floating-point dtypes: floats of every kind
(random bit patterns: subnormals, huge magnitudes, the infinities, -0.0),
many ties and none, and the extremes of the integer ranges, against
scikit-image's opening at several thresholds, connectivities and thread
counts. The closing of floats is checked against the negated opening of the
negated image, which is exact; scikit-image's own closing goes through
1 - image, which rounds such values. A pixel the filter leaves keeps its
bits; a new zero is +0.0.
"""

import numpy as np
import pytest
from skimage import morphology

import areaopen
from images import FLOATS, component_sizes, highest, is_float, lowest

GEOMETRIES = [((23, 29), 1), ((23, 29), 2), ((6, 7, 8), 1), ((6, 7, 8), 3)]
THREADS = (1, 3, None)
UNSIGNED_BITS = {np.dtype(np.float32): np.uint32, np.dtype(np.float64): np.uint64}


def bit_patterns(shape, dtype, rng):
    """Random bits read as floats, NaNs replaced by infinities."""
    bits = UNSIGNED_BITS[np.dtype(dtype)]
    values = rng.integers(0, np.iinfo(bits).max, size=shape, dtype=bits, endpoint=True).view(dtype)
    nan = np.isnan(values)
    values[nan] = np.where(rng.random(np.count_nonzero(nan)) < 0.5, -np.inf, np.inf)
    return values


def ladder(dtype):
    """A few values of the dtype from its lowest to its highest."""
    if is_float(dtype):
        tiny = np.finfo(dtype).smallest_subnormal
        huge = np.finfo(dtype).max
        return np.array([-np.inf, -huge, -2.5, -0.0, 0.0, tiny, 1.0, 3.0, huge, np.inf], dtype=dtype)
    info = np.iinfo(dtype)
    top, bottom = int(info.max), int(info.min)
    middle = (top + bottom) // 2
    return np.array([bottom, bottom + 1, middle - 1, middle, middle + 1, middle + 2, top - 1, top], dtype=dtype)


def make_image(kind, shape, dtype, seed):
    rng = np.random.default_rng(seed)
    if kind == "bit_patterns":
        return bit_patterns(shape, dtype, rng)
    values = ladder(dtype)
    if kind == "ties":
        return values[rng.integers(0, len(values), size=shape)]
    # "blocks": runs of the ladder's values in blocks of 2 to 4 pixels along
    # the last axis, so that structures of several pixels sit at the extremes
    steps = rng.integers(0, len(values), size=shape[:-1] + ((shape[-1] + 3) // 4,))
    return values[np.repeat(steps, 4, axis=-1)[..., :shape[-1]]]


def theirs(image, threshold, connectivity, closing):
    if not closing:
        return morphology.area_opening(image, threshold, connectivity)
    if is_float(image.dtype):
        return -morphology.area_opening(-image, threshold, connectivity)
    return morphology.area_closing(image, threshold, connectivity)


def same_bits_where_kept(result, image):
    """Pixels whose value the filter left hold the input's bits."""
    kept = result == image
    if not is_float(image.dtype):
        return True
    bits = UNSIGNED_BITS[image.dtype]
    return np.array_equal(result.view(bits)[kept], image.view(bits)[kept])


CASES = [(np.float32, "bit_patterns"), (np.float64, "bit_patterns"), (np.float32, "ties"), (np.float64, "ties"),
         (np.float32, "blocks"), (np.float64, "blocks"), (np.int32, "ties"), (np.int32, "blocks"),
         (np.uint32, "ties"), (np.uint32, "blocks")]


@pytest.mark.parametrize("closing", (False, True), ids=("opening", "closing"))
@pytest.mark.parametrize("shape,connectivity", GEOMETRIES, ids=str)
@pytest.mark.parametrize("dtype,kind", CASES, ids=[f"{np.dtype(d).name}-{k}" for d, k in CASES])
def test_values_equal_skimage(dtype, kind, shape, connectivity, closing):
    image = make_image(kind, shape, dtype, seed=sum(shape) + connectivity)
    ours = areaopen.area_closing if closing else areaopen.area_opening
    exact = component_sizes(image, connectivity, count=2)
    for threshold in sorted({0, 1, 2, 5, 40, image.size} | set(exact) | {s + 1 for s in exact}):
        expected = theirs(image, threshold, connectivity, closing)
        for threads in THREADS:
            result = ours(image, threshold, connectivity, threads=threads)
            assert result.dtype == image.dtype
            mismatch = np.count_nonzero(result != expected)
            assert mismatch == 0, f"{mismatch} pixels differ at area_threshold={threshold}, threads={threads}"
            assert same_bits_where_kept(result, image), f"area_threshold={threshold}, threads={threads}"
    extreme = highest(dtype) if closing else lowest(dtype)
    assert np.all(ours(image, image.size + 1, connectivity) == extreme)


@pytest.mark.parametrize("dtype", FLOATS, ids=[np.dtype(d).name for d in FLOATS])
def test_zeros_keep_their_sign_and_new_zeros_are_positive(dtype):
    """A background of 0.0 and -0.0 in a checkerboard, with peaks of one
    pixel (pits for the closing) that become 0."""
    rows, columns = np.indices((9, 10))
    image = np.where((rows + columns) % 2 == 0, -0.0, 0.0).astype(dtype)
    for closing, spike in ((False, 7.0), (True, -7.0)):
        spiked = image.copy()
        spiked[4, 4] = spiked[1, 2] = spike
        filter_ = areaopen.area_closing if closing else areaopen.area_opening
        for threads in (1, 4):
            result = filter_(spiked, 2, threads=threads)
            assert np.all(result == 0)
            assert not np.signbit(result[4, 4]) and not np.signbit(result[1, 2]), "a new zero is +0.0"
            assert same_bits_where_kept(result, spiked)
            assert np.count_nonzero(np.signbit(result)) == np.count_nonzero(np.signbit(image)) - 1


NAN_BITS = {np.dtype(np.float32): [0x7FC00000, 0xFFC00000, 0x7F800001, 0xFFA5A5A5],
            np.dtype(np.float64): [0x7FF8000000000000, 0xFFF8000000000000, 0x7FF0000000000001,
                                   0xFFF123456789ABCD]}


def with_nans(dtype, shape, seed):
    """The ladder's values with NaNs of both signs and several payloads."""
    dtype = np.dtype(dtype)
    nans = np.array(NAN_BITS[dtype], dtype=UNSIGNED_BITS[dtype]).view(dtype)
    values = np.concatenate([ladder(dtype), nans])
    return values[np.random.default_rng(seed).integers(0, len(values), size=shape)]


def nan_ordered_reference(image, threshold, connectivity, closing, nan_order):
    """scikit-image's filter on the ranks of the values (NaN one rank below
    or above every number), mapped back: a pixel that keeps its rank keeps
    its bits, the NaN rank gives the first NaN in C order, any other rank
    its number (+0.0 for zero)."""
    nan = np.isnan(image)
    numbers = np.unique(image[~nan])
    numbers[numbers == 0] = 0.0
    ranks = np.searchsorted(numbers, np.where(nan, 0, image)).astype(np.int64) + 1
    nan_rank = 0 if nan_order == "lowest" else len(numbers) + 1
    ranks[nan] = nan_rank
    filtered = (morphology.area_closing if closing else morphology.area_opening)(ranks, threshold, connectivity)
    bits = UNSIGNED_BITS[image.dtype]
    out = np.where(filtered == nan_rank, image.ravel()[np.flatnonzero(nan)[0]] if nan.any() else 0,
                   numbers[np.clip(filtered - 1, 0, len(numbers) - 1)]).astype(image.dtype)
    kept = filtered == ranks
    out.view(bits)[kept] = image.view(bits)[kept]
    return out


@pytest.mark.parametrize("nan_order", ("lowest", "highest"))
@pytest.mark.parametrize("closing", (False, True), ids=("opening", "closing"))
@pytest.mark.parametrize("shape,connectivity", [((11, 13), 1), ((11, 13), 2), ((4, 5, 6), 3)], ids=str)
@pytest.mark.parametrize("dtype", FLOATS, ids=[np.dtype(d).name for d in FLOATS])
def test_nan_order_equals_skimage_on_ranks(dtype, shape, connectivity, closing, nan_order):
    image = with_nans(dtype, shape, seed=len(shape) + connectivity)
    ours = areaopen.area_closing if closing else areaopen.area_opening
    bits = UNSIGNED_BITS[np.dtype(dtype)]
    for threshold in (2, 4, 9):
        expected = nan_ordered_reference(image, threshold, connectivity, closing, nan_order)
        for threads in (1, 3):
            result = ours(image, threshold, connectivity, threads=threads, nan_order=nan_order)
            assert np.array_equal(result.view(bits), expected.view(bits)), f"area_threshold={threshold}, threads={threads}"
    # An image without NaN: the result of nan_order=None.
    plain = ladder(dtype)[np.random.default_rng(5).integers(0, 10, size=shape)]
    assert np.array_equal(ours(plain, 4, connectivity, nan_order=nan_order).view(bits),
                          ours(plain, 4, connectivity).view(bits))
