// The minimum-feature-size filter and the fax width rule.
//
// Tables.  A run is found by scanning a bit pattern from its high bit (the
// leftmost pixel) down: g is the highest black bit below the scan position,
// l the highest white bit below g (-1 when none); the run g .. l+1 is short
// when g - l is below the minimum size, and is then widened.  The edge
// tables see one byte at the left or right page edge (where a run cannot
// grow past the edge, it grows inwards); the middle table sees a byte with
// four pixels of context on each side and keeps the byte.
#include "base/devices/fax/min_feature.h"

#include <cstring>

#include "base/core/errors.h"

namespace corvane {

int fax_adjusted_width(int width) {
    if (width >= 1680 && width <= 1736) return 1728;
    if (width >= 2000 && width <= 2056) return 2048;
    return width;
}

namespace {

int highest_set_below(unsigned w, int start) {
    for (int b = start - 1; b >= 0; --b)
        if ((w >> b) & 1) return b;
    return -1;
}

int highest_clear_below(unsigned w, int start) {
    for (int b = start - 1; b >= 0; --b)
        if (!((w >> b) & 1)) return b;
    return -1;
}

void set_bit(unsigned& w, int b) {
    if (b >= 0) w |= 1u << b;
}

// Runs of W (`bits` wide) in turn, each handed to `widen(W, g, l)` when short.
template <class Widen>
void scan_runs(unsigned& w, int bits, int min_size, Widen widen) {
    int start = bits;
    for (;;) {
        const int g = highest_set_below(w, start);
        if (g < 0) return;
        const int l = highest_clear_below(w, g);
        if (g - l < min_size) widen(g, l);
        start = highest_clear_below(w, g);
        if (start < 0) return;
    }
}

void build_edge_tables(min_feature_data* d) {
    const int size = d->min_size;
    for (unsigned i = 0; i < 256; ++i) {
        unsigned w = i, r = i;
        scan_runs(w, 8, size, [&](int g, int l) {
            switch (size) {
            case 2:
                if (g != 0) {
                    set_bit(w, l);
                    set_bit(r, l);
                } else {
                    r |= 0x03;   // the last pixel grows to the left
                }
                break;
            case 3:
                if (g >= 1 && g <= 6) {
                    set_bit(w, l + 2), set_bit(w, g - 2);
                    set_bit(r, l + 2), set_bit(r, g - 2);
                } else if (g == 7) {
                    w |= 0xE0;   // the first pixel grows to the right
                } else {
                    w |= 0x07;
                    r |= 0x07;
                }
                break;
            default:   // 4
                if (g >= 2 && g <= 6) {
                    set_bit(w, g - 1), set_bit(w, g - 2), set_bit(w, l + 2);
                    set_bit(r, g - 1), set_bit(r, g - 2), set_bit(r, l + 2);
                } else if (g == 7) {
                    w |= 0xF0;
                } else {
                    w |= 0x0F;
                    r |= 0x0F;
                }
                break;
            }
        });
        d->lval[i] = static_cast<std::uint8_t>(w);
        d->rval[i] = static_cast<std::uint8_t>(r);
    }
}

void build_middle_table(min_feature_data* d) {
    const int size = d->min_size;
    for (unsigned i = 0; i < 65536; ++i) {
        unsigned w = i;
        scan_runs(w, 16, size, [&](int g, int l) {
            switch (size) {
            case 2:
                if (g != 0)
                    set_bit(w, l);
                else
                    w |= 0x0003;
                break;
            case 3:
                if (g >= 1 && g <= 14)
                    set_bit(w, g - 1), set_bit(w, l + 2);
                else if (g == 15)
                    w |= 0xE000;
                else
                    w |= 0x0007;
                break;
            default:   // 4
                if (g >= 2 && g <= 14)
                    set_bit(w, g - 1), set_bit(w, g - 2), set_bit(w, l + 2);
                else if (g == 15)
                    w |= 0xF000;
                else
                    w |= 0x000F;
                break;
            }
        });
        d->dval[i] = static_cast<std::uint8_t>(w >> 4);
    }
}

}  // namespace

int min_feature_size_init(kq_memory_t* memory, int min_size, int width, int height,
                          min_feature_data** pdata) {
    *pdata = nullptr;
    if (min_size > 4 || min_size < 2) return_error(kq_error_limitcheck);
    if (width < 1 || height < 1) return_error(kq_error_rangecheck);
    auto* d = static_cast<min_feature_data*>(
        kq_alloc_bytes(memory, sizeof(min_feature_data), "mem_feature_size(data)"));
    if (!d) return_error(kq_error_vmerror);
    std::memset(static_cast<void*>(d), 0, sizeof *d);
    d->memory = memory;
    d->min_size = min_size;
    d->width = width;
    d->height = height;
    d->cur_line = -1;
    d->bytes = static_cast<std::int32_t>((static_cast<std::int64_t>(width) + 7) / 8);
    const std::uint64_t total = static_cast<std::uint64_t>(d->bytes) * 2 * min_size;
    if (total > 0xffffffffu) {
        kq_free_object(memory, d, "mem_feature_size(data)");
        return_error(kq_error_vmerror);
    }
    d->lines = static_cast<std::uint8_t*>(
        kq_alloc_bytes(memory, static_cast<std::uint32_t>(total), "mem_feature_size(lines)"));
    if (!d->lines) {
        kq_free_object(memory, d, "mem_feature_size(data)");
        return_error(kq_error_vmerror);
    }
    std::memset(d->lines, 0, total);
    for (int i = 0; i < 2 * min_size; ++i)
        d->line_ptrs[i] = d->lines + static_cast<std::size_t>(i) * static_cast<std::size_t>(d->bytes);
    build_edge_tables(d);
    build_middle_table(d);
    *pdata = d;
    return 0;
}

void min_feature_size_dnit(min_feature_data* data) {
    if (!data) return;
    kq_free_object(data->memory, data->lines, "mem_feature_size(lines)");
    kq_free_object(data->memory, data, "mem_feature_size(data)");
}

int min_feature_size_process(std::uint8_t* row, min_feature_data* d) {
    const int bytes = d->bytes;
    const int pad = (8 - d->width % 8) % 8;   // bits after the last pixel
    const std::uint8_t* dval = d->dval;
    d->cur_line += 1;

    if (bytes == 1) {
        // A row of one byte has no byte before its last one: the left-edge,
        // middle and right-edge steps all apply to the same byte, with the
        // bits after the last pixel kept clear.
        const auto mask = static_cast<std::uint8_t>(0xFF << pad);
        std::uint8_t b = static_cast<std::uint8_t>(row[0] & mask);
        b = static_cast<std::uint8_t>(dval[d->lval[b] << 4] & mask);
        const std::uint8_t t = d->rval[b >> pad];
        row[0] = static_cast<std::uint8_t>((b | (t << pad)) & mask);
    } else {
        // Horizontal: each window reads the unfiltered bytes at and after
        // its byte and the filtered byte before it.
        row[0] = dval[(d->lval[row[0]] << 4) | (row[1] >> 4)];
        for (int k = 1; k < bytes - 1; ++k)
            row[k] = dval[((row[k - 1] & 0x0F) << 12) | (row[k] << 4) | (row[k + 1] >> 4)];
        // Right edge: the last 8 pixels of the page width.
        const unsigned v = ((static_cast<unsigned>(row[bytes - 2]) << 8) | row[bytes - 1]) >> pad;
        const unsigned t = d->rval[v & 0xFF];
        row[bytes - 2] = static_cast<std::uint8_t>(row[bytes - 2] | (t >> (8 - pad)));
        row[bytes - 1] = static_cast<std::uint8_t>(row[bytes - 1] | ((t << pad) & 0xFF));
    }

    // History: the oldest row becomes the newest.
    const int n = 2 * d->min_size;
    std::uint8_t* newest = d->line_ptrs[n - 1];
    for (int i = n - 1; i > 0; --i) d->line_ptrs[i] = d->line_ptrs[i - 1];
    d->line_ptrs[0] = newest;
    std::memcpy(newest, row, static_cast<std::size_t>(bytes));
    std::uint8_t* h0 = d->line_ptrs[0];
    std::uint8_t* h1 = d->line_ptrs[1];
    const std::uint8_t* h2 = d->line_ptrs[2];

    // Vertical: black that began in the previous row is continued into this
    // one; at the last row, black of the last row is stretched upwards.
    if (d->cur_line < d->height - 1) {
        for (int i = 0; i < bytes; ++i) h0[i] = static_cast<std::uint8_t>(h0[i] | (h1[i] & ~h2[i]));
    } else if (d->cur_line == d->height - 1) {
        for (int i = 0; i < bytes; ++i) h1[i] = static_cast<std::uint8_t>(h1[i] | h0[i]);
    }
    std::memcpy(row, h1, static_cast<std::size_t>(bytes));
    return d->cur_line > 0 ? bytes : 0;
}

}  // namespace corvane
