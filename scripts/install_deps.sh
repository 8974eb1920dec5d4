#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, skipping the
# whole step when everything is already present.
set -euo pipefail

# libspng, libtiff, cfitsio, the NIfTI library and zlib: the PNG, TIFF, FITS
# and NIfTI readers and writers; ImageMagick, netpbm, libtiff's tools and
# Python's numpy, tifffile, Pillow, astropy, nibabel and scikit-image: the
# format tests' fixtures, references and read-backs; Open MPI: the
# areaopen-mpi tool and its tests under mpirun; pybind11, NumPy and the
# Python headers: the Python module, and pytest, scikit-image (with SciPy)
# and venv its tests and the pip install check.
packages=(cmake g++ make python3 pkg-config libgtest-dev libspng-dev libtiff-dev libtiff-tools imagemagick netpbm
    libcfitsio-dev libnifti2-dev zlib1g-dev python3-tifffile python3-pil python3-astropy python3-nibabel
    openmpi-bin libopenmpi-dev
    python3-dev pybind11-dev python3-pybind11 python3-numpy python3-pytest python3-skimage python3-scipy python3-venv
    "$@")
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
    echo "Packages: all ${#packages[@]} installed"
    exit 0
fi
# apt's own lines go to a log, shown only when it fails.
echo "Installing ${#missing[@]} packages: ${missing[*]}"
sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
log="$(mktemp)"
if ! { "${sudo_cmd[@]}" apt-get update -qq && DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq \
        "${missing[@]}"; } >"$log" 2>&1; then
    tail -n 30 "$log" >&2
    echo "install_deps.sh: the installation failed; apt's log is $log" >&2
    exit 1
fi
rm -f "$log"
echo "Packages: installed"
