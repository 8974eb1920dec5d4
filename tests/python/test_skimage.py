"""The module's results are scikit-image's: every dtype, both dimensions,
every connectivity, opening and closing, random images of few and of many
levels, images of no ties and structured images, at several thresholds and
thread counts.

scikit-image is compared only on images whose every axis holds 3 pixels or
more: on thinner ones its max-tree misreads the border (test_thresholds.py
checks those against an independent reference instead).
"""

import numpy as np
import pytest
from skimage import morphology

import areaopen
from images import DTYPES, component_sizes, distinct_image, random_image, structured_image

OPERATIONS = {
    "opening": (areaopen.area_opening, morphology.area_opening),
    "closing": (areaopen.area_closing, morphology.area_closing),
}
# Shape and the connectivities it takes.
GEOMETRIES = [((37, 53), c) for c in (1, 2)] + [((7, 9, 11), c) for c in (1, 2, 3)]
KINDS = ("few_levels", "many_levels", "no_ties", "structured")
THREADS = (1, 2, 5, None)


def make_image(kind, shape, dtype, seed=7):
    if kind == "few_levels":
        return random_image(shape, dtype, levels=6, seed=seed)
    if kind == "many_levels":
        return random_image(shape, dtype, levels=256 if dtype == np.uint8 else 60000, seed=seed)
    if kind == "no_ties":
        if dtype == np.uint8:
            pytest.skip("uint8 has fewer values than the image has pixels")
        return distinct_image(shape, dtype, seed=seed)
    return structured_image(shape, dtype, seed=seed)


def thresholds_for(image, connectivity):
    """0, 1, small and large ones, exactly a component's size and one more,
    the image's size and beyond it."""
    exact = component_sizes(image, connectivity, count=1)
    return sorted({0, 1, 2, 9, 64, image.size, image.size + 1} | set(exact) | {s + 1 for s in exact})


@pytest.mark.parametrize("operation", OPERATIONS)
@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("shape,connectivity", GEOMETRIES, ids=lambda v: str(v))
@pytest.mark.parametrize("dtype", DTYPES, ids=lambda d: np.dtype(d).name)
def test_equals_skimage(dtype, shape, connectivity, kind, operation):
    ours, theirs = OPERATIONS[operation]
    image = make_image(kind, shape, dtype)
    for threshold in thresholds_for(image, connectivity):
        if np.dtype(dtype).kind in "if" and threshold > image.size:
            continue  # scikit-image's value there differs by design: test_thresholds.py
        expected = theirs(image, threshold, connectivity)
        for threads in THREADS:
            result = ours(image, threshold, connectivity, threads=threads)
            assert result.dtype == image.dtype and result.shape == image.shape
            mismatch = np.count_nonzero(result != expected)
            assert mismatch == 0, (
                f"{mismatch} pixels differ at area_threshold={threshold}, threads={threads}")


@pytest.mark.parametrize("operation", OPERATIONS)
@pytest.mark.parametrize("shape,connectivity,thresholds", [
    ((256, 256), 1, (30, 1000)), ((256, 256), 2, (30, 1000)),
    ((24, 20, 20), 1, (100,)), ((24, 20, 20), 3, (100,))], ids=lambda v: str(v))
@pytest.mark.parametrize("dtype", DTYPES, ids=lambda d: np.dtype(d).name)
def test_larger_images_equal_skimage(dtype, shape, connectivity, thresholds, operation):
    """Slabs of many planes, joined across their boundaries at several
    thread counts."""
    ours, theirs = OPERATIONS[operation]
    image = structured_image(shape, dtype, seed=11)
    for threshold in thresholds:
        expected = theirs(image, threshold, connectivity)
        for threads in (1, 3, None):
            result = ours(image, threshold, connectivity, threads=threads)
            assert np.array_equal(result, expected), f"area_threshold={threshold}, threads={threads}"


@pytest.mark.parametrize("operation", OPERATIONS)
def test_default_arguments_are_skimages(operation):
    """area_threshold=64 and connectivity=1 unless given."""
    ours, theirs = OPERATIONS[operation]
    image = structured_image((40, 60), np.uint8, seed=3)
    for other in (16, 256):
        assert not np.array_equal(ours(image, other), ours(image)), "an image on which 64 matters"
    assert not np.array_equal(ours(image, 64, 2), ours(image)), "an image on which connectivity matters"
    assert np.array_equal(ours(image), theirs(image))
    assert np.array_equal(ours(image=image), theirs(image))
