#!/usr/bin/env python3
"""The glyph tables of the HP-GL/2 stick and arc fonts.

  hershey_stick_fonts.py generate [--check] [OUTPUT]
      Writes pcl/hpgl/hpgl_stick_data.cpp (or OUTPUT) from the Hershey Roman
      Simplex glyphs (/usr/share/hershey-fonts/rowmans.jhf, Debian package
      hershey-fonts-data; HERSHEY_FONTS_DIR overrides the folder) and the
      Roman-8 map in tools/symbol_maps.txt.  The output is committed;
      `--check` compares instead of writing and fails when it is stale.

Both fonts are indexed by Roman-8 codes 32-255 and drawn in a 1024-unit cell
with the baseline at y = 0 (y up).  The data are signed 16-bit entries:
  stick: triples (op, x, y), op 1 = move to, 2 = line to;
  arc:   op 1 and 2 as above, op 3 = curve to, seven entries
         (3, x1, y1, x2, y2, x3, y3), a cubic Bezier.
Each font has an offsets table of 225 entries: the glyph of code c is
data[offsets[c - 32] .. offsets[c - 31]).  Codes 128-159 and the spaces
(32, 160) have empty ranges.

The glyph sources, in Hershey units (y down, baseline 9, capitals reach -12,
the x-height is -5):
  - printable ASCII: the Hershey Roman Simplex glyph of that character
    (but '^', where Hershey has an arrow, is drawn);
  - accented letters: the Hershey base letter (a dotless i for the i's) with
    a small drawn diacritic placed over (or, for the cedilla, under) it;
  - the other Roman-8 symbols: drawn here (DRAWN below), partly from
    Hershey pieces (inverted ! and ?, digits of the fractions, ...);
  - three glyphs are fixed (FIXED below): stick 'A' and '-', arc 'O'.

Stick font: y scaled so that capitals reach 992; x scaled by 42 units per
Hershey unit (less for glyphs wider than 768 units) and the ink centred in
the left 672 units; every advance is 1024.  Arc font: y scaled so that
capitals reach 1024, x by 41.375; the ink starts at x = 0 and the advance is
Hershey's own width (right bound - left bound) in the same x units.  Smooth
runs of the arc font's polylines become cubic curves (Catmull-Rom tangents),
corners stay line segments.
"""

import math
import os
import sys
import unicodedata

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
OUTPUT = os.path.join(ROOT, "pcl", "hpgl", "hpgl_stick_data.cpp")
HERSHEY_DIR = os.environ.get("HERSHEY_FONTS_DIR", "/usr/share/hershey-fonts")
HERSHEY_FILE = "rowmans.jhf"

sys.path.insert(0, HERE)
import symbol_maps  # noqa: E402

# Cell limits every coordinate (control points included) stays within.
CELL_X = (0, 1024)
CELL_Y = (-352, 1408)

ACKNOWLEDGEMENT = """\
The Hershey Fonts were originally created by Dr. A. V. Hershey while
working at the U. S. National Bureau of Standards.
The format of the Font data in this distribution was originally created by
James Hurt, Cognition, Inc., 900 Technology Park Drive, Billerica, MA 01821
(mit-eddie!ci-dandelion!hurt)."""


# ---- Hershey data --------------------------------------------------------------------

class Glyph:
    """Strokes (lists of (x, y) points, Hershey units) and the side bounds."""

    def __init__(self, strokes, left, right):
        self.strokes = [list(s) for s in strokes if len(s) >= 2]
        self.left = left
        self.right = right

    def ink(self):
        pts = [p for s in self.strokes for p in s]
        if not pts:
            return None
        xs = [p[0] for p in pts]
        ys = [p[1] for p in pts]
        return min(xs), min(ys), max(xs), max(ys)

    def moved(self, dx=0.0, dy=0.0, sx=1.0, sy=1.0):
        return Glyph([[(x * sx + dx, y * sy + dy) for x, y in s] for s in self.strokes],
                     self.left * sx + dx, self.right * sx + dx)


