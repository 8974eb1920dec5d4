#!/usr/bin/python3
"""Fixtures of the value formats, written by other projects' libraries
(tifffile, astropy, nibabel, numpy), and the tool's outputs read back by
the same libraries.

    value_files.py write CASE DIR
        writes DIR/CASE.<ext>, the input, and DIR/CASE.raw with DIR/CASE.meta:
        the values the library reads, x fastest ("dtype width height depth
        volumes" in the meta file, the raw values little-endian)
    value_files.py read CASE DIR OUTPUT
        reads OUTPUT with the library, checks that it kept what the input
        had besides its values (type, byte order, header cards, other HDUs,
        the NIfTI header), and writes its values to DIR/CASE.out.raw;
        exits 1 with a message when something was not kept
"""
import gzip
import os
import sys
import warnings

import numpy as np

warnings.simplefilter("ignore")


def picked(shape, choices, seed):
    rng = np.random.default_rng(seed)
    return np.asarray(choices)[rng.integers(0, len(choices), size=shape)]


def noisy(shape, dtype, seed, scale=1.0, offset=0.0):
    """Blobs of a few levels plus fine noise, in the dtype."""
    rng = np.random.default_rng(seed)
    base = np.zeros(shape)
    for _ in range(6):
        centre = [rng.uniform(0, n) for n in shape]
        grid = np.meshgrid(*[np.arange(n) for n in shape], indexing="ij")
        dist = sum((g - c) ** 2 for g, c in zip(grid, centre))
        base = np.maximum(base, rng.uniform(20, 200) * (dist < rng.uniform(1, 20)))
    return (base * scale + rng.random(shape) * scale * 10 + offset).astype(dtype)


INF = np.inf
F32_TIES = [-INF, -3.5, -0.0, 0.0, 1e-30, 2.0, 7.25, 100.0, INF]


def nan_picked(shape, dtype, seed):
    """Values of F32_TIES and NaNs of both signs and several payloads (set by
    their bits), in the dtype."""
    dtype = np.dtype(dtype)
    nans = ([0x7FC00000, 0xFFC00000, 0x7F800001, 0xFFA5A5A5] if dtype.itemsize == 4 else
            [0x7FF8000000000000, 0xFFF8000000000000, 0x7FF0000000000001, 0xFFF123456789ABCD])
    bits = np.array(nans, dtype="u%d" % dtype.itemsize).view(dtype.newbyteorder("="))
    choices = np.concatenate([np.array(F32_TIES, dtype=dtype.newbyteorder("=")), bits])
    return choices[np.random.default_rng(seed).integers(0, len(choices), size=shape)].astype(dtype)


def nan_islands(shape, dtype, seed):
    """A background of one NaN with small islands of numbers and infinities;
    the first sample a NaN of another sign and payload."""
    dtype = np.dtype(dtype)
    kind = "u%d" % dtype.itemsize
    quiet, other = ((0x7FC00000, 0xFFC00001) if dtype.itemsize == 4 else
                    (0x7FF8000000000000, 0xFFF8000000000001))
    native = dtype.newbyteorder("=")
    array = np.full(shape, np.array(quiet, dtype=kind).view(native))
    rng = np.random.default_rng(seed)
    islands = rng.random(shape) < 0.3
    array[islands] = np.array([1.0, 2.0, 5.0, INF, -INF], dtype=native)[rng.integers(0, 5, size=islands.sum())]
    array.flat[0] = np.array(other, dtype=kind).view(native)
    return array.astype(dtype)


def mirrored(array):
    """The numbers negated, the NaNs as they are."""
    return np.where(np.isnan(array), array, -array).astype(array.dtype)


def tiff(array, **kw):
    def write(path):
        import tifffile
        tifffile.imwrite(path, array, **kw)
    return ("tif", array, write)


def avs(array, name):
    def write(path):
        dims = array.shape[::-1]
        head = "# AVS field file\nndim=%d\n" % len(dims)
        for k, n in enumerate(dims):
            head += "dim%d=%d\n" % (k + 1, n)
        head += "nspace=%d\nveclen=1\ndata=%s\nfield=uniform\n\f\f" % (len(dims), name)
        with open(path, "wb") as f:
            f.write(head.encode() + array.astype(array.dtype.newbyteorder("=")).tobytes())
    return ("fld", array, write)


