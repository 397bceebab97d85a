#!/usr/bin/env python3
"""Writes tests/data/raster_patterns.pcl: PCL rasters drawn through patterns.

One cell per case on a letter page: a solid black bar is drawn under the left
half of the cell (so that logical operations reading the destination show),
then a raster graphic is drawn over the whole cell with the case's logical
operation (ESC*l#O), source and pattern transparency (ESC*v#N, ESC*v#O) and
pattern: a 30 % shade, cross-hatch 3, an 8 x 8 user pattern of one bit per
pixel or one of a byte per pixel (palette indices 0 and 1: a coloured tile).  Rasters are
one plane (black and white) or three planes (simple RGB palette, eight
colours including black and white).  Rows: one per pattern and raster kind;
columns: operation x transparency.

    tools/raster_pattern_job.py > tests/data/raster_patterns.pcl
    tools/raster_pattern_job.py --case ROP PATTERN SRC PAT COLOUR   (one cell)
"""
import sys

ESC = b"\x1b"
ROPS = [0, 252, 240, 204, 136, 238, 102, 90, 255, 60]
PATTERNS = ["shade", "hatch", "user", "user8"]
TRANSPARENCY = [(0, 0), (0, 1), (1, 0), (1, 1)]
CELL = 40          # PCL units (1/300 inch) between cells
SIZE = 32          # raster size in pixels at 300 dpi
USER_PATTERN = bytes([0x81, 0x42, 0x24, 0x18, 0x18, 0x24, 0x42, 0x81])


def select_pattern(kind):
    if kind == "shade":
        return ESC + b"*c30G" + ESC + b"*v2T"
    if kind == "hatch":
        return ESC + b"*c3G" + ESC + b"*v3T"
    if kind == "user":
        return ESC + b"*c7G" + ESC + b"*v4T"
    return ESC + b"*c8G" + ESC + b"*v4T"


def define_user_pattern():
    header = bytes([0, 0, 1, 0, 0, 8, 0, 8])
    data = header + USER_PATTERN
    out = ESC + b"*c7G" + ESC + b"*c%dW" % len(data) + data
    pixels = bytes((row >> (7 - x)) & 1 for row in USER_PATTERN for x in range(8))
    data = bytes([1, 0, 8, 0, 0, 8, 0, 8]) + pixels
    return out + ESC + b"*c8G" + ESC + b"*c%dW" % len(data) + data


MONO_ROWS = []


def mono_rows():
    if MONO_ROWS:
        return MONO_ROWS
    rows = MONO_ROWS
    for y in range(SIZE):
        row = bytearray(SIZE // 8)
        for x in range(SIZE):
            if ((x + y) // 5) % 2 == 0:
                row[x // 8] |= 0x80 >> (x % 8)
        rows.append(bytes(row))
    return rows


def colour_planes(y):
    planes = []
    for p in range(3):
        row = bytearray(SIZE // 8)
        for x in range(SIZE):
            index = (x // 4 + y // 8) % 8
            if index >> p & 1:
                row[x // 8] |= 0x80 >> (x % 8)
        planes.append(bytes(row))
    return planes


def cell(x, y, rop, kind, src, pat, colour):
    out = bytearray()
    # The destination: a black bar under the left half, drawn opaquely.
    out += ESC + b"*l252O" + ESC + b"*v1N" + ESC + b"*v1O"
    out += ESC + b"*p%dx%dY" % (x, y) + ESC + b"*c%da%dbP" % (SIZE // 2, SIZE)
    out += ESC + b"*c0P"
    # The case.
    out += select_pattern(kind)
    out += ESC + b"*l%dO" % rop + ESC + b"*v%dN" % src + ESC + b"*v%dO" % pat
    out += ESC + b"*p%dx%dY" % (x, y) + ESC + b"*t300R" + ESC + b"*r%dS" % SIZE + ESC + b"*r%dT" % SIZE
    out += ESC + b"*b0M"
    if colour:
        out += ESC + b"*r3U"
    out += ESC + b"*r1A"
    for row in range(SIZE):
        if colour:
            planes = colour_planes(row)
            for plane in planes[:-1]:
                out += ESC + b"*b%dV" % len(plane) + plane
            out += ESC + b"*b%dW" % len(planes[-1]) + planes[-1]
        else:
            data = mono_rows()[row]
            out += ESC + b"*b%dW" % len(data) + data
    out += ESC + b"*rC"
    if colour:
        out += ESC + b"*r1U"
    return bytes(out)


def job(cases):
    out = bytearray(ESC + b"E" + ESC + b"&l2A" + ESC + b"&l0O")
    out += define_user_pattern()
    for (x, y, rop, kind, src, pat, colour) in cases:
        out += cell(x, y, rop, kind, src, pat, colour)
    out += ESC + b"*v1N" + ESC + b"*v1O" + ESC + b"*l252O" + b"\x0c" + ESC + b"E"
    return bytes(out)


def table():
    cases = []
    row = 0
    for colour in (0, 1):
        for kind in PATTERNS:
            col = 0
            for rop in ROPS:
                for src, pat in TRANSPARENCY:
                    if col == 40:
                        col = 0
                        row += 1
                    cases.append((60 + col * CELL, 60 + row * CELL, rop, kind, src, pat, colour))
                    col += 1
            row += 1
    return cases


def main():
    if len(sys.argv) == 7 and sys.argv[1] == "--case":
        rop, kind, src, pat, colour = (int(sys.argv[2]), sys.argv[3], int(sys.argv[4]),
                                       int(sys.argv[5]), int(sys.argv[6]))
        data = job([(60, 60, rop, kind, src, pat, colour)])
    else:
        data = job(table())
    sys.stdout.buffer.write(data)


if __name__ == "__main__":
    main()
