"""What area_threshold means: a structure of exactly area_threshold pixels
is kept and one of fewer is removed, as in scikit-image; thresholds of at
most 1 change nothing; above the image's size everything becomes the
dtype's extreme. Thin images (axes of 1 or 2 pixels) are checked against
the threshold decomposition of images.py."""

import numpy as np
import pytest
from skimage import morphology

import areaopen
from images import DTYPES, highest, lowest, random_image, reference_closing, reference_opening

OPERATIONS = {
    "opening": (areaopen.area_opening, morphology.area_opening, reference_opening),
    "closing": (areaopen.area_closing, morphology.area_closing, reference_closing),
}
DTYPE_IDS = [np.dtype(d).name for d in DTYPES]


def plateau_image(ndim, dtype, size, closing):
    """A background with two plateaus of size and size + 1 pixels, each a
    4-connected run along a serpentine path; brighter than the background
    for an opening, darker for a closing. For int16 the background is
    negative and the plateaus positive (the other way round for a closing),
    which an unsigned reading of the bits would order wrongly; for floats
    the plateaus alternate -0.0 and +0.0, which are the one value 0."""
    shape = (11, 13) if ndim == 2 else (5, 11, 13)
    if np.dtype(dtype).kind == "f":
        background, plateau = (5.5, 0.0) if closing else (-5.5, -0.0)
    elif np.dtype(dtype).kind == "i":
        background, plateau = (5, -3) if closing else (-5, 3)
    else:
        background, plateau = (200, 90) if closing else (90, 200)
    image = np.full(shape, background, dtype=dtype)
    plane = image if ndim == 2 else image[2]
    for top, n in ((1, size), (6, size + 1)):
        path = [(top + r, c if r % 2 == 0 else 12 - c) for r in range(4) for c in range(1, 12)]
        for k, (r, c) in enumerate(path[:n]):
            plane[r, c] = -plateau if k % 2 and plateau == 0 else plateau  # -0.0 and +0.0 alternate
    return image, background, plateau


@pytest.mark.parametrize("operation", OPERATIONS)
@pytest.mark.parametrize("ndim", (2, 3))
@pytest.mark.parametrize("dtype", DTYPES, ids=DTYPE_IDS)
@pytest.mark.parametrize("size", (1, 3, 12, 25))
def test_structure_of_exactly_threshold_pixels_is_kept(size, dtype, ndim, operation):
    ours, theirs, _ = OPERATIONS[operation]
    image, background, plateau = plateau_image(ndim, dtype, size, operation == "closing")
    count = np.count_nonzero(image == plateau)
    assert count == 2 * size + 1
    cases = {  # threshold: plateau pixels left
        size - 0.5: 2 * size + 1,
        size: 2 * size + 1,       # both plateaus kept
        size + 0.5: size + 1,     # the smaller one removed
        size + 1: size + 1,
        size + 1.5: 0,
        size + 2: 0,
    }
    for threshold, left in cases.items():
        expected = theirs(image, threshold)
        for threads in (1, None):
            result = ours(image, threshold, threads=threads)
            assert np.array_equal(result, expected), f"area_threshold={threshold}"
            assert np.count_nonzero(result == plateau) == left, f"area_threshold={threshold}"
            assert np.count_nonzero(result == background) == image.size - left


@pytest.mark.parametrize("operation", OPERATIONS)
@pytest.mark.parametrize("shape", [(20, 30), (6, 7, 8)], ids=str)
@pytest.mark.parametrize("dtype", DTYPES, ids=DTYPE_IDS)
def test_threshold_of_at_most_one_changes_nothing(dtype, shape, operation):
    ours, _, _ = OPERATIONS[operation]
    image = random_image(shape, dtype, levels=5000, seed=1)
    for threshold in (-7, 0, 0.5, 1, 1.0):
        for connectivity in range(1, image.ndim + 1):
            assert np.array_equal(ours(image, threshold, connectivity), image)


@pytest.mark.parametrize("operation", OPERATIONS)
@pytest.mark.parametrize("shape", [(20, 30), (6, 7, 8)], ids=str)
@pytest.mark.parametrize("dtype", DTYPES, ids=DTYPE_IDS)
def test_whole_image_threshold(dtype, shape, operation):
    """At the image's size the whole image is one structure at its lowest
    level (highest for a closing); above it, nothing is large enough and
    every pixel becomes the dtype's lowest value (highest for a closing;
    the infinities for floats). For unsigned types that is scikit-image's
    result too; for the signed and floating-point ones scikit-image gives 0
    (-1, and 1.0 for floats, for a closing) instead of the extreme."""
    ours, theirs, _ = OPERATIONS[operation]
    closing = operation == "closing"
    image = random_image(shape, dtype, levels=300, seed=2)
    kept = image.max() if closing else image.min()
    assert np.all(ours(image, image.size) == kept)
    for threshold in (image.size + 1, 1e12, float("inf")):
        result = ours(image, threshold)
        assert np.all(result == (highest(dtype) if closing else lowest(dtype))), f"area_threshold={threshold}"
        if np.dtype(dtype).kind == "u":
            assert np.array_equal(result, theirs(image, threshold))


THIN_SHAPES = [(1, 1), (1, 9), (9, 1), (2, 2), (2, 7), (7, 2), (1, 1, 1), (1, 1, 9), (1, 6, 1), (8, 1, 1),
               (2, 3, 4), (5, 1, 8), (3, 2, 2)]


@pytest.mark.parametrize("operation", OPERATIONS)
@pytest.mark.parametrize("dtype", DTYPES, ids=DTYPE_IDS)
@pytest.mark.parametrize("shape", THIN_SHAPES, ids=str)
def test_thin_images_equal_reference(shape, dtype, operation):
    ours, _, reference = OPERATIONS[operation]
    image = random_image(shape, dtype, levels=4, seed=sum(shape))
    for connectivity in range(1, len(shape) + 1):
        for threshold in (1, 2, 3, 5, image.size, image.size + 1):
            expected = reference(image, threshold, connectivity)
            for threads in (1, 3, None):
                result = ours(image, threshold, connectivity, threads=threads)
                assert np.array_equal(result, expected), (
                    f"connectivity={connectivity}, area_threshold={threshold}, threads={threads}")


@pytest.mark.parametrize("operation", OPERATIONS)
@pytest.mark.parametrize("dtype", DTYPES, ids=DTYPE_IDS)
def test_reference_agrees_with_skimage(dtype, operation):
    """The reference of the thin images is itself scikit-image's result on
    images it reads correctly."""
    _, theirs, reference = OPERATIONS[operation]
    image = random_image((9, 10), dtype, levels=5, seed=4)
    for connectivity in (1, 2):
        for threshold in (2, 5, 20):
            assert np.array_equal(reference(image, threshold, connectivity), theirs(image, threshold, connectivity))
