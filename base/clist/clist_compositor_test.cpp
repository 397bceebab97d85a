// Compositors in a band list: which bands a compositor is written to, the
// cropping range of groups, the compositor loop of playback, and an
// overprint page recorded banded equal to the same page drawn whole.
#include "base/clist/clist_compositor.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "base/clist/clist_cmd.h"
#include "base/clist/clist_format.h"
#include "base/clist/clist_playback.h"
#include "base/color/cmap_procs.h"
#include "base/color/color_encode.h"
#include "base/color/dc_pure.h"
#include "base/color/icc_manager.h"
#include "base/color/overprint.h"
#include "base/core/errors.h"
#include "base/core/lib_seams.h"
#include "base/device/device_mgmt.h"
#include "base/device/mem_device.h"
#include "base/devices/printer.h"
#include "base/path/path_construct.h"
#include "base/state/coord_ops.h"
#include "base/state/gstate.h"
#include "base/stream/iodev.h"
#include "base/stream/stream.h"
#include "base/testing/test_env.h"

namespace corvane {
namespace {

using comptest_bytes = std::vector<std::uint8_t>;

// A prototype needs a page-printing callback, but the tests read their results from the band lists
// or through kdev_prn_get_lines, so this one writes nothing and reports success.
int comptest_print_nothing(kx_device_printer*, std::FILE*) { return 0; }

// Starts from the standard printer table and swaps the five colour slots for 8-bit CMYK ones.
// cmyk_page copies the same five slots into its memory device, so a colour index means the same
// bytes on the banded and the whole page and the two can be compared byte by byte.
kx_device_procs comptest_cmyk_procs() {
    kx_device_procs p = prn_std_procs;
    p.map_cmyk_color = cmyk_8bit_map_cmyk_color;
    p.encode_color = cmyk_8bit_map_cmyk_color;
    p.decode_color = cmyk_8bit_map_color_cmyk;
    p.get_color_mapping_procs = kx_default_DevCMYK_get_color_mapping_procs;
    p.get_color_comp_index = kx_default_DevCMYK_get_color_comp_index;
    return p;
}

// The graphics state's view of a CMYK page drawn with overprint switched on
// and then off again: a background, a cyan fill that keeps the other inks,
// then a yellow fill with every ink replaced, over both.
int comptest_overprint_on_off_page(kq_memory_t* mem, kx_device* target) {
    // The first error in code stops all later drawing steps, but the state chain is still freed at
    // the end and the error is returned, so a failed run leaks no state.
    kq_state* pgs = kq_state_alloc(mem);
    if (!pgs) return kq_error_vmerror;
    int code = kqicc_init_iccmanager(pgs);
    if (code >= 0) code = kq_setdevice(pgs, target);
    const kq_matrix identity{1, 0, 0, 1, 0, 0};
    if (code >= 0) code = kq_setmatrix(pgs, &identity);
    // Captures code by reference: once a step has failed, later fills do nothing. The rectangle
    // comes in by value so that its address can be handed to kq_rectfill.
    auto fill = [&](double c, double m, double y, double k, kq_rect r) {
        if (code >= 0) code = kq_setcmykcolor(pgs, c, m, y, k);
        if (code >= 0) code = kq_rectfill(pgs, &r, 1);
    };
    // The background is laid down while overprint is still off, so that all four inks have a
    // nonzero value for the later fills to keep or replace.
    fill(0.1, 0.2, 0.3, 0.4, {{0, 0}, {200, 300}});
    // With overprint mode 1 a zero CMYK component leaves that ink as it is. The next fill has cyan
    // 0.8 and zeros elsewhere, so it changes cyan alone.
    if (code >= 0) code = kq_setoverprintmode(pgs, 1);
    if (code >= 0) code = kq_setoverprint(pgs, 1);
    fill(0.8, 0, 0, 0, {{20, 30}, {150, 230}});
    // From here a zero component means "no ink" again: the yellow fill must clear cyan, magenta
    // and black wherever it lands, including where it overlaps the cyan rectangle.
    if (code >= 0) code = kq_setoverprint(pgs, 0);
    fill(0, 0, 0.5, 0, {{100, 150}, {180, 280}});
    kq_state_free_chain(pgs);
    return code;
}

// 400 x 640 pixels: ten bands of 64 rows.
const kx_device_printer k_comptest_mono = kx_make_prn_prototype(
    sizeof(kx_device_printer), "comptestmono", 400, 640, 100, 100,
    kx_make_color_info(1, 1, kx_cinfo_polarity_subtractive, 1, 0, 1, 0, 2, 0, "DeviceGray"), prn_std_procs,
    prn_default_page_procs(comptest_print_nothing));
// At the fixture's band height of 64 these 300 rows make five bands, the last one with 44 rows. At
// 32 bits a pixel is four bytes, one per ink.
const kx_device_printer k_comptest_cmyk = kx_make_prn_prototype(
    sizeof(kx_device_printer), "comptestcmyk", 200, 300, 100, 100,
    kx_make_color_info(4, 4, kx_cinfo_polarity_subtractive, 32, 255, 255, 255, 256, 256, "DeviceCMYK"),
    comptest_cmyk_procs(), prn_default_page_procs(comptest_print_nothing));

// Joins the payloads of a command list in chain order. The bytes of a command lie directly behind
// its cmd_prefix, which is why they start at cp + 1 and run for cp->size.
comptest_bytes comptest_list(const cmd_list& list) {
    comptest_bytes out;
    for (const cmd_prefix* cp = list.head; cp; cp = cp->next) {
        const auto* p = reinterpret_cast<const std::uint8_t*>(cp + 1);
        out.insert(out.end(), p, p + cp->size);
    }
    return out;
}

// The first list is taken by value so that it can be extended and returned. The longer overloads
// fold onto this one from the left, which keeps the commands in the order written.
comptest_bytes comptest_cat(comptest_bytes a, const comptest_bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
comptest_bytes comptest_cat(const comptest_bytes& a, const comptest_bytes& b, const comptest_bytes& c) {
    return comptest_cat(comptest_cat(a, b), c);
}
comptest_bytes comptest_cat(const comptest_bytes& a, const comptest_bytes& b, const comptest_bytes& c,
                            const comptest_bytes& d) {
    return comptest_cat(comptest_cat(a, b, c), d);
}

// Cyan is the top byte and black the lowest, so (10, 20, 30, 40) gives 0x0a141e28, the same byte
// order that cmyk_page paints into memory.
kx_color_index comptest_cmyk(std::uint8_t c, std::uint8_t m, std::uint8_t y, std::uint8_t k) {
    return (kx_color_index{c} << 24) | (kx_color_index{m} << 16) | (kx_color_index{y} << 8) | k;
}

// A compositor class whose rows and record the test chooses.
struct comptest_state {
    // The tests fill this struct by position, so the field order matters: cropping answer, first
    // row, row count, then the error that the record's write shall return.
    int crop = 0, ry = 0, rheight = 0;
    int write_error = 0;
} g_comptest;
// Hands back whatever the test stored, so one compositor class can play the start of a group, rows
// inside it or its end.
int comptest_get_cropping(const kq_composite_t*, int* ry, int* rheight) {
    *ry = g_comptest.ry;
    *rheight = g_comptest.rheight;
    return g_comptest.crop;
}
int comptest_write(const kq_composite_t*, std::uint8_t* data, std::uint32_t* psize, kx_device*) {
    // A caller that passes no buffer, or one that is too small, learns the needed size of 2
    // together with a range error, and is expected to call again with room.
    if (!data || *psize < 2) {
        *psize = 2;
        return kq_error_rangecheck;
    }
    // The chosen error is returned only once the buffer is large enough, so it stands for a
    // failure of the real write and not of the size query.
    if (g_comptest.write_error) return g_comptest.write_error;
    data[0] = 0xaa;
    data[1] = 0xbb;
    *psize = 2;
    return 0;
}
// The identifier 9 is the byte that follows band_ext_compositor in the recorded command.
// comptest_lookup later maps the same number to the fake class for playback.
const kq_composite_type k_comptest_type = {
    9,
    {.get_cropping = comptest_get_cropping, .write = comptest_write},
};

// The prototype is a template argument, so the mono and the CMYK fixtures share their set-up,
// tear-down and helpers and differ just in the printer they copy.
template <const kx_device_printer* Proto>
class ComptestPrinter : public testing::env_fixture {
protected:
    void SetUp() override {
        ASSERT_EQ(kq_iodev_init(env.mem()), 0);
        // The printer opens its band list through this global hook. It has to be in place before
        // kq_opendevice, and TearDown clears it again so that later tests do not inherit it.
        kx_prn_banding_seam = {nullptr, clist_open_band_list};
        kx_device* d = nullptr;
        ASSERT_EQ(kq_copydevice(&d, Proto, env.mem()), 0);
        dev = prn_dev(d);
        // Banding is forced and the band height fixed before the open, because the geometry is
        // computed there. The row numbers in the tests depend on bands of 64 rows.
        dev->space_params.banding_type = kx_banding_always;
        dev->space_params.BandHeight = 64;
        ASSERT_EQ(kq_opendevice(dev), 1);
        cdev = clist_dev(dev);
        // The compositor's answers live in a global, so they are put back to their defaults before
        // each test.
        g_comptest = comptest_state{};
    }
    // The memory pages go first, then the band list, then the printer. The printer pointer may
    // still be null when an assertion in SetUp ended it early, hence the check.
    void TearDown() override {
        for (kx_device_memory* md : mems) {
            kq_closedevice(md);
            rc_decrement(static_cast<kx_device*>(md), "test");
        }
        if (dev) {
            clist_close(dev);
            kq_closedevice(dev);
            rc_decrement(static_cast<kx_device*>(dev), "test");
        }
        kx_prn_banding_seam = {nullptr, nullptr};
        kq_iodev_finit(env.mem());
        env_fixture::TearDown();
    }
    // A 32-bit CMYK memory page painted (10, 20, 30, 40).
    kx_device_memory* cmyk_page(int width, int height) {
        kx_device_memory* md = nullptr;
        EXPECT_EQ(kq_make_mem_device_with_copydevice(&md, mem_devices[32], env.mem(), -1, nullptr), 0);
        if (!md) return nullptr;
        // Colour description and colour slots are taken from the CMYK printer, so drawing calls
        // encode colours on this page exactly as they do on the banded one.
        md->color_info = k_comptest_cmyk.color_info;
        const kx_device_procs p = comptest_cmyk_procs();
        md->procs.map_cmyk_color = p.map_cmyk_color;
        md->procs.encode_color = p.encode_color;
        md->procs.decode_color = p.decode_color;
        md->procs.get_color_mapping_procs = p.get_color_mapping_procs;
        md->procs.get_color_comp_index = p.get_color_comp_index;
        // Size and bitmap allocator are set before the device is opened; line_ptrs is used only
        // after the open.
        md->width = width;
        md->height = height;
        md->bitmap_allocator = env.mem();
        EXPECT_GE(kq_opendevice(md), 0);
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) std::memcpy(md->line_ptrs[y] + 4 * x, "\x0a\x14\x1e\x28", 4);
        // TearDown closes and releases the pages kept here, so a test must not release them
        // itself.
        mems.push_back(md);
        return md;
    }
    // The commands still held in memory for one band. After a flush this is empty, so a test has
    // to look before it flushes.
    comptest_bytes list(int b) { return comptest_list(cdev->writer.states[b].list); }
    // The commands recorded once for the whole range of bands instead of separately in each band's
    // list.
    comptest_bytes all() { return comptest_list(cdev->writer.band_range_list); }
    // Wraps the bytes in a string stream and plays them as one band at offset (0, 0), so a test
    // can feed hand-made commands without going through the band files. The result is the
    // playback's own code.
    int play(const comptest_bytes& bytes, kx_device* target) {
        stream s;
        s_init(&s, env.mem());
        sread_string(&s, bytes.data(), static_cast<std::uint32_t>(bytes.size()));
        return clist_playback_band(playback_action_render, cdev, &s, target, 0, 0, env.mem());
    }

    kx_device_printer* dev = nullptr;
    kx_device_clist* cdev = nullptr;
    std::vector<kx_device_memory*> mems;
};

using ClistCompositor = ComptestPrinter<&k_comptest_mono>;
using ClistCompositorCmyk = ComptestPrinter<&k_comptest_cmyk>;

TEST_F(ClistCompositor, GroupsGoToTheBandsTheyCover) {
    // 640 rows divided by 64 rows a band; the band numbers expected below rest on this.
    ASSERT_EQ(cdev->nbands, 10);
    // The command as it must appear in a list: the extended operator, the compositor sub-operator,
    // the class identifier, then the two record bytes from comptest_write.
    const comptest_bytes cmd = {band_op_extended, band_ext_compositor, 9, 0xaa, 0xbb};
    kq_composite_t comp{&k_comptest_type, 1, {}};
    // Recording a compositor leaves the band list as the drawing device, so the device handed back
    // has to be the one passed in.
    auto create = [&] {
        kx_device* out = nullptr;
        EXPECT_EQ(clist_create_compositor(dev, &out, &comp, nullptr, env.mem(), nullptr), 0);
        EXPECT_EQ(out, static_cast<kx_device*>(dev));
    };
    // Writing out the buffer empties the in-memory lists, so each step below sees just its own
    // commands.
    auto flush = [&] { ASSERT_EQ(cmd_write_buffer(&cdev->writer, band_op_end_run), 0); };
    // Which bands received the command, and whether it went to all at once.
    auto bands_written = [&] {
        // A band that got something must hold exactly one copy of the command and must be marked
        // in its complexity record; a doubled or altered command fails the comparison.
        std::vector<int> out;
        for (int b = 0; b < cdev->nbands; ++b) {
            const comptest_bytes l = list(b);
            if (!l.empty()) {
                EXPECT_EQ(l, cmd) << b;
                EXPECT_EQ(cdev->writer.states[b].complexity.rop_flag, 1) << b;
                out.push_back(b);
            }
        }
        return out;
    };
    // A group over 3 of 10 bands: those 3, the cropping range narrowed.
    g_comptest = {clist_crop_push, 64, 192};
    // The rows run from 64 to 64 + 192 - 1 = 255, so the first band is 64 / 64 = 1 and the last is
    // 255 / 64 = 3.
    create();
    EXPECT_EQ(bands_written(), (std::vector<int>{1, 2, 3}));
    EXPECT_TRUE(all().empty());
    EXPECT_EQ(cdev->cropping_min, 64);
    EXPECT_EQ(cdev->cropping_max, 256);
    flush();
    // Rows within the group (code 4): cut to the cropping range.
    g_comptest = {clist_crop_rows, 0, 140};
    // Rows 0 to 139 cut to the range 64 to 255 leave 64 to 139, which are bands 1 and 2. Without
    // the cut, band 0 would get the command as well.
    create();
    EXPECT_EQ(bands_written(), (std::vector<int>{1, 2}));
    flush();
    // The group ends: its bands, then the range is whole again.
    g_comptest = {clist_crop_pop, 0, 0};
    // The end of the group carries no rows of its own: it goes to the bands of the range still in
    // force, 64 to 256, and only then is the outer range restored.
    create();
    EXPECT_EQ(bands_written(), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(cdev->cropping_min, 0);
    EXPECT_EQ(cdev->cropping_max, 640);
    EXPECT_EQ(clist_writer_check_empty_cropping_stack(cdev), 0);
    flush();
    // Over 8 of 10 bands (more than (2 * 10 + 2) / 3 = 7), no cropping, the
    // whole range: one command for all bands, nothing pushed.
    for (const int crop : {clist_crop_push, clist_crop_none, clist_crop_current}) {
        // 512 rows are eight bands, one above the limit of seven, so the three kinds of cropping
        // answer must all lead to the single shared command.
        SCOPED_TRACE(crop);
        g_comptest = {crop, 0, 512};
        create();
        EXPECT_TRUE(bands_written().empty());
        EXPECT_EQ(all(), cmd);
        EXPECT_EQ(clist_writer_check_empty_cropping_stack(cdev), 0);
        flush();
    }
    // Seven bands still go to those bands only.
    g_comptest = {clist_crop_rows, 0, 448};
    // 448 rows are exactly seven bands. The limit has to be exceeded, not just reached, before the
    // shared command is used.
    create();
    EXPECT_EQ(bands_written().size(), 7u);
    flush();
    // A record that cannot be written: its error, nothing written.
    g_comptest = {clist_crop_none, 0, 0, kq_error_ioerror};
    kx_device* out = nullptr;
    // The failure comes from comptest_write after the size query has succeeded, so it checks that
    // no partly built command stays in the shared list.
    EXPECT_EQ(clist_create_compositor(dev, &out, &comp, nullptr, env.mem(), nullptr), kq_error_ioerror);
    EXPECT_TRUE(all().empty());
}

// A group over most of the page inside a narrow one goes to every band and
// narrows nothing; its end goes to every band too and leaves the narrow
// group's range, which the narrow group's own end then gives back.
TEST_F(ClistCompositor, AWideGroupInsideANarrowOneEndsOnlyItself) {
    kq_composite_t comp{&k_comptest_type, 1, {}};
    auto create = [&](comptest_state s) {
        g_comptest = s;
        kx_device* out = nullptr;
        EXPECT_EQ(clist_create_compositor(dev, &out, &comp, nullptr, env.mem(), nullptr), 0);
    };
    auto flush = [&] { ASSERT_EQ(cmd_write_buffer(&cdev->writer, band_op_end_run), 0); };
    const comptest_bytes cmd = {band_op_extended, band_ext_compositor, 9, 0xaa, 0xbb};
    // The narrow group covers bands 1 to 3 and sets the range that the wide group inside it must
    // not disturb.
    create({clist_crop_push, 64, 192});
    EXPECT_EQ(cdev->cropping_min, 64);
    EXPECT_EQ(cdev->cropping_max, 256);
    flush();
    for (const int crop : {clist_crop_push, clist_crop_pop}) {
        SCOPED_TRACE(crop);
        // Rows 0 to 511 span eight bands, so both the start and the end of this group count as
        // wide. The range is checked after each of them, because an end that popped the narrow
        // group's entry would show up here as 0 to 640.
        create({crop, 0, 512});
        EXPECT_EQ(all(), cmd) << "the wide group's start and end reach every band";
        EXPECT_EQ(cdev->cropping_min, 64);
        EXPECT_EQ(cdev->cropping_max, 256);
        flush();
    }
    // This end belongs to the narrow group, so it is the one that restores the full page and
    // empties the stack.
    create({clist_crop_pop, 0, 0});
    EXPECT_EQ(cdev->cropping_min, 0);
    EXPECT_EQ(cdev->cropping_max, 640);
    EXPECT_EQ(clist_writer_check_empty_cropping_stack(cdev), 0);
}

TEST_F(ClistCompositorCmyk, OverprintRecordAndTheCompositorLoop) {
    // The overprint record goes to every band after its identifier.
    kq_overprint_params_t on{1, 0, 0, 0x1};   // cyan only
    kq_composite_t* pct = nullptr;
    ASSERT_EQ(kq_create_overprint(&pct, &on, env.mem()), 0);
    kx_device* out = nullptr;
    // Called through the device's own slot rather than directly, which also checks that opening
    // the printer installed the band list's procedures.
    ASSERT_EQ(dev->procs.create_compositor(dev, &out, pct, nullptr, env.mem(), nullptr), 0);
    EXPECT_EQ(out, static_cast<kx_device*>(dev));
    std::uint8_t rec[16];
    std::uint32_t rsize = sizeof rec;
    // The expected record is made by the overprint class itself, so the comparison checks how the
    // band list frames the record and not how the record is encoded.
    ASSERT_EQ(c_overprint_write(pct, rec, &rsize, dev), 0);
    comptest_bytes cmd = {band_op_extended, band_ext_compositor, 2};
    cmd.insert(cmd.end(), rec, rec + rsize);
    EXPECT_EQ(all(), cmd);
    rc_decrement(pct, "test");

    // Played back: a page fill in cyan over the painted page.
    kx_device_memory* md = cmyk_page(20, 8);
    ASSERT_NE(md, nullptr);
    // Colour 1 and a rectangle over the band.
    std::uint8_t color[cmd_max_color_size];
    // Encodes the colour as a change from a previous colour of 0, at four bytes per colour; cn is
    // the number of bytes produced and must be positive for the stream to be usable.
    const int cn = cmd_encode_color(color, band_op_color1, band_op_delta_color1, comptest_cmyk(200, 0, 0, 0), 0, 4);
    ASSERT_GT(cn, 0);
    comptest_bytes fill(color, color + cn);
    // The rectangle starts at (0, 0) and is 20 by 8, which is the whole of the small page, so one
    // sampled pixel is enough to judge the result.
    fill.insert(fill.end(), {band_op_fill_rect, 0, 0, 20, 8});
    auto pixel = [&] {
        std::array<std::uint8_t, 4> v;
        std::memcpy(v.data(), md->line_ptrs[3] + 4 * 5, 4);
        return v;
    };
    // The cases share one page, and most expected values depend on the inks 20, 30 and 40 still
    // being there, so the paint is renewed before each case.
    auto repaint = [&] {
        for (int y = 0; y < md->height; ++y)
            for (int x = 0; x < md->width; ++x) std::memcpy(md->line_ptrs[y] + 4 * x, "\x0a\x14\x1e\x28", 4);
    };
    struct loop_case {
        const char* what;
        comptest_bytes stream;
        int result;
        std::array<std::uint8_t, 4> pixel;
    };
    comptest_bytes off_cmd = {band_op_extended, band_ext_compositor, 2, 0};
    comptest_bytes cut = cmd;
    // Dropping the last byte makes the stream end in the middle of the record, with no further
    // data to complete it.
    cut.pop_back();
    // With overprint in force, cyan 200 replaces 10 and the pixel becomes (200, 20, 30, 40).
    // Without it the fill replaces all the inks and gives (200, 0, 0, 0). An untouched (10, 20,
    // 30, 40) shows that playback ended before the fill.
    const loop_case cases[] = {
        {"applied before the fill", comptest_cat(cmd, fill), 0, {200, 20, 30, 40}},
        {"end of run bytes inside the loop", comptest_cat(cmd, {0, 0}, fill), 0, {200, 20, 30, 40}},
        {"an earlier one superseded", comptest_cat(off_cmd, cmd, fill), 0, {200, 20, 30, 40}},
        {"turned off again", comptest_cat(cmd, off_cmd, fill), 0, {200, 0, 0, 0}},
        {"no compositor", fill, 0, {200, 0, 0, 0}},
        {"applied idle at the band's end", comptest_cat(cmd, {band_op_end_page}, fill), 0, {10, 20, 30, 40}},
        {"unknown identifier", comptest_cat({band_op_extended, band_ext_compositor, 77, 0}, fill),
         kq_error_unknownerror, {10, 20, 30, 40}},
        {"truncated record", cut, kq_error_rangecheck, {10, 20, 30, 40}},
    };
    for (const loop_case& c : cases) {
        SCOPED_TRACE(c.what);
        repaint();
        EXPECT_EQ(play(c.stream, md), c.result);
        EXPECT_EQ(pixel(), c.pixel);
    }
    // Setup-mode playback has no device to put a compositor on.
    stream s;
    s_init(&s, env.mem());
    const comptest_bytes setup = comptest_cat(cmd, fill);
    sread_string(&s, setup.data(), static_cast<std::uint32_t>(setup.size()));
    EXPECT_EQ(clist_playback_band(playback_action_setup, cdev, &s, nullptr, 0, 0, env.mem()), 0);
}

// A compositor class whose record names its tag, its is_closing answer, the
// candidate it chooses (0: the last queued one, '-': none) and whether it
// lets extended commands through; every call is logged.
struct comptest_fake : kq_composite_t {
    char tag, candidate;
    int answer;
    bool friendly;
};
std::string g_fake_log;
// The fakes allocated and not yet freed. is_closing looks up its candidate by tag here, and an
// empty list after a case proves that playback released what it read.
std::vector<comptest_fake*> g_fake_live;

// Appends one event letter and the tag: q for the closing question, a for the matrix adjustment, c
// for creation, u for the read update and x for the release.
void fake_log(char what, const kq_composite_t* pcte) {
    if (!g_fake_log.empty()) g_fake_log += ' ';
    g_fake_log += what;
    g_fake_log += static_cast<const comptest_fake*>(pcte)->tag;
}
void fake_free(kq_memory_t* mem, void* object, const char* cname) {
    auto* f = static_cast<comptest_fake*>(object);
    // Logged before the object is freed, because the tag is read from it.
    fake_log('x', f);
    std::erase(g_fake_live, f);
    kq_free_object(mem, object, cname);
}
int fake_read(kq_composite_t** ppcte, const std::uint8_t* data, std::uint32_t size, kq_memory_t* mem);
int fake_is_closing(const kq_composite_t* pcte, kq_composite_t** ppcte, kx_device*) {
    const auto* f = static_cast<const comptest_fake*>(pcte);
    fake_log('q', f);
    // With a candidate of 0 neither this line nor the loop changes *ppcte, so the caller's own
    // proposal stands. With '-' it becomes null, which stands for "nothing found in the queue".
    if (f->candidate == '-') *ppcte = nullptr;
    for (comptest_fake* other : g_fake_live)
        if (other->tag == f->candidate) *ppcte = other;
    return f->answer;
}
int fake_is_friendly(const kq_composite_t* pcte, std::uint8_t cmd0, std::uint8_t) {
    // Friendliness covers extended operators only, so a fill rectangle is answered with fn even by
    // a compositor made friendly.
    const bool yes = static_cast<const comptest_fake*>(pcte)->friendly && cmd0 == band_op_extended;
    g_fake_log += yes ? " fy" : " fn";
    return yes;
}
int fake_adjust_ctm(kq_composite_t* pcte, int, int, kq_imager_state*) {
    fake_log('a', pcte);
    return 0;
}
// Returns the same device, so the later fill lands straight on the page and the log alone shows
// what was applied and when.
int fake_create(const kq_composite_t* pcte, kx_device** pcdev, kx_device* dev, kq_imager_state*, kq_memory_t*) {
    fake_log('c', pcte);
    *pcdev = dev;
    return 0;
}
int fake_read_update(kq_composite_t* pcte, kx_device*, kx_device*, kq_imager_state*, kq_memory_t*) {
    fake_log('u', pcte);
    return 0;
}
const kq_composite_type k_comptest_fake_type = {
    9,
    {.create_default_compositor = fake_create,
     .clist_read_update = fake_read_update,
     .adjust_ctm = fake_adjust_ctm,
     .is_closing = fake_is_closing,
     .is_friendly = fake_is_friendly,
     .read = fake_read},
};
// The record is four bytes: tag, answer, candidate and the friendly flag. The return value tells
// playback how many bytes were used, so it must match what comp writes in the queue test.
int fake_read(kq_composite_t** ppcte, const std::uint8_t* data, std::uint32_t size, kq_memory_t* mem) {
    if (size < 4) return kq_error_rangecheck;
    auto* f = static_cast<comptest_fake*>(kq_alloc_bytes(mem, sizeof(comptest_fake), "fake compositor"));
    if (!f) return kq_error_vmerror;
    *f = comptest_fake{};
    f->type = &k_comptest_fake_type;
    // The object starts with one reference, owned by the reader, and is released through fake_free
    // so that its end appears in the log.
    rc_init_free(f, mem, 1, fake_free);
    f->tag = static_cast<char>(data[0]);
    f->answer = data[1];
    f->candidate = static_cast<char>(data[2]);
    f->friendly = data[3] != 0;
    g_fake_live.push_back(f);
    *ppcte = f;
    return 4;
}
// Puts the fake in the place of identifier 9 and leaves the other identifiers to the normal
// lookup.
const kq_composite_type* comptest_lookup(int id) { return id == 9 ? &k_comptest_fake_type : kq_find_compositor(id); }

TEST_F(ClistCompositorCmyk, CompositorQueueFollowsEachClosingAnswer) {
    // The lookup is a global hook, and the end of the test puts kq_find_compositor back.
    clist_compositor_lookup = comptest_lookup;
    kx_device_memory* md = cmyk_page(20, 8);
    ASSERT_NE(md, nullptr);
    std::uint8_t color[cmd_max_color_size];
    const int cn = cmd_encode_color(color, band_op_color1, band_op_delta_color1, comptest_cmyk(200, 0, 0, 0), 0, 4);
    ASSERT_GT(cn, 0);
    comptest_bytes fill(color, color + cn);
    fill.insert(fill.end(), {band_op_fill_rect, 0, 0, 20, 8});
    // Builds the full seven-byte command: three bytes of framing, then the four record bytes that
    // fake_read expects in this order.
    auto comp = [](char tag, int answer, char candidate = 0, bool friendly = false) {
        return comptest_bytes{band_op_extended, band_ext_compositor, 9, static_cast<std::uint8_t>(tag),
                              static_cast<std::uint8_t>(answer), static_cast<std::uint8_t>(candidate),
                              static_cast<std::uint8_t>(friendly)};
    };
    const comptest_bytes ht_size = {band_op_extended, band_ext_halftone_size, 10};
    const comptest_bytes put_params = {band_op_extended, band_ext_put_params, 0, 0, 0, 0};
    struct queue_case {
        const char* what;
        comptest_bytes stream;
        int result;
        const char* log;
        bool filled;
    };
    // In the first case qA and qB are asked as the two records arrive, fn is the fill's operator
    // being refused, and then A and B each run through adjust, create, update and release, oldest
    // first. In the case for answer 5, C and B are adjusted and released from the back without a
    // create, so they never take effect and only A is left for the fill.
    const queue_case cases[] = {
        {"0: queued until the fill, applied in order", comptest_cat(comp('A', 0), comp('B', 0), fill), 0,
         "qA qB fn aA cA uA xA aB cB uB xB", true},
        {"1: from the candidate on at once; the rest waits", comptest_cat(comp('A', 0), comp('B', 0), comp('C', 1, 'B'), fill),
         0, "qA qB qC aB cB uB xB aC cC uC xC fn aA cA uA xA", true},
        {"2: the whole queue at once", comptest_cat(comp('A', 0), comp('B', 0), comp('C', 2, 'B'), fill), 0,
         "qA qB qC aA cA uA xA aB cB uB xB aC cC uC xC", true},
        {"3: the candidate on first, then queued", comptest_cat(comp('A', 0), comp('B', 3), fill), 0,
         "qA qB aA cA uA xA fn aB cB uB xB", true},
        {"3 on an empty queue: queued", comptest_cat(comp('A', 3), fill), 0, "qA fn aA cA uA xA", true},
        {"4: the candidate replaced, never applied", comptest_cat(comp('A', 0), comp('B', 4), fill), 0,
         "qA qB xA fn aB cB uB xB", true},
        {"4 without a candidate in a queue", comptest_cat(comp('A', 0), comp('B', 0), comp('C', 4, '-'), fill),
         kq_error_unregistered, "qA qB qC xC aB xB aA xA", false},
        {"5: dropped back to the candidate", comptest_cat(comp('A', 0), comp('B', 0), comp('C', 5, 'B'), fill), 0,
         "qA qB qC aC xC aB xB fn aA cA uA xA", true},
        {"6: queued and kept", comptest_cat(comp('A', 0), comp('B', 6, 'A'), fill), 0,
         "qA qB fn aA cA uA xA aB cB uB xB", true},
        {"an answer above 6", comptest_cat(comp('A', 7), fill), kq_error_unregistered, "qA xA", false},
        {"friendly: a halftone plays inside the loop", comptest_cat(comp('A', 0, 0, true), ht_size, fill), 0,
         "qA fy fn aA cA uA xA", true},
        {"friendly but not allowed there", comptest_cat(comp('A', 0, 0, true), put_params, fill),
         kq_error_unregistered, "qA fy aA xA", false},
        {"not friendly: applied before the halftone", comptest_cat(comp('A', 0), ht_size, fill), 0,
         "qA fn aA cA uA xA", true},
        {"end of page inside the loop: applied, band over", comptest_cat(comp('A', 0), {band_op_end_page}, fill),
         0, "qA aA cA uA xA", false},
    };
    for (const queue_case& c : cases) {
        SCOPED_TRACE(c.what);
        g_fake_log.clear();
        // The page is cleared to 0 before each case, so a cyan byte of 200 can only come from this
        // case's fill.
        for (int y = 0; y < md->height; ++y) std::memset(md->line_ptrs[y], 0, static_cast<std::size_t>(md->raster));
        EXPECT_EQ(play(c.stream, md), c.result);
        EXPECT_EQ(g_fake_log, c.log);
        // Holds for the failing cases too: whatever was still queued when the error struck must
        // have been released.
        EXPECT_TRUE(g_fake_live.empty());
        EXPECT_EQ(md->line_ptrs[3][4 * 5] == 200, c.filled);
    }
    clist_compositor_lookup = kq_find_compositor;
}

TEST_F(ClistCompositorCmyk, OverprintPageBandedEqualsTheFullPage) {
    kx_device_memory* full = cmyk_page(dev->width, dev->height);
    ASSERT_NE(full, nullptr);
    kq_imager_state pis = clist_imager_state_initial();
    kx_device_color bg;
    set_nonclient_dev_color(&bg, comptest_cmyk(10, 20, 30, 40));
    // The whole page was already painted with these four values by cmyk_page, so both pages start
    // from the same background.
    ASSERT_GE(dev->procs.fillpage(dev, &pis, &bg), 0);
    // The same drawing on both: cyan-only fills over the background with
    // overprint on, then a full-colour fill with it off.
    auto draw = [&](kx_device* target, kq_imager_state* p) {
        // The device drawn on may change as compositors are set, so the current one is tracked
        // separately from the target and handed back to the caller.
        kx_device* d = target;
        auto set = [&](int retain, std::uint64_t drawn) {
            kq_overprint_params_t params{retain, 0, 0, drawn};
            kq_composite_t* pct = nullptr;
            ASSERT_EQ(kq_create_overprint(&pct, &params, env.mem()), 0);
            kx_device* out = nullptr;
            const int code = d->procs.create_compositor
                                 ? d->procs.create_compositor(d, &out, pct, p, env.mem(), nullptr)
                                 : kx_default_create_compositor(d, &out, pct, p, env.mem(), nullptr);
            EXPECT_GE(code, 0);
            // A new device gets a reference of its own before the previous one is dropped; the
            // original target is never released here, since the fixture owns it.
            if (out && out != d) {
                rc_increment(out);
                if (d != target) rc_decrement(d, "test");
                d = out;
            }
            rc_decrement(pct, "test");
        };
        set(1, 0x1);
        // An assertion inside the lambda leaves only the lambda, so its failure has to be looked
        // for before drawing goes on.
        if (::testing::Test::HasFatalFailure()) return d;
        EXPECT_EQ(d->procs.fill_rectangle(d, 10, 30, 150, 200, comptest_cmyk(200, 0, 0, 0)), 0);
        set(1, 0x8);
        EXPECT_EQ(d->procs.fill_rectangle(d, 100, 50, 60, 230, comptest_cmyk(0, 0, 0, 99)), 0);
        set(0, 0);
        EXPECT_EQ(d->procs.fill_rectangle(d, 0, 250, 50, 40, comptest_cmyk(1, 2, 3, 4)), 0);
        return d;
    };
    kx_device* fdev = draw(full, &pis);
    draw(dev, &pis);
    // On the memory page the overprint device is separate and holds the reference taken in draw,
    // which is given up here. On the band list the compositor comes back as the same device, so
    // that result needs no release.
    if (fdev != static_cast<kx_device*>(full)) rc_decrement(fdev, "test");
    std::vector<std::uint8_t> line(static_cast<std::size_t>(dev->width) * 4);
    int differing = 0;
    for (int y = 0; y < dev->height; ++y) {
        std::uint8_t* data = nullptr;
        ASSERT_GE(kdev_prn_get_lines(dev, y, 1, line.data(), static_cast<std::uint32_t>(line.size()), &data, nullptr,
                                     nullptr),
                  0);
        // The printer may deliver the row in its own memory or in the caller's buffer; a non-null
        // data pointer says where the row really is.
        const std::uint8_t* px = data ? data : line.data();
        // Each differing row is counted, but only the first three are reported one by one, to keep
        // a broken run readable.
        if (std::memcmp(px, full->line_ptrs[y], line.size()) != 0 && ++differing <= 3)
            ADD_FAILURE() << "row " << y << " differs";
    }
    EXPECT_EQ(differing, 0);
    // The fills kept the inks they do not draw.
    EXPECT_EQ(std::memcmp(full->line_ptrs[100] + 4 * 20, "\xc8\x14\x1e\x28", 4), 0);
    EXPECT_EQ(std::memcmp(full->line_ptrs[100] + 4 * 120, "\xc8\x14\x1e\x63", 4), 0);
}

// Overprint set on and then off through the graphics state: the band list
// records the "off" as well, so that the later fill replaces every ink in
// the bands as it does on the whole page.
TEST_F(ClistCompositorCmyk, OverprintOffFromTheStateReachesTheBands) {
    kx_device_memory* full = cmyk_page(dev->width, dev->height);
    ASSERT_NE(full, nullptr);
    kx_device_set_width_height(full, dev->width, dev->height);   // the page the state clips to
    ASSERT_EQ(comptest_overprint_on_off_page(env.mem(), full), 0) << env.err();
    ASSERT_EQ(comptest_overprint_on_off_page(env.mem(), dev), 0) << env.err();
    // Reads one ink of a pixel on the whole page: 0 is cyan, 1 magenta, 2 yellow and 3 black.
    auto ink = [&](int x, int y, int c) { return full->line_ptrs[y][4 * x + c]; };
    // The full page itself overprints: the cyan fill kept the background's
    // other inks, the yellow one replaced them all.
    EXPECT_NE(ink(50, 100, 0), ink(10, 10, 0));
    // The point (50, 100) is inside the cyan fill but left of the yellow one, and (10, 10) is
    // plain background, so inks 1 to 3 have to agree.
    for (int c = 1; c < 4; ++c) {
        EXPECT_EQ(ink(50, 100, c), ink(10, 10, c)) << "ink " << c;
    }
    // The first point lies where the yellow fill covers the cyan one, the second where it covers
    // bare background. In both places just yellow may be left.
    for (const auto& [x, y] : {std::pair{120, 200}, {170, 270}}) {
        EXPECT_EQ(ink(x, y, 0), 0);
        EXPECT_EQ(ink(x, y, 1), 0);
        EXPECT_NE(ink(x, y, 2), 0);
        EXPECT_EQ(ink(x, y, 3), 0);
    }
    std::vector<std::uint8_t> line(static_cast<std::size_t>(dev->width) * 4);
    int differing = 0;
    for (int y = 0; y < dev->height; ++y) {
        std::uint8_t* data = nullptr;
        ASSERT_GE(kdev_prn_get_lines(dev, y, 1, line.data(), static_cast<std::uint32_t>(line.size()), &data, nullptr,
                                     nullptr),
                  0);
        const std::uint8_t* px = data ? data : line.data();
        if (std::memcmp(px, full->line_ptrs[y], line.size()) != 0 && ++differing <= 3)
            ADD_FAILURE() << "row " << y << " differs";
    }
    EXPECT_EQ(differing, 0);
}

}  // namespace
}  // namespace corvane
