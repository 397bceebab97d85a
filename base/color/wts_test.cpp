// Well-tempered screens: helpers against hand-worked cases, the cell choice
// and its persistent cache, sampling and thresholds, the buffer form, and
// the properties of screens drawn on a 600-dpi 1-bit page.
#include "base/color/wts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/color/dc_pure.h"
#include "base/color/ht_screen.h"
#include "base/core/errors.h"
#include "base/device/device.h"
#include "base/device/mem_device.h"
#include "base/testing/test_env.h"
#include "base/platform/persistent_cache.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;

// A private persistent cache directory (with its index) for each test.
class WtsCacheDir : public ::testing::Test {
protected:
    void SetUp() override {
        if (const char* old = std::getenv("KQ_CACHE_DIR")) saved = old, had = true;
        char tmpl[] = "/tmp/kq_wts_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
        setenv("KQ_CACHE_DIR", root.c_str(), 1);
        std::ofstream(root / "kq_cache", std::ios::binary) << "# index\n";
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(root, ec);
        if (had)
            setenv("KQ_CACHE_DIR", saved.c_str(), 1);
        else
            unsetenv("KQ_CACHE_DIR");
    }
    std::size_t items() {
        std::size_t n = 0;
        for (const auto& e : fs::directory_iterator(root)) n += e.path().filename().string().size() == 35;
        return n;
    }
    fs::path root;
    std::string saved;
    bool had = false;
};

const kq_matrix wts_dev600{600.0f / 72, 0, 0, -600.0f / 72, 0, 0};

double wts_round_dot(double x, double y) { return 1 - (x * x + y * y) / 2; }

struct wts_screen_deleter {
    void operator()(wts_screen* s) const { kq_wts_free_screen(s); }
};
using wts_screen_ptr = std::unique_ptr<wts_screen, wts_screen_deleter>;

// Samples the spot function over the cell and builds the screen.
wts_screen_ptr wts_build(wts_screen_params* params) {
    wts_screen_enum* e = kq_wts_screen_enum_new(params);
    if (!e) return nullptr;
    kq_point pt;
    int code;
    while ((code = kq_wts_screen_enum_currentpoint(e, &pt)) == 0) {
        if (kq_wts_screen_enum_next(e, wts_round_dot(pt.x, pt.y)) < 0) break;
    }
    wts_screen_ptr s(code == 1 ? wts_screen_from_enum(e) : nullptr);
    kq_wts_free_enum(e);
    return s;
}

std::vector<std::uint8_t> wts_render(wts_screen* ws, int level, int x, int y, int w, int h) {
    const int raster = (w + 7) / 8;
    std::vector<std::uint8_t> out(static_cast<std::size_t>(raster) * h, 0xA5);
    EXPECT_EQ(wts_draw(ws, static_cast<std::uint16_t>(level), out.data(), raster, x, y, w, h), 0);
    return out;
}
int wts_bit(const std::vector<std::uint8_t>& b, int raster, int x, int y) {
    return (b[static_cast<std::size_t>(y) * raster + x / 8] >> (7 - x % 8)) & 1;
}

TEST(WtsHelpers, HandWorkedValues) {
    EXPECT_EQ(mul_shr_16(3, 65536), 3);
    EXPECT_EQ(mul_shr_16(-1, 32768), -1);   // floor(-0.5)
    EXPECT_EQ(mul_shr_16(5, 13107), 0);     // floor(0.99998)
    EXPECT_EQ(wts_double_to_int_cap(3e9), 2147483647);
    EXPECT_EQ(wts_double_to_int_cap(7.9), 7);
    EXPECT_DOUBLE_EQ(wts_qart(0.5, 0.1, 2, 0.001), 0.6 * 2.001 - 0.0001);
    EXPECT_DOUBLE_EQ(wts_qart(0.5, 0.1, 1e-6, 0.001), 0.6 * 1e-6);
    std::uint8_t be[4];
    store_be32(be, 0x01020304u);
    EXPECT_EQ(be[0], 1);
    EXPECT_EQ(be[3], 4);

    // Rows wrap moving x by s: (a, b + l) is (a + s, b).
    wts_vec v{0, 0, -3, 7};
    wts_vec_modkls(&v, 5, 3, 2);   // b 7 -> 1 (two wraps off: a -3 + 4 = 1), then a into [0, 5)
    EXPECT_EQ(v.b, 1);
    EXPECT_EQ(v.a, 1);
    wts_vec vn{0, 0, 4, -2};
    wts_vec_modkls(&vn, 5, 3, 2);  // b -2 -> 1 (one wrap on: a 4 - 2 = 2)
    EXPECT_EQ(vn.b, 1);
    EXPECT_EQ(vn.a, 2);
    wts_vec u{0, 0, -1, 0};
    wts_vec_modk(&u, 4);
    EXPECT_EQ(u.a, 3);

    // (7, 1), (10, 0), (0, 10) reduce to short vectors spanning the same
    // lattice (the cross product keeps its magnitude).
    wts_vec a{7, 1, 1, 0}, b{10, 0, 0, 0}, c{0, 10, 0, 0};
    wts_vec_gcd3(&a, &b, &c);
    EXPECT_LE(wts_vec_smag(&a), 10);
    EXPECT_LE(wts_vec_smag(&b), 10);
    EXPECT_EQ(std::abs(wts_vec_cross(&a, &b)), 10);

    // A cell of 10 pixels: every size from 80 to 140 fits whole cells; the
    // score favours the smallest.
    int c1, c2;
    double share;
    wts_cell_calc_h(0.1, &c1, &c2, &share);
    EXPECT_EQ(c1, 80);
    EXPECT_EQ(c2, 80);
    EXPECT_EQ(share, 1.0);

    // Tiles of 3 and 4 alternate for share 0.5: [0,3) first, [3,7) second...
    // and the sequence continues to the left of 0.
    const struct {
        int p, want;
    } offs[] = {{0, 0}, {2, 2}, {3, 3}, {6, 6}, {7, 0}, {10, 3}, {-1, 6}, {-4, 3}, {-5, 2}, {-7, 0}};
    for (const auto& o : offs) EXPECT_EQ(wts_screen_h_offset(o.p, 3, 4, 0.5), o.want) << o.p;
}

