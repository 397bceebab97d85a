// condense_font: derives a horizontally condensed TrueType font at build time.
//
//   condense_font INPUT OUTPUT FACTOR FAMILY POSTSCRIPT-NAME
//
// Every x coordinate, advance, side bearing and horizontal metric of INPUT is
// multiplied by FACTOR (rounded to the nearest font unit); y is untouched.
// The hinting programs are dropped (glyph instructions, "fpgm", "prep",
// "cvt "), and so are the tables whose horizontal values would no longer
// fit the outlines (layout, device metrics, signatures): the result keeps
// "OS/2", "cmap", "gasp", "glyf", "head", "hhea", "hmtx", "loca", "maxp",
// "name" and "post".  The name table is rebuilt under the new family and
// PostScript name (a modified font may not keep a reserved name); the
// PostScript name is the seventh record, which is what the resident-font
// loader matches.  The source's copyright, version and licence strings are
// carried over.
//
// The build uses it to make the Line Printer face: Line Printer is set at
// 16.67 characters per inch in 8.5-point type, cells of 0.507 em, while the
// monospaced source advances 0.6 em.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace corvane {
namespace {

using bytes = std::vector<uint8_t>;

[[noreturn]] void fail(const std::string& message) {
    std::fprintf(stderr, "condense_font: %s\n", message.c_str());
    std::exit(1);
}

struct reader {
    const bytes& d;
    uint32_t u16(size_t at) const {
        if (at + 2 > d.size()) fail("truncated data");
        return uint32_t(d[at] << 8 | d[at + 1]);
    }
    int32_t s16(size_t at) const { return int16_t(uint16_t(u16(at))); }
    uint32_t u32(size_t at) const { return u16(at) << 16 | u16(at + 2); }
};

void put16(bytes* b, uint32_t v) {
    b->push_back(uint8_t(v >> 8));
    b->push_back(uint8_t(v));
}
void put32(bytes* b, uint32_t v) {
    put16(b, v >> 16);
    put16(b, v & 0xffff);
}
void set16(bytes* b, size_t at, uint32_t v) {
    if (at + 2 > b->size()) fail("table too short");
    (*b)[at] = uint8_t(v >> 8);
    (*b)[at + 1] = uint8_t(v);
}
void set32(bytes* b, size_t at, uint32_t v) {
    set16(b, at, v >> 16);
    set16(b, at + 2, v & 0xffff);
}

double factor = 1.0;

int32_t sx(int32_t x) { return int32_t(std::lround(x * factor)); }

int16_t clamp16(int32_t v) {
    if (v < INT16_MIN || v > INT16_MAX) fail("coordinate out of range");
    return int16_t(v);
}

struct glyph_box {
    bool empty = true;
    int32_t x_min = 0, x_max = 0;
};

// A simple glyph: coordinates decoded, x scaled, written back with plain
// per-point flags (x as bytes or words, y data copied as they stand).
bytes condense_simple(const bytes& g, int contours, glyph_box* box) {
    reader r{g};
    size_t at = 10;
    bytes out;
    put16(&out, uint32_t(contours));
    out.resize(10);   // the box is written at the end
    uint32_t points = 0;
    for (int i = 0; i < contours; ++i) {
        const uint32_t end = r.u16(at);
        put16(&out, end);
        at += 2;
        points = end + 1;
    }
    const uint32_t ins = r.u16(at);
    at += 2 + ins;
    put16(&out, 0);   // no instructions
    std::vector<uint8_t> flags;
    while (flags.size() < points) {
        if (at >= g.size()) fail("truncated flags");
        const uint8_t f = g[at++];
        flags.push_back(f);
        if (f & 0x08) {
            if (at >= g.size()) fail("truncated flags");
            for (uint8_t n = g[at++]; n > 0 && flags.size() < points; --n) flags.push_back(f);
        }
    }
    std::vector<int32_t> xs(points);
    int32_t x = 0;
    for (uint32_t i = 0; i < points; ++i) {
        const uint8_t f = flags[i];
        if (f & 0x02) {
            if (at >= g.size()) fail("truncated x");
            const int32_t d = g[at++];
            x += (f & 0x10) ? d : -d;
        } else if (!(f & 0x10)) {
            x += r.s16(at);
            at += 2;
        }
        xs[i] = x;
    }
    const size_t y_start = at;
    for (uint32_t i = 0; i < points; ++i) {
        const uint8_t f = flags[i];
        if (f & 0x04) at += 1;
        else if (!(f & 0x20)) at += 2;
    }
    if (at > g.size()) fail("truncated y");
    bytes xdata;
    int32_t prev = 0;
    for (uint32_t i = 0; i < points; ++i) {
        const int32_t nx = sx(xs[i]);
        const int32_t d = nx - prev;
        prev = nx;
        uint8_t f = uint8_t(flags[i] & (0x01 | 0x04 | 0x20 | 0x40));
        if (d == 0) {
            f |= 0x10;
        } else if (d >= -255 && d <= 255) {
            f |= 0x02;
            if (d > 0) f |= 0x10;
            xdata.push_back(uint8_t(d < 0 ? -d : d));
        } else {
            xdata.push_back(uint8_t(uint16_t(clamp16(d)) >> 8));
            xdata.push_back(uint8_t(uint16_t(clamp16(d))));
        }
        out.push_back(f);
        if (!box->empty) {
            box->x_min = std::min(box->x_min, nx);
            box->x_max = std::max(box->x_max, nx);
        } else {
            box->empty = false;
            box->x_min = box->x_max = nx;
        }
    }
    out.insert(out.end(), xdata.begin(), xdata.end());
    out.insert(out.end(), g.begin() + long(y_start), g.begin() + long(at));
    if (box->empty) box->x_min = box->x_max = 0;
    set16(&out, 2, uint16_t(clamp16(box->x_min)));
    set16(&out, 4, r.u16(4));
    set16(&out, 6, uint16_t(clamp16(box->x_max)));
    set16(&out, 8, r.u16(8));
    return out;
}

int32_t f2dot14_scaled(int32_t v, double by) {
    const long r = std::lround(v * by);
    return int32_t(std::clamp(r, -32768L, 32767L));
}

// A composite glyph: component x offsets scaled, 2x2 transforms conjugated
// with the x scaling, instructions dropped.
bytes condense_composite(const bytes& g, glyph_box* box) {
    reader r{g};
    bytes out(g.begin(), g.begin() + 10);
    box->empty = false;
    box->x_min = sx(r.s16(2));
    box->x_max = sx(r.s16(6));
    set16(&out, 2, uint16_t(clamp16(box->x_min)));
    set16(&out, 6, uint16_t(clamp16(box->x_max)));
    size_t at = 10;
    for (;;) {
        const uint32_t flags = r.u16(at);
        put16(&out, flags & ~0x0100u);
        put16(&out, r.u16(at + 2));
        at += 4;
        if (flags & 0x0001) {
            int32_t a1 = r.s16(at), a2 = r.s16(at + 2);
            if (flags & 0x0002) a1 = sx(a1);
            put16(&out, uint16_t(clamp16(a1)));
            put16(&out, uint16_t(a2));
            at += 4;
        } else {
            if (at + 2 > g.size()) fail("truncated component");
            int32_t a1 = (flags & 0x0002) ? int8_t(g[at]) : g[at];
            if (flags & 0x0002) a1 = sx(a1);   // |a1 * factor| stays within a byte for factor <= 1
            if ((flags & 0x0002) && (a1 < -128 || a1 > 127)) fail("component offset out of range");
            out.push_back(uint8_t(a1));
            out.push_back(g[at + 1]);
            at += 2;
        }
        if (flags & 0x0008) {
            put16(&out, r.u16(at));
            at += 2;
        } else if (flags & 0x0040) {
            put16(&out, r.u16(at));
            put16(&out, r.u16(at + 2));
            at += 4;
        } else if (flags & 0x0080) {
            // x' = a x + c y, y' = b x + d y: with x scaled by s the new
            // transform is a, b / s, c * s, d.
            put16(&out, r.u16(at));
            put16(&out, uint16_t(f2dot14_scaled(r.s16(at + 2), 1.0 / factor)));
            put16(&out, uint16_t(f2dot14_scaled(r.s16(at + 4), factor)));
            put16(&out, r.u16(at + 6));
            at += 8;
        }
        if (!(flags & 0x0020)) break;
    }
    return out;
}

struct table_entry {
    std::string tag;
    bytes data;
};

uint32_t checksum(const bytes& b) {
    uint32_t sum = 0;
    for (size_t i = 0; i < b.size(); i += 4) {
        uint32_t w = 0;
        for (size_t k = 0; k < 4; ++k) w = w << 8 | (i + k < b.size() ? b[i + k] : 0);
        sum += w;
    }
    return sum;
}

// The ASCII form of a name record string of the source (Windows Unicode or
// Macintosh Roman), "(c)" for the copyright sign, "?" for other characters.
std::string source_name(const bytes& name, int id) {
    reader r{name};
    const uint32_t count = r.u16(2), strings = r.u16(4);
    std::string mac;
    for (uint32_t i = 0; i < count; ++i) {
        const size_t rec = 6 + 12 * size_t(i);
        const uint32_t platform = r.u16(rec), name_id = r.u16(rec + 6);
        const uint32_t len = r.u16(rec + 8), off = r.u16(rec + 10);
        if (int(name_id) != id || strings + off + len > name.size()) continue;
        std::string s;
        if (platform == 3) {
            for (uint32_t k = 0; k + 1 < len; k += 2) {
                const uint32_t c = r.u16(strings + off + k);
                if (c == 0xa9) s += "(c)";
                else s.push_back(c >= 0x20 && c < 0x7f ? char(c) : '?');
            }
            return s;
        }
        if (platform == 1 && mac.empty())
            for (uint32_t k = 0; k < len; ++k) {
                const uint8_t c = name[strings + off + k];
                if (c == 0xa9) mac += "(c)";
                else mac.push_back(c >= 0x20 && c < 0x7f ? char(c) : '?');
            }
    }
    return mac;
}

// A format-0 name table: Macintosh Roman records, then Windows Unicode ones,
// each in name-id order, so that record 6 is the Macintosh PostScript name.
bytes make_name_table(const bytes& source, const std::string& family, const std::string& ps_name) {
    std::map<int, std::string> names;
    names[0] = source_name(source, 0);
    names[1] = family;
    names[2] = "Regular";
    names[3] = family + " Regular";
    names[4] = family;
    names[5] = source_name(source, 5);
    names[6] = ps_name;
    names[10] = "Condensed to " + std::to_string(factor).substr(0, 5) + " of the width of " +
                source_name(source, 4) + "; hinting removed.";
    names[13] = source_name(source, 13);
    names[14] = source_name(source, 14);
    bytes records, strings;
    uint32_t count = 0;
    for (int platform : {1, 3}) {
        for (const auto& [id, text] : names) {
            if (text.empty() && id != 6) continue;
            bytes s;
            for (char c : text) {
                if (platform == 3) s.push_back(0);
                s.push_back(uint8_t(c));
            }
            put16(&records, uint32_t(platform));
            put16(&records, platform == 3 ? 1 : 0);
            put16(&records, platform == 3 ? 0x409 : 0);
            put16(&records, uint32_t(id));
            put16(&records, uint32_t(s.size()));
            put16(&records, uint32_t(strings.size()));
            strings.insert(strings.end(), s.begin(), s.end());
            ++count;
        }
    }
    bytes out;
    put16(&out, 0);
    put16(&out, count);
    put16(&out, 6 + 12 * count);
    out.insert(out.end(), records.begin(), records.end());
    out.insert(out.end(), strings.begin(), strings.end());
    return out;
}

int run(int argc, char** argv) {
    if (argc != 6) fail("usage: condense_font INPUT OUTPUT FACTOR FAMILY POSTSCRIPT-NAME");
    char* end = nullptr;
    factor = std::strtod(argv[3], &end);
    if (!end || *end || !(factor > 0.1 && factor <= 1.0)) fail("the factor must lie in (0.1, 1]");
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) fail(std::string(argv[1]) + ": cannot read");
    const bytes font((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    reader r{font};
    if (r.u32(0) != 0x00010000u) fail("not a TrueType 1.0 font");
    std::map<std::string, bytes> tables;
    const uint32_t ntables = r.u16(4);
    for (uint32_t i = 0; i < ntables; ++i) {
        const size_t e = 12 + 16 * size_t(i);
        const std::string tag(reinterpret_cast<const char*>(font.data() + e), 4);
        const uint64_t off = r.u32(e + 8), len = r.u32(e + 12);
        if (off + len > font.size()) fail(tag + ": table outside the file");
        tables[tag] = bytes(font.begin() + long(off), font.begin() + long(off + len));
    }
    for (const char* need : {"OS/2", "cmap", "glyf", "head", "hhea", "hmtx", "loca", "maxp", "name", "post"})
        if (!tables.count(need)) fail(std::string("no ") + need + " table");
    bytes& head = tables["head"];
    bytes& hhea = tables["hhea"];
    bytes& hmtx = tables["hmtx"];
    const bytes& glyf = tables["glyf"];
    const bytes& loca = tables["loca"];
    reader rh{head}, rhh{hhea}, rm{tables["maxp"]}, rl{loca};
    const uint32_t nglyphs = rm.u16(4);
    const bool long_loca = rh.s16(50) != 0;
    const uint32_t nmetrics = rhh.u16(34);
    if (nmetrics == 0 || nmetrics > nglyphs) fail("bad metrics count");

    // Glyphs, with a long loca table.
    bytes new_glyf, new_loca;
    std::vector<glyph_box> boxes(nglyphs);
    for (uint32_t gi = 0; gi < nglyphs; ++gi) {
        const uint32_t start = long_loca ? rl.u32(4 * size_t(gi)) : 2 * rl.u16(2 * size_t(gi));
        const uint32_t stop = long_loca ? rl.u32(4 * size_t(gi) + 4) : 2 * rl.u16(2 * size_t(gi) + 2);
        if (stop < start || stop > glyf.size()) fail("bad loca entry");
        put32(&new_loca, uint32_t(new_glyf.size()));
        if (stop == start) continue;
        const bytes g(glyf.begin() + start, glyf.begin() + stop);
        const int contours = reader{g}.s16(0);
        const bytes out = contours >= 0 ? condense_simple(g, contours, &boxes[gi])
                                        : condense_composite(g, &boxes[gi]);
        new_glyf.insert(new_glyf.end(), out.begin(), out.end());
        while (new_glyf.size() % 4) new_glyf.push_back(0);
    }
    put32(&new_loca, uint32_t(new_glyf.size()));

    // Horizontal metrics.
    reader rx{hmtx};
    bytes new_hmtx;
    int32_t max_advance = 0, min_lsb = INT32_MAX, min_rsb = INT32_MAX, max_extent = INT32_MIN;
    int32_t advance = 0;
    for (uint32_t gi = 0; gi < nglyphs; ++gi) {
        int32_t lsb;
        if (gi < nmetrics) {
            advance = sx(int32_t(rx.u16(4 * size_t(gi))));
            lsb = rx.s16(4 * size_t(gi) + 2);
            put16(&new_hmtx, uint32_t(std::clamp(advance, 0, 0xffff)));
        } else {
            lsb = rx.s16(4 * size_t(nmetrics) + 2 * size_t(gi - nmetrics));
        }
        const glyph_box& b = boxes[gi];
        const int32_t new_lsb = b.empty ? sx(lsb) : b.x_min;
        put16(&new_hmtx, uint16_t(clamp16(new_lsb)));
        max_advance = std::max(max_advance, advance);
        if (!b.empty) {
            min_lsb = std::min(min_lsb, new_lsb);
            min_rsb = std::min(min_rsb, advance - (new_lsb + b.x_max - b.x_min));
            max_extent = std::max(max_extent, new_lsb + b.x_max - b.x_min);
        }
    }
    set16(&hhea, 10, uint32_t(max_advance));
    if (max_extent != INT32_MIN) {
        set16(&hhea, 12, uint16_t(clamp16(min_lsb)));
        set16(&hhea, 14, uint16_t(clamp16(min_rsb)));
        set16(&hhea, 16, uint16_t(clamp16(max_extent)));
    }
    set16(&head, 36, uint16_t(clamp16(sx(rh.s16(36)))));
    set16(&head, 40, uint16_t(clamp16(sx(rh.s16(40)))));
    set16(&head, 50, 1);                               // long loca
    set16(&head, 16, rh.u16(16) & ~0x0010u);           // instructions no longer alter advances
    set32(&head, 8, 0);                                // checkSumAdjustment, set below
    bytes& os2 = tables["OS/2"];
    reader ro{os2};
    for (size_t at : {2, 10, 14, 18, 22}) set16(&os2, at, uint16_t(clamp16(sx(ro.s16(at)))));

    std::vector<table_entry> out_tables;
    for (const char* keep : {"OS/2", "cmap", "gasp", "glyf", "head", "hhea", "hmtx", "loca", "maxp", "name", "post"}) {
        const std::string tag = keep;
        if (!tables.count(tag)) continue;
        if (tag == "glyf") out_tables.push_back({tag, new_glyf});
        else if (tag == "loca") out_tables.push_back({tag, new_loca});
        else if (tag == "hmtx") out_tables.push_back({tag, new_hmtx});
        else if (tag == "name") out_tables.push_back({tag, make_name_table(tables[tag], argv[4], argv[5])});
        else out_tables.push_back({tag, tables[tag]});
    }
    std::sort(out_tables.begin(), out_tables.end(),
              [](const table_entry& a, const table_entry& b) { return a.tag < b.tag; });

    const uint32_t n = uint32_t(out_tables.size());
    uint32_t pow2 = 1, log2 = 0;
    while (pow2 * 2 <= n) pow2 *= 2, ++log2;
    bytes file;
    put32(&file, 0x00010000u);
    put16(&file, n);
    put16(&file, pow2 * 16);
    put16(&file, log2);
    put16(&file, n * 16 - pow2 * 16);
    size_t offset = 12 + 16 * size_t(n);
    size_t head_offset = 0;
    for (const table_entry& t : out_tables) {
        file.insert(file.end(), t.tag.begin(), t.tag.end());
        put32(&file, checksum(t.data));
        put32(&file, uint32_t(offset));
        put32(&file, uint32_t(t.data.size()));
        if (t.tag == "head") head_offset = offset;
        offset += (t.data.size() + 3) & ~size_t(3);
    }
    for (const table_entry& t : out_tables) {
        file.insert(file.end(), t.data.begin(), t.data.end());
        while (file.size() % 4) file.push_back(0);
    }
    set32(&file, head_offset + 8, 0xB1B0AFBAu - checksum(file));

    std::FILE* f = std::fopen(argv[2], "wb");
    if (!f) fail(std::string(argv[2]) + ": cannot write");
    if (std::fwrite(file.data(), 1, file.size(), f) != file.size() || std::fclose(f) != 0)
        fail(std::string(argv[2]) + ": write failed");
    return 0;
}

}  // namespace
}  // namespace corvane

int main(int argc, char** argv) { return corvane::run(argc, argv); }
