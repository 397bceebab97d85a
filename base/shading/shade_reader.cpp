// The mesh-shading data reader.
#include "base/shading/shade_reader.h"

#include <cmath>
#include <cstdint>
#include <cstring>

#include "base/color/indexed_cspace.h"
#include "base/core/errors.h"
#include "base/shading/function.h"
#include "base/shading/patch_fill.h"
#include "base/state/imager_state.h"

namespace corvane {

namespace {

// The next byte, or -15 with at_end set.
int next_byte(shade_coord_stream* cs) {
    // Whatever negative result sgetc gives, an error as well as the end of data, is reported the
    // same way and sets at_end.
    const int b = sgetc(cs->s);
    if (b < 0) {
        cs->at_end = true;
        return kq_error_rangecheck;
    }
    return b;
}

}  // namespace

// Readies cs for the other readers: chooses the byte source, then the three function pointers
// through which flags, coordinates and colours are read, so that callers need not know whether the
// data is packed bits or an array of floats. It keeps pointers to params and to the ctm inside
// pis, so both must outlive cs.
void shade_next_init(shade_coord_stream* cs, const kq_shading_mesh_params_t* params, const kq_imager_state* pis) {
    cs->params = params;
    cs->pctm = &pis->ctm;
    const kq_data_source_t* pds = &params->DataSource;
    if (data_source_is_stream(pds)) {
        stream* s = pds->data.strm;
        cs->s = s;
        // A sub-file or a string can be read again from its start; a whole
        // file or a filter is read on from where it stands.
        const bool reposition = s->file ? s->sub_limit != INT64_MAX : s->target == nullptr;
        if (reposition) spseek(s, 0);
    } else {
        s_init(&cs->ds, nullptr);
        sread_string(&cs->ds, pds->data.str.data, pds->data.str.size);
        // From here s points into cs itself, so a copied or moved cs would still read through the
        // ds of the old one.
        cs->s = &cs->ds;
    }
    if (data_source_is_array(pds)) {
        cs->get_value = cs_next_array_value;
        cs->get_decoded = cs_next_array_decoded;
        cs->align = cs_array_align;
    } else {
        cs->get_value = cs_next_packed_value;
        cs->get_decoded = cs_next_packed_decoded;
        cs->align = cs_packed_align;
    }
    cs->is_eod = cs_eod;
    cs->bits = 0;
    cs->left = 0;
    cs->at_end = false;
}

// ---- Packed mode ---------------------------------------------------------------------

int cs_next_packed_value(shade_coord_stream* cs, int num_bits, std::uint32_t* pvalue) {
    // The low left bits of bits are those read from the stream but not yet handed out, highest
    // first. No more than 7 are kept between calls.
    int left = cs->left;
    if (left >= num_bits) {
        cs->left = left - num_bits;
        const std::uint32_t mask = num_bits >= 32 ? 0xffffffffu : (1u << num_bits) - 1;
        *pvalue = (cs->bits >> cs->left) & mask;
        return 0;
    }
    // Gathers a value across bytes, high bits first. With left at 3 and num_bits at 12, need is 9:
    // one whole byte brings it to 1, then the top bit of the following byte completes the value
    // and 7 bits stay for the next call.
    std::uint32_t value = cs->bits & ((1u << left) - 1);
    int need = num_bits - left;
    while (need >= 8) {
        const int b = next_byte(cs);
        if (b < 0) return b;
        value = (value << 8) + static_cast<std::uint32_t>(b);
        need -= 8;
    }
    if (need == 0) {
        cs->left = 0;
    } else {
        const int b = next_byte(cs);
        if (b < 0) return b;
        cs->bits = static_cast<std::uint32_t>(b);
        cs->left = 8 - need;
        value = (value << need) + (cs->bits >> cs->left);
    }
    *pvalue = value;
    return 0;
}

int cs_next_packed_decoded(shade_coord_stream* cs, int num_bits, const float decode[2], float* pvalue) {
    std::uint32_t value;
    const int code = cs_next_packed_value(cs, num_bits, &value);
    if (code < 0) return code;
    // The largest raw value maps exactly to the upper end of the Decode pair: for 8 bits and the
    // pair 0 to 100, raw 255 gives 100 and raw 51 gives 20. The shift is done in 64 bits and 32
    // has its own constant.
    const double max = num_bits >= 32 ? 4294967295.0 : static_cast<double>((std::uint64_t{1} << num_bits) - 1);
    if (decode) {
        const float span = static_cast<float>(value) * (decode[1] - decode[0]);
        *pvalue = static_cast<float>(decode[0] + span / max);
    } else {
        *pvalue = static_cast<float>(value / max);
    }
    return 0;
}

// With a radix of 8 and at most 7 bits pending, this drops the rest of the current byte: 5 pending
// bits become 8 * (5 / 8) = 0.
void cs_packed_align(shade_coord_stream* cs, int radix) { cs->left = radix * (cs->left / radix); }

// ---- Array mode ----------------------------------------------------------------------

namespace {

// Takes four bytes as a float in the machine's own byte order. A tail of one to three bytes counts
// as the end of the data.
int next_float(shade_coord_stream* cs, float* pf) {
    std::uint8_t b[4];
    std::uint32_t nread = 0;
    const int status = sgets(cs->s, b, 4, &nread);
    if (nread != 4) {
        cs->at_end = true;
        return kq_error_rangecheck;
    }
    (void)status;
    std::memcpy(pf, b, 4);
    return 0;
}

}  // namespace

int cs_next_array_value(shade_coord_stream* cs, int num_bits, std::uint32_t* pvalue) {
    float f;
    const int code = next_float(cs, &f);
    if (code < 0) return code;
    // Written as a negated comparison so that a NaN is refused along with negative numbers. With
    // num_bits at 8, 255 passes while 256 and 2.5 are refused.
    if (!(f >= 0) || (num_bits >= 1 && num_bits <= 31 && f >= static_cast<float>(std::uint32_t{1} << num_bits)) ||
        f != std::floor(f) || f > 4294967295.0f)
        return kq_error_rangecheck;
    *pvalue = static_cast<std::uint32_t>(f);
    return 0;
}

// Array numbers are already final values, so the bit count and the Decode pair are ignored.
int cs_next_array_decoded(shade_coord_stream* cs, int, const float*, float* pvalue) {
    const int code = next_float(cs, pvalue);
    if (code < 0) return code;
    // A NaN or an infinity is no coordinate or colour.
    return std::isfinite(*pvalue) ? 0 : kq_error_rangecheck;
}

// Array items are whole floats with no partial byte to drop; this exists so callers can call align
// in either mode.
void cs_array_align(shade_coord_stream*, int) {}

// Turns true only once a read has run short, not when the last item has been taken, so the end
// shows up as a failed read with this set. A failed read without it means a bad value.
bool cs_eod(const shade_coord_stream* cs) { return cs->at_end; }

// ---- Flags, coordinates, colours --------------------------------------------------------

int shade_next_flag(shade_coord_stream* cs, int num_bits) {
    cs->align(cs, 8);
    std::uint32_t flag;
    const int code = cs->get_value(cs, num_bits, &flag);
    if (code < 0) return code;
    // The flag shares the int result with negative error codes, so a value that would not fit as a
    // non-negative int is refused.
    return flag > 0x7fffffffu ? kq_error_rangecheck : static_cast<int>(flag);
}

namespace {

// Packed data are read through their Decode; without one they cannot be.
const float* decode_pair(const shade_coord_stream* cs, int pair) {
    const float* decode = cs->params->Decode;
    // num_Decode counts single floats, not pairs: pair 2, the first colour pair after x and y,
    // needs at least 6 of them.
    if (!decode || 2 * pair + 1 >= cs->params->num_Decode) return nullptr;
    return decode + 2 * pair;
}

bool needs_decode(const shade_coord_stream* cs) { return !data_source_is_array(&cs->params->DataSource); }

}  // namespace

// Reads x then y for each point and stores it transformed by the ctm into fixed coordinates. On
// failure the points before the bad one have already been written to ppt.
int shade_next_coords(shade_coord_stream* cs, kq_fixed_point* ppt, int num_points) {
    const int bpc = cs->params->BitsPerCoordinate;
    const float* dx = decode_pair(cs, 0);
    const float* dy = decode_pair(cs, 1);
    if (needs_decode(cs) && (!dx || !dy)) return kq_error_rangecheck;
    for (int i = 0; i < num_points; ++i) {
        float x, y;
        int code = cs->get_decoded(cs, bpc, dx, &x);
        if (code >= 0) code = cs->get_decoded(cs, bpc, dy, &y);
        if (code >= 0) code = kq_point_transform2fixed(cs->pctm, x, y, &ppt[i]);
        if (code < 0) return code;
    }
    return 0;
}

// Stores one of three things in pc: the base space's components for an Indexed space, a single
// function parameter when there is a Function, or else one value per component of the colour
// space.
int shade_next_color(shade_coord_stream* cs, float* pc) {
    const kq_shading_mesh_params_t* params = cs->params;
    const kq_color_space* pcs = params->ColorSpace;
    const int bpc = params->BitsPerComponent;
    if (kq_color_space_get_index(pcs) == kq_color_space_index_Indexed) {
        const float* d = decode_pair(cs, 2);
        if (needs_decode(cs) && !d) return kq_error_rangecheck;
        float i;
        const int code = cs->get_decoded(cs, bpc, d, &i);
        if (code < 0) return code;
        // Truncated toward zero: 2.7 is entry 2.
        if (!(i >= 0) || !(i < static_cast<float>(kq_cspace_indexed_num_entries(pcs)))) return kq_error_rangecheck;
        // The index is resolved here, so callers receive base space colours and never the index
        // itself.
        kq_client_color cc{};
        const int lookup = kq_cspace_indexed_lookup(pcs, static_cast<int>(i), &cc);
        if (lookup < 0) return lookup;
        const int n = std::min(kq_color_space_num_components(pcs->base_space), shading_max_components);
        for (int k = 0; k < n; ++k) pc[k] = cc.paint.values[k];
        return 0;
    }
    const int ncomp = params->Function ? 1 : std::min(kq_color_space_num_components(pcs), shading_max_components);
    for (int k = 0; k < ncomp; ++k) {
        const float* d = decode_pair(cs, 2 + k);
        if (needs_decode(cs) && !d) return kq_error_rangecheck;
        const int code = cs->get_decoded(cs, bpc, d, &pc[k]);
        if (code < 0) return code;
        if (params->Function) {
            // Only k = 0 gets here, since a Function makes ncomp 1. The parameter is clamped to
            // the Domain rather than refused: with a Domain of 0 to 1, 1.2 becomes 1.
            const float* domain = params->Function->params.Domain;
            if (pc[k] < domain[2 * k]) pc[k] = domain[2 * k];
            if (pc[k] > domain[2 * k + 1]) pc[k] = domain[2 * k + 1];
        }
    }
    return 0;
}

// Coordinates come before colour in the data, so the order of the calls matters. The closing align
// makes the next vertex start on a fresh byte in packed data.
int shade_next_vertex(shade_coord_stream* cs, fill_vertex* vertex, patch_color* c) {
    int code = shade_next_coords(cs, &vertex->p, 1);
    if (code >= 0) code = shade_next_color(cs, c->cc.paint.values);
    if (code >= 0) cs->align(cs, 8);
    return code;
}

}  // namespace corvane
