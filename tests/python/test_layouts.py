"""Any memory layout of the input gives the result of its C-ordered copy, in
a new C-ordered array of the input's dtype (byte order included) and shape;
the input is never written."""

import numpy as np
import pytest

import areaopen
from images import DTYPES, structured_image

DTYPE_IDS = [np.dtype(d).name for d in DTYPES]


def unaligned(a):
    """The same values at an odd address (16-bit samples then straddle
    their alignment)."""
    buffer = np.zeros(a.nbytes + 1, dtype=np.uint8)
    view = np.frombuffer(buffer.data, dtype=a.dtype, count=a.size, offset=1).reshape(a.shape)
    view[...] = a
    return view


def packed_field(a):
    """The values as one field of a packed record: strides of itemsize + 1
    bytes."""
    records = np.zeros(a.shape, dtype=[("pad", "u1"), ("value", a.dtype)])
    records["value"] = a
    return records["value"]


def read_only(a):
    b = a.copy()
    b.setflags(write=False)
    return b


# name: a view of the base image (3-D base for the 3-D entries).
LAYOUTS_2D = {
    "c_order": lambda a: a,
    "fortran_order": np.asfortranarray,
    "transposed": lambda a: a.T,
    "strided": lambda a: a[1::2, ::3],
    "reversed_rows": lambda a: a[::-1],
    "reversed_both": lambda a: a[::-2, ::-1],
    "column_of_wider": lambda a: a[:, 5:17],
    "broadcast_row": lambda a: np.broadcast_to(a[3], a.shape),
    "read_only": read_only,
    "swapped_bytes": lambda a: a.astype(a.dtype.newbyteorder("S")),
    "swapped_and_reversed": lambda a: a.astype(a.dtype.newbyteorder("S"))[::-1, ::2],
    "unaligned": unaligned,
    "packed_field": packed_field,
}
LAYOUTS_3D = {
    "c_order": lambda a: a,
    "fortran_order": np.asfortranarray,
    "axes_rotated": lambda a: a.transpose(2, 0, 1),
    "strided_reversed": lambda a: a[::-1, 1::2, ::-3],
    "broadcast_plane": lambda a: np.broadcast_to(a[2], a.shape),
    "read_only": read_only,
    "swapped_bytes": lambda a: a.astype(a.dtype.newbyteorder("S")),
    "unaligned": unaligned,
    "packed_field": packed_field,
}
CASES = [(2, name) for name in LAYOUTS_2D] + [(3, name) for name in LAYOUTS_3D]


@pytest.mark.parametrize("operation", (areaopen.area_opening, areaopen.area_closing), ids=("opening", "closing"))
@pytest.mark.parametrize("dtype", DTYPES, ids=DTYPE_IDS)
@pytest.mark.parametrize("ndim,layout", CASES, ids=[f"{n}d-{name}" for n, name in CASES])
def test_layout_gives_result_of_contiguous_copy(ndim, layout, dtype, operation):
    base = structured_image((30, 41) if ndim == 2 else (9, 12, 14), dtype, seed=5)
    view = (LAYOUTS_2D if ndim == 2 else LAYOUTS_3D)[layout](base)
    before = view.copy()
    contiguous = np.ascontiguousarray(view, dtype=view.dtype.newbyteorder("="))
    for connectivity in range(1, ndim + 1):
        expected = operation(contiguous, 20, connectivity, threads=2)
        result = operation(view, 20, connectivity, threads=2)
        assert result.dtype == view.dtype, "the input's dtype, byte order included"
        assert result.shape == view.shape
        assert result.flags.c_contiguous and result.flags.writeable and result.flags.owndata
        assert not np.shares_memory(result, view)
        assert np.array_equal(result, expected), f"connectivity={connectivity}"
    assert np.array_equal(view, before), "the input is unchanged"


def test_each_call_returns_a_new_array():
    image = structured_image((20, 20), np.uint8, seed=1)
    first = areaopen.area_opening(image, 1)
    second = areaopen.area_opening(image, 1)
    assert np.array_equal(first, image)
    assert first is not image and not np.shares_memory(first, image)
    assert not np.shares_memory(first, second)


def test_array_likes_are_converted():
    nested = [[0, 9, 0], [0, 0, 0], [7, 7, 0]]
    as_array = np.array(nested, dtype=np.uint8)
    assert np.array_equal(areaopen.area_opening(as_array, 2), [[0, 0, 0], [0, 0, 0], [7, 7, 0]])
    masked = np.ma.masked_array(as_array, mask=np.zeros_like(as_array, dtype=bool))
    assert type(areaopen.area_opening(masked, 2)) is np.ndarray


@pytest.mark.parametrize("shape", [(0, 5), (4, 0), (0, 3, 3), (2, 0, 0)], ids=str)
@pytest.mark.parametrize("dtype", DTYPES, ids=DTYPE_IDS)
def test_empty_image_gives_empty_copy(dtype, shape):
    image = np.zeros(shape, dtype=dtype)
    for operation in (areaopen.area_opening, areaopen.area_closing):
        result = operation(image, 5)
        assert result.shape == shape and result.dtype == image.dtype and result is not image
