#!/usr/bin/env bash
# Writes the seed corpora of the PNG and TIFF targets into corpus/png and
# corpus/tiff: small files made by netpbm, ImageMagick and tiffcp (every grey
# bit depth, interlacing, strips, tiles, codecs, byte orders, BigTIFF, stacks,
# 32-bit and floating-point samples)
# and a few refused kinds. Run it again after changing the list; the files
# are kept in the repository.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
png="$here/corpus/png"
tif="$here/corpus/tiff"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$png" "$tif"
rm -f "$png"/* "$tif"/*

# A small grey image of the given maxval, in raw PGM.
grey() {  # width height maxval seed
    python3 - "$@" <<'PY'
import random, sys
w, h, maxval, seed = map(int, sys.argv[1:])
random.seed(seed)
out = sys.stdout.buffer
out.write(b"P5\n%d %d\n%d\n" % (w, h, maxval))
for _ in range(w * h):
    v = random.randint(0, maxval)
    out.write(v.to_bytes(2, "big") if maxval > 255 else bytes([v]))
PY
}

cd "$work"
for bits in 1 2 4 8 16; do
    grey 7 5 $(( (1 << bits) - 1 )) "$bits" > g$bits.pgm
    pnmtopng g$bits.pgm > "$png/grey$bits.png" 2>/dev/null
    pnmtopng -interlace g$bits.pgm > "$png/grey${bits}_interlaced.png" 2>/dev/null
done
pnmtopng -force -size "3937 3937 1" g8.pgm > "$png/phys.png" 2>/dev/null
convert g8.pgm -colors 4 -type Palette PNG8:"$png/palette.png"
pnmtopng -force -alpha=g8.pgm g8.pgm > "$png/grey_alpha.png" 2>/dev/null
convert g8.pgm -type TrueColor PNG24:"$png/rgb.png"
head -c 40 "$png/grey8.png" > "$png/truncated.png"

grey 9 6 255 1 > a8.pgm
grey 9 6 65535 2 > a16.pgm
convert a8.pgm -compress none -density 72 "$tif/plain8.tif"
convert a16.pgm -compress none "$tif/plain16.tif"
convert a16.pgm -define quantum:format=signed -compress none "$tif/signed16.tif"
tiffcp -c lzw:2 "$tif/plain8.tif" "$tif/lzw8.tif"
tiffcp -c zip -B "$tif/plain16.tif" "$tif/deflate16_be.tif"
tiffcp -c packbits "$tif/plain8.tif" "$tif/packbits8.tif"
tiffcp -t -w 16 -l 16 "$tif/plain8.tif" "$tif/tiled8.tif"
tiffcp -8 "$tif/plain16.tif" "$tif/bigtiff16.tif"
tiffcp -8 -B "$tif/plain8.tif" "$tif/bigtiff8_be.tif"
tiffcp -r 2 "$tif/plain8.tif" "$tif/plain8.tif" "$tif/plain8.tif" "$tif/stack8.tif"
# 32-bit and floating-point samples, uncompressed, as the plane reads take them.
convert a16.pgm -depth 32 -compress none "$tif/uint32.tif"
convert a16.pgm -define quantum:format=floating-point -depth 32 -compress none "$tif/float32.tif"
# ImageMagick 6 reports the Predictor tag it cannot set on 64-bit samples,
# and writes the file without it.
convert a16.pgm -define quantum:format=floating-point -depth 64 -compress none "$tif/float64.tif" 2>/dev/null ||
    test -s "$tif/float64.tif"
tiffcp -r 3 "$tif/float32.tif" "$tif/float32.tif" "$tif/float32_stack.tif"
tiffcp -B -r 2 "$tif/float64.tif" "$tif/float64.tif" "$tif/float64_stack_be.tif"
convert a8.pgm -type TrueColor -compress none "$tif/rgb.tif"
convert a8.pgm -depth 12 -compress none "$tif/depth12.tif" 2>/dev/null
head -c 100 "$tif/lzw8.tif" > "$tif/truncated.tif"
# 60000 rows of 9 bytes in strips of one row, in a file of 156 bytes whose
# StripOffsets and StripByteCounts list two strips (of unequal counts):
# libtiff fills in the others at offset 0, each of one row, so that every
# strip seems to lie within the file. The reader refuses it as truncated,
# and so must the plane probe of areaopen-mpi.
printf '\x49\x49\x2a\x00\x2a\x00\x00\x00\x7f\x7f\x7f\x7f\x7f\x7f\x7f\x7f\x7f\x7f\x7f\x7f\x7f\x7f\x7f\x7f\x7f\x7f\x08\x00\x00\x00\x11\x00\x00\x00\x09\x00\x00\x00\x0a\x00\x00\x00\x09\x00\x00\x01\x03\x00\x01\x00\x00\x00\x09\x00\x00\x00\x01\x01\x03\x00\x01\x00\x00\x00\x60\xea\x00\x00\x02\x01\x03\x00\x01\x00\x00\x00\x08\x00\x00\x00\x03\x01\x03\x00\x01\x00\x00\x00\x01\x00\x00\x00\x06\x01\x03\x00\x01\x00\x00\x00\x01\x00\x00\x00\x11\x01\x04\x00\x02\x00\x00\x00\x1a\x00\x00\x00\x15\x01\x03\x00\x01\x00\x00\x00\x01\x00\x00\x00\x16\x01\x03\x00\x01\x00\x00\x00\x01\x00\x00\x00\x17\x01\x04\x00\x02\x00\x00\x00\x22\x00\x00\x00\x00\x00\x00\x00' > "$tif/strips_offsets_do_not_list.tif"
pgmtopbm -threshold a8.pgm > b.pbm
convert b.pbm -compress Group4 "$tif/group4.tif"
convert b.pbm -compress Fax "$tif/group3.tif"
tiffcp -f lsb2msb -c packbits "$tif/group4.tif" "$tif/bilevel_packbits_lsb.tif"
echo "corpus: $(ls "$png" | wc -l) PNG and $(ls "$tif" | wc -l) TIFF seeds"
