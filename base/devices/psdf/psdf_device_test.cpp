// Tests of the distiller-family layer: operator text, the parameter block
// (reporting, checking, all-or-nothing changes, font lists) and the binary
// writer's filter chains, decoded back.
#include "base/devices/psdf/psdf_device.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/color/dc_pure.h"
#include "base/core/errors.h"
#include "base/param/c_param_list.h"
#include "base/stream/filter_dct.h"
#include "base/stream/filter_fax.h"
#include "base/stream/filter_flate.h"
#include "base/stream/filter_test_support.h"
#include "base/stream/stream_print.h"
#include "base/stream/stream.h"
#include "base/testing/test_env.h"

namespace corvane {
namespace {

// Checks the distiller-family layer by driving its functions directly on a device whose output
// lands in memory, then comparing text, parameters or decoded data. This table connects the
// layer's path and line-state operators to the vector device, and psdf_test_device supplies the
// stream and the parameter block. Parameter tests fill a psdf_plist, switch it to reading and put
// it, then compare text snapshots taken through get_params. Binary tests open a writer, add
// filters, write, close the chain and only then decode the captured bytes.
const vector_procs psdf_test_vector_procs = {
    nullptr,            psdf_setlinewidth, psdf_setlinecap, psdf_setlinejoin, psdf_setmiterlimit,
    psdf_setdash,       psdf_setflat,      psdf_setlogop,   nullptr,          nullptr,
    nullptr,            nullptr,           psdf_dorect,     psdf_beginpath,   psdf_moveto,
    psdf_lineto,        psdf_curveto,      psdf_closepath,
    [](kx_device_vector* v, vector_path_type) {
        // The path end is a bare fill operator, so a rectangle drawn through psdf_dorect shows up
        // as its own operator followed by this line.
        pputs_short(kdev_vector_stream(v), "f\n");
        return 0;
    },
    nullptr,
};

// A distiller-family device writing into a memory buffer.
struct psdf_test_device {
    // Value-initialised so that fields the constructor does not set start at zero or null.
    kx_device_psdf d{};
    std::uint8_t buf[1 << 16];
    stream out{};

