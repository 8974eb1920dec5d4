#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, skipping the
# whole step when everything is already present.
set -euo pipefail

# libspng and libtiff: the PNG and TIFF readers and writers; ImageMagick,
# netpbm, libtiff's tools, tifffile and Pillow: the format tests' fixtures
# and read-backs; Open MPI: the areaopen-mpi tool and its tests under
# mpirun.
packages=(cmake g++ make python3 pkg-config libgtest-dev libspng-dev libtiff-dev libtiff-tools imagemagick netpbm
    python3-tifffile python3-pil openmpi-bin libopenmpi-dev "$@")
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    echo "Installing: ${missing[*]}"
    sudo_cmd=()
    [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
    "${sudo_cmd[@]}" apt-get update -qq
    DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq "${missing[@]}"
fi
