#!/usr/bin/env python3
"""Built-in PCL symbol maps and the MSL/Unicode tables.

Two steps, both deterministic:

  symbol_maps.py import [CHARMAP_DIR]
      Rewrites the code rows of tools/symbol_maps.txt from their sources: a
      `map` line names either a character map of Debian's `locales` package
      (read from CHARMAP_DIR, default /usr/share/i18n/charmaps) or, as
      `perl:NAME`, an encoding that Perl's Encode module carries (read by
      asking `perl -MEncode` to decode each byte).  Rows of maps whose source
      is `none` are left as they stand.  Run by hand when the data is
      reviewed; the build needs neither the locales package nor perl.

  symbol_maps.py generate [OUTPUT]
      Writes the C++ tables (default pl/pl_symbol_map_data.cpp) from
      tools/symbol_maps.txt.  The output is committed; `--check` compares
      instead of writing and fails when the committed file is stale.

The data file holds for each map one row of 16 codes per 16 character codes.
A code is hexadecimal, `----` (the set has no character there) or `????`
(not sourced); both of the latter become 0xFFFF in the tables.
"""

import gzip
import os
import re
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
DATA = os.path.join(HERE, "symbol_maps.txt")
OUTPUT = os.path.join(ROOT, "pl", "pl_symbol_map_data.cpp")

# Character maps whose codes 0x01-0x1f and 0x7f are printed as graphics by
# the PC code pages, while the character maps give control characters there.
PC_CODE_PAGES = {"IBM437", "IBM850", "IBM852", "CP775"}


def symbol_set_value(ident):
    """number x 32 + letter - 64."""
    m = re.fullmatch(r"(\d+)([A-Z])", ident)
    if not m:
        raise ValueError("bad symbol-set id " + ident)
    return int(m.group(1)) * 32 + ord(m.group(2)) - 64


def read_charmap(directory, name):
    path = os.path.join(directory, name + ".gz")
    codes = {}
    inside = False
    with gzip.open(path, "rt", encoding="utf-8", errors="replace") as f:
        for line in f:
            if line.startswith("CHARMAP"):
                inside = True
                continue
            if line.startswith("END CHARMAP"):
                break
            if not inside:
                continue
            m = re.match(r"<U([0-9A-Fa-f]{4,8})>\s+/x([0-9a-fA-F]{2})\s", line)
            if m:
                byte = int(m.group(2), 16)
                codes.setdefault(byte, int(m.group(1), 16))
    return codes


# Decodes each byte 0-255 on its own and prints "byte code" for those the
# encoding defines (one character each); bytes it does not define are left out.
PERL_DECODE = r"""
use strict;
use Encode ();
my $name = shift;
die "unknown encoding $name\n" unless Encode::find_encoding($name);
for my $b (0 .. 255) {
    my $s = eval { Encode::decode($name, chr($b), Encode::FB_CROAK) };
    next unless defined $s && length($s) == 1;
    printf "%d %d\n", $b, ord($s);
}
"""


def read_perl_encoding(name):
    import subprocess
    out = subprocess.run(["perl", "-e", PERL_DECODE, name], check=True, capture_output=True,
                         text=True).stdout
    codes = {}
    for line in out.splitlines():
        byte, u = line.split()
        codes[int(byte)] = int(u)
    return codes


def read_source(directory, source):
    if source.startswith("perl:"):
        return read_perl_encoding(source[len("perl:"):])
    return read_charmap(directory, source)


def is_control(u):
    return u < 0x20 or 0x7F <= u <= 0x9F


def imported_rows(directory, charmap):
    codes = read_source(directory, charmap)
    cells = []
    for byte in range(256):
        u = codes.get(byte)
        if u is None:
            cells.append("----")
        elif is_control(u):
            if charmap in PC_CODE_PAGES and (1 <= byte <= 0x1F or byte == 0x7F):
                cells.append("????")
            else:
                cells.append("----")
        elif u > 0xFFFF:
            cells.append("????")
        else:
            cells.append("%04X" % u)
    return ["%02X: %s" % (r * 16, " ".join(cells[r * 16:(r + 1) * 16])) for r in range(16)]


class Data:
    def __init__(self):
        self.maps = []   # dicts: id, type, format, source, rows (list of 256 ints or None)
        self.u2m = []
        self.m2u = []


