// The character cache: table sizing, chunk sizes, the per-glyph limit, pair
// eviction, UID sharing, the table under random adds and removes against a
// plain model, trimming, and painting a cached glyph through every route
// against a per-pixel model of mask and clip.
#include <gtest/gtest.h>

#include <random>
#include <unordered_map>
#include <vector>

#include "base/clip/clip_path.h"
#include "base/core/errors.h"
#include "base/font/font.h"
#include "base/font/font_test_support.h"
#include "base/font/show.h"
#include "base/memory/heap.h"
#include "base/testing/test_env.h"

namespace corvane {
namespace {

class CharCacheTest : public testing::env_fixture {
protected:
    kq_font_dir* dir = nullptr;
    std::vector<kq_font*> fonts;
    void SetUp() override { dir = kq_font_dir_alloc2(env.mem(), env.mem()); ASSERT_NE(dir, nullptr); }
    void TearDown() override {
        // Fonts go first because each was allocated with dir, which must still exist while they
        // are freed.
        for (kq_font* f : fonts) kq_free_object(env.mem(), f, "test font");
        kq_font_dir_free(dir);
        testing::env_fixture::TearDown();
    }
    kq_font_base* make(std::int64_t uid = no_UniqueID, int font_type = 1) {
        kq_font_base* f = kq_font_base_alloc(env.mem(), &st_kq_font_base, &kq_font_procs_default, dir, "test font");
        f->FontType = font_type;
        f->UID.id = uid;
        kq_make_identity(&f->FontMatrix);
        fonts.push_back(f);
        return f;
    }
    // A cached glyph of w x h one-bit pixels, all set, added under the pair.
    cached_char* add_glyph(cached_fm_pair* pair, kq_glyph glyph, int w, int h) {
        // Allocation may return 0 and still leave cc null when the glyph is too large to cache,
        // hence the separate pointer test after the call.
        cached_char* cc = nullptr;
        const kq_int_point l0{0, 0};
        EXPECT_EQ(kx_alloc_char_bits(dir, nullptr, static_cast<std::uint16_t>(w), static_cast<std::uint16_t>(h), &l0, 1, &cc), 0);
        if (!cc) return nullptr;
        cc->code = glyph;
        // Fills whole rows of raster bytes, so padding bits to the right of w are set too.
        std::memset(cc_bits(cc), 0xff, static_cast<std::size_t>(cc->raster) * h);
        EXPECT_EQ(kx_add_cached_char(dir, nullptr, cc, pair, &l0), 0);
        cc->id = 1;
        return cc;
    }
};

TEST(CharTableMask, SizedFromTheCharacterLimit) {
    EXPECT_EQ(kx_char_table_mask_for(5000), 8191u);
    // A mask is a power of two less one. 500 gives 1023 and not 511, so the table gets more room
    // than the next power of two above the limit.
    EXPECT_EQ(kx_char_table_mask_for(500), 1023u);
    // Even a limit of one character gets 32 slots; the random test below relies on this smallest
    // size.
    EXPECT_EQ(kx_char_table_mask_for(1), 31u);
}

TEST_F(CharCacheTest, ChunksGrowByAFifthUntilTheLimit) {
    kq_font_base* f = make();
    const kq_matrix m{12, 0, 0, 12, 0, 0};
    const kq_int_point l0{0, 0};
    cached_fm_pair* pair = nullptr;
    ASSERT_EQ(kx_lookup_fm_pair(f, &m, &l0, 0, &pair), 0);
    // 64 x 30 glyphs: about 400 bytes each with the header and line pointers.
    for (int g = 0; g < 2000; ++g) ASSERT_NE(add_glyph(pair, static_cast<kq_glyph>(g), 64, 30), nullptr);
    std::vector<std::uint32_t> sizes;
    // The chunks form a ring, so the walk starts anywhere and ends on returning to its start.
    // Chunks without data are passed over.
    kx_bits_cache_chunk* start = dir->char_cache.bits.chunks;
    kx_bits_cache_chunk* c = start;
    do {
        if (c->data) sizes.push_back(c->size);
        c = c->next;
    } while (c != start);
    ASSERT_EQ(sizes.size(), 5u);
    std::sort(sizes.begin(), sizes.end());
    // The last chunk takes what the limit leaves: four chunks of 100001 make 400004, and 500000 -
    // 400004 = 99996. It is smallest, so sorting puts it first.
    EXPECT_EQ(sizes[0], 99996u);
    for (int i = 1; i < 5; ++i) EXPECT_EQ(sizes[i], 100001u);
    EXPECT_EQ(dir->char_cache.bits_allocated, 500000u);
    // Reuse evicted the oldest glyphs: every remaining table entry is findable.
    int found = 0;
    for (int g = 0; g < 2000; ++g) {
        const kq_int_point sp{0, 0};
        if (kx_lookup_cached_char(f, pair, static_cast<kq_glyph>(g), 0, 1, &sp)) ++found;
    }
    // 2000 glyphs of about 400 bytes need some 800000 bytes, more than the 500000 allowed, so many
    // were evicted. Equal counts show that eviction took each lost glyph out of the table and out
    // of its pair's count together.
    EXPECT_EQ(found, static_cast<int>(dir->char_cache.table_count));
    EXPECT_EQ(pair->num_chars, found);
    EXPECT_TRUE(kx_lookup_cached_char(f, pair, 1999, 0, 1, &l0));
    // Glyph 0 was added first and never looked up before the eviction, so its space was reused,
    // while 1999, the newest, must remain.
    EXPECT_FALSE(kx_lookup_cached_char(f, pair, 0, 0, 1, &l0));
}

TEST_F(CharCacheTest, GlyphsOverTheUpperLimitAreNotCached) {
    const kq_int_point l0{0, 0};
    cached_char* cc = nullptr;
    // 64 pixels wide: 8 bytes a row; 312 rows = 2496 bytes, 313 = 2504.
    ASSERT_EQ(kx_alloc_char_bits(dir, nullptr, 64, 313, &l0, 1, &cc), 0);
    // Refusal comes back as code 0 with a null glyph, not as an error, so a caller has to test the
    // pointer as well as the code.
    EXPECT_EQ(cc, nullptr);
    ASSERT_EQ(kx_alloc_char_bits(dir, nullptr, 64, 312, &l0, 1, &cc), 0);
    ASSERT_NE(cc, nullptr);
    kx_free_cached_char(dir, cc);
    // The limit applies to the final (oversampled-down) size.
    const kq_int_point l1{1, 1};
    ASSERT_EQ(kx_alloc_char_bits(dir, nullptr, 128, 626, &l1, 2, &cc), 0);   // 64 px at 2 bits: 16 bytes x 313
    // cc still held the pointer freed above, so null here shows that a refusal clears the output
    // itself.
    EXPECT_EQ(cc, nullptr);
    // With a limit of 0 even an 8 x 8 glyph is refused, but a 0 x 0 glyph has no bitmap bytes and
    // does not exceed the limit.
    kq_setcacheupper(dir, 0);
    ASSERT_EQ(kx_alloc_char_bits(dir, nullptr, 8, 8, &l0, 1, &cc), 0);
    EXPECT_EQ(cc, nullptr);
    ASSERT_EQ(kx_alloc_char_bits(dir, nullptr, 0, 0, &l0, 1, &cc), 0);   // empty glyphs still fit
    ASSERT_NE(cc, nullptr);
    kx_free_cached_char(dir, cc);
}

TEST_F(CharCacheTest, Pair201EvictsTheLeastRecentlyUsedWithItsCharacters) {
    kq_font_base* f = make();
    const kq_int_point l0{0, 0};
    std::vector<cached_fm_pair*> pairs;
    for (int i = 0; i < 200; ++i) {
        // Only the first matrix element differs, from 1 to 200, which is enough to make 200
        // separate pairs and fill the pair cache.
        const kq_matrix m{static_cast<float>(i + 1), 0, 0, 1, 0, 0};
        cached_fm_pair* p = nullptr;
        ASSERT_EQ(kx_lookup_fm_pair(f, &m, &l0, 0, &p), 0);
        pairs.push_back(p);
    }
    // The hash moves on by 371 modulo 549 from one pair to the next: 42 + 371 = 413. As 371 and
    // 549 share no factor, the values repeat only after 549 steps.
    EXPECT_EQ(pairs[1]->hash, (42u + 371u) % 549u);
    ASSERT_NE(add_glyph(pairs[0], 65, 8, 8), nullptr);
    ASSERT_NE(add_glyph(pairs[1], 65, 8, 8), nullptr);
    // Touch pair 0 so that pair 1 is the least recently used.
    const kq_matrix m0{1, 0, 0, 1, 0, 0};
    cached_fm_pair* again = nullptr;
    // A lookup that finds an existing pair also marks it as recently used; without this call pair
    // 0 would be the one evicted below.
    ASSERT_EQ(kx_lookup_fm_pair(f, &m0, &l0, 0, &again), 0);
    EXPECT_EQ(again, pairs[0]);
    EXPECT_EQ(dir->pair_cache.pairs_used, 200);
    const kq_matrix m201{500, 0, 0, 1, 0, 0};
    cached_fm_pair* p201 = nullptr;
    ASSERT_EQ(kx_lookup_fm_pair(f, &m201, &l0, 0, &p201), 0);
    EXPECT_EQ(p201, pairs[1]);   // its slot was freed and reused
    EXPECT_EQ(dir->pair_cache.pairs_used, 200);
    EXPECT_EQ(p201->num_chars, 0);
    // Both pairs held a glyph with code 65. Only the one under pair 1 goes with its pair, so the
    // glyph's key must include the pair and not just the code.
    EXPECT_EQ(dir->char_cache.table_count, 1u);
    EXPECT_NE(kx_lookup_cached_char(f, pairs[0], 65, 0, 1, &l0), nullptr);
}

TEST_F(CharCacheTest, SameUidSharesPairsAndGlyphs) {
    kq_font_base* a = make(1234);
    kq_font_base* b = make(1234);
    // The expression is 3, which differs from the default FontType 1 used for a and b.
    kq_font_base* c = make(1234, 42 - 39);   // same UID, another FontType
    const kq_matrix m{10, 0, 0, 10, 0, 0};
    const kq_int_point l0{0, 0};
    cached_fm_pair *pa = nullptr, *pb = nullptr, *pc = nullptr;
    ASSERT_EQ(kx_lookup_fm_pair(a, &m, &l0, 0, &pa), 0);
    ASSERT_NE(add_glyph(pa, 7, 8, 8), nullptr);
    ASSERT_EQ(kx_lookup_fm_pair(b, &m, &l0, 0, &pb), 0);
    EXPECT_EQ(pa, pb);
    ASSERT_EQ(kx_lookup_fm_pair(c, &m, &l0, 0, &pc), 0);
    // The UID alone does not decide sharing: FontType has to match too, so c gets a pair of its
    // own.
    EXPECT_NE(pc, pa);
    // Purging a (not completely) keeps the pair and its glyphs for b.
    ASSERT_EQ(kq_purge_font_from_char_caches(a), 0);
    // The pair outlives its font but no longer points to it, so no dangling font pointer is left
    // behind when a is freed.
    EXPECT_EQ(pa->font, nullptr);
    EXPECT_EQ(a->is_cached, 0);
    ASSERT_EQ(kx_lookup_fm_pair(b, &m, &l0, 0, &pb), 0);
    EXPECT_EQ(pb, pa);
    // The lookup through b matches the ownerless pair by UID and takes it over, which also raises
    // b's is_cached to 1 below.
    EXPECT_EQ(pb->font, b);
    EXPECT_NE(kx_lookup_cached_char(b, pb, 7, 0, 1, &l0), nullptr);
    // Completely: the pair and its glyphs go.
    EXPECT_EQ(b->is_cached, 1);
    ASSERT_EQ(kq_purge_font_from_char_caches_completely(b), 0);
    EXPECT_EQ(dir->char_cache.table_count, 0u);
    // Two pairs were in use, the shared one and the one of c; the complete purge of b removes just
    // the first.
    EXPECT_EQ(dir->pair_cache.pairs_used, 1);
}

TEST_F(CharCacheTest, TableStaysConsistentUnderRandomAddsAndRemoves) {
    // A table of 32 slots, filled, then a million random operations checked
    // against a plain map; each probe stays bounded by the one empty slot.
    kq_font_dir* small = kq_font_dir_alloc2_limits(env.mem(), env.mem(), 5, 100000, 4, 1, 100);
    ASSERT_NE(small, nullptr);
    ASSERT_EQ(small->char_cache.table_mask, 31u);
    cached_fm_pair pairs[3]{};
    // These pairs do not come from the pair cache, so their hashes are set by hand with the same
    // step of 371 modulo 549: 0, 371 and 193.
    for (int i = 0; i < 3; ++i) pairs[i].hash = static_cast<std::uint32_t>(i * 371 % 549);
    std::vector<cached_char> pool(64);
    std::unordered_map<std::uint64_t, cached_char*> model;   // key: pair * 2^32 + glyph
    std::mt19937 rng(7);
    auto key = [](const cached_char& cc, const cached_fm_pair* base) {
        // The pair index fills the high half and the code the low half, so pair 2 with code 5
        // gives 2 * 2^32 + 5. Codes stay below 4096 and cannot reach the high half.
        return (static_cast<std::uint64_t>(cc.pair - base) << 32) | cc.code;
    };
    auto check_all = [&]() {
        for (auto& [k, cc] : model) {
            const kq_int_point sp{0, 0};
            // The lookup gets a zeroed font that carries nothing but the directory. Depth 1 and a
            // zero subpixel offset in the call match how the entries are set up below.
            kq_font fake{};
            fake.dir = small;
            ASSERT_EQ(kx_lookup_cached_char(&fake, cc->pair, cc->code, 0, 1, &sp), cc) << k;
        }
    };
    std::vector<cached_char*> in;
    for (int step = 0; step < 1000000; ++step) {
        // An empty table forces an add and 31 entries force a remove; between these a random bit
        // decides.
        const bool add = in.empty() || (in.size() < 31 && (rng() & 1));
        if (add) {
            cached_char* cc = nullptr;
            // At most 31 of the 64 pool entries are in the table at once, so the search finds a
            // free one.
            for (auto& c : pool)
                if (!c.linked) {
                    cc = &c;
                    break;
                }
            ASSERT_NE(cc, nullptr);
            cc->pair = &pairs[rng() % 3];
            cc->code = rng() % 4096;
            cc->head.depth = 1;
            // The table must not get the same pair and code twice, since the model could not tell
            // the two apart. The pool entry stays unlinked and is picked again on a later step.
            if (model.count(key(*cc, pairs))) continue;
            ASSERT_EQ(kx_char_table_insert(small, cc), 0);
            // The pool search above reads this mark, so it has to change together with the table:
            // set after an insert, cleared after a remove.
            cc->linked = 1;
            model[key(*cc, pairs)] = cc;
            in.push_back(cc);
        } else {
            const std::size_t i = rng() % in.size();
            cached_char* cc = in[i];
            ASSERT_EQ(kx_char_table_remove(small, cc), 0);
            cc->linked = 0;
            // The key is built from the removed entry, so its pair and code must still be as they
            // were at the insert.
            model.erase(key(*cc, pairs));
            // The last entry moves into the gap, which removes in constant time; order in this
            // list does not matter.
            in[i] = in.back();
            in.pop_back();
        }
        if (in.size() == 31) {
            // Full: one empty slot left, a further insert is refused.
            cached_char extra{};
            extra.pair = &pairs[0];
            extra.code = 99999;
            // Refusal is the positive value 1, not a negative error. Code 99999 lies outside the
            // random range, so this is never a duplicate, and the entry is a local that must not
            // stay in the table.
            EXPECT_EQ(kx_char_table_insert(small, &extra), 1);
        }
        if (step % 50000 == 0) check_all();
    }
    check_all();
    EXPECT_EQ(small->char_cache.table_count, model.size());
    kq_font_dir_free(small);
}

TEST_F(CharCacheTest, TrimmingFindsTheBoxAndCompressesOversampledBits) {
    const kq_int_point l0{0, 0};
    cached_char* cc = nullptr;
    ASSERT_EQ(kx_alloc_char_bits(dir, nullptr, 40, 20, &l0, 1, &cc), 0);
    ASSERT_NE(cc, nullptr);
    std::uint8_t* b = cc_bits(cc);
    // The buffer is cleared first because the trimming looks for set bits, and leftover bits would
    // widen the box.
    std::memset(b, 0, static_cast<std::size_t>(cc->raster) * cc->height);
    // Pixels (17..25) x (5..9) set.
    for (int y = 5; y < 10; ++y)
        for (int x = 17; x < 26; ++x) b[y * cc->raster + (x >> 3)] |= static_cast<std::uint8_t>(0x80 >> (x & 7));
    cc->offset = {256 * 3, 256 * 4};
    kx_add_char_bits(dir, cc, &l0);
    // The left edge moves only to a byte boundary, so rows can be moved as whole bytes: 17 is
    // rounded down to 16, giving a width of 10, while the right edge is exact.
    EXPECT_EQ(cc->width, 26 - 16);   // from x 16 (byte boundary) to 26
    EXPECT_EQ(cc->height, 5);
    EXPECT_EQ(cc->raster, 8);
    // The offset moves by the cut margin at 256 units to a pixel, so the glyph stays in place on
    // the page: 768 - 4096 = -3328 in x and 1024 - 1280 = -256 in y.
    EXPECT_EQ(cc->offset.x, 256 * 3 - 256 * 16);
    EXPECT_EQ(cc->offset.y, 256 * 4 - 256 * 5);
    EXPECT_NE(cc->id, 0u);
    // Column 0 is source column 16, kept only for the byte boundary and blank; columns 1 to 9 are
    // the set pixels 17 to 25.
    for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 10; ++x)
            EXPECT_EQ((cc_bits(cc)[y * 8 + (x >> 3)] >> (7 - (x & 7))) & 1, x >= 1 ? 1 : 0) << x << "," << y;
    kx_free_cached_char(dir, cc);

