// The PDL font object: the segment scanner with both error tables, glyph
// names, resident data stored and reloaded, cloning and freeing.
#include "pl/pl_font.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "base/font/font.h"
#include "base/font/truetype_writer_test_support.h"
#include "base/stream/file_stream.h"
#include "base/stream/iodev.h"
#include "base/testing/test_env.h"
#include "base/truetype/type42.h"
#include "pl/pl_dict.h"

namespace corvane {
namespace {

using tt_testing::bytes;
using tt_testing::put16;
using tt_testing::put32;

// Segments of a font header: id, then a 2- or 4-byte size, then the data.
struct header_builder {
    // The font header as raw bytes: an 8-byte prefix, then the segments in the order they were
    // added.
    bytes b;
    // Chooses 4-byte size fields over 2-byte ones. The scanner must be told the same width, so
    // scan() passes this flag on with the bytes.
    bool large = false;
    // Only byte 4 of the 8-byte prefix is set. The first segment therefore starts at offset 8, and
    // scan() passes these same two positions, 4 and 8, to the scanner.
    explicit header_builder(int technology, bool large_sizes = false) : large(large_sizes) {
        b.assign(8, 0);
        b[4] = static_cast<std::uint8_t>(technology);   // the technology byte at offset 4
    }
    // The size field counts the data alone, not the id or the size field itself. Returning the
    // builder lets a test chain segments, and their order in the chain is their order in the
    // header.
    header_builder& seg(std::uint32_t id, const bytes& data) {
        put16(b, id);
        if (large)
            put32(b, static_cast<std::uint32_t>(data.size()));
        else
            put16(b, static_cast<std::uint32_t>(data.size()));
        b.insert(b.end(), data.begin(), data.end());
        return *this;
    }
    // Writes the closing segment, id 0xffff. A nonzero size is only claimed, with no data added,
    // which gives a test a malformed null segment.
    header_builder& null_seg(std::uint32_t size = 0) {
        put16(b, 0xffff);
        if (large)
            put32(b, size);
        else
            put16(b, size);
        return *this;
    }
};

// Data of a "BR" segment, 4 bytes: the x resolution first, then y.
bytes br(int x, int y) {
    bytes d;
    put16(d, static_cast<std::uint32_t>(x));
    put16(d, static_cast<std::uint32_t>(y));
    return d;
}

// A "GT" segment's data: a table directory with `tables` entries, padded.
bytes gt_data(int tables = 3, std::size_t size = 100) {
    // Only the version and the table count are filled in; the rest is zeros. A directory of 3
    // tables takes 12 + 3 * 16 = 60 bytes, so the 90-byte case in the error test still has room
    // for its directory and is refused for its total size.
    bytes d;
    put32(d, 0x00010000);
    put16(d, static_cast<std::uint32_t>(tables));
    d.resize(size, 0);
    return d;
}

// Base fixture for tests that need no font directory. scan() builds a font around a header, and
// the tests compare the scanner's result code or look at the fields it filled in.
class pl_font_object : public testing::env_fixture {
protected:
    kq_memory_t* mem() { return env.mem(); }