TEST(WtsHelpers, SizesAndSortedCell) {
    wts_screen s{};
    const struct {
        int type;
        std::size_t size;
    } sizes[] = {{0, 24}, {1, 16456}, {2, 48}, {3, 0}, {-1, 0}};
    for (const auto& c : sizes) {
        s.type = c.type;
        EXPECT_EQ(wts_size(&s), c.size) << c.type;
    }
    std::uint16_t cell[4] = {40, 10, 30, 20};
    s = wts_screen{wts_screen_h, 4, 1, 0, cell};
    ASSERT_EQ(wts_sort_cell(&s), 0);
    // Rank i gets floor((i + 0.5) * 16773119 / 4) >> 9.
    EXPECT_EQ(cell[1], 4094);    // 2096639 >> 9
    EXPECT_EQ(cell[3], 12284);   // 6289919 >> 9
    EXPECT_EQ(cell[2], 20474);   // 10483199 >> 9
    EXPECT_EQ(cell[0], 28664);   // 14676479 >> 9
}

TEST(WtsEnum, SpotValuesAndTheTwoCellThresholds) {
    auto* p = static_cast<wts_screen_params_h*>(std::calloc(1, sizeof(wts_screen_params_h)));
    p->base = wts_screen_params{wts_screen_h, 2, 1, 0.5, 0, 0, 0.5};
    p->x1 = 2;
    p->y1 = 1;
    p->px = p->py = 1;
    wts_screen_enum* e = kq_wts_screen_enum_new(&p->base);
    ASSERT_NE(e, nullptr);
    kq_point pt;
    ASSERT_EQ(kq_wts_screen_enum_currentpoint(e, &pt), 0);
    EXPECT_DOUBLE_EQ(pt.x, -1);   // position 0
    EXPECT_EQ(kq_wts_screen_enum_next(e, 1.5), kq_error_rangecheck);
    EXPECT_EQ(kq_wts_screen_enum_next(e, 1), 0);
    ASSERT_EQ(kq_wts_screen_enum_currentpoint(e, &pt), 0);
    EXPECT_DOUBLE_EQ(pt.x, 2 * 0.5 - 1);   // x = 1 moves half a cell
    EXPECT_EQ(kq_wts_screen_enum_next(e, -1), 0);
    EXPECT_EQ(kq_wts_screen_enum_currentpoint(e, &pt), 1);
    EXPECT_EQ(e->samples[0], 4294967294u);
    EXPECT_EQ(e->samples[1], 0u);
    EXPECT_EQ(kq_wts_screen_enum_next(e, 0), kq_error_rangecheck);   // all given
    // The lower spot value takes the first threshold: floor(0.5 * 16773119 / 2) >> 9.
    wts_screen* s = wts_screen_from_enum(e);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->samples[1], 8189);
    EXPECT_EQ(s->samples[0], 24569);
    kq_wts_free_screen(s);
    kq_wts_free_enum(e);
}

// A spot-screen enumeration whose order carries a well-tempered enumerator
// hands its points and values to it.
TEST(WtsEnum, SpotScreenEnumeratorHandsOver) {
    auto* p = static_cast<wts_screen_params_h*>(std::calloc(1, sizeof(wts_screen_params_h)));
    p->base = wts_screen_params{wts_screen_h, 2, 1, 0.5, 0, 0, 0.5};
    p->x1 = 2;
    p->y1 = 1;
    p->px = p->py = 1;
    wts_screen_enum* e = kq_wts_screen_enum_new(&p->base);
    ASSERT_NE(e, nullptr);
    kq_screen_enum se;
    std::memset(static_cast<void*>(&se), 0, sizeof se);
    se.order.wts_enum = e;
    kq_point pt;
    ASSERT_EQ(kq_screen_currentpoint(&se, &pt), 0);
    EXPECT_DOUBLE_EQ(pt.x, -1);
    EXPECT_EQ(kq_screen_next(&se, 2), kq_error_rangecheck);
    EXPECT_EQ(kq_screen_next(&se, 0.5), 0);
    EXPECT_EQ(kq_screen_next(&se, 0), 0);
    EXPECT_EQ(kq_screen_currentpoint(&se, &pt), 1);
    EXPECT_EQ(e->samples[0], static_cast<std::uint32_t>(1.5 * 2147483647.0));
    kq_wts_free_enum(e);
}

