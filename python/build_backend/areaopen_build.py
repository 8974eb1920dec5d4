"""PEP 517 build backend of the areaopen Python module, standard library only.

``pip install .`` runs it from a clone (pyproject.toml names it with
``backend-path``, and ``requires = []``, so pip's isolated build environment
needs nothing from a package index). It configures the project with CMake in
a temporary folder, builds the module's target and packs the module into a
wheel.

The module is built against the NumPy and pybind11 of the interpreter that
runs the backend (for pip: the interpreter pip installs into), found outside
pip's isolated build environment: they are installed packages of that
interpreter (on Debian python3-numpy, and pybind11-dev or python3-pybind11),
not build requirements to download.

Config settings (``pip install . --config-settings KEY=VALUE``):

``cmake-args``
    extra arguments of the configure step, split like a shell line;
``build-dir``
    a build folder to use (and keep) instead of a temporary one.
"""

import base64
import hashlib
import io
import os
import re
import shlex
import shutil
import subprocess
import sys
import sysconfig
import tarfile
import tempfile
import zipfile

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
MODULE = "areaopen"


# Metadata, from pyproject.toml's [project] table.

def _project():
    path = os.path.join(ROOT, "pyproject.toml")
    try:
        import tomllib
    except ImportError:  # Python before 3.11: the simple table this project writes
        tomllib = None
    if tomllib is not None:
        with open(path, "rb") as f:
            return tomllib.load(f)["project"]
    with open(path, encoding="utf-8") as f:
        text = f.read()
    table = text.split("[project]", 1)[1].split("\n[", 1)[0]
    project = {}
    for key, value in re.findall(r'^([\w-]+)\s*=\s*(.+)$', table, re.MULTILINE):
        value = value.strip()
        if value.startswith("["):
            project[key] = re.findall(r'"([^"]*)"', value)
        else:
            project[key] = value.strip('"')
    return project


def _metadata():
    project = _project()
    lines = [
        "Metadata-Version: 2.1",
        f"Name: {project['name']}",
        f"Version: {project['version']}",
        f"Summary: {project.get('description', '')}",
    ]
    if "requires-python" in project:
        lines.append(f"Requires-Python: {project['requires-python']}")
    lines += [f"Requires-Dist: {d}" for d in project.get("dependencies", [])]
    readme = project.get("readme")
    body = ""
    if isinstance(readme, str) and os.path.exists(os.path.join(ROOT, readme)):
        lines.append("Description-Content-Type: text/markdown")
        with open(os.path.join(ROOT, readme), encoding="utf-8") as f:
            body = f.read()
    return project, "\n".join(lines) + "\n\n" + body


def _dist_name(project):
    return re.sub(r"[-_.]+", "_", project["name"]).lower()


# Wheel tags of the running interpreter.

def _tag():
    version = f"{sys.version_info[0]}{sys.version_info[1]}"
    if sys.implementation.name == "cpython":
        interpreter = abi = f"cp{version}"
        abi += getattr(sys, "abiflags", "")
    else:
        interpreter = f"{sys.implementation.name[:2]}{version}"
        abi = re.sub(r"[-.]", "_", sysconfig.get_config_var("SOABI") or "none")
    platform = re.sub(r"[-.]", "_", sysconfig.get_platform())
    return f"{interpreter}-{abi}-{platform}"


# The build.

def _build_environment():
    """The environment of the CMake run: pip's isolated build environment
    hides the interpreter's installed packages (NumPy, pybind11) through
    PYTHONNOUSERSITE and a site folder on PYTHONPATH; the interpreter that
    CMake asks about them is given its own site-packages back."""
    env = dict(os.environ)
    env.pop("PYTHONNOUSERSITE", None)
    kept = [p for p in env.get("PYTHONPATH", "").split(os.pathsep) if p and "pip-build-env" not in p]
    if kept:
        env["PYTHONPATH"] = os.pathsep.join(kept)
    else:
        env.pop("PYTHONPATH", None)
    return env


def _run(command, env):
    print("+", " ".join(shlex.quote(c) for c in command), flush=True)
    subprocess.run(command, check=True, env=env)