    // Scans a header held by a fresh font: the scanner's result.
    int scan(const header_builder& h, const pl_font_offset_errors_t& errors, pl_font_t** keep = nullptr) {
        // A fresh font for each scan keeps one header's results from leaking into the next. The
        // check is an EXPECT because the fatal ASSERT macros work only in functions returning
        // void.
        pl_font_t* f = pl_alloc_font(mem(), "test font");
        EXPECT_NE(f, nullptr);
        f->header = static_cast<std::uint8_t*>(kq_alloc_bytes(mem(), static_cast<std::uint32_t>(h.b.size()), "hdr"));
        std::memcpy(f->header, h.b.data(), h.b.size());
        f->header_size = static_cast<std::uint32_t>(h.b.size());
        const int code = pl_font_scan_segments(mem(), f, 4, 8, static_cast<std::int64_t>(h.b.size()), h.large, &errors);
        // With `keep` the caller gets the font whatever the result code and must free it;
        // otherwise it is freed here.
        if (keep)
            *keep = f;
        else
            pl_free_font(mem(), f, "test font");
        return code;
    }
};

TEST_F(pl_font_object, alloc_gives_the_documented_defaults) {
    pl_font_t* f = pl_alloc_font(mem(), "test font");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->pfont, nullptr);
    EXPECT_EQ(f->header, nullptr);
    EXPECT_TRUE(f->params.proportional_spacing);
    for (std::uint8_t c : f->character_complement)
        EXPECT_EQ(c, 0xff);
    // An offset of -1 means the segment is absent. Zero can't serve for that, since a resident
    // font has its GT at offset 0.
    EXPECT_EQ(f->offsets.GC, -1);
    EXPECT_EQ(f->offsets.GT, -1);
    EXPECT_EQ(f->offsets.VT, -1);
    EXPECT_EQ(f->pts_per_inch, 72.0f);
    pl_free_font(mem(), f, "test font");
}

TEST_F(pl_font_object, segment_errors_in_both_languages) {
    const bytes cc7(7, 0), cc8 = {1, 2, 3, 4, 5, 6, 7, 8};
    // The data stop after 6 bytes, while one region needs 12 in all: 6 for the leading words, 4
    // for the region and 2 for the closing word, as in the good GC of the next test.
    bytes gc_bad;   // format 0, default 0, one region declared but none present
    put16(gc_bad, 0);
    put16(gc_bad, 0);
    put16(gc_bad, 1);
    bytes vt_bad;   // a pair whose second value is below its first
    put16(vt_bad, 9);
    put16(vt_bad, 3);
    put16(vt_bad, 0xffff);
    put16(vt_bad, 0xffff);
    struct row {
        const char* what;
        header_builder h;
        int pcl, pxl;
    };
    // Each row aims at one fault. The PCL table turns them all into -10 except the unknown
    // segment, whose 0 lets the scan carry on to a good end. The PCL XL table tells the faults
    // apart, with codes from -958 to -966.
    std::vector<row> rows = {
        {"last segment is not the null segment", header_builder(254).seg(0x4252, br(300, 300)), -10, -962},
        {"TrueType without GT", header_builder(1).seg(0x4345, bytes(4, 0)).null_seg(), -10, -962},
        {"bitmap without BR", header_builder(254).seg(0x5649, bytes(3, 0)).null_seg(), -10, -962},
        {"7-byte CC", header_builder(254).seg(0x4252, br(300, 300)).seg(0x4343, cc7).null_seg(), -10, -966},
        {"null segment with a size", header_builder(254).seg(0x4252, br(300, 300)).null_seg(2), -10, -964},
        {"technology 2", header_builder(2).seg(0x4252, br(300, 300)).null_seg(), -10, -965},
        {"zero resolution", header_builder(254).seg(0x4252, br(0, 300)).null_seg(), -10, -958},
        {"short GT", header_builder(1).seg(0x4754, gt_data(3, 90)).null_seg(), -10, -961},
        {"GT with 2 tables", header_builder(1).seg(0x4754, gt_data(2)).null_seg(), -10, -961},
        {"GC region count too large", header_builder(1).seg(0x4754, gt_data()).seg(0x4743, gc_bad).null_seg(), -10, -960},
        {"VT pair out of order", header_builder(1).seg(0x4754, gt_data()).seg(0x5654, vt_bad).null_seg(), -10, -959},
        {"unknown segment", header_builder(254).seg(0x4252, br(300, 300)).seg(0x5858, bytes(2, 0)).null_seg(), 0, -963},
        {"null segment before the end", header_builder(254).null_seg().seg(0x4252, br(300, 300)).null_seg(), -10, -966},
    };
    // The trace adds the row's description to a failure message. Each header is scanned twice,
    // which works because scan() copies the bytes and leaves the row unchanged.
    for (row& r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(scan(r.h, pl_font_offset_errors_pcl), r.pcl);
        EXPECT_EQ(scan(r.h, pl_font_offset_errors_pxl), r.pxl);
    }
    // A segment whose size runs past the end (its size word claims more).
    header_builder overrun(254);
    overrun.seg(0x4252, br(300, 300)).null_seg();
    // Offsets 8 and 9 hold the id and 10 and 11 the size, high byte first, so this changes the low
    // byte. The data start at 12 and would run to 52, but the header has only 20 bytes.
    overrun.b[8 + 2 + 1] = 40;   // BR claims 40 bytes
    EXPECT_EQ(scan(overrun, pl_font_offset_errors_pxl), -966);
    (void)cc8;
}

TEST_F(pl_font_object, good_headers_record_their_segments) {
    const bytes cc = {1, 2, 3, 4, 5, 6, 7, 8};
    pl_font_t* f = nullptr;
    ASSERT_EQ(scan(header_builder(254).seg(0x4343, cc).seg(0x4252, br(600, 300)).null_seg(),
                   pl_font_offset_errors_pxl, &f), 0);
    // The two resolutions differ so that swapping x and y would show.
    EXPECT_EQ(f->resolution.x, 600u);
    EXPECT_EQ(f->resolution.y, 300u);
    EXPECT_EQ(f->scaling_technology, plfst_bitmap);
    EXPECT_EQ(std::memcmp(f->character_complement, cc.data(), 8), 0);
    pl_free_font(mem(), f, "test font");

    bytes gc;   // format 0, default 0x20, one region
    put16(gc, 0);
    put16(gc, 0x20);
    put16(gc, 1);
    // The region's 4 bytes and the word after it bring the segment to 12 bytes, the figure used in
    // the VT offset below.
    gc.insert(gc.end(), {0, 0, 0x41, 0x5a});
    put16(gc, 0x2a);
    bytes vt;
    put16(vt, 3);
    put16(vt, 9);
    put16(vt, 0xffff);
    put16(vt, 0xffff);
    // With 4-byte sizes each segment has a 6-byte heading: 2 for the id and 4 for the size.
    header_builder tt(1, true);
    tt.seg(0x4754, gt_data()).seg(0x4743, gc).seg(0x5654, vt).seg(0x5649, bytes(5, 0)).null_seg();
    ASSERT_EQ(scan(tt, pl_font_offset_errors_pxl, &f), 0);
    // Offsets point at a segment's id, not at its data. GT is at 8, GC at 8 + 6 + 100 = 114, and
    // VT at 114 + 6 + 12 = 132.
    EXPECT_EQ(f->offsets.GT, 8);
    EXPECT_EQ(f->offsets.GC, 8 + 6 + 100);
    EXPECT_EQ(f->offsets.VT, 8 + 6 + 100 + 6 + 12);
    EXPECT_TRUE(f->large_sizes);
    EXPECT_EQ(f->scaling_technology, plfst_TrueType);
    // The VT pair (3, 9) maps glyph 3 to its vertical form 9. A glyph with no pair yields
    // kq_no_glyph, not the glyph itself.
    EXPECT_EQ(pl_font_vertical_glyph(3, f), 9u);
    EXPECT_EQ(pl_font_vertical_glyph(4, f), kq_no_glyph);
    pl_free_font(mem(), f, "test font");
}

TEST_F(pl_font_object, glyph_names_of_bitmap_fonts_come_from_the_macintosh_list) {
    kq_font_base* pfont = kq_font_base_alloc(mem(), &st_kq_font_base, &kq_font_procs_default, nullptr, "test");
    pl_font_t* f = pl_alloc_font(mem(), "test font");
    ASSERT_EQ(pl_fill_in_font(pfont, f, nullptr, mem(), "a b c"), 0);
    pl_fill_in_bitmap_font(pfont, 5);
    // Blanks become hyphens in font_name, while key_name keeps the name as given.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(pfont->font_name.chars)), "a-b-c");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(pfont->key_name.chars)), "a b c");
    // Codes are offset by 29 from the name list: 65 - 29 = 36 is "A", and 29 + 257 reaches the
    // last name.
    struct {
        kq_glyph code;
        const char* name;
    } names[] = {{65, "A"}, {29, ".notdef"}, {29 + 257, "dcroat"}, {29 + 3, "space"}, {29 + 210, "apple"}};
    for (const auto& n : names) {
        kq_const_string_name s{};
        ASSERT_EQ(pfont->procs.glyph_name(pfont, n.code, &s), 0);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(s.data), s.size), n.name);
    }
    kq_const_string_name s{};
    // Code 28 falls just below the list and 29 + 258 just past it. The message prints the list
    // index in hex, so 258 appears as 102.
    EXPECT_EQ(pl_glyph_name(pfont, 28, &s), -1);
    EXPECT_EQ(pl_glyph_name(pfont, 29 + 258, &s), -1);
    EXPECT_NE(env.err().find("glyph index 102 out of range"), std::string::npos) << env.err();
    // A null entry ends the 258 names.
    EXPECT_EQ(pl_mac_names[258], nullptr);
    pl_free_font(mem(), f, "test font");
}