class WtsCell : public WtsCacheDir {};

TEST_F(WtsCell, KindsKeysAndTheCache) {
    const struct {
        float angle;
        int type;
    } kinds[] = {{0, wts_screen_h}, {45, wts_screen_h}, {90, wts_screen_h}, {15, wts_screen_j}, {30, wts_screen_j}};
    for (const auto& k : kinds) {
        kq_screen_params ph{60, k.angle, nullptr, 0, 0};
        wts_screen_params* p = wts_pick_cell_size(&ph, &wts_dev600);
        ASSERT_NE(p, nullptr) << k.angle;
        EXPECT_EQ(p->type, k.type) << k.angle;
        EXPECT_GT(p->width, 0);
        EXPECT_GT(p->height, 0);
        EXPECT_EQ(ph.actual_frequency, 60);
        EXPECT_EQ(ph.actual_angle, k.angle);
        // The second request comes from the cache with the same parameters.
        const std::size_t before = items();
        kq_screen_params ph2{60, k.angle, nullptr, 0, 0};
        wts_screen_params* q = wts_pick_cell_size(&ph2, &wts_dev600);
        ASSERT_NE(q, nullptr);
        const std::size_t len = p->type == wts_screen_j ? sizeof(wts_screen_params_j) : sizeof(wts_screen_params_h);
        EXPECT_EQ(std::memcmp(p, q, len), 0) << k.angle;
        EXPECT_EQ(items(), before);
        std::free(p);
        std::free(q);
    }

    // 45 degrees with sx = sy = 10 sqrt 2 goes under the 12-byte key.
    const kq_matrix unit{1, 0, 0, 1, 0, 0};
    kq_screen_params ph{static_cast<float>(72 / (10 * std::sqrt(2.0))), 45, nullptr, 0, 0};
    std::free(wts_pick_cell_size(&ph, &unit));
    const std::uint8_t key12[12] = {0, 0, 0, 45, 0, 0, 0, 10, 0, 0, 0, 10};
    void* data = nullptr;
    EXPECT_EQ(kp_cache_query(2, key12, 12, &data, [](void*, int n) { return std::malloc(static_cast<std::size_t>(n)); }, nullptr),
              static_cast<int>(sizeof(wts_screen_params_h)));
    std::free(data);
    // 44.99 degrees: the 32-byte key (sx, sy, angle, 8).
    kq_screen_params ph2{ph.frequency, 44.99f, nullptr, 0, 0};
    wts_screen_params* p = wts_pick_cell_size(&ph2, &unit);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->type, wts_screen_j);
    const double sx = 72 / static_cast<double>(ph2.frequency);
    const double k32[4] = {sx, sx, static_cast<double>(44.99f), 8.0};
    data = nullptr;
    EXPECT_EQ(kp_cache_query(2, reinterpret_cast<const std::uint8_t*>(k32), 32, &data,
                             [](void*, int n) { return std::malloc(static_cast<std::size_t>(n)); }, nullptr),
              static_cast<int>(sizeof(wts_screen_params_j)));
    std::free(data);
    std::free(p);
}

TEST_F(WtsCell, CachedRecordsAreUsedOnlyWhenSound) {
    const kq_matrix unit{1, 0, 0, 1, 0, 0};
    const double k32[4] = {12.0, 12.0, 0.0, 8.0};
    const auto* key = reinterpret_cast<const std::uint8_t*>(k32);
    // A planted sound record is what the request returns.
    wts_screen_params_h planted{};
    planted.base = wts_screen_params{wts_screen_h, 7, 5, 0.1, 0, 0, 0.1};
    planted.x1 = 3;
    planted.y1 = 2;
    planted.px = planted.py = 0.25;
    ASSERT_EQ(kp_cache_insert(2, key, 32, reinterpret_cast<const std::uint8_t*>(&planted), sizeof planted), 0);
    kq_screen_params ph{6, 0, nullptr, 0, 0};
    wts_screen_params* p = wts_pick_cell_size(&ph, &unit);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::memcmp(p, &planted, sizeof planted), 0);
    std::free(p);
    // Damaged records are recomputed: wrong length, a type of the other
    // length, zero width, a first size beyond the cell.
    std::vector<std::vector<std::uint8_t>> bad;
    auto as_bytes = [](const wts_screen_params_h& h) {
        std::vector<std::uint8_t> v(sizeof h);
        std::memcpy(v.data(), &h, sizeof h);
        return v;
    };
    auto b = as_bytes(planted);
    b.pop_back();
    bad.push_back(b);
    wts_screen_params_h t = planted;
    t.base.type = wts_screen_j;
    bad.push_back(as_bytes(t));
    t = planted;
    t.base.width = 0;
    bad.push_back(as_bytes(t));
    t = planted;
    t.x1 = 99;
    bad.push_back(as_bytes(t));
    t = planted;
    t.base.width = 1 << 20;
    t.base.height = 1 << 20;
    bad.push_back(as_bytes(t));
    for (const auto& rec : bad) {
        ASSERT_EQ(kp_cache_insert(2, key, 32, rec.data(), static_cast<int>(rec.size())), 0);
        kq_screen_params q{6, 0, nullptr, 0, 0};
        wts_screen_params* r = wts_pick_cell_size(&q, &unit);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->type, wts_screen_h);
        EXPECT_EQ(r->width, 72);   // 12-pixel cells: 6 whole cells, the smallest size from 70.7 up
        std::free(r);
    }
}

