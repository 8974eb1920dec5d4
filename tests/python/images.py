"""Test images and an independent area opening for the module's tests."""

import numpy as np
from scipy import ndimage

DTYPES = (np.uint8, np.uint16, np.int16, np.int32, np.uint32, np.float32, np.float64)
FLOATS = (np.float32, np.float64)

# Floating-point test images hold multiples of 1/8 from -2^19 to 2^19, so
# that scikit-image's closing, which goes through 1 - image, is exact on
# them.
FLOAT_SPAN = 2.0 ** 19
FLOAT_STEP = 1 / 8


def is_float(dtype):
    return np.dtype(dtype).kind == "f"


def lowest(dtype):
    """The lowest value of the dtype's order: minus infinity for floats."""
    return -np.inf if is_float(dtype) else np.iinfo(dtype).min


def highest(dtype):
    return np.inf if is_float(dtype) else np.iinfo(dtype).max


def scale_to(unit, dtype):
    """Values in [0, 1] spread over the range of dtype (the test span for
    floats, on its grid of 1/8)."""
    if is_float(dtype):
        return (np.round(unit * (2 * FLOAT_SPAN / FLOAT_STEP)) * FLOAT_STEP - FLOAT_SPAN).astype(dtype)
    info = np.iinfo(dtype)
    return np.round(info.min + unit * (float(info.max) - float(info.min))).astype(dtype)


def random_image(shape, dtype, levels, seed):
    """Uniform random values of ``levels`` distinct grey levels spread over
    the whole range of ``dtype`` (negative and positive ones for the signed
    types)."""
    rng = np.random.default_rng(seed)
    steps = rng.integers(0, levels, size=shape)
    if is_float(dtype):
        return scale_to(steps / max(levels - 1, 1), dtype)
    info = np.iinfo(dtype)
    values = info.min + steps * ((int(info.max) - int(info.min)) // max(levels - 1, 1))
    return values.astype(dtype)


def distinct_image(shape, dtype, seed):
    """Every pixel a value of its own (no ties), spread over the range."""
    rng = np.random.default_rng(seed)
    n = int(np.prod(shape))
    if is_float(dtype):
        steps = rng.choice(int(2 * FLOAT_SPAN / FLOAT_STEP), size=n, replace=False)
        return (steps * FLOAT_STEP - FLOAT_SPAN).astype(dtype).reshape(shape)
    info = np.iinfo(dtype)
    steps = rng.choice(int(info.max) - int(info.min) + 1, size=n, replace=False)
    return (int(info.min) + steps).astype(dtype).reshape(shape)


def structured_image(shape, dtype, seed):
    """A smooth background with bright and dark blobs of many sizes and a
    little noise, scaled to the range of ``dtype``."""
    rng = np.random.default_rng(seed)
    grids = np.meshgrid(*[np.arange(n, dtype=np.float64) for n in shape], indexing="ij")
    f = np.zeros(shape)
    for k, g in enumerate(grids):
        f += np.sin(g / (3.0 + 2 * k) + rng.uniform(0, 6))
    extent = min(shape)
    for _ in range(4 * len(shape) + 8):
        centre = [rng.uniform(0, n) for n in shape]
        radius = rng.uniform(0.5, extent / 3)
        dist2 = sum((g - c) ** 2 for g, c in zip(grids, centre))
        f += rng.choice([-1.0, 1.0]) * 2.5 * np.clip(1 - dist2 / radius ** 2, 0, None)
    f += rng.uniform(-0.15, 0.15, size=shape)
    f = (f - f.min()) / (f.max() - f.min())
    levels = 64 if dtype == np.uint8 else 4096
    return scale_to(np.round(f * (levels - 1)) / (levels - 1), dtype)


def structure(ndim, connectivity):
    return ndimage.generate_binary_structure(ndim, connectivity)


def component_sizes(image, connectivity, count=3, seed=0):
    """Sizes of a few components of upper level sets of ``image`` (more than
    one pixel each), for thresholds at exactly a component's size."""
    rng = np.random.default_rng(seed)
    levels = np.unique(image)
    sizes = set()
    for level in rng.permutation(levels)[:16]:
        labels, n = ndimage.label(image >= level, structure(image.ndim, connectivity))
        if n:
            found = np.bincount(labels.ravel())[1:]
            sizes.update(int(s) for s in found if 1 < s < image.size)
    return sorted(sizes)[:: max(len(sizes) // count, 1)][:count]


def reference_opening(image, area_threshold, connectivity):
    """Area opening by threshold decomposition, without a max-tree: every
    pixel gets the highest level g for which its component of the pixels
    >= g holds at least area_threshold pixels, and the lowest value of the
    dtype where none does."""
    out = np.full(image.shape, lowest(image.dtype), dtype=image.dtype)
    st = structure(image.ndim, connectivity)
    for level in np.unique(image):
        labels, n = ndimage.label(image >= level, st)
        if not n:
            continue
        sizes = np.bincount(labels.ravel())
        large = sizes >= area_threshold
        large[0] = False
        out[large[labels]] = level
    return out


def reference_closing(image, area_threshold, connectivity):
    """The order-dual of reference_opening (by negation for floats)."""
    if is_float(image.dtype):
        return -reference_opening(-image, area_threshold, connectivity)
    info = np.iinfo(image.dtype)
    flipped = (int(info.max) + int(info.min) - image.astype(np.int64)).astype(image.dtype)
    opened = reference_opening(flipped, area_threshold, connectivity)
    return (int(info.max) + int(info.min) - opened.astype(np.int64)).astype(image.dtype)
