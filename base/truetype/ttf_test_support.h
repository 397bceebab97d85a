// Test, fuzz and benchmark helpers for the TrueType layer: an allocator
// over a heap, an exporter that records what it is given, and a builder of
// small synthetic fonts.  Header only; nothing of the library uses it.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "base/memory/heap.h"
#include "base/memory/memory.h"
#include "base/truetype/ttf_byte_reader.h"
#include "base/truetype/ttf_font.h"

namespace corvane::ttf_testing {

// ---- Allocator over a heap ----------------------------------------------------
struct heap_ttf_memory : ttfMemory {
    kq_malloc_memory_t* heap = nullptr;
    // The base is a table of function pointers. Each lambda has no captures and gets its state by
    // casting self back to this type, so these entries only work on a heap_ttf_memory object.
    heap_ttf_memory() {
        heap = kq_malloc_memory_init();
        alloc_bytes = [](ttfMemory* self, int size, const char* cname) -> void* {
            auto* m = static_cast<heap_ttf_memory*>(self);
            // A negative size is turned away before the cast, because -1 would become 4294967295
            // as an unsigned 32-bit size.
            return size < 0 ? nullptr : kq_alloc_bytes(m->heap, static_cast<std::uint32_t>(size), cname);
        };
        alloc_struct = [](ttfMemory* self, const kq_struct_type_t* st, const char* cname) -> void* {
            auto* m = static_cast<heap_ttf_memory*>(self);
            return kq_alloc_struct(m->heap, st, cname);
        };
        free = [](ttfMemory* self, void* p, const char* cname) {
            auto* m = static_cast<heap_ttf_memory*>(self);
            kq_free_object(m->heap, p, cname);
        };
    }
    // The heap goes with the object, so fonts and interpreters that allocate from it must be
    // finished with first.
    ~heap_ttf_memory() { kq_malloc_release(heap); }
    // A copy would hold the same heap pointer and release it a second time.
    heap_ttf_memory(const heap_ttf_memory&) = delete;
    heap_ttf_memory& operator=(const heap_ttf_memory&) = delete;
};

// ---- Allocator over any memory manager -----------------------------------------------
struct kq_ttf_memory : ttfMemory {
    // Borrowed, not owned: there is no destructor here, so the manager must outlive this object
    // and whatever uses it.
    kq_memory_t* target;
    explicit kq_ttf_memory(kq_memory_t* m) : target(m) {
        alloc_bytes = [](ttfMemory* self, int size, const char* cname) -> void* {
            auto* m = static_cast<kq_ttf_memory*>(self);
            return size < 0 ? nullptr : kq_alloc_bytes(m->target, static_cast<std::uint32_t>(size), cname);
        };
        alloc_struct = [](ttfMemory* self, const kq_struct_type_t* st, const char* cname) -> void* {
            return kq_alloc_struct(static_cast<kq_ttf_memory*>(self)->target, st, cname);
        };
        free = [](ttfMemory* self, void* p, const char* cname) {
            kq_free_object(static_cast<kq_ttf_memory*>(self)->target, p, cname);
        };
    }
};

// ---- Recording exporter ------------------------------------------------------------
struct path_op {
    // 'M' and 'L' fill p[0] alone, 'C' fills all three points and 'Z' none; the unused points are
    // value-initialized by the braces in the callbacks.
    char kind;   // 'M', 'L', 'C', 'Z'
    FloatPoint p[3];
};
struct recording_export : ttfExport {
    std::vector<path_op> ops;
    std::vector<std::pair<FloatPoint, bool>> points;
    FloatPoint width{0, 0};
    recording_export() {
        want_points = false;
        want_outline = true;
        // The point is copied during the call, so the record does not depend on how long the
        // caller keeps its storage.
        MoveTo = [](ttfExport* s, FloatPoint* p) { static_cast<recording_export*>(s)->ops.push_back({'M', {*p}}); };
        LineTo = [](ttfExport* s, FloatPoint* p) { static_cast<recording_export*>(s)->ops.push_back({'L', {*p}}); };
        CurveTo = [](ttfExport* s, FloatPoint* a, FloatPoint* b, FloatPoint* c) {
            static_cast<recording_export*>(s)->ops.push_back({'C', {*a, *b, *c}});
        };
        Close = [](ttfExport* s) { static_cast<recording_export*>(s)->ops.push_back({'Z', {}}); };
        Point = [](ttfExport* s, FloatPoint* p, bool on, bool) {
            static_cast<recording_export*>(s)->points.push_back({*p, on});
        };
        SetWidth = [](ttfExport* s, FloatPoint* p) { static_cast<recording_export*>(s)->width = *p; };
        DebugPaint = [](ttfExport*) {};
    }
};

// ---- An open font: memory, interpreter, reader and font together --------------------
struct open_font {
    // Declared first, so destroyed last: the font and the interpreter are taken down in the
    // destructor body while this heap still exists.
    heap_ttf_memory mem;
    ttfInterpreter* tti = nullptr;
    ttfByteReader reader{};
    ttfFont font{};
    // Stays -1 when no interpreter could be obtained; otherwise it holds the result of
    // ttfFont__Open.
    int open_result = -1;
    explicit open_font(const std::vector<std::uint8_t>& bytes, bool design_grid = true, float scale = 12,
                       ttfInterpreter* shared = nullptr)
        : data(bytes) {
        if (shared) {
            // The destructor releases the interpreter in both cases, so a shared one gets an extra
            // lock here to balance that release.
            tti = shared;
            shared->lock++;
        } else if (ttfInterpreter__obtain(&mem, &tti) != 0) {
            return;
        }
        // The reader gets the member copy, not the argument, which may be gone once the
        // constructor returns. data is declared further down but is still built before this body
        // runs.
        ttfByteReader__init(&reader, data.data(), data.size(), 0);
        // The font allocates from the same memory as the interpreter it runs on: the shared
        // interpreter's memory when there is one, else mem.
        ttfFont__init(&font, shared ? shared->ttf_memory : &mem, nullptr, nullptr, nullptr);
        open_result = ttfFont__Open(tti, &font, &reader, 0, design_grid, scale, scale);
    }
    ~open_font() {
        // The order is the reverse of the setup: first the font, then the interpreter it was
        // opened with, and after this body the heap.
        ttfFont__finit(&font);
        if (tti) ttfInterpreter__release(&tti);
    }
    // Outlines one glyph with the post-transform given; the result code.
    int outline(int glyph, recording_export* exp, const FloatMatrix& m) {
        ttfOutliner o;
        ttfOutliner__init(&o, &font, &reader, exp, true, false, false);
        const int code = ttfOutliner__Outline(&o, glyph, &m, 0, 0);
        // Codes 8 and 9 are drawn as well as 0. With other codes nothing is drawn, but last_shape
        // is still set and the code goes back to the caller.
        if (code == 0 || code == 8 || code == 9) ttfOutliner__DrawGlyphOutline(&o);
        last_shape = o.out;
        return code;
    }
    ttfGlyphShape last_shape{};
    std::vector<std::uint8_t> data;
    open_font(const open_font&) = delete;
    open_font& operator=(const open_font&) = delete;
};

// ---- Synthetic fonts -----------------------------------------------------------------------
struct byte_writer {
    std::vector<std::uint8_t> b;
    void u8(unsigned v) { b.push_back(static_cast<std::uint8_t>(v)); }
    // Fonts store numbers high byte first: 0x1234 gives 12 34. u8 keeps only the low eight bits,
    // so no mask is needed here.
    void u16(unsigned v) { u8(v >> 8); u8(v); }
    // The mask keeps the two's complement bits: -2 is written as FF FE.
    void s16(int v) { u16(static_cast<unsigned>(v) & 0xFFFF); }
    void u32(std::uint32_t v) { u16(v >> 16); u16(v & 0xFFFF); }
    void bytes(const std::vector<std::uint8_t>& v) { b.insert(b.end(), v.begin(), v.end()); }
};

struct synth_point {
    int x, y;
    bool on;
};

// A simple glyph from contours of absolute points, with instructions.
inline std::vector<std::uint8_t> simple_glyph(const std::vector<std::vector<synth_point>>& contours,
                                              const std::vector<std::uint8_t>& ins = {}) {
    byte_writer w;
    // The limits start reversed so that the first point replaces them all.
    int xmin = 0x7FFF, ymin = 0x7FFF, xmax = -0x7FFF, ymax = -0x7FFF;
    for (auto& c : contours)
        for (auto& p : c) {
            xmin = std::min(xmin, p.x), ymin = std::min(ymin, p.y);
            xmax = std::max(xmax, p.x), ymax = std::max(ymax, p.y);
        }
    // Without contours the reversed limits would end up in the header, so the box becomes zero.
    // The instruction count is still written below.
    if (contours.empty()) xmin = ymin = xmax = ymax = 0;
    w.s16(static_cast<int>(contours.size()));
    w.s16(xmin), w.s16(ymin), w.s16(xmax), w.s16(ymax);
    // The format wants the index of each contour's last point, so the running sum starts one below
    // zero: contours of 4 and 3 points give 3 and 6.
    int end = -1;
    for (auto& c : contours) w.u16(static_cast<unsigned>(end += static_cast<int>(c.size())));
    w.u16(static_cast<unsigned>(ins.size()));
    w.bytes(ins);
    // With the short, repeat and same-value bits clear, each coordinate takes a full 16-bit delta,
    // which is what the two loops below write.
    for (auto& c : contours)
        for (auto& p : c) w.u8(p.on ? 1 : 0);   // long x and y deltas
    // The previous value carries over from one contour to the next, as the format asks. For x
    // values 100, 300, 50 the deltas are 100, 200, -250.
    int px = 0;
    for (auto& c : contours)
        for (auto& p : c) w.s16(p.x - px), px = p.x;
    int py = 0;
    for (auto& c : contours)
        for (auto& p : c) w.s16(p.y - py), py = p.y;
    return w.b;
}

struct synth_component {
    int glyph;
    int arg1, arg2;
    bool offsets;     // arguments are x/y offsets (else point numbers)
    double scale = 1; // one scale (when not 1)
};
inline std::vector<std::uint8_t> composite_glyph(const std::vector<synth_component>& comps, int xmin, int ymin,
                                                 int xmax, int ymax, const std::vector<std::uint8_t>& ins = {}) {
    byte_writer w;
    w.s16(-1);
    w.s16(xmin), w.s16(ymin), w.s16(xmax), w.s16(ymax);
    for (std::size_t i = 0; i < comps.size(); i++) {
        const auto& c = comps[i];
        // Bit 0x0001 is set on each record because both arguments are written as 16-bit words
        // below, even when they would fit in bytes.
        unsigned flags = 0x0001 | (c.offsets ? 0x0002 : 0);
        if (i + 1 < comps.size()) flags |= 0x0020;
        if (c.scale != 1) flags |= 0x0008;
        // The instructions follow the last record, so only that one announces them; the records
        // before it carry 0x0020, more to come.
        if (i + 1 == comps.size() && !ins.empty()) flags |= 0x0100;
        w.u16(flags);
        w.u16(static_cast<unsigned>(c.glyph));
        w.s16(c.arg1);
        w.s16(c.arg2);
        // The scale is a 2.14 fixed number, so 0.5 is stored as 8192. The format holds values from
        // -2 up to just below 2.
        if (c.scale != 1) w.s16(static_cast<int>(c.scale * 16384));
    }
    if (!ins.empty()) {
        w.u16(static_cast<unsigned>(ins.size()));
        w.bytes(ins);
    }
    return w.b;
}

struct synth_font {
    int units_per_em = 1000;
    unsigned head_flags = 0;
    std::vector<std::vector<std::uint8_t>> glyphs;
    std::vector<std::pair<int, int>> metrics;   // advance, lsb per glyph (lsb defaults to xMin)
    std::vector<std::int16_t> cvt;
    std::vector<std::uint8_t> fpgm, prep;
    // maxp values after numGlyphs, in table order.
    unsigned maxPoints = 64, maxContours = 8, maxCompositePoints = 64, maxCompositeContours = 8, maxZones = 2,
             maxTwilightPoints = 4, maxStorage = 16, maxFunctionDefs = 16, maxInstructionDefs = 4,
             maxStackElements = 64, maxSizeOfInstructions = 256, maxComponentElements = 4, maxComponentDepth = 2;