def read_jhf(path):
    """The glyphs of a .jhf file in file order (continuation lines joined)."""
    glyphs = []
    with open(path, encoding="ascii") as f:
        lines = [ln.rstrip("\n") for ln in f]
    i = 0
    while i < len(lines):
        line = lines[i]
        i += 1
        if not line.strip():
            continue
        count = int(line[5:8])
        body = line[8:]
        while len(body) < 2 * count and i < len(lines):
            body += lines[i]
            i += 1
        body = body[:2 * count]
        left = ord(body[0]) - ord("R")
        right = ord(body[1]) - ord("R")
        strokes, current = [], []
        for k in range(2, len(body), 2):
            pair = body[k:k + 2]
            if pair == " R":
                strokes.append(current)
                current = []
            else:
                current.append((ord(pair[0]) - ord("R"), ord(pair[1]) - ord("R")))
        strokes.append(current)
        glyphs.append(Glyph(strokes, left, right))
    return glyphs


def ascii_glyphs():
    path = os.path.join(HERSHEY_DIR, HERSHEY_FILE)
    if not os.path.exists(path):
        raise SystemExit(path + " is missing: install hershey-fonts-data")
    glyphs = read_jhf(path)
    if len(glyphs) != 96:
        raise SystemExit(path + ": expected 96 glyphs for codes 32-127")
    return {32 + i: g for i, g in enumerate(glyphs)}


# ---- Drawn pieces ----------------------------------------------------------------------

def arc_points(cx, cy, r, a0, a1, n):
    """Points on a circle from angle a0 to a1 (degrees, y down)."""
    return [(cx + r * math.cos(math.radians(a0 + (a1 - a0) * k / n)),
             cy + r * math.sin(math.radians(a0 + (a1 - a0) * k / n))) for k in range(n + 1)]


def dot(cx, cy):
    return [(cx, cy - 1), (cx - 1, cy), (cx, cy + 1), (cx + 1, cy), (cx, cy - 1)]


# Diacritics as strokes relative to (centre x, top of the base letter's ink);
# the cedilla is relative to (centre x, bottom of the ink).
def accent(kind):
    if kind == "grave":
        return [[(1, -2), (-2, -5)]]
    if kind == "acute":
        return [[(-1, -2), (2, -5)]]
    if kind == "circumflex":
        return [[(-3, -2), (0, -5), (3, -2)]]
    if kind == "caron":
        return [[(-3, -5), (0, -2), (3, -5)]]
    if kind == "tilde":
        return [[(-4, -2), (-3, -4), (-1, -4), (1, -2), (3, -2), (4, -4)]]
    if kind == "diaeresis":
        return [dot(-3, -3), dot(3, -3)]
    if kind == "ring":
        return [arc_points(0, -4, 2, 0, 360, 8)]
    if kind == "macron":
        return [[(-4, -3), (4, -3)]]
    if kind == "cedilla":
        return [[(0, 0), (0, 2), (2, 2), (3, 3), (2, 5), (-1, 5)]]
    raise KeyError(kind)


COMBINING = {
    0x300: "grave", 0x301: "acute", 0x302: "circumflex", 0x303: "tilde",
    0x308: "diaeresis", 0x30A: "ring", 0x30C: "caron", 0x327: "cedilla",
}
SPACING_ACCENTS = {
    0x00B4: "acute", 0x02CB: "grave", 0x02C6: "circumflex", 0x00A8: "diaeresis",
    0x02DC: "tilde", 0x00AF: "macron",
}


def with_accent(base, kind):
    x0, y0, x1, y1 = base.ink()
    cx = (x0 + x1) / 2.0
    ref = y1 if kind == "cedilla" else y0
    strokes = [[(cx + x, ref + y) for x, y in s] for s in accent(kind)]
    return Glyph(base.strokes + strokes, base.left, base.right)


def dotless_i(h):
    i = h[ord("i")]
    return Glyph([s for s in i.strokes if min(p[1] for p in s) > -8], i.left, i.right)


def fitted(glyph, cx, top, scale):
    """The glyph scaled about its ink and placed with ink centre cx and ink top `top`."""
    x0, y0, x1, y1 = glyph.ink()
    g = glyph.moved(sx=scale, sy=scale)
    return g.moved(dx=cx - (x0 + x1) / 2.0 * scale, dy=top - y0 * scale)


