// The show calls with caller-owned enumerators: a show run to its end
// through the wrappers, kshow refused for composite fonts, and a device
// whose own text enumerator is bypassed.
#include "base/font/show_wrappers.h"

#include <gtest/gtest.h>

#include <cstring>

#include "base/core/errors.h"
#include "base/device/device.h"
#include "base/font/font_test_support.h"
#include "base/path/path_construct.h"
#include "base/state/coord_ops.h"
#include "base/state/paint_ops.h"

namespace corvane {
namespace {

// Runs whole show operations through caller-owned records and checks where the current point ends,
// what was marked and how records are released. A fake user-defined font feeds the show machinery:
// its encoder returns the character code as the glyph, and its build procedure declares a width of
// 1 and a box, then fills a square inside that box. The fixture's font matrix scales this by 10,
// so one character advances 10 units. A second group of fakes plays a device whose text_begin
// makes its own kind of enumerator.
int showw_build_char(kq_text_enum_t* pte, kq_state* pgs, kq_font*, kq_char, kq_glyph) {
    const float w[6] = {1.0f, 0, 0, 0, 0.5f, 0.5f};
    int code = kq_setcachedevice_float(pte, pgs, w);
    if (code < 0) return code;
    const kq_rect r{{0.1, 0.1}, {0.4, 0.4}};
    code = kq_rectappend(pgs, &r, 1);
    return code < 0 ? code : kq_fill(pgs);
}
kq_glyph showw_encode(kq_font*, kq_char chr, kq_glyph_space_t) { return chr; }

// Counts calls of the fake device's text_begin. It is a global because the procedure is a plain
// function pointer, so the test that uses it resets it to 0 first.
int showw_foreign_begins = 0;
void showw_foreign_release(kq_text_enum_t* pte, const char* cname) { kx_default_text_release(pte, cname); }
// Just the release slot is filled. The bypass is expected to drop this enumerator without running
// it, so a call through another slot would hit a null pointer and show up at once.
const kq_text_enum_procs_t showw_foreign_procs = {
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, showw_foreign_release,
};
// A device text_begin that makes an enumerator of its own kind.
int showw_foreign_text_begin(kx_device* dev, kq_imager_state* pis, const kq_text_params_t* text, kq_font* font,
                             path* ppath, const kx_device_color* pdcolor, const clip_path* pcpath,
                             kq_memory_t* mem, kq_text_enum_t** ppte) {
    ++showw_foreign_begins;
    auto* pte = kq_alloc_struct_object<kq_text_enum_t>(mem, &st_kq_text_enum, "foreign text");
    if (!pte) return kq_error_vmerror;
    // Starts with one count and names rc_free_text_enum as the free routine, so dropping that
    // count runs the release procedure above and then frees the storage.
    rc_init_free(pte, mem, 1, rc_free_text_enum);
    const int code = kq_text_enum_init(pte, &showw_foreign_procs, dev, pis, text, font, ppath, pdcolor, pcpath, mem);
    if (code < 0) {
        // Frees the storage directly instead of dropping the count: kq_text_enum_init counts the
        // device just on success, so running the release procedure here would drop a device count
        // that was not taken.
        kq_free_object(mem, pte, "foreign text");
        return code;
    }
    *ppte = pte;
    return 0;
}

class ShowWrappersTest : public testing::env_fixture {
protected:
    kq_font_dir* dir = nullptr;
    kq_font_base* font = nullptr;
    font_testing::mem_page page;
    void SetUp() override {
        dir = kq_font_dir_alloc2(env.mem(), env.mem());
        ASSERT_NE(dir, nullptr);
        kq_font_procs procs = kq_font_procs_default;
        procs.build_char = showw_build_char;
        procs.encode_char = showw_encode;
        font = kq_font_base_alloc(env.mem(), &st_kq_font_base, &procs, dir, "test font");
        font->FontType = ft_user_defined;
        // A pure scale by 10 turns the declared width of 1 into an advance of 10, which the
        // expected positions below rest on.
        font->FontMatrix = {10, 0, 0, 10, 0, 0};
        font->FontBBox = {{0, 0}, {1, 1}};
        page.make(env.mem(), 64, 32, 1);
        page.set_color(1);
        ASSERT_EQ(kq_setfont(page.pgs, font), 0);
        ASSERT_EQ(kq_moveto(page.pgs, 2, 20), 0);
    }
    void TearDown() override {
        // The page goes first because its state still has the font set, then the font, then the
        // directory it was allocated with. The base fixture comes last, since its memory is used
        // by the steps before it.
        page.release();
        kq_free_object(env.mem(), font, "test font");
        kq_font_dir_free(dir);
        testing::env_fixture::TearDown();
    }
    kq_point point() {
        kq_point p{};
        // EXPECT rather than ASSERT, because GoogleTest's fatal assertions return without a value
        // and so need a void function.
        EXPECT_EQ(kq_currentpoint(page.pgs, &p), 0);
        return p;
    }
    // Runs an operation begun in the caller's record to its end.
    int finish(kq_show_enum& e, int* steps) {
        // Both 1 and 2 mean the operation is not over, so the loop counts them as steps and goes
        // on. What comes back is 0 at the end or a negative error.
        int code;
        *steps = 0;
        while ((code = kq_show_next(&e)) == 2 || code == 1) ++*steps;
        return code;
    }
};

TEST_F(ShowWrappersTest, ShowAndStringwidthRunInTheCallersRecord) {
    kq_show_enum e;
    const auto* s = reinterpret_cast<const std::uint8_t*>("ABC");
    ASSERT_EQ(kq_show_n_init(&e, page.pgs, s, 3), 0);
    EXPECT_EQ(e.text.operation & TEXT_DO_DRAW, TEXT_DO_DRAW);
    int steps = 0;
    ASSERT_EQ(finish(e, &steps), 0);
    EXPECT_DOUBLE_EQ(point().x, 32);   // three advances of 10 from x = 2
    EXPECT_EQ(kq_show_current_char(&e), static_cast<kq_char>('C'));
    kq_show_enum_release(&e, nullptr);
    int marked = 0;
    for (int y = 0; y < page.height; ++y)
        for (int x = 0; x < page.width; ++x) marked += static_cast<int>(page.pixel(x, y));
    EXPECT_GT(marked, 0);

    // The same record is begun again after its release. Two characters of 10 give a width of 20.
    ASSERT_EQ(kq_stringwidth_n_init(&e, page.pgs, s, 2), 0);
    ASSERT_EQ(finish(e, &steps), 0);
    kq_point w{};
    ASSERT_EQ(kq_show_width(&e, &w), 0);
    EXPECT_DOUBLE_EQ(w.x, 20);
    kq_show_enum_release(&e, nullptr);

    // kshow stops between characters and tells the next one.
    ASSERT_EQ(kq_kshow_n_init(&e, page.pgs, s, 3), 0);
    // The first stop comes after A is shown and before B, and the operation is then released in
    // mid-string.
    ASSERT_EQ(kq_show_next(&e), 2);
    EXPECT_EQ(kq_kshow_previous_char(&e), static_cast<kq_char>('A'));
    EXPECT_EQ(kq_kshow_next_char(&e), static_cast<kq_char>('B'));
    kq_show_enum_release(&e, nullptr);
    // A heap record is freed by the release with its memory.
    auto* heap_enum = kq_alloc_struct_object<kq_show_enum>(env.mem(), &st_kq_show_enum, "test");
    ASSERT_NE(heap_enum, nullptr);
    ASSERT_EQ(kq_glyphwidth_init(heap_enum, page.pgs, 'A'), 0);
    kq_show_enum_release(heap_enum, env.mem());
}

TEST_F(ShowWrappersTest, KshowRefusesCompositeFontsAndLeavesTheRecord) {
    for (int type : {int{ft_composite}, int{ft_CID_encrypted}, int{ft_CID_user_defined}, int{ft_CID_TrueType}, 32}) {
        font->FontType = type;
        kq_show_enum e;
        // A fixed byte pattern makes a stray write visible: the refusal has to come before the
        // record is touched, which the bytewise comparison below checks.
        std::memset(&e, 0x5a, sizeof e);
        kq_show_enum before;
        std::memcpy(&before, &e, sizeof e);
        EXPECT_EQ(kq_kshow_n_init(&e, page.pgs, reinterpret_cast<const std::uint8_t*>("A"), 1), kq_error_invalidfont);
        EXPECT_EQ(std::memcmp(&before, &e, sizeof e), 0) << type;
    }
}

TEST_F(ShowWrappersTest, ADeviceEnumeratorOfAnotherKindIsBypassed) {
    kx_device* dev = page.pgs->device;
    const auto saved = dev->procs.text_begin;
    dev->procs.text_begin = showw_foreign_text_begin;
    showw_foreign_begins = 0;
    kq_show_enum e;
    ASSERT_EQ(kq_show_n_init(&e, page.pgs, reinterpret_cast<const std::uint8_t*>("AB"), 2), 0);
    EXPECT_EQ(showw_foreign_begins, 1);
    EXPECT_EQ(dev->procs.text_begin, showw_foreign_text_begin);   // restored
    // The procedure table tells the kinds apart: the record has to carry the default one, not the
    // fake device's.
    EXPECT_EQ(e.procs, &default_text_procs);
    int steps = 0;
    ASSERT_EQ(finish(e, &steps), 0);
    // Two advances of 10 from x = 2, so the foreign enumerator added no movement of its own.
    EXPECT_DOUBLE_EQ(point().x, 22);
    kq_show_enum_release(&e, nullptr);
    dev->procs.text_begin = saved;
}

}  // namespace
}  // namespace corvane
