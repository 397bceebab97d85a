// The transparency compositor class: record creation, the queue rules of the
// band-list reader and the band-list byte form.
#include "base/transparency/pdf14_trans.h"

#include <climits>
#include <cmath>
#include <cstring>

#include "base/clist/clist_compositor.h"
#include "base/clist/clist_device.h"
#include "base/clist/clist_format.h"
#include "base/clist/clist_state.h"
#include "base/color/icc_manager.h"
#include "base/core/errors.h"
#include "base/core/lib_seams.h"
#include "base/core/unique_id.h"
#include "base/state/imager_state.h"

namespace corvane {

// Creates transparency compositor records, turns them into band-list bytes and back, and answers
// the band-list reader's questions about a queue of them. The action in a record's params decides
// which fields are written and read, which earlier record it closes and how it limits the rows.
// c_pdf14trans_write and c_pdf14trans_read mirror each other field by field, so a change to one
// needs the same change in the other. The queue rules follow the prev links set by
// pdf14trans_queue_link, which must be in place before c_pdf14trans_is_closing is asked.
const kq_struct_type_t st_pdf14trans = kq_make_struct_type<kq_pdf14trans_t>("kq_pdf14trans_t");

// New records get this table, including those rebuilt from the band list. Its address also
// identifies the class in kq_is_pdf14trans_compositor.
const kq_composite_type kq_composite_pdf14trans_type = {
    kq_compositor_id_pdf14trans,
    {
        .create_default_compositor = c_pdf14trans_create_default_compositor,
        .clist_write_update = kx_default_composite_clist_write_update,
        .clist_read_update = kx_default_composite_clist_read_update,
        .adjust_ctm = c_pdf14trans_adjust_ctm,
        .is_closing = c_pdf14trans_is_closing,
        .is_friendly = c_pdf14trans_is_friendly,
        .get_cropping = c_pdf14trans_get_cropping,
        .equal = c_pdf14trans_equal,
        .write = c_pdf14trans_write,
        .read = c_pdf14trans_read,
    },
};

// Has the same id and procedures as the table above and differs only in its address, which
// kq_is_pdf14trans_compositor accepts as well.
const kq_composite_type kq_composite_pdf14trans_no_clist_writer_type = {
    kq_compositor_id_pdf14trans,
    {
        .create_default_compositor = c_pdf14trans_create_default_compositor,
        .clist_write_update = kx_default_composite_clist_write_update,
        .clist_read_update = kx_default_composite_clist_read_update,
        .adjust_ctm = c_pdf14trans_adjust_ctm,
        .is_closing = c_pdf14trans_is_closing,
        .is_friendly = c_pdf14trans_is_friendly,
        .get_cropping = c_pdf14trans_get_cropping,
        .equal = c_pdf14trans_equal,
        .write = c_pdf14trans_write,
        .read = c_pdf14trans_read,
    },
};

namespace {

// The cast is unchecked, so callers must already know that the record belongs to this class.
const kq_pdf14trans_params_t& params_of(const kq_composite_t* pct) {
    return static_cast<const kq_pdf14trans_t*>(pct)->params;
}

// Little-endian host order, no alignment.
template <class T>
std::uint8_t* put_raw(std::uint8_t* p, T v) {
    // There is no check for room here; the writer fills a local buffer and tests the total length
    // once at the end.
    std::memcpy(p, &v, sizeof v);
    return p + sizeof v;
}

// A bounded reader: every field is checked against the bytes left.
struct pdf14_byte_reader {
    const std::uint8_t* p;
    std::uint32_t left;
    // Once a read fails this stays false, later reads yield zero, and p and left stop moving.
    // Callers can thus read a run of fields and test once.
    bool ok = true;
    template <class T>
    T get() {
        T v{};
        if (!ok || left < sizeof v) {
            ok = false;
            return v;
        }
        std::memcpy(&v, p, sizeof v);
        p += sizeof v;
        left -= static_cast<std::uint32_t>(sizeof v);
        return v;
    }
    void bytes(std::uint8_t* out, std::uint32_t n) {
        // On a short input the output array is left as it was, so the caller has to look at ok
        // before using it.
        if (!ok || left < n) {
            ok = false;
            return;
        }
        std::memcpy(out, p, n);
        p += n;
        left -= n;
    }
};

float clamp_unit(float v) {
    if (!(v >= 0.0f)) return 0.0f;   // NaN too
    return v > 1.0f ? 1.0f : v;
}

// Both ends are included.
bool in_range(int v, int lo, int hi) { return v >= lo && v <= hi; }

// Group rectangle in device space: the bbox through the record's ctm, floor
// of the low corner, ceiling of the high corner.
void group_rows(const kq_pdf14trans_params_t& p, double* y0, double* y1) {
    // All four corners are transformed, because under a rotation or a flip any of them can be the
    // lowest or highest. Only y is computed, as bands are ranges of rows.
    const kq_matrix& m = p.ctm;
    const double xs[2] = {p.bbox.px, p.bbox.qx};
    const double ys[2] = {p.bbox.py, p.bbox.qy};
    double lo = 0, hi = 0;
    // The first corner sets both limits. Starting from 0 instead would stretch a group that lies
    // wholly at positive y up to row 0.
    bool first = true;
    for (double x : xs) {
        for (double y : ys) {
            const double ty = x * m.xy + y * m.yy + m.ty;
            if (first || ty < lo) lo = ty;
            if (first || ty > hi) hi = ty;
            first = false;
        }
    }
    *y0 = std::floor(lo);
    *y1 = std::ceil(hi);
}

// Converting a double outside the range of int is undefined, so the value is limited first. NaN
// fails the first comparison and gives INT_MIN.
int clamp_to_int(double v) {
    if (!(v > INT_MIN)) return INT_MIN;
    if (v >= INT_MAX) return INT_MAX;
    return static_cast<int>(v);
}

// Rows 1.2 to 3.7 widen to 1 and 4, giving ry 1 and height 3 when the limits leave them alone.
void crop_as_group(const kq_pdf14trans_params_t& p, int* ry, int* rheight, int cmin, int cmax) {
    double y0, y1;
    group_rows(p, &y0, &y1);
    const int top = std::max(clamp_to_int(y0), cmin);
    // A group wholly outside the limits gets bottom below top and so height 0. The subtraction
    // below is done in 64 bits because the two may be far apart.
    const int bottom = std::min(clamp_to_int(y1), cmax);
    *ry = top;
    *rheight = static_cast<int>(std::max<std::int64_t>(0, std::int64_t{bottom} - top));
}

}  // namespace

// The new record starts with one reference. If allocation fails, *ppct is left as it was.
int kq_create_pdf14trans(kq_composite_t** ppct, const kq_pdf14trans_params_t* params, kq_memory_t* mem) {
    auto* pct = kq_alloc_struct_object<kq_pdf14trans_t>(mem, &st_pdf14trans, "kq_create_pdf14trans");
    if (!pct) return kq_error_vmerror;
    pct->type = &kq_composite_pdf14trans_type;
    pct->id = kq_next_ids(mem, 1);
    rc_init(pct, mem, 1);
    pct->idle = 0;
    // The record is not in a queue yet; pdf14trans_queue_link fills in prev later.
    pct->prev = pct->next = nullptr;
    // The whole struct is copied, so params may be a local of the caller, as it is in
    // c_pdf14trans_read.
    pct->params = *params;
    *ppct = pct;
    return 0;
}

// Null gives 0. The queue functions ask this before casting, because a queue may also hold records
// of other classes.
int kq_is_pdf14trans_compositor(const kq_composite_t* pct) {
    return pct && (pct->type == &kq_composite_pdf14trans_type ||
                   pct->type == &kq_composite_pdf14trans_no_clist_writer_type)
               ? 1
               : 0;
}

// Pushing the device fails with a null *pcdev; every other action hands back dev itself and
// creates nothing.
int c_pdf14trans_create_default_compositor(const kq_composite_t* pct, kx_device** pcdev, kx_device* dev,
                                           kq_imager_state*, kq_memory_t*) {
    // Interposing the compositor device (push) needs that device, which is
    // not part of this build: refused rather than silently ignored.
    if (params_of(pct).action == PDF14_PUSH_DEVICE) {
        *pcdev = nullptr;
        return kq_error_unregistered;
    }
    *pcdev = dev;
    return 0;
}

// Two records never count as equal, even with identical params, so one cannot be dropped as a
// repeat of the other on this answer.
bool c_pdf14trans_equal(const kq_composite_t*, const kq_composite_t*) { return false; }

// Sets *psize to the length needed even when it fails for lack of room or a null data pointer, so
// a caller can ask for the size first. For the two soft-mask colour actions it returns 0 and
// leaves *psize alone.
int c_pdf14trans_write(const kq_composite_t* pct, std::uint8_t* data, std::uint32_t* psize, kx_device* cdev) {
    const kq_pdf14trans_params_t& p = params_of(pct);
    if (p.action == PDF14_PUSH_SMASK_COLOR || p.action == PDF14_POP_SMASK_COLOR) return 0;
    // The bytes are assembled here, and data is touched only after the length has been accepted.
    std::uint8_t buf[cmd_max_compositor_size + 512];
    std::uint8_t* q = buf;
    *q++ = static_cast<std::uint8_t>(p.action);
    // The matrix has a variable length, so the length is asked for first and q advances by exactly
    // that much.
    const auto put_ctm = [&]() -> int {
        const int len = cmd_write_ctm_return_length_nodevice(&p.ctm);
        if (len < 0) return len;
        // cmd_write_ctm writes after a command byte at the position given.
        const int code = cmd_write_ctm(&p.ctm, q - 1, len);
        if (code < 0) return code;
        q += len;
        return 0;
    };
    // The hash field is written for every group colour to keep the layout fixed, but it is 0
    // unless the colour is ICC, so a leftover hash does not get out.
    const auto icc_hash = [&]() -> std::uint64_t {
        return p.group_color == PDF14_GROUP_ICC ? p.icc_hash : 0;
    };
    int code = 0;
    switch (p.action) {
        case PDF14_PUSH_DEVICE: q = put_raw<std::int32_t>(q, p.spot_color_count); break;
        case PDF14_BEGIN_TRANS_GROUP:
            // In the flags byte after the matrix, isolated is bit 0 and knockout bit 1, so a group
            // with both stores 3.
            if ((code = put_ctm()) < 0) return code;
            *q++ = static_cast<std::uint8_t>((p.isolated ? 1 : 0) | (p.knockout ? 2 : 0));
            *q++ = static_cast<std::uint8_t>(p.blend_mode);
            *q++ = static_cast<std::uint8_t>(p.group_color);
            // Behind the matrix a group takes 59 bytes: three single bytes, this count, two
            // floats, four doubles, the mask id and the 64-bit hash.
            q = put_raw<std::int32_t>(q, p.group_color_count);
            q = put_raw<float>(q, p.opacity);
            q = put_raw<float>(q, p.shape);
            q = put_raw<double>(q, p.bbox.px);
            q = put_raw<double>(q, p.bbox.py);
            q = put_raw<double>(q, p.bbox.qx);
            q = put_raw<double>(q, p.bbox.qy);
            q = put_raw<std::uint32_t>(q, p.mask_id);
            q = put_raw<std::uint64_t>(q, icc_hash());
            break;
        case PDF14_BEGIN_TRANS_MASK: {
            if ((code = put_ctm()) < 0) return code;
            // Checked before the count is narrowed to a byte and before it is used to index
            // background.
            if (!in_range(p.background_count, 0, pdf14_max_background)) return kq_error_rangecheck;
            q = put_raw<std::int32_t>(q, p.mask_subtype);
            *q++ = static_cast<std::uint8_t>(p.group_color);
            q = put_raw<std::int32_t>(q, p.group_color_count);
            *q++ = static_cast<std::uint8_t>(p.replacing ? 1 : 0);
            *q++ = static_cast<std::uint8_t>(p.transfer_is_identity ? 1 : 0);
            *q++ = static_cast<std::uint8_t>(p.background_count);
            q = put_raw<double>(q, p.bbox.px);
            q = put_raw<double>(q, p.bbox.py);
            q = put_raw<double>(q, p.bbox.qx);
            q = put_raw<double>(q, p.bbox.qy);
            q = put_raw<std::uint32_t>(q, p.mask_id);
            // With a count of 0 the gray background is left out too, and the reader then keeps its
            // default for it.
            if (p.background_count > 0) {
                for (int i = 0; i < p.background_count; ++i) q = put_raw<float>(q, p.background[i]);
                q = put_raw<float>(q, p.gray_background);
            }
            q = put_raw<std::uint64_t>(q, icc_hash());
            // An identity table is only flagged, which saves 256 bytes; the reader builds it again
            // as 0 to 255.
            if (!p.transfer_is_identity) {
                std::memcpy(q, p.transfer_table, 256);
                q += 256;
            }
            break;
        }
        case PDF14_SET_BLEND_PARAMS:
            *q++ = static_cast<std::uint8_t>(p.changed);
            // Only the fields flagged in changed follow, in this fixed order, which the reader
            // repeats. A change of opacity alone takes 6 bytes: action, changed and one float.
            if (p.changed & PDF14_SET_BLEND_MODE) *q++ = static_cast<std::uint8_t>(p.blend_mode);
            if (p.changed & PDF14_SET_TEXT_KNOCKOUT) *q++ = static_cast<std::uint8_t>(p.text_knockout);
            if (p.changed & PDF14_SET_OPACITY_ALPHA) q = put_raw<float>(q, p.opacity);
            if (p.changed & PDF14_SET_SHAPE_ALPHA) q = put_raw<float>(q, p.shape);
            if (p.changed & PDF14_SET_OVERPRINT) q = put_raw<std::int32_t>(q, p.overprint);
            if (p.changed & PDF14_SET_OVERPRINT_MODE) q = put_raw<std::int32_t>(q, p.overprint_mode);
            break;
        default: break;   // 1, 3, 5, 7, 8: the action byte alone
    }
    const auto need = static_cast<std::uint32_t>(q - buf);
    // The caller's room is saved here because the next line replaces it with the length needed.
    const std::uint32_t room = *psize;
    *psize = need;
    // The reader applies the same limit with the same + 3, so both ends accept the same lengths.
    if (need + 3 > static_cast<std::uint32_t>(cmd_max_compositor_size) || need > room || !data)
        return kq_error_rangecheck;
    // The profile travels in the band list's ICC table, found by its hash.
    if ((p.action == PDF14_BEGIN_TRANS_GROUP || p.action == PDF14_BEGIN_TRANS_MASK) &&
        p.group_color == PDF14_GROUP_ICC && cdev && p.icc_profile) {
        // When a profile has to be stored, cdev must be a band-list device; the cast does not
        // check. This comes after the length test, so a call that only asks for the size adds
        // nothing to the table.
        auto* cl = static_cast<kx_device_clist*>(cdev);
        // The lookup keeps a profile shared by several groups or masks from being entered again.
        if (!clist_icc_searchtable(cl, p.icc_hash)) {
            code = clist_icc_addentry(cl, p.icc_hash, p.icc_profile);
            if (code < 0) return code;
        }
    }
    std::memcpy(data, buf, need);
    return 0;
}

// Returns the number of bytes used, at least 1, when a record was made. A result of 0 means that
// no record exists and *ppct was not set.
int c_pdf14trans_read(kq_composite_t** ppct, const std::uint8_t* data, std::uint32_t size, kq_memory_t* mem) {
    if (size == 0) return kq_error_rangecheck;
    // Value-initialised, so fields the byte form leaves out keep their defaults.
    kq_pdf14trans_params_t p{};
    pdf14_byte_reader r{data + 1, size - 1};
    p.action = data[0];
    // The writer emits nothing for these two, so nothing is built for them here either.
    if (p.action == PDF14_PUSH_SMASK_COLOR || p.action == PDF14_POP_SMASK_COLOR) return 0;
    const auto get_ctm = [&]() -> bool {
        const int n = kx_matrix_decode(r.p, r.left, &p.ctm);
        // The decoder's count is checked against the bytes left before the reader moves on, so
        // left cannot wrap below zero.
        if (n < 0 || static_cast<std::uint32_t>(n) > r.left) return false;
        r.p += n;
        r.left -= static_cast<std::uint32_t>(n);
        return true;
    };
    switch (p.action) {
        case PDF14_PUSH_DEVICE:
            p.spot_color_count = r.get<std::int32_t>();
            // After a short read the value is 0 and passes; the check behind the switch then
            // reports the error.
            if (r.ok && p.spot_color_count < 0) return kq_error_rangecheck;
            break;
        case PDF14_BEGIN_TRANS_GROUP: {
            if (!get_ctm()) return kq_error_rangecheck;
            const auto flags = r.get<std::uint8_t>();
            // Undoes the writer's packing: a flags byte of 3 gives both isolated and knockout.
            p.isolated = flags & 1;
            p.knockout = (flags >> 1) & 1;
            p.blend_mode = r.get<std::uint8_t>();
            p.group_color = r.get<std::uint8_t>();
            p.group_color_count = r.get<std::int32_t>();
            p.opacity = r.get<float>();
            p.shape = r.get<float>();
            p.bbox.px = r.get<double>();
            p.bbox.py = r.get<double>();
            p.bbox.qx = r.get<double>();
            p.bbox.qy = r.get<double>();
            p.mask_id = r.get<std::uint32_t>();
            p.icc_hash = r.get<std::uint64_t>();
            // Tested before the range checks, because the zeros from a short read would pass them.
            if (!r.ok) return kq_error_rangecheck;
            // blend_mode was read from a single byte and cannot be negative, so only its upper
            // limit needs a check.
            if (p.blend_mode > pdf14_max_blend_mode || !in_range(p.group_color, 0, 6) ||
                p.group_color_count < 0)
                return kq_error_rangecheck;
            p.opacity = clamp_unit(p.opacity);
            p.shape = clamp_unit(p.shape);
            break;
        }
        case PDF14_BEGIN_TRANS_MASK: {
            if (!get_ctm()) return kq_error_rangecheck;
            p.mask_subtype = r.get<std::int32_t>();
            p.group_color = r.get<std::uint8_t>();
            p.group_color_count = r.get<std::int32_t>();
            p.replacing = r.get<std::uint8_t>();
            p.transfer_is_identity = r.get<std::uint8_t>();
            p.background_count = r.get<std::uint8_t>();
            p.bbox.px = r.get<double>();
            p.bbox.py = r.get<double>();
            p.bbox.qx = r.get<double>();
            p.bbox.qy = r.get<double>();
            p.mask_id = r.get<std::uint32_t>();
            if (!r.ok) return kq_error_rangecheck;
            // The background count must be checked before the loop below uses it to index the
            // array.
            if (p.background_count > pdf14_max_background || !in_range(p.mask_subtype, 0, 1) ||
                !in_range(p.group_color, 0, 6) || p.group_color_count < 0)
                return kq_error_rangecheck;
            if (p.background_count > 0) {
                for (int i = 0; i < p.background_count; ++i) p.background[i] = clamp_unit(r.get<float>());
                p.gray_background = clamp_unit(r.get<float>());
            }
            // Sits behind the optional background, as in the writer. Only the hash travels in
            // these bytes, not the profile itself.
            p.icc_hash = r.get<std::uint64_t>();
            if (p.transfer_is_identity) {
                for (int i = 0; i < 256; ++i) p.transfer_table[i] = static_cast<std::uint8_t>(i);
            } else {
                r.bytes(p.transfer_table, 256);
            }
            if (!r.ok) return kq_error_rangecheck;
            break;
        }
        case PDF14_SET_BLEND_PARAMS:
            p.changed = r.get<std::uint8_t>();
            if (p.changed & PDF14_SET_BLEND_MODE) p.blend_mode = r.get<std::uint8_t>();
            if (p.changed & PDF14_SET_TEXT_KNOCKOUT) p.text_knockout = r.get<std::uint8_t>();
            if (p.changed & PDF14_SET_OPACITY_ALPHA) p.opacity = clamp_unit(r.get<float>());
            if (p.changed & PDF14_SET_SHAPE_ALPHA) p.shape = clamp_unit(r.get<float>());
            if (p.changed & PDF14_SET_OVERPRINT) p.overprint = r.get<std::int32_t>();
            if (p.changed & PDF14_SET_OVERPRINT_MODE) p.overprint_mode = r.get<std::int32_t>();
            // If the mode bit was clear, blend_mode still holds its default here and the range
            // check does not apply to anything read.
            if (!r.ok || p.blend_mode > pdf14_max_blend_mode) return kq_error_rangecheck;
            break;
        default: break;
    }
    if (!r.ok) return kq_error_rangecheck;
    // May be less than size: bytes behind this record are left for the caller, which moves on by
    // the returned count.
    const std::uint32_t used = size - r.left;
    if (used + 3 > static_cast<std::uint32_t>(cmd_max_compositor_size)) return kq_error_rangecheck;
    const int code = kq_create_pdf14trans(ppct, &p, mem);
    return code < 0 ? code : static_cast<int>(used);
}

// Puts the record's matrix, shifted to the band origin, into the imager state and leaves the
// record unchanged. With tx 100 and x0 30 the state gets 70.
int c_pdf14trans_adjust_ctm(kq_composite_t* pct, int x0, int y0, kq_imager_state* pis) {
    const kq_matrix& m = params_of(pct).ctm;
    kq_matrix adjusted = m;
    adjusted.tx = m.tx - static_cast<float>(x0);
    adjusted.ty = m.ty - static_cast<float>(y0);
    static_cast<kq_matrix&>(pis->ctm) = adjusted;
    // Only the matrix part of ctm was replaced above, so the fixed-point translation kept beside
    // it no longer matches and must be marked invalid.
    pis->ctm.translation_fixed_valid = 0;
    return 0;
}

// Walks back from *ppcte to the record that opened an operation. It returns code when found, 2
// when the queue runs out and 0 when another record stands in the way. *ppcte is left on the last
// record looked at.
int find_opening_op(int opening_op, kq_composite_t** ppcte, int code) {
    kq_composite_t* pct = *ppcte;
    for (;;) {
        if (!pct) return 2;   // start of the queue
        *ppcte = pct;
        // A record of another class ends the search, and it also has no prev link of this kind to
        // follow.
        if (!kq_is_pdf14trans_compositor(pct)) return 0;
        const auto* rec = static_cast<kq_pdf14trans_t*>(pct);
        const int op = rec->params.action;
        if (op == opening_op) return code;
        // Blend parameter changes are passed over in every search. What else may lie between
        // depends on the opening operation.
        if (op != PDF14_SET_BLEND_PARAMS) {
            // Between the two ends of a mask nothing but blend changes is accepted.
            if (opening_op == PDF14_BEGIN_TRANS_MASK) return 0;
            const bool mask_op = op == PDF14_BEGIN_TRANS_MASK || op == PDF14_END_TRANS_MASK;
            const bool group_op = op == PDF14_BEGIN_TRANS_GROUP || op == PDF14_END_TRANS_GROUP;
            // A group search also steps over masks. Ending a group over the queue begin group,
            // begin mask, end mask therefore still finds the first record and returns code.
            if (opening_op == PDF14_BEGIN_TRANS_GROUP && !mask_op) return 0;
            // A device search steps over both masks and groups.
            if (opening_op == PDF14_PUSH_DEVICE && !mask_op && !group_op) return 0;
        }
        pct = rec->prev;
    }
}

// Records of other classes are ignored. The first record in a queue gets a null prev, which is
// what ends the backward walks.
void pdf14trans_queue_link(kq_composite_t* pct, kq_composite_t* prev) {
    if (kq_is_pdf14trans_compositor(pct)) static_cast<kq_pdf14trans_t*>(pct)->prev = prev;
}

void pdf14trans_mark_idle(kq_composite_t* pct) {
    if (kq_is_pdf14trans_compositor(pct)) {
        auto* rec = static_cast<kq_pdf14trans_t*>(pct);
        // The flag is kept in the record and in its params, so a copy of the params carries it
        // too.
        rec->idle = 1;
        rec->params.idle = 1;
    }
}

// On entry *ppcte is the queue record to start from, or null for an empty queue; the search moves
// it back. Negative results are errors.
int c_pdf14trans_is_closing(const kq_composite_t* pct, kq_composite_t** ppcte, kx_device*) {
    const kq_pdf14trans_params_t& p = params_of(pct);
    switch (p.action) {
        case PDF14_POP_DEVICE:
            // An empty queue gives 0 for a device pop but 2 for the end of a group or mask below.
            if (!*ppcte) return 0;
            return find_opening_op(PDF14_PUSH_DEVICE, ppcte, 5);
        case PDF14_END_TRANS_GROUP:
            if (!*ppcte) return 2;
            return find_opening_op(PDF14_BEGIN_TRANS_GROUP, ppcte, 6);
        case PDF14_END_TRANS_MASK:
            if (!*ppcte) return 2;
            return find_opening_op(PDF14_BEGIN_TRANS_MASK, ppcte, 6);
        case PDF14_SET_BLEND_PARAMS: {
            // Looks back only through an unbroken run of blend parameter records; anything else
            // ends the search with 0.
            kq_composite_t* q = *ppcte;
            while (q) {
                *ppcte = q;
                if (!kq_is_pdf14trans_compositor(q)) return 0;
                const auto* rec = static_cast<kq_pdf14trans_t*>(q);
                if (rec->params.action != PDF14_SET_BLEND_PARAMS) return 0;
                // The older record is covered only if the new one sets every field it set. Older
                // bits 0001 against new 0101 leave nothing and give 4; the other way round 0100
                // remains and gives 0.
                if (rec->params.channel_selector == p.channel_selector)
                    return (rec->params.changed & ~p.changed) == 0 ? 4 : 0;
                // A record for another channel selector neither matches nor blocks, so the walk
                // goes on past it.
                q = rec->prev;
            }
            return 0;
        }
        default: return p.action > PDF14_POP_SMASK_COLOR || p.action < 0 ? kq_error_unregistered : 0;
    }
}

int c_pdf14trans_is_friendly(const kq_composite_t* pct, std::uint8_t cmd0, std::uint8_t cmd1) {
    const int action = params_of(pct).action;
    // Only these two actions can be friendly; for them the answer depends on the two command
    // bytes.
    if (action != PDF14_PUSH_DEVICE && action != PDF14_END_TRANS_GROUP) return 0;
    if (cmd0 == band_op_extended && (cmd1 == 2 || cmd1 == 3)) return 1;
    // The top two bits of cmd1 must be 10, so the values 128 to 191 match.
    if (cmd0 == 6 && (cmd1 >> 6) == 2) return 1;
    return 0;
}

// *ry and *rheight are set only for the push and rows results. For pop, current and none they keep
// their old contents, so the caller must look at the result first.
int c_pdf14trans_get_cropping_in(const kq_composite_t* pct, int* ry, int* rheight, int cmin, int cmax) {
    const kq_pdf14trans_params_t& p = params_of(pct);
    switch (p.action) {
        case PDF14_BEGIN_TRANS_GROUP: crop_as_group(p, ry, rheight, cmin, cmax); return clist_crop_push;
        case PDF14_BEGIN_TRANS_MASK:
            // Only a gray background of exactly 1 lets the mask be cropped to its box; any other
            // value makes it cover every row from cmin to cmax.
            if (p.gray_background != 1.0f) {
                *ry = cmin;
                *rheight = static_cast<int>(std::min<std::int64_t>(INT_MAX, std::int64_t{cmax} - cmin));
            } else {
                crop_as_group(p, ry, rheight, cmin, cmax);
            }
            return clist_crop_push;
        case PDF14_END_TRANS_GROUP:
        case PDF14_END_TRANS_MASK:
        case PDF14_PUSH_SMASK_COLOR:
        case PDF14_POP_SMASK_COLOR: return clist_crop_pop;
        case PDF14_SET_BLEND_PARAMS:
            // Blend changes normally keep the current rows; with this flag they bring a box of
            // their own, computed as for a group.
            if (p.crop_blend_params) {
                crop_as_group(p, ry, rheight, cmin, cmax);
                return clist_crop_rows;
            }
            return clist_crop_current;
        case PDF14_PUSH_TRANS_STATE:
        case PDF14_POP_TRANS_STATE: return clist_crop_current;
        default: return clist_crop_none;
    }
}

// With these limits a group from row -5 to row 10 gives ry 0 and height 10, and an uncropped mask
// gives 0 and INT_MAX.
int c_pdf14trans_get_cropping(const kq_composite_t* pct, int* ry, int* rheight) {
    // The band-list writer bounds the rows by its own cropping range.
    return c_pdf14trans_get_cropping_in(pct, ry, rheight, 0, INT_MAX);
}

}  // namespace corvane
