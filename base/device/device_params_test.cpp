/*
 * Runs the parameter entry points, the media dictionary writers and the OutputFile reader against
 * raster devices copied from in-memory prototypes. A test makes a device, writes keys into the
 * fixture's list and calls put(), which turns the list to reading, applies it and hands back an
 * empty one. Results are judged by code: 0 is applied, 1 is applied with an open device closed,
 * and a negative value is an error. List and device are shared fixture state, so a test that needs
 * a second device has to release the first one itself.
 */
#include "base/device/device_params.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "base/core/errors.h"
#include "base/device/device_mgmt_test_support.h"
#include "base/param/c_param_list.h"
#include "base/testing/test_env.h"

namespace corvane {
namespace {

using testing::make_test_raster_proto;

// Both prototypes have 72 pixels per inch, so one point is one pixel and a PageSize of 595 by 842
// gives exactly that width and height until HWResolution is changed.
const testing::test_raster_device k_gray1 = make_test_raster_proto("gray1", 72, 72, 72, 1);
const testing::test_raster_device k_rgb24 = make_test_raster_proto("rgb24", 72, 72, 72, 24, true);

// The result points into s instead of copying it, so s has to live as long as the result is used.
// The size leaves out the terminating zero.
kq_param_string pstr(const char* s) {
    return {reinterpret_cast<const std::uint8_t*>(s), static_cast<std::uint32_t>(std::strlen(s)), 1};
}

// A device copied from a prototype and a list to put into it.
class DeviceParams : public testing::env_fixture {
public:
    // The list starts in writing state, so a test can add keys at once.
    void SetUp() override { kq_c_param_list_write(&list, env.mem()); }
    void TearDown() override {
        // List and device both come from env's memory, so they go before the base class tears
        // down. A null dev means that no device was made or that the test has already released it.
        kq_c_param_list_release(&list);
        if (dev) kx_device_retain(dev, false);
        env_fixture::TearDown();
    }
    // Overwrites dev without releasing what it held: call kx_device_retain(dev, false) first when
    // making a second device. The check is an EXPECT because an ASSERT cannot be used in a
    // function that returns a value.
    kx_device* make(const kx_device& proto) {
        EXPECT_EQ(kq_copydevice(&dev, &proto, env.mem()), 0);
        return dev;
    }
    // Switches the list to reading and puts it; then starts a fresh list.
    int put(bool command_line = false) {
        // A list is either being written or being read, so it has to be switched before the device
        // can look up its keys.
        kq_c_param_list_read(&list);
        const int code = command_line ? kq_putdeviceparams_command_line(dev, &list)
                                      : kq_putdeviceparams(dev, &list);
        // The list is replaced even after a failed put, so keys of one case cannot slip into the
        // next. The code was saved beforehand for that reason.
        kq_c_param_list_release(&list);
        kq_c_param_list_write(&list, env.mem());
        return code;
    }
    void floats(const char* key, std::vector<float> v) {
        // Write codes only have to be non-negative. The ASSERT leaves this helper, not the test
        // that called it.
        ASSERT_GE(param_write_float_values(&list, key, v.data(), static_cast<std::uint32_t>(v.size()), 0), 0);
    }
    void integer(const char* key, int v) { ASSERT_GE(param_write_int(&list, key, &v), 0); }
    // The keys get_params writes, in order.
    std::vector<std::string> keys_of_get_params(kq_c_param_list* out) {
        // Starts the caller's list here and leaves it in reading state, so the caller can look up
        // values afterwards and must release it.
        kq_c_param_list_write(out, env.mem());
        EXPECT_EQ(kq_getdeviceparams(dev, out), 0);
        kq_c_param_list_read(out);
        std::vector<std::string> keys;
        kq_param_enumerator_t e;
        param_init_enumerator(&e);
        kq_param_key_t key;
        // Any non-zero code ends the walk. Keys are counted strings, hence the explicit size when
        // copying them.
        while (out->procs->next_key(out, &e, &key) == 0)
            keys.emplace_back(reinterpret_cast<const char*>(key.data), key.size);
        std::reverse(keys.begin(), keys.end());  // the list hands out the newest first
        return keys;
    }