def fits_file(ext, hdus):
    """hdus() gives the HDU list; the image is the first HDU with data."""
    def write(path):
        hdus().writeto(path, overwrite=True, output_verify="ignore")
    return (ext, None, write)


def fits_primary(array, **cards):
    def hdus():
        from astropy.io import fits
        hdu = fits.PrimaryHDU(array)
        for key, value in cards.items():
            hdu.header[key] = value
        hdu.header["OBSERVER"] = "fixture"
        hdu.header["HISTORY"] = "written by astropy"
        return fits.HDUList([hdu])
    return hdus


def fits_extension(array):
    def hdus():
        from astropy.io import fits
        table = fits.BinTableHDU.from_columns([fits.Column(name="n", format="J", array=np.arange(4))])
        return fits.HDUList([fits.PrimaryHDU(), fits.ImageHDU(array, name="SCI"), table])
    return hdus


def fits_scaled(stored, bscale, bzero):
    def hdus():
        from astropy.io import fits
        hdu = fits.PrimaryHDU(stored)
        hdu.header["BSCALE"] = bscale
        hdu.header["BZERO"] = bzero
        return fits.HDUList([hdu])
    return hdus


def nifti(array, ext, version=1, endian="<", datatype=None):
    def write(path):
        import nibabel as nib
        cls = nib.Nifti1Image if version == 1 else nib.Nifti2Image
        header = (nib.Nifti1Header if version == 1 else nib.Nifti2Header)(endianness=endian)
        img = cls(array, np.diag([1.5, 2.0, 2.5, 1.0]), header=header)
        img.set_data_dtype(array.dtype if datatype is None else datatype)
        img.header.set_xyzt_units("mm", "sec")
        img.header["descrip"] = b"fixture"
        nib.save(img, path)
    return (ext, array, write)