    // Oversampled 2x2 at 2 bits: a 4x4 block at (4,4) gives two full pixels
    // and a half-covered cell gives value 2 of 3.
    const kq_int_point l1{1, 1};
    ASSERT_EQ(kx_alloc_char_bits(dir, nullptr, 16, 16, &l1, 2, &cc), 0);
    b = cc_bits(cc);
    std::memset(b, 0, static_cast<std::size_t>(cc->raster) * cc->height);
    for (int y = 4; y < 8; ++y) b[y * cc->raster] |= 0x0f;   // x 4..7
    b[4 * cc->raster + 1] |= 0x80;                          // (8,4)
    b[5 * cc->raster + 1] |= 0x80;                          // (8,5)
    kx_add_char_bits(dir, cc, &l1);
    // Each 2 x 2 cell becomes one pixel, so the set bits cover cells 2 to 4 across and 2 to 3
    // down. Here the blank cells on the left are dropped exactly, although cell 2 does not start a
    // byte.
    EXPECT_EQ(cc->width, 3);
    EXPECT_EQ(cc->height, 2);
    const std::uint8_t row0 = cc_bits(cc)[0];
    EXPECT_EQ(row0 >> 6, 3);
    EXPECT_EQ((row0 >> 4) & 3, 3);
    // The cell at (8,4) has its left two bits of four set, which gives 2 on the scale 0 to 3. The
    // three pixels read 11 11 10 from the high bits down.
    EXPECT_EQ((row0 >> 2) & 3, 2);
    kx_free_cached_char(dir, cc);
}

// ---- Painting ------------------------------------------------------------------------

int counting_fill_mask_calls = 0;
int counting_fill_mask(kx_device* dev, const std::uint8_t* data, int data_x, int raster, kx_bitmap_id id,
                       int x, int y, int w, int h, const kx_device_color* pdc, int depth,
                       kq_logical_operation lop, const clip_path* pcpath) {
    // Counts the call and then paints through the default procedure, so the test can tell that
    // this route was taken and still compare pixels.
    ++counting_fill_mask_calls;
    return kx_default_fill_mask(dev, data, data_x, raster, id, x, y, w, h, pdc, depth, lop, pcpath);
}
int failing_fill_mask(kx_device*, const std::uint8_t*, int, int, kx_bitmap_id, int, int, int, int,
                      const kx_device_color*, int, kq_logical_operation, const clip_path*) {
    ++counting_fill_mask_calls;
    // An error here makes the caller paint the glyph as an image instead. The call is counted
    // first, to show that fill_mask was tried.
    return kq_error_rangecheck;
}

// A null fill_mask leaves the page device's own procedure in place.
struct paint_route {
    const char* name;
    int depth;              // cached depth: 1, 2 or 4
    dev_proc_fill_mask fill_mask;
};

TEST_F(CharCacheTest, CachedGlyphPaintsMaskIntersectClipOnEveryRoute) {
    const paint_route routes[] = {
        {"copy_mono", 1, nullptr},       {"copy_alpha 2", 2, nullptr},
        {"copy_alpha 4", 4, nullptr},    {"fill_mask", 1, counting_fill_mask},
        {"image fallback", 1, failing_fill_mask}, {"image fallback alpha", 2, failing_fill_mask},
    };
    std::mt19937 rng(3);
    for (int page_depth : {1, 8}) {
        for (const paint_route& r : routes) {
            SCOPED_TRACE(std::string(r.name) + " on " + std::to_string(page_depth) + "-bit");
            font_testing::mem_page page;
            page.make(env.mem(), 48, 40, page_depth);
            // On the 8-bit page the ink has a mixed bit pattern, so a route that wrote mask bits
            // or a solid 0xff instead of the colour would show.
            const kx_color_index ink = page_depth == 1 ? 1 : 0x5a;
            page.set_color(ink);
            if (r.fill_mask) page.dev->procs.fill_mask = r.fill_mask;
            // Clip to a rectangle that cuts the glyph.
            kq_fixed_rect clipbox{{10 * 256, 6 * 256}, {30 * 256, 40 * 256}};
            // The glyph will cover x 8 to 27 and y 7 to 20, so this clip takes off its two left
            // columns, 8 and 9.
            ASSERT_EQ(kx_clip_to_rectangle(page.pgs, &clipbox), 0);
            // A random 20 x 14 mask at depth r.depth with values 0 or max only.
            cached_char* cc = nullptr;
            const kq_int_point l0{0, 0};
            const int w = 20, h = 14;
            // Allocates more than needed, 64 x 16, and then narrows the header to 20 x 14, so the
            // bits written below fit at each depth.
            ASSERT_EQ(kx_alloc_char_bits(dir, nullptr, 64, 16, &l0, r.depth, &cc), 0);
            ASSERT_NE(cc, nullptr);
            const int bpp = r.depth;
            cc->width = w;
            cc->height = h;
            // Rows are padded to 8 bytes: 20 pixels take 8 bytes at depth 1 or 2, and 16 bytes at
            // depth 4.
            cc->raster = static_cast<std::uint16_t>(((w * bpp + 63) / 64) * 8);
            std::vector<int> mask(w * h);
            std::memset(cc_bits(cc), 0, static_cast<std::size_t>(cc->raster) * h);
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x) {
                    mask[y * w + x] = static_cast<int>(rng() & 1);
                    if (mask[y * w + x]) {
                        const int bit = x * bpp;
                        // Pixels are packed from the high bit down. At depth 2, x = 5 starts at
                        // bit 10, which is byte 1 with a shift of 8 - 2 - 2 = 4, so 0x30 is set.
                        cc_bits(cc)[y * cc->raster + (bit >> 3)] |=
                            static_cast<std::uint8_t>(((1 << bpp) - 1) << (8 - bpp - (bit & 7)));
                    }
                }
            cc->id = 77;
            cc->offset = {-256 * 2, -256 * 3};   // bitmap at origin + (2, 3)
            // Show enumerator state: boxes from the clip.
            kq_show_enum penum{};
            penum.state = page.pgs;
            penum.dev = page.dev;
            penum.inner_box = {{10, 6}, {30, 40}};
            penum.outer_box = {{10, 6}, {30, 40}};
            // The fractions 40 and 100 stay below a whole pixel even with 128 added for rounding
            // (168 and 228), so they do not move the glyph.
            ASSERT_EQ(kx_path_add_point(page.pgs->path, 6 * 256 + 40, 4 * 256 + 100), 0);
            counting_fill_mask_calls = 0;
            // Must return 0 even when fill_mask fails, since the fallback handles that error.
            ASSERT_EQ(kx_image_cached_char(&penum, cc), 0);
            if (r.fill_mask) {
                EXPECT_GT(counting_fill_mask_calls, 0);
            }
            // Position: ((p + 128 - offset) >> 8): x = 6 + 2 = 8, y = 4 + 3 = 7.
            for (int y = 0; y < page.height; ++y)
                for (int x = 0; x < page.width; ++x) {
                    const int mx = x - 8, my = y - 7;
                    const bool in_mask = mx >= 0 && mx < w && my >= 0 && my < h && mask[my * w + mx];
                    const bool in_clip = x >= 10 && x < 30 && y >= 6 && y < 40;
                    const unsigned want = in_mask && in_clip ? ink : 0;
                    ASSERT_EQ(page.pixel(x, y), want) << x << "," << y;
                }
            kx_free_cached_char(dir, cc);
            page.release();
        }
    }
}