def merge(left, right, *parts):
    strokes = []
    for p in parts:
        strokes += p.strokes if isinstance(p, Glyph) else p
    return Glyph(strokes, left, right)


def drawn_glyphs(h):
    """Roman-8 symbols that Hershey Roman Simplex lacks, keyed by Unicode."""
    d = {}

    def flipped(g):
        # Turned half round about y = 1 (a point at y goes to 2 - y).
        return Glyph([[(-x, 2 - y) for x, y in s] for s in g.strokes], -g.right, -g.left)

    d[0x00A1] = flipped(h[ord("!")])
    d[0x00BF] = flipped(h[ord("?")])
    ring = arc_points(0, 1, 4.5, 0, 360, 12)
    ticks = [[(math.cos(math.radians(a)) * 4.5, 1 + math.sin(math.radians(a)) * 4.5),
              (math.cos(math.radians(a)) * 7.5, 1 + math.sin(math.radians(a)) * 7.5)]
             for a in (45, 135, 225, 315)]
    d[0x00A4] = merge(-10, 10, [ring], ticks)
    pound = [(6, -9), (5, -11), (3, -12), (1, -12), (-1, -11), (-2, -9), (-2, 5), (-3, 7),
             (-5, 9), (7, 9)]
    d[0x00A3] = merge(-9, 10, [pound, [(-6, -2), (3, -2)]])
    d[0x20A4] = merge(-9, 10, [pound, [(-6, -4), (3, -4)], [(-6, 0), (3, 0)]])
    d[0x00A5] = merge(h[ord("Y")].left, h[ord("Y")].right, h[ord("Y")],
                      [[(-5, 1), (5, 1)], [(-5, 4), (5, 4)]])
    s = h[ord("s")]
    d[0x00A7] = merge(-8, 8, fitted(s, 0, -13, 0.75), fitted(s, 0, -4, 0.75))
    d[0x0192] = merge(-8, 8, [[(6, -11), (5, -12), (3, -12), (1, -11), (0, -8), (-1, 12),
                               (-2, 15), (-4, 16), (-6, 16)], [(-4, -3), (4, -3)]])
    c = h[ord("c")]
    cx0, _, cx1, _ = c.ink()
    d[0x00A2] = merge(c.left, c.right, c, [[((cx0 + cx1) / 2, -9), ((cx0 + cx1) / 2, 13)]])
    d[0x00DF] = merge(-9, 9, [[(-6, 9), (-6, -7), (-5, -10), (-3, -12), (0, -12), (2, -11),
                               (3, -9), (3, -7), (2, -5), (0, -4), (-2, -4)],
                              [(0, -4), (3, -3), (5, -1), (6, 2), (6, 4), (5, 7), (3, 9),
                               (1, 9), (-1, 8)]])
    d[0x00C6] = merge(-11, 11, [[(-9, 9), (0, -12), (9, -12)], [(0, -12), (0, 9), (9, 9)],
                                [(0, -2), (7, -2)], [(-5.57, 1), (0, 1)]])
    a, e = h[ord("a")], h[ord("e")]
    d[0x00E6] = merge(-10, 11, a.moved(dx=-4.5, sx=0.8), e.moved(dx=5, sx=0.8))
    o_cap, o = h[ord("O")], h[ord("o")]
    d[0x00D8] = merge(o_cap.left, o_cap.right, o_cap, [[(-9, 11), (9, -14)]])
    d[0x00F8] = merge(o.left, o.right, o, [[(-7, 11), (8, -7)]])
    dd = h[ord("D")]
    d[0x00D0] = merge(dd.left - 1, dd.right, dd, [[(-10, -2), (-3, -2)]])
    d[0x00F0] = merge(o.left, o.right, o, [[(7, -1), (6, -6), (4, -10), (1, -12)],
                                           [(-1, -8), (5, -11)]])
    p_cap = h[ord("P")]
    d[0x00DE] = merge(p_cap.left, p_cap.right, [[(-7, -12), (-7, 9)]],
                      [[(x, y + 4) for x, y in p_cap.strokes[1]]])
    p = h[ord("p")]
    d[0x00FE] = merge(p.left, p.right, p, [[(-6, -12), (-6, -5)]])
    period = h[ord(".")]
    d[0x00B7] = merge(period.left, period.right, period.moved(dy=-7))
    u = h[ord("u")]
    d[0x00B5] = merge(u.left, u.right, u, [[(-5, -5), (-5, 16)]])
    d[0x00B6] = merge(-8, 10, [[(1, -12), (1, 9)], [(5, -12), (5, 9)],
                               [(5, -12), (1, -12), (-2, -12), (-4, -11), (-5, -9), (-5, -7),
                                (-4, -5), (-2, -4), (1, -4)],
                               [(1, -10), (-2, -10), (-3, -8), (-2, -6), (1, -6)]])

    def fraction(num, den):
        n = fitted(h[ord(num)], -5, -12, 0.45)
        m = fitted(h[ord(den)], 5, -0.5, 0.45)
        return merge(-11, 11, n, m, [[(6, -12), (-6, 9)]])

    d[0x00BC] = fraction("1", "4")
    d[0x00BD] = fraction("1", "2")
    d[0x00BE] = fraction("3", "4")
    underline = [[(-4, -2), (4, -2)]]
    d[0x00AA] = merge(-6, 6, fitted(a, 0, -12, 0.5), underline)
    d[0x00BA] = merge(-6, 6, fitted(o, 0, -12, 0.5), underline)
    d[0x00AB] = merge(-7, 7, [[(-1, -3), (-5, 1), (-1, 5)], [(4, -3), (0, 1), (4, 5)]])
    d[0x00BB] = merge(-7, 7, [[(1, -3), (5, 1), (1, 5)], [(-4, -3), (0, 1), (-4, 5)]])
    d[0x00B1] = merge(-9, 9, [[(0, -8), (0, 2)], [(-6, -3), (6, -3)], [(-6, 7), (6, 7)]])
    d[0x2014] = merge(-12, 12, [[(-12, 0), (12, 0)]])
    d[0x00B0] = h[127]
    # Hershey's glyph at the ASCII circumflex is an arrow.
    d[0x005E] = merge(-8, 8, [[(-4, -7), (0, -12), (4, -7)]])
    # A filled square: a serpentine through its rows.
    rows = []
    for k in range(11):
        y = -6 + k
        rows += [(-5, y), (5, y)] if k % 2 == 0 else [(5, y), (-5, y)]
    d[0x25A0] = merge(-8, 8, [rows, [(-5, -6), (-5, 4)], [(5, -6), (5, 4)]])
    for uni, kind in SPACING_ACCENTS.items():
        d[uni] = merge(-5, 5, [[(x, -7 + y) for x, y in s] for s in accent(kind)])
    return d


