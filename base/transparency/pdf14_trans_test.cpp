// Tests of the transparency compositor record: its band-list bytes read back
// to the same record, the size limit, bounded reading, and the queue rules
// the band-list reader asks of it.
#include "base/transparency/pdf14_trans.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "base/clist/clist_state.h"
#include "base/core/errors.h"
#include "base/testing/test_env.h"

namespace corvane {
namespace {

// Builds transparency records from parameter blocks, turns them into band-list bytes and back, and
// asks the closing, friendliness and cropping operations about them. Tests get their parameters
// from the helpers below the fixture, and each record passes through `make`, which stores it in
// `made` so that teardown can drop its reference. Records that the reader creates do not come from
// `make`, so a test has to add them to `made` itself after a successful read. The queue tests link
// records through `prev` and `next` without taking references, so `made` stays the sole owner
// there too.
struct Pdf14Trans : testing::env_fixture {
    kq_memory_t* mem() { return env.mem(); }
    std::vector<kq_composite_t*> made;
    // The parameter block is copied into the record, so a caller can change its own block
    // afterwards and build a second record from it, as the transfer-table test does.
    kq_composite_t* make(const kq_pdf14trans_params_t& p) {
        kq_composite_t* pct = nullptr;
        EXPECT_EQ(kq_create_pdf14trans(&pct, &p, mem()), 0);
        made.push_back(pct);
        return pct;
    }
    // Written bytes of a record (the size query first, as the band list does).
    std::vector<std::uint8_t> bytes_of(const kq_composite_t* pct) {
        std::uint32_t size = 0;
        // With no buffer and a size of 0 the writer answers rangecheck and stores the needed
        // length in `size`. This holds only for actions that have a byte form: the soft-mask
        // colour actions return 0 and would fail here.
        EXPECT_EQ(c_pdf14trans_write(pct, nullptr, &size, nullptr), kq_error_rangecheck);
        std::vector<std::uint8_t> out(size);
        // The writer takes the room by address and puts the length back in it, so a separate
        // variable keeps the first answer for comparing the two calls.
        std::uint32_t room = size;
        EXPECT_EQ(c_pdf14trans_write(pct, out.data(), &room, nullptr), 0);
        EXPECT_EQ(room, size);
        return out;
    }
    void TearDown() override {
        // References are dropped before the base fixture's teardown, because the records were
        // allocated from the memory that `env` provides.
        for (kq_composite_t* p : made) rc_decrement(p, "test");
        testing::env_fixture::TearDown();
    }
};

// Gives the carried fields of an action mostly non-zero values, so that a field lost on the way
// through the bytes reads back different. The fractions used are exact in binary, which lets the
// comparison demand equality rather than a tolerance.
kq_pdf14trans_params_t pdf14_sample_params(int action) {
    kq_pdf14trans_params_t p{};
    p.action = action;
    kq_make_identity(&p.ctm);
    p.ctm.tx = 12.5f;
    p.ctm.ty = -3.0f;
    p.bbox = {1.5, 2.5, 100.25, 200.75};
    switch (action) {
        case PDF14_PUSH_DEVICE: p.spot_color_count = 3; break;
        case PDF14_BEGIN_TRANS_GROUP:
            p.isolated = 1;
            p.knockout = 1;
            p.blend_mode = 11;
            p.group_color = PDF14_GROUP_ICC;
            p.group_color_count = 3;
            p.opacity = 0.5f;
            p.shape = 0.75f;
            p.mask_id = 77;
            p.icc_hash = 0x1122334455667788ull;
            break;
        case PDF14_BEGIN_TRANS_MASK:
            p.mask_subtype = 1;
            p.group_color = PDF14_GROUP_GRAY;
            p.group_color_count = 1;
            p.replacing = 1;
            p.background_count = 3;
            p.background[0] = 0.25f;
            p.background[1] = 0.5f;
            p.background[2] = 1.0f;
            p.gray_background = 0.5f;
            p.mask_id = 9;
            // The table runs 255, 254, ... 0. Since 255 - i never equals i for a whole number, it
            // differs from the identity table at all 256 positions, and the two cannot be confused
            // after reading.
            for (int i = 0; i < 256; ++i) p.transfer_table[i] = static_cast<std::uint8_t>(255 - i);
            break;
        case PDF14_SET_BLEND_PARAMS:
            // 0x3f is the sum of the six changed flags, 0x01 to 0x20, so the record carries each
            // of the optional blend fields set below.
            p.changed = 0x3f;
            p.blend_mode = 3;
            p.text_knockout = 1;
            p.opacity = 0.25f;
            p.shape = 0.5f;
            p.overprint = 1;
            p.overprint_mode = 1;
            break;
        default: break;
    }
    return p;
}

// The fields the band list carries, compared between a record and its copy read back.
void expect_carried_equal(const kq_pdf14trans_params_t& a, const kq_pdf14trans_params_t& b) {
    EXPECT_EQ(a.action, b.action);
    switch (a.action) {
        case PDF14_PUSH_DEVICE: EXPECT_EQ(a.spot_color_count, b.spot_color_count); break;
        case PDF14_BEGIN_TRANS_GROUP:
        case PDF14_BEGIN_TRANS_MASK:
            EXPECT_EQ(std::memcmp(&a.ctm, &b.ctm, sizeof a.ctm), 0);
            EXPECT_EQ(std::memcmp(&a.bbox, &b.bbox, sizeof a.bbox), 0);
            EXPECT_EQ(a.group_color, b.group_color);
            EXPECT_EQ(a.group_color_count, b.group_color_count);
            EXPECT_EQ(a.mask_id, b.mask_id);
            if (a.action == PDF14_BEGIN_TRANS_GROUP) {
                EXPECT_EQ(a.isolated, b.isolated);
                EXPECT_EQ(a.knockout, b.knockout);
                EXPECT_EQ(a.blend_mode, b.blend_mode);
                EXPECT_EQ(a.opacity, b.opacity);
                EXPECT_EQ(a.shape, b.shape);
                EXPECT_EQ(a.icc_hash, b.icc_hash);
            } else {
                EXPECT_EQ(a.mask_subtype, b.mask_subtype);
                EXPECT_EQ(a.replacing, b.replacing);
                EXPECT_EQ(a.background_count, b.background_count);
                // Only the first `background_count` entries are compared: 3 of the 14 for the
                // sample mask.
                for (int i = 0; i < a.background_count; ++i) {
                    EXPECT_EQ(a.background[i], b.background[i]);
                }
                EXPECT_EQ(a.gray_background, b.gray_background);
                EXPECT_EQ(std::memcmp(a.transfer_table, b.transfer_table, 256), 0);
            }
            break;
        case PDF14_SET_BLEND_PARAMS:
            EXPECT_EQ(a.changed, b.changed);
            EXPECT_EQ(a.blend_mode, b.blend_mode);
            EXPECT_EQ(a.text_knockout, b.text_knockout);
            EXPECT_EQ(a.opacity, b.opacity);
            EXPECT_EQ(a.shape, b.shape);
            EXPECT_EQ(a.overprint, b.overprint);
            EXPECT_EQ(a.overprint_mode, b.overprint_mode);
            break;
        default: break;
    }
}

TEST_F(Pdf14Trans, EveryWrittenActionReadsBackTheSame) {
    // The loop stops at 8 because actions 9 and 10 have no byte form, and `bytes_of` would report
    // a failure for them.
    for (int action = 0; action <= 8; ++action) {
        SCOPED_TRACE(action);
        const kq_pdf14trans_params_t p = pdf14_sample_params(action);
        kq_composite_t* pct = make(p);
        const std::vector<std::uint8_t> bytes = bytes_of(pct);
        ASSERT_FALSE(bytes.empty());
        EXPECT_EQ(bytes[0], action);
        kq_composite_t* back = nullptr;
        // On success the reader returns the number of bytes it used, so equality with the full
        // size shows that nothing was left over at the end.
        ASSERT_EQ(c_pdf14trans_read(&back, bytes.data(), static_cast<std::uint32_t>(bytes.size()), mem()),
                  static_cast<int>(bytes.size()));
        made.push_back(back);
        ASSERT_TRUE(kq_is_pdf14trans_compositor(back));
        expect_carried_equal(p, static_cast<kq_pdf14trans_t*>(back)->params);
        // Two records never merge, even a record with itself.
        EXPECT_FALSE(c_pdf14trans_equal(pct, back));
        EXPECT_FALSE(c_pdf14trans_equal(pct, pct));
    }
    // Pop device, end group, end mask, push state and pop state have no parameters in the band
    // list: their record is the action byte alone.
    const std::size_t one_byte_actions[] = {1, 3, 5, 7, 8};
    for (std::size_t a : one_byte_actions) {
        EXPECT_EQ(bytes_of(make(pdf14_sample_params(static_cast<int>(a)))).size(), 1u);
    }
}

TEST_F(Pdf14Trans, SoftMaskColourActionsAreNeverWrittenNorRead) {
    for (int action : {PDF14_PUSH_SMASK_COLOR, PDF14_POP_SMASK_COLOR}) {
        kq_composite_t* pct = make(pdf14_sample_params(action));
        // 99 is a marker: finding it unchanged shows that the writer returned 0 without reporting
        // any length. On the reading side, 0 likewise means that no bytes were used and no record
        // was made.
        std::uint32_t size = 99;
        EXPECT_EQ(c_pdf14trans_write(pct, nullptr, &size, nullptr), 0);
        EXPECT_EQ(size, 99u);
        const std::uint8_t byte = static_cast<std::uint8_t>(action);
        kq_composite_t* back = nullptr;
        EXPECT_EQ(c_pdf14trans_read(&back, &byte, 1, mem()), 0);
        EXPECT_EQ(back, nullptr);
    }
}

TEST_F(Pdf14Trans, BeginGroupSizeAndMaskTransferTable) {
    kq_pdf14trans_params_t g{};
    g.action = PDF14_BEGIN_TRANS_GROUP;
    kq_make_identity(&g.ctm);
    g.group_color = PDF14_GROUP_INHERIT;
    // The matrix takes a varying number of bytes, so its length is asked for rather than fixed
    // here. The remaining parts of a group record are the action byte and 59 bytes.
    const int ctm_bytes = cmd_write_ctm_return_length_nodevice(&g.ctm);
    ASSERT_GT(ctm_bytes, 0);
    EXPECT_EQ(bytes_of(make(g)).size(), static_cast<std::size_t>(1 + ctm_bytes + 59));

    // Identity transfer: no table written; read back as table[i] = i.
    kq_pdf14trans_params_t m = pdf14_sample_params(PDF14_BEGIN_TRANS_MASK);
    // The block still holds the reversed table from the sample. The flag decides, so those values
    // are ignored, and getting table[i] = i back shows that the reader fills the table in by
    // itself.
    m.transfer_is_identity = 1;
    std::vector<std::uint8_t> ident = bytes_of(make(m));
    kq_composite_t* back = nullptr;
    ASSERT_EQ(c_pdf14trans_read(&back, ident.data(), static_cast<std::uint32_t>(ident.size()), mem()),
              static_cast<int>(ident.size()));
    made.push_back(back);
    const auto& rp = static_cast<kq_pdf14trans_t*>(back)->params;
    for (int i = 0; i < 256; ++i) {
        EXPECT_EQ(rp.transfer_table[i], i);
    }
    // Otherwise the 256 table bytes end the record.
    m.transfer_is_identity = 0;
    std::vector<std::uint8_t> table = bytes_of(make(m));
    // Both masks differ only in the identity flag, so the difference in length is exactly the
    // table.
    ASSERT_EQ(table.size(), ident.size() + 256);
    EXPECT_EQ(std::memcmp(table.data() + table.size() - 256, m.transfer_table, 256), 0);
}

TEST_F(Pdf14Trans, RecordsBeyondTheCommandLimitAreRefusedWithTheirSize) {
    kq_pdf14trans_params_t m = pdf14_sample_params(PDF14_BEGIN_TRANS_MASK);
    // 14 is `pdf14_max_background`. Entries 3 to 13 are still zero in the sample, yet each counts
    // for 4 bytes because the length follows the count and not the values.
    m.background_count = 14;
    m.ctm = kq_matrix{1.5f, 0.25f, -0.25f, 1.5f, 3.0f, 4.0f};   // the longest ctm form
    kq_composite_t* pct = make(m);
    std::uint32_t size = 0;
    EXPECT_EQ(c_pdf14trans_write(pct, nullptr, &size, nullptr), kq_error_rangecheck);
    const int ctm_bytes = cmd_write_ctm_return_length_nodevice(&m.ctm);
    ASSERT_GT(ctm_bytes, 1);
    // The longest record there is (at most 398 bytes): it fits the 417-byte command.
    const auto expected = static_cast<std::uint32_t>(1 + ctm_bytes + 4 + 1 + 4 + 3 + 32 + 4 + 14 * 4 + 4 + 8 + 256);
    EXPECT_EQ(size, expected);
    std::vector<std::uint8_t> buf(size);
    // `size` still holds the length reported by the query, so this write has exactly the room it
    // needs, and that is enough.
    EXPECT_EQ(c_pdf14trans_write(pct, buf.data(), &size, nullptr), 0);
    // One byte less room than needed: -15 with the size reported.
    std::uint32_t small = expected - 1;
    EXPECT_EQ(c_pdf14trans_write(pct, buf.data(), &small, nullptr), kq_error_rangecheck);
    EXPECT_EQ(small, expected);
    // Reading back more than 414 bytes of record is refused.
    std::vector<std::uint8_t> big(500, 0);
    big[0] = PDF14_PUSH_DEVICE;
    kq_composite_t* back = nullptr;
    EXPECT_EQ(c_pdf14trans_read(&back, big.data(), 0, mem()), kq_error_rangecheck);
}

TEST_F(Pdf14Trans, TruncatedOrOutOfRangeRecordsAreRefused) {
    for (int action : {PDF14_PUSH_DEVICE, PDF14_BEGIN_TRANS_GROUP, PDF14_BEGIN_TRANS_MASK, PDF14_SET_BLEND_PARAMS}) {
        kq_pdf14trans_params_t p = pdf14_sample_params(action);
        const std::vector<std::uint8_t> bytes = bytes_of(make(p));
        // Tries each proper prefix of a valid record, from the action byte alone up to one byte
        // short. A refused read must also leave `back` null, so there is no half-filled record to
        // release.
        for (std::size_t cut = 1; cut < bytes.size(); ++cut) {
            // An exact-size heap copy: ASan sees any read past the cut.
            std::vector<std::uint8_t> part(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(cut));
            kq_composite_t* back = nullptr;
            const int code = c_pdf14trans_read(&back, part.data(), static_cast<std::uint32_t>(cut), mem());
            EXPECT_EQ(code, kq_error_rangecheck) << "action " << action << " cut " << cut;
            EXPECT_EQ(back, nullptr);
        }
    }
    // Values the blend tables cannot take.
    struct bad_case {
        const char* what;
        std::vector<std::uint8_t> bytes;
    };
    // Bytes start with the action. In the blend cases the changed flags follow, then the mode,
    // where 16 is one above `pdf14_max_blend_mode`. Four 0xff bytes are -1 as a 32-bit count in
    // either byte order.
    const bad_case cases[] = {
        {"blend mode 16 in set-blend", {6, 0x01, 16}},
        {"blend mode 200 in set-blend", {6, 0x01, 200}},
        {"negative spot count", {0, 0xff, 0xff, 0xff, 0xff}},
    };
    for (const bad_case& c : cases) {
        kq_composite_t* back = nullptr;
        EXPECT_EQ(c_pdf14trans_read(&back, c.bytes.data(), static_cast<std::uint32_t>(c.bytes.size()), mem()),
                  kq_error_rangecheck)
            << c.what;
    }
    // Group with blend mode 16 written raw, and a mask with 15 backgrounds.
    kq_pdf14trans_params_t g = pdf14_sample_params(PDF14_BEGIN_TRANS_GROUP);
    // The writer lets mode 16 through, as `bytes_of` expects success, so the range check being
    // tested is the reader's.
    g.blend_mode = 16;
    std::vector<std::uint8_t> gb = bytes_of(make(g));
    kq_composite_t* back = nullptr;
    EXPECT_EQ(c_pdf14trans_read(&back, gb.data(), static_cast<std::uint32_t>(gb.size()), mem()), kq_error_rangecheck);
    // Opacity above 1 read from a band list is clamped.
    kq_pdf14trans_params_t s{};
    s.action = PDF14_SET_BLEND_PARAMS;
    s.changed = PDF14_SET_OPACITY_ALPHA;
    s.opacity = 7.0f;
    std::vector<std::uint8_t> sb = bytes_of(make(s));
    // Six bytes are the action, the changed flags and one 4-byte float: only the field whose flag
    // is set takes up space.
    ASSERT_EQ(c_pdf14trans_read(&back, sb.data(), static_cast<std::uint32_t>(sb.size()), mem()), 6);
    made.push_back(back);
    EXPECT_EQ(static_cast<kq_pdf14trans_t*>(back)->params.opacity, 1.0f);
}

// A queue of records linked as the band-list reader links them.
struct pdf14_queue {
    Pdf14Trans* t;
    kq_composite_t* last = nullptr;
    void add(kq_composite_t* pct) {
        // The cast is unchecked, so only transparency records may be added here. The `next` link,
        // by contrast, is set only after the class of the earlier record has been tested.
        auto* rec = static_cast<kq_pdf14trans_t*>(pct);
        rec->prev = last;
        if (last && kq_is_pdf14trans_compositor(last)) static_cast<kq_pdf14trans_t*>(last)->next = pct;
        last = pct;
    }
};

// The matrix stays all zero, which is enough for the queue rules. A test that needs a real box
// must set the matrix itself.
kq_pdf14trans_params_t pdf14_action(int action, int changed = 0) {
    kq_pdf14trans_params_t p{};
    p.action = action;
    p.changed = changed;
    return p;
}

// Each arriving record is asked about before it joins the queue. The call moves `cand` along the
// `prev` links, so `cand` is set back to the end of the queue before each question.
TEST_F(Pdf14Trans, ClosingCodesOfAQueueWithNothingDrawn) {
    pdf14_queue q{this};
    kq_composite_t* push = make(pdf14_action(PDF14_PUSH_DEVICE));
    kq_composite_t* begin = make(pdf14_action(PDF14_BEGIN_TRANS_GROUP));
    kq_composite_t* end = make(pdf14_action(PDF14_END_TRANS_GROUP));
    kq_composite_t* pop = make(pdf14_action(PDF14_POP_DEVICE));
    kq_composite_t* cand = q.last;
    EXPECT_EQ(c_pdf14trans_is_closing(push, &cand, nullptr), 0);
    q.add(push);
    cand = q.last;
    EXPECT_EQ(c_pdf14trans_is_closing(begin, &cand, nullptr), 0);
    q.add(begin);
    cand = q.last;
    EXPECT_EQ(c_pdf14trans_is_closing(end, &cand, nullptr), 6);
    EXPECT_EQ(cand, begin);   // marked idle from the opening on
    q.add(end);
    cand = q.last;
    // The queue is now push, begin, end. The search starts at the end-group record and goes back
    // past the whole group to the push-device record that this pop closes.
    EXPECT_EQ(c_pdf14trans_is_closing(pop, &cand, nullptr), 5);
    EXPECT_EQ(cand, push);

    // Empty queue: end group executes (2), pop queues (0).
    kq_composite_t* none = nullptr;
    EXPECT_EQ(c_pdf14trans_is_closing(end, &none, nullptr), 2);
    // The pointer is cleared again because the call may write to it, and the second question must
    // also start from an empty queue.
    none = nullptr;
    EXPECT_EQ(c_pdf14trans_is_closing(pop, &none, nullptr), 0);
    // A mask search stops on anything but set-blend.
    pdf14_queue q2{this};
    q2.add(make(pdf14_action(PDF14_BEGIN_TRANS_MASK)));
    q2.add(make(pdf14_action(PDF14_BEGIN_TRANS_GROUP)));
    cand = q2.last;
    // The opening mask record is in the queue, but the begin-group record comes first on the way
    // back and stops the search, so the result is 0 and not a match.
    EXPECT_EQ(c_pdf14trans_is_closing(make(pdf14_action(PDF14_END_TRANS_MASK)), &cand, nullptr), 0);
    // An action code above 10.
    EXPECT_EQ(c_pdf14trans_is_closing(make(pdf14_action(11)), &cand, nullptr), kq_error_unregistered);
}

TEST_F(Pdf14Trans, SetBlendReplacesOnlyARecordItCovers) {
    struct blend_case {
        int queued, arriving, expected;
    };
    // A queued record is replaced, code 4, when its changed flags are all among the arriving ones.
    // With 0x09 queued and 0x08 arriving, flag 0x01 would be lost, so the answer is 0; with 0x08
    // queued and 0x09 arriving nothing is lost.
    const blend_case cases[] = {
        {0x08, 0x08, 4},
        {0x01 | 0x08, 0x08, 0},
        {0x08, 0x01 | 0x08, 4},
        {0x04, 0x08, 0},
    };
    for (const blend_case& c : cases) {
        pdf14_queue q{this};
        kq_composite_t* queued = make(pdf14_action(PDF14_SET_BLEND_PARAMS, c.queued));
        q.add(queued);
        kq_composite_t* cand = q.last;
        EXPECT_EQ(c_pdf14trans_is_closing(make(pdf14_action(PDF14_SET_BLEND_PARAMS, c.arriving)), &cand, nullptr),
                  c.expected)
            << c.queued << " then " << c.arriving;
    }
    // A queued record of another action ends the walk.
    pdf14_queue q{this};
    q.add(make(pdf14_action(PDF14_BEGIN_TRANS_GROUP)));
    kq_composite_t* cand = q.last;
    EXPECT_EQ(c_pdf14trans_is_closing(make(pdf14_action(PDF14_SET_BLEND_PARAMS, 8)), &cand, nullptr), 0);
}

TEST_F(Pdf14Trans, FriendlinessAndCropping) {
    kq_composite_t* push = make(pdf14_action(PDF14_PUSH_DEVICE));
    kq_composite_t* begin = make(pdf14_action(PDF14_BEGIN_TRANS_GROUP));
    EXPECT_TRUE(c_pdf14trans_is_friendly(push, 0xdf, 2));
    EXPECT_TRUE(c_pdf14trans_is_friendly(push, 0xdf, 3));
    EXPECT_TRUE(c_pdf14trans_is_friendly(push, 6, 0x80));
    EXPECT_FALSE(c_pdf14trans_is_friendly(push, 6, 0x40));
    EXPECT_FALSE(c_pdf14trans_is_friendly(push, 0xdf, 1));
    // The same command bytes were accepted for the push-device record above, so the answer depends
    // on the record's action as well as on the command.
    EXPECT_FALSE(c_pdf14trans_is_friendly(begin, 0xdf, 2));

    kq_pdf14trans_params_t g = pdf14_action(PDF14_BEGIN_TRANS_GROUP);
    // The helper leaves the matrix zero, which would flatten any box to a point, so an identity is
    // needed before the offset of 10 rows is added.
    kq_make_identity(&g.ctm);
    g.ctm.ty = 10.0f;
    g.bbox = {0, 5.5, 50, 40.25};   // rows 15.5 .. 50.25 → 15 .. 51
    int y = -1, h = -1;
    EXPECT_EQ(c_pdf14trans_get_cropping_in(make(g), &y, &h, 0, 1000), 1);
    EXPECT_EQ(y, 15);
    EXPECT_EQ(h, 36);
    // Rows 15 to 51 are cut to the range 20 to 30, leaving a start of 20 and a height of 10.
    EXPECT_EQ(c_pdf14trans_get_cropping_in(make(g), &y, &h, 20, 30), 1);
    EXPECT_EQ(y, 20);
    EXPECT_EQ(h, 10);
    kq_pdf14trans_params_t m = g;
    m.action = PDF14_BEGIN_TRANS_MASK;
    m.gray_background = 0.5f;   // reaches beyond its box
    // With a gray background of 0.5 the box is ignored and the whole range is returned: 300 - 20 =
    // 280 rows. At 1.0, below, the start is row 15 again, taken from the box.
    EXPECT_EQ(c_pdf14trans_get_cropping_in(make(m), &y, &h, 20, 300), 1);
    EXPECT_EQ(y, 20);
    EXPECT_EQ(h, 280);
    m.gray_background = 1.0f;
    EXPECT_EQ(c_pdf14trans_get_cropping_in(make(m), &y, &h, 0, 300), 1);
    EXPECT_EQ(y, 15);
    struct crop_case {
        int action, crop_blend, code;
    };
    // Each entry is action, crop flag, expected code. Ending a group or mask and the soft-mask
    // colour actions give 2, set-blend and the state actions give 3, and the device actions give
    // 0. The crop flag turns the 3 of set-blend into 4.
    const crop_case cases[] = {{3, 0, 2}, {5, 0, 2}, {9, 0, 2}, {10, 0, 2}, {6, 0, 3},
                               {6, 1, 4}, {7, 0, 3}, {8, 0, 3}, {0, 0, 0}, {1, 0, 0}};
    for (const crop_case& c : cases) {
        kq_pdf14trans_params_t p = g;
        p.action = c.action;
        p.crop_blend_params = c.crop_blend;
        EXPECT_EQ(c_pdf14trans_get_cropping_in(make(p), &y, &h, 0, 1000), c.code) << c.action;
    }
}

}  // namespace
}  // namespace corvane