// A TrueType file with a 'post' table of version 2.0 naming 4 glyphs.
bytes tt_file_with_post(std::uint32_t version = 0x00020000, bool truncate_names = false) {
    tt_testing::font_builder fb;
    for (int i = 0; i < 4; ++i) {
        // Advances run from 600 to 603, so each glyph can be told by its width. The clone test
        // expects glyph 2's 602 as 0.602 of the em.
        fb.glyphs.push_back(tt_testing::simple_glyph(0, 0, 500, 700));
        fb.hmetrics.push_back({600 + i, 10});
    }
    bytes post(32, 0);
    tt_testing::set16(post, 0, version >> 16);
    tt_testing::set16(post, 2, version & 0xffff);
    // Name indices below 258 pick from the Macintosh list; from 258 up they pick from the strings
    // stored after the indices. Glyph 2 has 259 - 258 = 1, "second", and glyph 3 has 0, "one". The
    // swapped order shows that names follow the index and not the glyph number.
    put16(post, 4);        // numGlyphs
    put16(post, 0);        // .notdef
    put16(post, 36);       // A
    put16(post, 259);      // the second custom name
    put16(post, 258);      // the first custom name
    post.push_back(3);
    post.insert(post.end(), {'o', 'n', 'e'});
    post.push_back(truncate_names ? 40 : 6);   // a truncated table claims more than it holds
    post.insert(post.end(), {'s', 'e', 'c', 'o', 'n', 'd'});
    fb.tables["post"] = post;
    return fb.build();
}