// A J record is used only when its corrections undo its cell's drift: a
// sound record (of another angle, planted) is returned as it is; the same
// record with a displacement off by the row wrap, or with a correction rate
// changed, is recomputed.
TEST_F(WtsCell, JRecordsWhoseCorrectionsMissTheirCellAreRecomputed) {
    const kq_matrix unit{1, 0, 0, 1, 0, 0};
    auto pick = [&](float angle) {
        kq_screen_params ph{6, angle, nullptr, 0, 0};
        wts_screen_params* p = wts_pick_cell_size(&ph, &unit);
        wts_screen_params_j j{};
        EXPECT_NE(p, nullptr);
        if (p) {
            EXPECT_EQ(p->type, wts_screen_j);
            std::memcpy(&j, p, sizeof j);
        }
        std::free(p);
        return j;
    };
    const wts_screen_params_j at75 = pick(75), at30 = pick(30);
    ASSERT_NE(at75.base.xb, at30.base.xb);
    ASSERT_GT(at30.pc, 0);
    // The key of 6 lpi at 75 degrees on the unit matrix: 12-pixel cells.
    const double k32[4] = {12.0, 12.0, 75.0, 8.0};
    const auto* key = reinterpret_cast<const std::uint8_t*>(k32);
    wts_screen_params_j shifted = at30;
    shifted.XC = (at30.XC + 2 * at30.shift) % at30.base.width;
    wts_screen_params_j rate = at30;
    rate.pc *= 1.01;
    const struct {
        const char* what;
        wts_screen_params_j rec;
        const wts_screen_params_j* want;
    } cases[] = {{"sound", at30, &at30}, {"displacement", shifted, &at75}, {"rate", rate, &at75}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(kp_cache_insert(2, key, 32, reinterpret_cast<const std::uint8_t*>(&c.rec), sizeof c.rec), 0);
        const wts_screen_params_j got = pick(75), &w = *c.want;
        EXPECT_EQ(got.base.width, w.base.width);
        EXPECT_EQ(got.base.height, w.base.height);
        EXPECT_EQ(got.shift, w.shift);
        EXPECT_EQ(got.base.xb, w.base.xb);
        EXPECT_EQ(got.pc, w.pc);
        EXPECT_EQ(got.XC, w.XC);
    }
}

TEST_F(WtsCell, ThresholdsComeFromTheCacheOnTheSecondBuild) {
    kq_screen_params ph{60, 0, nullptr, 0, 0};
    wts_screen_ptr a = wts_build(wts_pick_cell_size(&ph, &wts_dev600));
    ASSERT_TRUE(a);
    const std::size_t n = static_cast<std::size_t>(a->cell_width) * a->cell_height;
    const std::size_t after_first = items();
    EXPECT_EQ(after_first, 2u);   // the cell and the thresholds
    wts_screen_ptr b = wts_build(wts_pick_cell_size(&ph, &wts_dev600));
    ASSERT_TRUE(b);
    EXPECT_EQ(items(), after_first);
    EXPECT_EQ(std::memcmp(a->samples, b->samples, 2 * n), 0);
    // A threshold file of the wrong length is not used: the thresholds are
    // recomputed (and equal).
    for (const auto& e : fs::directory_iterator(root)) {
        const std::string name = e.path().filename().string();
        if (name.rfind("03.", 0) == 0) fs::resize_file(e.path(), fs::file_size(e.path()) - 4);
    }
    wts_screen_ptr c = wts_build(wts_pick_cell_size(&ph, &wts_dev600));
    ASSERT_TRUE(c);
    EXPECT_EQ(std::memcmp(a->samples, c->samples, 2 * n), 0);
}