TEST_F(CharCacheTest, GlyphOutsideTheOuterBoxPaintsNothing) {
    font_testing::mem_page page;
    page.make(env.mem(), 16, 16, 1);
    page.set_color(1);
    cached_char* cc = nullptr;
    const kq_int_point l0{0, 0};
    ASSERT_EQ(kx_alloc_char_bits(dir, nullptr, 8, 8, &l0, 1, &cc), 0);
    // 8 rows of 8 raster bytes make 64 bytes.
    std::memset(cc_bits(cc), 0xff, 64);
    cc->id = 5;
    kq_show_enum penum{};
    penum.state = page.pgs;
    penum.dev = page.dev;
    penum.inner_box = penum.outer_box = {{0, 0}, {16, 16}};
    // Without a current point there is no place to paint, which is an error; a glyph that merely
    // misses the box, as below, is a success.
    EXPECT_EQ(kx_image_cached_char(&penum, cc), kq_error_nocurrentpoint);
    ASSERT_EQ(kx_path_add_point(page.pgs->path, 40 * 256, 2 * 256), 0);
    EXPECT_EQ(kx_image_cached_char(&penum, cc), 0);
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x) ASSERT_EQ(page.pixel(x, y), 0u);
    kx_free_cached_char(dir, cc);
    page.release();
}

}  // namespace
}  // namespace corvane

namespace corvane {
namespace {

TEST_F(CharCacheTest, InitialChunkThatCannotBeAllocatedGivesVmerror) {
    // The cache state is saved by value because the init call below overwrites it. Without putting
    // it back, TearDown would not free the chunks the directory really owns.
    kx_bits_cache saved = dir->char_cache.bits;
    kq_memory_t* saved_mem = dir->char_cache.bits_memory;
    kq_malloc_memory_t* heap = env.heap_record();
    const std::int64_t saved_limit = heap->limit;
    heap->limit = heap->used;   // every further request is refused
    dir->char_cache.bits_memory = env.heap();
    EXPECT_EQ(kx_char_cache_init(dir), kq_error_vmerror);
    // The limit is raised again before anything else, so that later allocations from this heap can
    // work.
    heap->limit = saved_limit;
    dir->char_cache.bits_memory = saved_mem;
    dir->char_cache.bits = saved;
    // A directory whose cache cannot be made at all is not returned.
    heap->limit = heap->used;
    EXPECT_EQ(kq_font_dir_alloc2_limits(env.heap(), env.heap(), 5, 1000, 4, 10, 100), nullptr);
    heap->limit = saved_limit;
}

}  // namespace
}  // namespace corvane
