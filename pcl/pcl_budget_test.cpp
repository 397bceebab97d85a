// Downloads stated larger than what arrives, and the download budget: only
// what arrived is stored (the rest reads as 0 when drawn), and past the
// budget a download is refused while the job goes on.  Whole jobs through a
// real interpreter onto a 300-dpi 1-bit letter page in memory.
#include <gtest/gtest.h>

#include <string>

#include "base/memory/heap.h"
#include "pcl/pcl_budget.h"
#include "pcl/pcl_pattern.h"
#include "pcl/pcl_state.h"
#include "pcl/testing/pcl_text_fixture.h"
#include "pl/pl_dict.h"
#include "pl/pl_font.h"

namespace corvane::testing {
namespace {

std::string be16(unsigned v) { return {static_cast<char>((v >> 8) & 0xFF), static_cast<char>(v & 0xFF)}; }
std::string data_cmd(const std::string& head, const std::string& data)
{
    return head + std::to_string(data.size()) + "W" + data;
}
// A pattern download: header (format, 0, bits, 0, height, width) and rows.
std::string pattern(int format, int bits, int height, int width, const std::string& rows)
{
    return data_cmd("\033*c", std::string{static_cast<char>(format), 0, static_cast<char>(bits), 0} + be16(height) +
                                  be16(width) + rows);
}
std::string font_header()
{
    std::string h(64, '\0');
    h.replace(0, 2, be16(64));
    h[3] = 2;   // 8-bit, codes 0-255 printable
    h.replace(14, 2, be16(8 * 32 + 'U' - 64));
    h.replace(16, 2, be16(120));
    h.replace(18, 2, be16(200));
    return data_cmd("\033)s", h);
}
// A class 1 character descriptor of width × height and the rows given.
std::string character(int code, unsigned width, unsigned height, const std::string& rows)
{
    std::string c(16, '\0');
    c[0] = 4;
    c[2] = 14;
    c[3] = 1;
    c.replace(8, 2, be16(height));
    c.replace(10, 2, be16(width));
    c.replace(12, 2, be16(height));
    c.replace(14, 2, be16(4 * 40));
    return "\033*c" + std::to_string(code) + "E" + data_cmd("\033(s", c + rows);
}
std::string continuation(const std::string& rows) { return data_cmd("\033(s", std::string{4, 1} + rows); }

class pcl_budget_test : public pcl_text_fixture {
protected:
    pcl_pattern_t* user_pattern(int id)
    {
        void* v = nullptr;
        return pl_dict_lookup(&pcs->pcl_pattern_dict, be16(static_cast<unsigned>(id)).data(), 2, &v, false, nullptr)
                   ? static_cast<pcl_pattern_t*>(v)
                   : nullptr;
    }
    const pl_font_glyph_t* glyph(int font_id, int code)
    {
        void* v = nullptr;
        if (!pl_dict_lookup(&pcs->soft_fonts, be16(static_cast<unsigned>(font_id)).data(), 2, &v, false, nullptr))
            return nullptr;
        const pl_font_glyph_t* g = pl_font_lookup_glyph(static_cast<pl_font_t*>(v), static_cast<kq_glyph>(code));
        return g && g->data ? g : nullptr;
    }
    // Rows of ink along one column of the page, top to bottom, as 0/1.
    std::string column(int x, int y0, int y1) const
    {
        std::string s;
        for (int y = y0; y < y1; ++y)
            s += ink(x, y) ? '1' : '0';
        return s;
    }
    // The first inked pixel of the page (row-major), or -1, -1.
    void first_ink(int* x, int* y) const
    {
        for (*y = 0; *y < page_h; ++*y)
            for (*x = 0; *x < page_w; ++*x)
                if (ink(*x, *y))
                    return;
        *x = *y = -1;
    }
};

// A pattern of 16 rows of which 4 arrived: 4 rows are stored, and filling
// with it paints those 4 rows of every tile and leaves the 12 others.
TEST_F(pcl_budget_test, APatternStoresWhatArrivedAndTheRestIsZero)
{
    ASSERT_EQ(run("\033E\033*c5G" + pattern(0, 1, 16, 16, std::string(8, '\xFF')) +
                  "\033*p0x0Y\033*c64a64b4P"),
              0);
    const pcl_pattern_t* p = user_pattern(5);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->ppat_data->stored_height, 4);
    EXPECT_EQ(p->ppat_data->height, 16);
    EXPECT_EQ(ink_in(0, 0, page_w, page_h), 64 * 16);   // 4 rows of 16 in each tile
    int x, y;
    first_ink(&x, &y);
    ASSERT_GE(y, 0);
    // The column repeats 4 inked rows and 12 blank ones (the tiles are
    // aligned to the page, so the fill may start anywhere in a tile).
    const std::string col = column(x, y, y + 64);
    EXPECT_EQ(col.substr(0, 4), "1111");
    EXPECT_EQ(col.find("1111000000000000"), 0u) << col;
    // A pattern with no rows at all still fills, with nothing.
    clear_page();
    ASSERT_EQ(run("\033*c6G" + pattern(0, 1, 16, 16, "") + "\033*c64a64b4P"), 0);
    ASSERT_NE(user_pattern(6), nullptr);
    EXPECT_EQ(user_pattern(6)->ppat_data->stored_height, 0);
    EXPECT_EQ(ink_in(0, 0, page_w, page_h), 0);
}

// A character whose rows did not all arrive stores what did and prints it
// with the other rows blank; a continuation block adds rows to it.
TEST_F(pcl_budget_test, ACharacterStoresWhatArrivedAndContinuationsGrowIt)
{
    ASSERT_EQ(run("\033E\033*c3D" + font_header() + character('A', 16, 16, std::string(8, '\xFF')) +
                  "\033(3X\033*p0x100YA"),
              0);
    const pl_font_glyph_t* g = glyph(3, 'A');
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->data_size, 16u + 8u);
    EXPECT_EQ(ink_in(0, 0, page_w, page_h), 16 * 4);
    // Six more rows (of 2 + 2 pixels; a block's byte 2 is read as a size,
    // so it is kept small) arrive in a continuation: the next 'A' prints ten.
    clear_page();
    ASSERT_EQ(run(continuation(std::string(12, '\x03')) + "A"), 0);
    g = glyph(3, 'A');
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->data_size, 16u + 20u);
    EXPECT_EQ(ink_in(0, 0, page_w, page_h), 16 * 4 + 6 * 4);
    // The rest, and more than the character has room for: it ends full.
    ASSERT_EQ(run(continuation(std::string(40, '\x03'))), 0);
    EXPECT_EQ(glyph(3, 'A')->data_size, 16u + 32u);
}

