// Palettes, foreground, halftone objects and raster remapping through the
// interpreter (observer commands dump the state), with the remapping tables
// and the monochrome print mode's device patch checked directly.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/color/cmap_procs.h"
#include "base/color/color_encode.h"
#include "base/clip/clip_ops.h"
#include "base/color/halftone.h"
#include "base/device/device_mgmt.h"
#include "base/device/mem_device.h"
#include "base/path/path_construct.h"
#include "base/state/coord_ops.h"
#include "base/state/gstate.h"
#include "base/state/state_color.h"
#include "pcl/pcl_cmap.h"
#include "pcl/pcl_color_base.h"
#include "pcl/pcl_ht.h"
#include "pcl/pcl_indexed.h"
#include "pcl/pcl_gstate.h"
#include "pcl/pcl_palette.h"
#include "pcl/testing/pcl_fixture.h"

namespace corvane::testing {
namespace {

using ::testing::HasSubstr;

std::string hex3(const std::uint8_t* p)
{
    char buf[8];
    std::snprintf(buf, sizeof buf, "%02x%02x%02x", p[0], p[1], p[2]);
    return buf;
}

// ESC&y#Q logs the store (ids in key order with entry # of each palette,
// '*' for the current one), the selected and control ids, the stack depth
// and the foreground colour.
int dump_store(pcl_args_t* args, pcl_state_t* pcs)
{
    std::vector<std::pair<int, std::string>> ids;
    pl_dict_enum_t e;
    pl_dict_enum_begin(&pcs->palette_store, &e);
    const std::uint8_t* key;
    std::uint32_t size;
    void* value;
    while (pl_dict_enum_next(&e, &key, &size, &value)) {
        auto* p = static_cast<pcl_palette_t*>(value);
        const int id = (key[0] << 8) | key[1];
        const int i = std::min(int_value(args), p->pindexed->num_entries - 1);
        ids.emplace_back(id, std::to_string(id) + (p == pcs->ppalet ? "*" : "") + ":" +
                                 hex3(p->pindexed->palette + 3 * i) + (p == pcs->pdflt_palette ? "d" : ""));
    }
    std::sort(ids.begin(), ids.end());
    std::string s = "store";
    for (auto& i : ids)
        s += " " + i.second;
    int depth = 0;
    for (pcl_pstack_entry_t* p = pcs->palette_stack; p; p = p->pnext)
        ++depth;
    s += " | sel " + std::to_string(pcs->sel_palette_id) + " ctrl " + std::to_string(pcs->ctrl_palette_id) +
         " stack " + std::to_string(depth) + " fg " + (pcs->pfrgrnd ? hex3(pcs->pfrgrnd->color) : "none");
    pcl_log_event(s);
    return 0;
}
// ESC&y#R logs the current palette's halftone.
int dump_ht(pcl_args_t*, pcl_state_t* pcs)
{
    const pcl_ht_t* pht = pcs->ppalet->pht;
    char buf[200];
    const pcl_lookup_tbl_t* lut = pht->comps[0].plktbl;
    const std::string lut_text =
        lut ? "yes(" + std::to_string(lut->ptbl[0]) + ":" + std::to_string(pcl_lookup_tbl_get_tbl(lut, 0)[0]) + "," +
                  std::to_string(pcl_lookup_tbl_get_tbl(lut, 0)[200]) + ")"
            : "no";
    std::snprintf(buf, sizeof buf, "ht method %d gamma %g lut %s dither %s last %d shared-dflt %d mono %d",
                  pht->render_method, pht->comps[0].inv_gamma, lut_text.c_str(),
                  pht->pdither ? (std::to_string(pht->pdither->height) + "x" + std::to_string(pht->pdither->width) +
                                  ":" + std::to_string(pht->pdither->data[6]) + "," +
                                  std::to_string(pht->pdither->data[7]))
                                     .c_str()
                               : "no",
                  pcs->last_render_method, pht == pcs->pdflt_ht, pcs->monochrome_mode);
    pcl_log_event(buf);
    return 0;
}
// ESC&y#G logs the print mode and whether the device maps red to gray.
int dump_gray(pcl_args_t*, pcl_state_t* pcs)
{
    kx_device* dev = pcs->pgs->device;
    frac out[3] = {};
    dev->procs.get_color_mapping_procs(dev)->map_rgb(dev, nullptr, frac_1, 0, 0, out);
    const bool gray = out[0] == out[1] && out[1] == out[2];
    pcl_log_event(std::string("mono ") + (pcs->monochrome_mode ? "1" : "0") + " device-gray " + (gray ? "1" : "0"));
    return 0;
}
// ESC&y#T: HP-GL/2's NP.  ESC&y#V marks the page.
int np_command(pcl_args_t* args, pcl_state_t* pcs) { return pcl_palette_NP(pcs, int_value(args)); }
int mark_command(pcl_args_t*, pcl_state_t* pcs)
{
    pcs->have_page = true;
    return 0;
}
// ESC&y#X logs the base tables of the current indexed space.
int dump_base(pcl_args_t*, pcl_state_t* pcs)
{
    const pcl_cs_base_t* b = pcs->ppalet->pindexed->pbase;
    pcl_log_event(std::string("base ") + std::to_string(b->type) + " lut1 " + (b->client_data.plktbl1 ? "yes" : "no") +
                  " lut2 " + (b->client_data.plktbl2 ? "yes" : "no"));
    return 0;
}

const pcl_command_definition_t store_def = {dump_store, pca_raster_graphics};
const pcl_command_definition_t ht_def = {dump_ht, 0};
const pcl_command_definition_t np_def = {np_command, 0};
const pcl_command_definition_t mark_def = {mark_command, 0};
const pcl_command_definition_t base_def = {dump_base, 0};
const pcl_command_definition_t gray_def = {dump_gray, 0};
int observe_register(pcl_parser_state_t* pst, kq_memory_t*)
{
    return pcl_define_test_commands(pst, {
        {'Q', &store_def}, {'R', &ht_def}, {'T', &np_def}, {'V', &mark_def}, {'X', &base_def}, {'G', &gray_def}
    });
}
const pcl_init_t observe_module = {observe_register, nullptr, nullptr};

kx_device make_rgb_device()
{
    kx_device d = make_pcl_rec_device("rgbpal", 3);
    d.procs.map_rgb_color = kx_default_rgb_map_rgb_color;
    d.procs.encode_color = kx_default_rgb_map_rgb_color;
    return d;
}
const kx_device rgb_proto = make_rgb_device();
const kx_device* const rgb_device_list[] = {&rgb_proto, nullptr};

class pcl_palette_test : public pcl_driver_fixture {
protected:
    void SetUp() override
    {
        pcl_driver_fixture::SetUp();
        use_modules_with(&observe_module);
        devices = rgb_device_list;
    }
    // The last event of a job starting with `what`.
    std::string last(const std::string& job, const std::string& what)
    {
        return last_event(log_of(job), what);
    }
    std::string store_after(const std::string& job, int entry = 1) { return last(job + "\033&y" + std::to_string(entry) + "Q", "store"); }
    std::string ht_after(const std::string& job) { return last(job + "\033&y0R", "ht "); }
    std::string gray_after(const std::string& job) { return last(job + "\033&y0G", "mono "); }
};

std::string bytes(std::initializer_list<int> v)
{
    std::string s;
    for (int b : v)
        s += static_cast<char>(b);
    return s;
}

const std::string rgb8 = "\033*v6W" + bytes({0, 0, 3, 8, 8, 8});

TEST_F(pcl_palette_test, StoreSelectionControlAndStack)
{
    const struct {
        const char* what;
        std::string job;
        const char* store;
    } cases[] = {
        {"after reset", "\033E", "store 0*:000000d | sel 0 ctrl 0 stack 0 fg 000000"},
        {"copy under 5, select it, change it: 0 keeps its colour",
         "\033E" + rgb8 + "\033&p5I\033&p6C\033&p5S\033*v1a2b3c1I",
         "store 0:ff0000 5*:010203 | sel 5 ctrl 5 stack 0 fg 000000"},
        {"selecting a missing id changes nothing", "\033E\033&p7S", "store 0*:000000d | sel 0 ctrl 0 stack 0 fg 000000"},
        {"control 6 with equal ids does nothing", "\033E\033&p6C", "store 0*:000000d | sel 0 ctrl 0 stack 0 fg 000000"},
        {"push, change, pop restores", "\033E" + rgb8 + "\033*p0P\033*v9a9b9c1I\033*p1P",
         "store 0*:ff0000 | sel 0 ctrl 0 stack 0 fg 000000"},
        {"pop on an empty stack", "\033E\033*p1P", "store 0*:000000d | sel 0 ctrl 0 stack 0 fg 000000"},
        {"push twice, clear the stack", "\033E\033*p0P\033*p0P\033&p1C",
         "store 0*:000000d | sel 0 ctrl 0 stack 0 fg 000000"},
        {"push stays on the stack", "\033E\033*p0P", "store 0*:000000d | sel 0 ctrl 0 stack 1 fg 000000"},
        {"control 0 with 3 selected removes the others and resets 3",
         "\033E" + rgb8 + "\033&p3I\033&p6C\033&p4I\033&p6C\033&p3S\033&p0C",
         "store 3*:000000d | sel 3 ctrl 4 stack 0 fg 000000"},
        {"control 2 with the selected id resets it",
         "\033E" + rgb8 + "\033&p0I\033&p2C", "store 0*:000000d | sel 0 ctrl 0 stack 0 fg 000000"},
        {"control 2 with another id removes it",
         "\033E" + rgb8 + "\033&p8I\033&p6C\033&p2C", "store 0*:ff0000 | sel 0 ctrl 8 stack 0 fg 000000"},
        // One palette under two ids: both are the current one.
        {"ids are 16 bits", "\033E\033&p65541I\033&p6C", "store 0*:000000d 5*:000000d | sel 0 ctrl 5 stack 0 fg 000000"},
        {"printer reset clears the store and stack", "\033E" + rgb8 + "\033&p5I\033&p6C\033*p0P\033E",
         "store 0*:000000d | sel 0 ctrl 0 stack 0 fg 000000"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(store_after(c.job), c.store) << c.what;
}

TEST_F(pcl_palette_test, OverlayLeavesTheStoreAsItWas)
{
    // The overlay's reset builds its default palette under id 0 for the
    // overlay alone: palette 0 of the job is back when it ends, whichever
    // palette is selected.
    const std::string ovl = "\033&f7y0X\033&f1X\033&f7y4X";
    const std::string page = "\033&y0V\f";
    EXPECT_EQ(store_after("\033E" + rgb8 + "\033&p5I\033&p6C\033&p5S\033*v1a2b3c1I" + ovl + page),
              "store 0:ff0000 5*:010203 | sel 5 ctrl 5 stack 0 fg 000000");
    EXPECT_EQ(store_after("\033E" + rgb8 + ovl + page), "store 0*:ff0000 | sel 0 ctrl 0 stack 0 fg 000000");
}

TEST_F(pcl_palette_test, Foreground)
{
    const struct {
        const char* what;
        std::string job;
        const char* fg;
    } cases[] = {
        {"PCL palette: 9 of 8 is 1", "\033E" + rgb8 + "\033*v9S", "fg ff0000"},
        {"HP-GL/2 palette: 9 of 8 is 2", "\033E" + rgb8 + "\033&y8T\033*v9S", "fg 00ff00"},
        {"negative wraps into range", "\033E" + rgb8 + "\033*v-1S", "fg ffffff"},
        {"HP-GL/2 negative wraps too", "\033E" + rgb8 + "\033&y8T\033*v-2S", "fg 00ffff"},
        {"one entry: always 0", "\033E" + rgb8 + "\033&y1T\033*v5S", "fg 000000"},
        {"one entry under HP-GL/2 beyond range", "\033E" + rgb8 + "\033&y1T\033*v1S", "fg 000000"},
        {"the foreground is a snapshot", "\033E" + rgb8 + "\033*v3S\033*v1a2b3c3I", "fg ffff00"},
        {"ignored in raster mode", "\033E" + rgb8 + "\033*r1A\033*v6S", "fg 000000"},
    };
    for (const auto& c : cases)
        EXPECT_THAT(store_after(c.job), HasSubstr(c.fg)) << c.what;
}

TEST_F(pcl_palette_test, HalftoneSettings)
{
    EXPECT_EQ(ht_after("\033E"), "ht method 3 gamma 1 lut no dither no last 3 shared-dflt 1 mono 0");
    // 4 is stored as 3; 20 and more change nothing.
    EXPECT_EQ(ht_after("\033E\033*t4J"), "ht method 3 gamma 1 lut no dither no last 4 shared-dflt 1 mono 0");
    EXPECT_EQ(ht_after("\033E\033*t7J"), "ht method 7 gamma 1 lut no dither no last 7 shared-dflt 0 mono 0");
    EXPECT_EQ(ht_after("\033E\033*t7J\033*t20J"), "ht method 7 gamma 1 lut no dither no last 20 shared-dflt 0 mono 0");
    // Gamma: 0 gives inverse 1, -1 is ignored.
    EXPECT_THAT(ht_after("\033E\033*t2I"), HasSubstr("gamma 0.5"));
    EXPECT_THAT(ht_after("\033E\033*t2I\033*t0I"), HasSubstr("gamma 1 "));
    EXPECT_THAT(ht_after("\033E\033*t2I\033*t-1I"), HasSubstr("gamma 0.5"));
    // User dither: 1 plane 2 × 2 with 10 bytes, zeros stored as 1; 9 bytes ignored.
    EXPECT_THAT(ht_after("\033E\033*m10W" + bytes({0, 1, 0, 2, 0, 2, 0, 7, 0, 9})), HasSubstr("dither 2x2:1,7"));
    EXPECT_THAT(ht_after("\033E\033*m9W" + bytes({0, 1, 0, 2, 0, 2, 0, 7, 0})), HasSubstr("dither no"));
    EXPECT_THAT(ht_after("\033E\033*m10W" + bytes({0, 2, 0, 2, 0, 2, 0, 7, 0, 9})), HasSubstr("dither no"));
    // 3 planes of 65535 × 65535 need far more than the data: ignored.
    EXPECT_THAT(ht_after("\033E\033*m10W" + bytes({0, 3, 0xff, 0xff, 0xff, 0xff, 1, 2, 3, 4})), HasSubstr("dither no"));
}

std::string lookup_table(int cspace, bool identity)
{
    std::string t = bytes({cspace, 0});
    for (int c = 0; c < 3; ++c)
        for (int i = 0; i < 256; ++i)
            t += static_cast<char>(identity ? i : 255 - i);
    return t;
}

TEST_F(pcl_palette_test, LookupTables)
{
    // A device table goes into the halftone; ESC*l0W removes it.
    EXPECT_THAT(ht_after("\033E\033*l770W" + lookup_table(0, true)), HasSubstr("lut yes"));
    EXPECT_THAT(ht_after("\033E\033*l770W" + lookup_table(0, true) + "\033*l0W"), HasSubstr("lut no"));
    // A CMY table is turned into the RGB form: an identity stays the identity.
    EXPECT_THAT(ht_after("\033E\033*l770W" + lookup_table(1, true)), HasSubstr("lut yes(0:0,200)"));
    EXPECT_THAT(ht_after("\033E\033*l770W" + lookup_table(1, false)), HasSubstr("lut yes(0:255,55)"));
    // Other sizes are ignored; gamma drops the table.
    EXPECT_THAT(ht_after("\033E\033*l769W" + lookup_table(0, true).substr(1)), HasSubstr("lut no"));
    EXPECT_THAT(ht_after("\033E\033*l770W" + lookup_table(0, true) + "\033*t1I"), HasSubstr("lut no"));
    // A CIE table on a device palette changes nothing.
    EXPECT_EQ(last("\033E\033*l770W" + lookup_table(2, true) + "\033&y0X", "base"), "base 0 lut1 no lut2 no");
    // A colorimetric table on a use-CIE colorimetric palette goes into the base.
    EXPECT_EQ(last("\033%-12345X@PJL SET USECIECOLOR = ON\n\033E\033*r3U\033*l770W" + lookup_table(2, true) +
                       "\033&y0X",
                   "base"),
              "base 2 lut1 yes lut2 no");
}

TEST_F(pcl_palette_test, MonochromeModeOnlyBeforeTheFirstMark)
{
    EXPECT_THAT(ht_after("\033E\033&b1M"), HasSubstr("mono 1"));
    EXPECT_THAT(ht_after("\033E\033&b1M\033&b0M"), HasSubstr("mono 0"));
    EXPECT_THAT(ht_after("\033E\033&y0V\033&b1M"), HasSubstr("mono 0"));
    EXPECT_THAT(ht_after("\033E\033&b2M"), HasSubstr("mono 0"));
}

TEST_F(pcl_palette_test, MonochromeModeSetInsideACallDoesNotOutliveIt)
{
    // The call's print mode goes with its state, and so does the device's
    // gray mapping; an execute keeps both.
    const std::string mono = "\033&f7y0X\033&b1M\033&f1X";
    const std::string colour = "\033&f8y0X\033&b0M\033&f1X";
    EXPECT_EQ(gray_after("\033E" + mono + "\033&f7y3X"), "mono 0 device-gray 0");
    EXPECT_EQ(gray_after("\033E" + mono + "\033&f7y2X"), "mono 1 device-gray 1");
    EXPECT_EQ(gray_after("\033E" + colour + "\033&b1M\033&f8y3X"), "mono 1 device-gray 1");
    EXPECT_EQ(gray_after("\033E" + colour + "\033&b1M\033&f8y2X"), "mono 0 device-gray 0");
}

// ---- Monochrome mapping, halftone install and remapping, directly ---------------------------

struct pcl_palette_direct : env_fixture {
    pcl_state_t pcs{};
    void SetUp() override
    {
        env_fixture::SetUp();
        pcl_init_state(&pcs, env.mem());
    }
    void TearDown() override
    {
        pcl_free_default_objects(env.mem(), &pcs);
        pcl_free_gstate_stk(&pcs);
        env_fixture::TearDown();
    }
};

TEST(pcl_cmap, RemapTables)
{
    std::uint8_t pal[768] = {};
    std::uint8_t table[256];
    int white = -1;
    auto set_white = [&](int i) { std::memset(pal + 3 * i, 255, 3); };
    // {white, black} at 1 bit: no table.
    set_white(0);
    EXPECT_EQ(pcl_cmap_build_remap_array(pal, 2, table, &white, 1), 0);
    EXPECT_EQ(white, 0);
    // No white and full range: none, white index = m.
    std::memset(pal, 0, sizeof pal);
    EXPECT_EQ(pcl_cmap_build_remap_array(pal, 2, table, &white, 1), 0);
    EXPECT_EQ(white, 2);
    // Entries 1 and 3 white at 2 bits: pixel 3 -> 1 in every position.
    set_white(1);
    set_white(3);
    ASSERT_EQ(pcl_cmap_build_remap_array(pal, 4, table, &white, 2), 1);
    EXPECT_EQ(white, 1);
    EXPECT_EQ(table[0xff], 0x55);
    EXPECT_EQ(table[0x1b], 0x19);   // 0 1 2 3 -> 0 1 2 1
    // Eight entries, 8-bit pixels: 10 -> 2, or the first white when 2 is white.
    std::memset(pal, 0, sizeof pal);
    set_white(0);
    ASSERT_EQ(pcl_cmap_build_remap_array(pal, 8, table, &white, 8), 1);
    EXPECT_EQ(table[10], 2);
    EXPECT_EQ(table[7], 7);
    EXPECT_EQ(table[255], 7);
    set_white(2);
    ASSERT_EQ(pcl_cmap_build_remap_array(pal, 8, table, &white, 8), 1);
    EXPECT_EQ(table[10], 0);
    EXPECT_EQ(table[2], 0);
    EXPECT_EQ(table[8], 0);
}

TEST(pcl_cmap, ApplyRows)
{
    std::uint8_t table[256];
    for (int i = 0; i < 256; ++i)
        table[i] = static_cast<std::uint8_t>(~i);
    // A 12-pixel 1-bit row: both bytes, the padding bits of the second too.
    std::uint8_t row[2] = {0xf0, 0xa0};
    pcl_cmap_int_apply_ary(table, row, 1, 12);
    EXPECT_EQ(row[0], 0x0f);
    EXPECT_EQ(row[1], 0x5f);
    // 3-bit pixels straddle bytes: 3 pixels 1, 6, 7 with table v -> 7 - v.
    std::uint8_t t3[256] = {};
    for (int i = 0; i < 8; ++i)
        t3[i] = static_cast<std::uint8_t>(7 - i);
    std::uint8_t row3[2] = {0x3b, 0x80};   // 001 110 111 0000000
    pcl_cmap_int_apply_ary(t3, row3, 3, 3);
    EXPECT_EQ(row3[0], 0xc4);              // 110 001 00
    EXPECT_EQ(row3[1], 0x00);              // 0 and zeroed padding
}

TEST_F(pcl_palette_direct, TransparencyAndPatternRemap)
{
    palette_do_reset(&pcs, pcl_reset_initial);
    int white = -1;
    // Default palette {white, black}: no table.
    EXPECT_EQ(pcl_cmap_create_remap_ary(&pcs, &white), nullptr);
    EXPECT_EQ(white, 0);
    // Opaque source and pattern: none, white index = palette size.
    pcs.source_transparent = pcs.pattern_transparent = 0;
    EXPECT_EQ(pcl_cmap_create_remap_ary(&pcs, &white), nullptr);
    EXPECT_EQ(white, 2);

    // A coloured 2-bit pattern over a 4-entry palette with 1 and 3 white.
    pcl_cs_indexed_t* pindexed = nullptr;
    pcl_cid_data_t cid{};
    cid.len = 6;
    cid.original_cspace = pcl_cspace_num;
    cid.u_hdr = pcl_cid_hdr_t{0, 0, 2, {8, 8, 8}};
    ASSERT_EQ(pcl_cs_indexed_build_cspace(&pcs, &pindexed, &cid, false, false, env.mem()), 0);
    const float white3[3] = {255, 255, 255};
    ASSERT_EQ(pcl_cs_indexed_set_palette_entry(&pindexed, 1, white3), 0);
    std::uint8_t pixels[2] = {0xff, 0x1b};
    const pcl_cmap_pixmap_t in{pixels, 1, 4, 2, 2};
    pcl_cmap_pixmap_t out{};
    ASSERT_EQ(pcl_cmap_map_raster(pindexed, &white, &in, &out, true, env.mem()), 0);
    ASSERT_NE(out.data, pixels);
    EXPECT_EQ(out.data[0], 0x55);
    EXPECT_EQ(out.data[1], 0x19);
    EXPECT_EQ(pixels[0], 0xff);
    kq_free_object(env.mem(), out.data, "test");
    ASSERT_EQ(pcl_cmap_map_raster(pindexed, &white, &in, &out, false, env.mem()), 0);
    EXPECT_EQ(out.data, pixels);
    EXPECT_EQ(pixels[0], 0x55);
    rc_decrement(pindexed, "test");
}

// The monochrome patch: RGB becomes gray on the device's own procedures,
// and the device gets its procedure back when the mode ends or the state goes.
const kx_cm_color_map_procs* test_rgb_procs(const kx_device*) { return &DeviceRGB_procs; }

// Painting is invisible when pattern transparency is in effect (not merely
// set) and the pattern is white or the foreground is white.
TEST_F(pcl_palette_direct, InvisiblePattern)
{
    palette_do_reset(&pcs, pcl_reset_initial);   // {white, black}, foreground black
    const struct {
        const char* what;
        int in_effect, setting, type, fg_entry;
        bool invisible;
    } cases[] = {
        {"transparent solid black", 1, 1, 0, 1, false},
        {"transparent white pattern", 1, 1, 1, 1, true},
        {"opaque white pattern", 0, 0, 1, 1, false},
        {"transparent, white foreground", 1, 1, 0, 0, true},
        {"transparent shading in a white foreground", 1, 1, 2, 0, true},
        {"opaque, white foreground", 0, 0, 0, 0, false},
        {"transparency only set, not yet in effect", 0, 1, 1, 0, false},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(pcl_frgrnd_set_foreground(&pcs, c.fg_entry), 0);
        pcs.pattern_transparent = c.in_effect;
        pcs.pcl_pattern_transparent = c.setting;
        pcs.pattern_type = c.type;
        EXPECT_EQ(is_invisible_pattern(&pcs), c.invisible) << c.what;
    }
}

TEST_F(pcl_palette_direct, MonochromePatchIsRestored)
{
    kx_device dev = make_rgb_device();
    dev.procs.get_color_mapping_procs = test_rgb_procs;
    kq_state* pgs = kq_state_alloc(env.mem());
    ASSERT_NE(pgs, nullptr);
    kx_device* saved = pgs->device;
    pgs->device = &dev;
    pcs.pgs = pgs;
    pcs.monochrome_mode = true;
    pcl_update_mono(&pcs);
    EXPECT_NE(dev.procs.get_color_mapping_procs, test_rgb_procs);
    frac out[3] = {};
    dev.procs.get_color_mapping_procs(&dev)->map_rgb(&dev, nullptr, frac_1, 0, 0, out);
    const frac g = static_cast<frac>((30 * frac_1 + 50) / 100);
    EXPECT_EQ(out[0], g);
    EXPECT_EQ(out[1], g);
    EXPECT_EQ(out[2], g);
    // A second state on the same device does not patch it twice.
    pcl_state_t other{};
    other.pgs = pgs;
    other.monochrome_mode = true;
    pcl_update_mono(&other);
    EXPECT_EQ(other.mono_dev, nullptr);
    pcs.monochrome_mode = false;
    pcl_update_mono(&pcs);
    EXPECT_EQ(dev.procs.get_color_mapping_procs, test_rgb_procs);
    // Freeing a state in monochrome mode restores the device as well.
    pcs.monochrome_mode = true;
    pcl_update_mono(&pcs);
    pcl_free_default_objects(env.mem(), &pcs);
    EXPECT_EQ(dev.procs.get_color_mapping_procs, test_rgb_procs);
    pcs.pgs = nullptr;
    pgs->device = saved;
    kq_state_free_chain(pgs);
}

// A macro call: the saved state holds its palette and foreground; on return
// the store and stack made during the call live on, and the saved palette
// is back under its id.
TEST_F(pcl_palette_direct, MacroCopiesKeepTheStoreAlive)
{
    palette_do_reset(&pcs, pcl_reset_initial);
    pcl_palette_t* before = pcs.ppalet;
    pcl_state_t saved = pcs;
    ASSERT_EQ(palette_do_copy(&saved, &pcs, pcl_copy_before_call), 0);
    // During the call: a new configuration under id 0 and a copy under 9.
    pcl_cid_data_t cid{};
    cid.len = 6;
    cid.original_cspace = pcl_cspace_num;
    cid.u_hdr = pcl_cid_hdr_t{0, 0, 3, {8, 8, 8}};
    ASSERT_EQ(pcl_palette_set_cid(&pcs, &cid, false, false), 0);
    ASSERT_EQ(pcl_frgrnd_set_foreground(&pcs, 2), 0);
    EXPECT_NE(pcs.ppalet, before);
    rc_increment(pcs.ppalet);
    ASSERT_EQ(pcl_palette_store_put(&pcs, 9, pcs.ppalet), 0);
    ASSERT_EQ(palette_do_copy(&saved, &pcs, pcl_copy_after_call), 0);
    pcs = saved;
    EXPECT_EQ(pcs.ppalet, before);
    EXPECT_EQ(pcl_palette_store_get(&pcs, 0), before);
    ASSERT_NE(pcl_palette_store_get(&pcs, 9), nullptr);
    EXPECT_EQ(pcl_palette_store_get(&pcs, 9)->pindexed->num_entries, 8);
    EXPECT_EQ(pcs.pfrgrnd->color[1], 0);   // black again, not the green of the call
    // A call that changed nothing gives every reference back.
    saved = pcs;
    ASSERT_EQ(palette_do_copy(&saved, &pcs, pcl_copy_before_call), 0);
    ASSERT_EQ(palette_do_copy(&saved, &pcs, pcl_copy_after_call), 0);
    pcs = saved;
    EXPECT_EQ(before->rc.ref_count, 2);   // the store and the default slot
}

// The ordered dither goes in once per state: a 50 % gray on a 1-bit device
// shows the 16 × 16 threshold pattern; later calls install nothing.
TEST_F(pcl_palette_direct, HalftoneInstalledOncePerState)
{
    kq_state* pgs = kq_state_alloc(env.mem());
    ASSERT_NE(pgs, nullptr);
    kx_device_memory* mdev = nullptr;
    ASSERT_EQ(kq_make_mem_device_with_copydevice(&mdev, &mem_mono_device, env.mem(), -1, nullptr), 0);
    mdev->width = 16;
    mdev->height = 16;
    mdev->bitmap_allocator = env.mem();
    ASSERT_EQ(kq_setdevice(pgs, mdev), 0);
    pcs.pgs = pgs;
    EXPECT_FALSE(pcs.halftone_set);
    EXPECT_EQ(pcl_ht_set_halftone(&pcs, nullptr, 0, false), 0);
    EXPECT_TRUE(pcs.halftone_set);
    ASSERT_EQ(pgs->halftone->type, kq_ht_type_threshold);
    const kq_halftone* installed = pgs->halftone;
    EXPECT_EQ(pcl_ht_set_halftone(&pcs, nullptr, 0, false), 0);
    EXPECT_EQ(pgs->halftone, installed);

    const kq_matrix m{1, 0, 0, 1, 0, 0};
    ASSERT_EQ(kq_setmatrix(pgs, &m), 0);
    kq_fixed_rect box{{0, 0}, {16 * 256, 16 * 256}};
    ASSERT_EQ(kx_clip_to_rectangle(pgs, &box), 0);
    ASSERT_EQ(kq_setfilladjust(pgs, 0, 0), 0);
    ASSERT_EQ(kq_setgray(pgs, 0.5), 0);
    const kq_rect r{{0, 0}, {16, 16}};
    ASSERT_EQ(kq_rectfill(pgs, &r, 1), 0);
    // Black pixels (1) are the cells whose threshold the gray does not reach.
    int black = 0, agree = 0;
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x) {
            const bool on = (mdev->line_ptrs[y][x >> 3] >> (7 - (x & 7))) & 1;
            black += on;
            agree += on == (ordered_dither_data[16 * y + x] > 128);
        }
    EXPECT_GT(black, 100);
    EXPECT_LT(black, 156);
    EXPECT_GE(agree, 254);   // the cells at the 128/129 boundary may fall either way

    // The render-method table: built-in dithers and the remap.
    palette_do_reset(&pcs, pcl_reset_initial);
    EXPECT_EQ(pcs.rendering_info[7].pbidither, &clustered_dither_thresh);
    EXPECT_EQ(pcs.rendering_info[4].pbidither, nullptr);
    EXPECT_EQ(pcs.rendering_remap[4], 3);
    pcl_ht_set_print_mode(&pcs, true);
    EXPECT_EQ(pcs.rendering_remap[3], 5);
    EXPECT_EQ(pcs.rendering_remap[0], 5);
    pcl_free_default_objects(env.mem(), &pcs);
    pcs.pgs = nullptr;
    EXPECT_EQ(kq_nulldevice(pgs), 0);
    kq_state_free_chain(pgs);
    kx_device_retain(mdev, false);
}

}  // namespace
}  // namespace corvane::testing