    std::vector<std::uint8_t> build() const {
        std::vector<std::pair<std::string, std::vector<std::uint8_t>>> tables;
        byte_writer glyf, loca;
        for (auto& g : glyphs) {
            // Each offset is taken before its glyph is added, and the padding keeps it a multiple
            // of four. Glyphs of 30 and 13 bytes give 0 and 32, then 48 as the end; an empty glyph
            // repeats the offset.
            loca.u32(static_cast<std::uint32_t>(glyf.b.size()));
            glyf.bytes(g);
            while (glyf.b.size() & 3) glyf.u8(0);
        }
        // One entry more than there are glyphs, because a glyph's length is the distance to the
        // next entry.
        loca.u32(static_cast<std::uint32_t>(glyf.b.size()));
        byte_writer head;
        head.u32(0x00010000), head.u32(0x00010000), head.u32(0), head.u32(0x5F0F3CF5);
        head.u16(head_flags), head.u16(static_cast<unsigned>(units_per_em));
        for (int i = 0; i < 16; i++) head.u8(0);    // created, modified
        for (int i = 0; i < 4; i++) head.s16(0);    // box
        // The value 1 is indexToLocFormat and has to agree with the 32-bit entries written to
        // loca. These fields bring the table to its 54 bytes.
        head.u16(0), head.u16(8), head.s16(2), head.s16(1), head.s16(0);
        byte_writer hhea;
        hhea.u32(0x00010000);
        // Fifteen zero words fill bytes 4 to 33, so the metric count lands at byte 34, where
        // kq_type42_font_init reads it.
        for (int i = 0; i < 15; i++) hhea.s16(0);
        hhea.u16(static_cast<unsigned>(glyphs.size()));
        byte_writer hmtx;
        for (std::size_t i = 0; i < glyphs.size(); i++) {
            int adv = 500, lsb = 0;
            // A glyph without a metrics entry gets advance 500 and takes its bearing from xMin,
            // bytes 2 and 3 of its data; data too short for a glyph header gives 0.
            if (i < metrics.size()) adv = metrics[i].first, lsb = metrics[i].second;
            else if (glyphs[i].size() >= 10) lsb = static_cast<std::int16_t>((glyphs[i][2] << 8) | glyphs[i][3]);
            hmtx.u16(static_cast<unsigned>(adv)), hmtx.s16(lsb);
        }
        byte_writer maxp;
        maxp.u32(0x00010000);
        maxp.u16(static_cast<unsigned>(glyphs.size()));
        for (unsigned v : {maxPoints, maxContours, maxCompositePoints, maxCompositeContours, maxZones,
                           maxTwilightPoints, maxStorage, maxFunctionDefs, maxInstructionDefs, maxStackElements,
                           maxSizeOfInstructions, maxComponentElements, maxComponentDepth})
            maxp.u16(v);
        tables.push_back({"glyf", glyf.b});
        tables.push_back({"head", head.b});
        tables.push_back({"hhea", hhea.b});
        tables.push_back({"hmtx", hmtx.b});
        tables.push_back({"loca", loca.b});
        tables.push_back({"maxp", maxp.b});
        if (!cvt.empty()) {
            byte_writer c;
            for (auto v : cvt) c.s16(v);
            tables.push_back({"cvt ", c.b});
        }
        if (!fpgm.empty()) tables.push_back({"fpgm", fpgm});
        if (!prep.empty()) tables.push_back({"prep", prep});
        byte_writer out;
        out.u32(0x00010000);
        out.u16(static_cast<unsigned>(tables.size()));
        out.u16(0), out.u16(0), out.u16(0);
        // Table data starts after the 12-byte header and 16 bytes per table. Six tables put glyf
        // at 108; if it has 48 bytes, head is at 156, and head's 54 bytes round up to 56, so hhea
        // is at 212.
        std::uint32_t off = static_cast<std::uint32_t>(12 + 16 * tables.size());
        std::vector<std::uint32_t> offs;
        for (auto& t : tables) {
            out.b.insert(out.b.end(), t.first.begin(), t.first.end());
            out.u32(0);
            out.u32(off);
            out.u32(static_cast<std::uint32_t>(t.second.size()));
            off += static_cast<std::uint32_t>((t.second.size() + 3) & ~std::size_t{3});
        }
        // The padding must follow the same rounding as off above, or the directory would point
        // beside the tables.
        for (auto& t : tables) {
            out.bytes(t.second);
            while (out.b.size() & 3) out.u8(0);
        }
        return out.b;
    }
};

}  // namespace corvane::ttf_testing