    psdf_test_device(kq_memory_t* mem, int components, int version, bool binary) {
        // Only the base device part is replaced by the prototype; the vector and distiller fields
        // are filled in afterwards. The prototype describes a gray device, and the component count
        // is then overridden, because that count decides which colour operators can be used.
        static_cast<kx_device&>(d) = kx_make_prototype(
            sizeof(kx_device_psdf), "psdftest", 100, 100, 72, 72, kx_color_info_gray(8),
            {.get_params = kdev_psdf_get_params, .put_params = kdev_psdf_put_params});
        d.color_info.num_components = components;
        d.memory = mem;
        d.struct_type = &st_device_psdf;
        d.output_memory = mem;
        d.vector_procedures = &psdf_test_vector_procs;
        d.page_marked = 1;
        // Gives the device its initial parameter block, which the destructor later releases along
        // with whatever put_params has stored in it.
        psdf_init_device(&d, version, binary);
        s_init(&out, mem);
        // The stream writes straight into buf, so a test can produce at most 65536 bytes of
        // output.
        swrite_string(&out, buf, sizeof buf);
        d.output_stream = &out;
    }
    ~psdf_test_device() { psdf_release_params(&d); }
    std::string text() const {
        // The stream position is the number of bytes written so far; the rest of buf is
        // uninitialised and must not be read.
        return std::string(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(stell(&out)));
    }
    void clear() { swrite_string(&out, buf, sizeof buf); }
};

class PsdfDevice : public testing::env_fixture {};

// ---- Operators -------------------------------------------------------------------

TEST_F(PsdfDevice, PureColoursAreWrittenWithTheShortestOperator) {
    struct colour_case {
        int components;
        kx_color_index color;
        bool stroke;
        const char* text;
    };
    // Components are bytes divided by 255 and rounded to three decimals: 0x80 gives 128 / 255 =
    // 0.502. Equal RGB values collapse to gray. CMYK with only black also becomes gray, inverted:
    // 0x40 gives 1 - 64 / 255 = 0.749. One step of magenta, 1 / 255 = 0.004, is enough to require
    // the four-component form.
    const colour_case cases[] = {
        {3, 0x808080, false, "0.502 g\n"},
        {3, 0xFF0000, false, "1 0 0 rg\n"},
        {3, 0x00FF80, true, "0 1 0.502 RG\n"},
        {3, 0x000000, true, "0 G\n"},
        {4, 0x00000040, true, "0.749 G\n"},
        {4, 0x00000000, false, "1 g\n"},
        {4, 0x40000080, false, "0.251 0 0 0.502 k\n"},
        {4, 0x00010000, true, "0 0.004 0 0 K\n"},
        {1, 0x33, false, "0.2 g\n"},
        {1, 0xFF, true, "1 G\n"},
    };
    for (const auto& c : cases) {
        // A fresh device for each case keeps the compared text down to a single operator.
        psdf_test_device t(env.mem(), c.components, psdf_version_ll3, true);
        kx_device_color dc{};
        set_nonclient_dev_color(&dc, c.color);
        EXPECT_EQ(psdf_set_color(&t.d, &dc,
                                 c.stroke ? &psdf_set_stroke_color_commands
                                          : &psdf_set_fill_color_commands),
                  0);
        EXPECT_EQ(t.text(), c.text) << std::hex << c.color;
    }
    // Without a gray operator the full form is written; without any, only numbers.
    psdf_test_device t(env.mem(), 3, psdf_version_ll3, true);
    kx_device_color dc{};
    set_nonclient_dev_color(&dc, 0x808080);
    // The colour is a gray one, so the null setgray entry is what forces the RGB form. With every
    // entry null the three numbers come out with neither an operator nor a line end, which leaves
    // the caller to finish the line.
    const psdf_set_color_commands_t no_gray = {nullptr, "rg", "k", nullptr, nullptr, nullptr};
    const psdf_set_color_commands_t none = {};
    EXPECT_EQ(psdf_set_color(&t.d, &dc, &no_gray), 0);
    EXPECT_EQ(psdf_set_color(&t.d, &dc, &none), 0);
    EXPECT_EQ(t.text(), "0.502 0.502 0.502 rg\n0.502 0.502 0.502");
}

TEST_F(PsdfDevice, ColoursThatCannotBeWrittenAreRangeErrors) {
    // Two components match none of the gray, RGB and CMYK operators, so even a valid pure colour
    // is refused.
    psdf_test_device t(env.mem(), 2, psdf_version_ll3, true);
    kx_device_color dc{};
    set_nonclient_dev_color(&dc, 0);
    EXPECT_EQ(psdf_set_color(&t.d, &dc, &psdf_set_fill_color_commands), kq_error_rangecheck);
    psdf_test_device t3(env.mem(), 3, psdf_version_ll3, true);
    kx_device_color other{};   // not a pure colour
    EXPECT_EQ(psdf_set_color(&t3.d, &other, &psdf_set_fill_color_commands), kq_error_rangecheck);
    // The refusal comes before any output, so no stray operands are left in the stream.
    EXPECT_EQ(t3.text(), "");
    // The no-colour index with its low bit lost is taken as no colour.
    EXPECT_EQ(psdf_adjust_color_index(&t3.d, kx_no_color_index ^ 1), kx_no_color_index);
    EXPECT_EQ(psdf_adjust_color_index(&t3.d, 0x1234), kx_color_index{0x1234});
}

TEST_F(PsdfDevice, PathAndLineOperatorsAreByteExact) {
    psdf_test_device t(env.mem(), 3, psdf_version_ll3, true);
    kx_device_vector* v = &t.d;
    psdf_setlinewidth(v, 0.5);
    psdf_setmiterlimit(v, 10);
    const float dash[] = {3, 1.5f};
    psdf_setdash(v, dash, 2, 0.25);
    // A count of 0 writes an empty array, which restores solid lines; the pattern pointer is not
    // what decides it.
    psdf_setdash(v, dash, 0, 0);
    psdf_setflat(v, 1);
    // The first coordinate pair is the current point and is not written; only the destination 10
    // 20 appears.
    psdf_moveto(v, 0, 0, 10, 20, 1);
    // The large and the tiny value check that numbers are written in plain decimal form, as PDF
    // syntax has no exponents.
    psdf_lineto(v, 10, 20, 1234567, -0.0001, 1);
    // Control points on the ends: l, v, y and c.
    psdf_curveto(v, 1, 1, 1, 1, 5, 5, 5, 5, 1);
    // The first control point equals the start, so the short form v leaves it out. In the next
    // call the second control point equals the end, which gives y. When both coincide, as in the
    // call before, the curve is a straight line and is written as l.
    psdf_curveto(v, 1, 1, 1, 1, 2, 3, 5, 5, 1);
    psdf_curveto(v, 1, 1, 2, 3, 5, 5, 5, 5, 1);
    psdf_curveto(v, 1, 1, 2, 3, 4, 4, 5, 5, 1);
    psdf_closepath(v, 0, 0, 0, 0, 1);
    // Coordinates are fixed-point with 256 to the unit. The corners are (1, 2) and (11, 5.5), as
    // 128 + 1280 = 1408 and 1408 / 256 = 5.5, so the operator gets the size 10 by 3.5 and not the
    // second corner.
    EXPECT_EQ(psdf_dorect(v, 256, 512, 256 * 11, 128 + 256 * 5, 1), 0);
    EXPECT_EQ(t.text(),
              "0.5 w\n10 M\n[ 3 1.5 ] 0.25 d\n[ ] 0 d\n1 i\n10 20 m\n1234567.0 -0.0001 l\n"
              "5 5 l\n2 3 5 5 v\n2 3 5 5 y\n2 3 4 4 5 5 c\nh\n1 2 10 3.5 re\nf\n");
}

TEST_F(PsdfDevice, CapsAndJoinsAreMappedOntoTheOutputLanguage) {
    struct map_case {
        bool join;
        int value;
        const char* text;
        bool message;
    };
    // The values beyond 2 are ones the output language lacks. Cap 3 becomes round and join 3
    // becomes bevel without a word, and join 4 becomes miter just as quietly. Cap 9 and join 7 are
    // unknown altogether and fall back to 0 with a message.
    const map_case cases[] = {
        {false, 0, "0 J\n", false}, {false, 2, "2 J\n", false}, {false, 3, "1 J\n", false},
        {false, 9, "0 J\n", true},  {true, 1, "1 j\n", false},  {true, 3, "2 j\n", false},
        {true, 4, "0 j\n", false},  {true, 7, "0 j\n", true},
    };
    for (const auto& c : cases) {
        psdf_test_device t(env.mem(), 3, psdf_version_ll3, true);
        // Drops messages from earlier cases, as the silent cases require the error output to be
        // exactly empty.
        env.clear_output();
        if (c.join) {
            EXPECT_EQ(psdf_setlinejoin(&t.d, static_cast<kq_line_join>(c.value)), 0);
        } else {
            EXPECT_EQ(psdf_setlinecap(&t.d, static_cast<kq_line_cap>(c.value)), 0);
        }
        EXPECT_EQ(t.text(), c.text) << c.join << " " << c.value;
        // The numbers 7 and 9 are fixed in the text, so another case that expects a message must
        // use the same values or extend this.
        const std::string msg = c.join ? "Unknown line join enumerator 7, substituting miter\n"
                                       : "Unknown line cap enumerator 9, substituting butt\n";
        if (c.message) {
            EXPECT_NE(env.err().find(msg), std::string::npos) << env.err();
        } else {
            EXPECT_EQ(env.err(), "") << c.join << " " << c.value;
        }
    }
}

TEST(PsdfRound, KeepsThePrecisionAskedFor) {
    // Scaled up until it reaches the precision, then rounded: four digits here.
    EXPECT_DOUBLE_EQ(psdf_round(0.123456, 1000, 10), 0.1235);
    // 0.123456 is multiplied by 10 until it is at least 100, giving 123.456, rounded to 123 and
    // scaled back to 0.123. With a precision of 1000 one more step is taken, which is why that
    // result has four digits.
    EXPECT_DOUBLE_EQ(psdf_round(0.123456, 100, 10), 0.123);
    EXPECT_DOUBLE_EQ(psdf_round(-5, 1000, 10), -5);
    EXPECT_DOUBLE_EQ(psdf_round(0, 1000, 10), 0);
    // Already above the precision, so it is not scaled and rounds to a whole number.
    EXPECT_DOUBLE_EQ(psdf_round(1234.56, 1000, 10), 1235);
    // With radix 2 the value doubles six times to 160, which is whole already, so dividing by 64
    // returns 2.5 exactly.
    EXPECT_DOUBLE_EQ(psdf_round(2.5, 100, 2), 2.5);
}

// ---- Parameters --------------------------------------------------------------------

// A list written by the test and then read by put_params.
struct psdf_plist {
    // Used in two phases, writing and then reading. It is released by the destructor, so a
    // psdf_plist must outlive the put that reads it.
    kq_c_param_list list{};
    explicit psdf_plist(kq_memory_t* mem) { kq_c_param_list_write(&list, mem); }
    ~psdf_plist() { kq_c_param_list_release(&list); }
    // Like the other adders it returns the object, so that keys can be chained in one statement.
    psdf_plist& b(const char* key, bool v) {
        param_write_bool(&list, key, &v);
        return *this;
    }
    psdf_plist& i(const char* key, int v) {
        param_write_int(&list, key, &v);
        return *this;
    }
    psdf_plist& f(const char* key, float v) {
        param_write_float(&list, key, &v);
        return *this;
    }
    psdf_plist& n(const char* key, const char* v) {
        // The length comes from strlen, so the name is passed without its terminating zero.
        kq_param_string s{reinterpret_cast<const std::uint8_t*>(v),
                          static_cast<std::uint32_t>(std::strlen(v)), 1};
        param_write_name(&list, key, &s);
        return *this;
    }
    psdf_plist& names(const char* key, std::vector<const char*> v) {
        std::vector<kq_param_string> s;
        for (const char* p : v) {
            s.push_back({reinterpret_cast<const std::uint8_t*>(p),
                         static_cast<std::uint32_t>(std::strlen(p)), 1});
        }
        // The table of elements lives only until this method returns, whereas the bytes it points
        // to are string literals that last for the whole run.
        kq_param_string_array a{s.data(), static_cast<std::uint32_t>(s.size()), 0};
        param_write_name_array(&list, key, &a);
        return *this;
    }
    // Ends the writing phase. Every key, including those written straight to the list member, has
    // to be added before this call.
    kq_param_list* read() {
        kq_c_param_list_read(&list);
        return &list;
    }
};

// A text of everything a list holds, newest entry first, nested lists inline.
std::string psdf_list_text(const kq_c_param_list* list, const char* sep = "\n") {
    std::ostringstream o;
    for (const kq_c_param* p = list->head; p; p = p->next) {
        // Entries with a negative type are left out altogether; otherwise the default branch would
        // print them as bare type numbers.
        if (p->type < 0) continue;
        // Built from data and size, since the key carries its own length.
        o << std::string(reinterpret_cast<const char*>(p->key.data), p->key.size) << "=";
        const kq_param_value& v = p->value.v;
        switch (p->type) {
        case kq_param_type_bool: o << (v.b ? "true" : "false"); break;
        case kq_param_type_int: o << v.i; break;
        case kq_param_type_long: o << v.l; break;
        case kq_param_type_float: o << v.f; break;
        case kq_param_type_string:
        case kq_param_type_name:
            // The prefix tells a name from a string with the same bytes. The parenthesis is not
            // closed, so a string holding prof reads as (prof in the expectations.
            o << (p->type == kq_param_type_name ? "/" : "(")
              << std::string(reinterpret_cast<const char*>(v.s.data), v.s.size);
            break;
        case kq_param_type_name_array:
        case kq_param_type_string_array:
            o << "[";
            for (std::uint32_t k = 0; k < v.na.size; ++k) {
                o << " " << std::string(reinterpret_cast<const char*>(v.na.data[k].data), v.na.data[k].size);
            }
            o << " ]";
            break;
        case kq_param_type_dict:
            // A nested list is separated by semicolons instead of line ends, which keeps the whole
            // dictionary on one line for psdf_value: a single entry K of 0 prints as <<K=0;>>.
            o << "<<" << psdf_list_text(&p->value.d, ";") << ">>";
            break;
        default: o << "type" << p->type;
        }
        o << sep;
    }
    return o.str();
}

// Takes a snapshot of all reported parameters. The text is independent of the list, which is
// released here, so two snapshots can be compared to show that a put changed nothing.
std::string psdf_params_text(kx_device_psdf* dev, kq_memory_t* mem) {
    kq_c_param_list list{};
    kq_c_param_list_write(&list, mem);
    EXPECT_EQ(kdev_psdf_get_params(dev, &list), 0);
    std::string s = psdf_list_text(&list);
    kq_c_param_list_release(&list);
    return s;
}

bool psdf_has_key(const std::string& text, const std::string& key) {
    // The key must start a line, so that AlwaysEmbed is not found inside .AlwaysEmbed. The first
    // entry has no line end before it and is tested separately.
    return text.find("\n" + key + "=") != std::string::npos || text.rfind(key + "=", 0) == 0;
}

std::string psdf_value(const std::string& text, const std::string& key) {
    // Position 0 stands for a match on the first line. Any other match is at the line end before
    // the key, so one more character is skipped below. In A=1, B=2 on two lines, B is found at 3,
    // moves to 4 and then past B= to 6, where the value starts.
    std::size_t at = text.rfind(key + "=", 0) == 0 ? 0 : text.find("\n" + key + "=");
    if (at == std::string::npos) return "<absent>";
    if (at != 0) ++at;
    at += key.size() + 1;
    return text.substr(at, text.find('\n', at) - at);
}

TEST_F(PsdfDevice, ReportedParametersPutBackChangeNothing) {
    psdf_test_device t(env.mem(), 3, psdf_version_ll3, true);
    // AutoFilterStrategy is reported only from level 1.5, and the snapshot is meant to include it.
    t.d.CompatibilityLevel = 1.5;
    const std::string before = psdf_params_text(&t.d, env.mem());
    EXPECT_EQ(psdf_value(before, "ColorImageFilter"), "/DCTEncode");
    EXPECT_EQ(psdf_value(before, "MonoImageFilter"), "/CCITTFaxEncode");
    EXPECT_EQ(psdf_value(before, "ColorImageDict"), "<<>>");
    EXPECT_EQ(psdf_value(before, "ColorAutoFilterStrategy"), "/JPEG2000");
    EXPECT_EQ(psdf_value(before, "GrayImageDownsampleThreshold"), "1.5");
    EXPECT_EQ(psdf_value(before, "MonoImageDownsampleThreshold"), "2");
    EXPECT_EQ(psdf_value(before, "ImageMemory"), "500000");
    EXPECT_EQ(psdf_value(before, "UCRandBGInfo"), "/Remove");
    EXPECT_FALSE(psdf_has_key(before, "LockDistillerParams"));

    kq_c_param_list list{};
    kq_c_param_list_write(&list, env.mem());
    ASSERT_EQ(kdev_psdf_get_params(&t.d, &list), 0);
    // The list filled by get_params is turned round and used as input, so names, numbers and
    // dictionaries must all be accepted in the form in which they are reported.
    kq_c_param_list_read(&list);
    EXPECT_EQ(kdev_psdf_put_params(&t.d, &list), 0);
    kq_c_param_list_release(&list);
    EXPECT_EQ(psdf_params_text(&t.d, env.mem()), before);
    // The reported filter name was put back, so the class now has it as its own.
    EXPECT_STREQ(t.d.params.ColorImage.Filter, "DCTEncode");
}

TEST_F(PsdfDevice, AutoFilterStrategyExistsFromLevel15InTheFormGiven) {
    psdf_test_device t(env.mem(), 3, psdf_version_ll3, true);
    t.d.CompatibilityLevel = 1.4;
    EXPECT_FALSE(psdf_has_key(psdf_params_text(&t.d, env.mem()), "ColorAutoFilterStrategy"));
    {
        psdf_plist p(env.mem());
        // At 1.4 the key is ignored and not refused: the put succeeds while the initial name stays
        // in place.
        p.i("ColorAutoFilterStrategy", 7);
        EXPECT_EQ(kdev_psdf_put_params(&t.d, p.read()), 0);
        EXPECT_EQ(t.d.params.ColorImage.AutoFilterStrategy_is_name, 1);   // not read at 1.4
    }
    t.d.CompatibilityLevel = 1.5;
    {
        psdf_plist p(env.mem());
        // One class gets an integer and the other a name, to show that each keeps its own form
        // when reported.
        p.i("ColorAutoFilterStrategy", 7).n("GrayAutoFilterStrategy", "JPEG");
        EXPECT_EQ(kdev_psdf_put_params(&t.d, p.read()), 0);
    }
    const std::string text = psdf_params_text(&t.d, env.mem());
    EXPECT_EQ(psdf_value(text, "ColorAutoFilterStrategy"), "7");
    EXPECT_EQ(psdf_value(text, "GrayAutoFilterStrategy"), "/JPEG");
    EXPECT_FALSE(psdf_has_key(text, "MonoAutoFilterStrategy"));
    // A name longer than the field holds is refused, and nothing changes.
    psdf_plist p(env.mem());
    // The name has 35 characters against a limit of 31. CompressPages is valid and goes along to
    // show that the refusal holds back the other keys too.
    p.n("GrayAutoFilterStrategy", "AVeryLongStrategyNameThatDoesNotFit").b("CompressPages", false);
    EXPECT_EQ(kdev_psdf_put_params(&t.d, p.read()), kq_error_rangecheck);
    EXPECT_STREQ(t.d.params.GrayImage.strategy_name, "JPEG");
    EXPECT_EQ(t.d.params.CompressPages, 1);
}

TEST_F(PsdfDevice, FiltersNeedTheirLanguageVersion) {
    {
        // At language version 2000 Flate is out of reach, while LZW and run-length are allowed.
        psdf_test_device t(env.mem(), 3, psdf_version_level2, false);
        psdf_plist p(env.mem());
        p.n("ColorImageFilter", "FlateEncode");
        EXPECT_EQ(kdev_psdf_put_params(&t.d, p.read()), kq_error_rangecheck);
        // Filter is still null after the refusal, which is its initial state: the class has no
        // filter name of its own yet, though get_params reports a default one.
        EXPECT_EQ(t.d.params.ColorImage.Filter, nullptr);
        psdf_plist q(env.mem());
        q.n("ColorImageFilter", "LZWEncode").n("MonoImageFilter", "RunLengthEncode");
        EXPECT_EQ(kdev_psdf_put_params(&t.d, q.read()), 0);
        EXPECT_STREQ(t.d.params.ColorImage.Filter, "LZWEncode");
        EXPECT_STREQ(t.d.params.MonoImage.Filter, "RunLengthEncode");
    }
    psdf_test_device t(env.mem(), 3, psdf_version_ll3, true);
    psdf_plist p(env.mem());
    p.n("ColorImageFilter", "FlateEncode");
    EXPECT_EQ(kdev_psdf_put_params(&t.d, p.read()), 0);
    EXPECT_STREQ(t.d.params.ColorImage.Filter, "FlateEncode");
    // The encoder template must follow the name; the two are separate fields that have to change
    // together.
    EXPECT_EQ(t.d.params.ColorImage.filter_class, &s_zlibE_template);
    // Run-length is for mono images only.
    psdf_plist q(env.mem());
    q.n("GrayImageFilter", "RunLengthEncode");
    EXPECT_EQ(kdev_psdf_put_params(&t.d, q.read()), kq_error_rangecheck);
}

TEST_F(PsdfDevice, ImageValuesOutOfRangeAreCorrected) {
    psdf_test_device t(env.mem(), 3, psdf_version_ll3, true);
    psdf_plist p(env.mem());
    // These values are put right instead of refused, so the put returns 0. Resolutions below 1
    // become 1, and a depth of 3 becomes -1, the image's own depth, while 4 is kept.
    p.i("ColorImageResolution", 0)
        .f("ColorImageDownsampleThreshold", 20)
        .f("GrayImageDownsampleThreshold", 20)
        .f("MonoImageDownsampleThreshold", 0.5f)
        .i("ColorImageDepth", 3)
        .i("GrayImageDepth", 4)
        .i("MonoImageResolution", -5)
        .n("GrayImageDownsampleType", "Bicubic");
    EXPECT_EQ(kdev_psdf_put_params(&t.d, p.read()), 0);
    EXPECT_EQ(t.d.params.ColorImage.Resolution, 1);
    EXPECT_FLOAT_EQ(t.d.params.ColorImage.DownsampleThreshold, 1.5f);
    // The replacement for gray is 2, although the initial gray threshold is 1.5, so a correction
    // does not simply restore the starting value.
    EXPECT_FLOAT_EQ(t.d.params.GrayImage.DownsampleThreshold, 2.0f);
    EXPECT_FLOAT_EQ(t.d.params.MonoImage.DownsampleThreshold, 2.0f);
    EXPECT_EQ(t.d.params.ColorImage.Depth, -1);
    EXPECT_EQ(t.d.params.GrayImage.Depth, 4);
    EXPECT_EQ(t.d.params.MonoImage.Resolution, 1);
    EXPECT_EQ(t.d.params.GrayImage.DownsampleType, ds_Bicubic);
}

TEST_F(PsdfDevice, OneBadKeyLeavesEveryOtherUnchanged) {
    struct bad_case {
        const char* what;
        // A plain function pointer suffices, as the lambdas in the table capture nothing.
        void (*add_bad)(psdf_plist&);
        int code;
    };
    const bad_case cases[] = {
        {"enumeration", [](psdf_plist& p) { p.n("Binding", "Top"); }, kq_error_rangecheck},
        {"type", [](psdf_plist& p) { p.n("OPM", "one"); }, kq_error_typecheck},
        {"downsample type", [](psdf_plist& p) { p.n("MonoImageDownsampleType", "Nearest"); },
         kq_error_rangecheck},
        {"filter", [](psdf_plist& p) { p.n("GrayImageFilter", "JBIG2Encode"); }, kq_error_rangecheck},
        {"font policy", [](psdf_plist& p) { p.n("CannotEmbedFontPolicy", "Maybe"); },
         kq_error_rangecheck},
    };
    for (const auto& c : cases) {
        psdf_test_device t(env.mem(), 3, psdf_version_ll3, true);
        const std::string before = psdf_params_text(&t.d, env.mem());
        psdf_plist p(env.mem());
        // The valid keys cover a flag, integers, enumerated names, an image parameter and a font
        // list, with an owned string added below, so that each kind of storage is shown to stay
        // untouched.
        p.b("CompressPages", false)
            .i("MaxSubsetPct", 50)
            .n("AutoRotatePages", "All")
            .i("ColorImageResolution", 300)
            .n("ColorConversionStrategy", "sRGB")
            .names("AlwaysEmbed", {"Courier"});
        kq_param_string prof{reinterpret_cast<const std::uint8_t*>("prof"), 4, 1};
        param_write_string(&p.list, "sRGBProfile", &prof);
        c.add_bad(p);
        EXPECT_EQ(kdev_psdf_put_params(&t.d, p.read()), c.code) << c.what;
        EXPECT_EQ(psdf_params_text(&t.d, env.mem()), before) << c.what;
    }
    // The same list without the bad key is applied whole.
    psdf_test_device t(env.mem(), 3, psdf_version_ll3, true);
    psdf_plist p(env.mem());
    // Guards against an empty proof: if these keys had no effect by themselves, the comparisons
    // above would pass without showing anything.
    p.b("CompressPages", false).n("AutoRotatePages", "All").names("AlwaysEmbed", {"Courier"});
    kq_param_string prof{reinterpret_cast<const std::uint8_t*>("prof"), 4, 1};
    param_write_string(&p.list, "sRGBProfile", &prof);
    EXPECT_EQ(kdev_psdf_put_params(&t.d, p.read()), 0);
    const std::string after = psdf_params_text(&t.d, env.mem());
    EXPECT_EQ(psdf_value(after, "CompressPages"), "false");
    EXPECT_EQ(psdf_value(after, "AutoRotatePages"), "/All");
    EXPECT_EQ(psdf_value(after, "AlwaysEmbed"), "[ Courier ]");
    EXPECT_EQ(psdf_value(after, "sRGBProfile"), "(prof");
}

TEST_F(PsdfDevice, FontListsReplaceDeleteAndMerge) {
    psdf_test_device t(env.mem(), 3, psdf_version_ll3, true);
    {
        psdf_plist p(env.mem());
        // The plain key adds to the list, which is empty at first, so the result is A and C.
        p.names("AlwaysEmbed", {"A", "C"});
        EXPECT_EQ(kdev_psdf_put_params(&t.d, p.read()), 0);
    }
    {
        // The full list unchanged, one deleted, one added twice.
        psdf_plist p(env.mem());
        // The dotted key gives the full list, the tilde key names to delete and the plain key
        // names to add. The full list equals the current one and changes nothing, A is then
        // removed, and B is added once despite being given twice, at the end.
        p.names(".AlwaysEmbed", {"A", "C"}).names("~AlwaysEmbed", {"A"}).names("AlwaysEmbed", {"B", "B"});
        EXPECT_EQ(kdev_psdf_put_params(&t.d, p.read()), 0);
        EXPECT_EQ(psdf_value(psdf_params_text(&t.d, env.mem()), "AlwaysEmbed"), "[ C B ]");
    }
    {
        // A different full list replaces it.
        psdf_plist p(env.mem());
        // Deleting Q, which is not in the list, is no error and leaves Y and Z alone.
        p.names(".AlwaysEmbed", {"X"}).names("NeverEmbed", {"Y", "Z"}).names("~NeverEmbed", {"Q"});
        EXPECT_EQ(kdev_psdf_put_params(&t.d, p.read()), 0);
    }
    const std::string text = psdf_params_text(&t.d, env.mem());
    EXPECT_EQ(psdf_value(text, "AlwaysEmbed"), "[ X ]");
    // The same list is reported under both the plain and the dotted key.
    EXPECT_EQ(psdf_value(text, ".AlwaysEmbed"), "[ X ]");
    EXPECT_EQ(psdf_value(text, "NeverEmbed"), "[ Y Z ]");
}

TEST_F(PsdfDevice, LockedParametersIgnoreChanges) {
    psdf_test_device t(env.mem(), 3, psdf_version_ll3, true);
    {
        psdf_plist p(env.mem());
        p.b("LockDistillerParams", true);
        EXPECT_EQ(kdev_psdf_put_params(&t.d, p.read()), 0);
    }
    {
        psdf_plist p(env.mem());
        // Nowhere would be a range error on an unlocked device. Here the put succeeds, so the
        // values are not even checked while the lock is on.
        p.b("CompressPages", false).n("Binding", "Nowhere");
        EXPECT_EQ(kdev_psdf_put_params(&t.d, p.read()), 0);
        EXPECT_EQ(t.d.params.CompressPages, 1);
    }
    psdf_plist p(env.mem());
    // The lock is lifted by the same put that carries the change, and the change takes effect at
    // once.
    p.b("LockDistillerParams", false).b("CompressPages", false);
    EXPECT_EQ(kdev_psdf_put_params(&t.d, p.read()), 0);
    EXPECT_EQ(t.d.params.CompressPages, 0);
    EXPECT_EQ(t.d.params.LockDistillerParams, 0);
}

TEST_F(PsdfDevice, ImageDictionariesAreValidatedAndKept) {
    psdf_test_device t(env.mem(), 3, psdf_version_ll3, true);
    {
        psdf_plist p(env.mem());
        kq_param_collection dict{};
        // Entries are written to the nested list in dict and belong to the parent only once the
        // collection is ended. After that the same variable can serve for the next dictionary.
        ASSERT_EQ(param_begin_xmit_collection(&p.list, "MonoImageDict", &dict, kq_param_collection_dict), 0);
        const int k = 0;
        param_write_int(dict.list, "K", &k);
        param_end_xmit_collection(&p.list, "MonoImageDict", &dict);
        ASSERT_EQ(param_begin_xmit_collection(&p.list, "ColorImageDict", &dict, kq_param_collection_dict), 0);
        const float q = 0.5f;
        param_write_float(dict.list, "QFactor", &q);
        param_end_xmit_collection(&p.list, "ColorImageDict", &dict);
        EXPECT_EQ(kdev_psdf_put_params(&t.d, p.read()), 0);
    }
    std::string text = psdf_params_text(&t.d, env.mem());
    EXPECT_EQ(psdf_value(text, "MonoImageDict"), "<<K=0;>>");
    EXPECT_EQ(psdf_value(text, "ColorImageDict"), "<<QFactor=0.5;>>");
    // A value the encoder refuses fails the dictionary and the whole put.
    psdf_plist p(env.mem());
    kq_param_collection dict{};
    ASSERT_EQ(param_begin_xmit_collection(&p.list, "GrayImageDict", &dict, kq_param_collection_dict), 0);
    const int bad = 0;
    param_write_int(dict.list, "HSamples", &bad);
    const int cols = 0;
    param_write_int(dict.list, "Columns", &cols);
    param_end_xmit_collection(&p.list, "GrayImageDict", &dict);
    p.b("CompressPages", false);
    // Only the sign is checked, as the code comes from the encoder's own validation and not from
    // the device layer.
    EXPECT_LT(kdev_psdf_put_params(&t.d, p.read()), 0);
    // The snapshot holds the two dictionaries stored earlier, so this also shows that a failed put
    // does not lose them.
    EXPECT_EQ(psdf_params_text(&t.d, env.mem()), text);
}

// ---- The binary writer -------------------------------------------------------------

// ASCII85 text back to bytes ("~>" ends it).
testing::bytes psdf_a85_decode(const std::string& text) {
    testing::bytes out;
    std::uint32_t group = 0;
    int n = 0;
    for (char ch : text) {
        // The tilde starts the end marker, so nothing after it is decoded.
        if (ch == '~') break;
        // A z stands for four zero bytes and is valid only between groups, hence the test of n.
        if (ch == 'z' && n == 0) {
            out.insert(out.end(), 4, 0);
            continue;
        }
        // Skips line ends, which the encoder inserts and which carry no data.
        if (ch < '!' || ch > 'u') continue;
        group = group * 85 + static_cast<std::uint32_t>(ch - '!');
        if (++n == 5) {
            // Five digits in base 85 make one 32-bit value, sent with the high byte first.
            for (int k = 3; k >= 0; --k) out.push_back(static_cast<std::uint8_t>(group >> (8 * k)));
            group = 0;
            n = 0;
        }
    }
    if (n > 1) {
        // A final group of n characters carries n - 1 bytes and is filled up with the highest
        // digit, 84, so that the truncated value rounds to the right bytes. For 5l the digits are
        // 20 and 75; filled up they give 1090685999, whose top byte is 65, the letter A.
        for (int k = n; k < 5; ++k) group = group * 85 + 84;
        for (int k = 0; k < n - 1; ++k) out.push_back(static_cast<std::uint8_t>(group >> (8 * (3 - k))));
    }
    return out;
}

// Returns void because the ASSERT macros need it. A failure leaves only this helper, so the
// calling test carries on.
void psdf_write_all(stream* s, const testing::bytes& data) {
    std::uint32_t written = 0;
    ASSERT_EQ(sputs(s, data.data(), static_cast<std::uint32_t>(data.size()), &written), 0);
    ASSERT_EQ(written, data.size());
}

TEST_F(PsdfDevice, DataThroughAscii85AndFlateDecodesBack) {
    for (bool binary : {false, true}) {
        psdf_test_device t(env.mem(), 3, psdf_version_ll3, binary);
        const testing::bytes data = testing::structured_bytes(5000, 7);
        psdf_binary_writer w{};
        ASSERT_EQ(psdf_begin_binary(&t.d, &w), 0);
        // When binary is allowed the caller writes directly to the device's stream until a filter
        // is added; otherwise the ASCII85 encoder is in between.
        EXPECT_EQ(w.strm == &t.out, binary);
        stream_state* zs = s_alloc_state(env.mem(), s_zlibE_template.stype, "test zlib");
        ASSERT_NE(zs, nullptr);
        // The state must be initialised and given its defaults before it joins the chain, since
        // psdf_encode_binary takes it as it stands.
        s_init_state(zs, &s_zlibE_template, env.mem());
        s_zlibE_template.set_defaults(zs);
        ASSERT_EQ(psdf_encode_binary(&w, &s_zlibE_template, zs), 0);
        psdf_write_all(w.strm, data);
        ASSERT_EQ(psdf_end_binary(&w), 0);
        // Closing takes off every filter, leaving the writer at the output stream.
        EXPECT_EQ(w.strm, &t.out);
        const std::string text = t.text();
        testing::bytes flate;
        if (binary) {
            flate.assign(text.begin(), text.end());
        } else {
            // The allowed set has no z, so the test data must not compress to a whole group of
            // four zero bytes.
            for (char ch : text) ASSERT_TRUE(ch == '\n' || (ch >= '!' && ch <= 'u') || ch == '~') << ch;
            flate = psdf_a85_decode(text);
        }
        const auto r = testing::run_filter(env.mem(), &s_zlibD_template, nullptr, flate, true, 1 << 16);
        EXPECT_EQ(r.out, data) << "binary " << binary;
    }
}

TEST_F(PsdfDevice, FaxDataDecodesBackAndEndOfBlockFollowsAscii85) {
    const int w = 40, h = 6;
    testing::bytes rows;
    for (int y = 0; y < h; ++y) {
        // Each row has 40 / 8 = 5 bytes. The mask clears the low half of each byte, so the runs
        // are at least four pixels long; row 1, byte 2 gives 37 + 22 = 59, or 0x3B, and is stored
        // as 0x30.
        for (int x = 0; x < w / 8; ++x) rows.push_back(static_cast<std::uint8_t>((y * 37 + x * 11) & 0xF0));
    }
    for (bool binary : {true, false}) {
        psdf_test_device t(env.mem(), 1, psdf_version_ll3, binary);
        psdf_binary_writer pw{};
        ASSERT_EQ(psdf_begin_binary(&t.d, &pw), 0);
        ASSERT_EQ(psdf_CFE_binary(&pw, w, h, false), 0);
        // The filter added last is the head, so its state is the fax encoder's and the cast is
        // valid. It has to be read before the chain is closed.
        const auto* cfe = static_cast<const stream_CFE_state*>(pw.strm->state);
        EXPECT_EQ(cfe->params.EndOfBlock, binary ? 1 : 0);
        EXPECT_EQ(cfe->params.K, -1);
        EXPECT_EQ(cfe->params.BlackIs1, 1);
        psdf_write_all(pw.strm, rows);
        ASSERT_EQ(psdf_end_binary(&pw), 0);
        const std::string text = t.text();
        const testing::bytes coded =
            binary ? testing::bytes(text.begin(), text.end()) : psdf_a85_decode(text);
        const auto r = testing::run_filter(
            env.mem(), &s_CFD_template,
            [&](stream_state* st) {
                auto* ss = static_cast<stream_CFD_state*>(st);
                // The decoder has to mirror the encoder's settings, because the coded data carry
                // none of them. Rows is given as well, since under ASCII85 there is no
                // end-of-block code to stop at.
                ss->params.K = -1;
                ss->params.Columns = w;
                ss->params.Rows = h;
                ss->params.BlackIs1 = 1;
                ss->params.EndOfBlock = binary ? 1 : 0;
            },
            coded, true);
        EXPECT_EQ(r.out, rows) << "binary " << binary;
    }
}

std::string psdf_temp_name(const char* ext) {
    static int n = 0;
    // The process number keeps parallel runs apart, and the counter separates the names made
    // within one run.
    return ::testing::TempDir() + "psdf_test_" + std::to_string(::getpid()) + "_" +
           std::to_string(n++) + ext;
}

TEST_F(PsdfDevice, DctDataIsAJpegOfTheRightSizeAndColours) {
    const int w = 24, h = 16;
    testing::bytes rgb;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            // Two flat halves, split at column 12, leave large areas that lossy coding can
            // reproduce closely.
            const bool left = x < w / 2;
            rgb.push_back(left ? 200 : 20);
            rgb.push_back(left ? 30 : 40);
            rgb.push_back(left ? 40 : 220);
        }
    }
    psdf_test_device t(env.mem(), 3, psdf_version_ll3, true);
    psdf_binary_writer pw{};
    ASSERT_EQ(psdf_begin_binary(&t.d, &pw), 0);
    auto* ss = static_cast<stream_DCT_state*>(s_alloc_state(env.mem(), &st_DCT_state, "test dct"));
    ASSERT_NE(ss, nullptr);
    s_init_state(ss, &s_DCTE_template, env.mem());
    s_DCTE_set_defaults(ss);
    // No caller's list is given, so apart from the sizes the encoder runs on the defaults set just
    // before.
    ASSERT_EQ(psdf_DCT_filter(nullptr, ss, w, h, 3, &pw), 0);
    // One row is 24 * 3 = 72 bytes, and the encoder must be offered at least that much at a time.
    // This is read while the chain is still open, as ss belongs to it by now.
    EXPECT_GE(ss->compress->template_copy.min_in_size, static_cast<std::uint32_t>(w * 3));
    psdf_write_all(pw.strm, rgb);
    ASSERT_EQ(psdf_end_binary(&pw), 0);
    const std::string jpeg = t.text();
    ASSERT_GT(jpeg.size(), 4u);
    // The bytes FF D8 are the start-of-image marker that opens every JPEG file.
    EXPECT_EQ(static_cast<std::uint8_t>(jpeg[0]), 0xFF);
    EXPECT_EQ(static_cast<std::uint8_t>(jpeg[1]), 0xD8);

