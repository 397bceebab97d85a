// Well-tempered halftones set through a graphics state: the preparation
// hands spot components to well-tempered enumerators, the installation turns
// them into screens (one per enumerator, the default's shared), orders own
// or borrow their screens soundly, and colours rendered against the
// installed halftone are well-tempered colours.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/color/cmap_procs.h"
#include "base/color/dc_pure.h"
#include "base/color/ht_install.h"
#include "base/color/ht_render.h"
#include "base/color/ht_screen.h"
#include "base/color/ht_set.h"
#include "base/color/wts.h"
#include "base/core/errors.h"
#include "base/device/device.h"
#include "base/state/gstate.h"
#include "base/testing/test_env.h"

namespace corvane {
namespace {

namespace wtsi_fs = std::filesystem;

// Bi-level devices at 72 dpi: 1-bit gray, 4-bit CMYK; and an 8-bit gray one.
kx_device wtsi_device(int comps, int depth = 0) {
    if (depth == 0) depth = comps;
    const std::uint32_t maxv = depth == comps ? 1 : 255;
    kx_device d = kx_make_prototype(
        sizeof(kx_device), "wtsi", 64, 64, 72, 72,
        kx_make_color_info(comps, comps, comps == 4 ? kx_cinfo_polarity_subtractive : kx_cinfo_polarity_additive,
                           depth, comps == 4 ? 3 : 0, maxv, maxv, maxv + 1, maxv + 1, "t"),
        {.get_color_mapping_procs = comps == 4 ? kx_default_DevCMYK_get_color_mapping_procs
                                               : kx_default_DevGray_get_color_mapping_procs,
         .get_color_comp_index = comps == 4 ? kx_default_DevCMYK_get_color_comp_index
                                            : kx_default_DevGray_get_color_comp_index});
    kx_device_fill_in_procs(&d);
    d.color_info.separable_and_linear = kx_cinfo_sep_lin;
    return d;
}

float wtsi_round(double x, double y) { return static_cast<float>(1 - (x * x + y * y) / 2); }
float wtsi_line(double x, double) { return static_cast<float>(x); }

struct wtsi_screen_free {
    void operator()(wts_screen* s) const { kq_wts_free_screen(s); }
};

// The screen the well-tempered code makes for a spot on a 72-dpi device.
std::unique_ptr<wts_screen, wtsi_screen_free> wtsi_direct(float freq, float angle, kq_spot_proc spot) {
    kq_screen_params ph{freq, angle, spot, 0, 0};
    const kq_matrix m{1, 0, 0, -1, 0, 64};
    wts_screen_enum* e = kq_wts_screen_enum_new(wts_pick_cell_size(&ph, &m));
    if (!e) return nullptr;
    kq_point pt;
    while (kq_wts_screen_enum_currentpoint(e, &pt) == 0) kq_wts_screen_enum_next(e, spot(pt.x, pt.y));
    std::unique_ptr<wts_screen, wtsi_screen_free> s(wts_screen_from_enum(e));
    kq_wts_free_enum(e);
    return s;
}

bool wtsi_same_screen(const wts_screen* a, const wts_screen* b) {
    if (!a || !b || a->type != b->type || a->cell_width != b->cell_width || a->cell_height != b->cell_height)
        return false;
    const std::size_t n = std::size_t(a->cell_width) * std::size_t(a->cell_height);
    return std::memcmp(a->samples, b->samples, 2 * n) == 0;
}

class WtsInstall : public testing::env_fixture {
protected:
    void SetUp() override {
        if (const char* old = std::getenv("KQ_CACHE_DIR")) saved_dir = old, had_dir = true;
        char tmpl[] = "/tmp/kq_wtsi_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
        setenv("KQ_CACHE_DIR", root.c_str(), 1);
        std::ofstream(root / "kq_cache", std::ios::binary) << "# index\n";
        pgs = kq_state_alloc(env.mem());
        ASSERT_NE(pgs, nullptr);
        kq_setusewts(env.mem(), true);
    }
    void TearDown() override {
        if (pgs) {
            if (saved) pgs->device = saved;
            kq_state_free_chain(pgs);
        }
        kq_setusewts(env.mem(), false);
        std::error_code ec;
        wtsi_fs::remove_all(root, ec);
        if (had_dir)
            setenv("KQ_CACHE_DIR", saved_dir.c_str(), 1);
        else
            unsetenv("KQ_CACHE_DIR");
        env_fixture::TearDown();
    }
    void use(kx_device* d) {
        rc_init(d, nullptr, 2);
        saved = pgs->device;
        pgs->device = d;
    }
    // A multiple halftone of spot components (number, frequency, angle,
    // spot, accurate).
    struct spot {
        int comp;
        float freq, angle;
        kq_spot_proc fn;
        int accurate;
    };
    int set(std::vector<spot> spots) {
        // The installed client record points at its components: they live
        // as long as the test.
        kept.emplace_back(spots.size());
        std::vector<kq_halftone_component>& comps = kept.back();
        for (std::size_t i = 0; i < spots.size(); ++i) {
            comps[i].comp_number = spots[i].comp;
            comps[i].type = kq_ht_type_spot;
            comps[i].params.spot.screen = {spots[i].freq, spots[i].angle, spots[i].fn, 0, 0};
            comps[i].params.spot.accurate_screens = spots[i].accurate;
        }
        kq_halftone ht{};
        ht.type = kq_ht_type_multiple;
        ht.params.multiple = {comps.data(), static_cast<std::uint32_t>(comps.size())};
        return kq_sethalftone(pgs, &ht);
    }
    std::vector<std::vector<kq_halftone_component>> kept;
    wtsi_fs::path root;
    std::string saved_dir;
    bool had_dir = false;
    kq_state* pgs = nullptr;
    kx_device* saved = nullptr;
};

// Cyan and black have screens of their own; magenta and yellow come from the
// default's one enumerator: one screen, owned by one slot, borrowed by the
// other.  The screens are those the spot functions give directly.
TEST_F(WtsInstall, ComponentsGetTheirScreensAndTheDefaultsIsSharedOnce) {
    kx_device cmyk = wtsi_device(4);
    use(&cmyk);
    ASSERT_EQ(set({{64, 24, 0, wtsi_round, 1}, {0, 24, 45, wtsi_round, 1}, {3, 18, 0, wtsi_line, 1}}), 0);
    const kx_device_halftone* d = pgs->device_halftone;
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(d->num_comp, 4u);
    for (std::uint32_t c = 0; c < 4; ++c) {
        const kx_ht_order& o = d->components[c].corder;
        EXPECT_EQ(o.wts_enum, nullptr) << c;
        ASSERT_NE(o.wts_screen, nullptr) << c;
        EXPECT_EQ(o.num_bits, 0u) << c;
        EXPECT_EQ(o.procs, &wts_order_procs) << c;
    }
    auto screen = [&](int c) { return static_cast<const wts_screen*>(d->components[c].corder.wts_screen); };
    EXPECT_TRUE(wtsi_same_screen(screen(0), wtsi_direct(24, 45, wtsi_round).get()));
    EXPECT_TRUE(wtsi_same_screen(screen(3), wtsi_direct(18, 0, wtsi_line).get()));
    EXPECT_TRUE(wtsi_same_screen(screen(1), wtsi_direct(24, 0, wtsi_round).get()));
    EXPECT_EQ(screen(1), screen(2));
    EXPECT_NE(screen(0), screen(1));
    EXPECT_NE(screen(3), screen(1));
    // Exactly one of the two owns it.
    const int w1 = d->components[1].corder.width, w2 = d->components[2].corder.width;
    EXPECT_TRUE((w1 == 0 && w2 == 65535) || (w1 == 65535 && w2 == 0)) << w1 << " " << w2;
    EXPECT_EQ(d->components[0].corder.width, 0);
    // The screen's actual frequency and angle were written back; the
    // client record keeps the request.
    EXPECT_EQ(pgs->halftone->type, kq_ht_type_multiple);

    // A colour rendered against it is well-tempered with the fractions as
    // its levels and each component's own colour index.
    const frac f[4] = {frac_1, 8190, 0, 20000};
    kx_device_color dc{};
    const kq_int_point phase{3, -5};
    ASSERT_EQ(kx_render_device_DeviceN(f, &dc, &cmyk, d, &phase), 0);
    ASSERT_EQ(dc.type, &kx_dc_type_data_wts);
    const kx_dc_wts w = kx_dc_wts_get(&dc);
    EXPECT_EQ(w.w_ht, d);
    ASSERT_EQ(w.num_components, 4);
    for (int c = 0; c < 4; ++c) {
        EXPECT_EQ(w.levels[c], f[c]) << c;
        kx_color_value cv[4] = {};
        cv[c] = 65535;
        EXPECT_EQ(w.plane_vector[c], cmyk.procs.encode_color(&cmyk, cv)) << c;
    }
    EXPECT_EQ(dc.phase.x, 3);
    EXPECT_EQ(dc.phase.y, -5);
    kx_color_index nz = 0;
    ASSERT_EQ(dc.type->get_nonzero_comps(&dc, &cmyk, &nz), 0);
    EXPECT_EQ(nz, 0b1011u);

    // Replacing the halftone releases every screen once (the sanitizers
    // see a double free or a leak), and a second well-tempered halftone
    // installs over the first.
    ASSERT_EQ(set({{64, 24, 0, wtsi_round, 1}}), 0);
    d = pgs->device_halftone;
    ASSERT_EQ(d->num_comp, 4u);
    std::set<const void*> distinct;
    int owners = 0;
    for (std::uint32_t c = 0; c < 4; ++c) {
        distinct.insert(d->components[c].corder.wts_screen);
        owners += d->components[c].corder.width == 0;
    }
    EXPECT_EQ(distinct.size(), 1u);
    EXPECT_EQ(owners, 1);
    const std::uint8_t t[4] = {1, 2, 3, 4};
    kq_halftone th{};
    th.type = kq_ht_type_threshold;
    th.params.threshold = {2, 2, {}, {t, 4}, nullptr};
    ASSERT_EQ(kq_sethalftone(pgs, &th), 0);
    EXPECT_EQ(pgs->device_halftone->components[0].corder.wts_screen, nullptr);
}

// Where the well-tempered attempt does not apply, or is abandoned, the
// halftone is prepared as ordinary orders.
TEST_F(WtsInstall, TheAttemptAppliesOnlyToAccurateSpotsOnBiLevelDevices) {
    kx_device gray1 = wtsi_device(1);
    kx_device gray8 = wtsi_device(1, 8);
    const struct {
        const char* what;
        kx_device* dev;
        bool use_wts;
        int accurate;
        bool wts;
    } cases[] = {
        {"accurate spot, 1-bit gray", &gray1, true, 1, true},
        {"setting off", &gray1, false, 1, false},
        {"not accurate", &gray1, true, 0, false},
        {"8-bit gray", &gray8, true, 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        use(c.dev);
        kq_setusewts(env.mem(), c.use_wts);
        ASSERT_EQ(set({{64, 24, 0, wtsi_round, c.accurate}}), 0);
        const kx_ht_order& o = pgs->device_halftone->components[0].corder;
        EXPECT_EQ(o.wts_screen != nullptr, c.wts);
        EXPECT_EQ(o.num_bits != 0, !c.wts);
        pgs->device = saved;
        saved = nullptr;
    }
    // A second Default abandons the attempt; the ordinary preparation then
    // refuses it as it always does.
    use(&gray1);
    kq_setusewts(env.mem(), true);
    EXPECT_EQ(set({{64, 24, 0, wtsi_round, 1}, {64, 24, 0, wtsi_round, 1}}), kq_error_rangecheck);
    // A threshold component among spots: ordinary orders.
    std::vector<std::uint8_t> t(16, 7);
    kq_halftone_component comps[2]{};
    comps[0].comp_number = 64;
    comps[0].type = kq_ht_type_spot;
    comps[0].params.spot.screen = {24, 0, wtsi_round, 0, 0};
    comps[0].params.spot.accurate_screens = 1;
    comps[1].comp_number = 0;
    comps[1].type = kq_ht_type_threshold;
    comps[1].params.threshold = {4, 4, {}, {t.data(), 16}, nullptr};
    kq_halftone ht{};
    ht.type = kq_ht_type_multiple;
    ht.params.multiple = {comps, 2};
    ASSERT_EQ(kq_sethalftone(pgs, &ht), 0);
    EXPECT_EQ(pgs->device_halftone->components[0].corder.wts_screen, nullptr);
    EXPECT_EQ(pgs->device_halftone->components[0].corder.width, 4);
}

// An installation that fails while making the screens (an enumerator that
// makes none) changes nothing: the screens made on the way are freed, the
// enumerators stay with the halftone being installed, which then releases
// them once (the sanitizers see any double free or loss).
TEST_F(WtsInstall, AFailedInstallationKeepsTheStateAndTheEnumerators) {
    kx_device cmyk = wtsi_device(4);
    use(&cmyk);
    ASSERT_EQ(set({{64, 24, 0, wtsi_round, 1}}), 0);
    const kx_device_halftone* before = pgs->device_halftone;
    const std::uint64_t id = before->id;
    const void* screen0 = before->components[0].corder.wts_screen;
    kq_screen_params sp{24, 0, wtsi_round, 0, 0};
    // The halftone's own array (its release frees it).
    auto* comps = kq_alloc_struct_array_object<kx_ht_order_component>(env.mem(), 3, &st_ht_order_component, "test");
    ASSERT_NE(comps, nullptr);
    std::memset(static_cast<void*>(comps), 0, 3 * sizeof(kx_ht_order_component));
    ASSERT_EQ(kx_ht_process_wts_screen(&comps[0].corder, pgs, &sp, env.mem()), 0);
    ASSERT_EQ(kx_ht_process_wts_screen(&comps[1].corder, pgs, &sp, env.mem()), 0);
    ASSERT_EQ(kx_ht_process_wts_screen(&comps[2].corder, pgs, &sp, env.mem()), 0);
    comps[0].comp_number = 64;
    comps[1].comp_number = 0;
    comps[2].comp_number = 1;
    auto* bad = static_cast<wts_screen_enum*>(comps[2].corder.wts_enum);
    bad->type = 7;   // makes no screen
    kx_device_halftone dht{};
    rc_init(&dht, env.mem(), 1);
    dht.order = comps[0].corder;
    dht.components = comps;
    dht.num_comp = 3;
    dht.num_dev_comp = 4;
    EXPECT_EQ(kx_imager_dev_ht_install(pgs, &dht, kq_ht_type_multiple), kq_error_vmerror);
    EXPECT_EQ(pgs->device_halftone, before);
    EXPECT_EQ(before->id, id);
    EXPECT_EQ(before->components[0].corder.wts_screen, screen0);
    for (int c = 0; c < 3; ++c) EXPECT_NE(comps[c].corder.wts_enum, nullptr) << c;
    // Mended, the same halftone installs: slots 2 and 3 share the
    // default's one screen and every enumerator is gone.
    bad->type = wts_screen_h;
    ASSERT_EQ(kx_imager_dev_ht_install(pgs, &dht, kq_ht_type_multiple), 0);
    const kx_device_halftone* d = pgs->device_halftone;
    EXPECT_EQ(d->components[2].corder.wts_screen, d->components[3].corder.wts_screen);
    EXPECT_NE(d->components[0].corder.wts_screen, d->components[1].corder.wts_screen);
    for (std::uint32_t c = 0; c < 4; ++c) EXPECT_EQ(d->components[c].corder.wts_enum, nullptr);
    kx_device_halftone_release(&dht, env.mem());
}

// Copies own what they hold: an order with a screen (owned or borrowed) or
// an enumerator copies it, and the copy and the source release separately.
TEST_F(WtsInstall, CopiedOrdersOwnTheirScreensAndEnumerators) {
    kx_device gray = wtsi_device(1);
    use(&gray);
    auto owned = wtsi_direct(24, 0, wtsi_round);
    ASSERT_TRUE(owned);
    kx_ht_order src{};
    src.procs = &wts_order_procs;
    src.wts_screen = kq_wts_copy_screen(owned.get());
    ASSERT_NE(src.wts_screen, nullptr);
    kx_ht_order borrowed = src;
    borrowed.width = 65535;
    kx_ht_order a{}, b{};
    ASSERT_EQ(kx_ht_copy_ht_order(&a, &src, env.mem()), 0);
    ASSERT_EQ(kx_ht_copy_ht_order(&b, &borrowed, env.mem()), 0);
    EXPECT_NE(a.wts_screen, src.wts_screen);
    EXPECT_NE(b.wts_screen, src.wts_screen);
    EXPECT_EQ(b.width, 0);   // the copy owns its screen
    EXPECT_TRUE(wtsi_same_screen(static_cast<wts_screen*>(a.wts_screen), owned.get()));
    EXPECT_TRUE(wtsi_same_screen(static_cast<wts_screen*>(b.wts_screen), owned.get()));
    kx_ht_order_release(&borrowed, env.mem(), true);   // frees nothing of src's
    EXPECT_EQ(borrowed.wts_screen, nullptr);
    kx_ht_order_release(&src, env.mem(), true);
    kx_ht_order_release(&a, env.mem(), true);
    kx_ht_order_release(&b, env.mem(), true);
    // An order still holding its enumerator.
    kx_ht_order e{};
    kq_screen_params sp{24, 0, wtsi_round, 0, 0};
    ASSERT_EQ(kq_screen_order_init_wts(&e, pgs, &sp), 0);
    ASSERT_NE(e.wts_enum, nullptr);
    kx_ht_order ec{};
    ASSERT_EQ(kx_ht_copy_ht_order(&ec, &e, env.mem()), 0);
    ASSERT_NE(ec.wts_enum, nullptr);
    EXPECT_NE(ec.wts_enum, e.wts_enum);
    const auto* e1 = static_cast<const wts_screen_enum*>(e.wts_enum);
    const auto* e2 = static_cast<const wts_screen_enum*>(ec.wts_enum);
    EXPECT_EQ(e1->width, e2->width);
    EXPECT_NE(e1->params, e2->params);
    EXPECT_EQ(std::memcmp(e1->params, e2->params, sizeof(wts_screen_params_h)), 0);
    kx_ht_order_release(&e, env.mem(), false);
    kx_ht_order_release(&ec, env.mem(), false);
    // No device, or a frequency below 0.1: no order.
    sp.frequency = 0.05f;
    EXPECT_EQ(kq_screen_order_init_wts(&e, pgs, &sp), kq_error_rangecheck);
}

}  // namespace
}  // namespace corvane
