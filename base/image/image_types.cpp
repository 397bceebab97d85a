// Image records, their initialisers, the ImageType 1 and mask types, the
// common enumerator operations and the band-list encodings of ImageType 1
// images and image masks.
#include "base/image/image_types.h"

#include <cstring>

#include "base/color/icc_manager_cspace.h"
#include "base/core/errors.h"
#include "base/core/unique_id.h"
#include "base/device/device.h"
#include "base/image/image3.h"
#include "base/image/image4.h"
#include "base/image/image_enum.h"
#include "base/stream/stream.h"

namespace corvane {

// Carries a sampled image from a filled-in record to a running enumerator, and to and from the
// compact bytes of a band list. The initialisers build on one another, and the ImageType 1 one
// picks the type record whose procedures are used afterwards. Beginning an image allocates an
// enumerator, gives it the record's options and starts it; rows then go in through the
// enumerator's procedure table. The sput and sget procedures mirror each other field by field,
// with a leading control word saying which optional parts follow, so a change to one side needs
// the same change in the other.
const kq_struct_type_t st_kq_image_common = kq_make_struct_type<kq_image_common_t>("kq_image_common_t");
const kq_struct_type_t st_kq_data_image = kq_make_struct_type<kq_data_image_t>("kq_data_image_t");
const kq_struct_type_t st_kq_pixel_image = kq_make_struct_type<kq_pixel_image_t>("kq_data_image_t");
const kq_struct_type_t st_kq_image1 = kq_make_struct_type<kq_image1_t>("kq_image1_t");
const kq_struct_type_t st_kx_image_enum_common =
    kq_make_struct_type<kx_image_enum_common_t>("kx_image_enum_common_t");

namespace {
void image1_release(kq_image_common_t* pic, kq_memory_t* memory) {
    kx_image_default_release(pic, memory);
}
}  // namespace

const kq_image_type_record kq_image_type_1 = {
    &st_kq_image1,           kx_begin_image1, kx_data_image_source_size, kx_image1_sput,
    kx_image1_sget,          image1_release,  1,
};
// A mask is the same kq_image1_t with ImageMask set, so it shares the begin and size procedures
// with plain images. Only its band-list encoding differs: it has no colour space and its single
// Decode pair shrinks to one bit.
const kq_image_type_record kq_image_type_mask1 = {
    &st_kq_image1,           kx_begin_image1,         kx_data_image_source_size,
    kx_image1_mask_sput,     kx_image1_mask_sget,     kx_image_default_release,
    1,
};

// The order of entries is part of the band-list format, so writer and reader must agree on it. The
// index field could not serve instead: plain images and masks both carry 1 there, yet they sit at
// positions 3 and 4 and are decoded differently.
const kq_image_type_record* const kx_image_type_table[kx_image_type_table_count] = {
    &kq_image_type_3,      // 0
    &kq_image_type_4,      // 1
    &kq_image_type_3x,     // 2
    &kq_image_type_1,      // 3
    &kq_image_type_mask1,  // 4
};

// ---- Initialisers ----------------------------------------------------------------

void kq_image_common_t_init(kq_image_common_t* pic) { kq_make_identity(&pic->ImageMatrix); }

// Pairs beyond the count keep whatever the record held, so n = 0 leaves Decode untouched. Width
// and Height start at 0 and the matrix at identity; the caller fills in the real values
// afterwards.
void kq_data_image_t_init(kq_data_image_t* pim, int n) {
    kq_image_common_t_init(pim);
    pim->Width = pim->Height = 0;
    pim->BitsPerComponent = 1;
    pim->Interpolate = 0;
    const int count = n < 0 ? -n : n;
    // The second test keeps a large count inside the array, which has room for 15 pairs.
    for (int i = 0; i < count && i < kq_image_max_components; ++i) {
        pim->Decode[2 * i] = n < 0 ? 1.0f : 0.0f;
        pim->Decode[2 * i + 1] = n < 0 ? 0.0f : 1.0f;
    }
}

void kq_pixel_image_t_init(kq_pixel_image_t* pim, kq_color_space* pcs) {
    int n = pcs ? kq_color_space_num_components(pcs) : 0;
    // Passed on as it is, a negative count would ask kq_data_image_t_init for inverted pairs. As 0
    // it sets none.
    if (n < 0) n = 0;
    kq_data_image_t_init(pim, n);
    pim->format = kq_image_format_chunky;
    pim->ColorSpace = pcs;
    pim->combine_with_color = 0;
}

// The colour space decides the kind of record: none means a mask. ImageMask and type are set
// together and must stay in step, because kx_begin_image1 tests the flag while the band-list
// encoding follows from the type.
void kq_image_t_init_adjust(kq_image1_t* pim, kq_color_space* pcs, bool adjust) {
    kq_pixel_image_t_init(pim, pcs);
    pim->ImageMask = pcs == nullptr;
    pim->adjust = adjust;
    pim->type = pim->ImageMask ? &kq_image_type_mask1 : &kq_image_type_1;
    pim->Alpha = 0;
}

// Without a colour space the base initialiser sets no Decode pair, so the mask's only pair is
// written here, [1 0] for write_1s and [0 1] otherwise. kx_image1_mask_sput tells the two apart by
// Decode[0] alone.
void kq_image_t_init_mask_adjust(kq_image1_t* pim, bool write_1s, bool adjust) {
    kq_image_t_init_adjust(pim, nullptr, true);
    pim->Decode[0] = write_1s ? 1.0f : 0.0f;
    pim->Decode[1] = write_1s ? 0.0f : 1.0f;
    pim->adjust = adjust;
}

// The default maps the unit square onto the samples with the vertical axis flipped. For 200 by 100
// it is [200 0 0 -100 0 100], which takes (0, 1) to (0, 0) and (1, 0) to (200, 100). The
// comparison is exact; a matrix that is off by a rounding is written out in full by the encoders.
bool kx_image_matrix_is_default(const kq_data_image_t* pid) {
    const kq_matrix& m = pid->ImageMatrix;
    const float w = static_cast<float>(pid->Width), h = static_cast<float>(pid->Height);
    return m.xx == w && m.xy == 0.0f && m.yx == 0.0f && m.yy == -h && m.tx == 0.0f && m.ty == h;
}

// Width and Height must already hold their final values. They are converted to float just as in
// kx_image_matrix_is_default, so a matrix set here passes that test even when a large size is
// rounded.
void kx_image_matrix_set_default(kq_data_image_t* pid) {
    const float w = static_cast<float>(pid->Width), h = static_cast<float>(pid->Height);
    pid->ImageMatrix = kq_matrix{w, 0.0f, 0.0f, -h, 0.0f, h};
}

// ---- Type procedures ----------------------------------------------------------------

int kx_data_image_source_size(const kq_imager_state*, const kq_image_common_t* pic,
                              kq_int_point* psize) {
    // The cast is valid only if the record derives from kq_data_image_t, so only types with such a
    // record may use this procedure.
    const auto* pid = static_cast<const kq_data_image_t*>(pic);
    psize->x = pid->Width;
    psize->y = pid->Height;
    return 0;
}

// The record must come from this same memory, and no other field of it is looked at here.
void kx_image_default_release(kq_image_common_t* pic, kq_memory_t* memory) {
    kq_free_object(memory, pic, "kx_image_default_release");
}

// Stands in where a type cannot be written to the band list: nothing goes to the stream, and the
// caller's colour space pointer is left as it was.
int kx_image_no_sput(const kq_image_common_t*, stream*, kq_color_space**) {
    return kq_error_rangecheck;
}
int kx_image_no_sget(kq_image_common_t*, stream*, kq_color_space*) { return kq_error_rangecheck; }

// Works for plain images and masks alike, telling them apart by ImageMask. *pinfo is written only
// when the start succeeds, so a caller may use it only after a result of 0 or more.
int kx_begin_image1(kx_device* dev, const kq_imager_state* pis, const kq_matrix* pmat,
                    const kq_image_common_t* pic, const kq_int_rect* prect,
                    const kx_device_color* pdcolor, const clip_path* pcpath, kq_memory_t* memory,
                    kx_image_enum_common_t** pinfo) {
    const auto* pim = static_cast<const kq_image1_t*>(pic);
    kx_image_enum* penum = nullptr;
    int code = kx_image_enum_alloc(pim, prect, memory, &penum);
    if (code < 0) return code;
    // These options go in between the allocation and the start, so that kx_image_enum_begin finds
    // them in place.
    penum->alpha = pim->Alpha;
    penum->color_key_active = 0;
    penum->is_mask = pim->ImageMask != 0;
    // Only masks are widened. kq_image_t_init turns adjust on for plain images too, and the test
    // on ImageMask keeps that from having an effect here.
    penum->adjust = (pim->ImageMask && pim->adjust) ? float2fixed(0.25) : 0;
    code = kx_image_enum_begin(dev, pis, pmat, pim, pdcolor, pcpath, memory, penum);
    if (code >= 0) *pinfo = penum;
    return code;
}

// ---- The common enumerator ------------------------------------------------------------

int kx_image_enum_common_init(kx_image_enum_common_t* info, const kq_data_image_t* pic,
                              const kx_image_procs_table* procs, kx_device* dev,
                              int num_components, int format) {
    // Fills the header shared by all enumerators but leaves info->memory alone, although
    // kx_image_free_enum depends on it. A refused format returns after the first fields are
    // written and before plane_count is.
    info->type_record = pic->type;
    info->procedures = procs;
    info->device = dev;
    info->id = kq_next_ids(dev ? dev->memory : nullptr, 1);
    info->skip_data = 0;
    const int bpc = pic->BitsPerComponent;
    // The format decides how the same bits are split. Three components of 8 bits make one plane of
    // 24 bits when chunky, or three planes of 8 when component planar. Bit planar would need 24
    // planes, more than the 15 allowed, and is refused.
    switch (format) {
        case kq_image_format_chunky:
            info->plane_count = 1;
            info->plane_bits[0] = bpc * num_components;
            break;
        case kq_image_format_component_planar:
            if (num_components > kq_image_max_planes) return kq_error_rangecheck;
            info->plane_count = num_components;
            for (int i = 0; i < num_components; ++i) info->plane_bits[i] = bpc;
            break;
        case kq_image_format_bit_planar: {
            // More planes than the header holds are refused.
            const long long n = static_cast<long long>(bpc) * num_components;
            // The product is formed in 64 bits, so a huge depth or component count cannot wrap
            // round and slip under the limit.
            if (n < 0 || n > kq_image_max_planes) return kq_error_rangecheck;
            info->plane_count = static_cast<int>(n);
            for (int i = 0; i < n; ++i) info->plane_bits[i] = 1;
            break;
        }
        default:
            return kq_error_rangecheck;
    }
    // Width holds for every format, because each plane carries one entry per pixel and only the
    // entry's size in bits varies.
    for (int i = 0; i < info->plane_count; ++i) info->plane_samples[i] = pic->Width;
    return 0;
}

// Takes the address of the caller's pointer so that it can be reset; a second call on the same
// variable then does nothing.
void kx_image_free_enum(kx_image_enum_common_t** ppinfo) {
    kx_image_enum_common_t* info = *ppinfo;
    if (!info) return;
    // Fetched before the memset, which wipes info->memory along with the rest.
    kq_memory_t* mem = info->memory;
    std::memset(static_cast<void*>(info), 0, kq_object_size(mem, info));
    kq_free_object(mem, info, "kx_image_free_enum");
    *ppinfo = nullptr;
}

int kx_image_plane_data_rows(kx_image_enum_common_t* info, const kx_image_plane* planes,
                             int height, int* rows_used) {
    return info->procedures->plane_data(info, planes, height, rows_used);
}

int kx_image_plane_data(kx_image_enum_common_t* info, const kx_image_plane* planes, int height) {
    // The table's plane_data procedure takes a rows_used pointer, so callers that do not want the
    // count still have to supply a place for it.
    int ignore = 0;
    return kx_image_plane_data_rows(info, planes, height, &ignore);
}

// Shorthand for planes that share one offset and row distance. plane_data must hold plane_count
// pointers. The descriptors live on the stack, so they are valid only during the call.
int kx_image_data(kx_image_enum_common_t* info, const std::uint8_t** plane_data, int data_x,
                  std::uint32_t raster, int height) {
    kx_image_plane planes[kq_image_max_planes];
    const int n = info->plane_count;
    for (int i = 0; i < n && i < kq_image_max_planes; ++i) {
        planes[i].data = plane_data[i];
        planes[i].data_x = data_x;
        planes[i].raster = raster;
    }
    return kx_image_plane_data(info, planes, height);
}

// A table without a flush procedure counts as having nothing to flush, which is success.
int kx_image_flush(kx_image_enum_common_t* info) {
    return info->procedures->flush ? info->procedures->flush(info) : 0;
}

// Unlike flush and planes_wanted, end_image is called without a test, so every procedure table
// must provide one.
int kx_image_end(kx_image_enum_common_t* info, int draw_last) {
    return info->procedures->end_image(info, draw_last);
}

// With no procedure to ask, every plane is marked as wanted and the result is 1. The wanted array
// needs at least plane_count bytes.
int kx_image_planes_wanted(const kx_image_enum_common_t* info, std::uint8_t* wanted) {
    if (info->procedures->planes_wanted) return info->procedures->planes_wanted(info, wanted);
    std::memset(wanted, 0xff, static_cast<std::size_t>(info->plane_count));
    return 1;
}

// Meant for a table whose enumerator must never be given rows; any attempt fails with a fatal
// error.
int kx_no_plane_data(kx_image_enum_common_t*, const kx_image_plane*, int, int*) {
    return kq_error_Fatal;
}
// Reports success without touching the enumerator, so nothing is released here.
int kx_ignore_end_image(kx_image_enum_common_t*, int) { return 0; }

// ---- Band-list encodings ----------------------------------------------------------------

int sput_variable_uint(stream* s, std::uint32_t value) {
    // Seven bits go out per byte, lowest first, with the top bit set while more follow. 300
    // becomes 0xAC 0x02: the low seven bits are 0x2C plus the flag, and 300 >> 7 is 2. Zero still
    // takes one byte.
    for (; value >= 0x80; value >>= 7) sputc(s, static_cast<std::uint8_t>(value | 0x80));
    sputc(s, static_cast<std::uint8_t>(value));
    return 0;
}

int sget_variable_uint(stream* s, std::uint32_t* pvalue) {
    std::uint32_t value = 0;
    // Each byte supplies the next seven bits up, so 0xAC 0x02 gives 0x2C + (2 << 7) = 300. *pvalue
    // is written only once the last byte has been seen.
    for (int shift = 0;; shift += 7) {
        const int c = sgetc(s);
        if (c < 0) return kq_error_ioerror;
        // Shifting a 32-bit value by 32 or more is undefined, so the bits of any later byte are
        // read and dropped.
        if (shift < 32) value |= static_cast<std::uint32_t>(c & 0x7f) << shift;
        if (c < 0x80) break;
        if (shift > 35) return kq_error_ioerror;   // longer than any 32-bit value
    }
    *pvalue = value;
    return 0;
}

namespace {

constexpr int k_indexed_space = 10;

// The default high value of the first Decode pair: hival for an Indexed space.
float decode_default_d(const kq_color_space* pcs) {
    // An Indexed sample is a table index, not an intensity, so with a hival of 255 the default
    // pair is [0 255].
    if (pcs && pcs->type->index == k_indexed_space)
        return static_cast<float>(pcs->params.indexed.hival);
    return 1.0f;
}

int put_float(stream* s, float f) {
    std::uint8_t b[4];
    std::memcpy(b, &f, 4);   // native layout: read back by the same process
    std::uint32_t n = 0;
    return sputs(s, b, 4, &n) < 0 || n != 4 ? kq_error_ioerror : 0;
}
int get_float(stream* s, float* f) {
    std::uint8_t b[4];
    std::uint32_t n = 0;
    // A short read counts as an error too, so *f is never set from a partly filled buffer.
    if (sgets(s, b, 4, &n) < 0 || n != 4) return kq_error_ioerror;
    std::memcpy(f, b, 4);
    return 0;
}

// Called before anything is written, so a refused depth leaves the stream unchanged.
bool bps_recordable(int format, int bps) {
    if (format == 0 || format == 1)
        return bps == 1 || bps == 2 || bps == 4 || bps == 8 || bps == 12;
    if (format == 2) return bps >= 1 && bps <= 8;
    return true;
}

}  // namespace

int kx_pixel_image_sput(const kq_pixel_image_t* pim, stream* s, kq_color_space** ppcs,
                        std::uint32_t extra) {
    const kq_color_space* pcs = pim->ColorSpace;
    int n = pcs ? kq_color_space_num_components(pcs) : 0;
    if (n < 0 || n > kq_image_max_components) return kq_error_rangecheck;
    const int num_decode = 2 * n;
    const float D = decode_default_d(pcs);
    const int bps = pim->BitsPerComponent;
    if (!bps_recordable(pim->format, bps)) return kq_error_rangecheck;

    // Bit 0 marks an explicit matrix, bits 1 to 4 hold the depth less one, bits 5 and 6 the
    // format, bit 7 marks an explicit Decode, bits 8 and 9 are the two flags, and the extra value
    // sits from bit 10 up. A chunky 8-bit image with all defaults gives 7 << 1 = 14, a single
    // byte.
    std::uint32_t control = 0;
    if (!kx_image_matrix_is_default(pim)) control |= 1;
    control |= static_cast<std::uint32_t>(bps - 1) << 1;
    control |= static_cast<std::uint32_t>(pim->format & 3) << 5;
    for (int i = 0; i < num_decode; ++i) {
        // Even entries default to 0 and odd ones to 1, except entry 1, the high end of the first
        // pair, which depends on the colour space.
        const float dflt = i == 1 ? D : static_cast<float>(i & 1);
        if (pim->Decode[i] != dflt) {
            control |= 1u << 7;
            break;
        }
    }
    if (pim->Interpolate) control |= 1u << 8;
    if (pim->combine_with_color) control |= 1u << 9;
    control |= extra << 10;
    sput_variable_uint(s, control);
    sput_variable_uint(s, static_cast<std::uint32_t>(pim->Width));
    sput_variable_uint(s, static_cast<std::uint32_t>(pim->Height));
    int code;
    if ((control & 1) && (code = sput_matrix(s, &pim->ImageMatrix)) < 0) return code;
    if (control & (1u << 7)) {
        // Components go in groups of four: one byte with a two-bit code for each, the first in the
        // top bits, then the floats those codes call for. Pairs [0 1], [1 0] and [0 0.5] give
        // codes 0, 1 and 2, so the byte is 0x18 and the single float 0.5 follows.
        for (int g = 0; g < n; g += 4) {
            std::uint8_t codes = 0;
            float floats[8];
            int nf = 0;
            for (int c = g; c < g + 4 && c < n; ++c) {
                const float u = pim->Decode[2 * c], v = pim->Decode[2 * c + 1];
                const float d = c == 0 ? D : 1.0f;
                int k;
                // The order of the tests matters: the third matches any pair starting at 0, so the
                // shorter codes have to be tried first.
                if (u == 0.0f && v == d) {
                    k = 0;
                } else if (u == d && v == 0.0f) {
                    k = 1;
                } else if (u == 0.0f) {
                    k = 2;
                    floats[nf++] = v;
                } else {
                    k = 3;
                    floats[nf++] = u;
                    floats[nf++] = v;
                }
                codes |= static_cast<std::uint8_t>(k << (6 - 2 * (c - g)));
            }
            sputc(s, codes);
            for (int i = 0; i < nf; ++i)
                if ((code = put_float(s, floats[i])) < 0) return code;
        }
    }
    if (ppcs) *ppcs = pim->ColorSpace;
    // The single-byte writes above are not checked one by one; a failure shows up here in the
    // stream's status.
    return s->end_status == kq_error_ioerror ? kq_error_ioerror : 0;
}

// The caller must pass a colour space with the same component count and Decode default as the one
// written, since both steer how many bytes are read and what they mean. A good result can be
// greater than 0, so only a negative one means failure.
int kx_pixel_image_sget(kq_pixel_image_t* pim, stream* s, kq_color_space* pcs) {
    std::uint32_t control = 0, w = 0, h = 0;
    int code;
    if ((code = sget_variable_uint(s, &control)) < 0 || (code = sget_variable_uint(s, &w)) < 0 ||
        (code = sget_variable_uint(s, &h)) < 0)
        return code;
    // The sizes are stored as unsigned but kept as signed. A width of -1 would arrive as
    // 0xffffffff and is refused.
    if (w > 0x7fffffffu || h > 0x7fffffffu) return kq_error_ioerror;
    pim->Width = static_cast<std::int32_t>(w);
    pim->Height = static_cast<std::int32_t>(h);
    if (control & 1) {
        if ((code = sget_matrix(s, &pim->ImageMatrix)) < 0) return code;
    } else {
        // The default is built from Width and Height, which is why they are stored first.
        kx_image_matrix_set_default(pim);
    }
    pim->BitsPerComponent = static_cast<int>((control >> 1) & 15) + 1;
    pim->format = static_cast<int>((control >> 5) & 3);
    pim->ColorSpace = pcs;
    int n = pcs ? kq_color_space_num_components(pcs) : 0;
    if (n < 0 || n > kq_image_max_components) return kq_error_ioerror;
    const float D = decode_default_d(pcs);
    if (control & (1u << 7)) {
        int codes = 0;
        for (int c = 0; c < n; ++c) {
            // A new code byte starts at every fourth component. The floats of the previous four
            // have been consumed by then, so the stream stands exactly at that byte.
            if ((c & 3) == 0) {
                codes = sgetc(s);
                if (codes < 0) return kq_error_ioerror;
            }
            const int k = (codes >> (6 - 2 * (c & 3))) & 3;
            const float d = c == 0 ? D : 1.0f;
            float u = 0.0f, v = d;
            switch (k) {
                case 0: break;
                case 1: u = d, v = 0.0f; break;
                case 2:
                    if ((code = get_float(s, &v)) < 0) return code;
                    break;
                default:
                    if ((code = get_float(s, &u)) < 0 || (code = get_float(s, &v)) < 0)
                        return code;
                    break;
            }
            pim->Decode[2 * c] = u;
            pim->Decode[2 * c + 1] = v;
        }
    } else {
        for (int i = 0; i < 2 * n; ++i) pim->Decode[i] = i == 1 ? D : static_cast<float>(i & 1);
    }
    pim->Interpolate = (control >> 8) & 1;
    pim->combine_with_color = (control >> 9) & 1;
    // At most 22 bits remain after the shift, so the extra value cannot be mistaken for an error.
    return static_cast<int>(control >> 10);
}

int kx_image1_sput(const kq_image_common_t* pic, stream* s, kq_color_space** ppcs) {
    const auto* pim = static_cast<const kq_image1_t*>(pic);
    // Alpha travels as the extra value, above the common control bits.
    return kx_pixel_image_sput(pim, s, ppcs, static_cast<std::uint32_t>(pim->Alpha));
}

int kx_image1_sget(kq_image_common_t* pic, stream* s, kq_color_space* pcs) {
    auto* pim = static_cast<kq_image1_t*>(pic);
    const int code = kx_pixel_image_sget(pim, s, pcs);
    if (code < 0) return code;
    // The stream carries neither the type nor ImageMask, so both are set here. The positive code
    // is the Alpha value, and callers get 0 instead.
    pim->type = &kq_image_type_1;
    pim->ImageMask = 0;
    pim->Alpha = code;
    return 0;
}

int kx_image1_mask_sput(const kq_image_common_t* pic, stream* s, kq_color_space** ppcs) {
    const auto* pim = static_cast<const kq_image1_t*>(pic);
    // This layout is separate from the pixel image one: bit 0 marks an explicit matrix, bit 1 an
    // inverted Decode, bit 2 Interpolate, bit 3 adjust, bits 4 and 5 Alpha, and bits 6 to 9 the
    // depth less one. A 1-bit [1 0] mask with adjust on and a default matrix gives 2 + 8 = 10.
    std::uint32_t control = 0;
    if (!kx_image_matrix_is_default(pim)) control |= 1;
    if (pim->Decode[0] != 0.0f) control |= 2;
    if (pim->Interpolate) control |= 4;
    if (pim->adjust) control |= 8;
    control |= static_cast<std::uint32_t>(pim->Alpha & 3) << 4;
    control |= static_cast<std::uint32_t>((pim->BitsPerComponent - 1) & 15) << 6;
    sput_variable_uint(s, control);
    sput_variable_uint(s, static_cast<std::uint32_t>(pim->Width));
    sput_variable_uint(s, static_cast<std::uint32_t>(pim->Height));
    int code;
    if ((control & 1) && (code = sput_matrix(s, &pim->ImageMatrix)) < 0) return code;
    // A mask has no colour space, and the null tells the caller that there is none to write.
    if (ppcs) *ppcs = nullptr;
    return 0;
}

int kx_image1_mask_sget(kq_image_common_t* pic, stream* s, kq_color_space*) {
    auto* pim = static_cast<kq_image1_t*>(pic);
    std::uint32_t control = 0, w = 0, h = 0;
    int code;
    if ((code = sget_variable_uint(s, &control)) < 0) return code;
    // The initialiser resets sizes, matrix, type and flags, so it has to run before the other
    // fields are stored. The adjust value passed here is provisional and is replaced from bit 3
    // below.
    kq_image_t_init_mask_adjust(pim, (control & 2) != 0, true);
    if ((code = sget_variable_uint(s, &w)) < 0 || (code = sget_variable_uint(s, &h)) < 0)
        return code;
    if (w > 0x7fffffffu || h > 0x7fffffffu) return kq_error_ioerror;
    pim->Width = static_cast<std::int32_t>(w);
    pim->Height = static_cast<std::int32_t>(h);
    if (control & 1) {
        if ((code = sget_matrix(s, &pim->ImageMatrix)) < 0) return code;
    } else {
        kx_image_matrix_set_default(pim);
    }
    pim->Interpolate = (control >> 2) & 1;
    pim->adjust = (control >> 3) & 1;
    pim->Alpha = static_cast<int>((control >> 4) & 3);
    pim->BitsPerComponent = static_cast<int>((control >> 6) & 15) + 1;
    return 0;
}

}  // namespace corvane