TEST(WtsBuffer, RoundTripAndRefusals) {
    // A J screen and an H screen, made by hand.
    std::vector<std::uint16_t> js(6 * 4), hs(5 * 3);
    for (std::size_t i = 0; i < js.size(); ++i) js[i] = static_cast<std::uint16_t>(i * 1000);
    for (std::size_t i = 0; i < hs.size(); ++i) hs[i] = static_cast<std::uint16_t>(32759 - i * 7);
    wts_screen_j_rec j{};
    j.base = wts_screen{wts_screen_j, 6, 4, 2, js.data()};
    j.pa = 9000;
    j.pb = 100;
    j.pc = 30000;
    j.pd = 5;
    j.XA = 1, j.YA = 2, j.XB = 3, j.YB = 0, j.XC = 4, j.YC = 1, j.XD = 5, j.YD = 3;
    for (auto& c : j.xcache) c.tag = -1;
    for (auto& c : j.ycache) c.tag = -1;
    wts_screen_h_rec h{};
    h.base = wts_screen{wts_screen_h, 5, 3, 0, hs.data()};
    h.px = 0.4;
    h.py = 1;
    h.x1 = 2;
    h.y1 = 3;
    for (wts_screen* s : {&j.base, &h.base}) {
        std::vector<std::uint8_t> buf(kq_wts_buf_size(s));
        EXPECT_EQ(buf.size(), (s->type == 1 ? 68u : 44u) + 2u * s->cell_width * s->cell_height);
        ASSERT_EQ(kq_wts_to_buf(s, buf.data(), buf.size() - 1), 0u);
        ASSERT_EQ(kq_wts_to_buf(s, buf.data(), buf.size()), buf.size());
        wts_screen_ptr r(kq_wts_from_buf(buf.data(), buf.size()));
        ASSERT_TRUE(r);
        EXPECT_EQ(std::memcmp(r->samples, s->samples, buf.size() - (s->type == 1 ? 68 : 44)), 0);
        EXPECT_EQ(r->cell_shift, s->cell_shift);
        // Same thresholds at every pixel of a region spanning both signs.
        EXPECT_EQ(wts_render(r.get(), 16000, -13, -9, 40, 20), wts_render(s, 16000, -13, -9, 40, 20));
        // Truncated or oversized buffers, and every header cut, are refused.
        for (std::size_t cut : {std::size_t{0}, std::size_t{19}, std::size_t{20}, std::size_t{67}, buf.size() - 1})
            EXPECT_EQ(kq_wts_from_buf(buf.data(), cut), nullptr) << cut;
        std::vector<std::uint8_t> big = buf;
        big.push_back(0);
        EXPECT_EQ(kq_wts_from_buf(big.data(), big.size()), nullptr);
        // Header fields that would drive copies or address arithmetic.
        const struct {
            std::size_t off;
            std::int32_t v;
        } fields[] = {{0, 3}, {4, 0}, {4, -5}, {8, 0x40000000}, {12, -1}, {12, 99}};
        for (const auto& f : fields) {
            std::vector<std::uint8_t> bad = buf;
            std::memcpy(bad.data() + f.off, &f.v, 4);
            EXPECT_EQ(kq_wts_from_buf(bad.data(), bad.size()), nullptr) << f.off << " " << f.v;
        }
    }
    // The H fields: a first size past the cell, a share beyond 1.
    std::vector<std::uint8_t> buf(kq_wts_buf_size(&h.base));
    kq_wts_to_buf(&h.base, buf.data(), buf.size());
    const std::int32_t x1 = 6;
    std::memcpy(buf.data() + 36, &x1, 4);
    EXPECT_EQ(kq_wts_from_buf(buf.data(), buf.size()), nullptr);
    kq_wts_to_buf(&h.base, buf.data(), buf.size());
    const double px = 1.5;
    std::memcpy(buf.data() + 20, &px, 8);
    EXPECT_EQ(kq_wts_from_buf(buf.data(), buf.size()), nullptr);
    // A 19-byte J header.
    std::vector<std::uint8_t> tiny(19, 0);
    tiny[0] = 1;
    EXPECT_EQ(kq_wts_from_buf(tiny.data(), tiny.size()), nullptr);
}

class WtsPage : public WtsCacheDir {};