std::string write_temp(const bytes& data) {
    // mkstemp writes the final name over the X characters, so this must be a writable array. The
    // file stays on disk until the caller unlinks it.
    char name[] = "/tmp/pl_font_testXXXXXX";
    const int fd = mkstemp(name);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    close(fd);
    return name;
}

// Adds the file device and a font directory, both needed to load TrueType files, and tracks the
// temporary files so that TearDown can remove them.
class pl_font_resident : public pl_font_object {
protected:
    kq_font_dir* dir = nullptr;
    std::vector<std::string> files;
    void SetUp() override {
        ASSERT_EQ(kq_iodev_init(mem()), 0);
        dir = kq_font_dir_alloc2(mem(), mem());
        ASSERT_NE(dir, nullptr);
    }
    void TearDown() override {
        // The directory goes before the file device, and the base fixture comes last because these
        // steps still use mem(). The result of unlink is ignored, since a test may have removed
        // its file already.
        kq_font_dir_free(dir);
        kq_iodev_finit(mem());
        for (auto& f : files)
            unlink(f.c_str());
        pl_font_object::TearDown();
    }
    // The path stays at files.back(), where the store test picks it up. The font is null if
    // loading sets none, so callers check it before use.
    pl_font_t* load(const bytes& file) {
        files.push_back(write_temp(file));
        stream* s = sfopen(files.back().c_str(), "r", mem());
        EXPECT_NE(s, nullptr);
        pl_font_t* f = nullptr;
        EXPECT_EQ(pl_load_tt_font(s, dir, mem(), 77, &f, "Test Font"), 0);
        return f;
    }
};

