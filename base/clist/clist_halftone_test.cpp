// The device halftone and the colour maps in a band list: the halftone
// record written and read back, malformed records refused with nothing
// kept, the segments of the halftone command, the colour maps sent only
// when they change, and the halftone the bands of a page share.
#include "base/clist/clist_halftone.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/clist/clist_cmd.h"
#include "base/clist/clist_format.h"
#include "base/clist/clist_image.h"
#include "base/clist/clist_playback.h"
#include "base/color/color_remap.h"
#include "base/color/dc_pure.h"
#include "base/color/ht_cache.h"
#include "base/color/ht_install.h"
#include "base/color/icc_manager_cspace.h"
#include "base/color/transfer_map.h"
#include "base/color/wts.h"
#include "base/core/errors.h"
#include "base/device/device_mgmt.h"
#include "base/devices/printer.h"
#include "base/geom/fixed.h"
#include "base/image/image_types.h"
#include "base/state/imager_state.h"
#include "base/stream/iodev.h"
#include "base/testing/test_env.h"

namespace corvane {
namespace {

using httest_bytes = std::vector<std::uint8_t>;

int httest_print_nothing(kx_device_printer*, std::FILE*) { return 0; }
const kx_device_printer k_httest_mono = kx_make_prn_prototype(
    sizeof(kx_device_printer), "httestmono", 800, 1200, 100, 100,
    kx_make_color_info(1, 1, kx_cinfo_polarity_subtractive, 1, 0, 1, 0, 2, 0, "DeviceGray"), prn_std_procs,
    prn_default_page_procs(httest_print_nothing));

httest_bytes httest_list(const cmd_list& list) {
    httest_bytes out;
    for (const cmd_prefix* cp = list.head; cp; cp = cp->next) {
        const auto* p = reinterpret_cast<const std::uint8_t*>(cp + 1);
        out.insert(out.end(), p, p + cp->size);
    }
    return out;
}

// A halftone of one threshold component built by hand.
struct httest_halftone {
    kq_memory_t* mem;
    kx_device_halftone dht{};
    kx_ht_order_component comp{};

