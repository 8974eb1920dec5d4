"""The module under test is the one built by CMake: ctest puts its folder on
PYTHONPATH (see tests/python/CMakeLists.txt). By hand:

    PYTHONPATH=build/python /usr/bin/python3 -m pytest tests/python
"""

import os

import pytest

try:
    import areaopen  # noqa: F401
except ImportError as error:  # pragma: no cover - a setup problem, not a test
    raise pytest.UsageError(
        f"the areaopen module is not importable ({error}); build it with CMake and put "
        "its folder (build/python) on PYTHONPATH") from error


@pytest.fixture(scope="session")
def thread_shim():
    """The preload library that counts and fails thread starts
    (thread_start_shim.cpp), built beside the module."""
    path = os.environ.get("AREAOPEN_TEST_THREAD_SHIM")
    if not path or not os.path.exists(path):
        pytest.skip("AREAOPEN_TEST_THREAD_SHIM is not set (ctest sets it)")
    return path
