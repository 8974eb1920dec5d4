#!/usr/bin/env python3
"""Writes the seed corpus of the PGM, PBM/PAM and AVS fuzz targets: small valid files and
broken variants of them. Run it again after changing the list; the files are
kept in the repository."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def pgm_cases():
    raster = bytes(range(10, 70, 10))  # 3 x 2
    yield "p5_3x2", b"P5\n3 2\n255\n" + raster
    yield "p5_first_byte_lf", b"P5\n2 1\n255\n\n\x20"
    yield "p5_comments", b"P5\n# one\n# two\n2 2\n255\n" + b"\x01\x02\x03\x04"
    yield "p2_3x2", b"P2\n3 2\n255\n10 20 30\n40 50 60\n"
    yield "p2_wrapping", b"P2\n4 1\n255\n300 -1 256 255\n"
    yield "p2_comments", b"P2\n# a comment\n2 2\n255\n1 2\n3 4\n"
    yield "p2_signs", b"P2 2 1 255 +7 -300"
    yield "empty", b""
    yield "p6", b"P6\n1 1\n255\n\x00\x00\x00"
    yield "p25", b"P25\n1 1\n255\n\x00"
    yield "p2_hash", b"P2#\n1 1\n255\n0\n"
    yield "p5_truncated", b"P5\n4 4\n255\n" + b"\x07" * 9
    yield "p2_truncated", b"P2\n3 3\n255\n1 2 3 4\n"
    yield "p2_bad_sample", b"P2\n2 1\n255\n1 x\n"
    yield "maxval_65535", b"P5\n1 1\n65535\n\x00\x00"
    yield "p5_16bit_3x2", b"P5\n3 2\n65535\n" + b"".join(struct.pack(">H", v) for v in (0, 255, 256, 4660, 65280, 65535))
    yield "p5_maxval_1000", b"P5\n2 2\n1000\n" + b"".join(struct.pack(">H", v) for v in (0, 999, 1000, 513))
    yield "p5_maxval_1", b"P5\n4 1\n1\n\x00\x01\x01\x00"
    yield "p5_maxval_15", b"P5\n3 1\n15\n\x00\x0f\x07"
    yield "p5_maxval_256", b"P5\n2 1\n256\n\x01\x00\x00\xff"
    yield "p2_maxval_4095", b"P2\n3 1\n4095\n0 4095 +17\n"
    yield "p2_maxval_65535", b"P2\n2 1\n65535\n65535 0\n"
    yield "p2_above_maxval", b"P2\n2 1\n100\n100 101\n"
    yield "p2_above_65535", b"P2\n2 1\n65535\n1 99999999999\n"
    yield "p2_negative_at_1000", b"P2\n2 1\n1000\n1 -1\n"
    yield "p5_above_maxval", b"P5\n2 1\n1000\n\x03\xe8\x03\xe9"
    yield "p5_16bit_truncated", b"P5\n3 2\n4095\n" + b"\x01" * 11
    yield "p5_16bit_largest", b"P5\n2147483647 1\n65535\n\x00\x01"
    yield "maxval_0", b"P5\n1 1\n0\n\x00"
    yield "maxval_65536", b"P5\n1 1\n65536\n\x00\x00"
    yield "maxval_far_beyond", b"P2\n1 1\n99999999999999999999999\n1\n"
    yield "maxval_no_space", b"P5\n1 1\n255"
    yield "zero_width", b"P5\n0 5\n255\n"
    yield "huge_width", b"P5\n99999999999999999999 1\n255\n\x00"
    yield "two_pow_31", b"P5\n65536 32768\n255\n\x00"
    yield "largest", b"P5\n2147483647 1\n255\n\x00"
    yield "comment_to_eof", b"P5\n# no end"
    yield "no_numbers", b"P5\nabc\n"


def pam(lines, raster):
    return b"P7\n" + b"".join(l + b"\n" for l in lines) + b"ENDHDR\n" + raster


def netpbm_cases():
    yield "p4_9x2", b"P4\n9 2\n\xa5\x80\x3c\x00"
    yield "p4_comment", b"P4\n# made by hand\n3 1\n\xa0"
    yield "p1_3x2", b"P1\n3 2\n1 0 1\n0 1 0\n"
    yield "p1_packed", b"P1 4 1 1001"
    yield "p4_truncated", b"P4\n16 4\n\x01\x02"
    yield "p1_bad", b"P1\n2 1\n1 2\n"
    yield "p4_huge", b"P4\n65536 65536\n\x00"
    bw = [b"WIDTH 3", b"HEIGHT 2", b"DEPTH 1", b"MAXVAL 1", b"TUPLTYPE BLACKANDWHITE"]
    yield "pam_bw", pam(bw, b"\x00\x01\x01\x00\x01\x00")
    grey = [b"WIDTH 2", b"HEIGHT 2", b"DEPTH 1", b"MAXVAL 255", b"TUPLTYPE GRAYSCALE"]
    yield "pam_grey8", pam(grey, b"\x00\x40\x80\xff")
    yield "pam_grey16", pam([b"WIDTH 2", b"HEIGHT 1", b"DEPTH 1", b"MAXVAL 65535", b"TUPLTYPE GRAYSCALE"],
                            b"\x12\x34\xff\xff")
    yield "pam_maxval_100", pam([b"# comment", b"WIDTH 2", b"HEIGHT 1", b"DEPTH 1", b"MAXVAL 100",
                                 b"TUPLTYPE GRAYSCALE"], b"\x64\x65")
    yield "pam_rgb", pam([b"WIDTH 1", b"HEIGHT 1", b"DEPTH 3", b"MAXVAL 255", b"TUPLTYPE RGB"], b"\x01\x02\x03")
    yield "pam_alpha", pam([b"WIDTH 1", b"HEIGHT 1", b"DEPTH 2", b"MAXVAL 255", b"TUPLTYPE GRAYSCALE_ALPHA"],
                           b"\x01\x02")
    yield "pam_no_type", pam([b"WIDTH 1", b"HEIGHT 1", b"DEPTH 1", b"MAXVAL 255"], b"\x01")
    yield "pam_no_end", b"P7\nWIDTH 1\nHEIGHT 1\n"
    yield "pam_truncated", pam(grey, b"\x01")
    yield "pam_two_types", pam([b"WIDTH 1", b"HEIGHT 1", b"DEPTH 1", b"MAXVAL 1", b"TUPLTYPE BLACKAND",
                                b"TUPLTYPE WHITE"], b"\x01")
    yield "pgm", b"P5\n2 1\n255\n\x00\x01"


def avs_header(lines, end=b"\f\f"):
    return b"# AVS field file\n" + b"".join(l + b"\n" for l in lines) + end


def avs_cases():
    dims3 = [b"ndim = 3", b"dim1 = 4", b"dim2 = 3", b"dim3 = 2", b"nspace = 3", b"veclen = 1"]
    byte3 = dims3 + [b"data = byte", b"field = uniform"]
    yield "byte_4x3x2", avs_header(byte3) + bytes(range(24))
    short3 = dims3 + [b"data = short", b"field = uniform", b"min_ext = 0 0 0", b"max_ext = 3 2 1"]
    yield "short_4x3x2", avs_header(short3) + b"".join(struct.pack("<H", v * 100) for v in range(24))
    yield "byte_2d", avs_header([b"ndim=2", b"dim1=3", b"dim2=2", b"dim3=5", b"data=byte",
                                 b"field=uniform"]) + b"\n\f\x00\x01\x02\x03"
    yield "written_form", avs_header([b"# Output generated by avs_io routine", b"ndim = 3", b"dim1 = 2",
                                      b"dim2 = 2", b"dim3 = 1", b"nspace = 3", b"veclen = 1",
                                      b"data = byte", b"field = uniform",
                                      b"min_ext = 0.000000 0.000000 0.000000",
                                      b"max_ext = 1.000000 1.000000 0.000000"]) + b"\x01\x02\x03\x04"
    yield "variable_line", avs_header(byte3 + [b"variable 1 file=self.fld filetype=binary"]) + bytes(24)
    yield "variable_two", avs_header(byte3 + [b"variable 2 filetype=ascii"]) + bytes(24)
    yield "truncated", avs_header(byte3) + bytes(23)
    yield "short_truncated", avs_header(short3) + bytes(47)
    yield "no_end_marker", avs_header(byte3, end=b"")
    yield "not_avs", b"# AVS fiel file\n\f\f"
    yield "empty", b""
    yield "ndim_1", avs_header([b"ndim = 1", b"dim1 = 4"])
    yield "data_float", avs_header(dims3 + [b"data = float"]) + bytes(96)
    yield "data_unknown", avs_header([b"ndim = 2", b"data = bytes"])
    yield "field_rect", avs_header([b"ndim = 2", b"field = rectilinear"])
    yield "filetype_ascii", avs_header([b"ndim = 2", b"variable 1 filetype=ascii"])
    yield "crlf", b"# AVS field file\r\nndim = 2\r\ndim1 = 1\r\ndim2 = 1\r\ndata = byte\r\n\f\f\x00"
    yield "missing_dim3", avs_header([b"ndim = 3", b"dim1 = 2", b"dim2 = 2", b"data = byte"]) + bytes(4)
    yield "no_value", avs_header([b"ndim"])
    yield "dim3_zero", avs_header([b"ndim = 3", b"dim1 = 2", b"dim2 = 2", b"dim3 = 0"])
    yield "negative_dim", avs_header([b"ndim = 3", b"dim1 = -4", b"dim2 = 2", b"dim3 = 1"]) + bytes(8)
    yield "huge_dims", avs_header([b"ndim = 3", b"dim1 = 65536", b"dim2 = 32768", b"dim3 = 1"]) + bytes(8)
    yield "saturated_dim", avs_header([b"ndim = 2", b"dim1 = 99999999999", b"dim2 = 1"]) + bytes(8)
    yield "dims_at_limit", avs_header([b"ndim = 3", b"dim1 = 2147483647", b"dim2 = 4",
                                       b"dim3 = 2147483647"]) + bytes(8)
    yield "most_negative", avs_header([b"ndim = 3", b"dim1 = -2147483648", b"dim2 = -1", b"dim3 = 1"])
    yield "long_line", avs_header([b"ndim = 2", b"# " + b"x" * 600, b"dim1 = 2", b"dim2 = 1"]) + bytes(2)


def write(folder, cases):
    path = os.path.join(HERE, "corpus", folder)
    os.makedirs(path, exist_ok=True)
    for name, data in cases:
        with open(os.path.join(path, name), "wb") as f:
            f.write(data)


write("pgm", pgm_cases())
write("netpbm", netpbm_cases())
write("avs", avs_cases())
