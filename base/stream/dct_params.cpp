// DCTEncode parameters: reading the PostScript DCTEncode keys into
// libjpeg's compress settings (image size and colours, markers, restart
// interval, colour transform, quantisation and Huffman tables, sampling
// factors), and writing the same keys back.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "base/core/errors.h"
#include "base/stream/filter_dct.h"

namespace corvane {
namespace {

// The natural (row-major) position of each zigzag index of an 8x8 block.
constexpr int natural_order[64] = {
    0,  1,  8,  16, 9,  2,  3,  10,   //
    17, 24, 32, 25, 18, 11, 4,  5,    //
    12, 19, 26, 33, 40, 48, 41, 34,   //
    27, 20, 13, 6,  7,  14, 21, 28,   //
    35, 42, 49, 56, 57, 50, 43, 36,   //
    29, 22, 15, 23, 30, 37, 44, 51,   //
    58, 59, 52, 45, 38, 31, 39, 46,   //
    53, 60, 61, 54, 47, 55, 62, 63,   //
};

// The encoder's own keys, read into a temporary record.
struct dcte_scalars {
    std::int32_t Columns;
    std::int32_t Rows;
    std::int32_t Colors;
    kq_param_string Marker;
    std::int32_t NoMarker;
    std::int32_t Resync;
    std::int32_t Blend;
};

#define DCTE_ITEM(member, key, type) kq_param_item_for(dcte_scalars, member, key, type)
const kq_param_item s_DCTE_param_items[] = {
    DCTE_ITEM(Columns,  "Columns",  kq_param_type_int),
    DCTE_ITEM(Rows,     "Rows",     kq_param_type_int),
    DCTE_ITEM(Colors,   "Colors",   kq_param_type_int),
    DCTE_ITEM(Marker,   "Marker",   kq_param_type_string),
    DCTE_ITEM(NoMarker, "NoMarker", kq_param_type_bool),
    DCTE_ITEM(Resync,   "Resync",   kq_param_type_int),
    DCTE_ITEM(Blend,    "Blend",    kq_param_type_int),
    kq_param_item_end,
};
#undef DCTE_ITEM

// Holds the keys that s_DCT_put_params reads for encoder and decoder alike. The record is filled
// from the stream state before reading, so it carries the present settings into the range check.
struct dct_scalars {
    std::int32_t ColorTransform;
    float QFactor;
};
const kq_param_item s_DCT_param_items[] = {
    kq_param_item_for(dct_scalars, ColorTransform, "ColorTransform", kq_param_type_int),
    kq_param_item_for(dct_scalars, QFactor,        "QFactor",        kq_param_type_float),
    kq_param_item_end,
};

struct jsd_scalars {
    std::int32_t Picky;
    std::int32_t Relax;
};
const kq_param_item jsd_param_items[] = {
    kq_param_item_for(jsd_scalars, Picky, "Picky", kq_param_type_int),
    kq_param_item_for(jsd_scalars, Relax, "Relax", kq_param_type_int),
    kq_param_item_end,
};

// Reports the rangecheck against the key that caused it, so the list can tie the error to that
// parameter. For table elements the key is the element's index within its collection.
int range_error(kq_param_list* list, const char* key) {
    return param_signal_error(list, key, kq_note_error(kq_error_rangecheck));
}

// Reads a string or number array of at most `max` values into `out`
// (as doubles); the count in *pcount.  1 when absent.
int read_numbers(kq_param_list* list, const char* key, double* out, int max, int* pcount) {
    // Asking for any type lets one reader serve strings, names, integer arrays and float arrays.
    // The switch below then goes by the type that the list reports.
    kq_param_typed_value tv;
    tv.type = kq_param_type_any;
    const int code = param_read_requested_typed(list, key, &tv);
    if (code != 0) return code < 0 ? param_signal_error(list, key, code) : code;
    std::uint32_t n = 0;
    switch (tv.type) {
        case kq_param_type_string:
        case kq_param_type_name:
            n = tv.value.s.size;
            for (std::uint32_t i = 0; i < n && i < static_cast<std::uint32_t>(max); ++i) out[i] = tv.value.s.data[i];
            break;
        case kq_param_type_int_array:
            n = tv.value.ia.size;
            for (std::uint32_t i = 0; i < n && i < static_cast<std::uint32_t>(max); ++i) out[i] = tv.value.ia.data[i];
            break;
        case kq_param_type_float_array:
            n = tv.value.fa.size;
            for (std::uint32_t i = 0; i < n && i < static_cast<std::uint32_t>(max); ++i) out[i] = tv.value.fa.data[i];
            break;
        default:
            return param_signal_error(list, key, kq_note_error(kq_error_typecheck));
    }
    *pcount = n > static_cast<std::uint32_t>(max) ? max + 1 : static_cast<int>(n);
    return 0;
}

// The key of array element i ("0", "1", ...).
void element_key(char* buf, int i) { std::snprintf(buf, 12, "%d", i); }

// Reads one sampling factor per component and stores it as the horizontal or the vertical one. An
// array longer than count is accepted and its tail ignored; a shorter one is a rangecheck.
int dcte_put_samples(kq_param_list* list, const char* key, int count, jpeg_compress_data* jcd, bool vertical) {
    std::uint8_t samples[MAX_COMPONENTS];
    const int code = s_DCT_byte_params(list, key, 0, count, samples);
    if (code < 0) return code;
    // An absent key means factor 1 for each component, not libjpeg's default, which samples
    // luminance at 2x2 in YCbCr. The stored factors therefore depend on the list alone.
    if (code == 1) std::memset(samples, 1, sizeof samples);
    for (int i = 0; i < count; ++i) {
        if (samples[i] < 1 || samples[i] > 4) return range_error(list, key);
        if (vertical)
            jcd->cinfo.comp_info[i].v_samp_factor = samples[i];
        else
            jcd->cinfo.comp_info[i].h_samp_factor = samples[i];
    }
    return 0;
}

}  // namespace

// Copies count values, starting at index first, as rounded bytes. Returns 1 when the key is absent
// and leaves out unwritten then. The start index lets the Huffman reader fetch the 16 counts and
// afterwards the values from the same element.
int s_DCT_byte_params(kq_param_list* list, const char* key, int first, int count, std::uint8_t* out) {
    double values[256 + 16 + 1];
    // The largest request is a full Huffman element of 16 counts and 256 values, 272 in all.
    const int max = static_cast<int>(sizeof values / sizeof values[0]) - 1;
    int n = 0;
    const int code = read_numbers(list, key, values, max, &n);
    if (code != 0) return code;
    // Both limits are needed: for an overlong array n is 273 although only 272 entries of values
    // were filled, so the test against max keeps the loop off the unfilled one.
    if (first < 0 || count < 0 || first + count > n || first + count > max) return range_error(list, key);
    for (int i = 0; i < count; ++i) {
        // Rounds to the nearest integer before checking: 254.6 becomes 255 and passes, 255.5
        // becomes 256 and fails. The check is written as a negation so that a NaN, which fails
        // each comparison, is refused too.
        const double v = std::floor(values[first + i] + 0.5);
        if (!(v >= 0 && v <= 255)) return range_error(list, key);
        out[i] = static_cast<std::uint8_t>(v);
    }
    return 0;
}

// Reads the shared keys into local records that start from the current settings, and stores them
// only once both reads and the range check have succeeded. A refused list therefore leaves the
// state's settings unchanged.
int s_DCT_put_params(kq_param_list* list, stream_DCT_state* ss) {
    dct_scalars d{ss->color_transform, ss->q_factor};
    jsd_scalars j{ss->glue->Picky, ss->glue->Relax};
    int code = kq_param_read_items(list, &d, s_DCT_param_items);
    if (code < 0) return code;
    code = kq_param_read_items(list, &j, jsd_param_items);
    if (code < 0) return code;
    if (j.Picky >= 2 || j.Relax < 0 || j.Relax > 1 || d.ColorTransform < -1 || d.ColorTransform > 2 ||
        !(d.QFactor >= 0 && d.QFactor <= 1000000))
        return kq_note_error(kq_error_rangecheck);
    ss->color_transform = d.ColorTransform;
    ss->q_factor = d.QFactor;
    ss->glue->Picky = j.Picky;
    ss->glue->Relax = j.Relax;
    return 0;
}

int s_DCTD_put_params(kq_param_list* list, stream_DCT_state* ss) { return s_DCT_put_params(list, ss); }

// Reads one table of 64 numbers per component, scales it by QFactor and shares slots between equal
// tables. QFactor must already be in the state. A return of 1 means that the key is absent, which
// s_DCTE_put_params needs to know in order to scale the default tables instead.
int s_DCT_put_quantization_tables(kq_param_list* list, stream_DCT_state* ss, bool is_encode) {
    jpeg_compress_data* jcd = ss->compress;
    kq_param_collection coll{};
    int code = param_begin_xmit_collection(list, "QuantTables", &coll, kq_param_collection_array);
    if (code != 0) return code;   // 1: absent
    const int components = jcd->cinfo.num_components;
    const int count = is_encode ? components : static_cast<int>(coll.size);
    code = 0;
    // An encoder needs a table for each component. Extra elements are tolerated, since count stops
    // at the number of components when encoding.
    if (static_cast<int>(coll.size) < components || count > NUM_QUANT_TBLS * MAX_COMPONENTS) {
        code = range_error(list, "QuantTables");
    }
    int stored = 0;
    std::uint16_t tables[NUM_QUANT_TBLS][DCTSIZE2];
    for (int i = 0; code >= 0 && i < count; ++i) {
        char key[12];
        element_key(key, i);
        double values[DCTSIZE2 + 1];
        int n = 0;
        code = read_numbers(coll.list, key, values, DCTSIZE2, &n);
        // Inside an opened collection a missing element is an error, unlike a missing QuantTables
        // key, so the 1 is turned into a rangecheck.
        if (code == 1 || (code == 0 && n != DCTSIZE2)) code = range_error(coll.list, key);
        if (code < 0) break;
        std::uint16_t q[DCTSIZE2];
        for (int z = 0; z < DCTSIZE2; ++z) {
            const double v = values[z] * static_cast<double>(ss->q_factor);
            // The input is in zigzag order while libjpeg's quantval is in natural order, so input
            // value 2 lands at position 8. The scaled value is rounded and held to 1 to 255: 16 at
            // factor 0.5 gives 8, and 2 at factor 0.3 gives 0.6, raised to 1 because a quantiser
            // step cannot be 0.
            q[natural_order[z]] = static_cast<std::uint16_t>(v < 1 ? 1 : v > 255 ? 255 : static_cast<int>(v + 0.5));
        }
        // Looks for an equal table among those stored by this call, comparing after scaling and
        // clamping. Three components with tables A, B, B use slots 0, 1, 1 and store two tables.
        // Only a distinct table beyond NUM_QUANT_TBLS is refused.
        int index = 0;
        while (index < stored && std::memcmp(tables[index], q, sizeof q) != 0) ++index;
        if (index == stored) {
            if (stored == NUM_QUANT_TBLS) {
                code = range_error(coll.list, key);
                break;
            }
            JQUANT_TBL*& tbl = jcd->cinfo.quant_tbl_ptrs[index];
            // The slot may already hold a table from libjpeg's defaults, which is then overwritten
            // in place; a new one is allocated only for an empty slot.
            if (!tbl && !(tbl = kq_jpeg_alloc_quant_table(jcd))) {
                code = kq_note_error(kq_error_vmerror);
                break;
            }
            std::memcpy(tbl->quantval, q, sizeof q);
            // libjpeg skips tables marked as sent when it writes the headers, so a replaced table
            // has to be marked unsent.
            tbl->sent_table = FALSE;
            std::memcpy(tables[index], q, sizeof q);
            ++stored;
        }
        if (i < components) jcd->cinfo.comp_info[i].quant_tbl_no = index;
    }
    // The collection is ended on the error paths as well, which is why the loop breaks instead of
    // returning. An error from the loop takes precedence over one from ending the collection.
    const int end = param_end_xmit_collection(list, "QuantTables", &coll);
    return code < 0 ? code : end;
}

// Reads the tables in pairs, DC then AC for each component: element 0 is component 0's DC table
// and element 5 is component 2's AC table. DC and AC tables have separate slots and are shared
// among equal tables separately. An absent key succeeds and leaves the tables in place.
int s_DCT_put_huffman_tables(kq_param_list* list, stream_DCT_state* ss, bool is_encode) {
    jpeg_compress_data* jcd = ss->compress;
    kq_param_collection coll{};
    int code = param_begin_xmit_collection(list, "HuffTables", &coll, kq_param_collection_array);
    if (code == 1) return 0;
    if (code < 0) return code;
    const int components = jcd->cinfo.num_components;
    const int count = is_encode ? 2 * components : static_cast<int>(coll.size);
    // The number of distinct tables allowed of each kind. Without Relax it is 2; with Relax a
    // four-component encoder may use 4, one table per component.
    const int limit = jcd->Relax ? (is_encode ? std::max(components, 2) : 4) : 2;
    code = 0;
    if (static_cast<int>(coll.size) < 2 * components || count > 2 * MAX_COMPONENTS) code = range_error(list, "HuffTables");
    struct stored_table {
        std::uint8_t counts[16];
        std::uint8_t values[256];
        int nvalues;
    };
    stored_table dc[NUM_HUFF_TBLS], ac[NUM_HUFF_TBLS];
    int ndc = 0, nac = 0;
    for (int i = 0; code >= 0 && i < count; ++i) {
        char key[12];
        element_key(key, i);
        stored_table t{};
        code = s_DCT_byte_params(coll.list, key, 0, 16, t.counts);
        if (code == 1) code = range_error(coll.list, key);
        if (code < 0) break;
        // The counts give the number of codes of each length from 1 to 16 bits, so their sum is
        // the number of values that follow. Sixteen byte counts can add up to 4080, hence the
        // check against the 256 entries of t.values before anything is read into it.
        for (int b = 0; b < 16; ++b) t.nvalues += t.counts[b];
        if (t.nvalues > 256) {
            code = range_error(coll.list, key);
            break;
        }
        code = s_DCT_byte_params(coll.list, key, 16, t.nvalues, t.values);
        if (code < 0) break;
        const bool is_ac = (i & 1) != 0;
        stored_table* kind = is_ac ? ac : dc;
        int& n = is_ac ? nac : ndc;
        int index = 0;
        // The counts and the number of values are compared first, so the last comparison covers
        // only bytes that both tables have filled.
        while (index < n && !(std::memcmp(kind[index].counts, t.counts, 16) == 0 && kind[index].nvalues == t.nvalues &&
                              std::memcmp(kind[index].values, t.values, static_cast<std::size_t>(t.nvalues)) == 0))
            ++index;
        if (index == n) {
            if (n == NUM_HUFF_TBLS) {
                code = range_error(coll.list, key);
                break;
            }
            JHUFF_TBL*& tbl = is_ac ? jcd->cinfo.ac_huff_tbl_ptrs[index] : jcd->cinfo.dc_huff_tbl_ptrs[index];
            if (!tbl && !(tbl = kq_jpeg_alloc_huff_table(jcd))) {
                code = kq_note_error(kq_error_vmerror);
                break;
            }
            // libjpeg leaves bits[0] unused and keeps the count for length k in bits[k], so the 16
            // counts go in from index 1.
            tbl->bits[0] = 0;
            std::memcpy(tbl->bits + 1, t.counts, 16);
            // Clears what a longer table left in this slot, since only the first nvalues entries
            // are written next.
            std::memset(tbl->huffval, 0, sizeof tbl->huffval);
            std::memcpy(tbl->huffval, t.values, static_cast<std::size_t>(t.nvalues));
            tbl->sent_table = FALSE;
            kind[index] = t;
            ++n;
        }
        if (i / 2 < components) {
            if (is_ac)
                jcd->cinfo.comp_info[i / 2].ac_tbl_no = index;
            else
                jcd->cinfo.comp_info[i / 2].dc_tbl_no = index;
        }
    }
    // Tested after the loop on the number of distinct tables, so repeated tables do not count
    // against the limit. The check inside the loop only protects the slot arrays.
    if (code >= 0 && (ndc > limit || nac > limit)) code = range_error(list, "HuffTables");
    const int end = param_end_xmit_collection(list, "HuffTables", &coll);
    return code < 0 ? code : (end < 0 ? end : 0);
}

// Sets up the compressor from the list. The order matters: size and input colours come before
// libjpeg's defaults, the defaults before the colour space, and the colour space before tables and
// sampling factors, because each of these libjpeg steps overwrites component settings made
// earlier.
int s_DCTE_put_params(kq_param_list* list, stream_DCT_state* ss) {
    jpeg_compress_data* jcd = ss->compress;
    if (!jcd) return kq_note_error(kq_error_unknownerror);
    // Columns, Rows and Colors start outside their accepted ranges, so a list that does not set
    // them fails the check below.
    dcte_scalars p{0, 0, -1, {nullptr, 0, 0}, 0, 0, 0};
    int code = kq_param_read_items(list, &p, s_DCTE_param_items);
    if (code < 0) return code;
    if (p.Columns < 1 || p.Columns > 65535 || p.Rows < 1 || p.Rows > 65535 ||
        (p.Colors != 1 && p.Colors != 3 && p.Colors != 4) || p.Resync < 0 || p.Resync > 65535 || p.Blend < 0 ||
        p.Blend > 1)
        return kq_note_error(kq_error_rangecheck);
    // Cleared before the shared keys are read, so that no value from an earlier call remains; the
    // Huffman limit and the sampling check below both depend on Relax.
    jcd->Picky = 0;
    jcd->Relax = 0;
    if ((code = s_DCT_put_params(list, ss)) < 0) return code;

    jpeg_compress_struct* cinfo = &jcd->cinfo;
    cinfo->image_width = static_cast<JDIMENSION>(p.Columns);
    cinfo->image_height = static_cast<JDIMENSION>(p.Rows);
    cinfo->input_components = p.Colors;
    cinfo->in_color_space = p.Colors == 1 ? JCS_GRAYSCALE : p.Colors == 3 ? JCS_RGB : JCS_CMYK;
    if ((code = kq_jpeg_set_defaults(jcd)) < 0) return code;

    // The colour transform.  Chosen before the tables: setting libjpeg's
    // colour space resets the components' table choices.
    if (p.Colors == 3) {
        // Only an explicit 0 keeps RGB. The unset value -1 and the value 2 both end up as 1, so
        // the state records the transform really used.
        if (ss->color_transform == 0) {
            if ((code = kq_jpeg_set_colorspace(jcd, JCS_RGB)) < 0) return code;
        } else {
            ss->color_transform = 1;   // RGB to YCbCr (libjpeg's default)
        }
    } else if (p.Colors == 4) {
        // Here the unset value means no transform, the opposite of the three-colour case. A
        // request of 1 or 2 selects YCCK and is recorded as 2.
        if (ss->color_transform == -1 || ss->color_transform == 0) {
            ss->color_transform = 0;   // CMYK kept
        } else {
            if ((code = kq_jpeg_set_colorspace(jcd, JCS_YCCK)) < 0) return code;
            ss->color_transform = 2;
        }
    } else {
        ss->color_transform = 0;
    }

    if ((code = s_DCT_put_huffman_tables(list, ss, true)) < 0) return code;
    code = s_DCT_put_quantization_tables(list, ss, true);
    if (code < 0) return code;
    // Without explicit tables QFactor is applied to libjpeg's default ones; explicit tables were
    // already multiplied by it. The scale is a percentage: 0.5 gives 50, and factors from 100 up
    // are capped at 10000. Passing true limits the entries to the baseline range of at most 255.
    if (code == 1 && ss->q_factor != 1.0f) {
        const int scale = ss->q_factor >= 100.0f ? 10000 : static_cast<int>(std::lround(ss->q_factor * 100.0));
        if ((code = kq_jpeg_set_linear_quality(jcd, scale, true)) < 0) return code;
    }

    // Marker bytes: a copy the state owns.
    if (ss->markers) kq_free_object(ss->lib_memory, ss->markers, "DCT markers");
    // Pointer and size are cleared before the new allocation, so a failure there leaves the state
    // without markers rather than with a freed pointer.
    ss->markers = nullptr;
    ss->markers_size = 0;
    if (p.Marker.data && p.Marker.size) {
        ss->markers = static_cast<std::uint8_t*>(kq_alloc_bytes(ss->lib_memory, p.Marker.size, "DCT markers"));
        if (!ss->markers) return kq_note_error(kq_error_vmerror);
        std::memcpy(ss->markers, p.Marker.data, p.Marker.size);
        ss->markers_size = p.Marker.size;
    }
    ss->no_marker = p.NoMarker;

    if ((code = dcte_put_samples(list, "HSamples", p.Colors, jcd, false)) < 0) return code;
    if ((code = dcte_put_samples(list, "VSamples", p.Colors, jcd, true)) < 0) return code;

    // The filter writes its own Adobe marker; libjpeg writes neither marker.
    cinfo->write_JFIF_header = FALSE;
    cinfo->write_Adobe_marker = FALSE;
    cinfo->restart_interval = static_cast<unsigned>(p.Resync);
    // A baseline interleaved scan allows at most 10 blocks in one unit, summed over the
    // components. Factors 2x2, 1x1, 1x1 give 4 + 1 + 1 = 6 and pass; three components at 2x2 give
    // 12 and are refused unless Relax is set.
    if (!jcd->Relax) {
        int sum = 0;
        for (int i = 0; i < p.Colors; ++i) sum += cinfo->comp_info[i].h_samp_factor * cinfo->comp_info[i].v_samp_factor;
        if (sum > 10) return kq_note_error(kq_error_rangecheck);
    }
    // Bytes in one input row at one byte per colour. With the ranges checked above the product is
    // at most 65535 * 4 = 262140.
    ss->row_size = static_cast<std::uint32_t>(p.Columns) * static_cast<std::uint32_t>(p.Colors);
    return 0;
}

namespace {

// A compressor set up like `cinfo` (size, colours, colour space) with
// libjpeg's defaults, to compare tables with; none when it cannot be made.
jpeg_compress_data* default_compressor(const stream_DCT_state* ss, const jpeg_compress_struct* cinfo) {
    // On success the caller owns the result and releases it with free_default_compressor. The
    // structure is zeroed before libjpeg sees it, and each failure path releases just what has
    // been made so far.
    auto* def = static_cast<jpeg_compress_data*>(
        kq_alloc_struct(ss->lib_memory, &st_jpeg_compress_data, "s_DCTE_get_params(default)"));
    if (!def) return nullptr;
    std::memset(static_cast<void*>(def), 0, sizeof(*def));
    def->memory = ss->lib_memory;
    def->owner = const_cast<stream_DCT_state*>(ss);
    if (kq_jpeg_create_compress(def) < 0) {
        kq_free_object(ss->lib_memory, def, "s_DCTE_get_params(default)");
        return nullptr;
    }
    def->cinfo.image_width = cinfo->image_width;
    def->cinfo.image_height = cinfo->image_height;
    def->cinfo.input_components = cinfo->input_components;
    def->cinfo.in_color_space = cinfo->in_color_space;
    // The defaults alone would choose the colour space from the input colours. Setting the one
    // really in use gives the same assignment of tables to components, so RGB kept as RGB is not
    // compared with YCbCr's tables.
    if (kq_jpeg_set_defaults(def) < 0 || kq_jpeg_set_colorspace(def, cinfo->jpeg_color_space) < 0) {
        kq_jpeg_destroy(def, reinterpret_cast<j_common_ptr>(&def->cinfo));
        kq_free_object(ss->lib_memory, def, "s_DCTE_get_params(default)");
        return nullptr;
    }
    return def;
}

void free_default_compressor(const stream_DCT_state* ss, jpeg_compress_data* def) {
    if (!def) return;
    kq_jpeg_destroy(def, reinterpret_cast<j_common_ptr>(&def->cinfo));
    kq_free_object(ss->lib_memory, def, "s_DCTE_get_params(default)");
}

// Follows the component's table number to the table itself, so callers compare contents and not
// slot numbers. The result is null for a number out of range or an empty slot.
const JQUANT_TBL* component_quant(const jpeg_compress_struct* c, int i) {
    const int n = c->comp_info[i].quant_tbl_no;
    return n >= 0 && n < NUM_QUANT_TBLS ? c->quant_tbl_ptrs[n] : nullptr;
}
const JHUFF_TBL* component_huff(const jpeg_compress_struct* c, int i, bool ac) {
    const int n = ac ? c->comp_info[i].ac_tbl_no : c->comp_info[i].dc_tbl_no;
    if (n < 0 || n >= NUM_HUFF_TBLS) return nullptr;
    return ac ? c->ac_huff_tbl_ptrs[n] : c->dc_huff_tbl_ptrs[n];
}
// Adds up the counts for code lengths 1 to 16 and caps the sum at 256, the size of huffval, so
// that copies and comparisons using it stay inside the array.
int huff_value_count(const JHUFF_TBL* t) {
    int n = 0;
    for (int b = 1; b <= 16; ++b) n += t->bits[b];
    return n > 256 ? 256 : n;
}
bool same_quant(const JQUANT_TBL* a, const JQUANT_TBL* b) {
    if (!a || !b) return a == b;
    return std::memcmp(a->quantval, b->quantval, sizeof a->quantval) == 0;
}
// Two absent tables are equal, an absent and a present one are not. Once the counts match, both
// tables have the same number of values, so the count taken from a serves for b as well.
bool same_huff(const JHUFF_TBL* a, const JHUFF_TBL* b) {
    if (!a || !b) return a == b;
    return std::memcmp(a->bits + 1, b->bits + 1, 16) == 0 &&
           std::memcmp(a->huffval, b->huffval, static_cast<std::size_t>(huff_value_count(a))) == 0;
}

// "QuantTables": one element per component, in zigzag order; a 64-byte
// string when QFactor is 1 and every value is a byte value, else 64 numbers
// divided by QFactor.
int write_quant_tables(kq_param_list* list, const stream_DCT_state* ss, const jpeg_compress_struct* cinfo) {
    const int colors = cinfo->num_components;
    kq_param_collection coll{nullptr, static_cast<std::uint32_t>(colors)};
    int code = param_begin_xmit_collection(list, "QuantTables", &coll, kq_param_collection_array);
    if (code < 0) return code;
    // Each key is built in a local buffer that is gone after its round of the loop, so the list is
    // told not to rely on the key's storage.
    kq_param_list_set_persist_keys(coll.list, 0);
    for (int i = 0; i < colors && code >= 0; ++i) {
        const JQUANT_TBL* t = component_quant(cinfo, i);
        if (!t) {
            code = kq_note_error(kq_error_rangecheck);
            break;
        }
        char key[12];
        element_key(key, i);
        bool bytes_ok = ss->q_factor == 1.0f;
        std::uint8_t b[DCTSIZE2];
        float f[DCTSIZE2];
        for (int z = 0; z < DCTSIZE2; ++z) {
            const unsigned q = t->quantval[natural_order[z]];
            bytes_ok = bytes_ok && q >= 1 && q <= 255;
            b[z] = static_cast<std::uint8_t>(q);
            // Dividing undoes the scaling done on reading: an entry of 8 at QFactor 0.5 is written
            // as 16, and reading it back gives 16 * 0.5 = 8. A factor of 0 cannot be divided by,
            // so the entry is then written as it stands.
            f[z] = ss->q_factor > 0 ? static_cast<float>(q) / ss->q_factor : static_cast<float>(q);
        }
        if (bytes_ok) {
            const kq_param_string str{b, DCTSIZE2, 0};
            code = param_write_string(coll.list, key, &str);
        } else {
            const kq_param_float_array fa{f, DCTSIZE2, 0};
            code = param_write_float_array(coll.list, key, &fa);
        }
    }
    const int end = param_end_xmit_collection(list, "QuantTables", &coll);
    return code < 0 ? code : end;
}

// "HuffTables": for each component its DC table then its AC table (the
// order the reader takes them in), each as 16 counts followed by the values.
int write_huff_tables(kq_param_list* list, const jpeg_compress_struct* cinfo) {
    const int colors = cinfo->num_components;
    kq_param_collection coll{nullptr, static_cast<std::uint32_t>(2 * colors)};
    int code = param_begin_xmit_collection(list, "HuffTables", &coll, kq_param_collection_array);
    if (code < 0) return code;
    kq_param_list_set_persist_keys(coll.list, 0);
    // Element e belongs to component e / 2, and odd elements are AC tables, matching the index
    // arithmetic in s_DCT_put_huffman_tables.
    for (int e = 0; e < 2 * colors && code >= 0; ++e) {
        const JHUFF_TBL* t = component_huff(cinfo, e / 2, (e & 1) != 0);
        if (!t) {
            code = kq_note_error(kq_error_rangecheck);
            break;
        }
        char key[12];
        element_key(key, e);
        std::uint8_t b[16 + 256];
        const int n = huff_value_count(t);
        std::memcpy(b, t->bits + 1, 16);
        std::memcpy(b + 16, t->huffval, static_cast<std::size_t>(n));
        const kq_param_string str{b, static_cast<std::uint32_t>(16 + n), 0};
        code = param_write_string(coll.list, key, &str);
    }
    const int end = param_end_xmit_collection(list, "HuffTables", &coll);
    return code < 0 ? code : end;
}

}  // namespace

// Writes the settings back under the keys that s_DCTE_put_params reads. The scalar keys are
// written on each call, a marker only when there is one; sampling factors and tables are left out
// when they equal the defaults, unless all is set.
int s_DCTE_get_params(kq_param_list* list, const stream_DCT_state* ss, bool all) {
    const jpeg_compress_data* jcd = ss->compress;
    if (!jcd) return kq_note_error(kq_error_unknownerror);
    const jpeg_compress_struct* cinfo = &jcd->cinfo;
    const int columns = static_cast<int>(cinfo->image_width);
    const int rows = static_cast<int>(cinfo->image_height);
    const int colors = cinfo->input_components;
    const kq_param_string marker{ss->markers, ss->markers_size, 0};
    const bool no_marker = ss->no_marker != 0;
    const int resync = static_cast<int>(cinfo->restart_interval);
    const int blend = 0;
    int code = 0;
    // Remembers a failure without stopping, so the remaining keys are still written. When several
    // writes fail, the code of the last one is returned.
    auto keep = [&code](int c) {
        if (c < 0) code = c;
    };
    keep(param_write_int(list, "Columns", &columns));
    keep(param_write_int(list, "Rows", &rows));
    keep(param_write_int(list, "Colors", &colors));
    if (ss->markers_size) keep(param_write_string(list, "Marker", &marker));
    keep(param_write_bool(list, "NoMarker", &no_marker));
    keep(param_write_int(list, "Resync", &resync));
    keep(param_write_int(list, "Blend", &blend));
    keep(param_write_int(list, "ColorTransform", &ss->color_transform));
    keep(param_write_float(list, "QFactor", &ss->q_factor));
    keep(param_write_int(list, "Picky", &jcd->Picky));
    keep(param_write_int(list, "Relax", &jcd->Relax));
    std::uint8_t h[MAX_COMPONENTS], v[MAX_COMPONENTS];
    bool differ = false;
    for (int i = 0; i < colors && i < MAX_COMPONENTS; ++i) {
        h[i] = static_cast<std::uint8_t>(cinfo->comp_info[i].h_samp_factor);
        v[i] = static_cast<std::uint8_t>(cinfo->comp_info[i].v_samp_factor);
        differ = differ || h[i] != 1 || v[i] != 1;
    }
    // Factors of 1 throughout are what the reader assumes when the keys are absent, so they can be
    // left out without changing the result.
    if (differ || all) {
        const kq_param_string hs{h, static_cast<std::uint32_t>(colors), 0};
        const kq_param_string vs{v, static_cast<std::uint32_t>(colors), 0};
        keep(param_write_string(list, "HSamples", &hs));
        keep(param_write_string(list, "VSamples", &vs));
    }

    // The tables, unless they are the ones a default compressor of the same
    // image would use.
    jpeg_compress_data* def = nullptr;
    // With all set no comparison is needed: def stays null, the loop below does not run, and both
    // flags already ask for the tables.
    if (!all) {
        def = default_compressor(ss, cinfo);
        if (!def) return kq_note_error(kq_error_vmerror);
    }
    const int ncomp = std::min(cinfo->num_components, MAX_COMPONENTS);
    bool quant_differs = all, huff_differs = all;
    for (int i = 0; def && i < ncomp; ++i) {
        const jpeg_compress_struct* d = &def->cinfo;
        if (i >= d->num_components) {
            quant_differs = huff_differs = true;
            break;
        }
        // One differing component is enough to write the whole set, because the reader expects a
        // table for each component. Default tables scaled by a QFactor other than 1 can differ
        // here as well and are then written out explicitly.
        quant_differs = quant_differs || !same_quant(component_quant(cinfo, i), component_quant(d, i));
        huff_differs = huff_differs || !same_huff(component_huff(cinfo, i, false), component_huff(d, i, false)) ||
                       !same_huff(component_huff(cinfo, i, true), component_huff(d, i, true));
    }
    // Released before the tables are written, since only the two flags are needed from here on; a
    // null def is accepted.
    free_default_compressor(ss, def);
    if (quant_differs) keep(write_quant_tables(list, ss, cinfo));
    if (huff_differs) keep(write_huff_tables(list, cinfo));
    return code;
}

}  // namespace corvane