TEST_F(pl_font_resident, store_and_reload_give_the_file_after_six_reserved_bytes) {
    const bytes file = tt_file_with_post();
    pl_font_t* f = load(file);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->header_size, file.size() + 6);
    EXPECT_EQ(f->pfont->FontType, 42);
    EXPECT_EQ(f->font_type, 11);
    // The 6 reserved bytes take the place of a segment's id and 4-byte size. With GT at 0 the
    // tables start at offset 6, just as they would after a real segment heading.
    EXPECT_EQ(f->offsets.GT, 0);
    // Storing drops the header bytes from memory but keeps the file name, which is all the reload
    // is given to find them again.
    ASSERT_EQ(pl_store_resident_font_data_in_file(files.back().c_str(), mem(), f), 0);
    EXPECT_EQ(f->header, nullptr);
    EXPECT_EQ(f->header_size, 0u);
    EXPECT_FALSE(f->font_file_loaded);
    ASSERT_EQ(pl_load_resident_font_data_from_file(mem(), f), 0);
    ASSERT_EQ(f->header_size, file.size() + 6);
    EXPECT_TRUE(f->font_file_loaded);
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(f->header[i], 0) << i;
    EXPECT_EQ(std::memcmp(f->header + 6, file.data(), file.size()), 0);
    // Loaded already: nothing to do.
    std::uint8_t* header = f->header;
    EXPECT_EQ(pl_load_resident_font_data_from_file(mem(), f), 0);
    // The same pointer shows that a second load does not replace the data, so addresses into the
    // header stay valid.
    EXPECT_EQ(f->header, header);
    // A file that went away cannot be reloaded.
    ASSERT_EQ(pl_store_resident_font_data_in_file("ignored: the font keeps its file", mem(), f), 0);
    // The file must go while the data are out of memory; a font still loaded would return 0
    // without reading it. The font is then freed with no header.
    unlink(files.back().c_str());
    EXPECT_EQ(pl_load_resident_font_data_from_file(mem(), f), -1);
    pl_free_font(mem(), f, "test font");
}

TEST_F(pl_font_resident, truetype_glyph_names_come_from_the_post_table) {
    pl_font_t* f = load(tt_file_with_post());
    ASSERT_NE(f, nullptr);
    const char* expected[] = {".notdef", "A", "second", "one"};
    for (int g = 0; g < 4; ++g) {
        kq_const_string_name s{};
        ASSERT_EQ(pl_glyph_name(f->pfont, g, &s), 0) << g;
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(s.data), s.size), expected[g]);
    }
    kq_const_string_name s{};
    // The table names glyphs 0 to 3, so 4 is the first one past its end.
    EXPECT_EQ(pl_glyph_name(f->pfont, 4, &s), -1);
    pl_free_font(mem(), f, "test font");

    // Version 3.0 of the table carries no names. The message prints the version in hex, 0x00030000
    // as 30000, and the test matches its text letter for letter.
    f = load(tt_file_with_post(0x00030000));
    EXPECT_EQ(pl_glyph_name(f->pfont, 1, &s), -1);
    EXPECT_NE(env.err().find("unkonwn post table format 30000"), std::string::npos) << env.err();
    pl_free_font(mem(), f, "test font");

    // Glyph 2 uses the last string, whose length byte claims 40 where only 6 bytes remain.
    f = load(tt_file_with_post(0x00020000, true));
    EXPECT_EQ(pl_glyph_name(f->pfont, 2, &s), -1);
    EXPECT_NE(env.err().find("data out of range"), std::string::npos) << env.err();
    pl_free_font(mem(), f, "test font");
}

