#!/usr/bin/env python3
"""Writes examples/raster-pages.pcl: a PJL-wrapped PCL job of two raster pages.

Page 1 (letter, portrait): rings at 100 dpi, a checkerboard at 75 dpi and two
waves at 150 dpi.  Page 2 (A4, landscape, raster turned with the page): an
arrow at 75 dpi pointing along the rows and the rings again at 150 dpi.  Every
row is sent with PackBits compression (ESC*b2M).

    tools/raster_example.py > examples/raster-pages.pcl
"""
import math
import sys

ESC = b"\x1b"


def packbits(row):
    out = bytearray()
    i = 0
    while i < len(row):
        n = 1
        while i + n < len(row) and row[i + n] == row[i] and n < 128:
            n += 1
        if n >= 2:
            out += bytes([257 - n, row[i]])
            i += n
            continue
        j = i
        while j < len(row) and j - i < 128 and not (j + 2 < len(row) and row[j] == row[j + 1] == row[j + 2]):
            j += 1
        if j == i:
            j = i + 1
        out += bytes([j - i - 1]) + row[i:j]
        i = j
    return bytes(out)


def raster(x, y, res, w, h, black):
    """A raster at PCL position (x, y), res dpi, w x h pixels, black(x, y) -> bool."""
    out = ESC + b"*p%dx%dY" % (x, y) + ESC + b"*t%dR" % res + ESC + b"*r%dS" % w + ESC + b"*b2M" + ESC + b"*r1A"
    for yy in range(h):
        row = bytearray((w + 7) // 8)
        for xx in range(w):
            if black(xx, yy):
                row[xx >> 3] |= 0x80 >> (xx & 7)
        data = packbits(bytes(row))
        out += ESC + b"*b%dW" % len(data) + data
    return out + ESC + b"*rB"


def rings(x, y):
    d = math.hypot(x - 200, y - 200)
    return d < 195 and int(d / 13) % 2 == 0


def checker(x, y):
    return ((x // 20) + (y // 20)) % 2 == 0


def wave(x, y):
    return abs(y - 60 - 50 * math.sin(x / 40)) < 6 or abs(y - 60 - 50 * math.cos(x / 40)) < 3


def arrow(x, y):
    return (abs(y - 100) < 30 and x < 330) or (x >= 300 and abs(y - 100) < (480 - x) * 0.55)


job = ESC + b'%-12345X@PJL JOB NAME = "raster demo"\r\n@PJL SET PAPER = LETTER\r\n@PJL ENTER LANGUAGE = PCL\r\n'
job += ESC + b"E"
job += raster(450, 150, 100, 400, 400, rings)
job += raster(150, 1500, 75, 560, 80, checker)
job += raster(150, 1850, 150, 1000, 120, wave)
job += b"\f"
job += ESC + b"&l26A" + ESC + b"&l1O" + ESC + b"*r0F"
job += raster(300, 300, 75, 480, 200, arrow)
job += raster(2300, 300, 150, 400, 400, rings)
job += b"\f" + ESC + b"E" + ESC + b"%-12345X@PJL EOJ\r\n" + ESC + b"%-12345X"
sys.stdout.buffer.write(job)
