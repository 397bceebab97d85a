// DeviceN support of spot-colour devices: colorant lookup and adding
// separations, the order-map colour model, the four separation parameters
// (with the printer variant's undo) and the sample rendering dictionary.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "base/color/cie.h"
#include "base/color/devn_compress.h"
#include "base/color/devn_params.h"
#include "base/core/errors.h"
#include "base/device/device_mgmt.h"
#include "base/devices/spot/spot_devices.h"
#include "base/param/c_param_list.h"
#include "base/param/param_list.h"
#include "base/testing/test_env.h"
#include "base/transparency/pdf14_color.h"

namespace corvane {
namespace {

// Runs colorant lookup, colour mapping and the parameter calls on a private copy of the spot-CMYK
// device. Tests queue keys in one parameter list, and put() turns that list to reading, applies it
// to the device's DeviceN record and leaves a fresh list open for writing. The checks then look at
// the record, at the device's colour info and at what the device's own procedures answer. State
// carries over between the steps of a test, so later expectations build on earlier calls. The last
// test turns to the sample rendering dictionary and reads it back into a render object.
struct devn_params_fixture : testing::env_fixture {
    kx_device* dev = nullptr;
    kq_c_param_list list{};

    void SetUp() override {
        kx_device* d = nullptr;
        ASSERT_EQ(kq_copydevice(&d, &spotcmyk_device_prototype, env.mem()), 0);
        dev = d;
        // The list stays open for writing between calls. The helpers below write into it at once,
        // and put() restores this state before it returns.
        kq_c_param_list_write(&list, env.mem());
    }
    void TearDown() override {
        kq_c_param_list_release(&list);
        kq_closedevice(dev);
        rc_decrement(dev, "test");
        // The base teardown comes last because the list and the device were both made with the
        // environment's memory.
        env_fixture::TearDown();
    }
    // This is a reference to the live record. A test that needs a "before" picture has to copy it
    // by value, and such a copy still shares the name pointers.
    kx_devn_params& params() { return static_cast<kq_spotcmyk_device*>(dev)->devn_params; }
    int index_of(const char* name, int type = 1) {
        // The lookup goes through the device's own procedure, so the auto-spot mode is the one the
        // device passes and not one the test picks.
        return dev->procs.get_color_comp_index(dev, name, static_cast<int>(std::strlen(name)), type);
    }
    void names(const char* key, std::vector<std::string> v) {
        std::vector<kq_param_string> s;
        for (const std::string& n : v)
            s.push_back({reinterpret_cast<const std::uint8_t*>(n.data()), static_cast<std::uint32_t>(n.size()), 0});
        // The array borrows s, and s borrows the bytes of v. Both end with this call, so the list
        // has to hold its own copy by the time put() reads it.
        const kq_param_string_array a{s.data(), static_cast<std::uint32_t>(s.size()), 0};
        ASSERT_GE(param_write_name_array(&list, key, &a), 0);
    }
    void integer(const char* key, int v) { ASSERT_GE(param_write_int(&list, key, &v), 0); }
    // Reads the list into the device's parameters; then starts a fresh list.
    int put(bool printer = false) {
        // Reading has to be switched on before the parameters are applied. The null passed for the
        // CMYK equivalents below means these calls have none to clear.
        kq_c_param_list_read(&list);
        const int code = printer ? devn_printer_put_params(dev, &list, &params(), nullptr)
                                 : devn_put_params(dev, &list, &params(), nullptr);
        kq_c_param_list_release(&list);
        // A fresh list keeps the keys of one call out of the next, which matters most after a
        // refused call.
        kq_c_param_list_write(&list, env.mem());
        return code;
    }
    std::vector<std::string> separation_names() {
        std::vector<std::string> out;
        const kx_separations& s = params().separations;
        for (int k = 0; k < s.num_separations; ++k)
            out.emplace_back(reinterpret_cast<const char*>(s.names[k].data), s.names[k].size);
        return out;
    }
    std::vector<int> map_gray(frac g) {
        // The value 99 is a filler that none of the expected results contain, so a component the
        // mapping forgets to write shows up in the comparison.
        std::vector<frac> out(dev->color_info.num_components, 99);
        dev->procs.get_color_mapping_procs(dev)->map_gray(dev, g, out.data());
        return std::vector<int>(out.begin(), out.end());
    }
};

TEST_F(devn_params_fixture, ColorantLookupAddsSeparationsWhileThereIsRoom) {
    EXPECT_EQ(index_of("Cyan"), 0);
    EXPECT_EQ(index_of("Black", 0), 3);
    EXPECT_EQ(index_of("Orange"), -1);   // four components, four standard names: no room
    // With five components and four standard names one place is free. The first new name takes
    // index 4, and the next finds 4 + 1 = 5 places used.
    dev->color_info.num_components = 5;
    EXPECT_EQ(index_of("Orange", 0), -1);   // only separation names are added
    EXPECT_EQ(index_of("Orange"), 4);
    EXPECT_EQ(separation_names(), std::vector<std::string>{"Orange"});
    EXPECT_EQ(params().order_map[4], 4);
    EXPECT_EQ(index_of("Orange"), 4);       // found again, not added twice
    EXPECT_EQ(index_of("Green"), -1);       // the limit is reached
    EXPECT_EQ(index_of("Orang"), -1);       // names compare by length too
    EXPECT_EQ(params().separations.num_separations, 1);

    kx_devn_params p = params();
    // The order count is set on a copy, so the device's own record stays without an order for the
    // lookups that follow.
    p.order_count = 1;
    EXPECT_EQ(devn_get_color_comp_index(dev, &p, nullptr, "Green", 5, 1, 1), -1);   // an order stops adding
    // Other auto-spot modes may add up to 58 separations, answering 64 for
    // the colorants that have no component.
    p = params();
    // Both flags start as known so that clearing them can be seen. "Green" becomes separation 1,
    // which is why entry 1 is the one to watch.
    equivalent_cmyk_color_params eq{};
    eq.all_known = 1;
    eq.color[1].known = 1;
    // "Green" gets colorant index 4 + 1 = 5. The device has components 0 to 4, so the separation
    // is recorded but the answer is the not-painted value.
    EXPECT_EQ(devn_get_color_comp_index(dev, &params(), &eq, "Green", 5, 1, 2), kx_devn_not_painted);
    EXPECT_EQ(eq.all_known, 0);
    EXPECT_EQ(eq.color[1].known, 0);
    // This lookup answers the colorant index before the order map or the component limit is
    // applied, hence 5 where the call above gave 64.
    EXPECT_EQ(check_pcm_and_separation_names(dev, &params(), "Green", 5, 0), 5);
}

TEST_F(devn_params_fixture, ColourModelFollowsTheOrderMap) {
    // Gray turns into black ink as the complement: 32760 - 10000 = 22760, placed in component 3 by
    // the identity map.
    EXPECT_EQ(map_gray(10000), (std::vector<int>{0, 0, 0, 32760 - 10000}));
    // The order lists components from 0 up. Black, colorant 3, goes to component 0 and cyan,
    // colorant 0, goes to component 1.
    names("SeparationOrder", {"Black", "Cyan"});
    ASSERT_GE(put(), 0);
    EXPECT_EQ(params().order_count, 2);
    EXPECT_EQ(dev->color_info.num_components, 2);
    EXPECT_EQ(params().order_map[3], 0);
    EXPECT_EQ(params().order_map[0], 1);
    EXPECT_EQ(params().order_map[1], kx_devn_not_painted);
    EXPECT_EQ(map_gray(10000), (std::vector<int>{32760 - 10000, 0}));
    // The buffer has exactly the two ordered components. Magenta and yellow map to 64, so the
    // mapping has to skip them or it would write far past the end.
    std::vector<frac> out(2, 99);
    dev->procs.get_color_mapping_procs(dev)->map_cmyk(dev, 100, 200, 300, 400, out.data());
    EXPECT_EQ(std::vector<int>(out.begin(), out.end()), (std::vector<int>{400, 100}));   // M and Y dropped
    EXPECT_EQ(index_of("Black"), 0);
    // A standard name left out of the order is still known and answers 64, while a name that is
    // nowhere on record answers -1.
    EXPECT_EQ(index_of("Magenta"), kx_devn_not_painted);
    EXPECT_EQ(index_of("Spot"), -1);   // no adding once an order is given

    // RGB goes through the CMYK conversion: white takes no ink, black all black.
    out.assign(2, 99);
    dev->procs.get_color_mapping_procs(dev)->map_rgb(dev, nullptr, frac_1, frac_1, frac_1, out.data());
    EXPECT_EQ(std::vector<int>(out.begin(), out.end()), (std::vector<int>{0, 0}));
    dev->procs.get_color_mapping_procs(dev)->map_rgb(dev, nullptr, 0, 0, 0, out.data());
    EXPECT_EQ(out[0], frac_1);
}

TEST_F(devn_params_fixture, SeparationParameters) {
    // "Cyan" is already a process colorant, so it is passed over and "Spot1" becomes separation 0.
    names("SeparationColorNames", {"Cyan", "Spot1"});
    ASSERT_GE(put(), 0);
    EXPECT_EQ(separation_names(), std::vector<std::string>{"Spot1"});
    for (int i = 0; i < 8; ++i) EXPECT_EQ(params().order_map[i], i);
    EXPECT_EQ(dev->color_info.num_components, 64);   // no page spot count: all components

    integer("PageSpotColors", 2);
    ASSERT_GE(put(), 0);
    EXPECT_EQ(dev->color_info.num_components, 7);   // 4 + 1 + 2
    // A count that is too large is cut to 58 and accepted, whereas the negative count in the table
    // below is refused.
    integer("PageSpotColors", 100);
    ASSERT_GE(put(), 0);
    EXPECT_EQ(params().page_spot_colors, 58);
    // By the same sum the device would now want 4 + 1 + 58 = 63 components. The limit of 6 wins
    // and also lowers max_components.
    integer("MaxSeparations", 6);
    ASSERT_GE(put(), 0);
    EXPECT_EQ(dev->color_info.num_components, 6);
    EXPECT_EQ(dev->color_info.max_components, 6);

    // Refusals change nothing.
    const kx_devn_params before = params();
    const kx_device_color_info info_before = dev->color_info;
    // Each row queues its keys through the fixture passed to it. The lambdas capture nothing,
    // which lets them convert to plain function pointers.
    struct refusal {
        const char* what;
        void (*fill)(devn_params_fixture*);
    } refusals[] = {
        {"MaxSeparations 0", [](devn_params_fixture* t) { t->integer("MaxSeparations", 0); }},
        {"MaxSeparations 65", [](devn_params_fixture* t) { t->integer("MaxSeparations", 65); }},
        {"PageSpotColors -2", [](devn_params_fixture* t) { t->integer("PageSpotColors", -2); }},
        {"unknown order name",
         [](devn_params_fixture* t) {
             // The new names would replace "Spot1", and the order is judged against the new list.
             // Checked against the old names, this order would have been accepted.
             t->names("SeparationColorNames", {"Spot2"});
             t->names("SeparationOrder", {"Cyan", "Spot1"});
         }},
        {"65 names", [](devn_params_fixture* t) { t->names("SeparationColorNames", std::vector<std::string>(65, "S")); }},
    };
    for (const refusal& r : refusals) {
        r.fill(this);
        EXPECT_EQ(put(), kq_error_rangecheck) << r.what;
        EXPECT_EQ(std::memcmp(&before, &params(), sizeof before), 0) << r.what;
        EXPECT_EQ(std::memcmp(&info_before, &dev->color_info, sizeof info_before), 0) << r.what;
    }

    // An additive device takes none of the keys.
    dev->color_info.polarity = kx_cinfo_polarity_additive;
    names("SeparationColorNames", {"Spot9"});
    integer("MaxSeparations", 3);
    // Keys that are present but ignored still give 0, while the empty list below gives 1. The
    // limit of 6 is left from the earlier step.
    EXPECT_EQ(put(), 0);
    EXPECT_EQ(separation_names(), std::vector<std::string>{"Spot1"});
    EXPECT_EQ(params().max_separations, 6);
    EXPECT_EQ(put(), 1);   // nothing given
}

TEST_F(devn_params_fixture, PrinterVariantUndoesEverythingOnAnError) {
    // The device has to be open first, otherwise the is_open checks below would prove nothing.
    ASSERT_EQ(kq_opendevice(dev), 1);
    const kx_devn_params before = params();
    const kx_device_color_info info_before = dev->color_info;
    // These two keys are valid on their own, so the call fails because of the resolution, and the
    // undo has real DeviceN changes to take back.
    names("SeparationColorNames", {"Spot1", "Spot2"});
    integer("PageSpotColors", 1);
    const float bad[2] = {-10.0f, 72.0f};   // the printer part refuses this
    ASSERT_GE(param_write_float_values(&list, "HWResolution", bad, 2, 0), 0);
    EXPECT_LT(put(true), 0);
    EXPECT_EQ(std::memcmp(&before, &params(), sizeof before), 0);
    EXPECT_EQ(std::memcmp(&info_before, &dev->color_info, sizeof info_before), 0);
    EXPECT_TRUE(dev->is_open);   // nothing changed: still open (and the new names freed: leak check)

    // put() threw the refused list away, so the same keys are written again. Without the bad
    // resolution they give 4 + 2 + 1 = 7 components.
    names("SeparationColorNames", {"Spot1", "Spot2"});
    integer("PageSpotColors", 1);
    EXPECT_EQ(put(true), 0);
    EXPECT_EQ(separation_names(), (std::vector<std::string>{"Spot1", "Spot2"}));
    EXPECT_EQ(dev->color_info.num_components, 7);
    EXPECT_FALSE(dev->is_open);   // a change closes the device
}

// A transparency compositor on a band list hands the spot colours it met to
// the output device as parameters; the printer's put_params takes them.
TEST_F(devn_params_fixture, PrinterTakesTheCompositorsSpotColours) {
    pdf14_device comp{};
    comp.memory = env.mem();
    comp.color_info.num_components = comp.color_info.max_components = 8;
    comp.color_info.polarity = kx_cinfo_polarity_subtractive;
    comp.spot_params.process_names = DeviceCMYKComponents;
    comp.spot_params.process_count = 4;
    std::vector<kx_color_index> indices;
    for (int pattern = 1; pattern < 24; ++pattern) {
        kx_color_value colors[8];
        // Bit i % 5 of the pattern decides whether component i is painted, so components 5 to 7
        // repeat the choice of 0 to 2. Pattern 1 gives 1001 in component 0 and 6001 in component
        // 5, and pattern 8 gives 4008 in component 3 alone.
        for (int i = 0; i < 8; ++i)
            colors[i] = ((pattern >> (i % 5)) & 1) ? static_cast<kx_color_value>(1000 * (i + 1) + pattern) : 0;
        indices.push_back(pdf14_compressed_encode_color(&comp, colors));
        // A colour that could not be encoded has no entry to decode, so the comparison further
        // down would mean nothing for it.
        ASSERT_NE(indices.back(), kx_compressed_not_encoded) << pattern;
    }
    keyname_link_list* keys = nullptr;
    ASSERT_EQ(get_param_compressed_color_list_elem(&comp, &list, &comp.spot_params.color_list,
                                                   "PDF14CompressedColorList", &keys),
              0);
    // All 64 spot names the parameters can carry.
    const int count = 64;
    ASSERT_GE(param_write_int(&list, "PDF14NumSpotColors", &count), 0);
    std::vector<std::string> spot, keynames;
    for (int i = 0; i < count; ++i) {
        spot.push_back("Spot colour " + std::to_string(i));
        keynames.push_back("PDF14SpotName_" + std::to_string(i));
    }
    // Writing starts after both vectors are complete. Growing a vector can move its strings, which
    // would leave pointers taken earlier dangling.
    for (int i = 0; i < count; ++i) {
        const kq_param_string str{reinterpret_cast<const std::uint8_t*>(spot[i].data()),
                                  static_cast<std::uint32_t>(spot[i].size()), 0};
        ASSERT_GE(param_write_string(&list, keynames[i].c_str(), &str), 0);
    }
    // Through the device's own put_params slot.
    kq_c_param_list_read(&list);
    EXPECT_EQ(dev->procs.put_params(dev, &list), 0);
    kq_c_param_list_release(&list);
    kq_c_param_list_write(&list, env.mem());
    // The key names go after the list that was written with them has been released.
    free_keyname_link_list(env.mem(), keys);

    const kx_separations& got_names = params().pdf14_names;
    // This one is an assertion because the loop below indexes the names by the expected count.
    ASSERT_EQ(got_names.num_separations, count);
    for (int i = 0; i < count; ++i)
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(got_names.names[i].data), got_names.names[i].size),
                  spot[i]);
    // The list read back decodes every colour as the compositor's does.
    ASSERT_NE(params().pdf14_color_list, nullptr);
    // This record only borrows the device's list so that the decoder can be run on it, and it must
    // not free the list.
    kx_devn_params theirs{};
    theirs.color_list = params().pdf14_color_list;
    for (kx_color_index index : indices) {
        kx_color_value want[8], got[8];
        // Both sides are decoded values. Precision lost when the colour was encoded therefore
        // cannot make the comparison fail.
        ASSERT_EQ(devn_decode_compressed_color(&comp, index, want, &comp.spot_params), 0);
        ASSERT_EQ(devn_decode_compressed_color(&comp, index, got, &theirs), 0);
        EXPECT_EQ(std::vector<int>(got, got + 8), std::vector<int>(want, want + 8)) << index;
    }
    EXPECT_EQ(params().separations.num_separations, 0);   // the device's own separations are another list
    // comp is a local that is not closed as a device, so its colour list has to be freed by hand,
    // from the stable memory.
    free_compressed_color_list(kq_memory_stable(env.mem()), comp.spot_params.color_list);

