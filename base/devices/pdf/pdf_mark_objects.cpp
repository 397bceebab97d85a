// pdfmark operators that build objects rather than document structure:
// named arrays, dictionaries and streams filled piece by piece (OBJ, PUT,
// .PUTINTERVAL, APPEND, .PUTDICT, .PUTSTREAM, CLOSE), named images (NI),
// namespaces of names, reusable forms (BP, EP, SP) and PostScript
// pass-through (PS).
//
// A finished form is written when its name is bound (at EP, or at once for
// PostScript XObjects): its object stays with its resource record, which
// the page resources need, and the namespace receives a small stand-in
// object with the form's number, kind and resource, so that SP and
// references find it and each object has exactly one owner.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "base/core/diag.h"
#include "base/core/errors.h"
#include "base/core/lib_ctx.h"
#include "base/devices/pdf/pdf_mark.h"
#include "base/devices/pdf/pdf_named.h"
#include "base/devices/pdf/pdf_text_seam.h"
#include "base/memory/memory.h"
#include "base/param/param_print.h"
#include "base/stream/filter_ascii.h"
#include "base/stream/filter_flate.h"
#include "base/stream/filter_lzw.h"
#include "base/stream/stream.h"
#include "base/stream/stream_print.h"

namespace corvane {

namespace {

// ---- Named objects ---------------------------------------------------------------------------

// The feeding chain of a named stream: a COS write stream, ASCII85 when
// binary output is not allowed, then Flate (or LZW) where the data enter.
int setup_pdfmark_stream_compression(kx_device_pdf* pdev, cos_stream_t* pcs) {
    kq_memory_t* mem = pdev->output_memory;
    // The chain is built from its output end: `s` starts as the COS write stream, and each
    // `encode` puts a filter in front of it and leaves `s` on the new entry point.
    stream* s = cos_write_stream_alloc(pcs, pdev, "setup_pdfmark_stream_compression");
    if (!s) return_error(kq_error_vmerror);
    // Flate needs both the parameter and a language version above 3009; a version of exactly 3009
    // still gets LZW.
    const stream_template* templat = pdev->params.UseFlateCompression && pdev->language_version > 3009
                                         ? &s_zlibE_template
                                         : &s_LZWE_template;
    int code = 0;
    // ASCII85 goes on before the compressor so that it sits next to the COS stream and turns
    // compressed bytes into text. In the other order the compressor's binary output would reach
    // the file.
    if (!pdev->binary_allowed) code = encode(&s, &s_A85E_template, mem);
    if (code >= 0) code = encode(&s, templat, mem);
    // The filter entries are derived from the chain itself, so this has to follow the last
    // `encode`.
    if (code >= 0) code = pdf_put_filters(cos_stream_dict(pcs), pdev, s, &pdf_filter_names);
    if (code < 0) {
        // Nothing of the chain stays.
        s_close_filters(&s, pdev->streams_file.strm);
        // A failure of another kind is reported as a memory error too, so callers see a single
        // code from this function.
        return code == kq_error_vmerror ? code : kq_note_error(kq_error_vmerror);
    }
    // Set only once the whole chain stands; PUTSTREAM tests this pointer before it writes.
    pcs->feeding_stream = s;
    return 0;
}

// The operand's text becomes the element as it stands, with no parsing: a number, a name or a
// reference is stored as its characters.
int pm_value_put(cos_array_t* pca, std::int64_t index, const kq_param_string* v) {
    cos_value_t value;
    return cos_array_put(pca, index, cos_string_value(&value, v->data, v->size));
}

// A named array still open for elements; -20 of another kind, -15 written.
int pm_get_array(kx_device_pdf* pdev, const kq_param_string* name, cos_array_t** ppca) {
    const int code = pdf_get_named(pdev, name, &cos_array_procs, ppca);
    if (code < 0) return code;
    // The elements of a written array are already in the output, so a later change could not reach
    // them.
    if ((*ppca)->written_flag) return_error(kq_error_rangecheck);
    return 0;
}

}  // namespace

// Creates an empty named object for the other operators to fill. The single pair must be "/type"
// with "/array", "/dict" or "/stream", and the name is mandatory, since nothing could refer to the
// object without it.
int pdfmark_OBJ(kx_device_pdf* pdev, kq_param_string* pairs, std::uint32_t count,
                const kq_matrix*, const kq_param_string* objname) {
    if (!objname || count != 2 || !pdf_key_eq(&pairs[0], "/type")) return_error(kq_error_rangecheck);
    const cos_kind_procs* cotype;
    if (pdf_key_eq(&pairs[1], "/array")) {
        cotype = &cos_array_procs;
    } else if (pdf_key_eq(&pairs[1], "/dict")) {
        cotype = &cos_dict_procs;
    } else if (pdf_key_eq(&pairs[1], "/stream")) {
        cotype = &cos_stream_procs;
    } else {
        return_error(kq_error_rangecheck);
    }
    cos_object_t* pco = nullptr;
    int code = pdf_make_named(pdev, objname, cotype, &pco, true);
    // A repeated OBJ of the same kind returns before the stream setup below. A stream being filled
    // therefore keeps its chain and data, and one that CLOSE has ended is not opened again.
    if (code == kq_error_rangecheck) {
        // The name has a kind already: the same kind is no change.
        if (pdf_refer_named(pdev, objname, &pco) < 0 || pco->kind_procs != cotype)
            return_error(kq_error_rangecheck);
        return 0;
    }
    if (code < 0) return code;
    if (cotype == &cos_stream_procs) {
        // Marks the stream as accepting data: PUTSTREAM and CLOSE both refuse it without this
        // flag, and SP refuses to show it while the flag is set.
        pco->open_flag = 1;
        code = setup_pdfmark_stream_compression(pdev, pco);
        if (code < 0) return code;
    }
    return 0;
}

// Operands are the array's name, a zero-based index and the value. The name and the index are both
// checked before the array is touched.
int pdfmark_PUT(kx_device_pdf* pdev, kq_param_string* pairs, std::uint32_t count,
                const kq_matrix*, const kq_param_string*) {
    if (count != 3) return_error(kq_error_rangecheck);
    cos_array_t* pca;
    int code = pm_get_array(pdev, &pairs[0], &pca);
    if (code < 0) return code;
    int index;
    if ((code = pdfmark_scan_int(&pairs[1], &index)) < 0) return code;
    if (index < 0) return_error(kq_error_rangecheck);
    return pm_value_put(pca, index, &pairs[2]);
}

// Operands are the array's name, a start index and any number of values, which go to consecutive
// places: index 5 with three values fills 5, 6 and 7. With no values the name and index are still
// checked and nothing is stored.
int pdfmark_PUTINTERVAL(kx_device_pdf* pdev, kq_param_string* pairs, std::uint32_t count,
                        const kq_matrix*, const kq_param_string*) {
    if (count < 2) return_error(kq_error_rangecheck);
    cos_array_t* pca;
    int code = pm_get_array(pdev, &pairs[0], &pca);
    if (code < 0) return code;
    int index;
    if ((code = pdfmark_scan_int(&pairs[1], &index)) < 0) return code;
    if (index < 0) return_error(kq_error_rangecheck);
    for (std::uint32_t i = 2; i < count; ++i) {
        // The sum is made in 64 bits, so a start index near the largest int does not wrap to a
        // negative one. A failure here leaves the elements stored so far in the array.
        code = pm_value_put(pca, std::int64_t{index} + (i - 2), &pairs[i]);
        if (code < 0) return code;
    }
    return 0;
}

// Takes exactly one value and no index; the array itself chooses the place.
int pdfmark_APPEND(kx_device_pdf* pdev, kq_param_string* pairs, std::uint32_t count,
                   const kq_matrix*, const kq_param_string*) {
    if (count != 2) return_error(kq_error_rangecheck);
    cos_array_t* pca;
    const int code = pm_get_array(pdev, &pairs[0], &pca);
    if (code < 0) return code;
    cos_value_t value;
    return cos_array_add(pca, cos_string_value(&value, pairs[1].data, pairs[1].size));
}

int pdfmark_PUTDICT(kx_device_pdf* pdev, kq_param_string* pairs, std::uint32_t count,
                    const kq_matrix*, const kq_param_string*) {
    if (count < 1) return_error(kq_error_rangecheck);
    cos_object_t* pco;
    // Looked up without a required kind, because both dictionaries and streams are accepted; for a
    // stream the pairs go to its dictionary. A name that is so far only a forward reference has
    // the generic kind and ends in the typecheck below.
    const int code = pdf_refer_named(pdev, &pairs[0], &pco);
    if (code < 0) return code;
    if (pco->kind_procs != &cos_dict_procs && pco->kind_procs != &cos_stream_procs)
        return_error(kq_error_typecheck);
    if (pco->written_flag) return_error(kq_error_rangecheck);
    // The name is left out of the count, so the operands after it must be even in number: a count
    // of 3 is one pair, while 4 leaves three strings and gives -15 before any pair is stored.
    return pdfmark_put_pairs(pco, pairs + 1, count - 1);
}

// Feeds the strings after the name through the stream's filter chain in order. Nothing is put
// between them, so "ab" and "cd" arrive as "abcd", and repeated requests continue where the last
// one stopped.
int pdfmark_PUTSTREAM(kx_device_pdf* pdev, kq_param_string* pairs, std::uint32_t count,
                      const kq_matrix*, const kq_param_string*) {
    if (count < 2) return_error(kq_error_rangecheck);
    cos_stream_t* pcs;
    const int code = pdf_get_named(pdev, &pairs[0], &cos_stream_procs, &pcs);
    if (code < 0) return code;
    // A written stream has no chain left to take data.
    if (!pcs->open_flag || !pcs->feeding_stream || pcs->written_flag)
        return_error(kq_error_rangecheck);
    for (std::uint32_t i = 1; i < count; ++i) {
        std::uint32_t written = 0;
        // A short count is as much a failure as an error code. Strings before the failing one have
        // already entered the chain and are not taken back.
        if (sputs(pcs->feeding_stream, pairs[i].data, pairs[i].size, &written) < 0 ||
            written != pairs[i].size)
            return_error(kq_error_ioerror);
    }
    return 0;
}

int pdfmark_CLOSE(kx_device_pdf* pdev, kq_param_string* pairs, std::uint32_t count,
                  const kq_matrix*, const kq_param_string*) {
    if (count != 1) return_error(kq_error_rangecheck);
    cos_stream_t* pcs;
    const int code = pdf_get_named(pdev, &pairs[0], &cos_stream_procs, &pcs);
    if (code < 0) return code;
    if (!pcs->open_flag) return_error(kq_error_rangecheck);
    // Only the flag changes: further PUTSTREAM requests and a second CLOSE are refused, while the
    // filter chain stays attached to the stream.
    pcs->open_flag = 0;
    return 0;
}

// Makes a named dictionary and puts it on the named-image stack, where it waits for an image to be
// written into it. Unlike OBJ, a name that already has a kind is an error here, even if the kind
// is the same.
int pdfmark_NI(kx_device_pdf* pdev, kq_param_string*, std::uint32_t count, const kq_matrix*,
               const kq_param_string* objname) {
    if (!objname || count != 0) return_error(kq_error_rangecheck);
    cos_dict_t* pcd;
    const int code = pdf_make_named(pdev, objname, &cos_dict_procs, &pcd, true);
    if (code < 0) return code;
    return cos_array_add_object(pdev->ni_stack, pcd);
}

int pdfmark_NamespacePush(kx_device_pdf* pdev, kq_param_string*, std::uint32_t count,
                          const kq_matrix*, const kq_param_string*) {
    if (count != 0) return_error(kq_error_rangecheck);
    return pdf_push_namespace(pdev);
}

int pdfmark_NamespacePop(kx_device_pdf* pdev, kq_param_string*, std::uint32_t count,
                         const kq_matrix*, const kq_param_string*) {
    if (count != 0) return_error(kq_error_rangecheck);
    // Nothing pushed: nothing is written early either.
    if (!pdev->namespace_stack || !pdev->namespace_stack->elements) return_error(kq_error_rangecheck);
    // An image being written into one of its objects: the namespace stays
    // until the image ends, and nothing of it is written early.
    if (pdf_namespace_has_open_image(pdev)) return_error(kq_error_rangecheck);
    // Writing comes before the pop because `local_named_objects` must still be the namespace being
    // left. If the write fails the pop is not reached and the namespace stays current.
    const int code = pdf_write_namespace(pdev, pdev->local_named_objects);
    if (code < 0) return code;
    return pdf_pop_namespace(pdev);
}

// ---- Forms ----------------------------------------------------------------------------------

int start_XObject(kx_device_pdf* pdev, int, cos_stream_t** ppcs) {
    int code = pdf_open_page(pdev, PDF_IN_STREAM);
    if (code < 0) return code;
    pdf_resource_t* pres = nullptr;
    code = pdf_enter_substream(pdev, rt_xobject, 0, &pres, false, pdev->CompressFonts != 0);
    if (code < 0) return code;
    // The flag and the dictionary are set only after the substream has been entered; EP requires
    // both before it will end a form.
    pdev->in_pdfmark_form = 1;
    pdev->substream_resources = cos_dict_alloc(pdev, "start_XObject");
    if (!pdev->substream_resources) return_error(kq_error_vmerror);
    cos_stream_t* pcs = pres->object;
    if (pdev->ForOPDFRead) {
        code = cos_dict_put_c_key_bool(cos_stream_dict(pcs), "/.Global", true);
        if (code < 0) return code;
    }
    pres->named = 1;
    // Starting at 0 keeps the form out of the use marks until something shows it: SP and PS add
    // the bit of the current `used_mask` when they emit the "Do".
    pres->where_used = 0;
    pcs->resource = pres;
    *ppcs = pcs;
    return 0;
}

namespace {

// A named image still waiting for its image (NI) is on the named-image
// stack by pointer, not owned there: an object about to be freed leaves
// its places on the stack as nulls, so that the image meant for it is
// written unnamed and the images below it keep theirs.
void forget_pending_image(kx_device_pdf* pdev, const cos_object_t* pco) {
    if (!pdev->ni_stack) return;
    for (const cos_array_element_t* e = cos_array_element_first(pdev->ni_stack); e;) {
        std::int64_t index;
        const cos_value_t* v;
        e = cos_array_element_next(e, &index, &v);
        // The walk does not stop at a match, since the same object may hold more than one place on
        // the stack.
        if (v->kind != COS_VALUE_OBJECT || v->contents.object != pco) continue;
        cos_value_t null_value;
        // An index already present: the value is replaced in place, nothing
        // is allocated and the walk's next element stays.
        (void)cos_array_put_no_copy(pdev->ni_stack, index,
                                    cos_c_string_value(&null_value, "null"));
    }
}

}  // namespace

int pdfmark_bind_named_object(kx_device_pdf* pdev, const kq_param_string* objname,
                              pdf_resource_t** ppres) {
    const bool named = objname && objname->size != 0;
    cos_object_t* old = nullptr;
    if (named) {
        const cos_value_t* v = cos_dict_find(pdev->local_named_objects, objname->data, objname->size);
        if (v) {
            if (v->kind != COS_VALUE_OBJECT && v->kind != COS_VALUE_RESOURCE)
                return_error(kq_error_rangecheck);
            old = v->contents.object;
            // Its image still to be written into it (PS and EP refuse first).
            if (old->image_open_flag) return_error(kq_error_rangecheck);
            // References made before the form existed carry this object's number. If {f} was
            // referred to as object 12, the form must become object 12, or those references would
            // lead nowhere.
            if (old->kind_procs == &cos_generic_procs) {
                // A forward reference: the form takes its number.
                pdf_reserve_object_id(pdev, *ppres, old->object_number);
            } else if (!old->written_flag) {
                // The name is about to pass to the form, after which the namespace no longer leads
                // to this object, so its contents are output now.
                const int code = cos_write_object(old, pdev, 5);
                if (code < 0) return code;
                old->written_flag = 1;
            }
        }
    }
    // A number of -1 means none has been given yet. A form that took over a forward reference's
    // number skips this step, as replacing it by an equal resource would lose that number. For a
    // named form the last argument is false, and the writing is left to the code below.
    if ((*ppres)->object->object_number == -1) {
        const int code = pdf_substitute_resource(pdev, ppres, rt_xobject, nullptr, !named);
        if (code < 0) return code;
        (*ppres)->where_used |= pdev->used_mask;
    }
    if (!named) return 0;
    // Read only now, because the substitution above may have changed `*ppres` to another resource.
    pdf_resource_t* pres = *ppres;
    cos_object_t* form = pres->object;
    if (!form->written_flag) {
        const int code = cos_write_object(form, pdev, rt_xobject);
        if (code < 0) return code;
        form->written_flag = 1;
    }
    // The namespace's stand-in: the forward reference itself when there
    // was one, else a new object.
    cos_object_t* alias = old && old->kind_procs == &cos_generic_procs ? old : nullptr;
    if (!alias) {
        alias = cos_object_alloc(pdev, "pdfmark_bind_named_object");
        if (!alias) return_error(kq_error_vmerror);
    }
    cos_become(alias, &cos_stream_procs);
    alias->object_number = form->object_number;
    alias->form_flag = 1;
    alias->open_flag = 0;
    alias->written_flag = 1;
    alias->resource = pres;
    // The forward reference was converted in place and is already stored under the name, so there
    // is nothing to insert or free.
    if (alias == old) return 0;
    cos_value_t value;
    const int code = cos_dict_put(pdev->local_named_objects, objname->data, objname->size,
                                  cos_object_value(&value, alias));
    if (code < 0) {
        cos_free(alias, "pdfmark_bind_named_object");
        return code;
    }
    // The object the name had before was written and is no longer named.
    // A named image's stream stays with its resource record.
    if (old) {
        // Must come before the free, or the named-image stack would keep a pointer to released
        // memory.
        forget_pending_image(pdev, old);
        if (!pdf_named_image_to_resource(old)) cos_free(old, "pdfmark_bind_named_object(old)");
    }
    return 0;
}

// Begins recording a form that EP ends. The box is stored transformed by the current matrix and
// /Matrix holds that matrix's inverse, so SP can apply its own matrix in place of this one. With
// matrix [2 0 0 2 10 10], a /BBox of [0 0 100 50] becomes [10 10 210 110] and /Matrix is [0.5 0 0
// 0.5 -5 -5].
int pdfmark_BP(kx_device_pdf* pdev, kq_param_string* pairs, std::uint32_t count,
               const kq_matrix* pctm, const kq_param_string* objname) {
    if (!objname || count != 2 || !pdf_key_eq(&pairs[0], "/BBox")) return_error(kq_error_rangecheck);
    kq_matrix ictm;
    // The inversion and the checks down to the `used_mask` test come before `start_XObject`, so a
    // request refused by them leaves no substream open.
    int code = kq_matrix_invert(pctm, &ictm);
    if (code < 0) return code;
    // The operand is not null-terminated, so it is copied for `sscanf`; 100 characters and the
    // terminator fill `chars` exactly.
    if (pairs[1].size > 100) return_error(kq_error_limitcheck);
    char chars[101];
    std::memcpy(chars, pairs[1].data, pairs[1].size);
    chars[pairs[1].size] = 0;
    kq_rect bbox;
    // `%lg` also accepts "inf" and "nan", which PDF numbers cannot express, hence the tests beside
    // the count of four.
    if (std::sscanf(chars, "[%lg %lg %lg %lg]", &bbox.p.x, &bbox.p.y, &bbox.q.x, &bbox.q.y) != 4 ||
        !std::isfinite(bbox.p.x) || !std::isfinite(bbox.p.y) || !std::isfinite(bbox.q.x) ||
        !std::isfinite(bbox.q.y))
        return_error(kq_error_rangecheck);
    // A matrix may be invertible and still have an inverse too large for a float: a scale of 1e-39
    // asks for 1e39, above the limit of about 3.4e38.
    for (const float f : {ictm.xx, ictm.xy, ictm.yx, ictm.yy, ictm.tx, ictm.ty}) {
        if (!std::isfinite(f)) return_error(kq_error_undefinedresult);
    }
    // A zero after the shift means `used_mask` already stands on its highest bit and no further
    // one is left, so deeper nesting is refused.
    if ((pdev->used_mask << 1) == 0) return_error(kq_error_limitcheck);
    cos_stream_t* pcs = nullptr;
    code = start_XObject(pdev, 0, &pcs);
    if (code < 0) return code;
    // The name must outlive this request, because EP arrives in a later one. The device holds the
    // copy until EP or `pdfmark_abandon_forms` frees it.
    auto* name = kq_alloc_string(pdev->memory, objname->size, "pdfmark_PS");
    if (!name) return_error(kq_error_vmerror);
    std::memcpy(name, objname->data, objname->size);
    pdev->object_name = kq_param_string{name, objname->size, 0};
    pcs->form_flag = 1;
    kq_rect box;
    kq_bbox_transform(&bbox, pctm, &box);
    char text[200];
    cos_dict_t* pcd = cos_stream_dict(pcs);
    if ((code = cos_dict_put_c_strings(pcd, "/Type", "/XObject")) < 0 ||
        (code = cos_dict_put_c_strings(pcd, "/Subtype", "/Form")) < 0 ||
        (code = cos_dict_put_c_strings(pcd, "/FormType", "1")) < 0)
        return code;
    char n[6][pprint_double_max];
    const double bv[4] = {box.p.x, box.p.y, box.q.x, box.q.y};
    // The formatter returns the length it wrote, which is where the terminator goes. Adding 0.0
    // turns -0.0 into 0.0 and leaves other values as they are.
    for (int i = 0; i < 4; ++i) n[i][pprint_format_double(n[i], bv[i] + 0.0)] = 0;   // no "-0"
    // `snprintf` returns the full length even if it had to truncate, so this one comparison covers
    // both the 96-character limit and the buffer.
    if (std::snprintf(text, sizeof text, "[%s %s %s %s]", n[0], n[1], n[2], n[3]) > 96)
        return_error(kq_error_limitcheck);
    if ((code = cos_dict_put_string_copy(pcd, "/BBox", text)) < 0) return code;
    const double mv[6] = {ictm.xx, ictm.xy, ictm.yx, ictm.yy, ictm.tx, ictm.ty};
    for (int i = 0; i < 6; ++i) n[i][pprint_format_double(n[i], mv[i] + 0.0)] = 0;
    if (std::snprintf(text, sizeof text, "[%s %s %s %s %s %s]", n[0], n[1], n[2], n[3], n[4], n[5]) > 96)
        return_error(kq_error_limitcheck);
    if ((code = cos_dict_put_string_copy(pcd, "/Matrix", text)) < 0) return code;
    // The dictionary is attached at the start, though EP still adds the procedure sets to it
    // before the form is written.
    return cos_dict_put_c_key_object(pcd, "/Resources", pdev->substream_resources) < 0
               ? kq_note_error(kq_error_vmerror)
               : 0;
}

// Ends the form begun by BP: completes its resources, leaves the substream, then binds the name,
// which also writes the form. The operands are ignored, since the name was kept from BP.
int pdfmark_EP(kx_device_pdf* pdev, kq_param_string*, std::uint32_t, const kq_matrix*,
               const kq_param_string*) {
    // These fields together show that the innermost substream was begun by BP; an EP without its
    // BP fails here and changes nothing.
    if (pdev->substream_stack_depth <= 0 || !pdev->in_pdfmark_form || !pdev->substream_resources ||
        !pdev->object_name.data)
        return_error(kq_error_unregistered);
    // The name's object has an image being written into it: the form stays
    // open, to be ended once the image has.
    if (pdf_name_has_open_image(pdev, &pdev->object_name)) return_error(kq_error_rangecheck);
    // Done while the form is still current, because `substream_resources` belongs to the substream
    // about to be left.
    int code = pdf_add_procsets(pdev->substream_resources, pdev->procsets);
    if (code < 0) return code;
    // The resource and the name are taken before the exit, which gives the device fields back to
    // the enclosing stream. From then on the name is held only here, so it is freed on both the
    // failing and the normal path.
    pdf_resource_t* pres = pdev->accumulating_substream_resource;
    const kq_param_string objname = pdev->object_name;
    code = pdf_exit_substream(pdev);
    if (code < 0) {
        kq_free_string(pdev->memory, const_cast<std::uint8_t*>(objname.data), objname.size, "pdfmark_EP");
        return code;
    }
    code = pdfmark_bind_named_object(pdev, &objname, &pres);
    kq_free_string(pdev->memory, const_cast<std::uint8_t*>(objname.data), objname.size, "pdfmark_EP");
    return code;
}

int pdfmark_SP(kx_device_pdf* pdev, kq_param_string* pairs, std::uint32_t count,
               const kq_matrix* pctm, const kq_param_string*) {
    if (count != 1) return_error(kq_error_rangecheck);
    // A form still being recorded cannot be shown.
    auto open_form = [&](const kq_param_string& n) {
        return n.data && n.size == pairs[0].size && std::memcmp(n.data, pairs[0].data, n.size) == 0;
    };
    // The innermost open form has its name in the device and the enclosing ones have theirs on the
    // substream stack, so both are searched. Otherwise a form could come to draw itself.
    if (open_form(pdev->object_name)) return_error(kq_error_rangecheck);
    for (int i = 0; i < pdev->substream_stack_depth; ++i) {
        if (open_form(pdev->substream_stack[i].object_name)) return_error(kq_error_rangecheck);
    }
    cos_stream_t* pcs;
    int code = pdf_get_named(pdev, &pairs[0], &cos_stream_procs, &pcs);
    if (code < 0) return code;
    if (pcs->open_flag || !pcs->form_flag || !pcs->resource) return_error(kq_error_rangecheck);
    code = pdf_open_contents(pdev, PDF_IN_STREAM);
    if (code < 0) return code;
    pdf_put_matrix(pdev, "q ", pctm, "cm");
    // For object 12 this gives "/R12 Do Q"; the "Q" undoes the "q" written with the matrix.
    pprintld1(pdev->output_stream, "/R%ld Do Q\n", static_cast<long>(pcs->object_number));
    // Records the use for the stream being written, so that its resources can list the form.
    pcs->resource->where_used |= pdev->used_mask;
    return 0;
}

int pdfmark_abandon_forms(kx_device_pdf* pdev) {
    int code = 0;
    // With resources_first the page's own content is the bottom substream.
    const int bottom = pdev->resources_first && pdev->contents_id != 0 ? 1 : 0;
    while (pdev->substream_stack_depth > bottom) {
        if (pdev->object_name.data)
            kq_free_string(pdev->memory, const_cast<std::uint8_t*>(pdev->object_name.data),
                           pdev->object_name.size, "pdfmark_EP");
        // Cleared before the exit so that the freed name is not left in the device; the next turn
        // then deals with the enclosing form's name.
        pdev->object_name = kq_param_string{nullptr, 0, 0};
        const int c = pdf_exit_substream(pdev);
        // The loop goes on after a failure, so the remaining forms are still left, and only the
        // first error is kept.
        if (code >= 0 && c < 0) code = c;
    }
    return code;
}

// ---- PostScript pass-through ----------------------------------------------------------------

int ps_source_ok(const kq_memory_t* mem, const kq_param_string* psource) {
    // The length test comes first: it protects the reads of an empty string and keeps a lone
    // parenthesis from counting as both ends.
    if (psource->size >= 2 && psource->data[0] == '(' && psource->data[psource->size - 1] == ')')
        return 1;
    emprintf_fault(mem, "base/kdevpdfm", 1160, "bad PS passthrough: ");
    for (std::uint32_t i = 0; i < psource->size; ++i) errprintf(mem, "%c", psource->data[i]);
    errprintf(mem, "\n");
    return 0;
}

int pdfmark_write_ps(stream* s, const kq_param_string* psource) {
    // The string must have passed `ps_source_ok`, as a size of 0 would wrap around here. For
    // "(abc)" of size 5, `size` is 4: three bytes are written from the second on, and the returned
    // 4 counts them and the newline.
    const std::uint32_t size = psource->size - 1;
    std::uint32_t written = 0;
    sputs(s, psource->data + 1, size - 1, &written);
    stream_puts(s, "\n");
    return static_cast<int>(size);
}

// Takes one of two routes. A short, unnamed source without /Level1 goes straight into the page
// contents as a string operand; anything else becomes a PostScript XObject that is bound, written
// and then drawn at once. A /Level1 text is first written as an object of its own.
int pdfmark_PS(kx_device_pdf* pdev, kq_param_string* pairs, std::uint32_t count,
               const kq_matrix*, const kq_param_string* objname) {
    kq_param_string source, level1;
    if (!pdfmark_find_key("/DataSource", pairs, count, &source)) return_error(kq_error_rangecheck);
    // The name's object has an image being written into it: nothing is done.
    if (pdf_name_has_open_image(pdev, objname)) return_error(kq_error_rangecheck);
    if (!ps_source_ok(pdev->memory, &source)) return_error(kq_error_rangecheck);
    const bool have_level1 = pdfmark_find_key("/Level1", pairs, count, &level1) != 0;
    if (have_level1 && !ps_source_ok(pdev->memory, &level1)) return_error(kq_error_rangecheck);
    std::int64_t level1_id = 0;
    int code;
    if (have_level1) {
        pdf_resource_t* pres = nullptr;
        code = pdf_enter_substream(pdev, rt_xobject, 0, &pres, true, pdev->CompressFonts != 0);
        if (code < 0) return code;
        if (pdev->ForOPDFRead && objname) {
            code = cos_dict_put_c_key_bool(cos_stream_dict(pres->object), "/.Global", true);
            if (code < 0) {
                pdf_exit_substream(pdev);
                return code;
            }
        }
        if (objname) {
            pres->named = 1;
            pres->where_used = 0;
        }
        pdfmark_write_ps(pdev->output_stream, &level1);
        if ((code = pdf_exit_substream(pdev)) < 0) return code;
        // Written before the main object is begun; it is not bound to a name, and only its number
        // is needed for the /Level1 reference.
        if ((code = cos_write_object(pres->object, pdev, rt_xobject)) < 0) return code;
        pres->object->written_flag = 1;
        level1_id = pres->object->object_number;
    } else if (source.size <= 100 && !objname) {
        if ((code = pdf_open_contents(pdev, PDF_IN_STREAM)) < 0) return code;
        std::uint32_t written = 0;
        sputs(pdev->output_stream, source.data, source.size, &written);
        stream_puts(pdev->output_stream, " PS\n");
        return 0;
    }
    cos_stream_t* pcs = nullptr;
    if ((code = start_XObject(pdev, 0, &pcs)) < 0) return code;
    // Both are read before `pdf_exit_substream`, after which the device fields describe the
    // enclosing stream again.
    pdf_resource_t* pres = pdev->accumulating_substream_resource;
    cos_dict_t* resources = pdev->substream_resources;   // a PostScript XObject has none
    cos_dict_t* pcd = cos_stream_dict(pcs);
    // Errors from here on are kept in `code` instead of returned, so that the substream is always
    // left and its resource dictionary freed.
    code = cos_dict_put_c_strings(pcd, "/Type", "/XObject");
    if (code >= 0) code = cos_dict_put_c_strings(pcd, "/Subtype", "/PS");
    if (code >= 0 && level1_id) {
        char ref[32];
        std::snprintf(ref, sizeof ref, "%ld 0 R", static_cast<long>(level1_id));
        code = cos_dict_put_string_copy(pcd, "/Level1", ref);
    }
    if (code >= 0) pdfmark_write_ps(pdev->output_stream, &source);
    const int ecode = pdf_exit_substream(pdev);
    // Unlike in BP, this dictionary was not put under /Resources, so the XObject does not own it
    // and it has to be freed here.
    if (resources) cos_free(resources, "start_XObject");
    if (code < 0) return code;
    if (ecode < 0) return ecode;
    // `pres` may now be an equal resource written earlier, so the use mark and the "Do" below must
    // go through it and not through `pcs`.
    if ((code = pdfmark_bind_named_object(pdev, objname, &pres)) < 0) return code;
    if ((code = pdf_open_contents(pdev, PDF_IN_STREAM)) < 0) return code;
    pres->where_used |= pdev->used_mask;
    pprintld1(pdev->output_stream, "/R%ld Do\n", static_cast<long>(pres->object->object_number));
    return 0;
}

}  // namespace corvane
