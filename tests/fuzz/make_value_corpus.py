#!/usr/bin/python3
"""Writes the seed corpora of the FITS and NIfTI targets into corpus/fits and
corpus/nifti: small files written by astropy and nibabel, valid and broken
(run it again after changing the list)."""
import gzip
import os
import warnings

import numpy as np

warnings.simplefilter("ignore")
here = os.path.dirname(os.path.abspath(__file__))


def fits_seeds(folder):
    from astropy.io import fits
    rng = np.random.default_rng(1)
    seeds = {
        "u8.fits": fits.HDUList([fits.PrimaryHDU(rng.integers(0, 255, (3, 4)).astype(np.uint8))]),
        "u16_volume.fits": fits.HDUList([fits.PrimaryHDU(rng.integers(0, 65535, (2, 3, 4)).astype(np.uint16))]),
        "i32.fits": fits.HDUList([fits.PrimaryHDU(rng.integers(-9, 9, (3, 3)).astype(">i4"))]),
        "f32.fits": fits.HDUList([fits.PrimaryHDU(rng.random((3, 5)).astype(">f4"))]),
        "f64_extension.fits": fits.HDUList([fits.PrimaryHDU(), fits.ImageHDU(rng.random((2, 2)).astype(">f8"))]),
        "i64.fits": fits.HDUList([fits.PrimaryHDU(rng.integers(-9, 9, (2, 3)).astype(">i8"))]),
    }
    for name, hdus in seeds.items():
        hdus.writeto(os.path.join(folder, name), overwrite=True, checksum=name.startswith("u16"))
    blank = fits.PrimaryHDU(np.array([[1, -32768]], dtype=">i2"))
    blank.header["BLANK"] = -32768
    blank.writeto(os.path.join(folder, "blank.fits"), overwrite=True)
    # A BLANK whose value is a string: the reader must refuse it, not hand it
    # to cfitsio's integer conversion.
    blank.header["BLANK"] = "abcdefghijklmnopqrstuvwxyzabcdefghijkl"
    blank.writeto(os.path.join(folder, "blank_not_integer.fits"), overwrite=True, output_verify="ignore")
    raw = open(os.path.join(folder, "f32.fits"), "rb").read()
    open(os.path.join(folder, "f32_truncated.fits"), "wb").write(raw[:3000])
    open(os.path.join(folder, "f32.fits.gz"), "wb").write(gzip.compress(raw))


def nifti_seeds(folder):
    import nibabel as nib
    rng = np.random.default_rng(2)
    seeds = {
        "f32.nii": (1, rng.random((3, 2, 2)).astype(np.float32)),
        "i16_series.nii": (1, rng.integers(-5, 5, (2, 2, 2, 2)).astype(np.int16)),
        "u8_slice.nii": (1, rng.integers(0, 9, (3, 3, 1)).astype(np.uint8)),
        "f64_nifti2.nii": (2, rng.random((2, 2, 3))),
        "u64.nii": (1, rng.integers(0, 9, (2, 2, 2)).astype(np.uint64)),
    }
    for name, (version, array) in seeds.items():
        cls, header = (nib.Nifti1Image, nib.Nifti1Header()) if version == 1 else (nib.Nifti2Image, nib.Nifti2Header())
        img = cls(array, np.eye(4), header=header)
        img.set_data_dtype(array.dtype)
        nib.save(img, os.path.join(folder, name))
    big = nib.Nifti1Header(endianness=">")
    img = nib.Nifti1Image(rng.random((2, 3, 2)).astype(np.float32), np.eye(4), header=big)
    img.set_data_dtype(np.float32)
    nib.save(img, os.path.join(folder, "f32_big_endian.nii"))
    raw = open(os.path.join(folder, "f32.nii"), "rb").read()
    open(os.path.join(folder, "f32_truncated.nii"), "wb").write(raw[:360])


for name, make in (("fits", fits_seeds), ("nifti", nifti_seeds)):
    folder = os.path.join(here, "corpus", name)
    os.makedirs(folder, exist_ok=True)
    make(folder)
    print("corpus/%s: %d seeds" % (name, len(os.listdir(folder))))