    // levels and bits as given; `short_form` chooses 2-byte elements.
    httest_halftone(kq_memory_t* m, std::uint32_t width, std::uint32_t height, std::uint32_t levels,
                    std::uint32_t bits, bool short_form) : mem(m) {
        const kx_ht_order_procs* procs = &ht_order_procs_table[short_form ? 1 : 0];
        EXPECT_EQ(kx_ht_alloc_ht_order(&comp.corder, width, height, levels, bits, 0, procs, mem), 0);
        for (std::uint32_t i = 0; i < levels; ++i) comp.corder.levels[i] = std::min(i, bits);
        if (short_form) {
            auto* pos = static_cast<std::uint16_t*>(comp.corder.bit_data);
            for (std::uint32_t i = 0; i < bits; ++i) pos[i] = static_cast<std::uint16_t>((i % height) * 64 + i % width);
        } else {
            auto* b = static_cast<kx_ht_bit*>(comp.corder.bit_data);
            for (std::uint32_t i = 0; i < bits; ++i) b[i] = {(i % height) * comp.corder.raster, 0x80u >> (i % 8)};
        }
        comp.comp_number = 0;
        dht.id = 0x1234;
        dht.type = 3;
        dht.components = &comp;
        dht.num_comp = 1;
        dht.num_dev_comp = 1;
    }
    ~httest_halftone() { kx_ht_order_release(&comp.corder, mem, true); }
    httest_bytes record() {
        std::uint32_t size = 0;
        EXPECT_EQ(kx_ht_write(&dht, nullptr, nullptr, &size), 0);
        httest_bytes out(size);
        EXPECT_EQ(kx_ht_write(&dht, nullptr, out.data(), &size), 0);
        EXPECT_EQ(size, out.size());
        return out;
    }
};

class ClistHalftone : public testing::env_fixture {
protected:
    void TearDown() override {
        if (pis_made) kq_imager_state_release(&pis);
        env_fixture::TearDown();
    }
    kq_imager_state* imager() {
        if (!pis_made) {
            pis = kx_imager_state_template();
            EXPECT_EQ(kq_imager_state_initialize(&pis, env.mem()), 0);
            pis_made = true;
        }
        return &pis;
    }
    kq_imager_state pis{};
    bool pis_made = false;
};

TEST_F(ClistHalftone, ThresholdRecordLayoutAndTransferKinds) {
    httest_halftone ht(env.mem(), 8, 4, 5, 32, false);
    // No transfer map: ends with 0.
    httest_bytes rec = ht.record();
    ASSERT_EQ(rec.size(), 2u + 1 + 5 + 1 + 5 * 4 + 32 * 8 + 1);
    const httest_bytes head = {3, 1, 0, 8, 4, 0, 5, 32, 0};
    EXPECT_EQ(httest_bytes(rec.begin(), rec.begin() + 9), head);
    std::uint32_t level3;
    std::memcpy(&level3, rec.data() + 9 + 12, 4);
    EXPECT_EQ(level3, 3u);
    EXPECT_EQ(rec.back(), 0);
    // An identity map ends with 1; a sampled one with 2 and its 512 bytes.
    kx_transfer_map* map = kx_transfer_map_new_identity(env.mem(), "test");
    ASSERT_NE(map, nullptr);
    ht.comp.corder.transfer = map;
    rec = ht.record();
    EXPECT_EQ(rec.back(), 1);
    map->proc = kq_mapped_transfer;
    map->values[0] = 0x1234;
    map->values[255] = -2;
    const httest_bytes mapped = ht.record();
    ASSERT_EQ(mapped.size(), rec.size() + 512);
    const std::size_t tf = rec.size() - 1;
    EXPECT_EQ(mapped[tf], 2);
    EXPECT_EQ(mapped[tf + 1], 0x34);
    EXPECT_EQ(mapped[tf + 2], 0x12);
    EXPECT_EQ(mapped[tf + 511], 0xfe);
    EXPECT_EQ(mapped[tf + 512], 0xff);
    // Read back: geometry, levels, bits and map equal.
    kx_device_halftone back{};
    ASSERT_EQ(kx_ht_read(mapped.data(), static_cast<std::uint32_t>(mapped.size()), env.mem(), &back),
              static_cast<int>(mapped.size()));
    ASSERT_EQ(back.num_comp, 1u);
    const kx_ht_order& o = back.components[0].corder;
    EXPECT_EQ(back.type, 3);
    EXPECT_EQ(o.width, 8);
    EXPECT_EQ(o.height, 4);
    EXPECT_EQ(o.num_levels, 5u);
    EXPECT_EQ(o.num_bits, 32u);
    EXPECT_EQ(o.procs, &ht_order_procs_table[0]);
    EXPECT_EQ(std::memcmp(o.levels, ht.comp.corder.levels, 5 * 4), 0);
    EXPECT_EQ(std::memcmp(o.bit_data, ht.comp.corder.bit_data, 32 * 8), 0);
    ASSERT_NE(o.transfer, nullptr);
    EXPECT_EQ(o.transfer->proc, kq_mapped_transfer);
    EXPECT_EQ(std::memcmp(o.transfer->values, map->values, sizeof map->values), 0);
    kx_ht_read_release(&back, env.mem());
}

TEST_F(ClistHalftone, WriterRefusals) {
    httest_halftone ht(env.mem(), 8, 4, 5, 32, true);
    std::uint32_t size = 0;
    // A buffer that is too small: nothing written, the size stored, 0.
    ASSERT_EQ(kx_ht_write(&ht.dht, nullptr, nullptr, &size), 0);
    httest_bytes small(size - 1, 0xaa);
    std::uint32_t room = size - 1;
    EXPECT_EQ(kx_ht_write(&ht.dht, nullptr, small.data(), &room), 0);
    EXPECT_EQ(room, size);
    EXPECT_EQ(small, httest_bytes(size - 1, 0xaa));
    room = 3;
    EXPECT_EQ(kx_ht_write_component(&ht.comp.corder, small.data(), &room), kq_error_rangecheck);
    EXPECT_EQ(room, size - 2);
    // Components numbered other than 0 .. n-1, or none at all: -28.
    ht.comp.comp_number = 1;
    EXPECT_EQ(kx_ht_write(&ht.dht, nullptr, nullptr, &size), kq_error_unregistered);
    ht.comp.comp_number = 0;
    ht.dht.components = nullptr;
    EXPECT_EQ(kx_ht_write(&ht.dht, nullptr, nullptr, &size), kq_error_unregistered);
    EXPECT_EQ(kx_ht_write(nullptr, nullptr, nullptr, &size), kq_error_unregistered);
}

// A well-tempered H screen of 3 x 2 samples.
struct httest_screen {
    std::uint16_t samples[6] = {10, 20, 30, 40, 50, 60};
    wts_screen_h_rec rec{};
    httest_screen() {
        rec.base = wts_screen{wts_screen_h, 3, 2, 0, samples};
        rec.px = 0.25;
        rec.py = 1;
        rec.x1 = 2;
        rec.y1 = 2;
    }
};

TEST_F(ClistHalftone, WellTemperedComponentTravelsInItsBufferForm) {
    // Two components: a threshold order, then a screen.
    httest_halftone ht(env.mem(), 8, 4, 5, 32, false);
    httest_screen screen;
    kx_ht_order_component comps[2] = {ht.comp, {}};
    comps[1].corder.wts_screen = &screen.rec.base;
    comps[1].comp_number = 1;
    kx_device_halftone dht = ht.dht;
    dht.components = comps;
    dht.num_comp = 2;
    std::uint32_t size = 0;
    ASSERT_EQ(kx_ht_write(&dht, nullptr, nullptr, &size), 0);
    httest_bytes rec(size);
    ASSERT_EQ(kx_ht_write(&dht, nullptr, rec.data(), &size), 0);
    // The component is the tag and exactly the screen's buffer form.
    httest_bytes form(kq_wts_buf_size(&screen.rec.base));
    ASSERT_EQ(form.size(), 44u + 12u);
    ASSERT_EQ(kq_wts_to_buf(&screen.rec.base, form.data(), form.size()), form.size());
    const std::size_t at = rec.size() - (1 + form.size());
    EXPECT_EQ(rec[at], ht_record_screen);
    EXPECT_EQ(httest_bytes(rec.begin() + static_cast<std::ptrdiff_t>(at + 1), rec.end()), form);
    // Read back completely: the same screen.
    kx_device_halftone back{};
    ASSERT_EQ(kx_ht_read(rec.data(), size, env.mem(), &back), static_cast<int>(size));
    ASSERT_EQ(back.num_comp, 2u);
    const auto* got = static_cast<const wts_screen*>(back.components[1].corder.wts_screen);
    ASSERT_NE(got, nullptr);
    ASSERT_EQ(got->type, wts_screen_h);
    EXPECT_EQ(got->cell_width, 3);
    EXPECT_EQ(got->cell_height, 2);
    EXPECT_EQ(std::memcmp(got->samples, screen.samples, sizeof screen.samples), 0);
    const auto* gh = reinterpret_cast<const wts_screen_h_rec*>(got);
    EXPECT_EQ(gh->px, 0.25);
    EXPECT_EQ(gh->x1, 2);
    kx_ht_read_release(&back, env.mem());
    // One sample short: the screen does not fit (-1); a damaged header
    // (a first size past the cell) is refused (-15); nothing kept.
    EXPECT_EQ(kx_ht_read(rec.data(), size - 1, env.mem(), &back), kq_error_unknownerror);
    httest_bytes bad = rec;
    bad[at + 1 + 36] = 9;
    EXPECT_EQ(kx_ht_read(bad.data(), size, env.mem(), &back), kq_error_rangecheck);
    bad = rec;
    bad[at + 1] = 7;   // no such screen type
    EXPECT_EQ(kx_ht_read(bad.data(), size, env.mem(), &back), kq_error_rangecheck);
}

TEST_F(ClistHalftone, ReadAndInstall) {
    httest_halftone ht(env.mem(), 8, 4, 5, 32, false);
    const httest_bytes rec = ht.record();
    kq_imager_state* p = imager();
    kx_device md{};
    md.color_info = kx_make_color_info(1, 1, kx_cinfo_polarity_subtractive, 1, 0, 1, 0, 2, 0, "DeviceGray");
    ASSERT_EQ(kx_ht_read_and_install(p, &md, rec.data(), static_cast<std::uint32_t>(rec.size()), env.mem()),
              static_cast<int>(rec.size()));
    ASSERT_NE(p->device_halftone, nullptr);
    ASSERT_EQ(p->device_halftone->num_comp, 1u);
    const kx_ht_order& o = p->device_halftone->components[0].corder;
    EXPECT_EQ(o.width, 8);
    EXPECT_EQ(o.num_bits, 32u);
    EXPECT_EQ(std::memcmp(o.levels, ht.comp.corder.levels, 5 * 4), 0);
    EXPECT_NE(o.cache, nullptr);
    // A record for three components on a one-component device is refused
    // and leaves the installed halftone alone.
    httest_bytes three = rec;
    three[1] = 3;
    for (int k = 0; k < 2; ++k) three.insert(three.end(), rec.begin() + 2, rec.end());
    const kx_device_halftone* before = p->device_halftone;
    const std::uint64_t id = before->id;
    EXPECT_EQ(kx_ht_read_and_install(p, &md, three.data(), static_cast<std::uint32_t>(three.size()), env.mem()),
              kq_error_rangecheck);
    EXPECT_EQ(p->device_halftone, before);
    EXPECT_EQ(p->device_halftone->id, id);
    // A screen component is installed: the installed order owns a screen
    // equal to the one written (the fixture's leak check and the
    // sanitizers see it freed once when the next halftone replaces it).
    httest_screen screen;
    kx_ht_order_component sc{};
    sc.corder.wts_screen = &screen.rec.base;
    kx_device_halftone sdht{};
    sdht.components = &sc;
    sdht.num_comp = 1;
    std::uint32_t size = 0;
    ASSERT_EQ(kx_ht_write(&sdht, nullptr, nullptr, &size), 0);
    httest_bytes srec(size);
    ASSERT_EQ(kx_ht_write(&sdht, nullptr, srec.data(), &size), 0);
    ASSERT_EQ(kx_ht_read_and_install(p, &md, srec.data(), size, env.mem()), static_cast<int>(size));
    EXPECT_NE(p->device_halftone->id, id);
    ASSERT_EQ(p->device_halftone->num_comp, 1u);
    const kx_ht_order& so = p->device_halftone->components[0].corder;
    const auto* got = static_cast<const wts_screen*>(so.wts_screen);
    ASSERT_NE(got, nullptr);
    EXPECT_NE(got, &screen.rec.base);
    EXPECT_EQ(so.width, 0);
    EXPECT_EQ(so.cache, nullptr);
    ASSERT_EQ(got->cell_width, 3);
    EXPECT_EQ(std::memcmp(got->samples, screen.samples, sizeof screen.samples), 0);
    // And the threshold record installs over it again.
    ASSERT_EQ(kx_ht_read_and_install(p, &md, rec.data(), static_cast<std::uint32_t>(rec.size()), env.mem()),
              static_cast<int>(rec.size()));
    EXPECT_EQ(p->device_halftone->components[0].corder.wts_screen, nullptr);
}

TEST_F(ClistHalftone, MalformedRecordsAreRefusedWithNothingKept) {
    httest_halftone ht(env.mem(), 8, 4, 5, 32, false);
    kx_transfer_map* map = kx_transfer_map_new_identity(env.mem(), "test");
    map->proc = kq_mapped_transfer;
    ht.comp.corder.transfer = map;
    const httest_bytes rec = ht.record();
    kq_imager_state* p = imager();
    kx_device md{};
    md.color_info = kx_make_color_info(1, 1, kx_cinfo_polarity_subtractive, 1, 0, 1, 0, 2, 0, "DeviceGray");
    auto refused = [&](const httest_bytes& b) {
        return kx_ht_read_and_install(p, &md, b.data(), static_cast<std::uint32_t>(b.size()), env.mem());
    };
    // Every cut of the record.
    for (std::size_t n = 0; n < rec.size(); ++n) {
        SCOPED_TRACE(n);
        EXPECT_LT(refused(httest_bytes(rec.begin(), rec.begin() + static_cast<std::ptrdiff_t>(n))), 0);
    }
    struct bad_case {
        const char* what;
        std::size_t at;
        std::uint8_t value;
    };
    const bad_case cases[] = {
        {"65 components", 1, 65},
        {"unknown procedure set", 8, 2},
        {"bit count past the record", 7, 0x7f},
        {"zero width", 3, 0},
        {"unknown transfer kind", rec.size() - 513, 3},
        {"bit offset outside the tile", 9 + 20 + 8 * 5, 0xff},
    };
    for (const bad_case& c : cases) {
        SCOPED_TRACE(c.what);
        httest_bytes b = rec;
        b[c.at] = c.value;
        EXPECT_EQ(refused(b), kq_error_rangecheck);
    }
    // Huge counts as varints are refused before anything is allocated.
    httest_bytes huge = {3, 1, 0, 8, 4, 0, 0xff, 0xff, 0xff, 0xff, 0x0f, 32, 0};
    huge.insert(huge.end(), 300, 0);
    EXPECT_EQ(refused(huge), kq_error_rangecheck);
    EXPECT_EQ(p->device_halftone, nullptr);
}

class ClistHalftoneWriter : public testing::env_fixture {
protected:
    void SetUp() override {
        ASSERT_EQ(kq_iodev_init(env.mem()), 0);
        kx_prn_banding_seam = {nullptr, clist_open_band_list};
        kx_device* d = nullptr;
        ASSERT_EQ(kq_copydevice(&d, &k_httest_mono, env.mem()), 0);
        dev = prn_dev(d);
        dev->space_params.banding_type = kx_banding_always;
        dev->space_params.BandHeight = 64;
        ASSERT_EQ(kq_opendevice(dev), 1);
        cdev = clist_dev(dev);
    }
    void TearDown() override {
        if (dev) {
            clist_close(dev);
            kq_closedevice(dev);
            rc_decrement(static_cast<kx_device*>(dev), "test");
        }
        kx_prn_banding_seam = {nullptr, nullptr};
        kq_iodev_finit(env.mem());
        env_fixture::TearDown();
    }
    httest_bytes all() { return httest_list(cdev->writer.band_range_list); }
    kx_device_printer* dev = nullptr;
    kx_device_clist* cdev = nullptr;
};

// Segment sizes in the halftone commands of the band-range list.
std::vector<std::uint32_t> httest_segments(const httest_bytes& b, std::uint32_t* total, httest_bytes* data) {
    std::vector<std::uint32_t> segs;
    const std::uint8_t* p = b.data();
    const std::uint8_t* end = p + b.size();
    while (p + 2 <= end && p[0] == band_op_extended) {
        std::uint32_t v = 0;
        const std::uint8_t* q = cmd_get_w(p + 2, end, &v);
        if (!q) break;
        if (p[1] == band_ext_halftone_size) {
            *total = v;
            p = q;
        } else if (p[1] == band_ext_halftone_segment) {
            segs.push_back(v);
            data->insert(data->end(), q, q + v);
            p = q + v;
        } else {
            break;
        }
    }
    EXPECT_EQ(p, end);
    return segs;
}

TEST_F(ClistHalftoneWriter, HalftonesGoInSegmentsOfAtMost4064Bytes) {
    struct seg_case {
        std::uint32_t levels, bits;
        std::uint32_t total;
        std::vector<std::uint32_t> segments;
    };
    // Short form: 8 + varint sizes + 4 levels + 2 bits.
    const seg_case cases[] = {
        {128, 1770, 4064, {4064}},
        {100, 1827, 4065, {4064, 1}},
        {1000, 3000, 2 + 1 + 3 + 2 + 2 + 1 + 4000 + 6000 + 1, {4064, 4064, 1884}},
    };
    for (const seg_case& c : cases) {
        SCOPED_TRACE(c.total);
        httest_halftone ht(env.mem(), 16, 16, c.levels, c.bits, true);
        ht.dht.id = 500 + c.total;
        const httest_bytes rec = ht.record();
        ASSERT_EQ(rec.size(), c.total);
        ASSERT_EQ(cmd_write_buffer(&cdev->writer, band_op_end_run), 0);
        ASSERT_EQ(cmd_put_halftone(cdev, &ht.dht), 0);
        std::uint32_t total = 0;
        httest_bytes data;
        EXPECT_EQ(httest_segments(all(), &total, &data), c.segments);
        EXPECT_EQ(total, c.total);
        EXPECT_EQ(data, rec);
        EXPECT_EQ(cdev->device_halftone_id, ht.dht.id);
    }
    // A halftone that cannot be written sends nothing but its size query.
    httest_halftone bad(env.mem(), 8, 4, 5, 32, true);
    bad.comp.comp_number = 3;
    ASSERT_EQ(cmd_write_buffer(&cdev->writer, band_op_end_run), 0);
    const std::uint64_t held = cdev->device_halftone_id;
    EXPECT_EQ(cmd_put_halftone(cdev, &bad.dht), kq_error_unregistered);
    EXPECT_TRUE(all().empty());
    EXPECT_EQ(cdev->device_halftone_id, held);
}

// The map commands of the band-range list: (index, kind, component).
struct httest_map_cmd {
    int index, kind, comp;
    bool operator==(const httest_map_cmd&) const = default;
};
std::vector<httest_map_cmd> httest_maps(const httest_bytes& b) {
    std::vector<httest_map_cmd> out;
    for (std::size_t i = 0; i + 2 < b.size();) {
        EXPECT_EQ(b[i], band_op_misc);
        const int kind = (b[i + 1] >> 4) & 3;
        out.push_back({b[i + 1] & 0x0f, kind, b[i + 2]});
        i += 3 + (kind == band_map_sampled ? 512 : 0);
    }
    return out;
}

TEST_F(ClistHalftoneWriter, ColourMapsAreSentWhenTheyChange) {
    kq_imager_state pis = clist_imager_state_initial();
    ASSERT_EQ(kq_imager_state_initialize(&pis, env.mem()), 0);
    kx_transfer_map* gray = pis.transfer.gray.map;
    ASSERT_NE(gray, nullptr);
    auto sent = [&] {
        EXPECT_EQ(cmd_write_buffer(&cdev->writer, band_op_end_run), 0);
        EXPECT_EQ(cmd_put_color_mapping(cdev, &pis), 0);
        return httest_maps(all());
    };
    // First: the default transfer (identity, kind 0).
    EXPECT_EQ(sent(), (std::vector<httest_map_cmd>{{band_map_transfer, band_map_identity, 0}}));
    EXPECT_TRUE(sent().empty());
    // Only the second component's map changes: one kind-2 map.
    kx_transfer_map* green = kx_transfer_map_new_identity(env.mem(), "test");
    green->proc = kq_mapped_transfer;
    pis.transfer.green = {1, green};
    EXPECT_EQ(sent(), (std::vector<httest_map_cmd>{{band_map_transfer_green, band_map_sampled, 1}}));
    // The default map changes: kind 0, then the component map that differs.
    kx_transfer_map* gray2 = kx_transfer_map_new_identity(env.mem(), "test");
    rc_decrement(pis.transfer.gray.map, "test");
    pis.transfer.gray.map = gray2;
    EXPECT_EQ(sent(), (std::vector<httest_map_cmd>{{band_map_transfer, band_map_identity, 0},
                                                  {band_map_transfer_green, band_map_sampled, 1}}));
    // Black generation set, then removed; the component map dropped.
    kx_transfer_map* bg = kx_transfer_map_new_identity(env.mem(), "test");
    pis.black_generation = bg;
    EXPECT_EQ(sent(), (std::vector<httest_map_cmd>{{band_map_black_generation, band_map_identity, 0}}));
    rc_decrement(pis.black_generation, "test");
    pis.black_generation = nullptr;
    rc_decrement(pis.transfer.green.map, "test");
    pis.transfer.green = {-1, nullptr};
    EXPECT_EQ(sent(), (std::vector<httest_map_cmd>{{band_map_black_generation, band_map_none, 0},
                                                  {band_map_transfer, band_map_identity, 0}}));
    kq_imager_state_release(&pis);
}

// A sampled image's samples are halftoned in the band, as on the page,
// through the state's halftone and colour maps: they go to every band when
// the image begins.  A mask paints its colour as written and sends none.
TEST_F(ClistHalftoneWriter, SampledImagesSendTheStateHalftone) {
    httest_halftone ht(env.mem(), 4, 4, 17, 16, true);
    ht.dht.id = 777;
    kq_color_space* gray = kq_cspace_new_DeviceGray(env.mem());
    ASSERT_NE(gray, nullptr);
    kx_device_color black;
    color_set_pure(&black, 1);
    for (const bool mask : {true, false}) {
        SCOPED_TRACE(mask ? "mask" : "gray image");
        kq_imager_state pis = clist_imager_state_initial();
        ASSERT_EQ(kq_imager_state_initialize(&pis, env.mem()), 0);
        kx_set_cmap_procs(&pis, dev);
        pis.device_halftone = &ht.dht;   // borrowed: given back before the release
        kq_image1_t im;
        if (mask)
            kq_image_t_init_mask_adjust(&im, true, false);
        else
            kq_image_t_init(&im, gray);
        im.Width = 8;
        im.Height = 4;
        im.BitsPerComponent = mask ? 1 : 8;
        im.ImageMatrix = kq_matrix{1, 0, 0, 1, -10, -20};
        ASSERT_EQ(cmd_write_buffer(&cdev->writer, band_op_end_run), 0);
        kx_image_enum_common_t* info = nullptr;
        ASSERT_EQ(clist_begin_typed_image(dev, &pis, nullptr, reinterpret_cast<const kq_image_common_t*>(&im), nullptr,
                                          &black, nullptr, env.mem(), &info),
                  0);
        EXPECT_EQ(cdev->device_halftone_id, mask ? 0u : ht.dht.id);
        const std::uint8_t rows[4 * 8] = {0x00, 0x40, 0x80, 0xc0, 0xff, 0x20, 0x60, 0xa0};
        const kx_image_plane plane{rows, 0, 8};
        EXPECT_GE(kx_image_plane_data(info, &plane, 4), 0);
        EXPECT_GE(kx_image_end(info, 1), 0);
        pis.device_halftone = nullptr;
        kq_imager_state_release(&pis);
    }
    rc_decrement_cs(gray, "test");
}

// ---- The halftone the bands of a page share ------------------------------------------

// The record of an 8 x 8 threshold order with 65 levels whose pixels turn
// on in a dispersed order, or (clustered) row by row.
httest_bytes httest_order_record(kq_memory_t* mem, bool clustered) {
    httest_halftone ht(mem, 8, 8, 65, 64, false);
    for (std::uint32_t i = 0; i < 65; ++i) ht.comp.corder.levels[i] = i;
    auto* bits = static_cast<kx_ht_bit*>(ht.comp.corder.bit_data);
    for (std::uint32_t i = 0; i < 64; ++i) {
        // Dispersed: the bits of i reversed and spread over x and y.
        std::uint32_t x = 0, y = 0;
        for (int b = 0; b < 3; ++b) {
            y |= ((i >> (2 * b)) & 1u) << (2 - b);
            x |= (((i >> (2 * b + 1)) & 1u) ^ ((i >> (2 * b)) & 1u)) << (2 - b);
        }
        bits[i].offset = clustered ? i : y * 8 + x;
    }
    kx_ht_construct_bits(&ht.comp.corder);
    return ht.record();
}

// The installations the playback asks for, counted (rendering threads
// install too).
std::atomic<int> g_httest_installs{0};
int httest_counting_install(kq_imager_state* pis, kx_device* dev, const std::uint8_t* data, std::uint32_t size,
                            kq_memory_t* mem) {
    ++g_httest_installs;
    return kx_ht_read_and_install(pis, dev, data, size, mem);
}

TEST_F(ClistHalftone, ALaterBandTakesBackTheHalftoneOfTheSameRecord) {
    const httest_bytes a = httest_order_record(env.mem(), false);
    const httest_bytes b = httest_order_record(env.mem(), true);
    ASSERT_EQ(a.size(), b.size());
    ASSERT_NE(a, b);
    kx_device md{};
    md.color_info = kx_make_color_info(1, 1, kx_cinfo_polarity_subtractive, 1, 0, 1, 0, 2, 0, "DeviceGray");
    auto cdev = std::make_unique<kx_device_clist>();
    g_httest_installs = 0;
    // One band's imager state: made fresh, given the record, released at
    // the band's end.
    struct band {
        kq_imager_state pis = kx_imager_state_template();
        band(kq_memory_t* mem) { EXPECT_EQ(kq_imager_state_initialize(&pis, mem), 0); }
        ~band() { kq_imager_state_release(&pis); }
    };
    auto install = [&](band& bd, const httest_bytes& rec, kx_device* dev) {
        return clist_install_band_halftone(cdev.get(), &bd.pis, dev, rec.data(), static_cast<std::uint32_t>(rec.size()),
                                           env.mem(), httest_counting_install);
    };
    // The level-20 tile of a band's halftone, rendered through its cache.
    auto tile = [](const kx_device_halftone* ht) {
        kx_device_color dc{};
        color_set_binary_halftone_component(&dc, ht, 0, 1, 20, 0);
        EXPECT_EQ(kx_dc_ht_binary_load_cache(&dc), 0);
        return dc.colors.binary.b_tile;
    };

    const kx_device_halftone* first = nullptr;
    const kx_ht_tile* first_tile = nullptr;
    {
        band b1(env.mem());
        ASSERT_GE(install(b1, a, &md), 0);
        EXPECT_EQ(g_httest_installs, 1);
        first = b1.pis.device_halftone;
        ASSERT_NE(first, nullptr);
        EXPECT_EQ(cdev->kept_halftone, first);
        first_tile = tile(first);
        ASSERT_NE(first_tile, nullptr);
        EXPECT_EQ(first_tile->level, 20);
        // The same record again in the same band: nothing changes.
        ASSERT_GE(install(b1, a, &md), 0);
        EXPECT_EQ(g_httest_installs, 1);
        EXPECT_EQ(b1.pis.device_halftone, first);
    }
    // The band's end leaves the halftone with the device alone.
    ASSERT_EQ(cdev->kept_halftone, first);
    EXPECT_EQ(rc_count(first), 1);
    {
        // The next band reads the same bytes: no installation, the same
        // halftone with the tile the first band rendered still in its cache.
        band b2(env.mem());
        ASSERT_GE(install(b2, a, &md), 0);
        EXPECT_EQ(g_httest_installs, 1);
        EXPECT_EQ(b2.pis.device_halftone, first);
        EXPECT_EQ(b2.pis.effective_transfer[0], b2.pis.transfer.gray.map);
        EXPECT_EQ(rc_count(first), 2);
        EXPECT_EQ(tile(b2.pis.device_halftone), first_tile);
        EXPECT_EQ(first_tile->level, 20);
        // A record of other bytes is installed afresh and kept instead; the
        // band's first halftone goes once nobody holds it.
        ASSERT_GE(install(b2, b, &md), 0);
        EXPECT_EQ(g_httest_installs, 2);
        ASSERT_NE(b2.pis.device_halftone, first);
        EXPECT_EQ(cdev->kept_halftone, b2.pis.device_halftone);
        EXPECT_EQ(cdev->kept_halftone_size, b.size());
        EXPECT_EQ(httest_bytes(cdev->kept_halftone_record, cdev->kept_halftone_record + b.size()), b);
        // Its orders are the clustered ones: row 0 fills first.
        const kx_ht_tile* t = tile(b2.pis.device_halftone);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->tiles.data[0], 0xff);
        EXPECT_EQ(t->tiles.data[t->tiles.raster], 0xff);
        EXPECT_EQ(t->tiles.data[2 * t->tiles.raster], 0xf0);
    }
    {
        // Back to the first record: installed again, not taken from a
        // halftone that was given up.
        band b3(env.mem());
        ASSERT_GE(install(b3, a, &md), 0);
        EXPECT_EQ(g_httest_installs, 3);
        const kx_ht_tile* t = tile(b3.pis.device_halftone);
        ASSERT_NE(t, nullptr);
        EXPECT_NE(t->tiles.data[2 * t->tiles.raster], 0xf0);
        // A device of three components cannot take the kept one-component
        // halftone: the record is read for it, and refused.
        kx_device rgb{};
        rgb.color_info = kx_make_color_info(3, 3, kx_cinfo_polarity_additive, 24, kx_cinfo_no_gray_index, 255, 255,
                                            256, 256, "DeviceRGB");
        const kx_device_halftone* held = b3.pis.device_halftone;
        EXPECT_EQ(install(b3, a, &rgb), kq_error_rangecheck);
        EXPECT_EQ(g_httest_installs, 4);
        EXPECT_EQ(b3.pis.device_halftone, held);
        EXPECT_EQ(cdev->kept_halftone, held);
    }
    // Given up at the page's end (the fixture's leak check sees the rest).
    clist_release_kept_halftone(cdev.get());
    EXPECT_EQ(cdev->kept_halftone, nullptr);
    EXPECT_EQ(cdev->kept_halftone_record, nullptr);
    clist_release_kept_halftone(cdev.get());
}

// Pages with halftone fills printed on "pbmraw" banded, on one thread and
// on two rendering threads, equal the full page byte for byte; the bands
// of a page with one halftone install it once.
class ClistHalftoneBands : public testing::env_fixture {
protected:
    void SetUp() override {
        ASSERT_EQ(kq_iodev_init(env.mem()), 0);
        for (int i = 0; kq_getdevice(i); ++i)
            if (std::strcmp(kq_getdevice(i)->name, "pbmraw") == 0) proto = kq_getdevice(i);
        ASSERT_NE(proto, nullptr);
        saved_hooks = clist_playback_hook_table;
        clist_playback_hook_table.install_halftone = httest_counting_install;
    }
    void TearDown() override {
        clist_playback_hook_table = saved_hooks;
        kq_iodev_finit(env.mem());
        env_fixture::TearDown();
    }