    kq_c_param_list list{};
    kx_device* dev = nullptr;
};

TEST_F(DeviceParams, GetParamsWritesTheKeysInTheirFixedOrder) {
    make(k_rgb24);
    // The edge number alone is not reported: the set bit beside it makes get_params write
    // LeadingEdge. The gray device below lacks it and writes no such key.
    dev->LeadingEdge = 1 | LEADINGEDGE_SET_MASK;
    kq_c_param_list out;
    const std::vector<std::string> expected = {
        "OutputDevice", "OutputICCProfile", "PageSize", "ProcessColorModel", "HWResolution",
        "ImagingBBox", "Margins", "MaxSeparations", "SeparationColorNames", "Separations",
        "UseCIEColor", "HWSize", ".HWMargins", ".MarginsHWResolution", ".MediaSize", "Name",
        "Colors", "BitsPerPixel", "GrayValues", "PageCount", ".IgnoreNumCopies", "TextAlphaBits",
        "GraphicsAlphaBits", ".LockSafetyParams", "MaxPatternBitmap", "LeadingEdge", "RedValues",
        "GreenValues", "BlueValues", "ColorValues"};
    EXPECT_EQ(keys_of_get_params(&out), expected);
    std::int64_t cv = 0;
    EXPECT_EQ(param_read_long(&out, "ColorValues", &cv), 0);
    // 24 bits per pixel give 1 << 24 = 16777216 colour values.
    EXPECT_EQ(cv, 1 << 24);
    kq_c_param_list_release(&out);

    // A gray device without a set edge: no LeadingEdge and no colour values;
    // a page device reports NumCopies (null until set).
    kx_device_retain(dev, false);
    testing::test_raster_device page = k_gray1;
    page.procs.get_page_device = kx_page_device_get_page_device;
    make(page);
    const auto keys = keys_of_get_params(&out);
    EXPECT_EQ(std::count(keys.begin(), keys.end(), "LeadingEdge"), 0);
    EXPECT_EQ(std::count(keys.begin(), keys.end(), "RedValues"), 0);
    // Counted from zero, place 8 comes right after MaxSeparations, which is where
    // SeparationColorNames stands for a device that does not report NumCopies.
    ASSERT_EQ(keys[8], "NumCopies");
    EXPECT_EQ(param_read_null(&out, "NumCopies"), 0);
    kq_c_param_list_release(&out);
}

// The list also carries read-only keys, so this fails if get_params writes a value that put_params
// would not take as equal to its own.
TEST_F(DeviceParams, WhatGetParamsReportsIsAcceptedBackUnchanged) {
    for (const kx_device* proto : {static_cast<const kx_device*>(&k_gray1),
                                   static_cast<const kx_device*>(&k_rgb24)}) {
        SCOPED_TRACE(proto->name);
        make(*proto);
        // Opened first because only an open device can show the difference between 0 and 1 from
        // the put below.
        ASSERT_EQ(kq_opendevice(dev), 1);
        kq_c_param_list_release(&list);
        kq_c_param_list_write(&list, env.mem());
        ASSERT_EQ(kq_getdeviceparams(dev, &list), 0);
        EXPECT_EQ(put(), 0);
        EXPECT_EQ(dev->is_open, 1);
        kx_device_retain(dev, false);
        // Cleared so that TearDown does not release the last device a second time.
        dev = nullptr;
    }
}

TEST_F(DeviceParams, GeometryChangesCloseTheDevice) {
    make(k_gray1);
    ASSERT_EQ(kq_opendevice(dev), 1);
    floats("PageSize", {595, 842});
    EXPECT_EQ(put(), 1);
    EXPECT_EQ(dev->is_open, 0);
    EXPECT_EQ(dev->width, 595);
    EXPECT_EQ(dev->height, 842);

    // The put above closed the device. Without reopening it, the 0 below would prove nothing,
    // since a closed device never yields 1.
    ASSERT_EQ(kq_opendevice(dev), 1);
    floats("PageSize", {595, 842});  // the same size again
    EXPECT_EQ(put(), 0);
    EXPECT_EQ(dev->is_open, 1);

    // Both keys are in one list, and the page is sized at the new resolution: 612 * 300 / 72 =
    // 2550 and 792 * 300 / 72 = 3300. At the old 72 it would be 612 by 792.
    floats("HWResolution", {300, 300});
    floats("PageSize", {612, 792});
    EXPECT_EQ(put(), 1);
    EXPECT_EQ(dev->width, 2550);
    EXPECT_EQ(dev->height, 3300);
}

TEST_F(DeviceParams, LeadingEdgeRotatesThePage) {
    make(k_gray1);
    floats("PageSize", {612, 792});
    // The size changes from 72 by 72, yet the code is 0 because the device was never opened and so
    // could not be closed.
    EXPECT_EQ(put(), 0);
    integer("LeadingEdge", 1);
    EXPECT_EQ(put(), 0);
    // Edge 1 turns the page by a quarter, so 612 by 792 becomes 792 by 612.
    EXPECT_EQ(dev->width, 792);
    EXPECT_EQ(dev->height, 612);
    kq_c_param_list out;
    kq_c_param_list_write(&out, env.mem());
    ASSERT_EQ(kq_getdeviceparams(dev, &out), 0);
    kq_c_param_list_read(&out);
    int edge = -1;
    EXPECT_EQ(param_read_int(&out, "LeadingEdge", &edge), 0);
    // The key holds the bare edge number, without the set bit that is kept in the same field.
    EXPECT_EQ(edge, 1);
    kq_c_param_list_release(&out);

    integer("LeadingEdge", 4);
    EXPECT_EQ(put(), kq_error_rangecheck);
    ASSERT_GE(param_write_null(&list, "LeadingEdge"), 0);  // forget that it was set
    EXPECT_EQ(put(), 0);
    // Null drops the set bit but keeps the edge number, so the whole field equals 1. The refused 4
    // left no trace either.
    EXPECT_EQ(dev->LeadingEdge, 1);
}

// Every failing list leaves the device exactly as it was, even when other
// keys of the same list were good.
TEST_F(DeviceParams, PutParamsIsAllOrNothing) {
    make(k_gray1);
    ASSERT_EQ(kq_opendevice(dev), 1);
    // Copies the common kx_device part while the device is open, so a failing put that closed it
    // would show up as a difference too.
    const kx_device before = *dev;
    const struct {
        const char* what;
        // The lambdas capture nothing, so they convert to plain function pointers and reach the
        // list through the fixture they are passed.
        void (*fill)(DeviceParams*);
        int code;
    } cases[] = {
        {"huge page", [](DeviceParams* t) { t->floats("PageSize", {9000000, 9000000}); },
         kq_error_limitcheck},
        {"negative page", [](DeviceParams* t) { t->floats("PageSize", {-1, 100}); },
         kq_error_rangecheck},
        {"three-value page", [](DeviceParams* t) { t->floats("PageSize", {1, 2, 3}); },
         kq_error_rangecheck},
        {"zero resolution", [](DeviceParams* t) { t->floats("HWResolution", {0, 72}); },
         kq_error_rangecheck},
        {"huge HWSize",
         [](DeviceParams* t) {
             // One more than the largest allowed size, 8388607, which is why this is a limitcheck
             // and not a rangecheck.
             const int v[2] = {8388608, 10};
             param_write_int_values(&t->list, "HWSize", v, 2, 0);
         },
         kq_error_limitcheck},
        {"other name",
         [](DeviceParams* t) {
             // Name is read-only: a value is accepted only when it equals the device's own, here
             // "gray1".
             const kq_param_string s = pstr("other");
             param_write_string(&t->list, "Name", &s);
         },
         kq_error_rangecheck},
        {"other colour model",
         [](DeviceParams* t) {
             const kq_param_string s = pstr("DeviceCMYK");
             param_write_name(&t->list, "ProcessColorModel", &s);
         },
         kq_error_rangecheck},
        {"read-only Colors", [](DeviceParams* t) { t->integer("Colors", 3); }, kq_error_rangecheck},
        {"alpha bits 3", [](DeviceParams* t) { t->integer("TextAlphaBits", 3); },
         kq_error_rangecheck},
        {"separations",
         [](DeviceParams* t) {
             const bool b = true;
             param_write_bool(&t->list, "Separations", &b);
         },
         kq_error_rangecheck},
        {"inverted bbox", [](DeviceParams* t) { t->floats("ImagingBBox", {10, 0, 5, 5}); },
         kq_error_rangecheck},
        {"other margins resolution",
         [](DeviceParams* t) { t->floats(".MarginsHWResolution", {300, 300}); },
         kq_error_rangecheck},
        {"typed wrong", [](DeviceParams* t) { t->floats("UseCIEColor", {1}); },
         kq_error_typecheck},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Good keys beside the bad one.
        floats("HWResolution", {300, 300});
        // These would be accepted on their own and are written before the bad key, so a put that
        // applied values as it read them would be caught by the comparison below.
        integer("MaxPatternBitmap", 1000);
        c.fill(this);
        EXPECT_EQ(put(), c.code);
        // One snapshot serves all cases, because each has to leave the device as the previous one
        // found it.
        EXPECT_EQ(std::memcmp(static_cast<const void*>(&before), dev, sizeof before), 0);
    }
}

TEST_F(DeviceParams, AcceptedValues) {
    testing::test_raster_device page = k_gray1;
    // Makes the copy a page device, without which NumCopies would be ignored.
    page.procs.get_page_device = kx_page_device_get_page_device;
    make(page);
    const kq_param_string own_name = pstr("gray1");
    ASSERT_GE(param_write_string(&list, "Name", &own_name), 0);
    integer("TextAlphaBits", 4);
    integer("GraphicsAlphaBits", 2);
    integer("NumCopies", 3);
    floats("ImagingBBox", {1, 2, 3, 4});
    const kq_param_string icc = pstr("press.icc");
    ASSERT_GE(param_write_string(&list, "OutputICCProfile", &icc), 0);
    EXPECT_EQ(put(), 0);
    // A 1-bit device keeps 1 alpha bit whatever is asked.
    EXPECT_EQ(dev->color_info.anti_alias.text_bits, 1);
    EXPECT_EQ(dev->color_info.anti_alias.graphics_bits, 1);
    EXPECT_EQ(dev->NumCopies, 3);
    EXPECT_EQ(dev->NumCopies_set, 1);
    EXPECT_EQ(dev->ImagingBBox_set, 1);
    EXPECT_FLOAT_EQ(dev->ImagingBBox[3], 4);
    EXPECT_STREQ(dev->color_info.icc_profile_name, "press.icc");

    // Null unsets an optional value, as opposed to leaving the key out, which changes nothing.
    ASSERT_GE(param_write_null(&list, "ImagingBBox"), 0);
    ASSERT_GE(param_write_null(&list, "NumCopies"), 0);
    // A name that does not fit is ignored without an error.
    const std::string long_name(300, 'p');
    const kq_param_string too_long = pstr(long_name.c_str());
    ASSERT_GE(param_write_string(&list, "OutputICCProfile", &too_long), 0);
    EXPECT_EQ(put(), 0);
    EXPECT_EQ(dev->ImagingBBox_set, 0);
    EXPECT_EQ(dev->NumCopies_set, 0);
    // The overlong name did not displace the earlier one, and the two nulls in the same list were
    // still applied.
    EXPECT_STREQ(dev->color_info.icc_profile_name, "press.icc");
}

TEST_F(DeviceParams, NumCopiesNeedsAPageDevice) {
    make(k_gray1);  // get_page_device answers none
    integer("NumCopies", -5);  // would be an error if it were read
    EXPECT_EQ(put(), 0);
    EXPECT_EQ(dev->NumCopies, 1);
    kq_c_param_list out;
    const auto keys = keys_of_get_params(&out);
    EXPECT_EQ(std::count(keys.begin(), keys.end(), "NumCopies"), 0);
    kq_c_param_list_release(&out);
}

TEST_F(DeviceParams, SafetyLockCannotBeReleased) {
    make(k_gray1);
    const bool t = true, f = false;
    ASSERT_GE(param_write_bool(&list, ".LockSafetyParams", &t), 0);
    EXPECT_EQ(put(), 0);
    EXPECT_EQ(dev->LockSafetyParams, 1);
    ASSERT_GE(param_write_bool(&list, ".LockSafetyParams", &f), 0);
    // The lock goes one way: once true, writing false is an error, not a silent no-op.
    EXPECT_EQ(put(), kq_error_invalidaccess);
    EXPECT_EQ(dev->LockSafetyParams, 1);
}

TEST_F(DeviceParams, ColourMapAndColourValues) {
    make(k_gray1);
    kq_c_param_list out;
    kq_c_param_list_write(&out, env.mem());
    // The map is asked for by name while the list is still being written, before get_params looks
    // at it.
    ASSERT_GE(out.procs->request(&out, "HWColorMap"), 0);
    ASSERT_EQ(kq_getdeviceparams(dev, &out), 0);
    kq_c_param_list_read(&out);
    kq_param_string map{};
    ASSERT_EQ(param_read_string(&out, "HWColorMap", &map), 0);
    // One bit gives two entries, and a gray entry takes one byte: pixel 0 is level 0 and pixel 1
    // is level 255.
    ASSERT_EQ(map.size, 2u);
    EXPECT_EQ(map.data[0], 0);
    EXPECT_EQ(map.data[1], 255);
    kq_c_param_list_release(&out);

    // The map is accepted back as it is, and refused otherwise.
    const std::uint8_t good[2] = {0, 255}, bad[2] = {255, 0};
    kq_param_string s = {good, 2, 1};
    ASSERT_GE(param_write_string(&list, "HWColorMap", &s), 0);
    EXPECT_EQ(put(), 0);
    // Same length with the entries swapped, so it is the contents that are compared and not only
    // the size.
    s.data = bad;
    ASSERT_GE(param_write_string(&list, "HWColorMap", &s), 0);
    EXPECT_EQ(put(), kq_error_rangecheck);
    // make() below overwrites dev, so the gray device is released here.
    kx_device_retain(dev, false);

    // A 32-bit colour device reports ColorValues as -1.
    testing::test_raster_device cmyk = k_rgb24;
    // Four components in 32 bits would give 4294967296 colour values, and the key reports -1 in
    // place of that number.
    cmyk.color_info = kx_make_color_info(4, 4, kx_cinfo_polarity_subtractive, 32, 3, 255, 255, 256,
                                         256, "DeviceCMYK");
    // Drops any RGB mapping carried over from k_rgb24, whose pixel layout no longer matches these
    // colours.
    cmyk.procs.map_rgb_color = nullptr;
    cmyk.procs.map_color_rgb = nullptr;
    make(cmyk);
    kq_c_param_list_write(&out, env.mem());
    ASSERT_EQ(kq_getdeviceparams(dev, &out), 0);
    kq_c_param_list_read(&out);
    std::int64_t cv = 0;
    EXPECT_EQ(param_read_long(&out, "ColorValues", &cv), 0);
    EXPECT_EQ(cv, -1);
    kq_c_param_list_release(&out);
}

TEST_F(DeviceParams, PrototypesAreAskedThroughATemporaryCopy) {
    kq_c_param_list out;
    kq_c_param_list_write(&out, env.mem());
    testing::test_raster_device proto = k_gray1;  // no memory: a static prototype
    ASSERT_EQ(kq_getdeviceparams(&proto, &out), 0);
    kq_c_param_list_read(&out);
    kq_param_string name{};
    ASSERT_EQ(param_read_string(&out, "Name", &name), 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(name.data), name.size), "gray1");
    // Missing procedures were filled in on the temporary copy only, so the entry here is still
    // empty.
    EXPECT_EQ(proto.procs.get_params, nullptr);  // the prototype is untouched
    kq_c_param_list_release(&out);
}

TEST_F(DeviceParams, InputMediaDictionaries) {
    kq_param_collection dict{};
    ASSERT_EQ(kdev_begin_input_media(&list, &dict, 2), 0);
    // Sizes run from 100 by 200 to 300 by 400 points. The null MediaType is left out of the
    // dictionary, so reading it below gives 1, absent.
    const kdev_input_media range = {{100, 200, 300, 400}, "white", 75, nullptr};
    ASSERT_EQ(kdev_write_input_media(0, &dict, &range), 0);
    // A single fixed size is written as two values, where the range above takes four.
    ASSERT_EQ(kdev_write_input_page_size(1, &dict, 612, 792), 0);
    // Closes the outer dictionary, which has to happen before the list is switched to reading.
    ASSERT_EQ(kdev_end_input_media(&list, &dict), 0);

    kq_c_param_list_read(&list);
    kq_param_collection in{};
    ASSERT_EQ(list.procs->begin_xmit_collection(&list, "InputAttributes", &in,
                                                kq_param_collection_dict_int_keys),
              0);
    kq_param_collection tray{};
    // Each medium sits under its index written as a decimal string, in a dictionary with a list of
    // its own.
    ASSERT_EQ(in.list->procs->begin_xmit_collection(in.list, "0", &tray, kq_param_collection_dict), 0);
    kq_param_float_array ps{};
    ASSERT_EQ(param_read_float_array(tray.list, "PageSize", &ps), 0);
    EXPECT_EQ(ps.size, 4u);
    float w = 0;
    EXPECT_EQ(param_read_float(tray.list, "MediaWeight", &w), 0);
    EXPECT_EQ(w, 75);
    kq_param_string s{};
    EXPECT_EQ(param_read_string(tray.list, "MediaType", &s), 1);
    // Ended before the next begin, because the same tray record is used again for index 1.
    in.list->procs->end_xmit_collection(in.list, "0", &tray);
    ASSERT_EQ(in.list->procs->begin_xmit_collection(in.list, "1", &tray, kq_param_collection_dict), 0);
    ASSERT_EQ(param_read_float_array(tray.list, "PageSize", &ps), 0);
    EXPECT_EQ(ps.size, 2u);
    in.list->procs->end_xmit_collection(in.list, "1", &tray);
    list.procs->end_xmit_collection(&list, "InputAttributes", &in);
}

// "OutputFile" as a printer device's put_params reads it: a command is
// accepted only from the command line, and a locked device keeps its file.
TEST_F(DeviceParams, OutputFileTrustAndLock) {
    // Sets up the io devices before names such as "%pipe%lpr" are read. The matching
    // kq_iodev_finit ends the test.
    ASSERT_EQ(kq_iodev_init(env.mem()), 0);
    make(k_gray1);
    struct outcome {
        int code;
        kx_output_file_origin origin;
    };
    // Uses a list of its own for each call, so the fixture's list stays empty for the put at the
    // end. The wrapper only points at that list and has to be used before it is released.
    const auto read = [&](const char* value, bool command_line, const char* current) {
        kq_c_param_list l;
        kq_c_param_list_write(&l, env.mem());
        const kq_param_string s = pstr(value);
        param_write_string(&l, "OutputFile", &s);
        kq_c_param_list_read(&l);
        kx_command_line_param_list cl;
        kx_command_line_param_list_init(&cl, &l);
        // The two list types share only their base, so one side needs the cast for the conditional
        // to have a type.
        kq_param_list* pl = command_line ? static_cast<kq_param_list*>(&cl) : &l;
        kq_param_string got{};
        // The origin starts as the job's, so finding the command line's later shows that the call
        // really set it.
        outcome o{0, kx_output_file_from_job};
        o.code = kx_read_output_file_param(dev, pl, "OutputFile", current, &got, &o.origin);
        kq_c_param_list_release(&l);
        return o;
    };
    // Both spellings of a command are refused from a plain list, while the same "|lpr" passes
    // below through the marked one.
    EXPECT_EQ(read("|lpr", false, "").code, kq_error_invalidfileaccess);
    EXPECT_EQ(read("%pipe%lpr", false, "").code, kq_error_invalidfileaccess);
    outcome o = read("|lpr", true, "");
    EXPECT_EQ(o.code, 0);
    EXPECT_EQ(o.origin, kx_output_file_from_command_line);
    o = read("out%d.pbm", false, "");
    EXPECT_EQ(o.code, 0);
    EXPECT_EQ(o.origin, kx_output_file_from_job);
    // One %d for the page number is accepted above, but two make the name invalid, whoever asks.
    EXPECT_EQ(read("out%d%d.pbm", true, "").code, kq_error_undefinedfilename);

    dev->LockSafetyParams = 1;
    // The lock outranks the command line: a different file is refused even from the marked list,
    // while naming the current file again is fine even from a job.
    EXPECT_EQ(read("other.pbm", true, "out.pbm").code, kq_error_invalidaccess);
    EXPECT_EQ(read("out.pbm", false, "out.pbm").code, 0);

    // The marked list forwards everything, so standard parameters pass too.
    dev->LockSafetyParams = 0;
    floats("PageSize", {100, 50});
    // The result is 0 and not 1 because this device was never opened.
    EXPECT_EQ(put(true), 0);
    EXPECT_EQ(dev->width, 100);
    kq_iodev_finit(env.mem());
}

}  // namespace
}  // namespace corvane
