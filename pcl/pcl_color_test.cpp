// PCL colour through the interpreter: configure image data, simple colour
// spaces, colour components, the palette's indexed space with its default
// colours, normalisation, entry counts and pen widths (HP-GL/2's entry
// points called by test commands), and a coloured raster on an RGB device.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "base/color/cie.h"
#include "base/color/color_encode.h"
#include "base/state/gstate.h"
#include "base/state/imager_state.h"
#include "pcl/pcl_color_base.h"
#include "pcl/pcl_ht.h"
#include "pcl/pcl_indexed.h"
#include "pcl/pcl_palette.h"
#include "pcl/pcl_gstate.h"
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

// ESC&y#Q logs the current palette: header, requested space, entries,
// flags, base type and the first # entries (all when # is 0, at most 16).
int dump_palette(pcl_args_t* args, pcl_state_t* pcs)
{
    const pcl_cs_indexed_t* p = pcs->ppalet ? pcs->ppalet->pindexed : nullptr;
    if (!p) {
        pcl_log_event("no palette");
        return 0;
    }
    char buf[160];
    std::snprintf(buf, sizeof buf, "cs %d enc %d bpi %d bpp %d,%d,%d req %d n %d fixed %d gl %d base %d |",
                  p->cid.cspace, p->cid.encoding, p->cid.bits_per_index, p->cid.bits_per_primary[0],
                  p->cid.bits_per_primary[1], p->cid.bits_per_primary[2], p->original_cspace, p->num_entries,
                  p->fixed, p->is_GL, p->pbase->type);
    std::string s = buf;
    int shown = int_value(args) > 0 ? int_value(args) : std::min(p->num_entries, 16);
    shown = std::min(shown, 16);
    for (int i = 0; i < shown; ++i)
        s += " " + hex3(p->palette + 3 * i);
    pcl_log_event(s);
    return 0;
}
// ESC&y#R: HP-GL/2's NP with # entries.  ESC&y#T: pen 3's width = #.
// ESC&y#V: the palette's id, object and indexed-space addresses as ordinal
// tokens are not stable, so it logs whether the current palette is the
// default palette and shares its indexed space.
int np_command(pcl_args_t* args, pcl_state_t* pcs) { return pcl_palette_NP(pcs, int_value(args)); }
int pw_command(pcl_args_t* args, pcl_state_t* pcs) { return pcl_palette_PW(pcs, 3, double_value(args)); }
int share_command(pcl_args_t*, pcl_state_t* pcs)
{
    const pcl_cs_indexed_t* p = pcs->ppalet->pindexed;
    pcl_log_event(std::string("dflt-indexed ") + (p == pcs->pdflt_cs_indexed ? "yes" : "no") + " count " +
                  std::to_string(p->rc.ref_count));
    return 0;
}
// ESC&y#X logs pen widths 0-3 and 14-16 and the CRD state.
int widths_command(pcl_args_t*, pcl_state_t* pcs)
{
    const pcl_cs_indexed_t* p = pcs->ppalet->pindexed;
    char buf[160];
    std::snprintf(buf, sizeof buf, "w %g %g %g %g %g %g | id %llu crd %s dflt-illum %d white %.4f",
                  p->pen_widths[0], p->pen_widths[2], p->pen_widths[3], p->pen_widths[15], p->pen_widths[16],
                  p->pen_widths[255], static_cast<unsigned long long>(pcs->ppalet->id),
                  pcs->ppalet->pcrd == pcs->pcl_default_crd ? "default" : "own", pcs->ppalet->pcrd->is_dflt_illum,
                  pcs->ppalet->pcrd->plib_crd->WhitePoint.u);
    pcl_log_event(buf);
    return 0;
}
// ESC&y#Y logs the colour components.
int comps_command(pcl_args_t*, pcl_state_t* pcs)
{
    char buf[80];
    std::snprintf(buf, sizeof buf, "comps %g %g %g", pcs->color_comps[0], pcs->color_comps[1], pcs->color_comps[2]);
    pcl_log_event(buf);
    return 0;
}

// ESC&y#Z: HP-GL/2's IN configuration.
int in_command(pcl_args_t*, pcl_state_t* pcs) { return pcl_cid_IN(pcs); }

const pcl_command_definition_t dump_def = {dump_palette, pca_raster_graphics};
const pcl_command_definition_t in_def = {in_command, 0};
const pcl_command_definition_t np_def = {np_command, 0};
const pcl_command_definition_t pw_def = {pw_command, 0};
const pcl_command_definition_t share_def = {share_command, 0};
const pcl_command_definition_t widths_def = {widths_command, 0};
const pcl_command_definition_t comps_def = {comps_command, 0};
int observe_register(pcl_parser_state_t* pst, kq_memory_t*)
{
    return pcl_define_test_commands(pst, {
        {'Q', &dump_def}, {'R', &np_def}, {'T', &pw_def}, {'V', &share_def}, {'X', &widths_def},
        {'Y', &comps_def}, {'Z', &in_def}
    });
}
const pcl_init_t observe_module = {observe_register, nullptr, nullptr};

// A 24-bit RGB device that logs every fill that is not white.
int color_fill(kx_device*, int x, int y, int w, int h, kx_color_index color)
{
    if (color != 0xffffff) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "fill %06llx", static_cast<unsigned long long>(color));
        (void)x, (void)y, (void)w, (void)h;
        pcl_log_event(buf);
    }
    return 0;
}
kx_device make_color_device()
{
    kx_device d = make_pcl_rec_device("rgbfill", 3);
    d.procs.fill_rectangle = color_fill;
    d.procs.map_rgb_color = kx_default_rgb_map_rgb_color;
    d.procs.encode_color = kx_default_rgb_map_rgb_color;
    return d;
}
const kx_device color_proto = make_color_device();
const kx_device* const color_device_list[] = {&color_proto, nullptr};

class pcl_color_test : public pcl_driver_fixture {
protected:
    void SetUp() override
    {
        pcl_driver_fixture::SetUp();
        use_modules_with(&observe_module);
        devices = color_device_list;
    }
    // The last palette dump of a job.
    std::string dump_after(const std::string& job, int shown = 0)
    {
        return last_event(log_of(job + "\033&y" + std::to_string(shown) + "Q"), "cs ");
    }
};

std::string bytes(std::initializer_list<int> v)
{
    std::string s;
    for (int b : v)
        s += static_cast<char>(b);
    return s;
}