def shaded_block():
    """Roman-8 codes 127 and 255: an outlined block with horizontal shading."""
    strokes = [[(-6, -12), (6, -12), (6, 9), (-6, 9), (-6, -12)]]
    for y in range(-9, 9, 3):
        strokes.append([(-6, y), (6, y)])
    return Glyph(strokes, -8, 8)


def roman8_glyphs():
    """Glyph (Hershey units) for every Roman-8 code 32-127 and 160-255 (None = space)."""
    h = ascii_glyphs()
    drawn = drawn_glyphs(h)
    data = symbol_maps.parse(symbol_maps.DATA)
    roman8 = next(m for m in data.maps if m["id"] == "8U")["codes"]
    out = {}
    for code in list(range(32, 128)) + list(range(160, 256)):
        uni = roman8[code]
        if uni in (0x20, 0xA0):
            out[code] = None
        elif uni == 0xFFFF:
            out[code] = shaded_block()
        elif uni in drawn:
            out[code] = drawn[uni]
        elif 0x21 <= uni <= 0x7E:
            out[code] = h[uni]
        else:
            parts = unicodedata.decomposition(chr(uni)).split()
            if len(parts) != 2 or int(parts[1], 16) not in COMBINING:
                raise SystemExit("no glyph for U+%04X (Roman-8 %d)" % (uni, code))
            base_char = int(parts[0], 16)
            base = dotless_i(h) if base_char == ord("i") else h[base_char]
            out[code] = with_accent(base, COMBINING[int(parts[1], 16)])
    return out, roman8


# ---- Scaling into the cell -------------------------------------------------------------