// 60 lpi on a 600-dpi 1-bit page at several angles: level nesting, the share
// of set samples, a gray ramp's mean, and the quality of the realised screen.
TEST_F(WtsPage, ScreenPropertiesAtSeveralAngles) {
    for (float angle : {0.0f, 15.0f, 45.0f, 75.0f}) {
        SCOPED_TRACE(angle);
        kq_screen_params ph{60, angle, nullptr, 0, 0};
        wts_screen_ptr s = wts_build(wts_pick_cell_size(&ph, &wts_dev600));
        ASSERT_TRUE(s);
        const std::size_t n = static_cast<std::size_t>(s->cell_width) * s->cell_height;
        // Share of cell samples below a level: the level within one sample.
        for (int level : {0, 1, 4096, 16380, 30000, 32759, 32760}) {
            std::size_t below = 0;
            for (std::size_t i = 0; i < n; ++i) below += s->samples[i] < level;
            EXPECT_NEAR(static_cast<double>(below), n * level / 32760.0, 1.0 + n / 32760.0) << level;
        }
        // A ramp of levels over a 256 x 256 area: each level's set pixels
        // contain the previous level's; the mean matches the level (1 %).
        constexpr int W = 256, H = 256, raster = W / 8;
        std::vector<std::uint8_t> prev = wts_render(s.get(), 0, -37, 11, W, H);
        for (std::uint8_t b : prev) EXPECT_EQ(b, 0);
        for (int level = 2048; level <= 32760; level += 2048) {
            std::vector<std::uint8_t> cur = wts_render(s.get(), level, -37, 11, W, H);
            long set = 0;
            bool nested = true;
            for (std::size_t i = 0; i < cur.size(); ++i) {
                nested = nested && (prev[i] & ~cur[i]) == 0;
                set += __builtin_popcount(cur[i]);
            }
            EXPECT_TRUE(nested) << level;
            EXPECT_NEAR(static_cast<double>(set) / (W * H), level / 32760.0, 0.01) << level;
            prev = std::move(cur);
        }
        for (std::uint8_t b : wts_render(s.get(), 32760, -37, 11, W, H)) EXPECT_EQ(b, 0xFF);
        // The mid-gray fill repeats with the screen's period: the fill
        // compared with itself shifted by one screen cell along the screen's
        // axis (10 pixels at 60 lpi, rotated) differs in few pixels; shifted
        // by half a cell it differs in most.
        const double t = angle * 3.14159265358979 / 180;
        auto mismatch = [&](double dx, double dy) {
            const std::vector<std::uint8_t> f = wts_render(s.get(), 16380, 0, 0, W, H);
            const int sx = static_cast<int>(std::lround(dx)), sy = static_cast<int>(std::lround(dy));
            long diff = 0, total = 0;
            for (int y = 20; y < H - 20; ++y) {
                for (int x = 20; x < W - 20; ++x) {
                    diff += wts_bit(f, raster, x, y) != wts_bit(f, raster, x + sx, y + sy);
                    ++total;
                }
            }
            return static_cast<double>(diff) / total;
        };
        const double one = std::min(mismatch(10 * std::cos(t), -10 * std::sin(t)),
                                    mismatch(10 * std::cos(t), 10 * std::sin(t)));
        const double half = std::min(mismatch(5 * std::cos(t), -5 * std::sin(t)),
                                     mismatch(5 * std::cos(t), 5 * std::sin(t)));
        EXPECT_LT(one, 0.2);
        EXPECT_GT(half, 0.3);
    }
}

// The strongest spatial frequency (cycles per pixel along x and down y) of
// a 1-bit fill on a grid of steps `step` within `half` of (cfx, cfy): the
// fill's Fourier transform at each grid point, row sums first.
struct wts_peak {
    double fx, fy, power;
};
wts_peak wts_spectral_peak(const std::vector<std::uint8_t>& bits, int w, int h, double cfx, double cfy,
                           double half, double step) {
    const int raster = (w + 7) / 8;
    const int n = static_cast<int>(std::lround(half / step));
    const double two_pi = 2 * 3.14159265358979323846;
    std::vector<std::vector<std::complex<double>>> rows(static_cast<std::size_t>(2 * n + 1));
    for (int i = -n; i <= n; ++i) {
        const double fx = cfx + i * step;
        std::vector<std::complex<double>>& r = rows[static_cast<std::size_t>(i + n)];
        r.assign(static_cast<std::size_t>(h), 0);
        std::vector<std::complex<double>> e(static_cast<std::size_t>(w));
        for (int x = 0; x < w; ++x) e[static_cast<std::size_t>(x)] = std::polar(1.0, -two_pi * fx * x);
        for (int y = 0; y < h; ++y) {
            std::complex<double> sum = 0;
            for (int x = 0; x < w; ++x) {
                if (wts_bit(bits, raster, x, y)) sum += e[static_cast<std::size_t>(x)];
            }
            r[static_cast<std::size_t>(y)] = sum;
        }
    }
    wts_peak best{cfx, cfy, -1};
    for (int j = -n; j <= n; ++j) {
        const double fy = cfy + j * step;
        std::vector<std::complex<double>> e(static_cast<std::size_t>(h));
        for (int y = 0; y < h; ++y) e[static_cast<std::size_t>(y)] = std::polar(1.0, -two_pi * fy * y);
        for (int i = -n; i <= n; ++i) {
            const std::vector<std::complex<double>>& r = rows[static_cast<std::size_t>(i + n)];
            std::complex<double> sum = 0;
            for (int y = 0; y < h; ++y) sum += r[static_cast<std::size_t>(y)] * e[static_cast<std::size_t>(y)];
            if (std::norm(sum) > best.power) best = {cfx + i * step, fy, std::norm(sum)};
        }
    }
    return best;
}

// The screen actually drawn: the fundamental of a quarter-gray fill of the
// 600-dpi page lies at the reported frequency (1 %) and angle (0.5 degree).
// The search window reaches 6 % and 3.4 degrees beyond the request, so a
// cell that realised another screen shows as a miss.
void wts_expect_realised_screen(float angle) {
    const double pi = 3.14159265358979323846;
    {
        SCOPED_TRACE(angle);
        kq_screen_params ph{60, angle, nullptr, 0, 0};
        wts_screen_ptr s = wts_build(wts_pick_cell_size(&ph, &wts_dev600));
        ASSERT_TRUE(s);
        constexpr int W = 512, H = 512;
        const std::vector<std::uint8_t> fill = wts_render(s.get(), 8190, 0, 0, W, H);
        const double t = angle * pi / 180, f0 = 60.0 / 600;
        wts_peak p = wts_spectral_peak(fill, W, H, f0 * std::cos(t), f0 * std::sin(t), 0.006, 0.0003);
        p = wts_spectral_peak(fill, W, H, p.fx, p.fy, 0.0003, 0.00002);
        const double lpi = 600 * std::hypot(p.fx, p.fy);
        const double deg = std::atan2(p.fy, p.fx) * 180 / pi;
        EXPECT_NEAR(lpi, ph.actual_frequency, 0.01 * ph.actual_frequency);
        EXPECT_NEAR(deg, ph.actual_angle, 0.5);
        // Only a true peak: far above the spectrum's level near it.
        const wts_peak off = wts_spectral_peak(fill, W, H, p.fx + 0.02, p.fy + 0.02, 0, 1);
        EXPECT_GT(p.power, 100 * off.power);
    }
}