CASES = {
    "tiff_f32_ties": lambda: tiff(picked((23, 31), F32_TIES, 1).astype(np.float32)),
    "tiff_f32_noise": lambda: tiff(noisy((60, 70), np.float32, 2, 0.01)),
    "tiff_f64_volume_be": lambda: tiff(noisy((5, 9, 11), ">f8", 3, 1e-200), byteorder=">", compression="zlib"),
    "tiff_i32_extremes": lambda: tiff(picked((20, 25), [-2**31, -2**31 + 1, -1, 0, 1, 2**31 - 2, 2**31 - 1], 4)
                                      .astype(np.int32)),
    "tiff_u32_tiled": lambda: tiff(picked((3, 32, 32), [0, 1, 2**31, 2**32 - 1], 5).astype(np.uint32),
                                   tile=(16, 16), photometric="minisblack"),
    "avs_integer": lambda: avs(noisy((6, 7, 8), np.int32, 6, 1e6, -2e8), "integer"),
    "avs_float": lambda: avs(picked((9, 1, 40), F32_TIES, 7).astype(np.float32).reshape(9, 40), "float"),
    "avs_double": lambda: avs(noisy((4, 10, 12), np.float64, 8, -1.0), "double"),
    "fits_f32": lambda: fits_file("fits", fits_primary(noisy((30, 40), ">f4", 9, 0.5))),
    "fits_u16_volume": lambda: fits_file("fits", fits_primary(noisy((6, 14, 15), np.uint16, 10, 100.0))),
    "fits_i32_extension_gz": lambda: fits_file("fits.gz", fits_extension(noisy((20, 30), ">i4", 11, 1e7, -1e9))),
    "fits_i8": lambda: fits_file("fit", fits_primary(picked((16, 18), [-128, -5, 0, 7, 127], 12).astype(np.int8))),
    "fits_i16_negative_bscale": lambda: fits_file("fts", fits_scaled(
        picked((20, 20), [-300, -2, 0, 5, 900], 13).astype(">i2"), -0.5, 10.0)),
    "fits_f64_volume": lambda: fits_file("fits", fits_primary(noisy((4, 8, 9), ">f8", 14, 1e10))),
    "nifti1_f32_gz": lambda: nifti(noisy((16, 14, 12), np.float32, 15, 3.0), "nii.gz"),
    "nifti1_u8_slice": lambda: nifti(noisy((30, 26, 1), np.uint8, 16), "nii"),
    "nifti2_i16_series": lambda: nifti(noisy((10, 9, 8, 3), np.int16, 17, 10.0, -1000), "nii", version=2),
    "nifti1_u64": lambda: nifti(picked((8, 7, 6), [0, 1, 2**63, 2**64 - 1], 18).astype(np.uint64), "nii"),
    "nifti1_f64_big_endian": lambda: nifti(noisy((9, 8, 7), np.float64, 19, 1e-3), "nii", endian=">"),
    "nifti1_f32_infinities": lambda: nifti(picked((7, 6, 5), F32_TIES, 21).astype(np.float32), "nii"),
    "nifti1_i8": lambda: nifti(picked((9, 9, 5), [-128, -1, 0, 3, 127], 20).astype(np.int8), "nii"),
    # NaN of several payloads and both signs next to the infinities, for --nan.
    "tiff_f32_nan": lambda: tiff(nan_picked((9, 11), np.float32, 22)),
    "fits_f64_nan_volume": lambda: fits_file("fits", fits_primary(nan_picked((4, 5, 6), ">f8", 23))),
    "fits_f32_nan_islands": lambda: fits_file("fits", fits_primary(nan_islands((6, 5, 6), ">f4", 24))),
    # The islands' physical values twice: stored negated under BSCALE -1, and
    # stored as they are.
    "fits_f32_nan_bscale_negative": lambda: fits_file("fits", fits_scaled(
        mirrored(nan_islands((5, 7, 6), ">f4", 25)), -1.0, 0.0)),
    "fits_f32_nan_bscale_positive": lambda: fits_file("fits", fits_scaled(nan_islands((5, 7, 6), ">f4", 25), 1.0, 0.0)),
    # Refused inputs.
    "refuse_tiff_nan": lambda: tiff(np.where(np.arange(40).reshape(5, 8) == 19, np.nan, 1.0).astype(np.float32)),
    "refuse_tiff_nan_stack": lambda: tiff(np.where(np.isin(np.arange(60).reshape(4, 3, 5), [29, 31, 50]), np.nan,
                                                   1.0).astype(np.float32), photometric="minisblack"),
    "refuse_tiff_complex": lambda: tiff((np.ones((4, 5)) * (1 + 2j)).astype(np.complex64)),
    "refuse_fits_nan": lambda: fits_file("fits", fits_primary(
        np.where(np.arange(24).reshape(4, 6) == 9, np.nan, 2.0).astype(">f4"))),
    "refuse_fits_rgb": lambda: fits_file("fits", fits_primary(np.zeros((3, 8, 8), np.uint8), CTYPE3="RGB")),
    "refuse_fits_blank": lambda: fits_file("fits", fits_primary(
        np.where(np.arange(20).reshape(4, 5) == 7, -32768, 5).astype(">i2"), BLANK=-32768)),
    "refuse_fits_4d": lambda: fits_file("fits", fits_primary(np.zeros((2, 3, 4, 5), ">f4"))),
    "refuse_nifti_complex": lambda: nifti(np.ones((4, 4, 4), np.complex64), "nii"),
    "refuse_nifti_5d": lambda: nifti(np.zeros((4, 4, 4, 2, 2), np.float32), "nii"),
    "refuse_nifti_rgb": lambda: nifti(np.zeros((4, 4, 4), [("R", "u1"), ("G", "u1"), ("B", "u1")]), "nii"),
    "refuse_nifti_nan_series": lambda: nifti(np.where(np.arange(128).reshape(4, 4, 4, 2, order="F") == 70,
                                                      np.nan, 1.0).astype(np.float32), "nii.gz"),
}