STICK_Y = 992.0 / 21.0
STICK_X = 42.0
STICK_INK = 672.0
STICK_MAX_WIDTH = 768.0
ARC_Y = 1024.0 / 21.0
ARC_X = 41.375


def clamp(v, lo, hi):
    return max(lo, min(hi, v))


def pt(x, y):
    return (int(round(clamp(x, *CELL_X))), int(round(clamp(y, *CELL_Y))))


def stick_strokes(g):
    x0, _, x1, _ = g.ink()
    w = x1 - x0
    xs = STICK_X if w * STICK_X <= STICK_MAX_WIDTH else STICK_MAX_WIDTH / w
    off = max(0.0, (STICK_INK - w * xs) / 2.0)
    return [[(off + (x - x0) * xs, (9 - y) * STICK_Y) for x, y in s] for s in g.strokes]


def arc_strokes(g):
    x0, _, _, _ = g.ink()
    return [[((x - x0) * ARC_X, (9 - y) * ARC_Y) for x, y in s] for s in g.strokes]


def arc_width(g):
    return int(round((g.right - g.left) * ARC_X))


def stick_ops(strokes):
    ops = []
    for s in strokes:
        pts = [pt(x, y) for x, y in s]
        ops += [1, *pts[0]]
        for q in pts[1:]:
            ops += [2, *q]
    return ops


SMOOTH_TURN = 50.0   # degrees: a sharper turn is a corner


def turn(a, b, c):
    u = (b[0] - a[0], b[1] - a[1])
    v = (c[0] - b[0], c[1] - b[1])
    lu, lv = math.hypot(*u), math.hypot(*v)
    if lu == 0 or lv == 0:
        return 180.0
    cosang = clamp((u[0] * v[0] + u[1] * v[1]) / (lu * lv), -1.0, 1.0)
    return math.degrees(math.acos(cosang))


def arc_ops(strokes):
    ops = []
    for s in strokes:
        # Drop repeated points; they carry no direction.
        pts = [s[0]] + [q for i, q in enumerate(s[1:], 1) if q != s[i - 1]]
        n = len(pts)
        closed = n > 3 and pts[0] == pts[-1]

        def neighbours(i):
            if 0 < i < n - 1:
                return pts[i - 1], pts[i + 1]
            if closed:
                return pts[n - 2], pts[1]
            return None

        smooth = []
        for i in range(n):
            nb = neighbours(i)
            smooth.append(nb is not None and turn(nb[0], pts[i], nb[1]) < SMOOTH_TURN)
        ops += [1, *pt(*pts[0])]
        for i in range(n - 1):
            a, b = pts[i], pts[i + 1]
            if not smooth[i] and not smooth[i + 1]:
                ops += [2, *pt(*b)]
                continue
            if smooth[i]:
                p, q = neighbours(i)
                ta = ((q[0] - p[0]) / 2.0, (q[1] - p[1]) / 2.0)
            else:
                ta = (b[0] - a[0], b[1] - a[1])
            if smooth[i + 1]:
                p, q = neighbours(i + 1)
                tb = ((q[0] - p[0]) / 2.0, (q[1] - p[1]) / 2.0)
            else:
                tb = (b[0] - a[0], b[1] - a[1])
            c1 = pt(a[0] + ta[0] / 3.0, a[1] + ta[1] / 3.0)
            c2 = pt(b[0] - tb[0] / 3.0, b[1] - tb[1] / 3.0)
            ops += [3, *c1, *c2, *pt(*b)]
    return ops


# The three glyphs given exactly.
FIXED_STICK = {
    ord("A"): [1, 672, 0, 2, 352, 992, 2, 0, 0, 1, 96, 256, 2, 577, 256],
    ord("-"): [1, 672, 480, 2, 0, 480],
}
FIXED_ARC = {
    ord("O"): [1, 0, 512,
               3, 0, 256, 128, -20, 321, -20,
               3, 514, -20, 662, 256, 662, 512,
               3, 662, 768, 514, 1044, 319, 1044,
               3, 128, 1044, 0, 768, 0, 512],
}