TEST_F(WtsPage, RealisedFrequencyAndAngleMatchTheReport) {
    for (float angle : {0.0f, 15.0f, 30.0f, 45.0f, 60.0f, 75.0f}) wts_expect_realised_screen(angle);
}

// Where a device pixel lands in a J cell: the screen position of the cell
// sample (the cell's own steps, as the spot function was sampled) is the
// pixel's screen position, up to the part of one correction step not yet
// taken.  Cells of several rows are the hard case: their per-row drift is
// undone by displacements that cross rows, so a displacement reduced with
// the row wrap the wrong way round sends whole bands of rows to the wrong
// part of the screen (0.4 of a screen cell within 100 rows at 75 degrees).
TEST_F(WtsPage, DevicePixelsLandWhereTheScreenPutsThem) {
    bool x_steps_cross_rows = false;
    for (float angle : {15.0f, 30.0f, 60.0f, 75.0f, 14.0f}) {
        SCOPED_TRACE(angle);
        kq_screen_params ph{60, angle, nullptr, 0, 0};
        wts_screen_params* p = wts_pick_cell_size(&ph, &wts_dev600);
        ASSERT_NE(p, nullptr);
        ASSERT_EQ(p->type, wts_screen_j);
        const wts_screen_params_j cell = *reinterpret_cast<const wts_screen_params_j*>(p);
        x_steps_cross_rows = x_steps_cross_rows || cell.YA != 0 || cell.YB != 0;
        wts_screen_ptr s = wts_build(p);
        ASSERT_TRUE(s);
        auto off = [](double t) { return std::fabs(t - std::floor(t + 0.5)); };
        double worst = 0;
        int worst_x = 0, worst_y = 0;
        for (int y = -600; y < 3000; y += 11) {
            for (int x = -600; x < 3000; x += 7) {
                int cx, cy, ns;
                ASSERT_EQ(wts_get_samples(s.get(), x, y, &cx, &cy, &ns), 0);
                const double du = cx * cell.ufast + cy * cell.uslow - (x * cell.base.xa + y * cell.base.xb);
                const double dv = cx * cell.vfast + cy * cell.vslow - (x * cell.base.ya + y * cell.base.yb);
                const double e = std::max(off(du), off(dv));
                if (e > worst) {
                    worst = e;
                    worst_x = x;
                    worst_y = y;
                }
            }
        }
        EXPECT_LT(worst, 0.06) << "at (" << worst_x << ", " << worst_y << "), cell " << s->cell_width << " x "
                               << s->cell_height;
    }
    // One of the cells corrects its rows' drift with displacements that
    // also change row (the reduced basis of the whole cell).
    EXPECT_TRUE(x_steps_cross_rows);
}

TEST_F(WtsPage, NegativePositionsContinueThePattern) {
    // 0 degrees at 60 lpi: an 80 x 80 cell of whole 10-pixel screen cells,
    // so the fill has period 80 in both directions.
    kq_screen_params ph{60, 0, nullptr, 0, 0};
    wts_screen_ptr s = wts_build(wts_pick_cell_size(&ph, &wts_dev600));
    ASSERT_TRUE(s);
    ASSERT_EQ(s->cell_width, 80);
    ASSERT_EQ(s->cell_height, 80);
    EXPECT_EQ(wts_render(s.get(), 12000, -160 + 3, -80 + 5, 77, 90), wts_render(s.get(), 12000, 3, 5, 77, 90));
    // A J screen: the area left of and above the origin is drawn from the
    // same map as the rest (one call across 0 equals the two halves).
    kq_screen_params pj{60, 15, nullptr, 0, 0};
    wts_screen_ptr j = wts_build(wts_pick_cell_size(&pj, &wts_dev600));
    ASSERT_TRUE(j);
    for (int y = -40; y < 40; ++y) {
        int cx, cy, ns;
        for (int x = -40; x < 40; x += ns) {
            ASSERT_EQ(wts_get_samples(j.get(), x, y, &cx, &cy, &ns), 0);
            ASSERT_GE(cx, 0);
            ASSERT_LT(cx, j->cell_width);
            ASSERT_GE(cy, 0);
            ASSERT_LT(cy, j->cell_height);
            ASSERT_GE(ns, 1);
            ASSERT_LE(cx + ns, j->cell_width);
        }
    }
}

