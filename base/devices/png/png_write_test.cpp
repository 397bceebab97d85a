// The PNG writer on pages whose rows repeat (where the filter is named
// without trying every one) and rows that differ: the file read back with
// libpng gives the rows written, for every pixel layout the shortcut covers
// and for those it leaves alone.
#include "base/devices/png/png_write.h"

#include <png.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <vector>

namespace corvane {
namespace {

struct pngw_rows {
    std::vector<std::vector<std::uint8_t>> rows;
    std::vector<std::uint8_t> buf[2];   // given in turn, as the device does
};

int pngw_get_row(void* ctx, int y, std::uint8_t** row) {
    auto* r = static_cast<pngw_rows*>(ctx);
    auto& b = r->buf[y & 1];
    b = r->rows[static_cast<std::size_t>(y)];
    *row = b.data();
    return 0;
}

std::vector<std::vector<std::uint8_t>> pngw_read_back(std::FILE* f, int width, int height) {
    std::rewind(f);
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    std::vector<std::vector<std::uint8_t>> out;
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        return {};
    }
    png_init_io(png, f);
    png_read_info(png, info);
    EXPECT_EQ(png_get_image_width(png, info), static_cast<png_uint_32>(width));
    EXPECT_EQ(png_get_image_height(png, info), static_cast<png_uint_32>(height));
    const std::size_t bytes = png_get_rowbytes(png, info);
    for (int y = 0; y < height; ++y) {
        std::vector<std::uint8_t> row(bytes);
        png_read_row(png, row.data(), nullptr);
        out.push_back(row);
    }
    png_destroy_read_struct(&png, &info, nullptr);
    return out;
}

struct pngw_case {
    const char* name;
    int bit_depth, color_type, bytes_per_pixel;
};

TEST(PngWrite, RepeatedAndVariedRowsReadBackUnchanged) {
    const pngw_case cases[] = {
        {"rgb8", 8, PNG_COLOR_TYPE_RGB, 3},
        {"gray8", 8, PNG_COLOR_TYPE_GRAY, 1},
        {"rgb16", 16, PNG_COLOR_TYPE_RGB, 6},
    };
    const int width = 37;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t row_bytes = static_cast<std::size_t>(width) * c.bytes_per_pixel;
        pngw_rows src;
        auto add = [&](std::uint8_t fill, int times) {
            for (int i = 0; i < times; ++i) src.rows.emplace_back(row_bytes, fill);
        };
        add(0xFF, 3);   // white, repeated
        add(0x00, 3);   // all zeros, repeated
        for (int i = 0; i < 3; ++i) {   // a varied row, then the same again
            std::vector<std::uint8_t> row(row_bytes);
            for (std::size_t x = 0; x < row_bytes; ++x) row[x] = static_cast<std::uint8_t>(x * 7 + i * 31);
            src.rows.push_back(row);
            src.rows.push_back(row);
        }
        add(0x80, 2);
        add(0xFF, 1);
        const int height = static_cast<int>(src.rows.size());
        std::FILE* f = std::tmpfile();
        ASSERT_NE(f, nullptr);
        png_page_desc d{};
        d.file = f;
        d.width = width;
        d.height = height;
        d.bit_depth = c.bit_depth;
        d.color_type = c.color_type;
        d.x_pixels_per_metre = d.y_pixels_per_metre = 2835;
        d.software = "test";
        d.row_bytes = row_bytes;
        d.get_row = pngw_get_row;
        d.ctx = &src;
        ASSERT_EQ(png_write_page(&d), 0);
        EXPECT_EQ(pngw_read_back(f, width, height), src.rows);
        std::fclose(f);
    }
}

}  // namespace
}  // namespace corvane
