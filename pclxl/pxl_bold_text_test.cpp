// Emboldened text in a resident scalable font: drawn wider than plain text,
// and every work buffer of the emboldening returned to the instance's memory.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "base/font/text.h"
#include "pclxl/pxl_operators.h"
#include "pclxl/pxl_state.h"
#include "pclxl/testing/pxl_instance_fixture.h"

namespace corvane {
namespace {

using testing::pxl_job;

// A device enumerator that shows nothing: text that reaches it fails.
int pxlbold_refuse(kq_text_enum_t*) { return kq_error_rangecheck; }
void pxlbold_release(kq_text_enum_t* pte, const char* cname) { kx_default_text_release(pte, cname); }
const kq_text_enum_procs_t pxlbold_own_procs = {
    nullptr, pxlbold_refuse, nullptr, nullptr, nullptr, nullptr, pxlbold_release,
};
int pxlbold_own_text_begin(kx_device* dev, kq_imager_state* pis, const kq_text_params_t* text, kq_font* font,
                           path* ppath, const kx_device_color* pdcolor, const clip_path* pcpath,
                           kq_memory_t* mem, kq_text_enum_t** ppte) {
    auto* pte = kq_alloc_struct_object<kq_text_enum_t>(mem, &st_kq_text_enum, "own text");
    if (!pte) return kq_error_vmerror;
    rc_init_free(pte, mem, 1, rc_free_text_enum);
    const int code = kq_text_enum_init(pte, &pxlbold_own_procs, dev, pis, text, font, ppath, pdcolor, pcpath, mem);
    if (code < 0) {
        kq_free_object(mem, pte, "own text");
        return code;
    }
    *ppte = pte;
    return 0;
}

class PxlBoldText : public testing::pxl_instance_fixture {
protected:
    // Page units are 1/600 inch on a 300-dpi page: lines 150 pixels apart.
    void SetUp() override {
        pxl_instance_fixture::SetUp();
        pxl_job j;
        j.begin_session().ub(0).attr(pxaMediaSize).op(pxtBeginPage);
        ASSERT_EQ(feed(stream(j)), std::vector<int>{0});
    }
    long ink_in_rows(int y0, int y1) const {
        long n = 0;
        for (int y = y0; y < y1; ++y)
            for (int x = 0; x < md->width; ++x) n += (md->line_ptrs[y][x >> 3] >> (7 - (x & 7))) & 1;
        return n;
    }
    static void show_line(pxl_job& j, float bold, int y) {
        j.real(bold).attr(pxaCharBoldValue).op(pxtSetCharBoldValue);
        j.ssp(150, static_cast<std::int16_t>(y)).attr(pxaPoint).op(pxtSetCursor);
        j.string("HOH").attr(pxaTextData).op(pxtText);
    }
};

// The leak check of the fixture's tear-down sees the emboldening's work
// device and its colour profile if a run of characters keeps them.
TEST_F(PxlBoldText, ResidentFontBoldTextInksMoreAndKeepsNothing) {
    pxl_job j;
    j.string("Courier         ").attr(pxaFontName).real(100).attr(pxaCharSize);
    j.us(277).attr(pxaSymbolSet).op(pxtSetFont);
    show_line(j, 0, 300);
    show_line(j, 0.1f, 600);
    show_line(j, 0.1f, 900);   // a second bold run: nothing cached, drawn again
    ASSERT_EQ(feed(j.data()).back(), 0) << pxs->error_line;
    const long plain = ink_in_rows(75, 225), bold = ink_in_rows(225, 375), again = ink_in_rows(375, 525);
    EXPECT_GT(plain, 0);
    EXPECT_GT(bold, plain + plain / 4);
    EXPECT_EQ(bold, again);
}

// A device with an enumerator of its own: emboldened text is still drawn
// by the library's show, emboldened and uncached, like on a plain device.
TEST_F(PxlBoldText, BoldTextBypassesADevicesOwnEnumerator) {
    pxl_job j;
    j.string("Courier         ").attr(pxaFontName).real(100).attr(pxaCharSize);
    j.us(277).attr(pxaSymbolSet).op(pxtSetFont);
    show_line(j, 0.1f, 300);
    ASSERT_EQ(feed(j.data()).back(), 0) << pxs->error_line;
    const long reference = ink_in_rows(75, 225);
    md->procs.text_begin = pxlbold_own_text_begin;
    pxl_job k;
    show_line(k, 0.1f, 600);
    show_line(k, 0.1f, 900);
    ASSERT_EQ(feed(k.data()).back(), 0) << pxs->error_line;
    EXPECT_GT(reference, 0);
    EXPECT_EQ(ink_in_rows(225, 375), reference);
    EXPECT_EQ(ink_in_rows(375, 525), reference);
}

}  // namespace
}  // namespace corvane