def build_tables():
    glyphs, roman8 = roman8_glyphs()
    space_width = arc_width(ascii_glyphs()[32])
    stick_data, arc_data = [], []
    stick_off, arc_off, widths = [], [], []
    for code in range(32, 256):
        stick_off.append(len(stick_data))
        arc_off.append(len(arc_data))
        if 128 <= code <= 159:
            widths.append(0)
            continue
        g = glyphs[code]
        if g is None:
            widths.append(space_width)
            continue
        stick_data += FIXED_STICK.get(code) or stick_ops(stick_strokes(g))
        arc_data += FIXED_ARC.get(code) or arc_ops(arc_strokes(g))
        widths.append(arc_width(g))
    stick_off.append(len(stick_data))
    arc_off.append(len(arc_data))
    for table in (stick_data, arc_data, stick_off, arc_off, widths):
        if max(table) > 32767 or min(table) < -32768:
            raise SystemExit("a table outgrows signed 16-bit entries")
    return stick_off, stick_data, arc_off, arc_data, widths, roman8


def c_rows(values, per_row, indent="    "):
    lines = []
    for i in range(0, len(values), per_row):
        lines.append(indent + ", ".join(str(v) for v in values[i:i + per_row]) + ",")
    return "\n".join(lines)


def glyph_rows(data, offsets, stride_of, roman8):
    """The data table with one commented row per glyph."""
    out = []
    for k in range(len(offsets) - 1):
        a, b = offsets[k], offsets[k + 1]
        if a == b:
            continue
        code = 32 + k
        uni = roman8[code]
        name = unicodedata.name(chr(uni), "") if uni != 0xFFFF else "SHADED BLOCK"
        out.append("    // %d %s" % (code, name.lower()))
        i = a
        line = []
        while i < b:
            n = stride_of(data[i])
            line.append(", ".join(str(v) for v in data[i:i + n]) + ",")
            i += n
        for j in range(0, len(line), 6):
            out.append("    " + " ".join(line[j:j + 6]))
    return "\n".join(out)


def render():
    stick_off, stick_data, arc_off, arc_data, widths, roman8 = build_tables()
    ack = "\n".join("// " + ln for ln in ACKNOWLEDGEMENT.splitlines())
    return f"""\
// Generated by tools/hershey_stick_fonts.py from the Hershey Roman Simplex
// glyphs (Debian package hershey-fonts-data, {HERSHEY_FILE}) and the drawn
// Roman-8 additions in that script.  Do not edit: change the script and run
//   python3 tools/hershey_stick_fonts.py generate
//
// Acknowledgement that travels with the Hershey font data:
{ack}
//
// Glyph of Roman-8 code c (32-255): data[offsets[c - 32] .. offsets[c - 31]).
// Stick entries are triples (1 move / 2 line, x, y); arc entries are such
// triples or curves (3, x1, y1, x2, y2, x3, y3).  1024-unit cell, baseline 0.
#include "pcl/hpgl/hpgl_stick.h"

namespace corvane {{

const std::int16_t stick_font_offsets[225] = {{
{c_rows(stick_off, 12)}
}};

const std::int16_t stick_font_data[{len(stick_data)}] = {{
{glyph_rows(stick_data, stick_off, lambda op: 3, roman8)}
}};
const int stick_font_data_size = {len(stick_data)};

const std::int16_t arc_font_offsets[225] = {{
{c_rows(arc_off, 12)}
}};

const std::int16_t arc_font_data[{len(arc_data)}] = {{
{glyph_rows(arc_data, arc_off, lambda op: 7 if op == 3 else 3, roman8)}
}};
const int arc_font_data_size = {len(arc_data)};

const std::int16_t arc_font_widths[224] = {{
{c_rows(widths, 12)}
}};

}}  // namespace corvane
"""


def main(argv):
    if len(argv) < 2 or argv[1] != "generate":
        raise SystemExit(__doc__)
    args = argv[2:]
    check = "--check" in args
    args = [a for a in args if a != "--check"]
    output = args[0] if args else OUTPUT
    text = render()
    if check:
        with open(output, encoding="utf-8") as f:
            if f.read() != text:
                raise SystemExit(output + " is stale: run tools/hershey_stick_fonts.py generate")
        return
    with open(output, "w", encoding="utf-8") as f:
        f.write(text)


if __name__ == "__main__":
    main(sys.argv)