    // Rectangles of halftone gray at many levels, crossing band edges;
    // with `change`, a second halftone in the middle of the page and the
    // first again after it.
    static void draw(kx_device* d, const kx_device_halftone* a, const kx_device_halftone* b, bool change) {
        auto fill = [d](int x0, int y0, int x1, int y1, const kx_device_halftone* ht, int level) {
            kx_device_color dc{};
            color_set_binary_halftone_component(&dc, ht, 0, 1, level, 0);
            const kq_fixed_edge left{{int2fixed(x0), int2fixed(y0)}, {int2fixed(x0), int2fixed(y1)}};
            const kq_fixed_edge right{{int2fixed(x1), int2fixed(y0)}, {int2fixed(x1), int2fixed(y1)}};
            EXPECT_EQ(d->procs.fill_trapezoid(d, &left, &right, int2fixed(y0), int2fixed(y1), 0, &dc, lop_default), 0);
        };
        for (int i = 0; i < 24; ++i) {
            const int x = 13 + (i % 6) * 97, y = 11 + (i / 6) * 173;
            fill(x, y, x + 83, y + 150 + i, a, (i * 11) % 65);
        }
        if (change) {
            fill(40, 200, 560, 420, b, 29);
            fill(100, 300, 300, 700, a, 40);
            fill(250, 500, 600, 780, b, 50);
        }
    }