def _build_module(build_dir, config_settings):
    cmake = shutil.which("cmake")
    if cmake is None:
        raise RuntimeError("building areaopen needs CMake 3.20 or later on PATH (Debian: apt-get install cmake)")
    settings = config_settings or {}
    extra = shlex.split(settings.get("cmake-args", ""))
    env = _build_environment()
    _run([cmake, "-S", ROOT, "-B", build_dir, "-DCMAKE_BUILD_TYPE=Release", "-DAREAOPEN_TESTS=OFF",
          "-DAREAOPEN_BENCH=OFF", "-DAREAOPEN_PYTHON=ON", f"-DPython3_EXECUTABLE={sys.executable}", *extra], env)
    jobs = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else (os.cpu_count() or 1)
    _run([cmake, "--build", build_dir, "--target", "areaopen_python", "--parallel", str(jobs)], env)
    suffix = sysconfig.get_config_var("EXT_SUFFIX")
    built = os.path.join(build_dir, "python", MODULE + suffix)
    if not os.path.exists(built):
        raise RuntimeError(
            f"CMake built no {MODULE + suffix} in {os.path.dirname(built)}: were NumPy and pybind11 found for "
            f"{sys.executable}? (see the 'Python module:' line of the configure step)")
    return built


def _record_line(name, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return f"{name},sha256={digest},{len(data)}"


def _write_dist_info(directory, project, metadata):
    info = f"{_dist_name(project)}-{project['version']}.dist-info"
    files = {
        f"{info}/METADATA": metadata.encode(),
        f"{info}/WHEEL": (f"Wheel-Version: 1.0\nGenerator: areaopen_build\nRoot-Is-Purelib: false\n"
                          f"Tag: {_tag()}\n").encode(),
        f"{info}/top_level.txt": f"{MODULE}\n".encode(),
    }
    if directory is not None:
        for name, data in files.items():
            path = os.path.join(directory, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(data)
    return info, files


# The hooks.

def get_requires_for_build_wheel(config_settings=None):
    return []


def get_requires_for_build_sdist(config_settings=None):
    return []


def prepare_metadata_for_build_wheel(metadata_directory, config_settings=None):
    project, metadata = _metadata()
    info, _ = _write_dist_info(metadata_directory, project, metadata)
    return info


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    project, metadata = _metadata()
    settings = config_settings or {}
    build_dir = settings.get("build-dir")
    temporary = None
    if not build_dir:
        temporary = tempfile.mkdtemp(prefix="areaopen-build-")
        build_dir = temporary
    try:
        built = _build_module(os.path.abspath(build_dir), settings)
        with open(built, "rb") as f:
            module = f.read()
        info, files = _write_dist_info(None, project, metadata)
        contents = {os.path.basename(built): module, **files}
        record = [_record_line(name, data) for name, data in contents.items()] + [f"{info}/RECORD,,"]
        contents[f"{info}/RECORD"] = ("\n".join(record) + "\n").encode()
        wheel_name = f"{_dist_name(project)}-{project['version']}-{_tag()}.whl"
        os.makedirs(wheel_directory, exist_ok=True)
        with zipfile.ZipFile(os.path.join(wheel_directory, wheel_name), "w", zipfile.ZIP_DEFLATED) as wheel:
            for name, data in contents.items():
                entry = zipfile.ZipInfo(name, date_time=(2000, 1, 1, 0, 0, 0))
                entry.external_attr = (0o755 if name == os.path.basename(built) else 0o644) << 16
                entry.compress_type = zipfile.ZIP_DEFLATED
                wheel.writestr(entry, data)
        return wheel_name
    finally:
        if temporary is not None:
            shutil.rmtree(temporary, ignore_errors=True)


def _source_files():
    """The files of the source tree: git's list in a clone, else every file
    outside build folders and caches."""
    try:
        listed = subprocess.run(["git", "-C", ROOT, "ls-files", "-z"], check=True, capture_output=True).stdout
        return sorted(f for f in listed.decode().split("\0") if f and os.path.isfile(os.path.join(ROOT, f)))
    except (OSError, subprocess.CalledProcessError):
        found = []
        for folder, dirs, names in os.walk(ROOT):
            dirs[:] = [d for d in dirs if not (d.startswith("build") or d.startswith(".") or d == "__pycache__")]
            found += [os.path.relpath(os.path.join(folder, n), ROOT) for n in names]
        return sorted(found)


def build_sdist(sdist_directory, config_settings=None):
    project, metadata = _metadata()
    base = f"{_dist_name(project)}-{project['version']}"
    os.makedirs(sdist_directory, exist_ok=True)
    name = f"{base}.tar.gz"
    with tarfile.open(os.path.join(sdist_directory, name), "w:gz", format=tarfile.PAX_FORMAT) as sdist:
        for path in _source_files():
            sdist.add(os.path.join(ROOT, path), arcname=f"{base}/{path}", recursive=False)
        data = metadata.encode()
        entry = tarfile.TarInfo(f"{base}/PKG-INFO")
        entry.size = len(data)
        entry.mode = 0o644
        sdist.addfile(entry, io.BytesIO(data))
    return name
