// Halftone dictionaries (HalftoneType 1, 5, 6 and 16) and sampled functions
// made from transfer maps, referenced from the ExtGState's /HT, /TR, /BG
// and /UCR.  A spot screen is written under the name of a predefined spot
// function when the device's order can be rebuilt exactly from it; else
// the order's cell is written as a sampled spot function.
#include "base/devices/pdf/pdf_halftone.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "base/color/ht_screen.h"
#include "base/color/transfer_map.h"
#include "base/core/errors.h"
#include "base/core/util_math.h"
#include "base/devices/pdf/cos.h"
#include "base/devices/pdf/pdf_gstate.h"
#include "base/param/param_print.h"
#include "base/shading/function.h"
#include "base/state/imager_state.h"
#include "base/stream/stream_print.h"

namespace corvane {

// ---- The predefined spot functions, in single precision ---------------------------------

namespace {

// Narrowing after every operation keeps each intermediate at float precision. pdfht_match_spot
// accepts a predefined function only if it rebuilds the device's order byte for byte, so a
// last-bit change that creates or breaks a tie between two pixels can lose the match. Merging
// steps into one double expression would change those bits.
inline float d2f(double v) { return static_cast<float>(v); }
inline float d2fsin_d(double deg) { return d2f(kq_sin_degrees(d2f(deg))); }
inline float d2fcos_d(double deg) { return d2f(kq_cos_degrees(d2f(deg))); }
inline float fabsf1(float v) { return v < 0 ? -v : v; }

// Inside the diamond |x| + |y| <= 1 the value falls from 1 at the centre; outside it rises from -1
// at the cell corners, measured from the nearest corner. (0.5, 0.25) gives 1 - 0.3125 = 0.6875,
// and (0.75, 0.5) gives 0.0625 + 0.25 - 1 = -0.6875. The boundary itself belongs to the inner
// branch, so (0.5, 0.5) gives 0.5, not -0.5.
float ht_Round(double xd, double yd) {
    const float x = d2f(xd), y = d2f(yd);
    const float xa = fabsf1(x), ya = fabsf1(y);
    if (d2f(xa + ya) <= 1) return d2f(1 - d2f(d2f(x * x) + d2f(y * y)));
    const float xm = d2f(xa - 1), ym = d2f(ya - 1);
    return d2f(d2f(d2f(xm * xm) + d2f(ym * ym)) - 1);
}
// Three zones by |x| + |y|: a round dot up to 0.75, a flat slope up to 1.23, and a round hole
// about the corner beyond. (0.5, 0.5) has s = 1 and gives 1 - (0.425 + 0.5) = 0.075. 0.75 is exact
// in binary and needs no narrowing; 1.23 and 0.85 are not, so they are rounded to float before
// use.
float ht_Diamond(double xd, double yd) {
    const float x = d2f(xd), y = d2f(yd);
    const float xa = fabsf1(x), ya = fabsf1(y);
    const float s = d2f(xa + ya);
    if (s <= 0.75f) return d2f(1 - d2f(d2f(x * x) + d2f(y * y)));
    if (s <= d2f(1.23)) return d2f(1 - d2f(d2f(d2f(0.85) * xa) + ya));
    const float xm = d2f(xa - 1), ym = d2f(ya - 1);
    return d2f(d2f(d2f(xm * xm) + d2f(ym * ym)) - 1);
}
// The sign and size of w = 3|x| + 4|y| - 3 choose the zone: below 0 an ellipse about the centre,
// above 1 an ellipse about the corner, between them a linear ramp. Both ends belong to the ramp,
// giving 0.5 at w = 0 and -0.5 at w = 1. (0.5, 0.5) has w = 1.5 + 2 - 3 = 0.5 and gives 0; the
// centre gives 1 and the corner (1, 1) gives -1.
float ht_Ellipse(double xd, double yd) {
    const float xa = fabsf1(d2f(xd)), ya = fabsf1(d2f(yd));
    const float w = d2f(d2f(d2f(3 * xa) + d2f(4 * ya)) - 3);
    if (w < 0) {
        const float yq = d2f(ya / 0.75f);
        return d2f(1 - d2f(d2f(d2f(xa * xa) + d2f(yq * yq)) / 4));
    }
    if (w > 1) {
        const float xm = d2f(1 - xa), yq = d2f(d2f(1 - ya) / 0.75f);
        return d2f(d2f(d2f(d2f(xm * xm) + d2f(yq * yq)) / 4) - 1);
    }
    return d2f(0.5f - w);
}
float ht_EllipseA(double xd, double yd) {
    const float x = d2f(xd), y = d2f(yd);
    return d2f(1 - d2f(d2f(x * x) + d2f(d2f(0.9) * d2f(y * y))));
}
float ht_InvertedEllipseA(double xd, double yd) {
    const float x = d2f(xd), y = d2f(yd);
    return d2f(d2f(d2f(x * x) + d2f(d2f(0.9) * d2f(y * y))) - 1);
}
// The square root makes the value fall linearly with distance, unlike the squared falloff of the
// other ellipses. At (1, 1) it is 1 - sqrt(1.625), about -0.275.
float ht_EllipseB(double xd, double yd) {
    const float x = d2f(xd), y = d2f(yd);
    return d2f(1 - d2f(std::sqrt(d2f(d2f(x * x) + d2f(0.625f * d2f(y * y))))));
}
float ht_EllipseC(double xd, double yd) {
    const float x = d2f(xd), y = d2f(yd);
    return d2f(1 - d2f(d2f(d2f(0.9) * d2f(x * x)) + d2f(y * y)));
}
float ht_InvertedEllipseC(double xd, double yd) {
    const float x = d2f(xd), y = d2f(yd);
    return d2f(d2f(d2f(d2f(0.9) * d2f(x * x)) + d2f(y * y)) - 1);
}
float ht_Line(double, double yd) { return -fabsf1(d2f(yd)); }
float ht_LineX(double xd, double) { return d2f(xd); }
float ht_LineY(double, double yd) { return d2f(yd); }
float ht_Square(double xd, double yd) {
    const float xa = fabsf1(d2f(xd)), ya = fabsf1(d2f(yd));
    return -(xa > ya ? xa : ya);
}
float ht_Cross(double xd, double yd) {
    const float xa = fabsf1(d2f(xd)), ya = fabsf1(d2f(yd));
    return -(xa < ya ? xa : ya);
}
// Without a sign change the value runs from 0 at the centre to (0.9 + 1) / 2 = 0.95 at the corner,
// so the centre ranks lowest here.
float ht_Rhomboid(double xd, double yd) {
    const float xa = fabsf1(d2f(xd)), ya = fabsf1(d2f(yd));
    return d2f(d2f(d2f(d2f(0.9) * xa) + ya) / 2);
}
// One full sine period spans each unit of x and y, so the peak 1 lies at (0.25, 0.25), where both
// angles are 90 degrees, and the trough -1 at (-0.25, -0.25).
float ht_DoubleDot(double xd, double yd) {
    const float x = d2f(xd), y = d2f(yd);
    return d2f(d2f(d2fsin_d(d2f(x * 360)) + d2fsin_d(d2f(y * 360))) / 2);
}
float ht_InvertedDoubleDot(double xd, double yd) {
    const float x = d2f(xd), y = d2f(yd);
    return -d2f(d2f(d2fsin_d(d2f(x * 360)) + d2fsin_d(d2f(y * 360))) / 2);
}
float ht_SimpleDot(double xd, double yd) {
    const float x = d2f(xd), y = d2f(yd);
    return d2f(1 - d2f(d2f(x * x) + d2f(y * y)));
}
float ht_InvertedSimpleDot(double xd, double yd) {
    const float x = d2f(xd), y = d2f(yd);
    return d2f(d2f(d2f(x * x) + d2f(y * y)) - 1);
}
float ht_CosineDot(double xd, double yd) {
    const float x = d2f(xd), y = d2f(yd);
    return d2f(d2f(d2fcos_d(d2f(x * 180)) + d2fcos_d(d2f(y * 180))) / 2);
}
// Halving x first stretches its sine to twice the period of y: the peak moves to x = 0.5, where
// 0.25 * 360 is 90 degrees, while y still peaks at 0.25.
float ht_Double(double xd, double yd) {
    const float x = d2f(xd), y = d2f(yd);
    return d2f(d2f(d2fsin_d(d2f(d2f(x / 2) * 360)) + d2fsin_d(d2f(y * 360))) / 2);
}
float ht_InvertedDouble(double xd, double yd) {
    const float x = d2f(xd), y = d2f(yd);
    return -d2f(d2f(d2fsin_d(d2f(d2f(x / 2) * 360)) + d2fsin_d(d2f(y * 360))) / 2);
}

}  // namespace

// pdfht_match_spot stops at the first entry that reproduces the order, so when two functions give
// the same order the earlier name is written. The names go into the PDF verbatim and must stay
// valid spot function names. The initialiser has to fill all pdf_spot_function_count places: a
// missing one would leave a null proc for the search to call.
const pdf_spot_function_entry ht_functions[pdf_spot_function_count] = {
    {"Round", ht_Round},
    {"Diamond", ht_Diamond},
    {"Ellipse", ht_Ellipse},
    {"EllipseA", ht_EllipseA},
    {"InvertedEllipseA", ht_InvertedEllipseA},
    {"EllipseB", ht_EllipseB},
    {"EllipseC", ht_EllipseC},
    {"InvertedEllipseC", ht_InvertedEllipseC},
    {"Line", ht_Line},
    {"LineX", ht_LineX},
    {"LineY", ht_LineY},
    {"Square", ht_Square},
    {"Cross", ht_Cross},
    {"Rhomboid", ht_Rhomboid},
    {"DoubleDot", ht_DoubleDot},
    {"InvertedDoubleDot", ht_InvertedDoubleDot},
    {"SimpleDot", ht_SimpleDot},
    {"InvertedSimpleDot", ht_InvertedSimpleDot},
    {"CosineDot", ht_CosineDot},
    {"Double", ht_Double},
    {"InvertedDouble", ht_InvertedDouble},
};

// ---- Transfer maps as sampled functions ----------------------------------------------------

namespace {

// Undoes the cast made in pdf_write_transfer_map. The string pointer addresses a whole
// kx_transfer_map, not sample bytes, so this holds only for sources built there.
const kx_transfer_map* pdfht_map_of(const kq_data_source_t* psrc) {
    return reinterpret_cast<const kx_transfer_map*>(psrc->data.str.data);
}

// Converts the requested samples one by one into the caller's buffer, which must hold `length`
// bytes; `sample` is the one difference between the two public readers.
template <typename Sample>
int pdfht_map_read(const kq_data_source_t* psrc, std::uint64_t start, std::uint32_t length,
                   std::uint8_t* buffer, const std::uint8_t** ptr, Sample sample) {
    // Testing start first keeps the subtraction from wrapping, and subtracting instead of adding
    // keeps a huge start + length from overflowing. start = 256 with length 0 passes and copies
    // nothing.
    if (start > transfer_map_size || length > transfer_map_size - start)
        return_error(kq_error_rangecheck);
    const kx_transfer_map* map = pdfht_map_of(psrc);
    for (std::uint32_t i = 0; i < length; ++i) buffer[i] = sample(map->values[start + i]);
    if (ptr) *ptr = buffer;
    return 0;
}

}  // namespace

// Exact inverse of the byte-to-frac formula in pdfht_is_identity. Byte 255 is stored there as
// 32640 + 127 - 7 = 32760; here 32760 + 7 = 32767, and the shift by 7 gives 255 back. Byte 128 is
// stored as 16444, and (16444 + 4) >> 7 gives 128.
int transfer_map_access(const kq_data_source_t* psrc, std::uint64_t start, std::uint32_t length,
                        std::uint8_t* buffer, const std::uint8_t** ptr) {
    return pdfht_map_read(psrc, start, length, buffer, ptr, [](frac v) {
        const int iv = v;
        return static_cast<std::uint8_t>((iv + (iv >> 12)) >> 7);
    });
}

// Maps -frac_1 to 0, 0 to 127 and frac_1 to 254, truncating in between. Byte 255 goes unused so
// that zero falls on a whole sample; the Decode array computed in pdf_write_transfer_map for a
// range start of -1 relies on this scale, and the two must change together.
int transfer_map_access_signed(const kq_data_source_t* psrc, std::uint64_t start,
                               std::uint32_t length, std::uint8_t* buffer,
                               const std::uint8_t** ptr) {
    return pdfht_map_read(psrc, start, length, buffer, ptr, [](frac v) {
        const float s = (static_cast<float>(v) / static_cast<float>(frac_1) + 1.0f) * 127.0f;
        return static_cast<std::uint8_t>(static_cast<int>(s));
    });
}

namespace {

// Frees a sampled function whose parameter arrays belong to the caller:
// only the arrays the function made for itself go with it.
void pdfht_free_sampled(kq_function_t* pfn, kq_memory_t* mem) {
    if (!pfn) return;
    auto* sd = reinterpret_cast<kq_function_Sd_t*>(pfn);
    // The three pointers are copied out before kq_function_free, since the structure holding them
    // cannot be read afterwards. Domain, Range, Size and Decode are static or stack arrays of the
    // callers and must not be freed here.
    double* pole = sd->params.pole;
    int* array_step = sd->params.array_step;
    int* stream_step = sd->params.stream_step;
    kq_function_free(pfn, false, mem);
    if (pole) kq_free_object(mem, pole, "pdfht_free_sampled");
    if (array_step) kq_free_object(mem, array_step, "pdfht_free_sampled");
    if (stream_step) kq_free_object(mem, stream_step, "pdfht_free_sampled");
}

// A map with the identity procedure passes without a look at its table. Otherwise each entry may
// differ by one unit from the frac form of its index: entry 100 should be 12800 + 50 - 3 = 12847,
// so 12846 to 12848 are accepted.
bool pdfht_is_identity(const kx_transfer_map* map) {
    if (map->proc == kq_identity_transfer) return true;
    for (int i = 0; i < transfer_map_size; ++i) {
        const int want = (i << 7) + (i >> 1) - (i >> 5);
        const int d = map->values[i] - want;
        if (d < -1 || d > 1) return false;
    }
    return true;
}

// Adds to what `out` already holds, so the caller must pass a terminated string, empty at first.
// Text that does not fit is cut but stays terminated, with no error reported. `n` is used only
// when `ref` is set.
void pdfht_append(char* out, std::size_t size, const char* a, const char* b, long n, bool ref) {
    const std::size_t len = std::strlen(out);
    if (len >= size) return;
    if (ref)
        std::snprintf(out + len, size - len, "%s%s%ld 0 R", a, b, n);
    else
        std::snprintf(out + len, size - len, "%s%s", a, b);
}

}  // namespace

int pdf_write_transfer_map(kx_device_pdf* pdev, const kx_transfer_map* map, int range0,
                           bool check_identity, const char* key, char* ids, std::size_t ids_size) {
    // Result 1 means that no function object was written, 0 that one was, and a negative value is
    // an error; callers therefore test for < 0. A null map leaves `ids` untouched, while an
    // identity map adds the name /Identity after the key.
    if (!map) return 1;
    if (check_identity && pdfht_is_identity(map)) {
        pdfht_append(ids, ids_size, key, "/Identity", 0, false);
        return 1;
    }
    static const float domain01[2] = {0, 1};
    static const int size256[1] = {transfer_map_size};
    float range[2] = {static_cast<float>(range0), 1};
    float decode[2] = {0, 0};
    kq_function_Sd_params_t params{};
    params.m = 1;
    params.Domain = domain01;
    params.n = 1;
    params.Range = range;
    params.Order = 1;
    params.BitsPerSample = 8;
    params.Encode = nullptr;
    params.Size = size256;
    params.DataSource.type = data_source_type_string;
    // The source carries the map object itself, and the size counts its samples rather than its
    // bytes. Only the two transfer_map_access readers interpret this pointer correctly, so one of
    // them must be installed below.
    params.DataSource.data.str.data = reinterpret_cast<const std::uint8_t*>(map);
    params.DataSource.data.str.size = transfer_map_size;
    if (range0 >= 0) {
        params.DataSource.access = transfer_map_access;
        params.Decode = nullptr;
    } else {
        params.DataSource.access = transfer_map_access_signed;
        const float r = static_cast<float>(range0);
        // Picks a Decode that lands exactly on 0 and 1 with the signed reader's scale. For range0
        // = -1, z is 127 and decode[1] is 510 / 254 - 1, about 1.0079. Sample 127 then decodes to
        // -1 + 1 = 0 and sample 254 to -1 + 2 = 1. Without the stretched upper end, full transfer
        // would come out slightly below 1.
        const int z = static_cast<int>(-r * 255.0f / (1.0f - r));
        const float zf = static_cast<float>(z);
        decode[0] = r;
        decode[1] = (1.0f - r) * 255.0f / (zf + zf / -r) + r;
        params.Decode = decode;
    }
    kq_function_t* pfn = nullptr;
    int code = kq_function_Sd_init(&pfn, &params, pdev->memory);
    if (code < 0) return code;
    std::int64_t id = 0;
    code = pdf_write_function(pdev, pfn, &id);
    // The function is needed only until it has been written, and it is freed before the result is
    // tested so that a failed write does not leak it.
    pdfht_free_sampled(pfn, pdev->memory);
    if (code < 0) return code;
    // A key needs a space before the number, or "/TransferFunction" and 12 would fuse into one
    // name. An empty key gives the bare "12 0 R" used as a dictionary value, and a key that starts
    // with a space gets no separator. /Identity above needs none, because its slash already ends
    // the key.
    pdfht_append(ids, ids_size, key, key[0] && key[0] != ' ' ? " " : "", static_cast<long>(id),
                 true);
    return 0;
}

int pdf_write_transfer(kx_device_pdf* pdev, const kx_transfer_map* map, const char* key,
                       char* ids, std::size_t ids_size) {
    return pdf_write_transfer_map(pdev, map, 0, true, key, ids, ids_size);
}

// ---- Spot and screen halftones ---------------------------------------------------------

namespace {

// The entry of ht_functions whose order equals `porder`, or -1.
int pdfht_match_spot(kx_device_pdf* pdev, const kq_spot_params* psht, const kx_ht_order* porder) {
    // The comparison needs plain levels and bit data; an order without them is reported as
    // unmatched. -1 is not an error for the caller, which then falls back to the sampled cell, and
    // failures further down are treated the same way.
    if (porder->wts_enum || !porder->levels || !porder->bit_data || !porder->procs) return -1;
    kq_memory_t* mem = pdev->memory;
    kx_ht_order copy = *porder;
    // The copy owns nothing of the original.
    copy.cache = nullptr;
    copy.transfer = nullptr;
    copy.levels = nullptr;
    copy.bit_data = nullptr;
    copy.data_memory = nullptr;
    // Installation keeps the tile but not the size limit it was laid out
    // under; lay the copy out under the screen code's own limit.
    copy.max_bits_size = kx_ht_screen_max_bits_size;
    if (kq_screen_order_alloc(&copy, mem) < 0) {
        kx_ht_order_release(&copy, mem, false);
        return -1;
    }
    int found = -1;
    // The byte comparisons below use lengths from both orders, so they are valid only when the
    // counts and the element size agree. If they differ, no predefined function is tried.
    if (copy.num_levels == porder->num_levels && copy.num_bits == porder->num_bits &&
        copy.procs->element_size == porder->procs->element_size) {
        kq_screen_enum senum;
        for (int j = 0; j < pdf_spot_function_count && found < 0; ++j) {
            // Each candidate starts from a cleared enumerator and refills the same copy, so no
            // state of the previous function carries over.
            std::memset(static_cast<void*>(&senum), 0, sizeof senum);
            if (kq_screen_enum_init_memory(&senum, &copy, nullptr, &psht->screen, mem) < 0) continue;
            kq_point pt;
            int code;
            // Feeds the candidate's value for every pixel the enumerator asks for. 0 means another
            // point is waiting, a positive code ends the cell normally, and a negative one, also
            // from kq_screen_next, drops this candidate and moves on to the next.
            while ((code = kq_screen_currentpoint(&senum, &pt)) == 0) {
                code = kq_screen_next(&senum, ht_functions[j].proc(pt.x, pt.y));
                if (code < 0) break;
            }
            if (code < 0) continue;
            // Both arrays must be identical: levels says how many pixels each grey level turns on,
            // bit_data which ones and in what sequence. A near match would change the printed
            // dots, so it does not count.
            if (std::memcmp(copy.levels, porder->levels,
                            static_cast<std::size_t>(copy.num_levels) * sizeof(std::uint32_t)) == 0 &&
                std::memcmp(copy.bit_data, porder->bit_data,
                            static_cast<std::size_t>(copy.num_bits) * porder->procs->element_size) == 0)
                found = j;
        }
    }
    kx_ht_order_release(&copy, mem, false);
    return found;
}

// The order's cell as a sampled 2-input function: bit i holds the cell
// position of the i-th pixel to turn on.
int pdfht_write_spot_function(kx_device_pdf* pdev, const kx_ht_order* porder, std::int64_t* pid) {
    const std::uint32_t num_bits = porder->num_bits;
    // Positions are stored in 16 bits. A cell of 65536 pixels still fits, since its positions run
    // from 0 to 65535.
    if (num_bits > 0x10000) return_error(kq_error_limitcheck);
    if (!porder->procs || !porder->procs->bit_index || num_bits == 0)
        return_error(kq_error_rangecheck);
    kq_memory_t* mem = pdev->memory;
    auto* samples = static_cast<std::uint8_t*>(
        kq_alloc_bytes(mem, num_bits * 2, "pdf_write_spot_function"));
    if (!samples) return_error(kq_error_vmerror);
    int code = 0;
    for (std::uint32_t i = 0; i < num_bits; ++i) {
        kq_int_point pt;
        code = porder->procs->bit_index(porder, i, &pt);
        if (code < 0) break;
        // Row by row position, stored high byte first as PDF sampled data requires. In a cell 300
        // wide, the pixel x = 20, y = 1 gives 320 = 0x0140, written as 01 40.
        const std::uint32_t v = static_cast<std::uint32_t>(pt.y) * porder->width +
                                static_cast<std::uint32_t>(pt.x);
        samples[2 * i] = static_cast<std::uint8_t>(v >> 8);
        samples[2 * i + 1] = static_cast<std::uint8_t>(v);
    }
    if (code >= 0) {
        static const float domain[4] = {-1, 1, -1, 1};
        static const float range[2] = {-1, 1};
        const int size[2] = {porder->width, porder->height};
        kq_function_Sd_params_t params{};
        params.m = 2;
        params.Domain = domain;
        params.n = 1;
        params.Range = range;
        params.Order = 0;
        params.BitsPerSample = 16;
        params.Size = size;
        // The source refers to `samples`, so the buffer must stay alive until pdf_write_function
        // has returned. Once it is allocated, success and failure alike run through the single
        // free at the end.
        data_source_init_bytes(&params.DataSource, samples, num_bits * 2);
        kq_function_t* pfn = nullptr;
        code = kq_function_Sd_init(&pfn, &params, mem);
        if (code >= 0) {
            code = pdf_write_function(pdev, pfn, pid);
            pdfht_free_sampled(pfn, mem);
        }
    }
    kq_free_object(mem, samples, "pdf_write_spot_function");
    return code;
}

}  // namespace

int pdf_write_spot_halftone(kx_device_pdf* pdev, const kq_spot_params* psht,
                            const kx_ht_order* porder, std::int64_t* pid) {
    char trs[64] = "";
    // The transfer function and, without a match, the sampled spot function are objects of their
    // own. They are written before pdf_begin_separate opens the halftone, so that they do not land
    // inside it and their numbers are known. `trs` stays empty for an order without a transfer
    // map, which leaves the key out.
    int code = pdf_write_transfer(pdev, porder->transfer, "/TransferFunction", trs, sizeof trs);
    if (code < 0) return code;
    const int match = pdfht_match_spot(pdev, psht, porder);
    std::int64_t spot_id = 0;
    if (match < 0) {
        code = pdfht_write_spot_function(pdev, porder, &spot_id);
        if (code < 0) return code;
    }
    *pid = pdf_begin_separate(pdev, rt_halftone);
    stream* s = pdev->output_stream;
    pprintg2(s, "<</Type/Halftone/HalftoneType 1/Frequency %g/Angle %g",
             psht->screen.frequency, psht->screen.angle);
    if (match >= 0)
        pprints1(s, "/SpotFunction/%s", ht_functions[match].fname);
    else
        pprintld1(s, "/SpotFunction %ld 0 R", static_cast<long>(spot_id));
    stream_puts(s, trs);
    if (psht->accurate_screens) stream_puts(s, "/AccurateScreens true");
    stream_puts(s, ">>\n");
    return pdf_end_separate(pdev, rt_halftone);
}

int pdf_write_screen_halftone(kx_device_pdf* pdev, const kq_screen_params* phsp,
                              const kx_ht_order* porder, std::int64_t* pid) {
    // Wraps the plain screen as a spot halftone so that it shares the matching and writing code.
    // The transfer written comes from the order, not from spot.transfer, so the null here does not
    // suppress it.
    kq_spot_params spot{};
    spot.screen = *phsp;
    spot.accurate_screens = 0;
    spot.transfer = nullptr;
    return pdf_write_spot_halftone(pdev, &spot, porder, pid);
}

int pdf_write_colorscreen_halftone(kx_device_pdf* pdev, const kq_colorscreen_params* pcsp,
                                   const kx_device_halftone* pdht, std::int64_t* pid) {
    // Position i pairs screen i with device component i, so the sequence red, green, blue, gray
    // has to agree with the names written below.
    const kq_screen_params* screens[4] = {&pcsp->red, &pcsp->green, &pcsp->blue, &pcsp->gray};
    std::int64_t ids[4] = {0, 0, 0, 0};
    // Without component orders the default order serves one component.
    const int n = pdht->components ? static_cast<int>(pdht->num_comp < 4 ? pdht->num_comp : 4) : 1;
    // Component orders may be present with a count of 0. Going on would write a /Default reference
    // to object 0.
    if (n == 0) return_error(kq_error_rangecheck);
    for (int i = 0; i < n; ++i) {
        const kx_ht_order* order = pdht->components ? &pdht->components[i].corder : &pdht->order;
        const int code = pdf_write_screen_halftone(pdev, screens[i], order, &ids[i]);
        if (code < 0) return code;
    }
    // Fewer than 3 components: the first one is the default.
    const std::int64_t def = n > 3 ? ids[3] : n == 3 ? ids[1] : ids[0];
    *pid = pdf_begin_separate(pdev, rt_halftone);
    stream* s = pdev->output_stream;
    pprintld1(s, "<</Type/Halftone/HalftoneType 5/Default %ld 0 R\n", static_cast<long>(def));
    // Each screen is entered under its additive and its subtractive name, so the one dictionary
    // serves both kinds of process colour. With n = 2 it holds Red/Cyan and Green/Magenta, and
    // Default refers to the red screen.
    pprintld2(s, "/Red %ld 0 R/Cyan %ld 0 R", static_cast<long>(ids[0]), static_cast<long>(ids[0]));
    if (n > 1)
        pprintld2(s, "/Green %ld 0 R/Magenta %ld 0 R", static_cast<long>(ids[1]),
                  static_cast<long>(ids[1]));
    if (n > 2)
        pprintld2(s, "/Blue %ld 0 R/Yellow %ld 0 R", static_cast<long>(ids[2]),
                  static_cast<long>(ids[2]));
    if (n > 3)
        pprintld2(s, "/Gray %ld 0 R/Black %ld 0 R", static_cast<long>(ids[3]),
                  static_cast<long>(ids[3]));
    stream_puts(s, ">>\n");
    return pdf_end_separate(pdev, rt_halftone);
}

// ---- Threshold halftones -----------------------------------------------------------------

namespace {

int pdfht_begin_threshold(kx_device_pdf* pdev, pdf_data_writer_t* pdw, const char* type,
                          std::uint32_t width, std::uint32_t height, const char* trs,
                          std::int64_t* pid, cos_dict_t** ppcd) {
    // Opens the stream and fills its dictionary but writes no threshold data. An error after this
    // point leaves the stream open; the callers close it by testing writer.pres, which is why they
    // zero the writer first. *pid and *ppcd are set before the entries are added.
    int code = pdf_begin_data(pdev, pdw);
    if (code < 0) return code;
    *pid = pdw->pres->object->object_number;
    cos_dict_t* pcd = cos_stream_dict(pdw->pres->object);
    *ppcd = pcd;
    if ((code = cos_dict_put_c_strings(pcd, "/Type", "/Halftone")) < 0 ||
        (code = cos_dict_put_c_strings(pcd, "/HalftoneType", type)) < 0 ||
        (code = cos_dict_put_c_key_int(pcd, "/Width", static_cast<int>(width))) < 0 ||
        (code = cos_dict_put_c_key_int(pcd, "/Height", static_cast<int>(height))) < 0)
        return code;
    if (trs[0] && (code = cos_dict_put_c_strings(pcd, "/TransferFunction", trs)) < 0) return code;
    return 0;
}

int pdfht_put_bytes(pdf_data_writer_t* pdw, const std::uint8_t* data, std::uint32_t size) {
    std::uint32_t written = 0;
    if (size == 0) return 0;
    // A short write counts as a failure too, since a threshold array with missing bytes would no
    // longer match the Width and Height already in the dictionary.
    if (sputs(pdw->binary.strm, data, size, &written) < 0 || written != size)
        return_error(kq_error_ioerror);
    return 0;
}

}  // namespace

int pdf_write_threshold_halftone(kx_device_pdf* pdev, const kq_threshold_params* ptht,
                                 const kx_ht_order* porder, std::int64_t* pid) {
    char trs[64] = "";
    // The empty key yields only the value, such as "12 0 R" or "/Identity", because
    // pdfht_begin_threshold supplies the key itself. This must come before the data stream is
    // opened, as the transfer function is a separate object.
    int code = pdf_write_transfer(pdev, porder->transfer, "", trs, sizeof trs);
    if (code < 0) return code;
    pdf_data_writer_t writer{};
    cos_dict_t* pcd = nullptr;
    code = pdfht_begin_threshold(pdev, &writer, "6", ptht->width, ptht->height, trs, pid, &pcd);
    if (code >= 0) code = pdfht_put_bytes(&writer, ptht->thresholds.data, ptht->thresholds.size);
    // The stream is closed even after a failed step, and the earlier error takes precedence over
    // one from closing. If it was never opened, pres is still null from the initialiser.
    const int end = writer.pres ? pdf_end_data(&writer) : 0;
    return code < 0 ? code : end;
}

int pdf_write_threshold2_halftone(kx_device_pdf* pdev, const kq_threshold2_params* ptht,
                                  const kx_ht_order* porder, std::int64_t* pid) {
    char trs[64] = "";
    int code = pdf_write_transfer(pdev, porder->transfer, "", trs, sizeof trs);
    if (code < 0) return code;
    pdf_data_writer_t writer{};
    cos_dict_t* pcd = nullptr;
    code = pdfht_begin_threshold(pdev, &writer, "16", ptht->width, ptht->height, trs, pid, &pcd);
    // The second rectangle is optional and is written only when both of its sides are nonzero.
    if (code >= 0 && ptht->width2 && ptht->height2) {
        if ((code = cos_dict_put_c_key_int(pcd, "/Width2", static_cast<int>(ptht->width2))) >= 0)
            code = cos_dict_put_c_key_int(pcd, "/Height2", static_cast<int>(ptht->height2));
    }
    if (code >= 0) {
        if (ptht->bytes_per_sample == 2) {
            code = pdfht_put_bytes(&writer, ptht->thresholds.data, ptht->thresholds.size);
        } else {
            // An 8-bit threshold v becomes the 16-bit value v * 257.
            for (std::uint32_t i = 0; i < ptht->thresholds.size && code >= 0; ++i) {
                // Byte 0x80 goes out as 80 80, which is 32896 = 128 * 257, and 255 becomes 65535,
                // so full scale stays full scale. A plain shift by 8 would stop at 65280.
                const std::uint8_t two[2] = {ptht->thresholds.data[i], ptht->thresholds.data[i]};
                code = pdfht_put_bytes(&writer, two, 2);
            }
        }
    }
    const int end = writer.pres ? pdf_end_data(&writer) : 0;
    return code < 0 ? code : end;
}

// ---- Multiple halftones ----------------------------------------------------------------

int pdf_get_halftone_component_index(const kq_multiple_params* pmht,
                                     const kx_device_halftone* pdht, int index) {
    if (!pmht->components || pmht->num_comp == 0) return_error(kq_error_undefined);
    // Without component orders, the device index itself serves as the component number.
    const int dev_comp = pdht->components ? pdht->components[index].comp_number : index;
    for (std::uint32_t i = 0; i < pmht->num_comp; ++i) {
        if (pmht->components[i].comp_number == dev_comp) return static_cast<int>(i);
    }
    // Runs only after the whole list has been searched for an exact number, so a default listed
    // first does not hide a later exact entry. With components numbered 64 and 0, device component
    // 0 gets index 1 and device component 1 gets index 0.
    for (std::uint32_t i = 0; i < pmht->num_comp; ++i) {
        if (pmht->components[i].comp_number == 64) return static_cast<int>(i);
    }
    return_error(kq_error_undefined);
}

namespace {

// The colorant name of a client component: the device's process colour of
// its number, "Default" for the default component.
const char* pdfht_colorant_name(const kx_device_pdf* pdev, int comp_number, char* buf,
                                std::size_t size) {
    // The result is either a static string or `buf`, so it must not outlive the caller's buffer.
    // Component 1 is "Green" on a three-component device, "Magenta" on a four-component one and
    // "Colorant1" on one with two.
    static const char* const gray[] = {"Gray"};
    static const char* const rgb[] = {"Red", "Green", "Blue"};
    static const char* const cmyk[] = {"Cyan", "Magenta", "Yellow", "Black"};
    if (comp_number == 64) return "Default";
    const int ncomp = pdev->color_info.num_components;
    const char* const* names = ncomp == 1 ? gray : ncomp == 3 ? rgb : ncomp == 4 ? cmyk : nullptr;
    if (names && comp_number >= 0 && comp_number < ncomp) return names[comp_number];
    std::snprintf(buf, size, "Colorant%d", comp_number);
    return buf;
}

int pdfht_device_component_count(const kx_device_halftone* pdht) {
    return pdht->components ? static_cast<int>(pdht->num_comp) : 1;
}

}  // namespace

int pdf_write_multiple_halftone(kx_device_pdf* pdev, const kq_multiple_params* pmht,
                                const kx_device_halftone* pdht, std::int64_t* pid) {
    kq_memory_t* mem = pdev->memory;
    const std::uint32_t nclient = pmht->num_comp;
    // Holds the object number of each halftone by client index, not device index. At least one
    // slot is allocated and cleared, so reading ids[0] later is valid even with no client
    // components.
    auto* ids = static_cast<std::int64_t*>(kq_alloc_bytes(
        mem, static_cast<std::uint32_t>(sizeof(std::int64_t) * (nclient ? nclient : 1)),
        "pdf_write_multiple_halftone"));
    if (!ids) return_error(kq_error_vmerror);
    std::memset(ids, 0, sizeof(std::int64_t) * (nclient ? nclient : 1));
    const int ndev = pdfht_device_component_count(pdht);
    bool done_default = false;
    int code = 0;
    // First pass: writes the component halftones as separate objects, before the dictionary that
    // refers to them is opened. An unsupported type or a missing component therefore fails before
    // that dictionary is begun.
    for (int i = 0; i < ndev && code >= 0; ++i) {
        code = pdf_get_halftone_component_index(pmht, pdht, i);
        if (code < 0) break;
        const int index = code;
        code = 0;
        const kq_halftone_component& comp = pmht->components[index];
        // Several device components can fall back on the default. It is written once, with the
        // order of the first of them, and the others are skipped.
        if (comp.comp_number == 64) {
            if (done_default) continue;
            done_default = true;
        }
        const kx_ht_order* order = pdht->components ? &pdht->components[i].corder : &pdht->order;
        switch (comp.type) {
        case kq_ht_type_threshold:
            code = pdf_write_threshold_halftone(pdev, &comp.params.threshold, order, &ids[index]);
            break;
        case kq_ht_type_threshold2:
            code = pdf_write_threshold2_halftone(pdev, &comp.params.threshold2, order, &ids[index]);
            break;
        case kq_ht_type_spot:
            code = pdf_write_spot_halftone(pdev, &comp.params.spot, order, &ids[index]);
            break;
        default:
            code = kq_note_error(kq_error_rangecheck);
        }
    }
    if (code < 0) {
        kq_free_object(mem, ids, "pdf_write_multiple_halftone");
        return code;
    }
    *pid = pdf_begin_separate(pdev, rt_halftone);
    stream* s = pdev->output_stream;
    stream_puts(s, "<</Type/Halftone/HalftoneType 5\n");
    // The second pass repeats the same lookup and the same skipping, so the flag has to start
    // afresh. Each name then meets the number stored for its index in the first pass.
    done_default = false;
    std::int64_t last = ids[0];
    for (int i = 0; i < ndev && code >= 0; ++i) {
        const int index = pdf_get_halftone_component_index(pmht, pdht, i);
        if (index < 0) {
            code = index;
            break;
        }
        const kq_halftone_component& comp = pmht->components[index];
        if (comp.comp_number == 64) {
            if (done_default) continue;
            done_default = true;
        }
        char buf[32];
        const char* name = pdfht_colorant_name(pdev, comp.comp_number, buf, sizeof buf);
        cos_value_t value;
        code = pdf_string_to_cos_name(pdev, reinterpret_cast<const std::uint8_t*>(name),
                                      static_cast<std::uint32_t>(std::strlen(name)), &value);
        if (code < 0) break;
        code = cos_value_write(&value, pdev);
        // The converted name belongs to this function, and it is released before the write's
        // result is tested so that an error does not leak it.
        kq_free_string(mem, const_cast<std::uint8_t*>(value.contents.chars.data),
                       value.contents.chars.size, "pdf_write_multiple_halftone");
        if (code < 0) break;
        pprintld1(s, " %ld 0 R\n", static_cast<long>(ids[index]));
        last = ids[index];
    }
    if (code >= 0) {
        // A type 5 dictionary must have a Default entry. When no client component supplied one,
        // the last halftone written stands in for it.
        if (!done_default) pprintld1(s, " /Default %ld 0 R\n", static_cast<long>(last));
        stream_puts(s, ">>\n");
    }
    kq_free_object(mem, ids, "pdf_write_multiple_halftone");
    // The object is already open here, so it is closed on the error path as well, and the first
    // error is the one returned.
    const int end = pdf_end_separate(pdev, rt_halftone);
    return code < 0 ? code : end;
}

// ---- The ExtGState hook ------------------------------------------------------------------

int pdf_write_halftone_hook(kx_device_pdf* pdev, const kq_imager_state* pis, std::int64_t* pid) {
    *pid = 0;
    const kq_halftone* pht = pis->halftone;
    const kx_device_halftone* pdht = pis->device_halftone;
    // Success with *pid still 0 tells the caller that there is no halftone object to refer to.
    if (!pht || !pdht) return 0;
    // The single-screen types use the device's default order, while the colour screen and multiple
    // types get the whole device halftone and choose an order per component. Both multiple types
    // are read through params.multiple.
    switch (pht->type) {
    case kq_ht_type_screen:
        return pdf_write_screen_halftone(pdev, &pht->params.screen, &pdht->order, pid);
    case kq_ht_type_colorscreen:
        return pdf_write_colorscreen_halftone(pdev, &pht->params.colorscreen, pdht, pid);
    case kq_ht_type_spot:
        return pdf_write_spot_halftone(pdev, &pht->params.spot, &pdht->order, pid);
    case kq_ht_type_threshold:
        return pdf_write_threshold_halftone(pdev, &pht->params.threshold, &pdht->order, pid);
    case kq_ht_type_threshold2:
        return pdf_write_threshold2_halftone(pdev, &pht->params.threshold2, &pdht->order, pid);
    case kq_ht_type_multiple:
    case kq_ht_type_multiple_colorscreen:
        return pdf_write_multiple_halftone(pdev, &pht->params.multiple, pdht, pid);
    default:
        return_error(kq_error_rangecheck);
    }
}

}  // namespace corvane
