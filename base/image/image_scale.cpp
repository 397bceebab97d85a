// Image scaling filters (see image_scale.h).
#include "base/image/image_scale.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "base/core/errors.h"

namespace corvane {

// ---- Kernels ----------------------------------------------------------------------

double Mitchell_filter(double t) {
    const double a = std::fabs(t), t2 = t * t, t3 = a * t2;
    if (a < 1.0) return (7.0 * t3 - 12.0 * t2 + 16.0 / 3.0) / 6.0;
    if (a < 2.0) return (-7.0 / 3.0 * t3 + 12.0 * t2 - 20.0 * a + 32.0 / 3.0) / 6.0;
    return 0.0;
}

double Interp_filter(double t) {
    const double a = std::fabs(t);
    if (a < 1.0) return 2.0 * a * a * a - 3.0 * t * t + 1.0;
    return 0.0;
}

namespace {
constexpr double mitchell_min_scale = 4.0 / 6.99;

// A count of pixels from a scale, held below 2^30: a reduction claimed
// far beyond any image's rows (2^31 rows to one) gives counts an int does not
// hold, and a count that large makes buffers no allocation gives, which
// refuses the filter.
int pixel_count(double v) { return static_cast<int>(std::min(v, 1073741824.0)); }

constexpr int max_rows_reached = 1 << 20;
}  // namespace

int Mitchell_contrib_pixels(double scale) {
    if (scale >= 1.0) return 5;
    if (scale > mitchell_min_scale) return pixel_count(4.0 / scale + 1.5);
    return 8;
}

int Interp_contrib_pixels(double scale) {
    if (scale >= 1.0) return 3;
    return pixel_count(2.0 / scale + 1.5);
}

const kx_scale_filter_defn Mitchell_defn = {Mitchell_filter, 2, Mitchell_contrib_pixels, 0.5722460658082975};
const kx_scale_filter_defn Interp_defn = {Interp_filter, 1, Interp_contrib_pixels, 0.0};

int kx_scale_calculate_contrib(kx_scale_contrib* contrib, float* items, double scale, int start,
                               int src_offset, int dst_size, int src_size, int entries, int limit,
                               int modulus, int stride, double rescale_factor,
                               const kx_scale_filter_defn& defn) {
    double window, stretch;
    if (scale < 1.0) {
        const double c = std::max(scale, defn.min_scale);
        window = defn.filter_width / c;
        stretch = 1.0 / c;
    } else {
        window = defn.filter_width;
        stretch = 1.0;
    }
    const int slots = static_cast<int>(2.0 * window + 1.0);
    const std::int64_t N = src_size, D = dst_size;
    const std::int64_t H = (static_cast<std::int64_t>(src_offset) * D) % N;
    int last_index = -1;
    for (int i = 0; i < entries; ++i) {
        std::int64_t numer = (2 * static_cast<std::int64_t>(start + i) + 1) * N - D - 2 * H;
        if (2 * H > N) numer += 2 * N;
        const double denom = 2.0 * static_cast<double>(D);
        const double centre = static_cast<double>(numer) / denom;
        const int left = static_cast<int>(std::ceil((static_cast<double>(numer) - window * denom) / denom));
        const int right = static_cast<int>(std::floor((static_cast<double>(numer) + window * denom) / denom));
        const int first = std::clamp(left, 0, limit - 1);
        const int last = std::clamp(right, 0, limit - 1);
        kx_scale_contrib& e = contrib[i];
        e.index = i * slots;
        e.n = last - first + 1;
        e.first_pixel = (first % modulus) * stride;
        float* w = items + e.index;
        std::fill(w, w + slots, 0.0f);
        double sum = 0;
        for (int j = left; j <= right; ++j) sum += defn.filter((centre - j) / stretch) / stretch;
        if (sum != 0) {
            for (int j = left; j <= right; ++j) {
                const int k = std::clamp(j, 0, limit - 1) - first;
                if (k < 0 || k >= slots) continue;
                w[k] += static_cast<float>(defn.filter((centre - j) / stretch) / stretch / sum * rescale_factor);
            }
        }
        last_index = std::max(last_index, last);
    }
    return last_index;
}

namespace {

std::uint32_t value_at(const std::uint8_t* p, int bytes, std::size_t i) {
    if (bytes == 1) return p[i];
    std::uint16_t v;
    std::memcpy(&v, p + 2 * i, 2);
    return v;
}

void store_value(std::uint8_t* p, int bytes, std::size_t i, std::uint32_t v) {
    if (bytes == 1) {
        p[i] = static_cast<std::uint8_t>(v);
    } else {
        const auto w = static_cast<std::uint16_t>(v);
        std::memcpy(p + 2 * i, &w, 2);
    }
}

bool takeable(std::uint64_t size) { return size != 0 && size <= 0x7fffffffu; }

void* alloc_or_null(kq_memory_t* mem, std::uint64_t size, const char* cname) {
    if (!takeable(size)) return nullptr;
    return kq_alloc_bytes(mem, static_cast<std::uint32_t>(size), cname);
}

template <typename T>
void release_buffer(kq_memory_t* mem, T*& p, const char* cname) {
    if (p) kq_free_object(mem, p, cname);
    p = nullptr;
}

bool params_usable(const kx_image_scale_params& p) {
    return p.components > 0 && p.components <= 64 && (p.in_bits == 8 || p.in_bits == 16) &&
           (p.out_bits == 8 || p.out_bits == 16) && p.in_width > 0 && p.in_height > 0 && p.out_width > 0 &&
           p.out_height > 0 && p.full_width_in > 0 && p.full_height_in > 0 && p.full_width_out > 0 &&
           p.full_height_out > 0 && p.in_max > 0 && p.out_max > 0;
}

// The output window with its 0 ends made the output's; false when it is
// empty or reaches outside the output.
bool settle_window(kx_image_scale_params* p) {
    if (p->window_x1 == 0) p->window_x1 = p->out_width;
    if (p->window_y1 == 0) p->window_y1 = p->out_height;
    return 0 <= p->window_x0 && p->window_x0 < p->window_x1 && p->window_x1 <= p->out_width && 0 <= p->window_y0 &&
           p->window_y0 < p->window_y1 && p->window_y1 <= p->out_height;
}

int window_width(const kx_image_scale_params& p) { return p.window_x1 - p.window_x0; }

// The next whole input row: straight from the read window when it holds one
// and nothing is buffered, else gathered in src across calls (none until
// complete).  src is taken the first time a row arrives in pieces: rows
// that arrive whole (as an image's rows do) never need it, and its size
// follows the input width, which is only a claim until rows come.
const std::uint8_t* take_input_row(stream_state* st, stream_cursor_read* pr, std::uint8_t** src,
                                   std::uint32_t size, std::uint32_t* offset, int* code) {
    const std::uint32_t avail = static_cast<std::uint32_t>(pr->limit - pr->ptr);
    if (*offset == 0 && avail >= size) {
        const std::uint8_t* row = pr->ptr + 1;
        pr->ptr += size;
        return row;
    }
    if (!*src && !(*src = static_cast<std::uint8_t*>(alloc_or_null(st->memory, size, "image_scale src")))) {
        *code = status_error;
        return nullptr;
    }
    const std::uint32_t n = std::min(avail, size - *offset);
    std::memcpy(*src + *offset, pr->ptr + 1, n);
    pr->ptr += n;
    *offset += n;
    if (*offset < size) return nullptr;
    *offset = 0;
    return *src;
}

// Copies what the write window takes of a row held in dst; true once the
// whole row is out.
bool copy_out_row(stream_cursor_write* pw, const std::uint8_t* dst, std::uint32_t size, std::uint32_t* offset) {
    const std::uint32_t room = static_cast<std::uint32_t>(pw->limit - pw->ptr);
    const std::uint32_t n = std::min(room, size - *offset);
    std::memcpy(pw->ptr + 1, dst + *offset, n);
    pw->ptr += n;
    *offset += n;
    if (*offset < size) return false;
    *offset = 0;
    return true;
}

// ---- Resampling -------------------------------------------------------------------

// The ring's bytes for `rows` rows (4 per value, as it has always had).
std::uint64_t ring_bytes(const stream_IScale_state* ss, int rows) {
    return static_cast<std::uint64_t>(rows) * static_cast<std::uint32_t>(ss->params.components) *
           static_cast<std::uint32_t>(window_width(ss->params)) * 4;
}

void iscale_release(stream_state* st) {
    auto* ss = static_cast<stream_IScale_state*>(st);
    kq_memory_t* mem = st->memory;
    release_buffer(mem, ss->src, "image_scale src");
    release_buffer(mem, ss->dst, "image_scale dst");
    release_buffer(mem, ss->tmp, "image_scale tmp");
    release_buffer(mem, ss->contrib, "image_scale contrib");
    release_buffer(mem, ss->items, "image_scale contrib[*]");
    release_buffer(mem, ss->contrib_dst, "image_scale contrib_dst[*]");
}

void iscale_set_defaults(stream_state* st) {
    auto* ss = static_cast<stream_IScale_state*>(st);
    ss->src = ss->dst = ss->tmp = nullptr;
    ss->contrib = nullptr;
    ss->items = ss->contrib_dst = nullptr;
}

// The vertical weights of output row y; the ring-order rotation when the
// rows it uses wrap around the ring.
void iscale_vertical_weights(stream_IScale_state* ss, int y) {
    const kx_image_scale_params& p = ss->params;
    const int M = ss->max_support;
    const double scale = static_cast<double>(p.full_height_out) / p.full_height_in;
    const int stride = p.components * window_width(p);
    ss->dst_last_index = kx_scale_calculate_contrib(
        &ss->dst_next_list, ss->contrib_dst, scale, y, ss->src_y_offset, p.full_height_out,
        p.full_height_in, 1, p.in_height, M, stride, static_cast<double>(p.out_max) / 255.0, *ss->vertical);
    const int first_ring = ss->dst_next_list.first_pixel / stride;
    const int last_ring = ss->dst_last_index % M;
    if (last_ring < first_ring) {
        float* rot = ss->contrib_dst + M;
        for (int i = 0; i < M; ++i) {
            if (i <= last_ring)
                rot[i] = ss->contrib_dst[i + M - first_ring];
            else if (i >= first_ring)
                rot[i] = ss->contrib_dst[i - first_ring];
            else
                rot[i] = 0.0f;
        }
        std::memcpy(ss->contrib_dst, rot, sizeof(float) * static_cast<std::size_t>(M));
        ss->dst_next_list = kx_scale_contrib{0, M, 0};
    }
}

int iscale_init(stream_state* st) {
    auto* ss = static_cast<stream_IScale_state*>(st);
    const kx_image_scale_params& p = ss->params;
    if (!params_usable(p) || !settle_window(&ss->params)) return kq_error_rangecheck;
    ss->sizeof_pixel_in = p.in_bits / 8;
    ss->sizeof_pixel_out = p.out_bits / 8;
    ss->vertical = p.full_height_out < p.full_height_in ? &Interp_defn : &Mitchell_defn;
    const kx_scale_filter_defn& horizontal = p.full_width_out < p.full_width_in ? Interp_defn : Mitchell_defn;
    ss->filter = ss->vertical->filter;
    ss->filter_width = ss->vertical->filter_width;
    ss->min_scale = ss->vertical->min_scale;
    const double yscale = static_cast<double>(p.full_height_out) / p.full_height_in;
    const double xscale = static_cast<double>(p.full_width_out) / p.full_width_in;
    ss->max_support = ss->vertical->contrib_pixels(yscale);
    // Slots per entry: at most the contributor count (and never fewer than
    // the window needs).
    auto slots_of = [](const kx_scale_filter_defn& d, double s) {
        const double window = s < 1.0 ? d.filter_width / std::max(s, d.min_scale) : d.filter_width;
        return std::max(d.contrib_pixels(s), pixel_count(2.0 * window + 1.0));
    };
    ss->max_support = std::max(ss->max_support, slots_of(*ss->vertical, yscale));
    // An output row reaching over more than 2^20 input rows (a reduction no
    // image drawn on a page needs, but one a damaged image can claim) is not
    // filtered: its weights would be taken, and computed, before any row comes.
    if (ss->max_support > max_rows_reached) return kq_error_rangecheck;
    const int hslots = slots_of(horizontal, xscale);
    const std::uint64_t values_in = static_cast<std::uint64_t>(p.components) * p.in_width;
    const std::uint64_t values_out = static_cast<std::uint64_t>(p.components) * window_width(p);
    // Nothing is taken or computed before the first input row: the input
    // row (src), the horizontal entries and weights (items, as many as the
    // input is wide when it is reduced), the vertical weights and the output
    // row come with it, and the ring (tmp, as many rows as the vertical
    // reduction reaches over) grows with the rows that come.  The image's
    // size is only a claim until its rows come.
    ss->hslots = hslots;
    ss->tmp = nullptr;
    ss->ring_rows = 0;
    ss->started = 0;
    // Sizes no buffer can have refuse the filter now, as when they were taken here.
    if (!takeable(values_out * ss->sizeof_pixel_out) ||
        !takeable(sizeof(kx_scale_contrib) * static_cast<std::uint64_t>(window_width(p))) ||
        !takeable(sizeof(float) * 2ull * ss->max_support) || !takeable(values_in * ss->sizeof_pixel_in) ||
        !takeable(sizeof(float) * static_cast<std::uint64_t>(hslots) * window_width(p)) ||
        !takeable(ring_bytes(ss, ss->max_support)))
        return kq_error_vmerror;
    ss->src_y = 0;
    ss->src_offset = 0;
    ss->src_size = static_cast<std::uint32_t>(values_in * ss->sizeof_pixel_in);
    ss->dst_y = p.window_y0;
    ss->dst_last_index = 0;   // no output row is due before the first input row
    ss->src_y_offset = p.top_margin;
    ss->dst_offset = 0;
    ss->dst_size = static_cast<std::uint32_t>(values_out * ss->sizeof_pixel_out);
    return 0;
}

// Room in the ring for input row src_y.  Rows sit at src_y modulo
// max_support, so while the ring is not full they sit at src_y and the ring
// can grow, keeping them where they are, until it holds max_support rows.
int iscale_ring_room(stream_IScale_state* ss) {
    if (ss->src_y < ss->ring_rows || ss->ring_rows == ss->max_support) return 0;
    const int rows = static_cast<int>(std::min<std::int64_t>(
        ss->max_support, std::max<std::int64_t>(2 * std::int64_t{ss->ring_rows}, std::int64_t{ss->src_y} + 1)));
    auto* bigger = static_cast<std::uint8_t*>(alloc_or_null(ss->memory, ring_bytes(ss, rows), "image_scale tmp"));
    if (!bigger) return status_error;
    if (ss->tmp) {
        std::memcpy(bigger, ss->tmp, static_cast<std::size_t>(ring_bytes(ss, ss->ring_rows)));
        kq_free_object(ss->memory, ss->tmp, "image_scale tmp");
    }
    ss->tmp = bigger;
    ss->ring_rows = rows;
    return 0;
}

// The weights, made with the first input row: the horizontal entries of
// the window's columns and the vertical weights of its first row.
int iscale_start(stream_IScale_state* ss) {
    const kx_image_scale_params& p = ss->params;
    const int width = window_width(p);
    ss->contrib = static_cast<kx_scale_contrib*>(alloc_or_null(
        ss->memory, sizeof(kx_scale_contrib) * static_cast<std::uint64_t>(width), "image_scale contrib"));
    ss->items = static_cast<float*>(alloc_or_null(
        ss->memory, sizeof(float) * static_cast<std::uint64_t>(ss->hslots) * width, "image_scale contrib[*]"));
    ss->contrib_dst = static_cast<float*>(
        alloc_or_null(ss->memory, sizeof(float) * 2ull * ss->max_support, "image_scale contrib_dst[*]"));
    if (!ss->contrib || !ss->items || !ss->contrib_dst) return status_error;
    const double xscale = static_cast<double>(p.full_width_out) / p.full_width_in;
    const kx_scale_filter_defn& horizontal = p.full_width_out < p.full_width_in ? Interp_defn : Mitchell_defn;
    kx_scale_calculate_contrib(ss->contrib, ss->items, xscale, p.window_x0, 0, p.out_width, p.in_width, width,
                               p.in_width, p.in_width, p.components, 255.0 / p.in_max, horizontal);
    iscale_vertical_weights(ss, ss->dst_y);
    ss->started = 1;
    return 0;
}

// Filters one input row horizontally into its ring row.
void iscale_horizontal(stream_IScale_state* ss, const std::uint8_t* row) {
    const kx_image_scale_params& p = ss->params;
    const int nc = p.components, width = window_width(p);
    std::uint8_t* out = ss->tmp + static_cast<std::size_t>(ss->src_y % ss->max_support) * nc * width;
    for (int x = 0; x < width; ++x) {
        const kx_scale_contrib& e = ss->contrib[x];
        const float* w = ss->items + e.index;
        for (int c = 0; c < nc; ++c) {
            double sum = 0;
            for (int k = 0; k < e.n; ++k)
                sum += static_cast<float>(
                    static_cast<float>(value_at(row, ss->sizeof_pixel_in,
                                                static_cast<std::size_t>(e.first_pixel) + static_cast<std::size_t>(k) * nc + c)) *
                    w[k]);
            int v = e.n ? static_cast<int>(sum + 0.5) : 0;
            out[static_cast<std::size_t>(x) * nc + c] = static_cast<std::uint8_t>(std::clamp(v, 0, 255));
        }
    }
}

// Computes the due output row into out.
void iscale_vertical(stream_IScale_state* ss, std::uint8_t* out) {
    const kx_image_scale_params& p = ss->params;
    const std::size_t values = static_cast<std::size_t>(p.components) * window_width(p);
    const kx_scale_contrib& e = ss->dst_next_list;
    const float* w = ss->contrib_dst + e.index;
    for (std::size_t i = 0; i < values; ++i) {
        double sum = 0;
        for (int k = 0; k < e.n; ++k)
            sum += static_cast<float>(static_cast<float>(ss->tmp[static_cast<std::size_t>(e.first_pixel) + k * values + i]) * w[k]);
        const int v = e.n ? std::clamp(static_cast<int>(sum + 0.5), 0, p.out_max) : 0;
        store_value(out, ss->sizeof_pixel_out, i, static_cast<std::uint32_t>(v));
    }
}

int iscale_process(stream_state* st, stream_cursor_read* pr, stream_cursor_write* pw, bool) {
    auto* ss = static_cast<stream_IScale_state*>(st);
    const kx_image_scale_params& p = ss->params;
    for (;;) {
        if (ss->dst_y >= p.window_y1) return -1;   // the last row wanted is out
        if (ss->started && ss->dst_last_index < ss->src_y) {
            // An output row is due.
            const std::uint32_t room = static_cast<std::uint32_t>(pw->limit - pw->ptr);
            if (room == 0) return 1;
            if (ss->dst_offset == 0 && room >= ss->dst_size) {
                // The whole row fits: straight into the window.
                iscale_vertical(ss, pw->ptr + 1);
                pw->ptr += ss->dst_size;
            } else {
                if (ss->dst_offset == 0) {
                    if (!ss->dst && !(ss->dst = static_cast<std::uint8_t*>(
                                          alloc_or_null(ss->memory, ss->dst_size, "image_scale dst"))))
                        return status_error;
                    iscale_vertical(ss, ss->dst);
                }
                if (!copy_out_row(pw, ss->dst, ss->dst_size, &ss->dst_offset)) return 1;
            }
            ++ss->dst_y;
            if (ss->dst_y < p.window_y1) iscale_vertical_weights(ss, ss->dst_y);
            continue;
        }
        // Input is needed.
        const std::uint32_t avail = static_cast<std::uint32_t>(pr->limit - pr->ptr);
        if (avail == 0) return 0;
        if (ss->src_y == p.in_height) return -2;
        int code = 0;
        if (!ss->started && (code = iscale_start(ss)) < 0) return code;
        if ((code = iscale_ring_room(ss)) < 0) return code;
        const std::uint8_t* row = take_input_row(st, pr, &ss->src, ss->src_size, &ss->src_offset, &code);
        if (!row) return code;
        iscale_horizontal(ss, row);
        ++ss->src_y;
    }
}

// ---- Special down-scale -------------------------------------------------------------

void ids_release(stream_state* st) {
    auto* ss = static_cast<stream_ISpecialDownScale_state*>(st);
    kq_memory_t* mem = st->memory;
    release_buffer(mem, ss->src, "image_scale src");
    release_buffer(mem, ss->dst, "image_scale dst");
    release_buffer(mem, ss->tmp, "image_scale tmp");
}

void ids_set_defaults(stream_state* st) {
    auto* ss = static_cast<stream_ISpecialDownScale_state*>(st);
    ss->src = ss->dst = ss->tmp = nullptr;
}

int ids_init(stream_state* st) {
    auto* ss = static_cast<stream_ISpecialDownScale_state*>(st);
    const kx_image_scale_params& p = ss->params;
    if (!params_usable(p) || !settle_window(&ss->params)) return kq_error_rangecheck;
    ss->sizeof_pixel_in = p.in_bits / 8;
    ss->sizeof_pixel_out = p.out_bits / 8;
    const std::uint64_t values_in = static_cast<std::uint64_t>(p.components) * p.in_width;
    const std::uint64_t values_out = static_cast<std::uint64_t>(p.components) * window_width(p);
    // The input row (src) is taken when a row arrives in pieces, the cells
    // (tmp) with the first row and the output row (dst) when a row does not
    // fit the write window: nothing before a row comes.
    if (!takeable(values_out * ss->sizeof_pixel_out) || !takeable(values_out * ss->sizeof_pixel_in) ||
        !takeable(values_in * ss->sizeof_pixel_in))
        return kq_error_vmerror;
    ss->cells_size = static_cast<std::uint32_t>(values_out * ss->sizeof_pixel_in);
    // The cells start at the window's first column.
    kx_stepper_init(&ss->x_step, 0, p.in_width, static_cast<std::uint32_t>(p.out_width));
    kx_stepper_advance(&ss->x_step, static_cast<std::uint32_t>(p.window_x0));
    ss->x_step_init = ss->x_step;
    kx_stepper_init(&ss->y_step, 0, p.out_height, static_cast<std::uint32_t>(p.in_height));
    ss->src_y = ss->dst_y = 0;
    ss->src_offset = ss->dst_offset = 0;
    ss->src_size = static_cast<std::uint32_t>(values_in * ss->sizeof_pixel_in);
    ss->dst_size = static_cast<std::uint32_t>(values_out * ss->sizeof_pixel_out);
    return 0;
}

void ids_fold_row(stream_ISpecialDownScale_state* ss, const std::uint8_t* row, bool first_of_row) {
    const kx_image_scale_params& p = ss->params;
    const int nc = p.components, bytes = ss->sizeof_pixel_in, width = window_width(p);
    for (int c = 0; c < nc; ++c) {
        kx_fixed_stepper xs = ss->x_step_init;
        for (int k = 0; k < width; ++k) {
            const int x0 = xs.value;
            kx_stepper_step(&xs);
            const int x1 = std::min<int>(xs.value, p.in_width);
            const std::size_t cell = static_cast<std::size_t>(k) * nc + c;
            std::uint32_t v = value_at(ss->tmp, bytes, cell);
            for (int j = x0; j < x1; ++j) {
                const std::uint32_t in = value_at(row, bytes, static_cast<std::size_t>(j) * nc + c);
                if (j == x0 && first_of_row)
                    v = in;
                else
                    v = p.additive ? std::min(v, in) : std::max(v, in);
            }
            store_value(ss->tmp, bytes, cell, v);
        }
    }
}

void ids_deliver(stream_ISpecialDownScale_state* ss, std::uint8_t* out) {
    const kx_image_scale_params& p = ss->params;
    const std::size_t values = static_cast<std::size_t>(p.components) * window_width(p);
    for (std::size_t i = 0; i < values; ++i) {
        const std::uint32_t v = value_at(ss->tmp, ss->sizeof_pixel_in, i);
        std::uint32_t o = v;
        if (ss->sizeof_pixel_out == 2 && ss->sizeof_pixel_in == 1)
            o = static_cast<std::uint32_t>(static_cast<int>((static_cast<float>(p.out_max) / 255.0f) * v));
        else if (ss->sizeof_pixel_out == 1 && ss->sizeof_pixel_in == 2)
            o = (v + v / 4096) >> 7;
        store_value(out, ss->sizeof_pixel_out, i, o);
    }
}

int ids_process(stream_state* st, stream_cursor_read* pr, stream_cursor_write* pw, bool) {
    auto* ss = static_cast<stream_ISpecialDownScale_state*>(st);
    const kx_image_scale_params& p = ss->params;
    for (;;) {
        if (ss->dst_y >= p.window_y1) return -1;   // the last row wanted is out
        if (ss->y_step.value > ss->dst_y || ss->dst_offset != 0) {
            if (ss->dst_y < p.window_y0) {
                // A row above the window: its cells are dropped, not delivered.
                ++ss->dst_y;
                continue;
            }
            const std::uint32_t room = static_cast<std::uint32_t>(pw->limit - pw->ptr);
            if (room == 0) return 1;
            if (ss->dst_offset == 0) {
                if (room >= ss->dst_size) {
                    ids_deliver(ss, pw->ptr + 1);
                    pw->ptr += ss->dst_size;
                    ++ss->dst_y;
                    continue;
                }
                if (!ss->dst &&
                    !(ss->dst = static_cast<std::uint8_t*>(alloc_or_null(ss->memory, ss->dst_size, "image_scale dst"))))
                    return status_error;
                ids_deliver(ss, ss->dst);
            }
            if (!copy_out_row(pw, ss->dst, ss->dst_size, &ss->dst_offset)) return 1;
            ++ss->dst_y;
            continue;
        }
        const std::uint32_t avail = static_cast<std::uint32_t>(pr->limit - pr->ptr);
        if (avail == 0) return 0;
        if (ss->src_y == p.in_height) return -2;
        int code = 0;
        if (!ss->tmp &&
            !(ss->tmp = static_cast<std::uint8_t*>(alloc_or_null(ss->memory, ss->cells_size, "image_scale tmp"))))
            return status_error;
        const std::uint8_t* row = take_input_row(st, pr, &ss->src, ss->src_size, &ss->src_offset, &code);
        if (!row) return code;
        // Input row s starts its output row when y(s - 1) differs from y(s).
        const int y_before = ss->y_step.value;
        bool first_of_row = ss->src_y == 0;
        if (!first_of_row) {
            kx_fixed_stepper back = ss->y_step;
            kx_stepper_step_back(&back);
            first_of_row = back.value != y_before;
        }
        ids_fold_row(ss, row, first_of_row);
        kx_stepper_step(&ss->y_step);
        ++ss->src_y;
    }
}

// ---- Pixel replication ---------------------------------------------------------------

void iie_release(stream_state* st) {
    auto* ss = static_cast<stream_IIEncode_state*>(st);
    release_buffer(st->memory, ss->prev, "IIEncode prev");
    release_buffer(st->memory, ss->cur, "IIEncode cur");
}

std::uint32_t iie_convert(const kx_image_scale_params& p, std::uint32_t v) {
    if (p.in_bits == p.out_bits && p.in_max == p.out_max) return v;
    if (p.in_bits == 8 && p.in_max == 255 && p.out_bits == 16 && p.out_max == 32760)
        return 128 * v + v / 2 - v / 32;
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(v) * p.out_max / p.in_max);
}

int iie_init(stream_state* st) {
    auto* ss = static_cast<stream_IIEncode_state*>(st);
    const kx_image_scale_params& p = ss->params;
    if (!params_usable(p)) return kq_error_rangecheck;
    ss->sizeof_pixel_in = p.in_bits / 8;
    ss->sizeof_pixel_out = p.out_bits / 8;
    ss->src_size = static_cast<std::uint32_t>(static_cast<std::uint64_t>(p.components) * p.in_width * ss->sizeof_pixel_in);
    ss->dst_size = static_cast<std::uint32_t>(static_cast<std::uint64_t>(p.components) * p.out_width * ss->sizeof_pixel_out);
    ss->prev = static_cast<std::uint8_t*>(alloc_or_null(st->memory, ss->src_size, "IIEncode prev"));
    ss->cur = static_cast<std::uint8_t*>(alloc_or_null(st->memory, ss->dst_size, "IIEncode cur"));
    if (!ss->prev || !ss->cur) {
        iie_release(st);
        return kq_error_vmerror;
    }
    kx_stepper_init(&ss->y_step, 0, p.out_height, static_cast<std::uint32_t>(p.in_height));
    ss->src_offset = ss->dst_offset = 0;
    ss->src_y = ss->dst_y = 0;
    ss->have_row = 0;
    return 0;
}

void iie_set_defaults(stream_state* st) {
    auto* ss = static_cast<stream_IIEncode_state*>(st);
    ss->prev = ss->cur = nullptr;
}

int iie_process(stream_state* st, stream_cursor_read* pr, stream_cursor_write* pw, bool) {
    auto* ss = static_cast<stream_IIEncode_state*>(st);
    const kx_image_scale_params& p = ss->params;
    for (;;) {
        // Output rows up to the current input row's end are copies of it.
        if (ss->have_row && ss->dst_y < ss->y_step.value) {
            if (ss->dst_y == p.out_height) return -1;
            const std::uint32_t room = static_cast<std::uint32_t>(pw->limit - pw->ptr);
            if (room == 0) return 1;
            if (ss->dst_offset == 0) {
                const int nc = p.components;
                for (int x = 0; x < p.out_width; ++x) {
                    const int sx = static_cast<int>(((2ll * x + 1) * p.in_width) / (2ll * p.out_width));
                    for (int c = 0; c < nc; ++c)
                        store_value(ss->cur, ss->sizeof_pixel_out, static_cast<std::size_t>(x) * nc + c,
                                    iie_convert(p, value_at(ss->prev, ss->sizeof_pixel_in,
                                                            static_cast<std::size_t>(sx) * nc + c)));
                }
            }
            if (!copy_out_row(pw, ss->cur, ss->dst_size, &ss->dst_offset)) return 1;
            ++ss->dst_y;
            continue;
        }
        if (ss->dst_y == p.out_height) return -1;
        const std::uint32_t avail = static_cast<std::uint32_t>(pr->limit - pr->ptr);
        if (avail == 0) return 0;
        if (ss->src_y == p.in_height) return -2;
        int code = 0;
        const std::uint8_t* row = take_input_row(st, pr, &ss->prev, ss->src_size, &ss->src_offset, &code);
        if (!row) return code;
        if (row != ss->prev) std::memcpy(ss->prev, row, ss->src_size);   // kept for its copies
        ss->have_row = 1;
        kx_stepper_step(&ss->y_step);
        ++ss->src_y;
    }
}

}  // namespace

