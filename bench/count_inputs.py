"""Crops of the benchmark inputs for count_compare.sh, written once: the first
1536 x 1536 pixels of structured_f32_4096.tif and noise_f32_4096.tif
(uncompressed float32 TIFF, written by tifffile) and of structured16_4096.pgm
(16-bit P5), and the first 48 planes of vol256_f32.fld (the AVS header with
dim3=48, then the planes' bytes).

    python3 count_inputs.py <benchmark inputs directory> <output directory>
"""

import os
import sys

import numpy as np
import tifffile


def crop_image(source, target, side):
    if os.path.exists(target):
        return
    image = tifffile.imread(source)
    tifffile.imwrite(target, np.ascontiguousarray(image[:side, :side]))


def crop_pgm16(source, target, side):
    if os.path.exists(target):
        return
    with open(source, "rb") as f:
        raw = f.read()
    magic, width, height, maxval, body = raw.split(maxsplit=4)
    assert magic == b"P5" and int(maxval) > 255
    image = np.frombuffer(body[: int(width) * int(height) * 2], dtype=">u2").reshape(int(height), int(width))
    with open(target, "wb") as f:
        f.write(b"P5\n%d %d\n%d\n" % (side, side, int(maxval)) + image[:side, :side].tobytes())


def crop_field(source, target, planes):
    if os.path.exists(target):
        return
    with open(source, "rb") as f:
        raw = f.read()
    end = raw.index(b"\x0c\x0c")
    header = raw[:end].decode("ascii")
    fields = dict(line.split("=", 1) for line in header.splitlines() if "=" in line)
    plane_bytes = int(fields["dim1"]) * int(fields["dim2"]) * 4
    header = header.replace("dim3=" + fields["dim3"], "dim3=%d" % planes)
    with open(target, "wb") as f:
        f.write(header.encode("ascii") + b"\x0c\x0c" + raw[end + 2:end + 2 + planes * plane_bytes])


def main():
    inputs, out = sys.argv[1], sys.argv[2]
    crop_image(os.path.join(inputs, "structured_f32_4096.tif"), os.path.join(out, "structured_f32_1536.tif"), 1536)
    crop_image(os.path.join(inputs, "noise_f32_4096.tif"), os.path.join(out, "noise_f32_1536.tif"), 1536)
    crop_pgm16(os.path.join(inputs, "structured16_4096.pgm"), os.path.join(out, "structured16_1536.pgm"), 1536)
    crop_field(os.path.join(inputs, "vol256_f32.fld"), os.path.join(out, "vol256x48_f32.fld"), 48)


if __name__ == "__main__":
    main()