def values_of(path):
    """The values an input (or an output) holds, x fastest, its width, height
    and depth, and its volumes."""
    ext = os.path.basename(path).split(".", 1)[1]
    if ext == "tif":
        import tifffile
        array = tifffile.imread(path)
    elif ext == "fld":
        raw = open(path, "rb").read()
        start = raw.index(b"\f\f") + 2
        head = raw[:start].decode()
        fields = dict(line.replace(" ", "").split("=", 1) for line in head.splitlines() if "=" in line)
        dtype = {"integer": "=i4", "float": "=f4", "double": "=f8"}[fields["data"]]
        dims = [int(fields["dim%d" % k]) for k in (1, 2, 3) if "dim%d" % k in fields]
        array = np.frombuffer(raw[start:], dtype=dtype).reshape(dims[::-1])
    elif ext.startswith("fit") or ext == "fts":
        from astropy.io import fits
        with fits.open(path) as hdus:
            image = next(h for h in hdus if h.is_image and h.data is not None)
            array = np.array(image.data)
    else:
        import nibabel as nib
        data = np.asanyarray(nib.load(path).dataobj.get_unscaled())
        shape = list(data.shape) + [1] * (4 - data.ndim)
        return data.ravel(order="F"), shape[:3], shape[3]
    dims = list(array.shape[::-1]) + [1] * (3 - array.ndim)
    return array.ravel(), dims, 1


def dump(flat, dims, volumes, raw, meta=None):
    open(raw, "wb").write(flat.astype(flat.dtype.newbyteorder("<")).tobytes())
    if meta is not None:
        open(meta, "w").write("%s %d %d %d %d\n" % (flat.dtype.name, dims[0], dims[1], dims[2], volumes))


def check_kept(case, source, output):
    """What the output must keep of its input besides the values."""
    ext = os.path.basename(source).split(".", 1)[1]
    if ext == "tif":
        import tifffile
        with tifffile.TiffFile(source) as a, tifffile.TiffFile(output) as b:
            pa, pb = a.pages[0], b.pages[0]
            if (pa.dtype, pa.shape, len(a.pages), a.byteorder) != (pb.dtype, pb.shape, len(b.pages), b.byteorder):
                return "TIFF layout differs: %s against %s" % ((pb.dtype, pb.shape, len(b.pages), b.byteorder),
                                                               (pa.dtype, pa.shape, len(a.pages), a.byteorder))
    elif ext.startswith("fit") or ext == "fts":
        from astropy.io import fits
        with fits.open(source) as a, fits.open(output) as b:
            if len(a) != len(b):
                return "%d HDUs, the input had %d" % (len(b), len(a))
            for ha, hb in zip(a, b):
                ca = [c.image for c in ha.header.cards if c.keyword not in ("CHECKSUM", "DATASUM")]
                cb = [c.image for c in hb.header.cards if c.keyword not in ("CHECKSUM", "DATASUM")]
                if ca != cb:
                    return "header cards of HDU %s differ" % ha.name
                if not ha.is_image and not np.array_equal(np.asarray(ha.data), np.asarray(hb.data)):
                    return "the data of HDU %s changed" % ha.name
    elif ext.startswith("nii"):
        import nibabel as nib
        a, b = nib.load(source), nib.load(output)
        offset = int(a.header.get_data_offset())
        ra = (gzip.open if source.endswith(".gz") else open)(source, "rb").read()[:offset]
        rb = (gzip.open if output.endswith(".gz") else open)(output, "rb").read()[:offset]
        if ra != rb:
            return "the NIfTI header bytes differ"
        if not np.array_equal(a.affine, b.affine) or a.get_data_dtype() != b.get_data_dtype():
            return "affine or datatype differ"
    return None


def main():
    verb, case, folder = sys.argv[1:4]
    ext, _, write = CASES[case]()
    source = "%s/%s.%s" % (folder, case, ext)
    if verb == "write":
        write(source)
        if not case.startswith("refuse"):
            flat, dims, volumes = values_of(source)
            dump(flat, dims, volumes, "%s/%s.raw" % (folder, case), "%s/%s.meta" % (folder, case))
        print(source)
        return 0
    output = sys.argv[4]
    problem = check_kept(case, source, output)
    if problem:
        print(problem)
        return 1
    flat, _, _ = values_of(output)
    dump(flat, None, None, "%s/%s.out.raw" % (folder, case))
    return 0


if __name__ == "__main__":
    sys.exit(main())