// Past the budget a download of any kind is refused, the dictionaries stay
// as they were, and the job goes on; deleting downloads makes room again.
TEST_F(pcl_budget_test, DownloadsPastTheBudgetAreRefusedAndTheJobGoesOn)
{
    const std::string rows(1024, '\x55');   // 64 rows of 16 bytes
    ASSERT_EQ(run("\033E\033*c1G" + pattern(0, 1, 64, 128, rows) + "\033*c2G" + pattern(0, 1, 64, 128, rows)), 0);
    EXPECT_NE(user_pattern(1), nullptr);
    EXPECT_NE(user_pattern(2), nullptr);
    const std::uint64_t held = pcl_download_bytes_held(pcs);
    EXPECT_GE(held, 2048u);
    // Room for 100 bytes more.
    pcl_set_download_budget(pcs, held + 100);
    ASSERT_EQ(run("\033*c3G" + pattern(0, 1, 64, 128, rows)), 0);
    EXPECT_EQ(user_pattern(3), nullptr);
    EXPECT_NE(env.take_err().find("download budget"), std::string::npos);
    // A font, a symbol set and a macro are refused alike.
    ASSERT_EQ(run("\033*c9D" + font_header()), 0);
    void* v = nullptr;
    EXPECT_FALSE(pl_dict_lookup(&pcs->soft_fonts, be16(9).data(), 2, &v, false, nullptr));
    std::string set(18, '\0');
    set.replace(0, 2, be16(18));
    set.replace(2, 2, be16(113));
    set[4] = 3;
    set.replace(6, 2, be16(32));
    set.replace(8, 2, be16(32));
    ASSERT_EQ(run("\033*c113R" + data_cmd("\033(f", set + be16(32))), 0);
    EXPECT_FALSE(pl_dict_lookup(&pcs->soft_symbol_sets, be16(113).data(), 2, &v, false, nullptr));
    ASSERT_EQ(run("\033&f4Y\033&f0X" + std::string(2000, 'x') + "\033&f1X"), 0);
    ASSERT_TRUE(pl_dict_lookup(&pcs->macro_dict, be16(4).data(), 2, &v, false, nullptr));
    EXPECT_LT(kq_object_size(pcs->memory, v), 200u);   // it stopped growing
    EXPECT_LE(pcl_download_bytes_held(pcs), held + 100);
    // The job goes on: text prints.
    clear_page();
    ASSERT_EQ(run("\033*p0x100YText"), 0);
    EXPECT_GT(ink_in(0, 0, page_w, page_h), 0);
    // Deleting a pattern makes room for the third.
    ASSERT_EQ(run("\033*c1G\033*c2Q\033*c3G" + pattern(0, 1, 64, 128, rows)), 0);
    EXPECT_NE(user_pattern(3), nullptr);
    EXPECT_LE(pcl_download_bytes_held(pcs), held + 100);
}

// A small job stating huge downloads (40 patterns of 4096 × 4096 bytes with
// no rows, two of them filled with; 224 characters of 2896 × 2896 with no
// rows, two of them printed) holds no more than the budget plus the page.
TEST_F(pcl_budget_test, ASmallJobHoldsNoMoreThanTheBudgetAndThePage)
{
    std::string job = "\033E";
    for (int i = 1; i <= 40; ++i)
        job += "\033*c" + std::to_string(i) + "G" + pattern(1, 8, 4096, 4096, "") + (i <= 2 ? "\033*c300a300b4P" : "");
    job += "\033*c4D" + font_header();
    for (int c = 32; c < 256; ++c)
        job += character(c, 2896, 2896, "");
    job += "\033(4X";
    const std::string text = "AB";
    ASSERT_LT(job.size() + text.size(), 10u * 1024);

    constexpr std::uint64_t budget = std::uint64_t{48} << 20;
    constexpr std::int64_t page_bytes = std::int64_t{(page_w + 7) / 8} * page_h;
    ASSERT_EQ(run("\033E"), 0);
    pcl_set_download_budget(pcs, budget);
    kq_malloc_memory_t* heap = env.heap_record();
    const std::int64_t before = heap->used;
    heap->max_used = before;
    ASSERT_EQ(run(job + "\033&a0h0V" + text + "\f"), 0);
    const std::int64_t peak = heap->max_used - before;
    RecordProperty("peak_bytes", std::to_string(peak));
    // The budget, the page, and a margin for the interpreter's own working
    // memory and the library's caches.
    EXPECT_LE(peak, static_cast<std::int64_t>(budget) + page_bytes + (std::int64_t{16} << 20))
        << "peak " << (peak >> 20) << " MB";
    EXPECT_LE(pcl_download_bytes_held(pcs), budget);
}

}  // namespace
}  // namespace corvane::testing