    // The page's lines: full (band_height 0) or banded with `threads`
    // rendering threads.
    std::vector<std::vector<std::uint8_t>> page(int band_height, int threads, bool change) {
        std::vector<std::vector<std::uint8_t>> rows;
        kx_device* d = nullptr;
        EXPECT_EQ(kq_copydevice(&d, proto, env.mem()), 0);
        if (!d) return rows;
        kx_device_printer* pdev = prn_dev(d);
        std::strcpy(pdev->fname, "nul:");
        pdev->space_params.banding_type = band_height ? kx_banding_always : kx_banding_never;
        pdev->space_params.BandHeight = band_height;
        pdev->num_render_threads_requested = threads;
        EXPECT_EQ(kq_opendevice(pdev), 1);
        EXPECT_EQ(prn_is_banded(pdev), band_height != 0);
        // The halftones as an interpreter's imager states hold them.
        kq_imager_state pa = kx_imager_state_template(), pb = kx_imager_state_template();
        EXPECT_EQ(kq_imager_state_initialize(&pa, env.mem()), 0);
        EXPECT_EQ(kq_imager_state_initialize(&pb, env.mem()), 0);
        const httest_bytes ra = httest_order_record(env.mem(), false), rb = httest_order_record(env.mem(), true);
        EXPECT_GE(kx_ht_read_and_install(&pa, d, ra.data(), static_cast<std::uint32_t>(ra.size()), env.mem()), 0);
        EXPECT_GE(kx_ht_read_and_install(&pb, d, rb.data(), static_cast<std::uint32_t>(rb.size()), env.mem()), 0);
        kx_color_value white[KX_DEVICE_COLOR_MAX_COMPONENTS] = {};
        EXPECT_EQ(d->procs.fill_rectangle(d, 0, 0, d->width, d->height, d->procs.encode_color(d, white)), 0);
        draw(d, pa.device_halftone, pb.device_halftone, change);
        g_httest_installs = 0;
        rows.assign(static_cast<std::size_t>(d->height), std::vector<std::uint8_t>(kx_device_raster(d, false)));
        for (int y = 0; y < d->height; ++y)
            EXPECT_EQ(kdev_prn_get_bits(pdev, y, rows[static_cast<std::size_t>(y)].data(), nullptr), 0) << y;
        kq_imager_state_release(&pa);
        kq_imager_state_release(&pb);
        kq_closedevice(d);
        rc_decrement(d, "test");
        return rows;
    }

    const kx_device* proto = nullptr;
    clist_playback_hooks saved_hooks{};
};

TEST_F(ClistHalftoneBands, BandedPagesEqualTheFullPageAndShareTheHalftone) {
    for (const bool change : {false, true}) {
        SCOPED_TRACE(change ? "the halftone changes mid-page" : "one halftone");
        const auto full = page(0, 0, change);
        ASSERT_FALSE(full.empty());
        // The page is not blank: the fills were drawn.
        bool inked = false;
        for (const auto& row : full)
            for (const std::uint8_t byte : row) inked = inked || byte != 0;
        EXPECT_TRUE(inked);
        for (const int band_height : {7, 16}) {
            SCOPED_TRACE(band_height);
            const auto banded = page(band_height, 0, change);
            EXPECT_TRUE(banded == full);
            // Every band read the record; one of them installed it.
            if (!change) {
                EXPECT_EQ(g_httest_installs, 1);
            }
            EXPECT_TRUE(page(band_height, 2, change) == full) << "two rendering threads";
            EXPECT_EQ(env.err().find("not started"), std::string::npos) << env.err();
        }
    }
}

}  // namespace
}  // namespace corvane
