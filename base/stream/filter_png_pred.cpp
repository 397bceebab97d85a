// PNG row predictors.
//
// The previous row is kept behind pixel_bytes zero bytes, so that for row
// position i the byte above is last_row[pixel_bytes + i] and the byte above
// and to the left is last_row[i], with no test for the first pixel.  The
// current row's last pixel_bytes bytes are kept in left_bytes, indexed by the
// row position modulo pixel_bytes, because the row may arrive in pieces.
// last_row[i] is overwritten with the current row's byte once the position
// i + pixel_bytes has read it.
#include "base/stream/filter_png_pred.h"

#include "base/core/errors.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace corvane {

const kq_struct_type_t st_PNGP_state = kq_make_struct_type<stream_PNGP_state>("PNGPredictorEncode/Decode state");

const stream_template s_PNGPE_template = {
    &st_PNGP_state,        // stype
    s_PNGPE_init,          // init
    s_PNGPE_process,       // process
    1,                     // min_in_size
    1,                     // min_out_size
    s_PNGP_release,        // release
    s_PNGP_set_defaults,   // set_defaults
    s_PNGP_reinit,         // reinit
};
const stream_template s_PNGPD_template = {
    &st_PNGP_state,        // stype
    s_PNGPD_init,          // init
    s_PNGPD_process,       // process
    1,                     // min_in_size
    1,                     // min_out_size
    s_PNGP_release,        // release
    s_PNGP_set_defaults,   // set_defaults
    s_PNGP_reinit,         // reinit
};

// Whether the encoder needs the previous row, for Predictor 10 to 15.
static const std::uint8_t pngp_case_needs_prev[6] = {0, 0, 1, 1, 1, 1};

void s_PNGP_set_defaults(stream_state* st) {
    auto* ss = static_cast<stream_PNGP_state*>(st);
    ss->Colors = 1;
    ss->BitsPerComponent = 8;
    ss->Columns = 1;
    ss->Predictor = 15;
    ss->last_row = nullptr;
}

static int s_pngp_init(stream_PNGP_state* ss, bool need_prev) {
    // The parameters come from the data being read: every one is checked,
    // since the pixel size indexes left_bytes and the row size the row buffer.
    const int bpc = ss->BitsPerComponent;
    if (bpc != 1 && bpc != 2 && bpc != 4 && bpc != 8 && bpc != 16) return status_error;
    if (ss->Colors < 1 || ss->Columns < 1) return status_error;
    const std::uint64_t row_bits = std::uint64_t(ss->Colors) * std::uint64_t(bpc) * std::uint64_t(ss->Columns);
    if (row_bits > 7ull * 4294967295ull) return status_error;
    ss->row_bytes = static_cast<std::uint32_t>((row_bits + 7) >> 3);
    if (ss->row_bytes > pngp_max_row_bytes) return kq_note_error(kq_error_rangecheck);
    ss->tail_mask = static_cast<std::uint8_t>((1u << ((0 - row_bits) & 7)) - 1);
    if (ss->Colors > 256) return status_error;
    ss->pixel_bytes = static_cast<std::uint32_t>((ss->Colors * bpc + 7) >> 3);
    ss->last_row = nullptr;
    if (need_prev) {
        const std::uint64_t size = std::uint64_t{ss->pixel_bytes} + ss->row_bytes;
        if (size > 0xffffffffu) return status_error;
        ss->last_row = static_cast<std::uint8_t*>(
            kq_alloc_bytes(ss->memory, static_cast<std::uint32_t>(size), "PNGPredictor prev row"));
        if (!ss->last_row) return status_error;
    }
    return s_PNGP_reinit(ss);
}

int s_PNGPE_init(stream_state* st) {
    auto* ss = static_cast<stream_PNGP_state*>(st);
    if (ss->Predictor < 10 || ss->Predictor > 15) return status_error;
    return s_pngp_init(ss, pngp_case_needs_prev[ss->Predictor - 10] != 0);
}

int s_PNGPD_init(stream_state* st) {
    return s_pngp_init(static_cast<stream_PNGP_state*>(st), true);
}

int s_PNGP_reinit(stream_state* st) {
    auto* ss = static_cast<stream_PNGP_state*>(st);
    if (ss->last_row) std::memset(ss->last_row, 0, std::size_t{ss->pixel_bytes} + ss->row_bytes);
    ss->row_remaining = 0;
    return 0;
}

void s_PNGP_release(stream_state* st) {
    auto* ss = static_cast<stream_PNGP_state*>(st);
    if (ss->last_row) {
        kq_free_object(ss->memory, ss->last_row, "PNGPredictor prev row");
        ss->last_row = nullptr;
    }
}

static inline int paeth_predictor(int a, int b, int c) {
    const int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
    if (pa <= pb && pa <= pc) return a;
    return pb <= pc ? b : c;
}