    // A count outside 1 .. 64 is an error of the whole call, after the
    // DeviceN keys took effect; the device stays consistent (its depth
    // follows the new component count) and keeps the names it had.
    names("SeparationColorNames", {"Spot1", "Spot2"});
    integer("PageSpotColors", 1);
    integer("PDF14NumSpotColors", 65);
    kq_c_param_list_read(&list);
    EXPECT_EQ(dev->procs.put_params(dev, &list), kq_error_rangecheck);
    kq_c_param_list_release(&list);
    kq_c_param_list_write(&list, env.mem());
    // The component count 4 + 2 + 1 = 7 stays in force although the call failed. This differs from
    // an error inside the printer's DeviceN call, which restores everything.
    EXPECT_EQ(dev->color_info.num_components, 7);
    EXPECT_EQ(dev->color_info.depth, 8);
    EXPECT_EQ(params().pdf14_names.num_separations, count);
}

TEST_F(devn_params_fixture, GetParamsPublishTheSampleRenderingDictionary) {
    // Without requests the keys of the device's separations are written.
    ASSERT_EQ(devn_get_params(dev, &list, &params(), nullptr), 0);
    kq_c_param_list_read(&list);
    kq_param_string_array a{};
    ASSERT_EQ(param_read_name_array(&list, "SeparationOrder", &a), 0);
    // With no order set, the key is still written and carries an empty array, so a reader finds it
    // present.
    EXPECT_EQ(a.size, 0u);
    bool seps = true;
    ASSERT_EQ(param_read_bool(&list, "Separations", &seps), 0);
    EXPECT_FALSE(seps);
    kq_param_string crd_name{};
    EXPECT_EQ(param_read_string(&list, "CRDName", &crd_name), 1);   // not asked for
    kq_c_param_list_release(&list);

    kq_c_param_list_write(&list, env.mem());
    // The dictionary call writes the keys that were asked for, so the requests have to be in the
    // list before it runs.
    for (const char* key : {"CRDName", "CRDDefault", "bitTPQRDefault"}) ASSERT_GE(list.procs->request(&list, key), 0);
    ASSERT_EQ(sample_device_crd_get_params(dev, &list, "CRDDefault"), 0);
    kq_c_param_list_read(&list);
    ASSERT_EQ(param_read_string(&list, "CRDName", &crd_name), 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(crd_name.data), crd_name.size), "CRDDefault");
    kq_param_string tpqr{};
    ASSERT_EQ(param_read_string(&list, "bitTPQRDefault", &tpqr), 0);
    // A name, never a procedure address; the name finds the procedure.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(tpqr.data), tpqr.size), "bitTPQRDefault");
    // The name is looked up together with the device's name, and the result has to be the very
    // procedure the dictionary stands for.
    EXPECT_EQ(kq_cie_find_tpqr("spotcmyk", "bitTPQRDefault"), bit_TransformPQR_proc);

    kq_cie_render* back = nullptr;
    ASSERT_EQ(kq_cie_render1_build(&back, env.mem(), "test"), 0);
    // Building a render object from the list checks the whole round trip, since the values below
    // come from the published dictionary and not from its source tables.
    ASSERT_EQ(kq_cie_render1_param_initialize(back, &list, "CRDDefault", dev), 0);
    EXPECT_FLOAT_EQ(back->WhitePoint.u, 0.9505f);
    EXPECT_FLOAT_EQ(back->WhitePoint.w, 1.089f);
    EXPECT_FLOAT_EQ(back->RangePQR.ranges[2].rmax, 1.089f);
    EXPECT_FLOAT_EQ(back->MatrixABC.cv.u, -1.53721f);
    EXPECT_EQ(std::string(back->TransformPQR.proc_name), "bitTPQRDefault");
    EXPECT_EQ(back->RenderTable.lookup.dims[0], 2);
    ASSERT_NE(back->RenderTable.lookup.table, nullptr);
    EXPECT_EQ(back->RenderTable.lookup.table[1].data[0], 255);
    // EncodeABC sampled from v^0.45.
    const float* abc = back->caches.EncodeABC[0].floats.values;
    EXPECT_NEAR(abc[511], 1.0f, 0.01f);
    rc_decrement(back, "test");

    EXPECT_EQ(bit_rt_proc(255, nullptr), frac_1);
    // The byte is scaled with integer division: 128 * 32760 / 255 gives 16444, the fraction being
    // dropped.
    EXPECT_EQ(bit_rt_proc(128, nullptr), 128 * 32760 / 255);
    EXPECT_FLOAT_EQ(bit_EncodeABC_proc(0.5f, nullptr), std::pow(0.5f, 0.45f));
    // Negative input has to be caught before the power is taken, because a negative base with the
    // exponent 0.45 has no real result.
    EXPECT_EQ(bit_EncodeABC_proc(-1.0f, nullptr), 0.0f);
    float out = 0;
    // The transform hands its input back unchanged, and the null arguments show that it reads
    // neither the white and black points nor the dictionary.
    ASSERT_EQ(bit_TransformPQR_proc(1, 0.75f, nullptr, nullptr, &out), 0);
    EXPECT_EQ(out, 0.75f);
}

}  // namespace
}  // namespace corvane