std::string be_float(float f)
{
    std::uint32_t u;
    std::memcpy(&u, &f, 4);
    return bytes({static_cast<int>(u >> 24), static_cast<int>((u >> 16) & 0xff), static_cast<int>((u >> 8) & 0xff),
                  static_cast<int>(u & 0xff)});
}

TEST_F(pcl_color_test, ConfigurationsAndTheirPalettes)
{
    const struct {
        const char* what;
        std::string job;
        const char* dump;
    } cases[] = {
        {"after reset: the default two-entry palette", "\033E",
         "cs 0 enc 0 bpi 1 bpp 1,1,1 req 5 n 2 fixed 1 gl 0 base 0 | ffffff 000000"},
        {"simple RGB: black, red, green, yellow, blue, magenta, cyan, white", "\033E\033*r3U",
         "cs 0 enc 0 bpi 3 bpp 1,1,1 req 5 n 8 fixed 1 gl 0 base 0 | 000000 ff0000 00ff00 ffff00 0000ff ff00ff 00ffff ffffff"},
        {"simple CMY: white, cyan, magenta, blue, yellow, green, red, black", "\033E\033*r-3U",
         "cs 1 enc 0 bpi 3 bpp 1,1,1 req 5 n 8 fixed 1 gl 0 base 1 | ffffff 00ffff ff00ff 0000ff ffff00 00ff00 ff0000 000000"},
        {"simple K", "\033E\033*r3U\033*r1U", "cs 0 enc 0 bpi 1 bpp 1,1,1 req 5 n 2 fixed 1 gl 0 base 0 | ffffff 000000"},
        {"other simple values ignored", "\033E\033*r3U\033*r2U",
         "cs 0 enc 0 bpi 3 bpp 1,1,1 req 5 n 8 fixed 1 gl 0 base 0 | 000000 ff0000 00ff00 ffff00 0000ff ff00ff 00ffff ffffff"},
        {"colorimetric RGB becomes device RGB", "\033E\033*v6W" + bytes({2, 1, 8, 8, 8, 8}),
         "cs 0 enc 1 bpi 8 bpp 8,8,8 req 5 n 256 fixed 0 gl 0 base 0 | 000000 ff0000 00ff00 ffff00 0000ff ff00ff 00ffff ffffff 000000 000000 000000 000000 000000 000000 000000 000000"},
        {"a Lab header becomes device RGB", "\033E\033*v6W" + bytes({3, 0, 2, 8, 8, 8}),
         "cs 0 enc 0 bpi 2 bpp 8,8,8 req 5 n 4 fixed 0 gl 0 base 0 | 000000 ff0000 00ff00 ffffff"},
        {"luminance-chrominance too", "\033E\033*v6W" + bytes({4, 0, 1, 8, 8, 8}),
         "cs 0 enc 0 bpi 1 bpp 8,8,8 req 5 n 2 fixed 0 gl 0 base 0 | ffffff 000000"},
        {"encoding 1 with 3 bits per index ignored", "\033E\033*v6W" + bytes({0, 1, 3, 8, 8, 8}),
         "cs 0 enc 0 bpi 1 bpp 1,1,1 req 5 n 2 fixed 1 gl 0 base 0 | ffffff 000000"},
        {"encoding 0 with 3 bits per index accepted", "\033E\033*v6W" + bytes({0, 0, 3, 8, 8, 8}),
         "cs 0 enc 0 bpi 3 bpp 8,8,8 req 5 n 8 fixed 0 gl 0 base 0 | 000000 ff0000 00ff00 ffff00 0000ff ff00ff 00ffff ffffff"},
        {"encoding 2 needs one bit per primary", "\033E\033*v6W" + bytes({0, 2, 1, 1, 1, 2}),
         "cs 0 enc 0 bpi 1 bpp 1,1,1 req 5 n 2 fixed 1 gl 0 base 0 | ffffff 000000"},
        {"encoding 3 with 0, 0, 0 gets 8, 8, 8", "\033E\033*v6W" + bytes({0, 3, 0, 0, 0, 0}),
         "cs 0 enc 3 bpi 8 bpp 8,8,8 req 5 n 256 fixed 0 gl 0 base 0 | 000000 ff0000 00ff00 ffff00 0000ff ff00ff 00ffff ffffff 000000 000000 000000 000000 000000 000000 000000 000000"},
        {"five bytes ignored", "\033E\033*r3U\033*v5W" + bytes({0, 0, 1, 8, 8}),
         "cs 0 enc 0 bpi 3 bpp 1,1,1 req 5 n 8 fixed 1 gl 0 base 0 | 000000 ff0000 00ff00 ffff00 0000ff ff00ff 00ffff ffffff"},
        {"colour space 5 ignored", "\033E\033*v6W" + bytes({5, 0, 1, 8, 8, 8}),
         "cs 0 enc 0 bpi 1 bpp 1,1,1 req 5 n 2 fixed 1 gl 0 base 0 | ffffff 000000"},
        {"encoding 4 ignored", "\033E\033*v6W" + bytes({0, 4, 1, 8, 8, 8}),
         "cs 0 enc 0 bpi 1 bpp 1,1,1 req 5 n 2 fixed 1 gl 0 base 0 | ffffff 000000"},
        {"more than 8 bits per primary ignored", "\033E\033*v6W" + bytes({0, 0, 8, 0x40, 0x40, 0x40}),
         "cs 0 enc 0 bpi 1 bpp 1,1,1 req 5 n 2 fixed 1 gl 0 base 0 | ffffff 000000"},
        {"one primary of 9 bits is enough", "\033E\033*v6W" + bytes({0, 1, 8, 8, 9, 8}),
         "cs 0 enc 0 bpi 1 bpp 1,1,1 req 5 n 2 fixed 1 gl 0 base 0 | ffffff 000000"},
        {"ignored in raster mode", "\033E\033*r1A\033*r3U", "cs 0 enc 0 bpi 1 bpp 1,1,1 req 5 n 2 fixed 1 gl 0 base 0 | ffffff 000000"},
        {"ESC E gives the default palette back", "\033E\033*r3U\033E",
         "cs 0 enc 0 bpi 1 bpp 1,1,1 req 5 n 2 fixed 1 gl 0 base 0 | ffffff 000000"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(dump_after(c.job), c.dump) << c.what;
}

TEST_F(pcl_color_test, HpglConfiguration)
{
    EXPECT_EQ(dump_after("\033E\033&y0Z"),
              "cs 0 enc 0 bpi 3 bpp 8,8,8 req 5 n 8 fixed 0 gl 1 base 0 | ffffff 000000 ff0000 00ff00 ffff00 0000ff ff00ff 00ffff");
    // Monochrome form under PCL5E (the hook is not a PCL5E-ignored command).
    pcl_log().clear();
    EXPECT_EQ(run_job("\033E\033&y0Z\033&y2Q", {"-lPCL5E"}), 0);
    EXPECT_THAT(pcl_log(), HasSubstr("cs 0 enc 0 bpi 3 bpp 1,1,1 req 5 n 8 fixed 0 gl 1 base 0 | ffffff 000000"));
}

TEST_F(pcl_color_test, ColourCommandsAreIgnoredUnderPcl5e)
{
    pcl_log().clear();
    EXPECT_EQ(run_job("\033E\033*r3U\033*v1A\033&y0Y\033&y0Q", {"-lPCL5E"}), 0);
    EXPECT_THAT(pcl_log(), HasSubstr("comps 0 0 0"));
    EXPECT_THAT(pcl_log(), HasSubstr("n 2 fixed 1"));
}

TEST_F(pcl_color_test, UseCieColorGivesColorimetricRgbWithRgbDefaults)
{
    const std::string pjl = "\033%-12345X@PJL SET USECIECOLOR = ON\n";
    EXPECT_EQ(dump_after(pjl + "\033E\033*r3U", 8),
              "cs 2 enc 0 bpi 3 bpp 1,1,1 req 0 n 8 fixed 1 gl 0 base 2 | 000000 ff0000 00ff00 ffff00 0000ff ff00ff 00ffff ffffff");
    EXPECT_EQ(dump_after(pjl + "\033E\033*r-3U", 8),
              "cs 2 enc 0 bpi 3 bpp 1,1,1 req 1 n 8 fixed 1 gl 0 base 2 | ffffff 00ffff ff00ff 0000ff ffff00 00ff00 ff0000 000000");
}

TEST_F(pcl_color_test, LongFormReferencesNormaliseComponents)
{
    // White 100, black 0 on every primary: 50 maps to 127, and 100 to 254
    // (the inverse range is kept as a float, 2.55 rounded down).
    const std::string refs = bytes({0, 0, 2, 8, 8, 8, 0, 100, 0, 100, 0, 100, 0, 0, 0, 0, 0, 0});
    EXPECT_EQ(dump_after("\033E\033*v18W" + refs + "\033*v50a100b0c1I", 2),
              "cs 0 enc 0 bpi 2 bpp 8,8,8 req 5 n 4 fixed 0 gl 0 base 0 | 000000 7ffe00");
    // A long form of the wrong size keeps the primaries' full range.
    const std::string odd = bytes({0, 0, 2, 8, 8, 8, 0, 100, 0, 100, 0, 100, 0, 0, 0, 0, 0, 0, 0, 0});
    EXPECT_EQ(dump_after("\033E\033*v20W" + odd + "\033*v50a100b0c1I", 2),
              "cs 0 enc 0 bpi 2 bpp 8,8,8 req 5 n 4 fixed 0 gl 0 base 0 | 000000 326400");
    // CMY short form: white and black swap, so 255 is black.
    EXPECT_EQ(dump_after("\033E\033*v6W" + bytes({1, 0, 1, 8, 8, 8}) + "\033*v255a0b128c1I", 2),
              "cs 1 enc 0 bpi 1 bpp 8,8,8 req 5 n 2 fixed 0 gl 0 base 1 | ffffff 00ff7f");
}

TEST_F(pcl_color_test, AssignColourIndex)
{
    const std::string rgb8 = "\033E\033*v6W" + bytes({0, 0, 3, 8, 8, 8});
    // Components clamp to the byte range.
    EXPECT_THAT(dump_after(rgb8 + "\033*v300a-5b128c3I", 4), HasSubstr("| 000000 ff0000 00ff00 ff0080"));
    // Out of range: only the components are cleared.
    const std::string log = log_of(rgb8 + "\033*v7a7b7c\033*v99I\033&y0Y\033*v7a\033*v-1I\033&y0Y");
    EXPECT_THAT(log, HasSubstr("comps 0 0 0; comps 0 0 0"));
    // A fixed palette does not change.
    EXPECT_THAT(dump_after("\033E\033*r3U\033*v255a255b255c0I", 1), HasSubstr("| 000000"));
}

TEST_F(pcl_color_test, EntryCountsAndPenWidths)
{
    const std::string rgb8 = "\033E\033*v6W" + bytes({0, 0, 3, 8, 8, 8});
    // Shrinking keeps the bytes; growing back gives entries 4-7 the
    // defaults of the HP-GL/2 order (yellow, blue, magenta, cyan).
    EXPECT_EQ(dump_after(rgb8 + "\033*v9a9b9c5I\033&y4R", 8),
              "cs 0 enc 0 bpi 2 bpp 8,8,8 req 5 n 4 fixed 0 gl 1 base 0 | 000000 ff0000 00ff00 ffff00 0000ff 090909 00ffff ffffff");
    EXPECT_EQ(dump_after(rgb8 + "\033*v9a9b9c5I\033&y4R\033&y8R", 8),
              "cs 0 enc 0 bpi 3 bpp 8,8,8 req 5 n 8 fixed 0 gl 1 base 0 | 000000 ff0000 00ff00 ffff00 ffff00 0000ff ff00ff 00ffff");
    // 2 -> 16: entries 2-7 defaults, 8 on black, widths 14.
    const std::string two = "\033E\033*v6W" + bytes({0, 0, 1, 8, 8, 8});
    EXPECT_EQ(dump_after(two + "\033*v1a2b3c0I\033&y16R", 16),
              "cs 0 enc 0 bpi 4 bpp 8,8,8 req 5 n 16 fixed 0 gl 1 base 0 | 010203 000000 ff0000 00ff00 ffff00 0000ff ff00ff 00ffff 000000 000000 000000 000000 000000 000000 000000 000000");
    EXPECT_THAT(log_of(two + "\033&y16R\033&y0X"), HasSubstr("w 14 14 14 14 0 0"));
    // NP beyond 256 stops at 256; NP 0 gives one entry.
    EXPECT_THAT(dump_after(two + "\033&y999R"), HasSubstr("n 256"));
    EXPECT_THAT(dump_after(two + "\033&y0R"), HasSubstr("n 1 "));
    // A pen width change keeps the palette id; an unchanged width does nothing.
    const std::string log = log_of(two + "\033&y4R\033&y0X\033&y2.5T\033&y0X\033&y2.5T\033&y0X");
    std::vector<std::string> ids;
    for (std::size_t p = log.find("id "); p != std::string::npos; p = log.find("id ", p + 1))
        ids.push_back(log.substr(p, log.find(' ', p + 3) - p));
    ASSERT_EQ(ids.size(), 3u);
    EXPECT_EQ(ids[0], ids[1]);
    EXPECT_EQ(ids[1], ids[2]);
    EXPECT_THAT(log, HasSubstr("w 14 14 2.5 "));
    // Pen 3 does not exist on a two-entry palette.
    EXPECT_THAT(log_of(two + "\033&y2.5T\033&y0X"), HasSubstr("w 14 0 0 "));
}

TEST_F(pcl_color_test, SimpleKSharesTheDefaultIndexedSpace)
{
    EXPECT_THAT(log_of("\033E\033&y0V"), HasSubstr("dflt-indexed yes"));
    EXPECT_THAT(log_of("\033E\033*r3U\033*r1U\033&y0V"), HasSubstr("dflt-indexed yes"));
    EXPECT_THAT(log_of("\033E\033*v6W" + bytes({0, 0, 1, 1, 1, 1}) + "\033&y0V"), HasSubstr("dflt-indexed no"));
}

TEST_F(pcl_color_test, ViewingIlluminant)
{
    // x = 0.3457, y = 0.3585 (D50): the palette gets a CRD of its own; the
    // default stays.
    const std::string d50 = "\033*i8W" + be_float(0.3457f) + be_float(0.3585f);
    const std::string log = log_of("\033E\033&y0X" + d50 + "\033&y0X");
    EXPECT_THAT(log, HasSubstr("crd default dflt-illum 1 white 0.9500"));
    EXPECT_THAT(log, HasSubstr("crd own dflt-illum 0 white 0.9643"));
    // Ignored: y = 0, x < 0, x + y > 1, seven bytes.
    for (const std::string& bad : {"\033*i8W" + be_float(0.3f) + be_float(0.0f),
                                   "\033*i8W" + be_float(-0.1f) + be_float(0.3f),
                                   "\033*i8W" + be_float(0.7f) + be_float(0.4f),
                                   "\033*i7W" + be_float(0.3f) + bytes({0, 0, 0})})
        EXPECT_THAT(log_of("\033E" + bad + "\033&y0X"), HasSubstr("crd default dflt-illum 1")) << bad.size();
}

// Three bit planes index the palette: index 3 set to red paints red on a
// 24-bit device; on the fixed simple RGB palette the assignment is ignored
// and index 3 keeps its default, yellow.
TEST_F(pcl_color_test, IndexedRasterPaintsThePaletteColour)
{
    const std::string index3 = "\033*r8S\033*r1A" + std::string("\033*b1V\xff") + "\033*b1V\xff" + "\033*b1W" +
                               bytes({0}) + "\033*rB";
    const std::string rgb3 = "\033E\033*v6W" + bytes({0, 0, 3, 8, 8, 8});
    const std::string log = log_of(rgb3 + "\033*v255a0b0c3I" + index3);
    EXPECT_THAT(log, HasSubstr("fill ff0000"));
    EXPECT_THAT(log, ::testing::Not(HasSubstr("fill ffff00")));
    EXPECT_THAT(log_of("\033E\033*r3U\033*v255a0b0c3I" + index3), HasSubstr("fill ffff00"));
    // Index 6 of simple RGB is cyan; planes not sent are 0 (black, index 0).
    const std::string job6 = "\033E\033*r3U\033*r8S\033*r1A" + std::string("\033*b1V") + bytes({0}) +
                             "\033*b1V\x0f" + "\033*b1W\x0f" + "\033*rB";
    const std::string log6 = log_of(job6);
    EXPECT_THAT(log6, HasSubstr("fill 00ffff"));
    EXPECT_THAT(log6, HasSubstr("fill 000000"));
    // The default palette: 1 is black.
    EXPECT_THAT(log_of("\033E\033*r8S\033*r1A\033*b1W\xff\033*rB"), HasSubstr("fill 000000"));
}

// Direct colour by plane from configure image data: three 1-bit planes are
// red, green and blue; a pixel with no plane set is black.
TEST_F(pcl_color_test, DirectByPlaneRaster)
{
    const std::string job = "\033E\033*v6W" + bytes({0, 2, 1, 1, 1, 1}) + "\033*r8S\033*r1A" + "\033*b1V" +
                            bytes({0x90}) + "\033*b1V" + bytes({0x50}) + "\033*b1W" + bytes({0x30}) + "\033*rB";
    const std::string log = log_of(job);
    for (const char* fill : {"fill ff0000", "fill 00ff00", "fill 0000ff", "fill 000000"})
        EXPECT_THAT(log, HasSubstr(fill)) << log;
    EXPECT_THAT(log, ::testing::Not(HasSubstr("fill ffff00"))) << log;
}

// With PJL "useciecolor" on, the simple RGB palette is colorimetric RGB: a
// CIE-based space whose colours reach the device through the colour library.
// Its primaries are close to the device's, so index 1 paints nearly pure
// red and index 0 black, and the job goes on after the raster.
TEST_F(pcl_color_test, UseCieColorPaintsThroughTheCieSpace)
{
    const std::string pjl = "\033%-12345X@PJL SET USECIECOLOR = ON\n";
    const std::string job = pjl + "\033E\033*r3U\033*r8S\033*r1A" + std::string("\033*b1V\xf0") + "\033*b1V" +
                            bytes({0}) + "\033*b1W" + bytes({0}) + "\033*rB\033&y1Q";
    const std::string log = log_of(job);
    EXPECT_THAT(log, HasSubstr("fill 000000"));
    EXPECT_THAT(log, HasSubstr("base 2 | 000000"));   // the dump after the raster
    int reds = 0;
    for (std::size_t p = log.find("fill "); p != std::string::npos; p = log.find("fill ", p + 1)) {
        const unsigned long c = std::stoul(log.substr(p + 5, 6), nullptr, 16);
        const unsigned r = c >> 16, g = (c >> 8) & 0xff, b = c & 0xff;
        if (r != 0 || g != 0 || b != 0) {
            ++reds;
            EXPECT_GE(r, 0xe0u) << log;
            EXPECT_LE(g, 0x30u) << log;
            EXPECT_LE(b, 0x30u) << log;
        }
    }
    EXPECT_EQ(reds, 1) << log;
}

// ---- Base spaces, decode procedures and matrices -----------------------------------------

TEST(pcl_color_base, ColorimetricDecode)
{
    pcl_cs_client_data_t d{};
    for (int i = 0; i < 3; ++i) {
        d.min_val[i] = 0;
        d.range[i] = 1;
        d.inv_gamma[i] = 1 / 2.2f;
        d.inv_gain[i] = 1;
    }
    const float white[3] = {1, 1, 1};
    EXPECT_FLOAT_EQ(colmet_DecodeABC(0, &d, white, 0), 0);
    EXPECT_FLOAT_EQ(colmet_DecodeABC(1, &d, white, 1), 1);
    EXPECT_NEAR(colmet_DecodeABC(0.5f, &d, white, 2), std::pow(0.5, 1 / 2.2), 1e-6);
    // Clamped below, not above.
    d.min_val[0] = -0.5f;
    d.range[0] = 2;
    d.inv_gamma[0] = 1;
    EXPECT_FLOAT_EQ(colmet_DecodeABC(0.1f, &d, white, 0), 0);
    EXPECT_FLOAT_EQ(colmet_DecodeABC(1, &d, white, 0), 1.5f);
    // Gain: 1 - (1 - v) / gain.
    d.min_val[1] = 0;
    d.inv_gamma[1] = 1;
    d.inv_gain[1] = 0.5f;
    EXPECT_FLOAT_EQ(colmet_DecodeABC(0.5f, &d, white, 1), 0.75f);
}

TEST(pcl_color_base, LumChromAndLabDecode)
{
    pcl_cs_client_data_t d{};
    for (int i = 0; i < 3; ++i) {
        d.min_val[i] = -1;
        d.range[i] = 3;
        d.inv_gamma[i] = d.inv_gain[i] = 1;
    }
    const float white[3] = {0.9504f, 1, 1.0889f};
    EXPECT_FLOAT_EQ(lumchrom_DecodeLMN(-0.25f, &d, white, 0), 0);
    EXPECT_FLOAT_EQ(lumchrom_DecodeLMN(1.75f, &d, white, 1), 1);
    EXPECT_FLOAT_EQ(lumchrom_DecodeLMN(0.25f, &d, white, 2), 0.25f);
    EXPECT_FLOAT_EQ(lumchrom_DecodeABC(1, &d, white, 0), 2);
    // L* 100 decodes to the white point.
    d.min_val[0] = 0;
    d.range[0] = 100;
    const float l = lab_DecodeABC(1, &d, white, 0);
    EXPECT_FLOAT_EQ(l, 1);
    EXPECT_FLOAT_EQ(lab_DecodeLMN(l, &d, white, 2), 1.0889f);
    EXPECT_NEAR(lab_DecodeLMN(0, &d, white, 1), -4.0 * 108 / 24389, 1e-7);
}

TEST(pcl_color_base, LookupTablesClampTheirIndex)
{
    std::uint8_t table[770] = {};
    for (int i = 0; i < 256; ++i)
        table[2 + i] = static_cast<std::uint8_t>(255 - i);   // component 0 inverted
    table[2 + 256 + 255] = 51;                                // component 1 at 1.0
    pcl_lookup_tbl_t lk{};
    lk.ptbl = table;
    pcl_cs_client_data_t d{};
    for (int i = 0; i < 3; ++i) {
        d.range[i] = 1;
        d.inv_gamma[i] = d.inv_gain[i] = 1;
    }
    d.plktbl1 = &lk;
    const float white[3] = {1, 1, 1};
    EXPECT_FLOAT_EQ(colmet_DecodeABC(0, &d, white, 0), 1);
    EXPECT_FLOAT_EQ(colmet_DecodeABC(1, &d, white, 0), 0);
    // Values beyond [0, 1] read the end entries, not the next component's.
    EXPECT_FLOAT_EQ(colmet_DecodeABC(7.5f, &d, white, 1), 0.2f);
    EXPECT_FLOAT_EQ(colmet_DecodeABC(-3, &d, white, 0), 1);
}

TEST(pcl_color_base, Matrices)
{
    const pcl_mtx3_t m{{2, 0, 1, 1, 3, 0, 0, 1, 4}};
    pcl_mtx3_t inv, prod;
    ASSERT_EQ(pcl_mtx3_invert(&m, &inv), 0);
    pcl_mtx3_mul(&m, &inv, &prod);
    for (int i = 0; i < 9; ++i)
        EXPECT_NEAR(prod.a[i], (i % 4 == 0) ? 1 : 0, 1e-12) << i;
    // Multiplying into an operand works.
    pcl_mtx3_t a = m;
    pcl_mtx3_mul(&a, &inv, &a);
    EXPECT_NEAR(a.a[0], 1, 1e-12);
    const pcl_mtx3_t singular{{1, 2, 3, 2, 4, 6, 0, 1, 1}};
    pcl_mtx3_t out{{9, 9, 9, 9, 9, 9, 9, 9, 9}};
    EXPECT_LT(pcl_mtx3_invert(&singular, &out), 0);
    EXPECT_EQ(out.a[0], 9);
    // Row vector times matrix.
    const pcl_vec3_t v{{1, 2, 3}};
    pcl_vec3_t r;
    pcl_vec3_xform(&v, &r, &m);
    EXPECT_EQ(r.va[0], 4);
    EXPECT_EQ(r.va[1], 9);
    EXPECT_EQ(r.va[2], 13);
    kq_matrix3 k;
    pcl_mtx3_convert_to_kq(&m, &k);
    EXPECT_EQ(k.cv.u, 1);
    EXPECT_EQ(k.cw.w, 4);
    EXPECT_FALSE(k.is_identity);
    pcl_mtx3_t back;
    pcl_mtx3_convert_from_kq(&back, &k);
    EXPECT_EQ(back.a[5], 0);
    EXPECT_EQ(back.a[7], 1);
    k.is_identity = 1;
    pcl_mtx3_convert_from_kq(&back, &k);
    EXPECT_EQ(back.a[0], 1);
    EXPECT_EQ(back.a[1], 0);
}

TEST(pcl_color_base, ConversionMatrixMapsWhite)
{
    pcl_mtx3_t m;
    pcl_vec3_t w;
    ASSERT_EQ(pcl_build_conversion_mtx(pcl_chroma_default, &m, &w), 0);
    EXPECT_NEAR(w.va[0], 0.313 / 0.329, 1e-6);
    EXPECT_EQ(w.va[1], 1);
    // (1, 1, 1) through the matrix is the white point; each row keeps its
    // primary's chromaticity.
    const pcl_vec3_t one{{1, 1, 1}};
    pcl_vec3_t xyz;
    pcl_vec3_xform(&one, &xyz, &m);
    for (int i = 0; i < 3; ++i)
        EXPECT_NEAR(xyz.va[i], w.va[i], 1e-6);
    const double s = m.a[0] + m.a[1] + m.a[2];
    EXPECT_NEAR(m.a[0] / s, 0.64, 1e-6);
    EXPECT_NEAR(m.a[1] / s, 0.34, 1e-6);
}

}  // namespace
}  // namespace corvane::testing