const kq_struct_type_t st_IScale_state = kq_make_struct_type<stream_IScale_state>("ImageScaleEncode/Decode state");
const kq_struct_type_t st_ISpecialDownScale_state =
    kq_make_struct_type<stream_ISpecialDownScale_state>("ImageSpecialDownScaleEncode/Decode state");
const kq_struct_type_t st_IIEncode_state = kq_make_struct_type<stream_IIEncode_state>("ImageInterpolateEncode state");

const stream_template s_IScale_template = {
    &st_IScale_state, iscale_init, iscale_process, 1, 1, iscale_release, iscale_set_defaults, nullptr,
};
const stream_template s_ISpecialDownScale_template = {
    &st_ISpecialDownScale_state, ids_init, ids_process, 1, 1, ids_release, ids_set_defaults, nullptr,
};
const stream_template s_IIEncode_template = {
    &st_IIEncode_state, iie_init, iie_process, 1, 1, iie_release, iie_set_defaults, nullptr,
};

kx_image_scale_params* kx_scale_params_of(stream_state* st) {
    if (st->filter_class == &s_IScale_template) return &static_cast<stream_IScale_state*>(st)->params;
    if (st->filter_class == &s_ISpecialDownScale_template)
        return &static_cast<stream_ISpecialDownScale_state*>(st)->params;
    if (st->filter_class == &s_IIEncode_template) return &static_cast<stream_IIEncode_state*>(st)->params;
    return nullptr;
}

}  // namespace corvane
