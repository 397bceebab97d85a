// Image-processing encoding filters: depth conversion, CMYK to RGB,
// subsampling and averaging, the compression chooser, the image colour
// converter and the indexed-colour encoder.
//
// Every process step keeps all it needs between calls in its state, so the
// bytes it produces do not depend on how the input is cut into calls.
#include "base/devices/psdf/image_streams.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>

#include "base/color/cmap_procs.h"
#include "base/color/dc_pure.h"
#include "base/color/icc_manager_cspace.h"
#include "base/core/errors.h"
#include "base/device/device.h"
#include "base/state/imager_state.h"

namespace corvane {

// ---- Depth conversion ------------------------------------------------------------

const kq_struct_type_t st_1248_state = kq_make_struct_type<stream_1248_state>("stream_1248_state");

namespace {

// Shared by the small init wrappers below, which differ in the sample depth alone. It copies
// samples_per_row into left, so the row length has to be in the state before init runs;
// s_1248_init keeps to that order.
int s_1248_class_init(stream_state* st, int bits) {
    auto* ss = static_cast<stream_1248_state*>(st);
    ss->bits_per_sample = bits;
    ss->left = ss->samples_per_row;
    return 0;
}
int s_1_init(stream_state* st) { return s_1248_class_init(st, 1); }
int s_2_init(stream_state* st) { return s_1248_class_init(st, 2); }
int s_4_init(stream_state* st) { return s_1248_class_init(st, 4); }
int s_12_init(stream_state* st) { return s_1248_class_init(st, 12); }

// 1, 2 or 4 bits to 8: each sample widened by bit replication.  The bits of
// a row's last byte beyond its last sample are skipped.
int s_N_8_process(stream_state* st, stream_cursor_read* pr, stream_cursor_write* pw, bool) {
    auto* ss = static_cast<stream_1248_state*>(st);
    // Without a row length left would be zero, n would come out as 0, and the loop would swallow
    // input without producing a sample.
    if (ss->samples_per_row <= 0) return status_error;
    const int bits = ss->bits_per_sample;
    const int per_byte = 8 / bits;
    const unsigned mask = (1u << bits) - 1;
    // Multiplying by 255 / mask repeats the sample's bits across the byte, so full scale maps to
    // 255 exactly. With 2 bits the scale is 85, and the byte 0x1B, holding 0, 1, 2, 3, becomes 0,
    // 85, 170, 255.
    const unsigned scale = 255 / mask;   // 255, 85 or 17
    // Stream cursors stand one byte before the next byte to use: reading is *++p, writing is *++q,
    // and limit is the last usable position. The difference limit - ptr is therefore the exact
    // number of bytes available.
    const std::uint8_t* p = pr->ptr;
    const std::uint8_t* const rlimit = pr->limit;
    std::uint8_t* q = pw->ptr;
    const std::uint8_t* const wlimit = pw->limit;
    int left = ss->left;
    int status = status_needs_input;
    while (p < rlimit) {
        // left is the count of samples still due in this row, so a row's last byte yields fewer
        // samples. Ten 1-bit samples take two bytes: the first gives 8, the second gives 2 and its
        // other six bits are ignored.
        const int n = std::min(per_byte, left);
        // Room for all samples of the byte is checked before the byte is read. An input byte is
        // thus expanded whole or left unread, and no partly used byte has to be kept in the state.
        if (wlimit - q < n) {
            status = status_output_full;
            break;
        }
        const unsigned b = *++p;
        for (int i = 0; i < n; ++i)
            *++q = static_cast<std::uint8_t>(((b >> (8 - bits * (i + 1))) & mask) * scale);
        left -= n;
        if (left == 0) left = ss->samples_per_row;
    }
    pr->ptr = p;
    pw->ptr = q;
    ss->left = left;
    return status;
}

// 12 bits to 8: the high 8 bits of each sample.  A row of an odd number of
// samples ends in half a byte of padding.
int s_12_8_process(stream_state* st, stream_cursor_read* pr, stream_cursor_write* pw, bool) {
    auto* ss = static_cast<stream_1248_state*>(st);
    if (ss->samples_per_row <= 0) return status_error;
    const std::uint8_t* p = pr->ptr;
    std::uint8_t* q = pw->ptr;
    int left = ss->left;
    int status = status_needs_input;
    // An odd-numbered sample spans two bytes, and so does a row's last sample together with its
    // padding. Asking for two bytes in every case lets both branches step p without a further
    // check; a single byte at the end of a call stays unread.
    while (pr->limit - p >= 2) {
        if (q >= pw->limit) {
            status = status_output_full;
            break;
        }
        // The number of samples done in this row decides where the next one starts: on a byte
        // boundary when even, in the middle of a byte when odd. The bytes AB CD EF hold the
        // samples ABC and DEF and give AB and DE. The even step advances one byte, leaving p
        // before the shared CD, and the odd step advances two.
        const bool even = ((ss->samples_per_row - left) & 1) == 0;
        if (even) {
            *++q = p[1];
            // The last sample of a row: its low bits share a byte with the padding.
            p += left == 1 ? 2 : 1;
        } else {
            *++q = static_cast<std::uint8_t>(((p[1] & 0xF) << 4) | (p[2] >> 4));
            p += 2;
        }
        if (--left == 0) left = ss->samples_per_row;
    }
    pr->ptr = p;
    pw->ptr = q;
    ss->left = left;
    return status;
}

// 8 bits to 1, 2 or 4: the top bits of each sample, packed most significant
// first; a row's last byte is completed with zero bits.  A byte is made only
// when all its samples are at hand (or the data end).
int s_8_N_process(stream_state* st, stream_cursor_read* pr, stream_cursor_write* pw, bool last) {
    auto* ss = static_cast<stream_1248_state*>(st);
    if (ss->samples_per_row <= 0) return status_error;
    const int bits = ss->bits_per_sample;
    const int per_byte = 8 / bits;
    const std::uint8_t* p = pr->ptr;
    std::uint8_t* q = pw->ptr;
    int left = ss->left;
    int status = status_needs_input;
    for (;;) {
        const std::ptrdiff_t avail = pr->limit - p;
        if (avail == 0) break;
        const int n = std::min(per_byte, left);
        // A short group waits for the next call, because there is no place in the state for a
        // half-packed byte. At the end of the data no more samples will come, so the byte is made
        // from what is there.
        if (avail < n && !last) break;
        if (q >= pw->limit) {
            status = status_output_full;
            break;
        }
        // k is less than n just for the closing byte of data that ends inside a group; the
        // positions of the absent samples stay zero.
        const int k = static_cast<int>(std::min<std::ptrdiff_t>(n, avail));
        unsigned b = 0;
        // Each sample is cut to its top bits and moved to its place from the high end of the byte.
        // With 2 bits the samples FF, 80, 40, 00 reduce to 3, 2, 1, 0 and pack to 0xE4.
        for (int i = 0; i < k; ++i) b |= (static_cast<unsigned>(p[i + 1]) >> (8 - bits)) << (8 - bits * (i + 1));
        *++q = static_cast<std::uint8_t>(b);
        p += k;
        left -= k;
        if (left == 0) left = ss->samples_per_row;
    }
    pr->ptr = p;
    pw->ptr = q;
    ss->left = left;
    return status;
}

}  // namespace

// Builds one template per conversion. All of them share the state type and differ in the init that
// fixes the depth, the process step and the least buffer sizes. There is nothing to release, since
// the state holds no allocation of its own.
#define DEPTH_TEMPLATE(name, init, proc, in, out) \
    const stream_template name = {                \
        &st_1248_state,   /* stype */             \
        init,             /* init */              \
        proc,             /* process */           \
        in,               /* min_in_size */       \
        out,              /* min_out_size */      \
        nullptr,          /* release */           \
        nullptr,          /* set_defaults */      \
        nullptr,          /* reinit */            \
    }
// One input byte can expand to 8 / bits samples, and s_N_8_process refuses to start a byte without
// room for them, so the least output is 8, 4 or 2 bytes.
DEPTH_TEMPLATE(s_1_8_template, s_1_init, s_N_8_process, 1, 8);
DEPTH_TEMPLATE(s_2_8_template, s_2_init, s_N_8_process, 1, 4);
DEPTH_TEMPLATE(s_4_8_template, s_4_init, s_N_8_process, 1, 2);
// Each 12-bit step may need two bytes at once, so two is the least input.
DEPTH_TEMPLATE(s_12_8_template, s_12_init, s_12_8_process, 2, 2);
// The mirror image of the expanding filters: a full output byte needs 8 / bits input samples at
// hand, which sets the least input to 8, 4 or 2 bytes.
DEPTH_TEMPLATE(s_8_1_template, s_1_init, s_8_N_process, 8, 1);
DEPTH_TEMPLATE(s_8_2_template, s_2_init, s_8_N_process, 4, 1);
DEPTH_TEMPLATE(s_8_4_template, s_4_init, s_8_N_process, 2, 1);
#undef DEPTH_TEMPLATE

// Sets the row length and then runs the init of the template chosen beforehand, so filter_class
// must already be set. The product is formed in 64 bits because width times components can exceed
// an int; 70000 by 40000, for instance, is 2800000000 and is refused with a range error.
int s_1248_init(stream_1248_state* ss, int width, int components) {
    if (width < 1 || components < 1) return kq_note_error(kq_error_rangecheck);
    const std::int64_t n = std::int64_t{width} * components;
    if (n > INT_MAX) return kq_note_error(kq_error_rangecheck);
    ss->samples_per_row = static_cast<int>(n);
    return ss->filter_class->init ? ss->filter_class->init(ss) : 0;
}

// ---- CMYK to RGB -------------------------------------------------------------------

const kq_struct_type_t st_C2R_state = kq_make_struct_type<stream_C2R_state>("stream_C2R_state");

// The imager state is optional. While it is null, s_C2R_process takes its memory from the stream
// state and passes the null pointer on to the colour conversion.
void s_C2R_set_defaults(stream_state* st) { static_cast<stream_C2R_state*>(st)->imager_state = nullptr; }

// Keeps the pointer, not a copy of what it points to, so the imager state has to stay alive while
// the filter runs. It is called directly and not through the template, whose init entry is null.
int s_C2R_init(stream_C2R_state* ss, const kq_imager_state* pis) {
    ss->imager_state = pis;
    return 0;
}

namespace {

// Maps 0..255 to 0..32760 in integer arithmetic: 255 gives 32640 + 127 - 7 = 32760, and 128 gives
// 16384 + 64 - 4 = 16444. The subtraction of v / 32 brings the top value down to 32760.
inline frac byte_to_frac(unsigned v) { return static_cast<frac>(v * 128 + v / 2 - v / 32); }
// The inverse of byte_to_frac. Adding u >> 12 before the shift makes up for the top value lying
// below 32768: 32760 + 7 = 32767, which shifts to 255, and 16444 + 4 = 16448 shifts back to 128.
inline std::uint8_t frac_to_byte(frac f) {
    const unsigned u = static_cast<unsigned>(f);
    return static_cast<std::uint8_t>((u + (u >> 12)) >> 7);
}

int s_C2R_process(stream_state* st, stream_cursor_read* pr, stream_cursor_write* pw, bool) {
    auto* ss = static_cast<stream_C2R_state*>(st);
    const kq_memory_t* mem = ss->imager_state ? ss->imager_state->memory : ss->memory;
    const std::uint8_t* p = pr->ptr;
    std::uint8_t* q = pw->ptr;
    // Works in whole pixels, four bytes in and three out. A partial pixel on either side is left
    // for the next call, so the cursors are all the position this filter needs and nothing about
    // it is stored in the state.
    while (pr->limit - p >= 4 && pw->limit - q >= 3) {
        frac rgb[3];
        color_cmyk_to_rgb(byte_to_frac(p[1]), byte_to_frac(p[2]), byte_to_frac(p[3]), byte_to_frac(p[4]),
                          ss->imager_state, rgb, mem);
        for (int i = 0; i < 3; ++i) *++q = frac_to_byte(rgb[i]);
        p += 4;
    }
    pr->ptr = p;
    pw->ptr = q;
    // If a whole pixel is still unread, the loop can have stopped just for lack of output room.
    // When input and output run out together the answer is a request for input, since nothing is
    // waiting to be written.
    return pr->limit - p >= 4 ? status_output_full : status_needs_input;
}

}  // namespace

const stream_template s_C2R_template = {
    &st_C2R_state,        // stype
    nullptr,              // init
    s_C2R_process,        // process
    4,                    // min_in_size
    3,                    // min_out_size
    nullptr,              // release
    s_C2R_set_defaults,   // set_defaults
    nullptr,              // reinit
};

// ---- Downsampling ----------------------------------------------------------------------

const kq_struct_type_t st_Subsample_state = kq_make_struct_type<stream_Subsample_state>("stream_Subsample_state");
const kq_struct_type_t st_Average_state = kq_make_struct_type<stream_Average_state>("stream_Average_state");

// The number of output samples along one axis. With size 10 and factor 4 it is 3 with padding,
// where the partial cell counts, and 2 without. The rounding up is done in 64 bits so that a size
// close to INT_MAX does not overflow. A factor below 1 leaves the size as it is.
int s_Downsample_size_out(int size, int factor, bool pad) {
    if (factor < 1) return size;
    return pad ? static_cast<int>((std::int64_t{size} + factor - 1) / factor) : size / factor;
}

void s_Downsample_set_defaults(stream_state* st) {
    auto* ss = static_cast<stream_Downsample_state*>(st);
    ss->AntiAlias = 0;
    ss->padX = 0;
    ss->padY = 0;
}

// sums has to be null before the first init, because s_Average_init starts by releasing whatever
// the pointer holds.
void s_Average_set_defaults(stream_state* st) {
    s_Downsample_set_defaults(st);
    auto* ss = static_cast<stream_Average_state*>(st);
    ss->sums = nullptr;
    ss->sum_size = 0;
    ss->copy_size = 0;
}

namespace {

// Both process steps test this on entry, as the parameters are plain fields that may be set after
// the defaults. The factors are divisors and Colors and WidthIn drive the loops, so none of these
// may be zero. A height of zero is accepted.
bool downsample_params_ok(const stream_Downsample_state* ss) {
    return ss->Colors >= 1 && ss->WidthIn >= 1 && ss->HeightIn >= 0 && ss->XFactor >= 1 &&
           ss->YFactor >= 1;
}

int s_Subsample_init(stream_state* st) {
    auto* ss = static_cast<stream_Subsample_state*>(st);
    ss->x = ss->y = 0;
    return 0;
}

// Copies the pixel at the centre of each cell, and with padding the pixel
// at the centre of the partial cell at the right and bottom edges.
int s_Subsample_process(stream_state* st, stream_cursor_read* pr, stream_cursor_write* pw, bool) {
    auto* ss = static_cast<stream_Subsample_state*>(st);
    if (!downsample_params_ok(ss)) return status_error;
    const int colors = ss->Colors, xf = ss->XFactor, yf = ss->YFactor;
    const int width = ss->WidthIn;
    // full_w and full_h cover the whole cells only. With WidthIn 10 and XFactor 4, full_w is 8 and
    // the columns 8 and 9 form the partial cell.
    const int full_w = xf * (width / xf);
    const int full_h = yf * (ss->HeightIn / yf);
    // The column kept from the partial cell, or -1, which x never equals, when there is no such
    // cell or no padding. With width 10 and factor 4 it is 8 + 2 / 2 = 9, so the columns 2, 6 and
    // 9 are kept: three, as s_Downsample_size_out gives with padding.
    const int x_extra = ss->padX && full_w < width ? full_w + (width % xf) / 2 : -1;
    const int y_extra = ss->padY && full_h < ss->HeightIn ? full_h + (ss->HeightIn % yf) / 2 : -1;
    const int x_centre = xf / 2, y_centre = yf / 2;
    const std::uint8_t* p = pr->ptr;
    std::uint8_t* q = pw->ptr;
    int x = ss->x, y = ss->y;
    int status = status_needs_input;
    // x and y give the position in the source image and are saved between calls. Whole pixels are
    // taken, so a pixel cut by the end of the input stays unread until the rest of it arrives.
    while (pr->limit - p >= colors) {
        const bool row_kept = (y % yf == y_centre && y < full_h) || y == y_extra;
        if (!row_kept) {
            // Skip the rest of the row (or what is at hand of it) at once.
            const std::ptrdiff_t pixels = std::min<std::ptrdiff_t>((pr->limit - p) / colors, width - x);
            p += pixels * colors;
            x += static_cast<int>(pixels);
        } else {
            const bool keep = (x % xf == x_centre && x < full_w) || x == x_extra;
            if (keep) {
                // Leaving before p and x move means that the same pixel is looked at again on the
                // next call and is neither lost nor written twice.
                if (pw->limit - q < colors) {
                    status = status_output_full;
                    break;
                }
                std::memcpy(q + 1, p + 1, static_cast<std::size_t>(colors));
                q += colors;
            }
            p += colors;
            ++x;
        }
        // Shared by both branches. The skipping branch can end exactly at the row end as well,
        // since its pixel count is capped at width - x.
        if (x == width) {
            x = 0;
            ++y;
        }
    }
    pr->ptr = p;
    pw->ptr = q;
    ss->x = x;
    ss->y = y;
    return status;
}

// Pixels of cell `cell` of a row: the factor, less for a partial right cell.
inline std::uint32_t average_cell_width(const stream_Average_state* ss, std::uint32_t cell) {
    // With WidthIn 10 and XFactor 4, cell 2 starts at pixel 8 and is min(4, 2) = 2 pixels wide.
    // Dividing by this width and not by the factor keeps the average of the right edge from coming
    // out too dark.
    const std::int64_t start = std::int64_t{cell} * ss->XFactor;
    return static_cast<std::uint32_t>(std::min<std::int64_t>(ss->XFactor, ss->WidthIn - start));
}

// Adds `pixels` pixels from p + 1 on to the sums, starting `in_cell`
// pixels into the cell at `cell`; the new read position.  N is the pixel
// size when fixed, 0 for `colors`.
template <int N>
const std::uint8_t* average_add_pixels(const std::uint8_t* p, std::uint32_t* cell, int pixels, int in_cell, int xf,
                                       int colors) {
    // With a fixed N the inner loop has a constant count, which the compiler can unroll; the
    // caller passes the same number as colors, so the result does not depend on which version
    // runs.
    const int n = N ? N : colors;
    while (pixels > 0) {
        // A run stops at the cell boundary, so the inner loops need no test for it. With a factor
        // of 4 and a start 3 pixels into a cell, 6 pixels are added as runs of 1, 4 and 1.
        const int run = std::min(pixels, xf - in_cell);
        for (int i = 0; i < run; ++i) {
            for (int c = 0; c < n; ++c) cell[c] += p[1 + c];
            p += n;
        }
        pixels -= run;
        in_cell += run;
        if (in_cell == xf) {
            in_cell = 0;
            cell += n;
        }
    }
    return p;
}

// Also called from s_Average_init. Clearing the pointer makes a second release harmless and makes
// the process step return an error until a new init has succeeded.
void s_Average_release(stream_state* st) {
    auto* ss = static_cast<stream_Average_state*>(st);
    if (ss->sums) kq_free_object(ss->memory, ss->sums, "Average sums");
    ss->sums = nullptr;
}

int s_Average_init(stream_state* st) {
    auto* ss = static_cast<stream_Average_state*>(st);
    // Init runs again when the state joins a chain: the sums are made anew.
    s_Average_release(st);
    if (!downsample_params_ok(ss)) return status_error;
    // Rounded up even without padX. The pixels of a partial right cell are still added to the
    // sums, so they need a place there even when their average is never written.
    const std::uint64_t cells = (std::uint64_t(ss->WidthIn) + ss->XFactor - 1) / ss->XFactor;
    const std::uint64_t size = cells * std::uint64_t(ss->Colors);
    // The limit keeps the byte size of the array within 32 bits: 0x3fffffff sums of four bytes
    // take 0xfffffffc bytes.
    if (size > 0x3fffffffu) return status_error;
    ss->sum_size = static_cast<std::uint32_t>(size);
    ss->copy_size = ss->sum_size;
    // copy_size is how many sums are written out per band. Without padX the partial cell's
    // components are left off its end: with width 10, factor 4 and 3 colours, sum_size is 9 and
    // copy_size is 6.
    if (!ss->padX && ss->WidthIn % ss->XFactor != 0) ss->copy_size -= static_cast<std::uint32_t>(ss->Colors);
    ss->sums = static_cast<std::uint32_t*>(
        kq_alloc_byte_array(ss->memory, ss->sum_size, sizeof(std::uint32_t), "Average sums"));
    if (!ss->sums) return status_error;
    std::memset(ss->sums, 0, ss->sum_size * sizeof(std::uint32_t));
    ss->x = ss->y = 0;
    return 0;
}

// Adds each pixel to the sums of its cell; after YFactor rows (or, with
// padY, at the end of the data after a partial band of rows) writes one
// average per cell and component.  While the averages are being written y
// holds the rows summed as a negative number and x the next sum to write.
int s_Average_process(stream_state* st, stream_cursor_read* pr, stream_cursor_write* pw, bool last) {
    auto* ss = static_cast<stream_Average_state*>(st);
    if (!ss->sums || !downsample_params_ok(ss)) return status_error;
    const int colors = ss->Colors, xf = ss->XFactor;
    const std::uint8_t* p = pr->ptr;
    std::uint8_t* q = pw->ptr;
    int status = status_needs_input;
    for (;;) {
        // The sign of y is the mode switch between summing and writing. Because it is kept in the
        // state, a call that ran out of output room carries on with the averages here before it
        // takes any more input.
        if (ss->y < 0) {
            const std::uint32_t rows = static_cast<std::uint32_t>(-ss->y);
            auto x = static_cast<std::uint32_t>(ss->x);
            while (x < ss->copy_size) {
                if (q >= pw->limit) break;
                // In this mode x counts sums, not pixels, so x / colors is the cell it belongs to.
                // The divisor is the number of pixels really added: the cell's width times the
                // rows summed. A 2 pixel wide cell over 3 rows is divided by 6.
                const std::uint32_t divisor = average_cell_width(ss, x / static_cast<std::uint32_t>(colors)) * rows;
                *++q = static_cast<std::uint8_t>(ss->sums[x] / divisor);
                ++x;
            }
            ss->x = static_cast<int>(x);
            if (x < ss->copy_size) {
                status = status_output_full;
                break;
            }
            // The band is finished. The sums have to be cleared before the next row is added, and
            // setting y to 0 returns to summing mode.
            std::memset(ss->sums, 0, ss->sum_size * sizeof(std::uint32_t));
            ss->x = ss->y = 0;
            continue;
        }
        if (pr->limit - p < colors) {
            // The data has ended in the middle of a band. Making y negative sends the loop to the
            // writing branch with the true number of rows, so 2 rows summed out of 4 are divided
            // as 2. Afterwards y is 0, this test fails and the loop ends. Without padY the rows
            // stay unwritten.
            if (last && ss->padY && ss->y != 0) {
                ss->y = -ss->y;
                ss->x = 0;
                continue;
            }
            break;
        }
        // Sum the pixels of the current row at hand.
        const int pixels = static_cast<int>(std::min<std::ptrdiff_t>((pr->limit - p) / colors, ss->WidthIn - ss->x));
        int x = ss->x;
        std::uint32_t* cell = ss->sums + static_cast<std::size_t>(x / xf) * static_cast<std::size_t>(colors);
        const int in_cell = x % xf;
        switch (colors) {   // the common pixel sizes get a loop of their own
            case 1: p = average_add_pixels<1>(p, cell, pixels, in_cell, xf, 1); break;
            case 3: p = average_add_pixels<3>(p, cell, pixels, in_cell, xf, 3); break;
            case 4: p = average_add_pixels<4>(p, cell, pixels, in_cell, xf, 4); break;
            default: p = average_add_pixels<0>(p, cell, pixels, in_cell, xf, colors); break;
        }
        x += pixels;
        if (x == ss->WidthIn) {
            x = 0;
            // A full band switches to writing. x was set back to 0 just before, so the output
            // begins at the first sum.
            if (++ss->y == ss->YFactor) {
                ss->y = -ss->y;
            }
        }
        ss->x = x;
    }
    pr->ptr = p;
    pw->ptr = q;
    return status;
}

}  // namespace

// Only init resets the position here, and there is no memory to give back, hence the null release
// entry.
const stream_template s_Subsample_template = {
    &st_Subsample_state,         // stype
    s_Subsample_init,            // init
    s_Subsample_process,         // process
    4,                           // min_in_size
    4,                           // min_out_size
    nullptr,                     // release
    s_Downsample_set_defaults,   // set_defaults
    nullptr,                     // reinit
};
const stream_template s_Average_template = {
    &st_Average_state,        // stype
    s_Average_init,           // init
    s_Average_process,        // process
    4,                        // min_in_size
    4,                        // min_out_size
    s_Average_release,        // release
    s_Average_set_defaults,   // set_defaults
    nullptr,                  // reinit
};

// ---- Compression chooser ----------------------------------------------------------------

const kq_struct_type_t st_compr_chooser_state =
    kq_make_struct_type<stream_compr_chooser_state>("stream_compr_chooser_state");

namespace {

// Clears the dimensions and drops the sample buffer along with the votes.
// s_compr_chooser_set_dimensions therefore has to be called after init; until then the process
// step just discards its input.
int s_compr_chooser_init(stream_state* st) {
    auto* ss = static_cast<stream_compr_chooser_state*>(st);
    if (ss->sample) kq_free_object(ss->memory, ss->sample, "s_compr_chooser_release");
    ss->choice = 0;
    ss->width = ss->height = ss->depth = ss->bits_per_sample = 0;
    ss->samples_count = ss->bits_left = 0;
    ss->packed_data = 0;
    ss->sample = nullptr;
    ss->upper_plateaus = ss->lower_plateaus = ss->gradients = 0;
    return 0;
}

void s_compr_chooser_release(stream_state* st) {
    auto* ss = static_cast<stream_compr_chooser_state*>(st);
    if (ss->sample) kq_free_object(ss->memory, ss->sample, "s_compr_chooser_release");
    ss->sample = nullptr;
}

// Counts, in one component plane of a row, the samples on the flat tops of
// peaks and floors of valleys (plateaus) and on the slopes between
// (gradients), and updates the vote.
void compr_chooser_estimate_plane(stream_compr_chooser_state* ss, const std::uint8_t* p) {
    const int width = static_cast<int>(ss->width);
    if (width <= 1) return;
    std::uint64_t gradients_row = 0, upper_row = 0, lower_row = 0;
    int steps = 0;
    int s = 0;
    int hi = p[0], lo = p[0];
    bool rising = false, falling = false;
    for (int i = 1; i < width; ++i) {
        const int v = p[i];
        if (!falling) {
            if (v > hi) {
                if (!rising) s = i - 1;
                hi = v;
                rising = true;
                continue;
            }
            if (v == hi) {
                if (s < i - 10) s = i - 10;   // a flat stretch counts its last 10 samples
                if (rising) continue;
            }
        }
        if (rising) {
            // Dips of up to 16 below the peak belong to the plateau, so slight noise on a flat top
            // does not end it.
            if (v >= hi - 16) continue;
            // e walks back from the end of the plateau to the last sample outside the tolerance,
            // which splits the stretch into slope and top. For 0, 40, 80, 120, 160, 200, 200, 200,
            // 0 the drop is found at i = 8 and e stops at 4: the slope from 0 to 4 adds 4 to the
            // gradients and i - e adds 4 to the upper plateaus.
            int e = i - 1;
            if (s < e && p[i - 1] >= hi - 16) {
                while (e > s && p[e] >= hi - 16) --e;
            }
            if (e > 0 && i < width - 1) upper_row += static_cast<std::uint64_t>(i - e);
            // Slopes of three steps or fewer are taken as sharp edges and do not count as
            // gradients.
            if (s < e && s + 3 < e) gradients_row += static_cast<std::uint64_t>(e - s);
            ++steps;
            s = i;
            // The fall is measured from the peak, so the next sample below it already counts as
            // falling.
            lo = hi;
            rising = false;
            continue;
        }
        if (v < lo) {
            if (!falling) s = i - 1;
            lo = v;
            falling = true;
            continue;
        }
        if (v == lo) {
            s = std::max(s, i - 10);
            continue;
        }
        if (falling && v > lo + 16) {
            // The same split as at a peak, mirrored: e walks back over the valley floor, within 16
            // of lo, to the last sample of the falling slope.
            int e = i - 1;
            if (s < e && p[i - 1] <= lo + 16) {
                while (e > s && p[e] <= lo + 16) --e;
            }
            if (e > 0 && i < width - 1) lower_row += static_cast<std::uint64_t>(i - e);
            if (s < e && s + 3 < e) gradients_row += static_cast<std::uint64_t>(e - s);
            ++steps;
            s = i;
            hi = lo;
            falling = false;
        }
    }
    // A plane with no finished peak or valley, or with more than one per six samples, adds nothing
    // to the totals. For width 60 the limit is 10 steps. Below a width of 6 the limit is 0, so
    // such rows never contribute.
    if (steps > 0 && steps <= width / 6) {
        ss->upper_plateaus += upper_row;
        ss->lower_plateaus += lower_row;
        ss->gradients += gradients_row;
    }
    const std::int64_t plateaus =
        static_cast<std::int32_t>(std::min(ss->upper_plateaus, ss->lower_plateaus));
    const auto gradients = static_cast<std::int64_t>(std::min<std::uint64_t>(ss->gradients, INT64_MAX));
    // The vote looks at totals over all planes and rows so far, and needs a fair amount of
    // evidence: at least 10000 gradient samples for choice 1, or 100000 plateau samples with at
    // most one gradient sample per 5000 for choice 2. When neither holds, an earlier choice
    // stands.
    if (gradients > 9999 && gradients > plateaus / 6)
        ss->choice = 1;
    else if (plateaus > 99999 && gradients <= plateaus / 5000)
        ss->choice = 2;
}

int s_compr_chooser_process(stream_state* st, stream_cursor_read* pr, stream_cursor_write*, bool) {
    auto* ss = static_cast<stream_compr_chooser_state*>(st);
    // Rows this narrow, or a missing buffer, give nothing to judge. The input is still consumed so
    // that the writer feeding the filter does not stall.
    if (ss->width <= 2 || !ss->sample) {
        pr->ptr = pr->limit;
        return status_needs_input;
    }
    const std::uint32_t bps = ss->bits_per_sample;
    // The product fits 32 bits because s_compr_chooser_set_dimensions refused larger ones, and it
    // is also the size of the sample buffer.
    const std::uint32_t row_samples = ss->width * ss->depth;
    const std::uint8_t* p = pr->ptr;
    while (p < pr->limit) {
        // The bits waiting are kept at the top of the 64-bit word and a new byte goes right below
        // them. Fewer than 16 bits can be left over from before, so there is room for the byte at
        // any allowed depth.
        ss->packed_data |= std::uint64_t{*++p} << (56 - ss->bits_left);
        ss->bits_left += 8;
        while (ss->bits_left >= bps) {
            auto v = static_cast<std::uint32_t>(ss->packed_data >> (64 - bps));
            ss->packed_data <<= bps;
            ss->bits_left -= bps;
            // Brings any depth to 8 bits so that the tolerance of 16 means the same everywhere. A
            // 4-bit 15 becomes 240, and a 16-bit 0xABCD becomes 0xAB.
            v = bps <= 8 ? v << (8 - bps) : v >> (bps - 8);
            const std::uint32_t pixel = ss->samples_count / ss->depth;
            const std::uint32_t comp = ss->samples_count % ss->depth;
            // Pixels arrive interleaved and are stored plane by plane, which lets each component
            // be scanned as one run. With width 4 and depth 3, sample 7 is pixel 2, component 1,
            // and goes to index 2 + 4 = 6.
            ss->sample[pixel + comp * ss->width] = static_cast<std::uint8_t>(v);
            if (++ss->samples_count == row_samples) {
                for (std::uint32_t k = 0; k < ss->depth; ++k)
                    compr_chooser_estimate_plane(ss, ss->sample + std::size_t{k} * ss->width);
                // Each row starts on a byte boundary.
                ss->packed_data = 0;
                ss->bits_left = 0;
                ss->samples_count = 0;
                break;
            }
        }
    }
    pr->ptr = p;
    return status_needs_input;
}

}  // namespace

const stream_template s_compr_chooser_template = {
    &st_compr_chooser_state,   // stype
    s_compr_chooser_init,      // init
    s_compr_chooser_process,   // process
    1,                         // min_in_size
    1,                         // min_out_size
    s_compr_chooser_release,   // release
    nullptr,                   // set_defaults
    nullptr,                   // reinit
};

// Gives the chooser its row layout and a buffer for one row of samples. An older buffer is freed
// first, so the call can be repeated. If the allocation fails, sample is null and the process step
// skips its input. The request is at least one byte, so a zero width does not ask for an empty
// block.
int s_compr_chooser_set_dimensions(stream_compr_chooser_state* ss, int width, int height, int depth,
                                   int bits_per_sample) {
    if (width < 0 || height < 0 || depth < 1 || bits_per_sample < 1 || bits_per_sample > 16)
        return kq_note_error(kq_error_rangecheck);
    const std::uint64_t size = std::uint64_t(width) * std::uint64_t(depth);
    if (size > 0xffffffffu) return kq_note_error(kq_error_vmerror);
    ss->width = static_cast<std::uint32_t>(width);
    ss->height = static_cast<std::uint32_t>(height);
    ss->depth = static_cast<std::uint32_t>(depth);
    ss->bits_per_sample = static_cast<std::uint32_t>(bits_per_sample);
    if (ss->sample) kq_free_object(ss->memory, ss->sample, "s_compr_chooser_release");
    ss->sample = static_cast<std::uint8_t*>(
        kq_alloc_bytes(ss->memory, std::max<std::uint32_t>(static_cast<std::uint32_t>(size), 1),
                       "s_compr_chooser_set_dimensions"));
    if (!ss->sample) return kq_note_error(kq_error_vmerror);
    return 0;
}

// Returns the decision reached while reading, if there is one. With force it decides on less
// evidence, comparing ratios without the minimum counts: 12000 plateau samples and 1500 gradient
// samples give 1, as 1500 exceeds 1000. With no counts at all the second test compares 0 with 0
// and the result is 2. Between the two ratios it remains 0.
int s_compr_chooser__get_choice(const stream_compr_chooser_state* ss, bool force) {
    if (ss->choice != 0) return ss->choice;
    if (!force) return 0;
    const std::uint64_t plateaus = std::min(ss->upper_plateaus, ss->lower_plateaus);
    if (ss->gradients > plateaus / 12) return 1;
    if (plateaus / 5000 >= ss->gradients) return 2;
    return 0;
}

// ---- Image colour converter --------------------------------------------------------------

const kq_struct_type_t st_image_colors_state =
    kq_make_struct_type<stream_image_colors_state>("stream_image_colors_state");

namespace {

int image_colors_convert_to_device(stream_image_colors_state* ss) {
    kq_client_color cc{};
    const double max_in = std::ldexp(1.0, static_cast<int>(ss->bits_per_sample)) - 1;
    for (std::uint32_t i = 0; i < ss->depth; ++i) {
        // Decode maps the sample range linearly to the colour space's range: with 8 bits and
        // Decode 0 to 1, a sample of 255 gives exactly 1.
        const float lo = ss->Decode[2 * i], hi = ss->Decode[2 * i + 1];
        cc.paint.values[i] = static_cast<float>(lo + ss->input_color[i] * (hi - lo) / max_in);
    }
    kx_device_color dc{};
    const int code = ss->pcs->type->remap_color(&cc, ss->pcs, &dc, ss->pis, ss->pdev, 0);
    if (code < 0) return code;
    // One device colour value per pixel is needed to take components from, so a result that is not
    // a pure colour, such as a halftone, ends the stream with an error.
    if (!color_is_pure(&dc)) return status_error;
    const kx_color_index index = dc.colors.pure.color;
    const double max_out = std::ldexp(1.0, static_cast<int>(ss->output_bits_per_sample)) - 1;
    const kx_device_color_info& ci = ss->pdev->color_info;
    for (std::uint32_t j = 0; j < ss->output_depth; ++j) {
        const int bits = ci.comp_bits[j];
        if (bits < 1 || bits > 32) return status_error;
        const std::uint64_t value = (index >> ci.comp_shift[j]) & ((std::uint64_t{1} << bits) - 1);
        const double max_j = std::ldexp(1.0, bits) - 1;
        // Components may differ in width while the output uses a single one, so each is rescaled
        // with rounding. A 6-bit 32 written in 5 bits is 32 * 31 / 63 = 15.7 and becomes 16, and
        // full scale stays full scale.
        ss->output_color[j] = static_cast<std::uint32_t>(std::floor(double(value) * max_out / max_j + 0.5));
    }
    return 0;
}

// The mask bit is 0 when all components lie within their inclusive ranges and 1 as soon as one is
// outside. For a range of 10 to 20, a sample of 20 is still inside and 21 is not.
int image_colors_convert_to_mask(stream_image_colors_state* ss) {
    std::uint32_t out = 0;
    for (std::uint32_t i = 0; i < ss->depth; ++i) {
        const std::uint32_t v = ss->input_color[i];
        if (v < ss->MaskColor[2 * i] || v > ss->MaskColor[2 * i + 1]) {
            out = 1;
            break;
        }
    }
    ss->output_color[0] = out;
    return 0;
}

// Leaves the state set up for a one-bit output, which is what mask conversion needs.
// output_component_index equals output_depth, meaning that no converted pixel is waiting to be
// written. s_image_colors_set_color_space replaces these values, so init has to come before it.
int s_image_colors_init(stream_state* st) {
    auto* ss = static_cast<stream_image_colors_state*>(st);
    ss->output_byte = 0;
    ss->output_bits_buffered = 0;
    ss->output_component_bits_written = 0;
    ss->row_bits_passed = 0;
    ss->row_alignment_bytes_left = 0;
    ss->input_component_index = 0;
    ss->input_bits_buffer = 0;
    ss->input_bits_buffered = 0;
    ss->output_component_index = 1;
    ss->output_depth = 1;
    ss->output_bits_per_sample = 1;
    return 0;
}

// Bounds the component counts by the fixed arrays in the state and the sample sizes by what the
// bit buffers can hold.
bool image_colors_params_ok(const stream_image_colors_state* ss) {
    return ss->convert_color && ss->depth <= image_colors_max_components && ss->bits_per_sample >= 1 &&
           ss->bits_per_sample <= 16 && ss->output_depth >= 1 && ss->output_depth <= image_colors_max_components &&
           ss->output_bits_per_sample >= 1 && ss->output_bits_per_sample <= 16;
}

// Each turn of the loop does one small thing, in this order: empty a full byte, close a finished
// row, write bits of a converted pixel, or read and convert the next pixel. All progress is in the
// state, so a turn can be cut off by lack of input or room and is taken up again at the same
// place.
int s_image_colors_process(stream_state* st, stream_cursor_read* pr, stream_cursor_write* pw, bool) {
    auto* ss = static_cast<stream_image_colors_state*>(st);
    if (!image_colors_params_ok(ss)) return status_error;
    if (ss->row_bits == 0) {   // no samples at all
        pr->ptr = pr->limit;
        return status_needs_input;
    }
    const std::uint8_t* p = pr->ptr;
    std::uint8_t* q = pw->ptr;
    int status = status_needs_input;
    for (;;) {
        // A full output byte waits for room.
        if (ss->output_bits_buffered == 8) {
            if (q >= pw->limit) {
                status = status_output_full;
                break;
            }
            *++q = ss->output_byte;
            ss->output_byte = 0;
            ss->output_bits_buffered = 0;
        }
        // Rows are measured in input bits, counted when a pixel has been written completely. The
        // check comes before any reading, so the last partial byte of the image goes out without
        // waiting for more input. Clearing the input buffer discards the padding bits of the
        // source row.
        if (ss->row_bits_passed >= ss->row_bits) {
            // A new row: both sides start on a byte boundary.
            if (ss->output_bits_buffered > 0) {
                if (q >= pw->limit) {
                    status = status_output_full;
                    break;
                }
                *++q = ss->output_byte;
                ss->output_byte = 0;
                ss->output_bits_buffered = 0;
            }
            ss->input_bits_buffered = 0;
            ss->input_bits_buffer = 0;
            ss->row_bits_passed = 0;
        }
        if (ss->output_component_index < ss->output_depth) {
            const std::uint32_t obps = ss->output_bits_per_sample;
            const std::uint32_t value = ss->output_color[ss->output_component_index];
            // Writes as many bits as fit both in the current byte and in what is left of the
            // component. For a 5-bit value with 6 bits already buffered, n is 2 and the top two
            // bits complete the byte; the other three open the next one.
            const std::uint32_t n = std::min(obps - ss->output_component_bits_written, 8 - ss->output_bits_buffered);
            const std::uint32_t shift = obps - ss->output_component_bits_written - n;
            const std::uint32_t bits = (value >> shift) & ((1u << n) - 1);
            ss->output_byte = static_cast<std::uint8_t>(ss->output_byte | (bits << (8 - ss->output_bits_buffered - n)));
            ss->output_bits_buffered += n;
            ss->output_component_bits_written += n;
            if (ss->output_component_bits_written == obps) {
                ss->output_component_bits_written = 0;
                if (++ss->output_component_index == ss->output_depth)
                    ss->row_bits_passed += std::uint64_t{ss->depth} * ss->bits_per_sample;
            }
            continue;
        }
        // Collect the next pixel's input samples.
        bool starved = false;
        while (ss->input_component_index < ss->depth) {
            const std::uint32_t bps = ss->bits_per_sample;
            if (ss->input_bits_buffered < bps) {
                if (p >= pr->limit) {
                    starved = true;
                    break;
                }
                // A refill happens with fewer than bps bits waiting, at most 15, so there are at
                // most 23 after it and the 24-bit mask loses none of them.
                ss->input_bits_buffer = ((ss->input_bits_buffer << 8) | *++p) & 0xffffffu;
                ss->input_bits_buffered += 8;
                continue;
            }
            ss->input_bits_buffered -= bps;
            ss->input_color[ss->input_component_index++] =
                (ss->input_bits_buffer >> ss->input_bits_buffered) & ((1u << bps) - 1);
        }
        // The samples already collected stay in input_color and input_component_index keeps the
        // count, so a pixel may be spread over several calls.
        if (starved) break;
        if (ss->convert_color(ss) < 0) {
            status = status_error;
            break;
        }
        ss->input_component_index = 0;
        // Marks the converted pixel as waiting, which sends the following turns to the writing
        // branch until all its components are out.
        ss->output_component_index = 0;
    }
    pr->ptr = p;
    pw->ptr = q;
    return status;
}

}  // namespace

const stream_template s__image_colors_template = {
    &st_image_colors_state,   // stype
    s_image_colors_init,      // init
    s_image_colors_process,   // process
    1,                        // min_in_size
    1,                        // min_out_size
    nullptr,                  // release
    nullptr,                  // set_defaults
    nullptr,                  // reinit
};

// Must come before the colour space or the mask colours are set, because those copy as many ranges
// as depth says. Negative values count as 0; with a width of 0 the row has no bits and the process
// step drops its input.
void s_image_colors_set_dimensions(stream_image_colors_state* ss, int width, int height, int depth,
                                   int bits_per_sample) {
    ss->width = static_cast<std::uint32_t>(std::max(width, 0));
    ss->height = static_cast<std::uint32_t>(std::max(height, 0));
    ss->depth = static_cast<std::uint32_t>(std::max(depth, 0));
    ss->bits_per_sample = static_cast<std::uint32_t>(std::max(bits_per_sample, 0));
    ss->row_bits = std::uint64_t{ss->width} * ss->depth * ss->bits_per_sample;
    ss->row_alignment_bytes = 0;
}

// Decode is copied, but the colour space, device and imager state are kept as pointers and used
// again for each pixel, so they must stay valid while the stream runs. Setting the index to
// output_depth says that no pixel is waiting. The first component's width becomes the width of
// every output component.
void s_image_colors_set_color_space(stream_image_colors_state* ss, kx_device* pdev,
                                    const kq_color_space* pcs, const kq_imager_state* pis,
                                    const float* Decode) {
    ss->output_depth = static_cast<std::uint32_t>(pdev->color_info.num_components);
    ss->output_component_index = ss->output_depth;
    ss->output_bits_per_sample = pdev->color_info.comp_bits[0];
    ss->convert_color = image_colors_convert_to_device;
    ss->pcs = pcs;
    ss->pdev = pdev;
    ss->pis = pis;
    const std::uint32_t n = std::min<std::uint32_t>(ss->depth, image_colors_max_components);
    for (std::uint32_t i = 0; i < 2 * n; ++i) ss->Decode[i] = Decode[i];
}

// Output depth and width are not touched here: the one-bit layout comes from s_image_colors_init.
void s_image_colors_set_mask_colors(stream_image_colors_state* ss, const std::uint32_t* MaskColor) {
    ss->convert_color = image_colors_convert_to_mask;
    const std::uint32_t n = std::min<std::uint32_t>(ss->depth, image_colors_max_components);
    for (std::uint32_t i = 0; i < 2 * n; ++i) ss->MaskColor[i] = MaskColor[i];
}

// ---- Indexed-colour encoder -------------------------------------------------------------

const kq_struct_type_t st_IE_state = kq_make_struct_type<stream_IE_state>("stream_IE_state");

// The caller supplies the table after this and before init, which rejects a null one. Decode may
// stay null, in which case each component has the range 0 to 1.
void s_IE_set_defaults(stream_state* st) {
    auto* ss = static_cast<stream_IE_state*>(st);
    ss->Decode = nullptr;
    ss->Table.data = nullptr;
    ss->Table.size = 0;
}

namespace {

int s_IE_init(stream_state* st) {
    auto* ss = static_cast<stream_IE_state*>(st);
    const int nc = ss->NumComponents, bpi = ss->BitsPerIndex, bpc = ss->BitsPerComponent;
    if (nc < 1 || nc > image_colors_max_components || (bpi != 1 && bpi != 2 && bpi != 4 && bpi != 8) ||
        bpc < 1 || bpc > 16 || ss->Width < 1)
        return status_error;
    // Byte offset just behind the largest possible palette, where the colour being looked up is
    // assembled. With 3 components and 4 index bits it is 48, so the table needs at least 48 + 3 +
    // 1 = 52 bytes.
    const std::uint32_t scratch = static_cast<std::uint32_t>(nc) << bpi;
    // Room for every entry, the scratch entry and the count byte.
    if (!ss->Table.data || ss->Table.size < scratch + static_cast<std::uint32_t>(nc) + 1) return status_error;
    std::memset(ss->Table.data, 0, static_cast<std::size_t>(nc));
    ss->Table.data[ss->Table.size - 1] = 0;
    // Slots hold byte offsets into the table, and the offset of the scratch entry marks an empty
    // slot.
    for (int& slot : ss->hash_table) slot = static_cast<int>(scratch);
    ss->next_index = 0;
    ss->byte_in = 0;
    ss->in_bits_left = 0;
    ss->next_component = 0;
    // byte_out carries a leading 1 bit ahead of the collected indexes, so its value alone tells
    // how full it is: 1 means empty, and above 255 means eight bits are in.
    ss->byte_out = 1;
    ss->x = 0;
    return 0;
}

// The palette slot of the colour in the scratch entry, adding the colour
// when it is new; -1 when the palette is full.
int IE_find_or_add(stream_IE_state* ss) {
    const int nc = ss->NumComponents;
    const int scratch = nc << ss->BitsPerIndex;
    std::uint8_t* table = ss->Table.data;
    const std::uint8_t* key = table + scratch;
    unsigned h = 0;
    // The sum ignores the order of the components: (1, 2, 3) and (3, 2, 1) both give 138 and probe
    // the same slots. That costs time but not correctness, since the bytes themselves are
    // compared.
    for (int i = 0; i < nc; ++i) h += key[i] * 23u;
    int slot = static_cast<int>(h % IE_hash_size);
    const int step = static_cast<int>((((h / IE_hash_size) & 255) | 137 | ((h / 102400) << 8)) % IE_hash_size);
    // An empty slot points at the scratch entry, so it compares the key with itself and matches.
    // The probe thus stops either at the colour or at the first free slot, with a single test.
    auto matches = [&](int s) { return std::memcmp(table + ss->hash_table[s], key, static_cast<std::size_t>(nc)) == 0; };
    // The step need not be prime to the table size, so its probe sequence may
    // cycle through full slots only; after a whole round go slot by slot,
    // which always ends (there are fewer entries than slots).
    int probes = 0;
    while (!matches(slot) && ++probes < IE_hash_size) slot = (slot + step) % IE_hash_size;
    while (!matches(slot)) slot = (slot + 1) % IE_hash_size;
    if (ss->hash_table[slot] == scratch) {
        // next_index is the byte offset of the next free entry. It reaches scratch when the
        // palette is full; with 4 index bits the seventeenth distinct colour fails, while colours
        // already present are still found.
        if (ss->next_index >= scratch) return -1;
        ss->hash_table[slot] = ss->next_index;
        std::memcpy(table + ss->next_index, key, static_cast<std::size_t>(nc));
        ss->next_index += nc;
    }
    return ss->hash_table[slot] / nc;
}

int s_IE_process(stream_state* st, stream_cursor_read* pr, stream_cursor_write* pw, bool) {
    auto* ss = static_cast<stream_IE_state*>(st);
    const int nc = ss->NumComponents, bpc = ss->BitsPerComponent, bpi = ss->BitsPerIndex;
    const int scratch = nc << bpi;
    const double max_in = std::ldexp(1.0, bpc) - 1;
    const std::uint8_t* p = pr->ptr;
    std::uint8_t* q = pw->ptr;
    int status = status_needs_input;
    for (;;) {
        // A pixel writes at most one byte: room for it before it starts.
        if (ss->next_component == 0 && q >= pw->limit) {
            if (p < pr->limit) status = status_output_full;
            break;
        }
        // The sample: bits from byte_in, refilled a byte at a time; nothing is
        // taken until the whole sample is at hand.
        if (ss->in_bits_left + 8 * (pr->limit - p) < bpc) break;
        unsigned v = 0;
        for (int need = bpc; need > 0;) {
            if (ss->in_bits_left == 0) {
                ss->byte_in = *++p;
                ss->in_bits_left = 8;
            }
            const int n = std::min(need, ss->in_bits_left);
            ss->in_bits_left -= n;
            // Joins the pieces of a sample from the top down. A 12-bit sample that starts on a
            // byte boundary takes 8 bits and then 4, leaving 4 bits in byte_in for the next one.
            v = (v << n) | ((static_cast<unsigned>(ss->byte_in) >> ss->in_bits_left) & ((1u << n) - 1));
            need -= n;
        }
        const int c = ss->next_component;
        const float lo = ss->Decode ? ss->Decode[2 * c] : 0.0f;
        const float hi = ss->Decode ? ss->Decode[2 * c + 1] : 1.0f;
        const double value = (lo + v / max_in * (hi - lo)) * 255 + 0.5;
        // Stored as a rounded byte whatever the input depth, so deeper samples that round alike
        // share a palette entry. The clamp handles Decode ranges that reach outside 0 to 1.
        ss->Table.data[scratch + c] = static_cast<std::uint8_t>(std::clamp(value, 0.0, 255.0));
        if (++ss->next_component < nc) continue;
        ss->next_component = 0;
        const int index = IE_find_or_add(ss);
        if (index < 0) {
            status = status_error;
            break;
        }
        // With 4 index bits, the indexes 3 and 10 turn 1 into 0x13 and then 0x13A; the cast drops
        // the leading 1 and 0x3A is written.
        ss->byte_out = (ss->byte_out << bpi) | index;
        if (ss->byte_out > 255) {
            *++q = static_cast<std::uint8_t>(ss->byte_out);
            ss->byte_out = 1;
        }
        if (++ss->x == ss->Width) {
            ss->x = 0;
            // A row that ends inside a byte is filled up with zero bits: 0x13 is shifted to 0x130
            // and 0x30 is written. If the byte above was just completed, byte_out is 1 again and
            // nothing is written here, so the pixel still produces at most one byte.
            if (ss->byte_out != 1) {
                while (ss->byte_out < 256) ss->byte_out <<= 1;
                *++q = static_cast<std::uint8_t>(ss->byte_out);
                ss->byte_out = 1;
            }
            // Drops the padding bits of the source row, so that the next row starts with a fresh
            // byte.
            ss->in_bits_left = 0;
        }
    }
    pr->ptr = p;
    pw->ptr = q;
    const int entries = ss->next_index / nc;
    // Renewed at the end of each call, also after an error, so the table describes itself at any
    // point. The byte holds the highest index in use, which lets 256 entries fit as 255; an empty
    // palette gives 0 as well.
    ss->Table.data[ss->Table.size - 1] = static_cast<std::uint8_t>(entries > 0 ? entries - 1 : 0);
    return status;
}

}  // namespace

const stream_template s_IE_template = {
    &st_IE_state,        // stype
    s_IE_init,           // init
    s_IE_process,        // process
    1,                   // min_in_size
    1,                   // min_out_size
    nullptr,             // release
    s_IE_set_defaults,   // set_defaults
    nullptr,             // reinit
};

}  // namespace corvane