    const std::string in = psdf_temp_name(".jpg"), out = psdf_temp_name(".ppm");
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // djpeg opens it.
    std::ofstream(in, std::ios::binary) << jpeg;
    const std::string cmd = "djpeg -pnm -outfile '" + out + "' '" + in + "' 2>/dev/null";
    // The decoder is an external program, so the test is skipped when it cannot be run; the marker
    // checks above have already been made.
    if (std::system(cmd.c_str()) != 0) {
        std::remove(in.c_str());
        GTEST_SKIP() << "djpeg is not available";
    }
    std::ifstream f(out, std::ios::binary);
    std::string magic;
    int pw_, ph, maxv;
    f >> magic >> pw_ >> ph >> maxv;
    // Exactly one whitespace byte separates the header from the pixels. Reading it with the
    // extraction operator could also swallow pixel bytes that look like whitespace.
    f.get();
    std::vector<unsigned char> pix(static_cast<std::size_t>(w * h * 3));
    f.read(reinterpret_cast<char*>(pix.data()), static_cast<std::streamsize>(pix.size()));
    std::remove(in.c_str());
    std::remove(out.c_str());
    EXPECT_EQ(magic, "P6");
    EXPECT_EQ(pw_, w);
    EXPECT_EQ(ph, h);
    // Away from the edge between the halves the colours are close to the input.
    for (int y : {2, h - 3}) {
        // Columns 2 and 21 lie in the first and last of the three 8-pixel blocks; only the middle
        // one, columns 8 to 15, contains the edge at 12. The tolerance of 12 allows for the loss
        // in coding.
        for (int x : {2, w - 3}) {
            for (int c = 0; c < 3; ++c) {
                const int got = pix[static_cast<std::size_t>((y * w + x) * 3 + c)];
                const int want = rgb[static_cast<std::size_t>((y * w + x) * 3 + c)];
                EXPECT_NEAR(got, want, 12) << x << "," << y << " component " << c;
            }
        }
    }
}

TEST_F(PsdfDevice, BitsCannotBeReadBack) {
    psdf_test_device t(env.mem(), 3, psdf_version_ll3, true);
    std::uint8_t row[300];
    EXPECT_EQ(psdf_get_bits(&t.d, 0, row, nullptr), kq_error_unregistered);
    // Null arguments are fine here, as the procedure returns its error without looking at them.
    EXPECT_EQ(psdf_get_bits_rectangle(&t.d, nullptr, nullptr, nullptr), kq_error_unregistered);
}

}  // namespace
}  // namespace corvane