namespace corvane::testing {
namespace {

// Indexed spaces built directly on a bare PCL state (no device needed).
struct pcl_indexed_direct : env_fixture {
    pcl_state_t pcs{};
    pcl_cs_indexed_t* pindexed = nullptr;
    void SetUp() override
    {
        env_fixture::SetUp();
        pcl_init_state(&pcs, env.mem());
    }
    void TearDown() override
    {
        rc_decrement(pindexed, "test");
        pcl_free_default_objects(env.mem(), &pcs);
        pcl_free_gstate_stk(&pcs);
        env_fixture::TearDown();
    }
    static pcl_cid_data_t short_cid(int cs, int enc, int bpi, int bpp)
    {
        pcl_cid_data_t cid{};
        cid.len = 6;
        cid.original_cspace = pcl_cspace_num;
        const auto b = static_cast<std::uint8_t>(bpp);
        cid.u_hdr = pcl_cid_hdr_t{static_cast<std::uint8_t>(cs), static_cast<std::uint8_t>(enc),
                                  static_cast<std::uint8_t>(bpi), {b, b, b}};
        return cid;
    }
    std::string entries(int n) const
    {
        std::string s;
        for (int i = 0; i < n; ++i)
            s += (i ? " " : "") + hex3(pindexed->palette + 3 * i);
        return s;
    }
};

TEST_F(pcl_indexed_direct, CieBasesConvertTheDefaultColours)
{
    // L*a*b*: white (100, 0, 0) over L* 0-100, a* and b* -100-100; CMY order.
    pcl_cid_data_t lab = short_cid(pcl_cspace_CIELab, 0, 3, 8);
    ASSERT_EQ(pcl_cs_indexed_build_cspace(&pcs, &pindexed, &lab, false, false, env.mem()), 0);
    EXPECT_EQ(pindexed->pbase->type, pcl_cspace_CIELab);
    EXPECT_EQ(entries(2), "ff8080 e8486e");
    EXPECT_EQ(hex3(pindexed->palette + 21), "008080");
    // Luminance-chrominance: white through the transposed transform is (1, 0, 0).
    pcl_cid_data_t lum = short_cid(pcl_cspace_LumChrom, 0, 1, 8);
    ASSERT_EQ(pcl_cs_indexed_build_cspace(&pcs, &pindexed, &lum, false, false, env.mem()), 0);
    EXPECT_EQ(entries(2), "ff8080 008080");
    // Colorimetric RGB white point and LMN range from the default chromaticities.
    pcl_cid_data_t col = short_cid(pcl_cspace_Colorimetric, 0, 1, 8);
    ASSERT_EQ(pcl_cs_indexed_build_cspace(&pcs, &pindexed, &col, false, false, env.mem()), 0);
    EXPECT_NEAR(pindexed->pbase->cie.WhitePoint[0], 0.313 / 0.329, 1e-6);
    EXPECT_NEAR(pindexed->pbase->cie.RangeLMN[5], (1 - 0.313 - 0.329) / 0.329, 1e-6);
    EXPECT_EQ(entries(2), "ffffff 000000");
}

// The XYZ the library makes of a client colour in a CIE-based space.
std::vector<double> library_xyz(kq_color_space* pcs, std::initializer_list<float> abc, kq_memory_t* mem)
{
    std::vector<double> xyz;
    if (kx_cie_load_caches(pcs) < 0)
        return xyz;
    kq_imager_state* pis = nullptr;
    if (kx_cie_to_xyz_alloc(&pis, pcs, mem) < 0)
        return xyz;
    kq_client_color cc{};
    int i = 0;
    for (float v : abc)
        cc.paint.values[i++] = v;
    frac out[4] = {};
    if (kx_psconcretize_CIEABC(&cc, pcs, out, pis) >= 0)
        for (int k = 0; k < 3; ++k)
            xyz.push_back(out[k] / double(frac_1));
    kx_cie_to_xyz_free(pis);
    return xyz;
}

// CIE-based bases hand their parameters to a library CIEBasedABC space; its
// decode procedures read a copy of the client data that lives as long as
// the space, also after the base is gone.
TEST_F(pcl_indexed_direct, CieBasesBuildLibraryCieSpaces)
{
    const struct {
        const char* what;
        int cspace;
        std::initializer_list<float> abc;
        double x, y, z;
    } cases[] = {
        // L* 50, a* = b* = 0: Y = ((50 + 16) / 116)^3, X and Z scaled by the white.
        {"L*a*b* mid gray", pcl_cspace_CIELab, {0.5f, 0.5f, 0.5f}, 0.9504 * 0.18419, 0.18419, 1.0889 * 0.18419},
        // Luminance 0.5 without chrominance: half the white point.
        {"lum-chrom mid gray", pcl_cspace_LumChrom, {0.5f, 0.5f, 0.5f}, 0.5 * 0.313 / 0.329, 0.5,
         0.5 * (1 - 0.313 - 0.329) / 0.329},
        // Colorimetric RGB, gamma 1: the red primary's column of the matrix.
        {"colorimetric red", pcl_cspace_Colorimetric, {1, 0, 0}, -1, -1, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        pcl_cid_data_t cid = short_cid(c.cspace, 0, 1, 8);
        pcl_cs_base_t* pbase = nullptr;
        ASSERT_EQ(pcl_cs_base_build_cspace(&pbase, &cid, env.mem()), 0);
        kq_color_space* pspace = pbase->pcspace;
        ASSERT_EQ(kq_color_space_get_index(pspace), kq_color_space_index_CIEABC);
        rc_increment_cs(pspace);
        double x = c.x, y = c.y, z = c.z;
        if (x < 0) {
            const kq_vector3& col = pbase->cie.MatrixABC.cu;
            x = col.u, y = col.v, z = col.w;
        }
        rc_decrement(pbase, "test");   // the space alone keeps the client data now
        const std::vector<double> xyz = library_xyz(pspace, c.abc, env.mem());
        ASSERT_EQ(xyz.size(), 3u);
        EXPECT_NEAR(xyz[0], x, 4e-3);
        EXPECT_NEAR(xyz[1], y, 4e-3);
        EXPECT_NEAR(xyz[2], z, 4e-3);
        rc_decrement_cs(pspace, "test");
    }
}

// The use-CIE primaries (gamma 2.2): 0.5 decodes to 0.5^(1/2.2) on every
// primary, so a mid gray is that fraction of the white point; a lookup
// table attached later gives the base a new library space that reads the
// table, while a space still held elsewhere keeps reading the old data.
TEST_F(pcl_indexed_direct, ColorimetricLibrarySpaceFollowsGammaAndLookupTables)
{
    pcl_cid_data_t cid = short_cid(pcl_cspace_Colorimetric, 0, 1, 8);
    cid.len = 122;
    std::memcpy(cid.u.col.chroma, pcl_chroma_default, sizeof cid.u.col.chroma);
    const float nonlin[6] = {2.2f, 1, 2.2f, 1, 2.2f, 1};
    std::memcpy(cid.u.col.nonlin, nonlin, sizeof nonlin);
    std::memcpy(cid.u.col.minmax, pcl_colmet_range_default, sizeof cid.u.col.minmax);
    pcl_cs_base_t* pbase = nullptr;
    ASSERT_EQ(pcl_cs_base_build_cspace(&pbase, &cid, env.mem()), 0);
    const double g = std::pow(0.5, 1 / 2.2);
    std::vector<double> xyz = library_xyz(pbase->pcspace, {0.5f, 0.5f, 0.5f}, env.mem());
    ASSERT_EQ(xyz.size(), 3u);
    EXPECT_NEAR(xyz[1], g, 4e-3);
    EXPECT_NEAR(xyz[0], g * 0.313 / 0.329, 4e-3);
    // 0 and 1 keep their values through the gamma.
    const kq_cie_abc* pabc = kq_cie_abc_params(pbase->pcspace);
    EXPECT_FLOAT_EQ(pabc->DecodeABC.procs[2](0, pabc), 0);
    EXPECT_FLOAT_EQ(pabc->DecodeABC.procs[2](1, pabc), 1);

    // A colorimetric table turning component 0 upside down.
    static int tables_freed;
    tables_freed = 0;
    std::uint8_t bytes770[770] = {pcl_cspace_Colorimetric, 0};
    for (int i = 0; i < 256; ++i) {
        bytes770[2 + i] = static_cast<std::uint8_t>(255 - i);
        bytes770[2 + 256 + i] = bytes770[2 + 512 + i] = static_cast<std::uint8_t>(i);
    }
    pcl_lookup_tbl_t tbl{};
    tbl.ptbl = bytes770;
    rc_init_free(&tbl, env.mem(), 1, [](kq_memory_t*, void*, const char*) { ++tables_freed; });
    kq_color_space* old_space = pbase->pcspace;
    rc_increment_cs(old_space);
    ASSERT_EQ(pcl_cs_base_update_lookup_tbl(&pbase, &tbl), 1);
    ASSERT_NE(pbase->pcspace, old_space);
    const kq_cie_abc* pnew = kq_cie_abc_params(pbase->pcspace);
    const kq_cie_abc* pold = kq_cie_abc_params(old_space);
    EXPECT_FLOAT_EQ(pnew->DecodeABC.procs[0](0, pnew), 1);
    EXPECT_FLOAT_EQ(pold->DecodeABC.procs[0](0, pold), 0);
    // The base and the new space's client data each hold the table.
    EXPECT_EQ(tbl.rc.ref_count, 3);
    rc_decrement(pbase, "test");
    EXPECT_EQ(tbl.rc.ref_count, 1);
    rc_decrement_cs(old_space, "test");
    rc_decrement(&tbl, "test");
    EXPECT_EQ(tables_freed, 1);
}

TEST_F(pcl_indexed_direct, DefaultCrdAndViewingIlluminant)
{
    ASSERT_EQ(pcl_crd_build_default_crd(&pcs), 0);
    pcl_crd_t* dflt = pcs.pcl_default_crd;
    kq_cie_render* lib = dflt->plib_crd;
    ASSERT_NE(lib, nullptr);
    EXPECT_FLOAT_EQ(lib->WhitePoint.w, 1.09f);
    EXPECT_FLOAT_EQ(lib->RangePQR.ranges[2].rmax, 1.09f);
    EXPECT_FLOAT_EQ(lib->MatrixLMN.cv.u, -1.74f);
    EXPECT_EQ(lib->TransformPQR.proc, dflt_TransformPQR_proc);
    ASSERT_EQ(kq_cie_render_complete(lib), 0);
    EXPECT_EQ(lib->status, CIE_RENDER_STATUS_COMPLETED);
    // TransformPQR scales by destination white over source white.
    kx_cie_wbsd points{};
    points.ws.pqr = {0.5f, 1, 2};
    points.wd.pqr = {1, 1, 1};
    float out = 0;
    ASSERT_EQ(dflt_TransformPQR_proc(0, 0.25f, &points, lib, &out), 0);
    EXPECT_FLOAT_EQ(out, 0.5f);
    ASSERT_EQ(dflt_TransformPQR_proc(2, 0.5f, &points, lib, &out), 0);
    EXPECT_FLOAT_EQ(out, 0.25f);
    points.ws.pqr = {0, 1, 1};
    ASSERT_EQ(dflt_TransformPQR_proc(0, 0.5f, &points, lib, &out), 0);
    EXPECT_FLOAT_EQ(out, 0.5f);

    // Shared: the slot gets a new CRD with the new white; the default stays.
    pcl_crd_t* slot = dflt;
    rc_increment(slot);
    const float d50[3] = {0.9643f, 1, 0.8251f};
    ASSERT_EQ(pcl_crd_set_view_illuminant(&pcs, &slot, d50), 0);
    ASSERT_NE(slot, dflt);
    EXPECT_EQ(dflt->rc.ref_count, 1);
    EXPECT_EQ(dflt->is_dflt_illum, 1);
    EXPECT_FLOAT_EQ(lib->WhitePoint.u, 0.95f);
    EXPECT_EQ(slot->is_dflt_illum, 0);
    EXPECT_FLOAT_EQ(slot->plib_crd->WhitePoint.u, 0.9643f);
    EXPECT_FLOAT_EQ(slot->plib_crd->MatrixLMN.cw.w, 1.05f);
    EXPECT_EQ(slot->plib_crd->TransformPQR.proc, dflt_TransformPQR_proc);
    ASSERT_EQ(kq_cie_render_complete(slot->plib_crd), 0);
    // Not shared: changed in place, with a new dictionary id.
    pcl_crd_t* own = slot;
    const std::uint64_t id = own->plib_crd->id;
    const float dflt_white[3] = {0.95f, 1, 1.09f};
    ASSERT_EQ(pcl_crd_set_view_illuminant(&pcs, &slot, dflt_white), 0);
    EXPECT_EQ(slot, own);
    EXPECT_NE(slot->plib_crd->id, id);
    EXPECT_FLOAT_EQ(slot->plib_crd->WhitePoint.u, 0.95f);
    rc_decrement(slot, "test");
}

// Installing a CRD (what a device that does not convert colour itself
// would get): an empty slot takes the default, which becomes the graphics
// state's colour rendering and the PCL record's; the same CRD again is not
// installed twice.  With the devices of this system nothing is installed.
TEST_F(pcl_indexed_direct, CrdInstallRecordsTheDictionary)
{
    kq_state* pgs = kq_state_alloc(env.mem());
    ASSERT_NE(pgs, nullptr);
    pcs.pgs = pgs;
    pcl_crd_t* slot = nullptr;
    ASSERT_EQ(pcl_crd_set_crd(&slot, &pcs), 0);
    EXPECT_EQ(slot, nullptr);
    EXPECT_EQ(kq_currentcolorrendering(pgs), nullptr);
    ASSERT_EQ(pcl_crd_install(&slot, &pcs), 0);
    ASSERT_EQ(slot, pcs.pcl_default_crd);
    EXPECT_EQ(kq_currentcolorrendering(pgs), slot->plib_crd);
    EXPECT_EQ(pcs.pids->pcrd, slot);
    const std::int64_t refs = slot->plib_crd->rc.ref_count;
    ASSERT_EQ(pcl_crd_install(&slot, &pcs), 0);
    EXPECT_EQ(slot->plib_crd->rc.ref_count, refs);
    rc_decrement(slot, "test");
    pcs.pgs = nullptr;
    kq_state_free_chain(pgs);
}

TEST_F(pcl_indexed_direct, LongFormNonLinearity)
{
    // Gamma 0 and gain 0 count as 1; gamma 2 gives inverse 0.5; the ranges
    // come from the long form.
    pcl_cid_data_t cid = short_cid(pcl_cspace_Colorimetric, 0, 1, 8);
    cid.len = 86;
    std::memcpy(cid.u.col.chroma, pcl_chroma_default, sizeof cid.u.col.chroma);
    const float nonlin[6] = {0, 0, 2, 4, 1, 1};
    std::memcpy(cid.u.col.nonlin, nonlin, sizeof nonlin);
    const float minmax[6] = {0.1f, 0.9f, 0, 1, 0, 1};
    std::memcpy(cid.u.col.minmax, minmax, sizeof minmax);
    pcl_cs_base_t* pbase = nullptr;
    ASSERT_EQ(pcl_cs_base_build_cspace(&pbase, &cid, env.mem()), 0);
    EXPECT_EQ(pbase->client_data.inv_gamma[0], 1);
    EXPECT_EQ(pbase->client_data.inv_gain[0], 1);
    EXPECT_EQ(pbase->client_data.inv_gamma[1], 0.5f);
    EXPECT_EQ(pbase->client_data.inv_gain[1], 0.25f);
    EXPECT_FLOAT_EQ(pbase->client_data.min_val[0], 0.1f);
    EXPECT_FLOAT_EQ(pbase->client_data.range[0], 0.8f);
    EXPECT_EQ(pbase->cie.DecodeABC, colmet_DecodeABC);
    rc_decrement(pbase, "test");
}

TEST_F(pcl_indexed_direct, DirectDecodeAndSpecialSpace)
{
    // Direct by pixel with white = black: the high values use 254.
    pcl_cid_data_t cid = short_cid(pcl_cspace_RGB, 3, 8, 8);
    cid.len = 18;
    ASSERT_EQ(pcl_cs_indexed_build_cspace(&pcs, &pindexed, &cid, false, false, env.mem()), 0);
    EXPECT_FLOAT_EQ(pindexed->Decode[0], 0);
    EXPECT_FLOAT_EQ(pindexed->Decode[1], 255 * 254.0f / 255);
    const double wht[3] = {255, 255, 255}, blk[3] = {0, 0, 0};
    ASSERT_EQ(pcl_cs_indexed_set_norm_and_Decode(&pindexed, wht, blk), 0);
    EXPECT_FLOAT_EQ(pindexed->Decode[1], 1);
    EXPECT_FLOAT_EQ(pindexed->Decode[5], 1);

    // The special space: white and the colour, two entries.
    pcl_cs_base_t* pbase = pindexed->pbase;
    rc_increment(pbase);
    const std::uint8_t rgb[3] = {10, 20, 30};
    ASSERT_EQ(pcl_cs_indexed_build_special(&pindexed, pbase, rgb, env.mem()), 0);
    rc_decrement(pbase, "test");
    EXPECT_EQ(pindexed->num_entries, 2);
    EXPECT_EQ(pindexed->cid.cspace, 0xff);
    EXPECT_EQ(entries(2), "ffffff 0a141e");
    EXPECT_TRUE(pcl_cs_indexed_is_white(pindexed, 0));
    EXPECT_FALSE(pcl_cs_indexed_is_white(pindexed, 1));
    EXPECT_FALSE(pcl_cs_indexed_is_white(pindexed, 2));
    EXPECT_TRUE(pcl_cs_indexed_is_white(nullptr, 5));
    EXPECT_FALSE(pcl_cs_indexed_is_black(nullptr, 0));
    EXPECT_FALSE(pcl_cs_indexed_is_black(pindexed, 1));
}

TEST_F(pcl_indexed_direct, SharedSpacesAreCopiedBeforeChanges)
{
    pcl_cid_data_t cid = short_cid(pcl_cspace_RGB, 0, 1, 8);
    ASSERT_EQ(pcl_cs_indexed_build_cspace(&pcs, &pindexed, &cid, false, false, env.mem()), 0);
    pcl_cs_indexed_t* other = pindexed;
    rc_increment(other);
    const float red[3] = {255, 0, 0};
    ASSERT_EQ(pcl_cs_indexed_set_palette_entry(&pindexed, 1, red), 0);
    EXPECT_NE(pindexed, other);
    EXPECT_EQ(other->rc.ref_count, 1);
    EXPECT_EQ(hex3(other->palette + 3), "000000");
    EXPECT_EQ(entries(2), "ffffff ff0000");
    // The copy has a library space of its own reading its own bytes.
    EXPECT_NE(pindexed->pcspace, other->pcspace);
    rc_decrement(other, "test");
}

}  // namespace
}  // namespace corvane::testing