TEST_F(pl_font_resident, lookup_by_pjl_number_searches_the_parents) {
    pl_dict_t parent, child;
    // The dictionaries are given pl_free_font to free their values, so they own the fonts put in
    // them and the test does not free a or b.
    pl_dict_init(&parent, mem(), pl_free_font);
    pl_dict_init(&child, mem(), pl_free_font);
    pl_dict_set_parent(&child, &parent);
    pl_font_t* a = pl_alloc_font(mem(), "a");
    pl_font_t* b = pl_alloc_font(mem(), "b");
    a->params.pjl_font_number = 3;
    b->params.pjl_font_number = 8;
    ASSERT_EQ(pl_dict_put(&parent, "a", 1, a), 0);
    ASSERT_EQ(pl_dict_put(&child, "b", 1, b), 0);
    // Number 3 is only in the parent, so finding it from the child proves that the search climbs.
    EXPECT_EQ(pl_lookup_font_by_pjl_number(&child, 3), a);
    EXPECT_EQ(pl_lookup_font_by_pjl_number(&child, 8), b);
    EXPECT_EQ(pl_lookup_font_by_pjl_number(&child, 4), nullptr);
    // The child goes first because it still refers to its parent.
    pl_dict_release(&child);
    pl_dict_release(&parent);
}

TEST_F(pl_font_resident, a_resident_clone_owns_its_data_and_reads_the_same_font) {
    pl_font_t* f = load(tt_file_with_post());
    ASSERT_NE(f, nullptr);
    f->params.pjl_font_number = 12;
    // 0.25 is exact in binary, so the clone's copy can be compared with plain equality.
    f->bold_fraction = 0.25f;
    pl_font_t* c = pl_clone_font(f, mem(), "clone");
    ASSERT_NE(c, nullptr);
    EXPECT_NE(c->header, f->header);
    EXPECT_EQ(c->header_size, f->header_size);
    EXPECT_EQ(std::memcmp(c->header, f->header, f->header_size), 0);
    EXPECT_EQ(c->params.pjl_font_number, 12);
    EXPECT_EQ(c->bold_fraction, 0.25f);
    ASSERT_NE(c->pfont, nullptr);
    // The library font must point back to the clone. If it kept the source's address, lookups
    // through it would reach freed memory once the source is gone.
    EXPECT_EQ(c->pfont->client_data, c);
    EXPECT_EQ(c->pfont->FontType, 42);
    kq_point w{};
    EXPECT_EQ(pl_font_char_width(f, nullptr, 0, &w), 1);   // no cmap, no downloaded codes
    // The glyph metrics through both library fonts.
    float a[8] = {}, b[8] = {};
    ASSERT_EQ(kq_type42_get_metrics(static_cast<kq_font_type42*>(f->pfont), 2, a), 0);
    ASSERT_EQ(kq_type42_get_metrics(static_cast<kq_font_type42*>(c->pfont), 2, b), 0);
    EXPECT_FLOAT_EQ(a[2], 0.602f);
    EXPECT_FLOAT_EQ(b[2], a[2]);
    pl_free_font(mem(), f, "test font");
    // The clone still works after the source is gone.
    kq_const_string_name s{};
    // The name is read from the clone's own header, so this would fail if the clone still shared
    // the source's bytes.
    ASSERT_EQ(pl_glyph_name(c->pfont, 2, &s), 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(s.data), s.size), "second");
    pl_free_font(mem(), c, "clone");
}

}  // namespace
}  // namespace corvane