def parse(path):
    data = Data()
    current = None
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            text = line.split("#", 1)[0].strip()
            if not text:
                continue
            words = text.split()
            where = "%s:%d" % (path, number)
            if words[0] == "map":
                if len(words) != 5 or words[3] not in ("unicode", "msl"):
                    raise SystemExit(where + ": map ID TYPE unicode|msl SOURCE")
                current = {"id": words[1], "type": int(words[2]), "format": words[3],
                           "source": words[4], "codes": [None] * 256, "seen": set()}
                data.maps.append(current)
            elif words[0] in ("u2m", "m2u"):
                if len(words) != 3:
                    raise SystemExit(where + ": " + words[0] + " FROM TO")
                getattr(data, words[0]).append((int(words[1]), int(words[2])))
            elif re.fullmatch(r"[0-9A-F]{2}:", words[0]):
                if current is None or len(words) != 17:
                    raise SystemExit(where + ": a row is 16 codes after a map line")
                start = int(words[0][:2], 16)
                if start % 16 or start in current["seen"]:
                    raise SystemExit(where + ": bad or repeated row")
                current["seen"].add(start)
                for i, cell in enumerate(words[1:]):
                    if cell in ("----", "????"):
                        value = 0xFFFF
                    else:
                        value = int(cell, 16)
                        if value >= 0xFFFF:
                            raise SystemExit(where + ": code out of range")
                    current["codes"][start + i] = value
            else:
                raise SystemExit(where + ": unknown line")
    for m in data.maps:
        if len(m["seen"]) != 16:
            raise SystemExit("map %s: needs 16 rows" % m["id"])
    for name in ("u2m", "m2u"):
        pairs = getattr(data, name)
        if [p[0] for p in pairs] != sorted(set(p[0] for p in pairs)):
            raise SystemExit(name + ": keys must be strictly increasing")
    return data


def do_import(directory):
    with open(DATA, encoding="utf-8") as f:
        lines = f.read().split("\n")
    out = []
    i = 0
    while i < len(lines):
        line = lines[i]
        out.append(line)
        words = line.split("#", 1)[0].split()
        i += 1
        if words and words[0] == "map" and len(words) == 5 and words[4] != "none":
            rows = imported_rows(directory, words[4])
            out.extend(rows)
            while i < len(lines) and re.match(r"[0-9A-F]{2}:", lines[i]):
                i += 1
    with open(DATA, "w", encoding="utf-8") as f:
        f.write("\n".join(out))


def be16(v):
    return "0x%02x, 0x%02x" % (v >> 8 & 0xFF, v & 0xFF)


def render(data):
    out = []
    out.append("// Generated by tools/symbol_maps.py from tools/symbol_maps.txt: do not edit.")
    out.append("// The data file names the sources of every map and marks what is missing.")
    out.append("")
    out.append('#include "pl/pl_symbol_map.h"')
    out.append("")
    out.append("namespace corvane {")
    out.append("")
    out.append("constinit const pl_symbol_map_t pl_built_in_symbol_maps[] = {")
    for m in data.maps:
        msl = m["format"] == "msl"
        value = symbol_set_value(m["id"])
        if m["source"] == "none":
            origin = "not sourced"
        elif m["source"].startswith("perl:"):
            origin = "from " + m["source"][len("perl:"):] + " (Perl's Encode)"
        else:
            origin = "from " + m["source"]
        out.append("    // %s, %s" % (m["id"], origin))
        out.append("    {{%s}, {%s}, %d, %d, {%s}, {%s}, {0, 0, 0, 0, 0, 0, 0, %d}, %d, 0," % (
            be16(18), be16(value), 1 if msl else 3, m["type"], be16(0), be16(255),
            0 if msl else 1, 3 if msl else 2))
        out.append("     {")
        codes = m["codes"]
        for r in range(0, 256, 8):
            out.append("         " + " ".join("0x%04x," % c for c in codes[r:r + 8]))
        out.append("     }},")
    out.append("};")
    out.append("const int pl_built_in_symbol_map_count = %d;" % len(data.maps))
    out.append("static_assert(sizeof(pl_built_in_symbol_maps) / sizeof(pl_built_in_symbol_maps[0]) == %d);"
               % len(data.maps))
    out.append("")
    for name in ("u2m", "m2u"):
        pairs = getattr(data, name)
        out.append("constinit const pl_map_pair_t pl_map_%s[] = {" % name)
        for a, b in pairs:
            out.append("    {%d, %d}," % (a, b))
        out.append("};")
        out.append("const int pl_map_%s_count = %d;" % (name, len(pairs)))
        out.append("")
    out.append("}  // namespace corvane")
    return "\n".join(out) + "\n"


def main(argv):
    if len(argv) >= 2 and argv[1] == "import":
        do_import(argv[2] if len(argv) > 2 else "/usr/share/i18n/charmaps")
        return 0
    if len(argv) >= 2 and argv[1] == "generate":
        args = argv[2:]
        check = "--check" in args
        args = [a for a in args if a != "--check"]
        target = args[0] if args else OUTPUT
        text = render(parse(DATA))
        if check:
            with open(target, encoding="utf-8") as f:
                if f.read() != text:
                    print("%s is stale: run tools/symbol_maps.py generate" % target)
                    return 1
            print("%s is up to date" % target)
            return 0
        with open(target, "w", encoding="utf-8") as f:
            f.write(text)
        return 0
    print(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