// The device colour paints a 1-bit page through the screen, at the colour's
// phase, and compares, saves and refuses the band list as it should.
class WtsDeviceColor : public corvane::testing::env_fixture {};

TEST_F(WtsDeviceColor, PaintsThroughTheScreen) {
    kx_device_memory m;
    kq_make_mem_mono_device(&m, env.mem(), nullptr);
    m.width = 96;
    m.height = 40;
    m.bitmap_allocator = env.mem();
    ASSERT_EQ(mem_open(&m), 0);
    ASSERT_EQ(m.procs.fill_rectangle(&m, 0, 0, 96, 40, 0), 0);
    // A small H screen made by hand: 5 x 3 with every threshold distinct.
    std::vector<std::uint16_t> hs(15);
    for (std::size_t i = 0; i < hs.size(); ++i) hs[i] = static_cast<std::uint16_t>((i * 7 % 15) * 2000);
    wts_screen_h_rec h{};
    h.base = wts_screen{wts_screen_h, 5, 3, 0, hs.data()};
    h.px = 0.5;
    h.py = 1;
    h.x1 = 2;
    h.y1 = 3;
    kx_device_halftone ht{};
    ht.order.wts_screen = &h.base;
    kx_dc_wts data{};
    data.w_ht = &ht;
    data.num_components = 1;
    data.levels[0] = 15000;
    data.plane_vector[0] = 1;
    data.plane_vector[1] = 0;
    kx_device_color dc{};
    kx_dc_wts_set(&dc, data);
    dc.phase = {-3, 2};
    EXPECT_EQ(kx_get_dc_type_index(&dc), 6);
    ASSERT_EQ(dc.type->fill_rectangle(&dc, 7, 4, 70, 30, &m, 0xf0, nullptr), 0);
    const std::vector<std::uint8_t> want = wts_render(&h.base, 15000, 7 + 3, 4 - 2, 70, 30);
    const int wr = (70 + 7) / 8;
    for (int y = 0; y < 40; ++y) {
        for (int x = 0; x < 96; ++x) {
            const bool inside = x >= 7 && x < 77 && y >= 4 && y < 34;
            const int got = (m.line_ptrs[y][x / 8] >> (7 - x % 8)) & 1;
            const int exp = inside ? wts_bit(want, wr, x - 7, y - 4) : 0;
            ASSERT_EQ(got, exp) << x << "," << y;
        }
    }
    // A fill with a source, or another operation, draws nothing.
    ASSERT_EQ(m.procs.fill_rectangle(&m, 0, 0, 96, 40, 0), 0);
    kx_rop_source src{};
    EXPECT_EQ(dc.type->fill_rectangle(&dc, 0, 0, 96, 40, &m, 0xf0, &src), 0);
    EXPECT_EQ(dc.type->fill_rectangle(&dc, 0, 0, 96, 40, &m, 0x66, nullptr), 0);
    for (int y = 0; y < 40; ++y) {
        for (int b = 0; b < 12; ++b) ASSERT_EQ(m.line_ptrs[y][b], 0);
    }
    // Five components are refused.
    kx_dc_wts five = data;
    five.num_components = 5;
    kx_device_color dc5{};
    kx_dc_wts_set(&dc5, five);
    EXPECT_EQ(dc5.type->fill_rectangle(&dc5, 0, 0, 8, 8, &m, 0xf0, nullptr), -1);
    EXPECT_EQ(mem_close(&m), 0);

    // Equality: levels, component count and phase.
    kx_device_color other = dc;
    EXPECT_TRUE(dc.type->equal(&dc, &other));
    other.phase.x = 0;
    EXPECT_FALSE(dc.type->equal(&dc, &other));
    kx_dc_wts d2 = data;
    d2.levels[0] = 15001;
    kx_dc_wts_set(&other, d2);
    other.phase = dc.phase;
    EXPECT_FALSE(dc.type->equal(&dc, &other));
    kx_device_color_saved saved{};
    dc.type->save_dc(&dc, &saved);
    EXPECT_EQ(saved.type, dc.type);
    EXPECT_EQ(saved.phase.x, -3);
    std::uint32_t size = 64;
    std::uint8_t buf[64];
    EXPECT_EQ(dc.type->write(&dc, &saved, &m, 0, buf, &size), -1);
    EXPECT_EQ(dc.type->read(&other, nullptr, &dc, &m, 0, buf, 64, env.mem()), -1);
    // Non-zero components: four at zero report none; a level marks its bit.
    kx_dc_wts four{};
    four.num_components = 4;
    kx_device_color c4{};
    kx_dc_wts_set(&c4, four);
    kx_color_index bits = 99;
    ASSERT_EQ(c4.type->get_nonzero_comps(&c4, &m, &bits), 0);
    EXPECT_EQ(bits, 0u);
    four.levels[2] = 1;
    kx_dc_wts_set(&c4, four);
    ASSERT_EQ(c4.type->get_nonzero_comps(&c4, &m, &bits), 0);
    EXPECT_EQ(bits, 4u);
}

}  // namespace
}  // namespace corvane
