// Transparency records on a real band list: the bytes and ICC table entry
// the writer records, and the reader's queue dropping a push ... pop with
// nothing drawn between them.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "base/clist/clist_compositor.h"
#include "base/clist/clist_cmd.h"
#include "base/clist/clist_format.h"
#include "base/clist/clist_playback.h"
#include "base/color/icc_manager.h"
#include "base/core/errors.h"
#include "base/device/device_mgmt.h"
#include "base/device/mem_device.h"
#include "base/devices/printer.h"
#include "base/stream/iodev.h"
#include "base/stream/stream.h"
#include "base/testing/test_env.h"
#include "base/transparency/pdf14_trans.h"

namespace corvane {
namespace {

using pdf14cl_bytes = std::vector<std::uint8_t>;

// Stands in for the page printing procedure the prototype requires. It writes nothing and reports
// success, as the tests look at the band lists and not at printed output.
int pdf14cl_print_nothing(kx_device_printer*, std::FILE*) { return 0; }

// 400 x 640 pixels: ten bands of 64 rows.
const kx_device_printer k_pdf14cl_mono = kx_make_prn_prototype(
    sizeof(kx_device_printer), "pdf14clmono", 400, 640, 100, 100,
    kx_make_color_info(1, 1, kx_cinfo_polarity_subtractive, 1, 0, 1, 0, 2, 0, "DeviceGray"), prn_std_procs,
    prn_default_page_procs(pdf14cl_print_nothing));

// Flattens a band's command list into one byte string. The payload of a command lies directly
// behind its cmd_prefix, hence cp + 1, and is size bytes long; the prefixes are left out. A list
// without commands gives an empty vector.
pdf14cl_bytes pdf14cl_list(const cmd_list& list) {
    pdf14cl_bytes out;
    for (const cmd_prefix* cp = list.head; cp; cp = cp->next) {
        const auto* p = reinterpret_cast<const std::uint8_t*>(cp + 1);
        out.insert(out.end(), p, p + cp->size);
    }
    return out;
}

// Holds a banded printer device for writing records and, once play is called, a memory device for
// reading them back. The compositors the tests create are gathered in made and released together
// in TearDown.
class Pdf14Clist : public testing::env_fixture {
protected:
    void SetUp() override {
        ASSERT_EQ(kq_iodev_init(env.mem()), 0);
        // This hook is shared by the whole program, so it is set before the printer is opened and
        // cleared again in TearDown to keep it from leaking into other tests.
        kx_prn_banding_seam = {nullptr, clist_open_band_list};
        kx_device* d = nullptr;
        ASSERT_EQ(kq_copydevice(&d, &k_pdf14cl_mono, env.mem()), 0);
        dev = prn_dev(d);
        // Banding is forced and its height fixed before the open, so the band numbers in the tests
        // do not depend on how much memory is at hand: row 70 is in band 70 / 64 = 1.
        dev->space_params.banding_type = kx_banding_always;
        dev->space_params.BandHeight = 64;
        // The expected answer of this open is 1, not 0.
        ASSERT_EQ(kq_opendevice(dev), 1);
        cdev = clist_dev(dev);
    }
    void TearDown() override {
        for (kq_composite_t* p : made) rc_decrement(p, "test");
        // md is null unless the test called play, and dev is null if SetUp stopped early at a
        // failed assertion, so both are tested before they are closed.
        if (md) {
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
        // Comes last, since the devices and compositors released above were allocated from
        // env.mem().
        env_fixture::TearDown();
    }
    // Keeps the new compositor in made, so a test may pass the result straight on without
    // releasing it.
    kq_composite_t* make(const kq_pdf14trans_params_t& p) {
        kq_composite_t* pct = nullptr;
        EXPECT_EQ(kq_create_pdf14trans(&pct, &p, env.mem()), 0);
        made.push_back(pct);
        return pct;
    }
    // The band-list command of a record: 0xDF, 1, 3 and its bytes.
    pdf14cl_bytes command(const kq_composite_t* pct) {
        std::uint8_t buf[cmd_max_compositor_size];
        // Goes in as the capacity of buf and comes back as the number of bytes written, which is
        // the length appended below.
        std::uint32_t size = sizeof buf;
        EXPECT_EQ(c_pdf14trans_write(pct, buf, &size, nullptr), 0);
        pdf14cl_bytes out = {band_op_extended, band_ext_compositor, 3};
        out.insert(out.end(), buf, buf + size);
        return out;
    }
    // Plays a string of band commands into the memory device and returns the playback code. The
    // device is created on the first call and kept for later calls in the same test.
    int play(const pdf14cl_bytes& bytes) {
        if (!md) {
            EXPECT_EQ(kq_make_mem_device_with_copydevice(&md, mem_devices[8], env.mem(), -1, nullptr), 0);
            // The size of one band: the printer's width by the BandHeight chosen in SetUp.
            md->width = 400;
            md->height = 64;
            md->bitmap_allocator = env.mem();
            EXPECT_GE(kq_opendevice(md), 0);
        }
        stream s;
        s_init(&s, env.mem());
        sread_string(&s, bytes.data(), static_cast<std::uint32_t>(bytes.size()));
        return clist_playback_band(playback_action_render, cdev, &s, md, 0, 0, env.mem());
    }

    kx_device_printer* dev = nullptr;
    kx_device_clist* cdev = nullptr;
    kx_device_memory* md = nullptr;
    std::vector<kq_composite_t*> made;
};

TEST_F(Pdf14Clist, GroupRecordGoesToItsBandsWithItsProfileInTheTable) {
    // 16 is the length of the file name without its terminator.
    kqicc_profile* profile = kqicc_get_profile_handle_file("default_gray.icc", 16, env.mem());
    ASSERT_NE(profile, nullptr);
    kq_pdf14trans_params_t g{};
    g.action = PDF14_BEGIN_TRANS_GROUP;
    kq_make_identity(&g.ctm);
    g.bbox = {0, 70, 100, 120};   // rows 70 .. 120: band 1 only
    g.group_color = PDF14_GROUP_ICC;
    g.group_color_count = 1;
    // The hash is the key by which the test later looks the profile up in the table.
    g.icc_hash = kqicc_profile_hash(profile);
    g.icc_profile = profile;
    g.opacity = g.shape = 1.0f;
    kq_composite_t* begin = make(g);
    kx_device* out = nullptr;
    ASSERT_EQ(clist_create_compositor(dev, &out, begin, nullptr, env.mem(), nullptr), 0);
    // Comparing the complete list shows that band 1 got the record once and nothing besides it.
    EXPECT_EQ(pdf14cl_list(cdev->writer.states[1].list), command(begin));
    EXPECT_TRUE(pdf14cl_list(cdev->writer.states[0].list).empty());
    EXPECT_TRUE(pdf14cl_list(cdev->writer.states[2].list).empty());
    ASSERT_NE(cdev->icc_table, nullptr);
    EXPECT_EQ(clist_icc_searchtable(cdev, g.icc_hash), 1);
    EXPECT_EQ(cdev->icc_table->tablesize, 1);
    // A second group with the same profile adds no entry; the end pops the cropping.
    ASSERT_EQ(clist_create_compositor(dev, &out, make(g), nullptr, env.mem(), nullptr), 0);
    EXPECT_EQ(cdev->icc_table->tablesize, 1);
    kq_pdf14trans_params_t e{};
    // Two groups were begun, so the end is sent twice before the cropping stack is expected to be
    // empty.
    e.action = PDF14_END_TRANS_GROUP;
    ASSERT_EQ(clist_create_compositor(dev, &out, make(e), nullptr, env.mem(), nullptr), 0);
    ASSERT_EQ(clist_create_compositor(dev, &out, make(e), nullptr, env.mem(), nullptr), 0);
    EXPECT_EQ(clist_writer_check_empty_cropping_stack(cdev), 0);
    rc_decrement(profile, "test");
}

TEST_F(Pdf14Clist, PushThroughPopWithNothingDrawnIsDroppedByTheReader) {
    kq_pdf14trans_params_t p{};
    p.action = PDF14_PUSH_DEVICE;
    const pdf14cl_bytes push = command(make(p));
    p.action = PDF14_BEGIN_TRANS_GROUP;
    kq_make_identity(&p.ctm);
    p.bbox = {0, 0, 10, 10};
    const pdf14cl_bytes begin = command(make(p));
    // Clears the matrix and the box of the group, so the end and pop records are built from an
    // otherwise zeroed parameter set.
    p = kq_pdf14trans_params_t{};
    p.action = PDF14_END_TRANS_GROUP;
    const pdf14cl_bytes end = command(make(p));
    p.action = PDF14_POP_DEVICE;
    const pdf14cl_bytes pop = command(make(p));
    pdf14cl_bytes run;
    for (const pdf14cl_bytes* b : {&push, &begin, &end, &pop}) run.insert(run.end(), b->begin(), b->end());
    run.push_back(band_op_end_page);
    // The pop finds its push through the group (passed over): everything
    // queued is dropped, nothing reaches the page.
    EXPECT_EQ(play(run), 0);
    // A push left queued at the band's end reaches the target's compositor
    // set-up, which has no transparency device to interpose here.
    pdf14cl_bytes lone = push;
    lone.push_back(band_op_end_page);
    EXPECT_EQ(play(lone), kq_error_unregistered);
}

}  // namespace
}  // namespace corvane