// Runs one filter over n bytes of a row from `in` to `out`.  `pos` is the
// row position of the first byte.
template <int Filter, bool Decode>
static void pngp_run(stream_PNGP_state* ss, const std::uint8_t* in, std::uint8_t* out, std::uint32_t n,
                     std::uint32_t pos) {
    const std::uint32_t bpp = ss->pixel_bytes;
    std::uint8_t* const left = ss->left_bytes;
    std::uint8_t* const prev = ss->last_row;
    std::uint32_t k = pos % bpp;
    for (std::uint32_t i = 0; i < n; ++i, ++pos) {
        const int a = left[k];
        const int b = prev ? prev[bpp + pos] : 0;
        const int c = prev ? prev[pos] : 0;
        int pred;
        switch (Filter) {
        case 0: pred = 0; break;
        case 1: pred = a; break;
        case 2: pred = b; break;
        case 3: pred = (a + b) >> 1; break;
        default: pred = paeth_predictor(a, b, c); break;
        }
        std::uint8_t raw;
        if (Decode) {
            raw = static_cast<std::uint8_t>(in[i] + pred);
            out[i] = raw;
        } else {
            raw = in[i];
            out[i] = static_cast<std::uint8_t>(raw - pred);
        }
        left[k] = raw;
        if (prev) prev[pos] = static_cast<std::uint8_t>(a);   // the byte pos - bpp of this row
        if (++k == bpp) k = 0;
    }
}

template <bool Decode>
static void pngp_process(stream_PNGP_state* ss, int filter, const std::uint8_t* in, std::uint8_t* out,
                         std::uint32_t n) {
    const std::uint32_t pos = ss->row_bytes - ss->row_remaining;
    switch (filter) {
    case 0: pngp_run<0, Decode>(ss, in, out, n, pos); break;
    case 1: pngp_run<1, Decode>(ss, in, out, n, pos); break;
    case 2: pngp_run<2, Decode>(ss, in, out, n, pos); break;
    case 3: pngp_run<3, Decode>(ss, in, out, n, pos); break;
    default: pngp_run<4, Decode>(ss, in, out, n, pos); break;
    }
    ss->row_remaining -= n;
    if (ss->row_remaining == 0 && ss->last_row) {
        // The row's last pixel is still only in left_bytes.
        const std::uint32_t bpp = ss->pixel_bytes;
        for (std::uint32_t j = 0; j < bpp; ++j) {
            const std::uint32_t row_pos = ss->row_bytes - bpp + j;
            ss->last_row[bpp + row_pos] = ss->left_bytes[row_pos % bpp];
        }
    }
}

static inline std::uint32_t pngp_count(const stream_PNGP_state* ss, const stream_cursor_read* pr,
                                       const std::uint8_t* q, const std::uint8_t* wlimit) {
    return static_cast<std::uint32_t>(std::min<std::ptrdiff_t>(
        {static_cast<std::ptrdiff_t>(ss->row_remaining), pr->limit - pr->ptr, wlimit - q}));
}

int s_PNGPE_process(stream_state* st, stream_cursor_read* pr, stream_cursor_write* pw, bool) {
    auto* ss = static_cast<stream_PNGP_state*>(st);
    for (;;) {
        if (ss->row_remaining == 0) {
            if (pr->ptr == pr->limit) return 0;
            if (pw->ptr == pw->limit) return 1;
            ss->row_filter = ss->Predictor == 15 ? 1 : ss->Predictor - 10;
            *++pw->ptr = static_cast<std::uint8_t>(ss->row_filter);
            ss->row_remaining = ss->row_bytes;
            std::memset(ss->left_bytes, 0, ss->pixel_bytes);
        }
        const std::uint32_t n = pngp_count(ss, pr, pw->ptr, pw->limit);
        if (n == 0) return pr->ptr == pr->limit ? 0 : 1;
        pngp_process<false>(ss, ss->row_filter, pr->ptr + 1, pw->ptr + 1, n);
        pr->ptr += n;
        pw->ptr += n;
    }
}

int s_PNGPD_process(stream_state* st, stream_cursor_read* pr, stream_cursor_write* pw, bool) {
    auto* ss = static_cast<stream_PNGP_state*>(st);
    for (;;) {
        if (ss->row_remaining == 0) {
            if (pr->ptr == pr->limit) return 0;
            const int filter = *++pr->ptr;
            if (filter > 4) return status_error;
            ss->row_filter = filter + 6;
            ss->row_remaining = ss->row_bytes;
            std::memset(ss->left_bytes, 0, ss->pixel_bytes);
        }
        const std::uint32_t n = pngp_count(ss, pr, pw->ptr, pw->limit);
        if (n == 0) return pr->ptr == pr->limit ? 0 : 1;
        pngp_process<true>(ss, ss->row_filter - 6, pr->ptr + 1, pw->ptr + 1, n);
        pr->ptr += n;
        pw->ptr += n;
    }
}

}  // namespace corvane
