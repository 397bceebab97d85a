// libpng calls for one page, inside one set-up / jump-target pair.
#include "base/devices/png/png_write.h"

#include <csetjmp>
#include <cstdio>
#include <cstring>

#include <png.h>

#include "base/core/errors.h"

namespace corvane {

int png_write_page(const png_page_desc* d) {
    // Created with the library's own version string: a fixed string from
    // another version makes libpng refuse to work.
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (!png) return kq_error_vmerror;
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        return kq_error_vmerror;
    }
    volatile int code = 0;
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        if (code < 0) return code;
        // libpng stops the same way for every failure: a file that took an
        // error is a write failure, not memory.
        return d->file && std::ferror(d->file) ? kq_error_ioerror : kq_error_vmerror;
    }
    png_init_io(png, d->file);
    png_set_IHDR(png, info, static_cast<png_uint_32>(d->width),
                 static_cast<png_uint_32>(d->height), d->bit_depth, d->color_type,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_set_pHYs(png, info, d->x_pixels_per_metre, d->y_pixels_per_metre, PNG_RESOLUTION_METER);
    if (d->palette && d->palette_entries > 0) {
        png_color pal[256];
        const int n = d->palette_entries > 256 ? 256 : d->palette_entries;
        for (int i = 0; i < n; ++i) {
            pal[i].red = d->palette[3 * i];
            pal[i].green = d->palette[3 * i + 1];
            pal[i].blue = d->palette[3 * i + 2];
        }
        png_set_PLTE(png, info, pal, n);
    }
    if (d->has_bkgd) {
        png_color_16 bg{};
        bg.index = 0;
        bg.red = d->bkgd_rgb[0];
        bg.green = d->bkgd_rgb[1];
        bg.blue = d->bkgd_rgb[2];
        bg.gray = 0;
        png_set_bKGD(png, info, &bg);
    }
    png_text text{};
    text.compression = PNG_TEXT_COMPRESSION_NONE;
    text.key = const_cast<char*>("Software");
    text.text = const_cast<char*>(d->software);
    png_set_text(png, info, &text, 1);
    // Rows of 8 bits or more are filtered adaptively, row by row; the
    // filter set is named here so that the choice can be narrowed below
    // (on rows that go to the file as given: no inversion).
    const bool adaptive = d->color_type != PNG_COLOR_TYPE_PALETTE && d->bit_depth >= 8 &&
                          !d->invert_alpha && !d->invert_mono;
    if (adaptive) png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_ALL_FILTERS);
    png_write_info(png, info);
    // Written once: the end of the stream must not repeat it.
    png_free_data(png, info, PNG_FREE_TEXT, -1);
    if (d->invert_mono) png_set_invert_mono(png);
    if (d->invert_alpha) png_set_invert_alpha(png);
    std::uint8_t* prev = nullptr;
    int current_filter = PNG_ALL_FILTERS;
    for (int y = 0; y < d->height; ++y) {
        std::uint8_t* row = nullptr;
        const int rc = d->get_row(d->ctx, y, &row);
        if (rc < 0) {
            code = rc;
            break;
        }
        // A row equal to the one before (white page areas, flat fills) is
        // all zeros under the Up filter, the filter the adaptive choice
        // ends on (None when the row itself is all zeros): named directly,
        // libpng skips trying every filter on it.  The file is the same.
        if (adaptive && d->row_bytes > 0) {
            const bool same = prev && std::memcmp(row, prev, d->row_bytes) == 0;
            const int filter = !same ? PNG_ALL_FILTERS
                               : (row[0] == 0 && std::memcmp(row, row + 1, d->row_bytes - 1) == 0)
                                   ? PNG_FILTER_NONE
                                   : PNG_FILTER_UP;
            if (filter != current_filter) {
                png_set_filter(png, PNG_FILTER_TYPE_BASE, filter);
                current_filter = filter;
            }
        }
        png_write_rows(png, &row, 1);
        prev = row;
    }
    if (code >= 0) png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return code;
}

}  // namespace corvane
