// Tests of the halftone and transfer-function objects of the PDF writer:
// transfer maps as sampled functions, spot screens named after the
// predefined spot functions or written as sampled cells, colour screens,
// threshold and multiple halftones, read back with qpdf where it is present.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/color/ht_screen.h"
#include "base/core/errors.h"
#include "base/device/device_mgmt.h"
#include "base/devices/pdf/pdf_gstate.h"
#include "base/devices/pdf/pdf_halftone.h"
#include "base/devices/pdf/pdf_test_support.h"
#include "base/path/path_construct.h"
#include "base/state/gstate.h"
#include "base/state/paint_ops.h"
#include "base/state/state_color.h"

namespace corvane {
namespace {

using testing::pdf_device_fixture;
using testing::pdft_have;
using testing::pdft_run;
using testing::pdft_slurp;

// A spot function none of the predefined ones reproduces.
float pdfht_odd_spot(double x, double y) { return static_cast<float>((x * 0.7 + y * y * y) / 1.8); }

// Fixture that keeps one PDF device, one graphics state and the sampled screen orders for a test.
// A test opens the device, makes orders, calls a writer that returns an object number, closes the
// file, then looks that object up in the text or through qpdf. Closing comes first because the
// text is read back from disk. Closing also releases the orders, so whatever a test needs from
// them must be copied out before.
class PdfHalftone : public pdf_device_fixture {
protected:
    // The orders and the graphics state come from env.mem(), so they are released before the base
    // fixture takes its environment down. After close_and_check() this is a second finish(), which
    // finds the vector empty and pgs null and so releases neither twice.
    void TearDown() override {
        finish();
        pdf_device_fixture::TearDown();
    }
    void open_plain(const char* name = "h.pdf") {
        // Closing first lets one test open several files in turn, as the colour screen cases do. A
        // failed ASSERT below returns from this helper alone and does not stop the test that
        // called it.
        finish();
        file = path(name);
        open_device(file, [&](kx_device_pdf* d) {
            d->compute_document_digest = 0;
            d->params.CompressPages = 0;
        });
        pgs = kq_state_alloc(env.mem());
        ASSERT_NE(pgs, nullptr);
        ASSERT_GE(kq_setdevice_no_erase(pgs, pdev), 0);
    }
    // A spot screen's order on the device, sampled from `spot`.
    kx_ht_order make_order(kq_spot_proc spot, float freq = 60, float angle = 45) {
        kq_screen_params sp{freq, angle, spot, 0, 0};
        kq_screen_enum senum;
        // The enumerator is a plain structure filled in by the call below, so it starts as all
        // zero bytes. The cast to void pointer tells the compiler that the raw clearing is
        // intended.
        std::memset(static_cast<void*>(&senum), 0, sizeof senum);
        // This has to be an EXPECT: a failing ASSERT returns without a value, which a method that
        // returns an order cannot do.
        EXPECT_EQ(kx_ht_process_screen_memory(&senum, pgs, &sp, false, env.mem()), 0);
        // The vector's copy and the returned one share the same underlying arrays. The vector's
        // copy is the one finish() releases, so a caller must not release its own, nor use its
        // arrays after the device is closed.
        orders.push_back(senum.order);
        return senum.order;
    }
    int finish() {
        for (kx_ht_order& o : orders) kx_ht_order_release(&o, env.mem(), true);
        orders.clear();
        if (pgs) kq_state_free_chain(pgs);
        pgs = nullptr;
        // The profile reference is dropped while pdev is still at hand, before close_device(), and
        // the pointer is cleared so that nothing later reaches the profile through it.
        if (pdev && pdev->icc_profile) {
            rc_decrement(pdev->icc_profile, "test");
            pdev->icc_profile = nullptr;
        }
        return close_device();
    }
    // Closes the device and checks the file with qpdf; the file's text.
    std::string close_and_check() {
        EXPECT_EQ(finish(), 0);
        // Without qpdf the structural check is skipped, and the test still compares the raw text.
        // qpdf exits with 0 only when it finds neither errors nor warnings, so a warning fails the
        // test as well.
        if (pdft_have("qpdf")) {
            const auto check = pdft_run("qpdf --check '" + file + "'");
            EXPECT_EQ(check.first, 0) << check.second;
        }
        return pdft_slurp(file);
    }
    // qpdf's view of object `id`: its dictionary, or its decoded data.
    std::string object(std::int64_t id, bool data = false) {
        // This runs on the file on disk, so the device must be closed first. The second half of
        // the result is what the command printed; its exit status is not looked at here.
        return pdft_run("qpdf --show-object=" + std::to_string(id) +
                        (data ? " --filtered-stream-data '" : " '") + file + "'")
            .second;
    }
    std::string file;
    kq_state* pgs = nullptr;
    std::vector<kx_ht_order> orders;
};

// Builds a map from samples alone, with proc left null. The function gets the index and returns a
// fraction of frac_1. Adding 0.5 before the cast rounds positive values to the nearest; negative
// ones are cut towards zero, so -16380 is stored as -16379. Tests of signed maps therefore start
// from the stored value, not from the formula.
kx_transfer_map pdfht_map(float (*f)(int)) {
    kx_transfer_map m{};
    m.id = 77;
    for (int i = 0; i < transfer_map_size; ++i)
        m.values[i] = static_cast<frac>(f(i) * frac_1 + 0.5f);
    return m;
}

TEST_F(PdfHalftone, TransferMapsByCase) {
    open_plain();
    kx_transfer_map ident{};
    ident.proc = kq_identity_transfer;
    // Sampled identity, one frac off at every other entry: still /Identity.
    kx_transfer_map near{};
    // The shifts give the exact identity: at 255, 32640 + 127 - 7 = 32760. Odd entries keep it and
    // even ones lose 1, except entry 0, which gains 1 so that it does not go below zero.
    for (int i = 0; i < transfer_map_size; ++i)
        near.values[i] = static_cast<frac>((i << 7) + (i >> 1) - (i >> 5) + (i % 2 ? 0 : i ? -1 : 1));
    kx_transfer_map off2 = near;
    // Entry 101 is odd and so exactly on the identity at 12975. Adding 2 makes it 12977, one more
    // than the tolerance, and this single entry is enough to have the whole map written as a
    // function.
    off2.values[101] = static_cast<frac>(off2.values[101] + 2);
    kx_transfer_map inv = pdfht_map([](int i) { return 1 - i / 255.0f; });
    struct pdfht_tcase {
        const char* name;
        const kx_transfer_map* map;
        // The lower end of the function's output range: 0 for ordinary transfer maps, -1 for
        // signed ones such as undercolour removal.
        int range0;
        // Whether a map equal to the identity may be shortened to the name /Identity. When false,
        // even the identity is written as a function object.
        bool check;
        const char* key;
        // 0 when a function object was written and is referred to, 1 when the output is the
        // identity name or nothing.
        int code;
        const char* text;   // exact, or with '#' for the object number
    };
    const pdfht_tcase cases[] = {
        {"no map", nullptr, 0, true, "/TransferFunction", 1, ""},
        {"identity proc", &ident, 0, true, "/TransferFunction", 1, "/TransferFunction/Identity"},
        {"identity within 1", &near, 0, true, " ", 1, " /Identity"},
        {"2 off", &off2, 0, true, "", 0, "# 0 R"},
        {"identity not checked", &ident, 0, false, "", 0, "# 0 R"},
        {"keyed", &inv, 0, true, "/TransferFunction", 0, "/TransferFunction # 0 R"},
        {"array element", &inv, 0, true, " ", 0, " # 0 R"},
    };
    for (const pdfht_tcase& c : cases) {
        char out[96] = "";
        const std::int64_t before = pdev->next_id;
        ASSERT_EQ(pdf_write_transfer_map(pdev, c.map, c.range0, c.check, c.key, out, sizeof out), c.code)
            << c.name;
        std::string want = c.text;
        const auto hash = want.find('#');
        // Object numbers depend on what was written earlier, so the number is taken from the
        // output and put in place of the mark. The final comparison then checks the key, the
        // spacing and the reference form exactly.
        if (hash != std::string::npos) {
            EXPECT_GE(pdev->next_id, before) << c.name;
            const std::string got = out;
            ASSERT_GE(got.size(), want.size() - 1) << c.name;
            const std::size_t num_end = got.find(" 0 R");
            ASSERT_NE(num_end, std::string::npos) << c.name << ": " << got;
            // Searches back from the last digit to the character before the number. With an empty
            // key the number opens the string, the search returns npos, and adding 1 wraps it to
            // 0, which is the right start.
            const std::size_t num_start = got.find_last_not_of("0123456789", num_end - 1) + 1;
            want.replace(hash, 1, got.substr(num_start, num_end - num_start));
        }
        EXPECT_EQ(std::string(out), want) << c.name;
    }
}

// Black generation (range 0) and undercolour removal (range -1) read back:
// the Range, the Decode and the samples.
TEST_F(PdfHalftone, BlackGenerationAndUndercolourRemovalReadBack) {
    if (!pdft_have("qpdf")) GTEST_SKIP() << "qpdf missing";
    open_plain();
    kx_transfer_map bg = pdfht_map([](int i) { return i / 255.0f; });
    kx_transfer_map ucr = pdfht_map([](int i) { return (i - 127.5f) / 255.0f; });
    char bgs[32] = "", ucrs[32] = "";
    // Checking is off because the first map is an identity within the tolerance and would
    // otherwise become a name, leaving no object to read back.
    ASSERT_EQ(pdf_write_transfer_map(pdev, &bg, 0, false, "", bgs, sizeof bgs), 0);
    ASSERT_EQ(pdf_write_transfer_map(pdev, &ucr, -1, false, "", ucrs, sizeof ucrs), 0);
    // The key is empty, so the text begins with the object number and atol stops at the space
    // after it.
    const std::int64_t bg_id = std::atol(bgs), ucr_id = std::atol(ucrs);
    close_and_check();
    const std::string bgd = object(bg_id), ucrd = object(ucr_id);
    EXPECT_NE(bgd.find("/FunctionType 0"), std::string::npos) << bgd;
    EXPECT_NE(bgd.find("/Range [ 0 1 ]"), std::string::npos) << bgd;
    // A sampled function's Decode defaults to its Range, so the unsigned map needs none.
    EXPECT_EQ(bgd.find("/Decode"), std::string::npos) << bgd;
    EXPECT_NE(bgd.find("/Size [ 256 ]"), std::string::npos) << bgd;
    EXPECT_NE(bgd.find("/BitsPerSample 8"), std::string::npos) << bgd;
    EXPECT_NE(ucrd.find("/Range [ -1 1 ]"), std::string::npos) << ucrd;
    // The written Decode keeps the single-precision value 1.007874 to the
    // writer's printing precision.
    const std::size_t dec = ucrd.find("/Decode [ -1 ");
    ASSERT_NE(dec, std::string::npos) << ucrd;
    // The upper end is 128/127. Samples 0 to 255 then span 255/127 from -1, so sample 127 decodes
    // to 0 and sample 254 to 1. The offset 13 is the length of the searched text.
    EXPECT_NEAR(std::atof(ucrd.c_str() + dec + 13), 1.007874, 1e-5) << ucrd;
    const std::string bgdata = object(bg_id, true), ucrdata = object(ucr_id, true);
    ASSERT_EQ(bgdata.size(), 256u);
    ASSERT_EQ(ucrdata.size(), 256u);
    for (int i = 0; i < 256; ++i) {
        EXPECT_EQ(static_cast<std::uint8_t>(bgdata[i]), i) << i;
        // (v / 32760 + 1) * 127 truncated; v near (i - 127.5) * 32760 / 255.
        const float v = static_cast<float>(ucr.values[i]);
        // For i = 0 the stored value is -16379, which gives 63.5 and is cut to 63; for i = 255 it
        // is 16380, giving 190.5 and then 190.
        const int want = static_cast<int>((v / 32760.0f + 1.0f) * 127.0f);
        EXPECT_EQ(static_cast<std::uint8_t>(ucrdata[i]), want) << i;
    }
    // The sample for 0 decodes to exactly 0.
    kx_transfer_map zero{};
    std::uint8_t b = 0;
    kq_data_source_t src{};
    // The access procedures take the map itself through the string pointer of the data source,
    // hence the cast.
    src.data.str.data = reinterpret_cast<const std::uint8_t*>(&zero);
    ASSERT_EQ(transfer_map_access_signed(&src, 5, 1, &b, nullptr), 0);
    EXPECT_EQ(b, 127);
    // Starting at 250, seven samples would end at index 256, one past the last entry, so the
    // request is refused.
    EXPECT_EQ(transfer_map_access(&src, 250, 7, &b, nullptr), kq_error_rangecheck);
}

// Each predefined spot function, sampled into a device order, is
// recognised under its own name.
TEST_F(PdfHalftone, EveryPredefinedSpotFunctionNamesItself) {
    open_plain();
    std::vector<std::int64_t> ids;
    for (const pdf_spot_function_entry& e : ht_functions) {
        const kx_ht_order order = make_order(e.proc);
        kq_spot_params spot{};
        spot.screen = {60, 45, e.proc, 0, 0};
        std::int64_t id = 0;
        ASSERT_EQ(pdf_write_spot_halftone(pdev, &spot, &order, &id), 0) << e.fname;
        ids.push_back(id);
    }
    const std::string pdf = close_and_check();
    for (int i = 0; i < pdf_spot_function_count; ++i) {
        // The leading newline keeps the search for object 2 from stopping inside "12 0 obj".
        const std::string head = "\n" + std::to_string(ids[i]) + " 0 obj\n";
        const std::size_t at = pdf.find(head);
        ASSERT_NE(at, std::string::npos) << ht_functions[i].fname;
        const std::string body = pdf.substr(at + head.size(), pdf.find("endobj", at) - at - head.size());
        // The whole body is compared, so a stray /TransferFunction or /AccurateScreens entry would
        // fail too. Neither is expected, since the order has no transfer map and accurate_screens
        // is left at 0.
        EXPECT_EQ(body, "<</Type/Halftone/HalftoneType 1/Frequency 60/Angle 45/SpotFunction/" +
                            std::string(ht_functions[i].fname) + ">>\n")
            << ht_functions[i].fname;
    }
}

// A spot function none of the 21 reproduces is written as a sampled cell:
// sample i is the cell position of the order's bit i.
TEST_F(PdfHalftone, UnknownSpotIsASampledCellOfTheOrder) {
    open_plain();
    kx_ht_order order = make_order(pdfht_odd_spot, 50, 30);
    kx_transfer_map ident{};
    ident.proc = kq_identity_transfer;
    order.transfer = &ident;   // borrowed for the call only
    kq_spot_params spot{};
    spot.screen = {50, 30, pdfht_odd_spot, 0, 0};
    spot.accurate_screens = 1;
    std::int64_t id = 0;
    const int code = pdf_write_spot_halftone(pdev, &spot, &order, &id);
    // finish() will release the vector's copy, which must not carry a transfer map it does not
    // own. The result is kept in code so that this runs before the ASSERT, which may leave the
    // test.
    orders.back().transfer = nullptr;
    ASSERT_EQ(code, 0);
    // The positions are collected now because closing the device releases the order's arrays. A
    // bit at x = 3, y = 2 in a cell 10 wide has position 23.
    std::vector<unsigned> positions;
    for (std::uint32_t i = 0; i < order.num_bits; ++i) {
        kq_int_point pt;
        ASSERT_EQ(order.procs->bit_index(&order, i, &pt), 0);
        positions.push_back(static_cast<unsigned>(pt.y) * order.width + static_cast<unsigned>(pt.x));
    }
    const std::string pdf = close_and_check();
    const std::string head = "\n" + std::to_string(id) + " 0 obj\n";
    const std::size_t at = pdf.find(head);
    ASSERT_NE(at, std::string::npos);
    const std::string body = pdf.substr(at + head.size(), pdf.find("endobj", at) - at - head.size());
    // The trailing space matters: a predefined function would follow as a name directly after the
    // key, while a sampled one follows as a reference.
    const std::string pre = "<</Type/Halftone/HalftoneType 1/Frequency 50/Angle 30/SpotFunction ";
    ASSERT_EQ(body.rfind(pre, 0), 0u) << body;
    const long fn_id = std::atol(body.c_str() + pre.size());
    EXPECT_NE(body.find(" 0 R/TransferFunction/Identity/AccurateScreens true>>\n"), std::string::npos)
        << body;
    if (!pdft_have("qpdf")) return;
    const std::string dict = object(fn_id);
    EXPECT_NE(dict.find("/BitsPerSample 16"), std::string::npos) << dict;
    EXPECT_NE(dict.find("/Domain [ -1 1 -1 1 ]"), std::string::npos) << dict;
    EXPECT_NE(dict.find("/Size [ " + std::to_string(order.width) + " " + std::to_string(order.height) + " ]"),
              std::string::npos)
        << dict;
    const std::string data = object(fn_id, true);
    ASSERT_EQ(data.size(), 2u * order.num_bits);
    for (std::uint32_t i = 0; i < order.num_bits; ++i) {
        // Samples are stored high byte first, two bytes for each bit of the order.
        const unsigned v = (static_cast<std::uint8_t>(data[2 * i]) << 8) | static_cast<std::uint8_t>(data[2 * i + 1]);
        ASSERT_EQ(v, positions[i]) << i;
    }
}

TEST_F(PdfHalftone, SpotCellsOverSixtyFourKBitsAreRefused) {
    open_plain();
    kx_ht_order big{};
    big.width = 300;
    big.height = 220;
    // A 16-bit sample can number 65536 positions, 0 to 65535, and this cell has more. The order
    // has no bit data behind it, so the size has to be refused before any bit is looked up.
    big.num_bits = 300 * 220;   // 66000
    big.procs = &ht_order_procs_table[kx_ht_order_procs_default];
    kq_spot_params spot{};
    spot.screen = {10, 0, pdfht_odd_spot, 0, 0};
    std::int64_t id = 0;
    EXPECT_EQ(pdf_write_spot_halftone(pdev, &spot, &big, &id), kq_error_limitcheck);
}

// HalftoneType 5 from a colour screen: the /Default entry by component count.
TEST_F(PdfHalftone, ColourScreenDefaultByComponentCount) {
    struct pdfht_ccase {
        int ncomp;
        int def;   // index of the component used as /Default
    };
    // With four components the default is gray, with three it is green, and with fewer it is the
    // first.
    const pdfht_ccase cases[] = {{4, 3}, {3, 1}, {2, 0}, {1, 0}};
    for (const pdfht_ccase& c : cases) {
        const std::string name = "cs" + std::to_string(c.ncomp) + ".pdf";
        open_plain(name.c_str());
        kq_colorscreen_params cs{};
        // The four screens differ in angle alone, so the angle found in a written halftone tells
        // which component it came from.
        cs.red = {60, 15, ht_functions[0].proc, 0, 0};
        cs.green = {60, 75, ht_functions[0].proc, 0, 0};
        cs.blue = {60, 0, ht_functions[0].proc, 0, 0};
        cs.gray = {60, 45, ht_functions[0].proc, 0, 0};
        const kq_screen_params* sps[4] = {&cs.red, &cs.green, &cs.blue, &cs.gray};
        std::vector<kx_ht_order_component> comps(static_cast<std::size_t>(c.ncomp));
        for (int i = 0; i < c.ncomp; ++i) {
            comps[i].corder = make_order(sps[i]->spot_function, sps[i]->frequency, sps[i]->angle);
            comps[i].comp_number = i;
        }
        kx_device_halftone dht{};
        dht.order = comps[0].corder;
        dht.components = comps.data();
        dht.num_comp = static_cast<std::uint32_t>(c.ncomp);
        std::int64_t id = 0;
        ASSERT_EQ(pdf_write_colorscreen_halftone(pdev, &cs, &dht, &id), 0) << c.ncomp;
        const std::string pdf = close_and_check();
        const std::string head = "\n" + std::to_string(id) + " 0 obj\n";
        const std::size_t at = pdf.find(head);
        ASSERT_NE(at, std::string::npos);
        const std::string body = pdf.substr(at + head.size(), pdf.find("endobj", at) - at - head.size());
        // The component halftones are the objects written just before, in order.
        auto comp_id = [&](int i) { return std::to_string(id - c.ncomp + i); };
        EXPECT_EQ(body.rfind("<</Type/Halftone/HalftoneType 5/Default " + comp_id(c.def) + " 0 R\n", 0), 0u)
            << c.ncomp << body;
        EXPECT_NE(body.find("/Red " + comp_id(0) + " 0 R/Cyan " + comp_id(0) + " 0 R"), std::string::npos) << body;
        // The comparison works both ways: the key must be present when the component exists and
        // absent when it does not.
        EXPECT_EQ(body.find("/Green") != std::string::npos, c.ncomp > 1) << body;
        EXPECT_EQ(body.find("/Blue") != std::string::npos, c.ncomp > 2) << body;
        EXPECT_EQ(body.find("/Gray " + comp_id(3) + " 0 R/Black") != std::string::npos, c.ncomp > 3) << body;
        const std::string angle_of_def =
            "/Angle " + std::to_string(static_cast<int>(sps[c.def]->angle)) + "/SpotFunction/Round";
        const std::size_t def_at = pdf.find("\n" + comp_id(c.def) + " 0 obj\n");
        ASSERT_NE(def_at, std::string::npos);
        EXPECT_NE(pdf.substr(def_at, 120).find(angle_of_def), std::string::npos) << pdf.substr(def_at, 120);
    }
}

// Threshold halftones are data streams; 8-bit threshold2 samples are doubled.
TEST_F(PdfHalftone, ThresholdStreamsReadBack) {
    if (!pdft_have("qpdf")) GTEST_SKIP() << "qpdf missing";
    open_plain();
    const std::uint8_t t8[6] = {1, 2, 3, 0x80, 0xfe, 0xff};
    const std::uint8_t t16[4] = {0x12, 0x34, 0xab, 0xcd};
    kx_ht_order order{};
    kq_threshold_params th{};
    th.width = 3;
    th.height = 2;
    th.thresholds = {t8, 6};
    kq_threshold2_params th2a{};
    th2a.width = 2;
    th2a.height = 2;
    th2a.width2 = 1;
    th2a.height2 = 2;
    th2a.bytes_per_sample = 1;
    // The six bytes fill two rectangles, 2 by 2 and then 1 by 2.
    th2a.thresholds = {t8, 6};
    kq_threshold2_params th2b{};
    th2b.width = 2;
    th2b.height = 1;
    th2b.bytes_per_sample = 2;
    th2b.thresholds = {t16, 4};
    kx_transfer_map inv = pdfht_map([](int i) { return 1 - i / 255.0f; });
    order.transfer = &inv;
    std::int64_t id6 = 0, id16a = 0, id16b = 0;
    ASSERT_EQ(pdf_write_threshold_halftone(pdev, &th, &order, &id6), 0);
    // The same order serves the three calls; clearing the map here is what makes the later absence
    // of /TransferFunction meaningful.
    order.transfer = nullptr;
    ASSERT_EQ(pdf_write_threshold2_halftone(pdev, &th2a, &order, &id16a), 0);
    ASSERT_EQ(pdf_write_threshold2_halftone(pdev, &th2b, &order, &id16b), 0);
    close_and_check();
    const std::string d6 = object(id6), d16a = object(id16a), d16b = object(id16b);
    EXPECT_NE(d6.find("/HalftoneType 6"), std::string::npos) << d6;
    EXPECT_NE(d6.find("/Width 3"), std::string::npos) << d6;
    EXPECT_NE(d6.find("/Height 2"), std::string::npos) << d6;
    EXPECT_NE(d6.find("/TransferFunction "), std::string::npos) << d6;
    EXPECT_EQ(object(id6, true), std::string(reinterpret_cast<const char*>(t8), 6));
    EXPECT_NE(d16a.find("/HalftoneType 16"), std::string::npos) << d16a;
    EXPECT_NE(d16a.find("/Width2 1"), std::string::npos) << d16a;
    EXPECT_NE(d16a.find("/Height2 2"), std::string::npos) << d16a;
    EXPECT_EQ(d16a.find("/TransferFunction"), std::string::npos) << d16a;
    const std::string doubled = object(id16a, true);
    ASSERT_EQ(doubled.size(), 12u);
    // Repeating a byte multiplies it by 257, so 0x80 becomes 0x8080 and 0xff becomes 0xffff,
    // keeping both ends of the range.
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(static_cast<std::uint8_t>(doubled[2 * i]), t8[i]) << i;
        EXPECT_EQ(static_cast<std::uint8_t>(doubled[2 * i + 1]), t8[i]) << i;
    }
    // This halftone leaves width2 and height2 at zero, so the keys of the second rectangle must be
    // missing. Its samples are 16 bits wide already and pass through unchanged.
    EXPECT_EQ(d16b.find("/Width2"), std::string::npos) << d16b;
    EXPECT_EQ(object(id16b, true), std::string(reinterpret_cast<const char*>(t16), 4));
}

// Adds threshold components for the multiple halftones. Each component points at the fixture's own
// bytes, which live as long as the test, so no component owns or frees its data.
class PdfHalftoneMultiple : public PdfHalftone {
protected:
    kq_halftone_component threshold_comp(int comp_number) {
        kq_halftone_component c{};
        c.comp_number = comp_number;
        c.type = kq_ht_type_threshold;
        c.params.threshold.width = 2;
        c.params.threshold.height = 1;
        c.params.threshold.thresholds = {pdfhm_bytes, 2};
        return c;
    }
    // The halftone dictionary's text.
    std::string body_of(const std::string& pdf, std::int64_t id) {
        const std::string head = "\n" + std::to_string(id) + " 0 obj\n";
        const std::size_t at = pdf.find(head);
        if (at == std::string::npos) return "";
        return pdf.substr(at + head.size(), pdf.find("endobj", at) - at - head.size());
    }
    const std::uint8_t pdfhm_bytes[2] = {10, 200};
};

TEST_F(PdfHalftoneMultiple, ComponentLookup) {
    // The number 64 marks the default component. The order is mixed on purpose, so that the result
    // is seen to be an index into this array and not a component number.
    kq_halftone_component comps[3] = {threshold_comp(2), threshold_comp(64), threshold_comp(0)};
    kx_ht_order_component dev[4]{};
    for (int i = 0; i < 4; ++i) dev[i].comp_number = i;
    kx_device_halftone dht{};
    dht.components = dev;
    dht.num_comp = 4;
    kq_multiple_params m{comps, 3};
    EXPECT_EQ(pdf_get_halftone_component_index(&m, &dht, 0), 2);
    EXPECT_EQ(pdf_get_halftone_component_index(&m, &dht, 1), 1);   // falls to the default
    EXPECT_EQ(pdf_get_halftone_component_index(&m, &dht, 2), 0);
    kq_halftone_component nodefault[1] = {threshold_comp(2)};
    kq_multiple_params m2{nodefault, 1};
    EXPECT_EQ(pdf_get_halftone_component_index(&m2, &dht, 1), kq_error_undefined);
    kq_multiple_params none{nullptr, 0};
    EXPECT_EQ(pdf_get_halftone_component_index(&none, &dht, 0), kq_error_undefined);
}

TEST_F(PdfHalftoneMultiple, DefaultRules) {
    // The orders inside these entries stay zero, which is enough here: the threshold data come
    // from the halftone components, and a null transfer map adds no key.
    kx_ht_order_component dev[4]{};
    for (int i = 0; i < 4; ++i) dev[i].comp_number = i;
    kx_device_halftone dht{};
    dht.components = dev;
    dht.num_comp = 4;

    // Only a default component: one halftone and one entry, no extra /Default.
    open_plain("only_default.pdf");
    kq_halftone_component only[1] = {threshold_comp(64)};
    kq_multiple_params m1{only, 1};
    std::int64_t id = 0;
    ASSERT_EQ(pdf_write_multiple_halftone(pdev, &m1, &dht, &id), 0);
    std::string pdf = close_and_check();
    std::string body = body_of(pdf, id);
    EXPECT_EQ(body, "<</Type/Halftone/HalftoneType 5\n/Default " + std::to_string(id - 1) + " 0 R\n>>\n");

    // One component per device component, no default: /Default is the last.
    open_plain("no_default.pdf");
    kq_halftone_component four[4] = {threshold_comp(0), threshold_comp(1), threshold_comp(2),
                                     threshold_comp(3)};
    kq_multiple_params m4{four, 4};
    ASSERT_EQ(pdf_write_multiple_halftone(pdev, &m4, &dht, &id), 0);
    pdf = close_and_check();
    body = body_of(pdf, id);
    EXPECT_EQ(body.rfind("<</Type/Halftone/HalftoneType 5\n", 0), 0u) << body;
    // The device's own process colours name the components.
    EXPECT_NE(body.find("/Red "), std::string::npos) << body;
    // Component 3 is written last, just before the dictionary, so its number is id - 1. It appears
    // once under its own name and again as /Default, with no second halftone object.
    EXPECT_NE(body.find("/Colorant3 " + std::to_string(id - 1) + " 0 R\n /Default " + std::to_string(id - 1) +
                        " 0 R\n>>\n"),
              std::string::npos)
        << body;

    // A component of a type that cannot be written.
    open_plain("bad.pdf");
    kq_halftone_component bad[1] = {threshold_comp(64)};
    bad[0].type = kq_ht_type_client_order;
    kq_multiple_params mb{bad, 1};
    EXPECT_EQ(pdf_write_multiple_halftone(pdev, &mb, &dht, &id), kq_error_rangecheck);
}

// Through the ExtGState: a screen set on the state and preserved gives an
// /HT reference to a named halftone, once per halftone.
TEST_F(PdfHalftone, PreservedScreenReachesTheExtGState) {
    // The device is opened by hand because open_plain() sets neither of the two extra parameters
    // that this test needs to carry the halftone and the undercolour removal into the file.
    finish();
    file = path("gs.pdf");
    open_device(file, [&](kx_device_pdf* d) {
        d->compute_document_digest = 0;
        d->params.CompressPages = 0;
        d->params.PreserveHalftoneInfo = true;
        d->params.UCRandBGInfo = ucrbg_Preserve;
    });
    pgs = kq_state_alloc(env.mem());
    ASSERT_NE(pgs, nullptr);
    ASSERT_GE(kq_setdevice_no_erase(pgs, pdev), 0);
    kq_screen_params sp{45, 30, ht_functions[2].proc, 0, 0};
    ASSERT_EQ(kq_setscreen(pgs, &sp), 0);
    ASSERT_EQ(kq_setundercolorremoval(pgs, [](double v, const kx_transfer_map*) {
                  return static_cast<float>(v / 2);
              }),
              0);
    ASSERT_EQ(pdf_open_page(pdev, PDF_IN_STREAM), 0);
    ASSERT_EQ(pdf_prepare_fill(pdev, pgs), 0);
    // The second call sees an unchanged state, so it must not add another /HT entry; the count
    // below depends on this.
    ASSERT_EQ(pdf_prepare_fill(pdev, pgs), 0);
    const std::string pdf = close_and_check();
    std::size_t n = 0;
    for (std::size_t at = pdf.find("/HT "); at != std::string::npos; at = pdf.find("/HT ", at + 1)) ++n;
    EXPECT_EQ(n, 1u) << pdf;
    // The installed screen names its spot function, as a fresh order does.
    EXPECT_NE(pdf.find(std::string("<</Type/Halftone/HalftoneType 1/Frequency 45/Angle 30/SpotFunction/") +
                       ht_functions[2].fname + ">>"),
              std::string::npos)
        << pdf;
    EXPECT_NE(pdf.find("/UCR "), std::string::npos) << pdf;
}

}  // namespace
}  // namespace corvane
