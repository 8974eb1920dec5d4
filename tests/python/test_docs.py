"""The docstrings' examples run as written, and the functions' signatures
are scikit-image's with threads and nan_order added as keyword-only
arguments."""

import doctest
import inspect

import pytest
from skimage import morphology

import areaopen

NAMES = ("area_opening", "area_closing")


def test_docstring_examples_run():
    failed, attempted = doctest.testmod(areaopen, raise_on_error=False, verbose=False)
    assert attempted >= 6 and failed == 0


@pytest.mark.parametrize("name", NAMES)
def test_signature_is_skimages_plus_threads_and_nan_order(name):
    ours = inspect.signature(getattr(areaopen, name)).parameters
    theirs = inspect.signature(getattr(morphology, name)).parameters
    shared = ["image", "area_threshold", "connectivity"]
    assert list(ours) == shared + ["threads", "nan_order"]
    for p in shared:
        assert ours[p].default == theirs[p].default and ours[p].kind == theirs[p].kind, p
    for p in ("threads", "nan_order"):
        assert ours[p].kind == inspect.Parameter.KEYWORD_ONLY and ours[p].default is None, p


@pytest.mark.parametrize("name", NAMES)
def test_numpydoc_sections(name):
    doc = getattr(areaopen, name).__doc__
    for section in ("Parameters", "Returns", "Raises", "Examples", "Notes"):
        assert f"\n{section}\n{'-' * len(section)}\n" in doc, section
    for argument in ("image :", "area_threshold :", "connectivity :", "threads :", "nan_order :"):
        assert argument in doc
    image_line = next(line for line in doc.splitlines() if line.startswith("image :"))
    for dtype in ("uint8", "uint16", "int16", "int32", "uint32", "float32", "float64"):
        assert dtype in image_line, dtype


def test_module_docstring_and_version():
    assert "area opening" in areaopen.__doc__.lower()
    assert areaopen.__version__.count(".") == 2
